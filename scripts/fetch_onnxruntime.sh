#!/usr/bin/env bash
# Puts ONNX Runtime's Linux x64 library into .cache/onnxruntime (git-ignored),
# taken from the npm package with `npm pack` (no install script runs).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=1.30.0
sha256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23
dest="$root/.cache/onnxruntime"
lib="$dest/libonnxruntime.so.1"

if [ -f "$lib" ] && echo "$sha256  $lib" | sha256sum -c --status; then
  exit 0
fi

mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "onnxruntime-node@$version" >/dev/null)
tar -xzf "$work/onnxruntime-node-$version.tgz" -C "$work" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
got=$(sha256sum "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" | cut -d' ' -f1)
if [ "$got" != "$sha256" ]; then
  echo "fetch_onnxruntime: checksum mismatch: got $got, want $sha256" >&2
  exit 1
fi
mv "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$lib.part"
mv "$lib.part" "$lib"
echo "fetch_onnxruntime: $lib"
