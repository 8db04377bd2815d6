// The client's parsers over the bytes a device or the driver sends: well-formed answers read right,
// short and lying ones reported and never read past (each case sits in a buffer of its exact size, so
// ASan catches an overrun).
#include "client/descriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumora {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends each part in order, so the test tables can build a descriptor set from its pieces and
// keep the byte counts easy to follow.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A nine-byte configuration descriptor of type 2: wTotalLength goes low byte first into bytes 2
// and 3, then the interface count, configuration value 1, attributes 0x80 and maxPower 50, which
// the first test reads back.
Bytes ConfigurationHeader(uint16_t totalLength, uint8_t interfaces) {
    return {9, 2, static_cast<uint8_t>(totalLength), static_cast<uint8_t>(totalLength >> 8), interfaces, 1, 0, 0x80, 50};
}
// A nine-byte interface descriptor of type 4, with class 0xFF, subclass 0x01 and protocol 0x02
// fixed.
Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    return {9, 4, number, alternate, endpoints, 0xFF, 0x01, 0x02, 0};
}
// A seven-byte endpoint descriptor of type 5; maxPacket is split low byte first, so 512 becomes
// 0x00, 0x02.
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), interval};
}

// Two alternate settings, a class-specific descriptor in between that the walk must step over.
Bytes GoodSet() {
    // The body is 9 + 5 + 7 + 7 + 9 + 7 = 44 bytes, so the header declares 53, which is exactly
    // the size of the whole buffer.
    const Bytes body = Concat({Interface(0, 0, 2), Bytes{5, 0x24, 1, 2, 3}, Endpoint(0x01, 2, 512, 0),
                               Endpoint(0x83, 1, 1024, 1), Interface(0, 1, 1), Endpoint(0x82, 3, 64, 4)});
    return Concat({ConfigurationHeader(static_cast<uint16_t>(9 + body.size()), 1), body});
}

TEST(ConfigurationTest, ReadsEveryInterfaceAndEndpoint) {
    const auto configuration = ParseConfiguration(GoodSet());
    ASSERT_TRUE(configuration);
    // The streamed problem is only evaluated when the expectation fails, that is, when the list is
    // not empty.
    EXPECT_TRUE(configuration->problems.empty()) << configuration->problems.front();
    EXPECT_EQ(configuration->totalLength, GoodSet().size());
    EXPECT_EQ(configuration->value, 1);
    EXPECT_EQ(configuration->maxPower, 50);
    ASSERT_EQ(configuration->interfaces.size(), 2u);
    const InterfaceDescriptor& first = configuration->interfaces[0];
    EXPECT_EQ(first.interfaceClass, 0xFF);
    EXPECT_EQ(first.interfaceProtocol, 0x02);
    ASSERT_EQ(first.endpoints.size(), 2u);
    EXPECT_EQ(first.endpoints[1].address, 0x83);
    EXPECT_EQ(first.endpoints[1].attributes, 1);
    EXPECT_EQ(first.endpoints[1].maxPacketSize, 1024);
    EXPECT_EQ(first.endpoints[1].interval, 1);
    ASSERT_EQ(configuration->interfaces[1].endpoints.size(), 1u);
    EXPECT_EQ(configuration->interfaces[1].alternateSetting, 1);
    EXPECT_EQ(configuration->interfaces[1].endpoints[0].maxPacketSize, 64);
}

// Each prefix of the 53-byte set gets its own buffer of exactly that size. Below 9 bytes no header
// fits and nothing is returned. From 9 bytes on, the header still declares 53, so the parser must
// report a problem; at size 9, for example, only the header is there.
TEST(ConfigurationTest, EveryTruncationIsReadWithinItsBytes) {
    const Bytes whole = GoodSet();
    for (size_t size = 0; size < whole.size(); ++size) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
        const auto configuration = ParseConfiguration(prefix);
        // The parse succeeds exactly when the nine-byte header fits.
        ASSERT_EQ(configuration.has_value(), size >= 9) << size;
        if (configuration) {
            EXPECT_FALSE(configuration->problems.empty()) << "a cut set must not look whole, size " << size;
        }
    }
}

