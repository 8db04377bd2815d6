// Single transfers on bulk and interrupt pipes: one URB over the caller's own buffer, waited for at most
// TransferTimeoutMs, and the camera's trigger commands on the command pipe.
//
// The timed request is an IRP of our own (IoAllocateIrp), not one from IoBuildDeviceIoControlRequest. The
// I/O manager frees a request it built in a kernel APC in the issuing thread once its completion has
// climbed past the top, and on Windows that APC can run between the expired wait and the raise to
// APC_LEVEL meant to hold it off, so IoCancelIrp could meet a freed request. Our completion routine stops
// the climb (STATUS_MORE_PROCESSING_REQUIRED), so the request stays ours until we free it after its
// completion: IoCancelIrp always meets a live request.
#include "driver/bulk/bulk_transfer.h"

#include "driver/control/control_handlers.h"
#include "driver/core/camera.h"
#include "driver/core/pipe_table.h"
#include "driver/core/usb_submit.h"
#include "driver/lumora_ioctl.h"

namespace {

constexpr USHORT BulkUrbSize = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
static_assert(BulkUrbSize == 128, "bulk and interrupt transfers are 128 bytes on x64");

BOOLEAN IsInPipe(const USBD_PIPE_INFORMATION* Pipe) { return USB_ENDPOINT_DIRECTION_IN(Pipe->EndpointAddress) != 0; }

// The bytes the stack says moved, never more than were asked for.
ULONG BytesMoved(const URB* Urb, ULONG Asked) {
    ULONG moved = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    return moved < Asked ? moved : Asked;
}

}  // namespace

LARGE_INTEGER TransferTimeout() {
    LARGE_INTEGER timeout;
    // The setting always fits in 32 bits, so the product does not overflow.
    timeout.QuadPart = ReadNoFence64(&TransferTimeoutMs) * -10000;
    return timeout;
}

PURB AllocateBulkUrb(const USBD_PIPE_INFORMATION* Pipe, PVOID Buffer, PMDL Mdl, ULONG Length) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, BulkUrbSize));
    if (urb == nullptr) {
        return nullptr;
    }
    const ULONG flags =
        IsInPipe(Pipe) ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_SHORT_TRANSFER_OK;
    RtlZeroMemory(urb, BulkUrbSize);
    UsbBuildInterruptOrBulkTransferRequest(urb, BulkUrbSize, Pipe->PipeHandle, Buffer, Mdl, Length, flags, nullptr);
    return urb;
}

NTSTATUS AcquireTransferPipe(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex, PUSBD_INTERFACE_INFORMATION* Table,
                             PUSBD_PIPE_INFORMATION* Pipe) {
    NTSTATUS status = AcquirePipe(DeviceObject, PipeIndex, Table, Pipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USBD_PIPE_TYPE type = (*Pipe)->PipeType;
    if (type != UsbdPipeTypeBulk && type != UsbdPipeTypeInterrupt) {
        status = STATUS_INVALID_PARAMETER;
    } else if ((*Pipe)->PipeHandle == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        ReleasePipeTable(*Table);
    }
    return status;
}

NTSTATUS SendTriggerCommand(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Start) {
    PUSBD_INTERFACE_INFORMATION table = AcquirePipeTable(DeviceObject);
    if (table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PUCHAR packet = nullptr;
    PURB urb = nullptr;
    PUSBD_PIPE_INFORMATION commandPipe = nullptr;
    // A table without pipes has no command pipe to read.
    if (table->NumberOfPipes <= CommandPipeIndex) {
        goto release_table;
    }
    commandPipe = PipeOf(table, CommandPipeIndex);
    if (commandPipe->PipeHandle == nullptr) {
        goto release_table;
    }
    packet = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, TriggerPacketSize));
    if (packet == nullptr) {
        status = STATUS_NO_MEMORY;
        goto release_table;
    }
    RtlZeroMemory(packet, TriggerPacketSize);
    packet[0] = Start ? TriggerStart : TriggerArm;
    // The packet goes the command pipe's way; were it an IN pipe, the 64 bytes would come into it.
    urb = AllocateBulkUrb(commandPipe, packet, nullptr, TriggerPacketSize);
    if (urb == nullptr) {
        status = STATUS_NO_MEMORY;
        goto release_packet;
    }
    status = SubmitUrbSync(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        Irp->IoStatus.Information = BytesMoved(urb, TriggerPacketSize);
    }
    ExFreePool(urb);
release_packet:
    ExFreePool(packet);
release_table:
    ReleasePipeTable(table);
    return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : status;
}

