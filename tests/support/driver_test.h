// Fixture of the driver suites: the driver loaded on the platform, cameras plugged and started through
// plug and play on the simulated USB bus, every camera still present removed at tear-down, the driver
// unloaded, and the verifier's verdict last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/device_extension.h"
#include "platform/pnp/pnp.h"
#include "platform/user/user.h"
#include "tests/support/completion_name.h"
#include "tests/support/kernel_test.h"

class DriverTest : public KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The camera and bus of every camera plugged from now on.
    camera::Model model_ = camera::DefaultModel();
    usb::BusOptions bus_;

    // The camera arrives (bus PDO and AddDevice), not started; returns AddDevice's status.
    NTSTATUS Plug(PDEVICE_OBJECT* pdo);
    // Arrived, not started; the driver's device object, which must exist.
    PDEVICE_OBJECT AddCamera();
    // Arrived and started, which must succeed; the driver's device object.
    PDEVICE_OBJECT PlugCamera();
    // Orderly removal through plug and play.
    void Remove(PDEVICE_OBJECT pdo);

    static PDEVICE_OBJECT PdoOf(PDEVICE_OBJECT device) { return ExtensionOf(device)->LowerDeviceObject; }
    // "\\.\Lumora58Tzvex-N" for an instance index, and the index of a device.
    static std::string PathOf(uint32_t index);
    static uint32_t IndexOf(PDEVICE_OBJECT device);

    // Opens the device; the handle is closed at tear-down unless Close took it first.
    user::Handle Open(PDEVICE_OBJECT device);
    void Close(user::Handle handle);
    // A started camera and an open handle to it.
    user::Handle OpenStartedCamera(PDEVICE_OBJECT* device = nullptr);

    // The URBs (IOCTL_INTERNAL_USB_SUBMIT_URB only) that reached the camera's PDO, oldest first.
    static std::vector<usb::SubmittedUrb> UrbsAt(PDEVICE_OBJECT pdo);

    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> pdos_;  // plugged and not yet removed by the test
    std::vector<user::Handle> handles_;
};

// A driver suite run once per bus completion mode (INSTANTIATE_FOR_BOTH_COMPLETIONS): every camera it
// plugs completes as its mode says.
class CompletionModeTest : public DriverTest, public testing::WithParamInterface<usb::Completion> {
protected:
    void SetUp() override;
    // Plugs, starts and opens a camera of model_.
    void OpenCamera();

    user::Handle handle_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

// Suites run once per bus completion mode: inline, threaded and forced pending.
#define INSTANTIATE_FOR_BOTH_COMPLETIONS(suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(                                                                                      \
        Completion, suite,                                                                                         \
        testing::Values(usb::Completion::Inline, usb::Completion::Threaded, usb::Completion::Pending), CompletionName)
