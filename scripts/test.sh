#!/usr/bin/env bash
# Set-up (everything: the test binary, the benchmarks, s3rver for the bucket
# tests), then the whole test suite through CTest.
#   TARNLOW_BUILD_DIR / TARNLOW_SANITIZE as for scripts/setup.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build_dir=${TARNLOW_BUILD_DIR:-build}
cd "$root"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" "$@"
