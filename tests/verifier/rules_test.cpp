// Each verifier rule catching a deliberately faulty mini-driver.
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/threads.h"
#include "platform/pnp/pnp.h"
#include "platform/user/user.h"
#include "platform/verifier/verifier.h"
#include "tests/kernel/test_driver.h"
#include "tests/support/kernel_test.h"

namespace {

// Selects the misbehavior Faulty commits on a device control request; None completes it correctly.
// Each other value is paired with one violation text in the tests below.
enum class Fault {
    None,
    WaitAtDispatch,
    CompleteAboveDispatch,
    ReleaseAtWrongIrql,
    LockAcrossCallDriver,
    LockAcrossCancel,
    LockAcrossWait,
    NestedLocks,
    CompleteTwice,
    CompleteWithCancelRoutine,
    CompleteWithPending,
    PendingWithoutMark,
    MarkedButNotPending,
    TouchAfterCompletion,
    InformationTooLarge,
    DoubleFree,
    ForeignFree,
};

// Read by Faulty on every request. Send sets it for a single request and then restores None, so
// the create and close requests from the handle are never affected.
Fault fault;
PDEVICE_OBJECT lower;  // the faulty device forwards to it
// Initialized afresh in every SetUp and used only inside Faulty to provoke the spin-lock rules.
KSPIN_LOCK lockA, lockB;

// An empty cancel routine, used only so that a request can be completed while it is still set.
VOID NoCancel(PDEVICE_OBJECT, PIRP) {}

NTSTATUS Faulty(PDEVICE_OBJECT, PIRP irp) {
    // Anything other than device control, such as the create and close behind the user handle, is
    // completed successfully, so opening the device never breaks a rule.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return test::Complete(irp, STATUS_SUCCESS);
    KIRQL old;
    LARGE_INTEGER timeout;
    // A negative value is relative, in 100-nanosecond units: -10000 is a 1 ms wait. The events
    // waited on are never set, so each wait simply times out.
    timeout.QuadPart = -10000;
    // Cases that break fall through to the correct completion at the end, so only the chosen rule
    // is broken. Cases that return have already completed the request or passed it on.
    switch (fault) {
        case Fault::None:
            break;
        case Fault::WaitAtDispatch: {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
            KeLowerIrql(old);
            break;
        }
        case Fault::CompleteAboveDispatch:
            // DISPATCH_LEVEL + 1 is IRQL 3, the number the expected violation names.
            KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
            test::Complete(irp, STATUS_SUCCESS);
            KeLowerIrql(old);
            return STATUS_SUCCESS;
        case Fault::ReleaseAtWrongIrql:
            KeAcquireSpinLock(&lockA, &old);
            // Dropping to PASSIVE_LEVEL while the lock is held makes the release run at IRQL 0.
            // old holds the IRQL from before the acquire, so the thread ends at passive.
            KeLowerIrql(PASSIVE_LEVEL);
            KeReleaseSpinLock(&lockA, old);
            break;
        case Fault::LockAcrossCallDriver: {
            KeAcquireSpinLock(&lockA, &old);
            IoCopyCurrentIrpStackLocationToNext(irp);
            // The lower driver completes the request while lockA is still held, and its status is
            // passed up.
            NTSTATUS status = IoCallDriver(lower, irp);
            KeReleaseSpinLock(&lockA, old);
            return status;
        }
        case Fault::LockAcrossCancel:
            KeAcquireSpinLock(&lockA, &old);
            // The request being cancelled is this dispatch's own, with no cancel routine set.
            IoCancelIrp(irp);
            KeReleaseSpinLock(&lockA, old);
            break;
        case Fault::LockAcrossWait: {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KeAcquireSpinLock(&lockA, &old);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
            KeReleaseSpinLock(&lockA, old);
            break;
        }
        case Fault::NestedLocks: {
            KIRQL inner;
            KeAcquireSpinLock(&lockA, &old);
            KeAcquireSpinLock(&lockB, &inner);
            KeReleaseSpinLock(&lockB, inner);
            KeReleaseSpinLock(&lockA, old);
            break;
        }
        case Fault::CompleteTwice:  // the request is freed by then: its memory is not written again
            test::Complete(irp, STATUS_SUCCESS);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case Fault::CompleteWithCancelRoutine:
            IoSetCancelRoutine(irp, NoCancel);
            break;
        // The final status written is STATUS_PENDING, while the dispatch routine reports
        // STATUS_SUCCESS.
        case Fault::CompleteWithPending:
            test::Complete(irp, STATUS_PENDING);
            return STATUS_SUCCESS;
        // The request is already complete and was never marked, yet the return claims it is
        // pending.
        case Fault::PendingWithoutMark:
            test::Complete(irp, STATUS_SUCCESS);
            return STATUS_PENDING;
        // The request is marked pending, then completed and returned as STATUS_SUCCESS by the
        // common path below; that is the 0x00000000 the violation names.
        case Fault::MarkedButNotPending:
            IoMarkIrpPending(irp);
            break;
        case Fault::TouchAfterCompletion:
            test::Complete(irp, STATUS_SUCCESS);
            // The lookup after completion is the breach on its own; its result is not used.
            IoGetCurrentIrpStackLocation(irp);
            return STATUS_SUCCESS;
        case Fault::InformationTooLarge:
            // Information is 100 against the 4-byte output buffer that Send supplies.
            return test::Complete(irp, STATUS_SUCCESS, 100);
        case Fault::DoubleFree: {
            PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, 0x65627544);
            // The block is freed twice in a row, with no allocation between the frees to reuse its
            // address.
            ExFreePool(block);
            ExFreePool(block);
            break;
        }
        case Fault::ForeignFree: {
            int local = 0;
            // The address of a stack variable, never handed out by the pool.
            ExFreePool(&local);
            break;
        }
    }
    return test::Complete(irp, STATUS_SUCCESS);
}

