#!/bin/sh
# The large case: a signed patch of 3.1 GB (a stored file of 2.25 GiB, one of
# 512 MiB, and 512 MiB of text imploded; 3.25 GiB of files in all), and one of
# the 2.25 GiB file alone, each applied by the runner, natively and, given a
# win32 build, by Forerun.exe under Wine;
# beside it cp and unzip of the same files and md5sum of the same archive
# bytes (the signature check is MD5 over them), each into an empty directory
# on the same file system. Prints the median wall time and peak resident
# memory of 3 runs of each, and for the runners the peaks of their anonymous
# memory and of their mapped file pages (RssAnon, RssFile), sampled.
#   Bench/Runner/bench-runner-large.sh BUILD_DIR [WIN32_BUILD_DIR]
# BUILD_DIR is a native build with the benchmarks; WIN32_BUILD_DIR a win32
# build with its tests (its Forerun.exe and kxa.exe, and large_patch_peaks,
# which records the peak of a process that Wine starts detached). About 19 GB
# of disk is used at the peak, under ${TMPDIR:-/tmp}, and removed at the end.
set -e
build="$(cd "${1:?usage: bench-runner-large.sh BUILD_DIR [WIN32_BUILD_DIR]}" && pwd)"
win32="${2:+$(cd "$2" && pwd)}"
key_dir="$(sed -n 's/^QUARRY_DEV_KEY_DIR:PATH=//p' "$build/CMakeCache.txt")"
key="${key_dir:-$build/quarry-keys}/dev.pem"
for tool in unzip zip md5sum /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench-runner-large: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/bench-runner-large.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/Bench/Runner/bench_runner_patch" --large "$work" "$key"
(cd "$work/files" && zip -q -r "$work/files.zip" .)
export QUARRY_REGISTRY_DIR="$work/registry" WINEDEBUG=-all
mkdir -p "$QUARRY_REGISTRY_DIR"
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Corvane Entertainment\\Lanthorn II KWE]\r\n"InstallPath"="%s"\r\n\r\n' \
    "$work/inst" > "$QUARRY_REGISTRY_DIR/user.reg"
ls -l "$work/patch.kxa" "$work/stored.kxa" "$work/files.zip" | awk '{ print $5, $NF }'
du -sb "$work/files" | awk '{ print $1, "files" }'

# An empty install directory with the updater a run starts: /bin/true, or
# under Wine the win32 build's demo updater.
updater=/bin/true
fresh() {
    rm -rf "$work/inst" && mkdir -p "$work/inst/Data"
    cp "$updater" "$work/inst/DADAZARE.EXE"
    sync
}
# The runner: the archive appended to a copy of the program at a multiple of
# 512 bytes (every position in an archive is relative to its header, and the
# signature covers the archive alone).
#   make_runner PROGRAM PATCH RUNNER
make_runner() {
    cp "$1" "$3"
    size=$(stat -c %s "$3")
    pad=$(( (512 - size % 512) % 512 ))
    [ "$pad" -eq 0 ] || head -c "$pad" /dev/zero >> "$3"
    cat "$2" >> "$3"
}
# "seconds kilobytes" of one command.
timed() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "bench-runner-large: $* failed" >&2; exit 1; }
    cat "$work/time"
}
# The highest RssAnon and RssFile of process $1 while it lives, in KB.
sample_rss() {
    anon=0 file=0
    while [ -r "/proc/$1/status" ]; do
        set -- "$1" $(awk '/^RssAnon/ { a = $2 } /^RssFile/ { f = $2 } END { print a + 0, f + 0 }' "/proc/$1/status" 2>/dev/null)
        [ "${2:-0}" -gt "$anon" ] && anon=$2
        [ "${3:-0}" -gt "$file" ] && file=$3
        sleep 0.05
    done
    echo "$anon $file"
}
# One run of the runner: "seconds kilobytes anon-kilobytes file-kilobytes".
run_runner() {
    fresh
    start=$(date +%s.%N)
    if [ "$1" = native ]; then
        /usr/bin/time -f "%M" -o "$work/time" "$work/Forerun" >/dev/null 2>&1 &
        name=Forerun
    else
        "$win32/Tests/LargePatch/peaks-host/large_patch_peaks" "$work/peaks" -- wine "$work/Forerun.exe" >/dev/null 2>&1 &
        name=Forerun.exe
    fi
    waiter=$!
    pid=
    for try in $(seq 200); do
        pid=$(pgrep -n -x "$name" || true)
        [ -z "$pid" ] && kill -0 "$waiter" 2>/dev/null && sleep 0.01 || break
    done
    rss=$( [ -n "$pid" ] && sample_rss "$pid" || echo "? ?")
    wait "$waiter"
    end=$(date +%s.%N)
    grep -q 'RESULT: Forerun successful' "$work/forerun.log" ||
        { echo "bench-runner-large: the run did not succeed:"; cat "$work/forerun.log"; exit 1; }
    cmp -s "$work/inst/Data/Movies.bin" "$work/files/Data/Movies.bin" ||
        { echo "bench-runner-large: Movies.bin differs"; exit 1; }
    if [ "$1" = native ]; then peak=$(cat "$work/time"); else peak=$(awk '$1 == "Forerun.exe" { print $2 }' "$work/peaks"); fi
    echo "$(awk "BEGIN { printf \"%.2f\", $end - $start }") $peak $rss"
}
median() { sort -n | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }
report() {
    printf '%-36s %7s s  %8s KB' "$1" "$(cut -d' ' -f1 "$2" | median)" "$(cut -d' ' -f2 "$2" | median)"
    [ "$(head -n1 "$2" | wc -w)" -lt 4 ] || printf '  (RssAnon %s KB, RssFile %s KB)' \
        "$(cut -d' ' -f3 "$2" | median)" "$(cut -d' ' -f4 "$2" | median)"
    printf '\n'
}

