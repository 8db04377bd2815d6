// Single pipe transfers as an application sends them: what reached the wire, the image byte for byte,
// statuses and byte counts, time-outs, failing triggers, allocation failures, unplug and removal while a
// transfer waits on the bus.
#include <algorithm>
#include <atomic>

#include "driver/bulk/bulk_transfer.h"
#include "platform/kernel/internal.h"
#include "tests/driver/bulk_fixture.h"

namespace {

using PipeTransferTest = BulkTest;

struct Case {
    const char* name;
    uint32_t code;
    uint32_t pipeIndex;
    uint32_t length;
    uint32_t inputLength;
    NTSTATUS status;
    uint32_t bytes;
};

constexpr uint32_t Read = IOCTL_LUMORA_PIPE_TRANSFER_READ;
constexpr uint32_t Write = IOCTL_LUMORA_PIPE_TRANSFER_WRITE;

// The default camera after start: pipe 0 command (bulk OUT, 1024), 1 loopback (bulk IN, 1024), 2 image
// (bulk IN, 0x3FFFFF), 3 isochronous IN. The direction is the pipe's, whichever code is used.
const Case Cases[] = {
    {"image, empty buffer", Read, 2, 0, 4, STATUS_SUCCESS, 0},
    {"image, 1 byte", Read, 2, 1, 4, STATUS_SUCCESS, 1},
    {"image, 512 bytes by the write code", Write, 2, 512, 4, STATUS_SUCCESS, 512},
    {"image, 64 KiB - 1", Read, 2, 0xFFFF, 4, STATUS_SUCCESS, 0xFFFF},
    {"image, 64 KiB", Read, 2, 0x10000, 4, STATUS_SUCCESS, 0x10000},
    {"image, 64 KiB + 1", Write, 2, 0x10001, 4, STATUS_SUCCESS, 0x10001},
    {"image, a whole frame", Read, 2, DefaultFrameSize, 4, STATUS_SUCCESS, DefaultFrameSize},
    {"image, the pipe's largest transfer: the frame, short", Read, 2, 0x3FFFFF, 4, STATUS_SUCCESS,
     DefaultFrameSize},
    {"image, 4 MiB, past the pipe's largest", Read, 2, 0x400000, 4, STATUS_INVALID_PARAMETER, 0},
    {"command, 1024 bytes by the read code", Read, 0, 1024, 4, STATUS_SUCCESS, 1024},
    {"command, 1 byte", Write, 0, 1, 4, STATUS_SUCCESS, 1},
    {"command, 1025 bytes", Write, 0, 1025, 4, STATUS_INVALID_PARAMETER, 0},
    {"isochronous pipe", Read, 3, 64, 4, STATUS_INVALID_PARAMETER, 0},
    {"pipe 4 of 4", Read, 4, 64, 4, STATUS_INVALID_PARAMETER, 0},
    {"pipe 0xFFFFFFFF", Write, 0xFFFFFFFF, 64, 4, STATUS_INVALID_PARAMETER, 0},
    {"3 input bytes", Read, 2, 64, 3, STATUS_INVALID_PARAMETER, 0},
    {"no input", Write, 0, 64, 0, STATUS_INVALID_PARAMETER, 0},
};

// Each case against the camera's record of the wire: the transfer URB over the caller's buffer, framed on
// the command pipe by arm and start for an image read only, and the frame byte for byte; on a bus that
// completes as its mode says, then on one that delays every completion at random and shuffles them
// across pipes.
TEST_P(PipeTransferTest, EachCaseReachesTheWireAsItsPipeSays) {
    for (bool faults : {false, true}) {
        SCOPED_TRACE(faults ? "delayed, shuffled completions" : "no faults");
        if (faults) {
            Remove(pdo_);
            seen_ = 0;
            bus_.faults.maxDelayMicroseconds = 200;
            bus_.faults.shuffle = true;
        }
        Start();
        for (const Case& c : Cases) {
            SCOPED_TRACE(c.name);
            IdleImagePipe();
            Bytes buffer(c.length, 0xEE);
            user::IoResult result = Transfer(c.code, c.pipeIndex, buffer, c.inputLength);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.bytesReturned, c.bytes);
            std::vector<usb::SubmittedUrb> sent = Sent();
            Bytes command = CommandBytes();
            if (c.status != STATUS_SUCCESS) {
                EXPECT_TRUE(sent.empty());
                EXPECT_TRUE(command.empty());
                continue;
            }
            const bool image = c.pipeIndex == 2;
            ASSERT_EQ(sent.size(), image ? 3u : 1u);
            const usb::SubmittedUrb& transfer = sent[image ? 1 : 0];
            EXPECT_EQ(transfer.function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
            EXPECT_EQ(transfer.headerLength, 128);
            EXPECT_EQ(transfer.endpoint, image ? camera::ImageEndpoint : camera::CommandEndpoint);
            EXPECT_EQ(transfer.transferFlags, image ? 3u : 2u);
            EXPECT_EQ(transfer.requestedLength, c.length);
            EXPECT_EQ(transfer.actualLength, c.bytes);
            if (image) {
                // Armed before the read went down, started once it was down.
                EXPECT_TRUE(IsTriggerUrb(sent[0]));
                EXPECT_TRUE(IsTriggerUrb(sent[2]));
                EXPECT_EQ(command, TriggerPair());
                EXPECT_EQ(FirstPatternMismatch(buffer.data(), c.bytes, FrameNumber()), -1);
                EXPECT_TRUE(std::all_of(buffer.begin() + c.bytes, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
            } else {
                EXPECT_EQ(command, buffer);
            }
        }
    }
}

// The caller's own bytes go out, and an IN pipe other than the image pipe reads without triggers.
TEST_P(PipeTransferTest, AnOutPipeSendsTheCallersBytesAndTheLoopbackReadsThemBack) {
    Start();
    Bytes out(1000);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    ASSERT_EQ(Transfer(Write, 0, out).status, STATUS_SUCCESS);
    Bytes in(1024, 0);
    user::IoResult result = Transfer(Read, 1, in);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.bytesReturned, out.size());
    in.resize(out.size());
    EXPECT_EQ(in, out);
    std::vector<usb::SubmittedUrb> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].endpoint, camera::LoopbackEndpoint);
    EXPECT_EQ(sent[1].transferFlags, 3u);
}

