// Typed calls and the demo's verdict over a scripted transport: what reaches the transport and what a
// short, overlong or wrong answer turns into.
#include "client/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "client/capture.h"
#include "client/iso.h"
#include "client/names.h"
#include "tools/lumora/commands.h"

namespace lumora {
namespace {

// Answers every request with the same reply bytes, recording what was asked. The result is the scripted
// one, or else success with as many bytes as the reply and the buffer allow.
class ScriptedTransport final : public Transport {
public:
    // When set, this is returned as the result whatever was copied, so a test can report a byte
    // count or status that disagrees with the bytes placed in the buffer; reset() goes back to the
    // copied count.
    std::optional<Result> answer;
    // Copied into each request's output buffer and cut to the buffer's length: a 6-byte reply into
    // a 5-byte buffer leaves 5 bytes.
    std::vector<uint8_t> reply;
    uint32_t code = 0;
    std::vector<uint8_t> input;
    uint32_t outputLength = 0;
    // The output buffer as the caller handed it in, taken before the reply overwrites it; a
    // request's initial output data shows here.
    std::vector<uint8_t> outputOnEntry;
    std::vector<uint32_t> outputLengths;  // of every request, oldest first
    // The last request's output pointer, compared with a buffer's address to show the caller's own
    // memory went down rather than a copy of it.
    const void* output = nullptr;
    std::vector<const void*> buffers;  // handed out by AllocateBuffer and not yet given back

