// The bus driver and host controller, spoken to directly: configuration, URB checks, the Nak queue, cancel,
// abort, stall and reset, unplug, the port, the history and the plug-and-play answers; in both completion
// modes where the thread that completes matters.
#include "tests/support/bus_test.h"

#include <functional>

#include "platform/pnp/pnp.h"

namespace {

constexpr ULONG kFrameBytes = 640 * 480;
constexpr ULONG kImageBytes = 4u << 20;

class BusModes : public BusTest, public ::testing::WithParamInterface<usb::Completion> {
protected:
    void SetUp() override {
        BusTest::SetUp();
        Plug(GetParam());
        ASSERT_EQ(Configure(kImageBytes), STATUS_SUCCESS);
    }

    NTSTATUS Trigger(UCHAR code) {
        UCHAR packet[camera::TriggerPacketSize] = {code};
        UrbBlock urb = BulkUrb(Pipe(camera::CommandEndpoint), packet, sizeof packet, USBD_TRANSFER_DIRECTION_OUT);
        return Submit(urb);
    }
};

INSTANTIATE_TEST_SUITE_P(Completion, BusModes, ::testing::Values(usb::Completion::Inline, usb::Completion::Threaded),
                         [](const auto& p) { return p.param == usb::Completion::Inline ? "Inline" : "Threaded"; });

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
        EXPECT_EQ(pipes[i].PipeType, USBD_PIPE_TYPE(e.attributes & 3));
        EXPECT_EQ(pipes[i].MaximumTransferSize, kImageBytes);
        EXPECT_NE(pipes[i].PipeHandle, nullptr);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(pipes[i].PipeHandle, pipes[j].PipeHandle);
    }
    usb::SubmittedUrb select = usb::History(pdo).back();
    const UCHAR setConfiguration[8] = {0x00, 9, configurationSet[5], 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(setConfiguration, setConfiguration + 8, select.setup));
    EXPECT_EQ(select.maximumTransferSizes, std::vector<ULONG>(alternate.endpointCount, kImageBytes));
    usb::WithCamera(pdo, [&](camera::Camera& c) { EXPECT_EQ(c.configuration, configurationSet[5]); });
}

TEST_P(BusModes, NakedImageReadCompletesAfterTheTriggers) {
    std::vector<UCHAR> image(kFrameBytes);
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), image.data(), kFrameBytes, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    EXPECT_EQ(pending->returned, STATUS_PENDING);
    usb::Settle(pdo);
    EXPECT_FALSE(Completed(*pending));
    EXPECT_EQ(usb::PendingCount(pdo), 1u);
    EXPECT_EQ(Trigger(camera::TriggerArm), STATUS_SUCCESS);
    EXPECT_EQ(Trigger(camera::TriggerStart), STATUS_SUCCESS);
    ASSERT_EQ(Wait(*pending), STATUS_SUCCESS);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, kFrameBytes);
    for (ULONG i = 0; i < kFrameBytes; i += 4099) ASSERT_EQ(image[i], camera::PatternByte(1, i)) << i;
    EXPECT_EQ(usb::PendingCount(pdo), 0u);
}

TEST_P(BusModes, CancelCompletesAQueuedRead) {
    UCHAR byte;
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    usb::Settle(pdo);
    EXPECT_TRUE(IoCancelIrp(pending->irp));
    EXPECT_EQ(Wait(*pending), STATUS_CANCELLED);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(usb::PendingCount(pdo), 0u);
}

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
    const UCHAR clearHalt[8] = {0x02, 1, 0, 0, camera::LoopbackEndpoint, 0, 0, 0};
    EXPECT_TRUE(std::equal(clearHalt, clearHalt + 8, usb::History(pdo).back().setup));
    usb::WithCamera(pdo, [](camera::Camera& c) { EXPECT_FALSE(camera::Halted(&c, camera::LoopbackEndpoint)); });

    // Working again: what the command pipe takes comes back on the loopback pipe.
    EXPECT_EQ(Trigger(0x5A), STATUS_SUCCESS);
    read = BulkUrb(Pipe(camera::LoopbackEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(read), STATUS_SUCCESS);
    EXPECT_EQ(byte, 0x5A);
}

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
    ULONG port = 0xFF;
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_NO_SUCH_DEVICE);
}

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

