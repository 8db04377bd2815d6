// lumora demo: load the driver and plug in a camera, describe it, load firmware, capture by both paths,
// stream, pull the camera out while it streams, unload, and the verifier's verdict; then a table of it all.
#include "tools/lumora/demo.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "client/cameras.h"
#include "client/image_file.h"
#include "client/names.h"
#include "tools/lumora/steps.h"

namespace lumora::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Six spaces, the indent of every line under a step's heading.
constexpr std::string_view kIndent = "      ";

// Summary indexes its word list by this value, so the enumerators must stay in the order ok,
// FAILED, skipped, not run.
enum class Outcome { Passed, Failed, Skipped, NotRun };

struct Step {
    std::string_view name;  // its word in the table
    std::string title;      // what it does, as its heading says
    // Stays NotRun until the step begins. Any step left NotRun fails the summary.
    Outcome outcome = Outcome::NotRun;
    std::string figures;     // the table's last column
};

// Converts a clock duration to fractional milliseconds for the step lines and figures.
double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// The demo's run: its steps, each printed under its heading as it goes.
class Demo {
public:
    // steps is indexed by the numbers RunDemo passes to Begin and Skip, so it must list the steps
    // in that order.
    Demo(std::vector<Step> steps, std::ostream& out) : steps_(std::move(steps)), out_(out) {}

    // Starts step number (from 0): its heading.
    Step& Begin(size_t number) {
        // Headings count from 1 out of the total: Begin(2) with seven steps prints "[3/7]".
        out_ << "\n[" << number + 1 << "/" << steps_.size() << "] " << steps_[number].title << "\n";
        return steps_[number];
    }
    void Skip(size_t number, std::string_view why) {
        Step& step = Begin(number);
        // A skipped step still gets its heading, and its reason also becomes the table's figures.
        step.outcome = Outcome::Skipped;
        step.figures = why;
        out_ << kIndent << "skipped: " << why << "\n";
    }

    // The table of every step; kExitOk when none failed.
    int Summary() const {
        out_ << "\nsummary\n";
        constexpr int kNameWidth = 13;
        constexpr int kResultWidth = 9;
        const auto row = [this](std::string_view name, std::string_view result, std::string_view figures) {
            std::string line = "  " + std::string(name);
            // Pads the name to 13 columns after the two leading spaces. A longer name is cut to
            // fit.
            line.resize(2 + kNameWidth, ' ');
            line += result;
            if (!figures.empty()) {
                // The result is padded to 9 columns only when figures follow, so rows without
                // figures get no trailing spaces.
                line.resize(2 + kNameWidth + kResultWidth, ' ');
            }
            out_ << line << figures << "\n";
        };
        row("step", "result", "figures");
        std::string failed;
        size_t passed = 0;
        size_t notRun = 0;
        for (const Step& step : steps_) {
            constexpr std::string_view kWords[] = {"ok", "FAILED", "skipped", "not run"};
            row(step.name, kWords[static_cast<int>(step.outcome)], step.figures);
            passed += step.outcome == Outcome::Passed ? 1 : 0;
            notRun += step.outcome == Outcome::NotRun ? 1 : 0;
            if (step.outcome == Outcome::Failed) {
                failed += (failed.empty() ? "" : ", ") + std::string(step.name);
            }
        }
        // Success needs no failed step and no unrun one, while skipped steps are allowed. For
        // example, 5 passed and 2 skipped prints "5 of 7 steps passed, the others were skipped".
        if (failed.empty() && notRun == 0) {
            out_ << "lumora demo: " << passed << " of " << steps_.size() << " steps passed"
                 << (passed == steps_.size() ? "" : ", the others were skipped") << "\n";
            return kExitOk;
        }
        // Unrun steps come from an early failure. If the start step fails, descriptors, firmware,
        // capture, stream and unplug never begin.
        out_ << "lumora demo: FAILED at " << failed << (notRun != 0 ? "; " + Plural(notRun, "step") + " not run" : "")
             << "\n";
        return kExitFailed;
    }

private:
    std::vector<Step> steps_;
    std::ostream& out_;
};

