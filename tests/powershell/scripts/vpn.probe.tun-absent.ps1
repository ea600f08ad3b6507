[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'

$name = $env:TOVRA_TUN_NAME
$pnputil = $env:TOVRA_PNPUTIL_PATH
$pattern = '^' + [regex]::Escape($name) + '(?: #\d+)?$'
$ErrorActionPreference = 'Stop'
try {
    $adapters = @(Get-NetAdapter -Name $name -IncludeHidden -ErrorAction SilentlyContinue)
    $devices = @(Get-PnpDevice -Class Net -ErrorAction SilentlyContinue | Where-Object { $_.FriendlyName -cmatch $pattern })
    $ids = @(@($devices | ForEach-Object { $_.InstanceId }) + @($adapters | Where-Object { $_.PnPDeviceID } | ForEach-Object { $_.PnPDeviceID }) | Sort-Object -Unique)
    if ($adapters.Count -eq 0 -and $ids.Count -eq 0) { exit 0 }
    if (@(Get-Process -Name 'sing-box' -ErrorAction SilentlyContinue).Count -gt 0) {
        [Console]::Error.WriteLine('Tovra TUN cleanup refused: sing-box is still running.')
        exit 4
    }
    if ($ids.Count -eq 0) {
        [Console]::Error.WriteLine('Tovra TUN device instance could not be identified.')
        exit 4
    }
    foreach ($id in $ids) {
        & $pnputil /remove-device $id | Out-Null
        if ($LASTEXITCODE -ne 0) {
            [Console]::Error.WriteLine("Tovra TUN removal failed; pnputil exit=$LASTEXITCODE")
            exit 4
        }
    }
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 4
}
$sw = [System.Diagnostics.Stopwatch]::StartNew()
while ($sw.ElapsedMilliseconds -lt 30000) {
    $adapter = Get-NetAdapter -Name $name -IncludeHidden -ErrorAction SilentlyContinue
    $left = @(Get-PnpDevice -Class Net | Where-Object { $_.FriendlyName -cmatch $pattern })
    if (-not $adapter -and $left.Count -eq 0) { exit 0 }
    Start-Sleep -Milliseconds 250
}
[Console]::Error.WriteLine('Tovra TUN adapter is still present')
exit 3
