# Prints the newest encrypted env file: the one whose name .env.encrypted.v<N> carries the highest N, compared
# as a number (v10 is newer than v9). Names matching the pattern but not ending in digits are not versions.
$ErrorActionPreference = 'Stop'

$envDir = Join-Path $env:APPDATA 'Velmora\env'
if (-not (Test-Path -LiteralPath $envDir -PathType Container)) {
    [Console]::Error.WriteLine('Env directory not found')
    exit 1
}

$versions = @(
    Get-ChildItem -LiteralPath $envDir -Filter '.env.encrypted.v*' -File -Force |
        Where-Object { $_.Name -match 'v(\d+)$' } |
        Sort-Object -Descending -Property @{
            Expression = { [System.Numerics.BigInteger]::Parse(($_.Name -replace '^.*v', '')) }
        }
)
if ($versions.Count -eq 0) {
    [Console]::Error.WriteLine('No encrypted env file found')
    exit 1
}

[Console]::Out.Write([System.IO.File]::ReadAllText($versions[0].FullName))
