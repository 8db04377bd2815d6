// Intel HEX: one record a line, ':' and hex pairs: byte count, 16-bit address, type, data, checksum
// (the two's complement of the sum of the other bytes).
#include "client/intel_hex.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

namespace lumora {
namespace {

// These are the record types as the type byte carries them; the reader takes only 00, 01 and 04,
// and the writer writes only 00 and 01.
constexpr uint8_t kData = 0x00;
constexpr uint8_t kEndOfFile = 0x01;
constexpr uint8_t kExtendedSegmentAddress = 0x02;
constexpr uint8_t kStartSegmentAddress = 0x03;
constexpr uint8_t kExtendedLinearAddress = 0x04;
constexpr uint8_t kStartLinearAddress = 0x05;

// How many data bytes the writer puts in each record.
constexpr size_t kDataBytesPerRecord = 16;

// The value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of the hex pairs after the colon; an empty string, or what is wrong with them.
std::string DecodePairs(std::string_view digits, std::vector<uint8_t>& bytes) {
    // Every character is checked before the parity, so ":1G0" reports 'G' at its column rather
    // than the odd length.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (HexDigit(digits[i]) < 0) {
            // Column 1 is the colon.
            return std::string("'") + digits[i] + "' at column " + std::to_string(i + 2) + " is not a hex digit";
        }
    }
    if (digits.size() % 2 != 0) {
        return "odd number of hex digits (" + std::to_string(digits.size()) + ") after ':'";
    }
    // The high nibble comes first: the pair 1A gives 0x1A.
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(HexDigit(digits[i]) << 4 | HexDigit(digits[i + 1])));
    }
    return {};
}

// Trailing CR, spaces and tabs are stripped, so CR LF line ends and trailing blanks never reach
// the decoder.
std::string_view TrimEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A data record's bytes, kept with its line so that an overlap message can name it.
struct DataRecord {
    size_t line;
    std::vector<uint8_t> bytes;
};

// Whether [address, address + length) meets a record already taken; names the first one it meets.
std::string Overlap(const std::map<uint32_t, DataRecord>& records, uint32_t address, size_t length) {
    // Stored records never overlap one another, so only two neighbours can meet the new range: the
    // first record at or after address, if it starts before the range ends, and the one before it,
    // if it ends after address. The one before wins: with records at 0x10 (16 bytes) and 0x30, a
    // range from 0x18 to 0x37 meets both, and the line of 0x10 is named.
    const auto next = records.lower_bound(address);
    auto met = records.end();
    if (next != records.end() && next->first < address + length) {
        met = next;
    }
    if (next != records.begin()) {
        const auto previous = std::prev(next);
        if (previous->first + previous->second.bytes.size() > address) {
            met = previous;
        }
    }
    if (met == records.end()) {
        return {};
    }
    return "data at " + HexText(address, 4) + " to " + HexText(static_cast<uint32_t>(address + length - 1), 4) +
           " overlaps the record on line " + std::to_string(met->second.line);
}

// The message for a type the reader does not take, with a hint for 02.
std::string Refused(uint8_t type) {
    switch (type) {
    case kExtendedSegmentAddress:
        return "record type 02 (extended segment address) is not supported; images below 64 KiB need none";
    case kStartSegmentAddress:
        return "record type 03 (start segment address) is not supported";
    case kStartLinearAddress:
        return "record type 05 (start linear address) is not supported";
    default:
        return "unknown record type " + HexText(type, 2);
    }
}

// Builds the count, the address high and low bytes, the type and the data, then appends the
// negated 8-bit sum so that all bytes add to 0: the end-of-file record's bytes 00 00 00 01 sum to
// 1 and take FF. Only the low 16 bits of address are written.
void AppendRecord(std::string& text, uint8_t type, uint32_t address, std::span<const uint8_t> data) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                                  static_cast<uint8_t>(address), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (const uint8_t byte : bytes) {
        sum = static_cast<uint8_t>(sum + byte);
    }
    bytes.push_back(static_cast<uint8_t>(-sum));
    text += ':';
    for (const uint8_t byte : bytes) {
        char pair[3];
        // Two upper-case digits per byte; three chars leave room for the terminator.
        std::snprintf(pair, sizeof(pair), "%02X", byte);
        text += pair;
    }
    text += '\n';
}

}  // namespace

