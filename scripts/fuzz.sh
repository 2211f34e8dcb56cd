#!/usr/bin/env bash
# Runs each fuzz target for a bounded time (not part of scripts/test.sh).
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Targets: params, index_description, file_list, box_rows, image_header (all by
# default).
# With clang (Debian's clang, whose libFuzzer ships with it) the library and
# the targets are built with libFuzzer and AddressSanitizer into build-fuzz/;
# without it (or when that build fails), with the default compiler and a
# bounded random driver into build-fuzz-random/. A crash leaves its input as
# crash-* (or leak-*, timeout-*) in BUILD/findings/TARGET/ and the script
# ends with status 1.
# TARNLOW_BUILD_JOBS bounds the build's jobs (default: the processor count).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(params index_description file_list box_rows image_header)
build_dir="$root/build-fuzz"

TARNLOW_SKIP_BUILD=1 "$root/scripts/setup.sh"
jobs=${TARNLOW_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
configure() {  # BUILD_DIR [cmake options]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNLOW_FUZZ=ON -DTARNLOW_BUILD_TESTS=OFF \
    -DTARNLOW_BUILD_BENCH=OFF "$@" >/dev/null && cmake --build "$dir" -j "$jobs" --target "${targets[@]/#/fuzz_}"
}
engine=random
if command -v clang++ >/dev/null && clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a | grep -q /; then
  if configure "$build_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; then
    engine=libfuzzer
  else
    echo "fuzz: the clang build failed; using the random driver" >&2
  fi
fi
if [ "$engine" = random ]; then
  build_dir="$root/build-fuzz-random"
  configure "$build_dir"
fi

status=0
for target in "${targets[@]}"; do
  seeds="$root/cxx/fuzz/seeds/$target"
  findings="$build_dir/findings/$target"
  mkdir -p "$findings"
  echo "== $target: $seconds s ($engine)"
  if [ "$engine" = libfuzzer ]; then
    corpus="$build_dir/corpus/$target"
    mkdir -p "$corpus"
    # -close_fd_mask=1: the library's messages (the list of keys after each
    # unknown one) go to standard output, the fuzzer's own to standard error.
    # cxx/fuzz/lsan.supp names the bounded leaks of third-party code.
    (cd "$findings" && LSAN_OPTIONS="suppressions=$root/cxx/fuzz/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
      timeout $((seconds + 120)) "$build_dir/bin/fuzz_$target" -max_total_time="$seconds" \
      -timeout=20 -rss_limit_mb=4096 -max_len=4096 -close_fd_mask=1 "$corpus" "$seeds") || status=1
  else
    (cd "$findings" && timeout $((seconds + 120)) "$build_dir/bin/fuzz_$target" "$seconds" "$seeds") || status=1
  fi
done
exit $status
