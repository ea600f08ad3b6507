[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$prefix = "$env:TOVRA_AWG3_ROUTE_PREFIX".Trim()
$index = [int]$env:TOVRA_AWG3_ROUTE_IFINDEX
$gateway = "$env:TOVRA_AWG3_ROUTE_NEXTHOP".Trim()
$metric = [int]$env:TOVRA_AWG3_ROUTE_METRIC
$match = { param($r) $r.InterfaceIndex -eq $index -and "$($r.NextHop)".Trim() -eq $gateway -and [int]$r.RouteMetric -eq $metric }
$persistent = @(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $prefix -PolicyStore PersistentStore -ErrorAction SilentlyContinue |
  Where-Object { & $match $_ })
if ($persistent.Count -gt 0) { exit 0 }
Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $prefix -PolicyStore ActiveStore -ErrorAction SilentlyContinue |
  Where-Object { & $match $_ } | Remove-NetRoute -Confirm:$false
$left = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $prefix -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Where-Object { & $match $_ }
if ($left) { throw 'Endpoint /32 route cleanup incomplete' }
exit 0
