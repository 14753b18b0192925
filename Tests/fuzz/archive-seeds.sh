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
# Slow waves of 16-bit samples: raw bytes, and 16-bit PCM WAVE files of one
# and two channels, the only files whose sectors kxa codes with the ADPCM
# methods (every other file is imploded instead).
wave() {
    LC_ALL=C awk -v channels="$1" -v frames="$2" -v header="$3" '
        function le(v, n) { for (; n > 0; n--) { printf "%c", v % 256; v = int(v / 256) } }
        BEGIN {
            data = frames * channels * 2
            if (header) {
                printf "RIFF"; le(36 + data, 4); printf "WAVEfmt "; le(16, 4); le(1, 2); le(channels, 2)
                le(22050, 4); le(22050 * channels * 2, 4); le(channels * 2, 2); le(16, 2); printf "data"; le(data, 4)
            }
            for (i = 0; i < frames; i++)
                for (c = 0; c < channels; c++) { v = int(8000 * sin(i / (9 + 4 * c))); if (v < 0) v += 65536; le(v, 2) }
        }'
}
wave 1 900 0 > b.bin
mkdir src
wave 1 1200 1 > src/mono.wav
wave 2 800 1 > src/stereo.wav
printf 'c' > c
head -c 1200 a.txt > sub/d.txt
head -c 1000 /dev/zero | tr '\0' 'M' > host.exe
files="forerun.lst a.txt b.bin c sub src"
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
