# Saves a new version of the encrypted env file: the JSON text in the single-quoted here-string below (taken
# literally) becomes the whole content of .env.encrypted.v<N>, N one above the highest version present.
# An existing file is never replaced: if another writer takes N first, the next number is tried.
# Prints "Saved: v<N>".
$ErrorActionPreference = 'Stop'

$content = @'
@ENV_JSON@
'@

$envDir = Join-Path $env:APPDATA 'Velmora\env'
if (-not (Test-Path -LiteralPath $envDir -PathType Container)) {
    New-Item -ItemType Directory -Path $envDir -Force | Out-Null
}

$highest = [System.Numerics.BigInteger]::Zero
Get-ChildItem -LiteralPath $envDir -Filter '.env.encrypted.v*' -Force | ForEach-Object {
    if ($_.Name -match 'v(\d+)$') {
        $found = [System.Numerics.BigInteger]::Parse($Matches[1])
        if ($found -gt $highest) { $highest = $found }
    }
}

$bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($content)
$version = $highest
for ($attempt = 0; $attempt -lt 100; $attempt++) {
    $version = $version + 1
    $path = Join-Path $envDir ('.env.encrypted.v' + $version.ToString())
    try {
        $stream = [System.IO.File]::Open($path, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write)
    } catch [System.IO.IOException] {
        if (Test-Path -LiteralPath $path) { continue }
        throw
    }
    try {
        $stream.Write($bytes, 0, $bytes.Length)
    } finally {
        $stream.Close()
    }
    Write-Output ('Saved: v' + $version.ToString())
    exit 0
}
throw 'No free env file version after 100 attempts.'
