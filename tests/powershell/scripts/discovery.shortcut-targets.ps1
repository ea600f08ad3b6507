[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ErrorActionPreference = 'SilentlyContinue'
$paths = [Console]::In.ReadToEnd() | ConvertFrom-Json
$shell = New-Object -ComObject WScript.Shell
$items = New-Object System.Collections.Generic.List[object]
foreach ($path in @($paths)) {
  try {
    $shortcut = $shell.CreateShortcut([string]$path)
    $target = [string]$shortcut.TargetPath
    if ([string]::IsNullOrWhiteSpace($target)) { continue }
    if (-not $target.EndsWith('.exe', [System.StringComparison]::OrdinalIgnoreCase)) { continue }
    if (-not (Test-Path -LiteralPath $target -PathType Leaf)) { continue }
    $items.Add([pscustomobject]@{ shortcutPath = [string]$path; targetPath = $target })
  } catch {
    # One invalid shortcut must not abort the whole installed-app catalog.
  }
}
if ($items.Count -eq 0) { '[]' } else { $items | ConvertTo-Json -Compress -Depth 3 }
