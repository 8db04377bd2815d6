// The tool's subcommands, each over a transport that reaches the driver; main starts what carries it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "client/capture.h"
#include "client/device.h"
#include "client/transport.h"
#include "tools/lumora/arguments.h"

namespace lumora::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the camera could not be opened or answered otherwise than expected
inline constexpr int kExitUsage = 2;

// Whether a packet's bytes are the ones its camera sends.
using PacketCheck = std::function<bool(std::span<const uint8_t> packet)>;

class DemoSystem;

// What the build that runs the tool brings along.
struct Host {
    bool errIsTerminal = false;  // the live line on err may update in place
    FrameCheck frameCheck;       // the simulated camera's known picture; none for real cameras
    PacketCheck packetCheck;     // its known isochronous packets; none for real cameras
    DemoSystem* system = nullptr;  // the system the demo plugs and unplugs cameras on; none for real cameras
    std::string_view noCamera;     // what to do when the camera asked for is not there
};

// "STATUS_IO_TIMEOUT (0xc00000b5)".
std::string DescribeStatus(int32_t status);

// value with digits decimals: "8.192".
std::string Decimal(double value, int digits);

// "1 camera", "2 cameras".
std::string Plural(size_t count, std::string_view noun);

// Opens the instance, telling err why and what to do when it does not.
bool OpenDevice(Device& device, unsigned index, const Host& host, std::ostream& err);

// The camera the options name: --serial's, else --device's, else 0. None, with the reason and what to do
// told to err, when no camera present has the serial number.
std::optional<unsigned> PickCamera(Transport& transport, const Options& options, const Host& host, std::ostream& err);

// One deterministic line per raw request: "code=0x222074 status=0x00000000 bytes=6 data=010001000000",
// data the returned bytes (at most the buffer) in lower-case hex, empty when none; with names,
// " name=STATUS_SUCCESS" after it.
std::string FormatIoctlLine(uint32_t code, const RawReply& reply, bool names = false);

// Sends the requests in order on one open device, printing a line for each.
int RunIoctl(Transport& transport, unsigned device, std::span<const IoctlRequest> requests, bool names,
             const Host& host, std::ostream& out, std::ostream& err);

// firmware load: the file's image loaded into one camera and, when asked, read back. kExitFailed when
// the file cannot be read or the load or the read-back fails; kExitUsage for --block 512 with an image
// that code cannot load. Progress of large images goes to err; with json, out gets only the JSON object
// and the report goes to err.
int RunFirmwareLoad(Transport& transport, unsigned device, const FirmwareLoadOptions& options, bool json,
                    const Host& host, std::ostream& out, std::ostream& err);

// Every camera that opens: its name, driver version, descriptors, strings, configuration and pipe table.
// kExitFailed when none opens or any of it could not be read. With json, out gets the JSON object alone.
int RunInfo(Transport& transport, bool json, std::ostream& out, std::ostream& err);

// capture: frames from the image pipe, checked when the host knows the picture, written when asked.
// kExitFailed unless every frame came whole, matched and was written. json as for firmware load.
int RunCapture(Transport& transport, unsigned device, const CaptureOptions& options, bool json, const Host& host,
               std::ostream& out, std::ostream& err);

// stream: the first isochronous IN pipe streamed for the time asked, a live line on err, every packet's
// number (and, when the host knows them, bytes) checked. kExitFailed unless every packet came in order
// and whole and the stream ran to its end; kExitUsage for sizes that cannot work. json as for capture.
int RunStream(Transport& transport, unsigned device, const StreamOptions& options, bool json, const Host& host,
              std::ostream& out, std::ostream& err);

// bench: the measurements of ./run bench, briefly, on simulated cameras of its own; kExitFailed when one
// could not run or the verifier objected. json as for capture.
int RunBench(const Options& options, std::ostream& out, std::ostream& err);

// A parsed command other than help and the version, over the transport.
int RunCommand(Transport& transport, const Options& options, const Host& host, std::ostream& out,
               std::ostream& err);

// The tool's main, given argv without the program name: help, the version (with build, what this build
// runs on) and malformed command lines are answered here (the message and kExitUsage), every other
// command goes to run, which may refuse what its build cannot do with a UsageError. Output that cannot
// be written (a full disk) fails the run.
int ToolMain(std::span<const std::string_view> arguments, std::string_view build,
             const std::function<int(const Options&)>& run);

}  // namespace lumora::tool
