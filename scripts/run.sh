#!/usr/bin/env bash
# Sets up and builds everything, then inspects a live process with zorcorpse: a snapshot's summary, its
# threads with their names, its regions and a resolved symbol. Without a PID it starts a sample target,
# inspects that, and stops it again.
#
#   scripts/run.sh [PID]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec tools/zorcorpse/demo.sh --build-dir build/default "$@"
