// The standard requests as an application sends them: the frame number, pipe resets and aborts, the port
// reset, interface selection with its configuration read, the device feature; what reaches the bus, the
// statuses and byte counts, each allocation failing in turn, and selections racing pipe requests. Each
// suite runs with the bus completing inline and from its own thread.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/control/control_handlers.h"
#include "driver/core/usb_submit.h"
#include "driver/lumora_ioctl.h"
#include "platform/verifier/verifier.h"
#include "tests/support/driver_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One control request as an application sends it.
struct Request {
    const char* name;
    uint32_t code;
    Bytes input;
    uint32_t outputLength;
};

class StandardTest : public CompletionModeTest {
protected:
    // A started camera of model_ and a handle to it; what the start sent is not counted as sent.
    void Start() {
        OpenCamera();
        Sent();
    }

    user::IoResult Ask(const Request& request) { return Ask(request.code, request.input, request.outputLength); }
    user::IoResult Ask(uint32_t code, Bytes input, uint32_t outputLength, Bytes* output = nullptr) {
        Bytes scratch;
        Bytes& out = output != nullptr ? *output : scratch;
        out.assign(outputLength, 0xEE);
        user::IoResult result = user::DeviceIoControl(handle_, code, input.empty() ? nullptr : input.data(),
                                                      static_cast<uint32_t>(input.size()),
                                                      out.empty() ? nullptr : out.data(), outputLength);
        out.resize(result.bytesReturned);
        return result;
    }

    static Bytes Index(uint32_t pipeIndex) {
        Bytes input(4);
        std::memcpy(input.data(), &pipeIndex, 4);
        return input;
    }

    // The URBs that reached the bus since the last call.
    std::vector<usb::SubmittedUrb> Sent() {
        std::vector<usb::SubmittedUrb> urbs = UrbsAt(pdo_);
        std::vector<usb::SubmittedUrb> sent(urbs.begin() + static_cast<long>(urbsSeen_), urbs.end());
        urbsSeen_ = urbs.size();
        return sent;
    }

    PUSBD_INTERFACE_INFORMATION Table() const { return ExtensionOf(device_)->InterfaceInfo; }

    size_t urbsSeen_ = 0;
};

// A configuration of four alternate settings of eight endpoints each: 269 bytes, past the first read.
camera::Model LargeModel() {
    camera::Model model = camera::DefaultModel();
    model.alternateCount = camera::MaxAlternates;
    for (unsigned a = 0; a < camera::MaxAlternates; ++a) {
        camera::AlternateModel& alternate = model.alternates[a];
        alternate.alternateSetting = static_cast<uint8_t>(a);
        alternate.endpointCount = camera::MaxEndpoints;
        for (unsigned e = 0; e < camera::MaxEndpoints; ++e) {
            alternate.endpoints[e] = {static_cast<uint8_t>(0x81 + e), 2, 512, 0};
        }
    }
    return model;
}

TEST_P(StandardTest, FrameNumberIsFourBytesAndZeroIsNoAnswer) {
    Start();
    Bytes out;
    usb::SetFrameNumber(pdo_, 0x12345678, true);  // the bus clock stands still there
    for (uint32_t length : {4u, 64u}) {
        user::IoResult result = Ask(IOCTL_LUMORA_GET_FRAME_NUMBER, {}, length, &out);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(out, (Bytes{0x78, 0x56, 0x34, 0x12})) << "buffer " << length;
    }
    std::vector<usb::SubmittedUrb> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].function, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
    EXPECT_EQ(sent[0].headerLength, 32);

    usb::SetFrameNumber(pdo_, 0, true);
    user::IoResult result = Ask(IOCTL_LUMORA_GET_FRAME_NUMBER, {}, 4, &out);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Sent().size(), 1u);
}

