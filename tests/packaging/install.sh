#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cmake --install into a DESTDIR tree with another prefix: the files land where
# operators look for them, and the installed tools run with no Erlang on their paths.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
need cmake ldd

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=/opt/nodetools
root=$work/root
DESTDIR=$root cmake --install "$NT_BUILD_DIR" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install failed: $(cat "$work/install.log")"

expected=$({
for t in "${TOOLS[@]}"; do
    echo "$prefix/sbin/$t"
    echo "$prefix/share/man/man8/$t.8.gz"
done
for t in "${COMMANDS[@]}"; do
    echo "$prefix/share/bash-completion/completions/$t"
done
echo "$prefix/bin/mapbuild"
echo "$prefix/libexec/nodetools/nodetools_tls.so"
echo "$prefix/share/man/man1/mapbuild.1.gz"
echo "$prefix/share/zsh/vendor-completions/_nodetools"
for f in README.md copyright changelog.gz; do
    echo "$prefix/share/doc/nodetools/$f"
done
} | sort)
installed=$(cd "$root" && find . -type f -o -type l | sed 's/^\.//' | sort)
[[ $installed == "$expected" ]] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$installed"))"

# Only the C and C++ runtimes, and OpenSSL for the TLS module alone, shared so
# that its security updates reach the tools (and, in the sanitizer build, the
# sanitizers' own).
allowed='linux-vdso\.so|libc\.so|libm\.so|libstdc\+\+\.so|libgcc_s\.so|libssl\.so\.3|libcrypto\.so\.3|(/[^ ]*/)?ld-linux[^ ]*\.so'
[[ $NT_SANITIZE == 1 ]] && allowed+='|libasan\.so|libubsan\.so'
for t in "${TOOLS[@]}"; do
    bin=$root$prefix/sbin/$t
    [[ -x $bin ]] || fail "$bin is not executable"
    libs=$(env -i PATH=/usr/bin:/bin ldd "$bin") || fail "ldd $bin failed"
    other=$(grep -Ev "^[[:space:]]*($allowed)" <<<"$libs" || true)
    [[ -z $other ]] || fail "$t needs more than the C and C++ runtimes and OpenSSL: $other"
    ! grep -q 'libssl\.so' <<<"$libs" || fail "$t loads OpenSSL on every run (only the TLS module may)"
    check_usage "$t" "$bin"
done
module=$root$prefix/libexec/nodetools/nodetools_tls.so
libs=$(env -i PATH=/usr/bin:/bin ldd "$module") || fail "ldd $module failed"
grep -q 'libssl\.so' <<<"$libs" || fail "the TLS module does not link OpenSSL dynamically"
# The module may also need what this release's OpenSSL itself needs (libz, libzstd, ...).
openssl_libs=$(awk '/lib(ssl|crypto)\.so\.3 => \//{ print $3 }' <<<"$libs")
[[ -n $openssl_libs ]] || fail "ldd does not show where OpenSSL's libraries are: $libs"
# shellcheck disable=SC2086  # one path a word
openssl_needs=$(env -i PATH=/usr/bin:/bin ldd $openssl_libs | awk '/=>/{ print $1 }' | sort -u |
    sed 's/[.+]/\\&/g' | paste -sd '|' -)
module_allowed=$allowed${openssl_needs:+|$openssl_needs}
other=$(grep -Ev "^[[:space:]]*($module_allowed)" <<<"$libs" || true)
[[ -z $other ]] || fail "the TLS module needs more than the runtimes and OpenSSL: $other"
# An installed tool finds the module: a malformed optfile gets the reader's own refusal.
printf 'garbage\n' >"$work/bad.conf"
mkdir -p "$work/home" && printf 'c' >"$work/home/.erlang.cookie" && chmod 0400 "$work/home/.erlang.cookie"
err=$(env -i HOME="$work/home" NODETOOLS_SSL_DIST_OPTFILE="$work/bad.conf" \
      "$root$prefix/sbin/recview" -l a@b 2>&1) && fail "a malformed optfile was accepted"
[[ $err == "$work/bad.conf: line 2: "* ]] || fail "the installed recview did not load the TLS module: $err"
for t in "${COMMANDS[@]}"; do
    bin=$root$prefix/sbin/$t
    [[ $t == mapbuild ]] && bin=$root$prefix/bin/$t
    check_help_version "$t" "$bin"
done

# The installed library code works on its own: the port mapper it is told to ask
# is not there, which the connect step reports as -3.
mkdir -p "$work/home"
printf 'installcookie\n' >"$work/home/.erlang.cookie"
chmod 0400 "$work/home/.erlang.cookie"
bare_env=(HOME="$work/home" ERL_EPMD_PORT="$(free_port)")
run_bare "$root$prefix/sbin/nodejoin" -i nobody@localhost
[[ $status == 1 && $err == "Node nobody@localhost is unreachable (-3)" ]] ||
    fail "installed nodejoin against an absent port mapper: status $status, stderr: $err"
echo "installed into DESTDIR$prefix; tools run without Erlang"
