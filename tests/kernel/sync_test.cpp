// IRQL per thread, spin locks, events and the time-out forms of KeWaitForSingleObject.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/threads.h"
#include "tests/support/kernel_test.h"

namespace {

using Clock = std::chrono::steady_clock;

class SyncTest : public KernelTest {};

// The other thread's IRQL is read on that thread. `other` starts at HIGH_LEVEL, so reading
// PASSIVE_LEVEL shows that a new thread starts low, whatever the raising thread holds.
TEST_F(SyncTest, EachThreadHasItsOwnIrql) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KIRQL other = HIGH_LEVEL;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(other, PASSIVE_LEVEL);
    // `old` was saved when the test thread was still at PASSIVE_LEVEL, so lowering to it must
    // bring the IRQL back there.
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Two threads take the lock 2000 times each. The total reaches 4000 only if no increment was lost
// to an overlap.
TEST_F(SyncTest, SpinLockRaisesToDispatchAndExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // guarded by lock only: the sanitizers see any lapse
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            ++counter;
            KeReleaseSpinLock(&lock, old);
            // Release drops the IRQL to the value saved at acquire, not to a fixed level.
            EXPECT_EQ(KeGetCurrentIrql(), old);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
}

TEST_F(SyncTest, CancelSpinLockRaisesAndRestores) {
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, NotificationEventStaysSignalledSynchronizationEventResetsOnWait) {
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    // KeSetEvent returns the state before the call: 0 for the event made unsignalled, then 1 once
    // it is set.
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 1);  // previous state
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    // A zero time-out only tests the state and never blocks.
    LARGE_INTEGER zero{};
    // A notification event stays signalled, so both waits are satisfied.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // The first satisfied wait reset the synchronization event, so this wait times out at once.
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
    // KeResetEvent returns the state it replaced, which is 1 here.
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    // KeClearEvent clears the event as well, so the check reads the state afterwards.
    KeClearEvent(&notification);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
}

// A negative time-out counts from now, a positive one is an absolute system time, and zero only
// polls. The event is never set, so each case must time out. Its elapsed time must fall between
// the bounds, e.g. -300000 × 100 ns = 30 ms relative.
TEST_F(SyncTest, WaitTimeOutForms) {
    struct Case {
        const char* what;
        LONGLONG timeout;  // 100-ns units
        bool fromNow;      // absolute: added to the current system time
        long minimumMs, maximumMs;
    } cases[] = {
        {"zero only tests", 0, false, 0, 50},
        {"relative 30 ms", -300000, false, 30, 2000},
        {"absolute, long past", 1, false, 0, 50},
        {"absolute, 30 ms ahead", 300000, true, 20, 2000},
    };
    for (const Case& c : cases) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        KeQuerySystemTime(&timeout);
        // With fromNow the offset is added to the time just read, so 300000 gives 30 ms ahead.
        // Otherwise the value is used as it is, so 1 is an absolute time long gone and the wait
        // ends at once.
        timeout.QuadPart = c.fromNow ? timeout.QuadPart + c.timeout : c.timeout;
        auto start = Clock::now();
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT) << c.what;
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        // The absolute case expects at least 20 ms, not the full 30.
        EXPECT_GE(ms, c.minimumMs) << c.what;
        EXPECT_LE(ms, c.maximumMs) << c.what;
    }
}

// Time-outs too far off for any clock: as good as none, so the wait ends when the event is set.
TEST_F(SyncTest, HugeTimeOutsWaitForTheEvent) {
    // INT64_MIN has no positive counterpart in 64 bits. -INT64_MAX and -(INT64_MAX / 100) are
    // relative spans far beyond any clock, and INT64_MAX is an absolute time as far off. Each must
    // act as no limit and end when the setter signals.
    for (LONGLONG timeout : {INT64_MIN, -INT64_MAX, -(INT64_MAX / 100), INT64_MAX}) {
        SCOPED_TRACE(timeout);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The setter signals about 10 ms later, so the wait has usually begun blocking by then.
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        });
        LARGE_INTEGER t;
        t.QuadPart = timeout;
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
        // The join must come before the loop ends, because the event the setter touches lives in
        // this iteration.
        setter.join();
    }
}

// A null time-out waits without limit. A synchronization event resets as it releases the waiter,
// so its state reads 0 afterwards.
TEST_F(SyncTest, InfiniteWaitEndsWhenAnotherThreadSetsTheEvent) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    setter.join();
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// A zero time-out never blocks, so it is accepted at DISPATCH_LEVEL. The event is unset, so the
// result is STATUS_TIMEOUT.
TEST_F(SyncTest, ZeroTimeOutIsAllowedAtDispatchLevel) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeLowerIrql(old);
}

// Increment and decrement return the new value, while exchange and compare-exchange return the old
// one. Traced: 5→6→5, then exchanging in 9 returns 5. Comparing with 8 fails, leaving 9 and
// returning it. Comparing with 9 stores 1 and also returns 9.
TEST_F(SyncTest, InterlockedRoutinesReturnTheRealResults) {
    LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 8), 9);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);
    EXPECT_EQ(value, 1);
    int a = 0, b = 0;
    PVOID pointer = &a;
    EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
    EXPECT_EQ(pointer, &b);
}

// `irql` is atomic because the bus thread writes it, and -1 shows the work never ran. The inner
// scope destroys the bus after Drain, so the value is final before it is checked.
TEST_F(SyncTest, BusThreadRunsWorkAtDispatchLevel) {
    std::atomic<int> irql{-1};
    {
        kernel::BusThread bus;
        bus.Post([&] { irql = KeGetCurrentIrql(); });
        bus.Drain();
    }
    EXPECT_EQ(irql.load(), DISPATCH_LEVEL);
}

}  // namespace
