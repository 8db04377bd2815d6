// Removal, surprise removal, the closed gate for plug-and-play requests, capabilities, power, and many
// cameras coming and going. Each runs with the bus completing inline and from its own thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "driver/control/standard_requests.h"
#include "driver/core/usb_submit.h"
#include "driver/lumora_ioctl.h"
#include "tests/support/driver_test.h"

namespace {

class RemovalTest : public CompletionModeTest {};

size_t CountOf(const std::vector<usb::SubmittedUrb>& urbs, USHORT function) {
    return static_cast<size_t>(
        std::count_if(urbs.begin(), urbs.end(), [&](const usb::SubmittedUrb& urb) { return urb.function == function; }));
}

TEST_P(RemovalTest, RemovalWithNothingInsideAbortsEveryPipeAndTakesTheDeviceApart) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    Remove(pdo);

    EXPECT_FALSE(pnp::Exists(pdo));
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    EXPECT_EQ(user::CreateFile(PathOf(0)).status, STATUS_OBJECT_NAME_NOT_FOUND);
}

// The aborts themselves, seen on the bus before the PDO goes: one per pipe, and the pipe-request length
// follows the stack's interface version.
TEST_P(RemovalTest, TheAbortsFollowTheStacksInterfaceVersion) {
    for (ULONG version : {0x100u, 0x101u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "USBDI 0x" << version);
        usb::SetUsbdiVersion(version);
        PDEVICE_OBJECT device = PlugCamera();
        ASSERT_NE(device, nullptr);
        PUSBD_INTERFACE_INFORMATION pipeTable = ExtensionOf(device)->InterfaceInfo;
        for (ULONG i = 0; i < pipeTable->NumberOfPipes; ++i) {
            EXPECT_EQ(AbortPipe(device, (&pipeTable->Pipes[0] + i)->PipeHandle), STATUS_SUCCESS);
        }
        std::vector<usb::SubmittedUrb> urbs = UrbsAt(PdoOf(device));
        ASSERT_EQ(CountOf(urbs, URB_FUNCTION_ABORT_PIPE), 4u);
        EXPECT_EQ(urbs.back().headerLength, version < 0x101 ? 36 : 40);
        EXPECT_EQ(urbs.back().endpoint, camera::IsoInEndpoint);
        Remove(PdoOf(device));
    }
    usb::SetUsbdiVersion(0x600);
}

