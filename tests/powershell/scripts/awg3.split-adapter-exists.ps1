[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
if (Get-NetAdapter -Name 'Tovra-AWG3-Split' -IncludeHidden -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }