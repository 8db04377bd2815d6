// One frame through the split or the single transfer path.
#include "client/capture.h"

namespace lumora {

FrameReply CaptureFrame(Device& device, FramePath path, std::span<uint8_t> frame, const FrameCheck& check) {
    FrameReply reply{};
    reply.result = path == FramePath::Split ? device.SplitTransferRead(kImagePipeIndex, frame)
                                            : device.PipeTransferRead(kImagePipeIndex, frame);
    reply.complete = reply.result.Succeeded() && frame.size() == kFrameBytes && reply.result.bytes == kFrameBytes;
    if (reply.complete && check) {
        reply.wrongOffset = check(frame);
    }
    return reply;
}

}  // namespace lumora