// A request inside the driver waits on the bus: removal's abort brings it back, it leaves the gate, and
// only then is the record released (ASan would see a late touch of it).
TEST_P(RemovalTest, RemovalAbortsARequestWaitingOnTheBusAndWaitsForIt) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    PUSBD_PIPE_INFORMATION imagePipe = &ExtensionOf(device)->InterfaceInfo->Pipes[0] + 2;

    static UCHAR buffer[512];
    URB urb = {};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           imagePipe->PipeHandle, buffer, nullptr, sizeof(buffer),
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread reader([&] {
        ASSERT_TRUE(IoIncrement(device));
        result = SubmitUrbSync(device, &urb);
        IoDecrement(device);
    });
    // No trigger was sent: the read waits on the bus until something ends it.
    for (int i = 0; i < 5000 && usb::PendingCount(pdo) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(usb::PendingCount(pdo), 1u);
    EXPECT_EQ(result.load(), STATUS_PENDING);

    Remove(pdo);
    reader.join();
    EXPECT_EQ(result.load(), STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_FALSE(pnp::Exists(pdo));
}

// A request held on the bus stays inside the driver at a known point while the camera is removed. On every
// run: the gate is closed when removal sends its first abort, a request after that is refused without
// being counted, the removal then waits for the held request with the device object still there, and it
// takes the device apart only once that request has come back.
TEST_P(RemovalTest, RemovalClosesTheGateFirstAndWaitsForARequestHeldInside) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    ASSERT_NE(handle, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    DeviceExtension* extension = ExtensionOf(device);
    auto descriptor = [handle] {
        UCHAR bytes[18];
        return user::DeviceIoControl(handle, IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, nullptr, 0, bytes, sizeof(bytes));
    };

    const int request = usb::Hold(pdo, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0);
    user::IoResult held = {};
    std::thread application([&] { held = descriptor(); });
    ASSERT_TRUE(usb::WaitHeld(pdo, request));
    const int abort = usb::Hold(pdo, URB_FUNCTION_ABORT_PIPE, usb::kAnyEndpoint);
    std::atomic<bool> removed{false};
    std::thread removal([&] {
        Remove(pdo);
        removed = true;
    });
    ASSERT_TRUE(usb::WaitHeld(pdo, abort));
    EXPECT_TRUE(ReadBooleanAcquire(&extension->RemovePending));
    const LONG inside = ReadNoFence(&extension->OutstandingIo);
    user::IoResult late = descriptor();
    EXPECT_EQ(late.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(late.bytesReturned, 0u);
    EXPECT_EQ(ReadNoFence(&extension->OutstandingIo), inside);
    usb::Release(pdo, abort);

    // Removal leaves the gate (its own admission and the initial count); the held request is all that
    // is left inside.
    for (int i = 0; i < 5000 && ReadNoFence(&extension->OutstandingIo) != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ReadNoFence(&extension->OutstandingIo), 1);
    // A removal that did not wait would take the device apart now; it is given ample time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed);
    EXPECT_EQ(driver_->DeviceObject, device);
    EXPECT_NE(extension->InterfaceInfo, nullptr);

    usb::Release(pdo, request);
    application.join();
    removal.join();
    EXPECT_EQ(held.status, STATUS_SUCCESS);
    EXPECT_EQ(held.bytesReturned, 18u);
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    EXPECT_FALSE(pnp::Exists(pdo));
}

// An application keeps asking while the camera is removed: every request completes, admitted ones with
// their answer and late ones refused, and the removal neither hangs nor frees the record under a request.
TEST_P(RemovalTest, RequestsRacingTheRemovalAreAnsweredOrRefused) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    ASSERT_NE(handle, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::thread application([&] {
        while (!stop) {
            UCHAR descriptor[18];
            user::IoResult result = user::DeviceIoControl(handle, IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, nullptr, 0,
                                                          descriptor, sizeof(descriptor));
            if (result.status == STATUS_SUCCESS) {
                ++answered;
            } else {
                EXPECT_EQ(result.status, STATUS_DELETE_PENDING);
                ++refused;
            }
        }
    });
    while (answered < 20) {
        std::this_thread::yield();
    }
    Remove(PdoOf(device));
    while (refused == 0) {
        std::this_thread::yield();
    }
    stop = true;
    application.join();
    EXPECT_EQ(driver_->DeviceObject, nullptr);
}

TEST_P(RemovalTest, PlugAndPlayRequestsAfterRemovalBeganAreRefusedAndNotPassedDown) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    DeviceExtension* extension = ExtensionOf(device);
    // Passed down, the bus leaves the status the manager preset.
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_NOT_SUPPORTED);

    extension->RemovePending = TRUE;
    for (UCHAR minor : {IRP_MN_QUERY_PNP_DEVICE_STATE, IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE,
                        IRP_MN_QUERY_CAPABILITIES}) {
        DEVICE_CAPABILITIES capabilities = {};
        capabilities.Size = sizeof(capabilities);
        capabilities.Version = 1;
        EXPECT_EQ(pnp::SendPnp(pdo, minor, &capabilities), STATUS_DELETE_PENDING) << "minor " << int(minor);
        EXPECT_EQ(capabilities.SurpriseRemovalOK, 0u);
        EXPECT_EQ(extension->OutstandingIo, 1);
    }
    EXPECT_EQ(UrbsAt(pdo).size(), 4u);
    extension->RemovePending = FALSE;
}

// Surprise removal changes nothing in the record and control requests are still admitted; the removal
// itself comes only once the last handle is closed.
TEST_P(RemovalTest, SurpriseRemovalWithAHandleOpenWaitsForItsClose) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    ASSERT_NE(handle, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    PUSBD_INTERFACE_INFORMATION pipeTable = ExtensionOf(device)->InterfaceInfo;

    pnp::SurpriseRemove(pdo);
    ASSERT_TRUE(pnp::Exists(pdo));
    EXPECT_TRUE(ExtensionOf(device)->Started);
    EXPECT_EQ(ExtensionOf(device)->InterfaceInfo, pipeTable);
    EXPECT_EQ(user::DeviceIoControl(handle, IOCTL_LUMORA_NO_OPERATION, nullptr, 0, nullptr, 0).status,
              STATUS_SUCCESS);
    UCHAR descriptor[18];
    user::IoResult read =
        user::DeviceIoControl(handle, IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, nullptr, 0, descriptor, sizeof(descriptor));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.bytesReturned, 0u);
    EXPECT_EQ(ExtensionOf(device)->LastUsbdStatus, USBD_STATUS_DEVICE_GONE);

    Close(handle);
    EXPECT_FALSE(pnp::Exists(pdo));
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    // The index is free for the next camera.
    EXPECT_EQ(IndexOf(PlugCamera()), 0u);
}

