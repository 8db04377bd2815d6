// Split transfers as an application sends them: the chunks and triggers on the wire, the image byte for
// byte, short and failed chunks, the pipe reset and port recovery after a failed hand-down, time-outs,
// a second transfer on a busy device, unplug and removal mid-transfer, allocation failures, and time-outs
// racing chunk completions.
#include <algorithm>
#include <atomic>
#include <thread>

#include "driver/core/usb_submit.h"
#include "tests/driver/bulk_fixture.h"

namespace {

using SplitTransferTest = BulkTest;

constexpr uint32_t Read = IOCTL_LUMORA_SPLIT_TRANSFER_READ;
constexpr uint32_t Write = IOCTL_LUMORA_SPLIT_TRANSFER_WRITE;
constexpr uint32_t Chunk = 0x10000;

// The chunk URBs a transfer of length bytes hands down, in order, on endpoint with flags.
void ExpectChunks(const std::vector<usb::SubmittedUrb>& urbs, uint32_t length, UCHAR endpoint, ULONG flags) {
    const uint32_t chunks = (length + Chunk - 1) / Chunk;
    ASSERT_EQ(urbs.size(), chunks);
    for (uint32_t k = 0; k < chunks; ++k) {
        SCOPED_TRACE(testing::Message() << "chunk " << k);
        EXPECT_EQ(urbs[k].function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        EXPECT_EQ(urbs[k].headerLength, 128);
        EXPECT_EQ(urbs[k].endpoint, endpoint);
        EXPECT_EQ(urbs[k].transferFlags, flags);
        EXPECT_EQ(urbs[k].requestedLength, std::min(Chunk, length - k * Chunk));
    }
}

// The middle of what was sent: everything between the two trigger URBs, which must frame it.
std::vector<usb::SubmittedUrb> BetweenTriggers(const std::vector<usb::SubmittedUrb>& sent) {
    EXPECT_GE(sent.size(), 2u);
    if (sent.size() < 2) {
        return {};
    }
    EXPECT_TRUE(IsTriggerUrb(sent.front()));
    EXPECT_TRUE(IsTriggerUrb(sent.back()));
    return std::vector<usb::SubmittedUrb>(sent.begin() + 1, sent.end() - 1);
}

// An image read of each size: 64 KiB chunks, the last one shorter, handed down between arm and start,
// and the frame byte for byte at the chunks' offsets. The direction is the pipe's, whichever code.
TEST_P(SplitTransferTest, EachSizeGoesDownAsChunksBetweenArmAndStart) {
    Start();
    const uint32_t sizes[] = {1, 512, Chunk - 1, Chunk, Chunk + 1, 3 * Chunk, DefaultFrameSize};
    for (uint32_t length : sizes) {
        SCOPED_TRACE(testing::Message() << length << " bytes");
        IdleImagePipe();
        Bytes buffer(length, 0xEE);
        user::IoResult result = Transfer(length % 2 != 0 ? Write : Read, 2, buffer);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, length);
        ExpectChunks(BetweenTriggers(Sent()), length, camera::ImageEndpoint, 3);
        EXPECT_EQ(CommandBytes(), TriggerPair());
        EXPECT_EQ(FirstPatternMismatch(buffer.data(), length, FrameNumber()), -1);
    }
    // An empty buffer: nothing to move, nothing sent, not even a trigger.
    Bytes empty;
    user::IoResult result = Transfer(Read, 2, empty);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(CommandBytes().empty());
}

// Frames of 4 and 64 MiB arrive whole: far past the pipe's largest single transfer, which a split
// transfer does not look at.
TEST_P(SplitTransferTest, LargeFramesArriveWhole) {
    for (uint32_t side : {2048u, 8192u}) {
        SCOPED_TRACE(testing::Message() << side << " x " << side);
        model_.frameWidth = side;
        model_.frameHeight = side;
        Start();
        const uint32_t length = side * side;
        Bytes buffer(length, 0xEE);
        user::IoResult result = Transfer(Read, 2, buffer);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, length);
        ExpectChunks(BetweenTriggers(Sent()), length, camera::ImageEndpoint, 3);
        EXPECT_EQ(FirstPatternMismatch(buffer.data(), length, FrameNumber()), -1);
        Remove(pdo_);
        seen_ = 0;
    }
}

