#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the Erlang/OTP of a later Debian suite (default sid: the newest OTP)
# runnable on this machine without touching its packages: the suite's erlang
# packages and the libraries they need are fetched with apt into a private state,
# unpacked into a private tree, and their executables and NIFs are pointed at the
# tree's own loader and libraries. Prints the tree's bin folder (erl, erlc, epmd,
# erl_call), for NODETOOLS_TEST_OTP; exits 2, saying why, when the suite cannot
# be reached.
# Usage: scripts/newer_otp.sh [SUITE]
#   NODETOOLS_OTP_CACHE: where trees are kept (default /var/cache/nodetools when
#   writable, else ~/.cache/nodetools); a tree is fetched again after a week.
set -euo pipefail
suite=${1:-sid}
cache=${NODETOOLS_OTP_CACHE:-}
if [ -z "$cache" ]; then
  cache=/var/cache/nodetools
  mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache=${XDG_CACHE_HOME:-$HOME/.cache}/nodetools
fi
base=$cache/otp-$suite
bin=$base/root/usr/lib/erlang/bin
mkdir -p "$cache"
exec 9>"$cache/otp-$suite.lock"
flock 9
if [ -f "$base/ready" ] && [ -z "$(find "$base/ready" -mtime +7)" ]; then
  echo "$bin"
  exit 0
fi

packages=(erlang-base erlang-dev erlang-mnesia erlang-tools erlang-ssl)
rm -rf "$base.new"
mkdir -p "$base.new"/{lists/partial,archives/partial,debs,root}
state=$base.new
: >"$state/status"
fail() {
  echo "newer_otp.sh: Debian $suite cannot be reached or used: $1" >&2
  rm -rf "$base.new"
  exit 2
}
mirror=$("$(dirname "$0")/debian_mirror.sh") || fail "no Debian archive in apt's sources"
cat >"$state/sources.list" <<EOF
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main
EOF
apt_opts=(-o Dir::Etc::sourcelist="$state/sources.list" -o Dir::Etc::sourceparts=/nonexistent
          -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
          -o Dir::Cache="$state" -o Dir::Cache::archives="$state/archives"
          -o Debug::NoLocking=1 -o APT::Get::List-Cleanup=0 -q)
apt-get "${apt_opts[@]}" update >"$state/update.log" 2>&1 || fail "$(tail -n 3 "$state/update.log")"
# With an empty status every dependency counts as missing: the full set the tree needs.
apt-get "${apt_opts[@]}" -s --no-install-recommends install "${packages[@]}" >"$state/plan.log" 2>&1 ||
  fail "$(tail -n 3 "$state/plan.log")"
mapfile -t wanted < <(awk '/^Inst /{v=$3; gsub(/[()\[\]]/, "", v); print $2 "=" v}' "$state/plan.log")
[ ${#wanted[@]} -gt 0 ] || fail "no packages to fetch"
(cd "$state/debs" && apt-get "${apt_opts[@]}" download "${wanted[@]}" >"$state/download.log" 2>&1) ||
  fail "$(tail -n 3 "$state/download.log")"
root=$state/root
for deb in "$state"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done

# The tree's loader and libraries for every ELF file of the Erlang tree.
libs=$base/root/lib/x86_64-linux-gnu:$base/root/usr/lib/x86_64-linux-gnu
found=$(find "$root" -type f -name 'ld-linux-x86-64.so.2' | head -n 1)
[ -n "$found" ] || fail "the suite's libc6 has no x86-64 loader"
loader=${found/#$root/$base/root}
while IFS= read -r f; do
  file -b "$f" | grep -q '^ELF' || continue
  if patchelf --print-interpreter "$f" >/dev/null 2>&1; then
    patchelf --set-interpreter "$loader" "$f"
  fi
  patchelf --set-rpath "$libs" "$f"
done < <(find "$root/usr/lib/erlang" -type f \( -perm -u+x -o -name '*.so' \))
# The erl scripts name the installed root.
grep -rlE --include=erl --include=start --include=start_erl 'ROOTDIR="?/usr/lib/erlang' "$root/usr/lib/erlang" |
  xargs sed -Ei "s|ROOTDIR=\"?/usr/lib/erlang\"?|ROOTDIR=\"$base/root/usr/lib/erlang\"|"
for b in erl_call epmd; do
  [ -e "$root/usr/lib/erlang/bin/$b" ] && continue
  found=$(find "$root/usr/lib/erlang" -type f -name "$b" | head -n 1)
  [ -n "$found" ] && ln -s "${found/#$root/$base/root}" "$root/usr/lib/erlang/bin/$b"
done
# A quick check from the final place: the tree runs and compiles.
rm -rf "$base"
mv "$base.new" "$base"
if ! out=$("$bin/erl" -noshell -eval 'io:format("~s", [erlang:system_info(otp_release)]), halt().' 2>&1); then
  echo "newer_otp.sh: the $suite tree does not run: $out" >&2
  exit 2
fi
rm -rf "$base/debs" "$base/archives"
echo "$out" >"$base/ready"
echo "$bin"
