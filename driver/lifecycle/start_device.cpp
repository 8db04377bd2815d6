// Device start: the drivers below start the camera first, then its device descriptor and configuration
// set are read and the first interface is selected with the transfer sizes this camera needs.
#include "driver/core/camera.h"
#include "driver/core/pipe_table.h"
#include "driver/core/usb_submit.h"
#include "driver/lifecycle/lifecycle.h"

namespace {

constexpr USHORT DescriptorUrbSize = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
static_assert(DescriptorUrbSize == 136, "descriptor requests are 136 bytes on x64");

// Reads descriptor index 0 of type into buffer; the bytes delivered are in the URB afterwards.
NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject, PURB Urb, UCHAR Type, PVOID Buffer, ULONG Length) {
    RtlZeroMemory(Urb, DescriptorUrbSize);
    UsbBuildGetDescriptorRequest(Urb, DescriptorUrbSize, Type, 0, 0, Buffer, nullptr, Length, nullptr);
    return SubmitUrbSync(DeviceObject, Urb);
}

// The set is parsed only inside what the device really delivered: a header that claims more than
// arrived is a broken or hostile device.
BOOLEAN SetIsComplete(const USB_CONFIGURATION_DESCRIPTOR* Set, ULONG Delivered) {
    return Delivered >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && Set->wTotalLength <= Delivered;
}

}  // namespace

NTSTATUS ForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The request comes back to our caller, which completes it.
    IoSetCompletionRoutine(Irp, SignalWaiter, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(ExtensionOf(DeviceObject)->LowerDeviceObject, Irp);
    if (status == STATUS_PENDING) {
        // Without a time-out and not alertable, the wait ends only when the event is set.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = ForwardAndWait(DeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        status = ConfigureDevice(DeviceObject);
        Irp->IoStatus.Information = 0;
    }
    Irp->IoStatus.Status = status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    extension->LinkCreated = TRUE;

    NTSTATUS status = STATUS_NO_MEMORY;
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, DescriptorUrbSize));
    PUSB_DEVICE_DESCRIPTOR descriptor =
        static_cast<PUSB_DEVICE_DESCRIPTOR>(ExAllocatePool(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR)));
    if (urb == nullptr || descriptor == nullptr) {
        goto release;
    }

    status = ReadDeviceDescriptor(DeviceObject, urb, USB_DEVICE_DESCRIPTOR_TYPE, descriptor,
                                  sizeof(USB_DEVICE_DESCRIPTOR));
    // A restart replaces the copy of the first start.
    if (extension->DeviceDescriptor != nullptr) {
        ExFreePool(extension->DeviceDescriptor);
        extension->DeviceDescriptor = nullptr;
    }
    if (NT_SUCCESS(status)) {
        extension->DeviceDescriptor = descriptor;
        descriptor = nullptr;
    }

release:
    if (descriptor != nullptr) {
        ExFreePool(descriptor);
    }
    if (urb != nullptr) {
        ExFreePool(urb);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return LoadConfiguration(DeviceObject);
}

NTSTATUS LoadConfiguration(PDEVICE_OBJECT DeviceObject) {
    NTSTATUS status = STATUS_NO_MEMORY;
    PUSB_CONFIGURATION_DESCRIPTOR set = nullptr;
    ULONG size;
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, DescriptorUrbSize));
    PUSB_CONFIGURATION_DESCRIPTOR header = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePool(NonPagedPool, sizeof(USB_CONFIGURATION_DESCRIPTOR)));
    if (urb == nullptr || header == nullptr) {
        goto release;
    }

    status = ReadDeviceDescriptor(DeviceObject, urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, header,
                                  sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (!NT_SUCCESS(status)) {
        goto release;
    }
    // wTotalLength is only known once the whole header has arrived.
    if (urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        status = STATUS_DEVICE_DATA_ERROR;
        goto release;
    }
    // The device is asked for more than the set; it returns the set.
    size = static_cast<ULONG>(header->wTotalLength) + 16;
    ExFreePool(header);
    header = nullptr;

    set = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePool(NonPagedPool, size));
    if (set == nullptr) {
        status = STATUS_NO_MEMORY;
        goto release;
    }
    status = ReadDeviceDescriptor(DeviceObject, urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, set, size);
    if (NT_SUCCESS(status)) {
        status = SetIsComplete(set, urb->UrbControlDescriptorRequest.TransferBufferLength)
                     ? SelectConfiguration(DeviceObject, set)
                     : STATUS_DEVICE_DATA_ERROR;
    }

release:
    if (set != nullptr) {
        ExFreePool(set);
    }
    if (header != nullptr) {
        ExFreePool(header);
    }
    if (urb != nullptr) {
        ExFreePool(urb);
    }
    return status;
}

NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Set) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor = USBD_ParseConfigurationDescriptorEx(Set, Set, -1, -1, -1, -1, -1);
    if (interfaceDescriptor == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }

    USBD_INTERFACE_LIST_ENTRY interfaces[2];
    interfaces[0].InterfaceDescriptor = interfaceDescriptor;
    interfaces[0].Interface = nullptr;
    interfaces[1].InterfaceDescriptor = nullptr;
    interfaces[1].Interface = nullptr;
    PURB urb = USBD_CreateConfigurationRequestEx(Set, interfaces);
    if (urb == nullptr) {
        return STATUS_NO_MEMORY;
    }

    PUSBD_INTERFACE_INFORMATION selected = &urb->UrbSelectConfiguration.Interface;
    PUSBD_PIPE_INFORMATION pipes = selected->Pipes;
    for (ULONG i = 0; i < interfaceDescriptor->bNumEndpoints; ++i) {
        pipes[i].MaximumTransferSize = i == ImagePipeIndex ? ImagePipeTransferSize : OtherPipeTransferSize;
    }

    // A restart may meet an interface selection of a request still running.
    AcquireSelectionLock(DeviceObject);
    NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        WritePointerNoFence(&extension->ConfigurationHandle, urb->UrbSelectConfiguration.ConfigurationHandle);
        // The table of an earlier start goes either way; without memory for the copy there is none.
        PUSBD_INTERFACE_INFORMATION copy = CopyPipeTable(selected);
        ReplacePipeTable(DeviceObject, copy);
        if (copy == nullptr) {
            status = STATUS_NO_MEMORY;
        }
    }
    ReleaseSelectionLock(DeviceObject);
    ExFreePool(urb);
    return status;
}
