// Vendor and class requests on the default pipe, and firmware download with vendor request 0xA0: each
// request is one URB of our own, sent with SubmitUrbSync and released before the handler returns.
#include "driver/control/control_handlers.h"
#include "driver/core/usb_submit.h"
#include "driver/lumora_ioctl.h"

namespace {

constexpr USHORT VendorUrbSize = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
static_assert(VendorUrbSize == 136, "vendor and class requests are 136 bytes on x64");

// The camera's controller memory: written host to device at the address in Value.
constexpr UCHAR FirmwareRequest = 0xA0;

PURB AllocateVendorUrb() { return static_cast<PURB>(ExAllocatePool(NonPagedPool, VendorUrbSize)); }

// Fills a URB, cleared of whatever it carried before, for one request on the default pipe.
void BuildVendorUrb(PURB Urb, USHORT Function, ULONG TransferFlags, UCHAR Request, USHORT Value, USHORT Index,
                    PVOID Buffer, PMDL Mdl, ULONG Length) {
    RtlZeroMemory(Urb, VendorUrbSize);
    UsbBuildVendorRequest(Urb, Function, VendorUrbSize, TransferFlags, 0, Request, Value, Index, Buffer, Mdl, Length,
                          nullptr);
}

NTSTATUS SendFirmwareBlock(PDEVICE_OBJECT DeviceObject, PURB Urb, USHORT Address, PUCHAR Block, ULONG Length) {
    BuildVendorUrb(Urb, URB_FUNCTION_VENDOR_DEVICE, 0, FirmwareRequest, Address, 0, Block, nullptr, Length);
    return SubmitUrbSync(DeviceObject, Urb);
}

// The kind table of the general request, keyed by (RequestKind << 2) | Recipient over the whole bytes, so
// kind 0 with recipient 5 lands on class/interface as the key says.
struct RequestKindEntry {
    ULONG Key;
    USHORT Function;
};

const RequestKindEntry RequestKinds[] = {
    {4, URB_FUNCTION_CLASS_DEVICE},  {5, URB_FUNCTION_CLASS_INTERFACE},  {6, URB_FUNCTION_CLASS_ENDPOINT},
    {7, URB_FUNCTION_CLASS_OTHER},   {8, URB_FUNCTION_VENDOR_DEVICE},    {9, URB_FUNCTION_VENDOR_INTERFACE},
    {10, URB_FUNCTION_VENDOR_ENDPOINT}, {11, URB_FUNCTION_VENDOR_OTHER},
};

// FALSE for a key outside the table.
BOOLEAN FunctionOfKind(UCHAR Kind, UCHAR Recipient, USHORT* Function) {
    ULONG key = (static_cast<ULONG>(Kind) << 2) | Recipient;
    for (const RequestKindEntry& entry : RequestKinds) {
        if (entry.Key == key) {
            *Function = entry.Function;
            return TRUE;
        }
    }
    return FALSE;
}

// The data stage of a host-to-device vendor request is never the caller's: one byte is DataByte, any
// other length counts up from 0.
void FillVendorData(PUCHAR Data, ULONG Length, UCHAR DataByte) {
    if (Length == 1) {
        Data[0] = DataByte;
        return;
    }
    for (ULONG i = 0; i < Length; ++i) {
        Data[i] = static_cast<UCHAR>(i);
    }
}

// The bytes received for a device-to-host request (into SystemBuffer, which holds at least DataLength
// bytes); 0 for host to device and for a request that could not be sent.
ULONG SendVendorRequest(PDEVICE_OBJECT DeviceObject, const VendorRequestParams* Params, PVOID SystemBuffer) {
    const BOOLEAN in = Params->DirectionIn != 0;
    const ULONG length = Params->DataLength;
    PUCHAR scratch = nullptr;
    ULONG bytes = 0;
    PURB urb = AllocateVendorUrb();
    if (urb == nullptr) {
        return 0;
    }
    if (!in && length != 0) {
        scratch = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, length));
        if (scratch == nullptr) {
            goto free_urb;
        }
        FillVendorData(scratch, length, Params->DataByte);
    }
    BuildVendorUrb(urb, URB_FUNCTION_VENDOR_DEVICE, in ? USBD_TRANSFER_DIRECTION_IN : 0, Params->RequestCode,
                   Params->RequestValue, Params->RequestIndex, in ? SystemBuffer : scratch, nullptr, length);
    // The code completes with success whatever the device did: the byte count and LastUsbdStatus,
    // which SubmitUrbSync keeps, are how the caller learns of a failure. The stack rewrites
    // TransferBufferLength with what moved, failed or not; a URB never handed down still holds our
    // length, and counts nothing.
    BOOLEAN sent;
    (void)SubmitUrbSyncEx(DeviceObject, urb, &sent);
    if (sent && in) {
        bytes = urb->UrbControlVendorClassRequest.TransferBufferLength;
        // Never more than the buffer holds, whatever the stack reported.
        if (bytes > length) {
            bytes = length;
        }
    }
    if (scratch != nullptr) {
        ExFreePool(scratch);
    }
