// End to end on the simulated system: typed calls, the tool's ioctl lines and its subcommands against
// the driver loaded on the platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/cameras.h"
#include "client/descriptors.h"
#include "client/device.h"
#include "client/firmware.h"
#include "client/intel_hex.h"
#include "client/names.h"
#include "client/platform_transport.h"
#include "client/simulation.h"
#include "platform/camera/camera.h"
#include "platform/verifier/verifier.h"
#include "tools/lumora/arguments.h"
#include "tools/lumora/commands.h"
#include "tools/lumora/read_file.h"
#include "tests/client/simulated_system.h"

namespace lumora {
namespace {

TEST_F(SimulatedSystemTest, CallsWithoutAnOpenDeviceFail) {
    Start(1);
    // Before Open the transport has no handle, so every request is refused as an invalid handle.
    EXPECT_EQ(device_.NoOperation().status, kStatusInvalidHandle);
    // A failed Open leaves the handle as it was: still none.
    EXPECT_FALSE(device_.Open(1).Succeeded()) << "only one camera is plugged";
    EXPECT_EQ(device_.NoOperation().status, kStatusInvalidHandle);
}

// Lower-case hex, two digits a byte with nothing between, as the tool prints data=.
std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        constexpr char digits[] = "0123456789abcdef";
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

TEST_F(SimulatedSystemTest, IoctlLinesOnePerRequest) {
    Start(1);
    // The expected descriptor bytes come from the same model the simulated camera is built from;
    // the table uses the 18-byte device descriptor and the configuration's first 9 bytes.
    const camera::Model model = camera::DefaultModel();
    uint8_t device[18];
    camera::BuildDeviceDescriptor(model, device);
    uint8_t configuration[camera::MaxConfigurationBytes];
    camera::BuildConfiguration(model, configuration, sizeof(configuration));

    struct Line {
        std::string request;
        std::string line;
        std::string name;  // what --names adds
    };
    // Each request as the tool takes it, the line it must print, and the status name --names
    // appends. Code 0x222074, the driver version, returns 6 bytes into any buffer of 6 or more and
    // fails on 5; the string request's 01000904 is index 1 and language 0x0409.
    const std::vector<Line> table = {
        {"NO_OPERATION", "code=0x222018 status=0x00000000 bytes=0 data=", "STATUS_SUCCESS"},
        {"0x222074,out=6", "code=0x222074 status=0x00000000 bytes=6 data=010001000000", "STATUS_SUCCESS"},
        {"0x222074,out=5", "code=0x222074 status=0xc0000001 bytes=0 data=", "STATUS_UNSUCCESSFUL"},
        {"0x222074,out=64", "code=0x222074 status=0x00000000 bytes=6 data=010001000000", "STATUS_SUCCESS"},
        {"0x22205c,out=4", "code=0x22205c status=0x00000000 bytes=4 data=00000000", "STATUS_SUCCESS"},
        {"0x2220a0,in=0100000088130000", "code=0x2220a0 status=0x00000000 bytes=0 data=", "STATUS_SUCCESS"},
        // Outside the table: a missing function number, and a known one with another method.
        {"0x222010", "code=0x222010 status=0xc000000d bytes=0 data=", "STATUS_INVALID_PARAMETER"},
        {"0x222075,out=6", "code=0x222075 status=0xc000000d bytes=0 data=", "STATUS_INVALID_PARAMETER"},
        {"0x222004,out=18", "code=0x222004 status=0x00000000 bytes=18 data=" + Hex(device), "STATUS_SUCCESS"},
        {"0x222008,out=9", "code=0x222008 status=0x00000000 bytes=9 data=" + Hex(std::span(configuration, 9)),
         "STATUS_SUCCESS"},
        {"0x222044,in=01000904,out=255", "code=0x222044 status=0x00000000 bytes=14 data=0e034c0075006d006f0072006100",
         "STATUS_SUCCESS"},
        // Refused before the device is asked: a 3-byte input, and no output buffer.
        {"0x222044,in=010009,out=255", "code=0x222044 status=0xc000000d bytes=0 data=", "STATUS_INVALID_PARAMETER"},
        {"0x222044,in=01000904", "code=0x222044 status=0xc000000d bytes=0 data=", "STATUS_INVALID_PARAMETER"},
        // The output buffer's own bytes never show: only what the driver returned.
        {"0x222074,outdata=ffffffffffffffff", "code=0x222074 status=0x00000000 bytes=6 data=010001000000",
         "STATUS_SUCCESS"},
        // Unless asked for: show=N prints the buffer's first N bytes whatever the byte count.
        {"0x222074,outdata=ffffffffffffffff,show=8", "code=0x222074 status=0x00000000 bytes=6 data=010001000000ffff",
         "STATUS_SUCCESS"},
        {"NO_OPERATION,show=0", "code=0x222018 status=0x00000000 bytes=0 data=", "STATUS_SUCCESS"},
        // A one-shot isochronous read answers 0 bytes over the camera's first packet, number 0.
        {"ISO_TRANSFER_READ,in=0300000000040000080000000800000001000000,out=8288,show=8",
         "code=0x222066 status=0x00000000 bytes=0 data=0000000004050607", "STATUS_SUCCESS"},
        // Set-feature completes with STATUS_UNSUCCESSFUL whatever the device did.
        {"SET_DEVICE_FEATURE,in=01000000", "code=0x222084 status=0xc0000001 bytes=0 data=", "STATUS_UNSUCCESSFUL"},
    };
    // All requests go in one ioctl command, so the expected output is their lines in table order.
    std::vector<std::string_view> arguments = {"ioctl"};
    std::string expected;
    std::string named;
    for (const Line& line : table) {
        arguments.push_back(line.request);
        expected += line.line + "\n";
        named += line.line + " name=" + line.name + "\n";
    }
    // Parsed once, run twice: without names and with them.
    const tool::Options options = tool::ParseCommandLine(arguments);
    for (const bool names : {false, true}) {
        Start(1);  // a fresh camera: the isochronous packets count from 0 again
        std::ostringstream out;
        std::ostringstream err;
        // Camera 0; requests that fail still leave the run at kExitOk.
        EXPECT_EQ(tool::RunIoctl(transport_, 0, options.requests, names, host_, out, err), tool::kExitOk) << err.str();
        EXPECT_EQ(out.str(), names ? named : expected);
    }
    // A status with no known name prints name=?.
    EXPECT_EQ(tool::FormatIoctlLine(0x222000, RawReply{{static_cast<int32_t>(0xC0001234u), 0, 0}, {}}, true),
              "code=0x222000 status=0xc0001234 bytes=0 data= name=?");
}

// A wait between requests pauses for its time and prints nothing.
TEST_F(SimulatedSystemTest, IoctlWaitPausesBetweenRequests) {
    Start(1);
    // Two frame-number requests of 4 bytes each around a 100 ms wait.
    const std::vector<tool::IoctlRequest> requests = {tool::ParseIoctlRequest("GET_FRAME_NUMBER,out=4"),
                                                      tool::ParseIoctlRequest("wait=100"),
                                                      tool::ParseIoctlRequest("GET_FRAME_NUMBER,out=4")};
    std::ostringstream out;
    std::ostringstream err;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(tool::RunIoctl(transport_, 0, requests, false, host_, out, err), tool::kExitOk) << err.str();
    // At least the wait's 100 ms must pass.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    const std::string text = out.str();
    // Two lines: the wait prints nothing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(text.find("code=0x222054 status=0x00000000 bytes=4 data="), 0u) << text;
    // The bus's clock follows real time while the link is idle: about 100 frames of 1 ms passed.
    uint32_t frames[2] = {};
    size_t at = 0;
    for (uint32_t& frame : frames) {
        // Searches on from the previous match; +5 steps over "data=".
        at = text.find("data=", at) + 5;
        const std::string hex = text.substr(at, 8);
        for (int i = 3; i >= 0; --i) {
            frame = frame << 8 | static_cast<uint32_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        }
    }
    // 99 rather than 100 leaves room for where in a frame each read falls; under 1000 bounds the
    // gap from above.
    EXPECT_GE(frames[1] - frames[0], 99u) << text;
    EXPECT_LT(frames[1] - frames[0], 1000u) << text;
}

TEST_F(SimulatedSystemTest, TypedDescriptorCallsAgreeWithTheModel) {
    Start(1);
    ASSERT_EQ(device_.Open(0).status, kStatusSuccess);
    const camera::Model model = camera::DefaultModel();

    const DeviceDescriptorReply descriptor = device_.GetDeviceDescriptor();
    ASSERT_TRUE(descriptor.descriptor);
    EXPECT_EQ(descriptor.descriptor->vendorId, model.vendorId);
    EXPECT_EQ(descriptor.descriptor->productId, model.productId);

    uint8_t built[camera::MaxConfigurationBytes];
    const uint32_t total = camera::BuildConfiguration(model, built, sizeof(built));
    // The configuration read in two requests must equal the model's bytes up to the total the
    // model builds.
    const RawReply whole = device_.ReadConfiguration();
    EXPECT_EQ(whole.data, std::vector<uint8_t>(built, built + total));
    const auto configuration = ParseConfiguration(whole.data);
    ASSERT_TRUE(configuration);
    // front() is streamed only when the expectation fails, that is, when problems is not empty.
    EXPECT_TRUE(configuration->problems.empty()) << configuration->problems.front();
    EXPECT_EQ(configuration->interfaces.size(), model.alternateCount);

    // Exactly one language, US English.
    EXPECT_EQ(device_.GetLanguages(), (std::vector<uint16_t>{kLanguageEnglishUs}));
    EXPECT_EQ(device_.GetStringDescriptor(model.manufacturerIndex, kLanguageEnglishUs).text, "Lumora");

    const InterfaceInfoReply table = device_.GetInterfaceInfo();
    ASSERT_TRUE(table.info);
    // A 24-byte header and 24 bytes per pipe: 24 + 4 × 24 = 120.
    EXPECT_EQ(table.result.bytes, 24u + 24u * 4u);
    // The table's own length field agrees with the byte count.
    EXPECT_EQ(table.info->length, table.result.bytes);
    ASSERT_EQ(table.info->pipes.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(table.info->pipes[i].endpointAddress, model.alternates[0].endpoints[i].address) << i;
        // Every pipe has a non-zero handle.
        EXPECT_NE(table.info->pipes[i].pipeHandle, 0u) << i;
    }
}

TEST_F(SimulatedSystemTest, InfoDescribesEveryCameraTheSameEachRun) {
    Start(2);
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(tool::RunInfo(transport_, false, out, err), tool::kExitOk) << out.str() << err.str();
    const std::string text = out.str();
    // Lines looked for anywhere in the report: both device paths, each camera's serial number, and
    // pipe 2's line.
    for (const std::string line : {
             "2 cameras\n",
             "\n\\\\.\\Lumora58Tzvex-0\n",
             "\n\\\\.\\Lumora58Tzvex-1\n",
             "  driver version 1.1.0\n",
             "VID:PID f1a5:058c, USB 2.00,",
             "max packet 0 64",
             "    manufacturer 1: \"Lumora\"\n",
             "    serial 3: \"LUM58T-0001\"\n",
             "    serial 3: \"LUM58T-0002\"\n",
             "  pipe table: interface 0 alternate 0, class ",
             ", 4 pipes\n",
             "    pipe 2: endpoint 0x82 IN bulk, max packet 512, interval 0, max transfer 0x3fffff,",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing '" << line << "' in:\n" << text;
    }
    // A well-formed camera gives no problem line and no unanswered request.
    EXPECT_EQ(text.find("problem"), std::string::npos) << text;
    EXPECT_EQ(text.find("no valid answer"), std::string::npos) << text;

    std::ostringstream again;
    // A second run on the same system must print the same text byte for byte.
    EXPECT_EQ(tool::RunInfo(transport_, false, again, err), tool::kExitOk);
    EXPECT_EQ(again.str(), text) << "info must read the same from run to run";

    // A device that is not there: the tool says why and fails, without sending anything.
    out.str("");
    err.str("");
    const std::vector<tool::IoctlRequest> requests = {tool::ParseIoctlRequest("NO_OPERATION")};
    // Device 2 with two cameras: the run fails with nothing on stdout, and the error lists the
    // cameras present, then the host's hint.
    EXPECT_EQ(tool::RunIoctl(transport_, 2, requests, false, host_, out, err), tool::kExitFailed);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "lumora: there is no camera \\\\.\\Lumora58Tzvex-2 (--device 2): 2 cameras are present (0, 1). "
                         "--cameras N plugs N simulated cameras.\n");
}

// Every pool allocation of the start in turn fails: the start reports the step and the status, and
// leaves nothing loaded or allocated behind.
TEST_F(SimulatedSystemTest, FailedStartSaysWhyAndLeavesNothing) {
    // A pool failure is armed at the countdown-th allocation, counting up from 0; the loop ends at
    // the first countdown the start never reaches, where the start must succeed with no failure
    // text.
    for (int countdown = 0;; ++countdown) {
        verifier::ArmFault(verifier::Fault::Pool, countdown);
        const int32_t status = simulation_.Start(2);
        const bool faulted = verifier::FaultsSeen(verifier::Fault::Pool) != 0;
        verifier::DisarmFaults();
        if (!faulted) {
            ASSERT_EQ(status, kStatusSuccess) << countdown;
            EXPECT_EQ(simulation_.StartFailure(), "");
            break;
        }
        // A start may get past a failed allocation and still succeed; only a failing status is
        // checked for its named reason and for no camera left.
        if (status < 0) {
            EXPECT_NE(simulation_.StartFailure().find(std::string(StatusName(status))), std::string::npos)
                << countdown << ": " << simulation_.StartFailure();
            EXPECT_EQ(simulation_.CameraCount(), 0u) << countdown;
        }
        // Stopped after every attempt, and the verdict's text must then be empty.
        simulation_.Stop();
        ASSERT_EQ(simulation_.Verdict().Text(), "") << "allocation " << countdown << " failed";
    }
}

// Cameras by index and serial number. One pulled out stays while a handle holds it, every request on it
// failing, and is gone once the handle closes.
TEST_F(SimulatedSystemTest, CamerasPresentByIndexAndSerialNumber) {
    Start(3);
    // Indices from 0, paths from DevicePath, and serial numbers LUM58T-0001 to LUM58T-0003.
    const std::vector<CameraEntry> cameras = EnumerateCameras(transport_);
    ASSERT_EQ(cameras.size(), 3u);
    for (unsigned i = 0; i < cameras.size(); ++i) {
        EXPECT_EQ(cameras[i].index, i);
        EXPECT_EQ(cameras[i].path, DevicePath(i));
        EXPECT_EQ(cameras[i].serial, "LUM58T-000" + std::to_string(i + 1));
        EXPECT_EQ(cameras[i].product, "Lumora 58T Camera");
        // value_or keeps the comparison defined should an entry have no descriptor.
        EXPECT_EQ(cameras[i].descriptor.value_or(DeviceDescriptor{}).vendorId, camera::VendorId);
    }
    EXPECT_EQ(FindCameraBySerial(cameras, "LUM58T-0002").value_or(CameraEntry{}).index, 1u);
    // A serial number matches only in full: LUM58T-000 finds none.
    EXPECT_FALSE(FindCameraBySerial(cameras, "LUM58T-000"));
    EXPECT_FALSE(device_.NoOperation().Succeeded()) << "enumeration leaves the transport closed";

    ASSERT_TRUE(device_.Open(1).Succeeded());
    // Unplugged while open, the camera keeps its handle, and requests on it fail with
    // kStatusUnsuccessful.
    simulation_.Unplug(1);
    EXPECT_EQ(device_.GetFrameNumber().result.status, kStatusUnsuccessful);
    device_.Close();
    std::vector<unsigned> left;
    for (const CameraEntry& camera : EnumerateCameras(transport_)) {
        left.push_back(camera.index);
    }
    // Once the handle is closed camera 1 is gone, and the others keep their indices 0 and 2.
    EXPECT_EQ(left, (std::vector<unsigned>{0, 2}));
}

TEST_F(SimulatedSystemTest, RestartsWithTheSameNames) {
    Start(2);
    simulation_.Stop();
    // A second start names its cameras from index 0 again; an index beyond the new count does not
    // open.
    Start(1);
    EXPECT_EQ(simulation_.CameraCount(), 1u);
    ASSERT_EQ(device_.Open(0).status, kStatusSuccess);
    EXPECT_EQ(device_.NoOperation().status, kStatusSuccess);
    device_.Close();
    EXPECT_FALSE(device_.Open(1).Succeeded()) << "the second camera's name went with it";
}

std::string ReadText(const std::string& path) {
    // Up to 1 MiB; on failure the test fails and the text is empty.
    std::string problem;
    const std::optional<std::string> text = tool::ReadWholeFile(path, 1u << 20, problem);
    EXPECT_TRUE(text) << problem;
    return text.value_or("");
}

// Bytes that differ from block to block and with the seed, so a block that lands elsewhere, or not at
// all, shows in the read-back.
ImageRun PatternRun(uint32_t address, size_t length, uint8_t seed) {
    // E.g. address 0x2000 with seed 2: 8192 × 7 + 128 + 2 is 57474, byte 0x82. The at/64 term
    // shifts each 64-byte block, so a block written at another address differs.
    ImageRun run{address, std::vector<uint8_t>(length)};
    for (size_t i = 0; i < length; ++i) {
        const size_t at = address + i;
        run.bytes[i] = static_cast<uint8_t>(at * 7 + at / 64 + seed);
    }
    return run;
}

std::vector<ImageRun> SampleImage() {
    // The sample hex file, whose two runs the JSON test shows: 1024 bytes at 0 and 333 at 0x1234.
    const HexReadResult sample = ReadIntelHex(ReadText(LUMORA_SAMPLE_IMAGE));
    EXPECT_TRUE(sample.Ok()) << LUMORA_SAMPLE_IMAGE << ":" << sample.errorLine << ": " << sample.error;
    return sample.runs;
}

TEST_F(SimulatedSystemTest, FirmwareLoadsAndReadsBack) {
    Start(1);
    ASSERT_EQ(device_.Open(0).status, kStatusSuccess);
    const std::vector<std::pair<const char*, std::vector<ImageRun>>> images = {
        {"the sample", SampleImage()},
        {"one run from 0: the 512-byte code and a tail", {PatternRun(0, 1000, 1)}},
        {"runs of several 64-byte steps, one ending at 64 KiB",
         {PatternRun(0x2000, 6000, 2), PatternRun(0xFF00, 256, 3)}},
    };
    // The images are loaded and read back on one camera in turn, each later image writing over the
    // earlier ones where they meet.
    for (const auto& [name, image] : images) {
        const std::optional<std::vector<LoadStep>> steps = PlanLoad(image, BlockChoice::Automatic);
        ASSERT_TRUE(steps) << name;
        const FirmwareOutcome loaded = LoadImage(device_, *steps);
        EXPECT_TRUE(loaded.Ok()) << name << ": " << loaded.problem;
        const FirmwareOutcome verified = VerifyImage(device_, image);
        EXPECT_TRUE(verified.Ok()) << name << ": " << verified.problem;
        EXPECT_FALSE(verified.mismatch) << name;
    }
}

TEST_F(SimulatedSystemTest, VerifyNamesTheFirstAddressThatDiffers) {
    Start(1);
    ASSERT_EQ(device_.Open(0).status, kStatusSuccess);
    std::vector<ImageRun> image = SampleImage();
    // The sample's two runs plus 6000 pattern bytes at 0x2000, loaded once.
    ASSERT_EQ(image.size(), 2u);
    image.push_back(PatternRun(0x2000, 6000, 2));
    const std::optional<std::vector<LoadStep>> steps = PlanLoad(image, BlockChoice::Automatic);
    ASSERT_TRUE(steps);
    ASSERT_TRUE(LoadImage(device_, *steps).Ok());

    struct Change {
        size_t run;
        std::vector<size_t> offsets;  // bytes of the run changed
        uint32_t mismatch;
    };
    // The big run is read back in two requests: the address in the second is counted from the run.
    const std::vector<Change> table = {
        {0, {0}, 0x0000},
        {1, {100}, 0x1234 + 100},
        {2, {5000}, 0x2000 + 5000},
        {2, {kVerifyChunkBytes - 1, 5000}, 0x2000 + kVerifyChunkBytes - 1},
    };
    // Each change flips bytes with 0x5A; the reported mismatch is the lowest changed address, even
    // with a later change in the same run.
    for (const Change& change : table) {
        // A fresh copy for each change, so changes do not add up while the camera keeps the loaded
        // image.
        std::vector<ImageRun> other = image;
        for (const size_t offset : change.offsets) {
            other[change.run].bytes[offset] ^= 0x5A;
        }
        const FirmwareOutcome verified = VerifyImage(device_, other);
        EXPECT_EQ(verified.mismatch, change.mismatch) << verified.problem;
        // The message gives the address as four hex digits.
        EXPECT_NE(verified.problem.find("memory differs from the image at " + HexText(change.mismatch, 4)),
                  std::string::npos)
            << verified.problem;
    }
}

struct ToolRun {
    std::string arguments;
    int exitStatus;
    std::string output;  // found in what the tool wrote to either stream
};

class ToolRunTest : public ::testing::TestWithParam<ToolRun> {};

// The row's number and its command, so a failure names its row; the row itself prints as its arguments.
std::string ToolRunName(const ::testing::TestParamInfo<ToolRun>& row) {
    // E.g. row 5, "--cameras 2 --device 1 ioctl 0x222018", is named 5_cameras; the index keeps
    // rows with the same first word apart.
    std::string word = row.param.arguments.substr(0, row.param.arguments.find(' '));
    std::erase_if(word, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    return std::to_string(row.index) + "_" + word;
}
// gtest prints a row through this overload.
void PrintTo(const ToolRun& row, std::ostream* out) { *out << "lumora " << row.arguments; }

// Whether a line of text starts with the tool's name, as its error messages do and nothing else.
bool HasErrorLine(const std::string& text) { return text.starts_with("lumora:") || text.find("\nlumora:") != std::string::npos; }

TEST_P(ToolRunTest, ExitsWithItsStatus) {
    const ToolOutput run = RunTool(GetParam().arguments);
    const int status = run.exitStatus;
    // Both streams together, so a row's text may come from either.
    const std::string output = run.out + run.err;
    EXPECT_EQ(status, GetParam().exitStatus) << GetParam().arguments << "\n" << output;
    EXPECT_NE(output.find(GetParam().output), std::string::npos) << GetParam().arguments << "\n" << output;
    // A failure says why on stderr; a success prints nothing there that reads like one.
    EXPECT_EQ(HasErrorLine(run.err), status != 0) << GetParam().arguments << "\n" << run.err;
}

// Each row is one run of the built tool with its arguments, the exit status it must give, and text
// it must write.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolRunTest,
    ::testing::Values(
        ToolRun{"ioctl 0x222074,out=6", 0, "code=0x222074 status=0x00000000 bytes=6 data=010001000000\n"},
        ToolRun{"ioctl 0x222075 0x222044,in=010009,out=255", 0,
                "code=0x222075 status=0xc000000d bytes=0 data=\ncode=0x222044 status=0xc000000d bytes=0 data=\n"},
        ToolRun{"ioctl --cameras 2 --device 1 0x222018", 0, "code=0x222018 status=0x00000000 bytes=0 data=\n"},
        ToolRun{"ioctl 0x222018 wait=1 0x222018", 0,
                "code=0x222018 status=0x00000000 bytes=0 data=\ncode=0x222018 status=0x00000000 bytes=0 data=\n"},
        ToolRun{"ioctl --device 1 0x222018", 1,
                "lumora: there is no camera \\\\.\\Lumora58Tzvex-1 (--device 1): 1 camera is present (0). "
                "--cameras N plugs N simulated cameras (1 to 32).\n"},
        // Options before the command; a camera picked by its serial number, which is its own.
        ToolRun{"--cameras 2 --device 1 ioctl 0x222018", 0, "code=0x222018 status=0x00000000 bytes=0 data=\n"},
        ToolRun{"ioctl --cameras 3 --serial LUM58T-0002 GET_STRING_DESCRIPTOR,in=03000904,out=255", 0,
                "bytes=24 data=18034c0055004d003500380054002d003000300030003200\n"},
        ToolRun{"--serial LUM58T-0009 ioctl 0x222018", 1,
                "lumora: no camera has the serial number 'LUM58T-0009'; the cameras present have 'LUM58T-0001' (0). "
                "--cameras N plugs N simulated cameras (1 to 32).\n"},
        ToolRun{"capture --device 0 --serial LUM58T-0001", 2, "--device and --serial both pick the camera"},
        ToolRun{"ioctl --names 0x222074,out=5", 0,
                "code=0x222074 status=0xc0000001 bytes=0 data= name=STATUS_UNSUCCESSFUL\n"},
        ToolRun{"--version", 0, "lumora 1.1.0 (the driver and simulated cameras in this process)\n"},
        ToolRun{"ioctl 0x22207g", 2, "'0x22207g'"},
        ToolRun{"ioctl 0x222074,in=abc", 2, "odd number of hex digits in in="},
        ToolRun{"ioctl 0x222074,out=16777217", 2, "up to 16777216"},
        ToolRun{"ioctl", 2, "ioctl needs at least one REQUEST"},
        ToolRun{"ioctl --verbose 0x222018", 2, "unknown option '--verbose' for ioctl (lumora help ioctl lists"},
        ToolRun{"info", 0, "1 camera\n"},
        ToolRun{"demo --seconds 0.1 --dir /nonexistent --image /nonexistent/lumora.hex", 1,
                "cannot open /nonexistent/lumora.hex"},
        ToolRun{"ioctl --requests /nonexistent/requests.txt", 2, "cannot open /nonexistent/requests.txt"},
        ToolRun{"firmware load " LUMORA_SAMPLE_IMAGE " --verify", 0,
                "  requests: 0 FIRMWARE_LOAD_512, 2 FIRMWARE_LOAD_64\n  loaded 1357 bytes\n"
                "  verified: the camera's memory holds every byte of the image\n"},
        ToolRun{"firmware load " LUMORA_SAMPLE_IMAGE " --block 512", 2, "--block 512 loads one piece from address 0"},
        ToolRun{"firmware load /nonexistent/lumora.hex", 1, "cannot open /nonexistent/lumora.hex"},
        // Help: the overview lists every command; each command's own help, however asked for.
        ToolRun{"help", 0, "\n  firmware load   load a firmware image into one camera's controller memory\n"},
        ToolRun{"--help", 0, "\n  demo            the whole product in one run, from plug-in to unplug\n"},
        ToolRun{"help demo", 0, "usage: lumora demo [--seconds S] [--dir DIR]"},
        ToolRun{"info --help", 0, "usage: lumora info [--json]"},
        ToolRun{"ioctl -h", 0, "REQUEST is CODE[,in=HEX][,out=LEN][,outdata=HEX]"},
        ToolRun{"help firmware", 0, "usage: lumora firmware load FILE"},
        ToolRun{"--help capture", 0, "usage: lumora capture [--frames K]"},
        ToolRun{"stream --seconds 0 --help", 0, "usage: lumora stream [--seconds S]"},
        ToolRun{"help record", 2, "unknown command 'record' (lumora help lists them)"},
        ToolRun{"ioctl GET_DRIVER_VERSION,out=8,show=8", 0, "code=0x222074 status=0x00000000 bytes=6 data=0100010000000000\n"},
        ToolRun{"ioctl GET_DRIVER_VERSION,out=8,show=9", 2, "show=9 is more than the 8-byte output buffer"},
        ToolRun{"capture", 0, "1 matched the test pattern, 0 did not, 0 incomplete\n"},
        ToolRun{"capture --single --frames 3", 0, "3 frames, 921600 bytes in "},
        ToolRun{"capture --cameras 2 --device 1", 0, "from \\\\.\\Lumora58Tzvex-1, pipe 2, split path\n"},
        ToolRun{"capture --device 1", 1, "there is no camera \\\\.\\Lumora58Tzvex-1 (--device 1)"},
        ToolRun{"capture -o frame.jpg", 2, "-o takes a .png or .pgm file, not 'frame.jpg'"},
        ToolRun{"capture --frames 3 -o frame.png", 2, "needs a %d to number 3 frames"},
        ToolRun{"capture -o f-%d-%d.pgm", 2, "holds %d more than once"},
        ToolRun{"capture --split --single", 2, "--split and --single exclude each other"},
        ToolRun{"capture --frames 0", 2, "--frames takes 1 to 1000000, not '0'"},
        ToolRun{"stream --seconds 0", 2, "--seconds takes seconds from 0.001 to 86400, not '0'"},
        ToolRun{"stream --ring-packets 4", 2, "rings of 4 packets take no URB of 8 packets"},
        ToolRun{"stream --ring-packets 1048576", 2, "would need more than 256 MiB each"},
        ToolRun{"stream --packet-size 4000", 2, "--packet-size takes 1 to 3072, not '4000'"},
        ToolRun{"stream --device 1", 1, "there is no camera \\\\.\\Lumora58Tzvex-1 (--device 1)"},
        ToolRun{"stream --json --frames 2", 2, "unknown option '--frames' for stream"}),
    ToolRunName);

// The JSON the tool ends with is what programs read: golden, key for key.
TEST(ToolJsonTest, InfoAndFirmwareLoadAreGolden) {
    const ToolOutput info = RunTool("info --json");
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    // Compared byte for byte with the golden file.
    EXPECT_EQ(info.out, ReadText(LUMORA_INFO_JSON));
    EXPECT_EQ(info.err, "") << "info --json says it all on stdout";

    const ToolOutput firmware = RunTool("firmware load --json --verify " LUMORA_SAMPLE_IMAGE);
    EXPECT_EQ(firmware.exitStatus, 0) << firmware.err;
    // The JSON alone goes to stdout, with 4660 the sample's second run at 0x1234.
    EXPECT_EQ(firmware.out, "{\"file\": \"" LUMORA_SAMPLE_IMAGE "\", \"format\": \"intel-hex\", \"runs\": "
                            "[{\"address\": 0, \"bytes\": 1024}, {\"address\": 4660, \"bytes\": 333}], \"bytes\": 1357, "
                            "\"requests_512\": 0, \"requests_64\": 2, \"loaded\": true, \"verified\": true, "
                            "\"mismatch\": null, \"problem\": \"\"}\n");
    EXPECT_NE(firmware.err.find("  verified: the camera's memory holds every byte of the image\n"), std::string::npos)
        << "the report goes to stderr:\n" << firmware.err;
}

// Output that cannot be written fails the run, whichever stream or file it was for.
TEST(ToolOutputTest, AFullDiskIsAnError) {
    const std::string frame = ::testing::TempDir() + "lumora-full.pgm";
    std::remove(frame.c_str());
    // A link to /dev/full named like a frame file; an earlier link is removed first, since symlink
    // fails on an existing name.
    ASSERT_EQ(symlink("/dev/full", frame.c_str()), 0);
    // Each command reaches /dev/full through a shell redirection, its own output option or the
    // link; every failed write must exit 1 with the system's message.
    const std::vector<std::string> table = {"info >/dev/full", "help capture >/dev/full", "ioctl NO_OPERATION >/dev/full",
                                            "firmware load " LUMORA_SAMPLE_IMAGE " --json >/dev/full",
                                            "stream --seconds 0.1 -o /dev/full", "capture -o " + frame};
    for (const std::string& arguments : table) {
        const ToolOutput run = RunTool(arguments);
        EXPECT_EQ(run.exitStatus, 1) << arguments << "\n" << run.err;
        EXPECT_NE(run.err.find(": No space left on device\n"), std::string::npos) << arguments << "\n" << run.err;
    }
    std::remove(frame.c_str());
}

// Files written for the occasion: a sample with one checksum changed, an image large enough to show
// progress, and raw binaries.
TEST(ToolFirmwareLoadTest, WrittenFiles) {
    std::string corrupt = ReadText(LUMORA_SAMPLE_IMAGE);
    size_t lineEnd = corrupt.find('\n');
    for (int line = 2; line <= 5; ++line) {
        lineEnd = corrupt.find('\n', lineEnd + 1);
    }
    ASSERT_NE(lineEnd, std::string::npos);
    corrupt[lineEnd - 1] = corrupt[lineEnd - 1] == '0' ? '1' : '0';

    // 700 bytes from 0x4000 end at 0x42bb; from 0xfe00 they would end past 0x10000.
    std::vector<uint8_t> raw(700);
    for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    // 20000 bytes from 0: 39 blocks of 512, 19968 bytes, in one request and 32 in a 64-byte one;
    // progress after the first is 19968 of 20000, shown rounded down as 99%.
    const std::vector<ImageRun> large = {PatternRun(0, 20000, 4)};

    struct FileRun {
        std::string name;
        std::string contents;
        std::string options;
        int exitStatus;
        std::vector<std::string> output;  // each found in what the tool wrote
    };
    const std::vector<FileRun> table = {
        {"corrupt.hex", corrupt, "--verify", 1, {"corrupt.hex:5: checksum 0x"}},
        {"large.hex", WriteIntelHex(large), "--verify", 0,
         {"requests: 1 FIRMWARE_LOAD_512, 1 FIRMWARE_LOAD_64\n", "loaded 19968 of 20000 bytes (99%)\n",
          "loaded 20000 of 20000 bytes (100%)\n", "verified: the camera's memory holds every byte of the image\n"}},
        {"raw.bin", std::string(raw.begin(), raw.end()), "--address 0x4000 --verify", 0,
         {"(raw binary)\n  1 run, 700 bytes\n    0x4000 to 0x42bb", "verified"}},
        {"raw.bin", std::string(raw.begin(), raw.end()), "--address 0xfe00", 1,
         {"700 bytes from 0xfe00 run beyond 64 KiB"}},
        {"raw.bin", std::string(raw.begin(), raw.end()), "", 1, {"raw.bin:1: ", "(a raw binary needs --address)"}},
    };
    for (const FileRun& run : table) {
        const std::string path = ::testing::TempDir() + "lumora-firmware-" + run.name;
        // Written in binary mode so the raw bytes reach the file unchanged.
        std::ofstream(path, std::ios::binary) << run.contents;
        const std::string arguments = "firmware load " + path + " " + run.options;
        const ToolOutput ran = RunTool(arguments);
        const int status = ran.exitStatus;
        const std::string output = ran.out + ran.err;
        EXPECT_EQ(status, run.exitStatus) << arguments << "\n" << output;
        for (const std::string& text : run.output) {
            EXPECT_NE(output.find(text), std::string::npos) << arguments << ": no '" << text << "' in\n" << output;
        }
        // Each file is removed after its run.
        std::remove(path.c_str());
    }
}

}  // namespace
}  // namespace lumora
