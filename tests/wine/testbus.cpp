// The test bus: a root-enumerated bus FDO with one child PDO, the camera, whose plug-and-play and power
// answers follow platform/usb/usb-stack-rules.md; the completion of every request the PDO finishes,
// inline or from the completion thread; and DriverEntry, which reads the completion mode from the service key.
#include "tests/wine/testbus.h"

namespace {

// Bounds the completer table. A thread that finds the table full still completes its request but
// is not recorded, so CompletingHere is false for it and CompleteList completes what it submits
// inline on that same thread.
constexpr ULONG MaxCompleters = 64;

// The completion thread and the threads inside one of our completions. lock guards ready, stopping and
// completers; it is never held while completing.
struct Completion {
    BOOLEAN threaded;  // from the service's Parameters\ThreadedCompletion; fixed after DriverEntry
    KSPIN_LOCK lock;
    LIST_ENTRY ready;  // finished and marked pending, for the completion thread, oldest first
    // A synchronization event resets itself when it wakes the thread, so several sets before a
    // wake give one pass; none is lost, because each pass drains the whole ready list.
    KEVENT work;
    // Read by the completion thread only once ready is empty, so requests queued before the stop
    // still complete.
    BOOLEAN stopping;
    HANDLE thread;  // the completion thread, to wait for at unload
    HANDLE completers[MaxCompleters];  // thread ids
    // Count of valid entries in completers; their order is not kept, since a removal moves the
    // last entry into the gap.
    ULONG completerCount;
};

// One instance for the whole driver. Static storage zeroes it, so stopping is FALSE and
// completerCount is 0 before DriverEntry runs.
Completion completion;

// True when the calling thread is inside CompleteOne's IoCompleteRequest, that is, when a
// completion routine is submitting again. It takes the lock with KeAcquireSpinLock, so callers at
// PASSIVE_LEVEL or DISPATCH_LEVEL may use it.
bool CompletingHere() {
    HANDLE self = PsGetCurrentThreadId();
    KIRQL old;
    KeAcquireSpinLock(&completion.lock, &old);
    bool found = false;
    for (ULONG i = 0; i < completion.completerCount; ++i) {
        // Keeps scanning after a match; with at most 64 entries the full scan stays short.
        found = found || completion.completers[i] == self;
    }
    KeReleaseSpinLock(&completion.lock, old);
    return found;
}

// Completes one request with this thread known as a completer, so what its completion routine submits
// again is left to the completion thread (as a DPC would take it) rather than recursing. Caller runs at
// DISPATCH_LEVEL.
void CompleteOne(PIRP Irp) {
    HANDLE self = PsGetCurrentThreadId();
    KeAcquireSpinLockAtDpcLevel(&completion.lock);
    // Registration happens before completing, so anything the completion routine submits on this
    // thread is seen by CompletingHere and queued.
    bool registered = completion.completerCount < MaxCompleters;
    if (registered) {
        completion.completers[completion.completerCount++] = self;
    }
    KeReleaseSpinLockFromDpcLevel(&completion.lock);
    // The lock is released first: completion routines may call CompleteList or CompletingHere,
    // which take the same lock.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    if (!registered) {
        return;
    }
    KeAcquireSpinLockAtDpcLevel(&completion.lock);
    for (ULONG i = 0; i < completion.completerCount; ++i) {
        if (completion.completers[i] == self) {
            // Swap-remove: with [A, B, C] and self A, the array becomes [C, B] and the count drops
            // from 3 to 2.
            completion.completers[i] = completion.completers[--completion.completerCount];
            break;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&completion.lock);
}

// Tail.Overlay.ListEntry is the link a driver may use while it owns the IRP; every list here
// (ready and the callers' Done lists) links IRPs through it.
PIRP IrpOfEntry(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry); }

