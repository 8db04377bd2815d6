// The bus driver and host controller, spoken to directly: configuration, URB checks, the Nak queue, cancel,
// abort, stall and reset, unplug, the port, the history and the plug-and-play answers; in both completion
// modes where the thread that completes matters.
#include "tests/support/bus_test.h"

#include <chrono>
#include <functional>
#include <thread>

#include "platform/kernel/internal.h"
#include "platform/pnp/pnp.h"

namespace {

// One frame of 640 × 480 bytes, 307200 in all, the length each image read asks for and expects
// back in full.
constexpr ULONG kFrameBytes = 640 * 480;
// 4u << 20 is 4194304 bytes (4 MiB). Every pipe is configured with this maximum transfer size; the
// SelectConfigurationAbove4MiB check shows that one byte more is refused.
constexpr ULONG kImageBytes = 4u << 20;

// Each test gets a plugged, started and configured PDO whose bus completes in the parameter's
// mode. Only Inline and Threaded are used here, not Pending.
class BusModes : public BusTest, public ::testing::WithParamInterface<usb::Completion> {
protected:
    void SetUp() override {
        BusTest::SetUp();
        // The Completion overload of Plug: default bus options except the completion mode, and the
        // default camera model.
        Plug(GetParam());
        ASSERT_EQ(Configure(kImageBytes), STATUS_SUCCESS);
    }

    // Sends one trigger packet on the command endpoint and waits for it. The aggregate initializer
    // sets byte 0 to code and zeroes the rest of the packet.
    NTSTATUS Trigger(UCHAR code) {
        UCHAR packet[camera::TriggerPacketSize] = {code};
        UrbBlock urb = BulkUrb(Pipe(camera::CommandEndpoint), packet, sizeof packet, USBD_TRANSFER_DIRECTION_OUT);
        return Submit(urb);
    }
};

// Two instances per test, named Inline and Threaded after their parameter.
INSTANTIATE_TEST_SUITE_P(Completion, BusModes, ::testing::Values(usb::Completion::Inline, usb::Completion::Threaded),
                         [](const auto& p) { return p.param == usb::Completion::Inline ? "Inline" : "Threaded"; });

// Every pipe the bus returned must match its endpoint model, carry the requested maximum transfer
// size and have its own handle. The last history entry must be the select itself.
TEST_P(BusModes, ConfigurationFillsHandlesAndPipes) {
    const camera::AlternateModel& alternate = camera::DefaultModel().alternates[0];
    ASSERT_NE(configuration, nullptr);
    ASSERT_EQ(pipes.size(), alternate.endpointCount);
    for (size_t i = 0; i < pipes.size(); ++i) {
        SCOPED_TRACE(i);
        const camera::EndpointModel& e = alternate.endpoints[i];
        EXPECT_EQ(pipes[i].EndpointAddress, e.address);
        EXPECT_EQ(pipes[i].MaximumPacketSize, e.maxPacketSize);
        EXPECT_EQ(pipes[i].Interval, e.interval);
        // The low two bits of an endpoint's bmAttributes are its transfer type, so the bus's pipe
        // type must equal them.
        EXPECT_EQ(pipes[i].PipeType, USBD_PIPE_TYPE(e.attributes & 3));
        EXPECT_EQ(pipes[i].MaximumTransferSize, kImageBytes);
        EXPECT_NE(pipes[i].PipeHandle, nullptr);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(pipes[i].PipeHandle, pipes[j].PipeHandle);
    }
    usb::SubmittedUrb select = usb::History(pdo).back();
    // A standard SET_CONFIGURATION setup packet: request type 0 (host to device, standard,
    // device), request 9, and wValue from configurationSet[5], which is bConfigurationValue in a
    // configuration descriptor.
    const UCHAR setConfiguration[8] = {0x00, 9, configurationSet[5], 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(setConfiguration, setConfiguration + 8, select.setup));
    EXPECT_EQ(select.maximumTransferSizes, std::vector<ULONG>(alternate.endpointCount, kImageBytes));
    usb::WithCamera(pdo, [&](camera::Camera& c) { EXPECT_EQ(c.configuration, configurationSet[5]); });
}

// A read on the image endpoint is naked by the camera and stays queued in the bus. It completes
// only after the arm and start triggers, with the whole frame.
TEST_P(BusModes, NakedImageReadCompletesAfterTheTriggers) {
    std::vector<UCHAR> image(kFrameBytes);
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), image.data(), kFrameBytes, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    EXPECT_EQ(pending->returned, STATUS_PENDING);
    // Settle lets the bus finish what it is doing. Without it, in threaded mode, the not-completed
    // and pending-count checks could run before the read is even queued.
    usb::Settle(pdo);
    EXPECT_FALSE(Completed(*pending));
    EXPECT_EQ(usb::PendingCount(pdo), 1u);
    EXPECT_EQ(Trigger(camera::TriggerArm), STATUS_SUCCESS);
    EXPECT_EQ(Trigger(camera::TriggerStart), STATUS_SUCCESS);
    ASSERT_EQ(Wait(*pending), STATUS_SUCCESS);
    EXPECT_EQ(pending->irql, DISPATCH_LEVEL);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, kFrameBytes);
    // History keeps submission order: the read, then the two triggers. That puts the read third
    // from the end, and its entry carries the completed length and status.
    usb::SubmittedUrb h = usb::History(pdo).at(usb::History(pdo).size() - 3);  // before the two triggers
    EXPECT_EQ(h.endpoint, camera::ImageEndpoint);
    EXPECT_EQ(h.requestedLength, kFrameBytes);
    EXPECT_EQ(h.actualLength, kFrameBytes);
    EXPECT_EQ(h.irpStatus, STATUS_SUCCESS);
    // Samples every 4099th byte against frame 1's pattern: 75 checks (0, 4099, …, 303326) over the
    // 307200 bytes.
    for (ULONG i = 0; i < kFrameBytes; i += 4099) ASSERT_EQ(image[i], camera::PatternByte(1, i)) << i;
    EXPECT_EQ(usb::PendingCount(pdo), 0u);
}

