// The descriptor and standard requests: descriptor reads, the stored pipe table, the frame number, pipe
// resets and aborts, the port reset, interface selection and the device feature. Each builds its URBs,
// sends them through SubmitUrbSync and releases them before returning.
#include "driver/control/standard_requests.h"

#include "driver/control/control_handlers.h"
#include "driver/core/pipe_table.h"
#include "driver/core/usb_submit.h"
#include "driver/lumora_ioctl.h"

namespace {

constexpr USHORT DescriptorUrbSize = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT PipeRequestSize = sizeof(struct _URB_PIPE_REQUEST);
constexpr USHORT FrameNumberUrbSize = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
constexpr USHORT FeatureUrbSize = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
static_assert(PipeRequestSize == 40, "pipe requests are 40 bytes on x64");
static_assert(FrameNumberUrbSize == 32, "frame number requests are 32 bytes on x64");
static_assert(FeatureUrbSize == 136, "feature requests are 136 bytes on x64");

// The first read of a configuration set; a longer set is read again at its full length.
constexpr ULONG FirstConfigurationRead = 265;

// A control transfer's data stage carries at most this many bytes (wLength is 16 bits).
constexpr ULONG MaxControlData = 0xFFFF;

// A select-interface request ends after its n pipe entries (56 + 24 n on x64). Counted from the
// members: the structure's own single entry would make a request without pipes come out too long.
constexpr SIZE_T SelectInterfaceHead =
    offsetof(struct _URB_SELECT_INTERFACE, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes);
static_assert(SelectInterfaceHead == 56, "a select-interface request without pipes is 56 bytes on x64");
constexpr USHORT SelectInterfaceSize(ULONG Pipes) {
    return static_cast<USHORT>(SelectInterfaceHead + Pipes * sizeof(USBD_PIPE_INFORMATION));
}

ULONG ReadDescriptorOf(PDEVICE_OBJECT DeviceObject, UCHAR Type, UCHAR Index, USHORT LanguageId, PVOID Buffer,
                       ULONG Length) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, DescriptorUrbSize));
    if (urb == nullptr) {
        return 0;
    }
    ULONG bytes = 0;
    // A caller's buffer of 64 KiB or more is asked for what one control transfer can carry.
    if (Length > MaxControlData) {
        Length = MaxControlData;
    }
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

// One abort or reset of a pipe; the stack's interface version is asked again each time.
NTSTATUS SendPipeRequest(PDEVICE_OBJECT DeviceObject, USHORT Function, USBD_PIPE_HANDLE PipeHandle) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, PipeRequestSize));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, PipeRequestSize);
    urb->UrbHeader.Length = PipeRequestLength();
    urb->UrbHeader.Function = Function;
    urb->UrbPipeRequest.PipeHandle = PipeHandle;
    NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
    ExFreePool(urb);
    return status;
}

// The bus frame number, 0 on any failure.
ULONG GetFrameNumber(PDEVICE_OBJECT DeviceObject) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, FrameNumberUrbSize));
    if (urb == nullptr) {
        return 0;
    }
    RtlZeroMemory(urb, FrameNumberUrbSize);
    urb->UrbHeader.Length = FrameNumberUrbSize;
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    ULONG frame = 0;
    if (NT_SUCCESS(SubmitUrbSync(DeviceObject, urb))) {
        frame = urb->UrbGetCurrentFrameNumber.FrameNumber;
    }
    ExFreePool(urb);
    return frame;
}

// The whole configuration set in a pool block the caller releases, or none. The buffer grows to the
// set's wTotalLength, so each pass asks for strictly more and the loop ends by 65535 bytes at the latest.
PUSB_CONFIGURATION_DESCRIPTOR ReadConfigDescriptor(PDEVICE_OBJECT DeviceObject) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, DescriptorUrbSize));
    if (urb == nullptr) {
        return nullptr;
    }
    PUSB_CONFIGURATION_DESCRIPTOR set = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR buffer = nullptr;
    ULONG size = FirstConfigurationRead;
    for (;;) {
        buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePool(NonPagedPool, size));
        if (buffer == nullptr) {
            break;
        }
        RtlZeroMemory(urb, DescriptorUrbSize);
        UsbBuildGetDescriptorRequest(urb, DescriptorUrbSize, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer,
                                     nullptr, size, nullptr);
        if (!NT_SUCCESS(SubmitUrbSync(DeviceObject, urb))) {
            break;
        }
        ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
        // wTotalLength can be read only once a whole configuration descriptor has arrived.
        if (got < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            break;
        }
        ULONG total = buffer->wTotalLength;
        if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            break;
        }
        if (total > size) {
            ExFreePool(buffer);
            buffer = nullptr;
            size = total;
            continue;
        }
        // A device that sends less than the set it announced gives no set.
        if (total <= got) {
            set = buffer;
            buffer = nullptr;
        }
        break;
    }
    if (buffer != nullptr) {
        ExFreePool(buffer);
    }
    ExFreePool(urb);
    return set;
}

