// Completion: requests marked pending, finished ones completed in the thread that finished them or handed to
// the completion threads, our cancel routine, holds, and the injected completion faults.
//
// Threading and cancellation, once:
// - Each PDO has one mutex (Pdo::lock) guarding its camera, clock, pipes, queues, history and knobs. It is
//   never held while calling into a driver (IoCompleteRequest: a completion routine may submit again) nor
//   while taking the cancel spin lock.
// - Three kinds of thread work for a PDO. The dispatch (IofCallDriver's caller) looks at the request: in
//   inline and pending modes it checks it, carries out what needs no wire time and, unpaced, serves
//   control, bulk and interrupt transfers at once; in threaded mode it only queues it, so no field of the
//   URB changes before IofCallDriver returns. The scheduler (one per PDO: the host controller) looks at
//   threaded arrivals and serves what the dispatch does not: isochronous transfers always, and when paced
//   bulk, interrupt and isochronous transfers as their microframes pass, in batches against a deadline.
//   Two completion threads at DISPATCH_LEVEL complete what is handed to them. A pipe's completion routines
//   are entered in the order its requests were handed over (ours stands in for the driver's routine to
//   see it entered), but none waits for another to return: completions of one pipe may run at once.
// - Who completes: a thread that finished requests completes them itself at DISPATCH_LEVEL when it may
//   (inline mode, no injected delay or shuffle, not inside one of our completions, nothing of the same
//   pipe still waiting for a completion thread): the dispatch its own request inside IofCallDriver, the
//   thread whose request or change let queued ones finish those. Everything else goes to the completion
//   threads. A completion routine that submits again thus never recurses and never holds a thread.
// - The outcome is written when the request completes: the URB's status and TransferBufferLength (and an
//   isochronous transfer's start frame and error count) just before IoCompleteRequest; data and
//   isochronous packet descriptors as the wire moves them.
// - Cancel: every request waiting in the bus (queued on a pipe, held, or not yet looked at) carries our
//   cancel routine. Whoever completes a request first clears it; if that returns none, IoCancelIrp has it:
//   the cancel routine (which needs the lock) marks the request as its own and the completer waits for the
//   mark. The cancel routine takes a waiting request out of its queue and completes it CANCELED with the
//   bytes moved so far; a request already finished keeps its outcome.
#include <algorithm>
#include <array>

#include "platform/kernel/internal.h"
#include "platform/usb/bus_internal.h"
#include "platform/verifier/verifier.h"

