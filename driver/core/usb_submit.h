// Synchronous requests to the USB stack below: one URB, a port reset, a port status query. Each call
// has its own event, status block and request, so any number may run at once at PASSIVE_LEVEL.
#pragma once

#include "driver/core/device_extension.h"

// Sends the caller's URB down and waits without a limit. The result is the request's status when that
// failed, else STATUS_UNSUCCESSFUL when the URB's own status is an error, else the request's status; an
// error URB status is kept in LastUsbdStatus.
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb);
// SubmitUrbSync that also tells whether the URB reached the stack: *Sent is FALSE only when no request
// could be built, and the URB is then as the caller left it.
NTSTATUS SubmitUrbSyncEx(PDEVICE_OBJECT DeviceObject, PURB Urb, BOOLEAN* Sent);
NTSTATUS ResetParentPort(PDEVICE_OBJECT DeviceObject);
// The word is 0 unless the stack wrote it (USBD_PORT_ENABLED, USBD_PORT_CONNECTED).
NTSTATUS GetParentPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);

// Completion routine of a request whose issuer waits on the KEVENT in Context and then takes the request
// back (reads its status, frees or completes it): sets the event and stops the completion climb.
NTSTATUS SignalWaiter(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
