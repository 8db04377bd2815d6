// The bus fixture and URB builders.
#include "tests/support/bus_test.h"

#include <cstdio>

#include "platform/kernel/internal.h"
#include "platform/pnp/pnp.h"

// The URB is sized exactly for a bulk or interrupt transfer with no MDL. `flags` carries the
// transfer direction and options through unchanged.
UrbBlock BulkUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags) {
    UrbBlock urb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(urb.get(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr,
                                           length, flags, nullptr);
    return urb;
}

// Only the header and pipe handle are filled in. `length` is both the allocation size and the
// header length.
UrbBlock PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe, USHORT length) {
    UrbBlock urb(length);
    urb->UrbHeader.Length = length;
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

UrbBlock FrameNumberUrb() {
    UrbBlock urb(sizeof(_URB_GET_CURRENT_FRAME_NUMBER));
    urb->UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    return urb;
}

// The size grows with the packet count. A start frame of 0 asks for ASAP scheduling. Packets sit
// back to back, so 3 packets of 192 bytes start at offsets 0, 192 and 384, for a total length of
// 576.
UrbBlock IsoUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG packets, ULONG packetSize, ULONG flags, ULONG startFrame) {
    UrbBlock urb(GET_ISO_URB_SIZE(packets));
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    iso.TransferFlags = flags | (startFrame ? 0 : USBD_START_ISO_TRANSFER_ASAP);
    iso.TransferBufferLength = packets * packetSize;
    iso.TransferBuffer = buffer;
    iso.StartFrame = startFrame;
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) iso.IsoPacket[i].Offset = i * packetSize;
    return urb;
}

// `function` selects the vendor or class request form. The reserved argument is passed as 0 and
// the buffer length as given.
UrbBlock VendorUrb(USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index, void* buffer,
                   ULONG length) {
    UrbBlock urb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(urb.get(), function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request, value,
                          index, buffer, nullptr, length, nullptr);
    return urb;
}

UrbBlock DescriptorUrb(UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length) {
    UrbBlock urb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language, buffer,
                                 nullptr, length, nullptr);
    return urb;
}

// The size covers the URB up to Interface plus one interface with `pipes` pipes. `set` must hold
// the configuration bytes built by Plug. The builder runs first; the alternate setting, pipe count
// and each pipe's MaximumTransferSize are written after it.
UrbBlock SelectConfigurationUrb(std::vector<UCHAR>& set, UCHAR alternate, ULONG pipes, ULONG maxTransferSize) {
    size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(pipes);
    UrbBlock urb(size);
    UsbBuildSelectConfigurationRequest(urb.get(), static_cast<USHORT>(size),
                                       reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data()));
    USBD_INTERFACE_INFORMATION& info = urb->UrbSelectConfiguration.Interface;
    info.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
    info.AlternateSetting = alternate;
    info.NumberOfPipes = pipes;
    for (ULONG i = 0; i < pipes; ++i) info.Pipes[i].MaximumTransferSize = maxTransferSize;
    return urb;
}

// `configuration` is the handle from an earlier select configuration. The interface number is 0.
UrbBlock SelectInterfaceUrb(USBD_CONFIGURATION_HANDLE configuration, UCHAR alternate, ULONG pipes,
                            ULONG maxTransferSize) {
    size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    UrbBlock urb(size);
    UsbBuildSelectInterfaceRequest(urb.get(), static_cast<USHORT>(size), configuration, 0, alternate);
    for (ULONG i = 0; i < pipes; ++i) urb->UrbSelectInterface.Interface.Pipes[i].MaximumTransferSize = maxTransferSize;
    return urb;
}

// Bus state is reset so that nothing carries over from an earlier test.
void BusTest::SetUp() {
    KernelTest::SetUp();
    usb::ResetForTest();
}

void BusTest::TearDown() {
    // Printing the fault seed on failure lets the same bus behaviour be reproduced.
    if (pdo && HasFailure()) std::fprintf(stderr, "bus fault seed: %llu\n", (unsigned long long)usb::FaultSeed(pdo));
    if (pdo) usb::DeletePdo(pdo);
    usb::ResetForTest();
    KernelTest::TearDown();
}

// The PDO is created and started through PnP. The configuration buffer is grown to the maximum,
// filled, then shrunk to the byte count BuildConfiguration returns.
void BusTest::Plug(const usb::BusOptions& options, const camera::Model& model) {
    pdo = usb::CreatePdo(model, options);
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(pnp::SendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    configurationSet.resize(camera::MaxConfigurationBytes);
    configurationSet.resize(camera::BuildConfiguration(model, configurationSet.data(), camera::MaxConfigurationBytes));
}

// Sends an internal device control with no buffers. `argument` goes in Argument1, and the call
// waits on the event and status block before returning the final status.
NTSTATUS BusTest::Send(ULONG code, PVOID argument) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    kernel::IoControlBuffers control{code, nullptr, 0, nullptr, 0};
    PIRP irp =
        kernel::AllocateIoManagerIrp(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, &event, &iosb, &control, KernelMode, nullptr);
    // Argument1 is set on the next stack location, the one the PDO's driver reads.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    return kernel::SendAndWait(pdo, irp, &event, &iosb).Status;
}

// The pipe count comes from alternate 0 of DefaultModel. The configuration handle and pipe
// information are copied out of the URB after it completes.
NTSTATUS BusTest::Configure(ULONG maxTransferSize) {
    ULONG count = camera::DefaultModel().alternates[0].endpointCount;
    UrbBlock urb = SelectConfigurationUrb(configurationSet, 0, count, maxTransferSize);
    NTSTATUS status = Submit(urb);
    configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
    const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectConfiguration.Interface;
    pipes.assign(info.Pipes, info.Pipes + count);
    return status;
}

