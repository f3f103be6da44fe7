#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the demo and the tests need (only the missing ones).
# Tested on Debian 12 (bookworm) and 13 (trixie); no name is tied to one release, so
# testing and unstable work as long as they carry the packages. patchelf and
# debootstrap serve the runs against a later release's Erlang (scripts/newer_otp.sh, .ci/run).
set -euo pipefail
packages=(erlang-base erlang-dev erlang-mnesia erlang-tools cmake make g++ libgtest-dev
          groff-base mandoc man-db dpkg-dev file clang libclang-rt-dev time valgrind
          nftables iproute2 util-linux lintian zsh erlang-ssl libssl-dev openssl
          patchelf debootstrap)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
