// Continuous streaming: start, reads while the stream runs, drops when the reader is slow, stop, a
// failed slot, unplug, removal and interface selection while streaming, refused records, each allocation
// of the start failing in turn, and readers racing each other and the stream's end.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "tests/driver/iso_test.h"

namespace {

// What stream reads delivered, checked as it comes. Reads ask for whole URBs, so a read takes whole URBs
// of payload: each packet intact, each URB consecutive camera packets from a multiple of its packet
// count (a dropped URB goes whole), no packet twice. Right after the payload come the descriptors, at
// most one per packet read, in whole URBs, each as the stack filled it.
struct Delivered {
    uint32_t packetSize;
    uint32_t packetsPerUrb;
    std::set<uint32_t> sequences;
    uint64_t records = 0;

    void Take(const Bytes& out, uint32_t bytes) {
        const uint32_t urbBytes = packetSize * packetsPerUrb;
        // The payload ends with its last URB of camera packets: a descriptor never passes for one.
        uint32_t payload = 0;
        while (payload + urbBytes <= bytes && IsCameraPacket(out.data() + payload, packetSize)) {
            payload += urbBytes;
        }
        for (uint32_t urb = 0; urb < payload; urb += urbBytes) {
            const uint32_t first = SequenceOf(out.data() + urb);
            EXPECT_EQ(first % packetsPerUrb, 0u);
            for (uint32_t j = 0; j < packetsPerUrb; ++j) {
                const uint8_t* packet = out.data() + urb + j * packetSize;
                EXPECT_TRUE(IsCameraPacket(packet, packetSize));
                EXPECT_EQ(SequenceOf(packet), first + j);
                EXPECT_TRUE(sequences.insert(SequenceOf(packet)).second) << "packet " << SequenceOf(packet) << " twice";
            }
        }
        const uint32_t descriptors = bytes - payload;
        ASSERT_EQ(descriptors % (RecordSize * packetsPerUrb), 0u) << "read " << bytes << " bytes";
        ASSERT_LE(descriptors / RecordSize, payload / packetSize);
        for (uint32_t i = 0; i < descriptors / RecordSize; ++i) {
            const IsoPacketRecord record = RecordAt(out.data() + payload + i * RecordSize);
            EXPECT_EQ(record.Offset, (i % packetsPerUrb) * packetSize);
            EXPECT_EQ(record.Length, packetSize);
            EXPECT_EQ(record.Status, USBD_STATUS_SUCCESS);
        }
        records += descriptors / RecordSize;
    }
};

class IsoStreamTest : public IsoTest {
protected:
    NTSTATUS StartStream(const IsoTransferParams& params) {
        return Ask(IOCTL_LUMORA_ISO_STREAM_START, params, 0).status;
    }
    NTSTATUS Stop() {
        return user::DeviceIoControl(handle_, IOCTL_LUMORA_ISO_STREAM_STOP, nullptr, 0, nullptr, 0).status;
    }
    user::IoResult Read(uint32_t packets, uint32_t packetSize, Bytes* out = nullptr) {
        return Ask(IOCTL_LUMORA_ISO_STREAM_READ, {0, packetSize, packets, 0, 0}, packets * (packetSize + RecordSize),
                   out);
    }
    // Reads until the stream has ended, checking what still comes unless delivered is none.
    bool ReadUntilEnded(Delivered* delivered, uint32_t packets) {
        Bytes out;
        return WaitFor([&] {
            user::IoResult result = Read(packets, delivered != nullptr ? delivered->packetSize : 64, &out);
            if (result.status == STATUS_SUCCESS && delivered != nullptr) {
                delivered->Take(out, result.bytesReturned);
            }
            return result.status == STATUS_UNSUCCESSFUL;
        });
    }
    // Released: no stream claimed, no ring published, and the gate back to the device's own count.
    bool StreamGone() {
        DeviceExtension* extension = ExtensionOf(device_);
        return ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&extension->IsoActiveStream)) == nullptr &&
               ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&extension->IsoDataRing)) == nullptr &&
               ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&extension->IsoDescriptorRing)) == nullptr &&
               ReadNoFence(&extension->OutstandingIo) == 1;
    }
    // The stream ends while a reader keeps reading (and checking, unless delivered is none), and is then
    // released.
    void ExpectEnd(Delivered* delivered, uint32_t packets = 16) {
        EXPECT_TRUE(ReadUntilEnded(delivered, packets));
        EXPECT_TRUE(WaitFor([&] { return StreamGone(); }));
    }
    bool CameraReaches(uint32_t sequence) {
        return WaitFor([&] { return CameraSequence() >= sequence; });
    }
};