namespace usb::detail {
namespace {

constexpr int kCompletionThreads = 2;

// PDOs whose completion this thread is running: a submission from inside one is not completed here.
thread_local std::vector<const Pdo*> completingHere;

bool CompletingHere(const Pdo& pdo) {
    return std::find(completingHere.begin(), completingHere.end(), &pdo) != completingHere.end();
}

bool Delays(const Pdo& pdo) {
    return pdo.options.completionDelayMicroseconds != 0 || pdo.options.faults.maxDelayMicroseconds != 0;
}

// Caller holds pdo.lock. When a request handed over now may complete.
SteadyClock::time_point DueTime(Pdo& pdo, const Request& r) {
    uint64_t wait = pdo.options.completionDelayMicroseconds + uint64_t(r.extraDelay.count());
    if (uint32_t most = pdo.options.faults.maxDelayMicroseconds) wait += pdo.random() % (uint64_t(most) + 1);
    return wait ? SteadyClock::now() + std::chrono::microseconds(wait) : SteadyClock::time_point{};
}

bool ReadyHas(const Pdo& pdo, uintptr_t pipe) {
    return std::any_of(pdo.ready.begin(), pdo.ready.end(), [&](const RequestPtr& r) { return r->pipe == pipe; });
}

// Caller holds pdo.lock. Gives the request its place among its pipe's completions.
void HandOver(Pdo& pdo, Request& r) {
    if (r.endsOthers) {
        // Its victims were handed over before it: every pipe's last one so far.
        for (auto& [pipe, order] : pdo.completionOrder)
            if (order.handed != 0) r.after.emplace_back(&order, order.handed);
    }
    r.order = &pdo.completionOrder[r.pipe];
    r.ticket = ++r.order->handed;
}

// Waits until the completion routine of the pipe's previous request has been entered (and, for a request
// that ended others, theirs): one pipe's completions start in the order handed over and may then run side
// by side. It spins rather than sleeps, so no wake-up preempts the thread on its way into that routine.
void TakeTurn(const Request& r) {
    while (r.order->started.load() + 1 < r.ticket) std::this_thread::yield();
    for (auto [order, ticket] : r.after)
        while (order->started.load() < ticket) std::this_thread::yield();
}

void MarkStarted(const Request& r) {
    uint64_t seen = r.order->started.load();
    while (seen < r.ticket && !r.order->started.compare_exchange_weak(seen, r.ticket)) {
    }
}

// Stands in for the completion routine in our stack location: the pipe's next completion may start once
// this routine has been entered, not merely called for.
NTSTATUS Started(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    MarkStarted(*r);
    return r->routine(device, irp, r->routineContext);
}

void ToReady(Pdo& pdo, RequestPtr r) {
    HandOver(pdo, *r);
    r->due = DueTime(pdo, *r);
    pdo.ready.push_back(std::move(r));
    pdo.toComplete.notify_one();
}

// Writes the outcome into the URB and the IRP and completes it. Caller holds no lock, at DISPATCH_LEVEL.
void Complete(Pdo& pdo, Request& r) {
    if (r.urb) {
        r.urb->UrbHeader.Status = r.usbd;
        if (r.transferLength) *r.transferLength = ReportedLength(r);
        if (r.kind == Kind::Iso) {
            r.urb->UrbIsochronousTransfer.StartFrame = ULONG(r.start / 8);
            r.urb->UrbIsochronousTransfer.ErrorCount = r.errors;
        }
    }
    r.irp->IoStatus.Status = r.status;
    r.irp->IoStatus.Information = r.information;
    PIO_STACK_LOCATION ours = IoGetCurrentIrpStackLocation(r.irp);
    if (ours->CompletionRoutine) {
        r.routine = ours->CompletionRoutine;
        r.routineContext = ours->Context;
        ours->CompletionRoutine = Started;
        ours->Context = &r;
    }
    completingHere.push_back(&pdo);
    IoCompleteRequest(r.irp, IO_NO_INCREMENT);
    completingHere.pop_back();
    MarkStarted(r);  // also when no routine was called
}

// Caller holds pdo.lock through guard. Takes the request back from our cancel routine before completing it.
void Claim(Pdo& pdo, Request& r, std::unique_lock<std::mutex>& guard) {
    if (!r.cancelable) return;
    if (!IoSetCancelRoutine(r.irp, nullptr)) {
        // IoCancelIrp got there first; its routine marks the request as its own.
        pdo.changed.wait(guard, [&] { return r.cancelOwned; });
    }
    r.cancelable = false;
    pdo.cancelable.erase(r.irp);
}

// Completes requests in this thread at DISPATCH_LEVEL, in order. Caller holds pdo.lock through guard.
void CompleteHere(Pdo& pdo, Batch local, std::unique_lock<std::mutex>& guard) {
    if (local.empty()) return;
    for (RequestPtr& r : local) HandOver(pdo, *r);
    int count = int(local.size());
    pdo.completing += count;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    for (RequestPtr& r : local) {
        Claim(pdo, *r, guard);
        guard.unlock();
        TakeTurn(*r);
        Complete(pdo, *r);
        r.reset();
        guard.lock();
    }
    KeLowerIrql(old);
    pdo.completing -= count;
}

// Caller holds pdo.lock through guard. The next request a completion thread may complete: the first of
// its pipe among those handed over, once its delay has passed (with shuffle, any such one); none once
// stopping with nothing left.
RequestPtr TakeReady(Pdo& pdo, std::unique_lock<std::mutex>& guard) {
    for (;;) {
        auto now = SteadyClock::now();
        std::optional<SteadyClock::time_point> wake;
        std::array<uintptr_t, 32> seen;
        size_t seenCount = 0;
        std::vector<size_t> eligible;
        for (size_t i = 0; i < pdo.ready.size() && seenCount < seen.size(); ++i) {
            const Request& r = *pdo.ready[i];
            if (std::find(seen.begin(), seen.begin() + seenCount, r.pipe) != seen.begin() + seenCount) continue;
            seen[seenCount++] = r.pipe;
            if (r.due > now) {
                wake = std::min(wake.value_or(r.due), r.due);
                continue;
            }
            eligible.push_back(i);
            if (!pdo.options.faults.shuffle) break;
        }
        if (!eligible.empty()) {
            size_t pick = eligible[pdo.options.faults.shuffle ? pdo.random() % eligible.size() : 0];
            RequestPtr r = std::move(pdo.ready[pick]);
            pdo.ready.erase(pdo.ready.begin() + long(pick));
            return r;
        }
        if (pdo.stopping && pdo.ready.empty()) return nullptr;
        if (wake)
            pdo.toComplete.wait_until(guard, *wake);
        else
            pdo.toComplete.wait(guard);
    }
}

void CompleterLoop(Pdo* p) {
    Pdo& pdo = *p;
    std::unique_lock guard(pdo.lock);
    while (RequestPtr r = TakeReady(pdo, guard)) {
        Claim(pdo, *r, guard);
        ++pdo.completing;
        guard.unlock();
        TakeTurn(*r);
        kernel::SetCurrentIrql(DISPATCH_LEVEL);
        Complete(pdo, *r);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL || kernel::HeldSpinLocks() > 0)
            verifier::Violation("bus work returned at IRQL %d holding %d spin locks", KeGetCurrentIrql(),
                                kernel::HeldSpinLocks());
        kernel::ResetThreadState();
        r.reset();
        guard.lock();
        --pdo.completing;
        UpdateClock(pdo);
        pdo.changed.notify_all();
    }
}

// Caller holds pdo.lock. A request waiting in the bus, out of its queue.
RequestPtr TakeWaiting(Pdo& pdo, Request& r) {
    auto take = [&](std::deque<RequestPtr>& queue) -> RequestPtr {
        auto it = std::find_if(queue.begin(), queue.end(), [&](const RequestPtr& q) { return q.get() == &r; });
        if (it == queue.end()) return nullptr;
        RequestPtr mine = std::move(*it);
        queue.erase(it);
        return mine;
    };
    if (Pipe* pipe = r.kind != Kind::Immediate ? PipeOf(pdo, r.pipe) : nullptr) {
        bool first = !pipe->queue.empty() && pipe->queue.front().get() == &r;
        if (RequestPtr mine = take(pipe->queue)) {
            if (first) {
                Unblock(pdo);  // the next one has not been offered yet
                pipe->readySlot = 0;
            }
            Rewind(*pipe);
            return mine;
        }
    }
    if (RequestPtr mine = take(pdo.held)) return mine;
    return take(pdo.incoming);
}

// Caller holds pdo.lock. Sets our cancel routine; false when the IRP was cancelled before (the caller
// then cancels it).
bool ArmCancel(Pdo& pdo, Request& r);

// Called by IoCancelIrp with the cancel spin lock held.
VOID CancelWaiting(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PdoPtr pdo = Find(device);
    if (!pdo) return;
    std::unique_lock guard(pdo->lock);
    auto it = pdo->cancelable.find(irp);
    if (it == pdo->cancelable.end()) return;
    Request& r = *it->second;
    Batch done;
    bool here = MayCompleteHere(*pdo);
    if (pdo->options.faults.racingCancels && !r.finished) {
        switch (pdo->random() % 3) {
            case 0: here = !CompletingHere(*pdo); break;  // inside IoCancelIrp, whatever the mode
            case 1:  // from a completion thread, most likely after IoCancelIrp returned
                here = false;
                r.extraDelay = std::chrono::microseconds(100 + pdo->random() % 400);
                break;
            default:
                // The transfer gets its chance first: what the device finishes now keeps its outcome.
                if (!pdo->options.paced && !r.held) Pump(*pdo, done, kWireKinds);
                break;
        }
    }
    if (r.finished) {
        r.cancelOwned = true;  // finished on the wire: it keeps that outcome; its completer waits for this mark
        pdo->changed.notify_all();
    } else {
        RequestPtr mine = TakeWaiting(*pdo, r);
        r.cancelable = false;
        r.cancelOwned = true;
        pdo->cancelable.erase(it);
        EndEarly(*pdo, r, USBD_STATUS_CANCELED);
        done.push_back(std::move(mine));
    }
    Pump(*pdo, done, HereKinds(*pdo));
    Kick(*pdo);
    Deliver(*pdo, std::move(done), guard, here);
    UpdateClock(*pdo);
    pdo->changed.notify_all();
}

bool ArmCancel(Pdo& pdo, Request& r) {
    r.cancelable = true;
    pdo.cancelable[r.irp] = &r;
    IoSetCancelRoutine(r.irp, CancelWaiting);
    if (r.irp->Cancel && IoSetCancelRoutine(r.irp, nullptr)) {
        r.cancelable = false;
        pdo.cancelable.erase(r.irp);
        return false;
    }
    return true;
}

// Caller holds pdo.lock. A request marked pending that was cancelled before our routine was set.
void CancelAtOnce(Pdo& pdo, Request& r) {
    RequestPtr mine = TakeWaiting(pdo, r);
    EndEarly(pdo, r, USBD_STATUS_CANCELED);
    ToReady(pdo, std::move(mine));
}

}  // namespace

