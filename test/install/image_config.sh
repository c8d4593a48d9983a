#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds the source tree as an image build does (tests,
# simulator, tools and benchmarks off) against an installed sdbusplus, and
# checks that it looks up only libsystemd and sdbusplus: an OpenBMC recipe
# depends on those two alone. Skipped (77) where no sdbusplus is installed.
# Usage: image_config.sh SOURCE_DIR
# Environment: PKG_CONFIG_PATH where the installed sdbusplus is; CC, CXX and
# CXX_STD (e.g. -std=c++23, or empty) as the calling build has them.
set -euo pipefail

source_dir=$1
if ! pkg-config --exists sdbusplus; then
    echo "SKIP: no installed sdbusplus on PKG_CONFIG_PATH" \
        "('${PKG_CONFIG_PATH:-}'); the build against one checks this"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/mpci-image-XXXXXX")
trap 'rm -rf "$work"' EXIT

options=(-Dtests=disabled -Dsimulator=disabled -Dtools=disabled
    -Dbenchmarks=disabled --wrap-mode=nofallback)
if [ -n "${CXX_STD:-}" ]; then
    options+=(-Dcpp_std=none "-Dcpp_args=$CXX_STD")
fi

step() { # LOG COMMAND...: the command, its output shown only on failure
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "FAILED: $*"
        exit 1
    fi
}
step "$work/setup.txt" meson setup "$work/build" "$source_dir" "${options[@]}"
step "$work/compile.txt" meson compile -C "$work/build"

# Every dependency() and find_program() of the configuration is logged.
log=$work/build/meson-logs/meson-log.txt
looked_up=$(sed -nE \
    -e 's/^(Run-time |Build-time )?[Dd]ependency ([^ ]+) found:.*/\2/p' \
    -e 's/^Program ([^ ]+) found:.*/program \1/p' "$log" | sort -u)
expected=$(printf '%s\n' libsystemd sdbusplus)
if [ "$looked_up" != "$expected" ]; then
    echo "FAILED: the image configuration looks up more than it needs" \
        "(- expected, + actual):"
    diff -u <(echo "$expected") <(echo "$looked_up") | tail -n +3
    exit 1
fi
echo "ok: ${options[*]} builds against sdbusplus $(pkg-config --modversion sdbusplus) and needs only libsystemd and sdbusplus"
