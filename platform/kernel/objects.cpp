// Device objects, device stacks, the object namespace of device names and symbolic links, and the count of
// handles open on each device (DEVICE_OBJECT::ReferenceCount), which keeps a deleted device's memory alive.
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/kernel/internal.h"
#include "platform/verifier/verifier.h"

namespace kernel {
namespace {

// Per-device bookkeeping kept outside DEVICE_OBJECT. IoDeleteDevice, IoAttachDeviceToDeviceStack
// and BeginStackRemoval accept only devices that have an entry in records.
struct DeviceRecord {
    std::u16string name;           // empty when unnamed
    // Set by IoAttachDeviceToDeviceStack to the top of the target stack at the moment of
    // attaching, and cleared by IoDetachDevice on the device below. StackRemoving follows it
    // downward.
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    bool removing = false;         // at the bottom of a stack being removed: no new opens on the stack
};

// Guards the namespace, the device records, the stack links (AttachedDevice) and the handle counts of every
// device.
std::mutex lock;
std::map<std::u16string, PDEVICE_OBJECT> devices;  // by upper-cased name
// Keys are canonical, but the target is stored exactly as the driver gave it. Find canonicalizes
// each target when it follows the link, so the target need not exist when the link is made.
std::map<std::u16string, std::u16string> links;    // upper-cased link name -> target name
std::map<PDEVICE_OBJECT, DeviceRecord> records;
// ReleaseDeviceHandle frees a device in this set when its handle count reaches zero.
std::set<PDEVICE_OBJECT> deleted;  // deleted with handles open: unlinked, memory kept until the last close

std::u16string Canonical(const char16_t* text, size_t length) {
    std::u16string name(text, length);
    for (char16_t& c : name)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    const std::u16string dosDevices = u"\\DOSDEVICES\\";
    if (name.compare(0, dosDevices.size(), dosDevices) == 0) name = u"\\??\\" + name.substr(dosDevices.size());
    return name;
}

// Length counts bytes, not characters, and Buffer need not be null-terminated.
std::u16string Canonical(const UNICODE_STRING* s) { return Canonical(s->Buffer, s->Length / sizeof(WCHAR)); }

// Follows AttachedDevice links up to the highest device; callers hold lock, since attach and
// detach change these links under it.
PDEVICE_OBJECT Top(PDEVICE_OBJECT device) {
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

// Caller holds lock.
PDEVICE_OBJECT Find(const char16_t* name) {
    // name must be null-terminated.
    size_t length = 0;
    while (name[length]) ++length;
    std::u16string key = Canonical(name, length);
    // A device name wins over a link with the same key. A chain of up to seven links resolves; a
    // longer chain or a cycle (A to B to A) gives nullptr once eight keys have been tried.
    for (int depth = 0; depth < 8; ++depth) {
        auto device = devices.find(key);
        if (device != devices.end()) return device->second;
        auto link = links.find(key);
        if (link == links.end()) return nullptr;
        key = Canonical(link->second.data(), link->second.size());
    }
    return nullptr;
}

// Caller holds lock.
bool StackRemoving(PDEVICE_OBJECT device) {
    // Walks down through the lower links. Only the PDO at the bottom carries removing, so every
    // device on a stack being removed finds it. The walk stops below the PDO, whose lower is
    // nullptr and has no record.
    for (auto record = records.find(device); record != records.end(); record = records.find(record->second.lower))
        if (record->second.removing) return true;
    return false;
}

}  // namespace

// Resolves the name without counting a handle, unlike ReferenceDeviceForOpen.
PDEVICE_OBJECT LookupDevice(const char16_t* name) {
    std::lock_guard guard(lock);
    return Find(name);
}

// Lookup, checks and increment all happen under lock, so a removal or delete cannot fall between
// finding the device and counting the handle. On any failure *device is nullptr.
NTSTATUS ReferenceDeviceForOpen(const char16_t* name, PDEVICE_OBJECT* device) {
    std::lock_guard guard(lock);
    *device = Find(name);
    if (!*device) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (StackRemoving(*device)) {
        *device = nullptr;
        return STATUS_DELETE_PENDING;
    }
    // An exclusive device takes one handle at a time, as the I/O manager enforces for DO_EXCLUSIVE.
    if (((*device)->Flags & DO_EXCLUSIVE) && (*device)->ReferenceCount > 0) {
        *device = nullptr;
        return STATUS_ACCESS_DENIED;
    }
    ++(*device)->ReferenceCount;
    return STATUS_SUCCESS;
}

// Returns true only when the last handle closes on a device that is not deleted. For example, a
// count going 2 to 1 gives false; 1 to 0 on a live device gives true; 1 to 0 on a deleted device
// frees it and gives false, and the pointer is then dead.
bool ReleaseDeviceHandle(PDEVICE_OBJECT device) {
    std::lock_guard guard(lock);
    if (--device->ReferenceCount > 0) return false;
    if (deleted.erase(device) == 0) return true;
    free(device);
    return false;
}

bool IsDeviceDeleted(PDEVICE_OBJECT device) {
    std::lock_guard guard(lock);
    return deleted.count(device) == 1;
}

// The check of handle counts and the marking happen under one lock, so no open can slip in
// between. Returns false when pdo has no record, or when onlyWithoutHandles is set and any device
// from pdo upward still has a handle. Once marked, ReferenceDeviceForOpen answers
// STATUS_DELETE_PENDING for every device on the stack.
bool BeginStackRemoval(PDEVICE_OBJECT pdo, bool onlyWithoutHandles) {
    std::lock_guard guard(lock);
    auto record = records.find(pdo);
    if (record == records.end()) return false;
    if (onlyWithoutHandles)
        for (PDEVICE_OBJECT device = pdo; device; device = device->AttachedDevice)
            if (device->ReferenceCount > 0) return false;
    record->second.removing = true;
    return true;
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    std::lock_guard guard(lock);
    return Top(device);
}

// Frees every recorded or deleted device whatever its handle count, then empties the namespace.
void ResetObjects() {
    std::lock_guard guard(lock);
    for (auto& [device, record] : records) free(device);
    for (PDEVICE_OBJECT device : deleted) free(device);
    records.clear();
    deleted.clear();
    devices.clear();
    links.clear();
}

void ResetForTest() {
    ResetThreadState();
    ResetApcs();
    ResetIo();
    ResetMdls();
    ResetObjects();
    verifier::Reset();
}

}  // namespace kernel

namespace kernel {

// faultable decides whether the verifier's injected pool failure may apply. Name checks come
// before fault injection, and the collision check sits under the same lock as the insertion. The
// device is returned with DO_DEVICE_INITIALIZING set.
NTSTATUS CreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                      DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                      PDEVICE_OBJECT* DeviceObject, bool faultable) {
    *DeviceObject = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier::Violation("IoCreateDevice at IRQL %d", KeGetCurrentIrql());
    std::u16string name = DeviceName ? kernel::Canonical(DeviceName) : std::u16string();
    // A non-null DeviceName whose canonical form is empty or does not start with a backslash is
    // rejected.
    if (DeviceName && (name.empty() || name[0] != u'\\')) return STATUS_OBJECT_NAME_INVALID;
    if (faultable && verifier::ShouldFail(verifier::Fault::Pool)) return STATUS_INSUFFICIENT_RESOURCES;
    // Rounds the extension up to a multiple of 16: 20 gives 32, and 0 stays 0, so no extension is
    // placed.
    size_t extension = (DeviceExtensionSize + 15) & ~size_t{15};
    size_t size = sizeof(DEVICE_OBJECT) + extension;
    {
        std::lock_guard guard(kernel::lock);
        if (!name.empty() && (kernel::devices.count(name) || kernel::links.count(name)))
            return STATUS_OBJECT_NAME_COLLISION;
        auto device = static_cast<PDEVICE_OBJECT>(calloc(1, size));
        if (!device) return STATUS_INSUFFICIENT_RESOURCES;
        device->Type = IO_TYPE_DEVICE;
        // Size records the unrounded extension, not the rounded one allocated.
        device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
        device->DriverObject = DriverObject;
        device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (DeviceName ? DO_DEVICE_HAS_NAME : 0);
        device->Characteristics = DeviceCharacteristics;
        // The extension lives in the same allocation, directly after the DEVICE_OBJECT.
        device->DeviceExtension = DeviceExtensionSize ? device + 1 : nullptr;
        device->DeviceType = DeviceType;
        device->StackSize = 1;
        device->SectorSize = 0;
        kernel::records[device].name = name;
        if (!name.empty()) kernel::devices[name] = device;
        // New devices go to the head of the driver's singly linked DeviceObject list.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
        *DeviceObject = device;
    }
    KeInitializeEvent(&(*DeviceObject)->DeviceLock, SynchronizationEvent, TRUE);
    return STATUS_SUCCESS;
}

}  // namespace kernel

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    kernel::DeliverApcs();
    return kernel::CreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                                Exclusive, DeviceObject, true);
}