# The signature check alone is the library's, as kxa verify makes it with
# the same built-in key as the runner's.
measure_runners() {  # native|wine PROGRAM RUNNER-NAME
    for patch in patch stored; do
        if [ "$1" = native ]; then
            for run in 1 2 3; do timed "$build/Tools/kxa/kxa" verify "$work/$patch.kxa"; done > "$work/verify.times"
        else
            for run in 1 2 3; do timed wine "$win32/Tools/kxa/kxa.exe" verify "$work/$patch.kxa"; done > "$work/verify.times"
        fi
        report "signature check, $patch.kxa, $1" "$work/verify.times"
        make_runner "$2" "$work/$patch.kxa" "$work/$3"
        for run in 1 2 3; do run_runner "$1"; done > "$work/runner.times"
        report "runner, $patch.kxa, $1" "$work/runner.times"
        rm -f "$work/$3"
    done
}

for run in 1 2 3; do timed md5sum "$work/patch.kxa"; done > "$work/md5sum.times"
report "md5sum, patch.kxa" "$work/md5sum.times"
for run in 1 2 3; do timed md5sum "$work/stored.kxa"; done > "$work/md5sum.times"
report "md5sum, stored.kxa" "$work/md5sum.times"
for run in 1 2 3; do fresh; timed cp -r "$work/files/Data" "$work/inst/"; done > "$work/cp.times"
report "cp, the three files" "$work/cp.times"
for run in 1 2 3; do fresh; timed cp "$work/files/Data/Movies.bin" "$work/inst/Data/"; done > "$work/cp.times"
report "cp, Movies.bin" "$work/cp.times"
for run in 1 2 3; do fresh; timed unzip -q -o "$work/files.zip" -d "$work/inst"; done > "$work/unzip.times"
report "unzip, the three files" "$work/unzip.times"

measure_runners native "$build/Patcher/Forerun/Forerun" Forerun
if [ -n "$win32" ]; then
    export WINEPREFIX="$work/wine"
    wineboot -i >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Corvane Entertainment\Lanthorn II KWE' /v InstallPath /t REG_SZ \
        /d "Z:$(echo "$work/inst" | tr / '\\')" /f >/dev/null 2>&1
    updater="$win32/Tools/Demo/DADAZARE.exe"
    measure_runners wine "$win32/Patcher/Forerun/Forerun.exe" Forerun.exe
    wineserver -k || true
fi
