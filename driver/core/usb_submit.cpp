// One internal control request built by the I/O manager, handed down and waited for. The request
// belongs to the I/O manager: once handed down it is never touched again, and its completion sets our
// event after copying the final status into our status block.
#include "driver/core/usb_submit.h"

namespace {

// Builds the request for code with Argument1 (when given), sends it and waits without a limit.
// *Sent is FALSE, and the status STATUS_INSUFFICIENT_RESOURCES, when no request could be built.
NTSTATUS CallLowerAndWait(PDEVICE_OBJECT DeviceObject, ULONG Code, PVOID Argument1, BOOLEAN* Sent) {
    PDEVICE_OBJECT lower = ExtensionOf(DeviceObject)->LowerDeviceObject;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = STATUS_SUCCESS;
    ioStatus.Information = 0;

    PIRP irp = IoBuildDeviceIoControlRequest(Code, lower, nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
    *Sent = irp != nullptr;
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Argument1 != nullptr) {
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;
    }

    NTSTATUS status = IofCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        // Without a time-out and not alertable, the wait ends only when the event is set.
        KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

}  // namespace

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    BOOLEAN sent;
    return SubmitUrbSyncEx(DeviceObject, Urb, &sent);
}

NTSTATUS SubmitUrbSyncEx(PDEVICE_OBJECT DeviceObject, PURB Urb, BOOLEAN* Sent) {
    BOOLEAN sent;
    NTSTATUS status = CallLowerAndWait(DeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, &sent);
    *Sent = sent;
    if (!sent) {
        return status;
    }
    USBD_STATUS usbdStatus = Urb->UrbHeader.Status;
    if (USBD_ERROR(usbdStatus)) {
        // Submissions on other threads may fail at the same time; the last writer wins.
        WriteNoFence(&ExtensionOf(DeviceObject)->LastUsbdStatus, usbdStatus);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return USBD_ERROR(usbdStatus) ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS ResetParentPort(PDEVICE_OBJECT DeviceObject) {
    BOOLEAN sent;
    return CallLowerAndWait(DeviceObject, IOCTL_INTERNAL_USB_RESET_PORT, nullptr, &sent);
}

NTSTATUS GetParentPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus) {
    *PortStatus = 0;
    BOOLEAN sent;
    return CallLowerAndWait(DeviceObject, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus, &sent);
}

NTSTATUS SignalWaiter(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
