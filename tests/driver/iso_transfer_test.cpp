// The one-shot isochronous transfer: its slot arithmetic, the payload and descriptor areas against the
// camera's numbered packets, packet errors, URBs the bus refuses or aborts, random completion delays, the
// pipe's direction, refused records and each allocation failing in turn.
#include <algorithm>
#include <thread>

#include "tests/driver/iso_test.h"

namespace {

class IsoTransferTest : public IsoTest {
protected:
    // A transfer of the record's packets on the IN pipe into a buffer with spare bytes past both areas.
    user::IoResult Read(const IsoTransferParams& params, Bytes* output, uint32_t spare = 0) {
        return Ask(IOCTL_LUMORA_ISO_TRANSFER_READ, params,
                   params.PacketCount * (params.PacketSize + RecordSize) + spare, output);
    }
};

// Submission r of the transfer carries packets r x P to (r + 1) x P - 1, and the submissions reach the
// pipe in that order, so with the camera's numbering started at 0 packet k is the camera's packet k; each
// descriptor's Offset counts from its own URB.
void ExpectPacketsInPlace(const Bytes& out, const IsoTransferParams& params) {
    const uint32_t size = params.PacketSize;
    const uint32_t count = params.PacketCount;
    for (uint32_t k = 0; k < count; ++k) {
        SCOPED_TRACE(testing::Message() << "packet " << k);
        const uint8_t* packet = out.data() + static_cast<size_t>(k) * size;
        ASSERT_TRUE(IsCameraPacket(packet, size));
        ASSERT_EQ(SequenceOf(packet), k);
        const IsoPacketRecord record = RecordAt(out.data() + static_cast<size_t>(count) * size + k * RecordSize);
        EXPECT_EQ(record.Offset, (k % params.PacketsPerUrb) * size);
        EXPECT_EQ(record.Length, size);
        EXPECT_EQ(record.Status, USBD_STATUS_SUCCESS);
    }
}

TEST_P(IsoTransferTest, EverySlotSubmitsOncePerRoundAndTheAreasFillInPacketOrder) {
    Start();
    struct Case {
        uint32_t packetsPerUrb;
        uint32_t urbs;
        uint32_t rounds;
        uint32_t packetSize;
    };
    for (const Case& c : {Case{8, 2, 1, 64}, Case{8, 3, 3, 1024}, Case{16, 1, 3, 100}}) {
        SCOPED_TRACE(testing::Message() << c.packetsPerUrb << " packets x " << c.urbs << " URBs x " << c.rounds
                                        << " rounds of " << c.packetSize << " bytes");
        urbsBefore_ = UrbsAt(pdo_).size();
        WithCamera([](camera::Camera& camera) { camera.isoSequence = 0; });
        const IsoTransferParams params = {IsoInPipe, c.packetSize, c.packetsPerUrb * c.urbs * c.rounds,
                                          c.packetsPerUrb, c.urbs};
        Bytes out;
        user::IoResult result = Read(params, &out, 5);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);

        std::vector<usb::SubmittedUrb> sent = IsoSent();
        ASSERT_EQ(sent.size(), c.urbs * c.rounds);
        for (const usb::SubmittedUrb& urb : sent) {
            EXPECT_EQ(urb.endpoint, camera::IsoInEndpoint);
            EXPECT_EQ(urb.headerLength, 152 + 12 * c.packetsPerUrb);
            EXPECT_EQ(urb.transferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK |
                                             USBD_START_ISO_TRANSFER_ASAP);
            EXPECT_EQ(urb.requestedLength, c.packetsPerUrb * c.packetSize);
            EXPECT_EQ(urb.usbdStatus, USBD_STATUS_SUCCESS);
        }
        ExpectPacketsInPlace(out, params);
        EXPECT_TRUE(std::all_of(out.end() - 5, out.end(), [](uint8_t b) { return b == 0xEE; }))
            << "bytes past both areas are not touched";
    }
}