VOID CompletionThread(PVOID) {
    for (;;) {
        // Waits at PASSIVE_LEVEL until CompleteList or StopCompletionThread sets work.
        KeWaitForSingleObject(&completion.work, Executive, KernelMode, FALSE, nullptr);
        bool stop = false;
        for (;;) {
            KIRQL old;
            KeAcquireSpinLock(&completion.lock, &old);
            if (IsListEmpty(&completion.ready)) {
                stop = completion.stopping;
                KeReleaseSpinLock(&completion.lock, old);
                break;
            }
            PIRP irp = IrpOfEntry(RemoveHeadList(&completion.ready));
            // Only the lock is dropped; IRQL stays at DISPATCH_LEVEL, which CompleteOne requires,
            // and KeLowerIrql below restores the level saved by the acquire.
            KeReleaseSpinLockFromDpcLevel(&completion.lock);
            CompleteOne(irp);
            KeLowerIrql(old);
        }
        if (stop) {
            break;
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The lock, list and event are set up before the thread exists, because the thread waits on work
// at once.
NTSTATUS StartCompletionThread() {
    KeInitializeSpinLock(&completion.lock);
    InitializeListHead(&completion.ready);
    KeInitializeEvent(&completion.work, SynchronizationEvent, FALSE);
    return PsCreateSystemThread(&completion.thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, CompletionThread,
                                nullptr);
}

void StopCompletionThread() {
    KIRQL old;
    KeAcquireSpinLock(&completion.lock, &old);
    // Set under the lock, so the thread reads a consistent stopping together with the emptiness of
    // ready.
    completion.stopping = TRUE;
    KeReleaseSpinLock(&completion.lock, old);
    KeSetEvent(&completion.work, IO_NO_INCREMENT, FALSE);
    // Waited for by handle: referencing the new thread by its handle faults under Wine 8.
    ZwWaitForSingleObject(completion.thread, FALSE, nullptr);
    // Closed only after the wait, when the thread has drained ready and ended.
    ZwClose(completion.thread);
}

// ---- the service key

// Parameters\ThreadedCompletion under the service key: a DWORD, 1 for threaded. Absent means inline.
NTSTATUS ReadThreaded(PUNICODE_STRING RegistryPath, BOOLEAN* Threaded) {
    *Threaded = FALSE;
    OBJECT_ATTRIBUTES attributes;
    // RegistryPath is the service key handed to DriverEntry.
    InitializeObjectAttributes(&attributes, RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE service;
    NTSTATUS status = ZwOpenKey(&service, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING parameters;
    RtlInitUnicodeString(&parameters, L"Parameters");
    // Opens Parameters relative to the service key, using its handle as the root directory.
    InitializeObjectAttributes(&attributes, &parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service, nullptr);
    HANDLE key;
    status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"ThreadedCompletion");
        // Room for the header plus one DWORD, with one spare ULONG; declaring it as ULONGs aligns
        // it. With the 16-byte header: (16 + 4) / 4 + 1 = 6 ULONGs, 24 bytes. A larger value makes
        // the query fail, and that status goes back to DriverEntry.
        ULONG buffer[(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)) / sizeof(ULONG) + 1];
        ULONG length;
        status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
        if (NT_SUCCESS(status)) {
            auto* value = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
            if (value->Type != REG_DWORD || value->DataLength != sizeof(ULONG)) {
                // Any other type or size fails the load, as DriverEntry returns this status.
                status = STATUS_OBJECT_TYPE_MISMATCH;
            } else {
                *Threaded = *reinterpret_cast<ULONG*>(value->Data) == 1;
            }
        }
        ZwClose(key);
    }
    ZwClose(service);
    // A missing Parameters key or missing value gives STATUS_OBJECT_NAME_NOT_FOUND, mapped to
    // success with the FALSE default; every other failure is passed on.
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

// ---- identifiers

// A wide-string writer over a pool block; Put* count the characters even when there is no block yet.
struct Text {
    // Null on the measuring pass.
    WCHAR* out;
    // Characters written or counted so far, NULs included.
    ULONG length;
};

void Put(Text& T, WCHAR C) {
    if (T.out != nullptr) {
        T.out[T.length] = C;
    }
    ++T.length;
}

// Each byte is widened on its own, with no multibyte decoding.
void Put(Text& T, const char* S) {
    while (*S != '\0') {
        Put(T, WCHAR(*S++));
    }
}

// Most significant nibble first, and bits above Digits are dropped: 0x1234 with 4 digits gives
// "1234", 0x12345 with 4 gives "2345".
void PutHex(Text& T, ULONG Value, ULONG Digits) {
    for (ULONG i = Digits; i-- > 0;) {
        Put(T, WCHAR("0123456789ABCDEF"[(Value >> (4 * i)) & 0xF]));
    }
}

const char* StringOf(const camera::Model& Model, UCHAR Index) {
    for (unsigned i = 0; i < Model.stringCount && i < camera::MaxStrings; ++i) {
        // Index 0 never matches, so a model with index 0 has no such string.
        if (Index != 0 && Model.strings[i].index == Index) {
            return Model.strings[i].text;
        }
    }
    return nullptr;
}

// One identifier answer, as a USB hub builds them for a device of one interface; multi-sz lists end in
// an extra NUL.
void WriteId(Text& T, const camera::Model& Model, BUS_QUERY_ID_TYPE Type) {
    // The first alternate supplies the interface class, subclass and protocol for the compatible
    // IDs.
    const camera::AlternateModel& first = Model.alternates[0];
    switch (Type) {
        case BusQueryDeviceID:
        case BusQueryHardwareIDs:
            Put(T, "USB\\VID_");
            PutHex(T, Model.vendorId, 4);
            Put(T, "&PID_");
            PutHex(T, Model.productId, 4);
            if (Type == BusQueryDeviceID) {
                break;
            }
            // Hardware IDs are two entries, most specific first: vendor 0x1234, product 0x5678,
            // bcdDevice 0x0100 give "USB\VID_1234&PID_5678&REV_0100", NUL,
            // "USB\VID_1234&PID_5678", NUL, then the final NUL below.
            Put(T, "&REV_");
            PutHex(T, Model.bcdDevice, 4);
            Put(T, L'\0');
            Put(T, "USB\\VID_");
            PutHex(T, Model.vendorId, 4);
            Put(T, "&PID_");
            PutHex(T, Model.productId, 4);
            Put(T, L'\0');
            break;
        case BusQueryCompatibleIDs:
            // Depth 3, 2, 1 writes the list most specific first: class 0x0E, subclass 0x01,
            // protocol 0x00 give Class_0E&SubClass_01&Prot_00, then Class_0E&SubClass_01, then
            // Class_0E.
            for (int depth = 3; depth > 0; --depth) {
                Put(T, "USB\\Class_");
                PutHex(T, first.interfaceClass, 2);
                if (depth > 1) {
                    Put(T, "&SubClass_");
                    PutHex(T, first.interfaceSubClass, 2);
                }
                if (depth > 2) {
                    Put(T, "&Prot_");
                    PutHex(T, first.interfaceProtocol, 2);
                }
                Put(T, L'\0');
            }
            break;
        // Only the instance ID reaches here, because QueryId turns away every other type first.
        default: {  // BusQueryInstanceID: the serial number, or the port without one
            const char* serial = StringOf(Model, Model.serialIndex);
            if (serial != nullptr) {
                Put(T, serial);
            } else {
                // The literal matches the port CreateChild gives the child; it is not read from
                // Device->port.
                Put(T, "1");
            }
            break;
        }
    }
    // Ends a single string, and adds the list-ending NUL after a multi-sz.
    Put(T, L'\0');
}

NTSTATUS QueryId(const CameraDevice* Device, BUS_QUERY_ID_TYPE Type, ULONG_PTR* Information) {
    if (Type != BusQueryDeviceID && Type != BusQueryHardwareIDs && Type != BusQueryCompatibleIDs &&
        Type != BusQueryInstanceID) {
        return STATUS_NOT_SUPPORTED;
    }
    // Two passes over the same model: the first counts characters so the block is exactly large
    // enough for the second.
    Text measure{nullptr, 0};
    WriteId(measure, Device->camera->model, Type);
    // Measured length times sizeof(WCHAR); the block is handed to the PnP manager through
    // Information, and the manager frees it.
    auto* out = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, measure.length * sizeof(WCHAR), PoolTag));
    if (out == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Text text{out, 0};
    WriteId(text, Device->camera->model, Type);
    *Information = reinterpret_cast<ULONG_PTR>(out);
    return STATUS_SUCCESS;
}

NTSTATUS QueryDeviceText(const CameraDevice* Device, DEVICE_TEXT_TYPE Type, ULONG_PTR* Information) {
    const camera::Model& model = Device->camera->model;
    const char* product = StringOf(model, model.productIndex);
    // Location text and products without a string give STATUS_NOT_SUPPORTED, so CameraPnp keeps
    // the sender's status.
    if (Type != DeviceTextDescription || product == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    Text measure{nullptr, 0};
    Put(measure, product);
    Put(measure, L'\0');
    auto* out = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, measure.length * sizeof(WCHAR), PoolTag));
    if (out == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Text text{out, 0};
    Put(text, product);
    Put(text, L'\0');
    *Information = reinterpret_cast<ULONG_PTR>(out);
    return STATUS_SUCCESS;
}

// As a USB hub fills them for its ports; the function driver decides on SurpriseRemovalOK.
NTSTATUS FillCapabilities(const CameraDevice* Device, PDEVICE_CAPABILITIES Caps) {
    // A missing, short or other-version structure is refused before any field is written.
    if (Caps == nullptr || Caps->Size < sizeof(DEVICE_CAPABILITIES) || Caps->Version != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    Caps->DeviceD1 = 1;
    Caps->DeviceD2 = 1;
    Caps->Removable = 1;
    Caps->SurpriseRemovalOK = 0;
    // Unique only when the model names a serial string index.
    Caps->UniqueID = Device->camera->model.serialIndex != 0;
    Caps->Address = Device->port;
    Caps->UINumber = Device->port;
    Caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Every state from PowerSystemSleeping1 through PowerSystemShutdown maps to D3.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
        Caps->DeviceState[s] = PowerDeviceD3;
    }
    Caps->SystemWake = PowerSystemUnspecified;
    Caps->DeviceWake = PowerDeviceUnspecified;
    return STATUS_SUCCESS;
}

// Relations with Device added to what the drivers above already reported.
NTSTATUS AddRelation(PDEVICE_OBJECT Device, ULONG_PTR* Information) {
    // Information may already hold a list from a driver above; it is grown, not replaced.
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(*Information);
    ULONG count = old != nullptr ? old->Count : 0;
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS) + count * sizeof(PDEVICE_OBJECT), PoolTag));
    if (relations == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < count; ++i) {
        relations->Objects[i] = old->Objects[i];
    }
    relations->Objects[count] = Device;
    relations->Count = count + 1;
    // The PnP manager dereferences each object in a relations list, so every object added carries
    // its own reference.
    ObReferenceObject(Device);
    if (old != nullptr) {
        // The old entries' references move into the new list, so only the old block is freed.
        ExFreePool(old);
    }
    *Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

