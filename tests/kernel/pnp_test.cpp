// Loading, device arrival on the platform's bus, and the sequences of plug-and-play and power requests the
// manager sends through a camera's life: start, stop, orderly and surprise removal, capabilities, power.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/pnp/pnp.h"
#include "platform/user/user.h"
#include "platform/verifier/verifier.h"
#include "tests/kernel/test_driver.h"
#include "tests/support/kernel_test.h"

namespace {

PDEVICE_OBJECT addedPdo;
PDEVICE_OBJECT addedFdo;
bool failEntry;
bool unloaded;

NTSTATUS Forward(PDEVICE_OBJECT device, PIRP irp) {
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    bool remove = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_PNP &&
                  IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (remove) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    addedPdo = pdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &addedFdo);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<PDEVICE_OBJECT*>(addedFdo->DeviceExtension) = IoAttachDeviceToDeviceStack(addedFdo, pdo);
    addedFdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) { unloaded = true; }

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    if (failEntry) return STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_GT(registryPath->Length, 0);
    for (PDRIVER_DISPATCH& f : driver->MajorFunction) f = Forward;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

class PnpTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        addedPdo = addedFdo = nullptr;
        failEntry = unloaded = false;
    }
};

TEST_F(PnpTest, FailedEntryLeavesNothingLoaded) {
    failEntry = true;
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_EQ(pnp::LoadDriver(Entry, u"Failing", &driver), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
}

TEST_F(PnpTest, PlugCallsAddDeviceWithANewPdoAndTheStackAnswersPnpAndPower) {
    PDRIVER_OBJECT driver;
    ASSERT_EQ(pnp::LoadDriver(Entry, u"Stacked", &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo;
    ASSERT_EQ(pnp::PlugDevice(driver, &pdo), STATUS_SUCCESS);
    EXPECT_EQ(addedPdo, pdo);
    EXPECT_FALSE(pdo->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(pnp::TopOfStack(pdo), addedFdo);

    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_QUERY_ID), STATUS_NOT_SUPPORTED);  // the bus leaves it alone
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(pnp::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, d3), STATUS_SUCCESS);

    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(pnp::TopOfStack(pdo), pdo);
    pnp::ReleasePdo(pdo);
    pnp::UnloadDriver(driver);
    EXPECT_TRUE(unloaded);
}

// ---- the manager's sequences, seen by a driver that records every plug-and-play request reaching it

struct Recorder {
    std::vector<UCHAR> minors;      // plug-and-play minor codes, in arrival order
    bool allStartedNotSupported;    // every one arrived with IoStatus.Status STATUS_NOT_SUPPORTED
    UCHAR refuse;                   // this minor code is failed with refusal instead of passed down
    NTSTATUS refusal;
    DEVICE_CAPABILITIES capabilities;  // as the capabilities query arrived
    std::atomic<int> inside;        // plug-and-play requests in the driver at once
    bool overlapped;
    bool slow;                      // each request lingers a little, to give overlaps a chance
    NTSTATUS openDuringRemove;      // what an open of the device got while IRP_MN_REMOVE_DEVICE was inside
} rec;

struct Extension {
    PDEVICE_OBJECT lower;
};

UNICODE_STRING Text(const char16_t* text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

NTSTATUS RecordingDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_CLEANUP ||
        stack->MajorFunction == IRP_MJ_CLOSE)
        return test::Complete(irp, STATUS_SUCCESS);
    PDEVICE_OBJECT lower = static_cast<Extension*>(device->DeviceExtension)->lower;
    if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower, irp);
    }
    if (stack->MajorFunction != IRP_MJ_PNP) return test::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);

    if (rec.inside.fetch_add(1) != 0) rec.overlapped = true;
    if (rec.slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
    UCHAR minor = stack->MinorFunction;
    rec.minors.push_back(minor);
    if (irp->IoStatus.Status != STATUS_NOT_SUPPORTED) rec.allStartedNotSupported = false;
    if (minor == IRP_MN_QUERY_CAPABILITIES) rec.capabilities = *stack->Parameters.DeviceCapabilities.Capabilities;
    if (minor == IRP_MN_REMOVE_DEVICE) rec.openDuringRemove = user::CreateFile("\\\\.\\PnpCam").status;
    if (minor == rec.refuse) {
        rec.inside.fetch_sub(1);
        return test::Complete(irp, rec.refusal);
    }
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    rec.inside.fetch_sub(1);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        UNICODE_STRING link = Text(u"\\DosDevices\\PnpCam");
        IoDeleteSymbolicLink(&link);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS RecordingAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING name = Text(u"\\Device\\PnpCam0");
    UNICODE_STRING link = Text(u"\\DosDevices\\PnpCam");
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    IoCreateSymbolicLink(&link, &name);
    static_cast<Extension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS RecordingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& f : driver->MajorFunction) f = RecordingDispatch;
    driver->DriverExtension->AddDevice = RecordingAddDevice;
    return STATUS_SUCCESS;
}

class PnpSequenceTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        rec.minors.clear();
        rec.allStartedNotSupported = true;
        rec.refuse = 0xFF;
        rec.refusal = STATUS_SUCCESS;
        rec.capabilities = {};
        rec.inside = 0;
        rec.overlapped = false;
        rec.slow = false;
        rec.openDuringRemove = STATUS_SUCCESS;
        ASSERT_EQ(pnp::LoadDriver(RecordingEntry, u"Recording", &driver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_TRUE(rec.allStartedNotSupported);
        if (pdo_ && pnp::Exists(pdo_)) pnp::RemoveDevice(pdo_);
        pnp::UnloadDriver(driver_);
        KernelTest::TearDown();
    }
    void Plug() {
        ASSERT_EQ(pnp::PlugCamera(driver_, camera::DefaultModel(), {}, &pdo_), STATUS_SUCCESS);
        rec.minors.clear();
    }
    // Minor codes received since the last call.
    std::vector<UCHAR> Minors() {
        std::vector<UCHAR> minors;
        minors.swap(rec.minors);
        return minors;
    }
    using Codes = std::vector<UCHAR>;

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(PnpSequenceTest, PlugStartsAfterAddDeviceAndAFailedStartIsRemovedAtOnce) {
    ASSERT_EQ(pnp::PlugCamera(driver_, camera::DefaultModel(), {}, &pdo_), STATUS_SUCCESS);
    EXPECT_EQ(Minors(), Codes{IRP_MN_START_DEVICE});
    EXPECT_TRUE(pnp::Exists(pdo_));
    EXPECT_EQ(pnp::TopOfStack(pdo_), driver_->DeviceObject);
    ASSERT_EQ(pnp::RemoveDevice(pdo_), STATUS_SUCCESS);

    rec.refuse = IRP_MN_START_DEVICE;
    rec.refusal = STATUS_DEVICE_DATA_ERROR;
    PDEVICE_OBJECT failed = reinterpret_cast<PDEVICE_OBJECT>(1);
    Minors();
    EXPECT_EQ(pnp::PlugCamera(driver_, camera::DefaultModel(), {}, &failed), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(Minors(), (Codes{IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(driver_->DeviceObject, nullptr);
}

TEST_F(PnpSequenceTest, AFailedAddDeviceLeavesThePdoUnstartedUntilReleased) {
    verifier::ArmFault(verifier::Fault::Pool, 0);  // the driver's IoCreateDevice
    EXPECT_EQ(pnp::PlugCamera(driver_, camera::DefaultModel(), {}, &pdo_), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_NE(pdo_, nullptr);
    EXPECT_TRUE(Minors().empty());
    EXPECT_TRUE(pnp::Exists(pdo_));
    EXPECT_EQ(pnp::TopOfStack(pdo_), pdo_);
    pnp::ReleasePdo(pdo_);
    EXPECT_FALSE(pnp::Exists(pdo_));
}

TEST_F(PnpSequenceTest, StopQueriesFirstAndARefusedQueryIsCancelled) {
    Plug();
    EXPECT_EQ(pnp::StopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(Minors(), (Codes{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE}));
    EXPECT_EQ(pnp::StartDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(Minors(), Codes{IRP_MN_START_DEVICE});

    rec.refuse = IRP_MN_QUERY_STOP_DEVICE;
    rec.refusal = STATUS_DEVICE_BUSY;
    EXPECT_EQ(pnp::StopDevice(pdo_), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Minors(), (Codes{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}));
}

TEST_F(PnpSequenceTest, OrderlyRemovalQueriesFirstAndARefusalKeepsTheDevice) {
    Plug();
    rec.refuse = IRP_MN_QUERY_REMOVE_DEVICE;
    rec.refusal = STATUS_DEVICE_BUSY;
    EXPECT_EQ(pnp::RemoveDevice(pdo_), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Minors(), (Codes{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}));
    EXPECT_TRUE(pnp::Exists(pdo_));
    EXPECT_TRUE(usb::Present(pdo_));

    rec.refuse = 0xFF;
    EXPECT_EQ(pnp::RemoveDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(Minors(), (Codes{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(rec.openDuringRemove, STATUS_DELETE_PENDING);  // no new handle on a stack being taken apart
    EXPECT_FALSE(pnp::Exists(pdo_));
    EXPECT_EQ(driver_->DeviceObject, nullptr);
}

TEST_F(PnpSequenceTest, OrderlyRemovalDoesNotWaitForOpenHandles) {
    Plug();
    auto opened = user::CreateFile("\\\\.\\PnpCam");
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(pnp::RemoveDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(Minors(), (Codes{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_FALSE(pnp::Exists(pdo_));
    EXPECT_EQ(user::DeviceIoControl(opened.handle, 0, nullptr, 0, nullptr, 0).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(user::CloseHandle(opened.handle), STATUS_SUCCESS);
    EXPECT_TRUE(Minors().empty());
}

TEST_F(PnpSequenceTest, SurpriseRemovalWithoutHandlesRemovesAtOnce) {
    Plug();
    pnp::SurpriseRemove(pdo_);
    EXPECT_EQ(Minors(), (Codes{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    EXPECT_FALSE(pnp::Exists(pdo_));
    EXPECT_EQ(driver_->DeviceObject, nullptr);
}

TEST_F(PnpSequenceTest, SurpriseRemovalSendsRemoveWhenTheLastHandleCloses) {
    Plug();
    auto first = user::CreateFile("\\\\.\\PnpCam");
    auto second = user::CreateFile("\\\\.\\PnpCam");
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    pnp::SurpriseRemove(pdo_);
    EXPECT_EQ(Minors(), Codes{IRP_MN_SURPRISE_REMOVAL});
    EXPECT_TRUE(pnp::Exists(pdo_));
    EXPECT_FALSE(usb::Present(pdo_));  // off the bus at once, whatever the handles

    EXPECT_EQ(user::CloseHandle(first.handle), STATUS_SUCCESS);
    EXPECT_TRUE(Minors().empty());
    EXPECT_TRUE(pnp::Exists(pdo_));
    // The last close, here from another thread, sends the removal in that thread before it returns.
    std::thread closer([&] { EXPECT_EQ(user::CloseHandle(second.handle), STATUS_SUCCESS); });
    closer.join();
    EXPECT_EQ(Minors(), Codes{IRP_MN_REMOVE_DEVICE});
    EXPECT_EQ(rec.openDuringRemove, STATUS_DELETE_PENDING);
    EXPECT_FALSE(pnp::Exists(pdo_));
    EXPECT_EQ(driver_->DeviceObject, nullptr);
}

TEST_F(PnpSequenceTest, CapabilitiesAndPowerGoThroughTheStackToThePdo) {
    Plug();
    DEVICE_CAPABILITIES capabilities;
    EXPECT_EQ(pnp::QueryCapabilities(pdo_, 1, &capabilities), STATUS_SUCCESS);
    EXPECT_EQ(Minors(), Codes{IRP_MN_QUERY_CAPABILITIES});
    EXPECT_EQ(rec.capabilities.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(rec.capabilities.Version, 1);
    EXPECT_EQ(rec.capabilities.Address, 0xFFFFFFFFu);
    EXPECT_EQ(rec.capabilities.UINumber, 0xFFFFFFFFu);
    EXPECT_EQ(rec.capabilities.DeviceState[PowerSystemWorking], PowerDeviceUnspecified);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);  // filled by the bus

    EXPECT_EQ(usb::PowerState(pdo_), PowerDeviceD0);
    EXPECT_EQ(pnp::SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(usb::PowerState(pdo_), PowerDeviceD3);
    EXPECT_EQ(pnp::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(usb::PowerState(pdo_), PowerDeviceD0);
}

TEST_F(PnpSequenceTest, OneRequestAtATimeReachesAStack) {
    Plug();
    rec.slow = true;
    auto cycle = [&] {
        for (int i = 0; i < 10; ++i) {
            pnp::StopDevice(pdo_);
            pnp::StartDevice(pdo_);
        }
    };
    std::thread other(cycle);
    cycle();
    other.join();
    EXPECT_FALSE(rec.overlapped);
    EXPECT_EQ(Minors().size(), 60u);
}

}  // namespace