// The driver's own answers and refusals, compared with what it must say; only what surprised is shown.
bool CheckDriverAnswers(Device& camera, const CameraReport& report, std::string& figures, std::ostream& out) {
    // Each check pairs a result with the status and byte count due. valueOk covers a value that
    // the result alone cannot show.
    struct Check {
        std::string_view what;
        Result result;
        int32_t status;
        uint32_t bytes;
        bool valueOk = true;
    };
    const VersionReply version = camera.GetDriverVersion();
    const UsbdStatusReply usbd = camera.GetLastUsbdStatus();
    // A three-byte input, too short for the string descriptor request; the check expects
    // kStatusInvalidParameter.
    const uint8_t shortInput[3] = {};
    // Elements of a braced list are evaluated left to right, so the requests go out in this order.
    // That includes setting the transfer time-out to 3000 ms, which later steps then run with.
    const std::vector<Check> checks = {
        {"no operation", camera.NoOperation(), kStatusSuccess, 0},
        {"driver version 1.1.0", version.result, kStatusSuccess, sizeof(VersionRecord),
         version.version.Major == 1 && version.version.Minor == 1 && version.version.Patch == 0},
        {"no USB error so far", usbd.result, kStatusSuccess, sizeof(int32_t), usbd.usbdStatus == 0},
        {"transfer time-out set to 3000 ms", camera.SetTimeout(LUMORA_TIMEOUT_SELECTOR_TRANSFER, 3000),
         kStatusSuccess, 0},
        {"time-out of an unknown selector", camera.SetTimeout(2, 10), kStatusSuccess, 0},
        {"driver version into 5 bytes", camera.Ioctl(IOCTL_LUMORA_GET_DRIVER_VERSION, {}, 5).result,
         kStatusUnsuccessful, 0},
        {"last USB status into 3 bytes", camera.Ioctl(IOCTL_LUMORA_GET_LAST_USBD_STATUS, {}, 3).result,
         kStatusUnsuccessful, 0},
        {"string descriptor with a 3-byte input",
         camera.Ioctl(IOCTL_LUMORA_GET_STRING_DESCRIPTOR, shortInput, kMaxStringDescriptorLength).result,
         kStatusInvalidParameter, 0},
        {"code 0x222010, outside the table", camera.Ioctl(LUMORA_CTL_CODE(0x804, LUMORA_METHOD_BUFFERED), {}, 0).result,
         kStatusInvalidParameter, 0},
    };
    size_t expected = 0;
    for (const Check& check : checks) {
        // A check passes only when its status, byte count and value all match.
        if (check.result.status == check.status && check.result.bytes == check.bytes && check.valueOk) {
            ++expected;
            continue;
        }
        // Only the checks that differ are printed; the tally line follows either way.
        out << kIndent << "UNEXPECTED: " << check.what << ": " << DescribeStatus(check.result.status) << " with "
            << check.result.bytes << " bytes, where " << StatusName(check.status) << " with " << check.bytes
            << (check.valueOk ? " bytes" : " bytes and another value") << " was due\n";
    }
    out << kIndent << "driver answers: " << expected << " of " << checks.size()
        << " as due (its version, time-out, last USB status, and its refusals of short buffers and unknown codes)\n";

    // The driver selects the first alternate setting at start: its endpoints are the pipe table.
    const std::optional<InterfaceInfo>& table = report.pipeTable.info;
    const std::optional<Configuration>& configuration = report.configuration;
    // The counts must agree: the pipes listed, the table's own pipeCount and the first interface
    // entry's endpoints. Then pipe i must have endpoint i's address.
    bool agree = table && configuration && configuration->problems.empty() && !configuration->interfaces.empty() &&
                 table->pipes.size() == table->pipeCount &&
                 table->pipes.size() == configuration->interfaces.front().endpoints.size();
    // The loop runs only while agree holds, so table and configuration are present whenever they
    // are dereferenced.
    for (size_t i = 0; agree && i < table->pipes.size(); ++i) {
        agree = table->pipes[i].endpointAddress == configuration->interfaces.front().endpoints[i].address;
    }
    if (!agree) {
        out << kIndent << "UNEXPECTED: the pipe table is not the first alternate setting's endpoints\n";
    }
    // A missing table or configuration counts as 0 in the figures.
    figures = Plural(table ? table->pipes.size() : 0, "pipe") + ", " +
              Plural(configuration ? configuration->interfaces.size() : 0, "alternate setting") + ", " +
              std::to_string(expected) + " of " + std::to_string(checks.size()) + " driver answers as due";
    return expected == checks.size() && agree;
}