bool MayCompleteHere(const Pdo& pdo) {
    return pdo.options.completion == Completion::Inline && !CompletingHere(pdo) && !Delays(pdo) &&
           !pdo.options.faults.shuffle;
}

void Deliver(Pdo& pdo, Batch done, std::unique_lock<std::mutex>& guard, bool here) {
    Batch local;
    for (RequestPtr& r : done) {
        if (here && !ReadyHas(pdo, r->pipe))
            local.push_back(std::move(r));
        else
            ToReady(pdo, std::move(r));
    }
    CompleteHere(pdo, std::move(local), guard);
}

NTSTATUS Admit(Pdo& pdo, Request* own, Batch done, std::unique_lock<std::mutex>& guard) {
    if (!own->finished) {
        IoMarkIrpPending(own->irp);
        if (!ArmCancel(pdo, *own)) CancelAtOnce(pdo, *own);
    }
    bool here = MayCompleteHere(pdo);
    NTSTATUS returned = STATUS_PENDING;
    Batch local;
    for (RequestPtr& r : done) {
        if (here && !ReadyHas(pdo, r->pipe)) {
            if (r.get() == own) returned = own->status;  // read now: the IRP is gone once completed
            local.push_back(std::move(r));
        } else {
            if (r.get() == own) IoMarkIrpPending(own->irp);
            ToReady(pdo, std::move(r));
        }
    }
    CompleteHere(pdo, std::move(local), guard);
    UpdateClock(pdo);
    pdo.changed.notify_all();
    guard.unlock();
    return returned;
}