// Builds a two-device stack with the faulty device attached above one that completes everything.
// The stack is opened from user mode, so each test request travels through the I/O manager.
class RulesTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        fault = Fault::None;
        KeInitializeSpinLock(&lockA);
        KeInitializeSpinLock(&lockB);
        lower = test::CreateDevice(test::LoadDriver(test::CompleteSuccess));
        PDEVICE_OBJECT faulty = test::CreateDevice(test::LoadDriver(Faulty), u"\\Device\\Faulty0", u"Faulty");
        // Attaching puts Faulty on top, which gives LockAcrossCallDriver a lower device to forward
        // to.
        IoAttachDeviceToDeviceStack(faulty, lower);
        handle_ = user::CreateFile("\\\\.\\Faulty").handle;
        // An ASSERT in SetUp ends the test before its body if the device could not be opened.
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        // The handle is closed before the base teardown, while fault is None, so the close request
        // completes normally.
        user::CloseHandle(handle_);
        KernelTest::TearDown();
    }
    // Arms the fault for exactly one buffered device control request with 2 input bytes and 4
    // output bytes, then disarms it. The 4-byte buffer is the size InformationTooLarge exceeds.
    user::IoResult Send(Fault f) {
        fault = f;
        char output[4];
        user::IoResult r = user::DeviceIoControl(handle_, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, 0),
                                                 "in", 2, output, sizeof output);
        fault = Fault::None;
        return r;
    }
    user::Handle handle_ = nullptr;
};

TEST_F(RulesTest, CorrectDriverRaisesNothing) {
    // The baseline: with no fault the request succeeds and nothing is recorded, so the violations
    // below come from the faults alone.
    EXPECT_EQ(Send(Fault::None).status, STATUS_SUCCESS);
    ExpectNoViolation();
}

