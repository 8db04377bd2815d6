// Device start: the requests it sends and what it keeps, a start that the drivers below, the device or
// the pool refuse, hostile descriptors, and stop with restart.
#include <cstring>
#include <vector>

#include "driver/core/camera.h"
#include "platform/verifier/verifier.h"
#include "tests/support/driver_test.h"

namespace {

class StartTest : public CompletionModeTest {};

// Copies the eight setup bytes of a control URB so a whole request can be compared in one
// expectation.
std::vector<UCHAR> SetupPacket(const usb::SubmittedUrb& urb) { return std::vector<UCHAR>(urb.setup, urb.setup + 8); }

// Passing a null buffer with zero room returns only the byte count the model's configuration set
// would have, which is the wTotalLength the device reports.
uint32_t ConfigurationLength(const camera::Model& model) { return camera::BuildConfiguration(model, nullptr, 0); }

TEST_P(StartTest, ReadsTheDescriptorsAndSelectsTheFirstInterfaceWithItsTransferSizes) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    // With the default model this total is also what the third read brings back, while the read
    // asks for 16 bytes more than that.
    const uint32_t total = ConfigurationLength(model_);

    std::vector<usb::SubmittedUrb> urbs = UrbsAt(PdoOf(device));
    ASSERT_EQ(urbs.size(), 4u);
    EXPECT_EQ(urbs[0].function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(urbs[0].headerLength, 136);
    // Standard GET_DESCRIPTOR for the device descriptor, 18 bytes; the next is the same request
    // for the 9-byte configuration header, whose wTotalLength sizes the third read.
    EXPECT_EQ(SetupPacket(urbs[0]), (std::vector<UCHAR>{0x80, 6, 0, 1, 0, 0, 18, 0}));
    EXPECT_EQ(SetupPacket(urbs[1]), (std::vector<UCHAR>{0x80, 6, 0, 2, 0, 0, 9, 0}));
    EXPECT_EQ(urbs[2].requestedLength, total + 16);
    EXPECT_EQ(urbs[2].actualLength, total);
    EXPECT_EQ(urbs[3].function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Only the third pipe, the image endpoint, gets the large transfer size; each other pipe gets
    // 1024.
    EXPECT_EQ(urbs[3].maximumTransferSizes, (std::vector<ULONG>{1024, 1024, 0x3FFFFF, 1024}));

    DeviceExtension* extension = ExtensionOf(device);
    UCHAR expected[18];
    camera::BuildDeviceDescriptor(model_, expected);
    ASSERT_NE(extension->DeviceDescriptor, nullptr);
    EXPECT_EQ(std::memcmp(extension->DeviceDescriptor, expected, sizeof(expected)), 0);
    EXPECT_NE(extension->ConfigurationHandle, nullptr);
    PUSBD_INTERFACE_INFORMATION pipeTable = extension->InterfaceInfo;
    ASSERT_NE(pipeTable, nullptr);
    // The table is 24 bytes plus 24 per pipe, so four pipes give 24 + 96 = 120.
    EXPECT_EQ(pipeTable->Length, 24 + 24 * 4);
    ASSERT_EQ(pipeTable->NumberOfPipes, 4u);
    const UCHAR endpoints[] = {camera::CommandEndpoint, camera::LoopbackEndpoint, camera::ImageEndpoint,
                               camera::IsoInEndpoint};
    for (ULONG i = 0; i < 4; ++i) {
        // Pipes are reached by pointer steps from the first entry rather than by indexing
        // Pipes[i].
        PUSBD_PIPE_INFORMATION pipe = &pipeTable->Pipes[0] + i;
        EXPECT_EQ(pipe->EndpointAddress, endpoints[i]) << "pipe " << i;
        EXPECT_NE(pipe->PipeHandle, nullptr) << "pipe " << i;
        EXPECT_EQ(pipe->MaximumTransferSize, i == ImagePipeIndex ? ImagePipeTransferSize : OtherPipeTransferSize);
    }
    EXPECT_EQ((&pipeTable->Pipes[0] + 3)->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_TRUE(extension->Started);
    // The count is back to 1, the same as after a refused start, so a successful start leaves none
    // of its requests counted.
    EXPECT_EQ(extension->OutstandingIo, 1);
}

// Two endpoints: both get the small size; their set of 32 bytes is asked for with 48.
TEST_P(StartTest, AnInterfaceOfTwoEndpointsGetsTheSmallSizeOnBoth) {
    // Copying the second alternate over the first and counting one leaves a set of 9 + 9 + 2 * 7 =
    // 32 bytes, read with 32 + 16 = 48.
    model_.alternates[0] = model_.alternates[1];
    model_.alternateCount = 1;
    ASSERT_EQ(ConfigurationLength(model_), 32u);
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    std::vector<usb::SubmittedUrb> urbs = UrbsAt(PdoOf(device));
    ASSERT_EQ(urbs.size(), 4u);
    EXPECT_EQ(urbs[2].requestedLength, 48u);
    EXPECT_EQ(urbs[3].maximumTransferSizes, (std::vector<ULONG>{1024, 1024}));
    EXPECT_EQ(ExtensionOf(device)->InterfaceInfo->Length, 24 + 24 * 2);
}

// No endpoints: the selection is shorter than the structure with its one pipe entry, and is accepted.
TEST_P(StartTest, AnInterfaceWithoutEndpointsIsSelectedWithAnEmptyPipeTable) {
    // The interface descriptor then claims zero endpoints and the select request carries no pipe
    // entries.
    model_.alternates[0].endpointCount = 0;
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    std::vector<usb::SubmittedUrb> urbs = UrbsAt(PdoOf(device));
    ASSERT_EQ(urbs.size(), 4u);
    EXPECT_EQ(urbs[3].headerLength, 64);
    EXPECT_EQ(urbs[3].usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(ExtensionOf(device)->InterfaceInfo->Length, 24);
    EXPECT_EQ(ExtensionOf(device)->InterfaceInfo->NumberOfPipes, 0u);
}

TEST_P(StartTest, AStartTheDriversBelowRefuseSendsNothing) {
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(Plug(&pdo), STATUS_SUCCESS);
    // The lower drivers answer the start IRP with this status, so the driver must not send any URB
    // or keep a descriptor before the start has come back up the stack.
    usb::FailPnp(pdo, IRP_MN_START_DEVICE, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(pnp::StartDevice(pdo), STATUS_DEVICE_NOT_READY);
    DeviceExtension* extension = ExtensionOf(pnp::TopOfStack(pdo));
    EXPECT_TRUE(UrbsAt(pdo).empty());
    EXPECT_FALSE(extension->Started);
    EXPECT_EQ(extension->DeviceDescriptor, nullptr);
    EXPECT_EQ(extension->OutstandingIo, 1);
}

// The device stalls the k-th control request of the start: nothing after it is sent, and only what
// came before it is kept.
TEST_P(StartTest, TheDeviceRefusingEachRequestEndsTheStartThere) {
    // stallControlAfter is the zero-based index of the control request that stalls, so refused + 1
    // URBs reach the device: 0 stops at the device descriptor and keeps nothing, while 1 to 3 have
    // already kept the device descriptor.
    for (int refused = 0; refused < 4; ++refused) {
        SCOPED_TRACE(testing::Message() << "request " << refused << " stalls");
        PDEVICE_OBJECT pdo = nullptr;
        ASSERT_EQ(Plug(&pdo), STATUS_SUCCESS);
        usb::WithCamera(pdo, [&](camera::Camera& camera) { camera.faults.stallControlAfter = refused; });
        EXPECT_EQ(pnp::StartDevice(pdo), STATUS_UNSUCCESSFUL);
        DeviceExtension* extension = ExtensionOf(pnp::TopOfStack(pdo));
        EXPECT_EQ(UrbsAt(pdo).size(), static_cast<size_t>(refused + 1));
        EXPECT_EQ(extension->DeviceDescriptor != nullptr, refused > 0);
        EXPECT_EQ(extension->InterfaceInfo, nullptr);
        EXPECT_EQ(extension->ConfigurationHandle, nullptr);
        // The interface link stays in place after the failed start, but opening the device fails
        // because Started is false.
        EXPECT_TRUE(extension->LinkCreated);
        EXPECT_FALSE(extension->Started);
        EXPECT_EQ(extension->LastUsbdStatus, USBD_STATUS_STALL_PID);
        EXPECT_EQ(user::CreateFile(PathOf(IndexOf(pnp::TopOfStack(pdo)))).status, STATUS_UNSUCCESSFUL);
        // Each pass removes its device, so the next pass plugs a fresh one.
        Remove(pdo);
    }
}

// Every allocation of the start failing in turn: a clear status, nothing kept half-way, nothing leaked
// (the removal that follows is checked for leaks by the platform).
TEST_P(StartTest, EachAllocationFailingInTurnFailsTheStartCleanly) {
    // Covers pool allocations, IRPs and requests, each failed at the k-th allocation of that kind.
    for (verifier::Fault kind : {verifier::Fault::Pool, verifier::Fault::Irp, verifier::Fault::Request}) {
        // k grows until the armed fault no longer fires, meaning the start made at most k
        // allocations of that kind; that pass must succeed and ends the loop.
        for (int k = 0;; ++k) {
            SCOPED_TRACE(testing::Message() << "fault kind " << static_cast<int>(kind) << " after " << k);
            // Caps the search so a start that keeps allocating cannot loop without end.
            ASSERT_LT(k, 64);
            PDEVICE_OBJECT pdo = nullptr;
            ASSERT_EQ(Plug(&pdo), STATUS_SUCCESS);
            verifier::ArmFault(kind, k);
            NTSTATUS status = pnp::StartDevice(pdo);
            // Read while the fault is still armed; disarming before Remove keeps the removal's own
            // allocations from failing.
            bool fired = verifier::FaultsSeen(kind) > 0;
            verifier::DisarmFaults();
            DeviceExtension* extension = ExtensionOf(pnp::TopOfStack(pdo));
            if (!fired) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                Remove(pdo);
                break;
            }
            EXPECT_TRUE(status == STATUS_NO_MEMORY || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
            EXPECT_FALSE(extension->Started);
            EXPECT_EQ(extension->InterfaceInfo, nullptr);
            Remove(pdo);
        }
    }
}

// Runs every StartTest case both with the bus completing inline and from its own thread.
INSTANTIATE_FOR_BOTH_COMPLETIONS(StartTest);

// ---- hostile and broken devices

struct Hostile {
    // Used as the test-name suffix by the generator passed to the instantiation.
    const char* name;
    void (*damage)(uint8_t* set, uint32_t* length);  // edits the default set and the bytes the device sends
    NTSTATUS status;  // 0: any failure
};

// Writes wTotalLength little-endian into bytes 2 and 3; 300 gives set[2] = 0x2C and set[3] = 0x01.
void SetTotal(uint8_t* set, uint16_t total) {
    set[2] = static_cast<uint8_t>(total);
    set[3] = static_cast<uint8_t>(total >> 8);
}

// Offsets count from the 9-byte configuration header: 9 is the interface descriptor, 9 + 4 its
// endpoint count and 9 + 9 the first endpoint; a total of 25 stops after the first endpoint, and
// 13 stops inside the interface descriptor.
const Hostile HostileSets[] = {
    {"TotalLongerThanWhatIsSent", [](uint8_t* set, uint32_t* length) { SetTotal(set, *length + 20); },
     STATUS_DEVICE_DATA_ERROR},
    {"HeaderCutShort", [](uint8_t*, uint32_t* length) { *length = 4; }, STATUS_DEVICE_DATA_ERROR},
    // Not even wTotalLength arrives.
    {"HeaderCutBelowFourBytes", [](uint8_t*, uint32_t* length) { *length = 3; }, STATUS_DEVICE_DATA_ERROR},
    {"TotalEndsInsideTheEndpoints", [](uint8_t* set, uint32_t*) { SetTotal(set, 9 + 9 + 7); }, 0},
    {"MoreEndpointsClaimedThanFollow", [](uint8_t* set, uint32_t*) { set[9 + 4] = 9; }, 0},
    {"InterfaceLengthZero", [](uint8_t* set, uint32_t*) { set[9] = 0; }, STATUS_UNSUCCESSFUL},
    {"InterfacePastTotal", [](uint8_t* set, uint32_t*) { SetTotal(set, 9 + 4); }, STATUS_UNSUCCESSFUL},
    {"EndpointLengthZero", [](uint8_t* set, uint32_t*) { set[9 + 9] = 0; }, 0},
    {"ConfigurationLengthTwo", [](uint8_t* set, uint32_t*) { set[0] = 2; }, 0},
};

// Runs with a single completion mode, since each case depends only on the bytes the device
// returns.
class HostileStartTest : public DriverTest, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileStartTest, FailsTheStartAndKeepsNoPipeTable) {
    const Hostile& hostile = GetParam();
    // Builds the default set into the model's override buffer; the returned length becomes the
    // number of bytes the device sends unless damage changes it.
    uint32_t length = camera::BuildConfiguration(model_, model_.configurationOverride, camera::MaxConfigurationBytes);
    hostile.damage(model_.configurationOverride, &length);
    model_.configurationOverrideLength = length;

    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(Plug(&pdo), STATUS_SUCCESS);
    NTSTATUS status = pnp::StartDevice(pdo);
    // A status of 0 in the table accepts any failure, for sets that only need to be refused.
    if (hostile.status != 0) {
        EXPECT_EQ(status, hostile.status) << std::hex << status;
    } else {
        EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
    }
    DeviceExtension* extension = ExtensionOf(pnp::TopOfStack(pdo));
    EXPECT_EQ(extension->InterfaceInfo, nullptr);
    EXPECT_FALSE(extension->Started);
}

INSTANTIATE_TEST_SUITE_P(Sets, HostileStartTest, testing::ValuesIn(HostileSets),
                         [](const testing::TestParamInfo<Hostile>& param) { return std::string(param.param.name); });

// With no interface the three descriptor reads are sent but no select-configuration request
// follows.
TEST_F(DriverTest, AConfigurationWithoutInterfacesFailsTheStart) {
    model_.alternateCount = 0;
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(Plug(&pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp::StartDevice(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(UrbsAt(pdo).size(), 3u);
}

// ---- stop and restart

TEST_F(DriverTest, StopPassesDownThenDeconfiguresAndARestartReplacesWhatWasKept) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    DeviceExtension* extension = ExtensionOf(device);
    PUSBD_INTERFACE_INFORMATION firstTable = extension->InterfaceInfo;

    // The stop sends one select-configuration URB that leaves the camera unconfigured, while
    // Started and the kept pipe table stay unchanged until the next start.
    ASSERT_EQ(pnp::StopDevice(pdo), STATUS_SUCCESS);
    std::vector<usb::SubmittedUrb> urbs = UrbsAt(pdo);
    ASSERT_EQ(urbs.size(), 5u);
    EXPECT_EQ(urbs[4].function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urbs[4].headerLength, 88);
    usb::WithCamera(pdo, [](camera::Camera& camera) { EXPECT_EQ(camera.configuration, 0); });
    EXPECT_TRUE(extension->Started);
    EXPECT_EQ(extension->InterfaceInfo, firstTable);

    // The restart sends the four start URBs again, making 4 + 1 + 4 = 9.
    ASSERT_EQ(pnp::StartDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(UrbsAt(pdo).size(), 9u);
    // The first start's blocks are released before the new ones replace them: the removal's leak check
    // would name them otherwise.
    EXPECT_NE(extension->DeviceDescriptor, nullptr);
    // The new table is checked only for presence; the previous table's release is proved by the
    // leak check during removal.
    EXPECT_NE(extension->InterfaceInfo, nullptr);
    usb::WithCamera(pdo, [](camera::Camera& camera) { EXPECT_EQ(camera.configuration, 1); });
    EXPECT_TRUE(extension->Started);
}

// The stop reports what the drivers below said; a failing deconfiguration changes nothing of that.
TEST_F(DriverTest, StopReportsTheDriversBelowWhateverTheDeconfigurationDid) {
    PDEVICE_OBJECT device = PlugCamera();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = PdoOf(device);
    // Makes the next select-configuration, which is the stop's deconfiguration, stall; the stop
    // still reports the lower drivers' success.
    usb::FailUrb(pdo, URB_FUNCTION_SELECT_CONFIGURATION, 1, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pnp::StopDevice(pdo), STATUS_SUCCESS);

    ASSERT_EQ(pnp::StartDevice(pdo), STATUS_SUCCESS);
    // The lower drivers now refuse the stop, yet the deconfiguration is still sent, giving 4 + 1 +
    // 4 + 1 = 10 URBs, and the refusal is what the stop returns.
    usb::FailPnp(pdo, IRP_MN_STOP_DEVICE, STATUS_DEVICE_BUSY);
    EXPECT_EQ(pnp::StopDevice(pdo), STATUS_DEVICE_BUSY);
    std::vector<usb::SubmittedUrb> urbs = UrbsAt(pdo);
    EXPECT_EQ(urbs.back().function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urbs.back().headerLength, 88);
    EXPECT_EQ(urbs.size(), 10u);
}

}  // namespace
