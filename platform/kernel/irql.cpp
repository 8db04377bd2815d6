// Per-thread IRQL, spin locks, events and waits, and each thread's queue of special kernel APCs.
//
// APCs, as Windows documents them for special kernel APCs: one queued to a thread runs in that thread, at
// APC_LEVEL, as soon as the thread is below APC_LEVEL. Here "as soon as" means at a kernel entry point: every
// platform routine called below APC_LEVEL delivers on entry (DeliverApcs, one thread-local test when nothing
// is queued), KeLowerIrql and the spin-lock releases deliver when they take the thread below APC_LEVEL, and a
// wait delivers before it tests its object and whenever an APC is queued to the waiting thread; a
// non-alertable wait then goes on waiting. A queue to the running thread below APC_LEVEL runs at once.
// The model's choice: raising the IRQL (KfRaiseIrql) and KeGetCurrentIrql deliver nothing, so raising to
// APC_LEVEL is how a thread holds its APCs off. A thread that ends runs what is queued to it; an APC queued
// after that runs in the queuing thread (Windows' thread rundown waits for the thread's I/O instead).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/kernel/internal.h"
#include "platform/verifier/verifier.h"

namespace kernel {
namespace {

thread_local KIRQL currentIrql = PASSIVE_LEVEL;
thread_local PDRIVER_OBJECT currentDriver = nullptr;

constexpr int kMaxHeld = 8;
thread_local PKSPIN_LOCK held[kMaxHeld];
thread_local int heldCount = 0;

// All dispatcher objects share one lock and one condition, like the real dispatcher database lock.
std::mutex dispatcherLock;
std::condition_variable dispatcherChanged;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;
// A time-out beyond a century (in 100-ns units) is as good as none: no clock arithmetic can overflow.
constexpr int64_t kForever = 100LL * 365 * 24 * 3600 * 10000000;

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

void Forget(PKSPIN_LOCK lock) {
    for (int i = heldCount - 1; i >= 0; --i) {
        if (held[i] == lock) {
            for (int j = i; j + 1 < heldCount; ++j) held[j] = held[j + 1];
            --heldCount;
            return;
        }
    }
    verifier::Violation("KeReleaseSpinLock: spin lock %p is not held by this thread", static_cast<void*>(lock));
}

void Acquire(PKSPIN_LOCK lock, const char* routine) {
    if (heldCount > 0)
        verifier::Violation("%s: spin lock %p acquired while holding spin lock %p (nested spin locks)", routine,
                            static_cast<void*>(lock), static_cast<void*>(held[heldCount - 1]));
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    KSPIN_LOCK expected = 0;
    while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
    if (heldCount < kMaxHeld) held[heldCount++] = lock;
}

void Release(PKSPIN_LOCK lock) {
    Forget(lock);
    std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
}

}  // namespace

struct KThread {
    std::mutex lock;  // guards apcs and exited
    std::deque<std::pair<void (*)(void*), void*>> apcs;
    std::atomic<bool> pending = false;  // apcs is not empty: the cheap test of every delivery point
    bool exited = false;
};

namespace {

std::mutex threadsLock;
std::set<KThread*> threads;  // every thread's queue, for the reset between tests

thread_local KThread* self = nullptr;  // the calling thread's queue, for the delivery points' test

// Owns the calling thread's queue; a thread that ends runs what is queued to it.
struct ThreadSlot {
    ThreadRef thread;
    ~ThreadSlot() {
        if (!thread) return;
        {
            std::lock_guard guard(threadsLock);
            threads.erase(thread.get());
        }
        std::deque<std::pair<void (*)(void*), void*>> left;
        {
            std::lock_guard guard(thread->lock);
            thread->exited = true;
            left.swap(thread->apcs);
        }
        currentIrql = APC_LEVEL;
        for (auto& [routine, context] : left) routine(context);
        currentIrql = PASSIVE_LEVEL;
        self = nullptr;
    }
};

thread_local ThreadSlot slot;

// Runs the thread's APCs at APC_LEVEL in the order queued; the caller is that thread, below APC_LEVEL.
void RunQueued(KThread* thread) {
    KIRQL old = currentIrql;
    currentIrql = APC_LEVEL;
    for (;;) {
        std::pair<void (*)(void*), void*> apc;
        {
            std::lock_guard guard(thread->lock);
            if (thread->apcs.empty()) {
                thread->pending.store(false, std::memory_order_relaxed);
                break;
            }
            apc = thread->apcs.front();
            thread->apcs.pop_front();
        }
        apc.first(apc.second);
    }
    currentIrql = old;
}

}  // namespace

ThreadRef CurrentThread() {
    if (!slot.thread) {
        slot.thread = std::make_shared<KThread>();
        self = slot.thread.get();
        std::lock_guard guard(threadsLock);
        threads.insert(self);
    }
    return slot.thread;
}

void QueueSpecialApc(const ThreadRef& thread, void (*routine)(void*), void* context) {
    bool queued = false;
    {
        std::lock_guard guard(thread->lock);
        if (!thread->exited) {
            thread->apcs.emplace_back(routine, context);
            thread->pending.store(true, std::memory_order_release);
            queued = true;
        }
    }
    if (!queued) {
        routine(context);
        return;
    }
    if (thread.get() == self) {
        DeliverApcs();
        return;
    }
    { std::lock_guard guard(dispatcherLock); }  // a waiter between its test and its sleep sees the flag
    dispatcherChanged.notify_all();
}

void DeliverApcs() {
    if (currentIrql < APC_LEVEL && self && self->pending.load(std::memory_order_acquire)) RunQueued(self);
}

void ResetApcs() {
    std::lock_guard guard(threadsLock);
    for (KThread* thread : threads) {
        std::lock_guard queue(thread->lock);
        thread->apcs.clear();
        thread->pending = false;
    }
}

PDRIVER_OBJECT CurrentDriver() { return currentDriver; }
DriverScope::DriverScope(PDRIVER_OBJECT driver) : previous_(currentDriver) { currentDriver = driver; }
DriverScope::~DriverScope() { currentDriver = previous_; }

int HeldSpinLocks() { return heldCount; }

void CheckNoSpinLockHeld(const char* routine) {
    if (heldCount > 0)
        verifier::Violation("%s called while holding spin lock %p", routine, static_cast<void*>(held[heldCount - 1]));
}

void SetCurrentIrql(KIRQL irql) { currentIrql = irql; }

void ResetThreadState() {
    currentIrql = PASSIVE_LEVEL;
    currentDriver = nullptr;
    heldCount = 0;
}

}  // namespace kernel