// ---- the camera's PDO

// Plug-and-play and power requests complete in the dispatch, in both modes: Wine 8's PnP manager waits
// forever on a request of its own that we return pending and then fail (the container-ID query).
NTSTATUS CompleteUnqueued(PIRP Irp) {
    // Read before completion: the IRP may be freed once completed.
    NTSTATUS status = Irp->IoStatus.Status;
    // Raised to meet CompleteOne's DISPATCH_LEVEL precondition.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    CompleteOne(Irp);
    KeLowerIrql(old);
    return status;
}

NTSTATUS CameraPnp(CameraDevice* Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;  // minor codes we do not handle keep what the sender put there
    ULONG_PTR information = Irp->IoStatus.Information;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            KIRQL old;
            KeAcquireSpinLock(&Device->lock, &old);
            // Set under the device's lock.
            Device->started = TRUE;
            KeReleaseSpinLock(&Device->lock, old);
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_REMOVE_DEVICE:
            // The PDO object itself stays; BusPnp deletes the child when the bus is removed.
            StopCamera(Device);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
        case IRP_MN_QUERY_CAPABILITIES:
            status = FillCapabilities(Device, stack->Parameters.DeviceCapabilities.Capabilities);
            break;
        case IRP_MN_QUERY_ID:
            // On failure the sender's status and Information are kept.
            if (NT_SUCCESS(QueryId(Device, stack->Parameters.QueryId.IdType, &information))) {
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (NT_SUCCESS(QueryDeviceText(Device, stack->Parameters.QueryDeviceText.DeviceTextType, &information))) {
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            // Other relation types keep the sender's status and list.
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                status = AddRelation(Device->self, &information);
            }
            break;
        default: break;
    }
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    return CompleteUnqueued(Irp);
}

