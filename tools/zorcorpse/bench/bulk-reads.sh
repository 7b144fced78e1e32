#!/usr/bin/env bash
# What reading a whole gibibyte of a process costs with zorcorpse, beside the plain tools on the same bytes: a
# target holding 1 GiB of written memory; dd from its memory file into a file, with and without conv=fsync;
# zorcorpse read --raw into a file beside it, on standard output, with -o, and with -o --sync (which, as
# core --sync and dd conv=fsync, returns once the file is on disk); the hex dump of zorcorpse read beside xxd of the
# bytes dd copied, the hex digits of zorcorpse read --json, zorcorpse core, with and without --sync, beside gcore.
# Wall seconds, median of the rounds. Every command starts after a sync, so that none is slowed by the dirty pages
# of the one before. Run as root; the files go to a private folder under DIRECTORY.
#
#   tools/zorcorpse/bench/bulk-reads.sh ZORCORPSE DIRECTORY [ROUNDS]
set -euo pipefail
zorcorpse=$(realpath "$1")
scratch=$(mktemp -d "$2/zor-bulk-reads.XXXXXX")
rounds=${3:-3}
target=
# The target ends by the signal, so its wait fails: that must not stop the cleanup under set -e.
cleanup() {
    if [[ -n $target ]]; then
        kill "$target" 2>/dev/null || true
        wait "$target" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

size=$((1 << 30))
# The target prints where its gibibyte begins, then waits for its standard input to close.
coproc TARGET { exec python3 -c '
import ctypes, sys
data = bytearray(range(256)) * (1 << 22)
print(hex(ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data))), flush=True)
sys.stdin.read()'; }
target=$TARGET_PID
read -r address <&"${TARGET[0]}"

# Seconds that a command took, its output to the file given first.
timed() {
    local output=$1
    shift
    local start end
    sync
    start=$(date +%s.%N)
    "$@" >"$output"
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A figures
for ((round = 0; round < rounds; ++round)); do
    figures[dd]+="$(timed /dev/null dd if=/proc/$target/mem of="$scratch/dd.bin" bs=1M iflag=skip_bytes,count_bytes \
        skip=$((address)) count=$size status=none) "
    rm -f "$scratch/dd.bin"
    figures[ddsync]+="$(timed /dev/null dd if=/proc/$target/mem of="$scratch/dd.bin" bs=1M iflag=skip_bytes,count_bytes \
        skip=$((address)) count=$size status=none conv=fsync) "
    figures[read]+="$(timed "$scratch/read.bin" "$zorcorpse" read --raw "$target" "$address" "$size") "
    cmp -s "$scratch/dd.bin" "$scratch/read.bin" || { echo "zorcorpse read gave other bytes than dd" >&2; exit 1; }
    rm -f "$scratch/read.bin"
    figures[readfile]+="$(timed /dev/null "$zorcorpse" read --raw "$target" "$address" "$size" -o "$scratch/read.bin") "
    cmp -s "$scratch/dd.bin" "$scratch/read.bin" || { echo "zorcorpse read -o gave other bytes than dd" >&2; exit 1; }
    rm -f "$scratch/read.bin"
    figures[readsync]+="$(timed /dev/null "$zorcorpse" read --raw "$target" "$address" "$size" -o "$scratch/read.bin" --sync) "
    cmp -s "$scratch/dd.bin" "$scratch/read.bin" || { echo "zorcorpse read -o --sync gave other bytes than dd" >&2; exit 1; }
    figures[xxd]+="$(timed "$scratch/xxd.txt" xxd -o "$address" "$scratch/dd.bin") "
    figures[hex]+="$(timed "$scratch/hex.txt" "$zorcorpse" read "$target" "$address" "$size") "
    figures[json]+="$(timed "$scratch/json.txt" "$zorcorpse" --json read "$target" "$address" "$size") "
    rm -f "$scratch/xxd.txt" "$scratch/hex.txt" "$scratch/json.txt" "$scratch/read.bin"
    figures[core]+="$(timed /dev/null "$zorcorpse" core "$target" -o "$scratch/zor.core") "
    rm -f "$scratch/zor.core"
    figures[coresync]+="$(timed /dev/null "$zorcorpse" core "$target" -o "$scratch/zor.core" --sync) "
    figures[gcore]+="$(timed /dev/null gcore -o "$scratch/gcore" "$target") "
    rm -f "$scratch"/gcore.* "$scratch/zor.core" "$scratch/dd.bin"
done
for name in dd ddsync read readfile readsync xxd hex json core coresync gcore; do
    printf '%-8s %s s\n' "$name" "$(tr ' ' '\n' <<<"${figures[$name]}" | grep . | median)"
done