// The camera fails every third packet it numbers: those packets carry the error and no bytes, the others
// their data, and the transfer goes on to its end.
TEST_P(IsoTransferTest, PacketErrorsShowInTheirDescriptors) {
    Start();
    WithCamera([](camera::Camera& camera) { camera.faults.isoFailEvery = 3; });
    const IsoTransferParams params = {IsoInPipe, 256, 8 * 2 * 2, 8, 2};
    Bytes out;
    ASSERT_EQ(Read(params, &out).status, STATUS_SUCCESS);
    ASSERT_EQ(IsoSent().size(), 4u);
    const uint8_t* records = out.data() + params.PacketCount * params.PacketSize;
    for (uint32_t first = 0; first < params.PacketCount; first += params.PacketsPerUrb) {
        // Packet 0 or 1 of each URB is good; it tells the number of the URB's first packet.
        const uint32_t good = RecordAt(records + first * RecordSize).Status == USBD_STATUS_SUCCESS ? first : first + 1;
        const uint32_t base = SequenceOf(out.data() + good * params.PacketSize) - (good - first);
        for (uint32_t k = first; k < first + params.PacketsPerUrb; ++k) {
            SCOPED_TRACE(testing::Message() << "packet " << k << ", camera packet " << base + (k - first));
            const IsoPacketRecord record = RecordAt(records + k * RecordSize);
            if ((base + (k - first) + 1) % 3 == 0) {
                EXPECT_EQ(record.Status, USBD_STATUS_ISO_TD_ERROR);
                EXPECT_EQ(record.Length, 0u);
            } else {
                EXPECT_EQ(record.Status, USBD_STATUS_SUCCESS);
                EXPECT_EQ(record.Length, params.PacketSize);
                EXPECT_TRUE(IsCameraPacket(out.data() + k * params.PacketSize, params.PacketSize));
                EXPECT_EQ(SequenceOf(out.data() + k * params.PacketSize), base + (k - first));
            }
        }
    }
}

// Packets the stack never transferred: no bytes, not accessed, and the caller's bytes left in their place.
void ExpectNotTransferred(const Bytes& out, const IsoTransferParams& params, uint32_t first, uint32_t count) {
    const uint32_t size = params.PacketSize;
    const uint8_t* records = out.data() + static_cast<size_t>(params.PacketCount) * size;
    for (uint32_t k = first; k < first + count; ++k) {
        const IsoPacketRecord record = RecordAt(records + k * RecordSize);
        ASSERT_EQ(record.Offset, (k % params.PacketsPerUrb) * size) << "packet " << k;
        ASSERT_EQ(record.Length, 0u) << "packet " << k;
        ASSERT_EQ(record.Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) << "packet " << k;
        const auto packet = out.begin() + static_cast<ptrdiff_t>(k) * size;
        ASSERT_TRUE(std::all_of(packet, packet + size, [](uint8_t b) { return b == 0xEE; })) << "packet " << k;
    }
}

// The camera's packets from number `sequence` on, one after another, each intact and reported whole.
void ExpectCameraPackets(const Bytes& out, const IsoTransferParams& params, uint32_t first, uint32_t count,
                         uint32_t sequence) {
    const uint32_t size = params.PacketSize;
    const uint8_t* records = out.data() + static_cast<size_t>(params.PacketCount) * size;
    for (uint32_t k = first; k < first + count; ++k) {
        const uint8_t* packet = out.data() + static_cast<size_t>(k) * size;
        ASSERT_EQ(SequenceOf(packet), sequence + (k - first)) << "packet " << k;
        ASSERT_TRUE(IsCameraPacket(packet, size)) << "packet " << k;
        const IsoPacketRecord record = RecordAt(records + k * RecordSize);
        ASSERT_EQ(record.Offset, (k % params.PacketsPerUrb) * size) << "packet " << k;
        ASSERT_EQ(record.Length, size) << "packet " << k;
        ASSERT_EQ(record.Status, USBD_STATUS_SUCCESS) << "packet " << k;
    }
}

// Completions held back at random and handed to both bus threads in any order: the areas still fill in
// packet order.
TEST_P(IsoTransferTest, UnderRandomCompletionDelaysTheAreasStillFillInPacketOrder) {
    bus_.faults.maxDelayMicroseconds = 300;
    bus_.faults.shuffle = true;
    Start();
    const IsoTransferParams params = {IsoInPipe, 256, 8 * 4 * 5, 8, 4};
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        WithCamera([](camera::Camera& camera) { camera.isoSequence = 0; });
        urbsBefore_ = UrbsAt(pdo_).size();
        Bytes out;
        EXPECT_EQ(Read(params, &out).status, STATUS_SUCCESS);
        EXPECT_EQ(IsoSent().size(), 4u * 5);
        ExpectPacketsInPlace(out, params);
    }
}

