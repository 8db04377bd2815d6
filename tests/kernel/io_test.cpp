// Requests through a two-device stack: stack locations, the completion climb, the I/O manager's part, cancel.
#include <atomic>
#include <cstring>

#include "platform/kernel/threads.h"
#include "platform/verifier/verifier.h"
#include "tests/kernel/test_driver.h"
#include "tests/support/kernel_test.h"

namespace {

// METHOD_BUFFERED, so the lower dispatch writes into the system buffer, and the I/O manager must
// copy it back to the caller's output.
constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the dispatch routines of the test stack saw and are to do; reset per test.
struct Stack {
    // Upper is attached above lower in SetUp; UpperDispatch forwards to lower.
    PDEVICE_OBJECT lower, upper;
    // CurrentLocation as each dispatch routine saw it on entry; with two locations, upper sees 2
    // and lower 1.
    int lowerLocation, upperLocation;
    PDEVICE_OBJECT lowerSawDevice, upperSawDevice;
    // Status the lower device completes with, inline or from the bus.
    NTSTATUS lowerStatus;
    bool lowerPends;             // mark pending, complete from the bus thread
    bool upperWaits;             // forward with a routine that stops the climb, wait, complete again
    bool upperRoutine;           // forward with a routine that propagates pending
    bool upperSawPendingReturned;
    bool climbStoppedAtUpper;
    // The status block SendBuilt handed to the request; SignalAndStop reads it to tell whether the
    // I/O manager's last step has already run.
    IO_STATUS_BLOCK* watchedIosb;
    kernel::BusThread* bus;
    // Set by HoldDispatch, so a cancel test can check that it holds the request it sent.
    PIRP held;                   // request the lower device keeps for a cancel test
} s;

// Fills four bytes of the system buffer for buffered control requests and reports 4 as
// Information. It completes inline unless lowerPends is set, in which case it marks the request
// pending and completes it from the bus thread.
NTSTATUS LowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
    s.lowerLocation = irp->CurrentLocation;
    s.lowerSawDevice = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    (void)device;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && irp->AssociatedIrp.SystemBuffer) {
        std::memcpy(irp->AssociatedIrp.SystemBuffer, "out!", 4);
        information = 4;
    }
    if (!s.lowerPends) return test::Complete(irp, s.lowerStatus, information);
    IoMarkIrpPending(irp);
    // Copied now, so a later change to s.lowerStatus cannot alter what the bus completes with.
    NTSTATUS status = s.lowerStatus;
    s.bus->Post([irp, status, information] { test::Complete(irp, status, information); });
    return STATUS_PENDING;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED hands the request back to UpperDispatch, which
