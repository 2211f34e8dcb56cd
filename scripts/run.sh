#!/usr/bin/env bash
# Set-up, then the main job (run mode 0, the built-in model) through the host:
#   scripts/run.sh                      on the demo set (prepared once)
#   scripts/run.sh INPUT [WORK_DIR]     on your own folder (WORK_DIR default: ./tarnlow_work)
# Extra host options can follow after "--", e.g. scripts/run.sh IN OUT -- --threshold 0.95
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# A line per set-up step; a failing step shows its command and output.
# Only what the main job needs is built; scripts/test.sh builds the rest.
if ! TARNLOW_SETUP_QUIET=1 TARNLOW_SETUP_MAIN_ONLY=1 "$root/scripts/setup.sh"; then
  echo "run: set-up failed (see above); nothing was run" >&2
  exit 1
fi
build_dir=${TARNLOW_BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
export TARNLOW_LIBRARY="$build_dir/lib/libtarnlow.so"

input=""
work=""
if [ $# -gt 0 ] && [ "$1" != "--" ]; then input=$1; shift; fi
if [ $# -gt 0 ] && [ "$1" != "--" ]; then work=$1; shift; fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then shift; fi
if [ -z "$input" ]; then
  "$root/scripts/make_demo.sh"
  input="$root/demo/images"
  work=${work:-$root/demo/work}
fi
work=${work:-$PWD/tarnlow_work}

# The host ends with where the outputs are and a short summary of them.
set +e
/usr/bin/python3 "$root/host/tarnlow.py" run "$input" "$work" "$@"
result=$?
set -e
echo "result: $result"
exit $result
