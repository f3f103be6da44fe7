#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the Debian archive this machine's apt uses for its own release (the
# repository of the main suite, not its security or updates suites), so that
# the later suites are fetched from the same place; exits 1, saying so, when apt
# names none.
set -euo pipefail
. /etc/os-release
uri=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 2>/dev/null |
  awk -v r="${VERSION_CODENAME:-}" '$1 == r { print $2; exit }')
if [ -z "$uri" ]; then
  echo "debian_mirror.sh: apt names no archive for Debian ${VERSION_CODENAME:-?}" >&2
  exit 1
fi
echo "${uri%/}"
