[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$hostName = "$env:TOVRA_AWG3_ENDPOINT_HOST".Trim()
$parsed = $null
if ([System.Net.IPAddress]::TryParse($hostName, [ref]$parsed)) {
  if ($parsed.AddressFamily -ne [System.Net.Sockets.AddressFamily]::InterNetwork) { throw 'AWG3 endpoint must resolve to IPv4' }
  $address = $parsed.ToString()
} else {
  $address = Resolve-DnsName -Name $hostName -Type A | Where-Object { $_.IPAddress } |
    Select-Object -ExpandProperty IPAddress -Unique | Select-Object -First 1
  if (-not $address) { throw 'AWG3 endpoint IPv4 resolution failed' }
}
$prefix = "$address/32"
$best = Find-NetRoute -RemoteIPAddress $address | Where-Object { $_.PSObject.Properties['NextHop'] } | Select-Object -First 1
if (-not $best) { throw 'Physical endpoint route not found' }
$index = [int]$best.InterfaceIndex
$gateway = "$($best.NextHop)".Trim()
if (-not $gateway -or $gateway -eq '0.0.0.0') { throw 'Physical endpoint route has no gateway' }
$alias = (Get-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4).InterfaceAlias
if ("$alias" -match '(?i)(AWG|WireGuard|Tovra-AWG3)') { throw 'Endpoint is already routed through a VPN adapter' }
$existing = @(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $prefix -ErrorAction SilentlyContinue)
$same = $existing | Where-Object { $_.InterfaceIndex -eq $index -and "$($_.NextHop)".Trim() -eq $gateway }
$added = $false
$metric = 0
if (-not $same) {
  if ($existing.Count -gt 0) { throw 'Conflicting endpoint /32 route already exists' }
  New-NetRoute -DestinationPrefix $prefix -InterfaceIndex $index -NextHop $gateway -RouteMetric 1 -PolicyStore ActiveStore | Out-Null
  $added = $true
  $metric = 1
} else {
  $metric = [int](@($same)[0].RouteMetric)
}
$check = Find-NetRoute -RemoteIPAddress $address | Where-Object { $_.PSObject.Properties['NextHop'] } | Select-Object -First 1
if (-not $check -or $check.InterfaceIndex -ne $index -or "$($check.NextHop)".Trim() -ne $gateway) {
  if ($added) { Remove-NetRoute -DestinationPrefix $prefix -InterfaceIndex $index -NextHop $gateway -Confirm:$false }
  throw 'Endpoint /32 route is not selected'
}
[ordered]@{ destinationPrefix = $prefix; interfaceIndex = $index; nextHop = $gateway; addedByController = $added;
  routeMetric = $metric; policyStore = 'ActiveStore' } | ConvertTo-Json -Compress