// Selects an alternate setting of the configuration, the request sized by its endpoint count, and makes
// the pipes the stack opened the device's table. A setting the configuration lacks sends nothing. The
// caller holds the selection lock.
NTSTATUS SelectInterfaceLocked(PDEVICE_OBJECT DeviceObject, UCHAR InterfaceNum, UCHAR AltSettingNum) {
    PUSB_CONFIGURATION_DESCRIPTOR set = ReadConfigDescriptor(DeviceObject);
    if (set == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PURB urb = nullptr;
    ULONG pipes;
    USHORT size;
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(set, set, InterfaceNum, AltSettingNum, -1, -1, -1);
    if (interfaceDescriptor == nullptr) {
        goto release_set;
    }
    pipes = interfaceDescriptor->bNumEndpoints;
    size = SelectInterfaceSize(pipes);
    urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, size));
    if (urb == nullptr) {
        status = STATUS_NO_MEMORY;
        goto release_set;
    }
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = ReadPointerNoFence(&ExtensionOf(DeviceObject)->ConfigurationHandle);
    urb->UrbSelectInterface.Interface.Length =
        static_cast<USHORT>(size - offsetof(struct _URB_SELECT_INTERFACE, Interface));
    urb->UrbSelectInterface.Interface.InterfaceNumber = InterfaceNum;
    urb->UrbSelectInterface.Interface.AlternateSetting = AltSettingNum;
    for (ULONG i = 0; i < pipes; ++i) {
        PipeOf(&urb->UrbSelectInterface.Interface, i)->MaximumTransferSize = 0xFFFF;
    }

    status = SubmitUrbSync(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        // The stack has closed the old pipes, so the old table goes even when the new one cannot be
        // copied; readers that still hold it keep it until they let go.
        PUSBD_INTERFACE_INFORMATION table = CopyPipeTable(&urb->UrbSelectInterface.Interface);
        ReplacePipeTable(DeviceObject, table);
        if (table == nullptr) {
            status = STATUS_NO_MEMORY;
        }
    }
    ExFreePool(urb);
release_set:
    ExFreePool(set);
    return status;
}

// Once removal has begun no selection opens pipes: removal aborts only those of the table it finds.
NTSTATUS SelectInterface(PDEVICE_OBJECT DeviceObject, UCHAR InterfaceNum, UCHAR AltSettingNum) {
    AcquireSelectionLock(DeviceObject);
    NTSTATUS status = ReadBooleanAcquire(&ExtensionOf(DeviceObject)->RemovePending)
                          ? STATUS_DELETE_PENDING
                          : SelectInterfaceLocked(DeviceObject, InterfaceNum, AltSettingNum);
    ReleaseSelectionLock(DeviceObject);
    return status;
}

NTSTATUS SetDeviceFeature(PDEVICE_OBJECT DeviceObject, const FeatureParams* Feature) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, FeatureUrbSize));
    if (urb == nullptr) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(urb, FeatureUrbSize);
    UsbBuildFeatureRequest(urb, URB_FUNCTION_SET_FEATURE_TO_DEVICE, Feature->FeatureCode, Feature->FeatureTarget,
                           nullptr);
    NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
    ExFreePool(urb);
    return status;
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
    return SendPipeRequest(DeviceObject, URB_FUNCTION_ABORT_PIPE, PipeHandle);
}

// The table stays referenced until the reset is back, so the handle never outlives its table.
NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex) {
    PUSBD_INTERFACE_INFORMATION table;
    PUSBD_PIPE_INFORMATION pipe;
    NTSTATUS status = AcquirePipe(DeviceObject, PipeIndex, &table, &pipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SendPipeRequest(DeviceObject, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe->PipeHandle);
    ReleasePipeTable(table);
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

NTSTATUS HandleGetFrameNumber(const ControlRequest* request) {
    // A frame number that really is 0 cannot be told from a failure.
    ULONG frame = GetFrameNumber(request->DeviceObject);
    if (frame == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(request->SystemBuffer, &frame, sizeof(frame));
    request->Irp->IoStatus.Information = sizeof(frame);
    return STATUS_SUCCESS;
}

NTSTATUS HandleResetPipe(const ControlRequest* request) {
    PipeParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    return ResetPipe(request->DeviceObject, params.PipeIndex);
}

// A missing table or pipe is refused as the reset refuses it; once sent, the abort's own outcome is
// not the request's: the application reads a failure from the last USB status.
NTSTATUS HandleAbortPipe(const ControlRequest* request) {
    PipeParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    PUSBD_INTERFACE_INFORMATION table;
    PUSBD_PIPE_INFORMATION pipe;
    NTSTATUS status = AcquirePipe(request->DeviceObject, params.PipeIndex, &table, &pipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    (void)AbortPipe(request->DeviceObject, pipe->PipeHandle);
    ReleasePipeTable(table);
    return STATUS_SUCCESS;
}

// The code's row fixes the outcomes of these two; their own status is handed back for it to judge.
NTSTATUS HandleResetPort(const ControlRequest* request) { return ResetParentPort(request->DeviceObject); }

// Success whatever the selection did, as for the other fixed-status codes, except when removal refused
// it: that answer is the closed gate's.
NTSTATUS HandleSelectInterface(const ControlRequest* request) {
    InterfaceSelectParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    NTSTATUS status = SelectInterface(request->DeviceObject, params.InterfaceNum, params.AltSettingNum);
    return status == STATUS_DELETE_PENDING ? status : STATUS_SUCCESS;
}

NTSTATUS HandleSetDeviceFeature(const ControlRequest* request) {
    FeatureParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    return SetDeviceFeature(request->DeviceObject, &params);
}
