#!/usr/bin/env bash
# Builds Debian's faiss source release (the same 1.7.3 that libfaiss-dev
# ships, with Debian's patches) with faiss's own AVX2 level, for bench_hnsw
# to compare against Debian's generic build:
#   bench/build_faiss_avx2.sh [FOLDER]      (default /tmp/tarnlow_faiss_avx2)
#   cmake -S . -B build-avx2 -DCMAKE_BUILD_TYPE=Release \
#         -DTARNLOW_FAISS_LIBRARY=FOLDER/faiss-1.7.3/build/faiss/libfaiss_avx2.a
#   cmake --build build-avx2 -j4 --target bench_hnsw
# The source comes through apt-get from Debian's source index, with a private
# apt configuration in FOLDER (the machine's own sources stay as they are);
# the archive's SHA-256 is checked against the one pinned here.
set -euo pipefail
folder=${1:-/tmp/tarnlow_faiss_avx2}
version=1.7.3
debian_revision=2
sha256=3e4fac26d8c9e9008ecea4ae5fc414c658998fce4ba75835058b1a71d3516002
jobs=${JOBS:-4}

mkdir -p "$folder/apt/lists/partial" "$folder/apt/cache/archives/partial" "$folder/apt/sources"
# The machine's own Debian sources, as source indexes.
for list in /etc/apt/sources.list.d/*.sources; do
  [ -f "$list" ] && sed 's/^Types: deb$/Types: deb-src/' "$list" > "$folder/apt/sources/$(basename "$list")"
done
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$list" > "$folder/apt/sources/$(basename "$list")"
done
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$folder/apt/sources"
             -o "Dir::State::Lists=$folder/apt/lists" -o "Dir::Cache=$folder/apt/cache")
cd "$folder"
archive=faiss_$version.orig.tar.gz
if [ ! -f "$archive" ]; then
  apt-get "${apt_options[@]}" update -qq
  apt-get "${apt_options[@]}" source --download-only "faiss=$version-$debian_revision"
fi
echo "$sha256  $archive" | sha256sum -c -

rm -rf "faiss-$version" debian
tar -xzf "$archive"
tar -xJf "faiss_$version-$debian_revision.debian.tar.xz"
for patch in $(cat debian/patches/series); do
  patch -d "faiss-$version" -p1 -s < "debian/patches/$patch"
done
cmake -S "faiss-$version" -B "faiss-$version/build" -DCMAKE_BUILD_TYPE=Release -DFAISS_OPT_LEVEL=avx2 \
  -DFAISS_ENABLE_GPU=OFF -DFAISS_ENABLE_PYTHON=OFF -DFAISS_ENABLE_C_API=OFF -DBUILD_TESTING=OFF \
  -DBUILD_SHARED_LIBS=OFF > "$folder/configure.log"
cmake --build "faiss-$version/build" -j "$jobs" --target faiss_avx2
echo "built $folder/faiss-$version/build/faiss/libfaiss_avx2.a"
