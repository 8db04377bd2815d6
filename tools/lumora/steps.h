// What the commands share with the demo: a camera's description, a firmware load and a stream's run.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/descriptors.h"
#include "client/device.h"
#include "client/firmware.h"
#include "client/intel_hex.h"
#include "client/iso.h"
#include "tools/lumora/commands.h"
#include "tools/lumora/json.h"
#include "tools/lumora/packet_tally.h"

namespace lumora::tool {

// ---- A camera's description, as info shows it.

struct StringRead {
    std::string_view role;  // "manufacturer", "product", "serial"
    uint8_t index;          // 0: the camera has none
    StringReply reply;      // not asked for when the index is 0
};

struct CameraReport {
    unsigned index;
    VersionReply version;
    DeviceDescriptorReply device;
    std::vector<uint16_t> languages;  // as string descriptor 0 lists them
    uint16_t language;                // the strings' language: the first listed, else US English
    std::vector<StringRead> strings;  // empty when there is no device descriptor to name them
    RawReply configurationBytes;
    std::optional<Configuration> configuration;
    InterfaceInfoReply pipeTable;
};

// Everything info shows of the open camera.
CameraReport ReadCameraReport(Device& camera, unsigned index);
// The report as lines, each starting with indent. False when any of it could not be read.
bool PrintCameraReport(const CameraReport& report, std::string_view indent, std::ostream& out);
JsonObject CameraReportJson(const CameraReport& report);

// ---- Firmware images and their load.

// The image in text (a file's contents, named by name in messages): Intel HEX, or with an address a
// raw binary loaded from there. None, with the reason told to err, when there is no image to load.
std::optional<std::vector<ImageRun>> ParseImage(std::string_view text, std::string_view name,
                                                std::optional<uint16_t> address, std::ostream& err);
// The same of the file at path.
std::optional<std::vector<ImageRun>> ReadImage(const std::string& path, std::optional<uint16_t> address,
                                               std::ostream& err);

// The image's runs and bytes, a line each, as far as 8 runs go.
void DescribeImage(std::span<const ImageRun> image, std::string_view indent, std::ostream& out);

struct FirmwareRun {
    int exitStatus = kExitOk;
    size_t requests512 = 0;  // requests of each load code the plan holds
    size_t requests64 = 0;
    uint32_t bytes = 0;      // the image's
    bool loaded = false;
    std::optional<bool> verified;      // none when not asked for or not reached
    std::optional<uint32_t> mismatch;  // the first address whose byte differs
    std::string problem;               // what went wrong, for the user; empty when nothing did
};

// Loads the image into the open camera and, when asked, reads it back: what was done goes to out,
// what went wrong to err, progress of large images to progress.
FirmwareRun LoadFirmware(Device& camera, std::span<const ImageRun> image, BlockChoice choice, bool verify,
                         std::string_view indent, std::ostream& out, std::ostream& err, std::ostream& progress);

// ---- Frames.

// Why the camera's image pipe cannot carry frames by the path (single or split); empty when it can.
std::string ImagePipeProblem(Device& camera, bool single);

// ---- A stream's run.

using StreamClock = std::chrono::steady_clock;

struct StreamPlan {
    uint32_t pipeIndex;
    uint8_t endpoint;
    IsoTransferParams params;  // PacketCount is the rings' packets and each read's
};

// The first isochronous IN pipe of the camera's pipe table and the sizes the options ask for (the
// pipe's own where they are silent). kExitOk, or the exit status with the reason told to err.
int PlanStream(Device& camera, unsigned device, const StreamOptions& options, StreamPlan& plan, std::ostream& err);

// "pipe 3 (endpoint 0x83): 1024-byte packets, 8 per URB, 16 URBs queued, rings of 2048 packets".
std::string DescribePlan(const StreamPlan& plan);

struct StreamRun {
    PacketTally tally;    // every packet read
    PacketTally atEnd;    // the count when the stream was told to end
    double seconds = 0;      // from the start to the last read
    double toldSeconds = 0;  // from the start to the stream being told to end
    double endedAfter = 0;   // from then to the read that found it gone
    bool ended = false;     // the stream is gone: its last URB came back
    bool endedEarly = false;  // it ended, or a read failed, before it was told to end
    bool toldToEnd = false;
    std::string writeProblem;  // why the payload could not be written; empty when it could
};

// The stream, started already, read through reader (of the plan's sizes) until it ends: after
// milliseconds, end is called once (the stream stopped, or the camera unplugged) and reads go on until
// the stream is gone, at most 10 s, so what its last URBs brought still counts. A live line goes to
// err while it runs; the payload of the packets that went through to payload, when there is one.
StreamRun ReadStream(IsoStreamReader& reader, const StreamPlan& plan, uint32_t milliseconds,
                     const std::function<void()>& end, std::FILE* payload, const Host& host, std::ostream& err);

}  // namespace lumora::tool
