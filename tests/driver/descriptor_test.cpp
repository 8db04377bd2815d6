// The descriptor codes and the stored pipe table, as an application reads them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/lumora_ioctl.h"
#include "tests/support/driver_test.h"

namespace {

// Pairs the driver's answer with the bytes it returned; data holds only the first bytesReturned
// bytes of the output buffer, so bytes the driver left untouched never take part in a comparison.
struct Read {
    user::IoResult result;
    std::vector<uint8_t> data;  // the bytes returned
};

// Sends code with input (an empty vector goes as a null pointer of length 0) and an output buffer
// of outputLength bytes prefilled with 0xEE, then cuts the buffer to bytesReturned; a zero-byte
// answer gives empty data whatever the status.
Read Ask(user::Handle handle, uint32_t code, std::vector<uint8_t> input, uint32_t outputLength) {
    std::vector<uint8_t> output(outputLength, 0xEE);
    Read read;
    read.result = user::DeviceIoControl(handle, code, input.empty() ? nullptr : input.data(),
                                        static_cast<uint32_t>(input.size()), output.empty() ? nullptr : output.data(),
                                        outputLength);
    read.data.assign(output.begin(), output.begin() + read.result.bytesReturned);
    return read;
}

// The four input bytes of a string request: the index, a zero byte, then the language id low byte
// first, so index 1 in 0x0409 gives {1, 0, 0x09, 0x04}.
std::vector<uint8_t> StringRequest(uint8_t index, uint16_t language) {
    return {index, 0, static_cast<uint8_t>(language), static_cast<uint8_t>(language >> 8)};
}

TEST_F(DriverTest, DescriptorsComeFromTheDeviceAsItSendsThem) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    ASSERT_NE(handle, nullptr);
    uint8_t deviceDescriptor[18];
    camera::BuildDeviceDescriptor(model_, deviceDescriptor);
    // The first call with a null buffer only sizes set; the second fills it, so set holds exactly
    // the whole configuration the model would send.
    std::vector<uint8_t> set(camera::BuildConfiguration(model_, nullptr, 0));
    camera::BuildConfiguration(model_, set.data(), static_cast<uint32_t>(set.size()));

    Read read = Ask(handle, IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, {}, 64);
    EXPECT_EQ(read.result.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, std::vector<uint8_t>(deviceDescriptor, deviceDescriptor + 18));

    // As far as the buffer and the device allow; a buffer of 64 KiB or more asks for what one control
    // transfer carries.
    for (uint32_t length : {9u, 64u, static_cast<uint32_t>(set.size()), 4096u, 0xFFFFu, 0x10000u, 0x20000u}) {
        read = Ask(handle, IOCTL_LUMORA_GET_CONFIG_DESCRIPTOR, {}, length);
        EXPECT_EQ(read.result.status, STATUS_SUCCESS);
        // A 9-byte buffer expects just the first 9 bytes; 0x10000 and 0x20000 still expect the
        // whole set, so a buffer too large for one control transfer must neither fail nor come
        // back empty.
        size_t expected = std::min<size_t>(length, set.size());
        EXPECT_EQ(read.data, std::vector<uint8_t>(set.begin(), set.begin() + expected)) << "buffer " << length;
    }

    read = Ask(handle, IOCTL_LUMORA_GET_STRING_DESCRIPTOR, StringRequest(1, 0x0409), 64);
    EXPECT_EQ(read.result.status, STATUS_SUCCESS);
    // 14 is the descriptor's own length (2 header bytes plus 6 UTF-16 characters) and 3 the USB
    // string descriptor type.
    const uint8_t lumora[] = {14, 3, 'L', 0, 'u', 0, 'm', 0, 'o', 0, 'r', 0, 'a', 0};
    EXPECT_EQ(read.data, std::vector<uint8_t>(lumora, lumora + sizeof(lumora)));
    read = Ask(handle, IOCTL_LUMORA_GET_STRING_DESCRIPTOR, StringRequest(1, 0x0409), 0x10000);
    EXPECT_EQ(read.data, std::vector<uint8_t>(lumora, lumora + sizeof(lumora))) << "64 KiB buffer";
    // Cut to the buffer.
    read = Ask(handle, IOCTL_LUMORA_GET_STRING_DESCRIPTOR, StringRequest(1, 0x0409), 2);
    // Only the 2-byte header fits, and its length byte still says 14, the full descriptor's size.
    EXPECT_EQ(read.data, (std::vector<uint8_t>{14, 3}));
}

TEST_F(DriverTest, AFailedDescriptorReadIsZeroBytesWithTheCodesOwnStatus) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    ASSERT_NE(handle, nullptr);
    usb::WithCamera(PdoOf(device), [](camera::Camera& camera) { camera.faults.rejectStringIndex = 2; });
    Read read = Ask(handle, IOCTL_LUMORA_GET_STRING_DESCRIPTOR, StringRequest(2, 0x0409), 64);
    EXPECT_EQ(read.result.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(read.data.empty());
    // The bus status of the rejected request stays in the extension after the code has answered.
    EXPECT_EQ(ExtensionOf(device)->LastUsbdStatus, USBD_STATUS_STALL_PID);

    usb::WithCamera(PdoOf(device), [](camera::Camera& camera) { camera.faults.unresponsive = true; });
    for (uint32_t code : {IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, IOCTL_LUMORA_GET_CONFIG_DESCRIPTOR}) {
        read = Ask(handle, code, {}, 64);
        // Unlike the string code, these two codes answer success when the device does not respond;
        // only the empty data and LastUsbdStatus show the failure.
        EXPECT_EQ(read.result.status, STATUS_SUCCESS);
        EXPECT_TRUE(read.data.empty());
    }
    EXPECT_EQ(ExtensionOf(device)->LastUsbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
}

TEST_F(DriverTest, ThePipeTableIsTheStoredCopyAndNothingBeforeConfiguration) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    ASSERT_NE(handle, nullptr);
    PUSBD_INTERFACE_INFORMATION stored = ExtensionOf(device)->InterfaceInfo;
    Read read = Ask(handle, IOCTL_LUMORA_GET_INTERFACE_INFO, {}, 1024);
    EXPECT_EQ(read.result.status, STATUS_SUCCESS);
    ASSERT_EQ(read.data.size(), stored->Length);
    // The answer is the stored table byte for byte, its length taken from the table's own Length
    // field.
    EXPECT_EQ(std::memcmp(read.data.data(), stored, stored->Length), 0);

    // A stop leaves the table; a table that is not there gives no bytes.
    ExtensionOf(device)->InterfaceInfo = nullptr;
    read = Ask(handle, IOCTL_LUMORA_GET_INTERFACE_INFO, {}, 1024);
    // Put back straight after the read, so the checks below and the teardown see the stored table
    // again.
    ExtensionOf(device)->InterfaceInfo = stored;
    EXPECT_EQ(read.result.status, STATUS_SUCCESS);
    EXPECT_TRUE(read.data.empty());
}

}  // namespace
