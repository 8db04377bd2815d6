// Vendor requests and the general vendor or class request, as an application sends them: the setup
// packets and data stages that reach the camera, statuses and byte counts, a stalling device, and every
// allocation failing in turn. Each suite runs with the bus completing inline and from its own thread.
#include <cstring>
#include <vector>

#include "driver/lumora_ioctl.h"
#include "platform/verifier/verifier.h"
#include "tests/support/driver_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every URB sent in this file must carry this header length, whether it came from the vendor IOCTL
// or the general control IOCTL; both table tests compare it with each Wire's headerLength.
constexpr USHORT VendorUrbLength = 136;

// Byte i holds i truncated to eight bits, so the pattern wraps every 256 bytes: Counting(300) ends
// 254, 255, 0, 1, … 43. It is the expected OUT data stage of the 300-byte case.
Bytes Counting(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

// One request as it went on the wire: the bus's record of the URB and the camera's of its data stage.
struct Wire {
    // The eight setup bytes copied from the URB; the tables compare them whole, so value, index
    // and length fields are checked little-endian.
    Bytes setup;
    ULONG transferFlags;
    USHORT function;
    USHORT headerLength;
    // Only the first dataLength bytes of the camera's record, so a short data stage compares
    // shorter than the caller's buffer.
    Bytes data;
};

// Runs once per completion mode through INSTANTIATE_FOR_BOTH_COMPLETIONS. Sent keeps cursors into
// the bus's URB list and the camera's control log, so each test sees only its own traffic.
class VendorTest : public CompletionModeTest {
protected:
    void SetUp() override {
        CompletionModeTest::SetUp();
        OpenCamera();
        // Consumes whatever opening the camera sent, so the first Sent call in a test starts from
        // zero requests.
        Sent();
    }

    // The requests that reached the camera since the last call, oldest first.
    std::vector<Wire> Sent() {
        // The loop below starts at urbsSeen_, so this list is treated as growing across calls and
        // only its tail is new.
        std::vector<usb::SubmittedUrb> urbs = UrbsAt(pdo_);
        std::vector<Wire> wires;
        usb::WithCamera(pdo_, [&](camera::Camera& camera) {
            // The URB count and the camera's control count must advance together; the ring index
            // below pairs them one for one and relies on this.
            EXPECT_EQ(camera.controlCount - controlsSeen_, urbs.size() - urbsSeen_) << "every URB reaches the camera";
            for (size_t i = urbsSeen_; i < urbs.size(); ++i) {
                // controlLog is a ring of ControlLogSize records. The i-th new URB pairs with
                // record controlsSeen_ + (i - urbsSeen_). With controlsSeen_ 5, urbsSeen_ 3 and i
                // 4, that is record 6 modulo the ring size.
                const camera::ControlRecord& record =
                    camera.controlLog[(controlsSeen_ + i - urbsSeen_) % camera::ControlLogSize];
                const usb::SubmittedUrb& urb = urbs[i];
                wires.push_back({Bytes(urb.setup, urb.setup + 8), urb.transferFlags, urb.function, urb.headerLength,
                                 Bytes(record.data, record.data + record.dataLength)});
            }
            // Both cursors move only after all new entries are copied, so a repeated Sent call
            // returns an empty vector.
            controlsSeen_ = camera.controlCount;
        });
        urbsSeen_ = urbs.size();
        return wires;
    }

    // Starts at 0, so a failed query reads as status 0 as well as failing the EXPECT.
    USBD_STATUS LastUsbdStatus() {
        USBD_STATUS status = 0;
        EXPECT_EQ(user::DeviceIoControl(handle_, IOCTL_LUMORA_GET_LAST_USBD_STATUS, nullptr, 0, &status, 4).status,
                  STATUS_SUCCESS);
        return status;
    }

    // The record followed by bytes of the caller's own, which no request may take as its data.
    user::IoResult Vendor(const VendorRequestParams& params, Bytes* output, uint32_t inputLength = 16) {
        // The 0xEE fill marks the bytes past the record; an OUT request that took them as data
        // would show up as 0xEE in the camera's log.
        Bytes input(16, 0xEE);
        std::memcpy(input.data(), &params, sizeof(params));
        // An empty output vector is passed as a null buffer of length 0. The refusal cases rely on
        // this when an IN request has nowhere to put its data.
        return user::DeviceIoControl(handle_, IOCTL_LUMORA_VENDOR_REQUEST, input.data(), inputLength,
                                     output->empty() ? nullptr : output->data(),
                                     static_cast<uint32_t>(output->size()));
    }

    // Defaults to a ten-byte record. The length test shows that 0, 9 and 11 are all refused, so
    // only ten is accepted.
    user::IoResult Control(const ControlRequestParams& params, Bytes* output, uint32_t inputLength = 10) {
        Bytes input(16, 0);
        std::memcpy(input.data(), &params, sizeof(params));
        return user::DeviceIoControl(handle_, IOCTL_LUMORA_CONTROL_REQUEST, input.data(), inputLength,
                                     output->empty() ? nullptr : output->data(),
                                     static_cast<uint32_t>(output->size()));
    }

    // Index into the bus's URB list up to which Sent has already reported.
    size_t urbsSeen_ = 0;
    // Camera control count already accounted for; with urbsSeen_ it locates the next log record.
    uint32_t controlsSeen_ = 0;
};

// ---- IOCTL_LUMORA_VENDOR_REQUEST

struct VendorCase {
    const char* name;
    VendorRequestParams params;
    // Size of the caller's output buffer, filled with 0xEE before the call.
    uint32_t outputLength;
    Bytes setup;  // empty: nothing may be sent
    // Vendor requests expect no short-transfer flag: 0 for OUT, only the direction bit for IN.
    ULONG transferFlags;
    Bytes data;  // the data stage in either direction; for IN also what the caller gets back
    NTSTATUS status;
    // Expected bytesReturned. The table expects 0 for every OUT case, even the one with a 4-byte
    // output buffer.
    uint32_t bytes;
};

// Controller memory from 0x1234 holds 0x10, 0x11, ... (set by the test); other requests read zeros.
const VendorCase VendorCases[] = {
    {"InFourBytesOverTheRecord", {0xA0, 0, 0x1234, 0, 4, 1, 0}, 16, {0xC0, 0xA0, 0x34, 0x12, 0, 0, 4, 0},
     USBD_TRANSFER_DIRECTION_IN, {0x10, 0x11, 0x12, 0x13}, STATUS_SUCCESS, 4},
    {"InAsLongAsTheOutput", {0x51, 0, 0x0002, 0x5678, 16, 0x80, 0}, 16, {0xC0, 0x51, 2, 0, 0x78, 0x56, 16, 0},
     USBD_TRANSFER_DIRECTION_IN, Bytes(16, 0), STATUS_SUCCESS, 16},
    {"InWithoutDataStage", {0x52, 0, 0, 0, 0, 1, 0}, 0, {0xC0, 0x52, 0, 0, 0, 0, 0, 0}, USBD_TRANSFER_DIRECTION_IN,
     {}, STATUS_SUCCESS, 0},
    {"InLongerThanTheOutputIsRefused", {0xA0, 0, 0x1234, 0, 17, 1, 0}, 16, {}, 0, {}, STATUS_INVALID_PARAMETER, 0},
    {"InWithoutOutputIsRefused", {0xA0, 0, 0x1234, 0, 4, 1, 0}, 0, {}, 0, {}, STATUS_INVALID_PARAMETER, 0},
    {"OutOneByteIsTheDataByte", {0xA0, 0, 0x0100, 0, 1, 0, 0x5A}, 0, {0x40, 0xA0, 0, 1, 0, 0, 1, 0}, 0, {0x5A},
     STATUS_SUCCESS, 0},
    {"OutThreeBytesCountUp", {0x60, 0, 7, 9, 3, 0, 0x5A}, 0, {0x40, 0x60, 7, 0, 9, 0, 3, 0}, 0, {0, 1, 2},
     STATUS_SUCCESS, 0},
    {"OutThreeHundredBytesCountModulo256", {0x61, 0, 0xBEEF, 0xCAFE, 300, 0, 0x5A}, 4,
     {0x40, 0x61, 0xEF, 0xBE, 0xFE, 0xCA, 0x2C, 0x01}, 0, Counting(300), STATUS_SUCCESS, 0},
    {"OutWithoutDataStage", {0x62, 0, 0, 0, 0, 0, 0x5A}, 0, {0x40, 0x62, 0, 0, 0, 0, 0, 0}, 0, {}, STATUS_SUCCESS, 0},
};

// The table's setup bytes follow the USB setup layout. Byte 0 is 0xC0 for IN or 0x40 for OUT to a
// vendor device. Then come the request code, value, index and length, each 16-bit field low byte
// first. With value 0x1234 and length 4 that gives 0x34 0x12 … 4 0. A direction of 0x80 counts as
// IN like 1. One-byte OUT requests carry the record's data byte, while longer ones carry the
// Counting pattern.
TEST_P(VendorTest, VendorRequestsReachTheCameraAsTheRecordSays) {
    usb::WithCamera(pdo_, [](camera::Camera& camera) {
        // Thirty-two bytes cover the 4-byte read in the first case; the other IN cases read from
        // elsewhere and get zeros.
        for (int i = 0; i < 32; ++i) {
            camera.memory[0x1234 + i] = static_cast<uint8_t>(0x10 + i);
        }
    });
    for (const VendorCase& c : VendorCases) {
        SCOPED_TRACE(c.name);
        Bytes output(c.outputLength, 0xEE);
        user::IoResult result = Vendor(c.params, &output);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytesReturned, c.bytes);
        std::vector<Wire> sent = Sent();
        // Refused cases must leave no trace on the wire, not just fail.
        if (c.setup.empty()) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // Exactly one URB per accepted request; ASSERT, because the checks below index sent[0].
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup, c.setup);
        EXPECT_EQ(sent[0].transferFlags, c.transferFlags);
        EXPECT_EQ(sent[0].function, URB_FUNCTION_VENDOR_DEVICE);
        EXPECT_EQ(sent[0].headerLength, VendorUrbLength);
        EXPECT_EQ(sent[0].data, c.data);
        // Only the first bytesReturned bytes are compared; the 0xEE past them is the caller's and
        // is not checked.
        if (c.transferFlags & USBD_TRANSFER_DIRECTION_IN) {
            EXPECT_EQ(Bytes(output.begin(), output.begin() + result.bytesReturned), c.data);
        }
    }
    // The one-byte OUT case sends request 0xA0 with value 0x0100 and data 0x5A. The camera is
    // expected to have stored that byte at memory 0x100, proving the data stage arrived as a
    // write.
    uint8_t written = 0;
    usb::WithCamera(pdo_, [&](camera::Camera& camera) { written = camera.memory[0x100]; });
    EXPECT_EQ(written, 0x5A);
}