// An interrupt pipe carries transfers too; a control pipe in the table does not.
TEST_P(PipeTransferTest, InterruptPipesTransferAndControlPipesAreRefused) {
    camera::AlternateModel& alternate = model_.alternates[0];
    alternate.endpoints[alternate.endpointCount++] = {0x06, 0, 64, 0};  // a control endpoint, pipe 4
    Start();
    Bytes buffer(64, 0xEE);
    EXPECT_EQ(Transfer(Read, 4, buffer).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Sent().empty());

    // Alternate 2: pipe 1 is the interrupt IN endpoint, answering with the frame number.
    ASSERT_EQ(user::DeviceIoControl(handle_, IOCTL_LUMORA_SELECT_INTERFACE, "\0\2", 2, nullptr, 0).status,
              STATUS_SUCCESS);
    Sent();
    user::IoResult result = Transfer(Write, 1, buffer);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytesReturned, 4u);
    std::vector<usb::SubmittedUrb> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].endpoint, camera::InterruptEndpoint);
    EXPECT_EQ(sent[0].transferFlags, 3u);
}

TEST_P(PipeTransferTest, WithoutAPipeTableNothingIsSent) {
    Start();
    PUSBD_INTERFACE_INFORMATION stored = ExtensionOf(device_)->InterfaceInfo;
    ExtensionOf(device_)->InterfaceInfo = nullptr;
    Bytes buffer(64);
    user::IoResult result = Transfer(Read, 2, buffer);
    ExtensionOf(device_)->InterfaceInfo = stored;
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_TRUE(Sent().empty());
}

