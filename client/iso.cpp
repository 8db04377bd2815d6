// Pairing of payload and records, and the stream reader. Records are copied byte-wise: the buffer holds
// them packed at whatever alignment the payload leaves.
#include "client/iso.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "client/names.h"

namespace lumora {
namespace {

// The read buffer's length, which a request's 32-bit length must hold.
uint64_t ReadBufferLength(uint32_t packetSize, uint32_t packetCount) {
    return uint64_t{packetCount} * (uint64_t{packetSize} + LUMORA_ISO_PACKET_RECORD_SIZE);
}

}  // namespace

IsoPackets PairIsoPackets(std::span<const uint8_t> payload, uint32_t packetSize, std::span<const uint8_t> records) {
    IsoPackets paired;
    if (packetSize == 0) {
        return paired;
    }
    const size_t packetCount = payload.size() / packetSize;
    const size_t recordCount = std::min<size_t>(records.size() / LUMORA_ISO_PACKET_RECORD_SIZE, packetCount);
    paired.packets.reserve(recordCount);
    for (size_t k = 0; k < recordCount; ++k) {
        IsoPacketRecord record;
        std::memcpy(&record, records.data() + k * LUMORA_ISO_PACKET_RECORD_SIZE, sizeof(record));
        const std::span<const uint8_t> packet = payload.subspan(k * packetSize, packetSize);
        paired.packets.push_back(
            IsoPacket{packet.first(std::min(record.Length, packetSize)), record.Length, record.Status});
    }
    paired.unrecorded = payload.subspan(recordCount * packetSize, (packetCount - recordCount) * packetSize);
    return paired;
}

IsoPackets OneShotPackets(std::span<const uint8_t> buffer, const IsoTransferParams& params) {
    const uint64_t payload = uint64_t{params.PacketCount} * params.PacketSize;
    const uint64_t records = uint64_t{params.PacketCount} * LUMORA_ISO_PACKET_RECORD_SIZE;
    if (payload + records > buffer.size()) {
        return {};
    }
    return PairIsoPackets(buffer.first(payload), params.PacketSize, buffer.subspan(payload, records));
}

IsoStreamReader::IsoStreamReader(Device& device, uint32_t packetSize, uint32_t packetCount)
    : device_(device), packetSize_(packetSize), packetCount_(packetCount) {
    const uint64_t length = ReadBufferLength(packetSize, packetCount);
    if (length <= std::numeric_limits<uint32_t>::max()) {
        buffer_.emplace(device.GetTransport(), static_cast<size_t>(length));
    }
}

IsoStreamReader::Batch IsoStreamReader::Read() {
    Batch batch{};
    if (!Ready()) {
        batch.result = Result{kStatusInsufficientResources, 0, 0};
        return batch;
    }
    const std::span<uint8_t> buffer = buffer_->Bytes();
    batch.result = device_.IsoStreamRead(packetSize_, packetCount_, buffer);
    if (!batch.result.Succeeded()) {
        return batch;
    }
    // The payload read is whole packets, at most packetCount of them, and its records follow, at most one
    // per packet. With the rings in step there is one record per packet; of the splits the byte count
    // allows, the one with the most records.
    const std::span<const uint8_t> read = buffer.first(std::min<size_t>(batch.result.bytes, buffer.size()));
    const size_t most = std::min<size_t>(read.size() / packetSize_, packetCount_);
    const size_t withRecord = size_t{packetSize_} + LUMORA_ISO_PACKET_RECORD_SIZE;
    size_t packets = (read.size() + withRecord - 1) / withRecord;  // fewer would leave more records than packets
    while (packets < most && (read.size() - packets * packetSize_) % LUMORA_ISO_PACKET_RECORD_SIZE != 0) {
        ++packets;
    }
    const size_t payload = packets * packetSize_;
    batch.packets = PairIsoPackets(read.first(payload), packetSize_, read.subspan(payload));
    return batch;
}

}  // namespace lumora
