#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Valgrind memcheck over cfgpush (upload), recview (download) and mapadm -L
# (reply series), each once with a small and once with a large amount of work
# against a node of its own. Fails on any memcheck error or lost block, or when
# the heap at exit or the number of allocations grows with the work; prints
# the figures. Starts its own port mapper and node and stops them by PID.
#   bench/memcheck/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
for t in recview mapadm cfgpush; do
  [ -x "$build/$t" ] || { echo "missing $build/$t: build first (scripts/build.sh ${1:-build})" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "needs valgrind (scripts/setup.sh installs it)" >&2; exit 1; }

. scripts/local_cluster.sh
cluster_start memcheck
mkdir -p "$work/ebin"
erlc -o "$work/ebin" bench/memcheck/oam.erl
node=mc$$@$host
cluster_node "mc$$" -pa "$work/ebin" -s oam start
head -c 1000 /dev/urandom > "$work/small"
head -c $((64 * 1048576)) /dev/urandom > "$work/large"  # 256 chunks

# memcheck NAME TOOL ARGS...: runs the tool under valgrind into $work/NAME.log.
memcheck() {
  local name=$1
  shift
  valgrind --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
    --log-file="$work/$name.log" "$build/$@" > /dev/null
}
# field NAME PATTERN: the first number after PATTERN in the log (0 when absent). In
# "total heap usage: A allocs, F frees, B bytes allocated" A follows the label,
# F follows "allocs," and B follows "frees,".
field() {
  grep -o "$2 *[0-9,]*" "$work/$1.log" | head -n 1 | grep -o '[0-9][0-9,]*$' | tr -d , || echo 0
}

failed=0
printf '%-9s %-6s %6s %8s %8s %14s %12s %10s %6s\n' tool work units allocs frees "bytes alloc'd" "in use exit" lost errors
# pair TOOL SMALL_UNITS LARGE_UNITS SMALL_ARGS LARGE_ARGS: both runs, then the growth per unit.
pair() {
  local tool=$1 su=$2 lu=$3 size units allocs a_small inuse_small
  local -a args
  for size in small large; do
    if [ $size = small ]; then units=$su; IFS=' ' read -r -a args <<< "$4"; else units=$lu; IFS=' ' read -r -a args <<< "$5"; fi
    memcheck "$tool.$size" "$tool" "${args[@]}" || { echo "$tool ($size): valgrind status $?" >&2; failed=1; }
    allocs=$(field "$tool.$size" "total heap usage:")
    local lost=$(( $(field "$tool.$size" "definitely lost:") + $(field "$tool.$size" "indirectly lost:") +
                   $(field "$tool.$size" "possibly lost:") ))
    local inuse=$(field "$tool.$size" "in use at exit:")
    printf '%-9s %-6s %6s %8s %8s %14s %12s %10s %6s\n' "$tool" "$size" "$units" "$allocs" \
      "$(field "$tool.$size" "allocs,")" "$(field "$tool.$size" "frees,")" "$inuse" "$lost" \
      "$(field "$tool.$size" "ERROR SUMMARY:")"
    [ "$lost" -eq 0 ] || failed=1
    if [ $size = small ]; then
      a_small=$allocs; inuse_small=$inuse
    else
      printf '          allocations per unit of work beyond the small run: %s\n' \
        "$(awk -v a="$allocs" -v b="$a_small" -v u="$((lu - su))" 'BEGIN { printf "%.3f", (a - b) / u }')"
      [ "$inuse" -eq "$inuse_small" ] || { echo "$tool: heap at exit grows with the work" >&2; failed=1; }
      [ $((allocs - a_small)) -lt $(((lu - su) / 10 + 1)) ] || { echo "$tool: allocations grow with the work" >&2; failed=1; }
    fi
  done
}
pair cfgpush 1 256 "-r $work/small $node" "-r $work/large $node"
pair recview 1 256 "-t 1 $node" "-t 256 $node"
pair mapadm 1 10000 "-L 1 $node" "-L 10000 $node"
[ "$failed" -eq 0 ] && echo "memcheck: no errors, nothing lost, nothing that grows with the work" ||
  { echo "memcheck: FAILED; logs were in $work" >&2; exit 1; }