TEST_P(IsoStreamTest, WithoutAStreamReadsAreUnsuccessfulAndAnEarlierStopChangesNothing) {
    Start();
    user::IoResult result = Read(8, 64);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_EQ(Stop(), STATUS_SUCCESS);

    ASSERT_EQ(StartStream({IsoInPipe, 64, 64, 8, 2}), STATUS_SUCCESS);
    ASSERT_TRUE(CameraReaches(512));
    Delivered delivered{64, 8};
    Bytes out;
    result = Read(64, 64, &out);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    delivered.Take(out, result.bytesReturned);
    EXPECT_FALSE(delivered.sequences.empty());
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    ExpectEnd(&delivered, 64);
}

TEST_P(IsoStreamTest, ReadsWhileRunningDeliverWholePacketsThenTheirDescriptors) {
    Start();
    ASSERT_EQ(StartStream({IsoInPipe, 256, 64, 8, 3}), STATUS_SUCCESS);
    Delivered delivered{256, 8};
    Bytes out;
    EXPECT_TRUE(WaitFor([&] {
        user::IoResult result = Read(32, 256, &out);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        delivered.Take(out, result.bytesReturned);
        return delivered.sequences.size() >= 512 || HasFailure();
    }));
    EXPECT_GT(delivered.records, 0u);
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    ExpectEnd(&delivered, 32);
    EXPECT_EQ(IsoSent().back().usbdStatus, USBD_STATUS_SUCCESS);
}

// Unread, the rings fill and the URBs after that are dropped whole; the stream goes on meanwhile.
TEST_P(IsoStreamTest, ASlowReaderLosesWholeURBsWhileTheStreamGoesOn) {
    Start();
    ASSERT_EQ(StartStream({IsoInPipe, 128, 32, 8, 2}), STATUS_SUCCESS);
    Delivered delivered{128, 8};
    Bytes out;
    uint32_t lastOfFirst = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(CameraReaches(CameraSequence() + 32 * 20));
        user::IoResult result = Read(32, 128, &out);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        // Full rings: the whole payload ring is read.
        ASSERT_GE(result.bytesReturned, 32u * 128);
        delivered.Take(out, result.bytesReturned);
        if (round == 0) {
            lastOfFirst = *delivered.sequences.rbegin();
        }
    }
    ASSERT_EQ(delivered.sequences.size(), 64u);
    EXPECT_GT(*delivered.sequences.upper_bound(lastOfFirst), lastOfFirst + 8) << "URBs were dropped in between";
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    ExpectEnd(&delivered, 32);
}

TEST_P(IsoStreamTest, ReadsBeyondTheRingsOrRingsBelowAURBTakeNothing) {
    Start();
    struct Case {
        const char* name;
        uint32_t ringPackets;
        uint32_t readPackets;
    };
    for (const Case& c : {Case{"a read for more packets than the rings hold", 16, 24},
                          Case{"rings of fewer packets than a URB", 4, 4}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartStream({IsoInPipe, 64, c.ringPackets, 8, 2}), STATUS_SUCCESS);
        ASSERT_TRUE(CameraReaches(CameraSequence() + 64));
        user::IoResult result = Read(c.readPackets, 64);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
        EXPECT_EQ(Stop(), STATUS_SUCCESS);
        Delivered delivered{64, 8};
        ExpectEnd(&delivered, c.ringPackets);
    }
}

// A reader keeps reading while the stream is stopped: it sees what the slots' last completions still
// pushed, then STATUS_UNSUCCESSFUL, and never a released ring. A start while the stream runs is refused;
// once it has ended, a start clears the stop and streams again.
TEST_P(IsoStreamTest, AStopEndsTheStreamUnderAReaderAndANewStartStreamsAgain) {
    Start();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        ASSERT_EQ(StartStream({IsoInPipe, 64, 64, 8, 4}), STATUS_SUCCESS);
        EXPECT_EQ(StartStream({IsoInPipe, 64, 64, 8, 4}), STATUS_DEVICE_BUSY);
        Delivered delivered{64, 8};
        std::atomic<bool> ended{false};
        std::thread reader([&] { ended = ReadUntilEnded(&delivered, 16); });
        ASSERT_TRUE(CameraReaches(CameraSequence() + 256));
        EXPECT_EQ(Stop(), STATUS_SUCCESS);
        reader.join();
        EXPECT_TRUE(ended.load());
        EXPECT_TRUE(WaitFor([&] { return StreamGone(); }));
    }
}

