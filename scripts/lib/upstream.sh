# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by scripts/lib/build-dir.sh: upstream sdbusplus, as OpenBMC builds
# take it. An installed sdbusplus (an image's sysroot) wins; otherwise meson
# builds the release that subprojects/sdbusplus.wrap pins. Machines that
# cannot download get the same sources from the pinned, unmodified snapshots
# in ../shared/deps beside the repository (MPCI_DEPS_DIR overrides it).

deps_dir=${MPCI_DEPS_DIR:-$(cd .. && pwd)/shared/deps}
sdbusplus_release=fc73b395
sdbusplus_head=db6db4bc
stdexec_head=f0e8ae6f
meson_head=1.5.2

# unpack ARCHIVE DIR: unpacks a snapshot (one top folder) into DIR.
unpack() {
    local archive=$1 dir=$2
    mkdir -p "$dir"
    tar -xzf "$archive" -C "$dir" --strip-components=1
}

# Puts the pinned sdbusplus release where the wrap expects it, unless it is
# there already or meson can download it.
prepare_sdbusplus_subproject() {
    local dir=subprojects/sdbusplus
    [ -f "$dir/meson.build" ] && return 0
    local archive=$deps_dir/sdbusplus-$sdbusplus_release.tar.gz
    if [ -f "$archive" ]; then
        echo "sdbusplus: unpacking the pinned release $sdbusplus_release" \
            "from $archive into $dir"
        rm -rf "$dir"
        unpack "$archive" "$dir"
    else
        echo "sdbusplus: no snapshot at $archive; meson fetches the wrap's" \
            "revision if sdbusplus is not installed"
    fi
}

# sdbusplus_head_pkgconfig ROOT: where build_sdbusplus_head ROOT put the
# .pc files.
sdbusplus_head_pkgconfig() {
    echo "$(cd "$1" && pwd)/prefix/lib/pkgconfig"
}

# build_sdbusplus_head ROOT: builds current upstream sdbusplus with clang-19
# and installs it, with stdexec, into ROOT/prefix (libraries in lib/). It
# needs meson >= 1.1: the snapshot's meson runs from its tree. Prints
# nothing more once ROOT holds the install.
build_sdbusplus_head() {
    local root=$1
    root=$(mkdir -p "$root" && cd "$root" && pwd)
    local prefix=$root/prefix stamp=$root/prefix/.mpci-$sdbusplus_head
    [ -f "$stamp" ] && return 0
    local archive
    for archive in "sdbusplus-$sdbusplus_head" "stdexec-$stdexec_head" \
        "meson-$meson_head"; do
        if [ ! -f "$deps_dir/$archive.tar.gz" ]; then
            echo "sdbusplus HEAD: $deps_dir/$archive.tar.gz is missing" >&2
            return 1
        fi
    done
    echo "sdbusplus HEAD: building $sdbusplus_head with stdexec" \
        "$stdexec_head into $prefix"
    rm -rf "$root/src" "$prefix"
    unpack "$deps_dir/meson-$meson_head.tar.gz" "$root/src/meson"
    unpack "$deps_dir/stdexec-$stdexec_head.tar.gz" "$root/src/stdexec"
    unpack "$deps_dir/sdbusplus-$sdbusplus_head.tar.gz" "$root/src/sdbusplus"
    local meson=(/usr/bin/python3 "$root/src/meson/meson.py")
    local log=$root/build.log
    (
        export CC=clang-19 CXX=clang++-19
        export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
        set -e
        "${meson[@]}" setup "$root/stdexec-build" "$root/src/stdexec" \
            --prefix "$prefix" --libdir lib
        "${meson[@]}" install -C "$root/stdexec-build"
        # libsystemd 252's SD_BUS_ERROR_NULL is a compound literal, which
        # clang's -Wpedantic flags in sdbusplus's exception.hpp.
        "${meson[@]}" setup "$root/sdbusplus-build" "$root/src/sdbusplus" \
            --prefix "$prefix" --libdir lib -Dtests=disabled \
            -Dexamples=disabled \
            -Dcpp_args="-Wno-c99-extensions -Wno-pessimizing-move"
        "${meson[@]}" compile -C "$root/sdbusplus-build"
        "${meson[@]}" install -C "$root/sdbusplus-build"
    ) >"$log" 2>&1 || {
        echo "sdbusplus HEAD: the build failed; the end of $log:" >&2
        tail -n 40 "$log" >&2
        return 1
    }
    touch "$stamp"
}
