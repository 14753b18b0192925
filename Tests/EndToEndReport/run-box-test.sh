#!/bin/sh
# One end-to-end box test:
#   run-box-test.sh PROGRAM RUNNER CAPTION KEYS EXIT_CODE OUTPUT_LINE SCREENSHOT
# Starts PROGRAM (through RUNNER, e.g. the Wine wrapper, when not empty) on a
# virtual X display, waits for the window titled CAPTION, saves a screenshot of
# it to SCREENSHOT, types KEYS (xdotool key names, one keystroke each), then
# checks the program's exit code, the line it printed (when OUTPUT_LINE is not
# empty), that the box is gone, and that the report left its error log beside
# the program. Exit code 77 (skipped) when a tool is missing.
set -u
program=$1 runner=$2 caption=$3 keys=$4 code=$5 line=$6 shot=$7

for tool in xvfb-run xdotool import; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
if [ -z "${QUARRY_BOX_TEST_DISPLAY:-}" ]; then
    QUARRY_BOX_TEST_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1024x768x24" sh "$0" "$@"
fi

work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
errors="$(dirname "$program")/Errors"
touch "$work/start"
# No accessibility bus on the virtual display.
export NO_AT_BRIDGE=1

$runner "$program" >"$work/out" 2>"$work/err" &
pid=$!

window=$(timeout 300 xdotool search --sync --onlyvisible --name "^$caption\$" 2>/dev/null | head -n 1)
if [ -z "$window" ]; then
    echo "FAIL: no window titled '$caption' appeared"
    cat "$work/err"
    exit 1
fi
# Let the box draw itself before the picture is taken.
sleep 2
import -window "$window" "$shot" 2>/dev/null || import -window root "$shot"
echo "screenshot: $shot"

# Without a window manager the keyboard goes to the window under the pointer
# or to the one given the focus.
xdotool mousemove --window "$window" 10 10 2>/dev/null
xdotool windowfocus --sync "$window" 2>/dev/null
sleep 0.5
for key in $keys; do
    xdotool key --clearmodifiers "$key"
    sleep 0.5
done

# The program must end within a minute of the answer.
tries=0
while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
kill "$pid" 2>/dev/null
wait "$pid"
rc=$?
pid=""

status=0
if [ "$rc" -ne "$code" ]; then
    echo "FAIL: exit code $rc, expected $code"
    status=1
fi
# Windows programs end their lines with CR LF.
if [ -n "$line" ] && ! tr -d '\r' <"$work/out" | grep -qx "$line"; then
    echo "FAIL: the program did not print '$line'"
    status=1
fi
if xdotool search --onlyvisible --name "^$caption\$" >/dev/null 2>&1; then
    echo "FAIL: the box is still shown"
    status=1
fi
log=$(find "$errors" -name '* Error.txt' -newer "$work/start" 2>/dev/null | head -n 1)
if [ -z "$log" ]; then
    echo "FAIL: no error log in $errors"
    status=1
elif ! grep -q "Stack Trace (Manual)" "$log" || ! grep -q "Memory Dump" "$log"; then
    echo "FAIL: the error log $log is incomplete"
    status=1
else
    rm -f "$log"
fi
if [ "$status" -ne 0 ]; then
    echo "--- program output"; cat "$work/out"
    echo "--- program errors"; cat "$work/err"
fi
exit $status
