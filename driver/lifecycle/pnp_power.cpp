// Plug-and-play and power requests: start, stop, removal and the capabilities query are handled here,
// everything else goes to the drivers below unchanged.
#include "driver/control/standard_requests.h"
#include "driver/core/pipe_table.h"
#include "driver/core/usb_submit.h"
#include "driver/lifecycle/lifecycle.h"

namespace {

static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "a selection without configuration is 88 bytes");

NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IofCallDriver(ExtensionOf(DeviceObject)->LowerDeviceObject, Irp);
}

// The drivers below fill the capabilities first; this driver adds that it copes with surprise removal.
NTSTATUS QueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities->Version < 1) {
        return PassDown(DeviceObject, Irp);
    }
    NTSTATUS status = ForwardAndWait(DeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        capabilities->SurpriseRemovalOK = TRUE;
    }
    Irp->IoStatus.Status = status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    if (!IoIncrement(DeviceObject)) {
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }

    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = StartDevice(DeviceObject, Irp);
            // A positive success status does not start the device.
            if (status == STATUS_SUCCESS) {
                WriteBooleanNoFence(&extension->Started, TRUE);
            }
            break;
        case IRP_MN_REMOVE_DEVICE:
            // Leaves the gate itself, and the device object is gone afterwards.
            return RemoveDevice(DeviceObject, Irp);
        case IRP_MN_STOP_DEVICE:
            status = PassDown(DeviceObject, Irp);
            // The stop reports what the drivers below said, whatever the deconfiguration did.
            DeconfigureDevice(DeviceObject);
            break;
        case IRP_MN_QUERY_CAPABILITIES:
            status = QueryCapabilities(DeviceObject, Irp);
            break;
        default:
            status = PassDown(DeviceObject, Irp);
            break;
    }
    IoDecrement(DeviceObject);
    return status;
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    // Ordered before the decrements below: a request counted after them sees the closed gate.
    WriteBooleanRelease(&extension->RemovePending, TRUE);

    // Transfers blocked on the bus come back through their own handlers and leave the gate; the
    // aborts' own results change nothing about the removal. A selection under way installs its table
    // first, and any later one finds RemovePending and installs nothing, so these are the pipes the
    // stack opened last. A running stream holds the gate too, and its slots end at their next
    // completions, which see RemovePending.
    AcquireSelectionLock(DeviceObject);
    PUSBD_INTERFACE_INFORMATION pipeTable = AcquirePipeTable(DeviceObject);
    if (pipeTable != nullptr) {
        for (ULONG i = 0; i < pipeTable->NumberOfPipes; ++i) {
            AbortPipe(DeviceObject, PipeOf(pipeTable, i)->PipeHandle);
        }
        ReleasePipeTable(pipeTable);
    }
    ReleaseSelectionLock(DeviceObject);

    // Once for this request's admission, once for the count of 1 the gate opened with.
    IoDecrement(DeviceObject);
    IoDecrement(DeviceObject);
    KeWaitForSingleObject(&extension->RemoveEvent, Executive, KernelMode, FALSE, nullptr);

    PDEVICE_OBJECT lower = extension->LowerDeviceObject;
    ReleaseDevice(DeviceObject);
    IoSkipCurrentIrpStackLocation(Irp);
    return IofCallDriver(lower, Irp);
}

VOID ReleaseDevice(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    if (extension->DeviceDescriptor != nullptr) {
        ExFreePool(extension->DeviceDescriptor);
        extension->DeviceDescriptor = nullptr;
    }
    ReplacePipeTable(DeviceObject, nullptr);
    DeleteSymbolicLink(extension);
    IoDetachDevice(extension->LowerDeviceObject);
    IoDeleteDevice(DeviceObject);
}

NTSTATUS DeconfigureDevice(PDEVICE_OBJECT DeviceObject) {
    constexpr USHORT size = sizeof(struct _URB_SELECT_CONFIGURATION);
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, size));
    if (urb == nullptr) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(urb, size);
    // No configuration descriptor: the device goes back to its unconfigured state.
    UsbBuildSelectConfigurationRequest(urb, size, nullptr);
    // Whatever the device says, the stop goes on.
    SubmitUrbSync(DeviceObject, urb);
    ExFreePool(urb);
    return STATUS_SUCCESS;
}

// No power management of its own: the status is preset and the request goes below.
NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    PoStartNextPowerIrp(Irp);
    return PoCallDriver(ExtensionOf(DeviceObject)->LowerDeviceObject, Irp);
}
