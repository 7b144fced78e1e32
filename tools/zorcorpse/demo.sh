#!/usr/bin/env bash
# Inspects a live process with zorcorpse: a summary of one snapshot, its threads, its regions and a resolved
# symbol. Without a PID it starts the sample target (named threads parked in its own functions), inspects
# that, and stops it again.
#
#   tools/zorcorpse/demo.sh [--build-dir DIR] [PID]
#
# DIR is the build directory that holds bin/zorcorpse and bin/zorcorpse-sample-target (default: build/default).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/default
if [ "${1:-}" = "--build-dir" ]; then
  build=${2:?"--build-dir needs a directory"}
  shift 2
fi
zorcorpse=$build/bin/zorcorpse
sample=$build/bin/zorcorpse-sample-target
[ -x "$zorcorpse" ] || { echo "demo.sh: no $zorcorpse; build first (cmake --build --preset default)" >&2; exit 2; }

pid=${1:-}
symbol=malloc
if [ -z "$pid" ]; then
  [ -x "$sample" ] || { echo "demo.sh: no $sample; build first" >&2; exit 2; }
  # The sample runs until its standard input ends: the coprocess's input is ours to close.
  coproc SAMPLE { exec "$sample"; }
  pid=$SAMPLE_PID
  stop_sample() {
    exec {SAMPLE[1]}>&- 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  }
  trap stop_sample EXIT
  while read -r -u "${SAMPLE[0]}" key value _; do
    [ "$key" = ready ] && break
  done
  symbol=zorcorpse_sample_function
  echo "== started the sample target, PID $pid"
fi

run() {
  echo
  echo "\$ zorcorpse $*"
  "$zorcorpse" "$@"
}

status=0
run snapshot "$pid" || status=1
run threads "$pid" || status=1
run regions "$pid" || status=1
run symbol "$pid" "$symbol" malloc || status=1
exit $status