// Requests refused on their input or on the pipe table send nothing at all.
TEST_P(StandardTest, RefusedRequestsSendNothing) {
    Start();
    struct Case {
        Request request;
        NTSTATUS status;
    };
    const Case cases[] = {
        {{"frame number into 3 bytes", IOCTL_LUMORA_GET_FRAME_NUMBER, {}, 3}, STATUS_INVALID_PARAMETER},
        {{"string with 3 input bytes", IOCTL_LUMORA_GET_STRING_DESCRIPTOR, {1, 0, 9}, 64}, STATUS_INVALID_PARAMETER},
        {"string with 5 input bytes", IOCTL_LUMORA_GET_STRING_DESCRIPTOR, {1, 0, 9, 4, 0}, 64,
         STATUS_INVALID_PARAMETER},
        {{"string into no buffer", IOCTL_LUMORA_GET_STRING_DESCRIPTOR, {1, 0, 9, 4}, 0}, STATUS_INVALID_PARAMETER},
        {{"device descriptor into 17 bytes", IOCTL_LUMORA_GET_DEVICE_DESCRIPTOR, {}, 17}, STATUS_INVALID_PARAMETER},
        {{"pipe table into a short buffer", IOCTL_LUMORA_GET_INTERFACE_INFO, {}, 119}, STATUS_INVALID_PARAMETER},
        {{"reset of pipe 4 of 4", IOCTL_LUMORA_RESET_PIPE, Index(4), 0}, STATUS_INVALID_PARAMETER},
        {{"reset of pipe 0xFFFFFFFF", IOCTL_LUMORA_RESET_PIPE, Index(0xFFFFFFFF), 0}, STATUS_INVALID_PARAMETER},
        {{"reset with 3 input bytes", IOCTL_LUMORA_RESET_PIPE, {0, 0, 0}, 0}, STATUS_INVALID_PARAMETER},
        {{"abort of pipe 4 of 4", IOCTL_LUMORA_ABORT_PIPE, Index(4), 0}, STATUS_INVALID_PARAMETER},
        {{"abort without input", IOCTL_LUMORA_ABORT_PIPE, {}, 0}, STATUS_INVALID_PARAMETER},
        {{"select with 1 input byte", IOCTL_LUMORA_SELECT_INTERFACE, {0}, 0}, STATUS_INVALID_PARAMETER},
        {{"feature with 3 input bytes", IOCTL_LUMORA_SET_DEVICE_FEATURE, {1, 0, 0}, 0}, STATUS_INVALID_PARAMETER},
        {"feature with 5 input bytes", IOCTL_LUMORA_SET_DEVICE_FEATURE, {1, 0, 0, 0, 0}, 0,
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.name);
        user::IoResult result = Ask(c.request);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytesReturned, 0u);
        EXPECT_TRUE(Sent().empty());
    }

    // Without a pipe table the pipe codes answer as the reset does, and send nothing either.
    PUSBD_INTERFACE_INFORMATION stored = ExtensionOf(device_)->InterfaceInfo;
    ExtensionOf(device_)->InterfaceInfo = nullptr;
    for (uint32_t code : {IOCTL_LUMORA_RESET_PIPE, IOCTL_LUMORA_ABORT_PIPE}) {
        EXPECT_EQ(Ask(code, Index(0), 0).status, STATUS_UNSUCCESSFUL);
    }
    ExtensionOf(device_)->InterfaceInfo = stored;
    EXPECT_TRUE(Sent().empty());
}

