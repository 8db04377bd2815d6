#!/bin/sh
# Compares the `ioctl` lines of the two runs, request by request, after masking what no two USB stacks
# share: the handles inside a pipe table, and the frame number, which follows each bus's own clock. A frame
# number must instead never fall on either side, and must have moved by at least half the milliseconds
# that the table waited since the one before. Prints each request whose answers differ or whose frame
# number breaks that; exit 1 if any does.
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

# One line per request that prints a line, led by the milliseconds the table waited just before it:
# wait=MS prints nothing, so it is no request of its own.
grep -v '^#' "$requests" | grep -v '^[[:space:]]*$' | awk '
    /^wait=/ { waited += substr($0, 6); next }
    { print waited + 0 "\t" $0; waited = 0 }' >"$wine.requests"
mask "$platform" >"$platform.masked"
mask "$wine" >"$wine.masked"

count=$(wc -l <"$wine.requests")
if [ "$(wc -l <"$platform.masked")" -ne "$count" ] || [ "$(wc -l <"$wine.masked")" -ne "$count" ]; then
    echo "FAIL: $count requests, $(wc -l <"$platform.masked") platform lines, $(wc -l <"$wine.masked") Wine lines" >&2
    exit 1
fi

paste -d '\n' "$wine.requests" "$platform.masked" "$wine.masked" | awk -v count="$count" '
    function digit(hex, at) { return index("0123456789abcdef", substr(hex, at, 1)) - 1 }
    function byte(hex, at) { return digit(hex, at) * 16 + digit(hex, at + 1) }
    # The frame number of a successful GET_FRAME_NUMBER line, little-endian; -1 for any other line.
    function frame(line,    field, hex) {
        if (index(line, "code=0x222054 status=0x00000000 bytes=4 data=") != 1) return -1
        split(line, field, "data=")
        hex = field[2]
        if (hex !~ /^[0-9a-f]+$/ || length(hex) != 8) return -1
        return byte(hex, 1) + 256 * (byte(hex, 3) + 256 * (byte(hex, 5) + 256 * byte(hex, 7)))
    }
    function shown(line) { return length(line) > 200 ? substr(line, 1, 200) "... (" length(line) " characters)" : line }
    # A side whose frame number fell, or moved less than the wait allows, explains why; "" when it holds.
    function moved(side, now, last) {
        if (last < 0) return ""
        if (now < last) return side " frame number fell from " last " to " now
        if (now - last < int(since / 2)) return side " frame number moved " now - last " after " since " ms of waiting"
        return ""
    }
    BEGIN { lastOurs = -1; lastWine = -1 }
    NR % 3 == 1 { split($0, field, "\t"); since += field[1]; request = substr($0, length(field[1]) + 2) }
    NR % 3 == 2 { ours = $0 }
    NR % 3 == 0 {
        theirs = $0
        shownOurs = shown(ours)
        shownTheirs = shown(theirs)
        why = ""
        a = frame(ours)
        b = frame(theirs)
        if (a >= 0 && b >= 0) {
            why = moved("platform", a, lastOurs)
            if (why == "") why = moved("Wine", b, lastWine)
            lastOurs = a
            lastWine = b
            since = 0
            sub(/data=.*/, "data=(frame)", ours)
            sub(/data=.*/, "data=(frame)", theirs)
        }
        if (ours != theirs && why == "") why = "the answers differ"
        if (why != "") {
            differ++
            printf "request %d: %s: %s\n  platform: %s\n  wine:     %s\n", NR / 3, request, why, shownOurs, shownTheirs
        }
    }
    END {
        # Each request is one comparison: agreeing passes, differing fails.
        printf "differential: %d passed, %d failed\n", count - differ, differ
        exit differ != 0
    }'
