#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the demo and the tests need (only the missing ones).
set -euo pipefail
packages=(erlang-base erlang-dev erlang-mnesia erlang-tools cmake make g++ libgtest-dev
          groff-base mandoc dpkg-dev file clang libclang-rt-14-dev time valgrind
          nftables iproute2 util-linux lintian zsh erlang-ssl libssl-dev openssl)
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