// The transfer table on a bus that delays every completion at random and shuffles completions across
// pipes: each size on IN and OUT pipes at the image pipe's index and at others (the bus limits none of
// them), by both codes. The chunks between the triggers on the wire, the whole count, and every read byte
// for byte. The frame is 64 MiB, so each read is a whole frame or the front of one.
TEST_P(SplitTransferTest, EachSizeOnInAndOutPipesWithDelayedShuffledCompletions) {
    model_.frameWidth = 8192;
    model_.frameHeight = 8192;
    bus_.faults.maxDelayMicroseconds = 200;
    bus_.faults.shuffle = true;
    struct Layout {
        const char* name;
        uint32_t inPipe;
        uint32_t outPipe;
        UCHAR outEndpoint;
    };
    // Default: image IN at 2, command OUT at 0. Swapped: image IN at 1, a bulk OUT at 2.
    const Layout layouts[] = {{"image at 2", 2, 0, camera::CommandEndpoint}, {"image at 1", 1, 2, 0x02}};
    const uint32_t sizes[] = {0, 1, 512, Chunk - 1, Chunk, Chunk + 1, DefaultFrameSize, 0x400000, 0x4000000};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        if (layout.inPipe == 1) {
            model_.alternates[0].endpoints[1] = {camera::ImageEndpoint, 2, 512, 0};
            model_.alternates[0].endpoints[2] = {layout.outEndpoint, 2, 512, 0};
        }
        Start();
        for (uint32_t length : sizes) {
            for (bool in : {true, false}) {
                SCOPED_TRACE(testing::Message() << length << " bytes " << (in ? "in" : "out"));
                IdleImagePipe();
                Bytes buffer(length, 0xEE);
                const uint32_t code = (length % 2 != 0) == in ? Write : Read;
                user::IoResult result = Transfer(code, in ? layout.inPipe : layout.outPipe, buffer);
                EXPECT_EQ(result.status, STATUS_SUCCESS);
                EXPECT_EQ(result.bytesReturned, length);
                std::vector<usb::SubmittedUrb> sent = Sent();
                CommandBytes();
                if (length == 0) {
                    EXPECT_TRUE(sent.empty());
                    continue;
                }
                ExpectChunks(BetweenTriggers(sent), length, in ? camera::ImageEndpoint : layout.outEndpoint,
                             in ? 3 : 2);
                if (in) {
                    EXPECT_EQ(FirstPatternMismatch(buffer.data(), length, FrameNumber()), -1);
                }
            }
        }
        EXPECT_EQ(usb::PendingCount(pdo_), 0u);
        Remove(pdo_);
        seen_ = 0;
    }
}

