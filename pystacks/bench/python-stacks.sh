#!/bin/bash
# The Python stacks benchmark: /usr/bin/python3 with THREADS threads DEPTH calls deep, read by zorcorpse stacks and by
# gdb's py-bt (Debian's python3-dbg), RUNS times each in turn. For each: the wall time until every stack is printed,
# and the pause the target sees: zorcorpse's is its snapshot's (zorcorpse snapshot, taken just before the stacks
# run), gdb's the whole run, as it holds every thread from attaching to detaching. The wall time of stacks --native
# shows what the Python frames add.
#   pystacks/bench/python-stacks.sh [BUILD_DIR [THREADS [DEPTH [RUNS]]]]
set -euo pipefail
build=${1:-build/default}
threads=${2:-50}
depth=${3:-20}
runs=${4:-5}
here=$(cd "$(dirname "$0")" && pwd)
zorcorpse=$build/bin/zorcorpse
work=$(mktemp -d)

exec 3> >(/usr/bin/python3 "$here/deep_threads.py" "$threads" "$depth" > "$work/ready")
target=$!
trap 'exec 3>&-; wait $target 2>/dev/null; rm -rf "$work"' EXIT
until grep -q ready "$work/ready" 2>/dev/null; do sleep 0.1; done
pid=$target

milliseconds() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
for run in $(seq "$runs"); do
    pause=$("$zorcorpse" --json snapshot "$pid" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pauseMicroseconds"] / 1000)')
    start=$(date +%s%N)
    "$zorcorpse" stacks "$pid" > "$work/zorcorpse"
    zorcorpseWall=$(milliseconds "$start")
    start=$(date +%s%N)
    "$zorcorpse" stacks --native "$pid" > /dev/null
    nativeWall=$(milliseconds "$start")
    start=$(date +%s%N)
    gdb -p "$pid" -batch -ex 'thread apply all py-bt' > "$work/gdb" 2>/dev/null || true
    gdbWall=$(milliseconds "$start")
    echo "run $run: zorcorpse stacks pause ${pause} ms, wall ${zorcorpseWall} ms," \
        "$(grep -c '^#.*\[Python\] ' "$work/zorcorpse") Python frames (--native ${nativeWall} ms);" \
        "gdb py-bt pause and wall ${gdbWall} ms, $(grep -c '^  File ' "$work/gdb") Python frames"
done
