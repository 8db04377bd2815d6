// Every typed call against the driver on the simulated camera: one table of calls made in order on one
// camera (its memory, the selected setting and what the loopback pipe holds carry over from row to row),
// each with the status and byte count it must come back with and, where the camera makes it known, the
// data.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/capture.h"
#include "client/iso.h"
#include "platform/camera/camera.h"
#include "platform/user/user.h"
#include "tests/client/simulated_system.h"

namespace lumora {
namespace {

// Pipe-table indices on the camera at alternate setting 0. There the table has four entries, so
// index 4 lies past its end.
constexpr uint32_t kCommandPipe = 0;
constexpr uint32_t kLoopbackPipe = 1;
constexpr uint32_t kIsoPipe = 3;
// The status a second stream start returns while one runs; the cast keeps the 32-bit pattern as
// the negative int32_t that Result::status holds.
constexpr int32_t kStatusDeviceBusy = static_cast<int32_t>(0x80000011u);

// Bytes that differ from their neighbours, so a piece that lands elsewhere shows.
std::vector<uint8_t> Written(size_t length) {
    // Byte i is i*7 + i/251 + 3 cut to eight bits: 3, 10, 17 and so on. Each byte depends only on
    // i, so Written(n) is the first n bytes of any longer Written(m), which the loopback check
    // relies on.
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251 + 3);
    }
    return bytes;
}

uint32_t NumberOf(std::span<const uint8_t> packet) {
    // Reads a little-endian 32-bit number from the packet's first four bytes, which the caller
    // must supply. The last byte is widened first, so a top byte of 0x80 or more is not shifted
    // into the sign of an int.
    return packet[0] | packet[1] << 8 | packet[2] << 16 | static_cast<uint32_t>(packet[3]) << 24;
}

// Every packet went through whole: the URBs' packets are the camera's next count numbered packets, each
// URB's in order. (Which URB the camera served first depends on when each slot was sent again.)
void ExpectNumberedRun(const IsoPackets& packets, size_t count, uint32_t packetSize, uint32_t packetsPerUrb) {
    EXPECT_TRUE(packets.unrecorded.empty());
    ASSERT_EQ(packets.packets.size(), count);
    std::vector<uint32_t> numbers;
    for (size_t k = 0; k < count; ++k) {
        const IsoPacket& packet = packets.packets[k];
        EXPECT_EQ(packet.status, 0) << "packet " << k;
        // The length is asserted before NumberOf reads four bytes from the packet.
        ASSERT_EQ(packet.length, packetSize) << "packet " << k;
        EXPECT_TRUE(IsNumberedPacket(packet.bytes)) << "packet " << k;
        const uint32_t number = NumberOf(packet.bytes);
        // Inside a URB the numbers run on by one. The first packet of each URB may jump, so with 8
        // packets per URB the check skips packets 0, 8, 16 and so on.
        if (k % packetsPerUrb != 0) {
            EXPECT_EQ(number, numbers.back() + 1) << "packet " << k;
        }
        numbers.push_back(number);
    }
    // Sorted, the numbers must run from the smallest with no gap and no repeat: 48 packets hold n
    // through n+47.
    std::ranges::sort(numbers);
    for (size_t k = 1; k < count; ++k) {
        EXPECT_EQ(numbers[k], numbers[0] + k) << "every number once";
    }
}

// One row of the call table: what to call, the buffer it gets, the status it must return, the byte
// count when fixed, and an optional look at the buffer and result afterwards.
struct Call {
    const char* name;
    size_t bufferSize;  // the buffer the call gets, of the transport's memory
    // Gets the opened device and the row's buffer; its own EXPECTs check the typed reply before it
    // hands back the Result.
    std::function<Result(Device&, std::span<uint8_t> buffer)> call;
    int32_t status;
    std::optional<uint32_t> bytes;  // none: depends on timing, the check looks
    std::function<void(std::span<const uint8_t> buffer, const Result& result)> check = {};
};

