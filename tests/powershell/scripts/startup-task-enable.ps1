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
$executable = $env:TOVRA_STARTUP_EXECUTABLE
if ([string]::IsNullOrEmpty($executable)) {
    throw 'The executable path is missing'
}
$user = [System.Security.Principal.WindowsIdentity]::GetCurrent().Name
$definition = $service.NewTask(0)
$definition.RegistrationInfo.Description = 'Launch Tovra when this user signs in'
$definition.Principal.UserId = $user
$definition.Principal.LogonType = 3
$definition.Principal.RunLevel = 1
$definition.Settings.Enabled = $true
$definition.Settings.DisallowStartIfOnBatteries = $false
$definition.Settings.StopIfGoingOnBatteries = $false
$definition.Settings.MultipleInstances = 2
$definition.Settings.ExecutionTimeLimit = 'PT0S'
$trigger = $definition.Triggers.Create(9)
$trigger.UserId = $user
$trigger.Enabled = $true
$action = $definition.Actions.Create(0)
$action.Path = $executable
$action.WorkingDirectory = [System.IO.Path]::GetDirectoryName($executable)
[void]$folder.RegisterTaskDefinition($taskName, $definition, 6, $user, $null, 3)
