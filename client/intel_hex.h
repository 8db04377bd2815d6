// Intel HEX images for the camera's 64 KiB controller memory: the reader the firmware command uses,
// and the writer that produces the sample image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// The controller's address space; nothing of an image may lie at or beyond it.
inline constexpr uint32_t kImageAddressLimit = 0x10000;

// Bytes for consecutive addresses from address on.
struct ImageRun {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;

    bool operator==(const ImageRun&) const = default;
};

// What reading gave: the runs in address order, neither overlapping nor touching (adjacent records are
// merged), or the first fault found with its 1-based line.
struct HexReadResult {
    std::vector<ImageRun> runs;
    size_t errorLine = 0;  // 0 when the file was read whole
    std::string error;     // empty when the file was read whole

    bool Ok() const { return error.empty(); }
};

// Record types 00 (data) and 01 (end of file) are taken, and 04 (extended linear address) only with
// upper address 0, as everything must fit below 64 KiB; 02, 03 and 05 are refused. Every record's
// checksum is checked. Lines may end in CR LF; blank lines are skipped wherever they are. Records may
// come in any address order, but two that cover the same address are refused, as are records after the
// end-of-file record and a file without one.
HexReadResult ReadIntelHex(std::string_view text);

// "0x" and lower-case hex digits, at least digits of them: how addresses and bytes read in messages.
std::string HexText(uint32_t value, int digits);

// Data records of 16 bytes (fewer at the end of a run) and the end-of-file record, LF line ends.
// Runs must lie below kImageAddressLimit.
std::string WriteIntelHex(std::span<const ImageRun> runs);

}  // namespace lumora
