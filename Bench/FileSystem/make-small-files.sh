#!/bin/sh
# The fixtures of "kxa against tar, zip and unzip" in docs/performance.md:
# 10,000 text files in 100 directories (d00 to d99, f000.txt to f099.txt) of
# MIN to MAX bytes (default 100 to 1,200), lines of words drawn from a list of
# 30; the same tree for the same seed.
#   Bench/FileSystem/make-small-files.sh DIR [SEED [MIN MAX]]   (DIR must not exist)
set -e
dir="${1:?usage: make-small-files.sh DIR [SEED [MIN MAX]]}"
seed="${2:-1}"
min="${3:-100}"
max="${4:-1200}"
[ ! -e "$dir" ] || { echo "make-small-files: $dir exists" >&2; exit 1; }
mkdir -p "$dir"
cd "$dir"
awk -v seed="$seed" -v min="$min" -v max="$max" 'BEGIN {
    split("archive sector table offset header block cipher stream method record " \
          "runner patch install window signature heap thread reader worker buffer " \
          "decode encode name lookup listing version module layer system file", word, " ")
    srand(seed)
    for (d = 0; d < 100; ++d) {
        sub_dir = sprintf("d%02d", d)
        system("mkdir " sub_dir)
        for (f = 0; f < 100; ++f) {
            path = sprintf("%s/f%03d.txt", sub_dir, f)
            size = min + int(rand() * (max - min + 1))
            text = ""; line = ""
            while (length(text) + length(line) < size) {
                w = word[1 + int(rand() * 30)]
                if (length(line) + length(w) + 1 > 72) { text = text line "\n"; line = "" }
                line = line (line == "" ? "" : " ") w
            }
            text = text line
            printf "%s\n", substr(text, 1, size - 1) > path
            close(path)
        }
    }
}'
