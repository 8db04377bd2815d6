// The I/O manager: IRP allocation, IofCallDriver, the completion climb, cancel, and requests it owns.
//
// Every IRP the platform hands out has a record (state, owner, per-location bookkeeping) in the shard its
// address picks, under that shard's lock (shards.h gives the order of locks). Driver code never runs with one
// held, and no routine holds two. Freed IRPs stay in a quarantine for a while, poisoned for the address
// sanitizer: a driver touching one after completion is reported instead of reading freed memory, and every
// platform routine looks at the record before it touches an IRP.
//
// Rules followed, as Windows documents them:
// - A request the I/O manager built is finished (copy-back, status block, MDLs, event, free) by a special
//   kernel APC queued to the thread that issued it, once its completion has climbed past the top location.
// - A driver may start an IRP it allocated with IoAllocateIrp over (IoInitializeIrp, IoReuseIrp) once no lower
//   driver owns it: before it is sent, or from its own completion routine at the top, and send it again.
//   Each start is a new life; what a dispatch routine returns is judged against the life it was called for,
//   since the request may already live again in another thread when IofCallDriver returns.
// - A completion routine may complete its IRP again (and then must return STATUS_MORE_PROCESSING_REQUIRED),
//   and so may its driver in another thread once the routine runs (the routine signals a waiter, which
//   completes the request while the routine is still returning). Any other completion while the climb is
//   under way, or after it passed every location, completes the request twice.
// - A request the I/O manager built whose climb a completion routine stopped past the top location is its
//   issuer's to hand back: completing it once more lets the I/O manager finish and free it.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/verifier/shards.h"
#include "platform/verifier/verifier.h"

