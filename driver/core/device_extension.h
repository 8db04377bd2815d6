// The per-device record, the I/O gate that counts requests inside the driver, and the driver-wide
// transfer time-out.
#pragma once

#include "driver/core/platform.h"

// Owned by the streaming and split-transfer code; the record only points at them.
struct RingBuffer;
struct IsoStream;
struct SplitChunk;

// Up to this many cameras at once, told apart by the index in their names.
constexpr ULONG MaxInstances = 32;
// "\DosDevices\Lumora58Tzvex-N" with its NUL.
constexpr ULONG LinkNameLength = 28;

// Lock map:
// - OutstandingIo: changed only by interlocked operations (the gate).
// - RemovePending: one release store by removal, made visible to the gate by the interlocked
//   decrements that follow it; IoIncrement's interlocked increment comes before its acquire read.
// - RemoveEvent, SplitDoneEvent: synchronise themselves.
// - SplitLock guards SplitBusy, SplitChunksPending, SplitBytesDone, SplitChunkTable and the chunk entries;
//   SplitIdleEvent is set and cleared under it, so it agrees with SplitBusy.
// - SelectionLock (a synchronization event held like a mutex, also across waits) serialises everything
//   that installs a pipe table from the stack's answer, and removal's abort of the current table's pipes.
// - PipeTableLock guards the InterfaceInfo pointer; the table it points at is reference-counted and
//   never changes, so readers use it without the lock once they hold a reference.
// - LastUsbdStatus: written by every failing submission, on any thread, and read by the application's
//   request, each one whole access without a lock (WriteNoFence, ReadNoFence); the last writer wins.
// - IsoStopRequested, IsoDataRing and IsoDescriptorRing: no lock; each access one whole ordered access
//   (ReadBooleanAcquire, WriteBooleanRelease, ReadPointerAcquire, WritePointerRelease); a stream's end
//   clears a ring pointer by compare-exchange, only while it still points at that stream's ring.
// - IsoActiveStream is claimed by compare-exchange and IsoStreamHolds changed only by interlocked
//   operations; IsoReadLock lets one stream read in at a time (see isoch/iso_stream.cpp).
// - Started and ConfigurationHandle: written by start, read by creates and selections on other threads,
//   each one whole access without a lock (the NoFence routines).
// - Everything else is unguarded: written before requests can reach it (LowerDeviceObject, LinkName),
//   or a single plain store whose last writer wins (LinkCreated, DeviceDescriptor).
struct DeviceExtension {
    PDEVICE_OBJECT LowerDeviceObject;
    BOOLEAN Started;
    BOOLEAN LinkCreated;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSBD_INTERFACE_INFORMATION InterfaceInfo;
    WCHAR LinkName[LinkNameLength];
    USBD_STATUS LastUsbdStatus;
    LONG volatile OutstandingIo;
    KEVENT RemoveEvent;
    BOOLEAN volatile RemovePending;
    BOOLEAN volatile IsoStopRequested;
    RingBuffer* volatile IsoDataRing;
    RingBuffer* volatile IsoDescriptorRing;
    ULONG SplitChunksPending;
    ULONG SplitBytesDone;
    SplitChunk* SplitChunkTable;
    KSPIN_LOCK SplitLock;
    KEVENT SplitDoneEvent;
    // A split transfer owns the split fields and SplitDoneEvent from its claim until it returns, which
    // is after its last chunk released the table.
    BOOLEAN SplitBusy;
    // Notification event, set while no split transfer owns the split state; a second one waits on it.
    KEVENT SplitIdleEvent;
    KEVENT SelectionLock;
    // Guards which table InterfaceInfo points at (see pipe_table.h); readers hold a reference instead.
    KSPIN_LOCK PipeTableLock;
    // The device's one isochronous stream from the start that claims it until its release, the holds on
    // it (its slots', a stream read's), and the lock that lets one stream read in at a time.
    IsoStream* volatile IsoActiveStream;
    LONG volatile IsoStreamHolds;
    KEVENT IsoReadLock;
};

inline DeviceExtension* ExtensionOf(PDEVICE_OBJECT deviceObject) {
    return static_cast<DeviceExtension*>(deviceObject->DeviceExtension);
}

// Milliseconds a timed transfer waits, for every device of the driver; read and written as one
// 64-bit word without a lock (ReadNoFence64, WriteNoFence64).
extern LONGLONG TransferTimeoutMs;

// Admits a request: TRUE when the caller may go on (and must call IoDecrement once when done),
// FALSE when removal has closed the gate (the caller completes with STATUS_DELETE_PENDING).
BOOLEAN IoIncrement(PDEVICE_OBJECT deviceObject);
// A request leaves the driver; the last one out wakes removal.
VOID IoDecrement(PDEVICE_OBJECT deviceObject);
