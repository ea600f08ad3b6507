[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'

$ErrorActionPreference = 'Stop'
$found = @(Get-CimInstance Win32_Process -Filter "Name = 'sing-box.exe'" -ErrorAction SilentlyContinue | ForEach-Object {
    [pscustomobject]@{ processId = [int64]$_.ProcessId; executablePath = "$($_.ExecutablePath)"; commandLine = "$($_.CommandLine)" }
})
ConvertTo-Json -InputObject $found -Compress -Depth 2
exit 0
