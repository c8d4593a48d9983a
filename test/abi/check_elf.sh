#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the ELF interface of the built library against what its consumers
# and a BMC image rely on; prints every difference and fails on any.
# Usage: check_elf.sh CHECK READELF LIBRARY POINTER_SIZE
#   CHECK      exports   the dynamic symbols it defines: exactly the
#                        interface, with kind and data sizes
#              needed    its NEEDED entries and its SONAME
#              hardening full RELRO, no text relocations, no executable stack
#   READELF    readelf for the library's machine
#   LIBRARY    the built libmpci.so
#   POINTER_SIZE  sizeof(void*) on the library's machine
set -euo pipefail

check=$1
readelf=$2
lib=$3
ptr=$4

failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

# Shows a difference with C++ names demangled, when c++filt is at hand.
demangle() {
    if command -v c++filt >/dev/null; then c++filt; else cat; fi
}

compare() {
    local what=$1 expected=$2 actual=$3
    if [ "$expected" != "$actual" ]; then
        fail "$what differ (- expected, + actual):"
        diff -u <(echo "$expected") <(echo "$actual") | tail -n +3 | demangle
    fi
}

case $check in
exports)
    # Type, binding, size (of data only: consumers copy-relocate it) and
    # name of every symbol defined in .dynsym.
    expected=$(sort <<EOF2
FUNC GLOBAL - mpci_register
FUNC GLOBAL - mpci_unregister
FUNC GLOBAL - mpci_send_msg
FUNC GLOBAL - mpci_send_msg_async
FUNC GLOBAL - mpci_attach_event
FUNC GLOBAL - mpci_get_fd
FUNC GLOBAL - mpci_get_events
FUNC GLOBAL - mpci_get_timeout
FUNC GLOBAL - mpci_process
FUNC GLOBAL - mpci_watch
FUNC GLOBAL - mpci_unwatch
FUNC GLOBAL - mpci_exchange
FUNC GLOBAL - mpci_exchange_async
FUNC GLOBAL - mpci_listen
FUNC GLOBAL - mpci_unlisten
FUNC GLOBAL - mpci_respond
FUNC GLOBAL - _Z11getPropertyRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_S6_S6_
FUNC GLOBAL - _Z17getDedicatedPathsRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_
FUNC GLOBAL - _Z14prepareEidListt
FUNC GLOBAL - _Z15VTQ_sendPCIeCmdP10VTQPCIeCmd
OBJECT GLOBAL 110 eidList
OBJECT GLOBAL $ptr MCTP_RecvReq
OBJECT GLOBAL $ptr bus
OBJECT GLOBAL $((6 * ptr)) _Z12vtqxDeviceIdB5cxx11
EOF2
    )
    actual=$("$readelf" -W --dyn-syms "$lib" |
        awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" {
                print $4, $5, ($4 == "OBJECT" ? $3 : "-"), $8 }' | sort)
    compare "exported symbols" "$expected" "$actual"
    ;;
needed)
    # libsdbusplus: the binding, a shared library as upstream builds it.
    # libsystemd: sd-bus. libstdc++: the C++ standard library of the
    # interface and the implementation. libgcc_s: the unwinder behind C++
    # exceptions (_Unwind_Resume; on ARM also the EHABI personality
    # routines __aeabi_unwind_cpp_pr*). libc. Nothing else: glibc 2.34+
    # has libpthread and libdl inside libc, and --as-needed drops libm.
    expected=$(printf '%s\n' libc.so.6 libgcc_s.so.1 libstdc++.so.6 \
        libsdbusplus.so.1 libsystemd.so.0 | sort)
    dynamic=$("$readelf" -dW "$lib")
    actual=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic" | sort)
    compare "NEEDED entries" "$expected" "$actual"
    soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
    [ "$soname" = libmpci.so.1 ] || fail "SONAME is '$soname', not libmpci.so.1"
    ;;
hardening)
    headers=$("$readelf" -lW "$lib")
    dynamic=$("$readelf" -dW "$lib")
    grep -q '^ *GNU_RELRO ' <<<"$headers" || fail "no GNU_RELRO segment"
    grep -Eq '\(FLAGS\) .*BIND_NOW' <<<"$dynamic" || fail "no BIND_NOW in FLAGS"
    grep -Eq '\(FLAGS_1\) .*Flags:.* NOW( |$)' <<<"$dynamic" ||
        fail "no NOW in FLAGS_1"
    if grep -q 'TEXTREL' <<<"$dynamic"; then
        fail "text relocations"
    fi
    stack=$(awk '$1 == "GNU_STACK" { print $7 }' <<<"$headers")
    [ "$stack" = RW ] || fail "GNU_STACK flags are '$stack', not RW"
    ;;
*)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac

if [ "$failed" -eq 0 ]; then
    echo "ok: $check of $(basename "$lib")"
fi
exit "$failed"
