#!/usr/bin/env python3
"""The PE image checksum that the kernel checks before it loads a driver: computed and written after signing.
  pe_checksum.py show|write IMAGE"""
import array
import struct
import sys


def checksum_offset(data):
    """Offset of the optional header's CheckSum field."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise ValueError("no DOS header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    # The field sits at the same place in PE32 and PE32+ headers: signature, file header, 64 bytes in.
    offset = pe + 4 + 20 + 64
    if offset + 4 > len(data):
        raise ValueError("truncated optional header")
    return offset


def stored(data):
    return struct.unpack_from("<I", data, checksum_offset(data))[0]


def compute(data):
    """Windows' sum: the whole file, the attribute certificates appended by signing included, as 16-bit
    little-endian words added with end-around carry, the CheckSum field itself counted as zero; then the
    file's length added."""
    offset = checksum_offset(data)
    image = bytearray(data)
    image[offset:offset + 4] = bytes(4)
    if len(image) % 2:
        image.append(0)
    words = array.array("H")
    words.frombytes(bytes(image))
    if sys.byteorder == "big":
        words.byteswap()
    total = sum(words)
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(argv):
    if len(argv) != 3 or argv[1] not in ("show", "write"):
        print("usage: pe_checksum.py show|write IMAGE", file=sys.stderr)
        return 2
    path = argv[2]
    try:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        value = compute(data)
        if argv[1] == "write":
            struct.pack_into("<I", data, checksum_offset(data), value)
            with open(path, "wb") as f:
                f.write(data)
        else:
            print(f"stored {stored(data):08X} computed {value:08X}")
    except (OSError, ValueError) as error:
        print(f"pe_checksum.py: {path}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