// One malformed set, the text one of its problems must contain, and how many interfaces, and
// endpoints of the last one, the parser still keeps.
struct Lie {
    std::string what;
    Bytes bytes;
    std::string problem;  // found among the problems
    size_t interfaces;
    size_t endpoints;  // of the last interface
};

class LyingConfigurationTest : public ::testing::TestWithParam<Lie> {};

// The problems are joined with "; " so the expected text may match anywhere among them.
TEST_P(LyingConfigurationTest, IsReportedAndReadNoFurther) {
    const Lie& lie = GetParam();
    const auto configuration = ParseConfiguration(lie.bytes);
    ASSERT_TRUE(configuration) << lie.what;
    std::string all;
    for (const std::string& problem : configuration->problems) {
        all += problem + "; ";
    }
    EXPECT_NE(all.find(lie.problem), std::string::npos) << lie.what << ": " << all;
    ASSERT_EQ(configuration->interfaces.size(), lie.interfaces) << lie.what;
    if (lie.interfaces != 0) {
        EXPECT_EQ(configuration->interfaces.back().endpoints.size(), lie.endpoints) << lie.what;
    }
}

// Each total is the exact sum of its pieces, or a deliberate lie about it. In "total cuts the
// endpoint off", 18 covers the header and the interface, so the endpoint beyond it is never read.
// The zero-length case has a descriptor of length 0 at offset 18, which the walk must report
// instead of stepping by 0. Even a header with bLength 2 still yields a configuration that carries
// the problem.
INSTANTIATE_TEST_SUITE_P(
    Table, LyingConfigurationTest,
    ::testing::Values(
        Lie{"total beyond the bytes", Concat({ConfigurationHeader(300, 1), Interface(0, 0, 1), Endpoint(1, 2, 512, 0)}),
            "wTotalLength 300 but only 25 bytes", 1, 1},
        Lie{"total cuts the endpoint off", Concat({ConfigurationHeader(18, 1), Interface(0, 0, 1), Endpoint(1, 2, 512, 0)}),
            "declares 1 endpoints, has 0", 1, 0},
        Lie{"zero-length descriptor", Concat({ConfigurationHeader(20, 1), Interface(0, 0, 0), Bytes{0, 5}}),
            "descriptor of length 0 at offset 18", 1, 0},
        Lie{"descriptor runs past the end", Concat({ConfigurationHeader(20, 1), Bytes{9, 4, 0, 0, 0, 0, 0, 0, 0, 7, 5}}),
            "length 7 runs past the end at offset 18", 1, 0},
        Lie{"odd byte at the end", Concat({ConfigurationHeader(19, 1), Interface(0, 0, 0), Bytes{9}}),
            "stray byte at offset 18", 1, 0},
        Lie{"short endpoint", Concat({ConfigurationHeader(22, 1), Interface(0, 0, 1), Bytes{4, 5, 0x81, 2}}),
            "short endpoint descriptor at offset 18", 1, 0},
        Lie{"short interface", Concat({ConfigurationHeader(13, 1), Bytes{4, 4, 0, 0}}), "short interface descriptor", 0, 0},
        Lie{"endpoint without interface", Concat({ConfigurationHeader(16, 1), Endpoint(1, 2, 512, 0)}),
            "endpoint descriptor before any interface", 0, 0},
        Lie{"more endpoints declared", Concat({ConfigurationHeader(25, 1), Interface(0, 0, 3), Endpoint(1, 2, 512, 0)}),
            "interface 0 alternate 0 declares 3 endpoints, has 1", 1, 1},
        Lie{"configuration bLength 2", Bytes{2, 2, 9, 0, 1, 1, 0, 0x80, 50}, "bLength 2, not 9", 0, 0}));

// An eight-byte header is too short, and a device descriptor (type 1) is not a configuration;
// neither yields a result at all.
TEST(ConfigurationTest, RefusesWhatIsNoConfiguration) {
    EXPECT_FALSE(ParseConfiguration(Bytes{9, 2, 9, 0, 1, 1, 0, 0x80}));
    EXPECT_FALSE(ParseConfiguration(Bytes{18, 1, 0, 2, 0, 0, 0, 64, 0, 0}));
}

