#!/bin/sh
# ResourceTool's icon maker on bad pictures: run-icon-tool-test.sh TOOL PICTURE
# A well-formed picture makes a 766-byte .ico (header, entry, 744-byte image);
# a short row, a wrong row count or an unknown colour stops with a message
# naming the line, and leaves no .ico behind.
set -u
tool=$1 picture=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

"$tool" icon "$picture" "$work/good.ico" || fail "the icon's own picture was refused"
[ "$(wc -c <"$work/good.ico")" -eq 766 ] || fail "the icon is $(wc -c <"$work/good.ico") bytes, expected 766"

rows=$(grep -v '^#' "$picture")
bad() {  # bad NAME EXPECTED-MESSAGE: the picture in $work/NAME.txt is refused
    if "$tool" icon "$work/$1.txt" "$work/$1.ico" 2>"$work/$1.err"; then
        fail "$1: accepted"
    elif ! grep -q "$2" "$work/$1.err"; then
        fail "$1: the message was '$(cat "$work/$1.err")'"
    fi
    [ -e "$work/$1.ico" ] && fail "$1: an .ico was left"
}
echo "$rows" | sed '3s/.$//' >"$work/short-row.txt"
bad short-row ":3: a row has 32 pixels"
echo "$rows" | sed '1d' >"$work/few-rows.txt"
bad few-rows "the picture has 32 rows"
echo "$rows" | sed '5s/^./G/' >"$work/bad-colour.txt"
bad bad-colour ":5: 'G' is not a colour"
exit $status
