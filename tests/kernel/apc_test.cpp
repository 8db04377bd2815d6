// The I/O manager's completion APC: where and when the last step of its requests runs, and the timed
// submission that relies on it (raise to APC_LEVEL around the cancel).
#include <thread>

#include "platform/kernel/internal.h"
#include "platform/kernel/threads.h"
#include "tests/kernel/test_driver.h"
#include "tests/support/kernel_test.h"

namespace {

constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr NTSTATUS kUnwritten = STATUS_ALERTED;  // no one completes with it

PIRP held;  // the request the holding device keeps

VOID CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    test::Complete(irp, STATUS_CANCELLED);
}

// The device below the issuer: keeps every request, cancellable.
NTSTATUS Hold(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHeld);
    held = irp;
    return STATUS_PENDING;
}

class ApcTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        held = nullptr;
        device_ = test::CreateDevice(test::LoadDriver(Hold));
        KeInitializeEvent(&event_, NotificationEvent, FALSE);
        iosb_.Status = kUnwritten;
    }
    void TearDown() override {
        bus_.Drain();
        KernelTest::TearDown();
    }

    // Builds and sends a request that the device keeps.
    PIRP Issue() {
        PIRP irp = IoBuildDeviceIoControlRequest(kCode, device_, nullptr, 0, nullptr, 0, FALSE, &event_, &iosb_);
        EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
        EXPECT_EQ(held, irp);
        return irp;
    }

    // The kept request completes in the bus's thread, at DISPATCH_LEVEL, and the bus is done with it.
    void CompleteElsewhere(NTSTATUS status = STATUS_SUCCESS) {
        PIRP irp = held;
        bus_.Post([irp, status] {
            if (IoSetCancelRoutine(irp, nullptr)) test::Complete(irp, status);
        });
        bus_.Drain();
    }

    // The last step has not run (the status block is read without entering the kernel).
    bool Unfinished() const { return __atomic_load_n(&iosb_.Status, __ATOMIC_ACQUIRE) == kUnwritten; }

    PDEVICE_OBJECT device_ = nullptr;
    KEVENT event_;
    IO_STATUS_BLOCK iosb_;
    kernel::BusThread bus_;
};

// The timed submission: a wait with a time-out; on expiry the request is cancelled, optionally raised to
// APC_LEVEL around the cancel, and waited for without a time-out. race runs between the expiry and the cancel.
template <typename Race>
NTSTATUS TimedSubmission(PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb, bool raise, Race race) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000;  // 1 ms
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT) return kUnwritten;
    race();
    KIRQL old = PASSIVE_LEVEL;
    if (raise) KeRaiseIrql(APC_LEVEL, &old);
    IoCancelIrp(irp);
    if (raise) KeLowerIrql(old);
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    return iosb->Status;
}

TEST_F(ApcTest, TimedSubmissionRaisedAroundTheCancelIsSafeWhenTheRequestCompletesFirst) {
    struct Case {
        const char* what;
        bool race, raise;
        NTSTATUS status;
        const char* violation;  // nullptr: none
    } cases[] = {
        {"time-out, raised", false, true, STATUS_CANCELLED, nullptr},
        {"time-out, not raised", false, false, STATUS_CANCELLED, nullptr},
        {"completed before the cancel, raised", true, true, STATUS_SUCCESS, nullptr},
        {"completed before the cancel, not raised", true, false, STATUS_SUCCESS, "touched after its completion freed it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeClearEvent(&event_);
        iosb_.Status = kUnwritten;
        PIRP irp = Issue();
        bool finishedInCompleter = false;
        NTSTATUS status = TimedSubmission(irp, &event_, &iosb_, c.raise, [&] {
            if (!c.race) return;
            CompleteElsewhere();
            finishedInCompleter = !Unfinished();
        });
        EXPECT_FALSE(finishedInCompleter);  // the last step waits for the issuing thread
        EXPECT_EQ(status, c.status);
        if (c.violation)
            ExpectViolation(c.violation);
        else
            ExpectNoViolation();
    }
}

TEST_F(ApcTest, LoweringBelowApcLevelDeliversRaisingDoesNot) {
    struct Case {
        const char* what;
        bool spinLock;  // held at DISPATCH_LEVEL instead of raised to APC_LEVEL
    } cases[] = {{"KeLowerIrql", false}, {"KeReleaseSpinLock", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeClearEvent(&event_);
        iosb_.Status = kUnwritten;
        Issue();
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        if (c.spinLock)
            KeAcquireSpinLock(&lock, &old);
        else
            KeRaiseIrql(APC_LEVEL, &old);
        CompleteElsewhere();
        KIRQL again;
        KeRaiseIrql(KeGetCurrentIrql(), &again);
        KeReadStateEvent(&event_);
        EXPECT_TRUE(Unfinished());
        if (c.spinLock)
            KeReleaseSpinLock(&lock, old);
        else
            KeLowerIrql(old);
        EXPECT_FALSE(Unfinished());
        EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
    }
}

TEST_F(ApcTest, AnyPlatformRoutineAtPassiveLevelDelivers) {
    Issue();
    CompleteElsewhere(STATUS_DEVICE_BUSY);
    EXPECT_TRUE(Unfinished());
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, 0x74737441 /* Atst */));
    EXPECT_FALSE(Unfinished());
    EXPECT_EQ(iosb_.Status, STATUS_DEVICE_BUSY);
}

TEST_F(ApcTest, CompletionInTheIssuingThreadAtPassiveLevelFinishesAtOnce) {
    Issue();
    IoSetCancelRoutine(held, nullptr);
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    EXPECT_FALSE(Unfinished());
}

// An APC queued to a thread in a non-alertable wait runs there and the wait goes on; one that sets the awaited
// event ends it.
TEST_F(ApcTest, NonAlertableWaitRunsApcsAndGoesOnWaiting) {
    Issue();
    KEVENT other;
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    NTSTATUS seenByHelper = STATUS_PENDING;
    std::thread helper([&] {
        CompleteElsewhere();
        LARGE_INTEGER generous;
        generous.QuadPart = -100000000;  // 10 s: the APC runs long before
        seenByHelper = KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, &generous);
        KeSetEvent(&other, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&other, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    helper.join();
    EXPECT_EQ(seenByHelper, STATUS_SUCCESS);  // set by the APC that ran inside the wait above

    KeClearEvent(&event_);
    Issue();
    std::thread completer([&] { CompleteElsewhere(); });
    EXPECT_EQ(KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    completer.join();
}

// Nothing stays queued forever: a thread that ends runs what is queued to it, and a request whose issuing
// thread has ended is finished by whoever completes it.
TEST_F(ApcTest, AThreadThatEndsLeavesNoRequestUnfinished) {
    for (bool completeBeforeTheEnd : {true, false}) {
        SCOPED_TRACE(completeBeforeTheEnd ? "queued before the end" : "completed after the end");
        KeClearEvent(&event_);
        iosb_.Status = kUnwritten;
        std::thread issuer([&] {
            Issue();
            if (completeBeforeTheEnd) CompleteElsewhere();
        });
        issuer.join();
        if (!completeBeforeTheEnd) CompleteElsewhere();
        EXPECT_FALSE(Unfinished());
    }
}

}  // namespace
