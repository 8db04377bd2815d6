// lumora info, and the camera's description the demo shows: read once, then printed as text or JSON.
// The text is stable from run to run, so runs can be compared line by line.
#include <array>
#include <cstdio>
#include <utility>

#include "client/names.h"
#include "tools/lumora/steps.h"

namespace lumora::tool {
namespace {

// Joins the three fields with dots in decimal, so fields 1, 4 and 0 give "1.4.0".
std::string VersionText(const VersionRecord& version) {
    return std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." + std::to_string(version.Patch);
}

// 0x0200 -> "2.00", as binary-coded decimal versions read.
std::string BcdText(uint16_t bcd) {
    // The high byte is printed without padding and the low byte as two hex digits, so 0x0110 gives
    // "1.10". The longest result is "ff.ff" plus the terminator, which fits the 8-byte buffer.
    char text[8];
    std::snprintf(text, sizeof(text), "%x.%02x", bcd >> 8, bcd & 0xFF);
    return text;
}

std::string IdsText(uint16_t vendorId, uint16_t productId) {
    // Both IDs are padded to four hex digits, so 0x1d6b and 0x0002 give "1d6b:0002". That is
    // always 9 characters plus the terminator, within the 12-byte buffer.
    char text[12];
    std::snprintf(text, sizeof(text), "%04x:%04x", vendorId, productId);
    return text;
}

std::string ClassText(uint8_t interfaceClass, uint8_t subClass, uint8_t protocol) {
    // Class, subclass and protocol, each passed to HexText with width 2, joined by slashes in that
    // order.
    return HexText(interfaceClass, 2) + "/" + HexText(subClass, 2) + "/" + HexText(protocol, 2);
}

std::string_view TransferTypeName(uint32_t type) {
    // Types 0 to 3 are named in the order of the USB transfer types. Any larger value reads
    // "unknown", although descriptor callers mask with 3 so they never reach it.
    constexpr std::array<std::string_view, 4> names = {"control", "isochronous", "bulk", "interrupt"};
    return type < names.size() ? names[type] : "unknown";
}

std::string PipeTypeName(uint32_t type) {
    // A pipe type comes from the driver unmasked, so an out-of-range value keeps its number: 7
    // gives "type 7" rather than "unknown".
    return type < 4 ? std::string(TransferTypeName(type)) : "type " + std::to_string(type);
}

std::string EndpointText(uint8_t address, std::string_view type, uint16_t maxPacketSize, uint8_t interval) {
    // Bit 7 of the address is the direction: 0x81 reads IN and 0x02 reads OUT. Descriptor
    // endpoints and driver pipes share this text, so their lines can be compared.
    return "endpoint " + HexText(address, 2) + ((address & 0x80) != 0 ? " IN " : " OUT ") + std::string(type) +
           ", max packet " + std::to_string(maxPacketSize) + ", interval " + std::to_string(interval);
}

// Device text on one line: control characters and quotes escaped.
std::string Quoted(std::string_view text) {
    // Each control byte, DEL, quote and backslash becomes \xNN, so a tab gives \x09 and a quote
    // gives \x22. A device string therefore stays on one line and cannot close its own quotes.
    // Bytes 0x80 and above pass through unchanged.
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

// The line for an answer that could not be used; always false, for the callers' verdicts.
bool Unread(std::ostream& out, std::string_view indent, std::string_view what, const Result& result) {
    // An empty what drops the label and its colon, for string lines whose role is already printed.
    out << indent << what << (what.empty() ? "" : ": ") << "no valid answer, " << DescribeStatus(result.status)
        << ", " << result.bytes << " bytes\n";
    return false;
}

bool VersionRead(const CameraReport& report) {
    // A call that succeeded still counts as unread unless it returned exactly one VersionRecord's
    // worth of bytes.
    return report.version.result.Succeeded() && report.version.result.bytes == sizeof(VersionRecord);
}

// The pipe table is none, rather than unread, when the driver answered with no bytes: no configuration.
bool NoPipeTable(const CameraReport& report) {
    // All three must hold. A failed call, or bytes that did not parse, still go to Unread.
    return !report.pipeTable.info && report.pipeTable.result.Succeeded() && report.pipeTable.result.bytes == 0;
}

bool PrintDevice(const CameraReport& report, const std::string& indent, std::ostream& out) {
    const std::optional<DeviceDescriptor>& d = report.device.descriptor;
    // Without a descriptor, ReadCameraReport read no strings, so none are printed.
    if (!d) {
        return Unread(out, indent, "device descriptor", report.device.result);
    }
    // The uint8_t fields go through unsigned{} so they print as numbers, not as characters.
    out << indent << "device: VID:PID " << IdsText(d->vendorId, d->productId) << ", USB " << BcdText(d->bcdUSB)
        << ", device " << BcdText(d->bcdDevice) << ", class "
        << ClassText(d->deviceClass, d->deviceSubClass, d->deviceProtocol) << ", max packet 0 "
        << unsigned{d->maxPacketSize0} << ", " << Plural(d->configurationCount, "configuration") << "\n";
    // A descriptor with an unexpected length or type is still printed, and its problem line does
    // not make the result false.
    if (d->length != kDeviceDescriptorLength || d->descriptorType != 1) {
        out << indent << "  problem: bLength " << unsigned{d->length} << ", type " << unsigned{d->descriptorType}
            << "\n";
    }
    // The language is the first one the camera listed, or the en-US fallback when it listed none.
    out << indent << "strings, language " << HexText(report.language, 4)
        << (report.languages.empty() ? " (none listed)" : "") << ":\n";
    bool allRead = true;
    for (const StringRead& string : report.strings) {
        out << indent << "  " << string.role << " " << unsigned{string.index} << ": ";
        // Index 0 means the device has no such string; it counts as read.
        if (string.index == 0) {
            out << "none\n";
        } else if (string.reply.text) {
            out << Quoted(*string.reply.text) << "\n";
        } else {
            // Any unread string makes the device section incomplete, although every string is
            // still printed.
            allRead = Unread(out, "", "", string.reply.result);
        }
    }
    return allRead;
}

bool PrintConfiguration(const CameraReport& report, const std::string& indent, std::ostream& out) {
    const std::optional<Configuration>& c = report.configuration;
    if (!c) {
        return Unread(out, indent, "configuration", report.configurationBytes.result);
    }
    // Max power is in 2 mA units, so a value of 250 prints 500 mA.
    out << indent << "configuration " << unsigned{c->value} << ": " << Plural(c->interfaceCount, "interface")
        << ", attributes " << HexText(c->attributes, 2) << ", max power " << 2 * c->maxPower << " mA, "
        << c->totalLength << " bytes\n";
    for (const InterfaceDescriptor& interface : c->interfaces) {
        out << indent << "  interface " << unsigned{interface.number} << " alternate "
            << unsigned{interface.alternateSetting} << ": class "
            << ClassText(interface.interfaceClass, interface.interfaceSubClass, interface.interfaceProtocol) << ", "
            << Plural(interface.endpointCount, "endpoint") << "\n";
        for (const EndpointDescriptor& endpoint : interface.endpoints) {
            out << indent << "    "
                << EndpointText(endpoint.address, TransferTypeName(endpoint.attributes & 3u), endpoint.maxPacketSize,
                                endpoint.interval)
                << "\n";
        }
    }
    // Problems found while parsing are listed, but the configuration still counts as read.
    for (const std::string& problem : c->problems) {
        out << indent << "  problem: " << problem << "\n";
    }
    return true;
}

bool PrintPipeTable(const CameraReport& report, const std::string& indent, std::ostream& out) {
    const std::optional<InterfaceInfo>& t = report.pipeTable.info;
    // This check must come before the !t check: both cases have no info, and only this one is a
    // valid answer.
    if (NoPipeTable(report)) {
        out << indent << "pipe table: none (the camera is not configured)\n";
        return true;
    }
    if (!t) {
        return Unread(out, indent, "pipe table", report.pipeTable.result);
    }
    out << indent << "pipe table: interface " << unsigned{t->interfaceNumber} << " alternate "
        << unsigned{t->alternateSetting} << ", class "
        << ClassText(t->interfaceClass, t->interfaceSubClass, t->interfaceProtocol) << ", "
        << Plural(t->pipeCount, "pipe") << "\n";
    for (size_t i = 0; i < t->pipes.size(); ++i) {
        const PipeInfo& pipe = t->pipes[i];
        // Handles are addresses inside the stack: only whether there is one is worth showing.
        out << indent << "  pipe " << i << ": "
            << EndpointText(pipe.endpointAddress, PipeTypeName(pipe.pipeType), pipe.maxPacketSize, pipe.interval)
            << ", max transfer " << HexText(pipe.maximumTransferSize, 1) << ", flags " << HexText(pipe.pipeFlags, 1)
            << (pipe.pipeHandle != 0 ? ", handle set" : ", no handle") << "\n";
    }
    // The declared count is compared with the pipes that fit in the reply, for example "3 pipes
    // declared, 2 in 72 bytes".
    if (t->pipes.size() != t->pipeCount) {
        out << indent << "  problem: " << t->pipeCount << " pipes declared, " << t->pipes.size() << " in "
            << t->length << " bytes\n";
    }
    return true;
}

// The endpoint's fields after those already in object.
JsonObject EndpointJson(JsonObject object, uint8_t address, std::string_view type, uint16_t maxPacketSize,
                        uint8_t interval) {
    // object is taken by value so callers can put fields first, as PipeTableJson does with index.
    return object.Count("address", address)
        .String("direction", (address & 0x80) != 0 ? "in" : "out")
        .String("type", type)
        .Count("max_packet", maxPacketSize)
        .Count("interval", interval);
}

// IDs and class codes are plain numbers here, unlike the hex in the text. The BCD versions stay
// strings such as "2.00".
JsonObject DeviceJson(const DeviceDescriptor& d) {
    return JsonObject()
        .Count("vendor_id", d.vendorId)
        .Count("product_id", d.productId)
        .String("usb", BcdText(d.bcdUSB))
        .String("release", BcdText(d.bcdDevice))
        .Count("class", d.deviceClass)
        .Count("subclass", d.deviceSubClass)
        .Count("protocol", d.deviceProtocol)
        .Count("max_packet_0", d.maxPacketSize0)
        .Count("configurations", d.configurationCount);
}

JsonObject ConfigurationJson(const Configuration& c) {
    std::vector<JsonObject> interfaces;
    for (const InterfaceDescriptor& interface : c.interfaces) {
        std::vector<JsonObject> endpoints;
        for (const EndpointDescriptor& endpoint : interface.endpoints) {
            endpoints.push_back(EndpointJson({}, endpoint.address, TransferTypeName(endpoint.attributes & 3u),
                                             endpoint.maxPacketSize, endpoint.interval));
        }
        interfaces.push_back(JsonObject()
                                 .Count("number", interface.number)
                                 .Count("alternate", interface.alternateSetting)
                                 .Count("class", interface.interfaceClass)
                                 .Count("subclass", interface.interfaceSubClass)
                                 .Count("protocol", interface.interfaceProtocol)
                                 .Objects("endpoints", endpoints));
    }
    return JsonObject()
        .Count("value", c.value)
        .Count("attributes", c.attributes)
        .Count("max_power_ma", 2u * c.maxPower)
        .Count("total_length", c.totalLength)
        .Objects("interfaces", interfaces)
        .Strings("problems", c.problems);
}

JsonObject PipeTableJson(const InterfaceInfo& t) {
    std::vector<JsonObject> pipes;
    for (size_t i = 0; i < t.pipes.size(); ++i) {
        const PipeInfo& pipe = t.pipes[i];
        // Fields come in the order index, endpoint fields, then pipe fields. The handle is
        // reported only as present or absent.
        pipes.push_back(EndpointJson(JsonObject().Count("index", i), pipe.endpointAddress, PipeTypeName(pipe.pipeType),
                                     pipe.maxPacketSize, pipe.interval)
                            .Count("max_transfer", pipe.maximumTransferSize)
                            .Count("flags", pipe.pipeFlags)
                            .Bool("handle", pipe.pipeHandle != 0));
    }
    return JsonObject()
        .Count("interface", t.interfaceNumber)
        .Count("alternate", t.alternateSetting)
        .Count("declared_pipes", t.pipeCount)
        .Objects("pipes", pipes);
}

}  // namespace

// Calls run in a fixed order: driver version, device descriptor, then languages and strings only
// when the descriptor was read. The configuration and pipe table are read regardless. The camera
// must already be open at index.
CameraReport ReadCameraReport(Device& camera, unsigned index) {
    // Positional aggregate initialization: the language starts at en-US and the later fields start
    // empty.
    CameraReport report{index, camera.GetDriverVersion(), camera.GetDeviceDescriptor(), {}, kLanguageEnglishUs, {}, {}, {}, {}};
    if (const std::optional<DeviceDescriptor>& d = report.device.descriptor) {
        report.languages = camera.GetLanguages();
        report.language = report.languages.empty() ? kLanguageEnglishUs : report.languages.front();
        const std::pair<std::string_view, uint8_t> strings[] = {
            {"manufacturer", d->manufacturerIndex}, {"product", d->productIndex}, {"serial", d->serialIndex}};
        for (const auto& [role, stringIndex] : strings) {
            report.strings.push_back(StringRead{
                role, stringIndex, stringIndex == 0 ? StringReply{} : camera.GetStringDescriptor(stringIndex, report.language)});
        }
    }
    report.configurationBytes = camera.ReadConfiguration();
    // An empty result here makes the printers report configurationBytes.result as the reason.
    report.configuration = ParseConfiguration(report.configurationBytes.data);
    report.pipeTable = camera.GetInterfaceInfo();
    return report;
}

bool PrintCameraReport(const CameraReport& report, std::string_view indent, std::ostream& out) {
    // Copied once because the section printers take const std::string&.
    const std::string at(indent);
    bool allRead = true;
    if (VersionRead(report)) {
        out << at << "driver version " << VersionText(report.version.version) << "\n";
    } else {
        allRead = Unread(out, at, "driver version", report.version.result);
    }
    // &= on bool does not short-circuit, so every section prints even after one fails.
    allRead &= PrintDevice(report, at, out);
    allRead &= PrintConfiguration(report, at, out);
    allRead &= PrintPipeTable(report, at, out);
    return allRead;
}

// Unread parts become null rather than being left out, so each camera object has the same keys. A
// string with index 0 is null too, as it has no text.
JsonObject CameraReportJson(const CameraReport& report) {
    JsonObject camera;
    camera.Count("index", report.index).String("path", DevicePath(report.index));
    if (VersionRead(report)) {
        camera.String("driver_version", VersionText(report.version.version));
    } else {
        camera.Null("driver_version");
    }
    if (report.device.descriptor) {
        camera.Object("device", DeviceJson(*report.device.descriptor));
        JsonObject strings;
        strings.Count("language", report.language);
        for (const StringRead& string : report.strings) {
            if (string.reply.text) {
                strings.String(string.role, *string.reply.text);
            } else {
                strings.Null(string.role);
            }
        }
        camera.Object("strings", strings);
    } else {
        camera.Null("device").Null("strings");
    }
    if (report.configuration) {
        camera.Object("configuration", ConfigurationJson(*report.configuration));
    } else {
        camera.Null("configuration");
    }
    if (report.pipeTable.info) {
        camera.Object("pipe_table", PipeTableJson(*report.pipeTable.info));
    } else {
        camera.Null("pipe_table");
    }
    return camera;
}

int RunInfo(Transport& transport, bool json, std::ostream& out, std::ostream& err) {
    // The JSON holds all the text would say: nothing besides it but what went wrong.
    std::ostream nowhere(nullptr);
    std::ostream& report = json ? nowhere : out;
    Device camera(transport);
    std::vector<unsigned> present;
    // First pass: probe every index to find the cameras present before printing the count.
    for (unsigned index = 0; index < kMaxDevices; ++index) {
        if (camera.Open(index).Succeeded()) {
            present.push_back(index);
        }
    }
    camera.Close();
    // With no camera, only the error is written. In JSON mode, out stays empty.
    if (present.empty()) {
        err << "lumora: no camera opens\n";
        return kExitFailed;
    }
    report << Plural(present.size(), "camera") << "\n";
    bool allRead = true;
    std::vector<JsonObject> cameras;
    for (const unsigned index : present) {
        report << "\n" << DevicePath(index) << "\n";
        // Second pass: a camera can vanish between passes. It then makes the run fail and gets no
        // JSON entry.
        const Result opened = camera.Open(index);
        if (!opened.Succeeded()) {
            err << "lumora: cannot open " << DevicePath(index) << " again: " << DescribeStatus(opened.status) << "\n";
            allRead = false;
            continue;
        }
        const CameraReport read = ReadCameraReport(camera, index);
        // The camera is closed once reading ends, so it is not held open while printing.
        camera.Close();
        const bool whole = PrintCameraReport(read, "  ", report);
        allRead &= whole;
        // complete takes the text printer's verdict, computed even when its text went nowhere.
        cameras.push_back(CameraReportJson(read).Bool("complete", whole));
    }
    if (json) {
        out << JsonObject().Objects("cameras", cameras).Text() << "\n";
    }
    return allRead ? kExitOk : kExitFailed;
}

}  // namespace lumora::tool