// A transfer the camera never answers (the loopback pipe with nothing looped back NAKs for ever) is
// cancelled when the time-out passes: at once for 0 and for a negative setting, after three seconds by
// default. The cancelled URB failed, so the request fails with STATUS_UNSUCCESSFUL and the URB's status.
TEST_P(PipeTransferTest, ATransferStillWaitingWhenTheTimeOutPassesIsCancelled) {
    Start();
    for (int32_t timeout : {0, -1, 3000}) {
        SCOPED_TRACE(testing::Message() << "time-out " << timeout);
        SetTimeout(timeout);
        Bytes buffer(512, 0xEE);
        const auto start = std::chrono::steady_clock::now();
        user::IoResult result = Transfer(Read, 1, buffer);
        const double seconds = SecondsSince(start);
        EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(result.bytesReturned, 0u);
        EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_CANCELED);
        if (timeout > 0) {
            EXPECT_GE(seconds, 2.9);
        }
        std::vector<usb::SubmittedUrb> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].usbdStatus, USBD_STATUS_CANCELED);
        EXPECT_EQ(usb::PendingCount(pdo_), 0u);
        ExtensionOf(device_)->LastUsbdStatus = 0;
    }
    // An image read whose start never comes (the command pipe refuses every packet) times out the same
    // way.
    SetTimeout(50);
    usb::WithCamera(pdo_, [](camera::Camera& camera) { camera::SetHalted(&camera, camera::CommandEndpoint, true); });
    Bytes buffer(512);
    EXPECT_EQ(Transfer(Read, 2, buffer).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_CANCELED);
}

// The wait expires with the read held on the bus; the read then completes just before the cancel, with
// what it moved or with a stall. The outcome follows the time-out rows: STATUS_IO_TIMEOUT with the bytes
// moved as the request's count when the URB did not fail, STATUS_UNSUCCESSFUL and the URB's status kept
// when it did; the URB on the wire has its own outcome, not a cancel's. The handler is called with a
// request of the test's own, whose count an error status does not hide from it.
TEST_P(PipeTransferTest, AReadThatCompletesBetweenTheTimeOutAndTheCancel) {
    Start();
    struct RaceCase {
        const char* name;
        bool stall;
        NTSTATUS status;
        ULONG_PTR bytes;
        USBD_STATUS usbdStatus;
    };
    const RaceCase cases[] = {
        {"moved 100 bytes", false, STATUS_IO_TIMEOUT, 100, USBD_STATUS_SUCCESS},
        {"stalled", true, STATUS_UNSUCCESSFUL, 0, USBD_STATUS_STALL_PID},
    };
    for (const RaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes looped(100, 0x5A);
        ASSERT_EQ(Transfer(Write, 0, looped).status, STATUS_SUCCESS);
        Sent();
        const int hold = usb::Hold(pdo_, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, camera::LoopbackEndpoint);
        std::atomic<int> cancels{0};
        std::atomic<bool> heldAtExpiry{false};
        kernel::SetCancelEntryHook([&](PIRP) {
            if (cancels++ != 0) {
                return;
            }
            heldAtExpiry = usb::WaitHeld(pdo_, hold, std::chrono::milliseconds(0));
            if (c.stall) {
                usb::WithCamera(pdo_, [](camera::Camera& camera) {
                    camera::SetHalted(&camera, camera::LoopbackEndpoint, true);
                });
            }
            usb::Release(pdo_, hold);
            // Until its completion has run.
            usb::Settle(pdo_);
        });
        Bytes buffer(512, 0xEE);
        PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        PMDL mdl = IoAllocateMdl(buffer.data(), static_cast<ULONG>(buffer.size()), FALSE, FALSE, irp);
        ASSERT_NE(mdl, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        // Held, the read outlasts any wait.
        SetTimeout(20);
        const NTSTATUS status = PipeTransfer(device_, irp, 1, static_cast<ULONG>(buffer.size()));
        SetTimeout(3000);
        kernel::SetCancelEntryHook(nullptr);
        const ULONG_PTR bytes = irp->IoStatus.Information;
        IoFreeMdl(mdl);
        irp->MdlAddress = nullptr;
        IoFreeIrp(irp);
        EXPECT_EQ(cancels.load(), 1);
        EXPECT_TRUE(heldAtExpiry.load());
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(bytes, c.bytes);
        std::vector<usb::SubmittedUrb> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].usbdStatus, c.usbdStatus);
        EXPECT_EQ(sent[0].actualLength, c.bytes);
        EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, c.usbdStatus);
        if (c.stall) {
            usb::WithCamera(pdo_, [](camera::Camera& camera) {
                camera::SetHalted(&camera, camera::LoopbackEndpoint, false);
            });
        } else {
            EXPECT_TRUE(std::equal(looped.begin(), looped.end(), buffer.begin()));
        }
        CommandBytes();
        EXPECT_EQ(usb::PendingCount(pdo_), 0u);
    }
}