NTSTATUS SubmitUrbTimed(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, BOOLEAN Trigger) {
    PDEVICE_OBJECT lower = ExtensionOf(DeviceObject)->LowerDeviceObject;
    PIRP lowerIrp = IoAllocateIrp(lower->StackSize, FALSE);
    if (lowerIrp == nullptr) {
        // Nothing went down, so no start command either.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(lowerIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    // The request is ours: the waiter reads its status and frees it.
    IoSetCompletionRoutine(lowerIrp, SignalWaiter, &event, TRUE, TRUE, TRUE);

    NTSTATUS status = IofCallDriver(lower, lowerIrp);
    if (Trigger) {
        // The camera starts the image once the read waits for it, whatever the call returned.
        (void)SendTriggerCommand(DeviceObject, Irp, TRUE);
    }
    NTSTATUS wait = STATUS_SUCCESS;
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout = TransferTimeout();
        wait = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        if (wait == STATUS_TIMEOUT) {
            // A request whose completion has run is still ours; the cancel then only sets its flag.
            (void)IoCancelIrp(lowerIrp);
            // The stack completes a cancelled request; without a time-out the wait ends only then.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        status = lowerIrp->IoStatus.Status;
    }
    IoFreeIrp(lowerIrp);

    NTSTATUS result = wait == STATUS_TIMEOUT ? STATUS_TIMEOUT : status;
    const USBD_STATUS usbdStatus = Urb->UrbHeader.Status;
    if (USBD_ERROR(usbdStatus)) {
        WriteNoFence(&ExtensionOf(DeviceObject)->LastUsbdStatus, usbdStatus);
        if (NT_SUCCESS(result)) {
            result = STATUS_UNSUCCESSFUL;
        }
    }
    return result;
}

NTSTATUS PipeTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG PipeIndex, ULONG Length) {
    PUSBD_INTERFACE_INFORMATION table;
    PUSBD_PIPE_INFORMATION pipe;
    NTSTATUS status = AcquireTransferPipe(DeviceObject, PipeIndex, &table, &pipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN trigger = FALSE;
    PURB urb = nullptr;
    if (Length > pipe->MaximumTransferSize) {
        status = STATUS_INVALID_PARAMETER;
        goto release_table;
    }
    // An image read: the camera is armed before the read goes down.
    if (PipeIndex == ImagePipeIndex && IsInPipe(pipe)) {
        (void)SendTriggerCommand(DeviceObject, Irp, FALSE);
        trigger = TRUE;
    }
    // The data move through the request's own locked buffer; an empty one has no MDL.
    urb = AllocateBulkUrb(pipe, nullptr, Irp->MdlAddress, Length);
    if (urb == nullptr) {
        status = STATUS_NO_MEMORY;
        goto release_table;
    }
    status = SubmitUrbTimed(DeviceObject, urb, Irp, trigger);
    // STATUS_TIMEOUT is no failure: the bytes that moved before the cancel count.
    if (NT_SUCCESS(status)) {
        Irp->IoStatus.Information = BytesMoved(urb, Length);
    }
    ExFreePool(urb);
release_table:
    ReleasePipeTable(table);
    // STATUS_TIMEOUT is a success status: the application would take it for a finished transfer.
    return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : status;
}

NTSTATUS HandlePipeTransfer(const ControlRequest* request) {
    PipeParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    return PipeTransfer(request->DeviceObject, request->Irp, params.PipeIndex, request->OutputLength);
}
