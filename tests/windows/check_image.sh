#!/bin/sh
# Builds the Windows package with the cross toolchain and checks what the loader will see: a signed,
# checksummed PE32+ native image entered at DriverEntry, fit for memory integrity, importing only routines
# on our list (check_package.py, which also checks the INF). Also compiles the kit-side layout check, so
# the kit's records must match our layout table.
set -eu

SOURCE_DIR=${1:?usage: check_image.sh SOURCE_DIR}
CROSS_CXX=x86_64-w64-mingw32-g++
OBJDUMP=x86_64-w64-mingw32-objdump
NM=x86_64-w64-mingw32-nm
PACKAGE="$SOURCE_DIR/build/windows/package"
IMAGE="$PACKAGE/lumora.sys"
ALLOWED_IMPORTS="$SOURCE_DIR/tests/windows/allowed-imports.txt"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The cross build must not pick up flags or compilers meant for the host build.
unset CC CXX CFLAGS CXXFLAGS LDFLAGS
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

for tool in "$CROSS_CXX" "$OBJDUMP" "$NM" osslsigncode openssl python3; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool not found"
done

# The kit's kernel headers live in ddk/ under the cross compiler's own include directory.
KIT_DDK=
for dir in $(echo | "$CROSS_CXX" -xc++ -E -v - 2>&1 | sed -n '/^#include <...> search starts here:/,/^End of search list/p' \
    | grep '^ '); do
    if [ -f "$dir/ddk/ntddk.h" ]; then
        KIT_DDK="$dir/ddk"
        break
    fi
done
[ -n "$KIT_DDK" ] || fail "no ddk/ntddk.h under the cross compiler's include directories"

echo "== kit layout check ($KIT_DDK)"
"$CROSS_CXX" -std=c++17 -fno-exceptions -fno-rtti -Wall -Wextra -Werror \
    -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset \
    -isystem "$KIT_DDK" -I"$SOURCE_DIR" -fsyntax-only "$SOURCE_DIR/tests/windows/kit_layout_check.cpp" \
    || fail "the kit's records or constants disagree with platform/abi/x64_layout.h"
echo "ok: kit records and constants match the layout table"

echo "== cmake --workflow --preset windows"
(cd "$SOURCE_DIR" && cmake --workflow --preset windows) || fail "the windows workflow failed"
[ -f "$IMAGE" ] || fail "$IMAGE was not produced"

HEADERS=$("$OBJDUMP" -p "$IMAGE") || fail "objdump cannot read $IMAGE"
field() {
    printf '%s\n' "$HEADERS" | awk -v name="$1" '$1 == name { print $2; exit }'
}

echo "== $IMAGE"
printf '%s\n' "$HEADERS" | grep -q 'file format pei-x86-64' || fail "not an x86-64 PE image"
MAGIC=$(field Magic)
[ "$MAGIC" = 020b ] || fail "optional header magic is '$MAGIC', want 020b (PE32+)"
echo "ok: PE32+ x86-64 (magic $MAGIC)"

SUBSYSTEM=$(field Subsystem)
[ "$SUBSYSTEM" = 00000001 ] || fail "subsystem is '$SUBSYSTEM', want 00000001 (native)"
echo "ok: subsystem native"

ENTRY_RVA=$(field AddressOfEntryPoint)
IMAGE_BASE=$(field ImageBase)
if [ -z "$ENTRY_RVA" ] || [ -z "$IMAGE_BASE" ]; then
    fail "no entry point or image base in the headers"
fi
DRIVER_ENTRY=$("$NM" "$IMAGE" | awk '$3 == "DriverEntry" && ($2 == "T" || $2 == "t") { print $1; exit }')
[ -n "$DRIVER_ENTRY" ] || fail "no DriverEntry symbol in the image (was it stripped?)"
ENTRY=$(printf '%x' $((0x$IMAGE_BASE + 0x$ENTRY_RVA)))
WANT=$(printf '%x' $((0x$DRIVER_ENTRY)))
[ "$ENTRY" = "$WANT" ] || fail "entry point is 0x$ENTRY, DriverEntry is at 0x$WANT"
echo "ok: entry point 0x$ENTRY is DriverEntry"

echo "== $PACKAGE"
python3 "$SOURCE_DIR/tests/windows/check_package.py" "$PACKAGE" "$ALLOWED_IMPORTS" || fail "the package check failed"

echo "== the package checks refuse broken copies"
python3 "$SOURCE_DIR/tests/windows/test_check_package.py" "$PACKAGE" "$ALLOWED_IMPORTS" \
    || fail "a package check let a broken copy through"
echo "PASS"
