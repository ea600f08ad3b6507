[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
$ErrorActionPreference = 'Stop'
$pidText = "$env:TOVRA_AWG3_SPLIT_PID".Trim()
$expected = "$env:TOVRA_AWG3_SPLIT_EXE".Trim()
$createdText = "$env:TOVRA_AWG3_SPLIT_CREATED".Trim()
if (-not $pidText -or -not $expected) { exit 4 }
$processId = [int]$pidText
$process = Get-CimInstance Win32_Process -Filter "ProcessId = $processId" -ErrorAction SilentlyContinue
function Test-SameRun($candidate, $createdText) {
  if (-not $createdText -or -not $candidate.CreationDate) { return $false }
  $created = [long][math]::Floor($candidate.CreationDate.ToFileTimeUtc() / 10)
  return $created -eq [long]$createdText
}
if (-not $process) { exit 1 }
$actual = "$($process.ExecutablePath)".Trim()
if (-not $actual) { exit 2 }
if (-not [string]::Equals([System.IO.Path]::GetFullPath($actual), [System.IO.Path]::GetFullPath($expected), [System.StringComparison]::OrdinalIgnoreCase)) { exit 3 }
if (-not (Test-SameRun $process $createdText)) { exit 3 }
exit 0