NTSTATUS PendForScheduler(Pdo& pdo, RequestPtr own, std::unique_lock<std::mutex>& guard) {
    Request& r = *own;
    IoMarkIrpPending(r.irp);
    pdo.incoming.push_back(std::move(own));
    if (!ArmCancel(pdo, r)) CancelAtOnce(pdo, r);
    Kick(pdo);
    UpdateClock(pdo);
    guard.unlock();
    return STATUS_PENDING;
}

void AfterChange(Pdo& pdo, Batch done, std::unique_lock<std::mutex>& guard) {
    Unblock(pdo);
    Pump(pdo, done, HereKinds(pdo));
    Kick(pdo);
    Deliver(pdo, std::move(done), guard, MayCompleteHere(pdo));
    UpdateClock(pdo);
    pdo.changed.notify_all();
}

void StartThreads(Pdo& pdo) {
    pdo.seed = pdo.options.faults.seed ? pdo.options.faults.seed : std::random_device{}();
    pdo.random.seed(pdo.seed);
    StartScheduler(pdo);
    for (int i = 0; i < kCompletionThreads; ++i) pdo.completers.emplace_back(CompleterLoop, &pdo);
}

void StopThreads(Pdo& pdo) {
    {
        std::lock_guard guard(pdo.lock);
        pdo.stopping = true;
    }
    pdo.work.notify_all();
    pdo.toComplete.notify_all();
    if (pdo.scheduler.joinable()) pdo.scheduler.join();
    for (std::thread& t : pdo.completers) t.join();
    pdo.completers.clear();
}

