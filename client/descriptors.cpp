// Byte-wise parsers: every read is bounded by the span, so a short or lying reply is reported, never
// overrun. Multi-byte fields are little-endian, as on the wire and in the x64 records.
#include "client/descriptors.h"

#include <algorithm>

#include "platform/abi/x64_layout.h"

namespace lumora {
namespace {

// Descriptor type codes from the USB standard, checked against byte 1 of each descriptor.
constexpr uint8_t kTypeConfiguration = 2;
constexpr uint8_t kTypeString = 3;
constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeEndpoint = 5;
// Minimum lengths of the standard descriptors: shorter ones are reported, and longer ones are
// stepped over by their bLength.
constexpr size_t kConfigurationLength = 9;
constexpr size_t kInterfaceLength = 9;
constexpr size_t kEndpointLength = 7;

// Callers check the span holds offset + width bytes.
uint64_t Little(std::span<const uint8_t> bytes, size_t offset, size_t width) {
    // Builds the value from the highest byte down, shifting earlier bytes up, so bytes 34 12 at
    // width 2 give 0x1234.
    uint64_t value = 0;
    // The post-decrement test lets an unsigned index count from width-1 down to 0 and stop without
    // wrapping.
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

uint16_t U16(std::span<const uint8_t> bytes, size_t offset) { return static_cast<uint16_t>(Little(bytes, offset, 2)); }
uint32_t U32(std::span<const uint8_t> bytes, size_t offset) { return static_cast<uint32_t>(Little(bytes, offset, 4)); }

// Picks 1 to 4 UTF-8 bytes by the code point's range; U+00E9 becomes C3 A9, since 0xC0 | 0xE9 >> 6
// is 0xC3 and 0x80 | (0xE9 & 0x3F) is 0xA9.
void AppendUtf8(std::string& text, uint32_t codePoint) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | codePoint >> 6);
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | codePoint >> 12);
        text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | codePoint >> 18);
        text += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// The UTF-16LE payload of a string descriptor: after the 2-byte header, up to bLength and the bytes.
std::span<const uint8_t> StringPayload(std::span<const uint8_t> bytes) {
    // bLength is believed only as far as the bytes present: bLength 10 with 6 bytes gives end 6
    // and a 4-byte payload, and end 7 gives 5 & ~1 = 4 bytes, dropping half a unit. Callers ensure
    // bytes is not empty.
    const size_t end = std::min<size_t>(bytes[0], bytes.size());
    return end <= 2 ? std::span<const uint8_t>() : bytes.subspan(2, (end - 2) & ~size_t{1});
}

// Gives messages such as "stray byte at offset 40", so a problem can be found in the raw reply.
std::string Problem(const std::string& what, size_t offset) {
    return what + " at offset " + std::to_string(offset);
}

}  // namespace

std::optional<DeviceDescriptor> ParseDeviceDescriptor(std::span<const uint8_t> bytes) {
    // Only the size is checked; a reply with a wrong bLength or descriptor type still parses.
    if (bytes.size() < kDeviceDescriptorLength) {
        return std::nullopt;
    }
    return DeviceDescriptor{
        .length = bytes[0],
        .descriptorType = bytes[1],
        .bcdUSB = U16(bytes, 2),
        .deviceClass = bytes[4],
        .deviceSubClass = bytes[5],
        .deviceProtocol = bytes[6],
        .maxPacketSize0 = bytes[7],
        .vendorId = U16(bytes, 8),
        .productId = U16(bytes, 10),
        .bcdDevice = U16(bytes, 12),
        .manufacturerIndex = bytes[14],
        .productIndex = bytes[15],
        .serialIndex = bytes[16],
        .configurationCount = bytes[17],
    };
}