// completes it a second time to resume the climb.
NTSTATUS SignalAndStop(PDEVICE_OBJECT, PIRP, PVOID context) {
    s.climbStoppedAtUpper = s.watchedIosb && s.watchedIosb->Status == STATUS_ALERTED;  // not yet written
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// When the lower location returned pending, marking this location lets the pending state reach the
// I/O manager's location.
NTSTATUS PropagatePending(PDEVICE_OBJECT, PIRP irp, PVOID) {
    s.upperSawPendingReturned = irp->PendingReturned;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// Copying the location forwards the same major function and parameters down; a routine set
// afterwards lands in the lower location.
NTSTATUS UpperDispatch(PDEVICE_OBJECT device, PIRP irp) {
    s.upperLocation = irp->CurrentLocation;
    s.upperSawDevice = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    (void)device;
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (s.upperWaits) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, SignalAndStop, &event, TRUE, TRUE, TRUE);
        // The wait is needed only when lower pended. An inline completion has already run
        // SignalAndStop and set the event.
        if (IoCallDriver(s.lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // Read before IoCompleteRequest, after which the I/O manager may finish and free a built
        // request.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returns the final status, not STATUS_PENDING, so the upper location stays unmarked and
        // the caller sees success even when lower pended.
        return status;
    }
    if (s.upperRoutine) IoSetCompletionRoutine(irp, PropagatePending, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(s.lower, irp);
}

class IoTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        s = {};
        s.lowerStatus = STATUS_SUCCESS;
        s.bus = &bus_;
        s.lower = test::CreateDevice(test::LoadDriver(LowerDispatch));
        s.upper = test::CreateDevice(test::LoadDriver(UpperDispatch));
        // Attaching returns the device it attached to; upper's StackSize becomes 2.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(s.upper, s.lower), s.lower);
    }
    void TearDown() override {
        bus_.Drain();
        KernelTest::TearDown();
    }

    // Sends a buffered control request built by IoBuildDeviceIoControlRequest to the top and waits.
    IO_STATUS_BLOCK SendBuilt(char* output, ULONG outputLength, NTSTATUS* returned = nullptr) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        iosb.Status = STATUS_ALERTED;  // a value nobody completes with
        // Starts at 77, so a test that expects 4 proves that completion overwrote it.
        iosb.Information = 77;
        s.watchedIosb = &iosb;
        char input[3] = {'a', 'b', 'c'};
        PIRP irp = IoBuildDeviceIoControlRequest(kBuffered, s.upper, input, sizeof input, output, outputLength,
                                                 FALSE, &event, &iosb);
        EXPECT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(s.upper, irp);
        if (returned) *returned = status;
        if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        // Cleared because iosb is local and ends with this call; a late routine would otherwise
        // read a dead frame.
        s.watchedIosb = nullptr;
        return iosb;
    }

    kernel::BusThread bus_;
};

// Records the device it is called with. Returning STATUS_MORE_PROCESSING_REQUIRED keeps the
// request for the test to free.
NTSTATUS StopClimb(PDEVICE_OBJECT device, PIRP, PVOID context) {
    *static_cast<PDEVICE_OBJECT*>(context) = device;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, CallDriverMovesOneLocationDownAndRecordsTheDevice) {
    EXPECT_EQ(s.upper->StackSize, 2);
    PIRP irp = IoAllocateIrp(s.upper->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // A freshly allocated request sits one past its last location: StackCount 2 gives 3.
    EXPECT_EQ(irp->CurrentLocation, 3);
    // Set in the upper location, which UpperDispatch copies down to the lower one.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    PDEVICE_OBJECT routineDevice = s.lower;
    IoSetCompletionRoutine(irp, StopClimb, &routineDevice, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(s.upper, irp), STATUS_SUCCESS);
    EXPECT_EQ(s.upperLocation, 2);
    EXPECT_EQ(s.upperSawDevice, s.upper);
    EXPECT_EQ(s.lowerLocation, 1);
    EXPECT_EQ(s.lowerSawDevice, s.lower);
    EXPECT_EQ(routineDevice, nullptr);  // the IRP's allocator has no location of its own
    // After the climb the request is back at its top location.
    EXPECT_EQ(irp->CurrentLocation, 3);
    IoFreeIrp(irp);
}

TEST_F(IoTest, ReusedIrpStartsOverAtTheTopWithTheGivenStatus) {
    PIRP irp = IoAllocateIrp(s.upper->StackSize, FALSE);
    PDEVICE_OBJECT routineDevice = nullptr;
    for (NTSTATUS expected : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        s.lowerStatus = expected;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, StopClimb, &routineDevice, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(s.upper, irp), expected);
        EXPECT_EQ(irp->IoStatus.Status, expected);
        // Reuse resets the status to the given value, returns to the top location and clears the
        // routine, so the next pass must set both again.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->CurrentLocation, 3);
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
    }
    IoFreeIrp(irp);
}

struct Resend {
    KEVENT done;
    int lives;
    bool initialize;  // start over with IoInitializeIrp rather than IoReuseIrp
};

