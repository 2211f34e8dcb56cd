#!/usr/bin/env bash
# Idempotent set-up of a fresh Debian 12 machine: packages, ONNX Runtime,
# faiss with AVX2 distances (on processors that have them), build.
# A second run with nothing to do only re-runs the (incremental) build.
# Installing packages needs root or sudo.
#   TARNLOW_BUILD_DIR   build folder (default: build)
#   TARNLOW_SANITIZE    "address" (ASan+UBSan) or "thread" (TSan); empty = plain
#   TARNLOW_SKIP_BUILD  set to 1 to stop after packages and ONNX Runtime
#   TARNLOW_BUILD_JOBS  parallel build jobs (default: the processor count)
#   TARNLOW_SETUP_QUIET set to 1 to print only a line per step (and the
#                       output of a step that fails)
#   TARNLOW_SETUP_MAIN_ONLY  set to 1 to build only what the main job needs:
#                       the library, its builds and the built-in model (no
#                       s3rver, test binary or benchmarks; scripts/run.sh)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. "$root/scripts/steps.sh"

packages=(
  # build
  cmake g++ make libfaiss-dev libopencv-dev libheif-dev libopenblas-dev libopenblas0-openmp
  libopenblas-openmp-dev libcurl4-openssl-dev libjpeg-dev libgif-dev
  libgtest-dev nlohmann-json3-dev pkg-config
  # faiss's source release, built with AVX2 (scripts/build_faiss_avx2.sh)
  patch xz-utils
  # tools the library starts
  tar gzip unzip zip ffmpeg awscli
  # fixtures and references; git for bench/bench_resize_against.sh and clones;
  # locales for the hosts in comma-decimal and Turkish locales (localedef)
  python3 python3-onnx python3-numpy python3-pil libheif-examples strace git locales
)

step "checking Debian packages"
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
# npm may come with a nodejs that is not Debian's; only then are Debian's wanted.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup: installing packages needs root or sudo; as root run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  apt_hint="that apt reaches its mirrors (the lines above; /etc/apt/sources.list, a proxy in /etc/apt/apt.conf.d) and that nothing else holds the package lock"
  step "installing ${missing[*]}"
  run_step "$apt_hint" as_root apt-get update -qq
  run_step "$apt_hint" as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$root/scripts/fetch_onnxruntime.sh"

main_only=${TARNLOW_SETUP_MAIN_ONLY:-0}

# The S3 server that the bucket tests start on loopback (npm, into .cache/;
# no install scripts run).
s3rver_version=3.7.1
s3rver_dir="$root/.cache/s3rver"
if [ "$main_only" != 1 ] &&
   { ! grep -qs "\"version\": \"$s3rver_version\"" "$s3rver_dir/node_modules/s3rver/package.json" ||
     [ ! -x "$s3rver_dir/node_modules/.bin/s3rver" ]; }; then
  step "installing s3rver@$s3rver_version into $s3rver_dir"
  mkdir -p "$s3rver_dir"
  run_step "$(npm_hint)" npm install --prefix "$s3rver_dir" --no-audit --no-fund --ignore-scripts "s3rver@$s3rver_version"
fi

# faiss with AVX2 distances: about twice as fast as Debian's generic build for
# large indexes. Without it the library keeps Debian's, so a failure here
# only warns. TARNLOW_FAISS_AVX2=0 skips it.
faiss_avx2=""
if [ "${TARNLOW_FAISS_AVX2:-1}" = 1 ] && [ "$(uname -m)" = x86_64 ] &&
   [ "$(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -cxE 'avx2|fma|f16c|popcnt')" = 4 ]; then
  if "$root/scripts/build_faiss_avx2.sh"; then
    faiss_avx2="$root/.cache/faiss-avx2/libfaiss_avx2.a"
  else
    echo "setup: WARNING: faiss with AVX2 distances could not be built (above); the library uses Debian's generic faiss" >&2
  fi
fi

if [ "${TARNLOW_SKIP_BUILD:-0}" = 1 ]; then
  exit 0
fi

build_dir=${TARNLOW_BUILD_DIR:-build}
sanitize=${TARNLOW_SANITIZE:-}
jobs=${TARNLOW_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}

configure_hint="the packages above are installed (a missing one is named in the lines above)"
# A build folder copied or moved with its checkout belongs to the other
# source folder: CMake refuses it, and its objects were built from there.
if [ -f "$build_dir/CMakeCache.txt" ]; then
  configured_for=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")
  if [ -z "$configured_for" ] || [ "$(cd "$configured_for" 2>/dev/null && pwd -P)" != "$(pwd -P)" ]; then
    step "the build folder $build_dir was configured for another source folder (${configured_for:-unknown}): configuring it afresh"
    rm -f "$build_dir/CMakeCache.txt"
    find "$build_dir" -depth -type d -name CMakeFiles -exec rm -rf {} +
  fi
fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  step "configuring the build in $build_dir"
  run_step "$configure_hint" cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DTARNLOW_SANITIZE="$sanitize" -DTARNLOW_FAISS_AVX2_LIBRARY="$faiss_avx2"
elif ! grep -qxF "TARNLOW_FAISS_AVX2_LIBRARY:FILEPATH=$faiss_avx2" "$build_dir/CMakeCache.txt"; then
  step "configuring the build in $build_dir for faiss ${faiss_avx2:-of Debian alone}"
  run_step "$configure_hint" cmake -S "$root" -B "$build_dir" -DTARNLOW_FAISS_AVX2_LIBRARY="$faiss_avx2"
fi
targets=()
what="everything"
if [ "$main_only" = 1 ]; then
  targets=(--target tarnlow tarnlow_models)
  what="the library and the built-in model"
fi
step "building $what in $build_dir ($jobs jobs)"
run_step "the first compiler error above; a job can need 2 GB of memory: fewer with TARNLOW_BUILD_JOBS=2" \
  cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