NTSTATUS CameraPower(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
        case IRP_MN_QUERY_POWER: status = STATUS_SUCCESS; break;
        case IRP_MN_WAIT_WAKE: status = STATUS_NOT_SUPPORTED; break;
        default: break;
    }
    // Called before completing, so the next power IRP for this device can be delivered.
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = status;
    return CompleteUnqueued(Irp);
}

// ---- the bus FDO

NTSTATUS ForwardCompletion(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    // Stops completion so BusPnp still owns the IRP and completes it again after the wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(BusDevice* Bus, PIRP Irp) {
    KEVENT event;
    // On the stack, which is valid only because the caller waits for the event when the lower
    // driver pends.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, ForwardCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Bus->lower, Irp);
    // When the lower driver finishes without pending, the returned status is final and the event
    // is not waited for.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS PassDown(BusDevice* Bus, PIRP Irp) {
    // No completion routine: the lower driver's completion is the final one.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Bus->lower, Irp);
}

NTSTATUS CreateChild(BusDevice* Bus) {
    PDEVICE_OBJECT pdo;
    NTSTATUS status = IoCreateDevice(Bus->self->DriverObject, sizeof(CameraDevice), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* device = static_cast<CameraDevice*>(pdo->DeviceExtension);
    device->kind = DeviceKind::Camera;
    device->self = pdo;
    device->port = 1;
    // On failure the half-built PDO is deleted, and Bus->child stays null so the next BusRelations
    // query tries again.
    status = InitializeCamera(device);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(pdo);
        return status;
    }
    pdo->Flags |= DO_POWER_PAGABLE;
    // Cleared last, once the extension is filled in.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The bus owns the child from here until its own removal.
    Bus->child = pdo;
    return STATUS_SUCCESS;
}