TEST_F(RulesTest, IrqlAndSpinLockRules) {
    struct Case {
        Fault fault;
        const char* violation;
    } cases[] = {
        {Fault::WaitAtDispatch, "at DISPATCH_LEVEL with a non-zero time-out"},
        {Fault::CompleteAboveDispatch, "IofCompleteRequest at IRQL 3"},
        {Fault::ReleaseAtWrongIrql, "KeReleaseSpinLock at IRQL 0"},
        {Fault::LockAcrossCallDriver, "IofCallDriver called while holding spin lock"},
        {Fault::LockAcrossCancel, "IoCancelIrp called while holding spin lock"},
        {Fault::LockAcrossWait, "KeWaitForSingleObject called while holding spin lock"},
        {Fault::NestedLocks, "nested spin locks"},
    };
    // Each case must leave the thread at PASSIVE_LEVEL, so the next case starts from the same
    // IRQL. SCOPED_TRACE names the case in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.violation);
        Send(c.fault);
        ExpectViolation(c.violation);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

TEST_F(RulesTest, RequestRules) {
    struct Case {
        Fault fault;
        const char* violation;
    } cases[] = {
        {Fault::CompleteTwice, "completed again after its completion freed it"},
        {Fault::CompleteWithCancelRoutine, "completed with its cancel routine still set"},
        {Fault::CompleteWithPending, "completed with STATUS_PENDING"},
        {Fault::PendingWithoutMark, "returned STATUS_PENDING without IoMarkIrpPending"},
        {Fault::MarkedButNotPending, "marked pending but its dispatch returned 0x00000000"},
        {Fault::TouchAfterCompletion, "touched after its completion freed it"},
        {Fault::InformationTooLarge, "Information 100, larger than its 4-byte output buffer"},
    };
    // The same handle carries every case in turn, and SCOPED_TRACE tags failures with the expected
    // text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.violation);
        Send(c.fault);
        ExpectViolation(c.violation);
    }
}

TEST_F(RulesTest, InformationBeyondTheBufferIsNotCopiedBeyondIt) {
    user::IoResult r = Send(Fault::InformationTooLarge);
    EXPECT_EQ(r.bytesReturned, 4u);  // clamped, and the address sanitizer saw no overrun
    ExpectViolation("larger than its 4-byte output buffer");
}

TEST_F(RulesTest, PoolRules) {
    Send(Fault::DoubleFree);
    ExpectViolation("freed twice");
    Send(Fault::ForeignFree);
    ExpectViolation("is not a pool block the platform handed out");
}

// A second free is told from a foreign pointer while the block is among the most recent 1024 pool frees,
// counted over every block whatever its address, and no longer once it has left them.
TEST_F(RulesTest, SecondFreeIsKnownOverTheMostRecentFrees) {
    // The number of recent frees the verifier remembers, as the two violation texts below require.
    constexpr size_t kKept = 1024;
    std::vector<PVOID> blocks(kKept + 1);
    // All 1025 blocks are allocated before any free, so no freed address can be handed out again
    // during the test.
    for (PVOID& block : blocks) block = ExAllocatePoolWithTag(NonPagedPool, 16, 0x74736554 /* Test */);
    for (size_t i = 0; i < kKept; ++i) ExFreePool(blocks[i]);  // nothing allocated meanwhile: no address reused
    // blocks[0] is the oldest of the 1024 remembered frees and is still inside the window.
    ExFreePool(blocks[0]);
    ExpectViolation("freed twice");
    // This 1025th distinct free pushes blocks[0] out of the window. The test expects the rejected
    // second free not to have re-entered it, so a third free reads as a foreign pointer.
    ExFreePool(blocks[kKept]);
    ExFreePool(blocks[0]);
    ExpectViolation("is not a pool block the platform handed out");
}