// A linear search. An unknown endpoint records a failure and returns a null pipe.
USBD_PIPE_HANDLE BusTest::Pipe(UCHAR endpoint) const {
    for (const USBD_PIPE_INFORMATION& p : pipes)
        if (p.EndpointAddress == endpoint) return p.PipeHandle;
    ADD_FAILURE() << "no pipe for endpoint " << int(endpoint);
    return nullptr;
}

NTSTATUS BusTest::CancelOrAbort(Async& a, UCHAR endpoint, bool abort) {
    if (abort) {
        UrbBlock urb = PipeUrb(URB_FUNCTION_ABORT_PIPE, Pipe(endpoint));
        EXPECT_EQ(Submit(urb), STATUS_SUCCESS);
    } else {
        EXPECT_TRUE(IoCancelIrp(a.irp));
    }
    return Wait(a);
}

namespace {

// The completion routine stores the status, the IRQL and a completion order from the counter
// shared through Start, then signals `done`. STATUS_MORE_PROCESSING_REQUIRED halts completion, so
// the IRP stays valid until Wait frees it.
NTSTATUS Record(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* a = static_cast<BusTest::Async*>(context);
    a->status = irp->IoStatus.Status;
    a->irql = KeGetCurrentIrql();
    a->order = ++*a->counter;
    KeSetEvent(&a->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Async is heap-allocated, so the context pointer given to Record stays valid while the unique_ptr
// is moved. The three TRUEs call Record on success, error and cancel. `returned` keeps what
// IofCallDriver gave, e.g. STATUS_PENDING.
std::unique_ptr<BusTest::Async> BusTest::Start(UrbBlock& urb) {
    auto a = std::make_unique<Async>();
    a->counter = &completions;
    KeInitializeEvent(&a->done, NotificationEvent, FALSE);
    a->irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(a->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb.get();
    IoSetCompletionRoutine(a->irp, Record, a.get(), TRUE, TRUE, TRUE);
    a->returned = IofCallDriver(pdo, a->irp);
    return a;
}

// Checks completion without waiting. const_cast is needed because KeReadStateEvent takes a
// non-const event.
bool BusTest::Completed(const Async& a) { return KeReadStateEvent(const_cast<PKEVENT>(&a.done)) != 0; }

// -50000000 × 100 ns is 5 s relative. On a time-out the IRP is not freed, since the bus may still
// hold it.
NTSTATUS BusTest::Wait(Async& a) {
    LARGE_INTEGER limit;
    limit.QuadPart = -50000000;  // 5 s
    if (KeWaitForSingleObject(&a.done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
        ADD_FAILURE() << "request not completed within 5 s";
        return STATUS_TIMEOUT;
    }
    IoFreeIrp(a.irp);
    a.irp = nullptr;
    return a.status;
}

// Each URB's starting TransferBufferLength is saved so it can be restored before every
// resubmission. One IRP per slot is allocated here and reused.
Stream::Stream(PDEVICE_OBJECT pdo, std::vector<UrbBlock> urbs) : pdo_(pdo) {
    KeInitializeEvent(&ended_, NotificationEvent, FALSE);
    for (UrbBlock& urb : urbs) {
        ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        slots_.push_back(std::make_unique<Slot>(Slot{this, std::move(urb), length, IoAllocateIrp(pdo->StackSize, FALSE)}));
    }
}

// The IRPs are freed here, so Stop must have ended every slot before the stream is destroyed.
Stream::~Stream() {
    for (auto& slot : slots_) IoFreeIrp(slot->irp);
}

// live_ is set before anything is sent, so an early completion cannot bring it to zero while slots
// are still being started.
void Stream::Start() {
    live_ = int(slots_.size());
    for (auto& slot : slots_) Send(*slot);
}

// stop_ makes each slot retire at its next completion. The wait allows 10 s (-100000000 × 100 ns)
// for the last slot to signal ended_.
void Stream::Stop() {
    stop_ = true;
    LARGE_INTEGER limit;
    limit.QuadPart = -100000000;  // 10 s
    EXPECT_EQ(KeWaitForSingleObject(&ended_, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS) << "stream hangs";
}

void Stream::Send(Slot& slot) {
    // The reused IRP is reinitialized before every send.
    IoInitializeIrp(slot.irp, IoSizeOfIrp(pdo_->StackSize), pdo_->StackSize);
    slot.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = slot.length;  // the bus wrote what moved
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(slot.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = slot.urb.get();
    IoSetCompletionRoutine(slot.irp, Completed, &slot, TRUE, TRUE, TRUE);
    IofCallDriver(pdo_, slot.irp);
}

// The completion routine counts completions and bytes and calls onComplete. A failed transfer, or
// one after stop_, retires its slot; otherwise the same slot is resubmitted from inside the
// completion. STATUS_MORE_PROCESSING_REQUIRED keeps the IRP owned by the stream for reuse.
NTSTATUS Stream::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& slot = *static_cast<Slot*>(context);
    Stream& s = *slot.stream;
    ++s.completions;
    bool failed = !NT_SUCCESS(irp->IoStatus.Status);
    if (failed)
        ++s.failures;
    else
        s.bytes += slot.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (s.onComplete) s.onComplete(*slot.urb.get());
    if (failed || s.stop_) {
        // The last slot to retire signals ended_, which releases Stop.
        if (--s.live_ == 0) KeSetEvent(&s.ended_, IO_NO_INCREMENT, FALSE);
    } else {
        s.Send(slot);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}
