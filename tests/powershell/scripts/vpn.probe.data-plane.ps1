[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'

$curl = $env:TOVRA_CURL_PATH
$enginePid = [int]$env:TOVRA_ENGINE_PID
$limit = [int64]$env:TOVRA_PROBE_LIMIT_MS
$sw = [System.Diagnostics.Stopwatch]::StartNew()
if (-not $curl -or -not (Test-Path -LiteralPath $curl -PathType Leaf)) {
    [Console]::Error.WriteLine('curl.exe is unavailable')
    exit 4
}
$urls = @($env:TOVRA_PROBE_URL_1, $env:TOVRA_PROBE_URL_2)
$last = -1
while ($sw.ElapsedMilliseconds -lt $limit) {
    if (-not (Get-Process -Id $enginePid -ErrorAction SilentlyContinue)) { exit 2 }
    foreach ($url in $urls) {
        & $curl --ipv4 --silent --fail --connect-timeout 2 --max-time 3 --output NUL $url
        $last = $LASTEXITCODE
        if ($last -eq 0) { exit 0 }
    }
    Start-Sleep -Milliseconds 500
}
[Console]::Error.WriteLine("HTTPS readiness probe timed out; last_curl_exit=$last")
exit 3
