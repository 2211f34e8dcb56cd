#!/usr/bin/env bash
# Idempotent set-up of a fresh Debian 12 machine: packages, ONNX Runtime, build.
# A second run with nothing to do only re-runs the (incremental) build.
#   TARNLOW_BUILD_DIR   build folder (default: build)
#   TARNLOW_SANITIZE    "address" (ASan+UBSan) or "thread" (TSan); empty = plain
#   TARNLOW_SKIP_BUILD  set to 1 to stop after packages and ONNX Runtime
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

packages=(
  # build
  cmake g++ make libfaiss-dev libopencv-dev libheif-dev libopenblas-dev libopenblas0-openmp
  libopenblas-openmp-dev libcurl4-openssl-dev libjpeg-dev
  libgtest-dev nlohmann-json3-dev pkg-config
  # tools the library starts
  tar gzip unzip zip ffmpeg awscli
  # fixtures and references
  python3 python3-onnx python3-numpy python3-pil libheif-examples strace
)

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
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$root/scripts/fetch_onnxruntime.sh"

# The S3 server that the bucket tests start on loopback (npm, into .cache/;
# no install scripts run).
s3rver_version=3.7.1
s3rver_dir="$root/.cache/s3rver"
if ! grep -qs "\"version\": \"$s3rver_version\"" "$s3rver_dir/node_modules/s3rver/package.json" ||
   [ ! -x "$s3rver_dir/node_modules/.bin/s3rver" ]; then
  echo "setup: installing s3rver@$s3rver_version into $s3rver_dir"
  mkdir -p "$s3rver_dir"
  npm install --prefix "$s3rver_dir" --no-audit --no-fund --ignore-scripts --silent "s3rver@$s3rver_version"
fi

if [ "${TARNLOW_SKIP_BUILD:-0}" = 1 ]; then
  exit 0
fi

build_dir=${TARNLOW_BUILD_DIR:-build}
sanitize=${TARNLOW_SANITIZE:-}
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTARNLOW_SANITIZE="$sanitize"
fi
cmake --build "$build_dir" -j "$jobs"
