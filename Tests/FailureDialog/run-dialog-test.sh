#!/bin/sh
# One end-to-end run of the failure dialog on a virtual X display:
#   run-dialog-test.sh FLOW PROGRAM RUNNER SCREENSHOT_DIR
# PROGRAM (Program/DialogProgram.cpp, through RUNNER, e.g. the Wine wrapper,
# when not empty) shows the dialog and prints what its procedure sees; xdotool
# drives the window and this script checks the window against it.
#   expand  centred and compact; Show Details grows it to the full height with
#           the log on separate lines; Hide Details shrinks it back; OK closes.
#           Screenshots of both states go to SCREENSHOT_DIR.
#   enter   Enter closes it.   escape  Escape closes it.
# Exit code 77 (skipped) when a tool is missing.
set -u
flow=$1 program=$2 runner=$3 shots=$4

for tool in xvfb-run xdotool import; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
screen_width=1024 screen_height=768
if [ -z "${QUARRY_BOX_TEST_DISPLAY:-}" ]; then
    QUARRY_BOX_TEST_DISPLAY=1 exec xvfb-run -a -s "-screen 0 ${screen_width}x${screen_height}x24" sh "$0" "$@"
fi

caption="Corvane Forerun v2.23"
target=native
[ -n "$runner" ] && target=win32
mkdir -p "$shots"
work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export NO_AT_BRIDGE=1
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

$runner "$program" probe >"$work/out" 2>"$work/err" &
pid=$!
window=$(timeout 300 xdotool search --sync --onlyvisible --name "^$caption\$" 2>/dev/null | head -n 1)
if [ -z "$window" ]; then
    echo "FAIL: no window titled '$caption' appeared"
    cat "$work/err"
    exit 1
fi
sleep 2

# A line the program printed: "name a b c d" (Windows ends it with CR LF).
value() {
    tr -d '\r' <"$work/out" | awk -v name="$1" -v field="$2" '$1 == name { v = $(field + 1) } END { print v }'
}
geometry() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    wx=$X wy=$Y ww=$WIDTH wh=$HEIGHT
}
near() {  # near A B: within 2 pixels (rounding of the window system)
    d=$(($1 - $2))
    [ "$d" -ge -2 ] && [ "$d" -le 2 ]
}
# Waits up to 10 s for the program to print a line starting with $1.
wait_line() {
    tries=0
    while ! tr -d '\r' <"$work/out" | grep -q "^$1"; do
        tries=$((tries + 1))
        [ "$tries" -ge 100 ] && return 1
        sleep 0.1
    done
    sleep 0.5
}
click() {  # click NAME: the middle of the control the program reported
    xdotool mousemove $(($(value "$1" 1) + $(value "$1" 3) / 2)) $(($(value "$1" 2) + $(value "$1" 4) / 2)) click 1
}

dialog_left=$(value dialog 1) dialog_top=$(value dialog 2)
compact=$(($(value summary 2) - dialog_top))
case $flow in
expand)
    geometry
    # The X window is the client area. Windows' window rectangle (the one the
    # program reports) also holds the frame and the caption, which Wine draws
    # itself here; the GTK one is the client area.
    frame=$((wx - dialog_left)) caption=$((wy - dialog_top))
    { [ "$frame" -ge 0 ] && [ "$frame" -le 10 ] && [ "$caption" -ge 0 ] && [ "$caption" -le 40 ]; } ||
        fail "the window is at $wx,$wy, the program says $dialog_left,$dialog_top"
    client() { echo $(($1 - caption - frame)); }
    near "$wh" "$(client "$compact")" || fail "collapsed height $wh, expected $(client "$compact") (down to the Summary box)"
    near $((wx + ww / 2)) $((screen_width / 2)) || fail "not centred across: x $wx, width $ww"
    [ "$(value focus 1)" = ok ] || fail "the focus is not on OK at first"
    left=$wx top=$wy width=$ww
    import -window "$window" "$shots/$target-collapsed.png" 2>/dev/null
    echo "screenshot: $shots/$target-collapsed.png"

    click show
    wait_line expanded || fail "Show Details did nothing"
    geometry
    full=$(value expanded 4)
    near "$wh" "$(client "$full")" || fail "expanded height $wh, expected $(client "$full")"
    [ "$wh" -gt $((compact + 100)) ] || fail "expanded height $wh is not the full dialog"
    near $((wy - caption + full / 2)) $((screen_height / 2)) || fail "not centred down: y $wy, height $full"
    { near "$wx" "$left" && near "$wy" "$top" && near "$ww" "$width"; } || fail "the corner or the width moved"
    [ "$(value lines 1)" = 6 ] || fail "the log shows as $(value lines 1) lines, expected 6"
    [ "$(value focus 1)" = details ] || fail "the focus is not on the details"
    sleep 1
    import -window "$window" "$shots/$target-expanded.png" 2>/dev/null
    echo "screenshot: $shots/$target-expanded.png"

    click show  # Hide Details is in the same place
    wait_line collapsed || fail "Hide Details did nothing"
    geometry
    near "$wh" "$(client "$compact")" || fail "height $wh after Hide Details, expected $(client "$compact")"
    [ "$(value focus 1)" = ok ] || fail "the focus is not back on OK"
    click ok
    ;;
enter | escape)
    xdotool mousemove --window "$window" 10 10 2>/dev/null
    xdotool windowfocus --sync "$window" 2>/dev/null
    sleep 0.5
    [ "$flow" = enter ] && key=Return || key=Escape
    xdotool key --clearmodifiers "$key"
    ;;
esac

tries=0
while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
kill "$pid" 2>/dev/null && fail "the dialog did not close"
wait "$pid"
pid=""
[ "$(value command 1)" = 2 ] || fail "the closing command was '$(value command 1)', expected 2"
[ "$(value closed 1)" = 0 ] || fail "the dialog ended with '$(value closed 1)', expected 0"
if xdotool search --onlyvisible --name "^$caption\$" >/dev/null 2>&1; then
    fail "the dialog is still shown"
fi
if [ "$status" -ne 0 ]; then
    echo "--- program output"; cat "$work/out"
    echo "--- program errors"; cat "$work/err"
fi
exit $status
