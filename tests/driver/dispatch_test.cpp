// The control-code dispatcher: the whole code table, the driver's own codes, the closed gate.
#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/lumora_ioctl.h"
#include "tests/support/driver_test.h"

namespace {

// One row of the table: the code, the input and output lengths sent with it, and the status and
// byte count it must answer.
struct Exchange {
    uint32_t code;
    uint32_t inputLength;
    uint32_t outputLength;
    NTSTATUS status;
    uint32_t bytes;
};

// Input bytes of every case: an isochronous record (pipe 0, 2 packets of 4 bytes, area 32) cut to the
// case's length, zeros beyond. Its leading 0 is a time-out selector that changes nothing; pipe 0 is the
// bulk command pipe, which the isochronous codes refuse before sending anything.
const IsoTransferParams IsoRecord = {0, 4, 2, 1, 1};

// Builds an input of inputLength bytes starting with as much of IsoRecord as fits, zeros beyond;
// e.g. 512 bytes carry the record then zeros. Output goes into the caller's vector, resized to
// outputLength, or into a scratch vector; zero lengths go as null pointers.
user::IoResult Send(user::Handle handle, uint32_t code, uint32_t inputLength, uint32_t outputLength,
                    std::vector<uint8_t>* output = nullptr) {
    std::vector<uint8_t> input(inputLength, 0);
    if (inputLength != 0) {
        std::memcpy(input.data(), &IsoRecord, std::min<size_t>(inputLength, sizeof(IsoRecord)));
    }
    std::vector<uint8_t> scratch(outputLength, 0);
    std::vector<uint8_t>& out = output != nullptr ? *output : scratch;
    out.resize(outputLength);
    return user::DeviceIoControl(handle, code, inputLength ? input.data() : nullptr, inputLength,
                                 outputLength ? out.data() : nullptr, outputLength);
}

// Lets rows name function numbers that have no named constant, such as 0x804 and 0x80C.
constexpr uint32_t Code(uint32_t function, uint32_t method) { return LUMORA_CTL_CODE(function, method); }

// Length tests come first and fail with the row's status and 0 bytes; where they pass, the handler's
// answer or the status the row fixes.
const Exchange Table[] = {
    {Code(0x804, LUMORA_METHOD_BUFFERED), 0, 0, STATUS_INVALID_PARAMETER, 0},
    {Code(0x806, LUMORA_METHOD_OUT_DIRECT), 0, 0, STATUS_INVALID_PARAMETER, 0},
    {Code(0x80C, LUMORA_METHOD_BUFFERED), 0, 0, STATUS_INVALID_PARAMETER, 0},
    {Code(0x817, LUMORA_METHOD_IN_DIRECT), 0, 4, STATUS_INVALID_PARAMETER, 0},
    // The default camera's pipe table has 4 pipes: 24 + 4 x 24 bytes.
    {IOCTL_LUMORA_GET_INTERFACE_INFO, 0, 119, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_GET_INTERFACE_INFO, 0, 120, STATUS_SUCCESS, 120},
    {IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, 0, 17, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, 0, 18, STATUS_SUCCESS, 18},
    {IOCTL_LUMORA_GET_CONFIG_DESCRIPTOR, 0, 64, STATUS_SUCCESS, 64},
    {IOCTL_LUMORA_VENDOR_REQUEST, 9, 16, STATUS_INVALID_PARAMETER, 0},
    // Vendor request 0 host to device without data: sent, nothing comes back.
    {IOCTL_LUMORA_VENDOR_REQUEST, 10, 16, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_NO_OPERATION, 0, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_NO_OPERATION, 8, 8, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_FIRMWARE_LOAD_512, 512, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_RESET_PORT, 0, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_RESET_PIPE, 3, 0, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_RESET_PIPE, 4, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_ABORT_PIPE, 0, 0, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ABORT_PIPE, 4, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_SELECT_INTERFACE, 1, 0, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_SELECT_INTERFACE, 2, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_GET_STRING_DESCRIPTOR, 3, 64, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_GET_STRING_DESCRIPTOR, 5, 64, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_GET_STRING_DESCRIPTOR, 4, 0, STATUS_INVALID_PARAMETER, 0},
    // String index 0: the language list.
    {IOCTL_LUMORA_GET_STRING_DESCRIPTOR, 4, 64, STATUS_SUCCESS, 4},
    // Pipe 0 is the command pipe, bulk OUT: the buffer goes out whichever code carries it.
    {IOCTL_LUMORA_PIPE_TRANSFER_READ, 3, 16, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_PIPE_TRANSFER_READ, 4, 16, STATUS_SUCCESS, 16},
    {IOCTL_LUMORA_PIPE_TRANSFER_WRITE, 0, 16, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_PIPE_TRANSFER_WRITE, 4, 16, STATUS_SUCCESS, 16},
    {IOCTL_LUMORA_GET_FRAME_NUMBER, 0, 3, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_GET_FRAME_NUMBER, 0, 4, STATUS_SUCCESS, 4},
    {IOCTL_LUMORA_CONTROL_REQUEST, 9, 8, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_CONTROL_REQUEST, 11, 8, STATUS_INVALID_PARAMETER, 0},
    // Kind 0 with recipient 0 is no kind of the table.
    {IOCTL_LUMORA_CONTROL_REQUEST, 10, 8, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_GET_LAST_USBD_STATUS, 0, 3, STATUS_UNSUCCESSFUL, 0},
    {IOCTL_LUMORA_GET_LAST_USBD_STATUS, 0, 4, STATUS_SUCCESS, 4},
    {IOCTL_LUMORA_GET_LAST_USBD_STATUS, 0, 64, STATUS_SUCCESS, 4},
    {IOCTL_LUMORA_ISO_TRANSFER_READ, 19, 64, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ISO_TRANSFER_READ, 20, 64, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ISO_TRANSFER_WRITE, 19, 64, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ISO_TRANSFER_WRITE, 20, 64, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_FIRMWARE_LOAD_64, 3, 64, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_FIRMWARE_LOAD_64, 2, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_FIRMWARE_LOAD_64, 2, 64, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_GET_DRIVER_VERSION, 0, 5, STATUS_UNSUCCESSFUL, 0},
    {IOCTL_LUMORA_GET_DRIVER_VERSION, 0, 6, STATUS_SUCCESS, 6},
    {IOCTL_LUMORA_GET_DRIVER_VERSION, 0, 64, STATUS_SUCCESS, 6},
    {IOCTL_LUMORA_ISO_STREAM_START, 19, 0, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ISO_STREAM_START, 20, 0, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ISO_STREAM_STOP, 0, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_ISO_STREAM_READ, 19, 32, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ISO_STREAM_READ, 21, 32, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ISO_STREAM_READ, 20, 31, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_ISO_STREAM_READ, 20, 33, STATUS_INVALID_PARAMETER, 0},
    // No stream has been started.
    {IOCTL_LUMORA_ISO_STREAM_READ, 20, 32, STATUS_UNSUCCESSFUL, 0},
    {IOCTL_LUMORA_SET_DEVICE_FEATURE, 3, 0, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_SET_DEVICE_FEATURE, 5, 0, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_SET_DEVICE_FEATURE, 4, 0, STATUS_UNSUCCESSFUL, 0},
    {IOCTL_LUMORA_SET_TIMEOUT, 7, 0, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_SET_TIMEOUT, 8, 0, STATUS_SUCCESS, 0},
    {IOCTL_LUMORA_SPLIT_TRANSFER_READ, 3, 64, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_SPLIT_TRANSFER_READ, 4, 64, STATUS_SUCCESS, 64},
    {IOCTL_LUMORA_SPLIT_TRANSFER_WRITE, 3, 64, STATUS_INVALID_PARAMETER, 0},
    {IOCTL_LUMORA_SPLIT_TRANSFER_WRITE, 4, 64, STATUS_SUCCESS, 64},
};

TEST_F(DriverTest, EveryCodeMakesItsTestsAndCompletesByItsRow) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    ASSERT_NE(handle, nullptr);
    // All rows run in order on one handle, so a row that changes driver state, such as a pipe
    // reset or a time-out set, is seen by the rows after it.
    for (const Exchange& exchange : Table) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << exchange.code << std::dec << " in "
                                        << exchange.inputLength << " out " << exchange.outputLength);
        user::IoResult result = Send(handle, exchange.code, exchange.inputLength, exchange.outputLength);
        EXPECT_EQ(result.status, exchange.status);
        EXPECT_EQ(result.bytesReturned, exchange.bytes);
        // The count reads 1 after every row, refused or completed, so every path out of the
        // dispatcher leaves it where it found it.
        EXPECT_EQ(ExtensionOf(device)->OutstandingIo, 1);
    }
    // The SET_TIMEOUT row that succeeds carries IsoRecord's leading 0 as its selector, so the
    // driver-wide time-out must still be 3000.
    EXPECT_EQ(TransferTimeoutMs, 3000);
}

