// The loader and the plug-and-play and power managers: device arrival on the USB bus, start, stop,
// orderly and surprise removal, capabilities and power, with the sequences of requests the real ones send.
//
// Each PDO the manager created has a record whose mutex lets one plug-and-play request at a time reach its
// stack; the manager's table lock is never held across a request. A surprise-removed device keeps its
// stack until the last handle on it closes: the I/O manager then calls LastHandleClosed in the closing
// thread, holding nothing, and that thread sends IRP_MN_REMOVE_DEVICE.
#include "platform/pnp/pnp.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/verifier/verifier.h"

namespace pnp {
namespace {

struct LoadedDriver {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    std::u16string name;
    std::u16string registryPath;
    uint64_t loadedAt;  // verifier sequence after DriverEntry: later allocations are per-device
};

// A PDO the manager created. Changed only under requests.
struct Device {
    std::mutex requests;                        // one plug-and-play request at a time on the stack
    std::atomic<bool> surpriseRemoved = false;  // IRP_MN_REMOVE_DEVICE waits for the stack's last handle
    bool gone = false;                          // removed and deleted: the PDO pointer is dead
};

std::mutex lock;  // guards drivers and devices
std::map<PDRIVER_OBJECT, LoadedDriver*> drivers;
std::map<PDEVICE_OBJECT, std::shared_ptr<Device>> devices;

NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

LoadedDriver* NewDriver(const char16_t* serviceName) {
    auto* d = new LoadedDriver{};
    d->name = std::u16string(u"\\Driver\\") + serviceName;
    d->registryPath = std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + serviceName;
    d->object.Type = IO_TYPE_DRIVER;
    d->object.Size = sizeof(DRIVER_OBJECT);
    d->object.DriverExtension = &d->extension;
    d->extension.DriverObject = &d->object;
    RtlInitUnicodeString(&d->object.DriverName, d->name.c_str());
    RtlInitUnicodeString(&d->extension.ServiceKeyName, d->name.c_str() + 8);
    for (PDRIVER_DISPATCH& f : d->object.MajorFunction) f = InvalidRequest;
    return d;
}

LoadedDriver* Loaded(PDRIVER_OBJECT driver) {
    std::lock_guard guard(lock);
    auto it = drivers.find(driver);
    return it == drivers.end() ? nullptr : it->second;
}

std::shared_ptr<Device> Known(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(lock);
    auto it = devices.find(pdo);
    return it == devices.end() ? nullptr : it->second;
}

// A PDO's record held for one plug-and-play sequence; false when the manager does not (or no longer) know
// the PDO.
struct Locked {
    std::shared_ptr<Device> device;
    std::unique_lock<std::mutex> guard;
    explicit operator bool() const { return device && !device->gone; }
};

Locked Lock(PDEVICE_OBJECT pdo) {
    Locked locked{Known(pdo), {}};
    if (locked.device) locked.guard = std::unique_lock(locked.device->requests);
    return locked;
}

NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, PIO_STACK_LOCATION parameters) {
    PDEVICE_OBJECT top = kernel::TopOfStack(pdo);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = kernel::AllocateIoManagerIrp(top, major, &event, &iosb, nullptr, KernelMode, nullptr);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = minor;
    next->Parameters = parameters->Parameters;
    return kernel::SendAndWait(top, irp, &event, &iosb).Status;
}

// Caller holds the device's requests mutex, if the manager knows the PDO.
NTSTATUS SendPnpLocked(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr) {
    PDRIVER_OBJECT driver = kernel::TopOfStack(pdo)->DriverObject;
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.DeviceCapabilities.Capabilities = capabilities;
    NTSTATUS status = Send(pdo, IRP_MJ_PNP, minor, &parameters);
    if (minor == IRP_MN_REMOVE_DEVICE && !driver->DeviceObject)
        if (LoadedDriver* d = Loaded(driver)) verifier::CheckOwnerIdle(driver, d->loadedAt, "device removal");
    return status;
}

// Caller holds device.requests. The camera leaves the bus with its PDO; a PDO that still has a device
// attached above it stays (the bus reports it).
void DeletePdo(PDEVICE_OBJECT pdo, Device& device) {
    usb::DeletePdo(pdo);
    if (usb::IsBusPdo(pdo)) return;
    device.gone = true;
    std::lock_guard guard(lock);
    devices.erase(pdo);
}

// The end of every removal: IRP_MN_REMOVE_DEVICE through the stack, then the PDO goes. Caller holds
// device.requests.
NTSTATUS RemoveAndDelete(PDEVICE_OBJECT pdo, Device& device) {
    kernel::BeginStackRemoval(pdo, false);
    NTSTATUS status = SendPnpLocked(pdo, IRP_MN_REMOVE_DEVICE);
    DeletePdo(pdo, device);
    return status;
}

bool OnStack(PDEVICE_OBJECT pdo, PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice)
        if (d == device) return true;
    return false;
}

}  // namespace

NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const char16_t* serviceName, PDRIVER_OBJECT* driver) {
    *driver = nullptr;
    LoadedDriver* d = NewDriver(serviceName);
    {
        std::lock_guard guard(lock);
        drivers[&d->object] = d;
    }
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, d->registryPath.c_str());
    uint64_t before = verifier::Sequence();
    NTSTATUS status;
    {
        kernel::DriverScope scope(&d->object);
        status = entry(&d->object, &registryPath);
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier::Violation("DriverEntry returned at IRQL %d", KeGetCurrentIrql());
    if (!NT_SUCCESS(status)) {
        if (d->object.DeviceObject) verifier::Violation("DriverEntry failed and left device objects behind");
        verifier::CheckOwnerIdle(&d->object, before, "failed DriverEntry");
        std::lock_guard guard(lock);
        drivers.erase(&d->object);
        delete d;
        return status;
    }
    d->loadedAt = verifier::Sequence();
    *driver = &d->object;
    return status;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
    LoadedDriver* d = Loaded(driver);
    if (!d) {
        verifier::Violation("UnloadDriver: %p is not a loaded driver", static_cast<void*>(driver));
        return;
    }
    if (driver->DriverUnload) {
        kernel::DriverScope scope(driver);
        driver->DriverUnload(driver);
    }
    if (driver->DeviceObject) verifier::Violation("driver unloaded with device objects still present");
    verifier::CheckOwnerIdle(driver, 0, "unload");
    std::lock_guard guard(lock);
    drivers.erase(driver);
    delete d;
}