bool CatchHold(Pdo& pdo, Request& r, USHORT function, UCHAR endpoint) {
    for (HoldRule& h : pdo.holds) {
        if (h.caught || (h.function != kAnyFunction && h.function != function) ||
            (h.endpoint != kAnyEndpoint && h.endpoint != endpoint))
            continue;
        h.caught = r.id;
        r.held = true;
        pdo.changed.notify_all();
        return true;
    }
    return false;
}

}  // namespace usb::detail

namespace usb {

using namespace detail;

int Hold(PDEVICE_OBJECT device, USHORT function, UCHAR endpoint) {
    PdoPtr pdo = Find(device);
    if (!pdo) return 0;
    std::lock_guard guard(pdo->lock);
    int id = pdo->nextHold++;
    pdo->holds.push_back({id, function, endpoint});
    return id;
}

bool WaitHeld(PDEVICE_OBJECT device, int hold, std::chrono::milliseconds timeout) {
    PdoPtr pdo = Find(device);
    if (!pdo) return false;
    std::unique_lock guard(pdo->lock);
    auto caught = [&] {
        auto it = std::find_if(pdo->holds.begin(), pdo->holds.end(), [&](const HoldRule& h) { return h.id == hold; });
        return it != pdo->holds.end() && it->caught != 0;
    };
    return pdo->changed.wait_for(guard, timeout, caught);
}

void Release(PDEVICE_OBJECT device, int hold) {
    PdoPtr pdo = Find(device);
    if (!pdo) return;
    std::unique_lock guard(pdo->lock);
    auto rule = std::find_if(pdo->holds.begin(), pdo->holds.end(), [&](const HoldRule& h) { return h.id == hold; });
    if (rule == pdo->holds.end()) return;
    uint64_t caught = rule->caught;
    pdo->holds.erase(rule);
    Batch done;
    for (auto& [handle, pipe] : pdo->pipes)
        for (RequestPtr& r : pipe.queue)
            if (r->id == caught) ReleaseHeld(*pdo, pipe, *r);
    for (RequestPtr& r : pdo->defaultPipe.queue)
        if (r->id == caught) ReleaseHeld(*pdo, pdo->defaultPipe, *r);
    auto held = std::find_if(pdo->held.begin(), pdo->held.end(), [&](const RequestPtr& r) { return r->id == caught; });
    if (held != pdo->held.end()) {
        RequestPtr r = std::move(*held);
        pdo->held.erase(held);
        r->held = false;
        ArriveReleased(*pdo, std::move(r), done);
    }
    AfterChange(*pdo, std::move(done), guard);
}

uint64_t FaultSeed(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    return pdo ? pdo->seed : 0;
}

}  // namespace usb