namespace kernel {
namespace {

// When a wait with this time-out gives up, in 100-ns units from now: 0 or less at once, kForever never.
int64_t Remaining(const LARGE_INTEGER* timeout) {
    if (!timeout) return kForever;
    int64_t value = timeout->QuadPart;
    int64_t remaining;
    if (value < 0) {
        remaining = value == INT64_MIN ? kForever : -value;
    } else {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        remaining = value - now.QuadPart;  // both non-negative: no overflow
    }
    return remaining > kForever ? kForever : remaining;
}

// Sleeps until the object is signalled (consuming a synchronization event's signal; returns true) or remaining
// has passed (returns false); with no object only the time passes. Runs this thread's APCs before each test
// when it is below APC_LEVEL, and wakes for each one queued meanwhile. A time-out only tests.
bool WaitDelivering(DISPATCHER_HEADER* header, int64_t remaining) {
    bool deliver = currentIrql < APC_LEVEL;
    KThread* me = deliver ? self : nullptr;
    auto deadline = std::chrono::steady_clock::now() + Ticks(std::clamp<int64_t>(remaining, 0, kForever));
    auto signalled = [header] { return header && header->SignalState > 0; };
    auto wake = [&] { return signalled() || (me && me->pending.load(std::memory_order_acquire)); };
    for (;;) {
        if (deliver) DeliverApcs();
        std::unique_lock guard(dispatcherLock);
        if (!wake() && remaining > 0) {
            if (remaining >= kForever)
                dispatcherChanged.wait(guard, wake);
            else
                dispatcherChanged.wait_until(guard, deadline, wake);
        }
        if (signalled()) {
            if (header->Type == SynchronizationEvent) header->SignalState = 0;
            return true;
        }
        if (remaining <= 0 || (remaining < kForever && std::chrono::steady_clock::now() >= deadline)) return false;
    }
}

}  // namespace
}  // namespace kernel

