[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
(Get-FileHash -Algorithm SHA256 -LiteralPath $env:TOVRA_AWG3_HASH_TARGET).Hash.ToLowerInvariant()