std::optional<Configuration> ParseConfiguration(std::span<const uint8_t> bytes) {
    if (bytes.size() < kConfigurationLength || bytes[1] != kTypeConfiguration) {
        return std::nullopt;
    }
    Configuration configuration{
        .totalLength = U16(bytes, 2),
        .interfaceCount = bytes[4],
        .value = bytes[5],
        .stringIndex = bytes[6],
        .attributes = bytes[7],
        .maxPower = bytes[8],
        .interfaces = {},
        .problems = {},
    };
    // A wrong bLength is reported, but the fixed fields were already read at their standard
    // offsets, so parsing goes on.
    if (bytes[0] != kConfigurationLength) {
        configuration.problems.push_back("configuration descriptor bLength " + std::to_string(bytes[0]) +
                                         ", not 9");
    }
    // A reply shorter than wTotalLength is reported, and the walk is then limited to the bytes
    // present.
    if (configuration.totalLength > bytes.size()) {
        configuration.problems.push_back("wTotalLength " + std::to_string(configuration.totalLength) +
                                         " but only " + std::to_string(bytes.size()) + " bytes came back");
    }
    // For example, wTotalLength 32 with 25 bytes back walks 25 bytes, and wTotalLength 25 with 32
    // bytes back walks 25.
    const size_t end = std::min<size_t>(configuration.totalLength, bytes.size());
    // A longer configuration descriptor is skipped by its bLength; a shorter one by the 9 bytes read.
    size_t offset = std::max<size_t>(bytes[0], kConfigurationLength);
    // Each pass reads one descriptor header at offset and moves on by its bLength; the three
    // checks below make sure the whole descriptor lies before end before any of it is sliced.
    while (offset < end) {
        // A single remaining byte cannot hold a length and a type, so it is reported and the walk
        // ends.
        if (end - offset < 2) {
            configuration.problems.push_back(Problem("stray byte", offset));
            break;
        }
        const uint8_t length = bytes[offset];
        const uint8_t type = bytes[offset + 1];
        // A length of 0 would never advance offset, and 1 would land on this header's own type
        // byte, so the walk stops here.
        if (length < 2) {
            configuration.problems.push_back(Problem("descriptor of length " + std::to_string(length), offset));
            break;
        }
        // Compared as end - offset so the sum cannot overflow; a descriptor reaching past end ends
        // the walk instead of being cut short.
        if (length > end - offset) {
            configuration.problems.push_back(Problem("descriptor of length " + std::to_string(length) +
                                                         " runs past the end",
                                                     offset));
            break;
        }
        const std::span<const uint8_t> descriptor = bytes.subspan(offset, length);
        // Descriptors of any other type are stepped over without being read.
        if (type == kTypeInterface) {
            if (length < kInterfaceLength) {
                configuration.problems.push_back(Problem("short interface descriptor", offset));
            } else {
                // Each interface descriptor, alternate settings included, gets its own entry; the
                // endpoint descriptors that follow it fill in its endpoints.
                configuration.interfaces.push_back(InterfaceDescriptor{
                    .number = descriptor[2],
                    .alternateSetting = descriptor[3],
                    .endpointCount = descriptor[4],
                    .interfaceClass = descriptor[5],
                    .interfaceSubClass = descriptor[6],
                    .interfaceProtocol = descriptor[7],
                    .stringIndex = descriptor[8],
                    .endpoints = {},
                });
            }
        } else if (type == kTypeEndpoint) {
            if (length < kEndpointLength) {
                configuration.problems.push_back(Problem("short endpoint descriptor", offset));
            } else if (configuration.interfaces.empty()) {
                configuration.problems.push_back(Problem("endpoint descriptor before any interface", offset));
            } else {
                configuration.interfaces.back().endpoints.push_back(EndpointDescriptor{
                    .address = descriptor[2],
                    .attributes = descriptor[3],
                    .maxPacketSize = U16(descriptor, 4),
                    .interval = descriptor[6],
                });
            }
        }
        // Short descriptors reported above still advance by their own length, so the walk
        // continues past them.
        offset += length;
    }
    // Declared bNumEndpoints is compared with what was collected, so short or misplaced endpoint
    // descriptors and a walk cut short also show up here as a mismatch.
    for (const InterfaceDescriptor& interface : configuration.interfaces) {
        if (interface.endpoints.size() != interface.endpointCount) {
            configuration.problems.push_back(
                "interface " + std::to_string(interface.number) + " alternate " +
                std::to_string(interface.alternateSetting) + " declares " +
                std::to_string(interface.endpointCount) + " endpoints, has " +
                std::to_string(interface.endpoints.size()));
        }
    }
    // A configuration with problems is still returned; the caller decides from problems whether to
    // rely on it.
    return configuration;
}

