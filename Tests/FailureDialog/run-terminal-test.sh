#!/bin/sh
# The failure dialog without a display:
#   run-terminal-test.sh PROGRAM RUNNER
# POSIX: the dialog goes to the terminal (caption, the two texts, the log on
# stderr). Without a terminal it returns at once; on a terminal (a pty made by
# script(1)) it waits for Enter. Windows under Wine with no display: the call
# fails at once and the program goes on. Exit code 77 when script is missing.
set -u
program=$1 runner=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
closed() { tr -d '\r' <"$1" | grep -c "^closed $2\$"; }

unset DISPLAY WAYLAND_DISPLAY
timeout 300 $runner "$program" plain </dev/null >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc without a terminal"
[ "$(closed "$work/out" 0)" = 1 ] || fail "the program did not go on after the dialog"
if [ -n "$runner" ]; then
    [ "$status" -ne 0 ] && { cat "$work/out" "$work/err"; }
    exit $status
fi

for text in "==== Corvane Forerun v2.23 ====" \
    "An error has occurred preparing the patch. This problem can commonly be corrected by reinstalling the game and trying the update again. If this error repeats then contact Corvane Technical Support." \
    'Please press "OK" to exit or press "Show Details" to see more information about the error.' \
    "ERROR: the patch archive is damaged" "line four" "line five" "RESULT: Forerun failed"; do
    grep -qxF "$text" "$work/err" || fail "without a terminal, stderr lacks the line: $text"
done
grep -q "$(printf '\r')" "$work/err" && fail "the log kept its CR on the terminal"
grep -q "no terminal to answer on" "$work/err" || fail "no word that nobody can answer"

if ! command -v script >/dev/null 2>&1; then
    echo "skipped: script is not installed"
    exit 77
fi
# On a terminal: nothing before Enter, then the dialog closes.
mkfifo "$work/keys"
script -qfec "$program plain" /dev/null <"$work/keys" >"$work/tty" 2>&1 &
pid=$!
exec 3>"$work/keys"
sleep 2
kill -0 "$pid" 2>/dev/null || fail "on a terminal the dialog did not wait for Enter"
grep -q "press Enter" "$work/tty" || fail "on a terminal there is no prompt"
printf '\n' >&3
exec 3>&-
tries=0
while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
kill "$pid" 2>/dev/null && fail "Enter did not close the dialog"
wait "$pid"
grep -qF "Corvane Technical Support." "$work/tty" || fail "on a terminal the texts are missing"
[ "$(closed "$work/tty" 0)" = 1 ] || fail "on a terminal the dialog did not end with 0"
[ "$status" -ne 0 ] && { echo "--- terminal"; cat "$work/tty"; }
exit $status