// The first three parameters are pipe, packet size and packet count. Each packet takes 1036 bytes
// of buffer, 1024 of payload and 12 of record, so 48 packets take 48*1036. kSixRounds sends 48
// packets through 2 URBs of 8, three rounds each. A count that is not a multiple of 8*2, such as
// 12, is refused below.
const IsoTransferParams kSixRounds{kIsoPipe, 1024, 48, 8, 2};
const IsoTransferParams kOneUrb{kIsoPipe, 1024, 8, 8, 1};
const IsoTransferParams kStream{kIsoPipe, 1024, 64, 8, 2};

// The rows run in order on one camera and rely on earlier rows: the load at 0x300 before its
// vendor read, the one-byte write at 0x100 before the control read, the pipe writes and frame
// reads before the loopback reads, and the stream start before its read and stop.
const std::vector<Call> kCalls = {
    {"no operation", 0, [](Device& d, std::span<uint8_t>) { return d.NoOperation(); }, kStatusSuccess, 0},
    {"driver version", 0,
     [](Device& d, std::span<uint8_t>) {
         const VersionReply reply = d.GetDriverVersion();
         // Version 1.1.0, for example, gives 1*10000 + 1*100 + 0 = 10100.
         EXPECT_EQ(reply.version.Major * 10000 + reply.version.Minor * 100 + reply.version.Patch, 10100);
         return reply.result;
     },
     kStatusSuccess, 6},
    {"driver version into 5 bytes", 0,
     [](Device& d, std::span<uint8_t>) { return d.Ioctl(IOCTL_LUMORA_GET_DRIVER_VERSION, {}, 5).result; },
     kStatusUnsuccessful, 0},
    {"last USB status before any error", 0,
     [](Device& d, std::span<uint8_t>) {
         const UsbdStatusReply reply = d.GetLastUsbdStatus();
         EXPECT_EQ(reply.usbdStatus, 0);
         return reply.result;
     },
     kStatusSuccess, 4},
    {"time-out set", 0, [](Device& d, std::span<uint8_t>) { return d.SetTimeout(LUMORA_TIMEOUT_SELECTOR_TRANSFER, 3000); },
     kStatusSuccess, 0},
    {"time-out of an unknown selector", 0, [](Device& d, std::span<uint8_t>) { return d.SetTimeout(2, 10); },
     kStatusSuccess, 0},
    {"device descriptor", 0,
     [](Device& d, std::span<uint8_t>) {
         const DeviceDescriptorReply reply = d.GetDeviceDescriptor();
         // value_or turns a missing descriptor into a default one, so the product check fails
         // instead of reading an empty optional.
         EXPECT_EQ(reply.descriptor.value_or(DeviceDescriptor{}).productId, camera::ProductId);
         return reply.result;
     },
     kStatusSuccess, 18},
    {"configuration descriptor's first 9 bytes", 0,
     [](Device& d, std::span<uint8_t>) { return d.GetConfigDescriptor(9).result; }, kStatusSuccess, 9},
    {"product string", 0,
     [](Device& d, std::span<uint8_t>) {
         // The expected 2 + 2*17 bytes are the two-byte descriptor header plus two bytes for each
         // of the 17 characters of the text.
         const StringReply reply = d.GetStringDescriptor(2, kLanguageEnglishUs);
         EXPECT_EQ(reply.text, "Lumora 58T Camera");
         return reply.result;
     },
     kStatusSuccess, 2 + 2 * 17},
    {"frame number", 0,
     [](Device& d, std::span<uint8_t>) {
         const FrameNumberReply reply = d.GetFrameNumber();
         EXPECT_NE(reply.frameNumber, 0u);
         return reply.result;
     },
     kStatusSuccess, 4},
    {"pipe reset", 0, [](Device& d, std::span<uint8_t>) { return d.ResetPipe(kCommandPipe); }, kStatusSuccess, 0},
    {"pipe reset past the pipe table", 0, [](Device& d, std::span<uint8_t>) { return d.ResetPipe(4); },
     kStatusInvalidParameter, 0},
    {"pipe abort", 0, [](Device& d, std::span<uint8_t>) { return d.AbortPipe(kLoopbackPipe); }, kStatusSuccess, 0},
    {"pipe abort past the pipe table", 0, [](Device& d, std::span<uint8_t>) { return d.AbortPipe(9); },
     kStatusInvalidParameter, 0},
    {"port reset", 0, [](Device& d, std::span<uint8_t>) { return d.ResetPort(); }, kStatusSuccess, 0},
    // Whatever the device did with it.
    {"device feature", 0, [](Device& d, std::span<uint8_t>) { return d.SetDeviceFeature(1, 0); }, kStatusUnsuccessful,
     0},
    {"firmware by the 512-byte code, its tail dropped", 0,
     [](Device& d, std::span<uint8_t>) { return d.FirmwareLoad512(Written(600)); }, kStatusSuccess, 0},
    {"firmware by the 64-byte code at 0x300", 0,
     [](Device& d, std::span<uint8_t>) { return d.FirmwareLoad64(0x300, Written(100)); }, kStatusSuccess, 0},
    {"vendor read of it", 0,
     [](Device& d, std::span<uint8_t>) {
         // Reads 100 bytes of controller memory at 0x300, where the 64-byte load put Written(100).
         const RawReply reply = d.VendorRequest({kRequestControllerMemory, 0, 0x300, 0, 100, 1, 0});
         EXPECT_EQ(reply.data, Written(100));
         return reply.result;
     },
     kStatusSuccess, 100},
    {"vendor write of one byte at 0x100", 0,
     [](Device& d, std::span<uint8_t>) {
         // Writes 0xA5 at 0x100, inside the 512-byte block the first load left, which the control
         // read below expects.
         return d.VendorRequest({kRequestControllerMemory, 0, 0x100, 0, 1, 0, 0xA5}).result;
     },
     kStatusSuccess, 0},
    // The vendor request through the general code: the 512-byte block with the byte written into it,
    // and nothing of the dropped tail.
    {"control request reading memory", 0x202,
     [](Device& d, std::span<uint8_t> b) {
         return d.ControlRequest({1, LUMORA_REQUEST_KIND_VENDOR, LUMORA_RECIPIENT_DEVICE, 0, kRequestControllerMemory,
                                  0, 0, 0},
                                 b);
     },
     kStatusSuccess, 0x202,
     [](std::span<const uint8_t> b, const Result&) {
         // 0x202 is 514 bytes: the 512 loaded with 0xA5 at 0x100, then two zero bytes where bytes
         // 512 and 513 of the 600-byte load would have been.
         std::vector<uint8_t> expected = Written(512);
         expected[0x100] = 0xA5;
         expected.resize(0x202, 0);
         EXPECT_TRUE(std::ranges::equal(b, expected));
     }},
    {"control request of an unknown kind", 16,
     [](Device& d, std::span<uint8_t> b) { return d.ControlRequest({1, 0, 0, 0, kRequestControllerMemory, 0, 0, 0}, b); },
     kStatusInvalidParameter, 0},
    {"pipe write to the command pipe", 0,
     [](Device& d, std::span<uint8_t>) { return d.PipeTransferWrite(kCommandPipe, Written(100)); }, kStatusSuccess,
     100},
    {"pipe read of it from the loopback pipe", 100,
     [](Device& d, std::span<uint8_t> b) { return d.PipeTransferRead(kLoopbackPipe, b); }, kStatusSuccess, 100,
     [](std::span<const uint8_t> b, const Result&) { EXPECT_TRUE(std::ranges::equal(b, Written(100))); }},
    // Each frame read sends the arm and start triggers on the command pipe, which the loopback keeps.
    {"pipe read of a frame", kFrameBytes,
     [](Device& d, std::span<uint8_t> b) { return d.PipeTransferRead(kImagePipeIndex, b); }, kStatusSuccess,
     kFrameBytes, [](std::span<const uint8_t> b, const Result&) { EXPECT_EQ(TestPatternMismatch(b), std::nullopt); }},
    {"split read of a frame", kFrameBytes,
     [](Device& d, std::span<uint8_t> b) { return d.SplitTransferRead(kImagePipeIndex, b); }, kStatusSuccess,
     kFrameBytes, [](std::span<const uint8_t> b, const Result&) { EXPECT_EQ(TestPatternMismatch(b), std::nullopt); }},
    {"split write of three pieces to the command pipe", 0,
     [](Device& d, std::span<uint8_t>) { return d.SplitTransferWrite(kCommandPipe, Written(140000)); },
     kStatusSuccess, 140000},
    // Both frames' triggers, the split write's arm trigger, then its data in order, as far as the
    // loopback holds them.
    {"pipe read of the loopback after it", 1024,
     [](Device& d, std::span<uint8_t> b) { return d.PipeTransferRead(kLoopbackPipe, b); }, kStatusSuccess, 1024,
     [](std::span<const uint8_t> b, const Result&) {
         // Five trigger packets lead the loopback: arm and start for each of the two frame reads,
         // then the split write's arm.
         constexpr uint32_t kTriggers = 5 * camera::TriggerPacketSize;
         for (uint32_t k = 0; k < 5; ++k) {
             // Even slots hold arm and odd slots start: 0 arm, 1 start, 2 arm, 3 start, 4 arm.
             EXPECT_EQ(b[k * camera::TriggerPacketSize], k % 2 == 0 ? camera::TriggerArm : camera::TriggerStart) << k;
         }
         // The rest of the 1024 bytes is the opening of the 140000 written, which a shorter
         // Written reproduces.
         const std::vector<uint8_t> written = Written(1024 - kTriggers);
         EXPECT_TRUE(std::ranges::equal(b.subspan(kTriggers), written));
     }},
    {"split read without a buffer", 0,
     [](Device& d, std::span<uint8_t>) { return d.SplitTransferRead(kImagePipeIndex, {}); }, kStatusSuccess, 0},
    {"pipe read past the pipe table", 16, [](Device& d, std::span<uint8_t> b) { return d.PipeTransferRead(4, b); },
     kStatusInvalidParameter, 0},
    {"pipe read on the isochronous pipe", 16,
     [](Device& d, std::span<uint8_t> b) { return d.PipeTransferRead(kIsoPipe, b); }, kStatusInvalidParameter, 0},
    {"pipe write above the pipe's largest transfer", 0,
     [](Device& d, std::span<uint8_t>) { return d.PipeTransferWrite(kCommandPipe, Written(1025)); },
     kStatusInvalidParameter, 0},
    {"split read on the isochronous pipe", 16,
     [](Device& d, std::span<uint8_t> b) { return d.SplitTransferRead(kIsoPipe, b); }, kStatusInvalidParameter, 0},
    {"one-shot read: two URBs, three rounds each", 48 * 1036,
     [](Device& d, std::span<uint8_t> b) { return d.IsoTransferRead(kSixRounds, b); }, kStatusSuccess, 0,
     [](std::span<const uint8_t> b, const Result&) { ExpectNumberedRun(OneShotPackets(b, kSixRounds), 48, 1024, 8); }},
    {"one-shot write code on the IN pipe reads", 8 * 524,
     [](Device& d, std::span<uint8_t> b) { return d.IsoTransferWrite({kIsoPipe, 512, 8, 8, 1}, b); },
     kStatusSuccess, 0,
     [](std::span<const uint8_t> b, const Result&) {
         ExpectNumberedRun(OneShotPackets(b, {kIsoPipe, 512, 8, 8, 1}), 8, 512, 8);
     }},
    {"one-shot read into a buffer a byte short", 8 * 1036 - 1,
     [](Device& d, std::span<uint8_t> b) { return d.IsoTransferRead(kOneUrb, b); }, kStatusUnsuccessful, 0},
    {"one-shot read of packets that do not fill whole rounds", 12 * 1036,
     [](Device& d, std::span<uint8_t> b) { return d.IsoTransferRead({kIsoPipe, 1024, 12, 8, 2}, b); },
     kStatusInvalidParameter, 0},
    {"one-shot read on the bulk image pipe", 8 * 1036,
     [](Device& d, std::span<uint8_t> b) { return d.IsoTransferRead({kImagePipeIndex, 1024, 8, 8, 1}, b); },
     kStatusInvalidParameter, 0},
    {"stream read without a stream", 64 * 1036,
     [](Device& d, std::span<uint8_t> b) { return d.IsoStreamRead(1024, 64, b); }, kStatusUnsuccessful, 0},
    {"stream start", 0, [](Device& d, std::span<uint8_t>) { return d.IsoStreamStart(kStream); }, kStatusSuccess, 0},
    {"a second start while it runs", 0, [](Device& d, std::span<uint8_t>) { return d.IsoStreamStart(kStream); },
     kStatusDeviceBusy, 0},
    // Whole packets, each with its record right after the payload.
    {"stream read", 64 * 1036, [](Device& d, std::span<uint8_t> b) { return d.IsoStreamRead(1024, 64, b); },
     kStatusSuccess, std::nullopt,
     [](std::span<const uint8_t> b, const Result& r) {
         // A stream read returns only whole packets, so the count is a multiple of 1036; this
         // ASSERT ends only this check lambda.
         ASSERT_EQ(r.bytes % 1036, 0u);
         const size_t packets = r.bytes / 1036;
         // The buffer holds the payloads first, packets*1024 bytes, then their records, which
         // PairIsoPackets pairs with them.
         const IsoPackets read = PairIsoPackets(b.first(packets * 1024), 1024, b.subspan(packets * 1024));
         for (const IsoPacket& packet : read.packets) {
             EXPECT_EQ(packet.status, 0);
             EXPECT_TRUE(IsNumberedPacket(packet.bytes));
         }
     }},
    {"stream read into a buffer a byte long", 64 * 1036 + 1,
     [](Device& d, std::span<uint8_t> b) { return d.IsoStreamRead(1024, 64, b); }, kStatusInvalidParameter, 0},
    {"stream stop", 0, [](Device& d, std::span<uint8_t>) { return d.IsoStreamStop(); }, kStatusSuccess, 0},
};

