#!/bin/sh
# Builds the seed corpus of fuzz_archive with the kxa command: small archives
# in every storage form, with attributes and a list file, one of them appended
# to a host file. The names are those the fuzzer tries.
#   Tests/fuzz/archive-seeds.sh KXA CORPUS-DIRECTORY
set -e
kxa="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
corpus="$2"
mkdir -p "$corpus"
corpus="$(cd "$corpus" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/archive-seeds.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir sub
printf 'Extract a.txt\r\nExecute c\r\n' > forerun.lst
i=0
while [ $i -lt 40 ]; do
    printf 'the archive sector %d of the patch runner and its table\r\n' $i >> a.txt
    i=$((i + 1))
done
# A slow wave of 16-bit samples, for the sound methods.
LC_ALL=C awk 'BEGIN { for (i = 0; i < 900; i++) { v = int(8000 * sin(i / 9)); if (v < 0) v += 65536;
             printf "%c%c", v % 256, int(v / 256) } }' > b.bin
printf 'c' > c
head -c 1200 a.txt > sub/d.txt
head -c 1000 /dev/zero | tr '\0' 'M' > host.exe
files="forerun.lst a.txt b.bin c sub"
"$kxa" create "$corpus/stored.kxa" $files -s 0 -a
"$kxa" create "$corpus/enciphered.kxa" $files -s 0 -e -a
"$kxa" create "$corpus/key-adjusted.kxa" $files -s 1 -k -a
"$kxa" create "$corpus/huffman.kxa" $files -s 0 -c huffman -a
"$kxa" create "$corpus/implode.kxa" $files -s 0 -c implode -e -a
"$kxa" create "$corpus/huffman-implode.kxa" $files -s 1 -c huffman+implode -k -a
"$kxa" create "$corpus/pkware.kxa" $files -s 0 -c pkware -a
"$kxa" create "$corpus/pkware-enciphered.kxa" $files -s 0 -c pkware -k -a
"$kxa" create "$corpus/adpcm-mono.kxa" $files -s 0 -c adpcm-mono -a
"$kxa" create "$corpus/adpcm-stereo.kxa" $files -s 0 -c 0x81 -a
"$kxa" create "$corpus/all-methods.kxa" $files -s 0 -c 0xC9 -e -a
"$kxa" create "$corpus/appended.exe" $files -s 0 -c huffman -a --host host.exe --hash-table 16
