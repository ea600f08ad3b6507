[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$alias = "$env:TOVRA_AWG3_DNS_ALIAS".Trim()
if (-not $alias) { throw 'AWG3 DNS adapter alias is missing' }
$servers = @(ConvertFrom-Json $env:TOVRA_AWG3_DNS_SERVERS_JSON | ForEach-Object { "$_".Trim() } | Where-Object { $_ })
if ($servers.Count -eq 0) { throw 'No DNS servers supplied' }
$deadline = [DateTime]::UtcNow.AddSeconds(8)
$adapter = $null
while (-not $adapter -and [DateTime]::UtcNow -lt $deadline) {
  $adapter = Get-NetAdapter -Name $alias -IncludeHidden -ErrorAction SilentlyContinue
  if (-not $adapter) { Start-Sleep -Milliseconds 100 }
}
if (-not $adapter) { throw "AWG3 DNS adapter was not found: $alias" }
$index = $adapter.ifIndex
$lastError = ''
while ([DateTime]::UtcNow -lt $deadline) {
  try {
    Set-DnsClientServerAddress -InterfaceIndex $index -ServerAddresses $servers
    $missing = @()
    foreach ($server in $servers) {
      $wanted = [System.Net.IPAddress]::Parse($server)
      $family = if ($wanted.AddressFamily -eq [System.Net.Sockets.AddressFamily]::InterNetworkV6) { 'IPv6' } else { 'IPv4' }
      $have = @((Get-DnsClientServerAddress -InterfaceIndex $index -AddressFamily $family).ServerAddresses |
        ForEach-Object { [System.Net.IPAddress]::Parse($_).ToString() })
      if ($have -notcontains $wanted.ToString()) { $missing += $server }
    }
    if ($missing.Count -eq 0) { exit 0 }
    $lastError = 'DNS assignment missing: ' + ($missing -join ',')
  } catch { $lastError = $_.Exception.Message }
  Start-Sleep -Milliseconds 100
}
throw "AWG3 DNS assignment failed on ifIndex=$index alias=$alias : $lastError"