TEST_P(VendorTest, VendorRecordShorterThanTenBytesSendsNothing) {
    Bytes output(16, 0xEE);
    // Only nine of the sixteen prepared bytes are passed, one short of a full record.
    user::IoResult result = Vendor({0xA0, 0, 0, 0, 4, 1, 0}, &output, 9);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_TRUE(Sent().empty());
}

TEST_P(VendorTest, VendorRequestTheDeviceStallsStillSucceedsWithTheErrorKept) {
    const VendorRequestParams requests[] = {{0xA0, 0, 0, 0, 4, 1, 0}, {0x60, 0, 0, 0, 3, 0, 0}};
    for (const VendorRequestParams& params : requests) {
        SCOPED_TRACE(params.DirectionIn ? "in" : "out");
        // The stall fault is armed anew on each pass, before the request it is meant to hit.
        usb::WithCamera(pdo_, [](camera::Camera& camera) { camera.faults.stallControlAfter = 0; });
        Bytes output(16, 0xEE);
        // Cleared so the query below can only report a status left by this request.
        ExtensionOf(device_)->LastUsbdStatus = 0;
        user::IoResult result = Vendor(params, &output);
        // The vendor IOCTL reports success with 0 bytes even when the device stalls; only the kept
        // USBD status tells the caller.
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
        EXPECT_EQ(Sent().size(), 1u);
        EXPECT_EQ(LastUsbdStatus(), USBD_STATUS_STALL_PID);
    }
}