namespace kernel {
namespace {

// Finishing: an I/O manager's request whose completion climbed past the top, its APC not yet run.
// StoppedAtTop: an I/O manager's request whose climb a routine stopped past the top, not yet handed back.
enum class State { Idle, InFlight, Completing, StoppedAtTop, Finishing, Freed };

// What the verifier learns about one stack location: what its dispatch routine returned and whether
// the location was marked pending when the completion climbed through it; whichever comes second checks.
struct Location {
    bool returned = false;
    bool returnedPending = false;
    NTSTATUS returnedStatus = 0;
    bool climbed = false;
    bool marked = false;
};

struct IrpRecord {
    State state = State::Idle;
    IrpOwner owner = IrpOwner::Driver;
    bool external = false;     // initialised by IoInitializeIrp in the caller's memory
    USHORT size = 0;           // bytes allocated, when the platform allocated it
    uint64_t generation = 0;   // bumped by each completion, free and reuse
    uint64_t life = 0;         // a new value for each allocation, initialisation and reuse
    PDRIVER_OBJECT climbOwner = nullptr;  // whose completion routine the climb is running
    std::vector<Location> locations;
    // Requests the I/O manager built:
    ThreadRef issuer;          // where its completion APC goes
    bool deviceControl = false;
    ULONG method = METHOD_BUFFERED;
    ULONG outputLength = 0;
    PVOID systemBuffer = nullptr;
};

constexpr size_t kQuarantine = 256;

struct Book {
    std::unordered_map<PIRP, IrpRecord> records;  // hashed: every request looks here several times
    verifier::RecentPart<PIRP> quarantine;
};

verifier::Shards<Book> books;
std::atomic<uint64_t> retirements = 0;
std::atomic<uint64_t> lives = 0;

std::mutex& LockOf(PIRP irp) { return books.Of(irp).lock; }

// The IRPs whose completion routines this thread is running, innermost last.
thread_local std::vector<PIRP> inRoutine;

std::mutex cancelHookLock;
std::function<void(PIRP)> cancelEntryHook;

// Caller holds LockOf(irp).
IrpRecord* Find(PIRP irp) {
    auto& records = books.Of(irp).book.records;
    auto it = records.find(irp);
    return it == records.end() ? nullptr : &it->second;
}

uint64_t NewLife() { return lives.fetch_add(1, std::memory_order_relaxed) + 1; }

void InitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    __builtin_memset(irp, 0, packetSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

// Caller holds LockOf(irp).
void CompareLocation(PIRP irp, const Location& l, int index) {
    if (l.returnedPending && !l.marked)
        verifier::Violation("IRP %p: dispatch at stack location %d returned STATUS_PENDING without IoMarkIrpPending",
                            static_cast<void*>(irp), index);
    else if (!l.returnedPending && l.marked)
        verifier::Violation("IRP %p: stack location %d marked pending but its dispatch returned 0x%08X",
                            static_cast<void*>(irp), index, static_cast<unsigned>(l.returnedStatus));
}

// Caller holds LockOf(irp). Memory stays, poisoned, while its retirement is among the most recent kQuarantine
// over every shard (and until its own shard retires another after that); a caller's own memory is only marked
// freed.
void Retire(PIRP irp, IrpRecord& r) {
    r.state = State::Freed;
    ++r.generation;
    r.issuer.reset();
    if (!r.external) Poison(irp, r.size);
    Book& book = books.Of(irp).book;
    const uint64_t number = retirements.fetch_add(1, std::memory_order_relaxed);
    book.quarantine.Add(irp, number, kQuarantine, [&](PIRP oldest, uint64_t) {
        IrpRecord* old = Find(oldest);
        if (old && !old->external) {
            Unpoison(oldest, old->size);
            free(oldest);
        }
        book.records.erase(oldest);
    });
}

// Caller holds LockOf(irp). Whether a completion past the top location, which no lower driver owns any more, left
// the request to its allocator.
bool ClimbedPastTop(PIRP irp, const IrpRecord& r) {
    return r.state == State::Idle || (r.state == State::Completing && irp->CurrentLocation > irp->StackCount);
}

PIRP NewIrp(CCHAR stackSize, IrpOwner owner, const void* site) {
    USHORT size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(malloc(size));
    if (!irp) return nullptr;
    InitializeIrp(irp, size, stackSize);
    std::lock_guard guard(LockOf(irp));
    IrpRecord& r = books.Of(irp).book.records[irp];
    r = IrpRecord{};
    r.owner = owner;
    r.size = size;
    r.life = NewLife();
    if (owner == IrpOwner::IoManager) r.issuer = CurrentThread();
    r.locations.resize(stackSize + 2);
    if (owner == IrpOwner::Driver) verifier::Track(verifier::Kind::Irp, irp, size, 0, site, CurrentDriver());
    return irp;
}

// The I/O manager's completion APC, in the issuing thread: copy-back, status block, buffers, the IRP itself,
// then the issuer's event.
void FinishIoManagerIrp(void* context) {
    auto irp = static_cast<PIRP>(context);
    IrpRecord snapshot;
    {
        std::lock_guard guard(LockOf(irp));
        IrpRecord* r = Find(irp);
        snapshot = *r;
    }
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    if (snapshot.deviceControl && !NT_ERROR(status) && information > snapshot.outputLength) {
        verifier::Violation("IRP %p completed with Information %zu, larger than its %u-byte output buffer",
                            static_cast<void*>(irp), static_cast<size_t>(information), snapshot.outputLength);
        information = snapshot.outputLength;
    }
    if (NT_ERROR(status)) information = 0;
    if (snapshot.deviceControl && snapshot.method == METHOD_BUFFERED && information && irp->UserBuffer)
        __builtin_memcpy(irp->UserBuffer, snapshot.systemBuffer, information);
    free(snapshot.systemBuffer);
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        PMDL next = mdl->Next;
        FreeMdlUntracked(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    PKEVENT event = irp->UserEvent;
    if (irp->UserIosb) {
        irp->UserIosb->Status = status;
        irp->UserIosb->Information = information;
    }
    if (verifier::IsTracked(verifier::Kind::Irp, irp)) verifier::Untrack(verifier::Kind::Irp, irp, "IofCompleteRequest");
    {
        std::lock_guard guard(LockOf(irp));
        if (IrpRecord* r = Find(irp)) {
            r->systemBuffer = nullptr;  // freed above
            Retire(irp, *r);
        }
    }
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

bool RoutineApplies(PIRP irp, UCHAR control) {
    NTSTATUS status = irp->IoStatus.Status;
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
           (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL));
}

}  // namespace

PIRP AllocateIoManagerIrp(PDEVICE_OBJECT device, UCHAR major, PKEVENT event, PIO_STATUS_BLOCK iosb,
                          const IoControlBuffers* control, KPROCESSOR_MODE mode, PFILE_OBJECT file) {
    PIRP irp = NewIrp(device->StackSize, IrpOwner::IoManager, nullptr);
    if (!irp) return nullptr;
    irp->RequestorMode = mode;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->IoStatus.Status = STATUS_SUCCESS;
    PIO_STACK_LOCATION next = irp->Tail.Overlay.CurrentStackLocation - 1;
    next->MajorFunction = major;
    next->FileObject = file;
    if (!control) return irp;

    ULONG method = METHOD_FROM_CTL_CODE(control->code);
    next->Parameters.DeviceIoControl.IoControlCode = control->code;
    next->Parameters.DeviceIoControl.InputBufferLength = control->inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = control->outputLength;
    PVOID systemBuffer = nullptr;
    ULONG systemLength = 0;
    if (method == METHOD_BUFFERED) {
        systemLength = control->inputLength > control->outputLength ? control->inputLength : control->outputLength;
        irp->UserBuffer = control->output;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (control->outputLength ? IRP_INPUT_OPERATION : 0);
    } else if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = control->input;
        irp->UserBuffer = control->output;
    } else {
        systemLength = control->inputLength;
        if (control->outputLength) {
            irp->MdlAddress = AllocateMdlUntracked(control->output, control->outputLength);
            MmProbeAndLockPages(irp->MdlAddress, mode, method == METHOD_OUT_DIRECT ? IoWriteAccess : IoReadAccess);
        }
    }
    if (systemLength) {
        systemBuffer = calloc(1, systemLength);  // exactly sized
        if (control->inputLength) __builtin_memcpy(systemBuffer, control->input, control->inputLength);
        irp->AssociatedIrp.SystemBuffer = systemBuffer;
    }
    std::lock_guard guard(LockOf(irp));
    IrpRecord& r = *Find(irp);
    r.deviceControl = true;
    r.method = method;
    r.outputLength = control->outputLength;
    r.systemBuffer = systemBuffer;
    return irp;
}

IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        return *iosb;
    }
    // Completed before returning, so the event is set, unless the dispatch broke the rules (already reported).
    LARGE_INTEGER test{};
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &test) == STATUS_SUCCESS) return *iosb;
    IO_STATUS_BLOCK result{};
    result.Status = status;
    return result;
}

