#!/usr/bin/env bash
# Sets up, builds, and runs the library's self-test program against this very process.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build/default/bin/testLibZorTools "$@"