// The URB, the scratch buffer of an OUT request and the request to the stack, each failing in turn:
// nothing is sent, the code still succeeds with 0 bytes, nothing leaks.
TEST_P(VendorTest, VendorRequestWithEachAllocationFailingSendsNothing) {
    const VendorRequestParams requests[] = {{0xA0, 0, 0, 0, 4, 1, 0}, {0x60, 0, 0, 0, 3, 0, 0}};
    for (const VendorRequestParams& params : requests) {
        for (verifier::Fault kind : {verifier::Fault::Pool, verifier::Fault::Request}) {
            // k counts up, so the first, second, … allocation of the kind fails in turn. The first
            // k at which nothing fires means the request needs at most k allocations of that kind,
            // and it must then complete normally. The ASSERT bounds the search at eight.
            for (int k = 0;; ++k) {
                SCOPED_TRACE(testing::Message() << (params.DirectionIn ? "in" : "out") << " fault kind "
                                                << static_cast<int>(kind) << " after " << k);
                ASSERT_LT(k, 8);
                Bytes output(16, 0xEE);
                verifier::ArmFault(kind, k);
                user::IoResult result = Vendor(params, &output);
                // Read before the faults are disarmed, since it decides which branch of checks
                // applies.
                bool fired = verifier::FaultsSeen(kind) > 0;
                verifier::DisarmFaults();
                EXPECT_EQ(result.status, STATUS_SUCCESS);
                // Sent runs on every pass, so the cursors stay in step whether or not a URB went
                // out.
                size_t sent = Sent().size();
                if (!fired) {
                    EXPECT_EQ(sent, 1u);
                    // The IN record asks for 4 bytes; OUT requests return 0 bytes as in the table.
                    EXPECT_EQ(result.bytesReturned, params.DirectionIn ? 4u : 0u);
                    break;
                }
                EXPECT_EQ(sent, 0u);
                EXPECT_EQ(result.bytesReturned, 0u);
            }
        }
    }
}

