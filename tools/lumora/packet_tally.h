// The count a stream keeps of its packets: how many came, and which of them failed, went missing, came
// late or came wrong.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "client/iso.h"
#include "tools/lumora/commands.h"

namespace lumora::tool {

// The camera numbers its packets (bytes 0-3, little-endian, wrapping at 32 bits). Each record stands for
// one numbered packet, failed or not, so a number skipped is a packet the rings dropped, unless it comes
// later after all: then it came out of order.
class PacketTally {
public:
    uint64_t packets = 0;
    uint64_t bytes = 0;       // payload of the packets that went through
    uint64_t errors = 0;      // packets whose record carries a failed USB status
    uint64_t dropped = 0;     // numbers skipped and not seen since
    uint64_t outOfOrder = 0;  // packets that came after a later one
    uint64_t corrupted = 0;   // wrong bytes, a number seen before, a record that makes no sense
    // Packets read without a record. The driver's two rings (payload, records) each drop what does not
    // fit on their own, so once they have dropped, a record may stand beside another URB's packet.
    uint64_t unmatched = 0;

    // Counts the packet; true when it went through whole, so its payload is worth keeping. check, when
    // given, judges the bytes.
    bool Take(const IsoPacket& packet, uint32_t packetSize, const PacketCheck& check);
    // Counts a packet read without a record: unmatched, its number still counted.
    void TakeUnmatched(std::span<const uint8_t> packet);

private:
    // Where number stands: true when it is new (a skip before it counted as dropped), or late and
    // filling a skip; false when it was seen before.
    bool Place(uint32_t number);

    struct Gap {
        uint32_t first;
        uint32_t count;
    };
    // The most recent skips still open, oldest first; a number later than these is taken for a repeat.
    static constexpr size_t kGapsKept = 64;
    std::deque<Gap> gaps_;
    std::optional<uint32_t> next_;  // the number the next packet should carry; none before the first
};

}  // namespace lumora::tool
