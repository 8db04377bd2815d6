// The USB bus driver and host controller below the camera driver: one PDO per plugged camera, serving
// IRP_MJ_INTERNAL_DEVICE_CONTROL (URBs, port reset, port status), IRP_MJ_PNP and IRP_MJ_POWER, with
// test knobs for completion mode, pacing, injected failures and faults, holds and the camera's state.
// Platform-internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/camera/camera.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/usbdi.h"

namespace usb {

enum class Completion {
    Inline,    // a request whose work is done at once is completed inside IofCallDriver (at DISPATCH_LEVEL)
    Threaded,  // every request is marked pending; the bus's threads look at it, serve it and complete it
    Pending,   // forced pending: served as Inline, but every request is marked pending and completed by a
               // completion thread, even one that could complete at once
};

// Seeded, reproducible completion faults. A test prints FaultSeed when it fails, and passes it back here
// to replay the same choices.
struct Faults {
    uint64_t seed = 0;                  // 0: drawn when the PDO is created
    uint32_t maxDelayMicroseconds = 0;  // each completion waits a random 0 to this long first (forces pending)
    bool shuffle = false;               // completions of different pipes in random order (never within one)
    // A cancel of a waiting request completes it at random inside IoCancelIrp, from a completion thread
    // (most likely after IoCancelIrp returned), or after the device had its chance to finish it first.
    bool racingCancels = false;
};

struct BusOptions {
    Completion completion = Completion::Inline;
    // Each completion waits this long first (slow device); forces pending.
    uint32_t completionDelayMicroseconds = 0;
    // The clock follows real time and transfers take the time a high-speed link needs (13 x 512-byte bulk
    // packets per 125 us microframe shared by the bus's bulk pipes; a periodic endpoint once per interval).
    // Unpaced (tests), the clock runs ahead of real time as fast as the work allows.
    bool paced = false;
    Faults faults;
};

constexpr USHORT kAnyFunction = 0xFFFF;
constexpr UCHAR kAnyEndpoint = 0xFF;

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
// Moves the bus clock to the start of a frame (1 ms). With hold the clock then stands still there, for a
// test that needs an exact frame number, until SetFrameNumber without hold: nothing that needs time
// (isochronous or paced traffic) progresses meanwhile.
void SetFrameNumber(PDEVICE_OBJECT pdo, ULONG frame, bool hold = false);

// The occurrence-th URB of this function from now on (1 = the next one) fails without reaching the
// camera: URB Status usbdStatus, IRP status irpStatus (STATUS_SUCCESS gives "accepted but the URB
// failed"). kAnyFunction matches any URB.
void FailUrb(PDEVICE_OBJECT pdo, USHORT function, unsigned occurrence, USBD_STATUS usbdStatus, NTSTATUS irpStatus);
// The next plug-and-play request of this minor code fails with status at the PDO.
void FailPnp(PDEVICE_OBJECT pdo, UCHAR minor, NTSTATUS status);

// Holds the next URB of this function (kAnyFunction: any) on this endpoint (kAnyEndpoint: any; 0 the
// default pipe and requests of no pipe) that the bus looks at from now on. A transfer is checked and
// queued on its pipe but not served (later ones of its pipe wait behind it); another request waits
// before it is carried out. A held request is cancelled, aborted and failed by an unplug as a queued one.
// Returns the hold's id.
int Hold(PDEVICE_OBJECT pdo, USHORT function, UCHAR endpoint);
// Waits until the hold has caught its request; false when none came within the time.
bool WaitHeld(PDEVICE_OBJECT pdo, int hold, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Lets the held request go on as if it arrived now (a hold that caught nothing is dropped).
void Release(PDEVICE_OBJECT pdo, int hold);
// The seed of the PDO's random faults.
uint64_t FaultSeed(PDEVICE_OBJECT pdo);

// What reached the PDO, oldest first; the most recent 65536 requests, kept until the PDO is deleted.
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
// Returns once every request the PDO has accepted so far is completed, or queued waiting on the camera
// (a NAK) or on a hold.
void Settle(PDEVICE_OBJECT pdo);

// The link's clock and how much of it carried data: the current microframe, and of the microframes so far
// those in which no data packet (bulk, interrupt or isochronous) moved.
struct LinkTime {
    uint64_t microframe;
    uint64_t idleMicroframes;
};
LinkTime Link(PDEVICE_OBJECT pdo);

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
