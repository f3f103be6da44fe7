#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs every test: once plainly, the real-node tests of that
# build again against nodes of the newest Erlang/OTP (Debian unstable's, fetched
# by scripts/newer_otp.sh; skipped, saying so, when it cannot be reached), once
# under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target
# for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
export ASAN_OPTIONS=abort_on_error=0:exitcode=99:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=99
scripts/build.sh build -DNODETOOLS_BENCHMARKS=ON
(cd build && ctest --output-on-failure -j "$(nproc)")
if otp=$(scripts/newer_otp.sh sid); then
  echo "Real-node tests against nodes of OTP $("$otp/erl" -noshell -eval \
    'io:put_chars(erlang:system_info(otp_release)), halt().') ($otp)"
  (cd build && NODETOOLS_TEST_OTP=$otp ctest --output-on-failure -j "$(nproc)" -E '^packaging_')
else
  echo "SKIPPED: the real-node tests against the newest Erlang/OTP (Debian sid cannot be reached; see above)"
fi
scripts/build.sh build-sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-sanitize && ctest --output-on-failure -j "$(nproc)")
fuzz/run.sh 30
