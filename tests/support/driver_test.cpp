// The driver fixture: load and unload, plug, start and remove through plug and play, open a camera.
#include "tests/support/driver_test.h"

#include <algorithm>
#include <cstdio>

#include "driver/lifecycle/lifecycle.h"

void DriverTest::SetUp() {
    KernelTest::SetUp();
    ASSERT_EQ(pnp::LoadDriver(DriverEntry, u"lumora", &driver_), STATUS_SUCCESS);
}

void DriverTest::TearDown() {
    for (PDEVICE_OBJECT pdo : pdos_) {
        if (HasFailure()) std::fprintf(stderr, "bus fault seed: %llu\n", (unsigned long long)usb::FaultSeed(pdo));
    }
    for (user::Handle handle : handles_) {
        user::CloseHandle(handle);
    }
    handles_.clear();
    while (!pdos_.empty()) {
        Remove(pdos_.back());
    }
    if (driver_ != nullptr) {
        pnp::UnloadDriver(driver_);
    }
    // The setting is driver-wide and outlives the driver object in this process.
    TransferTimeoutMs = 3000;
    KernelTest::TearDown();
}

NTSTATUS DriverTest::Plug(PDEVICE_OBJECT* pdo) {
    NTSTATUS status = pnp::AddCamera(driver_, model_, bus_, pdo);
    if (*pdo != nullptr) {
        pdos_.push_back(*pdo);
    }
    return status;
}

PDEVICE_OBJECT DriverTest::AddCamera() {
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(Plug(&pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT device = pdo != nullptr ? pnp::TopOfStack(pdo) : nullptr;
    EXPECT_NE(device, pdo);
    return device;
}

PDEVICE_OBJECT DriverTest::PlugCamera() {
    PDEVICE_OBJECT device = AddCamera();
    if (device != nullptr) {
        EXPECT_EQ(pnp::StartDevice(PdoOf(device)), STATUS_SUCCESS);
        EXPECT_TRUE(ExtensionOf(device)->Started);
    }
    return device;
}

void DriverTest::Remove(PDEVICE_OBJECT pdo) {
    pdos_.erase(std::find(pdos_.begin(), pdos_.end(), pdo));
    if (pnp::Exists(pdo)) {
        EXPECT_EQ(pnp::RemoveDevice(pdo), STATUS_SUCCESS);
    }
}

std::string DriverTest::PathOf(uint32_t index) {
    return std::string("\\\\.\\Lumora58Tzvex-") + static_cast<char>(0x30 + index);
}

uint32_t DriverTest::IndexOf(PDEVICE_OBJECT device) {
    return static_cast<uint32_t>(ExtensionOf(device)->LinkName[LinkNameLength - 2] - 0x30);
}

user::Handle DriverTest::Open(PDEVICE_OBJECT device) {
    user::OpenResult open = user::CreateFile(PathOf(IndexOf(device)));
    EXPECT_EQ(open.status, STATUS_SUCCESS);
    if (open.handle != nullptr) {
        handles_.push_back(open.handle);
    }
    return open.handle;
}

void DriverTest::Close(user::Handle handle) {
    handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
    EXPECT_EQ(user::CloseHandle(handle), STATUS_SUCCESS);
}

user::Handle DriverTest::OpenStartedCamera(PDEVICE_OBJECT* device) {
    PDEVICE_OBJECT camera = PlugCamera();
    if (device != nullptr) {
        *device = camera;
    }
    return camera != nullptr ? Open(camera) : nullptr;
}

std::vector<usb::SubmittedUrb> DriverTest::UrbsAt(PDEVICE_OBJECT pdo) {
    std::vector<usb::SubmittedUrb> urbs;
    for (const usb::SubmittedUrb& entry : usb::History(pdo)) {
        if (entry.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            urbs.push_back(entry);
        }
    }
    return urbs;
}

void CompletionModeTest::SetUp() {
    bus_.completion = GetParam();
    DriverTest::SetUp();
}

void CompletionModeTest::OpenCamera() {
    handle_ = OpenStartedCamera(&device_);
    ASSERT_NE(handle_, nullptr);
    pdo_ = PdoOf(device_);
}
