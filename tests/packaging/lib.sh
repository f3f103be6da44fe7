# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2034  # TOOLS and out are for the scripts that source this
# Shared by the packaging tests: verdicts, and the tools run with a bare environment.
TOOLS=(mapadm recview cfgpush nodejoin)
COMMANDS=("${TOOLS[@]}" mapbuild)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# The package that holds OpenSSL's library under this release's name
# (libssl3, libssl3t64, ...): what dpkg-shlibdeps puts in Depends.
ssl_package() {
    dpkg-query -S '*/libssl.so.3' 2>/dev/null | sed -n 's/^\([^:,]*\)[:,].*/\1/p' | grep -v -- '-dev$' | head -n 1
}

need() {
    local c
    for c; do
        command -v "$c" >/dev/null 2>&1 || fail "$c not found (scripts/setup.sh installs it)"
    done
}

# Runs a program with nothing of the caller's environment but the sanitizer settings:
# no Erlang paths, no LD_LIBRARY_PATH. Sets out, err, status.
run_bare() {
    local errfile
    errfile=$(mktemp)
    status=0
    out=$(env -i PATH=/usr/bin:/bin "${bare_env[@]}" \
          ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
          timeout 60 "$@" 2>"$errfile") || status=$?
    err=$(<"$errfile")
    rm -f "$errfile"
}
bare_env=()

# The usage path: status 2 and the usage text, fixed program name first.
check_usage() {
    local tool=$1 path=$2
    run_bare "$path"
    [[ $status == 2 ]] || fail "$path without arguments: status $status, stderr: $err"
    [[ $err == "Usage: $tool "* ]] || fail "$path: usage text expected, got: $err"
}

# --help and --version as the only argument: standard output, status 0, nothing on
# standard error; the version is the build's.
check_help_version() {
    local tool=$1 path=$2
    run_bare "$path" --help
    [[ $status == 0 && -z $err && $out == "Usage: $tool "* ]] ||
        fail "$path --help: status $status, stdout: $out, stderr: $err"
    run_bare "$path" --version
    [[ $status == 0 && -z $err && $out == "$tool (nodetools) $NT_VERSION" ]] ||
        fail "$path --version: status $status, stdout: $out, stderr: $err"
}

# A TCP port on the loopback that nothing listens on (yet).
free_port() {
    local p
    for _ in $(seq 1 100); do
        p=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
    done
    fail "no free port found"
}

is_release_build() { [[ $NT_BUILD_TYPE == Release || $NT_BUILD_TYPE == RelWithDebInfo ]]; }