void SetCancelEntryHook(std::function<void(PIRP)> hook) {
    std::lock_guard guard(cancelHookLock);
    cancelEntryHook = std::move(hook);
}

void ResetIo() {
    SetCancelEntryHook(nullptr);
    for (auto& shard : books.all) {
        std::lock_guard guard(shard.lock);
        for (auto& [irp, r] : shard.book.records) {
            if (r.external) continue;
            free(r.systemBuffer);
            Unpoison(irp, r.size);
            free(irp);
        }
        shard.book = Book{};
    }
    retirements = 0;
}

}  // namespace kernel

using kernel::IrpRecord;
using kernel::State;

namespace {

// Reports a routine given an IRP that its completion already freed; true when the IRP may be touched.
// Caller holds kernel::LockOf(irp).
bool Alive(PIRP irp, const IrpRecord* r, const char* routine) {
    if (!r || r->state != State::Freed) return true;
    verifier::Violation("%s: IRP %p touched after its completion freed it", routine, static_cast<void*>(irp));
    return false;
}

// Caller holds kernel::LockOf(irp). Why the IRP may not start over now, or nullptr when it may.
const char* WhyNotReusable(PIRP irp, const IrpRecord* r) {
    if (!r) return nullptr;
    if (r->state == State::Freed) return "freed";
    if (r->owner == kernel::IrpOwner::IoManager) return "the I/O manager's";
    if (!kernel::ClimbedPastTop(irp, *r)) return "in flight";
    return nullptr;
}

}  // namespace

