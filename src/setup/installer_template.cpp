#include "setup/installer_script.h"

namespace sg {

// Runs on Windows PowerShell 2.0 to 5.1: no cmdlet or syntax newer than 2.0 is used
// without a test for it first. Every substituted value stands in a single-quoted
// literal, except the port number.
extern const wchar_t* const INSTALLER_TEMPLATE = LR"PS1(
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[void][System.Reflection.Assembly]::LoadWithPartialName('System.Windows.Forms')

$successTitle = '__INSTALLER_SUCCESS_TITLE__'
$successMessage = '__INSTALLER_SUCCESS_MESSAGE__'
$missingTitle = '__INSTALLER_MISSING_TITLE__'
$missingMessage = '__INSTALLER_MISSING_MESSAGE__'
$queueFailedTitle = '__INSTALLER_QUEUE_FAILED_TITLE__'
$queueFailedMessage = '__INSTALLER_QUEUE_FAILED_MESSAGE__'
$extractArchiveError = '__INSTALLER_ERROR_EXTRACT_ARCHIVE__'
$createPortError = '__INSTALLER_ERROR_CREATE_PORT__'

$printerName = '__PRINTER_NAME__'
$requestedDriverName = '__DRIVER_NAME__'
$driverName = '__DRIVER_NAME__'
$portName = '__PORT_NAME__'
$hostName = '__HOST_NAME__'
$hostIp = '__HOST_IP__'
$portNumber = __PORT_NUMBER__
$driverArchiveName = '__DRIVER_ARCHIVE_NAME__'
$driverInfName = '__DRIVER_INF_NAME__'

# The batch part sets SCRIPT_DIR to its own folder, so the package is found next to
# the batch file whatever the current folder is.
$scriptDir = $env:SCRIPT_DIR
if ([string]::IsNullOrEmpty($scriptDir)) { $scriptDir = (Get-Location).Path }
$driverArchivePath = Join-Path $scriptDir $driverArchiveName
$extractRoot = Join-Path $env:TEMP ('Spoolgate_' + [System.IO.Path]::GetFileNameWithoutExtension($driverArchiveName))

function Test-CommandAvailable([string]$name) {
    return ($null -ne (Get-Command $name -ErrorAction SilentlyContinue))
}

# One argument for a child's command line, quoted by the Windows rules.
function ConvertTo-ProcessArgument([string]$text) {
    if ($null -eq $text) { $text = '' }
    $escaped = [regex]::Replace($text, '(\\*)"', '$1$1\"')
    $escaped = [regex]::Replace($escaped, '(\\+)$', '$1$1')
    return '"' + $escaped + '"'
}

function ConvertTo-WqlLiteral([string]$text) {
    return "'" + $text.Replace("'", "''") + "'"
}

function Invoke-Hidden([string]$file, [string]$arguments) {
    $process = Start-Process -FilePath $file -ArgumentList $arguments -WindowStyle Hidden -Wait -PassThru
    return $process.ExitCode
}

function Test-TcpPort([string]$target, [int]$port) {
    if ([string]::IsNullOrEmpty($target)) { return $false }
    $client = New-Object System.Net.Sockets.TcpClient
    try {
        $pending = $client.BeginConnect($target, $port, $null, $null)
        if (-not $pending.AsyncWaitHandle.WaitOne(3000, $false)) { return $false }
        $client.EndConnect($pending)
        return $true
    } catch {
        return $false
    } finally {
        $client.Close()
    }
}

# The host name survives address changes of the server; the address is the fall-back.
function Test-ServerReachable {
    if (Test-TcpPort $hostName $portNumber) { return $hostName }
    if (Test-TcpPort $hostIp $portNumber) { return $hostIp }
    return $hostName
}

function Find-AdminScript([string]$name) {
    $root = Join-Path $env:WINDIR 'System32\Printing_Admin_Scripts'
    $cultures = @()
    try { $cultures += [System.Globalization.CultureInfo]::CurrentUICulture.Name } catch { }
    try { $cultures += [System.Globalization.CultureInfo]::CurrentCulture.Name } catch { }
    $cultures += 'en-US'
    foreach ($culture in $cultures) {
        if ([string]::IsNullOrEmpty($culture)) { continue }
        $candidate = Join-Path (Join-Path $root $culture) $name
        if (Test-Path -LiteralPath $candidate -PathType Leaf) { return $candidate }
    }
    $candidate = Join-Path $root $name
    if (Test-Path -LiteralPath $candidate -PathType Leaf) { return $candidate }
    return $null
}

function Get-WmiPort {
    return Get-WmiObject -Class Win32_TCPIPPrinterPort -Filter ('Name = ' + (ConvertTo-WqlLiteral $portName)) -ErrorAction SilentlyContinue
}

function Get-PortObject {
    if (Test-CommandAvailable 'Get-PrinterPort') {
        try { return @(Get-PrinterPort -ErrorAction SilentlyContinue | Where-Object { $_.Name -eq $portName })[0] } catch { return $null }
    }
    try { return @(Get-WmiPort)[0] } catch { return $null }
}

function Ensure-PrinterPort([string]$targetHost) {
    $port = Get-PortObject
    if ($null -ne $port) {
        $currentHost = $port.PrinterHostAddress
        if ([string]::IsNullOrEmpty($currentHost)) { $currentHost = $port.HostAddress }
        if (($currentHost -eq $targetHost) -and ([int]$port.PortNumber -eq $portNumber)) { return $true }
        $updated = $false
        if (Test-CommandAvailable 'Set-PrinterPort') {
            try {
                Set-PrinterPort -Name $portName -PrinterHostAddress $targetHost -PortNumber $portNumber
                $updated = $true
            } catch { $updated = $false }
        }
        if (-not $updated) {
            $wmiPort = @(Get-WmiPort)[0]
            if ($null -ne $wmiPort) {
                $wmiPort.HostAddress = $targetHost
                $wmiPort.PortNumber = $portNumber
                [void]$wmiPort.Put()
            }
        }
        return $true
    }
    if (Test-CommandAvailable 'Add-PrinterPort') {
        Add-PrinterPort -Name $portName -PrinterHostAddress $targetHost -PortNumber $portNumber
        return ($null -ne (Get-PortObject))
    }
    $prnport = Find-AdminScript 'prnport.vbs'
    if ($null -eq $prnport) { return $false }
    $arguments = '//nologo ' + (ConvertTo-ProcessArgument $prnport) + ' -a -r ' + (ConvertTo-ProcessArgument $portName) +
        ' -h ' + (ConvertTo-ProcessArgument $targetHost) + ' -o raw -n ' + $portNumber
    if ((Invoke-Hidden 'cscript.exe' $arguments) -eq 0) { Start-Sleep -Milliseconds 500 }
    return ($null -ne (Get-PortObject))
}

# The exact name first, then the first name that starts with the wanted one or that the
# wanted one starts with.
function Find-MatchingDriverName([object[]]$names, [string]$wanted) {
    foreach ($name in $names) {
        if ($name -eq $wanted) { return [string]$name }
    }
    foreach ($name in $names) {
        if ([string]::IsNullOrEmpty($name)) { continue }
        $text = [string]$name
        if ($text.StartsWith($wanted, [System.StringComparison]::OrdinalIgnoreCase) -or
            $wanted.StartsWith($text, [System.StringComparison]::OrdinalIgnoreCase)) { return $text }
    }
    return $null
}

function Get-InstalledDriver([string]$wanted) {
    if ([string]::IsNullOrEmpty($wanted)) { return $null }
    $names = @()
    if (Test-CommandAvailable 'Get-PrinterDriver') {
        try { $names = @(Get-PrinterDriver -ErrorAction SilentlyContinue | ForEach-Object { $_.Name }) } catch { $names = @() }
    } else {
        # Win32_PrinterDriver names read "model,version,environment".
        try {
            $names = @(Get-WmiObject -Class Win32_PrinterDriver -ErrorAction SilentlyContinue | ForEach-Object { ($_.Name -split ',')[0] })
        } catch { $names = @() }
    }
    return Find-MatchingDriverName $names $wanted
}

function Expand-ZipCompat([string]$archive, [string]$destination) {
    if (Test-Path -LiteralPath $destination) { Remove-Item -LiteralPath $destination -Recurse -Force }
    [void][System.IO.Directory]::CreateDirectory($destination)
    if (Test-CommandAvailable 'Expand-Archive') {
        Expand-Archive -LiteralPath $archive -DestinationPath $destination -Force
        return
    }
    $zipFileLoaded = $false
    try {
        [void][System.Reflection.Assembly]::Load('System.IO.Compression.FileSystem, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089')
        $zipFileLoaded = $true
    } catch { $zipFileLoaded = $false }
    if ($zipFileLoaded) {
        [System.IO.Compression.ZipFile]::ExtractToDirectory($archive, $destination)
        return
    }
    $shell = New-Object -ComObject Shell.Application
    $source = $shell.NameSpace($archive)
    $target = $shell.NameSpace($destination)
    if (($null -eq $source) -or ($null -eq $target)) { throw $extractArchiveError }
    $target.CopyHere($source.Items(), 16)
    Start-Sleep -Seconds 2
}

# Every file named like the server's INF first, then every other INF, each once.
function Get-InfCandidates([string]$root) {
    $result = New-Object System.Collections.ArrayList
    $files = @(Get-ChildItem -LiteralPath $root -Recurse -Force -ErrorAction SilentlyContinue | Where-Object { -not $_.PSIsContainer })
    if (-not [string]::IsNullOrEmpty($driverInfName)) {
        foreach ($file in $files) {
            if (($file.Name -eq $driverInfName) -and (-not $result.Contains($file.FullName))) { [void]$result.Add($file.FullName) }
        }
    }
    foreach ($file in $files) {
        if (($file.Extension -eq '.inf') -and (-not $result.Contains($file.FullName))) { [void]$result.Add($file.FullName) }
    }
    return $result.ToArray()
}

function Install-DriverPackage([string]$root) {
    foreach ($inf in @(Get-InfCandidates $root)) {
        $arguments = 'printui.dll,PrintUIEntry /ia /m ' + (ConvertTo-ProcessArgument $requestedDriverName) +
            ' /f ' + (ConvertTo-ProcessArgument $inf) + ' /q'
        if ((Invoke-Hidden 'rundll32.exe' $arguments) -eq 0) { Start-Sleep -Milliseconds 800 }
        $found = Get-InstalledDriver $requestedDriverName
        if ($null -ne $found) { return $found }
    }
    return $null
}

function Get-WmiPrinter {
    return @(Get-WmiObject -Class Win32_Printer -Filter ('Name = ' + (ConvertTo-WqlLiteral $printerName)) -ErrorAction SilentlyContinue)[0]
}

function Get-PrinterObject {
    if (Test-CommandAvailable 'Get-Printer') {
        try { return @(Get-Printer -ErrorAction SilentlyContinue | Where-Object { $_.Name -eq $printerName })[0] } catch { return $null }
    }
    try { return Get-WmiPrinter } catch { return $null }
}

function Ensure-PrinterQueue([string]$driver) {
    $printer = Get-PrinterObject
    if ($null -ne $printer) {
        if ($printer.PortName -ne $portName) {
            $moved = $false
            if (Test-CommandAvailable 'Set-Printer') {
                try {
                    Set-Printer -Name $printerName -PortName $portName
                    $moved = $true
                } catch { $moved = $false }
            }
            if (-not $moved) {
                $wmiPrinter = Get-WmiPrinter
                if ($null -ne $wmiPrinter) {
                    $wmiPrinter.PortName = $portName
                    [void]$wmiPrinter.Put()
                }
            }
        }
        return $true
    }
    if (Test-CommandAvailable 'Add-Printer') {
        Add-Printer -Name $printerName -DriverName $driver -PortName $portName
        return ($null -ne (Get-PrinterObject))
    }
    $prnmngr = Find-AdminScript 'prnmngr.vbs'
    if ($null -eq $prnmngr) { return $false }
    $arguments = '//nologo ' + (ConvertTo-ProcessArgument $prnmngr) + ' -a -p ' + (ConvertTo-ProcessArgument $printerName) +
        ' -m ' + (ConvertTo-ProcessArgument $driver) + ' -r ' + (ConvertTo-ProcessArgument $portName)
    if ((Invoke-Hidden 'cscript.exe' $arguments) -eq 0) { Start-Sleep -Milliseconds 800 }
    return ($null -ne (Get-PrinterObject))
}

function Install-PrinterPackage([string]$root) {
    $models = New-Object System.Collections.ArrayList
    foreach ($model in @($driverName, $requestedDriverName)) {
        if ((-not [string]::IsNullOrEmpty($model)) -and (-not $models.Contains($model))) { [void]$models.Add($model) }
    }
    foreach ($inf in @(Get-InfCandidates $root)) {
        foreach ($model in $models) {
            $arguments = 'printui.dll,PrintUIEntry /if /b ' + (ConvertTo-ProcessArgument $printerName) +
                ' /f ' + (ConvertTo-ProcessArgument $inf) + ' /r ' + (ConvertTo-ProcessArgument $portName) +
                ' /m ' + (ConvertTo-ProcessArgument $model) + ' /z /q'
            if ((Invoke-Hidden 'rundll32.exe' $arguments) -eq 0) { Start-Sleep -Milliseconds 1200 }
            if ($null -ne (Get-PrinterObject)) { return $true }
        }
    }
    return $false
}

function Show-Message([string]$text, [string]$title, [System.Windows.Forms.MessageBoxIcon]$icon) {
    [void][System.Windows.Forms.MessageBox]::Show($text, $title, [System.Windows.Forms.MessageBoxButtons]::OK, $icon)
}

$targetHost = Test-ServerReachable
if (-not (Ensure-PrinterPort $targetHost)) { throw ($createPortError + $portName) }

$installedDriver = Get-InstalledDriver $driverName
$archiveExists = Test-Path -LiteralPath $driverArchivePath -PathType Leaf
$extracted = $false
if (($null -eq $installedDriver) -and $archiveExists) {
    try {
        Expand-ZipCompat $driverArchivePath $extractRoot
        $extracted = $true
        $installedDriver = Install-DriverPackage $extractRoot
    } catch { }
}
if ($null -ne $installedDriver) { $driverName = $installedDriver }

$queueReady = $false
if ($null -ne $installedDriver) { $queueReady = Ensure-PrinterQueue $driverName }
if ((-not $queueReady) -and $archiveExists -and (-not $extracted)) {
    try {
        Expand-ZipCompat $driverArchivePath $extractRoot
        $extracted = $true
    } catch { }
}
if ((-not $queueReady) -and $extracted) {
    try { $queueReady = Install-PrinterPackage $extractRoot } catch { }
}
try {
    if (Test-Path -LiteralPath $extractRoot) { Remove-Item -LiteralPath $extractRoot -Recurse -Force }
} catch { }

if ($null -ne (Get-PrinterObject)) {
    Show-Message $successMessage $successTitle ([System.Windows.Forms.MessageBoxIcon]::Information)
    try {
        (New-Object -ComObject Shell.Application).Open('shell:PrintersFolder')
    } catch {
        Start-Process -FilePath 'explorer.exe' -ArgumentList 'shell:PrintersFolder'
    }
} else {
    if ($null -ne $installedDriver) {
        Show-Message $queueFailedMessage $queueFailedTitle ([System.Windows.Forms.MessageBoxIcon]::Warning)
    } else {
        Show-Message $missingMessage $missingTitle ([System.Windows.Forms.MessageBoxIcon]::Warning)
    }
    Start-Process -FilePath 'rundll32.exe' -ArgumentList 'printui.dll,PrintUIEntry /il'
}
)PS1";

}  // namespace sg
