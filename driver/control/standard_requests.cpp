// Descriptor reads, the stored pipe table and pipe aborts: each builds one URB, sends it through
// SubmitUrbSync and releases it before returning.
#include "driver/control/standard_requests.h"

#include "driver/control/control_handlers.h"
#include "driver/core/pipe_table.h"
#include "driver/core/usb_submit.h"
#include "driver/lumora_ioctl.h"

namespace {

constexpr USHORT DescriptorUrbSize = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT PipeRequestSize = sizeof(struct _URB_PIPE_REQUEST);
static_assert(PipeRequestSize == 40, "pipe requests are 40 bytes on x64");

ULONG ReadDescriptorOf(PDEVICE_OBJECT DeviceObject, UCHAR Type, UCHAR Index, USHORT LanguageId, PVOID Buffer,
                       ULONG Length) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, DescriptorUrbSize));
    if (urb == nullptr) {
        return 0;
    }
    ULONG bytes = 0;
    if (Buffer != nullptr) {
        RtlZeroMemory(urb, DescriptorUrbSize);
        UsbBuildGetDescriptorRequest(urb, DescriptorUrbSize, Type, Index, LanguageId, Buffer, nullptr, Length,
                                     nullptr);
        if (NT_SUCCESS(SubmitUrbSync(DeviceObject, urb))) {
            bytes = urb->UrbControlDescriptorRequest.TransferBufferLength;
            // Never more than the buffer holds, whatever the stack reported.
            if (bytes > Length) {
                bytes = Length;
            }
        }
    }
    ExFreePool(urb);
    return bytes;
}

// Stacks before USBDI 0x101 know the pipe request without its last word.
USHORT PipeRequestLength() {
    USBD_VERSION_INFORMATION version;
    version.USBDI_Version = 0;
    version.Supported_USB_Version = 0;
    USBD_GetUSBDIVersion(&version);
    return version.USBDI_Version < 0x101 ? PipeRequestSize - 4 : PipeRequestSize;
}

}  // namespace

ULONG ReadDescriptor(PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length, UCHAR Type) {
    return ReadDescriptorOf(DeviceObject, Type, 0, 0, Buffer, Length);
}

ULONG ReadStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR StringIndex, USHORT LanguageCode, PVOID Buffer,
                           ULONG Length) {
    return ReadDescriptorOf(DeviceObject, USB_STRING_DESCRIPTOR_TYPE, StringIndex, LanguageCode, Buffer, Length);
}

NTSTATUS AbortPipe(PDEVICE_OBJECT DeviceObject, USBD_PIPE_HANDLE PipeHandle) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, PipeRequestSize));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, PipeRequestSize);
    urb->UrbHeader.Length = PipeRequestLength();
    urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb->UrbPipeRequest.PipeHandle = PipeHandle;
    NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
    ExFreePool(urb);
    return status;
}

// A buffer shorter than the table is refused rather than served in part: a partial table would carry
// a Length that promises more than it holds.
NTSTATUS HandleGetInterfaceInfo(const ControlRequest* request) {
    PUSBD_INTERFACE_INFORMATION pipeTable = AcquirePipeTable(request->DeviceObject);
    if (pipeTable == nullptr) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    USHORT length = pipeTable->Length;
    if (request->OutputLength >= length) {
        RtlCopyMemory(request->SystemBuffer, pipeTable, length);
        request->Irp->IoStatus.Information = length;
        status = STATUS_SUCCESS;
    }
    ReleasePipeTable(pipeTable);
    return status;
}

// The table admits only buffers of a whole descriptor.
NTSTATUS HandleGetDeviceDescriptor(const ControlRequest* request) {
    request->Irp->IoStatus.Information = ReadDescriptor(request->DeviceObject, request->SystemBuffer,
                                                        sizeof(USB_DEVICE_DESCRIPTOR), USB_DEVICE_DESCRIPTOR_TYPE);
    return STATUS_SUCCESS;
}

NTSTATUS HandleGetConfigDescriptor(const ControlRequest* request) {
    request->Irp->IoStatus.Information = ReadDescriptor(request->DeviceObject, request->SystemBuffer,
                                                        request->OutputLength, USB_CONFIGURATION_DESCRIPTOR_TYPE);
    return STATUS_SUCCESS;
}

NTSTATUS HandleGetStringDescriptor(const ControlRequest* request) {
    // Both fields are read before the answer overwrites the shared buffer.
    StringDescriptorParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    ULONG bytes = ReadStringDescriptor(request->DeviceObject, params.StringIndex, params.LanguageCode,
                                       request->SystemBuffer, request->OutputLength);
    request->Irp->IoStatus.Information = bytes;
    return bytes != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS HandleResetPort(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleResetPipe(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleAbortPipe(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleSelectInterface(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleGetFrameNumber(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleSetDeviceFeature(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
