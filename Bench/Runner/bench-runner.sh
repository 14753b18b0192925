#!/bin/sh
# The runner applying a patch of 1,000 files (100 MB) end to end, beside unzip
# extracting the same files from a stored and a deflated zip, each into an
# empty directory. Prints the median wall time and peak resident memory of 5
# runs of each.
#   Bench/Runner/bench-runner.sh BUILD_DIR     (a native build with the benchmarks)
set -e
build="$(cd "${1:?usage: bench-runner.sh BUILD_DIR}" && pwd)"
runner="$build/Patcher/Forerun/Forerun"
maker="$build/Bench/Runner/bench_runner_patch"
key_dir="$(sed -n 's/^QUARRY_DEV_KEY_DIR:PATH=//p' "$build/CMakeCache.txt")"
key="${key_dir:-$build/quarry-keys}/dev.pem"
for tool in unzip zip /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench-runner: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/bench-runner.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$maker" "$work" "$runner" "$key"
(cd "$work/files" && zip -q -r -0 "$work/stored.zip" . && zip -q -r -6 "$work/deflated.zip" .)
export QUARRY_REGISTRY_DIR="$work/registry"
mkdir -p "$QUARRY_REGISTRY_DIR"
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Corvane Entertainment\\Lanthorn II KWE]\r\n"InstallPath"="%s"\r\n\r\n' \
    "$work/inst" > "$QUARRY_REGISTRY_DIR/user.reg"
ls -l "$work/Forerun" "$work/stored.zip" "$work/deflated.zip" | awk '{ print $5, $NF }'

# One timed run: "seconds kilobytes" of the command, in a fresh directory.
measure() {
    rm -rf "$work/inst" && mkdir -p "$work/inst/Data"
    for i in $(seq 0 19); do mkdir -p "$work/inst/Data/Set$(printf %02d "$i")"; done
    cp /bin/true "$work/inst/DADAZARE.EXE"
    sync
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
    cat "$work/time"
}
median() { sort -n | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }
for what in runner stored deflated; do
    : > "$work/$what.times"
    for run in 1 2 3 4 5; do
        case $what in
            runner) measure "$work/Forerun" ;;
            stored) measure unzip -q -o "$work/stored.zip" -d "$work/inst" ;;
            deflated) measure unzip -q -o "$work/deflated.zip" -d "$work/inst" ;;
        esac >> "$work/$what.times"
    done
    grep -q 'RESULT: Forerun successful' "$work/forerun.log" 2>/dev/null || [ $what != runner ] ||
        { echo "bench-runner: the run did not succeed:"; cat "$work/forerun.log"; exit 1; }
    printf '%-10s %6s s  %7s KB\n' "$what" "$(cut -d' ' -f1 "$work/$what.times" | median)" \
        "$(cut -d' ' -f2 "$work/$what.times" | median)"
done