// A selection, which completes with success whatever it did; the pipe table then has pipes entries.
Call Selection(const char* name, uint8_t alternate, size_t pipes) {
    // The lambda copies alternate and pipes, so the Call outlives this function's arguments.
    return {name, 0,
            [alternate, pipes](Device& d, std::span<uint8_t>) {
                const Result result = d.SelectInterface(0, alternate);
                // value_or gives an empty pipe table when no info comes back, so the size check
                // fails rather than reading an empty optional.
                EXPECT_EQ(d.GetInterfaceInfo().info.value_or(InterfaceInfo{}).pipes.size(), pipes);
                return result;
            },
            kStatusSuccess, 0};
}

// Last, as a selection gives every pipe of the new table the largest transfer the driver asks for.
const std::vector<Call> kSelections = {
    Selection("selection of alternate setting 1", 1, 2),
    Selection("selection of a setting the camera lacks: the table stays", 7, 2),
    Selection("selection of alternate setting 0 again", 0, 4),
};

TEST_F(SimulatedSystemTest, TypedCallsComeBackAsTheDriverAnswers) {
    Start(1);
    ASSERT_EQ(device_.Open(0).status, kStatusSuccess);
    // Runs each row on a fresh TransferBuffer of the row's size, taken from the transport's
    // memory.
    const auto callEach = [this](const std::vector<Call>& calls) {
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            TransferBuffer buffer(transport_, call.bufferSize);
            ASSERT_FALSE(buffer.Empty());
            const Result result = call.call(device_, buffer.Bytes());
            EXPECT_EQ(result.status, call.status) << StatusName(result.status);
            // The name must match the expected status's name. A Win32 error appears only when the
            // call fails, and then it must be the mapping of the expected status.
            EXPECT_EQ(result.Name(), StatusName(call.status));
            EXPECT_EQ(result.win32Error, result.Succeeded() ? 0u : user::Win32ErrorFromStatus(call.status));
            // Rows whose byte count depends on timing leave bytes empty and check the result in
            // their own check.
            if (call.bytes) {
                EXPECT_EQ(result.bytes, *call.bytes);
            }
            if (call.check) {
                call.check(buffer.Bytes(), result);
            }
        }
    };
    // All of kCalls run first; the loop below then waits for the stopped stream to end before
    // kSelections run.
    callEach(kCalls);
    // The stopped stream ends once its URBs are back: reads then find no rings.
    TransferBuffer buffer(transport_, 64 * 1036);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Any status but unsuccessful, success included, keeps the loop polling without a pause,
    // bounded by the 10-second limit.
    while (device_.IsoStreamRead(1024, 64, buffer.Bytes()).status != kStatusUnsuccessful) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the stream did not end";
    }
    callEach(kSelections);
}