// Image reads arrive byte for byte however their chunks come back: inside IofCallDriver (inline, a frame
// already under way answers each chunk as it goes down), from both completion threads at once after
// random delays, shuffled against a stream of writes on the command pipe, and forced pending.
TEST_P(SplitTransferTest, ImageReadsArriveByteForByteHoweverChunksComeBack) {
    struct Condition {
        const char* name;
        bool frameUnderWay;
        usb::Faults faults;
        bool commandTraffic;
    };
    const Condition conditions[] = {
        {"frame under way", true, {}, false},
        {"delays", false, {0, 300, false, false}, false},
        {"delays, shuffle and command traffic", false, {0, 300, true, true}, true},
    };
    for (const Condition& condition : conditions) {
        SCOPED_TRACE(condition.name);
        // Threaded, the bus serves nothing before IofCallDriver returns, so the start would begin a new
        // frame under the chunks of the one under way.
        if (condition.frameUnderWay && GetParam() == usb::Completion::Threaded) {
            continue;
        }
        bus_.faults = condition.faults;
        Start();
        std::atomic<bool> stop{false};
        std::thread traffic([&] {
            Bytes packet(100, 0x11);
            while (condition.commandTraffic && !stop) {
                uint32_t pipe = 0;
                EXPECT_EQ(user::DeviceIoControl(handle_, IOCTL_LUMORA_PIPE_TRANSFER_WRITE, &pipe, 4, packet.data(),
                                                static_cast<uint32_t>(packet.size()))
                              .status,
                          STATUS_SUCCESS);
            }
        });
        for (int read = 0; read < 8; ++read) {
            SCOPED_TRACE(testing::Message() << "read " << read);
            if (condition.frameUnderWay) {
                usb::WithCamera(pdo_, [](camera::Camera& camera) {
                    camera.armed = true;
                    camera.imageActive = true;
                    camera.imageEndPending = false;
                    ++camera.frameNumber;
                    camera.imageOffset = 0;
                });
            }
            Bytes buffer(DefaultFrameSize, 0xEE);
            user::IoResult result = Transfer(Read, 2, buffer);
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            EXPECT_EQ(result.bytesReturned, DefaultFrameSize);
            EXPECT_EQ(FirstPatternMismatch(buffer.data(), DefaultFrameSize, FrameNumber()), -1);
            IdleImagePipe();
        }
        stop = true;
        traffic.join();
        CommandBytes();
        Remove(pdo_);
        seen_ = 0;
    }
}

// A bulk OUT pipe at the image pipe's index: the chunks go out, triggers around them all the same.
TEST_P(SplitTransferTest, AnOutPipeSendsItsChunksBetweenTheTriggersToo) {
    model_.alternates[0].endpoints[2] = {0x02, 2, 512, 0};
    Start();
    for (uint32_t length : {1u, Chunk + 1, 0x400000u}) {
        SCOPED_TRACE(testing::Message() << length << " bytes");
        Bytes buffer(length, 0x5A);
        user::IoResult result = Transfer(length == 1 ? Read : Write, 2, buffer);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, length);
        ExpectChunks(BetweenTriggers(Sent()), length, 0x02, 2);
        EXPECT_EQ(CommandBytes(), TriggerPair());
    }
}

// Refused before anything is sent: the pipe is checked, the input record is whole.
TEST_P(SplitTransferTest, RefusedTransfersSendNothing) {
    AddSilentPipe();
    camera::AlternateModel& alternate = model_.alternates[0];
    alternate.endpoints[alternate.endpointCount++] = {0x06, 0, 64, 0};  // a control endpoint, pipe 5
    Start();
    struct Case {
        const char* name;
        uint32_t pipeIndex;
        uint32_t inputLength;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"isochronous pipe", 3, 4, STATUS_INVALID_PARAMETER},
        {"control pipe", 5, 4, STATUS_INVALID_PARAMETER},
        {"pipe 6 of 6", 6, 4, STATUS_INVALID_PARAMETER},
        {"pipe 0xFFFFFFFF", 0xFFFFFFFF, 4, STATUS_INVALID_PARAMETER},
        {"3 input bytes", 2, 3, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer(Chunk);
        user::IoResult result = Transfer(Read, c.pipeIndex, buffer, c.inputLength);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytesReturned, 0u);
    }
    PUSBD_INTERFACE_INFORMATION stored = ExtensionOf(device_)->InterfaceInfo;
    ExtensionOf(device_)->InterfaceInfo = nullptr;
    Bytes buffer(Chunk);
    EXPECT_EQ(Transfer(Read, 2, buffer).status, STATUS_UNSUCCESSFUL);
    ExtensionOf(device_)->InterfaceInfo = stored;
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(CommandBytes().empty());

    // An interrupt pipe is a transfer pipe: alternate 2's pipe 1 answers with the 4-byte status.
    ASSERT_EQ(user::DeviceIoControl(handle_, IOCTL_LUMORA_SELECT_INTERFACE, "\0\2", 2, nullptr, 0).status,
              STATUS_SUCCESS);
    Sent();
    Bytes status(64);
    user::IoResult result = Transfer(Read, 1, status);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytesReturned, 4u);
    std::vector<usb::SubmittedUrb> chunks = BetweenTriggers(Sent());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].endpoint, camera::InterruptEndpoint);
}