// ---- IOCTL_LUMORA_CONTROL_REQUEST

struct ControlCase {
    const char* name;
    ControlRequestParams params;
    // Its size is the wLength of the setup packet, as each row's setup byte 6 shows.
    Bytes output;  // the caller's data stage buffer; an OUT request sends these bytes
    Bytes setup;   // empty: nothing may be sent
    ULONG transferFlags;
    // The URB function the kind and recipient map to; checked on every sent row.
    USHORT function;
    Bytes data;  // the data stage in either direction; for IN also what the caller gets back
    NTSTATUS status;
    uint32_t bytes;
};

// Unlike vendor requests, both directions of the control IOCTL allow short transfers; the
// short-data-stage test depends on this.
constexpr ULONG Out = USBD_SHORT_TRANSFER_OK;
constexpr ULONG In = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// Records: DirectionIn, RequestKind, Recipient, -, RequestCode, -, RequestValue, RequestIndex.
const ControlCase ControlCases[] = {
    {"ClassDeviceWithoutDataStage", {0, 1, 0, 0xFF, 0x11, 0xFF, 0x0102, 0x0304}, {}, {0x20, 0x11, 2, 1, 4, 3, 0, 0},
     Out, URB_FUNCTION_CLASS_DEVICE, {}, STATUS_SUCCESS, 0},
    {"ClassInterfaceIn", {1, 1, 1, 0, 0x12, 0, 5, 0}, Bytes(8, 0xEE), {0xA1, 0x12, 5, 0, 0, 0, 8, 0}, In,
     URB_FUNCTION_CLASS_INTERFACE, Bytes(8, 0), STATUS_SUCCESS, 8},
    {"ClassEndpointOut", {0, 1, 2, 0, 0x13, 0, 0, 0x81}, {0xAB, 0xCD}, {0x22, 0x13, 0, 0, 0x81, 0, 2, 0}, Out,
     URB_FUNCTION_CLASS_ENDPOINT, {0xAB, 0xCD}, STATUS_SUCCESS, 2},
    {"ClassOther", {0, 1, 3, 0, 0x14, 0, 0, 0}, {}, {0x23, 0x14, 0, 0, 0, 0, 0, 0}, Out, URB_FUNCTION_CLASS_OTHER,
     {}, STATUS_SUCCESS, 0},
    {"VendorDeviceWritesMemoryFromTheCallersBuffer", {0, 2, 0, 0, 0xA0, 0, 0x2000, 0}, {1, 2, 3, 4},
     {0x40, 0xA0, 0x00, 0x20, 0, 0, 4, 0}, Out, URB_FUNCTION_VENDOR_DEVICE, {1, 2, 3, 4}, STATUS_SUCCESS, 4},
    {"VendorDeviceReadsItBack", {0x80, 2, 0, 0, 0xA0, 0, 0x2000, 0}, Bytes(4, 0xEE),
     {0xC0, 0xA0, 0x00, 0x20, 0, 0, 4, 0}, In, URB_FUNCTION_VENDOR_DEVICE, {1, 2, 3, 4}, STATUS_SUCCESS, 4},
    {"VendorInterface", {0, 2, 1, 0, 0x21, 0, 0, 0}, {}, {0x41, 0x21, 0, 0, 0, 0, 0, 0}, Out,
     URB_FUNCTION_VENDOR_INTERFACE, {}, STATUS_SUCCESS, 0},
    {"VendorEndpointIn", {1, 2, 2, 0, 0x22, 0, 0, 2}, Bytes(3, 0xEE), {0xC2, 0x22, 0, 0, 2, 0, 3, 0}, In,
     URB_FUNCTION_VENDOR_ENDPOINT, Bytes(3, 0), STATUS_SUCCESS, 3},
    {"VendorOther", {0, 2, 3, 0, 0x23, 0, 0, 0}, {}, {0x43, 0x23, 0, 0, 0, 0, 0, 0}, Out, URB_FUNCTION_VENDOR_OTHER,
     {}, STATUS_SUCCESS, 0},
    // The key is formed from the whole bytes, so these land on other rows of the kind table.
    {"StandardKindToRecipientFiveIsClassInterface", {0, 0, 5, 0, 0x30, 0, 0, 0}, {}, {0x21, 0x30, 0, 0, 0, 0, 0, 0},
     Out, URB_FUNCTION_CLASS_INTERFACE, {}, STATUS_SUCCESS, 0},
    {"ClassKindToRecipientFourIsClassDevice", {0, 1, 4, 0, 0x31, 0, 0, 0}, {}, {0x20, 0x31, 0, 0, 0, 0, 0, 0}, Out,
     URB_FUNCTION_CLASS_DEVICE, {}, STATUS_SUCCESS, 0},
    {"StandardDeviceIsRefused", {0, 0, 0, 0, 6, 0, 0x0100, 0}, Bytes(18, 0xEE), {}, 0, 0, {},
     STATUS_INVALID_PARAMETER, 0},
    {"KindThreeIsRefused", {0, 3, 0, 0, 0x32, 0, 0, 0}, {}, {}, 0, 0, {}, STATUS_INVALID_PARAMETER, 0},
    {"VendorToRecipientFourIsRefused", {0, 2, 4, 0, 0x33, 0, 0, 0}, {}, {}, 0, 0, {}, STATUS_INVALID_PARAMETER, 0},
    {"KindAboveAByteOfKeyIsRefused", {0, 0x41, 0, 0, 0x34, 0, 0, 0}, {}, {}, 0, 0, {}, STATUS_INVALID_PARAMETER, 0},
    {"RecipientAboveTheTableIsRefused", {0, 1, 0xFF, 0, 0x35, 0, 0, 0}, {}, {}, 0, 0, {}, STATUS_INVALID_PARAMETER,
     0},
};