// A camera that does not answer at all fails the transfer at once, its status kept.
TEST_P(PipeTransferTest, ACameraThatDoesNotAnswerFailsTheTransfer) {
    Start();
    usb::WithCamera(pdo_, [](camera::Camera& camera) { camera.faults.unresponsive = true; });
    Bytes buffer(64);
    user::IoResult result = Transfer(Read, 0, buffer);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
}

// Failing trigger packets do not stop the read: an image already under way is delivered, and the count
// is the read's.
TEST_P(PipeTransferTest, FailingTriggersLeaveTheReadToRunAsUsual) {
    Start();
    usb::WithCamera(pdo_, [](camera::Camera& camera) {
        camera::SetHalted(&camera, camera::CommandEndpoint, true);
        camera.armed = true;
        camera.imageActive = true;
        camera.frameNumber = 9;
        camera.imageOffset = 0;
    });
    Bytes buffer(4096);
    user::IoResult result = Transfer(Read, 2, buffer);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytesReturned, 4096u);
    EXPECT_EQ(FirstPatternMismatch(buffer.data(), 4096, 9), -1);
    // The start packet's failure came last; the read's success leaves it.
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_ENDPOINT_HALTED);
    std::vector<usb::SubmittedUrb> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].usbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(sent[2].usbdStatus, USBD_STATUS_ENDPOINT_HALTED);
}

// Every allocation of an image read failing in turn: the answer each failure gives, nothing left
// allocated (the fixture's verdict), and a read without a fault works afterwards. Without the arm or the
// start packet the image never comes and the read times out; without a request for the read itself
// nothing goes down and no start follows.
TEST_P(PipeTransferTest, EachAllocationFailingInTurnGivesItsAnswer) {
    Start();
    SetTimeout(20);
    const std::vector<AllocationFailures> failures = {
        // Arm packet, arm URB, read URB, start packet, start URB.
        {verifier::Fault::Pool,
         {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, STATUS_NO_MEMORY, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL}},
        // The arm's request, the start's.
        {verifier::Fault::Request, {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL}},
        // The read's own request.
        {verifier::Fault::Irp, {STATUS_INSUFFICIENT_RESOURCES}},
    };
    ExpectEachAllocationFailure(Read, 4096, failures,
                                [](verifier::Fault kind, size_t k, const std::vector<usb::SubmittedUrb>& sent) {
                                    // Without the read's URB or request: the arm alone, no start.
                                    if ((kind == verifier::Fault::Pool && k == 2) || kind == verifier::Fault::Irp) {
                                        ASSERT_EQ(sent.size(), 1u);
                                        EXPECT_TRUE(IsTriggerUrb(sent[0]));
                                    }
                                });
}

// The camera leaves, or is removed, while a read waits on the bus: the read comes back with the
// device-gone failure, or aborted, and leaves the gate, and the removal drains.
TEST_P(PipeTransferTest, UnplugAndRemovalWhileAReadWaitsEndItAndDrain) {
    // The loopback pipe with nothing looped back never answers.
    EXPECT_EQ(LeaveWhileATransferWaits(true, Read, 1, camera::LoopbackEndpoint, 512).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(LeaveWhileATransferWaits(false, Read, 1, camera::LoopbackEndpoint, 512).status, STATUS_CANCELLED);
}

INSTANTIATE_FOR_BOTH_COMPLETIONS(PipeTransferTest);

}  // namespace
