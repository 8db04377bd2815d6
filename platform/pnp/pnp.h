// Driver loading and device arrival: what the platform's loader and plug-and-play manager offer tests
// and the in-process system. Grows with the USB stack.
#pragma once

#include "platform/camera/camera.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/bus.h"

namespace pnp {

// Creates the driver object, calls entry (DriverEntry) at PASSIVE_LEVEL; on failure nothing stays loaded.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const char16_t* serviceName, PDRIVER_OBJECT* driver);

// Calls DriverUnload, then reports (to the verifier) any pool, IRP or MDL the driver still holds.
void UnloadDriver(PDRIVER_OBJECT driver);

// A new bus PDO for a device and the driver's AddDevice for it; returns AddDevice's status.
// The PDO stays until ReleasePdo, whatever AddDevice did.
NTSTATUS PlugDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT* pdo);

// Deletes a PDO once no device is attached above it.
void ReleasePdo(PDEVICE_OBJECT pdo);

// The device object on top of the PDO's stack (the PDO itself when none is attached).
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT pdo);

// Sends a plug-and-play request to the top of the PDO's stack at PASSIVE_LEVEL and waits for it; its status
// starts as STATUS_NOT_SUPPORTED, as the real manager sends it. After IRP_MN_REMOVE_DEVICE leaves the driver
// without devices, anything it allocated since DriverEntry and still holds is reported as a leak.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr);

// Sends IRP_MN_SET_POWER or IRP_MN_QUERY_POWER for a device or system state and waits for it.
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);

// ---- Cameras on the simulated USB bus, through their whole plug-and-play life.

// A camera arrives: its bus PDO, the driver's AddDevice, then IRP_MN_START_DEVICE. Returns the first
// failure. When AddDevice fails the PDO stays (as PlugDevice). When the start fails the manager sends
// IRP_MN_REMOVE_DEVICE as the real one does, deletes the PDO and returns the start's status with *pdo none.
NTSTATUS PlugCamera(PDRIVER_OBJECT driver, const camera::Model& model, const usb::BusOptions& options,
                    PDEVICE_OBJECT* pdo);
// Only the arrival: bus PDO and AddDevice, no start (tests that drive the start themselves).
NTSTATUS AddCamera(PDRIVER_OBJECT driver, const camera::Model& model, const usb::BusOptions& options,
                   PDEVICE_OBJECT* pdo);

// IRP_MN_START_DEVICE, also after a stop (rebalance).
NTSTATUS StartDevice(PDEVICE_OBJECT pdo);
// Rebalance, first half: IRP_MN_QUERY_STOP_DEVICE, then IRP_MN_STOP_DEVICE; a refused query gets
// IRP_MN_CANCEL_STOP_DEVICE and its status is returned.
NTSTATUS StopDevice(PDEVICE_OBJECT pdo);
// Orderly removal: IRP_MN_QUERY_REMOVE_DEVICE, then IRP_MN_REMOVE_DEVICE (also with handles open, as an
// uninstall does); the camera then leaves the bus and the PDO is deleted. A refused query gets
// IRP_MN_CANCEL_REMOVE_DEVICE and its status is returned, the device staying as it was.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);
// The camera is pulled out: it leaves the bus at once and IRP_MN_SURPRISE_REMOVAL is sent at once;
// IRP_MN_REMOVE_DEVICE (and the PDO's deletion) follows when the last handle open on the device's stack
// is closed, at once when none is open.
void SurpriseRemove(PDEVICE_OBJECT pdo);
// Whether the PDO still exists (not yet deleted by a removal).
bool Exists(PDEVICE_OBJECT pdo);

// IRP_MN_QUERY_CAPABILITIES with a DEVICE_CAPABILITIES of the given Version, as the manager sends it
// (Size set, Address and UINumber -1, everything else 0).
NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, USHORT version, DEVICE_CAPABILITIES* capabilities);
// IRP_MN_SET_POWER for a device power state, sent through the stack as the power manager does.
NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);

// Called by the I/O manager when the last handle open on a device object is closed.
void LastHandleClosed(PDEVICE_OBJECT device);

// Forgets every driver, device, name, request, violation and tracked allocation: a clean platform for the
// next test. Calling thread back at PASSIVE_LEVEL holding nothing.
void ResetForTest();

}  // namespace pnp
