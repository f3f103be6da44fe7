#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI on Debian 13: in a fresh root (debootstrap --variant=minbase trixie) the
# README's demo and the plain build's tests run as a new user would run them
# (Debian 13's own OTP 27 nodes and ei), then the .deb built on this machine
# (the argument) is installed there and run: recview --version and a call to a
# reference node. Needs root. The root is removed at the end, also on failure;
# the packages it fetches are kept in $NODETOOLS_CI_CACHE (default
# /var/cache/nodetools) for the next run.
# Usage: .ci/debian13.sh PACKAGE.deb
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
cache=${NODETOOLS_CI_CACHE:-/var/cache/nodetools}
mkdir -p "$cache/trixie-debootstrap" "$cache/trixie-apt"
root=$(mktemp -d /var/tmp/nodetools-trixie.XXXXXX)
chmod 0755 "$root"  # apt's own user reads its lists and archives inside
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  # Nothing stays bound into the root before it goes.
  if ! grep -q " $root/" /proc/mounts; then rm -rf "$root"; else echo "still mounted under $root" >&2; fi
}
trap cleanup EXIT

step() { echo "== Debian 13: $* ($(date -u +%T))"; }
step "debootstrap"
mirror=$(scripts/debian_mirror.sh)
debootstrap --variant=minbase --cache-dir="$cache/trixie-debootstrap" trixie "$root" \
  "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 20 "$root.debootstrap.log"; rm -f "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
for m in proc dev dev/pts sys var/cache/apt/archives; do
  src=/$m
  [ "$m" = var/cache/apt/archives ] && src=$cache/trixie-apt
  mkdir -p "$root/$m"
  mount --bind "$src" "$root/$m"
  mounted+=("$root/$m")
done
cp /etc/hosts /etc/resolv.conf "$root/etc/"
mkdir -p "$root/src"
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$root/src"
cp "$deb" "$root/nodetools-debian12.deb"

in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
step "setup and demo"
in_root bash -c 'cd /src && ./demo.sh' >"$root/demo.log" 2>&1 || { tail -n 40 "$root/demo.log"; exit 1; }
tail -n 5 "$root/demo.log"
step "plain build's tests"
in_root bash -c 'cd /src && scripts/build.sh build -DNODETOOLS_BENCHMARKS=ON >/dev/null &&
  cd build && ctest --output-on-failure -j "$(nproc)"'
step "the Debian 12 package"
in_root bash -s <<'SCRIPT'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq /nodetools-debian12.deb >/tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
recview --version
work=$(mktemp -d)
export HOME=$work
printf 'ci%s\n' "$$" >"$HOME/.erlang.cookie"
chmod 0400 "$HOME/.erlang.cookie"
export ERL_EPMD_PORT=$((20000 + RANDOM % 30000))
epmd -port "$ERL_EPMD_PORT" &
epmd_pid=$!
erl -sname ci$$ -noshell -noinput -start_epmd false -pa /src/build/refnode/ebin \
  -mnesia dir "\"$work/mnesia\"" >"$work/node.log" 2>&1 &
node_pid=$!
trap 'kill -9 $node_pid $epmd_pid 2>/dev/null; wait 2>/dev/null; dpkg -r nodetools >/dev/null 2>&1; rm -rf "$work"' EXIT
for _ in $(seq 1 300); do epmd -names 2>/dev/null | grep -q "^name ci$$ at" && break; sleep 0.1; done
host=${HOSTNAME%%.*}
/usr/sbin/nodejoin -v -k -i "ci$$@$host"
echo "the Debian 12 package installs and runs on Debian 13"
SCRIPT
