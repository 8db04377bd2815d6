// What the platform's kernel pieces share among themselves (and with pnp/user/usb): never seen by the driver.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/kernel/wdm.h"

#if defined(__SANITIZE_ADDRESS__)
#define LUMORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMORA_ASAN 1
#endif
#endif
#ifdef LUMORA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kernel {

// Memory the address sanitizer reports any access to until it is unpoisoned (nothing without it).
inline void Poison(const void* address, size_t size) {
#ifdef LUMORA_ASAN
    ASAN_POISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}
inline void Unpoison(const void* address, size_t size) {
#ifdef LUMORA_ASAN
    ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}

// The driver whose code this thread is running, so allocations are charged to it.
PDRIVER_OBJECT CurrentDriver();

class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    PDRIVER_OBJECT previous_;
};

// Spin locks this thread holds (the verifier's view).
int HeldSpinLocks();
// Reports a violation when this thread holds a spin lock while calling routine.
void CheckNoSpinLockHeld(const char* routine);
// Sets the calling thread's IRQL without any check (bus threads, test set-up).
void SetCurrentIrql(KIRQL irql);

// A thread's queue of special kernel APCs (see irql.cpp for when they run).
struct KThread;
using ThreadRef = std::shared_ptr<KThread>;
ThreadRef CurrentThread();
// Queues routine(context) to thread, safe from any thread; it runs at once when thread is the caller and below
// APC_LEVEL.
void QueueSpecialApc(const ThreadRef& thread, void (*routine)(void*), void* context);
// A kernel entry point: runs the calling thread's queued APCs when it is below APC_LEVEL.
void DeliverApcs();

// Who issued a request: decides what happens once its completion has climbed past the top location.
enum class IrpOwner { Driver, IoManager };

struct IoControlBuffers {
    ULONG code;
    PVOID input;
    ULONG inputLength;
    PVOID output;
    ULONG outputLength;
};

// An IRP for the device's stack with its next location set up, allocated without fault injection
// (the I/O manager's own); buffers set up by transfer method when control is given.
PIRP AllocateIoManagerIrp(PDEVICE_OBJECT device, UCHAR major, PKEVENT event, PIO_STATUS_BLOCK iosb,
                          const IoControlBuffers* control, KPROCESSOR_MODE mode, PFILE_OBJECT file);

// Test seam: hook(irp) runs in the calling thread as IoCancelIrp is entered, before it does anything (so
// what the hook lets happen, such as a completion, happened just before the call); an empty hook removes it.
void SetCancelEntryHook(std::function<void(PIRP)> hook);

// Sends an I/O-manager IRP to device at PASSIVE_LEVEL and waits for it; returns the final status block.
IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb);

// MDLs the I/O manager builds for its own requests (not charged to any driver, never fault-injected).
PMDL AllocateMdlUntracked(PVOID address, ULONG length);
void FreeMdlUntracked(PMDL mdl);
// The address through which a bus moves the bytes an MDL describes (their system view), as a controller's
// DMA reaches the pages without mapping them for anyone: never changes the MDL. Reports a freed MDL (nullptr).
PUCHAR BusAddressOf(PMDL mdl);
// The application's view: [user, user + length) is also reachable at system, an alias of the same bytes, for
// MmMapLockedPages and the bus. Added before a request uses the buffer, removed after.
void AddSystemView(const void* user, size_t length, void* system);
void RemoveSystemView(const void* user, const void* system);

// IoCreateDevice; faultable says whether pool fault injection applies (not for the platform's own devices).
NTSTATUS CreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                      DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                      PDEVICE_OBJECT* DeviceObject, bool faultable);

// Object namespace: resolves symbolic links (\DosDevices\X is \??\X) to the named device.
PDEVICE_OBJECT LookupDevice(const char16_t* name);
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

// Handle accounting: DEVICE_OBJECT::ReferenceCount counts the handles open on a device.
// Resolves the name and counts a handle on the device; STATUS_DELETE_PENDING while its stack is being removed.
NTSTATUS ReferenceDeviceForOpen(const char16_t* name, PDEVICE_OBJECT* device);
// Drops a handle: true when it was the last one on a device that still exists. The last handle of a deleted
// device frees its memory.
bool ReleaseDeviceHandle(PDEVICE_OBJECT device);
// Deleted while handles are open on it.
bool IsDeviceDeleted(PDEVICE_OBJECT device);
// Refuses new opens on the stack above pdo from now on; with onlyWithoutHandles, only when no handle is
// open on any of its devices (and otherwise returns false, changing nothing).
bool BeginStackRemoval(PDEVICE_OBJECT pdo, bool onlyWithoutHandles);

// Platform state between tests.
void ResetIo();
void ResetMdls();
void ResetObjects();
void ResetThreadState();
void ResetApcs();
void ResetForTest();

}  // namespace kernel