// Multi-byte fields are little-endian: bytes 8 and 9 (0xA5, 0xF1) give vendor 0xF1A5, and bytes 12
// and 13 give bcdDevice 0x1234.
TEST(DeviceDescriptorTest, ReadsTheFieldsOfEighteenBytes) {
    const Bytes bytes = {18, 1, 0x00, 0x02, 0xFF, 0x01, 0x02, 64, 0xA5, 0xF1, 0x8C, 0x05, 0x34, 0x12, 1, 2, 3, 1};
    const auto descriptor = ParseDeviceDescriptor(bytes);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->bcdUSB, 0x0200);
    EXPECT_EQ(descriptor->deviceClass, 0xFF);
    EXPECT_EQ(descriptor->deviceProtocol, 0x02);
    EXPECT_EQ(descriptor->maxPacketSize0, 64);
    EXPECT_EQ(descriptor->vendorId, 0xF1A5);
    EXPECT_EQ(descriptor->productId, 0x058C);
    EXPECT_EQ(descriptor->bcdDevice, 0x1234);
    EXPECT_EQ(descriptor->manufacturerIndex, 1);
    EXPECT_EQ(descriptor->serialIndex, 3);
    EXPECT_EQ(descriptor->configurationCount, 1);
    // Seventeen bytes are one short of a device descriptor and are refused.
    EXPECT_FALSE(ParseDeviceDescriptor(std::span(bytes).first(17)));
}

// An absent text means the bytes are refused, not decoded as empty.
struct StringCase {
    std::string what;
    Bytes bytes;
    std::optional<std::string> text;
};

class StringDescriptorTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringDescriptorTest, Decodes) {
    EXPECT_EQ(DecodeStringDescriptor(GetParam().bytes), GetParam().text) << GetParam().what;
}

// UTF-16LE code units are decoded to UTF-8 up to the smaller of bLength and the bytes present. A
// half code unit is dropped, so bLength 5 leaves three payload bytes and only "L". Unpaired
// surrogates become U+FFFD, and a surrogate pair becomes one four-byte sequence. A type other than
// 3 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, StringDescriptorTest,
    ::testing::Values(
        StringCase{"ASCII", {14, 3, 'L', 0, 'u', 0, 'm', 0, 'o', 0, 'r', 0, 'a', 0}, "Lumora"},
        StringCase{"bLength beyond the bytes", {200, 3, 'L', 0, 'u', 0}, "Lu"},
        StringCase{"bLength before the end", {4, 3, 'L', 0, 'u', 0}, "L"},
        StringCase{"odd bLength", {5, 3, 'L', 0, 'u', 0}, "L"},
        StringCase{"odd byte count", {8, 3, 'L', 0, 'u'}, "L"},
        StringCase{"empty", {2, 3}, ""},
        StringCase{"bLength below the header", {1, 3, 'L', 0}, ""},
        StringCase{"two-byte and three-byte UTF-8", {6, 3, 0xE9, 0x00, 0xAC, 0x20}, "\xC3\xA9\xE2\x82\xAC"},
        StringCase{"surrogate pair", {6, 3, 0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        StringCase{"lone high surrogate at the end", {6, 3, 'a', 0, 0x3D, 0xD8}, "a\xEF\xBF\xBD"},
        StringCase{"lone low surrogate", {6, 3, 0x00, 0xDE, 'b', 0}, "\xEF\xBF\xBD" "b"},
        StringCase{"not a string descriptor", {4, 2, 'L', 0}, std::nullopt},
        StringCase{"one byte", {4}, std::nullopt}));

// Each two-byte code unit after the header is one language ID, low byte first; a descriptor whose
// type is not 3 gives an empty list.
TEST(StringDescriptorTest, ListsLanguagesWithinTheBytes) {
    EXPECT_EQ(DecodeLanguages(Bytes{4, 3, 0x09, 0x04}), (std::vector<uint16_t>{0x0409}));
    EXPECT_EQ(DecodeLanguages(Bytes{8, 3, 0x09, 0x04, 0x07, 0x04}), (std::vector<uint16_t>{0x0409, 0x0407}));
    EXPECT_TRUE(DecodeLanguages(Bytes{4, 1, 0x09, 0x04}).empty());
}

// The pipe table record as the driver copies it out: 24 bytes, then 24 per pipe.
Bytes PipeTable(uint16_t length, uint32_t pipeCount, size_t pipesPresent) {
    // The header keeps Length in bytes 0 and 1 and the pipe count in bytes 16 to 19. Each entry
    // keeps max packet in bytes 0 and 1, an eight-byte handle in bytes 8 to 15, max transfer in
    // bytes 16 to 19 and flags in byte 20. The buffer holds only pipesPresent entries, whatever
    // the header claims.
    Bytes bytes(24 + 24 * pipesPresent, 0);
    bytes[0] = static_cast<uint8_t>(length);
    bytes[1] = static_cast<uint8_t>(length >> 8);
    bytes[2] = 0;     // interface
    bytes[3] = 1;     // alternate
    bytes[4] = 0xFF;  // class
    bytes[8] = 0x11;  // interface handle, low byte
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<uint8_t>(pipeCount >> (8 * i));
    }
    for (size_t pipe = 0; pipe < pipesPresent; ++pipe) {
        uint8_t* entry = &bytes[24 + 24 * pipe];
        entry[0] = 0x00;  // max packet 512
        entry[1] = 0x02;
        entry[2] = static_cast<uint8_t>(0x81 + pipe);  // endpoint
        entry[3] = 4;                                   // interval
        entry[4] = 2;                                   // bulk
        entry[8] = 0xA0;                                // handle
        // The top byte of the eight-byte handle, so the parsed handle is 0xFF000000000000A0 only
        // if all eight bytes are read.
        entry[15] = 0xFF;
        entry[16] = 0xFF;  // max transfer 0x3FFFFF
        entry[17] = 0xFF;
        entry[18] = 0x3F;
        entry[20] = 1;  // flags
    }
    return bytes;
}

