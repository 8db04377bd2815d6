// The USB bus driver: one PDO per plugged camera, its plug-and-play and power answers, the dispatch of
// internal control requests, and the knobs of bus.h. The URB checks are in urb_check.cpp, the clock and
// the wire in schedule.cpp, completion, cancel and the threads' rules in completion.cpp.
#include "platform/usb/bus.h"

#include <algorithm>

#include "platform/kernel/internal.h"
#include "platform/usb/bus_internal.h"
#include "platform/verifier/verifier.h"

namespace usb::detail {
namespace {

struct HubDriver {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name = u"\\Driver\\LumoraUsbHub";
};

std::mutex registryLock;  // guards hub, pdos, nextPort
HubDriver* hub = nullptr;
std::map<PDEVICE_OBJECT, PdoPtr> pdos;
ULONG nextPort = 1;

NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

RequestPtr NewRequest(Pdo& pdo, PIRP irp) {
    auto r = std::make_unique<Request>();
    r->irp = irp;
    r->id = pdo.nextId++;
    return r;
}

// Ends a dispatch: threaded, the scheduler looks at the request; otherwise this thread does, serves what it
// may and completes what may complete here.
NTSTATUS Dispatch(Pdo& pdo, RequestPtr r, std::unique_lock<std::mutex>& guard) {
    if (pdo.options.completion == Completion::Threaded) return PendForScheduler(pdo, std::move(r), guard);
    Request* own = r.get();
    Batch done;
    Arrive(pdo, std::move(r), done);
    Pump(pdo, done, HereKinds(pdo));
    // Unpaced, the scheduler serves isochronous transfers only: waking it for anything else costs a
    // thread switch and a fight for the lock per request.
    if (pdo.options.paced || own->kind == Kind::Iso) Kick(pdo);
    return Admit(pdo, own, std::move(done), guard);
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
    PdoPtr pdo = Find(device);
    if (!pdo) return InvalidRequest(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::unique_lock guard(pdo->lock);
    RequestPtr r = NewRequest(*pdo, irp);
    r->major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    r->code = stack->Parameters.DeviceIoControl.IoControlCode;
    r->argument = stack->Parameters.Others.Argument1;
    if (r->code == IOCTL_INTERNAL_USB_SUBMIT_URB) r->urb = static_cast<PURB>(r->argument);
    r->history = Record(*pdo, r->code);
    return Dispatch(*pdo, std::move(r), guard);
}

NTSTATUS DispatchPnpOrPower(PDEVICE_OBJECT device, PIRP irp) {
    PdoPtr pdo = Find(device);
    if (!pdo) return InvalidRequest(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    std::unique_lock guard(pdo->lock);
    RequestPtr r = NewRequest(*pdo, irp);
    r->major = stack->MajorFunction;
    return Dispatch(*pdo, std::move(r), guard);
}

HubDriver* NewHub() {
    auto* d = new HubDriver;
    d->object.Type = IO_TYPE_DRIVER;
    d->object.Size = sizeof(DRIVER_OBJECT);
    d->object.DriverExtension = &d->extension;
    d->extension.DriverObject = &d->object;
    RtlInitUnicodeString(&d->object.DriverName, d->name.c_str());
    RtlInitUnicodeString(&d->extension.ServiceKeyName, d->name.c_str() + 8);  // after "\Driver\"
    for (PDRIVER_DISPATCH& f : d->object.MajorFunction) f = InvalidRequest;
    d->object.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    d->object.MajorFunction[IRP_MJ_PNP] = DispatchPnpOrPower;
    d->object.MajorFunction[IRP_MJ_POWER] = DispatchPnpOrPower;
    return d;
}


// Runs change under the PDO's lock (it may add finished requests to done), then offers the queues to the
// device again and completes what finished.
template <typename Change>
void Changed(PDEVICE_OBJECT device, Change change) {
    PdoPtr pdo = Find(device);
    if (!pdo) return;
    std::unique_lock guard(pdo->lock);
    Batch done;
    change(*pdo, done);
    AfterChange(*pdo, std::move(done), guard);
}

}  // namespace

PdoPtr Find(PDEVICE_OBJECT device) {
    std::lock_guard guard(registryLock);
    auto it = pdos.find(device);
    return it == pdos.end() ? nullptr : it->second;
}

}  // namespace usb::detail

namespace usb {

using namespace detail;

PDEVICE_OBJECT CreatePdo(const camera::Model& model, const BusOptions& options) {
    auto pdo = std::make_shared<Pdo>();
    PDRIVER_OBJECT driver;
    {
        std::lock_guard guard(registryLock);
        if (!hub) hub = NewHub();
        driver = &hub->object;
        pdo->port = nextPort++;
    }
    pdo->options = options;
    pdo->camera = std::make_unique<camera::Camera>();
    camera::Initialize(pdo->camera.get(), model);
    pdo->defaultPipe.maxPacketSize = model.maxPacketSize0;
    for (char c : "\\Device\\USBPDO-" + std::to_string(pdo->port)) pdo->name += static_cast<char16_t>(c);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, pdo->name.c_str());
    NTSTATUS status;
    {
        kernel::DriverScope scope(driver);
        // The bus's own object: faults injected for the driver under test do not hit it.
        status = kernel::CreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                      &pdo->device, false);
    }
    if (!NT_SUCCESS(status)) return nullptr;
    pdo->device->Flags = (pdo->device->Flags & ~DO_DEVICE_INITIALIZING) | DO_POWER_PAGABLE;
    StartThreads(*pdo);
    std::lock_guard guard(registryLock);
    pdos[pdo->device] = pdo;
    return pdo->device;
}

void DeletePdo(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) {
        verifier::Violation("DeletePdo: %p is not a bus PDO", static_cast<void*>(device));
        return;
    }
    if (device->AttachedDevice) {
        verifier::Violation("DeletePdo: device %p is still attached above PDO %p",
                            static_cast<void*>(device->AttachedDevice), static_cast<void*>(device));
        return;
    }
    Unplug(device);
    Settle(device);
    StopThreads(*pdo);
    {
        std::lock_guard guard(registryLock);
        pdos.erase(device);
    }
    IoDeleteDevice(device);
}

