// Counting a stream's packets by their numbers.
#include "tools/lumora/packet_tally.h"

namespace lumora::tool {
namespace {

uint32_t NumberOf(std::span<const uint8_t> b) {
    // The first four bytes are little-endian. The top byte is widened to uint32_t before shifting
    // by 24 so it is not shifted as an int. Callers make sure at least four bytes are present.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

bool PacketTally::Place(uint32_t number) {
    // The first number sets next_ with ahead 0. If next_ is 10 and number is 13, then ahead is 3:
    // three are counted dropped and the gap {10, 3} is recorded.
    const uint32_t ahead = number - next_.value_or(number);  // numbers wrap at 32 bits
    if (ahead < 0x80000000u) {
        if (ahead != 0) {
            dropped += ahead;
            gaps_.push_back({*next_, ahead});
            // Only kGapsKept gaps are kept. Once the oldest is removed, its late packets can no
            // longer be placed.
            if (gaps_.size() > kGapsKept) {
                gaps_.pop_front();
            }
        }
        next_ = number + 1;
        return true;
    }
    for (auto gap = gaps_.begin(); gap != gaps_.end(); ++gap) {
        // With gap {10, 3}, number 11 gives into 1. The gap shrinks to {10, 1} and {12, 1} is
        // inserted after it.
        const uint32_t into = number - gap->first;
        if (into >= gap->count) {
            continue;
        }
        // Late, not lost: the gap splits around it.
        --dropped;
        ++outOfOrder;
        const Gap after{number + 1, gap->count - into - 1};
        gap->count = into;
        if (after.count != 0) {
            // insert returns the new element; stepping back one returns to the shrunk gap.
            gap = gaps_.insert(gap + 1, after) - 1;
        }
        if (gap->count == 0) {
            gaps_.erase(gap);
        }
        return true;
    }
    // A number behind next_ that falls in no gap is a repeat or too old.
    return false;
}

bool PacketTally::Take(const IsoPacket& packet, uint32_t packetSize, const PacketCheck& check) {
    ++packets;
    const bool whole = packet.status >= 0 && packet.length >= 4 && packet.length <= packetSize &&
                       (!check || check(packet.bytes));
    if (!whole) {
        ++(packet.status < 0 ? errors : corrupted);
        if (next_) {
            // The bad packet still took a number, so advancing next_ keeps it from being counted
            // as dropped later.
            ++*next_;  // it took its number all the same
        }
        return false;
    }
    if (!Place(NumberOf(packet.bytes))) {
        ++corrupted;
        return false;
    }
    bytes += packet.length;
    return true;
}

void PacketTally::TakeUnmatched(std::span<const uint8_t> packet) {
    ++packets;
    ++unmatched;
    // A packet too short to carry a number is counted but not placed, and the result of Place is
    // not used.
    if (packet.size() >= 4) {
        Place(NumberOf(packet));
    }
}

}  // namespace lumora::tool
