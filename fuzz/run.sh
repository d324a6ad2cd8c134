#!/usr/bin/env bash
# Fuzzes every target (or the ones named) for SECONDS each under AddressSanitizer and
# UndefinedBehaviorSanitizer, after building them with the `fuzz` preset (clang 19; see README.md).
#
#   fuzz/run.sh SECONDS [TARGET...]       targets: schedule exchange_encoding planners simulator
#                                         onnx_import (when the ONNX import is built)
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ and keeps what it learns in
# build/fuzz/corpus/<target>/, so a later run continues where this one stopped. An input that
# breaks a promise is written to build/fuzz/findings/<target>/ and the script exits non-zero
# after the remaining targets have run. Extra libFuzzer flags can be passed in FUZZ_FLAGS, for
# example FUZZ_FLAGS=-jobs=2.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
targets=("$@")

cmake --preset fuzz >/dev/null
if ((${#targets[@]} == 0)); then
  targets=(schedule exchange_encoding planners simulator)
  if grep -q '^VEK_BUILD_ONNX:BOOL=ON' build/fuzz/CMakeCache.txt; then targets+=(onnx_import); fi
fi
cmake --build --preset fuzz --target "${targets[@]/#/vek_fuzz_}"

status=0
for target in "${targets[@]}"; do
  program="build/fuzz/fuzz/vek-fuzz-${target//_/-}"
  corpus="build/fuzz/corpus/$target"
  findings="build/fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  echo "== fuzzing $target for ${seconds}s"
  # shellcheck disable=SC2086  # FUZZ_FLAGS is a list of flags
  if ! "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" ${FUZZ_FLAGS:-} "$corpus" "fuzz/corpus/$target"; then
    echo "== $target found an input that breaks a promise; see $findings/" >&2
    status=1
  fi
done
exit $status