// A short chunk counts only what moved, and the chunks after it still land at 64 KiB x k: the buffer
// keeps a gap after each short chunk.
TEST_P(SplitTransferTest, ShortChunksCountWhatMovedAndTheNextLandAtTheirOffsets) {
    Start();
    usb::WithCamera(pdo_, [](camera::Camera& camera) { camera.faults.shortTransferLimit = 1000; });
    Bytes buffer(3 * Chunk, 0xEE);
    user::IoResult result = Transfer(Read, 2, buffer);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytesReturned, 3000u);
    const uint32_t frame = FrameNumber();
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "chunk " << k);
        const uint8_t* chunk = buffer.data() + k * Chunk;
        EXPECT_EQ(FirstPatternMismatch(chunk, 1000, frame, 1000 * k), -1);
        EXPECT_TRUE(std::all_of(chunk + 1000, chunk + Chunk, [](uint8_t b) { return b == 0xEE; }));
    }
}

// A chunk the stack fails adds nothing and its status is not kept. Where the failure comes back from
// IofCallDriver itself (inline), no further chunk goes down and the pipe is reset, and the chunks never
// sent run the waits out; where it comes back later (threaded), the others complete the transfer.
TEST_P(SplitTransferTest, AFailedChunkAddsNothing) {
    model_.alternates[0].endpoints[2] = {0x02, 2, 512, 0};
    Start();
    SetTimeout(50);
    // The arm is the first bulk URB, chunk 0 the second, chunk 1 the third.
    usb::FailUrb(pdo_, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 3, USBD_STATUS_DEV_NOT_RESPONDING,
                 STATUS_UNSUCCESSFUL);
    Bytes buffer(3 * Chunk);
    user::IoResult result = Transfer(Write, 2, buffer);
    std::vector<usb::SubmittedUrb> sent = Sent();
    if (GetParam() == usb::Completion::Inline) {
        EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(sent[2].usbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
        EXPECT_TRUE(IsTriggerUrb(sent[3]));
        EXPECT_EQ(sent[4].function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
        EXPECT_EQ(sent[4].headerLength, 40);
        EXPECT_EQ(sent[4].endpoint, 0x02);
    } else {
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 2 * Chunk);
        std::vector<usb::SubmittedUrb> chunks = BetweenTriggers(sent);
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[1].usbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
        EXPECT_EQ(chunks[2].endpoint, 0x02);
    }
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, 0);
    EXPECT_EQ(usb::PendingCount(pdo_), 0u);
}

// A stalled image pipe: inline, the first chunk's failure stops the hand-down and the reset clears the
// stall, and the transfer times out with nothing moved; threaded, every chunk comes back failed at once,
// which is a whole transfer of nothing.
TEST_P(SplitTransferTest, AStalledPipeIsResetAfterAFailedHandDown) {
    Start();
    SetTimeout(50);
    usb::WithCamera(pdo_, [](camera::Camera& camera) { camera::SetHalted(&camera, camera::ImageEndpoint, true); });
    Bytes buffer(2 * Chunk);
    user::IoResult result = Transfer(Read, 2, buffer);
    std::vector<usb::SubmittedUrb> sent = Sent();
    bool halted = false;
    usb::WithCamera(pdo_, [&](camera::Camera& camera) { halted = camera::Halted(&camera, camera::ImageEndpoint); });
    if (GetParam() == usb::Completion::Inline) {
        EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[1].usbdStatus, USBD_STATUS_STALL_PID);
        EXPECT_EQ(sent[3].function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
        EXPECT_EQ(sent[3].usbdStatus, USBD_STATUS_SUCCESS);
        EXPECT_FALSE(halted);
    } else {
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
        ExpectChunks(BetweenTriggers(sent), 2 * Chunk, camera::ImageEndpoint, 3);
    }
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, 0);
}

