// Firmware download through the driver's two load codes, and the read-back that checks it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/device.h"
#include "client/intel_hex.h"

namespace lumora {

enum class BlockChoice { Automatic, Block512, Block64 };

// One load request: the 512-byte code (always from address 0) or the 64-byte code at address.
struct LoadStep {
    bool block512 = false;
    uint32_t address = 0;
    std::span<const uint8_t> bytes;  // inside the image the step was planned from
};

// Bytes per request of the 64-byte code: a multiple of 64, so the blocks fall where one request would
// put them, and small enough for progress to show on a large image.
inline constexpr uint32_t kLoadStepBytes = 4096;
// Bytes per read-back request.
inline constexpr uint32_t kVerifyChunkBytes = 4096;

// The requests that load the image, in order. The 512-byte code loads only from address 0, so it serves
// only an image of one run starting there (Automatic picks it for such an image of at least 512 bytes):
// the whole 512-byte blocks go in one request, the tail it would drop by the 64-byte code. Everything
// else goes by the 64-byte code, kLoadStepBytes at a time. None when Block512 is asked for an image that
// is not one run from 0.
std::optional<std::vector<LoadStep>> PlanLoad(std::span<const ImageRun> image, BlockChoice choice);

// What a load or a verify found wrong: one line for the user, empty when all went well.
struct FirmwareOutcome {
    std::string problem;
    std::optional<uint32_t> mismatch;  // verify: the first address whose byte differs

    bool Ok() const { return problem.empty(); }
};

// Called after each step with the bytes loaded so far and the bytes of all steps.
using LoadProgress = std::function<void(uint32_t done, uint32_t total)>;

// Sends the steps in order and stops at the first that fails. The load codes succeed whatever the
// camera did, so the driver's last USB status is read around each step: a new error means the camera
// refused a block. An error equal to the one already recorded cannot be told apart; verify can.
FirmwareOutcome LoadImage(Device& device, std::span<const LoadStep> steps, const LoadProgress& progress = {});

// Reads every run back, kVerifyChunkBytes at a time, and compares it with the image.
FirmwareOutcome VerifyImage(Device& device, std::span<const ImageRun> image);

}  // namespace lumora
