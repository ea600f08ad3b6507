[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$hostName = "$env:TOVRA_AWG3_ROUTE_CONTEXT_ENDPOINT".Trim()
if (-not $hostName) { throw 'AWG3 endpoint is missing' }
$parsed = $null
if ([System.Net.IPAddress]::TryParse($hostName, [ref]$parsed)) {
  if ($parsed.AddressFamily -ne [System.Net.Sockets.AddressFamily]::InterNetwork) { throw 'AWG3 endpoint must resolve to IPv4' }
  $address = $parsed.ToString()
} else {
  $address = Resolve-DnsName -Name $hostName -Type A | Where-Object { $_.IPAddress } |
    Select-Object -ExpandProperty IPAddress -Unique | Select-Object -First 1
  if (-not $address) { throw 'AWG3 endpoint IPv4 resolution failed' }
}
$route = Find-NetRoute -RemoteIPAddress $address |
  Where-Object { $_.CimClass.CimClassName -eq 'MSFT_NetRoute' -or ($_.PSObject.Properties['DestinationPrefix'] -and $_.PSObject.Properties['NextHop']) } |
  Sort-Object RouteMetric, InterfaceMetric | Select-Object -First 1
if (-not $route) { throw 'Physical endpoint route not found' }
$index = [int]$route.InterfaceIndex
$gateway = "$($route.NextHop)".Trim()
if (-not $gateway -or $gateway -eq '0.0.0.0') { throw 'Physical endpoint route has no gateway' }
$adapter = Get-NetAdapter -InterfaceIndex $index -IncludeHidden
$name = "$($adapter.Name)".Trim()
if ($name -match '(?i)(Tovra|AmneziaWG|WireGuard|Wintun|TUN)') { throw 'Endpoint route already resolves through a VPN adapter' }
$source = Get-NetIPAddress -InterfaceIndex $index -AddressFamily IPv4 |
  Where-Object { $_.IPAddress -and $_.IPAddress -notlike '169.254.*' -and "$($_.AddressState)" -ne 'Duplicate' } |
  Sort-Object SkipAsSource, PrefixLength | Select-Object -First 1
if (-not $source) { throw 'Physical IPv4 source address not found' }
[ordered]@{ endpointIpv4 = $address; physicalInterfaceName = $name; physicalInterfaceIndex = $index;
  physicalGateway = $gateway; physicalSourceAddress = $source.IPAddress } | ConvertTo-Json -Compress