// After a failed hand-down (the second chunk's IRP cannot be had, or inline, the disabled port fails the
// first chunk's call) the pipe is reset; when the reset fails too, a port that is connected but disabled
// is reset, and only such a port.
TEST_P(SplitTransferTest, AFailedResetRecoversADisabledPort) {
    Start();
    SetTimeout(20);
    struct Case {
        const char* name;
        bool failReset;
        bool portEnabled;
        std::vector<ULONG> portRequests;  // after the pipe reset
    };
    const Case cases[] = {
        {"reset works", false, true, {}},
        {"reset fails, port enabled", true, true, {IOCTL_INTERNAL_USB_GET_PORT_STATUS}},
        {"reset fails, port disabled", true, false,
         {IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_RESET_PORT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleImagePipe();
        if (c.failReset) {
            usb::FailUrb(pdo_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 1, USBD_STATUS_STALL_PID,
                         STATUS_UNSUCCESSFUL);
        }
        usb::SetPortEnabled(pdo_, c.portEnabled);
        Bytes buffer(2 * Chunk);
        verifier::ArmFault(verifier::Fault::Irp, 1);
        user::IoResult result = Transfer(Read, 2, buffer);
        verifier::DisarmFaults();
        EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
        std::vector<usb::SubmittedUrb> sent = Sent();
        auto reset = std::find_if(sent.begin(), sent.end(), [](const usb::SubmittedUrb& urb) {
            return urb.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        });
        ASSERT_NE(reset, sent.end());
        // Arm, the one chunk, start, then the reset.
        EXPECT_EQ(reset - sent.begin(), 3);
        std::vector<ULONG> after;
        for (auto it = reset + 1; it != sent.end(); ++it) {
            after.push_back(it->ioControlCode);
        }
        EXPECT_EQ(after, c.portRequests);
        ULONG port = 0;
        EXPECT_EQ(GetParentPortStatus(device_, &port), STATUS_SUCCESS);
        EXPECT_EQ(port, static_cast<ULONG>(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
        Sent();
    }
}

// Chunks still in flight when the time-out passes are cancelled and waited for. With nothing moved
// there is one wait: at once for 0 and a negative setting, three seconds by default.
TEST_P(SplitTransferTest, ATransferThatMovesNothingIsCancelledAfterOneWait) {
    AddSilentPipe();
    Start();
    for (int32_t timeout : {0, -1, 3000}) {
        SCOPED_TRACE(testing::Message() << "time-out " << timeout);
        SetTimeout(timeout);
        Bytes buffer(512, 0xEE);
        const auto start = std::chrono::steady_clock::now();
        user::IoResult result = Transfer(Read, SilentPipe, buffer);
        const double seconds = SecondsSince(start);
        EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
        EXPECT_EQ(result.bytesReturned, 0u);
        if (timeout > 0) {
            EXPECT_GE(seconds, 2.9);
            EXPECT_LT(seconds, 5.9);
        }
        std::vector<usb::SubmittedUrb> chunks = BetweenTriggers(Sent());
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].usbdStatus, USBD_STATUS_CANCELED);
        EXPECT_EQ(usb::PendingCount(pdo_), 0u);
        CommandBytes();
    }
    // Nothing is left of it: the next transfer starts at once and completes. The silent pipe's transfers
    // were framed by arm and start too, so a frame nobody read is under way on the image pipe.
    SetTimeout(3000);
    IdleImagePipe();
    Bytes frame(DefaultFrameSize);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Transfer(Read, 2, frame).status, STATUS_SUCCESS);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(FirstPatternMismatch(frame.data(), DefaultFrameSize, FrameNumber()), -1);
}

// A transfer that has moved bytes gets a second wait before the cancel; what arrived stays where it
// landed, and the request still fails with STATUS_IO_TIMEOUT, not the success status STATUS_TIMEOUT.
TEST_P(SplitTransferTest, ATransferThatMovedBytesWaitsTwiceThenTimesOut) {
    Start();
    SetTimeout(200);
    // 4 MiB from a 300 KiB frame: five chunks fill, the rest wait for an image that never comes.
    Bytes buffer(0x400000, 0xEE);
    const auto start = std::chrono::steady_clock::now();
    user::IoResult result = Transfer(Read, 2, buffer);
    EXPECT_GE(SecondsSince(start), 0.39);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(FirstPatternMismatch(buffer.data(), DefaultFrameSize, FrameNumber()), -1);
    EXPECT_TRUE(std::all_of(buffer.begin() + DefaultFrameSize, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(usb::PendingCount(pdo_), 0u);
}

// A second transfer while one is in progress waits at most the time-out; the first still owns the state
// then, so the second is refused with STATUS_DEVICE_BUSY and sends nothing, and the first completes as
// if alone. Afterwards the device takes transfers again.
TEST_P(SplitTransferTest, ASecondTransferOnABusyDeviceIsRefusedAfterOneWait) {
    Start();
    SetTimeout(1000);
    Bytes first(0x400000, 0xEE);
    std::atomic<NTSTATUS> firstStatus{STATUS_PENDING};
    std::thread application([&] { firstStatus = Transfer(Read, 2, first).status; });
    // The first holds the state for two waits once it has sent the start (arm, 64 chunks, start): its
    // frame arrived, 59 chunks wait for more.
    while (usb::History(pdo_).size() < seen_ + 66 || usb::PendingCount(pdo_) < 59) {
        std::this_thread::yield();
    }
    const size_t sentBefore = usb::History(pdo_).size();
    Bytes second(512);
    const auto start = std::chrono::steady_clock::now();
    user::IoResult result = Transfer(Read, 1, second);
    EXPECT_GE(SecondsSince(start), 0.99);
    EXPECT_EQ(result.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_EQ(firstStatus.load(), STATUS_PENDING);
    application.join();
    EXPECT_EQ(usb::History(pdo_).size(), sentBefore);
    EXPECT_EQ(firstStatus.load(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(FirstPatternMismatch(first.data(), DefaultFrameSize, FrameNumber()), -1);

    Bytes frame(DefaultFrameSize);
    EXPECT_EQ(Transfer(Read, 2, frame).status, STATUS_SUCCESS);
    EXPECT_EQ(FirstPatternMismatch(frame.data(), DefaultFrameSize, FrameNumber()), -1);
}

// Each device has its own split state: transfers on two cameras run side by side.
TEST_P(SplitTransferTest, TransfersOnTwoDevicesRunSideBySide) {
    PDEVICE_OBJECT devices[2] = {};
    user::Handle handles[2] = {OpenStartedCamera(&devices[0]), OpenStartedCamera(&devices[1])};
    Bytes frames[2] = {Bytes(DefaultFrameSize), Bytes(DefaultFrameSize)};
    std::atomic<NTSTATUS> statuses[2] = {{STATUS_PENDING}, {STATUS_PENDING}};
    std::vector<std::thread> applications;
    for (int i = 0; i < 2; ++i) {
        applications.emplace_back([&, i] {
            uint32_t pipe = 2;
            statuses[i] = user::DeviceIoControl(handles[i], Read, &pipe, 4, frames[i].data(), DefaultFrameSize).status;
        });
    }
    for (std::thread& application : applications) {
        application.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statuses[i].load(), STATUS_SUCCESS);
        EXPECT_EQ(FirstPatternMismatch(frames[i].data(), DefaultFrameSize, 1), -1) << "camera " << i;
    }
}

// The camera leaves, or is removed, while chunks wait on the bus: they come back failed or aborted, the
// transfer returns (a whole transfer of nothing) and the removal drains.
TEST_P(SplitTransferTest, UnplugAndRemovalMidTransferBringTheChunksBack) {
    AddSilentPipe();
    for (bool unplug : {true, false}) {
        SCOPED_TRACE(unplug ? "unplug" : "removal");
        user::IoResult result = LeaveWhileATransferWaits(unplug, Read, SilentPipe, SilentEndpoint, 1024);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
    }
}

// Every allocation failing in turn: the answer each gives and nothing left allocated (the fixture's
// verdict). Without the table nothing is sent; without the first chunk the transfer ends at once; a
// missing trigger leaves the image unstarted and a missing later chunk keeps the count up, so both
// time out.
TEST_P(SplitTransferTest, EachAllocationFailingInTurnGivesItsAnswer) {
    Start();
    SetTimeout(20);
    const std::vector<AllocationFailures> failures = {
        // Table, arm packet, arm URB, chunk 0's URB, chunk 1's URB, start packet, start URB.
        {verifier::Fault::Pool,
         {STATUS_INSUFFICIENT_RESOURCES, STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT, STATUS_INSUFFICIENT_RESOURCES,
          STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT}},
        {verifier::Fault::Irp, {STATUS_INSUFFICIENT_RESOURCES, STATUS_IO_TIMEOUT}},
        {verifier::Fault::Mdl, {STATUS_INSUFFICIENT_RESOURCES, STATUS_IO_TIMEOUT}},
        // The arm's request, the start's.
        {verifier::Fault::Request, {STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT}},
    };
    ExpectEachAllocationFailure(Read, 2 * Chunk, failures,
                                [](verifier::Fault kind, size_t k, const std::vector<usb::SubmittedUrb>& sent) {
                                    if (kind == verifier::Fault::Pool && k == 0) {
                                        EXPECT_TRUE(sent.empty());
                                    }
                                });
}

// Time-outs racing chunk completions: writes of 16 chunks on a bulk OUT pipe of their own, which takes
// every chunk at once, time out after 0 or 1 ms while the bus delays each completion at random (up to
// 300 us), shuffles them against the triggers' pipe and lets cancels race them. The cancel walk then meets chunks coming back on their
// own, from a completion thread or inside IoCancelIrp. Every transfer returns with nothing left on the
// bus and nothing left allocated (the fixture's verdict: an IRP cancelled after its completion freed it
// is a violation); meant for ASan and TSan.
TEST_P(SplitTransferTest, TimeOutsRacingChunkCompletionsLeaveNothingBehind) {
    model_.alternates[0].endpoints[2] = {0x02, 2, 512, 0};
    bus_.faults.maxDelayMicroseconds = 1000;
    bus_.faults.shuffle = true;
    bus_.faults.racingCancels = true;
    Start();
    int timedOut = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        SetTimeout(round % 2);
        Bytes buffer(16 * Chunk);
        user::IoResult result = Transfer(Write, 2, buffer);
        if (result.status == STATUS_SUCCESS) {
            EXPECT_EQ(result.bytesReturned, 16 * Chunk);
        } else {
            EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
            ++timedOut;
        }
        EXPECT_EQ(usb::PendingCount(pdo_), 0u);
        EXPECT_EQ(ExtensionOf(device_)->OutstandingIo, 1);
        CommandBytes();
    }
    // The race is there only when transfers time out while chunks still come back.
    EXPECT_GT(timedOut, 0);
}

INSTANTIATE_FOR_BOTH_COMPLETIONS(SplitTransferTest);

}  // namespace