// A read held in the Nak queue must be cancelable. IoCancelIrp returns TRUE only if a cancel
// routine was set, and the URB reports USBD_STATUS_CANCELED.
TEST_P(BusModes, CancelCompletesAQueuedRead) {
    UCHAR byte;
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    // Settle first, so that the IRP is queued with its cancel routine when IoCancelIrp runs.
    usb::Settle(pdo);
    EXPECT_TRUE(IoCancelIrp(pending->irp));
    EXPECT_EQ(Wait(*pending), STATUS_CANCELLED);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(usb::PendingCount(pdo), 0u);
}

// Two reads are queued on the image pipe and then an abort of that pipe is sent. The order counter
// shows both reads completed, cancelled, before the abort's own completion.
TEST_P(BusModes, AbortCompletesQueuedReadsBeforeItself) {
    UCHAR a, b;
    UrbBlock first = BulkUrb(Pipe(camera::ImageEndpoint), &a, 1, USBD_TRANSFER_DIRECTION_IN);
    UrbBlock second = BulkUrb(Pipe(camera::ImageEndpoint), &b, 1, USBD_TRANSFER_DIRECTION_IN);
    UrbBlock abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, Pipe(camera::ImageEndpoint));
    auto r1 = Start(first);
    auto r2 = Start(second);
    auto r3 = Start(abort);
    EXPECT_EQ(Wait(*r3), STATUS_SUCCESS);
    EXPECT_EQ(Wait(*r1), STATUS_CANCELLED);
    EXPECT_EQ(Wait(*r2), STATUS_CANCELLED);
    EXPECT_EQ(first->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(second->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(r1->order, 1);
    EXPECT_EQ(r2->order, 2);
    EXPECT_EQ(r3->order, 3);
}

// The first read on a halted endpoint reaches the camera and fails with a stall. The bus then
// marks the pipe halted, so the second read fails with ENDPOINT_HALTED until the pipe is reset.
TEST_P(BusModes, StallHaltsThePipeUntilItIsReset) {
    usb::WithCamera(pdo, [](camera::Camera& c) { camera::SetHalted(&c, camera::LoopbackEndpoint, true); });
    UCHAR byte;
    UrbBlock read = BulkUrb(Pipe(camera::LoopbackEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(read), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_STALL_PID);
    read = BulkUrb(Pipe(camera::LoopbackEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(read), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);

    UrbBlock reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(camera::LoopbackEndpoint));
    EXPECT_EQ(Submit(reset), STATUS_SUCCESS);
    // CLEAR_FEATURE(ENDPOINT_HALT) as the reset must send it: request type 0x02 (standard,
    // endpoint), request 1, feature 0, and wIndex holding the endpoint address.
    const UCHAR clearHalt[8] = {0x02, 1, 0, 0, camera::LoopbackEndpoint, 0, 0, 0};
    EXPECT_TRUE(std::equal(clearHalt, clearHalt + 8, usb::History(pdo).back().setup));
    usb::WithCamera(pdo, [](camera::Camera& c) { EXPECT_FALSE(camera::Halted(&c, camera::LoopbackEndpoint)); });

    // Working again: what the command pipe takes comes back on the loopback pipe.
    EXPECT_EQ(Trigger(0x5A), STATUS_SUCCESS);
    // The command pipe took a trigger with 0x5A as its first byte; the camera loops it back, so
    // this one-byte read must return 0x5A.
    read = BulkUrb(Pipe(camera::LoopbackEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(read), STATUS_SUCCESS);
    EXPECT_EQ(byte, 0x5A);
}

// Unplugging fails the queued read with NO_SUCH_DEVICE and DEVICE_GONE, and so does every later
// request: URBs, port status and port reset.
TEST_P(BusModes, UnplugFailsPendingAndLaterRequests) {
    UCHAR byte;
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    usb::Settle(pdo);
    usb::Unplug(pdo);
    EXPECT_EQ(Wait(*pending), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(usb::Present(pdo));

    UrbBlock later = FrameNumberUrb();
    EXPECT_EQ(Submit(later), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(later->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    // Preset to 0xFF so the test can tell that the failed status query still wrote 0 to the port
    // bits.
    ULONG port = 0xFF;
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_NO_SUCH_DEVICE);
}

// With the port disabled, a transfer fails and the port reads connected only. A port reset enables
// it again without a new configuration, so the pipe handle from SetUp still works.
TEST_P(BusModes, PortDisableAndResetKeepThePipes) {
    ULONG port = 0;
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, ULONG(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
    usb::SetPortEnabled(pdo, false);
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, ULONG(USBD_PORT_CONNECTED));
    EXPECT_EQ(Trigger(camera::TriggerArm), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, ULONG(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
    EXPECT_EQ(Trigger(camera::TriggerArm), STATUS_SUCCESS);  // the old handle still works
}

// Two eight-packet isochronous reads are queued while the frame counter is held at 100. Releasing
// the counter lets them run, the first in frame 101 and the second in the next frame after it.
TEST_P(BusModes, IsochronousPacketsAndFrames) {
    usb::SetFrameNumber(pdo, 100, true);  // held: the start frames are known
    std::vector<UCHAR> data(16 * 1024);
    UrbBlock first = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 8, 1024, USBD_TRANSFER_DIRECTION_IN);
    // The second read writes into the buffer's second half, at 8192. Packet i of the pair
    // therefore lands at i × 1024 in data, which the loop below relies on.
    UrbBlock second = IsoUrb(Pipe(camera::IsoInEndpoint), data.data() + 8192, 8, 1024, USBD_TRANSFER_DIRECTION_IN);
    auto a = Start(first);
    auto b = Start(second);
    EXPECT_EQ(a->returned, STATUS_PENDING);  // an isochronous transfer needs its frames to pass
    usb::Settle(pdo);
    EXPECT_FALSE(Completed(*a));
    // No hold flag: the counter runs again from 100 and the queued frames can pass.
    usb::SetFrameNumber(pdo, 100);
    ASSERT_EQ(Wait(*a), STATUS_SUCCESS);
    ASSERT_EQ(Wait(*b), STATUS_SUCCESS);
    EXPECT_EQ(a->irql, DISPATCH_LEVEL);
    // ASAP scheduling starts at the frame after the current one. The second transfer starts one
    // frame later, at 102, so eight packets of 1024 bytes occupy one frame here.
    EXPECT_EQ(first->UrbIsochronousTransfer.StartFrame, 101u);  // the next frame
    EXPECT_EQ(second->UrbIsochronousTransfer.StartFrame, 102u);  // after the pipe's last packet
    EXPECT_EQ(second->UrbIsochronousTransfer.TransferBufferLength, 8u * 1024);
    for (ULONG i = 0; i < 16; ++i) {
        const _URB_ISOCH_TRANSFER& iso = (i < 8 ? first : second)->UrbIsochronousTransfer;
        EXPECT_EQ(iso.IsoPacket[i % 8].Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(iso.IsoPacket[i % 8].Length, 1024u);
        // Byte 5 of each packet is checked against the camera's isochronous pattern for packet
        // index i, across both transfers.
        EXPECT_EQ(data[i * 1024 + 5], camera::IsoByte(i, 5)) << i;
    }
    UrbBlock frame = FrameNumberUrb();
    ASSERT_EQ(Submit(frame), STATUS_SUCCESS);
    // The second transfer used frame 102, so the counter must have moved past it.
    EXPECT_GE(frame->UrbGetCurrentFrameNumber.FrameNumber, 103u);  // both transfers' frames have passed

    // With every packet failing the whole request fails.
    usb::WithCamera(pdo, [](camera::Camera& c) { c.faults.isoFailEvery = 1; });
    // isoFailEvery = 1 makes every one of the 8 packets fail. ErrorCount is then 8, no bytes count
    // as moved, and the request as a whole fails.
    UrbBlock failing = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 8, 1024, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(failing), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failing->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(failing->UrbIsochronousTransfer.ErrorCount, 8u);
    EXPECT_EQ(failing->UrbIsochronousTransfer.TransferBufferLength, 0u);
    EXPECT_EQ(failing->UrbIsochronousTransfer.IsoPacket[3].Length, 0u);
    EXPECT_EQ(failing->UrbIsochronousTransfer.IsoPacket[3].Status, USBD_STATUS_ISO_TD_ERROR);
}

// A select-configuration URB with no descriptor unconfigures the device. The queued read is
// cancelled, the camera's configuration goes to 0, and the old pipe handle is refused.
TEST_P(BusModes, DeconfigureClosesThePipes) {
    UCHAR byte;
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    UrbBlock none(sizeof(_URB_SELECT_CONFIGURATION));
    // A null configuration descriptor asks for the unconfigured state; the block is sized to the
    // select-configuration variant alone.
    UsbBuildSelectConfigurationRequest(none.get(), sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_EQ(Submit(none), STATUS_SUCCESS);
    EXPECT_EQ(Wait(*pending), STATUS_CANCELLED);
    usb::WithCamera(pdo, [](camera::Camera& c) { EXPECT_EQ(c.configuration, 0); });
    UrbBlock stale = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(stale), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// Selecting alternate 2 cancels the read queued on the old pipes. Each new pipe must take the
// requested 0xFFFF maximum and have a handle unlike any of the old ones.
TEST_P(BusModes, SelectInterfaceReplacesThePipes) {
    UCHAR byte;
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    const camera::AlternateModel& two = camera::DefaultModel().alternates[2];
    UrbBlock select = SelectInterfaceUrb(configuration, 2, two.endpointCount, 0xFFFF);
    ASSERT_EQ(Submit(select), STATUS_SUCCESS);
    EXPECT_EQ(Wait(*pending), STATUS_CANCELLED);
    const USBD_INTERFACE_INFORMATION& info = select->UrbSelectInterface.Interface;
    ASSERT_EQ(info.NumberOfPipes, two.endpointCount);
    for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
        EXPECT_EQ(info.Pipes[i].EndpointAddress, two.endpoints[i].address);
        EXPECT_EQ(info.Pipes[i].MaximumTransferSize, 0xFFFFu);
        for (const USBD_PIPE_INFORMATION& old : pipes) EXPECT_NE(info.Pipes[i].PipeHandle, old.PipeHandle);
    }
    usb::WithCamera(pdo, [](camera::Camera& c) { EXPECT_EQ(c.alternate, 2); });
}

// A completion routine that submits the next request from inside its completion until told to stop, as a
// stream does: the bus must neither recurse (thousands of nested rounds overflow the stack) nor keep the
// submitting thread inside its first call.
struct Resubmitter {
    // Each round sends this same URB block on a newly allocated IRP; rounds counts completions,
    // and done is set once the chain ends.
    PDEVICE_OBJECT pdo;
    UrbBlock urb;
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    KEVENT done;
};

NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID context);

// Builds one IRP with the PDO's stack size and fills only the next stack location. The routine
// runs on success, error and cancel alike, so every path reaches Resubmit.
void SubmitRound(Resubmitter& s) {
    PIRP irp = IoAllocateIrp(s.pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = s.urb.get();
    IoSetCompletionRoutine(irp, Resubmit, &s, TRUE, TRUE, TRUE);
    IofCallDriver(s.pdo, irp);
}

// Frees the finished IRP first and then starts the next round from inside this routine. The chain
// ends, setting done, once stop is seen or a round failed.
NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* s = static_cast<Resubmitter*>(context);
    bool failed = irp->IoStatus.Status != STATUS_SUCCESS;
    IoFreeIrp(irp);
    ++s->rounds;
    if (s->stop || failed)
        KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
    else
        SubmitRound(*s);
    // The IRP was already freed above, so the I/O manager must not touch it again.
    // STATUS_MORE_PROCESSING_REQUIRED stops further completion processing.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// 20000 chained rounds must all run. If the bus recursed into each completion the stack would
// overflow, and if it held the caller, SubmitRound would not return before stop is set.
TEST_P(BusModes, ResubmissionFromACompletionRoutineNeitherRecursesNorHoldsTheCaller) {
    Resubmitter s{pdo, FrameNumberUrb()};
    KeInitializeEvent(&s.done, NotificationEvent, FALSE);
    SubmitRound(s);  // returns while the rounds go on
    // The rounds get at most 5 s to reach 20000. Either way stop is then set, and EXPECT_GE
    // reports a shortfall.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.rounds < 20000 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    s.stop = true;
    // A null timeout waits without limit for the round that sees stop or fails.
    EXPECT_EQ(KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_GE(s.rounds, 20000);
    // Lets the bus finish its last completion before tear-down.
    usb::Settle(pdo);
}

// ---------------------------------------------------------------- checks, inline only: the outcome does not
// depend on the thread that completes.

class BusChecks : public BusTest {
protected:
    // Inline completion with 1024 as each pipe's maximum transfer size. shortMdl describes just 10
    // bytes of buffer, one fewer than the 11 that BulkMdlShorterThanTheLength asks for.
    void SetUp() override {
        BusTest::SetUp();
        Plug();
        ASSERT_EQ(Configure(1024), STATUS_SUCCESS);
        shortMdl = kernel::AllocateMdlUntracked(buffer.data(), 10);
    }
    // The untracked MDL is freed before the base tear-down runs.
    void TearDown() override {
        kernel::FreeMdlUntracked(shortMdl);
        BusTest::TearDown();
    }

    // Sends 0x5A on the command pipe. The final check in BadRequestsFailWithoutReachingTheCamera
    // uses it to show the pipes still work.
    NTSTATUS Trigger() {
        UCHAR packet[camera::TriggerPacketSize] = {0x5A};
        UrbBlock urb = BulkUrb(Pipe(camera::CommandEndpoint), packet, sizeof packet, USBD_TRANSFER_DIRECTION_OUT);
        return Submit(urb);
    }

    // The camera's count of control transfers, read under WithCamera. A rejected request must
    // leave it unchanged.
    uint32_t ControlCount() {
        uint32_t count = 0;
        usb::WithCamera(pdo, [&](camera::Camera& c) { count = c.controlCount; });
        return count;
    }

public:  // what the table of checks builds its requests from
    using BusTest::configuration;
    using BusTest::configurationSet;
    using BusTest::Pipe;
    // Each call returns a fresh copy of configurationSet, so a check's edits never reach
    // configurationSet or a later check.
    std::vector<UCHAR>& Broken() {
        brokenSet = configurationSet;
        return brokenSet;
    }
    std::vector<UCHAR> buffer = std::vector<UCHAR>(8192);
    PMDL shortMdl = nullptr;
    std::vector<UCHAR> brokenSet;
};

// One malformed request: its builder, the URB status it must get and the IRP status paired with
// it.
struct Check {
    const char* name;
    std::function<UrbBlock(BusChecks&)> build;
    USBD_STATUS usbd;
    NTSTATUS irp;
};

// With the defaults, 8 packets of 512 bytes, 4096 bytes back to back at offsets 0, 512, …, 3584.
UrbBlock IsoIn(BusChecks& f, ULONG packets = 8, ULONG start = 0) {
    return IsoUrb(f.Pipe(camera::IsoInEndpoint), f.buffer.data(), packets, 512, USBD_TRANSFER_DIRECTION_IN, start);
}

// Takes the block by value, edits it in place and returns it, so a builder's result can be
// tampered with in one expression.
template <typename Edit>
UrbBlock Edited(UrbBlock urb, Edit edit) {
    edit(urb.get());
    return urb;
}

const USBD_STATUS kInvalid = USBD_STATUS_INVALID_PARAMETER;
const Check kChecks[] = {
    {"DescriptorRequestOneByteShort",
     [](BusChecks& f) {
         // A device descriptor request whose header length is set to 135.
         return Edited(DescriptorUrb(1, 0, 0, f.buffer.data(), 18), [](PURB u) { u->UrbHeader.Length = 135; });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"VendorRequestOf64KiB",
     [](BusChecks& f) {
         // 0x10000 is 65536, which does not fit the 16-bit wLength of a setup packet, whose
         // largest value is 65535.
         return VendorUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0xA0, 0, 0, f.buffer.data(), 0x10000);
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"ControlDataWithoutBuffer",
     [](BusChecks&) {
         // 16 bytes of data with neither a buffer nor an MDL.
         return VendorUrb(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 1, 0, 0, nullptr, 16);
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"BulkWithControlLength",
     [](BusChecks& f) {
         // A bulk URB whose header length is set to 136.
         return Edited(BulkUrb(f.Pipe(camera::LoopbackEndpoint), f.buffer.data(), 1, USBD_TRANSFER_DIRECTION_IN),
                       [](PURB u) { u->UrbHeader.Length = 136; });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"BulkOnAnUnknownHandle",
     [](BusChecks& f) {
         // 0x1234 is not a handle the bus issued.
         return BulkUrb(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), f.buffer.data(), 1, USBD_TRANSFER_DIRECTION_IN);
     },
     USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    {"BulkOnTheIsochronousPipe",
     [](BusChecks& f) {
         // A real handle, but of the isochronous pipe, so the bus reports an invalid pipe handle,
         // not an invalid parameter.
         return BulkUrb(f.Pipe(camera::IsoInEndpoint), f.buffer.data(), 1, USBD_TRANSFER_DIRECTION_IN);
     },
     USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    {"BulkOutOnAnInPipe",
     [](BusChecks& f) {
         // An OUT transfer on the loopback IN pipe.
         return BulkUrb(f.Pipe(camera::LoopbackEndpoint), f.buffer.data(), 1, USBD_TRANSFER_DIRECTION_OUT);
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"BulkMdlShorterThanTheLength",
     [](BusChecks& f) {
         // No buffer pointer. The data goes through shortMdl, which covers 10 of the 11 bytes
         // asked for.
         UrbBlock u = BulkUrb(f.Pipe(camera::LoopbackEndpoint), nullptr, 11, USBD_TRANSFER_DIRECTION_IN);
         u->UrbBulkOrInterruptTransfer.TransferBufferMDL = f.shortMdl;
         return u;
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"BulkWithoutBuffer",
     [](BusChecks& f) { return BulkUrb(f.Pipe(camera::LoopbackEndpoint), nullptr, 16, USBD_TRANSFER_DIRECTION_IN); },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"PipeRequestOf36BytesUnderCurrentUsbdi",
     [](BusChecks& f) { return PipeUrb(URB_FUNCTION_ABORT_PIPE, f.Pipe(camera::ImageEndpoint), 36); }, kInvalid,
     STATUS_INVALID_PARAMETER},
    {"ResetOfAnUnknownHandle",
     [](BusChecks&) {
         // A reset of handle 8, which the bus never issued.
         return PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, reinterpret_cast<USBD_PIPE_HANDLE>(8));
     },
     USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    {"FrameNumberWithPipeLength",
     [](BusChecks&) { return Edited(FrameNumberUrb(), [](PURB u) { u->UrbHeader.Length = 40; }); }, kInvalid,
     STATUS_INVALID_PARAMETER},
    {"IsochronousWithoutPackets",
     [](BusChecks& f) { return Edited(IsoIn(f), [](PURB u) { u->UrbIsochronousTransfer.NumberOfPackets = 0; }); },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"IsochronousOfNinePackets", [](BusChecks& f) { return IsoIn(f, 9); }, kInvalid, STATUS_INVALID_PARAMETER},
    {"IsochronousOf1032Packets",
     [](BusChecks& f) {
         // 8192 is the size of f.buffer, so only the count of 1032 packets is wrong here, beside
         // the nine-packet entry above.
         return Edited(IsoIn(f, 1032), [](PURB u) { u->UrbIsochronousTransfer.TransferBufferLength = 8192; });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"IsochronousHeaderShortOfItsPackets",
     [](BusChecks& f) {
         // Room for 7 packet descriptors of 12 bytes each (Offset, Length, Status) while
         // NumberOfPackets says 8.
         return Edited(IsoIn(f),
                       [](PURB u) { u->UrbHeader.Length = offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 7 * 12; });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"IsochronousHeaderLongerThanItsPackets",
     [](BusChecks& f) {
         // One 12-byte descriptor more than GET_ISO_URB_SIZE(8) gives for 8 packets.
         return Edited(IsoIn(f), [](PURB u) { u->UrbHeader.Length = USHORT(GET_ISO_URB_SIZE(8) + 12); });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"IsochronousOffsetsDescending",
     [](BusChecks& f) {
         return Edited(IsoIn(f), [](PURB u) {
             // The offsets of packets 2 and 3, 1024 and 1536, become 1536 and 1024, so they no
             // longer rise.
             std::swap(u->UrbIsochronousTransfer.IsoPacket[2].Offset, u->UrbIsochronousTransfer.IsoPacket[3].Offset);
         });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"IsochronousOffsetAtTheEnd",
     [](BusChecks& f) {
         return Edited(IsoIn(f), [](PURB u) {
             // Packet 7 starts at 4096, the buffer length, leaving it no bytes.
             u->UrbIsochronousTransfer.IsoPacket[7].Offset = u->UrbIsochronousTransfer.TransferBufferLength;
         });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"IsochronousPacketAboveMaxPacketSize",
     [](BusChecks& f) {
         // Packets of 1024 bytes. Moving packet 1 to offset 1025 makes packet 0 span 0..1025, 1025
         // bytes.
         return Edited(IsoUrb(f.Pipe(camera::IsoInEndpoint), f.buffer.data(), 8, 1024, USBD_TRANSFER_DIRECTION_IN),
                       [](PURB u) { u->UrbIsochronousTransfer.IsoPacket[1].Offset = 1025; });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"IsochronousOnABulkPipe",
     [](BusChecks& f) {
         // A valid handle, but of the bulk loopback pipe.
         return IsoUrb(f.Pipe(camera::LoopbackEndpoint), f.buffer.data(), 8, 512, USBD_TRANSFER_DIRECTION_IN);
     },
     USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    {"IsochronousOutOnAnInPipe",
     [](BusChecks& f) {
         // An OUT isochronous transfer on the IN pipe.
         return IsoUrb(f.Pipe(camera::IsoInEndpoint), f.buffer.data(), 8, 512, USBD_TRANSFER_DIRECTION_OUT);
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"ControlTransferFunction",
     [](BusChecks&) {
         // The function itself is refused: only the length and function are set, the rest of the
         // block stays zero.
         UrbBlock u(sizeof(_URB_CONTROL_TRANSFER));
         u->UrbHeader.Length = sizeof(_URB_CONTROL_TRANSFER);
         u->UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
         return u;
     },
     USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
    {"UnknownFunction",
     [](BusChecks&) { return Edited(FrameNumberUrb(), [](PURB u) { u->UrbHeader.Function = 0x7777; }); },
     USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
    {"SelectInterfaceOfAnotherConfiguration",
     [](BusChecks&) { return SelectInterfaceUrb(reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x99), 1, 2, 4096); },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"SelectInterfaceSizedForAnotherPipeCount",
     [](BusChecks& f) { return SelectInterfaceUrb(f.configuration, 1, 3, 4096); }, kInvalid, STATUS_INVALID_PARAMETER},
    {"SelectInterfaceOfAMissingAlternate", [](BusChecks& f) { return SelectInterfaceUrb(f.configuration, 7, 2, 4096); },
     USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER},
    {"SelectConfigurationAbove4MiB",
     [](BusChecks& f) { return SelectConfigurationUrb(f.configurationSet, 0, 4, (4u << 20) + 1); }, kInvalid,
     STATUS_INVALID_PARAMETER},
    {"SelectConfigurationOnePipeEntryShort",
     [](BusChecks& f) { return SelectConfigurationUrb(f.configurationSet, 0, 3, 4096); }, kInvalid,
     STATUS_INVALID_PARAMETER},
    {"SelectConfigurationEndingInsideItsInterface",
     [](BusChecks& f) {
         // A correct select URB whose header length is cut to 80.
         return Edited(SelectConfigurationUrb(f.configurationSet, 0, 4, 4096),
                       [](PURB u) { u->UrbHeader.Length = 80; });
     },
     kInvalid, STATUS_INVALID_PARAMETER},
    {"SelectConfigurationWithAZeroLengthDescriptor",
     [](BusChecks& f) {
         std::vector<UCHAR>& set = f.Broken();
         // A configuration descriptor is 9 bytes and so is an interface descriptor, so set[18] is
         // bLength of the first endpoint descriptor.
         set[9 + 9] = 0;  // the first endpoint descriptor, after the configuration and interface descriptors
         return SelectConfigurationUrb(set, 0, 4, 4096);
     },
     USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR, STATUS_INVALID_PARAMETER},
    {"SelectConfigurationWithADescriptorPastTotalLength",
     [](BusChecks& f) {
         std::vector<UCHAR>& set = f.Broken();
         // set[2] is the low byte of wTotalLength. Taking 3 from it shortens the set so the last
         // endpoint descriptor runs past the end.
         set[2] = static_cast<UCHAR>(set[2] - 3);  // the last endpoint descriptor now crosses the end
         return SelectConfigurationUrb(set, 0, 4, 4096);
     },
     USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR, STATUS_INVALID_PARAMETER},
};

// Each check must fail with its pair of statuses, record its URB status in history and send no
// control transfer to the camera.
TEST_F(BusChecks, BadRequestsFailWithoutReachingTheCamera) {
    for (const Check& check : kChecks) {
        SCOPED_TRACE(check.name);
        UrbBlock urb = check.build(*this);
        uint32_t before = ControlCount();
        EXPECT_EQ(Submit(urb), check.irp);
        EXPECT_EQ(urb->UrbHeader.Status, check.usbd);
        EXPECT_EQ(usb::History(pdo).back().usbdStatus, check.usbd);
        EXPECT_EQ(ControlCount(), before);
    }
    // The checks left the configuration as it was.
    UCHAR byte = 0;
    // After every check, a trigger and a loopback read must still succeed on the configuration
    // made in SetUp.
    EXPECT_EQ(Trigger(), STATUS_SUCCESS);
    UrbBlock read = BulkUrb(Pipe(camera::LoopbackEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(read), STATUS_SUCCESS);
}

TEST_F(BusChecks, ShortPipeRequestsUnderOldUsbdi) {
    // Under USBDI version 0x100 the bus accepts the same 36-byte pipe request that the table's
    // check refuses under the current version.
    usb::SetUsbdiVersion(0x100);
    UrbBlock abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, Pipe(camera::ImageEndpoint), 36);
    NTSTATUS status = Submit(abort);
    // Restored right after the submit and before any check. The setting takes no PDO, so it is
    // kept from outliving this test.
    usb::SetUsbdiVersion(0x600);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(abort->UrbHeader.Status, USBD_STATUS_SUCCESS);
}

// A control request and the 8-byte setup packet it must produce, in wire order: request type,
// request, wValue low and high, wIndex low and high, wLength low and high.
struct Wire {
    const char* name;
    std::function<UrbBlock(UCHAR* buffer)> build;
    UCHAR setup[8];
};

const Wire kWires[] = {
    {"DeviceDescriptor", [](UCHAR* b) { return DescriptorUrb(1, 0, 0, b, 18); }, {0x80, 6, 0, 1, 0, 0, 18, 0}},
    {"StringInEnglish",
     [](UCHAR* b) { return DescriptorUrb(3, 2, 0x0409, b, 255); },
     {0x80, 6, 2, 3, 0x09, 0x04, 255, 0}},
    {"VendorDeviceIn",
     [](UCHAR* b) { return VendorUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0xA0, 0x1234, 0, b, 16); },
     {0xC0, 0xA0, 0x34, 0x12, 0, 0, 16, 0}},
    {"VendorInterfaceOut",
     [](UCHAR* b) { return VendorUrb(URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 7, 1, 0, b, 4); },
     {0x41, 7, 1, 0, 0, 0, 4, 0}},
    {"VendorEndpointIn",
     [](UCHAR* b) { return VendorUrb(URB_FUNCTION_VENDOR_ENDPOINT, USBD_TRANSFER_DIRECTION_IN, 8, 0, 0x82, b, 2); },
     {0xC2, 8, 0, 0, 0x82, 0, 2, 0}},
    {"VendorOtherOut",
     [](UCHAR* b) { return VendorUrb(URB_FUNCTION_VENDOR_OTHER, USBD_TRANSFER_DIRECTION_OUT, 9, 0, 0, b, 0); },
     {0x43, 9, 0, 0, 0, 0, 0, 0}},
    {"ClassDeviceIn",
     [](UCHAR* b) { return VendorUrb(URB_FUNCTION_CLASS_DEVICE, USBD_TRANSFER_DIRECTION_IN, 1, 0x0100, 0, b, 8); },
     {0xA0, 1, 0, 1, 0, 0, 8, 0}},
    {"ClassInterfaceOut",
     [](UCHAR* b) { return VendorUrb(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 0x0B, 1, 0, b, 0); },
     {0x21, 0x0B, 1, 0, 0, 0, 0, 0}},
    {"ClassEndpointOut",
     [](UCHAR* b) { return VendorUrb(URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_OUT, 2, 3, 0x01, b, 1); },
     {0x22, 2, 3, 0, 1, 0, 1, 0}},
    {"ClassOtherInWithReservedBits",
     [](UCHAR* b) {
         // Class (0x20), device to host (0x80) and recipient other (3) make 0xA3. The reserved
         // bits 0x04 must be ORed in as well, giving 0xA7.
         UrbBlock u = VendorUrb(URB_FUNCTION_CLASS_OTHER, USBD_TRANSFER_DIRECTION_IN, 4, 0, 0, b, 1);
         u->UrbControlVendorClassRequest.RequestTypeReservedBits = 0x04;
         return u;
     },
     {0xA7, 4, 0, 0, 0, 0, 1, 0}},
    {"SetFeatureToDevice",
     [](UCHAR*) {
         UrbBlock u(sizeof(_URB_CONTROL_FEATURE_REQUEST));
         // SET_FEATURE to the device with feature selector 1: request type 0, request 3, wValue 1,
         // and no data stage.
         UsbBuildFeatureRequest(u.get(), URB_FUNCTION_SET_FEATURE_TO_DEVICE, 1, 0, nullptr);
         return u;
     },
     {0x00, 3, 1, 0, 0, 0, 0, 0}},
};

// Each setup packet is checked twice: once in the bus history, and once as the camera decoded it.
TEST_F(BusChecks, ControlRequestsPutTheirSetupPacketOnTheWire) {
    for (const Wire& wire : kWires) {
        SCOPED_TRACE(wire.name);
        UrbBlock urb = wire.build(buffer.data());
        EXPECT_EQ(Submit(urb), STATUS_SUCCESS);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
        usb::SubmittedUrb h = usb::History(pdo).back();
        EXPECT_TRUE(std::equal(wire.setup, wire.setup + 8, h.setup));
        // wLength from bytes 6 and 7, little endian. For StringInEnglish, 255 | 0 << 8 = 255.
        EXPECT_EQ(h.requestedLength, ULONG(wire.setup[6] | wire.setup[7] << 8));
        usb::WithCamera(pdo, [&](camera::Camera& c) {
            // The control log is a ring, so entry (controlCount − 1) % ControlLogSize is the most
            // recent transfer.
            const camera::Setup& seen = c.controlLog[(c.controlCount - 1) % camera::ControlLogSize].setup;
            EXPECT_EQ(seen.requestType, wire.setup[0]);
            EXPECT_EQ(seen.request, wire.setup[1]);
            EXPECT_EQ(seen.value, wire.setup[2] | wire.setup[3] << 8);
            EXPECT_EQ(seen.index, wire.setup[4] | wire.setup[5] << 8);
            EXPECT_EQ(seen.length, wire.setup[6] | wire.setup[7] << 8);
        });
    }
}

// 512 bytes go to camera memory at 0x1F00 through an MDL and come back through a plain buffer.
// Camera memory is then compared byte for byte.
TEST_F(BusChecks, ControlDataThroughAnMdlOrABuffer) {
    std::vector<UCHAR> block(512);
    // A known pattern, truncated to a byte: 1, 8, 15, …, so a shifted or missing block shows.
    for (size_t i = 0; i < block.size(); ++i) block[i] = UCHAR(i * 7 + 1);
    PMDL mdl = kernel::AllocateMdlUntracked(block.data(), ULONG(block.size()));
    UrbBlock write = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_OUT, 0xA0, 0x1F00, 0, nullptr, 512);
    write->UrbControlVendorClassRequest.TransferBufferMDL = mdl;
    EXPECT_EQ(Submit(write), STATUS_SUCCESS);
    // Submit has already waited for completion, so the MDL is no longer in use.
    kernel::FreeMdlUntracked(mdl);
    EXPECT_EQ(write->UrbControlVendorClassRequest.TransferBufferLength, 512u);

    std::vector<UCHAR> back(512);
    UrbBlock read =
        VendorUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0xA0, 0x1F00, 0, back.data(), 512);
    EXPECT_EQ(Submit(read), STATUS_SUCCESS);
    EXPECT_EQ(back, block);
    usb::WithCamera(pdo,
                    [&](camera::Camera& c) { EXPECT_TRUE(std::equal(block.begin(), block.end(), c.memory + 0x1F00)); });
}

// FailUrb's last argument is the IRP status. The failed request is accepted with STATUS_SUCCESS
// while its URB carries DEV_NOT_RESPONDING.
TEST_F(BusChecks, InjectedUrbFailures) {
    // The second descriptor request from now fails; the first and third reach the camera.
    usb::FailUrb(pdo, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 2, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_SUCCESS);
    NTSTATUS statuses[3];
    USBD_STATUS usbd[3];
    ULONG moved[3];
    for (int i = 0; i < 3; ++i) {
        UrbBlock urb = DescriptorUrb(1, 0, 0, buffer.data(), 18);
        statuses[i] = Submit(urb);
        usbd[i] = urb->UrbHeader.Status;
        moved[i] = urb->UrbControlDescriptorRequest.TransferBufferLength;
    }
    EXPECT_EQ(moved[0], 18u);
    EXPECT_EQ(moved[1], 0u);  // nothing reached the camera
    EXPECT_EQ(statuses[0], STATUS_SUCCESS);
    EXPECT_EQ(usbd[0], USBD_STATUS_SUCCESS);
    EXPECT_EQ(statuses[1], STATUS_SUCCESS);  // accepted, the URB failed
    EXPECT_EQ(usbd[1], USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(usbd[2], USBD_STATUS_SUCCESS);
}

TEST(BusStatus, IrpStatusPairedWithEachUrbStatus) {
    const std::pair<USBD_STATUS, NTSTATUS> pairs[] = {
        {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
        {USBD_STATUS_CANCELED, STATUS_CANCELLED},
        {USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE},
        {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
        {USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
        {USBD_STATUS_BAD_START_FRAME, STATUS_INVALID_PARAMETER},
        {USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {USBD_STATUS_ERROR_BUSY, STATUS_DEVICE_BUSY},
        {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
        {USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL},
        {USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL},
        {USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL},
    };
    // std::hex prints the failing USBD status in hexadecimal.
    for (auto [usbd, irp] : pairs) EXPECT_EQ(usb::IrpStatusFor(usbd), irp) << std::hex << usbd;
}

// ---------------------------------------------------------------- plug and play and power at the PDO

TEST_P(BusModes, CapabilitiesAsAHubFillsThem) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // Preset to −1, so the test can tell the bus wrote both fields.
    caps.Address = caps.UINumber = ULONG(-1);
    ASSERT_EQ(pnp::SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 0u);
    EXPECT_EQ(caps.DeviceD1, 1u);
    EXPECT_EQ(caps.DeviceD2, 1u);
    EXPECT_EQ(caps.Address, 1u);
    EXPECT_EQ(caps.UINumber, 1u);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    // Every state from sleeping 1 up to the last before PowerSystemMaximum maps to D3.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);

    // Version left at 0 by value-initialization: the bus refuses the query and fills nothing, so
    // Removable stays 0.
    DEVICE_CAPABILITIES old{};
    old.Size = sizeof old;
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &old), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(old.Removable, 0u);
}

TEST_P(BusModes, PnpAndPowerAnswers) {
    // A minor function the bus does not handle is completed with the status it was sent with.
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_QUERY_ID), STATUS_NOT_SUPPORTED);  // not ours: left as sent
    // The injected failure applies to one request only: the second query stop succeeds.
    usb::FailPnp(pdo, IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_BUSY);
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);

    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(pnp::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, d3), STATUS_SUCCESS);
    EXPECT_EQ(usb::PowerState(pdo), PowerDeviceD3);
    EXPECT_EQ(pnp::SendPower(pdo, IRP_MN_QUERY_POWER, DevicePowerState, d3), STATUS_SUCCESS);
    EXPECT_EQ(pnp::SendPower(pdo, IRP_MN_WAIT_WAKE, DevicePowerState, d3), STATUS_NOT_SUPPORTED);
}

// Removal completes the queued read before SendPnp returns, so it is the first completion counted.
// After a new start, the pipe handles from before the removal are invalid.
TEST_P(BusModes, RemoveFailsQueuedRequestsAndClosesPipes) {
    UCHAR byte;
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(pending->order, 1);  // before the removal came back
    EXPECT_EQ(Wait(*pending), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    ASSERT_EQ(pnp::SendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    UrbBlock stale = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(stale), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(BusTest, NothingIsServedBeforeTheStart) {
    // A PDO created directly and never started, so no request is served yet.
    pdo = usb::CreatePdo(camera::DefaultModel(), usb::BusOptions{});
    UCHAR descriptor[18];
    UrbBlock urb = DescriptorUrb(1, 0, 0, descriptor, sizeof descriptor);
    EXPECT_EQ(Submit(urb), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 0u);
    ASSERT_EQ(pnp::SendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    UrbBlock again = DescriptorUrb(1, 0, 0, descriptor, sizeof descriptor);
    EXPECT_EQ(Submit(again), STATUS_SUCCESS);
    // Byte 1 of any descriptor is its type, which proves real data arrived.
    EXPECT_EQ(descriptor[1], USB_DEVICE_DESCRIPTOR_TYPE);
}

// Inline completion returns STATUS_SUCCESS from IofCallDriver; threaded completion returns
// STATUS_PENDING and completes later. Both complete at DISPATCH_LEVEL.
TEST_P(BusModes, InlineCompletesWithinTheCallThreadedFromTheBusThread) {
    UrbBlock frame = FrameNumberUrb();
    auto a = Start(frame);
    bool inlined = GetParam() == usb::Completion::Inline;
    EXPECT_EQ(a->returned, inlined ? STATUS_SUCCESS : STATUS_PENDING);
    EXPECT_EQ(Wait(*a), STATUS_SUCCESS);
    EXPECT_EQ(a->irql, DISPATCH_LEVEL);
    // An internal control code the bus does not handle.
    EXPECT_EQ(Send(0x220777, nullptr), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(BusTest, DelayAndPacingApplyToThreadedCompletion) {
    // Per the comment below, 20000 is a delay of 20 ms; true turns pacing on.
    usb::BusOptions options{usb::Completion::Threaded, 20000, true};
    Plug(options);
    ASSERT_EQ(Configure(kImageBytes), STATUS_SUCCESS);
    std::vector<UCHAR> data(64 * 1024);
    UrbBlock iso = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 64, 1024, USBD_TRANSFER_DIRECTION_IN);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Submit(iso), STATUS_SUCCESS);
    // 20 ms of delay plus 64 microframes of 125 us on the wire.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::microseconds(20000 + 64 * 125));
}

TEST_P(BusModes, CancelRacesWithCompletionFromOtherThreads) {
    // Two readers of 300 rounds each, every odd round cancelled right after its start. Every read
    // must end served or cancelled, 600 in all, and at least one cancel must win.
    constexpr int kRounds = 300;
    std::atomic<int> served{0}, cancelled{0};
    auto reader = [&] {
        for (int i = 0; i < kRounds; ++i) {
            UCHAR data[camera::TriggerPacketSize];
            UrbBlock read = BulkUrb(Pipe(camera::LoopbackEndpoint), data, sizeof data, USBD_TRANSFER_DIRECTION_IN);
            auto a = Start(read);
            if (i % 2) IoCancelIrp(a->irp);
            NTSTATUS status = Wait(*a);
            if (status == STATUS_SUCCESS) ++served;
            if (status == STATUS_CANCELLED) ++cancelled;
            // An ASSERT in the lambda returns from the lambda only, ending that reader's loop.
            ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        }
    };
    std::atomic<bool> done{false};
    // Keeps data arriving on the loopback pipe every 50 µs, so uncancelled reads are served while
    // cancels race with them.
    std::thread writer([&] {
        while (!done) {
            EXPECT_EQ(Trigger(0x11), STATUS_SUCCESS);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::thread first(reader), second(reader);
    first.join();
    second.join();
    done = true;
    writer.join();
    EXPECT_EQ(served + cancelled, 2 * kRounds);
    EXPECT_GT(cancelled, 0);
}

// An IN and an OUT submitter run 200 requests each while the camera is unplugged under them. Every
// request must succeed or fail with DEVICE_GONE, and none may stay queued.
TEST_P(BusModes, UnplugRacingWithSubmissions) {
    std::atomic<bool> unplugged{false};
    auto submitter = [&](UCHAR endpoint, ULONG flags) {
        for (int i = 0; i < 200; ++i) {
            UCHAR data[camera::TriggerPacketSize] = {0x11};
            UrbBlock urb = BulkUrb(Pipe(endpoint), data, sizeof data, flags);
            // Read before Start. If Unplug had already returned, this request must fail.
            bool after = unplugged;  // sent after Unplug returned
            auto a = Start(urb);
            NTSTATUS status = Wait(*a);
            ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_NO_SUCH_DEVICE) << std::hex << status;
            if (status == STATUS_NO_SUCH_DEVICE) {
                EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
            }
            if (after) {
                EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
            }
        }
    };
    std::thread reader(submitter, camera::LoopbackEndpoint, USBD_TRANSFER_DIRECTION_IN);
    std::thread writer(submitter, camera::CommandEndpoint, USBD_TRANSFER_DIRECTION_OUT);
    // Lets both threads get some requests served before the unplug.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    usb::Unplug(pdo);
    unplugged = true;
    reader.join();
    writer.join();
    EXPECT_EQ(usb::PendingCount(pdo), 0u);
}

}  // namespace
