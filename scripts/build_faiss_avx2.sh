#!/usr/bin/env bash
# Builds Debian's faiss source release (the same 1.7.3 that libfaiss-dev
# ships, with Debian's patches) with faiss's own AVX2 level, into
# .cache/faiss-avx2/libfaiss_avx2.a. Debian's archive is generic: its HNSW
# distances run a scalar loop, about half as fast. scripts/setup.sh runs this
# on processors with AVX2 and FMA; the library then loads that build only on
# such processors.
#   scripts/build_faiss_avx2.sh [FOLDER]     (default .cache/faiss-avx2)
# The source comes through apt-get from Debian's source index, with a private
# apt configuration in FOLDER (the machine's own sources stay as they are);
# the archive's SHA-256 is checked against the one pinned here.
#   TARNLOW_BUILD_JOBS  parallel compile jobs (default: the processor count)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/steps.sh"
folder=$(mkdir -p "${1:-$root/.cache/faiss-avx2}" && cd "${1:-$root/.cache/faiss-avx2}" && pwd)
version=1.7.3
debian_revision=2
sha256=3e4fac26d8c9e9008ecea4ae5fc414c658998fce4ba75835058b1a71d3516002
debian_sha256=a351977533afa5575b21de74a58cacb66d846006b1ef971bed85e01e66eb7f94
jobs=${TARNLOW_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
archive=$folder/libfaiss_avx2.a
# What the archive was built from and how; a change rebuilds it.
stamp="faiss $version-$debian_revision $sha256 avx2 pic release"

if [ -f "$archive" ] && [ "$(cat "$folder/BUILT" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi
rm -f "$folder/BUILT"

mkdir -p "$folder/apt/cache/archives/partial" "$folder/apt/sources"
# The machine's own Debian sources, as source indexes.
for list in /etc/apt/sources.list.d/*.sources; do
  [ -f "$list" ] && sed 's/^Types: deb$/Types: deb-src/' "$list" > "$folder/apt/sources/$(basename "$list")"
done
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$list" > "$folder/apt/sources/$(basename "$list")"
done
cd "$folder"
source_archive=faiss_$version.orig.tar.gz
debian_archive=faiss_$version-$debian_revision.debian.tar.xz
checksums="$sha256  $source_archive
$debian_sha256  $debian_archive"
apt_hint="that apt reaches Debian's source index (the mirrors of /etc/apt/sources.list*, a proxy in /etc/apt/apt.conf.d)"
if ! echo "$checksums" | sha256sum -c --status 2>/dev/null; then
  step "fetching faiss $version-$debian_revision's source from Debian into $folder"
  # As root apt downloads as its user _apt, who may not reach this folder
  # (a checkout under /root): the index and the files go to a folder of
  # _apt's own first, so the download stays sandboxed.
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  mkdir -p "$download/lists/partial"
  chmod 755 "$download"
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$download"
  fi
  apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$folder/apt/sources"
               -o "Dir::State::Lists=$download/lists" -o "Dir::Cache=$folder/apt/cache")
  run_step "$apt_hint" apt-get "${apt_options[@]}" update -qq
  (cd "$download" && run_step "$apt_hint" apt-get "${apt_options[@]}" source --download-only \
    "faiss=$version-$debian_revision")
  mv "$download/$source_archive" "$download/$debian_archive" "$folder/"
fi
run_step "that Debian serves the genuine faiss $version-$debian_revision sources" \
  sh -c "echo '$checksums' | sha256sum -c -"

step "building faiss $version with AVX2 distances into $folder ($jobs jobs)"
work=$folder/work
rm -rf "$work"
mkdir -p "$work"
tar -xzf "$source_archive" -C "$work"
tar -xJf "$debian_archive" -C "$work"
while read -r patch; do
  case $patch in ''|'#'*) continue ;; esac
  run_step "that Debian's patch $patch applies to faiss $version" \
    patch -d "$work/faiss-$version" -p1 -s -t -i "$work/debian/patches/$patch"
done < "$work/debian/patches/series"
# Position-independent: it is linked into a shared library.
run_step "the configure lines above" \
  cmake -S "$work/faiss-$version" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DFAISS_OPT_LEVEL=avx2 \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DFAISS_ENABLE_GPU=OFF -DFAISS_ENABLE_PYTHON=OFF \
    -DFAISS_ENABLE_C_API=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF
run_step "the first compiler error above; a job can need 1 GB of memory: fewer with TARNLOW_BUILD_JOBS=2" \
  cmake --build "$work/build" -j "$jobs" --target faiss_avx2
mv "$work/build/faiss/libfaiss_avx2.a" "$archive.part"
mv "$archive.part" "$archive"
rm -rf "$work"
echo "$stamp" > "$folder/BUILT"
step "faiss with AVX2 distances in $archive"
