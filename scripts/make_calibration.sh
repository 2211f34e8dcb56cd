#!/usr/bin/env bash
# Prepares the calibration set once: about 1,100 real photographs that Debian
# packages ship (wallpapers, educational and game data, documentation;
# downloaded and extracted without installing them), deduplicated, split by
# package into a tuning part and a held-out part, with copies of some of
# them in the 14 kinds of the copies set; for bench/bench_copies.py --set
# calibration.
#   scripts/make_calibration.sh [DEST]    (default: calib; 0.9 GB, 2 GB while built)
# DEST/debs keeps the downloaded packages, DEST/images the set and
# DEST/groups.csv its list (file, group, kind, part, package).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:-$root/calib}
# Bumped when the set changes, so that an older set is rebuilt.
set_version=1
if [ "$(cat "$dest/images/.complete" 2>/dev/null)" = "$set_version" ]; then
  exit 0
fi
. "$root/scripts/sample_photos.sh"
mkdir -p "$dest"
work=$(mktemp -d "$dest/extract.XXXXXX")
trap 'rm -rf "$work"' EXIT
for package in $(/usr/bin/python3 "$root/scripts/make_calibration.py" --packages); do
  fetch_deb "$package" "$dest/debs"
  dpkg-deb -x "$dest/debs/${package}"_*.deb "$work/$package"
done
rm -rf "$dest/images"
/usr/bin/python3 "$root/scripts/make_calibration.py" "$work" "$dest/images"
echo "$set_version" > "$dest/images/.complete"