TEST(InterfaceInfoTest, ReadsTheRecordAndEachPipe) {
    // Length 72 is 24 + 2 × 24, which agrees with both the count and the buffer.
    const auto info = ParseInterfaceInfo(PipeTable(72, 2, 2));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->length, 72);
    EXPECT_EQ(info->alternateSetting, 1);
    EXPECT_EQ(info->interfaceClass, 0xFF);
    EXPECT_EQ(info->interfaceHandle, 0x11u);
    EXPECT_EQ(info->pipeCount, 2u);
    ASSERT_EQ(info->pipes.size(), 2u);
    const PipeInfo& pipe = info->pipes[1];
    EXPECT_EQ(pipe.maxPacketSize, 512);
    EXPECT_EQ(pipe.endpointAddress, 0x82);
    EXPECT_EQ(pipe.interval, 4);
    EXPECT_EQ(pipe.pipeType, static_cast<uint32_t>(PipeType::Bulk));
    EXPECT_EQ(pipe.pipeHandle, 0xFF000000000000A0u);
    EXPECT_EQ(pipe.maximumTransferSize, 0x3FFFFFu);
    EXPECT_EQ(pipe.pipeFlags, 1u);
}

TEST(InterfaceInfoTest, ReadsOnlyEntriesInsideLengthAndBytes) {
    // Four are declared, but the 72-byte buffer holds two entries.
    EXPECT_EQ(ParseInterfaceInfo(PipeTable(72, 4, 2))->pipes.size(), 2u) << "more pipes declared than sent";
    // Length 48 leaves room for one 24-byte entry, though the buffer holds two.
    EXPECT_EQ(ParseInterfaceInfo(PipeTable(48, 2, 2))->pipes.size(), 1u) << "Length shorter than the pipes";
    // The 48-byte buffer limits it to one entry, whatever Length and the count claim.
    EXPECT_EQ(ParseInterfaceInfo(PipeTable(0xFFFF, 0xFFFFFFFF, 1))->pipes.size(), 1u) << "both lie";
    EXPECT_EQ(ParseInterfaceInfo(PipeTable(24, 0, 0))->pipes.size(), 0u);
    // Twenty-three bytes cannot hold the 24-byte header, so nothing is returned.
    EXPECT_FALSE(ParseInterfaceInfo(Bytes(23, 0)));
}

}  // namespace
}  // namespace lumora
