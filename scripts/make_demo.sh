#!/usr/bin/env bash
# Prepares the demo set once: Debian's freely licensed sample photographs
# (from the python3-skimage package, extracted without installing it), planted
# near-duplicates of some of them, and a few broken files.
#   scripts/make_demo.sh [DEST]      (default: demo/images; truth in DEST/../truth.csv)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:-$root/demo/images}
# Bumped when the demo changes, so that an older demo folder is rebuilt.
demo_version=2
if [ "$(cat "$dest/.complete" 2>/dev/null)" = "$demo_version" ]; then
  exit 0
fi
. "$root/scripts/sample_photos.sh"
fetch_samples python3-skimage usr/lib/python3/dist-packages/skimage/data "$root/.cache/skimage/data"
rm -rf "$dest"
/usr/bin/python3 "$root/scripts/make_demo.py" "$root/.cache/skimage/data" "$dest"
echo "$demo_version" > "$dest/.complete"