// A running stream read through the reader: every packet whole and numbered, each URB's packets in
// order and none twice. (The rings drop whole URBs when the reader falls behind.)
TEST_F(SimulatedSystemTest, StreamReaderDeliversWholeNumberedURBs) {
    Start(1);
    ASSERT_EQ(device_.Open(0).status, kStatusSuccess);
    // The stream uses 256-byte packets, 64 per read, 8 per URB and four URBs; the reader is built
    // with the same packet size and count.
    constexpr uint32_t kPacketsPerUrb = 8;
    ASSERT_EQ(device_.IsoStreamStart({kIsoPipe, 256, 64, kPacketsPerUrb, 4}).status, kStatusSuccess);
    IsoStreamReader reader(device_, 256, 64);
    ASSERT_TRUE(reader.Ready());
    std::set<uint32_t> seen;
    bool stopped = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the stream did not end";
        const IsoStreamReader::Batch batch = reader.Read();
        // Read reports unsuccessful once the stopped stream has ended, which ends the loop.
        if (batch.result.status == kStatusUnsuccessful) {
            break;
        }
        ASSERT_EQ(batch.result.status, kStatusSuccess);
        for (size_t k = 0; k < batch.packets.packets.size(); ++k) {
            const IsoPacket& packet = batch.packets.packets[k];
            ASSERT_EQ(packet.status, 0);
            ASSERT_EQ(packet.length, 256u);
            ASSERT_TRUE(IsNumberedPacket(packet.bytes));
            const uint32_t number = NumberOf(packet.bytes);
            // Whole URBs keep each packet's place in its URB: with 8 per URB, packet 9 of a batch
            // must carry a number such as 17, both 1 past a multiple of 8.
            EXPECT_EQ(number % kPacketsPerUrb, k % kPacketsPerUrb) << "URBs come whole";
            // insert returns false for a number already seen, catching a packet delivered twice.
            EXPECT_TRUE(seen.insert(number).second) << "packet " << number << " twice";
        }
        // After 1024 distinct packets the stream is stopped once. Reading goes on, so packets
        // still in the rings are checked too, until Read reports the end.
        if (seen.size() >= 1024 && !stopped) {
            EXPECT_EQ(device_.IsoStreamStop().status, kStatusSuccess);
            stopped = true;
        }
    }
    // Fails if the stream ended before the reader saw 1024 packets.
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace lumora