TEST_P(VendorTest, ControlRequestsReachTheCameraByTheKindTable) {
    // Rows run in order against one camera. VendorDeviceReadsItBack expects 1, 2, 3, 4 only
    // because the row before wrote them at 0x2000, so these two rows must stay adjacent and
    // ordered.
    for (const ControlCase& c : ControlCases) {
        SCOPED_TRACE(c.name);
        Bytes output = c.output;
        user::IoResult result = Control(c.params, &output);
        EXPECT_EQ(result.status, c.status);
        // Unlike the vendor IOCTL, an OUT request here counts the bytes it sent: ClassEndpointOut
        // returns 2.
        EXPECT_EQ(result.bytesReturned, c.bytes);
        std::vector<Wire> sent = Sent();
        if (c.setup.empty()) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup, c.setup);
        EXPECT_EQ(sent[0].transferFlags, c.transferFlags);
        EXPECT_EQ(sent[0].function, c.function);
        EXPECT_EQ(sent[0].headerLength, VendorUrbLength);
        EXPECT_EQ(sent[0].data, c.data);
        if (c.transferFlags & USBD_TRANSFER_DIRECTION_IN) {
            // The whole buffer is compared, so an IN row must fill every byte the caller offered.
            EXPECT_EQ(output, c.data);
        }
    }
}