// One frame by the path, checked and written into directory; its line and its figure.
bool CaptureOne(Device& camera, FramePath path, std::span<uint8_t> frame, const std::filesystem::path& directory,
                const Host& host, std::vector<std::string>& figures, std::ostream& out, std::ostream& err) {
    // Returns false when the pipe cannot serve the path, the frame comes back incomplete or wrong,
    // or the file cannot be written. Only a written frame adds a figure.
    const bool single = path == FramePath::Single;
    const std::string_view name = single ? "single" : "split";
    // The split label gets one extra space so that "split path:" lines up with "single path:".
    out << kIndent << name << " path: " << (single ? "" : " ");
    if (const std::string problem = ImagePipeProblem(camera, single); !problem.empty()) {
        out << "cannot capture: " << problem << "\n";
        return false;
    }
    const Clock::time_point start = Clock::now();
    const FrameReply reply = CaptureFrame(camera, path, frame, host.frameCheck);
    const double milliseconds = Milliseconds(Clock::now() - start);
    if (!reply.complete) {
        out << "the frame came back incomplete: " << DescribeStatus(reply.result.status) << ", "
            << reply.result.bytes << " of " << kFrameBytes << " bytes\n";
        return false;
    }
    // Dividing bytes per millisecond by 1e3 gives MB/s. For example, 1,000,000 bytes in 10 ms is
    // 100,000 per ms, which is 100 MB/s.
    const double megabytesPerSecond = kFrameBytes / milliseconds / 1e3;
    out << kFrameBytes << " bytes in " << Decimal(milliseconds, 1) << " ms, " << Decimal(megabytesPerSecond, 1)
        << " MB/s";
    if (reply.wrongOffset) {
        out << ", NOT the test pattern from byte " << *reply.wrongOffset << "\n";
        return false;
    }
    out << (host.frameCheck ? ", the test pattern" : "");
    // PNG when the build supports it, otherwise PGM, and the extension follows the choice. Each
    // path has a fixed file name, so a later run overwrites it.
    const ImageFormat format = PngSupported() ? ImageFormat::Png : ImageFormat::Pgm;
    // The absolute, normalised path is what gets printed, so the message shows where the file went
    // whatever the working directory.
    const std::filesystem::path file =
        std::filesystem::absolute(directory / ("lumora-demo-" + std::string(name) +
                                               (format == ImageFormat::Png ? ".png" : ".pgm")))
            .lexically_normal();
    std::string problem;
    if (!WriteGreyImage(file.string(), format, frame, kFrameWidth, kFrameHeight, problem)) {
        out << "\n";
        err << "lumora: " << problem << "\n";
        return false;
    }
    // The indent plus 13 spaces puts "written to" directly under the text that follows "single
    // path: ".
    out << "\n" << kIndent << std::string(13, ' ') << "written to " << file.string() << "\n";
    figures.push_back(std::string(name) + " " + Decimal(megabytesPerSecond, 1) + " MB/s");
    return true;
}

// "errors 0, dropped 0, out of order 0, corrupted 0"
std::string TallyText(const PacketTally& tally) {
    // unmatched packets are added to dropped, so the text shows one dropped count.
    return "errors " + std::to_string(tally.errors) + ", dropped " + std::to_string(tally.dropped + tally.unmatched) +
           ", out of order " + std::to_string(tally.outOfOrder) + ", corrupted " + std::to_string(tally.corrupted);
}

}  // namespace

