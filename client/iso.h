// Isochronous packets as the driver hands them over: payload packets paired with their records, for a
// one-shot transfer's buffer and for a reader that drains a running stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client/device.h"

namespace lumora {

struct IsoPacket {
    std::span<const uint8_t> bytes;  // what the device filled: the first length bytes, at most the packet size
    uint32_t length;                 // as the record says
    int32_t status;                  // the packet's USB status, 0 when it went through
};

struct IsoPackets {
    std::vector<IsoPacket> packets;  // payload packets that have a record, in order
    // Payload packets past the last record (the two rings out of step), whole packets one after another.
    std::span<const uint8_t> unrecorded;
};

// Payload packet k (at k x packetSize) with record k. A record's offset counts within its own URB, so
// only the order pairs them; records beyond the payload are ignored.
IsoPackets PairIsoPackets(std::span<const uint8_t> payload, uint32_t packetSize, std::span<const uint8_t> records);

// A one-shot transfer's buffer: params.PacketCount packets, then their records.
IsoPackets OneShotPackets(std::span<const uint8_t> buffer, const IsoTransferParams& params);

// Reads of a running stream, each of up to packetCount packets of packetSize bytes (the stream's), into
// one buffer of the transport's memory kept for every read.
class IsoStreamReader {
public:
    IsoStreamReader(Device& device, uint32_t packetSize, uint32_t packetCount);

    // False when the buffer could not be had (or would not fit a request); Read then fails.
    bool Ready() const { return buffer_ && !buffer_->Empty(); }

    struct Batch {
        Result result;       // STATUS_UNSUCCESSFUL once the stream has ended, STATUS_INSUFFICIENT_RESOURCES unless Ready
        IsoPackets packets;  // valid until the next read
    };
    Batch Read();

private:
    Device& device_;
    uint32_t packetSize_;
    uint32_t packetCount_;
    std::optional<TransferBuffer> buffer_;
};

}  // namespace lumora