// On the paced bus with its clock held, the first URB is stopped halfway through its frames and the second
// waits behind it when the application aborts the pipe. Both come back cancelled, the first with the
// packets it had moved; the transfer then goes on with its next submissions and ends.
TEST_P(IsoTransferTest, AnAbortReachesRunningAndQueuedURBsAndTheTransferGoesOn) {
    bus_.paced = true;
    Start();
    usb::SetFrameNumber(pdo_, 100, true);
    const IsoTransferParams params = {IsoInPipe, 64, 16 * 2 * 2, 16, 2};
    Bytes out;
    user::IoResult result{};
    std::thread transfer([&] { result = Read(params, &out); });
    // Once scheduled, slot 0's URB takes frames 101 and 102, slot 1's frames 103 and 104.
    EXPECT_TRUE(WaitFor([&] { return IsoSent().size() == 2; }));
    usb::Settle(pdo_);
    usb::SetFrameNumber(pdo_, 102, true);
    EXPECT_TRUE(WaitFor([&] { return CameraSequence() == 8; }));
    const uint32_t pipe = IsoInPipe;
    EXPECT_EQ(user::DeviceIoControl(handle_, IOCTL_LUMORA_ABORT_PIPE, &pipe, sizeof(pipe), nullptr, 0).status,
              STATUS_SUCCESS);
    usb::SetFrameNumber(pdo_, 102, false);
    transfer.join();
    EXPECT_EQ(result.status, STATUS_SUCCESS);

    std::vector<usb::SubmittedUrb> sent = IsoSent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].usbdStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(sent[0].actualLength, 8u * 64);
    EXPECT_EQ(sent[1].usbdStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(sent[1].actualLength, 0u);
    ExpectCameraPackets(out, params, 0, 8, 0);
    ExpectNotTransferred(out, params, 8, 24);
    // The two resubmissions carry camera packets 8 to 39, in whichever order the cancelled slots sent them.
    const uint32_t third = SequenceOf(out.data() + 32 * 64);
    EXPECT_TRUE(third == 8 || third == 24) << third;
    ExpectCameraPackets(out, params, 32, 16, third);
    ExpectCameraPackets(out, params, 48, 16, third == 8 ? 24 : 8);
}

// Every submission but the last two fails before it reaches the camera; inline, the first completes
// inside the IofCallDriver of the transfer's own thread. The stack leaves their packet descriptors as the
// driver built them, which tell the caller that nothing moved, and the transfer goes on to its last two.
TEST_P(IsoTransferTest, SubmissionsFailedAtOnceShowNothingMovedAndTheTransferGoesOn) {
    Start();
    constexpr uint32_t Failing = 24;
    for (uint32_t i = 0; i < Failing; ++i) {
        usb::FailUrb(pdo_, URB_FUNCTION_ISOCH_TRANSFER, 1, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL);
    }
    const IsoTransferParams params = {IsoInPipe, 64, (Failing + 2) * 8, 8, 1};
    Bytes out;
    EXPECT_EQ(Read(params, &out).status, STATUS_SUCCESS);
    EXPECT_EQ(IsoSent().size(), Failing + 2);
    ExpectNotTransferred(out, params, 0, Failing * 8);
    ExpectCameraPackets(out, params, Failing * 8, 16, 0);
}

// The stack takes whole frames of eight packets and at most 1024 packets a URB. Whatever it refuses,
// every slot still makes all its submissions and the transfer ends.
TEST_P(IsoTransferTest, URBsTheBusRefusesStillEndTheTransfer) {
    Start();
    struct Case {
        uint32_t packetsPerUrb;
        uint32_t urbs;
    };
    // 5448 packets make the longest URB whose length fits 16 bits.
    for (const Case& c : {Case{4, 2}, Case{1032, 1}, Case{5448, 1}}) {
        SCOPED_TRACE(testing::Message() << c.packetsPerUrb << " packets a URB");
        urbsBefore_ = UrbsAt(pdo_).size();
        const IsoTransferParams params = {IsoInPipe, 1, c.packetsPerUrb * c.urbs * 3, c.packetsPerUrb, c.urbs};
        EXPECT_EQ(Read(params, nullptr).status, STATUS_SUCCESS);
        std::vector<usb::SubmittedUrb> sent = IsoSent();
        EXPECT_EQ(sent.size(), c.urbs * 3);
        for (const usb::SubmittedUrb& urb : sent) {
            EXPECT_EQ(urb.usbdStatus, USBD_STATUS_INVALID_PARAMETER);
        }
    }
    EXPECT_EQ(CameraSequence(), 0u);
}

// The pipe's endpoint decides the direction, whichever of the two codes is used.
TEST_P(IsoTransferTest, ThePipeNotTheCodeDecidesTheDirection) {
    Start();
    ASSERT_EQ(SelectAlternate(2), STATUS_SUCCESS);
    urbsBefore_ = UrbsAt(pdo_).size();
    const IsoTransferParams out = {IsoOutPipe, 512, 16, 8, 2};
    EXPECT_EQ(Ask(IOCTL_LUMORA_ISO_TRANSFER_READ, out, 16 * (512 + RecordSize)).status, STATUS_SUCCESS);
    uint64_t taken = 0;
    WithCamera([&](camera::Camera& camera) { taken = camera.isoOutBytes; });
    EXPECT_EQ(taken, 16u * 512);
    const IsoTransferParams in = {IsoInPipe, 512, 16, 8, 2};
    EXPECT_EQ(Ask(IOCTL_LUMORA_ISO_TRANSFER_WRITE, in, 16 * (512 + RecordSize)).status, STATUS_SUCCESS);

    std::vector<usb::SubmittedUrb> sent = IsoSent();
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < sent.size(); ++i) {
        const bool isIn = i >= 2;
        EXPECT_EQ(sent[i].endpoint, isIn ? camera::IsoInEndpoint : camera::IsoOutEndpoint);
        EXPECT_EQ(sent[i].transferFlags, isIn ? 7u : 6u);
        EXPECT_EQ(sent[i].usbdStatus, USBD_STATUS_SUCCESS);
    }
}