NTSTATUS AddCamera(PDRIVER_OBJECT driver, const camera::Model& model, const usb::BusOptions& options,
                   PDEVICE_OBJECT* pdo) {
    *pdo = usb::CreatePdo(model, options);
    if (!*pdo) return STATUS_INSUFFICIENT_RESOURCES;
    {
        std::lock_guard guard(lock);
        devices[*pdo] = std::make_shared<Device>();
    }
    if (!driver->DriverExtension->AddDevice) return STATUS_NOT_SUPPORTED;
    kernel::DriverScope scope(driver);
    return driver->DriverExtension->AddDevice(driver, *pdo);
}

NTSTATUS PlugDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT* pdo) {
    return AddCamera(driver, camera::DefaultModel(), {}, pdo);
}

NTSTATUS PlugCamera(PDRIVER_OBJECT driver, const camera::Model& model, const usb::BusOptions& options,
                    PDEVICE_OBJECT* pdo) {
    NTSTATUS status = AddCamera(driver, model, options, pdo);
    if (!NT_SUCCESS(status)) return status;
    Locked locked = Lock(*pdo);
    status = SendPnpLocked(*pdo, IRP_MN_START_DEVICE);
    if (NT_SUCCESS(status)) return status;
    // A device that fails to start is taken off its stack at once.
    RemoveAndDelete(*pdo, *locked.device);
    *pdo = nullptr;
    return status;
}

void ReleasePdo(PDEVICE_OBJECT pdo) {
    Locked locked = Lock(pdo);
    if (!locked) {
        verifier::Violation("ReleasePdo: %p is not a PDO of the manager's", static_cast<void*>(pdo));
        return;
    }
    DeletePdo(pdo, *locked.device);
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT pdo) { return kernel::TopOfStack(pdo); }

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities) {
    Locked locked = Lock(pdo);
    // Besides the manager's own, a PDO a bus test made by hand; anything else may be a dangling pointer.
    if (!locked && !usb::IsBusPdo(pdo)) {
        verifier::Violation("plug-and-play request %u for %p, which is no PDO", minor, static_cast<void*>(pdo));
        return STATUS_NO_SUCH_DEVICE;
    }
    return SendPnpLocked(pdo, minor, capabilities);
}

NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.Power.Type = type;
    parameters.Parameters.Power.State = state;
    parameters.Parameters.Power.ShutdownType = PowerActionNone;
    return Send(pdo, IRP_MJ_POWER, minor, &parameters);
}

NTSTATUS StartDevice(PDEVICE_OBJECT pdo) { return SendPnp(pdo, IRP_MN_START_DEVICE); }

NTSTATUS StopDevice(PDEVICE_OBJECT pdo) {
    Locked locked = Lock(pdo);
    if (!locked) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = SendPnpLocked(pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendPnpLocked(pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    return SendPnpLocked(pdo, IRP_MN_STOP_DEVICE);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo) {
    Locked locked = Lock(pdo);
    if (!locked) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = SendPnpLocked(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendPnpLocked(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        return status;
    }
    return RemoveAndDelete(pdo, *locked.device);
}

void SurpriseRemove(PDEVICE_OBJECT pdo) {
    Locked locked = Lock(pdo);
    if (!locked || locked.device->surpriseRemoved) return;
    usb::Unplug(pdo);
    SendPnpLocked(pdo, IRP_MN_SURPRISE_REMOVAL);
    if (kernel::BeginStackRemoval(pdo, true))
        RemoveAndDelete(pdo, *locked.device);
    else
        locked.device->surpriseRemoved = true;
}

bool Exists(PDEVICE_OBJECT pdo) { return Known(pdo) != nullptr; }

void LastHandleClosed(PDEVICE_OBJECT device) {
    std::vector<std::pair<PDEVICE_OBJECT, std::shared_ptr<Device>>> candidates;
    {
        std::lock_guard guard(lock);
        candidates.assign(devices.begin(), devices.end());
    }
    // device may already be freed: it is only compared, never touched. Under a device's requests mutex
    // its stack does not change, so walking it is safe.
    for (auto& [pdo, record] : candidates) {
        if (!record->surpriseRemoved) continue;  // not waiting: no need to queue behind its requests
        std::lock_guard guard(record->requests);
        if (record->gone || !record->surpriseRemoved || !OnStack(pdo, device)) continue;
        if (kernel::BeginStackRemoval(pdo, true)) RemoveAndDelete(pdo, *record);
    }
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, USHORT version, DEVICE_CAPABILITIES* capabilities) {
    *capabilities = {};
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = version;
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
    return SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, capabilities);
}

NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, power);
}

void ResetForTest() {
    // The bus first: its threads stop and its PDOs go while the kernel still knows them.
    usb::ResetForTest();
    kernel::ResetForTest();
    usb::SetUsbdiVersion(0x600);
    std::lock_guard guard(lock);
    for (auto& [object, d] : drivers) delete d;
    drivers.clear();
    devices.clear();
}

}  // namespace pnp
