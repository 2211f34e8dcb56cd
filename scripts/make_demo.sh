#!/usr/bin/env bash
# Prepares the demo set once: Debian's freely licensed sample photographs
# (from the python3-skimage package, extracted without installing it), planted
# near-duplicates of some of them, and a few broken files.
#   scripts/make_demo.sh [DEST]      (default: demo/images; truth in DEST/../truth.csv)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:-$root/demo/images}
if [ -f "$dest/.complete" ]; then
  exit 0
fi

cache="$root/.cache/skimage"
if [ ! -d "$cache/data" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  # A machine whose package lists were cleaned needs one update first.
  if ! (cd "$work" && apt-get download python3-skimage >/dev/null 2>&1); then
    as_root apt-get update -qq
    (cd "$work" && apt-get download python3-skimage >/dev/null 2>&1) || {
      echo "make_demo: apt-get download python3-skimage failed" >&2
      exit 1
    }
  fi
  dpkg-deb -x "$work"/python3-skimage_*.deb "$work/x"
  mkdir -p "$cache"
  rm -rf "$cache/data.part"
  cp -r "$work/x/usr/lib/python3/dist-packages/skimage/data" "$cache/data.part"
  mv "$cache/data.part" "$cache/data"
fi

rm -rf "$dest"
/usr/bin/python3 "$root/scripts/make_demo.py" "$cache/data" "$dest"
touch "$dest/.complete"
