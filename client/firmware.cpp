// Firmware download and read-back over the typed calls.
#include "client/firmware.h"

#include <algorithm>

#include "client/names.h"

namespace lumora {
namespace {

// Status name, the status as eight hex digits and the byte count, for messages about a call that
// did not succeed or brought back too little.
std::string Completion(const Result& result) {
    return std::string(StatusName(result.status)) + " (" + HexText(static_cast<uint32_t>(result.status), 8) +
           ") with " + std::to_string(result.bytes) + " bytes";
}

// Names the load code and the first and last address the step covers, so a step of 4096 bytes at
// 0x1000 reads as FIRMWARE_LOAD_64 of 0x1000 to 0x1fff. PlanLoad never makes an empty step, so
// last never falls below address.
std::string StepText(const LoadStep& step) {
    const uint32_t last = step.address + static_cast<uint32_t>(step.bytes.size()) - 1;
    return std::string(step.block512 ? "FIRMWARE_LOAD_512" : "FIRMWARE_LOAD_64") + " of " + HexText(step.address, 4) +
           " to " + HexText(last, 4);
}

}  // namespace

std::optional<std::vector<LoadStep>> PlanLoad(std::span<const ImageRun> image, BlockChoice choice) {
    const bool onePieceFromZero = image.size() == 1 && image[0].address == 0;
    // Block512 is refused for any other image, while Block64 and Automatic always give a plan.
    if (choice == BlockChoice::Block512 && !onePieceFromZero) {
        return std::nullopt;
    }
    std::vector<LoadStep> steps;
    // With Automatic, a single run from 0 of 1300 bytes takes the 512-byte code: offset becomes
    // 1300 / 512 x 512 = 1024, so one step loads bytes 0 to 1023 and the 276-byte tail goes by the
    // 64-byte code at 1024. A 400-byte run goes by the 64-byte code only; if Block512 forces
    // use512 for it, offset stays 0 and no 512-byte step is made.
    const bool use512 = onePieceFromZero && (choice == BlockChoice::Block512 ||
                                             (choice == BlockChoice::Automatic &&
                                              image[0].bytes.size() >= LUMORA_FIRMWARE_BLOCK_512));
    for (const ImageRun& run : image) {
        const std::span<const uint8_t> bytes(run.bytes);
        size_t offset = 0;
        if (use512) {
            offset = bytes.size() / LUMORA_FIRMWARE_BLOCK_512 * LUMORA_FIRMWARE_BLOCK_512;
            if (offset != 0) {
                steps.push_back(LoadStep{true, 0, bytes.first(offset)});
            }
        }
        // The rest of the run goes in steps of kLoadStepBytes at run.address + offset: a run at
        // 0x2000 of 9000 bytes gives 4096, 4096 and 808 bytes at 0x2000, 0x3000 and 0x4000.
        for (; offset < bytes.size(); offset += kLoadStepBytes) {
            const size_t length = std::min<size_t>(kLoadStepBytes, bytes.size() - offset);
            steps.push_back(LoadStep{false, static_cast<uint32_t>(run.address + offset), bytes.subspan(offset, length)});
        }
    }
    return steps;
}

FirmwareOutcome LoadImage(Device& device, std::span<const LoadStep> steps, const LoadProgress& progress) {
    // The bytes of all steps are summed first, so progress reports against the whole load from the
    // first step on.
    uint32_t total = 0;
    for (const LoadStep& step : steps) {
        total += static_cast<uint32_t>(step.bytes.size());
    }
    // This is the baseline status, so that an error already recorded before the load is not taken
    // for a refusal by the first block.
    UsbdStatusReply before = device.GetLastUsbdStatus();
    if (!before.result.Succeeded()) {
        return {"reading the last USB status gave " + Completion(before.result), std::nullopt};
    }
    uint32_t done = 0;
    for (const LoadStep& step : steps) {
        const Result loaded = step.block512 ? device.FirmwareLoad512(step.bytes)
                                            : device.FirmwareLoad64(static_cast<uint16_t>(step.address), step.bytes);
        if (!loaded.Succeeded()) {
            return {StepText(step) + " completed with " + Completion(loaded), std::nullopt};
        }
        const UsbdStatusReply after = device.GetLastUsbdStatus();
        if (!after.result.Succeeded()) {
            return {"reading the last USB status gave " + Completion(after.result), std::nullopt};
        }
        // A status that differs from the one read before this step means the camera refused one of
        // its blocks, and the load stops there.
        if (after.usbdStatus != before.usbdStatus) {
            return {"the camera refused a block of " + StepText(step) + ": USB status " +
                        HexText(static_cast<uint32_t>(after.usbdStatus), 8),
                    std::nullopt};
        }
        before = after;
        done += static_cast<uint32_t>(step.bytes.size());
        // done counts only the steps that went through, and an empty progress function is skipped.
        if (progress) {
            progress(done, total);
        }
    }
    return {};
}

FirmwareOutcome VerifyImage(Device& device, std::span<const ImageRun> image) {
    for (const ImageRun& run : image) {
        for (size_t offset = 0; offset < run.bytes.size(); offset += kVerifyChunkBytes) {
            // The length is at most kVerifyChunkBytes, so it fits 16 bits.
            const auto length = static_cast<uint16_t>(std::min<size_t>(kVerifyChunkBytes, run.bytes.size() - offset));
            const auto address = static_cast<uint32_t>(run.address + offset);
            const RawReply read = device.ReadMemory(static_cast<uint16_t>(address), length);
            // A short read also fails the check, because the comparison below needs all length
            // bytes; the message gives the count that came.
            if (!read.result.Succeeded() || read.data.size() != length) {
                return {"reading " + std::to_string(length) + " bytes back from " + HexText(address, 4) + " gave " +
                            Completion(read.result),
                        std::nullopt};
            }
            const auto expected = run.bytes.begin() + static_cast<std::ptrdiff_t>(offset);
            // read.data holds exactly length bytes and the image has at least that many from
            // offset, so mismatch stays inside both ranges.
            const auto [found, wanted] = std::mismatch(read.data.begin(), read.data.end(), expected);
            if (found != read.data.end()) {
                // This is the address of the first differing byte: a difference at index 5 of the
                // chunk read from 0x1000 is reported at 0x1005, with both byte values.
                const auto at = static_cast<uint32_t>(address + (found - read.data.begin()));
                return {"memory differs from the image at " + HexText(at, 4) + ": " + HexText(*found, 2) +
                            " where the image has " + HexText(*wanted, 2),
                        at};
            }
        }
    }
    return {};
}

}  // namespace lumora