// Attachment problems are reported but do not stop the delete. The device leaves the namespace,
// its driver's list and records either way. Links naming it stay, but Find then returns nullptr
// for them.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    kernel::DeliverApcs();
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier::Violation("IoDeleteDevice at IRQL %d", KeGetCurrentIrql());
    std::lock_guard guard(kernel::lock);
    auto record = kernel::records.find(DeviceObject);
    if (record == kernel::records.end()) {
        verifier::Violation("IoDeleteDevice: %p is not a device object", static_cast<void*>(DeviceObject));
        return;
    }
    if (record->second.lower)
        verifier::Violation("IoDeleteDevice: device %p is still attached to device %p (IoDetachDevice first)",
                            static_cast<void*>(DeviceObject), static_cast<void*>(record->second.lower));
    if (DeviceObject->AttachedDevice)
        verifier::Violation("IoDeleteDevice: device %p still has device %p attached above it",
                            static_cast<void*>(DeviceObject), static_cast<void*>(DeviceObject->AttachedDevice));
    if (!record->second.name.empty()) kernel::devices.erase(record->second.name);
    // Unlinks the device from its driver's list; if it is not on the list, the list is left
    // unchanged.
    PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
    while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
    if (*link) *link = DeviceObject->NextDevice;
    kernel::records.erase(record);
    // An open handle still points at it: the last close frees it (the I/O manager's delete-pending state).
    if (DeviceObject->ReferenceCount > 0)
        kernel::deleted.insert(DeviceObject);
    else
        free(DeviceObject);
}