TEST_P(BusModes, IsochronousPacketsAndFrames) {
    usb::SetFrameNumber(pdo, 100);
    std::vector<UCHAR> data(8 * 1024);
    UrbBlock first = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 8, 1024, USBD_TRANSFER_DIRECTION_IN);
    ASSERT_EQ(Submit(first), STATUS_SUCCESS);
    const _URB_ISOCH_TRANSFER& iso = first->UrbIsochronousTransfer;
    EXPECT_EQ(iso.StartFrame, 101u);
    EXPECT_EQ(iso.ErrorCount, 0u);
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(iso.IsoPacket[i].Status, USBD_STATUS_SUCCESS);
        ASSERT_GT(iso.IsoPacket[i].Length, 4u);
        EXPECT_EQ(data[i * 1024], camera::IsoByte(i, 0));
    }
    UrbBlock frame = FrameNumberUrb();
    ASSERT_EQ(Submit(frame), STATUS_SUCCESS);
    EXPECT_EQ(frame->UrbGetCurrentFrameNumber.FrameNumber, 101u);

    // The next ASAP transfer follows on; with every packet failing the whole request fails.
    usb::WithCamera(pdo, [](camera::Camera& c) { c.faults.isoFailEvery = 1; });
    UrbBlock second = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 8, 1024, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(second->UrbIsochronousTransfer.StartFrame, 102u);
    EXPECT_EQ(second->UrbIsochronousTransfer.ErrorCount, 8u);
    EXPECT_EQ(second->UrbIsochronousTransfer.IsoPacket[3].Length, 0u);
    EXPECT_EQ(second->UrbIsochronousTransfer.IsoPacket[3].Status, USBD_STATUS_ISO_TD_ERROR);
}

TEST_P(BusModes, DeconfigureClosesThePipes) {
    UCHAR byte;
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    UrbBlock none(sizeof(_URB_SELECT_CONFIGURATION));
    UsbBuildSelectConfigurationRequest(none.get(), sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_EQ(Submit(none), STATUS_SUCCESS);
    EXPECT_EQ(Wait(*pending), STATUS_CANCELLED);
    usb::WithCamera(pdo, [](camera::Camera& c) { EXPECT_EQ(c.configuration, 0); });
    UrbBlock stale = BulkUrb(Pipe(camera::ImageEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(stale), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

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

// A completion routine that submits the next request from inside its completion, as a stream does: the
// inline bus must not recurse (20000 nested rounds would overflow the stack), and every round completes.
struct Resubmitter {
    PDEVICE_OBJECT pdo;
    UrbBlock urb;
    int remaining;
    KEVENT done;
};

NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID context);

void SubmitRound(Resubmitter& s) {
    PIRP irp = IoAllocateIrp(s.pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = s.urb.get();
    IoSetCompletionRoutine(irp, Resubmit, &s, TRUE, TRUE, TRUE);
    IofCallDriver(s.pdo, irp);
}

NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* s = static_cast<Resubmitter*>(context);
    bool failed = irp->IoStatus.Status != STATUS_SUCCESS;
    IoFreeIrp(irp);
    if (--s->remaining == 0 || failed)
        KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
    else
        SubmitRound(*s);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_P(BusModes, ResubmittingFromACompletionRoutineDoesNotRecurse) {
    Resubmitter s{pdo, FrameNumberUrb(), 20000, {}};
    KeInitializeEvent(&s.done, NotificationEvent, FALSE);
    SubmitRound(s);
    EXPECT_EQ(KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(s.remaining, 0);
    usb::Settle(pdo);
}

}  // namespace
