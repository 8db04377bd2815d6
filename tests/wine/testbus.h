// The test-only bus driver that hosts the camera model under Wine: its device records and the routines
// its parts share. Kernel code: the kit headers, no C runtime.
#pragma once

extern "C" {
#include <ntifs.h>
#include <usb.h>
#include <usbioctl.h>
}

#include "platform/camera/camera.h"

enum class DeviceKind : ULONG { Bus, Camera };

constexpr ULONG MaxPipes = 64;
constexpr ULONG PoolTag = 0x6275544C;  // "LTub" in a pool dump

struct Pipe {
    ULONG_PTR handle;  // 0: the slot is free
    UCHAR endpoint;
    USBD_PIPE_TYPE type;
    USHORT maxPacketSize;
    UCHAR interval;
    UCHAR interfaceNumber;
    BOOLEAN halted;
    BOOLEAN scheduled;  // isochronous: nextMicroframe continues the pipe's schedule
    ULONGLONG nextMicroframe;
};

// The camera's PDO. lock guards everything from camera on; it is never held across a call into another
// driver. The scheduler thread serves isochronous packets as their microframes pass and, when completion
// is threaded, looks at the requests that arrived.
struct CameraDevice {
    DeviceKind kind;
    PDEVICE_OBJECT self;
    ULONG port;
    KSPIN_LOCK lock;
    KEVENT kick;       // the scheduler has something new to look at
    HANDLE scheduler;  // its thread, to wait for at release
    camera::Camera* camera;
    BOOLEAN started;
    BOOLEAN portEnabled;
    BOOLEAN stopping;      // the scheduler ends
    ULONGLONG clockBase;   // the interrupt time at which the clock read microframe 8 (frame 1)
    ULONG_PTR nextHandle;
    ULONG_PTR configuration;  // 0: unconfigured
    UCHAR* configurationSet;  // the validated descriptor set of the current configuration, from pool
    Pipe pipes[MaxPipes];
    LIST_ENTRY waiting;   // looked-at transfers not yet ended, oldest first; each carries our cancel routine
    LIST_ENTRY arrivals;  // threaded: requests not yet looked at, oldest first, with our cancel routine
};

struct BusDevice {
    DeviceKind kind;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT pdo;    // the root device it was added for
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT child;  // the camera's PDO once enumerated
};

// ---- completion (testbus.cpp)

// Completes every request on done (linked through Tail.Overlay.ListEntry, IoStatus set), oldest first:
// in this thread at DISPATCH_LEVEL, or from the completion thread when completions are threaded or this thread
// is inside one of our completions. Caller holds no lock; each request was marked pending, or is the
// dispatch's own (see OwnCompletesInline).
void CompleteList(PLIST_ENTRY Done);
// Whether a dispatch may complete its own request inline before returning (else it is marked pending).
BOOLEAN OwnCompletesInline();
// Threaded: the scheduler looks at every request and the completion thread completes it.
BOOLEAN ThreadedCompletion();
// Ends a dispatch for a request whose outcome is set in IoStatus.
NTSTATUS CompleteOwn(PIRP Irp);

// ---- the URB engine (urb.cpp)

// The camera, its clock and its scheduler thread. At PASSIVE_LEVEL.
NTSTATUS InitializeCamera(CameraDevice* Device);
// Closes every pipe, stops the scheduler and frees what the camera device holds; what waits completes
// device-gone. At PASSIVE_LEVEL.
void ReleaseCamera(CameraDevice* Device);
// IRP_MJ_INTERNAL_DEVICE_CONTROL on the camera's PDO.
NTSTATUS DispatchInternalControl(CameraDevice* Device, PIRP Irp);
// The PDO leaves the started state: what waits completes device-gone and the configuration is dropped.
void StopCamera(CameraDevice* Device);