TEST_P(StandardTest, PipeRequestsGoToTheIndexedPipeSizedByTheInterfaceVersion) {
    Start();
    struct Case {
        uint32_t code;
        uint32_t pipeIndex;
        ULONG usbdiVersion;
        USHORT function;
        USHORT headerLength;
        UCHAR endpoint;
    };
    const Case cases[] = {
        {IOCTL_LUMORA_RESET_PIPE, 0, 0x600, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 40, camera::CommandEndpoint},
        {IOCTL_LUMORA_RESET_PIPE, 3, 0x101, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 40, camera::IsoInEndpoint},
        {IOCTL_LUMORA_RESET_PIPE, 2, 0x100, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 36, camera::ImageEndpoint},
        {IOCTL_LUMORA_ABORT_PIPE, 1, 0x600, URB_FUNCTION_ABORT_PIPE, 40, camera::LoopbackEndpoint},
        {IOCTL_LUMORA_ABORT_PIPE, 2, 0x100, URB_FUNCTION_ABORT_PIPE, 36, camera::ImageEndpoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << " pipe " << c.pipeIndex << " USBDI 0x"
                                        << c.usbdiVersion);
        usb::SetUsbdiVersion(c.usbdiVersion);
        user::IoResult result = Ask(c.code, Index(c.pipeIndex), 0);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
        std::vector<usb::SubmittedUrb> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].function, c.function);
        EXPECT_EQ(sent[0].headerLength, c.headerLength);
        EXPECT_EQ(sent[0].endpoint, c.endpoint);
        EXPECT_EQ(sent[0].usbdStatus, USBD_STATUS_SUCCESS);
    }
    usb::SetUsbdiVersion(0x600);
}

