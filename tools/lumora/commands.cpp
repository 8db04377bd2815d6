// demo, info, ioctl and firmware load. Output is plain text, stable from run to run, so runs can be compared line by line.
#include "tools/lumora/commands.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/firmware.h"
#include "client/intel_hex.h"
#include "client/names.h"
#include "tools/lumora/read_file.h"

namespace lumora::tool {
namespace {

// Lower-case hex with 0x and at least digits digits.
std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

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

std::string VersionText(const VersionRecord& version) {
    return std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." +
           std::to_string(version.Patch);
}

// 0x0200 -> "2.00", as binary-coded decimal versions read.
std::string BcdText(uint16_t bcd) {
    char text[8];
    std::snprintf(text, sizeof(text), "%x.%02x", bcd >> 8, bcd & 0xFF);
    return text;
}

std::string IdsText(uint16_t vendorId, uint16_t productId) {
    char text[12];
    std::snprintf(text, sizeof(text), "%04x:%04x", vendorId, productId);
    return text;
}

std::string ClassText(uint8_t interfaceClass, uint8_t subClass, uint8_t protocol) {
    return Hex(interfaceClass, 2) + "/" + Hex(subClass, 2) + "/" + Hex(protocol, 2);
}

std::string Plural(size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string EndpointText(uint8_t address, std::string_view type, uint16_t maxPacketSize, uint8_t interval) {
    return "endpoint " + Hex(address, 2) + ((address & 0x80) != 0 ? " IN " : " OUT ") + std::string(type) +
           ", max packet " + std::to_string(maxPacketSize) + ", interval " + std::to_string(interval);
}

std::string_view TransferTypeName(uint8_t attributes) {
    constexpr std::array<std::string_view, 4> names = {"control", "isochronous", "bulk", "interrupt"};
    return names[attributes & 3];
}

std::string PipeTypeName(uint32_t type) {
    return type < 4 ? std::string(TransferTypeName(static_cast<uint8_t>(type))) : "type " + std::to_string(type);
}

// Device text on one line: control characters and quotes escaped.
std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02x", static_cast<unsigned char>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// One line of the demo report; returns whether the answer was the expected one.
bool Report(std::ostream& out, std::string_view what, const Result& result, int32_t expectedStatus,
            uint32_t expectedBytes, std::string_view value = {}, bool valueOk = true) {
    const bool ok = result.status == expectedStatus && result.bytes == expectedBytes && valueOk;
    char line[160];
    std::snprintf(line, sizeof(line), "  %-32.*s %-26s %3u bytes  %-10.*s %s", static_cast<int>(what.size()),
                  what.data(), std::string(StatusName(result.status)).c_str(), result.bytes,
                  static_cast<int>(value.size()), value.data(), ok ? "ok" : "UNEXPECTED");
    out << line << "\n";
    if (!ok) {
        out << "    expected " << StatusName(expectedStatus) << " with " << expectedBytes << " bytes, got "
            << DescribeStatus(result.status) << " with " << result.bytes << " bytes\n";
    }
    return ok;
}

// The descriptor codes: each answer checked against itself and the others, as any camera must agree.
bool DemoDescriptors(Device& camera, std::ostream& out) {
    bool allOk = true;
    const DeviceDescriptorReply device = camera.GetDeviceDescriptor();
    const bool deviceOk = device.descriptor && device.descriptor->length == kDeviceDescriptorLength &&
                          device.descriptor->descriptorType == 1;
    allOk &= Report(out, "device descriptor", device.result, kStatusSuccess, kDeviceDescriptorLength,
                    device.descriptor ? IdsText(device.descriptor->vendorId, device.descriptor->productId) : "",
                    deviceOk);

    const RawReply raw = camera.ReadConfiguration();
    const std::optional<Configuration> configuration = ParseConfiguration(raw.data);
    const bool configurationOk = configuration && configuration->problems.empty() &&
                                 !configuration->interfaces.empty();
    allOk &= Report(out, "configuration descriptor set", raw.result, kStatusSuccess,
                    configuration ? configuration->totalLength : 0,
                    configuration ? Plural(configuration->interfaces.size(), "setting") : "", configurationOk);

    // The driver selects the first alternate setting at start: its endpoints are the pipe table.
    const InterfaceInfoReply table = camera.GetInterfaceInfo();
    const size_t pipeCount = table.info ? table.info->pipes.size() : 0;
    bool tableOk = configurationOk && table.info && table.info->pipeCount == pipeCount &&
                   pipeCount == configuration->interfaces.front().endpoints.size();
    for (size_t i = 0; tableOk && i < pipeCount; ++i) {
        tableOk = table.info->pipes[i].endpointAddress == configuration->interfaces.front().endpoints[i].address;
    }
    allOk &= Report(out, "pipe table", table.result, kStatusSuccess, static_cast<uint32_t>(24 + 24 * pipeCount),
                    Plural(pipeCount, "pipe"), tableOk);

    const uint8_t manufacturerIndex = device.descriptor ? device.descriptor->manufacturerIndex : 0;
    const std::vector<uint16_t> languages = camera.GetLanguages();
    const StringReply manufacturer =
        camera.GetStringDescriptor(manufacturerIndex, languages.empty() ? kLanguageEnglishUs : languages.front());
    allOk &= Report(out, "manufacturer string", manufacturer.result, kStatusSuccess,
                    manufacturer.data.empty() ? 2 : manufacturer.data[0], manufacturer.text.value_or(""),
                    manufacturerIndex != 0 && manufacturer.text && !manufacturer.text->empty());

    const uint8_t shortInput[3] = {};
    allOk &= Report(out, "string, 3-byte input",
                    camera.Ioctl(IOCTL_LUMORA_GET_STRING_DESCRIPTOR, shortInput, kMaxStringDescriptorLength).result,
                    kStatusInvalidParameter, 0);
    return allOk;
}

// info's line for an answer it could not use; always false, for the callers' verdicts.
bool Unread(std::ostream& out, std::string_view indent, std::string_view what, const Result& result) {
    out << indent << what << (what.empty() ? "" : ": ") << "no valid answer, " << DescribeStatus(result.status)
        << ", " << result.bytes << " bytes\n";
    return false;
}

// The device descriptor and the strings it names; false when any of it could not be read.
bool DescribeDevice(Device& camera, std::ostream& out) {
    const DeviceDescriptorReply device = camera.GetDeviceDescriptor();
    const std::optional<DeviceDescriptor>& d = device.descriptor;
    if (!d) {
        return Unread(out, "  ", "device descriptor", device.result);
    }
    out << "  device: VID:PID " << IdsText(d->vendorId, d->productId) << ", USB " << BcdText(d->bcdUSB)
        << ", device " << BcdText(d->bcdDevice) << ", class "
        << ClassText(d->deviceClass, d->deviceSubClass, d->deviceProtocol) << ", max packet 0 "
        << unsigned{d->maxPacketSize0} << ", " << Plural(d->configurationCount, "configuration") << "\n";
    if (d->length != kDeviceDescriptorLength || d->descriptorType != 1) {
        out << "    problem: bLength " << unsigned{d->length} << ", type " << unsigned{d->descriptorType} << "\n";
    }
    const std::vector<uint16_t> languages = camera.GetLanguages();
    const uint16_t language = languages.empty() ? kLanguageEnglishUs : languages.front();
    out << "  strings, language " << Hex(language, 4) << (languages.empty() ? " (none listed)" : "") << ":\n";
    const std::pair<std::string_view, uint8_t> strings[] = {
        {"manufacturer", d->manufacturerIndex}, {"product", d->productIndex}, {"serial", d->serialIndex}};
    bool allRead = true;
    for (const auto& [role, index] : strings) {
        out << "    " << role << " " << unsigned{index} << ": ";
        if (index == 0) {
            out << "none\n";
            continue;
        }
        const StringReply text = camera.GetStringDescriptor(index, language);
        if (text.text) {
            out << Quoted(*text.text) << "\n";
        } else {
            allRead = Unread(out, "", "", text.result);
        }
    }
    return allRead;
}

bool DescribeConfiguration(Device& camera, std::ostream& out) {
    const RawReply raw = camera.ReadConfiguration();
    const std::optional<Configuration> c = ParseConfiguration(raw.data);
    if (!c) {
        return Unread(out, "  ", "configuration", raw.result);
    }
    out << "  configuration " << unsigned{c->value} << ": " << Plural(c->interfaceCount, "interface")
        << ", attributes " << Hex(c->attributes, 2) << ", max power " << 2 * c->maxPower << " mA, "
        << c->totalLength << " bytes\n";
    for (const InterfaceDescriptor& interface : c->interfaces) {
        out << "    interface " << unsigned{interface.number} << " alternate " << unsigned{interface.alternateSetting}
            << ": class "
            << ClassText(interface.interfaceClass, interface.interfaceSubClass, interface.interfaceProtocol) << ", "
            << Plural(interface.endpointCount, "endpoint") << "\n";
        for (const EndpointDescriptor& endpoint : interface.endpoints) {
            out << "      "
                << EndpointText(endpoint.address, TransferTypeName(endpoint.attributes), endpoint.maxPacketSize,
                                endpoint.interval)
                << "\n";
        }
    }
    for (const std::string& problem : c->problems) {
        out << "    problem: " << problem << "\n";
    }
    return true;
}

bool DescribePipeTable(Device& camera, std::ostream& out) {
    const InterfaceInfoReply table = camera.GetInterfaceInfo();
    const std::optional<InterfaceInfo>& t = table.info;
    if (!t) {
        if (table.result.Succeeded() && table.result.bytes == 0) {
            out << "  pipe table: none (the camera is not configured)\n";
            return true;
        }
        return Unread(out, "  ", "pipe table", table.result);
    }
    out << "  pipe table: interface " << unsigned{t->interfaceNumber} << " alternate " << unsigned{t->alternateSetting}
        << ", class " << ClassText(t->interfaceClass, t->interfaceSubClass, t->interfaceProtocol) << ", "
        << Plural(t->pipeCount, "pipe") << "\n";
    for (size_t i = 0; i < t->pipes.size(); ++i) {
        const PipeInfo& pipe = t->pipes[i];
        // Handles are addresses inside the stack: only whether there is one is worth showing.
        out << "    pipe " << i << ": "
            << EndpointText(pipe.endpointAddress, PipeTypeName(pipe.pipeType), pipe.maxPacketSize, pipe.interval)
            << ", max transfer " << Hex(pipe.maximumTransferSize, 1) << ", flags " << Hex(pipe.pipeFlags, 1)
            << (pipe.pipeHandle != 0 ? ", handle set" : ", no handle") << "\n";
    }
    if (t->pipes.size() != t->pipeCount) {
        out << "    problem: " << t->pipeCount << " pipes declared, " << t->pipes.size() << " in " << t->length
            << " bytes\n";
    }
    return true;
}

// What info tells of one camera; false when any of it could not be read.
bool DescribeCamera(Device& camera, std::ostream& out) {
    const VersionReply version = camera.GetDriverVersion();
    bool allRead = true;
    if (version.result.Succeeded() && version.result.bytes == sizeof(VersionRecord)) {
        out << "  driver version " << VersionText(version.version) << "\n";
    } else {
        allRead = Unread(out, "  ", "driver version", version.result);
    }
    allRead &= DescribeDevice(camera, out);
    allRead &= DescribeConfiguration(camera, out);
    allRead &= DescribePipeTable(camera, out);
    return allRead;
}

// Far more than any file describing 64 KiB of memory needs; a larger one is refused unread.
constexpr size_t kMaxImageFileBytes = 16u << 20;

// The image in the file: Intel HEX, or with an address a raw binary loaded from there. None, with the
// reason told to err, when there is no image to load.
std::optional<std::vector<ImageRun>> ReadImage(const std::string& path, std::optional<uint16_t> address,
                                               std::ostream& err) {
    std::string problem;
    const std::optional<std::string> contents = ReadWholeFile(path, kMaxImageFileBytes, problem);
    if (!contents) {
        err << "lumora: " << problem << "\n";
        return std::nullopt;
    }
    if (contents->empty()) {
        err << "lumora: " << path << " is empty\n";
        return std::nullopt;
    }
    if (address) {
        if (*address + contents->size() > kImageAddressLimit) {
            err << "lumora: " << path << ": " << contents->size() << " bytes from " << HexText(*address, 4)
                << " run beyond 64 KiB, where the camera's memory ends\n";
            return std::nullopt;
        }
        return std::vector<ImageRun>{ImageRun{*address, std::vector<uint8_t>(contents->begin(), contents->end())}};
    }
    HexReadResult hex = ReadIntelHex(*contents);
    if (!hex.Ok()) {
        const bool binary = hex.errorLine == 1 && contents->front() != ':';
        err << "lumora: " << path << ":" << hex.errorLine << ": " << hex.error
            << (binary ? " (a raw binary needs --address)" : "") << "\n";
        return std::nullopt;
    }
    if (hex.runs.empty()) {
        err << "lumora: " << path << " holds no data records\n";
        return std::nullopt;
    }
    return std::move(hex.runs);
}

void DescribeImage(std::span<const ImageRun> image, std::string_view indent, std::ostream& out) {
    constexpr size_t kRunsShown = 8;
    size_t bytes = 0;
    for (const ImageRun& run : image) {
        bytes += run.bytes.size();
    }
    out << indent << Plural(image.size(), "run") << ", " << Plural(bytes, "byte") << "\n";
    for (size_t i = 0; i < image.size() && i < kRunsShown; ++i) {
        const ImageRun& run = image[i];
        out << indent << "  " << HexText(run.address, 4) << " to "
            << HexText(static_cast<uint32_t>(run.address + run.bytes.size() - 1), 4) << ", "
            << Plural(run.bytes.size(), "byte") << "\n";
    }
    if (image.size() > kRunsShown) {
        out << indent << "  and " << Plural(image.size() - kRunsShown, "more run") << "\n";
    }
}

// Loads the image into the open camera and, when asked, reads it back: what was done goes to out, what
// went wrong and the progress of large images to err.
int LoadFirmware(Device& camera, std::span<const ImageRun> image, BlockChoice choice, bool verify,
                 std::string_view indent, std::ostream& out, std::ostream& err) {
    const std::optional<std::vector<LoadStep>> steps = PlanLoad(image, choice);
    if (!steps) {
        err << "lumora: --block 512 loads one piece from address 0; this image has "
            << Plural(image.size(), "run") << ", the first from " << HexText(image.front().address, 4) << "\n";
        return kExitUsage;
    }
    size_t by512 = 0;
    for (const LoadStep& step : *steps) {
        by512 += step.block512 ? 1 : 0;
    }
    out << indent << "requests: " << by512 << " FIRMWARE_LOAD_512, " << steps->size() - by512
        << " FIRMWARE_LOAD_64\n";
    LoadProgress progress;
    uint32_t total = 0;
    for (const LoadStep& step : *steps) {
        total += static_cast<uint32_t>(step.bytes.size());
    }
    if (total > kLoadStepBytes) {
        progress = [&err](uint32_t done, uint32_t all) {
            err << "lumora: loaded " << done << " of " << all << " bytes (" << done * 100ull / all << "%)\n";
        };
    }
    const FirmwareOutcome loaded = LoadImage(camera, *steps, progress);
    if (!loaded.Ok()) {
        err << "lumora: load failed: " << loaded.problem << "\n";
        return kExitFailed;
    }
    out << indent << "loaded " << Plural(total, "byte") << "\n";
    if (verify) {
        const FirmwareOutcome verified = VerifyImage(camera, image);
        if (!verified.Ok()) {
            err << "lumora: verify failed: " << verified.problem << "\n";
            return kExitFailed;
        }
        out << indent << "verified: the camera's memory holds every byte of the image\n";
    }
    return kExitOk;
}

// The sample image loaded and read back, as a user's firmware would be.
bool DemoFirmware(Device& camera, const std::string& samplePath, std::ostream& out, std::ostream& err) {
    out << "  firmware " << samplePath << "\n";
    const std::optional<std::vector<ImageRun>> image = ReadImage(samplePath, std::nullopt, err);
    if (!image) {
        out << "    the sample could not be read  UNEXPECTED\n";
        return false;
    }
    DescribeImage(*image, "    ", out);
    const bool ok = LoadFirmware(camera, *image, BlockChoice::Automatic, true, "    ", out, err) == kExitOk;
    out << "    " << (ok ? "loaded and verified  ok" : "load or verify failed  UNEXPECTED") << "\n";
    return ok;
}

}  // namespace

std::string DescribeStatus(int32_t status) {
    return std::string(StatusName(status)) + " (" + Hex(static_cast<uint32_t>(status), 8) + ")";
}

std::string Decimal(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", digits, value);
    return text;
}

bool OpenDevice(Device& device, unsigned index, std::ostream& err) {
    const Result opened = device.Open(index);
    if (!opened.Succeeded()) {
        err << "lumora: cannot open " << DevicePath(index) << ": " << DescribeStatus(opened.status)
            << ", Win32 error " << opened.win32Error << "\n";
        return false;
    }
    return true;
}

std::string FormatIoctlLine(uint32_t code, const RawReply& reply) {
    return "code=" + Hex(code, 6) + " status=" + Hex(static_cast<uint32_t>(reply.result.status), 8) +
           " bytes=" + std::to_string(reply.result.bytes) + " data=" + HexBytes(reply.data);
}

int RunIoctl(Transport& transport, unsigned device, std::span<const IoctlRequest> requests, std::ostream& out,
             std::ostream& err) {
    Device camera(transport);
    if (!OpenDevice(camera, device, err)) {
        return kExitFailed;
    }
    for (const IoctlRequest& request : requests) {
        if (request.waitMilliseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(*request.waitMilliseconds));
            continue;
        }
        RawReply reply;
        if (request.show) {
            // The buffer as the request left it, not cut to the byte count.
            reply.data = request.outputData;
            reply.data.resize(request.outputLength);
            reply.result = camera.Send(request.code, request.input, reply.data);
            reply.data.resize(*request.show);
        } else {
            reply = camera.Ioctl(request.code, request.input, request.outputLength, request.outputData);
        }
        out << FormatIoctlLine(request.code, reply) << "\n";
    }
    camera.Close();
    return kExitOk;
}

int RunDemo(Transport& transport, unsigned device, const std::string& samplePath, std::ostream& out,
            std::ostream& err) {
    Device camera(transport);
    out << "lumora demo: " << DevicePath(device) << "\n";
    if (!OpenDevice(camera, device, err)) {
        return kExitFailed;
    }
    bool allOk = true;

    allOk &= Report(out, "no operation", camera.NoOperation(), kStatusSuccess, 0);

    const VersionReply version = camera.GetDriverVersion();
    const bool versionOk = version.version.Major == 1 && version.version.Minor == 1 && version.version.Patch == 0;
    allOk &= Report(out, "driver version", version.result, kStatusSuccess, sizeof(VersionRecord),
                    VersionText(version.version), versionOk);

    allOk &= DemoDescriptors(camera, out);

    const UsbdStatusReply usbd = camera.GetLastUsbdStatus();
    allOk &= Report(out, "last USB status", usbd.result, kStatusSuccess, sizeof(int32_t),
                    Hex(static_cast<uint32_t>(usbd.usbdStatus), 8), usbd.usbdStatus == 0);

    allOk &= Report(out, "set transfer time-out 3000 ms",
                    camera.SetTimeout(LUMORA_TIMEOUT_SELECTOR_TRANSFER, 3000), kStatusSuccess, 0);
    allOk &= Report(out, "set time-out, unknown selector", camera.SetTimeout(2, 10), kStatusSuccess, 0);

    // The driver's own refusals: too short an output buffer and a code outside its table.
    allOk &= Report(out, "driver version, 5-byte buffer",
                    camera.Ioctl(IOCTL_LUMORA_GET_DRIVER_VERSION, {}, 5).result, kStatusUnsuccessful, 0);
    allOk &= Report(out, "last USB status, 3-byte buffer",
                    camera.Ioctl(IOCTL_LUMORA_GET_LAST_USBD_STATUS, {}, 3).result, kStatusUnsuccessful, 0);
    allOk &= Report(out, "unknown code 0x222010",
                    camera.Ioctl(LUMORA_CTL_CODE(0x804, LUMORA_METHOD_BUFFERED), {}, 0).result,
                    kStatusInvalidParameter, 0);

    allOk &= DemoFirmware(camera, samplePath, out, err);

    camera.Close();
    out << (allOk ? "all answers as expected\n" : "some answers were not as expected\n");
    return allOk ? kExitOk : kExitFailed;
}

int RunInfo(Transport& transport, std::ostream& out, std::ostream& err) {
    Device camera(transport);
    std::vector<unsigned> present;
    for (unsigned index = 0; index < kMaxDevices; ++index) {
        if (camera.Open(index).Succeeded()) {
            present.push_back(index);
        }
    }
    camera.Close();
    if (present.empty()) {
        err << "lumora: no camera opens\n";
        return kExitFailed;
    }
    out << Plural(present.size(), "camera") << "\n";
    bool allRead = true;
    for (const unsigned index : present) {
        out << "\n" << DevicePath(index) << "\n";
        if (!OpenDevice(camera, index, err)) {
            allRead = false;
            continue;
        }
        allRead &= DescribeCamera(camera, out);
        camera.Close();
    }
    return allRead ? kExitOk : kExitFailed;
}

int RunFirmwareLoad(Transport& transport, unsigned device, const FirmwareLoadOptions& options, std::ostream& out,
                    std::ostream& err) {
    const std::optional<std::vector<ImageRun>> image = ReadImage(options.file, options.address, err);
    if (!image) {
        return kExitFailed;
    }
    out << "image " << options.file << (options.address ? " (raw binary)" : " (Intel HEX)") << "\n";
    DescribeImage(*image, "  ", out);
    Device camera(transport);
    if (!OpenDevice(camera, device, err)) {
        return kExitFailed;
    }
    out << "loading into " << DevicePath(device) << "\n";
    const BlockChoice choice = options.block == 512 ? BlockChoice::Block512
                               : options.block == 64 ? BlockChoice::Block64
                                                     : BlockChoice::Automatic;
    const int result = LoadFirmware(camera, *image, choice, options.verify, "  ", out, err);
    camera.Close();
    return result;
}

int RunCommand(Transport& transport, const Options& options, const Host& host, std::ostream& out,
               std::ostream& err) {
    switch (options.command) {
    case Command::Demo:
        return RunDemo(transport, options.device, options.image.empty() ? host.sampleImage : options.image, out, err);
    case Command::Info:
        return RunInfo(transport, out, err);
    case Command::Ioctl:
        return RunIoctl(transport, options.device, options.requests, out, err);
    case Command::FirmwareLoad:
        return RunFirmwareLoad(transport, options.device, options.firmware, out, err);
    case Command::Capture:
        return RunCapture(transport, options.device, options.capture, options.json, host, out, err);
    case Command::Stream:
        return RunStream(transport, options.device, options.stream, options.json, host, out, err);
    case Command::Bench:
        throw UsageError("bench measures the driver on simulated cameras, which this build has none of");
    case Command::Help:
        break;
    }
    out << kUsage;
    return kExitOk;
}

int ToolMain(std::span<const std::string_view> arguments, const std::function<int(const Options&)>& run) {
    try {
        const Options options = ParseCommandLine(arguments);
        if (options.command == Command::Help) {
            std::cout << kUsage;
            return kExitOk;
        }
        return run(options);
    } catch (const UsageError& error) {
        std::cerr << "lumora: " << error.what() << "\n(lumora help shows the usage)\n";
        return kExitUsage;
    }
}

}  // namespace lumora::tool
