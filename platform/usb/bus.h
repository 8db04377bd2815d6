// The USB bus driver and host controller below the camera driver: one PDO per plugged camera, serving
// IRP_MJ_INTERNAL_DEVICE_CONTROL (URBs, port reset, port status), IRP_MJ_PNP and IRP_MJ_POWER, with
// test knobs for completion mode, injected failures and the camera's state. Platform-internal.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/camera/camera.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/usbdi.h"

namespace usb {

enum class Completion {
    Inline,    // a request that can finish is completed inside IofCallDriver (raised to DISPATCH_LEVEL)
    Threaded,  // every request is marked pending and completed from the PDO's bus thread at DISPATCH_LEVEL
};

struct BusOptions {
    Completion completion = Completion::Inline;
    // Threaded only: each completion waits this long first (slow device).
    uint32_t completionDelayMicroseconds = 0;
    // Threaded only: transfers take the time a high-speed link needs (13 x 512-byte bulk packets per
    // 125 us microframe; isochronous one wMaxPacketSize per interval). Off in tests.
    bool paced = false;
};

// A new PDO (owned by the platform's bus driver) with the camera in its power-on state, port connected
// and enabled. The PDO answers nothing until plug and play starts it.
PDEVICE_OBJECT CreatePdo(const camera::Model& model, const BusOptions& options);
// Deletes a PDO once nothing is attached above it; every request it still holds completes first
// (device gone).
void DeletePdo(PDEVICE_OBJECT pdo);
bool IsBusPdo(PDEVICE_OBJECT pdo);

// The camera leaves the bus: every pending request and every later one fails with STATUS_NO_SUCH_DEVICE
// and USBD_STATUS_DEVICE_GONE; the port reads 0. Callable from any thread, also while requests wait.
void Unplug(PDEVICE_OBJECT pdo);
bool Present(PDEVICE_OBJECT pdo);

// Runs change on the camera under the bus lock, then offers every queued request to the camera again
// (a fault cleared, a trigger sent by hand). Also the way to read the camera's state in a test.
void WithCamera(PDEVICE_OBJECT pdo, const std::function<void(camera::Camera&)>& change);

// Port knobs: a disabled port reads USBD_PORT_CONNECTED only until a port reset enables it again.
void SetPortEnabled(PDEVICE_OBJECT pdo, bool enabled);
// The bus frame counter (1 ms frames). It starts at 1 and advances as isochronous transfers run.
void SetFrameNumber(PDEVICE_OBJECT pdo, ULONG frame);

// The occurrence-th URB of this function from now on (1 = the next one) fails without reaching the
// camera: URB Status usbdStatus, IRP status irpStatus (STATUS_SUCCESS gives "accepted but the URB
// failed"). function 0xFFFF matches any URB.
void FailUrb(PDEVICE_OBJECT pdo, USHORT function, unsigned occurrence, USBD_STATUS usbdStatus, NTSTATUS irpStatus);
// The next plug-and-play request of this minor code fails with status at the PDO.
void FailPnp(PDEVICE_OBJECT pdo, UCHAR minor, NTSTATUS status);

// What reached the PDO, oldest first; kept per PDO until it is deleted.
struct SubmittedUrb {
    ULONG ioControlCode;          // IOCTL_INTERNAL_USB_*
    USHORT function;              // URB function (SUBMIT_URB only)
    USHORT headerLength;
    ULONG transferFlags;
    ULONG requestedLength;        // TransferBufferLength as submitted
    ULONG actualLength;           // TransferBufferLength on completion
    UCHAR endpoint;               // address of the pipe; 0 for the default pipe and pipe-less URBs
    UCHAR setup[8];               // control requests: the setup packet that went on the wire
    std::vector<ULONG> maximumTransferSizes;  // select configuration/interface: per pipe, as submitted
    USBD_STATUS usbdStatus;       // final URB Status
    NTSTATUS irpStatus;           // final IRP status
};
std::vector<SubmittedUrb> History(PDEVICE_OBJECT pdo);
// Requests queued at the PDO and not yet completed.
size_t PendingCount(PDEVICE_OBJECT pdo);
// Returns once every request the PDO has accepted so far is completed or queued waiting on the camera.
void Settle(PDEVICE_OBJECT pdo);

// Last device power state set through IRP_MN_SET_POWER (PowerDeviceD0 at creation).
DEVICE_POWER_STATE PowerState(PDEVICE_OBJECT pdo);

// The IRP status the host controller driver pairs with a URB status.
NTSTATUS IrpStatusFor(USBD_STATUS status);

// What USBD_GetUSBDIVersion reports: USBDI_Version (0x600 unless set) and Supported_USB_Version 0x200.
// Below 0x101 the stack also takes 36-byte pipe requests. Implemented with the USBD routines.
void SetUsbdiVersion(ULONG version);
ULONG UsbdiVersion();

// Deletes every PDO and forgets all state (between tests).
void ResetForTest();

}  // namespace usb
