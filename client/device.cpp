// Typed calls: records are copied byte-wise out of the reply, as they travel packed and little-endian.
#include "client/device.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lumora {
namespace {

// Views a parameter record's own bytes as ioctl input; callers pass temporaries, which live until
// the end of the full expression that sends them.
template <typename Record>
std::span<const uint8_t> BytesOf(const Record& record) {
    return std::span(reinterpret_cast<const uint8_t*>(&record), sizeof(record));
}

// A code without input whose output is one record: value is set only when the driver returned all of it.
template <typename Record>
Result ReadRecord(Transport& transport, uint32_t code, Record& value) {
    // The buffer starts zeroed and is copied into value only on a full reply, so a short or failed
    // read leaves the caller's value untouched; the replies here start zeroed by {}.
    uint8_t buffer[sizeof(Record)] = {};
    const Result result = transport.Ioctl(code, nullptr, 0, buffer, sizeof(buffer));
    if (result.Succeeded() && result.bytes == sizeof(buffer)) {
        std::memcpy(&value, buffer, sizeof(buffer));
    }
    return result;
}

// A write's data travel in the output buffer of an IN_DIRECT code, which the driver only reads.
std::span<uint8_t> Writable(std::span<const uint8_t> data) {
    return std::span(const_cast<uint8_t*>(data.data()), data.size());
}

}  // namespace

std::string DevicePath(unsigned index) {
    return std::string("\\\\.\\Lumora58Tzvex-") + static_cast<char>('0' + index);
}

// Sends the code with null input and output buffers; only the result comes back.
Result Device::NoOperation() { return Send(IOCTL_LUMORA_NO_OPERATION, {}, {}); }

UsbdStatusReply Device::GetLastUsbdStatus() {
    UsbdStatusReply reply{};
    reply.result = ReadRecord(transport_, IOCTL_LUMORA_GET_LAST_USBD_STATUS, reply.usbdStatus);
    return reply;
}

VersionReply Device::GetDriverVersion() {
    VersionReply reply{};
    reply.result = ReadRecord(transport_, IOCTL_LUMORA_GET_DRIVER_VERSION, reply.version);
    return reply;
}

// Selector and milliseconds travel as one TimeoutParams record; nothing is read back.
Result Device::SetTimeout(uint32_t selector, int32_t milliseconds) {
    return Send(IOCTL_LUMORA_SET_TIMEOUT, BytesOf(TimeoutParams{selector, milliseconds}), {});
}

InterfaceInfoReply Device::GetInterfaceInfo() {
    // Room for far more pipes than an interface can have (30 endpoints); the record says its own size.
    constexpr uint32_t kRoom = 24 + 24 * 32;
    RawReply raw = Ioctl(IOCTL_LUMORA_GET_INTERFACE_INFO, {}, kRoom);
    InterfaceInfoReply reply{raw.result, std::nullopt};
    // The record is parsed only from the bytes actually returned, because Ioctl trims data to
    // result.bytes.
    if (raw.result.Succeeded()) {
        reply.info = ParseInterfaceInfo(raw.data);
    }
    return reply;
}

DeviceDescriptorReply Device::GetDeviceDescriptor() {
    // Asks for exactly 18 bytes; if fewer come back, parsing leaves descriptor empty.
    const RawReply raw = Ioctl(IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, {}, kDeviceDescriptorLength);
    DeviceDescriptorReply reply{raw.result, std::nullopt};
    if (raw.result.Succeeded()) {
        reply.descriptor = ParseDeviceDescriptor(raw.data);
    }
    return reply;
}

RawReply Device::GetConfigDescriptor(uint32_t length) {
    return Ioctl(IOCTL_LUMORA_GET_CONFIG_DESCRIPTOR, {}, length);
}

RawReply Device::ReadConfiguration() {
    constexpr uint32_t kHeader = 9;
    // Two requests: the 9-byte header gives wTotalLength, then a second request fetches that many
    // bytes, so a configuration of any size is read whole.
    RawReply header = GetConfigDescriptor(kHeader);
    // Fewer than 4 bytes cannot hold wTotalLength in bytes 2 and 3, so the short header is
    // returned as it is.
    if (!header.result.Succeeded() || header.data.size() < 4) {
        return header;
    }
    // Little-endian: bytes 20 00 give 32.
    const uint32_t total = header.data[2] | header.data[3] << 8;
    // When wTotalLength fits in what already came back (9 or less), the header is the whole
    // configuration and no second request is sent.
    return total <= header.data.size() ? header : GetConfigDescriptor(total);
}

StringReply Device::GetStringDescriptor(uint8_t index, uint16_t language) {
    // The middle field goes as 0, and the output is sized for the longest string descriptor; the
    // raw bytes are kept beside the decoded text.
    RawReply raw = Ioctl(IOCTL_LUMORA_GET_STRING_DESCRIPTOR, BytesOf(StringDescriptorParams{index, 0, language}),
                         kMaxStringDescriptorLength);
    StringReply reply{raw.result, std::nullopt, std::move(raw.data)};
    if (reply.result.Succeeded()) {
        reply.text = DecodeStringDescriptor(reply.data);
    }
    return reply;
}

std::vector<uint16_t> Device::GetLanguages() {
    // String descriptor 0, asked for with language 0, holds the language list; a failed request
    // gives an empty list.
    const StringReply reply = GetStringDescriptor(0, 0);
    return reply.result.Succeeded() ? DecodeLanguages(reply.data) : std::vector<uint16_t>();
}

FrameNumberReply Device::GetFrameNumber() {
    FrameNumberReply reply{};
    reply.result = ReadRecord(transport_, IOCTL_LUMORA_GET_FRAME_NUMBER, reply.frameNumber);
    return reply;
}