// A row that fixes the status fixes it whatever the stack below answered, STATUS_NOT_IMPLEMENTED too.
TEST_F(DriverTest, FixedStatusesHoldWhateverTheStackAnswered) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    // function is the URB function made to fail, status what the code must answer despite that
    // failure.
    const struct {
        uint32_t code;
        uint32_t inputLength;
        uint32_t outputLength;
        USHORT function;
        NTSTATUS status;
    } cases[] = {
        {IOCTL_LUMORA_FIRMWARE_LOAD_64, 2, 64, URB_FUNCTION_VENDOR_DEVICE, STATUS_SUCCESS},
        {IOCTL_LUMORA_FIRMWARE_LOAD_512, 512, 0, URB_FUNCTION_VENDOR_DEVICE, STATUS_SUCCESS},
        {IOCTL_LUMORA_SET_DEVICE_FEATURE, 4, 0, URB_FUNCTION_SET_FEATURE_TO_DEVICE, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        // The request the code sends fails below with USBD_STATUS_NOT_SUPPORTED and
        // STATUS_NOT_IMPLEMENTED.
        usb::FailUrb(PdoOf(device), c.function, 1, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(Send(handle, c.code, c.inputLength, c.outputLength).status, c.status);
        // Shows the failure really reached the URB, so the status checked above is the driver's
        // fixed answer and not the stack's.
        EXPECT_EQ(UrbsAt(PdoOf(device)).back().irpStatus, STATUS_NOT_IMPLEMENTED);
    }
}

TEST_F(DriverTest, LastUsbdStatusIsReadWithoutClearing) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    std::vector<uint8_t> out;
    ASSERT_EQ(Send(handle, IOCTL_LUMORA_GET_LAST_USBD_STATUS, 0, 4, &out).status, STATUS_SUCCESS);
    // Starts at -1 so a read that writes nothing cannot pass the check for 0.
    int32_t value = -1;
    std::memcpy(&value, out.data(), 4);
    EXPECT_EQ(value, 0);

    // Written straight into the extension; reading twice and getting it both times shows the code
    // does not reset it.
    ExtensionOf(device)->LastUsbdStatus = static_cast<USBD_STATUS>(0xC0000004);
    for (int read = 0; read < 2; ++read) {
        ASSERT_EQ(Send(handle, IOCTL_LUMORA_GET_LAST_USBD_STATUS, 0, 4, &out).bytesReturned, 4u);
        std::memcpy(&value, out.data(), 4);
        EXPECT_EQ(static_cast<uint32_t>(value), 0xC0000004u);
    }
}