std::optional<std::string> DecodeStringDescriptor(std::span<const uint8_t> bytes) {
    // Only the size and type byte are checked; bLength is handled by StringPayload.
    if (bytes.size() < 2 || bytes[1] != kTypeString) {
        return std::nullopt;
    }
    const std::span<const uint8_t> payload = StringPayload(bytes);
    std::string text;
    // Walks 16-bit units; the payload has an even size, so U16 never reads past it.
    for (size_t i = 0; i < payload.size(); i += 2) {
        const uint32_t unit = U16(payload, i);
        // A high surrogate followed by a whole unit may form a pair: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 4 <= payload.size()) {
            const uint32_t low = U16(payload, i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                AppendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low surrogate just used; the loop step adds the other 2.
                i += 2;
                continue;
            }
        }
        // An unpaired high surrogate, one at the very end, or a lone low surrogate becomes U+FFFD;
        // any other unit is its own code point.
        AppendUtf8(text, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    return text;
}

std::vector<uint16_t> DecodeLanguages(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> languages;
    // A reply that is not a string descriptor gives an empty list, which callers treat like a
    // camera with no languages.
    if (bytes.size() < 2 || bytes[1] != kTypeString) {
        return languages;
    }
    const std::span<const uint8_t> payload = StringPayload(bytes);
    // Each 16-bit unit is one language identifier; StringPayload has already dropped an odd
    // trailing byte.
    for (size_t i = 0; i < payload.size(); i += 2) {
        languages.push_back(U16(payload, i));
    }
    return languages;
}

std::optional<InterfaceInfo> ParseInterfaceInfo(std::span<const uint8_t> bytes) {
    namespace record = x64::usbd_interface_information;
    namespace pipe = x64::usbd_pipe_information;
    // Only the fixed part's length is checked before the header fields are read at their x64
    // offsets.
    if (bytes.size() < record::base) {
        return std::nullopt;
    }
    InterfaceInfo info{
        .length = U16(bytes, record::length),
        .interfaceNumber = bytes[record::interface_number],
        .alternateSetting = bytes[record::alternate_setting],
        .interfaceClass = bytes[record::class_],
        .interfaceSubClass = bytes[record::sub_class],
        .interfaceProtocol = bytes[record::protocol],
        .interfaceHandle = Little(bytes, record::interface_handle, 8),
        .pipeCount = U32(bytes, record::number_of_pipes),
        .pipes = {},
    };
    // Only entries inside both the record's own Length and what came back are read.
    const size_t end = std::min<size_t>(info.length, bytes.size());
    // NumberOfPipes comes from the reply and is not used as a bound on reads: an entry is read
    // only if all of it lies before end. A Length that covers two entries, with NumberOfPipes 5,
    // yields two pipes.
    for (size_t i = 0; i < info.pipeCount; ++i) {
        const size_t at = record::pipes + i * record::per_pipe;
        // The first entry that does not fit ends the loop, so pipes is always a leading part of
        // the table.
        if (at + pipe::size > end) {
            break;
        }
        info.pipes.push_back(PipeInfo{
            .maxPacketSize = U16(bytes, at + pipe::maximum_packet_size),
            .endpointAddress = bytes[at + pipe::endpoint_address],
            .interval = bytes[at + pipe::interval],
            .pipeType = U32(bytes, at + pipe::pipe_type),
            .pipeHandle = Little(bytes, at + pipe::pipe_handle, 8),
            .maximumTransferSize = U32(bytes, at + pipe::maximum_transfer_size),
            .pipeFlags = U32(bytes, at + pipe::pipe_flags),
        });
    }
    return info;
}

}  // namespace lumora
