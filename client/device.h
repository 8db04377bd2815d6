// Typed calls over the driver's control codes. Each returns what the request completed with; a typed
// value is filled only when the driver returned all of its bytes, and is zero otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/descriptors.h"
#include "client/transport.h"
#include "driver/lumora_ioctl.h"

namespace lumora {

struct VersionReply {
    Result result;
    VersionRecord version;
};

struct FrameNumberReply {
    Result result;
    uint32_t frameNumber;  // the bus's 1 ms frame count
};

struct UsbdStatusReply {
    Result result;
    int32_t usbdStatus;  // the last negative URB status the driver saw, 0 if none
};

struct RawReply {
    Result result;
    std::vector<uint8_t> data;  // the first result.bytes bytes of the output buffer
};

struct InterfaceInfoReply {
    Result result;
    std::optional<InterfaceInfo> info;  // none when the driver has no pipe table or sent too little
};

struct DeviceDescriptorReply {
    Result result;
    std::optional<DeviceDescriptor> descriptor;
};

struct StringReply {
    Result result;
    std::optional<std::string> text;  // UTF-8; none when the answer was not a string descriptor
    std::vector<uint8_t> data;        // the descriptor as it came
};

// The largest string descriptor there is: bLength is one byte.
inline constexpr uint32_t kMaxStringDescriptorLength = 255;
// The language asked for when the device lists none.
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;
// The camera's vendor request that writes (host to device) and reads (device to host) its controller
// memory at the address in the value word.
inline constexpr uint8_t kRequestControllerMemory = 0xA0;

class Device {
public:
    explicit Device(Transport& transport) : transport_(transport) {}

    Result Open(unsigned index) { return transport_.Open(DevicePath(index)); }
    Result Open(std::string_view path) { return transport_.Open(path); }
    void Close() { transport_.Close(); }

    Result NoOperation();
    UsbdStatusReply GetLastUsbdStatus();
    VersionReply GetDriverVersion();
    Result SetTimeout(uint32_t selector, int32_t milliseconds);

    InterfaceInfoReply GetInterfaceInfo();
    DeviceDescriptorReply GetDeviceDescriptor();
    // The configuration descriptor set as far as length and the device go.
    RawReply GetConfigDescriptor(uint32_t length);
    // The whole set: its first 9 bytes, then as many as their wTotalLength gives.
    RawReply ReadConfiguration();
    StringReply GetStringDescriptor(uint8_t index, uint16_t language);
    // The language identifiers string descriptor 0 lists.
    std::vector<uint16_t> GetLanguages();
    // A frame number that really is 0 comes back as STATUS_UNSUCCESSFUL, as a failure would.
    FrameNumberReply GetFrameNumber();

    // Pipe and port services. Abort, port reset and selection complete with success whatever the stack
    // did (GetLastUsbdStatus and the pipe table tell); the feature request always with STATUS_UNSUCCESSFUL,
    // after it went to the device.
    Result ResetPipe(uint32_t pipeIndex);
    Result AbortPipe(uint32_t pipeIndex);
    Result ResetPort();
    Result SelectInterface(uint8_t interfaceNumber, uint8_t alternateSetting);
    Result SetDeviceFeature(uint16_t feature, uint16_t target);

    // A vendor request to the device. Device to host, the answer comes back in data (DataLength bytes at
    // most); host to device, the driver sends a data stage of its own making: DataByte when DataLength is
    // 1, else the bytes 0, 1, 2, ... Completes with success; the byte count tells what came back.
    RawReply VendorRequest(const VendorRequestParams& params);
    // A class or vendor request of the caller's composing, whose data stage is data in either direction.
    Result ControlRequest(const ControlRequestParams& params, std::span<uint8_t> data);

    // Firmware download. Both codes complete with success whatever the camera did; a refused block
    // shows only in GetLastUsbdStatus. The 64-byte code loads bytes at address and stops at the first
    // refused block; the 512-byte code loads from address 0, goes on after a refused block and drops a
    // tail under 512 bytes.
    Result FirmwareLoad64(uint16_t address, std::span<const uint8_t> bytes);
    Result FirmwareLoad512(std::span<const uint8_t> bytes);
    // length bytes of controller memory from address, with the vendor request device to host.
    RawReply ReadMemory(uint16_t address, uint16_t length);

    // Transfers over the caller's buffer, which the driver reads or fills in place: a buffer of the
    // transport's memory (TransferBuffer) reaches it without a copy. The direction follows the pipe's
    // endpoint, not the code; the byte count is what moved.
    Result PipeTransferRead(uint32_t pipeIndex, std::span<uint8_t> buffer);
    Result PipeTransferWrite(uint32_t pipeIndex, std::span<const uint8_t> data);
    // The buffer cut into 64 KiB transfers that are all in flight at once; no limit from the pipe.
    Result SplitTransferRead(uint32_t pipeIndex, std::span<uint8_t> buffer);
    Result SplitTransferWrite(uint32_t pipeIndex, std::span<const uint8_t> data);

    // One-shot isochronous transfer: PacketCount packets, then their records, in the buffer (at least
    // PacketCount x (PacketSize + 12) bytes; IsoPackets pairs them). The byte count is always 0. Either
    // code writes the records back, so both take a writable buffer.
    Result IsoTransferRead(const IsoTransferParams& params, std::span<uint8_t> buffer);
    Result IsoTransferWrite(const IsoTransferParams& params, std::span<uint8_t> buffer);

    // Continuous streaming into the driver's two rings of params.PacketCount packets each.
    Result IsoStreamStart(const IsoTransferParams& params);
    Result IsoStreamStop();
    // Up to packetCount packets from the rings, then their records right after the payload read; the
    // buffer must be exactly packetCount x (packetSize + 12) bytes. STATUS_UNSUCCESSFUL once no stream runs.
    Result IsoStreamRead(uint32_t packetSize, uint32_t packetCount, std::span<uint8_t> buffer);

    // Any code, with the given input and an output buffer of outputLength bytes that starts with
    // initialOutput (the data a direct-I/O code sends to the device) and is zero beyond it.
    RawReply Ioctl(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength,
                   std::span<const uint8_t> initialOutput = {});
    // Any code over the caller's own output buffer, left as the request left it whatever the byte count.
    Result Send(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output);

    Transport& GetTransport() { return transport_; }

private:
    Transport& transport_;
};

}  // namespace lumora
