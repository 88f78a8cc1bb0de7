# Prints the desktop application's master key for the current Windows user.
# The key file is JSON; its EncryptedKey member holds a DPAPI-protected blob (CurrentUser scope, no additional
# entropy) written as hex digits, two per byte -- hex-encoded, not base64. The blob's clear bytes are the key
# text in UTF-16LE. Errors are not caught here: any failure ends the script with PowerShell's own error text
# on standard error and a non-zero exit code.
$ErrorActionPreference = 'Stop'

$keyPath = Join-Path $env:APPDATA 'Velmora\credentials\Corvane_DpapiMasterKey.dat'
if (-not (Test-Path -LiteralPath $keyPath -PathType Leaf)) {
    [Console]::Error.WriteLine('Master key file not found. Run Velmora setup first.')
    exit 1
}

$keyFile = [System.IO.File]::ReadAllText($keyPath) | ConvertFrom-Json
if ($null -eq $keyFile.PSObject.Properties['EncryptedKey']) {
    throw 'The master key file has no EncryptedKey member.'
}
$hex = [string]$keyFile.EncryptedKey
if ($hex.Length % 2 -ne 0) {
    throw 'EncryptedKey is not a whole number of hex bytes.'
}

$blob = New-Object byte[] ($hex.Length / 2)
for ($i = 0; $i -lt $hex.Length; $i += 2) {
    $blob[$i / 2] = [System.Convert]::ToByte($hex.Substring($i, 2), 16)
}

Add-Type -AssemblyName System.Security
$clear = [System.Security.Cryptography.ProtectedData]::Unprotect(
    $blob, $null, [System.Security.Cryptography.DataProtectionScope]::CurrentUser)
$key = [System.Text.Encoding]::Unicode.GetString($clear)
[Array]::Clear($clear, 0, $clear.Length)
Write-Output $key
