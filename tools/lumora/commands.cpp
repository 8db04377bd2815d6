// What every command shares (opening the camera asked for, statuses in words), ioctl, and the tool's main.
#include "tools/lumora/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "client/cameras.h"
#include "client/intel_hex.h"
#include "client/names.h"
#include "tools/lumora/demo.h"

#ifndef LUMORA_VERSION
#error "the build gives the tool's version"
#endif

namespace lumora::tool {
namespace {

// Compared with Open's status to tell an absent camera from one that is present but failed to
// open.
constexpr int32_t kStatusObjectNameNotFound = static_cast<int32_t>(0xC0000034u);

// Two lower-case hex digits per byte, high nibble first, with no separators. For example, {0x01,
// 0xab} gives "01ab", and an empty span gives an empty string.
std::string HexBytes(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        constexpr std::string_view digits = "0123456789abcdef";
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// "2 cameras are present (0, 1)", "no camera is present".
std::string PresentText(std::span<const CameraEntry> cameras) {
    if (cameras.empty()) {
        return "no camera is present";
    }
    std::string text = Plural(cameras.size(), "camera") + (cameras.size() == 1 ? " is" : " are") + " present (";
    for (const CameraEntry& camera : cameras) {
        // Comparing each element's address with data() finds the first entry, so only the later
        // ones get a leading comma. Indexes 0 and 2 give "(0, 2)".
        text += (&camera == cameras.data() ? "" : ", ") + std::to_string(camera.index);
    }
    return text + ")";
}

}  // namespace

std::string DescribeStatus(int32_t status) {
    // The status is cast to unsigned first, so negative values print as eight hex digits rather
    // than with a sign.
    return std::string(StatusName(status)) + " (" + HexText(static_cast<uint32_t>(status), 8) + ")";
}

std::string Decimal(double value, int digits) {
    char text[32];
    // %.*f rounds to the given number of decimals: Decimal(8.19216, 3) prints 8.192.
    std::snprintf(text, sizeof(text), "%.*f", digits, value);
    return text;
}

std::string Plural(size_t count, std::string_view noun) {
    // Only a count of exactly 1 is singular, so 0 gives "0 cameras".
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

bool OpenDevice(Device& device, unsigned index, const Host& host, std::ostream& err) {
    const Result opened = device.Open(index);
    if (opened.Succeeded()) {
        return true;
    }
    // A missing instance gets the list of cameras actually present plus the host's advice. Any
    // other failure prints its status and Win32 error.
    if (opened.status == kStatusObjectNameNotFound) {
        const std::vector<CameraEntry> cameras = EnumerateCameras(device.GetTransport());
        err << "lumora: there is no camera " << DevicePath(index) << " (--device " << index << "): "
            << PresentText(cameras) << ". " << host.noCamera << "\n";
    } else {
        err << "lumora: cannot open " << DevicePath(index) << ": " << DescribeStatus(opened.status) << ", Win32 error "
            << opened.win32Error << "\n";
    }
    return false;
}

std::optional<unsigned> PickCamera(Transport& transport, const Options& options, const Host& host, std::ostream& err) {
    // Without --serial nothing is enumerated and the index is not checked here; OpenDevice reports
    // it if it is absent.
    if (!options.serial) {
        return options.device.value_or(0);
    }
    const std::vector<CameraEntry> cameras = EnumerateCameras(transport);
    // The serial is looked up in the list enumerated just now, so a found index was present at
    // that moment.
    if (const std::optional<CameraEntry> camera = FindCameraBySerial(cameras, *options.serial)) {
        return camera->index;
    }
    err << "lumora: no camera has the serial number '" << *options.serial << "'; ";
    if (cameras.empty()) {
        err << "no camera is present";
    } else {
        err << "the cameras present have";
        for (const CameraEntry& camera : cameras) {
            // The first serial follows a space and later ones a comma. For example, two cameras
            // print "have 'A1' (0), 'B2' (1)".
            err << (&camera == cameras.data() ? " " : ", ") << "'" << camera.serial << "' (" << camera.index << ")";
        }
    }
    err << ". " << host.noCamera << "\n";
    return std::nullopt;
}

std::string FormatIoctlLine(uint32_t code, const RawReply& reply, bool names) {
    // The code is padded to 6 hex digits and the status to 8. data is printed whole, so its size
    // decides how many bytes appear.
    return "code=" + HexText(code, 6) + " status=" + HexText(static_cast<uint32_t>(reply.result.status), 8) +
           " bytes=" + std::to_string(reply.result.bytes) + " data=" + HexBytes(reply.data) +
           (names ? " name=" + std::string(reply.result.Name()) : "");
}

int RunIoctl(Transport& transport, unsigned device, std::span<const IoctlRequest> requests, bool names,
             const Host& host, std::ostream& out, std::ostream& err) {
    Device camera(transport);
    if (!OpenDevice(camera, device, host, err)) {
        return kExitFailed;
    }
    for (const IoctlRequest& request : requests) {
        // A wait entry only pauses between requests: it sends nothing and prints no line.
        if (request.waitMilliseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(*request.waitMilliseconds));
            continue;
        }
        RawReply reply;
        if (request.show) {
            // The buffer as the request left it, not cut to the byte count.
            reply.data = request.outputData;
            // Growing the buffer to outputLength appends zero bytes. Shrinking it cuts outputData.
            reply.data.resize(request.outputLength);
            reply.result = camera.Send(request.code, request.input, reply.data);
            // The printed bytes are the first *show of the buffer, whatever byte count the driver
            // reported. A show larger than the buffer appends zero bytes.
            reply.data.resize(*request.show);
        } else {
            reply = camera.Ioctl(request.code, request.input, request.outputLength, request.outputData);
        }
        out << FormatIoctlLine(request.code, reply, names) << "\n";
    }
    // Every request is sent, whatever the statuses before it. The command fails only when the
    // device does not open.
    camera.Close();
    return kExitOk;
}

int RunCommand(Transport& transport, const Options& options, const Host& host, std::ostream& out,
               std::ostream& err) {
    // Demo and info find their cameras themselves, so they run before PickCamera. Every other
    // command needs a single camera index first.
    if (options.command == Command::Demo) {
        return RunDemo(transport, options, host, out, err);
    }
    if (options.command == Command::Info) {
        return RunInfo(transport, options.json, out, err);
    }
    const std::optional<unsigned> device = PickCamera(transport, options, host, err);
    if (!device) {
        return kExitFailed;
    }
    switch (options.command) {
    case Command::Ioctl:
        return RunIoctl(transport, *device, options.requests, options.names, host, out, err);
    case Command::FirmwareLoad:
        return RunFirmwareLoad(transport, *device, options.firmware, options.json, host, out, err);
    case Command::Capture:
        return RunCapture(transport, *device, options.capture, options.json, host, out, err);
    case Command::Stream:
        return RunStream(transport, *device, options.stream, options.json, host, out, err);
    case Command::Bench:
        err << "lumora: bench measures the driver on simulated cameras, which this build has none of\n";
        return kExitUsage;
    // Commands that ToolMain answers itself, such as help and the version, end up here.
    default:
        err << "lumora: " << CommandName(options.command) << " is answered before any camera is opened\n";
        return kExitUsage;
    }
}

int ToolMain(std::span<const std::string_view> arguments, std::string_view build,
             const std::function<int(const Options&)>& run) {
    int status = kExitOk;
    try {
        const Options options = ParseCommandLine(arguments);
        if (options.command == Command::Version) {
            std::cout << "lumora " << LUMORA_VERSION << " (" << build << ")\n";
        } else if (options.command == Command::Help && options.helpFor == Command::Help) {
            std::cout << Overview();
        } else if (options.command == Command::Help) {
            // The find result is dereferenced without a check, so helpFor must be a command listed
            // in Commands().
            std::cout << std::ranges::find(Commands(), options.helpFor, &CommandInfo::command)->help;
        } else {
            status = run(options);
        }
    } catch (const UsageError& error) {
        std::cerr << "lumora: " << error.what() << "\n";
        return kExitUsage;
    }
    // What could not be written is lost: a run whose output went nowhere did not do its job.
    errno = 0;
    if (!std::cout.flush()) {
        std::cerr << "lumora: cannot write the output" << (errno != 0 ? std::string(": ") + std::strerror(errno) : "")
                  << "\n";
        return kExitFailed;
    }
    return status;
}

}  // namespace lumora::tool