// A failed completion ends its own slot: with one slot the stream ends, with two it goes on. The failed
// URB's payload, pushed like any other, is not the camera's: the reads' contents go unchecked here.
TEST_P(IsoStreamTest, AFailedCompletionEndsItsSlotOnly) {
    Start();
    for (uint32_t urbs : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << urbs << " slots");
        usb::FailUrb(pdo_, URB_FUNCTION_ISOCH_TRANSFER, 1, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL);
        ASSERT_EQ(StartStream({IsoInPipe, 64, 64, 8, urbs}), STATUS_SUCCESS);
        if (urbs == 2) {
            EXPECT_TRUE(CameraReaches(CameraSequence() + 512));
            EXPECT_EQ(Stop(), STATUS_SUCCESS);
        }
        ExpectEnd(nullptr);
    }
}

TEST_P(IsoStreamTest, UnpluggingTheCameraEndsTheStream) {
    Start();
    ASSERT_EQ(StartStream({IsoInPipe, 64, 64, 8, 3}), STATUS_SUCCESS);
    ASSERT_TRUE(CameraReaches(256));
    usb::Unplug(pdo_);
    Delivered delivered{64, 8};
    ExpectEnd(&delivered);
    EXPECT_EQ(IsoSent().back().usbdStatus, USBD_STATUS_DEVICE_GONE);
}

// The stream's requests are not the gate's, but the stream holds the gate until it has ended: removal
// ends it and takes the device apart only afterwards, while a reader keeps asking.
TEST_P(IsoStreamTest, RemovalWhileStreamingEndsTheStreamBeforeTheDeviceGoes) {
    Start();
    ASSERT_EQ(StartStream({IsoInPipe, 64, 64, 8, 3}), STATUS_SUCCESS);
    ASSERT_TRUE(CameraReaches(256));
    std::thread reader([&] {
        for (;;) {
            user::IoResult result = Read(16, 64);
            if (result.status != STATUS_SUCCESS && result.status != STATUS_UNSUCCESSFUL) {
                EXPECT_EQ(result.status, STATUS_DELETE_PENDING);
                return;
            }
        }
    });
    Remove(pdo_);
    reader.join();
    EXPECT_FALSE(pnp::Exists(pdo_));
    EXPECT_EQ(driver_->DeviceObject, nullptr);
}