TEST_F(RulesTest, DriverAllocatedIrpFreedWhileInFlight) {
    // The holder pends every request and never completes it, so the IRP stays in flight until the
    // test completes it by hand.
    PDEVICE_OBJECT holder = test::CreateDevice(test::LoadDriver(+[](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        return STATUS_PENDING;  // kept; completed by the test below
    }));
    PIRP irp = IoAllocateIrp(1, FALSE);
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops the climb at the top location, so a later
    // completion leaves the IRP allocated for the test to free.
    IoSetCompletionRoutine(
        irp, +[](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
        TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(holder, irp), STATUS_PENDING);
    // Freeing while the holder still owns the IRP is reported. The IRP must remain usable, because
    // the next step completes it.
    IoFreeIrp(irp);
    ExpectViolation("freed while in flight");
    test::Complete(irp, STATUS_SUCCESS);
    // After completion the first free is legal; the second one is the double free.
    IoFreeIrp(irp);
    IoFreeIrp(irp);
    ExpectViolation("freed twice");
}

TEST_F(RulesTest, DriverAllocatedIrpMustStopTheClimbAtTheTop) {
    // One location and no completion routine: once lower completes it, nothing stops the climb
    // above the top.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoCallDriver(lower, irp);  // no routine of its own: the completion runs into the I/O manager
    ExpectViolation("completed past its top location");
    IoFreeIrp(irp);
}

// Drivers that leak, caught at unload and at device removal.
PVOID leakedBlock;

NTSTATUS LeakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // The driver never frees this block; the test keeps the pointer so it can free it after the
    // report.
    leakedBlock = ExAllocatePoolWithTag(NonPagedPool, 24, 0x6B61654C /* Leak */);
    driver->DriverUnload = +[](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

NTSTATUS ObjectLeakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Neither pointer is kept or freed, so only the verifier's lists can find these objects again.
    IoAllocateIrp(2, FALSE);
    IoAllocateMdl(driver, 8, FALSE, FALSE, nullptr);
    return STATUS_SUCCESS;
}

TEST_F(RulesTest, PoolLeakAtUnloadIsReportedWithItsSite) {
    PDRIVER_OBJECT driver;
    ASSERT_EQ(pnp::LoadDriver(LeakyEntry, u"Leaky", &driver), STATUS_SUCCESS);
    auto blocks = verifier::Outstanding(verifier::Kind::Pool);
    ASSERT_EQ(blocks.size(), 1u);
    // site is the recorded allocation site; the bounds assume LeakyEntry's code spans less than
    // 0x1000 bytes.
    auto site = reinterpret_cast<uintptr_t>(blocks[0].site);
    auto entry = reinterpret_cast<uintptr_t>(&LeakyEntry);
    EXPECT_GT(site, entry);
    EXPECT_LT(site, entry + 0x1000);  // a return address inside LeakyEntry
    pnp::UnloadDriver(driver);
    // The first report must also name the block's tag in quotes.
    EXPECT_NE(verifier::FirstViolation().find("tag 'Leak'"), std::string::npos);
    ExpectViolation("leak at unload: pool block");
    // The report leaves the block allocated, so the test frees it itself.
    ExFreePool(leakedBlock);
}

TEST_F(RulesTest, IrpAndMdlLeaksAtUnload) {
    PDRIVER_OBJECT driver;
    ASSERT_EQ(pnp::LoadDriver(ObjectLeakyEntry, u"LeakyObjects", &driver), STATUS_SUCCESS);
    // Both lists are read before unloading, to keep the addresses needed to free the objects
    // afterwards.
    auto irps = verifier::Outstanding(verifier::Kind::Irp);
    auto mdls = verifier::Outstanding(verifier::Kind::Mdl);
    pnp::UnloadDriver(driver);
    // Exactly two violations are expected for the IRP and MDL left behind.
    EXPECT_EQ(verifier::ViolationCount(), 2);
    ExpectViolation("leak at unload: IRP");
    ASSERT_EQ(irps.size(), 1u);
    ASSERT_EQ(mdls.size(), 1u);
    // Outstanding gives const addresses, hence the const_cast before each object is freed.
    IoFreeIrp(static_cast<PIRP>(const_cast<void*>(irps[0].address)));
    IoFreeMdl(static_cast<PMDL>(const_cast<void*>(mdls[0].address)));
}

NTSTATUS PerDeviceAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo;
    // The extension holds two pointers: the device below, and the per-device block.
    NTSTATUS status = IoCreateDevice(driver, 2 * sizeof(PVOID), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = static_cast<PVOID*>(fdo->DeviceExtension);
    ext[0] = IoAttachDeviceToDeviceStack(fdo, pdo);
    ext[1] = ExAllocatePoolWithTag(NonPagedPool, 32, 0x76654450 /* PDev */);  // never freed: the fault
    leakedBlock = ext[1];
    // Clearing DO_DEVICE_INITIALIZING lets requests reach the new device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Passes every PnP request down unchanged. On removal it detaches and deletes its device but never
// frees the block in ext[1], which is the leak reported at removal.
NTSTATUS ForgetfulPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* ext = static_cast<PVOID*>(fdo->DeviceExtension);
    // next is read from the extension first, since the extension goes away with IoDeleteDevice.
    auto next = static_cast<PDEVICE_OBJECT>(ext[0]);
    // Decided before the call, because the request may be completed and freed once IoCallDriver
    // returns.
    bool remove = IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(next, irp);
    if (remove) {
        // Detach and delete happen only after removal has been passed down, so the lower device
        // receives it while still attached.
        IoDetachDevice(next);
        IoDeleteDevice(fdo);
    }
    return status;
}

NTSTATUS PerDeviceEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = ForgetfulPnp;
    driver->DriverExtension->AddDevice = PerDeviceAddDevice;
    return STATUS_SUCCESS;
}

