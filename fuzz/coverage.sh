#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Replays every committed corpus once through a coverage build of the fuzz
# targets and prints the line coverage of the library: all of nodeclient/, the
# TLS module included (the tls target drives its entry, context and
# connections); and nodeclient/ without tls/.
# Usage: fuzz/coverage.sh           COVERAGE_BUILD: build directory (build-coverage)
#        fuzz/coverage.sh --files   also the coverage of each file
#        fuzz/coverage.sh --show    also each line's count
set -euo pipefail
cd "$(dirname "$0")/.."
build=${COVERAGE_BUILD:-build-coverage}
targets=($(sed -n 's/^targets=(\(.*\))$/\1/p' fuzz/run.sh))
flags="-fprofile-instr-generate -fcoverage-mapping"

CC=clang CXX=clang++ cmake -S . -B "$build" -DFUZZ=ON -DSANITIZE=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}" >/dev/null

profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
export ASAN_OPTIONS=detect_leaks=0
objects=()
for t in "${targets[@]}"; do
  LLVM_PROFILE_FILE="$profiles/$t.profraw" "$build/fuzz/${t}_fuzz" -runs=0 -close_fd_mask=3 -artifact_prefix="$profiles/" \
    "fuzz/corpus/$t" >"$profiles/$t.log" 2>&1 || { tail -n 30 "$profiles/$t.log"; exit 1; }
  objects+=(-object "$build/fuzz/${t}_fuzz")
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
library=("$PWD"/nodeclient/{wire,judging,link,stream,frame}/*.cc)
tls=("$PWD"/nodeclient/tls/*.cc)
# Each target's own LLVMFuzzerTestOneInput differs: llvm-cov says so, about no library function.
quiet() { grep -v 'functions have mismatched data' >&2; }
report() {
  llvm-cov report "${objects[@]:1}" -instr-profile="$profiles/all.profdata" "$@" 2> >(quiet)
}
total() {
  awk -v what="$1" '/^TOTAL/ { printf "%s: %d of %d lines covered (%s)\n", what, $8 - $9, $8, $10 }'
}
case "${1:-}" in
  --files) report "${library[@]}" "${tls[@]}" ;;
  --show) llvm-cov show "${objects[@]:1}" -instr-profile="$profiles/all.profdata" "${library[@]}" "${tls[@]}" \
            2> >(quiet) ;;
esac
report "${library[@]}" "${tls[@]}" | total "library (nodeclient/)"
report "${tls[@]}" | total "TLS module (nodeclient/tls/)"
report "${library[@]}" | total "library without tls/"