free_urb:
    ExFreePool(urb);
    return bytes;
}

// Blocks of 512 bytes from address 0; a remainder under a block is not sent, and a failed block does
// not stop the ones after it (its error stays in LastUsbdStatus).
void LoadFirmware512(PDEVICE_OBJECT DeviceObject, PUCHAR Image, ULONG Length) {
    PURB urb = AllocateVendorUrb();
    if (urb == nullptr) {
        return;
    }
    const ULONG blocks = Length / LUMORA_FIRMWARE_BLOCK_512;
    for (ULONG i = 0; i < blocks; ++i) {
        // The address is 16 bits: block 128 lands on 0 again.
        static_cast<void>(SendFirmwareBlock(DeviceObject, urb, static_cast<USHORT>(i * LUMORA_FIRMWARE_BLOCK_512),
                                            Image + i * LUMORA_FIRMWARE_BLOCK_512, LUMORA_FIRMWARE_BLOCK_512));
    }
    ExFreePool(urb);
}

// Blocks of 64 bytes from LoadAddress, the last one the remainder; stops at the first failed block.
// The status of the last block sent, or STATUS_NO_MEMORY when nothing could be sent.
NTSTATUS LoadFirmware64(PDEVICE_OBJECT DeviceObject, USHORT LoadAddress, PUCHAR Image, ULONG Length) {
    PURB urb = AllocateVendorUrb();
    if (urb == nullptr) {
        return STATUS_NO_MEMORY;
    }
    // (Length + 63) / 64 without overflowing for the largest lengths.
    const ULONG remainder = Length % LUMORA_FIRMWARE_BLOCK_64;
    const ULONG blocks = Length / LUMORA_FIRMWARE_BLOCK_64 + (remainder != 0 ? 1 : 0);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < blocks; ++i) {
        const ULONG blockLength = (i + 1 == blocks && remainder != 0) ? remainder : LUMORA_FIRMWARE_BLOCK_64;
        const USHORT address = static_cast<USHORT>(LoadAddress + i * LUMORA_FIRMWARE_BLOCK_64);
        status = SendFirmwareBlock(DeviceObject, urb, address, Image + i * LUMORA_FIRMWARE_BLOCK_64, blockLength);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    ExFreePool(urb);
    return status;
}

}  // namespace

PVOID SystemAddressOf(PMDL Mdl) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPages(Mdl, KernelMode);
}

// The row admits records of 10 bytes and more. The device writes over the record from offset 0, so a
// device-to-host request for more bytes than the caller's output buffer is refused before it is sent:
// the system buffer may be no longer than that.
NTSTATUS HandleVendorRequest(const ControlRequest* request) {
    VendorRequestParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    if (params.DirectionIn != 0 && params.DataLength > request->OutputLength) {
        return STATUS_INVALID_PARAMETER;
    }
    request->Irp->IoStatus.Information = SendVendorRequest(request->DeviceObject, &params, request->SystemBuffer);
    return STATUS_SUCCESS;
}

// The image is the input buffer, loaded from address 0.
NTSTATUS HandleFirmwareLoad512(const ControlRequest* request) {
    LoadFirmware512(request->DeviceObject, static_cast<PUCHAR>(request->SystemBuffer), request->InputLength);
    return STATUS_SUCCESS;
}

// The row admits exactly the 10-byte record. The data stage is the caller's second buffer, in either
// direction, or none.
NTSTATUS HandleControlRequest(const ControlRequest* request) {
    PURB urb = AllocateVendorUrb();
    if (urb == nullptr) {
        return STATUS_NO_MEMORY;
    }
    ControlRequestParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    USHORT function = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (FunctionOfKind(params.RequestKind, params.Recipient, &function)) {
        const ULONG flags =
            params.DirectionIn != 0 ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_SHORT_TRANSFER_OK;
        BuildVendorUrb(urb, function, flags, params.RequestCode, params.RequestValue, params.RequestIndex, nullptr,
                       request->Irp->MdlAddress, request->OutputLength);
        status = SubmitUrbSync(request->DeviceObject, urb);
        if (NT_SUCCESS(status)) {
            // The bytes actually moved.
            request->Irp->IoStatus.Information = urb->UrbControlVendorClassRequest.TransferBufferLength;
        }
    }
    ExFreePool(urb);
    return status;
}

// The row admits exactly a 2-byte LoadAddress and a non-empty image, which is the caller's second buffer.
NTSTATUS HandleFirmwareLoad64(const ControlRequest* request) {
    FirmwareLoadParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    PVOID image = SystemAddressOf(request->Irp->MdlAddress);
    if (image == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return LoadFirmware64(request->DeviceObject, params.LoadAddress, static_cast<PUCHAR>(image),
                          request->OutputLength);
}
