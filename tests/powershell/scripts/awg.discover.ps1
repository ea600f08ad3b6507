[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
$ErrorActionPreference = 'SilentlyContinue'
$paths = @()
$appPath = (Get-ItemProperty -LiteralPath 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\amneziawg.exe').'(default)'
if ($appPath -and $appPath.Trim()) { $paths += $appPath.Trim() }
foreach ($name in @('AmneziaWGManager', 'AmneziaWG')) {
  $service = Get-CimInstance Win32_Service -Filter "Name = '$name'"
  if (-not $service -or -not $service.PathName) { continue }
  $pathName = $service.PathName.Trim()
  if ($pathName.StartsWith('"')) { $path = $pathName.Substring(1).Split('"')[0] }
  else { $path = $pathName.Split(' ')[0] }
  if ($path -and $path.Trim()) { $paths += $path.Trim() }
}
$paths | Sort-Object -Unique | ForEach-Object { Write-Output $_ }
exit 0
