#!/usr/bin/env bash
# The bicubic resize of this tree against the same code at an earlier commit
# (default 0df5921, where the resize's speed goal was set), both in one
# process: that commit's resize sources are taken from git into a scratch
# folder, renamed into namespace tarnlow_then, and linked with
# bench/resize_against.cpp and this tree's built library. Needs the git
# history and a build (scripts/setup.sh).
# Usage: bench/bench_resize_against.sh [REV] [ROUNDS] [GOAL]
set -euo pipefail
usage="usage: bench/bench_resize_against.sh [REV [ROUNDS [GOAL]]]
  The bicubic resize of this tree against REV's (0df5921) in one process, alternating in ROUNDS (7)
  rounds; per case the median speed-up and whether it reaches GOAL (3). Needs git and a build.
"
for arg in "$@"; do
    case "$arg" in
        -h | --help) printf '%s' "$usage"; exit 0 ;;
        -*) printf 'refused: the option %s\n%s' "$arg" "$usage" >&2; exit 2 ;;
    esac
done
if [ $# -gt 3 ]; then
    printf 'refused: the argument %s\n%s' "$4" "$usage" >&2
    exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rev=${1:-0df5921}
rounds=${2:-7}
goal=${3:-3}
library="$root/${TARNLOW_BUILD_DIR:-build}/archive/libtarnlow_static.a"
if [ ! -f "$library" ]; then
    echo "no $library: build first (scripts/setup.sh)" >&2
    exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/then/platform"
for file in pillow_resize.h pillow_resize.cpp resample_rows.h resample_rows.cpp; do
    if git -C "$root" cat-file -e "$rev:cxx/src/platform/$file" 2>/dev/null; then
        git -C "$root" show "$rev:cxx/src/platform/$file" |
            sed 's/namespace tarnlow {/namespace tarnlow_then {/; s/}  \/\/ namespace tarnlow$/}  \/\/ namespace tarnlow_then/' \
                >"$scratch/then/platform/$file"
    fi
done
if [ ! -f "$scratch/then/platform/pillow_resize.cpp" ]; then
    echo "$rev has no cxx/src/platform/pillow_resize.cpp" >&2
    exit 1
fi
opencv=$(pkg-config --cflags opencv4)
objects=()
for source in "$scratch"/then/platform/*.cpp; do
    g++ -O3 -DNDEBUG -std=c++17 -I "$scratch/then" $opencv -c "$source" -o "${source%.cpp}.o"
    objects+=("${source%.cpp}.o")
done
g++ -O3 -DNDEBUG -std=c++17 -I "$root/cxx/src" -I "$root/bench" -I "$scratch" $opencv \
    "$root/bench/resize_against.cpp" "${objects[@]}" "$library" -lopencv_imgproc -lopencv_core \
    -o "$scratch/resize_against"
"$scratch/resize_against" "$rounds" "$goal"
