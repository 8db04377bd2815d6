// A driver that completes every request at once, on a named device of its own: the platform's round trip
// without any driver work, against which the camera driver's share of a request shows.
#include "platform/kernel/wdm.h"

namespace lumora::measure {

extern const char kNullDevicePath[] = "\\\\.\\LumoraNull";

namespace {

UNICODE_STRING DeviceName() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\LumoraNull");
    return name;
}

UNICODE_STRING LinkName() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\LumoraNull");
    return name;
}

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link = LinkName();
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

}  // namespace

NTSTATUS NullDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = CompleteAtOnce;
    driver->DriverUnload = Unload;
    UNICODE_STRING name = DeviceName();
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING link = LinkName();
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace lumora::measure
