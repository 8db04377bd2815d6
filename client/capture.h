// Frames from the camera's image pipe: the frame format, and one frame captured through either transfer
// path with its completeness told.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "client/device.h"

namespace lumora {

// The camera's picture: 640 x 480, one byte (grey level) per pixel, rows top to bottom.
inline constexpr uint32_t kFrameWidth = 640;
inline constexpr uint32_t kFrameHeight = 480;
inline constexpr uint32_t kFrameBytes = kFrameWidth * kFrameHeight;
// The bulk IN pipe that delivers frames; a read on it is framed by the camera's trigger commands.
inline constexpr uint32_t kImagePipeIndex = 2;

enum class FramePath {
    Split,   // SPLIT_TRANSFER_READ: 64 KiB pieces all in flight at once
    Single,  // PIPE_TRANSFER_READ: one transfer, bounded by the pipe's maximum transfer size
};

// What a known picture says of a whole frame: none when it matches, else the first offset that differs.
using FrameCheck = std::function<std::optional<uint32_t>(std::span<const uint8_t> frame)>;

struct FrameReply {
    Result result;
    bool complete;                        // the request succeeded with every byte of the frame
    std::optional<uint32_t> wrongOffset;  // a complete frame the check refused: its first wrong byte
};

// One frame into frame (kFrameBytes long; a TransferBuffer reaches the driver without a copy), checked
// when a check is given and the frame is complete. A frame the camera cut short succeeds with fewer
// bytes: incomplete, and only result.bytes of it are the camera's (a split read leaves gaps after a
// short piece, so even those need not be contiguous).
FrameReply CaptureFrame(Device& device, FramePath path, std::span<uint8_t> frame, const FrameCheck& check = {});

}  // namespace lumora
