#!/usr/bin/env bash
# Set-up, then the main job through the host:
#   scripts/run.sh                      mode 0 on the demo set
#   scripts/run.sh INPUT [WORK_DIR]     mode 0 on your own folder
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" >/dev/null
build_dir=${TARNLOW_BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
export TARNLOW_LIBRARY="$build_dir/lib/libtarnlow.so"

input=${1:-}
work=${2:-}
if [ -z "$input" ]; then
  input="$root/demo/images"
  work=${work:-$root/demo/work}
  mkdir -p "$input"
fi
work=${work:-$PWD/tarnlow_work}

set +e
/usr/bin/python3 "$root/host/tarnlow.py" run "$input" "$work"
result=$?
set -e
echo "result: $result; outputs in $work"
exit $result