Result Device::ResetPipe(uint32_t pipeIndex) { return Send(IOCTL_LUMORA_RESET_PIPE, BytesOf(PipeParams{pipeIndex}), {}); }

Result Device::AbortPipe(uint32_t pipeIndex) { return Send(IOCTL_LUMORA_ABORT_PIPE, BytesOf(PipeParams{pipeIndex}), {}); }

Result Device::ResetPort() { return Send(IOCTL_LUMORA_RESET_PORT, {}, {}); }

Result Device::SelectInterface(uint8_t interfaceNumber, uint8_t alternateSetting) {
    return Send(IOCTL_LUMORA_SELECT_INTERFACE, BytesOf(InterfaceSelectParams{interfaceNumber, alternateSetting}), {});
}

Result Device::SetDeviceFeature(uint16_t feature, uint16_t target) {
    return Send(IOCTL_LUMORA_SET_DEVICE_FEATURE, BytesOf(FeatureParams{feature, target}), {});
}

// Only an IN request asks for output, DataLength bytes of it; any other direction gets no output
// buffer.
RawReply Device::VendorRequest(const VendorRequestParams& params) {
    // The answer comes back over the record: the output buffer needs room for the data only.
    return Ioctl(IOCTL_LUMORA_VENDOR_REQUEST, BytesOf(params), params.DirectionIn != 0 ? params.DataLength : 0);
}

Result Device::ControlRequest(const ControlRequestParams& params, std::span<uint8_t> data) {
    return Send(IOCTL_LUMORA_CONTROL_REQUEST, BytesOf(params), data);
}

Result Device::FirmwareLoad64(uint16_t address, std::span<const uint8_t> bytes) {
    // The address goes as input, and the bytes to load are put in the output buffer through
    // Ioctl's initialOutput; the returned data are dropped and only the result is kept.
    return Ioctl(IOCTL_LUMORA_FIRMWARE_LOAD_64, BytesOf(FirmwareLoadParams{address}),
                 static_cast<uint32_t>(bytes.size()), bytes)
        .result;
}

Result Device::FirmwareLoad512(std::span<const uint8_t> bytes) {
    // The bytes travel as input here, and no output buffer is requested.
    return Ioctl(IOCTL_LUMORA_FIRMWARE_LOAD_512, bytes, 0).result;
}

RawReply Device::ReadMemory(uint16_t address, uint16_t length) {
    // Reads controller memory through VendorRequest; the reply data hold no more bytes than the
    // device returned.
    return VendorRequest(VendorRequestParams{kRequestControllerMemory, 0, address, 0, length, 1, 0});
}

Result Device::PipeTransferRead(uint32_t pipeIndex, std::span<uint8_t> buffer) {
    return Send(IOCTL_LUMORA_PIPE_TRANSFER_READ, BytesOf(PipeParams{pipeIndex}), buffer);
}

Result Device::PipeTransferWrite(uint32_t pipeIndex, std::span<const uint8_t> data) {
    return Send(IOCTL_LUMORA_PIPE_TRANSFER_WRITE, BytesOf(PipeParams{pipeIndex}), Writable(data));
}

Result Device::SplitTransferRead(uint32_t pipeIndex, std::span<uint8_t> buffer) {
    return Send(IOCTL_LUMORA_SPLIT_TRANSFER_READ, BytesOf(PipeParams{pipeIndex}), buffer);
}

Result Device::SplitTransferWrite(uint32_t pipeIndex, std::span<const uint8_t> data) {
    return Send(IOCTL_LUMORA_SPLIT_TRANSFER_WRITE, BytesOf(PipeParams{pipeIndex}), Writable(data));
}

Result Device::IsoTransferRead(const IsoTransferParams& params, std::span<uint8_t> buffer) {
    return Send(IOCTL_LUMORA_ISO_TRANSFER_READ, BytesOf(params), buffer);
}

Result Device::IsoTransferWrite(const IsoTransferParams& params, std::span<uint8_t> buffer) {
    return Send(IOCTL_LUMORA_ISO_TRANSFER_WRITE, BytesOf(params), buffer);
}

Result Device::IsoStreamStart(const IsoTransferParams& params) {
    return Send(IOCTL_LUMORA_ISO_STREAM_START, BytesOf(params), {});
}

Result Device::IsoStreamStop() { return Send(IOCTL_LUMORA_ISO_STREAM_STOP, {}, {}); }

Result Device::IsoStreamRead(uint32_t packetSize, uint32_t packetCount, std::span<uint8_t> buffer) {
    // Only packet size and count are set in the record; the other fields go as 0.
    return Send(IOCTL_LUMORA_ISO_STREAM_READ, BytesOf(IsoTransferParams{0, packetSize, packetCount, 0, 0}), buffer);
}

Result Device::Send(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output) {
    // Empty spans go as null pointers with length 0, so a call without input or output carries no
    // buffer at all.
    return transport_.Ioctl(code, input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()),
                            output.empty() ? nullptr : output.data(), static_cast<uint32_t>(output.size()));
}

RawReply Device::Ioctl(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength,
                       std::span<const uint8_t> initialOutput) {
    RawReply reply{};
    // data is sized first so the driver has outputLength bytes to fill; initialOutput is copied in
    // up to that size, and the rest stays zero.
    reply.data.resize(outputLength);
    std::copy_n(initialOutput.begin(), std::min<size_t>(initialOutput.size(), outputLength), reply.data.begin());
    // Afterwards data keeps only the returned bytes: outputLength 792 with 312 bytes returned
    // leaves 312.
    reply.result = Send(code, input, reply.data);
    // A byte count beyond the buffer would be the driver's fault; never show bytes that were not returned.
    reply.data.resize(std::min<uint32_t>(reply.result.bytes, outputLength));
    return reply;
}

}  // namespace lumora
