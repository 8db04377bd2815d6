// lumora capture: frames from the image pipe, one transfer path or the other, checked, timed and written.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/capture.h"
#include "client/image_file.h"
#include "tools/lumora/steps.h"

namespace lumora::tool {
namespace {

// Every frame gets a line when there are this few; beyond, only those written or gone wrong.
constexpr unsigned kFramesListed = 16;

}  // namespace

// Returns an empty string when pipe kImagePipeIndex can carry a frame; otherwise it gives the
// first reason it cannot. The reasons are: no pipe table, too few pipes, not an IN pipe of type 2
// or 3, or, on the single path, a per-transfer maximum below kFrameBytes.
std::string ImagePipeProblem(Device& camera, bool single) {
    const InterfaceInfoReply table = camera.GetInterfaceInfo();
    if (!table.info) {
        return "no pipe table (" + DescribeStatus(table.result.status) + ", " + std::to_string(table.result.bytes) +
               " bytes)";
    }
    if (table.info->pipes.size() <= kImagePipeIndex) {
        return "the pipe table has no pipe " + std::to_string(kImagePipeIndex);
    }
    const PipeInfo& pipe = table.info->pipes[kImagePipeIndex];
    // Bit 7 of a USB endpoint address is set for IN endpoints. Types 2 and 3 are the ones the
    // message calls bulk and interrupt.
    if ((pipe.endpointAddress & 0x80) == 0 || (pipe.pipeType != 2 && pipe.pipeType != 3)) {
        return "pipe " + std::to_string(kImagePipeIndex) + " is not a bulk or interrupt IN pipe";
    }
    // Only the single path moves a frame in one transfer, so only it is held to the pipe's maximum
    // transfer size.
    if (single && pipe.maximumTransferSize < kFrameBytes) {
        return "one transfer on pipe " + std::to_string(kImagePipeIndex) + " moves at most " +
               std::to_string(pipe.maximumTransferSize) + " bytes, less than a frame's " +
               std::to_string(kFrameBytes) + " (the split path has no such limit)";
    }
    return {};
}

// Frames are read one at a time into one reused buffer. The loop stops after a failed transfer or
// a failed write, but incomplete and corrupted frames let it continue.
int RunCapture(Transport& transport, unsigned device, const CaptureOptions& options, bool json, const Host& host,
               std::ostream& out, std::ostream& err) {
    // With json, out carries only the object, so the readable report goes to err.
    std::ostream& report = json ? err : out;
    Device camera(transport);
    if (!OpenDevice(camera, device, host, err)) {
        return kExitFailed;
    }
    const FramePath path = options.single ? FramePath::Single : FramePath::Split;
    const char* pathName = options.single ? "single" : "split";
    if (const std::string problem = ImagePipeProblem(camera, options.single); !problem.empty()) {
        err << "lumora: cannot capture from " << DevicePath(device) << ": " << problem << "\n";
        return kExitFailed;
    }
    // A single buffer serves every frame: each frame is checked and written before the next read
    // overwrites it.
    TransferBuffer frame(transport, kFrameBytes);
    if (frame.Empty()) {
        err << "lumora: no memory for a " << kFrameBytes << "-byte frame buffer\n";
        return kExitFailed;
    }
    report << "capturing " << options.frames << (options.frames == 1 ? " frame" : " frames") << " of " << kFrameWidth
           << " x " << kFrameHeight << " from " << DevicePath(device) << ", pipe " << kImagePipeIndex << ", "
           << pathName << " path\n";

    unsigned captured = 0;
    unsigned corrupted = 0;
    unsigned incomplete = 0;
    uint64_t bytes = 0;
    // Only the time spent inside CaptureFrame is summed, so writing files and printing lines do
    // not lower the rates.
    std::chrono::steady_clock::duration busy{};
    std::vector<std::string> files;
    bool failed = false;
    for (unsigned number = 1; number <= options.frames && !failed; ++number) {
        const auto start = std::chrono::steady_clock::now();
        const FrameReply reply = CaptureFrame(camera, path, frame.Bytes(), host.frameCheck);
        busy += std::chrono::steady_clock::now() - start;
        // Every attempt counts as captured, including a failed last one.
        ++captured;
        std::string line = "frame " + std::to_string(number) + ": ";
        // Up to 16 frames, each gets a line. With more, only failed, incomplete, corrupted or
        // written frames are printed.
        bool listed = options.frames <= kFramesListed;
        if (!reply.result.Succeeded()) {
            ++incomplete;
            failed = true;
            line += std::string(options.single ? "PIPE_TRANSFER_READ" : "SPLIT_TRANSFER_READ") + " failed, " +
                    DescribeStatus(reply.result.status) + ", Win32 error " + std::to_string(reply.result.win32Error);
            listed = true;
        } else if (!reply.complete) {
            // The bytes of a partial frame still count toward the MB/s figure.
            bytes += reply.result.bytes;
            ++incomplete;
            line += "incomplete, " + std::to_string(reply.result.bytes) + " of " + std::to_string(kFrameBytes) +
                    " bytes: not written";
            listed = true;
        } else {
            bytes += reply.result.bytes;
            line += std::to_string(kFrameBytes) + " bytes";
            if (reply.wrongOffset) {
                ++corrupted;
                listed = true;
                // The offset is divided by kFrameWidth for the row and reduced modulo kFrameWidth
                // for the column. With a width of 640, for example, byte 1300 is row 2, column 20.
                line += ", NOT the test pattern from byte " + std::to_string(*reply.wrongOffset) + " (row " +
                        std::to_string(*reply.wrongOffset / kFrameWidth) + ", column " +
                        std::to_string(*reply.wrongOffset % kFrameWidth) + ")";
            } else if (host.frameCheck) {
                line += ", the test pattern";
            }
            // A corrupted frame is still written; only failed and incomplete frames are not.
            if (!options.output.empty()) {
                const std::string name = NumberedName(options.output, number);
                std::string problem;
                // FormatOfName's optional is dereferenced without a check, so the output name must
                // already have a format it recognises.
                if (WriteGreyImage(name, *FormatOfName(name), frame.Bytes(), kFrameWidth, kFrameHeight, problem)) {
                    files.push_back(name);
                    line += ", written to " + name;
                    listed = true;
                } else {
                    err << "lumora: " << problem << "\n";
                    // A failed write ends the loop after this frame, and the frame's line is still
                    // printed if it was listed.
                    failed = true;
                }
            }
        }
        if (listed) {
            report << line << "\n";
        }
    }

    const double seconds = std::chrono::duration<double>(busy).count();
    // When no time has elapsed, both rates are 0 rather than a division by zero.
    const double perSecond = seconds > 0 ? captured / seconds : 0;
    const double megabytesPerSecond = seconds > 0 ? bytes / seconds / 1e6 : 0;
    report << captured << (captured == 1 ? " frame, " : " frames, ") << bytes << " bytes in " << Decimal(seconds, 3)
           << " s of transfers: " << Decimal(perSecond, 1) << " frames/s, " << Decimal(megabytesPerSecond, 1)
           << " MB/s\n";
    if (host.frameCheck) {
        // Failed transfers are counted in incomplete, and corrupted frames are only ever complete
        // ones. So matched, corrupted and incomplete add up to captured.
        report << (captured - incomplete - corrupted) << " matched the test pattern, " << corrupted << " did not, "
               << incomplete << " incomplete\n";
    } else {
        report << incomplete << " incomplete; the picture is not known here, so frames are not checked\n";
    }
    if (json) {
        out << JsonObject()
                   .Count("frames", captured)
                   .Count("bytes", bytes)
                   .Number("seconds", seconds)
                   .Count("corrupted", corrupted)
                   .Count("incomplete", incomplete)
                   .String("path", pathName)
                   .Bool("checked", static_cast<bool>(host.frameCheck))
                   .Number("frames_per_second", perSecond)
                   .Number("mb_per_second", megabytesPerSecond)
                   .Strings("files", files)
                   .Text()
            << "\n";
    }
    camera.Close();
    // Any corrupted or incomplete frame fails the run, even when every write succeeded.
    return failed || corrupted != 0 || incomplete != 0 ? kExitFailed : kExitOk;
}

}  // namespace lumora::tool