// The first life completes inline; its routine reuses the request and sends it again, to be pended.
NTSTATUS ResendOnce(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* resend = static_cast<Resend*>(context);
    if (++resend->lives == 2) {
        KeSetEvent(&resend->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (resend->initialize)
        IoInitializeIrp(irp, IoSizeOfIrp(irp->StackCount), irp->StackCount);
    else
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, ResendOnce, resend, TRUE, TRUE, TRUE);
    s.lowerPends = true;
    EXPECT_EQ(IoCallDriver(s.upper, irp), STATUS_PENDING);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// What the outer dispatch returned belongs to the first life, not to the pended second one. Both ways of
// starting over are legal from the request's own completion routine.
TEST_F(IoTest, ARequestResentFromItsOwnCompletionKeepsItsLivesApart) {
    for (bool initialize : {false, true}) {
        SCOPED_TRACE(initialize ? "IoInitializeIrp" : "IoReuseIrp");
        kernel::BusThread bus;
        // Each pass gets its own bus, drained before it goes out of scope; s.bus is cleared after
        // so nothing posts to a dead thread.
        s.bus = &bus;
        s.lowerStatus = STATUS_SUCCESS;
        s.lowerPends = false;
        Resend resend = {};
        resend.initialize = initialize;
        KeInitializeEvent(&resend.done, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(s.upper->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, ResendOnce, &resend, TRUE, TRUE, TRUE);
        // The second life is still pending on the bus when this returns, yet the first life's
        // inline success is what comes back.
        EXPECT_EQ(IoCallDriver(s.upper, irp), STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(&resend.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        bus.Drain();
        EXPECT_EQ(resend.lives, 2);
        IoFreeIrp(irp);
        s.bus = nullptr;
        ExpectNoViolation();
    }
}

NTSTATUS KeepIt(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Starting over a request that is still below, or one the I/O manager owns, is never the caller's right.
TEST_F(IoTest, InitializingARequestInFlightOrNotOwnedIsAViolation) {
    // Marks each request pending and never completes it, so the test finishes the request itself.
    PDEVICE_OBJECT holder = test::CreateDevice(test::LoadDriver(+[](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        return STATUS_PENDING;  // kept; completed by the test
    }));
    PIRP irp = IoAllocateIrp(holder->StackSize, FALSE);
    IoSetCompletionRoutine(irp, KeepIt, nullptr, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(holder, irp), STATUS_PENDING);
    // The request is still below, held by the holder device.
    IoInitializeIrp(irp, IoSizeOfIrp(irp->StackCount), irp->StackCount);
    ExpectViolation("while it is in flight");
    test::Complete(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP built = IoBuildDeviceIoControlRequest(kBuffered, holder, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    IoInitializeIrp(built, IoSizeOfIrp(built->StackCount), built->StackCount);
    ExpectViolation("the I/O manager's");
    // The built request is still sent and completed, so the I/O manager finishes it and sets the
    // event.
    ASSERT_EQ(IoCallDriver(holder, built), STATUS_PENDING);
    test::Complete(built, STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

struct Observed {
    int calls;
    PDEVICE_OBJECT device;
};

// Returns STATUS_SUCCESS so the climb goes on to Final.
NTSTATUS Count(PDEVICE_OBJECT device, PIRP, PVOID context) {
    auto* o = static_cast<Observed*>(context);
    ++o->calls;
    o->device = device;
    return STATUS_SUCCESS;
}

// Stops the climb, so the test can free the request it allocated.
NTSTATUS Final(PDEVICE_OBJECT device, PIRP, PVOID context) {
    static_cast<Observed*>(context)->device = device;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Only the flag of the outcome counts. A cancelled request runs the routine with onCancel alone,
// even when onSuccess is set. STATUS_TIMEOUT is a success code, so it takes onSuccess.
TEST_F(IoTest, CompletionRoutineRunsOnlyWhenItsFlagMatchesTheOutcome) {
    struct Case {
        NTSTATUS status;
        bool cancel, onSuccess, onError, onCancel, called;
    } cases[] = {
        {STATUS_SUCCESS, false, true, false, false, true},   {STATUS_SUCCESS, false, false, true, true, false},
        {STATUS_UNSUCCESSFUL, false, false, true, false, true}, {STATUS_UNSUCCESSFUL, false, true, false, true, false},
        {STATUS_CANCELLED, true, false, false, true, true},  {STATUS_CANCELLED, true, true, false, false, false},
        {STATUS_TIMEOUT, false, true, false, false, true},   // a success code
    };
    for (const Case& c : cases) {
        // The allocator takes the top location for itself; its own routine sits there to end the climb.
        PIRP irp = IoAllocateIrp(2, FALSE);
        // last starts at s.lower, so a null afterwards proves that Final ran, with no location
        // above it.
        Observed tested{0, nullptr}, last{0, s.lower};
        IoSetCompletionRoutine(irp, Final, &last, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = s.upper;
        IoSetCompletionRoutine(irp, Count, &tested, c.onSuccess, c.onError, c.onCancel);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        if (c.cancel) {
            EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine: only the flag is set
        }
        s.lowerStatus = c.status;
        // Sent straight to lower from the allocator's location, so lower takes location 1 and
        // Count sits there.
        IoCallDriver(s.lower, irp);
        EXPECT_EQ(tested.calls, c.called ? 1 : 0) << std::hex << c.status;
        if (c.called) {
            EXPECT_EQ(tested.device, s.upper);  // the device of the location above
        }
        EXPECT_EQ(last.device, nullptr);
        IoFreeIrp(irp);
    }
}

TEST_F(IoTest, IoManagerCopiesBackWritesStatusSetsEventAndFreesTheRequest) {
    for (bool pends : {false, true}) {
        s.lowerPends = pends;
        char output[6] = {};
        NTSTATUS returned;
        IO_STATUS_BLOCK iosb = SendBuilt(output, sizeof output, &returned);
        // The dispatch returns pending only when lower pended; the status block is the same either
        // way.
        EXPECT_EQ(returned, pends ? STATUS_PENDING : STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
        EXPECT_EQ(std::memcmp(output, "out!\0\0", 6), 0);
        bus_.Drain();
        // Drained first, so a bus completion still in progress cannot be counted as outstanding.
        EXPECT_EQ(verifier::OutstandingCount(verifier::Kind::Irp), 0u);
    }
}

TEST_F(IoTest, PendingClimbsToTheUpperLocationWithoutARoutine) {
    s.lowerPends = true;
    s.lowerStatus = STATUS_DEVICE_BUSY;
    char output[4];
    NTSTATUS returned;
    IO_STATUS_BLOCK iosb = SendBuilt(output, sizeof output, &returned);
    EXPECT_EQ(returned, STATUS_PENDING);
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_BUSY);
    // The upper dispatch returned STATUS_PENDING without marking: the climb marked its location for it,
    // or the verifier would have objected (checked at tear-down).
}

TEST_F(IoTest, RoutineSeesPendingReturnedFromTheLocationBelow) {
    s.upperRoutine = true;
    for (bool pends : {false, true}) {
        s.lowerPends = pends;
        char output[4];
        SendBuilt(output, sizeof output);
        bus_.Drain();
        // PropagatePending sees PendingReturned exactly when lower marked pending.
        EXPECT_EQ(s.upperSawPendingReturned, pends);
    }
}

TEST_F(IoTest, MoreProcessingRequiredStopsTheClimbUntilCompletedAgain) {
    s.upperWaits = true;
    for (bool pends : {false, true}) {
        s.lowerPends = pends;
        s.climbStoppedAtUpper = false;
        char output[4];
        NTSTATUS returned;
        IO_STATUS_BLOCK iosb = SendBuilt(output, sizeof output, &returned);
        // In both modes the routine ran before the I/O manager wrote the status block.
        EXPECT_TRUE(s.climbStoppedAtUpper);
        EXPECT_EQ(returned, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
    }
}

// Cancel: the lower device holds the request with a cancel routine.
NTSTATUS HoldDispatch(PDEVICE_OBJECT, PIRP irp);

// What CancelRoutine saw, reset in SetUp.
struct CancelSeen {
    KIRQL irql;
    BOOLEAN cancel;
    KIRQL cancelIrql;
    bool routineCleared;
    PDEVICE_OBJECT device;
    int calls;
} seen;

// The cancel spin lock is released at the IRQL the cancel saved, before completing, so completion
// runs without the lock.
VOID CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    seen.calls++;
    seen.irql = KeGetCurrentIrql();
    seen.cancel = irp->Cancel;
    seen.cancelIrql = irp->CancelIrql;
    seen.routineCleared = irp->CancelRoutine == nullptr;
    seen.device = device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    test::Complete(irp, STATUS_CANCELLED);
}

NTSTATUS HoldDispatch(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelRoutine);
    s.held = irp;
    return STATUS_PENDING;
}

// Each test starts with a built request held, cancellable, by HoldDispatch.
class CancelTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        s = {};
        seen = {};
        device_ = test::CreateDevice(test::LoadDriver(HoldDispatch));
        KeInitializeEvent(&event_, NotificationEvent, FALSE);
        irp_ = IoBuildDeviceIoControlRequest(kBuffered, device_, nullptr, 0, nullptr, 0, FALSE, &event_, &iosb_);
        ASSERT_EQ(IoCallDriver(device_, irp_), STATUS_PENDING);
        ASSERT_EQ(s.held, irp_);
    }
    KEVENT event_;
    IO_STATUS_BLOCK iosb_{};
    PDEVICE_OBJECT device_;
    PIRP irp_;
};

TEST_F(CancelTest, CancelCallsTheRoutineUnderTheCancelLock) {
    EXPECT_TRUE(IoCancelIrp(irp_));
    EXPECT_EQ(seen.calls, 1);
    // The routine runs at DISPATCH_LEVEL under the cancel lock, while CancelIrql records the
    // caller's PASSIVE_LEVEL.
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    EXPECT_TRUE(seen.cancel);
    EXPECT_EQ(seen.cancelIrql, PASSIVE_LEVEL);
    EXPECT_TRUE(seen.routineCleared);
    EXPECT_EQ(seen.device, device_);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(KeReadStateEvent(&event_), 1);
    EXPECT_EQ(iosb_.Status, STATUS_CANCELLED);
}

TEST_F(CancelTest, CancelAfterTheRoutineWasClearedOnlySetsTheFlag) {
    // Clearing the routine returns the previous one; getting it back is the completer's claim on
    // the request.
    EXPECT_EQ(IoSetCancelRoutine(irp_, nullptr), &CancelRoutine);  // the completer got there first
    EXPECT_FALSE(IoCancelIrp(irp_));
    EXPECT_EQ(seen.calls, 0);
    EXPECT_TRUE(irp_->Cancel);
    test::Complete(irp_, STATUS_SUCCESS);
    EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
}

}  // namespace

namespace {

// Cancel racing with completion from the bus thread: whoever clears the cancel routine first completes.
kernel::BusThread* raceBus;
// One count per side; their sum must equal the rounds, and the cancel's share must match
// IoCancelIrp's TRUE results.
std::atomic<int> cancelledByRoutine, completedByBus;

VOID RaceCancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ++cancelledByRoutine;
    test::Complete(irp, STATUS_CANCELLED);
}

// The bus completes only if its exchange takes the routine first; otherwise IoCancelIrp has
// already called RaceCancel.
NTSTATUS RaceHold(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, RaceCancel);
    raceBus->Post([irp] {
        if (IoSetCancelRoutine(irp, nullptr)) {  // the cancel has not claimed it
            ++completedByBus;
            test::Complete(irp, STATUS_SUCCESS);
        }
    });
    return STATUS_PENDING;
}

// Fires for either outcome; STATUS_MORE_PROCESSING_REQUIRED hands the request back to the loop.
NTSTATUS SignalOwner(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is the test's again
}

class CancelRaceTest : public KernelTest {};

TEST_F(CancelRaceTest, ExactlyOneOfCancelAndCompletionFinishesTheRequest) {
    kernel::BusThread bus;
    raceBus = &bus;
    cancelledByRoutine = completedByBus = 0;
    PDEVICE_OBJECT device = test::CreateDevice(test::LoadDriver(RaceHold));
    constexpr int kRounds = 200;
    int cancelled = 0;
    for (int i = 0; i < kRounds; ++i) {
        // One location, used by the device; the completion routine goes there.
        PIRP irp = IoAllocateIrp(1, FALSE);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, SignalOwner, &done, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        // TRUE exactly when RaceCancel ran, which the final count check relies on.
        if (IoCancelIrp(irp)) ++cancelled;
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = irp->IoStatus.Status;
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        bus.Drain();  // the bus's attempt may still be about to look at the request the cancel finished
        IoFreeIrp(irp);
    }
    bus.Drain();
    EXPECT_EQ(cancelledByRoutine + completedByBus, kRounds);
    EXPECT_EQ(cancelled, cancelledByRoutine.load());
}

}  // namespace

namespace {

// An isochronous-style resubmission: the completion routine starts its request over and sends it again from
// the bus's thread while the IofCallDriver of the previous life has not yet returned in the issuing thread.
struct Resubmission {
    // Shared by dispatch, completion routine and test through the global pointer below.
    kernel::BusThread* bus;
    // resent lets the first dispatch return once the second life is sent; done is set when the
    // second life completes.
    KEVENT resent, done;
    int lives;
    PDEVICE_OBJECT device;
};
Resubmission* resubmission;

// The first life blocks its dispatch until Resubmit has sent the second life from the bus thread.
NTSTATUS PendOnTheBus(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    bool first = resubmission->lives == 0;  // read before the bus may start the next life
    resubmission->bus->Post([irp] { test::Complete(irp, STATUS_SUCCESS); });
    if (first)  // the first life returns only once the second is in flight
        KeWaitForSingleObject(&resubmission->resent, Executive, KernelMode, FALSE, nullptr);
    return STATUS_PENDING;
}

NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID) {
    Resubmission* r = resubmission;
    // lives is 1 before the second IoCallDriver, so the second dispatch sees first false and does
    // not wait. If it waited, the bus thread would block on resent, which only it can set.
    if (++r->lives == 2) {
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The request is started over from its own completion routine, which runs on the bus thread.
    IoInitializeIrp(irp, IoSizeOfIrp(irp->StackCount), irp->StackCount);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Resubmit, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(r->device, irp);
    KeSetEvent(&r->resent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class ResubmissionTest : public KernelTest {};

TEST_F(ResubmissionTest, ResentFromTheBusWhileThePreviousCallHasNotReturned) {
    kernel::BusThread bus;
    Resubmission r{&bus, {}, {}, 0, test::CreateDevice(test::LoadDriver(PendOnTheBus))};
    KeInitializeEvent(&r.resent, NotificationEvent, FALSE);
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    resubmission = &r;
    PIRP irp = IoAllocateIrp(r.device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Resubmit, nullptr, TRUE, TRUE, TRUE);
    // Returns only after the second life is in flight, yet still reports the first life's
    // STATUS_PENDING.
    EXPECT_EQ(IoCallDriver(r.device, irp), STATUS_PENDING);
    EXPECT_EQ(KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The second completion was posted to the bus, so it is drained before the request is freed.
    bus.Drain();
    EXPECT_EQ(r.lives, 2);
    IoFreeIrp(irp);
    ExpectNoViolation();
}

}  // namespace
