[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'

$found = @(Get-Process -Name 'winws', 'winws2' -ErrorAction SilentlyContinue)
if ($found.Count -gt 0) {
    [Console]::Out.WriteLine('TOVRA_WINWS_PRESENT')
    exit 0
}
exit 1
