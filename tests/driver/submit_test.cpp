// Synchronous requests to the USB stack: how the request's and the URB's statuses combine, what reaches
// LastUsbdStatus, the port requests, and a request that cannot be built. Each case runs with the bus
// completing inline and from its own thread (the request then pends and is waited for).
#include "driver/core/usb_submit.h"
#include "platform/verifier/verifier.h"
#include "tests/support/driver_test.h"

namespace {

class SubmitTest : public CompletionModeTest {
protected:
    void SetUp() override {
        CompletionModeTest::SetUp();
        device_ = PlugCamera();
        ASSERT_NE(device_, nullptr);
        pdo_ = PdoOf(device_);
    }
};

URB FrameNumberUrb() {
    URB urb = {};
    urb.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    return urb;
}

// LastUsbdStatus starts at a marker so "left alone" is visible.
constexpr USBD_STATUS Marker = USBD_STATUS_CRC;

TEST_P(SubmitTest, ResultIsTheFailedRequestElseTheFailedUrbElseTheRequest) {
    struct Case {
        bool inject;
        USBD_STATUS usbd;
        NTSTATUS irp;
        NTSTATUS result;
        USBD_STATUS lastUsbd;
    };
    const Case cases[] = {
        {false, 0, 0, STATUS_SUCCESS, Marker},
        {true, USBD_STATUS_STALL_PID, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
        {true, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR,
         USBD_STATUS_DEV_NOT_RESPONDING},
        {true, USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, Marker},
        // A success status that is not 0 is the result as it stands.
        {true, USBD_STATUS_SUCCESS, STATUS_TIMEOUT, STATUS_TIMEOUT, Marker},
    };
    DeviceExtension* extension = ExtensionOf(device_);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "usbd 0x" << c.usbd << " irp 0x" << c.irp);
        extension->LastUsbdStatus = Marker;
        if (c.inject) {
            usb::FailUrb(pdo_, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, 1, c.usbd, c.irp);
        }
        URB urb = FrameNumberUrb();
        EXPECT_EQ(SubmitUrbSync(device_, &urb), c.result);
        EXPECT_EQ(extension->LastUsbdStatus, c.lastUsbd);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbd);
    }
}

TEST_P(SubmitTest, PortStatusFollowsThePortAndAResetEnablesIt) {
    ULONG word = 0xFFFFFFFF;
    ASSERT_EQ(GetParentPortStatus(device_, &word), STATUS_SUCCESS);
    EXPECT_EQ(word, static_cast<ULONG>(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));

    usb::SetPortEnabled(pdo_, false);
    ASSERT_EQ(GetParentPortStatus(device_, &word), STATUS_SUCCESS);
    EXPECT_EQ(word, static_cast<ULONG>(USBD_PORT_CONNECTED));
    EXPECT_EQ(ResetParentPort(device_), STATUS_SUCCESS);
    ASSERT_EQ(GetParentPortStatus(device_, &word), STATUS_SUCCESS);
    EXPECT_EQ(word, static_cast<ULONG>(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));

    // Gone from the bus: the failure comes back and the word stays as the driver cleared it.
    usb::Unplug(pdo_);
    word = 0xFFFFFFFF;
    EXPECT_EQ(GetParentPortStatus(device_, &word), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(ResetParentPort(device_), STATUS_NO_SUCH_DEVICE);
    ExtensionOf(device_)->LastUsbdStatus = Marker;
    URB urb = FrameNumberUrb();
    EXPECT_EQ(SubmitUrbSync(device_, &urb), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_DEVICE_GONE);
}

// Without a request nothing is handed down, and the URB's stale status is not taken for an answer.
TEST_P(SubmitTest, NoRequestBuiltSendsNothing) {
    DeviceExtension* extension = ExtensionOf(device_);
    extension->LastUsbdStatus = Marker;
    size_t before = usb::History(pdo_).size();

    URB urb = FrameNumberUrb();
    urb.UrbHeader.Status = USBD_STATUS_STALL_PID;
    verifier::ArmFault(verifier::Fault::Request, 0);
    EXPECT_EQ(SubmitUrbSync(device_, &urb), STATUS_INSUFFICIENT_RESOURCES);
    verifier::ArmFault(verifier::Fault::Request, 0);
    EXPECT_EQ(ResetParentPort(device_), STATUS_INSUFFICIENT_RESOURCES);
    ULONG word = 0xFFFFFFFF;
    verifier::ArmFault(verifier::Fault::Request, 0);
    EXPECT_EQ(GetParentPortStatus(device_, &word), STATUS_INSUFFICIENT_RESOURCES);
    verifier::DisarmFaults();

    EXPECT_EQ(word, 0u);
    EXPECT_EQ(extension->LastUsbdStatus, Marker);
    EXPECT_EQ(usb::History(pdo_).size(), before);
}

INSTANTIATE_FOR_BOTH_COMPLETIONS(SubmitTest);

}  // namespace
