[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'

$name = $env:TOVRA_TUN_NAME
$enginePid = [int]$env:TOVRA_ENGINE_PID
$logPath = $env:TOVRA_ENGINE_LOG_PATH
$isolated = $name -cne 'Tovra-TUN'
$sw = [System.Diagnostics.Stopwatch]::StartNew()
while ($sw.ElapsedMilliseconds -lt 30000) {
    if (-not (Get-Process -Id $enginePid -ErrorAction SilentlyContinue)) { exit 2 }
    $adapter = Get-NetAdapter -Name $name -ErrorAction SilentlyContinue
    $started = $true
    if ($logPath) {
        $started = [bool](Select-String -LiteralPath $logPath -SimpleMatch -Pattern 'sing-box started (' -List -ErrorAction SilentlyContinue)
    }
    if ($adapter) {
        if ($isolated) { $usable = $adapter.Status -eq 'Up' } else { $usable = $adapter.Status -ne 'Disabled' }
        if ($usable -and $started) { exit 0 }
    }
    Start-Sleep -Milliseconds 250
}
[Console]::Error.WriteLine("Tovra TUN adapter was not ready; adapter=$([bool]$adapter) started=$started")
exit 3
