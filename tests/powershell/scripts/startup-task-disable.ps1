[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
$ErrorActionPreference = 'Stop'
$service = New-Object -ComObject 'Schedule.Service'
$service.Connect()
$folder = $service.GetFolder('\')
$taskName = 'Tovra-' + [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
function Get-TovraTask {
    try {
        return $folder.GetTask($taskName)
    } catch {
        $inner = $_.Exception
        while ($null -ne $inner) {
            if ($inner.HResult -eq -2147024894 -or $inner.HResult -eq -2147216625) {
                return $null
            }
            $inner = $inner.InnerException
        }
        throw
    }
}
$task = Get-TovraTask
if ($null -ne $task) {
    $folder.DeleteTask($taskName, 0)
}