    Result Open(std::string_view) override { return {}; }
    // Records the request, then fills the output from the reply; only the last request's code,
    // input and buffers are kept, while outputLengths gathers every length.
    Result Ioctl(uint32_t c, const void* in, uint32_t inLength, void* out, uint32_t outLength) override {
        code = c;
        output = out;
        const auto* bytes = static_cast<const uint8_t*>(in);
        input.assign(bytes, bytes + inLength);
        outputLength = outLength;
        outputLengths.push_back(outLength);
        const auto* outBytes = static_cast<const uint8_t*>(out);
        outputOnEntry.assign(outBytes, outBytes + outLength);
        const auto copied = static_cast<uint32_t>(std::min<size_t>(reply.size(), outLength));
        // Nothing is copied when the reply is empty or the request asks for no output, as
        // SetTimeout does.
        if (copied != 0) {
            std::memcpy(out, reply.data(), copied);
        }
        // With no scripted answer the status is 0 and the byte count is the copied count, e.g. 4
        // for a 4-byte reply into a 255-byte buffer.
        return answer.value_or(Result{0, 0, copied});
    }
    void Close() override {}
    void* AllocateBuffer(size_t size) override {
        // The memory comes from the base Transport; its address is kept so a test can check that a
        // request's output points into it.
        buffers.push_back(Transport::AllocateBuffer(size));
        return const_cast<void*>(buffers.back());
    }
    void FreeBuffer(void* buffer) override {
        // The address is forgotten before the base frees it, so buffers is empty once every
        // allocation has been given back.
        std::erase(buffers, buffer);
        Transport::FreeBuffer(buffer);
    }
};

// Little-endian records as the driver lays them out after the payload.
std::vector<uint8_t> Records(std::initializer_list<IsoPacketRecord> records) {
    // One record's size per entry; memcpy takes the structs' bytes exactly as the host lays them
    // out.
    std::vector<uint8_t> bytes(records.size() * sizeof(IsoPacketRecord));
    std::memcpy(bytes.data(), std::data(records), bytes.size());
    return bytes;
}

TEST(DeviceTest, SetTimeoutSendsThePackedRecord) {
    ScriptedTransport transport;
    Device device(transport);
    // The selector goes as a 32-bit little-endian 1 and the timeout -1 as four 0xFF bytes; no
    // output buffer is asked for.
    device.SetTimeout(LUMORA_TIMEOUT_SELECTOR_TRANSFER, -1);
    EXPECT_EQ(transport.code, IOCTL_LUMORA_SET_TIMEOUT);
    EXPECT_EQ(transport.input, (std::vector<uint8_t>{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(transport.outputLength, 0u);
}

TEST(DeviceTest, TypedValueOnlyFromACompleteRecord) {
    ScriptedTransport transport;
    Device device(transport);
    transport.reply = {1, 0, 1, 0, 0, 0};

    // The reply holds Major 1 in bytes 0-1 and Minor 1 in bytes 2-3; a reported count of 6 makes
    // the record complete.
    transport.answer = Result{0, 0, 6};
    const VersionReply full = device.GetDriverVersion();
    EXPECT_EQ(transport.outputLength, 6u);
    EXPECT_EQ(full.version.Major, 1);
    EXPECT_EQ(full.version.Minor, 1);

    // The buffer still receives all six bytes, but the reported count of 5 alone leaves the
    // version at zero.
    transport.answer = Result{0, 0, 5};
    const VersionReply shortReply = device.GetDriverVersion();
    EXPECT_EQ(shortReply.result.bytes, 5u);
    EXPECT_EQ(shortReply.version.Major, 0);
    EXPECT_EQ(shortReply.version.Minor, 0);

    // Four bytes that read little-endian as 0xC0000004; a failed status hides them and a
    // successful one returns them.
    transport.reply = {0x04, 0x00, 0x00, 0xC0};
    transport.answer = Result{static_cast<int32_t>(0xC0000001u), 31, 4};
    EXPECT_EQ(device.GetLastUsbdStatus().usbdStatus, 0) << "a failed request carries no value";
    transport.answer = Result{0, 0, 4};
    EXPECT_EQ(device.GetLastUsbdStatus().usbdStatus, static_cast<int32_t>(0xC0000004u));
}

TEST(DeviceTest, DescriptorCallsSendTheirRecords) {
    ScriptedTransport transport;
    Device device(transport);
    transport.reply = {14, 3, 'L', 0, 'u', 0, 'm', 0, 'o', 0, 'r', 0, 'a', 0};
    // Index 2 and language 0x0407 go as two 16-bit little-endian values; the 14-byte answer, a
    // length, a type and six UTF-16LE characters, decodes to the text.
    const StringReply text = device.GetStringDescriptor(2, 0x0407);
    EXPECT_EQ(transport.code, IOCTL_LUMORA_GET_STRING_DESCRIPTOR);
    EXPECT_EQ(transport.input, (std::vector<uint8_t>{2, 0, 0x07, 0x04}));
    EXPECT_EQ(transport.outputLength, 255u);
    EXPECT_EQ(text.text, "Lumora");

    // A failed status with no bytes gives an empty optional, not an empty string.
    transport.answer = Result{static_cast<int32_t>(0xC0000001u), 31, 0};
    EXPECT_FALSE(device.GetStringDescriptor(9, 0x0409).text) << "a refused string has no text";

    // Back to the copied count, so from here the reply's size alone decides whether a record is
    // complete.
    transport.answer.reset();
    // Bytes 8-9 and 10-11 hold A5 F1 and 8C 05, read little-endian as vendor 0xF1A5 and product
    // 0x058C.
    transport.reply = {18, 1, 0, 2, 0, 0, 0, 64, 0xA5, 0xF1, 0x8C, 0x05, 0, 1, 1, 2, 3, 1};
    const DeviceDescriptorReply descriptor = device.GetDeviceDescriptor();
    EXPECT_EQ(transport.code, IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR);
    EXPECT_EQ(transport.outputLength, 18u);
    ASSERT_TRUE(descriptor.descriptor);
    EXPECT_EQ(descriptor.descriptor->productId, 0x058C);
    // Trimmed to 17 bytes, the copied count becomes 17, one short of a device descriptor.
    transport.reply.resize(17);
    EXPECT_FALSE(device.GetDeviceDescriptor().descriptor) << "17 bytes are no device descriptor";
}

TEST(DeviceTest, ReadConfigurationAsksForWhatTheHeaderAnnounces) {
    ScriptedTransport transport;
    Device device(transport);
    // Bytes 2-3 of the header announce a total of 25, so a 9-byte request for the header is
    // followed by one for all 25 bytes, and the data is that second answer.
    transport.reply = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 0, 2, 0};
    const RawReply whole = device.ReadConfiguration();
    EXPECT_EQ(transport.code, IOCTL_LUMORA_GET_CONFIG_DESCRIPTOR);
    EXPECT_EQ(transport.outputLengths, (std::vector<uint32_t>{9, 25}));
    EXPECT_EQ(whole.data, transport.reply);

    // A header that announces no more than it holds is the whole answer.
    transport.outputLengths.clear();
    // The total in bytes 2-3 is 9, no more than the header itself, so no second request follows.
    transport.reply = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    EXPECT_EQ(device.ReadConfiguration().data.size(), 9u);
    EXPECT_EQ(transport.outputLengths, (std::vector<uint32_t>{9}));
}

TEST(DeviceTest, RawRequestStartsTheOutputBufferWithItsData) {
    ScriptedTransport transport;
    Device device(transport);
    const uint8_t initial[] = {0xA1, 0xB2};
    // An empty input, a 4-byte output buffer and 2 initial bytes: the buffer starts with those
    // bytes and the rest is zero.
    device.Ioctl(IOCTL_LUMORA_PIPE_TRANSFER_WRITE, {}, 4, initial);
    EXPECT_EQ(transport.outputOnEntry, (std::vector<uint8_t>{0xA1, 0xB2, 0, 0}));
}

TEST(DeviceTest, RawDataNeverExceedsTheOutputBuffer) {
    ScriptedTransport transport;
    Device device(transport);
    transport.reply = {1, 2, 3, 4};
    transport.answer = Result{0, 0, 100};  // a byte count beyond the buffer
    // The result keeps the reported 100 while data holds only the 4 bytes the buffer has; a count
    // of 2 cuts data to 2.
    const RawReply reply = device.Ioctl(0x222000, {}, 4);
    EXPECT_EQ(reply.result.bytes, 100u);
    EXPECT_EQ(reply.data, (std::vector<uint8_t>{1, 2, 3, 4}));

    transport.answer = Result{0, 0, 2};
    EXPECT_EQ(device.Ioctl(0x222000, {}, 4).data, (std::vector<uint8_t>{1, 2}));
}

// Every code answered with the same bytes: nothing in them fits what was asked, and info must say so
// (under ASan: without reading past any of them) rather than trust the lengths inside.
TEST(DeviceTest, InfoReportsADeviceThatAnswersGarbage) {
    ScriptedTransport transport;
    // 1024 bytes of 0xFF answer every request, so every field reads as all ones, e.g. a 16-bit
    // vendor and product of ffff.
    transport.reply.assign(1024, 0xFF);
    std::ostringstream out;
    std::ostringstream err;
    // Every request succeeds, yet the run fails on what the answers hold.
    EXPECT_EQ(tool::RunInfo(transport, false, out, err), tool::kExitFailed);
    const std::string text = out.str();
    EXPECT_NE(text.find("VID:PID ffff:ffff"), std::string::npos) << text;
    EXPECT_NE(text.find("manufacturer 255: no valid answer"), std::string::npos) << text;
    EXPECT_NE(text.find("configuration: no valid answer"), std::string::npos) << text;
    // The pipe count read as 32 bits of 0xFF is 4294967295, and a 16-bit length of 0xFFFF is
    // 65535.
    EXPECT_NE(text.find("problem: 4294967295 pipes declared, 32 in 65535 bytes"), std::string::npos) << text;
}

// The reader asks for its packets into one buffer of the transport's own memory, and splits the answer
// into payload and records by the byte count alone: one record per payload packet, in order.
TEST(DeviceTest, StreamReaderPairsEachPacketWithItsRecord) {
    ScriptedTransport transport;
    Device device(transport);
    // Packets of 16 bytes, 4 to a read; the reader takes its one buffer from the transport as it
    // is built.
    IsoStreamReader reader(device, 16, 4);
    ASSERT_TRUE(reader.Ready());
    ASSERT_EQ(transport.buffers.size(), 1u);

    // Three 16-byte packets whose bytes equal their offsets, so a packet taken from the wrong
    // place shows.
    std::vector<uint8_t> payload(48);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i);
    }
    constexpr int32_t kFailed = static_cast<int32_t>(0xC0000011u);
    struct Case {
        const char* name;
        std::vector<uint8_t> records;
        std::vector<IsoPacket> expected;  // bytes by their offset in the payload and length
        size_t unrecorded;  // packets
    };
    const std::span<const uint8_t> p(payload);
    // In the first row the third record claims 20 bytes: its bytes stop at the packet's 16 while
    // its length stays 20. In the second row three packets have only two records, so the last 16
    // bytes are unrecorded.
    const std::vector<Case> table = {
        {"a whole packet, a short failed one, and a record claiming more than a packet",
         Records({{0, 16, 0}, {16, 10, kFailed}, {32, 20, 0}}),
         {{p.subspan(0, 16), 16, 0}, {p.subspan(16, 10), 10, kFailed}, {p.subspan(32, 16), 20, 0}},
         0},
        {"rings out of step: the last packet has no record", Records({{0, 16, 0}, {16, 16, 0}}),
         {{p.subspan(0, 16), 16, 0}, {p.subspan(16, 16), 16, 0}},
         1},
    };
    for (const Case& c : table) {
        // Each reply is the payload followed by the row's records: 48 + 36 or 48 + 24 bytes.
        transport.reply = payload;
        transport.reply.insert(transport.reply.end(), c.records.begin(), c.records.end());
        const IsoStreamReader::Batch batch = reader.Read();
        EXPECT_EQ(transport.code, IOCTL_LUMORA_ISO_STREAM_READ) << c.name;
        // 20 bytes: a zero, the packet size 16 and the packet count 4 as 32-bit little-endian
        // values, then zeros; every read sends the same.
        EXPECT_EQ(transport.input, (std::vector<uint8_t>{0, 0, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
            << c.name;
        // Room for 4 packets of 16 bytes, each with a 12-byte record: 112 bytes.
        EXPECT_EQ(transport.outputLength, 4u * (16 + 12)) << c.name;
        EXPECT_EQ(transport.output, transport.buffers.front()) << c.name << ": the request must use its own buffer";
        EXPECT_TRUE(batch.result.Succeeded()) << c.name;
        EXPECT_EQ(batch.packets.unrecorded.size(), c.unrecorded * 16) << c.name;
        // Unrecorded bytes start after the recorded packets: at 48 with length 0 in the first row,
        // and at 32 with 16 bytes in the second.
        EXPECT_EQ(batch.packets.unrecorded.data(), static_cast<const uint8_t*>(transport.buffers.front()) + (3 - c.unrecorded) * 16) << c.name;
        ASSERT_EQ(batch.packets.packets.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const IsoPacket& got = batch.packets.packets[i];
            EXPECT_TRUE(std::ranges::equal(got.bytes, c.expected[i].bytes)) << c.name << ", packet " << i;
            EXPECT_EQ(got.length, c.expected[i].length) << c.name << ", packet " << i;
            EXPECT_EQ(got.status, c.expected[i].status) << c.name << ", packet " << i;
        }
    }

    // With no reply the byte count is 0, which yields no packets.
    transport.reply.clear();
    EXPECT_TRUE(reader.Read().packets.packets.empty()) << "empty rings: nothing";
    // A failed read carries the transport's status in its result.
    transport.answer = Result{kStatusUnsuccessful, 31, 0};
    EXPECT_EQ(reader.Read().result.status, kStatusUnsuccessful);
}

TEST(DeviceTest, CaptureTellsAWholeFrameFromAShortOne) {
    ScriptedTransport transport;
    Device device(transport);
    // A frame-sized buffer taken from the transport's own memory and handed straight to the
    // request.
    TransferBuffer frame(transport, kFrameBytes);
    ASSERT_FALSE(frame.Empty());
    // A check that always names offset 7, which shows whether CaptureFrame called it.
    const FrameCheck wrongAt7 = [](std::span<const uint8_t>) { return std::optional<uint32_t>(7); };
    struct Case {
        FramePath path;
        uint32_t code;
        Result answer;
        bool complete;
    };
    // The split and single paths, each with a full answer; then a split answer one byte short, and
    // a single answer with a failing status but a full byte count. Only the first two are
    // complete.
    for (const Case& c : {Case{FramePath::Split, IOCTL_LUMORA_SPLIT_TRANSFER_READ, {0, 0, kFrameBytes}, true},
                          Case{FramePath::Single, IOCTL_LUMORA_PIPE_TRANSFER_READ, {0, 0, kFrameBytes}, true},
                          Case{FramePath::Split, IOCTL_LUMORA_SPLIT_TRANSFER_READ, {0, 0, kFrameBytes - 1}, false},
                          Case{FramePath::Single, IOCTL_LUMORA_PIPE_TRANSFER_READ,
                               {static_cast<int32_t>(0xC00000B5u), 121, kFrameBytes}, false}}) {
        transport.answer = c.answer;
        const FrameReply reply = CaptureFrame(device, c.path, frame.Bytes(), wrongAt7);
        EXPECT_EQ(transport.code, c.code);
        // The image pipe's index goes as a 32-bit little-endian value on both paths.
        EXPECT_EQ(transport.input, (std::vector<uint8_t>{kImagePipeIndex, 0, 0, 0}));
        EXPECT_EQ(transport.output, frame.Bytes().data());
        EXPECT_EQ(reply.complete, c.complete) << c.answer.bytes;
        // Only a whole frame is worth checking.
        EXPECT_EQ(reply.wrongOffset, c.complete ? std::optional<uint32_t>(7) : std::nullopt) << c.answer.bytes;
    }
}

}  // namespace
}  // namespace lumora
