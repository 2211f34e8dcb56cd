#!/usr/bin/env bash
# Puts ONNX Runtime's Linux x64 library into .cache/onnxruntime (git-ignored),
# taken from the npm package with `npm pack` (no install script runs).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/steps.sh"
version=1.30.0
sha256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23
dest="$root/.cache/onnxruntime"
lib="$dest/libonnxruntime.so.1"
member=package/bin/napi-v6/linux/x64/libonnxruntime.so.1

if [ -f "$lib" ] && echo "$sha256  $lib" | sha256sum -c --status; then
  exit 0
fi

step "fetching ONNX Runtime $version (npm package onnxruntime-node) into $dest"
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_step "$(npm_hint)" npm pack --pack-destination "$work" "onnxruntime-node@$version"
run_step "that the package was fetched whole (the download may have been cut)" \
  tar -xzf "$work/onnxruntime-node-$version.tgz" -C "$work" "$member"
got=$(sha256sum "$work/$member" | cut -d' ' -f1)
if [ "$got" != "$sha256" ]; then
  echo "setup: FAILED: the SHA-256 of $member is $got, not $sha256" >&2
  echo "setup: check: that the registry ($(npm config get registry 2>/dev/null)) serves the genuine package" >&2
  exit 1
fi
mv "$work/$member" "$lib.part"
mv "$lib.part" "$lib"
step "ONNX Runtime in $lib"