// Refused before anything is allocated or sent, and the caller's buffer is left as it was.
TEST_P(IsoTransferTest, RecordsThatCannotBeServedAreRefusedAndSendNothing) {
    Start();
    struct Case {
        const char* name;
        IsoTransferParams params;
        uint32_t outputLength;  // 0: exactly both areas
        NTSTATUS status;
        uint32_t inputLength = sizeof(IsoTransferParams);
    };
    const Case cases[] = {
        {"a pipe index past the table", {4, 64, 8, 8, 1}, 0, STATUS_INVALID_PARAMETER},
        {"a bulk pipe", {2, 64, 8, 8, 1}, 0, STATUS_INVALID_PARAMETER},
        {"no bytes a packet", {IsoInPipe, 0, 8, 8, 1}, 64, STATUS_INVALID_PARAMETER},
        {"no packets", {IsoInPipe, 64, 0, 8, 1}, 64, STATUS_INVALID_PARAMETER},
        {"no packets a URB", {IsoInPipe, 64, 8, 0, 1}, 0, STATUS_INVALID_PARAMETER},
        {"no URBs", {IsoInPipe, 64, 8, 8, 0}, 0, STATUS_INVALID_PARAMETER},
        {"a URB too long for its 16-bit length", {IsoInPipe, 1, 5449, 5449, 1}, 0, STATUS_INVALID_PARAMETER},
        {"URBs x packets beyond 32 bits", {IsoInPipe, 1, 8, 2, 0x80000000u}, 64, STATUS_INVALID_PARAMETER},
        {"all slots' bytes beyond 32 bits", {IsoInPipe, 0x100000, 8, 8, 512}, 64, STATUS_INVALID_PARAMETER},
        {"both areas beyond 32 bits", {IsoInPipe, 0x10000, 0x10000, 8, 1}, 64, STATUS_INVALID_PARAMETER},
        // Products that wrap to nothing in 64 bits.
        {"all slots' bytes of 2^64", {IsoInPipe, 0x80000000u, 1, 4096, 0x200000}, 64, STATUS_INVALID_PARAMETER},
        {"both areas of 2^64 and more", {IsoInPipe, 0xFFFFFFF6u, 0xFFFFFFFFu, 1, 1}, 64, STATUS_INVALID_PARAMETER},
        {"packets not a multiple of a round", {IsoInPipe, 64, 12, 8, 1}, 0, STATUS_INVALID_PARAMETER},
        {"a buffer one byte short", {IsoInPipe, 64, 16, 8, 2}, 16 * (64 + RecordSize) - 1, STATUS_UNSUCCESSFUL},
        {"a record one byte short", {IsoInPipe, 64, 16, 8, 2}, 0, STATUS_INVALID_PARAMETER, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t length =
            c.outputLength != 0 ? c.outputLength : c.params.PacketCount * (c.params.PacketSize + RecordSize);
        Bytes out;
        user::IoResult result = Ask(IOCTL_LUMORA_ISO_TRANSFER_READ, c.params, length, &out, c.inputLength);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytesReturned, 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    }
    EXPECT_TRUE(IsoSent().empty());
}

// Each pool block and IRP the transfer takes fails in turn: the transfer answers STATUS_NO_MEMORY,
// sends nothing and leaves nothing allocated; then it works.
TEST_P(IsoTransferTest, EachAllocationFailingInTurnLeavesNothingBehind) {
    Start();
    const IsoTransferParams params = {IsoInPipe, 64, 24, 8, 3};
    EachAllocationFailing([&] { return Read(params, nullptr).status; },
                          [&](NTSTATUS status, bool failed) {
                              EXPECT_EQ(status, failed ? STATUS_NO_MEMORY : STATUS_SUCCESS);
                              EXPECT_EQ(IsoSent().size(), failed ? 0u : 3u);
                          });
}

INSTANTIATE_FOR_BOTH_COMPLETIONS(IsoTransferTest);

}  // namespace