// The device ends a device-to-host data stage before the buffer is full (vendor and class alike): the
// request succeeds, its count is what moved, and the rest of the buffer is as the caller left it.
TEST_P(VendorTest, ControlRequestWithAShortDataStageCountsWhatMoved) {
    usb::WithCamera(pdo_, [](camera::Camera& camera) {
        // Caps each IN data stage at five bytes while the setup still asks for the full sixteen.
        camera.faults.controlInLimit = 5;
        for (uint8_t i = 0; i < 16; ++i) {
            camera.memory[0x200 + i] = static_cast<uint8_t>(0x61 + i);
        }
    });
    struct ShortCase {
        const char* name;
        ControlRequestParams params;
        // The bytes the device actually returns; bytesReturned and the camera's log must match it
        // exactly.
        Bytes moved;
    };
    const ShortCase cases[] = {
        {"vendor memory read", {1, 2, 0, 0, 0xA0, 0, 0x0200, 0}, {0x61, 0x62, 0x63, 0x64, 0x65}},
        {"class request to the interface", {1, 1, 1, 0, 0x81, 0, 0, 0}, {0, 0, 0, 0, 0}},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes output(16, 0xEE);
        user::IoResult result = Control(c.params, &output);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, c.moved.size());
        Bytes expected = c.moved;
        // Past the moved bytes the caller's 0xEE must survive: 5 moved, then 11 bytes of 0xEE.
        expected.resize(output.size(), 0xEE);
        EXPECT_EQ(output, expected);
        std::vector<Wire> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        // wLength's low byte is still the caller's 16; only the data stage is short.
        EXPECT_EQ(sent[0].setup[6], 16);
        EXPECT_EQ(sent[0].data, c.moved);
    }
}

TEST_P(VendorTest, ControlRecordOfAnotherLengthThanTenSendsNothing) {
    // One byte short, one byte long and empty all fail the same way.
    for (uint32_t length : {0u, 9u, 11u}) {
        SCOPED_TRACE(length);
        Bytes output(4, 0);
        user::IoResult result = Control({0, 2, 0, 0, 0xA0, 0, 0, 0}, &output, length);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.bytesReturned, 0u);
        EXPECT_TRUE(Sent().empty());
    }
}

TEST_P(VendorTest, ControlRequestTheDeviceStallsFailsWithTheErrorKept) {
    usb::WithCamera(pdo_, [](camera::Camera& camera) { camera.faults.stallControlAfter = 0; });
    Bytes output(8, 0xEE);
    user::IoResult result = Control({1, 1, 0, 0, 0x40, 0, 0, 0}, &output);
    // Unlike the vendor IOCTL, a stalled control request fails outright, yet the URB was sent and
    // its USBD status is still kept.
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(LastUsbdStatus(), USBD_STATUS_STALL_PID);
}

// A URB and a request to the stack: no memory for the first is STATUS_NO_MEMORY, no request
// STATUS_INSUFFICIENT_RESOURCES; nothing is sent either way and nothing leaks.
TEST_P(VendorTest, ControlRequestWithEachAllocationFailingSendsNothing) {
    struct Failure {
        verifier::Fault kind;
        NTSTATUS status;
    };
    // Each kind of allocation failure maps to its own status, so the caller can tell a missing URB
    // from a missing request.
    for (const Failure& failure : {Failure{verifier::Fault::Pool, STATUS_NO_MEMORY},
                                   Failure{verifier::Fault::Request, STATUS_INSUFFICIENT_RESOURCES}}) {
        for (int k = 0;; ++k) {
            SCOPED_TRACE(testing::Message() << "fault kind " << static_cast<int>(failure.kind) << " after " << k);
            ASSERT_LT(k, 8);
            Bytes output(8, 0xEE);
            verifier::ArmFault(failure.kind, k);
            // A vendor device IN read of 0xA0 with an 8-byte buffer, so the success branch expects
            // 8 bytes.
            user::IoResult result = Control({1, 2, 0, 0, 0xA0, 0, 0, 0}, &output);
            bool fired = verifier::FaultsSeen(failure.kind) > 0;
            verifier::DisarmFaults();
            size_t sent = Sent().size();
            if (!fired) {
                EXPECT_EQ(result.status, STATUS_SUCCESS);
                EXPECT_EQ(sent, 1u);
                EXPECT_EQ(result.bytesReturned, 8u);
                break;
            }
            EXPECT_EQ(result.status, failure.status);
            EXPECT_EQ(sent, 0u);
            EXPECT_EQ(result.bytesReturned, 0u);
        }
    }
}

// Every TEST_P above runs with the bus completing inline and from its own thread.
INSTANTIATE_FOR_BOTH_COMPLETIONS(VendorTest);

}  // namespace