TEST_P(RemovalTest, SurpriseRemovalWithoutHandlesRemovesAtOnce) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    pnp::SurpriseRemove(pdo);
    EXPECT_FALSE(pnp::Exists(pdo));
    EXPECT_EQ(driver_->DeviceObject, nullptr);
}

// A camera that never finished configuring has no pipes to abort, and its link still goes.
TEST_P(RemovalTest, RemovalOfAnUnconfiguredCameraSendsNoAbort) {
    PDEVICE_OBJECT device = AddCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    // Sent by hand so the PDO, and what reached it, outlive the removal.
    EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(UrbsAt(pdo).empty());
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    EXPECT_EQ(user::CreateFile(PathOf(0)).status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_P(RemovalTest, CapabilitiesOfVersionOneAndUpDeclareSurpriseRemovalSafe) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    struct Case {
        USHORT version;
        NTSTATUS below;  // STATUS_SUCCESS: the bus answers as usual
        NTSTATUS status;
        ULONG surpriseRemovalOK;
    };
    const Case cases[] = {
        {1, STATUS_SUCCESS, STATUS_SUCCESS, 1},
        // Passed down untouched: the bus knows only version 1 and refuses it.
        {0, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, 0},
        {1, STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << std::hex << " below 0x" << c.below);
        if (c.below != STATUS_SUCCESS) {
            usb::FailPnp(pdo, IRP_MN_QUERY_CAPABILITIES, c.below);
        }
        DEVICE_CAPABILITIES capabilities = {};
        EXPECT_EQ(pnp::QueryCapabilities(pdo, c.version, &capabilities), c.status);
        EXPECT_EQ(capabilities.SurpriseRemovalOK, c.surpriseRemovalOK);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(capabilities.Removable, 1u);
            EXPECT_EQ(capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
        }
        EXPECT_EQ(ExtensionOf(device)->OutstandingIo, 1);
    }
}

TEST_P(RemovalTest, PowerRequestsReachTheBusOutsideTheGate) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    EXPECT_EQ(pnp::SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(usb::PowerState(pdo), PowerDeviceD3);
    // Power ignores the gate: even a closing one lets it through.
    ExtensionOf(device)->RemovePending = TRUE;
    EXPECT_EQ(pnp::SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(usb::PowerState(pdo), PowerDeviceD0);
    ExtensionOf(device)->RemovePending = FALSE;
    EXPECT_EQ(ExtensionOf(device)->OutstandingIo, 1);
}

// 32 cameras plugged, then removed and plugged again in a random (seeded) order: each new camera takes
// the lowest free index, and nothing is left behind at the end.
TEST_P(RemovalTest, ThirtyTwoCamerasComeAndGoInRandomOrderReusingIndexes) {
    std::vector<PDEVICE_OBJECT> byIndex(MaxInstances, nullptr);
    for (ULONG i = 0; i < MaxInstances; ++i) {
        PDEVICE_OBJECT device = PlugCamera();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(IndexOf(device), i);
        byIndex[i] = device;
    }
    std::mt19937 random(20261211);
    for (int round = 0; round < 3; ++round) {
        std::vector<ULONG> order(MaxInstances);
        for (ULONG i = 0; i < MaxInstances; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        std::set<ULONG> freed(order.begin(), order.begin() + 12);
        for (ULONG index : std::vector<ULONG>(order.begin(), order.begin() + 12)) {
            Remove(PdoOf(byIndex[index]));
            byIndex[index] = nullptr;
        }
        for (ULONG expected : freed) {
            PDEVICE_OBJECT device = PlugCamera();
            ASSERT_NE(device, nullptr);
            EXPECT_EQ(IndexOf(device), expected);
            byIndex[IndexOf(device)] = device;
        }
    }
}

INSTANTIATE_FOR_BOTH_COMPLETIONS(RemovalTest);

}  // namespace
