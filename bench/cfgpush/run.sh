#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Upload benchmark: one file (1 GiB by default) sent to a node whose receiver
# discards the bytes, by cfgpush, by the least C client on ei, by an Erlang
# hidden node driving the same protocol, and over raw loopback TCP (the limit).
# Prints MB/s (10^6 bytes a second, median of the runs), the ratios and
# cfgpush's peak resident memory. Starts its own port mapper and node and
# stops them by PID; removes its files.
#   bench/cfgpush/run.sh [BUILD_DIR] [RUNS]   (SIZE_MB=1024, CONTENDERS="tcp cfgpush ei_min erlang")
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
size_mb=${SIZE_MB:-1024}
for f in "$build/cfgpush" "$build/bench/cfgpush/cfgpush_ei_min" "$build/bench/cfgpush/cfgpush_tcp_pump"; do
  [ -x "$f" ] || { echo "missing $f: build first (scripts/build.sh $1 -DNODETOOLS_BENCHMARKS=ON)" >&2; exit 1; }
done

. scripts/local_cluster.sh
cluster_start cfgpush-bench
mkdir -p "$work/ebin"
erlc -o "$work/ebin" bench/cfgpush/oam.erl bench/cfgpush/bench_client.erl
sink=sink$$@$host
cluster_node "sink$$" -pa "$work/ebin"

printf 'x' > "$work/small"
for _ in $(seq 1 100); do  # ready when it takes an upload
  "$build/cfgpush" -r "$work/small" "$sink" 2>/dev/null && break
  sleep 0.1
done

file=$work/upload.bin
head -c "$((size_mb * 1048576))" /dev/urandom > "$file"
bytes=$(stat -c %s "$file")
cat "$file" > /dev/null  # in the page cache for every contender

now() { date +%s.%N; }
# mbs SECONDS: MB/s for the file.
mbs() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One run of contender; prints its seconds. Rounds alternate the contenders so
# that load from elsewhere on the machine falls on all of them alike.
measure() {
  local t0 t1
  case $1 in
    tcp)
      "$build/bench/cfgpush/cfgpush_tcp_pump" "$file" | awk '{ print $2 }' ;;
    cfgpush)
      t0=$(now)
      /usr/bin/time -f '%M %U %S' -o "$work/usage" "$build/cfgpush" -r "$file" "$sink"
      t1=$(now)
      tail -n 1 "$work/usage" | awk '{ print $1 }' >> "$work/rss.all"
      tail -n 1 "$work/usage" | awk '{ print $2 + $3 }' >> "$work/cpu.cfgpush"
      awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' ;;
    ei_min)
      t0=$(now)
      /usr/bin/time -f '%U %S' -o "$work/usage" \
        "$build/bench/cfgpush/cfgpush_ei_min" "$sink" "$file" "$cookie" >/dev/null
      t1=$(now)
      tail -n 1 "$work/usage" | awk '{ print $1 + $2 }' >> "$work/cpu.ei_min"
      awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' ;;
    erlang)
      erl -hidden -sname "client$$" -noshell -noinput -start_epmd false -pa "$work/ebin" \
          -run bench_client run "$sink" "$file" | awk '{ print $2 }' ;;
  esac
}
contenders=${CONTENDERS:-tcp cfgpush ei_min erlang}
for _ in $(seq 1 "$runs"); do
  for c in $contenders; do
    secs=$(measure "$c")
    mbs "$secs" >> "$work/rates.$c"
    echo >> "$work/rates.$c"
  done
done
declare -A rate best
for c in $contenders; do
  rate[$c]=$(median < "$work/rates.$c")
  best[$c]=$(sort -n "$work/rates.$c" | tail -n 1)
  echo "$c: runs $(tr '\n' ' ' < "$work/rates.$c")MB/s" >&2
done
rss_max=$(sort -n "$work/rss.all" 2>/dev/null | tail -n 1)
rm -f "$file"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
declare -A label=([tcp]="raw loopback TCP (limit)" [cfgpush]="cfgpush" [ei_min]="least C client on ei"
                  [erlang]="Erlang hidden node")
printf 'file: %d bytes, %d runs each; MB/s = 10^6 bytes/s\n' "$bytes" "$runs"
printf '%-28s %8s %8s\n' "" median best
for c in $contenders; do
  printf '%-28s %8s %8s\n' "${label[$c]}" "${rate[$c]}" "${best[$c]}"
done
if [ -n "${rate[cfgpush]:-}" ]; then
  for c in ei_min erlang tcp; do
    if [ -n "${rate[$c]:-}" ]; then
      printf 'cfgpush / %-25s %s (medians)\n' "${label[$c]}:" "$(ratio "${rate[cfgpush]}" "${rate[$c]}")"
    fi
  done
  printf 'cfgpush peak RSS: %d KiB\n' "$rss_max"
fi
# CPU seconds of the C client itself (user + system), less sensitive to other load than MB/s.
for c in cfgpush ei_min; do
  if [ -f "$work/cpu.$c" ]; then
    printf '%s CPU: %s s per run (median)\n' "${label[$c]}" "$(median < "$work/cpu.$c")"
  fi
done
