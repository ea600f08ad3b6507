[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'

$ErrorActionPreference = 'Stop'
$keys = @()
foreach ($route in @(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue)) {
    $adapter = Get-NetAdapter -InterfaceIndex $route.InterfaceIndex -ErrorAction SilentlyContinue
    if (-not $adapter -or $adapter.Status -ne 'Up' -or $adapter.Name -like 'Tovra-TUN*') { continue }
    foreach ($ip in @(Get-NetIPAddress -InterfaceIndex $route.InterfaceIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue)) {
        $keys += "$($route.InterfaceIndex)|$($route.NextHop)|$($ip.IPAddress)"
    }
}
[Console]::Out.Write((@($keys | Sort-Object -Unique) -join ';'))