extern "C" {

BOOLEAN LumoraNoteIrpAccess(PIRP Irp) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::LockOf(Irp));
    return Alive(Irp, kernel::Find(Irp), "driver");
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    kernel::DeliverApcs();
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) verifier::Violation("IoAllocateIrp at IRQL %d", KeGetCurrentIrql());
    if (StackSize < 1) {
        verifier::Violation("IoAllocateIrp with a stack size of %d", StackSize);
        return nullptr;
    }
    if (verifier::ShouldFail(verifier::Fault::Irp)) return nullptr;
    return kernel::NewIrp(StackSize, kernel::IrpOwner::Driver, __builtin_return_address(0));
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::LockOf(Irp));
    IrpRecord* r = kernel::Find(Irp);
    if (const char* why = WhyNotReusable(Irp, r)) {
        verifier::Violation("IoInitializeIrp on IRP %p while it is %s", static_cast<void*>(Irp), why);
        return;
    }
    if (StackSize < 1 || PacketSize < IoSizeOfIrp(StackSize)) {
        verifier::Violation("IoInitializeIrp: %u bytes do not hold %d stack locations", PacketSize, StackSize);
        return;
    }
    if (r && !r->external && PacketSize > r->size) {
        verifier::Violation("IoInitializeIrp: %u bytes, but IRP %p was allocated with %u", PacketSize,
                            static_cast<void*>(Irp), r->size);
        return;
    }
    kernel::InitializeIrp(Irp, PacketSize, StackSize);
    if (!r) {
        r = &kernel::books.Of(Irp).book.records[Irp];
        r->external = true;
    }
    r->state = State::Idle;
    ++r->generation;
    r->life = kernel::NewLife();
    r->locations.assign(StackSize + 2, {});
}

VOID IoFreeIrp(PIRP Irp) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::LockOf(Irp));
    IrpRecord* r = kernel::Find(Irp);
    if (r && r->state == State::Freed) {
        verifier::Violation("IoFreeIrp: IRP %p freed twice", static_cast<void*>(Irp));
        return;
    }
    if (!r || r->external || r->owner != kernel::IrpOwner::Driver) {
        verifier::Violation("IoFreeIrp: %p is not an IRP from IoAllocateIrp", static_cast<void*>(Irp));
        return;
    }
    if (!kernel::ClimbedPastTop(Irp, *r)) {
        verifier::Violation("IoFreeIrp: IRP %p freed while in flight", static_cast<void*>(Irp));
        return;
    }
    verifier::Untrack(verifier::Kind::Irp, Irp, "IoFreeIrp");
    kernel::Retire(Irp, *r);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::LockOf(Irp));
    IrpRecord* r = kernel::Find(Irp);
    if (const char* why = WhyNotReusable(Irp, r)) {
        verifier::Violation("IoReuseIrp on IRP %p while it is %s", static_cast<void*>(Irp), why);
        return;
    }
    UCHAR allocationFlags = Irp->AllocationFlags;
    kernel::InitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    if (r) {
        r->state = State::Idle;
        ++r->generation;
        r->life = kernel::NewLife();
        r->locations.assign(Irp->StackCount + 2, {});
    }
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    kernel::DeliverApcs();
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) verifier::Violation("IofCallDriver at IRQL %d", irql);
    kernel::CheckNoSpinLockHeld("IofCallDriver");
    uint64_t life = 0;
    {
        std::lock_guard guard(kernel::LockOf(Irp));
        IrpRecord* r = kernel::Find(Irp);
        if (!Alive(Irp, r, "IofCallDriver")) return STATUS_INVALID_PARAMETER;
        if (Irp->CurrentLocation <= 1) {
            verifier::Violation("IofCallDriver: IRP %p has no stack location left for device %p",
                                static_cast<void*>(Irp), static_cast<void*>(DeviceObject));
            return STATUS_INVALID_PARAMETER;
        }
        IoSetNextIrpStackLocation(Irp);
        if (r) {
            r->state = State::InFlight;
            r->locations[Irp->CurrentLocation] = {};
            life = r->life;
        }
    }
    int index = Irp->CurrentLocation;
    PIO_STACK_LOCATION location = Irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = DeviceObject;
    UCHAR major = location->MajorFunction;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    NTSTATUS status;
    {
        kernel::DriverScope scope(driver);
        status = driver->MajorFunction[major](DeviceObject, Irp);
    }
    // From here on the request may be finished, freed or living again elsewhere: only its record is read.
    if (KeGetCurrentIrql() != irql)
        verifier::Violation("dispatch routine of major function 0x%02X returned at IRQL %d, entered at %d", major,
                            KeGetCurrentIrql(), irql);

    std::lock_guard guard(kernel::LockOf(Irp));
    IrpRecord* r = kernel::Find(Irp);
    if (r && r->life == life) {
        kernel::Location& l = r->locations[index];
        l.returned = true;
        l.returnedPending = status == STATUS_PENDING;
        l.returnedStatus = status;
        if (l.climbed)
            kernel::CompareLocation(Irp, l, index);
        else if (!l.returnedPending)
            verifier::Violation("IRP %p: dispatch returned 0x%08X without completing it or returning STATUS_PENDING",
                                static_cast<void*>(Irp), static_cast<unsigned>(status));
    }
    return status;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }

VOID PoStartNextPowerIrp(PIRP Irp) {
    (void)Irp;
    kernel::DeliverApcs();
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    (void)DeviceObject;
    (void)Type;
    kernel::DeliverApcs();
    return State;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    kernel::DeliverApcs();
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) verifier::Violation("IofCompleteRequest at IRQL %d, above DISPATCH_LEVEL", irql);
    uint64_t generation = 0;
    bool tracked = false;
    {
        std::lock_guard guard(kernel::LockOf(Irp));
        IrpRecord* r = kernel::Find(Irp);
        if (r) {
            const char* twice = nullptr;
            if (r->state == State::Freed)
                twice = "completed again after its completion freed it";
            else if (r->state == State::Idle)
                twice = "completed twice (it is not in flight)";
            else if (r->state == State::StoppedAtTop)
                twice = nullptr;  // handed back to the I/O manager
            else if (r->state == State::Finishing || Irp->CurrentLocation > Irp->StackCount)
                twice = "completed twice (its completion already climbed past every location)";
            else if (r->state == State::Completing && kernel::CurrentDriver() != r->climbOwner &&
                     std::find(kernel::inRoutine.begin(), kernel::inRoutine.end(), Irp) == kernel::inRoutine.end())
                twice = "completed twice (its completion is still climbing)";
            if (twice) {
                verifier::Violation("IofCompleteRequest: IRP %p %s", static_cast<void*>(Irp), twice);
                return;
            }
            r->state = State::Completing;
            generation = ++r->generation;
            tracked = true;
        }
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
        verifier::Violation("IofCompleteRequest: IRP %p completed with STATUS_PENDING", static_cast<void*>(Irp));
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE))
        verifier::Violation("IofCompleteRequest: IRP %p completed with its cancel routine still set",
                            static_cast<void*>(Irp));

    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = Irp->Tail.Overlay.CurrentStackLocation;
        int index = Irp->CurrentLocation;
        UCHAR control = location->Control;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        Irp->PendingReturned = (control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        if (tracked) {
            std::lock_guard guard(kernel::LockOf(Irp));
            kernel::Location& l = kernel::Find(Irp)->locations[index];
            l.climbed = true;
            l.marked = Irp->PendingReturned;
            if (l.returned) kernel::CompareLocation(Irp, l, index);
        }
        location->MinorFunction = 0;
        location->Flags = 0;
        location->Control = 0;
        location->Parameters.Others = {};
        location->FileObject = nullptr;
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        IoSkipCurrentIrpStackLocation(Irp);

        if (routine && kernel::RoutineApplies(Irp, control)) {
            PDEVICE_OBJECT above = Irp->CurrentLocation > Irp->StackCount
                                       ? nullptr
                                       : Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            PDRIVER_OBJECT owner = above ? above->DriverObject : kernel::CurrentDriver();
            if (tracked) {
                std::lock_guard guard(kernel::LockOf(Irp));
                kernel::Find(Irp)->climbOwner = owner;
            }
            NTSTATUS status;
            {
                kernel::DriverScope scope(owner);
                kernel::inRoutine.push_back(Irp);
                status = routine(above, Irp, context);
                kernel::inRoutine.pop_back();
            }
            if (!tracked) {
                if (status == STATUS_MORE_PROCESSING_REQUIRED) return;
                continue;
            }
            std::lock_guard guard(kernel::LockOf(Irp));
            IrpRecord* r = kernel::Find(Irp);
            if (!r || r->generation != generation) {
                // Completed again, reused or freed while the routine ran: fine only if it then stopped the climb.
                if (status != STATUS_MORE_PROCESSING_REQUIRED)
                    verifier::Violation("IRP %p completed twice: a completion routine completed or freed it and "
                                        "returned 0x%08X", static_cast<void*>(Irp), static_cast<unsigned>(status));
                return;
            }
            if (status == STATUS_MORE_PROCESSING_REQUIRED) {
                if (Irp->CurrentLocation <= Irp->StackCount)
                    r->state = State::InFlight;
                else
                    r->state = r->owner == kernel::IrpOwner::IoManager ? State::StoppedAtTop : State::Idle;
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }

    if (!tracked) return;
    kernel::ThreadRef issuer;
    {
        std::lock_guard guard(kernel::LockOf(Irp));
        IrpRecord* r = kernel::Find(Irp);
        if (r->owner == kernel::IrpOwner::Driver) {
            r->state = State::Idle;
            verifier::Violation("IRP %p from IoAllocateIrp completed past its top location: its completion routine "
                                "must return STATUS_MORE_PROCESSING_REQUIRED", static_cast<void*>(Irp));
            return;
        }
        r->state = State::Finishing;
        issuer = r->issuer;
    }
    kernel::QueueSpecialApc(issuer, kernel::FinishIoManagerIrp, Irp);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    kernel::DeliverApcs();
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        verifier::Violation("IoBuildDeviceIoControlRequest at IRQL %d", KeGetCurrentIrql());
    if (verifier::ShouldFail(verifier::Fault::Request)) return nullptr;
    kernel::IoControlBuffers control{IoControlCode, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength};
    PIRP irp = kernel::AllocateIoManagerIrp(
        DeviceObject, InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL, Event,
        IoStatusBlock, &control, KernelMode, nullptr);
    // Charged to the caller until the I/O manager finishes it, so an IRP built and never sent is a leak.
    if (irp) verifier::Track(verifier::Kind::Irp, irp, irp->Size, 0, __builtin_return_address(0),
                             kernel::CurrentDriver());
    return irp;
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    std::function<void(PIRP)> hook;
    {
        std::lock_guard guard(kernel::cancelHookLock);
        hook = kernel::cancelEntryHook;
    }
    if (hook) hook(Irp);
    kernel::DeliverApcs();
    kernel::CheckNoSpinLockHeld("IoCancelIrp");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) verifier::Violation("IoCancelIrp at IRQL %d", KeGetCurrentIrql());
    {
        std::lock_guard guard(kernel::LockOf(Irp));
        if (!Alive(Irp, kernel::Find(Irp), "IoCancelIrp")) return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
    {
        kernel::DriverScope scope(device ? device->DriverObject : kernel::CurrentDriver());
        routine(device, Irp);
    }
    if (kernel::HeldSpinLocks() > 0) {
        verifier::Violation("cancel routine of IRP %p returned without releasing the cancel spin lock",
                            static_cast<void*>(Irp));
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

}  // extern "C"
