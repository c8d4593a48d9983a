# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the scripts in scripts/ (after they cd to the repository):
# installing what they need and setting up their build directories, in one
# place.

. scripts/lib/upstream.sh

# sdbusplus's build imports Python modules that only Debian's own python3
# has (a python3 earlier on PATH may lack them).
export PATH=/usr/bin:$PATH

# meson test runs as many tests at once as the machine has cores, counting
# all of them even when the process may use only a few (taskset, a CI
# container's share). The tests mostly wait on buses, replies and timeouts,
# so a small machine runs four a core (up to 16, and never fewer than one
# a core); MESON_TESTTHREADS chooses another number.
cores=$(nproc)
tests_at_once=$((4 * cores > 16 ? 16 : 4 * cores))
export MESON_TESTTHREADS=${MESON_TESTTHREADS:-$((tests_at_once > cores ? tests_at_once : cores))}
unset cores tests_at_once

# Every failure names the command that failed; its output is above it.
set -E
trap 'echo "FAILED: \`$BASH_COMMAND\` (exit $?) at ${BASH_SOURCE[0]}:$LINENO" >&2' ERR

# run_logged LOG COMMAND...: runs COMMAND with its output in LOG; when it
# fails, says which command it was and shows the end of LOG.
run_logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        echo "FAILED: $* (the end of $log):" >&2
        tail -n 40 "$log" >&2
        return 1
    fi
}

# Installs the native packages (scripts/install-deps) and the extra ones
# named.
install_packages() {
    scripts/install-deps "$@"
}

# What the stages need beyond scripts/install-deps, in one place: each
# stage's script installs its own, and scripts/test all of them first, in
# one apt run, so that every build it configures sees the same packages
# (sdbusplus takes Boost whenever it is installed, and a build configured
# without it builds anew once it is there).
# shellcheck disable=SC2034 # used by the scripts that source this file
clang_packages=(clang-19 libclang-rt-19-dev)
# patch: scripts/build-mapperx applies scripts/mapperx/*.patch.
# shellcheck disable=SC2034
mapperx_packages=(libboost1.81-dev libtinyxml2-dev libdbus-1-dev patch)
# shellcheck disable=SC2034
tsan_packages=(libtsan2)
# shellcheck disable=SC2034
valgrind_packages=(valgrind)

# Prints "dbus-broker" where the package may be installed: its package makes
# itself the machine's system bus (dbus.service) on a machine that boots
# with systemd, so there it is used only when already installed.
broker_package() {
    if [ ! -d /run/systemd/system ]; then
        echo dbus-broker
    fi
}

# setup_build_dir DIR [FIRST...] [-- OPTION...]
# Makes DIR a build directory configured with the OPTIONs: `meson setup`
# when it is not one yet, else `meson setup --reconfigure`, so the options
# hold in a directory an earlier run left. FIRST options (e.g.
# --cross-file) are given only to a new directory, as meson fixes them
# then; so is the compiler, taken from CC and CXX.
setup_build_dir() {
    local dir=$1
    shift
    local first=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        first+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    prepare_sdbusplus_subproject
    if [ -f "$dir/meson-private/coredata.dat" ]; then
        meson setup --reconfigure "$dir" "$@"
    else
        meson setup "${first[@]}" "$dir" "$@"
    fi
}

# compile_suites DIR SUITE...: builds only what the tests of those suites
# run (their programs, what they depend on, and mpci-sim, which the bus
# tests start), for runs that need a few suites of a build of their own.
compile_suites() {
    local dir=$1
    shift
    local outputs
    mapfile -t outputs < <(
        meson introspect "$dir" --tests --targets | /usr/bin/python3 -c '
import json, os, sys
data = json.load(sys.stdin)
suites = {"mpci:" + s for s in sys.argv[2:]}
files = {t["id"]: t["filename"] for t in data["targets"]}
wanted = {f for t in data["targets"] if t["name"] == "mpci-sim"
          for f in t["filename"]}
for test in data["tests"]:
    if suites & set(test["suite"]):
        for dep in test["depends"]:
            wanted.update(files.get(dep, []))
for path in sorted(wanted):
    print(os.path.relpath(path, sys.argv[1]))
' "$(cd "$dir" && pwd)" "$@"
    )
    ninja -C "$dir" "${outputs[@]}"
}