// A selection closes the stream's pipe and frees the pipe table the start read it from: the stream
// ends on its own copy of the handle. The new table's pipe then streams.
TEST_P(IsoStreamTest, SelectingAnInterfaceWhileStreamingEndsTheStream) {
    Start();
    ASSERT_EQ(StartStream({IsoInPipe, 64, 64, 8, 3}), STATUS_SUCCESS);
    ASSERT_TRUE(CameraReaches(256));
    ASSERT_EQ(SelectAlternate(1), STATUS_SUCCESS);
    Delivered delivered{64, 8};
    ExpectEnd(&delivered);
    // Closing the pipe cancels what it holds; a slot between two submissions then meets a stale handle.
    const USBD_STATUS last = IsoSent().back().usbdStatus;
    EXPECT_TRUE(last == USBD_STATUS_CANCELED || last == USBD_STATUS_INVALID_PIPE_HANDLE) << std::hex << last;
    // Alternate 1 has two pipes.
    EXPECT_EQ(StartStream({IsoInPipe, 64, 64, 8, 3}), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(SelectAlternate(2), STATUS_SUCCESS);
    const uint32_t before = CameraSequence();
    ASSERT_EQ(StartStream({IsoInPipe, 64, 64, 8, 3}), STATUS_SUCCESS);
    EXPECT_TRUE(CameraReaches(before + 256));
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    ExpectEnd(&delivered);
}

// Refused before anything is allocated, published or sent.
TEST_P(IsoStreamTest, RecordsThatCannotBeServedAreRefused) {
    Start();
    struct Case {
        const char* name;
        uint32_t code;
        IsoTransferParams params;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"start on a bulk pipe", IOCTL_LUMORA_ISO_STREAM_START, {2, 64, 64, 8, 2}, STATUS_INVALID_PARAMETER},
        {"start past the table", IOCTL_LUMORA_ISO_STREAM_START, {4, 64, 64, 8, 2}, STATUS_INVALID_PARAMETER},
        {"start with no bytes a packet", IOCTL_LUMORA_ISO_STREAM_START, {IsoInPipe, 0, 64, 8, 2}, STATUS_INVALID_PARAMETER},
        {"start with rings of no packets", IOCTL_LUMORA_ISO_STREAM_START, {IsoInPipe, 64, 0, 8, 2}, STATUS_INVALID_PARAMETER},
        {"start with no packets a URB", IOCTL_LUMORA_ISO_STREAM_START, {IsoInPipe, 64, 64, 0, 2}, STATUS_INVALID_PARAMETER},
        {"start with no URBs", IOCTL_LUMORA_ISO_STREAM_START, {IsoInPipe, 64, 64, 8, 0}, STATUS_INVALID_PARAMETER},
        {"start with URBs too long", IOCTL_LUMORA_ISO_STREAM_START, {IsoInPipe, 1, 64, 5449, 1}, STATUS_INVALID_PARAMETER},
        {"start with a payload beyond 32 bits", IOCTL_LUMORA_ISO_STREAM_START, {IsoInPipe, 0x100000, 64, 8, 512}, STATUS_INVALID_PARAMETER},
        {"start with rings beyond 32 bits", IOCTL_LUMORA_ISO_STREAM_START, {IsoInPipe, 0x10000, 0x10000, 8, 1}, STATUS_INVALID_PARAMETER},
        {"start with a payload of 2^64", IOCTL_LUMORA_ISO_STREAM_START, {IsoInPipe, 0x80000000u, 1, 4096, 0x200000}, STATUS_INVALID_PARAMETER},
        {"read of empty packets", IOCTL_LUMORA_ISO_STREAM_READ, {0, 0, 8, 0, 0}, STATUS_INVALID_PARAMETER},
        {"read of no packets", IOCTL_LUMORA_ISO_STREAM_READ, {0, 64, 0, 0, 0}, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t output =
            c.code == IOCTL_LUMORA_ISO_STREAM_READ ? c.params.PacketCount * (c.params.PacketSize + RecordSize) : 0;
        user::IoResult result = Ask(c.code, c.params, output);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytesReturned, 0u);
        EXPECT_TRUE(StreamGone());
    }
    EXPECT_TRUE(IsoSent().empty());
}

TEST_P(IsoStreamTest, EachAllocationOfTheStartFailingInTurnLeavesNothingBehind) {
    Start();
    EachAllocationFailing([&] { return StartStream({IsoInPipe, 64, 64, 8, 3}); },
                          [&](NTSTATUS status, bool failed) {
                              if (failed) {
                                  EXPECT_EQ(status, STATUS_NO_MEMORY);
                                  EXPECT_TRUE(StreamGone());
                                  EXPECT_TRUE(IsoSent().empty());
                                  return;
                              }
                              EXPECT_EQ(status, STATUS_SUCCESS);
                              EXPECT_EQ(Stop(), STATUS_SUCCESS);
                              ExpectEnd(nullptr);
                          });
}

// Two readers at once take turns: neither ever gets a torn packet or one the other got.
TEST_P(IsoStreamTest, TwoReadersTakeTurnsAndNeverShareAPacket) {
    Start();
    ASSERT_EQ(StartStream({IsoInPipe, 64, 128, 8, 3}), STATUS_SUCCESS);
    Delivered delivered[2] = {{64, 8}, {64, 8}};
    auto read = [&](Delivered* mine) {
        Bytes out;
        for (int i = 0; i < 300; ++i) {
            user::IoResult result = Read(16, 64, &out);
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            mine->Take(out, result.bytesReturned);
        }
    };
    std::thread first(read, &delivered[0]);
    std::thread second(read, &delivered[1]);
    first.join();
    second.join();
    for (uint32_t sequence : delivered[0].sequences) {
        EXPECT_EQ(delivered[1].sequences.count(sequence), 0u) << "packet " << sequence << " read twice";
    }
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    ExpectEnd(&delivered[0]);
}

INSTANTIATE_FOR_BOTH_COMPLETIONS(IsoStreamTest);

}  // namespace
