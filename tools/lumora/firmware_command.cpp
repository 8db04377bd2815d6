// lumora firmware load, and the load and read-back the demo runs.
#include "tools/lumora/read_file.h"
#include "tools/lumora/steps.h"

namespace lumora::tool {
namespace {

// Far more than any file describing 64 KiB of memory needs; a larger one is refused unread.
constexpr size_t kMaxImageFileBytes = 16u << 20;

}  // namespace

// An empty text is refused first, before either format is tried, so the later check of
// text.front() always has a first character to read.
std::optional<std::vector<ImageRun>> ParseImage(std::string_view text, std::string_view name,
                                                std::optional<uint16_t> address, std::ostream& err) {
    if (text.empty()) {
        err << "lumora: " << name << " is empty\n";
        return std::nullopt;
    }
    // When an address is given, the whole text is taken as a raw binary and becomes one run
    // starting at that address; no Intel HEX parsing happens.
    if (address) {
        // The uint16_t address is widened before the size is added, so the sum cannot wrap. For
        // example, 0x200 bytes from 0xFF00 reach 0x10100 and are refused.
        if (*address + text.size() > kImageAddressLimit) {
            err << "lumora: " << name << ": " << text.size() << " bytes from " << HexText(*address, 4)
                << " run beyond 64 KiB, where the camera's memory ends\n";
            return std::nullopt;
        }
        return std::vector<ImageRun>{ImageRun{*address, std::vector<uint8_t>(text.begin(), text.end())}};
    }
    HexReadResult hex = ReadIntelHex(text);
    if (!hex.Ok()) {
        const bool binary = hex.errorLine == 1 && text.front() != ':';
        err << "lumora: " << name << ":" << hex.errorLine << ": " << hex.error
            << (binary ? " (a raw binary needs --address)" : "") << "\n";
        return std::nullopt;
    }
    // A file that parses cleanly can still hold no data records, for example one with only an
    // end-of-file record. It is refused here so later steps never see an empty image.
    if (hex.runs.empty()) {
        err << "lumora: " << name << " holds no data records\n";
        return std::nullopt;
    }
    // The runs are moved into the result rather than copied.
    return std::move(hex.runs);
}

std::optional<std::vector<ImageRun>> ReadImage(const std::string& path, std::optional<uint16_t> address,
                                               std::ostream& err) {
    std::string problem;
    // The file is refused by size, against kMaxImageFileBytes, before any of it is parsed.
    // ReadWholeFile puts the reason into problem on failure.
    const std::optional<std::string> contents = ReadWholeFile(path, kMaxImageFileBytes, problem);
    if (!contents) {
        err << "lumora: " << problem << "\n";
        return std::nullopt;
    }
    return ParseImage(*contents, path, address, err);
}

// Sums the bytes of all runs for the heading line, then lists at most kRunsShown runs.
void DescribeImage(std::span<const ImageRun> image, std::string_view indent, std::ostream& out) {
    constexpr size_t kRunsShown = 8;
    size_t bytes = 0;
    for (const ImageRun& run : image) {
        bytes += run.bytes.size();
    }
    out << indent << Plural(image.size(), "run") << ", " << Plural(bytes, "byte") << "\n";
    for (size_t i = 0; i < image.size() && i < kRunsShown; ++i) {
        const ImageRun& run = image[i];
        // The last address is the start plus the length minus one. For example, 0x20 bytes from
        // 0x0100 print as 0100 to 011F.
        out << indent << "  " << HexText(run.address, 4) << " to "
            << HexText(static_cast<uint32_t>(run.address + run.bytes.size() - 1), 4) << ", "
            << Plural(run.bytes.size(), "byte") << "\n";
    }
    if (image.size() > kRunsShown) {
        // For example, with 11 runs, 8 are listed and this line reads "and 3 more runs".
        out << indent << "  and " << Plural(image.size() - kRunsShown, "more run") << "\n";
    }
}

// When PlanLoad returns no plan, the only reason reported is the --block 512 refusal. The message
// reads image.front(), so the image must not be empty, which ParseImage ensures.
FirmwareRun LoadFirmware(Device& camera, std::span<const ImageRun> image, BlockChoice choice, bool verify,
                         std::string_view indent, std::ostream& out, std::ostream& err, std::ostream& progress) {
    FirmwareRun run;
    const std::optional<std::vector<LoadStep>> steps = PlanLoad(image, choice);
    if (!steps) {
        run.exitStatus = kExitUsage;
        run.problem = "--block 512 loads one piece from address 0; this image has " + Plural(image.size(), "run") +
                      ", the first from " + HexText(image.front().address, 4);
        err << "lumora: " << run.problem << "\n";
        return run;
    }
    // Request counts and the byte total come from the plan before anything is sent. The requests
    // line and run.bytes therefore show the plan even when the load fails partway.
    for (const LoadStep& step : *steps) {
        ++(step.block512 ? run.requests512 : run.requests64);
        run.bytes += static_cast<uint32_t>(step.bytes.size());
    }
    out << indent << "requests: " << run.requests512 << " FIRMWARE_LOAD_512, " << run.requests64
        << " FIRMWARE_LOAD_64\n";
    LoadProgress shown;
    // Progress reporting is set up only for images larger than one load step; otherwise shown
    // stays an empty LoadProgress.
    if (run.bytes > kLoadStepBytes) {
        shown = [&progress, &indent](uint32_t done, uint32_t all) {
            // The multiply is done in 64 bits and the division truncates. For example, 3072 of
            // 8192 bytes shows 37%.
            progress << indent << "loaded " << done << " of " << all << " bytes (" << done * 100ull / all << "%)\n";
        };
    }
    const FirmwareOutcome loaded = LoadImage(camera, *steps, shown);
    if (!loaded.Ok()) {
        run.exitStatus = kExitFailed;
        run.problem = "load failed: " + loaded.problem;
        err << "lumora: " << run.problem << "\n";
        return run;
    }
    // loaded becomes true only after every step succeeded. verified stays unset when verification
    // was not asked for, which is why the JSON output can hold null there.
    run.loaded = true;
    out << indent << "loaded " << Plural(run.bytes, "byte") << "\n";
    if (verify) {
        const FirmwareOutcome verified = VerifyImage(camera, image);
        run.verified = verified.Ok();
        // mismatch is copied from the verify outcome whether or not verification passed.
        run.mismatch = verified.mismatch;
        if (!verified.Ok()) {
            run.exitStatus = kExitFailed;
            run.problem = "verify failed: " + verified.problem;
            err << "lumora: " << run.problem << "\n";
            return run;
        }
        out << indent << "verified: the camera's memory holds every byte of the image\n";
    }
    return run;
}

int RunFirmwareLoad(Transport& transport, unsigned device, const FirmwareLoadOptions& options, bool json,
                    const Host& host, std::ostream& out, std::ostream& err) {
    // With --json, the human-readable report goes to err so that out carries only the JSON object.
    std::ostream& report = json ? err : out;
    const std::optional<std::vector<ImageRun>> image = ReadImage(options.file, options.address, err);
    if (!image) {
        return kExitFailed;
    }
    report << "image " << options.file << (options.address ? " (raw binary)" : " (Intel HEX)") << "\n";
    DescribeImage(*image, "  ", report);
    Device camera(transport);
    if (!OpenDevice(camera, device, host, err)) {
        return kExitFailed;
    }
    report << "loading into " << DevicePath(device) << "\n";
    // A block size of 512 or 64 forces that load code; any other value leaves the choice to
    // PlanLoad.
    const BlockChoice choice = options.block == 512 ? BlockChoice::Block512
                               : options.block == 64 ? BlockChoice::Block64
                                                     : BlockChoice::Automatic;
    // Progress lines go to err regardless of --json, keeping out free of them.
    const FirmwareRun run = LoadFirmware(camera, *image, choice, options.verify, "  ", report, err, err);
    // The camera is closed once the load and verify are done, before the JSON is built from the
    // image and run.
    camera.Close();
    if (json) {
        std::vector<JsonObject> runs;
        for (const ImageRun& piece : *image) {
            runs.push_back(JsonObject().Count("address", piece.address).Count("bytes", piece.bytes.size()));
        }
        JsonObject object;
        object.String("file", options.file)
            .String("format", options.address ? "raw" : "intel-hex")
            .Objects("runs", runs)
            .Count("bytes", run.bytes)
            .Count("requests_512", run.requests512)
            .Count("requests_64", run.requests64)
            .Bool("loaded", run.loaded);
        // verified and mismatch are written as JSON null when they were not set, so every key
        // appears in the object whatever happened.
        if (run.verified) {
            object.Bool("verified", *run.verified);
        } else {
            object.Null("verified");
        }
        if (run.mismatch) {
            object.Count("mismatch", *run.mismatch);
        } else {
            object.Null("mismatch");
        }
        out << object.String("problem", run.problem).Text() << "\n";
    }
    return run.exitStatus;
}

}  // namespace lumora::tool
