#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library's ABI against the committed baseline in abi/<arch>/: the types,
# functions and data symbols consumers bind to, read from the library's
# DWARF by libabigail. check_elf.sh checks what a dump does not (NEEDED,
# SONAME, RELRO, the exact export list).
#
# Usage: check_abi.sh dump LIBRARY OUTPUT
#          writes LIBRARY's ABI to OUTPUT (scripts/abi-baseline uses it)
#        check_abi.sh compare BASELINE LIBRARY COMPILER DEBUG BINDING
#          fails on any change but an added function or variable
#   COMPILER  the C++ compiler's id: the baselines are of g++ builds, and
#             another compiler describes the same types differently
#   DEBUG     "true" when the build has debug information; without it there
#             are no types to compare
#   BINDING   "internal" for the built-in sdbusplus stand-in, whose types
#             the baseline holds (`bus` is one), "installed" otherwise
# Exit status 77 (a skip) where the comparison cannot mean anything.
set -euo pipefail

# One set of options for every dump: no build paths and no source lines, so
# a baseline changes only when the ABI does; type ids from hashes, so a
# refresh after a small change gives a small diff.
dump_options=(--no-corpus-path --no-show-locs --type-id-style hash)

skip() {
    echo "SKIP: $*"
    exit 77
}

need() {
    command -v "$1" >/dev/null ||
        skip "$1 is not installed (Debian package abigail-tools)"
}

case "${1:-}" in
    dump)
        [ $# -eq 3 ] || { echo "usage: check_abi.sh dump LIBRARY OUTPUT" >&2; exit 2; }
        need abidw
        mkdir -p "$(dirname "$3")"
        abidw "${dump_options[@]}" --out-file "$3" "$2"
        # Nor the build directory each translation unit was compiled in.
        sed -i "s/ comp-dir-path='[^']*'//" "$3"
        ;;
    compare)
        [ $# -eq 6 ] || { echo "usage: check_abi.sh compare BASELINE LIBRARY COMPILER DEBUG BINDING" >&2; exit 2; }
        baseline=$2 lib=$3 compiler=$4 debug=$5 binding=$6
        [ -f "$baseline" ] || skip "no baseline $baseline for this machine"
        [ "$compiler" = gcc ] || skip "the baseline is of a g++ build, not $compiler"
        [ "$debug" = true ] || skip "the library is built without debug information"
        [ "$binding" = internal ] ||
            skip "the baseline holds the built-in sdbusplus stand-in's types"
        need abidiff
        # Added functions and variables are compatible; every other
        # difference (a removed symbol, a changed type, parameter, return
        # or member) fails. abidiff's status: 4 a change, 8 an incompatible
        # one, 1 and 2 errors.
        status=0
        abidiff --no-added-syms "$baseline" "$lib" || status=$?
        if [ "$status" -ne 0 ]; then
            echo
            echo "FAILED: libmpci's ABI differs from $baseline (abidiff status $status)."
            echo "For a deliberate change: scripts/abi-baseline, and an entry under"
            echo "\"Unreleased\" in CHANGELOG.md."
            exit 1
        fi
        echo "ABI: as in $baseline (additions allowed)"
        ;;
    *)
        echo "usage: check_abi.sh dump|compare ..." >&2
        exit 2
        ;;
esac