// Prints at least digits digits, zero-padded, and more if the value needs them: (0x1A, 4) gives
// 0x001a.
std::string HexText(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

HexReadResult ReadIntelHex(std::string_view text) {
    HexReadResult result;
    std::map<uint32_t, DataRecord> records;  // by address
    bool ended = false;
    size_t line = 0;
    const auto fail = [&](std::string message) {
        result.errorLine = line == 0 ? 1 : line;
        result.error = std::move(message);
        return result;
    };

    for (size_t start = 0; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string_view::npos ? text.size() : newline;
        const std::string_view content = TrimEnd(text.substr(start, end - start));
        // The last line may lack a newline; start then passes text.size() and the loop ends.
        start = end + 1;
        ++line;
        if (content.empty()) {
            continue;
        }
        // Blank lines after the end-of-file record are skipped above; any other line there fails.
        if (ended) {
            return fail("data after the end-of-file record");
        }
        if (content[0] != ':') {
            return fail("the line does not start with ':'");
        }
        std::vector<uint8_t> bytes;
        if (std::string problem = DecodePairs(content.substr(1), bytes); !problem.empty()) {
            return fail(std::move(problem));
        }
        // The count, two address bytes, the type and the checksum make the smallest record.
        if (bytes.size() < 5) {
            return fail("too short for a record: " + std::to_string(bytes.size()) + " bytes, at least 5");
        }
        const size_t count = bytes[0];
        if (bytes.size() != count + 5) {
            return fail("byte count " + std::to_string(count) + ", but the record holds " +
                        std::to_string(bytes.size() - 5) + " data bytes");
        }
        // Every byte, checksum included, must add to 0 modulo 256. The needed checksum is the
        // given one minus the sum: other bytes summing to 0x10 with checksum 0xEF give a sum of
        // 0xFF, and 0xEF - 0xFF yields 0xF0.
        uint8_t sum = 0;
        for (const uint8_t byte : bytes) {
            sum = static_cast<uint8_t>(sum + byte);
        }
        if (sum != 0) {
            return fail("checksum " + HexText(bytes.back(), 2) + " is wrong, the record's bytes need " +
                        HexText(static_cast<uint8_t>(bytes.back() - sum), 2));
        }
        const uint32_t address = static_cast<uint32_t>(bytes[1] << 8 | bytes[2]);
        const uint8_t type = bytes[3];
        const std::span<const uint8_t> data(bytes.data() + 4, count);

        if (type == kData) {
            // The data must end at or below the limit: 8 bytes at 0xFFF8 end exactly at 0x10000
            // and pass, while 16 bytes there fail.
            if (address + count > kImageAddressLimit) {
                return fail("data at " + HexText(address, 4) + " runs beyond 64 KiB");
            }
            // An empty record covers no address, so it can overlap nothing.
            if (count != 0) {
                if (std::string problem = Overlap(records, address, count); !problem.empty()) {
                    return fail(std::move(problem));
                }
                // Records are keyed by start address; a second record at the same address would
                // already have failed the overlap check, so emplace always inserts.
                records.emplace(address, DataRecord{line, std::vector<uint8_t>(data.begin(), data.end())});
            }
        } else if (type == kEndOfFile) {
            if (count != 0) {
                return fail("end-of-file record with " + std::to_string(count) + " data bytes");
            }
            ended = true;
        } else if (type == kExtendedLinearAddress) {
            // Exactly two data bytes, the upper 16 address bits.
            if (count != 2) {
                return fail("extended linear address record with " + std::to_string(count) + " data bytes, not 2");
            }
            // Upper address 0 keeps every following record where its 16-bit address says.
            const uint32_t upper = static_cast<uint32_t>(data[0] << 8 | data[1]);
            if (upper != 0) {
                return fail("extended linear address " + HexText(upper, 4) +
                            " puts the data beyond 64 KiB, which the camera's memory ends at");
            }
        } else {
            return fail(Refused(type));
        }
    }
    // A file of nothing but blank lines also fails here.
    if (!ended) {
        return fail("the file ends without an end-of-file record (:00000001FF)");
    }

    // The map yields records in ascending address order, and a record that starts exactly where
    // the last run ends is appended to it. Records of 16 bytes at 0x0000 and 0x0010 make one
    // 32-byte run, while one at 0x0030 starts a new run.
    for (auto& [address, record] : records) {
        if (!result.runs.empty() &&
            result.runs.back().address + result.runs.back().bytes.size() == address) {
            auto& run = result.runs.back().bytes;
            run.insert(run.end(), record.bytes.begin(), record.bytes.end());
        } else {
            result.runs.push_back(ImageRun{address, std::move(record.bytes)});
        }
    }
    return result;
}

// Each run is cut into records of at most 16 bytes: 40 bytes at 0x100 give 16, 16 and 8 bytes at
// 0x100, 0x110 and 0x120. No extended address record is written, and an empty run writes nothing.
std::string WriteIntelHex(std::span<const ImageRun> runs) {
    std::string text;
    for (const ImageRun& run : runs) {
        const std::span<const uint8_t> bytes(run.bytes);
        for (size_t offset = 0; offset < bytes.size(); offset += kDataBytesPerRecord) {
            AppendRecord(text, kData, static_cast<uint32_t>(run.address + offset),
                         bytes.subspan(offset, std::min(kDataBytesPerRecord, bytes.size() - offset)));
        }
    }
    // The end-of-file record closes the text even when there are no runs.
    AppendRecord(text, kEndOfFile, 0, {});
    return text;
}

}  // namespace lumora