NTSTATUS BusPnp(BusDevice* Bus, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // The lower stack starts first, then the IRP is completed here because ForwardAndWait
            // kept it.
            status = ForwardAndWait(Bus, Irp);
            Irp->IoStatus.Status = status;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            // Wine's PnP manager asks a started bus for its children only when told to.
            if (NT_SUCCESS(status)) {
                IoInvalidateDeviceRelations(Bus->pdo, BusRelations);
            }
            return status;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) {
                break;
            }
            // The child is created on the first BusRelations query and reused by later ones.
            status = Bus->child == nullptr ? CreateChild(Bus) : STATUS_SUCCESS;
            if (NT_SUCCESS(status)) {
                status = AddRelation(Bus->child, &Irp->IoStatus.Information);
            }
            if (!NT_SUCCESS(status)) {
                Irp->IoStatus.Status = status;
                IoCompleteRequest(Irp, IO_NO_INCREMENT);
                return status;
            }
            // Success is set and the IRP goes down through PassDown at the end.
            Irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: Irp->IoStatus.Status = STATUS_SUCCESS; break;
        case IRP_MN_REMOVE_DEVICE: {
            Irp->IoStatus.Status = STATUS_SUCCESS;
            // Read while the extension is still valid, before the IRP goes down and the FDO is
            // deleted.
            PDEVICE_OBJECT lower = Bus->lower;
            status = PassDown(Bus, Irp);
            if (Bus->child != nullptr) {
                // The child is released and deleted before the bus detaches, so no PDO outlives
                // its parent FDO.
                ReleaseCamera(static_cast<CameraDevice*>(Bus->child->DeviceExtension));
                IoDeleteDevice(Bus->child);
                Bus->child = nullptr;
            }
            IoDetachDevice(lower);
            IoDeleteDevice(Bus->self);
            return status;
        }
        default: break;
    }
    return PassDown(Bus, Irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo) {
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(Driver, sizeof(BusDevice), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* bus = static_cast<BusDevice*>(fdo->DeviceExtension);
    bus->kind = DeviceKind::Bus;
    bus->self = fdo;
    bus->pdo = Pdo;
    // Returns the device that was on top of the stack; the FDO forwards all passed-down requests
    // to it.
    bus->lower = IoAttachDeviceToDeviceStack(fdo, Pdo);
    if (bus->lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    // Cleared only after attachment succeeds, so requests arrive at a complete FDO.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// ---- dispatch

DeviceKind KindOf(PDEVICE_OBJECT Device) { return *static_cast<DeviceKind*>(Device->DeviceExtension); }

NTSTATUS DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    // KindOf reads the first field of either extension, so BusDevice and CameraDevice must both
    // begin with their DeviceKind.
    if (KindOf(Device) == DeviceKind::Bus) {
        return BusPnp(static_cast<BusDevice*>(Device->DeviceExtension), Irp);
    }
    return CameraPnp(static_cast<CameraDevice*>(Device->DeviceExtension), Irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT Device, PIRP Irp) {
    if (KindOf(Device) == DeviceKind::Bus) {
        // The bus FDO does not handle power itself; it passes every power IRP down with
        // PoCallDriver.
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(static_cast<BusDevice*>(Device->DeviceExtension)->lower, Irp);
    }
    return CameraPower(Irp);
}

NTSTATUS DispatchInternal(PDEVICE_OBJECT Device, PIRP Irp) {
    if (KindOf(Device) == DeviceKind::Bus) {
        // The bus FDO accepts no internal device controls; only the camera's PDO serves them.
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return DispatchInternalControl(static_cast<CameraDevice*>(Device->DeviceExtension), Irp);
}

// Waits for the completion thread to drain ready and end.
VOID Unload(PDRIVER_OBJECT) { StopCompletionThread(); }

}  // namespace

// Completes requests linked through Tail.Overlay.ListEntry. In threaded mode, or when called from
// within a completion, they go to the completion thread; otherwise they complete inline at
// DISPATCH_LEVEL. Done is left empty either way.
void CompleteList(PLIST_ENTRY Done) {
    if (IsListEmpty(Done)) {
        return;
    }
    if (completion.threaded || CompletingHere()) {
        KIRQL old;
        KeAcquireSpinLock(&completion.lock, &old);
        while (!IsListEmpty(Done)) {
            // Head-to-tail moves keep Done's order, so the thread completes the oldest first.
            InsertTailList(&completion.ready, RemoveHeadList(Done));
        }
        KeReleaseSpinLock(&completion.lock, old);
        // Set after the lock is released; if the thread is already draining, the set gives it one
        // more pass that may find ready empty.
        KeSetEvent(&completion.work, IO_NO_INCREMENT, FALSE);
        return;
    }
    KIRQL old = KeRaiseIrqlToDpcLevel();
    while (!IsListEmpty(Done)) {
        CompleteOne(IrpOfEntry(RemoveHeadList(Done)));
    }
    KeLowerIrql(old);
}

// Must give the same choice CompleteList makes, because CompleteOwn marks pending only when this
// is false.
BOOLEAN OwnCompletesInline() { return !completion.threaded && !CompletingHere(); }

BOOLEAN ThreadedCompletion() { return completion.threaded; }

// Completes one IRP of a dispatch routine and returns what the dispatch must return: the final
// status when completed inline, STATUS_PENDING when queued.
NTSTATUS CompleteOwn(PIRP Irp) {
    LIST_ENTRY own;
    InitializeListHead(&own);
    InsertTailList(&own, &Irp->Tail.Overlay.ListEntry);
    if (OwnCompletesInline()) {
        NTSTATUS status = Irp->IoStatus.Status;  // the IRP is gone once completed
        CompleteList(&own);
        return status;
    }
    // Marked before queuing: once the IRP is on ready, the completion thread may complete it at
    // once.
    IoMarkIrpPending(Irp);
    CompleteList(&own);
    return STATUS_PENDING;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath) {
    // Read before the completion thread starts; threaded stays fixed from here on.
    NTSTATUS status = ReadThreaded(RegistryPath, &completion.threaded);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The thread runs in both modes, because nested completions are queued to it even in inline
    // mode.
    status = StartCompletionThread();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Driver->DriverExtension->AddDevice = AddDevice;
    Driver->DriverUnload = Unload;
    Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    Driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    // Internal device controls for the camera go to DispatchInternalControl.
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    return STATUS_SUCCESS;
}