// Later steps need the start step to leave an open camera in index. Without a DemoSystem, the
// firmware step is skipped unless --image is given, the unplug and verifier steps are skipped, and
// headings change for a real camera.
int RunDemo(Transport& transport, const Options& options, const Host& host, std::ostream& out, std::ostream& err) {
    DemoSystem* const system = host.system;
    // These values index the step list given to Demo below, so both must keep the same order.
    enum { kStart, kDescribe, kFirmware, kCapture, kStream, kUnplug, kVerdict };
    Demo demo({{"start", system ? "Load the driver and plug in a camera" : "Find the camera"},
               {"descriptors", "Its descriptors, strings and pipes"},
               {"firmware", options.demo.image.empty() ? "Load the sample firmware and verify it"
                                                       : "Load the firmware image and verify it"},
               {"capture", "Capture a frame by the split path and one by the single path"},
               {"stream", "Stream the isochronous pipe for " + Decimal(options.demo.milliseconds / 1000.0, 1) + " s"},
               {"unplug", "Unplug the camera while it streams"},
               {"verifier", system ? "Unload the driver: the verifier's verdict" : "The verifier's verdict"}},
              out);
    out << "lumora demo: the driver, the client library and the tool on "
        << (system ? system->Describe() : "the camera plugged in") << "\n";

    Device camera(transport);
    std::optional<unsigned> index;
    {
        Step& step = demo.Begin(kStart);
        const Clock::time_point start = Clock::now();
        // With no system there is nothing to start, so failure stays empty and the time measured
        // is close to zero.
        const std::string failure = system ? system->Start() : std::string();
        const double milliseconds = Milliseconds(Clock::now() - start);
        std::vector<CameraEntry> cameras;
        if (!failure.empty()) {
            out << kIndent << "FAILED: " << failure << "\n";
        } else {
            // The list is enumerated here for the product and serial printed below. PickCamera may
            // enumerate again when looking up a serial.
            cameras = EnumerateCameras(transport);
            index = PickCamera(transport, options, host, err);
        }
        // A failed open resets index, which leaves every later step that tests it not run.
        if (index && !OpenDevice(camera, *index, host, err)) {
            out << kIndent << "FAILED: no camera " << DevicePath(*index) << "\n";
            index.reset();
        }
        if (index) {
            if (system) {
                out << kIndent << "driver loaded, " << Plural(cameras.size(), "camera") << " plugged in and started in "
                    << Decimal(milliseconds, 1) << " ms\n";
            }
            const auto found = std::ranges::find(cameras, *index, &CameraEntry::index);
            out << kIndent << "camera " << DevicePath(*index);
            // When the picked index is not among the enumerated cameras, only its path is printed.
            if (found != cameras.end()) {
                out << ": " << found->product << ", serial " << found->serial;
            }
            out << "\n";
            step.figures = system ? Plural(cameras.size(), "camera") + " in " + Decimal(milliseconds, 1) + " ms"
                                  : DevicePath(*index);
        }
        step.outcome = index ? Outcome::Passed : Outcome::Failed;
    }

    if (index) {
        Step& step = demo.Begin(kDescribe);
        const CameraReport report = ReadCameraReport(camera, *index);
        const bool read = PrintCameraReport(report, kIndent, out);
        const bool answered = CheckDriverAnswers(camera, report, step.figures, out);
        step.outcome = read && answered ? Outcome::Passed : Outcome::Failed;
    }

    // A real camera without --image skips this step. With a system, the built-in sample is loaded
    // when no image is given.
    if (index && !system && options.demo.image.empty()) {
        demo.Skip(kFirmware, "a real camera's memory holds its own firmware (--image FILE loads one)");
    } else if (index) {
        Step& step = demo.Begin(kFirmware);
        const std::optional<std::vector<ImageRun>> image =
            options.demo.image.empty() ? ParseImage(kSampleImage, "the sample image", std::nullopt, err)
                                       : ReadImage(options.demo.image, std::nullopt, err);
        out << kIndent << "image: "
            << (options.demo.image.empty() ? "the sample built into lumora (samples/lumora-sample.hex)"
                                           : options.demo.image)
            << "\n";
        if (image) {
            DescribeImage(*image, kIndent, out);
            const FirmwareRun run = LoadFirmware(camera, *image, BlockChoice::Automatic, true, kIndent, out, err, err);
            // The step passes when LoadFirmware's exit status is kExitOk. The figures add the
            // 512-byte and 64-byte request counts together.
            step.outcome = run.exitStatus == kExitOk ? Outcome::Passed : Outcome::Failed;
            step.figures = Plural(run.bytes, "byte") + " in " + Plural(run.requests512 + run.requests64, "request") +
                           (run.verified.value_or(false) ? ", verified" : ", NOT verified");
        } else {
            step.outcome = Outcome::Failed;
        }
    }

    if (index) {
        Step& step = demo.Begin(kCapture);
        TransferBuffer frame(transport, kFrameBytes);
        std::vector<std::string> figures;
        // Without a buffer the step fails and neither path runs, but the figures still end with a
        // file count of 0.
        bool captured = !frame.Empty();
        if (!captured) {
            out << kIndent << "FAILED: no memory for a frame\n";
        }
        // Each path for itself: one that fails says nothing of the other.
        for (const FramePath path : {FramePath::Split, FramePath::Single}) {
            if (!frame.Empty() && !CaptureOne(camera, path, frame.Bytes(), options.demo.directory, host, figures, out, err)) {
                captured = false;
            }
        }
        step.outcome = captured ? Outcome::Passed : Outcome::Failed;
        // The count is taken before this entry is added, so it equals the number of files written.
        // Two written paths give "2 PNG files".
        figures.push_back(Plural(figures.size(), PngSupported() ? "PNG file" : "PGM file"));
        for (const std::string& figure : figures) {
            step.figures += (step.figures.empty() ? "" : ", ") + figure;
        }
    }

    bool unplugged = false;
    if (index) {
        Step& step = demo.Begin(kStream);
        StreamPlan plan{};
        StreamRun run;
        // Uses default StreamOptions. When planning fails, PlanStream tells err why.
        const bool planned = PlanStream(camera, *index, StreamOptions{}, plan, err) == kExitOk;
        // The reader is built before it is known whether planning worked. It is used only when
        // planning succeeded and Ready holds.
        IsoStreamReader reader(camera, plan.params.PacketSize, plan.params.PacketCount);
        // Remains unsuccessful unless IsoStreamStart actually ran.
        Result started{kStatusUnsuccessful, 0, 0};
        if (planned && reader.Ready()) {
            out << kIndent << DescribePlan(plan) << "\n";
            started = camera.IsoStreamStart(plan.params);
        }
        if (!planned || !reader.Ready()) {
            out << kIndent << "FAILED: " << (planned ? "no memory for the read buffer" : "nothing to stream (stderr says why)")
                << "\n";
            step.outcome = Outcome::Failed;
        } else if (started.Succeeded()) {
            // Ends the stream when the time is up. With a system, it unplugs the camera mid-stream
            // and sets unplugged for the next step. With a real camera, it stops the stream.
            const auto end = [&] {
                if (system) {
                    system->Unplug(*index);
                    unplugged = true;
                } else {
                    camera.IsoStreamStop();
                }
            };
            out << std::flush;  // before the live line on err
            run = ReadStream(reader, plan, options.demo.milliseconds, end, nullptr, host, err);
            const PacketTally& tally = run.atEnd;
            const double seconds = run.toldSeconds;
            // The rate is taken over the time told: 8,192,000 bytes in 1.00 s gives 8.192 MB/s.
            const double megabytesPerSecond = tally.bytes / seconds / 1e6;
            out << kIndent << tally.packets << " packets, " << tally.bytes << " bytes in " << Decimal(seconds, 2)
                << " s: " << Decimal(megabytesPerSecond, 3) << " MB/s; " << TallyText(tally)
                << (host.packetCheck ? " (numbers and bytes checked)" : " (numbers checked)") << "\n";
            // Unpaced, the camera runs as fast as the machine: it outruns any reader, and the rings drop.
            const bool dropsExpected = system && !system->Paced();
            if (dropsExpected && tally.dropped + tally.unmatched != 0) {
                out << kIndent << "the unpaced camera outran the reader: the rings dropped whole URBs, as they must\n";
            }
            // A stream is whole when it has at least one packet and no errors, reordering or
            // corruption. Drops are forgiven only for an unpaced simulated camera.
            const bool whole = tally.packets != 0 && tally.errors == 0 && tally.outOfOrder == 0 &&
                               tally.corrupted == 0 && (dropsExpected || tally.dropped + tally.unmatched == 0);
            // Ending early fails the step unless the early end was caused by the unplug.
            step.outcome = whole && !(run.endedEarly && !unplugged) ? Outcome::Passed : Outcome::Failed;
            step.figures = std::to_string(tally.packets) + " packets, " + Decimal(megabytesPerSecond, 3) + " MB/s, " +
                           std::to_string(tally.dropped + tally.unmatched) + " dropped, " +
                           std::to_string(tally.corrupted) + " corrupted";
            if (!system) {
                out << kIndent << "stopped: "
                    << (run.ended ? "the stream ended " + Decimal(run.endedAfter * 1000, 1) + " ms later"
                                  : std::string("the stream did not end"))
                    << "\n";
                // A real camera's stream must also have ended after the stop, and not early.
                step.outcome = run.ended && !run.endedEarly ? step.outcome : Outcome::Failed;
            }
        } else {
            out << kIndent << "FAILED: the stream did not start: " << DescribeStatus(started.status) << "\n";
            step.outcome = Outcome::Failed;
        }

        if (!system) {
            camera.Close();
            demo.Skip(kUnplug, "a real camera is unplugged by hand");
        } else if (unplugged) {
            Step& unplug = demo.Begin(kUnplug);
            out << kIndent << "pulled out at " << Decimal(run.toldSeconds, 2) << " s; ";
            if (run.ended) {
                out << "the stream ended " << Decimal(run.endedAfter * 1000, 1)
                    << " ms later, its URBs back from the bus as failed\n";
            } else {
                out << "the stream did NOT end\n";
            }
            // Packets read after the unplug are the final tally minus the tally at the end. Errors
            // among them are counted the same way.
            const uint64_t after = run.tally.packets - run.atEnd.packets;
            if (after != 0) {
                out << kIndent << "after the unplug: " << after << " packets read, "
                    << run.tally.errors - run.atEnd.errors << " of them failed\n";
            }
            // The driver removes the device once its last handle is closed.
            camera.Close();
            // Reopening after the last handle has closed shows whether the device was removed. A
            // removed device gives the same value commands.cpp names kStatusObjectNameNotFound.
            const Result reopened = camera.Open(*index);
            camera.Close();
            const size_t left = EnumerateCameras(transport).size();
            const bool gone = reopened.status == static_cast<int32_t>(0xC0000034u);
            out << kIndent << "handle closed: " << DevicePath(*index) << " "
                << (gone ? "is gone" : "is STILL there") << " (opening it: " << reopened.Name() << "); "
                << Plural(left, "camera") << " present\n";
            // Passes only when the stream ended and the device was removed.
            unplug.outcome = run.ended && gone ? Outcome::Passed : Outcome::Failed;
            unplug.figures = run.ended ? "stream ended " + Decimal(run.endedAfter * 1000, 1) + " ms after" : "stream did not end";
            unplug.figures += gone ? ", device removed" : ", device NOT removed";
        } else {
            // With a system but no unplug, the camera is just closed. The unplug step then stays
            // not run and fails the summary.
            camera.Close();
        }
    }
    // Reached on every path, including those where the camera was closed above or never opened.
    camera.Close();

    if (!system) {
        demo.Skip(kVerdict, "Windows' own Driver Verifier watches the real driver (verifier /standard /driver lumora.sys)");
    } else {
        Step& step = demo.Begin(kVerdict);
        // Called after the camera's handle has been closed above.
        const VerifierVerdict verdict = system->Finish();
        out << kIndent << "driver unloaded\n" << kIndent << "violations: " << verdict.violations
            << (verdict.violations != 0 ? ", the first: " + verdict.firstViolation : "") << "\n"
            << kIndent << "left allocated: "
            << (verdict.stillAllocated.empty() ? "nothing (pool, IRPs, MDLs, mappings)" : "") << "\n";
        for (const std::string& allocation : verdict.stillAllocated) {
            out << kIndent << "  " << allocation << "\n";
        }
        // The outcome follows the verdict's Clean. The figures report violations, pool bytes and
        // remaining allocations either way.
        step.outcome = verdict.Clean() ? Outcome::Passed : Outcome::Failed;
        step.figures = Plural(static_cast<size_t>(verdict.violations), "violation") + ", " +
                       std::to_string(verdict.poolBytes) + " bytes of pool left" +
                       (verdict.stillAllocated.empty() ? "" : ", " + Plural(verdict.stillAllocated.size(), "allocation") + " left");
    }
    // The summary's status becomes the command's exit status.
    return demo.Summary();
}

}  // namespace lumora::tool
