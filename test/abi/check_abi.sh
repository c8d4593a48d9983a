#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library's ABI against the committed baseline in abi/<arch>/: the types,
# functions and data symbols consumers bind to, read from the library's
# DWARF by libabigail. check_elf.sh checks what a dump does not (NEEDED,
# SONAME, RELRO, the exact export list).
#
# Usage: check_abi.sh dump LIBRARY OUTPUT
#          writes LIBRARY's ABI to OUTPUT (scripts/abi-baseline uses it)
#        check_abi.sh compare BASELINE LIBRARY COMPILER DEBUG
#          fails on any change but an added function or variable
#   COMPILER  the C++ compiler's id: the baselines are of g++ builds against
#             the sdbusplus release the wrap pins (`bus` is one of its
#             types); another compiler describes the same types differently,
#             and the current sdbusplus, which only clang builds here, has
#             other types
#   DEBUG     "true" when the build has debug information; without it there
#             are no types to compare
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
        [ $# -eq 5 ] || { echo "usage: check_abi.sh compare BASELINE LIBRARY COMPILER DEBUG" >&2; exit 2; }
        baseline=$2 lib=$3 compiler=$4 debug=$5
        [ -f "$baseline" ] || skip "no baseline $baseline for this machine"
        [ "$compiler" = gcc ] || skip "the baseline is of a g++ build, not $compiler"
        [ "$debug" = true ] || skip "the library is built without debug information"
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