bool IsBusPdo(PDEVICE_OBJECT pdo) { return Find(pdo) != nullptr; }

void Unplug(PDEVICE_OBJECT device) {
    Changed(device, [](Pdo& pdo, Batch& done) {
        pdo.present = false;
        pdo.portEnabled = false;
        FailAll(pdo, USBD_STATUS_DEVICE_GONE, done);
    });
}

bool Present(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return false;
    std::lock_guard guard(pdo->lock);
    return pdo->present;
}

void WithCamera(PDEVICE_OBJECT device, const std::function<void(camera::Camera&)>& change) {
    Changed(device, [&](Pdo& pdo, Batch&) { change(*pdo.camera); });
}

void SetPortEnabled(PDEVICE_OBJECT device, bool enabled) {
    Changed(device, [&](Pdo& pdo, Batch&) { pdo.portEnabled = pdo.present && enabled; });
}

void SetFrameNumber(PDEVICE_OBJECT device, ULONG frame, bool hold) {
    Changed(device, [&](Pdo& pdo, Batch&) {
        pdo.clock.Set(uint64_t(frame) * 8);
        pdo.clock.held = hold;
    });
}

void FailUrb(PDEVICE_OBJECT device, USHORT function, unsigned occurrence, USBD_STATUS usbdStatus, NTSTATUS irpStatus) {
    Changed(device, [&](Pdo& pdo, Batch&) {
        pdo.urbFaults.push_back({function, std::max(occurrence, 1u), usbdStatus, irpStatus});
    });
}

void FailPnp(PDEVICE_OBJECT device, UCHAR minor, NTSTATUS status) {
    Changed(device, [&](Pdo& pdo, Batch&) { pdo.pnpFaults[minor] = status; });
}

std::vector<SubmittedUrb> History(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return {};
    std::lock_guard guard(pdo->lock);
    return std::vector<SubmittedUrb>(pdo->history.begin(), pdo->history.end());
}

size_t PendingCount(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return 0;
    std::lock_guard guard(pdo->lock);
    size_t count = pdo->incoming.size() + pdo->held.size() + pdo->ready.size() + pdo->defaultPipe.queue.size();
    for (const auto& [handle, pipe] : pdo->pipes) count += pipe.queue.size();
    return count;
}

void Settle(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return;
    std::unique_lock guard(pdo->lock);
    pdo->changed.wait(guard, [&] { return !Busy(*pdo); });
}

LinkTime Link(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return {};
    std::lock_guard guard(pdo->lock);
    uint64_t now = pdo->clock.Now();
    // Passed, or already carrying data: unpaced, a transfer fills the microframe the clock stands in.
    uint64_t passed = std::max(now, pdo->lastDataMicroframe + 1) - kFirstMicroframe;
    return {now, passed > pdo->dataMicroframes ? passed - pdo->dataMicroframes : 0};
}

DEVICE_POWER_STATE PowerState(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return PowerDeviceUnspecified;
    std::lock_guard guard(pdo->lock);
    return pdo->power;
}

NTSTATUS IrpStatusFor(USBD_STATUS status) {
    switch (status) {
        case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE: return STATUS_NO_SUCH_DEVICE;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_BAD_START_FRAME:
        case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
        case USBD_STATUS_INTERFACE_NOT_FOUND:
        case USBD_STATUS_INAVLID_PIPE_FLAGS: return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
        case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
        case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
        default: return USBD_ERROR(status) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
}

void ResetForTest() {
    std::map<PDEVICE_OBJECT, PdoPtr> all;
    HubDriver* oldHub;
    {
        std::lock_guard guard(registryLock);
        all.swap(pdos);
        oldHub = hub;
        hub = nullptr;
        nextPort = 1;
    }
    for (auto& [device, pdo] : all) {
        {
            // Forgotten, not completed: the kernel's reset frees their IRPs.
            std::lock_guard guard(pdo->lock);
            pdo->incoming.clear();
            pdo->held.clear();
            pdo->ready.clear();
            pdo->defaultPipe.queue.clear();
            pdo->pipes.clear();
            pdo->cancelable.clear();
            // What was handed over and is forgotten now must not keep a later completion waiting its turn.
            for (auto& [pipe, order] : pdo->completionOrder) order.started = order.handed;
        }
        StopThreads(*pdo);
        // The kernel may have been reset first, freeing the object; only a live, detached PDO is deleted here.
        if (kernel::LookupDevice(pdo->name.c_str()) == device && !device->AttachedDevice) IoDeleteDevice(device);
    }
    delete oldHub;
}

}  // namespace usb
