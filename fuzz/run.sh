#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for SECONDS (default 30) from a copy of its seed corpus; fails on
# the first finding, whose input is kept in the build directory.
# Usage: fuzz/run.sh [SECONDS]      FUZZ_BUILD: build directory (build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${FUZZ_BUILD:-build-fuzz}
targets=(terms call_expect send_file receive_stream mapadm recview cfgpush ssl_optfile node cookie options tls)

CC=clang CXX=clang++ cmake -S . -B "$build" -DFUZZ=ON -DSANITIZE=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
for t in "${targets[@]}"; do
  cp -r "fuzz/corpus/$t" "$work/$t"
  max_len=32768  # no larger message reaches the judges: the receive buffers drop it
  [ "$t" = receive_stream ] && max_len=262144
  # -close_fd_mask=3: the judges' own output goes nowhere; libFuzzer keeps its report.
  if ! "$build/fuzz/${t}_fuzz" "$work/$t" -max_total_time="$seconds" -max_len="$max_len" \
      -timeout=10 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/fuzz/$t-" \
      >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    echo "fuzz/run.sh: $t found a fault; input kept as $build/fuzz/$t-*" >&2
    exit 1
  fi
  echo "$t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') executions, no finding"
done
