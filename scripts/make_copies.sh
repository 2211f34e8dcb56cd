#!/usr/bin/env bash
# Prepares the copies set once: freely licensed sample photographs of two
# Debian packages (python3-skimage, opencv-doc; extracted without installing
# them) and copies of some of them made the way people make them, for
# bench/bench_copies.py.
#   scripts/make_copies.sh [DEST]    (default: copies/images; groups in DEST/../groups.csv)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:-$root/copies/images}
if [ -f "$dest/.complete" ]; then
  exit 0
fi
. "$root/scripts/sample_photos.sh"
fetch_samples python3-skimage usr/lib/python3/dist-packages/skimage/data "$root/.cache/skimage/data"
fetch_samples opencv-doc usr/share/doc/opencv-doc/examples/data "$root/.cache/opencv-doc/data"
rm -rf "$dest"
/usr/bin/python3 "$root/scripts/make_copies.py" "$root/.cache/skimage/data" "$root/.cache/opencv-doc/data" "$dest"
touch "$dest/.complete"