TEST_F(RulesTest, PoolLeakAtDeviceRemoval) {
    PDRIVER_OBJECT driver;
    ASSERT_EQ(pnp::LoadDriver(PerDeviceEntry, u"Forgetful", &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo;
    // Plugging runs AddDevice, which allocates the block; nothing is reported at that point.
    ASSERT_EQ(pnp::PlugDevice(driver, &pdo), STATUS_SUCCESS);
    ExpectNoViolation();
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // The removal report names the block's tag.
    EXPECT_NE(verifier::FirstViolation().find("'PDev'"), std::string::npos);
    ExpectViolation("leak at device removal: pool block");
    pnp::ReleasePdo(pdo);
    pnp::UnloadDriver(driver);
    ExpectNoViolation();  // reported once, not again at unload
    // The leaked block is still allocated after the report, so the test frees it.
    ExFreePool(leakedBlock);
}

}  // namespace

namespace {

// Requests a mini-driver allocated itself, sent straight to a device whose dispatch routine each test picks.
PDRIVER_DISPATCH probeDispatch;
// Set by the dispatch routines that keep a request, so the test can complete it afterwards;
// cleared in every SetUp.
PIRP probeHeld;

// The driver is loaded with this trampoline, and each test changes its behavior by assigning
// probeDispatch before sending.
NTSTATUS ProbeDispatch(PDEVICE_OBJECT device, PIRP irp) { return probeDispatch(device, irp); }

// Stops the climb, so the IRP stays with its allocator to be released with IoFreeIrp.
NTSTATUS KeepAtTop(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Marks and records the request, then leaves it in flight for the test.
NTSTATUS HoldIt(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    probeHeld = irp;
    return STATUS_PENDING;
}

class ProbeTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Each test starts from a dispatch that completes successfully and with no held request.
        probeDispatch = test::CompleteSuccess;
        probeHeld = nullptr;
        device_ = test::CreateDevice(test::LoadDriver(ProbeDispatch));
    }
    // An IRP whose own routine at the top keeps it.
    PIRP NewIrp(PIO_COMPLETION_ROUTINE routine = KeepAtTop, PVOID context = nullptr) {
        // One location per driver in the device's stack. On a fresh IRP, IoSetCompletionRoutine
        // fills the location the first driver receives.
        PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
        IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
        return irp;
    }
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(ProbeTest, CompletingAnIdleRequest) {
    PIRP irp = NewIrp();
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // never sent
    ExpectViolation("completed twice (it is not in flight)");
    IoFreeIrp(irp);
}

TEST_F(ProbeTest, CompletionRoutineThatFreesTheRequestWithoutStoppingTheClimb) {
    // The routine frees its own IRP yet returns STATUS_SUCCESS, so the climb would go on over
    // freed memory.
    PIRP irp = NewIrp(+[](PDEVICE_OBJECT, PIRP self, PVOID) -> NTSTATUS {
        IoFreeIrp(self);
        return STATUS_SUCCESS;
    });
    IoCallDriver(device_, irp);
    ExpectViolation("a completion routine completed or freed it and returned 0x00000000");
}

TEST_F(ProbeTest, CompletionRoutineThatCompletesItsOwnRequestAgain) {
    PIRP irp = NewIrp(+[](PDEVICE_OBJECT, PIRP self, PVOID) -> NTSTATUS {
        IoCompleteRequest(self, IO_NO_INCREMENT);  // nothing is left above it
        return STATUS_MORE_PROCESSING_REQUIRED;
    });
    IoCallDriver(device_, irp);
    ExpectViolation("completed twice (its completion already climbed past every location)");
    // STATUS_MORE_PROCESSING_REQUIRED kept the IRP from being freed, so the test frees it.
    IoFreeIrp(irp);
}

// The allocator keeps the top location; the routine of the location below it runs in the completing thread
// while the lower driver completes the request a second time.
TEST_F(ProbeTest, SecondCompletionWhileTheFirstStillClimbs) {
    struct Handshake {
        KEVENT entered, go;
    } handshake;
    KeInitializeEvent(&handshake.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&handshake.go, NotificationEvent, FALSE);
    probeDispatch = HoldIt;
    // One extra location: the top one stays with the allocator and holds KeepAtTop, and the one
    // below it gets the handshake routine.
    PIRP irp = IoAllocateIrp(device_->StackSize + 1, FALSE);
    IoSetCompletionRoutine(irp, KeepAtTop, nullptr, TRUE, TRUE, TRUE);
    // Advancing makes the top location current, as if the allocator had been called, so the next
    // IoSetCompletionRoutine fills the location below it.
    IoSetNextIrpStackLocation(irp);
    // The top location records device_ as its device.
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device_;
    IoSetCompletionRoutine(
        irp,
        +[](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            auto* h = static_cast<Handshake*>(context);
            KeSetEvent(&h->entered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&h->go, Executive, KernelMode, FALSE, nullptr);
            // Stops the climb here, at the middle location.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &handshake, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
    // The first completion runs on another thread, which leaves the main thread free to complete
    // the request again while that thread is blocked in the routine.
    std::thread completer([irp] { test::Complete(irp, STATUS_SUCCESS); });
    // Waiting for entered ensures the second completion lands mid-climb.
    KeWaitForSingleObject(&handshake.entered, Executive, KernelMode, FALSE, nullptr);
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // the lower driver again, while the first climb is under way
    ExpectViolation("completed twice (its completion is still climbing)");
    KeSetEvent(&handshake.go, IO_NO_INCREMENT, FALSE);
    completer.join();
    test::Complete(irp, STATUS_SUCCESS);  // the middle location's owner finishes the climb
    IoFreeIrp(irp);
}

TEST_F(ProbeTest, IoManagersRequestCompletedAgainBeforeItsApcRan) {
    probeDispatch = HoldIt;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device_, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    ASSERT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
    kernel::BusThread bus;
    // Both completions run back to back in one work item on the bus thread, before the issuer's
    // APC can run.
    bus.Post([irp] {
        test::Complete(irp, STATUS_SUCCESS);
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // the issuer has not run the I/O manager's APC yet
    });
    bus.Drain();
    ExpectViolation("completed twice (its completion already climbed past every location)");
    // The first completion still reaches the issuer: the event is signalled and the wait succeeds.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

// The issuer's own routine stops the climb of a request the I/O manager built, past its top location; the
// issuer then hands it back by completing it once more, and the I/O manager finishes and frees it. A
// second hand-back completes it twice.
TEST_F(ProbeTest, IoManagersRequestStoppedAtItsTopIsHandedBackOnce) {
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "handed back twice" : "handed back once");
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        iosb.Status = STATUS_ALERTED;  // no one completes with it
        PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device_, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        // The issuer's routine at the top stops the climb before the I/O manager's own completion
        // work.
        IoSetCompletionRoutine(irp, KeepAtTop, nullptr, TRUE, TRUE, TRUE);
        // The dispatch completes the request at once, so IoCallDriver returns STATUS_SUCCESS even
        // though the request is not finished.
        ASSERT_EQ(IoCallDriver(device_, irp), STATUS_SUCCESS);
        // Stopped: the I/O manager has not finished it.
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_EQ(iosb.Status, STATUS_ALERTED);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
        // Handing it back is not a violation, and it finishes the request: the event is set, iosb
        // is filled and no IRP remains outstanding.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        ExpectNoViolation();
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(verifier::OutstandingCount(verifier::Kind::Irp), 0u);
        if (twice) {
            // A second hand-back reaches an IRP that is already freed.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            ExpectViolation("completed again after its completion freed it");
        }
    }
}

TEST_F(ProbeTest, DispatchThatNeitherCompletesNorPends) {
    probeDispatch = +[](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        // Keeps a pointer to the request without completing it or marking it pending.
        probeHeld = irp;
        return STATUS_SUCCESS;
    };
    PIRP irp = NewIrp();
    IoCallDriver(device_, irp);
    ExpectViolation("without completing it or returning STATUS_PENDING");
    // This completion climbs to KeepAtTop, which leaves the IRP for IoFreeIrp.
    test::Complete(probeHeld, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

TEST_F(ProbeTest, DispatchThatReturnsAtAnotherIrql) {
    probeDispatch = +[](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        KeLowerIrql(PASSIVE_LEVEL);
        return test::Complete(irp, STATUS_SUCCESS);
    };
    PIRP irp = NewIrp();
    KIRQL old;
    // The call is entered at DISPATCH_LEVEL, so the dispatch's drop to PASSIVE_LEVEL shows as a
    // mismatch of 0 against 2.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCallDriver(device_, irp);
    ExpectViolation("returned at IRQL 0, entered at 2");
    IoFreeIrp(irp);
}

TEST_F(ProbeTest, CancelRoutineThatKeepsTheCancelLock) {
    probeDispatch = +[](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        // The cancel routine completes the request but never releases the cancel spin lock it is
        // entered with.
        IoSetCancelRoutine(irp, +[](PDEVICE_OBJECT, PIRP cancelled) { test::Complete(cancelled, STATUS_CANCELLED); });
        return STATUS_PENDING;
    };
    PIRP irp = NewIrp();
    ASSERT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
    // Returns TRUE because a cancel routine was set and called.
    EXPECT_TRUE(IoCancelIrp(irp));
    ExpectViolation("returned without releasing the cancel spin lock");
    // After the report, the IRQL is back at PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

TEST_F(ProbeTest, BuildingARequestAbovePassiveLevel) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    KIRQL old;
    // APC_LEVEL is IRQL 1, the number in the report.
    KeRaiseIrql(APC_LEVEL, &old);
    PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device_, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    KeLowerIrql(old);
    ExpectViolation("IoBuildDeviceIoControlRequest at IRQL 1");
    // The report does not stop the build: the request is still returned and runs to completion.
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device_, irp), STATUS_SUCCESS);
}

// Each routine given a request its completion freed reports it without reading the freed memory (the address
// sanitizer would stop the test).
TEST_F(ProbeTest, RoutinesGivenAFreedRequestReportIt) {
    // Freed at once and never sent, then handed to each routine in turn.
    PIRP irp = NewIrp();
    IoFreeIrp(irp);
    struct Case {
        const char* routine;
        void (*call)(PDEVICE_OBJECT, PIRP);
        const char* violation;
    } cases[] = {
        {"IofCallDriver", +[](PDEVICE_OBJECT d, PIRP i) { IoCallDriver(d, i); }, "IofCallDriver: IRP"},
        {"IofCompleteRequest", +[](PDEVICE_OBJECT, PIRP i) { IoCompleteRequest(i, IO_NO_INCREMENT); },
         "completed again after its completion freed it"},
        {"IoCancelIrp", +[](PDEVICE_OBJECT, PIRP i) { IoCancelIrp(i); }, "IoCancelIrp: IRP"},
        {"IoInitializeIrp", +[](PDEVICE_OBJECT, PIRP i) { IoInitializeIrp(i, IoSizeOfIrp(1), 1); }, "while it is freed"},
        {"IoReuseIrp", +[](PDEVICE_OBJECT, PIRP i) { IoReuseIrp(i, STATUS_SUCCESS); }, "while it is freed"},
        {"IoFreeIrp", +[](PDEVICE_OBJECT, PIRP i) { IoFreeIrp(i); }, "freed twice"},
        {"IoGetCurrentIrpStackLocation",
         +[](PDEVICE_OBJECT, PIRP i) { EXPECT_EQ(IoGetCurrentIrpStackLocation(i), nullptr); },
         "touched after its completion freed it"},
    };
    // Every call gets the same freed pointer, and each must report it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        c.call(device_, irp);
        ExpectViolation(c.violation);
    }
}

TEST_F(ProbeTest, InitializingMoreThanWasAllocated) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoInitializeIrp(irp, IoSizeOfIrp(3), 3);  // would write past the allocation
    // 424 is the byte count the report gives for IoSizeOfIrp(3), measured against an allocation
    // sized for one location.
    ExpectViolation("IoInitializeIrp: 424 bytes, but IRP");
    IoFreeIrp(irp);
}

TEST_F(ProbeTest, MdlRules) {
    static UCHAR buffer[2 * PAGE_SIZE];
    // Two pages of static memory, so the MDL spans both.
    PMDL mapped = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mapped, KernelMode, IoWriteAccess);
    MmMapLockedPages(mapped, KernelMode);
    // The MDL is locked and mapped, then freed without being unmapped or unlocked.
    IoFreeMdl(mapped);
    ExpectViolation("freed while still mapped");

    PMDL unlocked = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    // Mapping an MDL that was never probed and locked is reported, yet the mapping is still
    // returned, and the test undoes it.
    PVOID address = MmMapLockedPages(unlocked, KernelMode);
    ExpectViolation("describes pages that are not locked");
    MmUnmapLockedPages(address, unlocked);
    IoFreeMdl(unlocked);
}

TEST_F(ProbeTest, BusWorkReturningAtAnotherIrql) {
    kernel::BusThread bus;
    // The work item drops the IRQL the bus thread ran it at and then returns.
    bus.Post([] { KeLowerIrql(PASSIVE_LEVEL); });
    bus.Drain();
    ExpectViolation("bus work returned at IRQL 0");
}

TEST_F(ProbeTest, IrqlRules) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
    // IRQL 3 is above DISPATCH_LEVEL, so the allocation is reported; the block is still returned
    // and is freed below.
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, 0x68676948 /* High */);
    KeLowerIrql(old);
    ExpectViolation("ExAllocatePool of non-paged pool at IRQL 3");
    ExFreePool(block);

    KeLowerIrql(DISPATCH_LEVEL);  // a "lowering" that raises
    ExpectViolation("KeLowerIrql: lowering from IRQL 0 to higher IRQL 2");
    // Back to PASSIVE_LEVEL, so the test ends at the IRQL it began with.
    KeLowerIrql(PASSIVE_LEVEL);
}

}  // namespace
