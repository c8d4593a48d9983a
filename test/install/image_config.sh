#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures the source tree as an image build does (tests, simulator, tools
# and benchmarks off) and checks that it looks up only libsystemd and
# sdbusplus: an OpenBMC recipe depends on those two alone.
# Usage: image_config.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/mpci-image-XXXXXX")
trap 'rm -rf "$work"' EXIT

options=(-Dtests=disabled -Dsimulator=disabled -Dtools=disabled)
if grep -q "option('benchmarks'" "$source_dir/meson_options.txt"; then
    options+=(-Dbenchmarks=disabled)
fi

if ! meson setup "$work/build" "$source_dir" "${options[@]}" \
    >"$work/setup.txt" 2>&1; then
    cat "$work/setup.txt"
    echo "FAILED: meson setup ${options[*]}"
    exit 1
fi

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
echo "ok: ${options[*]} needs only libsystemd and sdbusplus"
