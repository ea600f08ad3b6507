[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ErrorActionPreference = 'SilentlyContinue'
$requests = [Console]::In.ReadToEnd() | ConvertFrom-Json
$packages = @{}
foreach ($package in @(Get-AppxPackage)) {
  $family = [string]$package.PackageFamilyName
  if (-not [string]::IsNullOrWhiteSpace($family)) { $packages[$family] = $package }
}
$items = New-Object System.Collections.Generic.List[object]
foreach ($request in @($requests)) {
  try {
    $id = [string]$request.appId
    if ([string]::IsNullOrWhiteSpace($id) -or -not $id.Contains('!')) { continue }
    $separator = $id.IndexOf('!')
    $family = $id.Substring(0, $separator)
    $applicationId = $id.Substring($separator + 1)
    if (-not $packages.ContainsKey($family)) { continue }
    $package = $packages[$family]
    $manifest = Get-AppxPackageManifest -Package $package.PackageFullName
    $application = @($manifest.Package.Applications.Application | Where-Object { $_.Id -eq $applicationId }) | Select-Object -First 1
    if ($null -eq $application) { continue }
    $relativeExecutable = [string]$application.Executable
    if ([string]::IsNullOrWhiteSpace($relativeExecutable)) { continue }
    if (-not $relativeExecutable.EndsWith('.exe', [System.StringComparison]::OrdinalIgnoreCase)) { continue }
    $executable = Join-Path $package.InstallLocation $relativeExecutable
    if (-not (Test-Path -LiteralPath $executable -PathType Leaf)) { continue }
    $items.Add([pscustomobject]@{ name = [string]$request.name; appId = $id; executablePath = [string]$executable })
  } catch {
    # A broken package manifest must not abort canonical discovery.
  }
}
if ($items.Count -eq 0) { '[]' } else { $items | ConvertTo-Json -Compress -Depth 3 }
