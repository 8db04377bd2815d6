// USB descriptors and the driver's pipe table as bytes come back from the device: small parsers that
// read only what they were given and report, rather than trust, a descriptor that lies about itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumora {

struct DeviceDescriptor {
    uint8_t length;
    uint8_t descriptorType;
    uint16_t bcdUSB;
    uint8_t deviceClass;
    uint8_t deviceSubClass;
    uint8_t deviceProtocol;
    uint8_t maxPacketSize0;
    uint16_t vendorId;
    uint16_t productId;
    uint16_t bcdDevice;
    uint8_t manufacturerIndex;
    uint8_t productIndex;
    uint8_t serialIndex;
    uint8_t configurationCount;
};

inline constexpr uint32_t kDeviceDescriptorLength = 18;

// None when fewer than 18 bytes came back; the fields are as sent, whatever bLength and the type say.
std::optional<DeviceDescriptor> ParseDeviceDescriptor(std::span<const uint8_t> bytes);

struct EndpointDescriptor {
    uint8_t address;     // bit 7 set: IN
    uint8_t attributes;  // transfer type in bits 0-1
    uint16_t maxPacketSize;
    uint8_t interval;
};

struct InterfaceDescriptor {
    uint8_t number;
    uint8_t alternateSetting;
    uint8_t endpointCount;  // bNumEndpoints as declared; endpoints holds what was really there
    uint8_t interfaceClass;
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
    uint8_t stringIndex;
    std::vector<EndpointDescriptor> endpoints;
};

struct Configuration {
    uint16_t totalLength;  // wTotalLength as declared
    uint8_t interfaceCount;
    uint8_t value;
    uint8_t stringIndex;
    uint8_t attributes;
    uint8_t maxPower;  // in 2 mA units
    std::vector<InterfaceDescriptor> interfaces;  // one per interface descriptor (alternate settings apart)
    std::vector<std::string> problems;  // what did not add up, in the order it was found
};

// None when the bytes do not start with a 9-byte configuration descriptor. The walk stops at the first
// descriptor that runs past the bytes or past wTotalLength, or whose length is below 2.
std::optional<Configuration> ParseConfiguration(std::span<const uint8_t> bytes);

// A string descriptor's UTF-16LE text as UTF-8; none when it is not a string descriptor. Reads at most
// bLength and at most the bytes given; an odd last byte is dropped, a lone surrogate becomes U+FFFD.
std::optional<std::string> DecodeStringDescriptor(std::span<const uint8_t> bytes);

// The language identifiers of string descriptor 0, as far as the bytes go.
std::vector<uint16_t> DecodeLanguages(std::span<const uint8_t> bytes);

// Pipe types as the driver's pipe table gives them.
enum class PipeType : uint32_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct PipeInfo {
    uint16_t maxPacketSize;
    uint8_t endpointAddress;
    uint8_t interval;
    uint32_t pipeType;  // a PipeType, or whatever else the table held
    uint64_t pipeHandle;
    uint32_t maximumTransferSize;
    uint32_t pipeFlags;
};

struct InterfaceInfo {
    uint16_t length;  // the record's Length member
    uint8_t interfaceNumber;
    uint8_t alternateSetting;
    uint8_t interfaceClass;
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
    uint64_t interfaceHandle;
    uint32_t pipeCount;  // NumberOfPipes as stored; pipes holds the entries that fit in Length and the bytes
    std::vector<PipeInfo> pipes;
};

// The pipe table record (x64 layout). None when the bytes are shorter than its fixed part.
std::optional<InterfaceInfo> ParseInterfaceInfo(std::span<const uint8_t> bytes);

}  // namespace lumora