using kernel::currentIrql;


extern "C" {

KIRQL KeGetCurrentIrql(void) { return currentIrql; }

KIRQL KfRaiseIrql(KIRQL NewIrql) {
    KIRQL old = currentIrql;
    if (NewIrql < old) verifier::Violation("KeRaiseIrql: raising from IRQL %d to lower IRQL %d", old, NewIrql);
    currentIrql = NewIrql;
    return old;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > currentIrql)
        verifier::Violation("KeLowerIrql: lowering from IRQL %d to higher IRQL %d", currentIrql, NewIrql);
    currentIrql = NewIrql;
    kernel::DeliverApcs();
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    kernel::DeliverApcs();
    std::atomic_ref<KSPIN_LOCK>(*SpinLock).store(0);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    kernel::DeliverApcs();
    if (currentIrql > DISPATCH_LEVEL)
        verifier::Violation("KeAcquireSpinLock at IRQL %d, above DISPATCH_LEVEL", currentIrql);
    KIRQL old = currentIrql;
    currentIrql = DISPATCH_LEVEL;
    kernel::Acquire(SpinLock, "KeAcquireSpinLock");
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (currentIrql != DISPATCH_LEVEL)
        verifier::Violation("KeReleaseSpinLock at IRQL %d; a spin lock is released at DISPATCH_LEVEL", currentIrql);
    if (NewIrql > DISPATCH_LEVEL) verifier::Violation("KeReleaseSpinLock: restoring IRQL %d", NewIrql);
    kernel::Release(SpinLock);
    currentIrql = NewIrql;
    kernel::DeliverApcs();
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (currentIrql != DISPATCH_LEVEL)
        verifier::Violation("KeAcquireSpinLockAtDpcLevel at IRQL %d", currentIrql);
    kernel::Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (currentIrql != DISPATCH_LEVEL)
        verifier::Violation("KeReleaseSpinLockFromDpcLevel at IRQL %d", currentIrql);
    kernel::Release(SpinLock);
}

}  // extern "C"

namespace {
KSPIN_LOCK cancelLock = 0;
}

extern "C" {

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = KeAcquireSpinLockRaiseToDpc(&cancelLock); }
VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&cancelLock, Irql); }

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::dispatcherLock);
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Signalling = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Reserved1 = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    kernel::DeliverApcs();
    LONG previous;
    {
        std::lock_guard guard(kernel::dispatcherLock);
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
    }
    kernel::dispatcherChanged.notify_all();
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::dispatcherLock);
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::dispatcherLock);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    kernel::DeliverApcs();
    std::lock_guard guard(kernel::dispatcherLock);
    return Event->Header.SignalState;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    kernel::DeliverApcs();
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    CurrentTime->QuadPart =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100 + kernel::kEpochDifference;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    bool testOnly = Timeout != nullptr && Timeout->QuadPart == 0;
    if (!testOnly) kernel::CheckNoSpinLockHeld("KeWaitForSingleObject");
    if (currentIrql > DISPATCH_LEVEL) {
        verifier::Violation("KeWaitForSingleObject at IRQL %d", currentIrql);
        testOnly = true;
    } else if (currentIrql == DISPATCH_LEVEL && !testOnly) {
        verifier::Violation("KeWaitForSingleObject at DISPATCH_LEVEL with a %s time-out",
                            Timeout ? "non-zero" : "missing (infinite)");
        testOnly = true;  // a real machine would stop here; do not hang the test
    }

    int64_t remaining = testOnly ? 0 : kernel::Remaining(Timeout);
    return kernel::WaitDelivering(static_cast<DISPATCHER_HEADER*>(Object), remaining) ? STATUS_SUCCESS
                                                                                       : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    if (currentIrql > APC_LEVEL) {
        verifier::Violation("KeDelayExecutionThread at IRQL %d", currentIrql);
        return STATUS_SUCCESS;
    }
    kernel::CheckNoSpinLockHeld("KeDelayExecutionThread");
    kernel::WaitDelivering(nullptr, kernel::Remaining(Interval));
    return STATUS_SUCCESS;
}

}  // extern "C"
