#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a staging directory (DESTDIR), checks the
# installed library names, header and mpci.pc, then builds the C and C++
# consumers of test/abi against the staged files with pkg-config alone, as
# an image recipe would, and runs them (through the emulator when cross).
# Configured by the environment (test/install/meson.build sets it):
#   BUILD_DIR PREFIX LIBDIR INCLUDEDIR VERSION   the build and its options
#   SOURCE_HEADER   include/mpci.h of the source tree
#   CONSUMER_DIR    where c_consumer.c and cpp_consumer.cpp are
#   CC CXX          the compilers of the library's machine
#   CXX_STD         the build's C++ standard flag (e.g. -std=c++20)
#   OTHER_CXX       another C++ compiler the C++ consumer must build with
#                   (clang++-19 beside g++), or empty
#   PKG_CONFIG_PATH the build's own: an installed sdbusplus may be there
#   TARGET_PKG_CONFIG_LIBDIR  the machine's .pc directories when cross
#   EXE_WRAPPER     the emulator of the library's machine when cross
set -euo pipefail

stage=$(mktemp -d "${TMPDIR:-/tmp}/mpci-stage-XXXXXX")
trap 'rm -rf "$stage"' EXIT

failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

inside() { # a configured directory, relative to the prefix or absolute
    case $1 in
    /*) echo "$stage$1" ;;
    *) echo "$stage$PREFIX/$1" ;;
    esac
}

meson install -C "$BUILD_DIR" --no-rebuild --quiet --destdir "$stage" >/dev/null
staged_lib=$(inside "$LIBDIR")
staged_include=$(inside "$INCLUDEDIR")

# The real file, the SONAME link the loader uses, the link for -lmpci.
if [ ! -f "$staged_lib/libmpci.so.$VERSION" ] ||
    [ -L "$staged_lib/libmpci.so.$VERSION" ]; then
    fail "libmpci.so.$VERSION is not a regular file"
fi
[ "$(readlink "$staged_lib/libmpci.so.1" || true)" = "libmpci.so.$VERSION" ] ||
    fail "libmpci.so.1 does not link to libmpci.so.$VERSION"
[ "$(readlink "$staged_lib/libmpci.so" || true)" = libmpci.so.1 ] ||
    fail "libmpci.so does not link to libmpci.so.1"
cmp -s "$staged_include/mpci.h" "$SOURCE_HEADER" ||
    fail "installed mpci.h differs from the source's"

# mpci.pc as staged (and sdbusplus.pc, where the build made sdbusplus from
# its wrap and staged it too), absolute directories moved into the stage.
# The caller's pkg-config and loader paths stay behind the staged ones: the
# libraries mpci needs (sdbusplus, libsystemd) may live in a prefix of their
# own, as in a Yocto sysroot or a developer's prefix.
relocated=$stage/pkgconfig
mkdir -p "$relocated"
for pc in "$staged_lib"/pkgconfig/*.pc; do
    sed -E "s#^(prefix|exec_prefix|libdir|includedir)=/#\1=$stage/#" \
        "$pc" >"$relocated/$(basename "$pc")"
done
export PKG_CONFIG_PATH=$relocated${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
if [ -n "${TARGET_PKG_CONFIG_LIBDIR:-}" ]; then
    export PKG_CONFIG_LIBDIR=$TARGET_PKG_CONFIG_LIBDIR
fi
pc_version=$(pkg-config --modversion mpci) ||
    fail "pkg-config cannot read mpci.pc"
[ "${pc_version:-}" = "$VERSION" ] || fail "mpci.pc has version '${pc_version:-}'"
pkg-config --print-requires-private mpci | grep -qx libsystemd ||
    fail "mpci.pc does not list libsystemd in Requires.private"

if [ "$failed" -eq 0 ]; then
    read -ra cflags <<<"$(pkg-config --cflags mpci)"
    read -ra libs <<<"$(pkg-config --libs mpci)"
    read -ra cc <<<"$CC"
    read -ra cxx <<<"$CXX"
    read -ra wrapper <<<"${EXE_WRAPPER:-}"
    # The consumers find the staged library by rpath, and by the library
    # path, where it goes first: meson test's entry for the build tree would
    # otherwise load the build tree's copy instead.
    rpath=-Wl,-rpath,$staged_lib
    export LD_LIBRARY_PATH=$staged_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    # The libraries mpci needs, wherever pkg-config found them (sdbusplus
    # in a prefix of its own): found the same way at run time.
    for flag in $(pkg-config --libs-only-L --static mpci); do
        LD_LIBRARY_PATH=$LD_LIBRARY_PATH:${flag#-L}
    done
    build() { # NAME SOURCE COMPILER [FLAGS...]
        local name=$1 source=$2
        shift 2
        "$@" "${cflags[@]}" -Wall -Wextra -Wpedantic -Werror "$source" \
            -o "$stage/$name" "${libs[@]}" "$rpath" ||
            fail "$name does not build against the staged files"
    }
    build c_consumer "$CONSUMER_DIR/c_consumer.c" "${cc[@]}" -std=c11
    read -ra std <<<"${CXX_STD:--std=c++20}"
    build cpp_consumer "$CONSUMER_DIR/cpp_consumer.cpp" "${cxx[@]}" "${std[@]}"
    if [ -n "${OTHER_CXX:-}" ]; then
        # The header only: the other compiler's standard library may differ.
        "$OTHER_CXX" "${cflags[@]}" "${std[@]}" -Wall -Wextra -Wpedantic \
            -Werror -fsyntax-only "$CONSUMER_DIR/cpp_consumer.cpp" ||
            fail "cpp_consumer does not compile with $OTHER_CXX"
    fi
    for consumer in c_consumer cpp_consumer; do
        if [ -x "$stage/$consumer" ]; then
            "${wrapper[@]}" "$stage/$consumer" || fail "$consumer failed"
        fi
    done
fi

[ "$failed" -eq 0 ] && echo "ok: staged install builds and runs its consumers"
exit "$failed"