// A link collides with any existing link or device that has the same canonical name.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    kernel::DeliverApcs();
    std::u16string link = kernel::Canonical(SymbolicLinkName);
    std::lock_guard guard(kernel::lock);
    if (kernel::links.count(link) || kernel::devices.count(link)) return STATUS_OBJECT_NAME_COLLISION;
    kernel::links[link] = std::u16string(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Removes only links; an unknown name gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::lock);
    return kernel::links.erase(kernel::Canonical(SymbolicLinkName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Attaches above the current top of the target's stack, not the target itself, and returns that
// top; nullptr when either device is unknown.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::lock);
    auto source = kernel::records.find(SourceDevice);
    if (source == kernel::records.end() || !kernel::records.count(TargetDevice)) return nullptr;
    PDEVICE_OBJECT top = kernel::Top(TargetDevice);
    top->AttachedDevice = SourceDevice;
    // For example, a PDO with StackSize 1, then a filter gets 2, and a function device above it
    // gets 3.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    source->second.lower = top;
    return top;
}

// Detaches whatever sits directly above TargetDevice and clears that device's lower link; the
// upper device keeps its record.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::lock);
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (!upper) {
        verifier::Violation("IoDetachDevice: nothing is attached to device %p", static_cast<void*>(TargetDevice));
        return;
    }
    TargetDevice->AttachedDevice = nullptr;
    auto record = kernel::records.find(upper);
    if (record != kernel::records.end()) record->second.lower = nullptr;
}

// ReferenceCount counts open handles, as the I/O manager keeps it; object references are a separate count
// in the real object header that this platform does not model, so these only hand out the pointer.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::lock);
    return kernel::Top(DeviceObject);
}

VOID ObfDereferenceObject(PVOID) { kernel::DeliverApcs(); }

}  // extern "C"