TEST_F(DriverTest, DriverVersionIsSixBytesOneOneZero) {
    user::Handle handle = OpenStartedCamera();
    std::vector<uint8_t> out;
    user::IoResult result = Send(handle, IOCTL_LUMORA_GET_DRIVER_VERSION, 0, 64, &out);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.bytesReturned, 6u);
    // The same 6 bytes come back from a 64-byte buffer; the table's rows show 5 bytes is refused.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0}));
}

TEST_F(DriverTest, SetTimeoutChangesTheDriverWideSettingOnlyForSelectorOne) {
    user::Handle handle = OpenStartedCamera();
    // length defaults to the whole TimeoutParams; a shorter length tests the code's input check.
    auto set = [&](uint32_t selector, int32_t milliseconds, uint32_t length = sizeof(TimeoutParams)) {
        TimeoutParams params = {selector, milliseconds};
        return user::DeviceIoControl(handle, IOCTL_LUMORA_SET_TIMEOUT, &params, length, nullptr, 0).status;
    };
    EXPECT_EQ(TransferTimeoutMs, 3000);
    // Any selector other than 1 is accepted but leaves the setting alone.
    EXPECT_EQ(set(2, 5), STATUS_SUCCESS);
    EXPECT_EQ(TransferTimeoutMs, 3000);
    // -1 and 0x7FFFFFFF are both taken exactly as given.
    EXPECT_EQ(set(1, -1), STATUS_SUCCESS);
    EXPECT_EQ(TransferTimeoutMs, -1);
    EXPECT_EQ(set(1, 0x7FFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(TransferTimeoutMs, 0x7FFFFFFF);
    // 4 bytes is shorter than the record (the table refuses 7 and takes 8), so it is refused and
    // the setting keeps its last value.
    EXPECT_EQ(set(1, 250, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TransferTimeoutMs, 0x7FFFFFFF);
}

// With RemovePending set by hand, every code, even the unknown 0x804, answers
// STATUS_DELETE_PENDING with 0 bytes; the table gives 0x804 STATUS_INVALID_PARAMETER, so the
// removal check comes before any length test.
TEST_F(DriverTest, CodesAfterRemovalBeganAreRefusedWithoutCounting) {
    PDEVICE_OBJECT device = nullptr;
    user::Handle handle = OpenStartedCamera(&device);
    DeviceExtension* extension = ExtensionOf(device);
    extension->RemovePending = TRUE;
    for (uint32_t code : {IOCTL_LUMORA_NO_OPERATION, IOCTL_LUMORA_GET_DRIVER_VERSION, Code(0x804, 0)}) {
        user::IoResult result = Send(handle, code, 0, 8);
        EXPECT_EQ(result.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(result.bytesReturned, 0u);
        // The count stays at 1, so a refused code never takes a count it would have to give back.
        EXPECT_EQ(extension->OutstandingIo, 1);
    }
    // Cleared so the rest of the test and the teardown's removal find the extension as it was.
    extension->RemovePending = FALSE;
}

}  // namespace
