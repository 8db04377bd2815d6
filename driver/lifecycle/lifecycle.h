// Driver entry, device creation and naming, open and close, and the plug-and-play and power routines.
#pragma once

#include "driver/core/device_extension.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
// Creates the device object and link of one instance index; on failure nothing of it remains.
NTSTATUS CreateDeviceObject(PDRIVER_OBJECT DriverObject, ULONG Index, PDEVICE_OBJECT* DeviceObject);
// Deletes the device's symbolic link if it has one.
VOID DeleteSymbolicLink(DeviceExtension* Extension);

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);

// Start: the drivers below first, then the camera's configuration. StartDevice completes the request.
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Passes a plug-and-play request down and waits until it comes back, not completed: the caller completes it.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS LoadConfiguration(PDEVICE_OBJECT DeviceObject);
NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Set);

// Removal: closes the gate, aborts the pipes, drains, takes the device apart and passes the request down.
NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Releases the record's blocks and link, detaches and deletes the device object.
VOID ReleaseDevice(PDEVICE_OBJECT DeviceObject);
// Puts the camera back in its unconfigured state; STATUS_NO_MEMORY when no URB can be had.
NTSTATUS DeconfigureDevice(PDEVICE_OBJECT DeviceObject);