// The reset reports what the stack said; the abort and the port reset succeed whatever it said, and the
// application finds a failed URB in the last USB status.
TEST_P(StandardTest, ResetsAndAbortsReportTheStackAsTheirCodesSay) {
    Start();
    usb::WithCamera(pdo_, [](camera::Camera& camera) { camera::SetHalted(&camera, camera::ImageEndpoint, true); });
    EXPECT_EQ(Ask(IOCTL_LUMORA_RESET_PIPE, Index(2), 0).status, STATUS_SUCCESS);
    usb::WithCamera(pdo_, [](camera::Camera& camera) { EXPECT_FALSE(camera::Halted(&camera, camera::ImageEndpoint)); });

    usb::FailUrb(pdo_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 1, USBD_STATUS_STALL_PID, STATUS_SUCCESS);
    EXPECT_EQ(Ask(IOCTL_LUMORA_RESET_PIPE, Index(0), 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_STALL_PID);

    usb::FailUrb(pdo_, URB_FUNCTION_ABORT_PIPE, 1, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    user::IoResult result = Ask(IOCTL_LUMORA_ABORT_PIPE, Index(1), 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);

    // A disabled port comes back with the reset; a port whose camera has gone fails it, unseen.
    usb::SetPortEnabled(pdo_, false);
    EXPECT_EQ(Ask(IOCTL_LUMORA_RESET_PORT, {}, 0).status, STATUS_SUCCESS);
    ULONG port = 0;
    EXPECT_EQ(GetParentPortStatus(device_, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, static_cast<ULONG>(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    usb::Unplug(pdo_);
    EXPECT_EQ(Ask(IOCTL_LUMORA_RESET_PORT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Ask(IOCTL_LUMORA_ABORT_PIPE, Index(0), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Ask(IOCTL_LUMORA_RESET_PIPE, Index(0), 0).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_DEVICE_GONE);
}

TEST_P(StandardTest, SelectionReadsTheSetAndReplacesThePipeTable) {
    Start();
    struct Case {
        uint8_t alternate;
        std::vector<UCHAR> endpoints;
    };
    const Case cases[] = {
        {1, {camera::CommandEndpoint, camera::ImageEndpoint}},
        {2,
         {camera::CommandEndpoint, camera::InterruptEndpoint, camera::ImageEndpoint, camera::IsoInEndpoint,
          camera::IsoOutEndpoint}},
        {0, {camera::CommandEndpoint, camera::LoopbackEndpoint, camera::ImageEndpoint, camera::IsoInEndpoint}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "alternate " << int(c.alternate));
        const ULONG pipes = static_cast<ULONG>(c.endpoints.size());
        user::IoResult result = Ask(IOCTL_LUMORA_SELECT_INTERFACE, {0, c.alternate}, 0);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
        std::vector<usb::SubmittedUrb> sent = Sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
        EXPECT_EQ(sent[0].requestedLength, 265u);
        EXPECT_EQ(sent[1].function, URB_FUNCTION_SELECT_INTERFACE);
        EXPECT_EQ(sent[1].headerLength, 56 + 24 * pipes);
        EXPECT_EQ(sent[1].maximumTransferSizes, std::vector<ULONG>(pipes, 0xFFFF));

        Bytes table;
        ASSERT_EQ(Ask(IOCTL_LUMORA_GET_INTERFACE_INFO, {}, 1024, &table).status, STATUS_SUCCESS);
        ASSERT_EQ(table.size(), 24 + 24 * pipes);
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(table.data());
        EXPECT_EQ(info->Length, table.size());
        EXPECT_EQ(info->AlternateSetting, c.alternate);
        ASSERT_EQ(info->NumberOfPipes, pipes);
        for (ULONG i = 0; i < pipes; ++i) {
            EXPECT_EQ(info->Pipes[i].EndpointAddress, c.endpoints[i]) << "pipe " << i;
            EXPECT_EQ(info->Pipes[i].MaximumTransferSize, 0xFFFFu) << "pipe " << i;
            EXPECT_NE(info->Pipes[i].PipeHandle, nullptr) << "pipe " << i;
        }
    }

    // A setting the configuration lacks, or a selection the stack refuses, leaves the table as it was.
    PUSBD_INTERFACE_INFORMATION before = Table();
    for (Bytes input : {Bytes{0, 7}, Bytes{3, 0}}) {
        EXPECT_EQ(Ask(IOCTL_LUMORA_SELECT_INTERFACE, input, 0).status, STATUS_SUCCESS);
        std::vector<usb::SubmittedUrb> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    }
    usb::FailUrb(pdo_, URB_FUNCTION_SELECT_INTERFACE, 1, USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ask(IOCTL_LUMORA_SELECT_INTERFACE, {0, 1}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Table(), before);
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_INTERFACE_NOT_FOUND);
}

// The configuration read asks for 265 bytes, then for the whole set when it is longer; a set that lies
// about its length gives no selection.
TEST_P(StandardTest, ConfigurationReadGrowsToTheSetAndRefusesOneThatLies) {
    model_ = LargeModel();
    Start();
    EXPECT_EQ(Ask(IOCTL_LUMORA_SELECT_INTERFACE, {0, 3}, 0).status, STATUS_SUCCESS);
    std::vector<usb::SubmittedUrb> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].requestedLength, 265u);
    EXPECT_EQ(sent[1].requestedLength, 269u);
    EXPECT_EQ(sent[1].actualLength, 269u);
    EXPECT_EQ(sent[2].headerLength, 56 + 24 * 8);
    EXPECT_EQ(Table()->AlternateSetting, 3);

    struct Lie {
        const char* name;
        Bytes set;
        std::vector<ULONG> reads;
    };
    const Lie lies[] = {
        {"300 announced, 100 sent", [] {
             Bytes set(100, 0);
             set[0] = 9, set[1] = 2, set[2] = 0x2C, set[3] = 0x01;
             return set;
         }(), {265, 300}},
        {"fewer than 9 bytes", {9, 2, 9, 0, 0}, {265}},
        {"not even wTotalLength", {9, 2, 9}, {265}},
        {"wTotalLength below 9", {9, 2, 8, 0, 0, 1, 1, 0, 0x80}, {265}},
    };
    PUSBD_INTERFACE_INFORMATION before = Table();
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.name);
        usb::WithCamera(pdo_, [&](camera::Camera& camera) {
            std::memcpy(camera.model.configurationOverride, lie.set.data(), lie.set.size());
            camera.model.configurationOverrideLength = static_cast<uint32_t>(lie.set.size());
        });
        EXPECT_EQ(Ask(IOCTL_LUMORA_SELECT_INTERFACE, {0, 1}, 0).status, STATUS_SUCCESS);
        std::vector<ULONG> reads;
        for (const usb::SubmittedUrb& urb : Sent()) {
            EXPECT_EQ(urb.function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
            reads.push_back(urb.requestedLength);
        }
        EXPECT_EQ(reads, lie.reads);
        EXPECT_EQ(Table(), before);
    }
}

TEST_P(StandardTest, DeviceFeatureIsSentAndAnsweredUnsuccessful) {
    Start();
    const Bytes feature = {0x02, 0x00, 0x34, 0x12};  // TEST_MODE, index 0x1234
    user::IoResult result = Ask(IOCTL_LUMORA_SET_DEVICE_FEATURE, feature, 0);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.bytesReturned, 0u);
    std::vector<usb::SubmittedUrb> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].function, URB_FUNCTION_SET_FEATURE_TO_DEVICE);
    EXPECT_EQ(sent[0].headerLength, 136);
    EXPECT_EQ(sent[0].usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(sent[0].setup, sent[0].setup + 8), (Bytes{0x00, 0x03, 0x02, 0x00, 0x34, 0x12, 0, 0}));
}

// Every allocation of each handler failing in turn: a clear answer and nothing left allocated (the
// fixture's verdict). A request without a fault still works afterwards.
TEST_P(StandardTest, EachAllocationFailingInTurnGivesAClearAnswer) {
    Start();
    struct Case {
        Request request;
        NTSTATUS poolFailure;     // the answer whichever pool allocation fails
        NTSTATUS requestFailure;  // the answer when the request to the stack cannot be built
        NTSTATUS works;           // the answer without a fault
    };
    const Case cases[] = {
        {{"frame number", IOCTL_LUMORA_GET_FRAME_NUMBER, {}, 4}, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL,
         STATUS_SUCCESS},
        {{"reset pipe", IOCTL_LUMORA_RESET_PIPE, Index(0), 0}, STATUS_INSUFFICIENT_RESOURCES,
         STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS},
        {{"abort pipe", IOCTL_LUMORA_ABORT_PIPE, Index(0), 0}, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        {{"reset port", IOCTL_LUMORA_RESET_PORT, {}, 0}, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        {{"select interface", IOCTL_LUMORA_SELECT_INTERFACE, {0, 1}, 0}, STATUS_SUCCESS, STATUS_SUCCESS,
         STATUS_SUCCESS},
        {{"device feature", IOCTL_LUMORA_SET_DEVICE_FEATURE, {1, 0, 0, 0}, 0}, STATUS_UNSUCCESSFUL,
         STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
        {{"configuration", IOCTL_LUMORA_GET_CONFIG_DESCRIPTOR, {}, 64}, STATUS_SUCCESS, STATUS_SUCCESS,
         STATUS_SUCCESS},
        {{"string", IOCTL_LUMORA_GET_STRING_DESCRIPTOR, {1, 0, 9, 4}, 64}, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL,
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        for (verifier::Fault fault : {verifier::Fault::Pool, verifier::Fault::Request}) {
            for (int k = 0;; ++k) {
                SCOPED_TRACE(testing::Message() << c.request.name
                                                << (fault == verifier::Fault::Pool ? ", pool " : ", request ") << k
                                                << " fails");
                verifier::ArmFault(fault, k);
                user::IoResult result = Ask(c.request);
                const bool fired = verifier::FaultsSeen(fault) == 1;
                verifier::DisarmFaults();
                if (!fired) {
                    break;
                }
                EXPECT_EQ(result.status, fault == verifier::Fault::Pool ? c.poolFailure : c.requestFailure);
                // A copy of the new pipe table that found no memory leaves none; a new selection brings one.
                if (Table() == nullptr) {
                    EXPECT_EQ(Ask(IOCTL_LUMORA_SELECT_INTERFACE, {0, 0}, 0).status, STATUS_SUCCESS);
                    ASSERT_NE(Table(), nullptr);
                }
            }
        }
        EXPECT_EQ(Ask(c.request).status, c.works) << c.request.name << " works again";
    }
}

// Selections replace the pipe table while other threads run the pipe codes and read the table: every
// answer is one a whole table gives, and no table is freed under a reader (ASan and TSan watch).
TEST_P(StandardTest, SelectionsRacingPipeRequestsNeverMeetAFreedTable) {
    Start();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    auto pipeRequests = [&](uint32_t seed) {
        for (uint32_t n = seed; !stop.load(); n = n * 1103515245u + 12345u) {
            const uint32_t index = (n >> 16) % 6;
            const uint32_t code = (n >> 8) % 2 != 0 ? IOCTL_LUMORA_RESET_PIPE : IOCTL_LUMORA_ABORT_PIPE;
            const NTSTATUS status = Ask(code, Index(index), 0).status;
            // A handle the stack has closed meanwhile makes a reset fail; never anything else.
            if (status != STATUS_SUCCESS && status != STATUS_INVALID_PARAMETER && status != STATUS_UNSUCCESSFUL) {
                ++unexpected;
            }
            Bytes table;
            if (Ask(IOCTL_LUMORA_GET_INTERFACE_INFO, {}, 1024, &table).status != STATUS_SUCCESS || table.size() < 24) {
                ++unexpected;
                continue;
            }
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(table.data());
            if (info->Length != table.size() || info->Length != 24 + 24 * info->NumberOfPipes) {
                ++unexpected;
            }
        }
    };
    std::vector<std::thread> readers;
    for (uint32_t seed : {1u, 2u, 3u}) {
        readers.emplace_back(pipeRequests, seed);
    }
    for (int round = 0; round < 60; ++round) {
        const uint8_t alternate = static_cast<uint8_t>(round % 3);
        EXPECT_EQ(Ask(IOCTL_LUMORA_SELECT_INTERFACE, {0, alternate}, 0).status, STATUS_SUCCESS);
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(Table()->AlternateSetting, 59 % 3);
}

// Two selections racing each other: the table left behind is the one the stack answered last, so every
// handle in it is one the stack still has open (a stale one fails the reset).
TEST_P(StandardTest, RacingSelectionsLeaveATableWhoseHandlesTheStackStillHas) {
    Start();
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::thread other([&] { Ask(IOCTL_LUMORA_SELECT_INTERFACE, {0, 1}, 0); });
        Ask(IOCTL_LUMORA_SELECT_INTERFACE, {0, 2}, 0);
        other.join();
        const ULONG pipes = Table()->NumberOfPipes;
        for (ULONG i = 0; i < pipes; ++i) {
            EXPECT_EQ(Ask(IOCTL_LUMORA_RESET_PIPE, Index(i), 0).status, STATUS_SUCCESS) << "pipe " << i;
        }
    }
}

// A selection that finds removal begun sends nothing and keeps the table, so removal aborts the pipes
// it found; the application hears the closed gate. Called in the handler, past the gate, as a request
// admitted just before removal began would run.
TEST_P(StandardTest, ASelectionAfterRemovalBeganRefusesAndInstallsNothing) {
    Start();
    PUSBD_INTERFACE_INFORMATION before = Table();
    InterfaceSelectParams params = {0, 1};
    const ControlRequest request = {device_, nullptr, &params, sizeof(params), 0};
    ExtensionOf(device_)->RemovePending = TRUE;
    EXPECT_EQ(HandleSelectInterface(&request), STATUS_DELETE_PENDING);
    ExtensionOf(device_)->RemovePending = FALSE;
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Table(), before);
    EXPECT_EQ(HandleSelectInterface(&request), STATUS_SUCCESS);
    EXPECT_EQ(Table()->AlternateSetting, 1);
}

INSTANTIATE_FOR_BOTH_COMPLETIONS(StandardTest);

}  // namespace
