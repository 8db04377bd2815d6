#!/bin/sh
# Compares the `ioctl` lines of the two runs, request by request, after masking what no two USB stacks
# share: the handles inside a pipe table. Prints each request whose answers differ; exit 1 if any does.
#   compare.sh REQUESTS PLATFORM_OUTPUT WINE_OUTPUT
set -eu
requests=$1
platform=$2
wine=$3

# A pipe table (code 0x222000) carries the interface handle at byte 8 and each pipe's handle at byte 8 of
# its 24-byte entry, after a 24-byte head: opaque values of whichever stack made them.
mask() {
    tr -d '\r' <"$1" | awk '
    function masked(hex, at,    i) {
        for (i = 0; i < 16; i++) hex = substr(hex, 1, at + i) "h" substr(hex, at + i + 2)
        return hex
    }
    /^code=0x222000 status=0x00000000 / {
        split($4, field, "=")
        hex = field[2]
        if (length(hex) >= 32) hex = masked(hex, 16)
        for (entry = 24; (entry + 16) * 2 <= length(hex); entry += 24) hex = masked(hex, (entry + 8) * 2)
        $4 = "data=" hex
    }
    { print }'
}

grep -v '^#' "$requests" | grep -v '^[[:space:]]*$' >"$wine.requests"
mask "$platform" >"$platform.masked"
mask "$wine" >"$wine.masked"

count=$(wc -l <"$wine.requests")
if [ "$(wc -l <"$platform.masked")" -ne "$count" ] || [ "$(wc -l <"$wine.masked")" -ne "$count" ]; then
    echo "FAIL: $count requests, $(wc -l <"$platform.masked") platform lines, $(wc -l <"$wine.masked") Wine lines" >&2
    exit 1
fi

paste -d '\n' "$wine.requests" "$platform.masked" "$wine.masked" | awk -v count="$count" '
    NR % 3 == 1 { request = $0 }
    NR % 3 == 2 { ours = $0 }
    NR % 3 == 0 {
        if (ours != $0) {
            differ++
            printf "request %d: %s\n  platform: %s\n  wine:     %s\n", NR / 3, request, ours, $0
        }
    }
    END {
        # Each request is one comparison: agreeing passes, differing fails.
        printf "differential: %d passed, %d failed\n", count - differ, differ
        exit differ != 0
    }'
