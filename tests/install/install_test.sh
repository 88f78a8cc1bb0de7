#!/usr/bin/env bash
# cmake --install as a user would run it: both binaries, the bash completion and the systemd user unit land in
# their conventional places under the chosen prefix (and under DESTDIR for packagers), the unit names the
# installed daemon and is accepted by systemd-analyze (where it exists), and the completion completes.
# Usage: install_test.sh BUILD_DIR. Exit 77 = skipped (nothing is skipped today: the verify step is optional).
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/zelk bin/zelk-daemon; do [ -x "$prefix/$f" ] || fail "$f not installed"; done
completion=$prefix/share/bash-completion/completions/zelk
unit=$prefix/lib/systemd/user/zelk.service
[ -f "$completion" ] || fail "completion not installed"
[ -f "$unit" ] || fail "unit not installed"
grep -qx "ExecStart=$prefix/bin/zelk-daemon" "$unit" || fail "ExecStart does not name the installed daemon"
grep -qx "KillSignal=SIGINT" "$unit" || fail "the daemon must be stopped with SIGINT"
grep -qx "Restart=on-failure" "$unit" || fail "no Restart=on-failure"
grep -qx "WantedBy=default.target" "$unit" || fail "not enabled for the user's session"

# Packagers: DESTDIR stages the files, the unit still names the final path.
DESTDIR=$scratch/stage cmake --install "$build" --prefix /usr >/dev/null
grep -qx "ExecStart=/usr/bin/zelk-daemon" "$scratch/stage/usr/lib/systemd/user/zelk.service" \
  || fail "DESTDIR leaked into ExecStart"
[ -x "$scratch/stage/usr/bin/zelk" ] || fail "DESTDIR install misses zelk"

if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$scratch/run"
  # Warnings (an unknown signal name, a bad key) count as failures, not only errors.
  out=$(XDG_RUNTIME_DIR=$scratch/run systemd-analyze --user verify "$unit" 2>&1) || fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze warned: $out"
else
  echo "systemd-analyze not available: unit not verified"
fi

# The completion script: subcommands, then each one's options.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _zelk; echo "${COMPREPLY[*]}"' _ "$completion" "$@"
}
[ "$(complete_words zelk st)" = "status store" ] || fail "subcommands: $(complete_words zelk st)"
[ "$(complete_words zelk store --e)" = "--env-file" ] || fail "store options: $(complete_words zelk store --e)"
[ "$(complete_words zelk --json run --s)" = "--scope --socket" ] || fail "run options"
[ "$(complete_words zelk help back)" = "backup-key" ] || fail "help topics"
echo "install test passed"
