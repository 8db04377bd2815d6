// Captures one frame from the first camera by the split transfer and writes it as PNG (PGM where the
// library has no PNG): capture_frame [FILE]. On Windows from the camera plugged in, elsewhere from a
// simulated camera started in this process.
#include <cstdio>
#include <optional>
#include <string>

#include "client/capture.h"
#include "client/device.h"
#include "client/image_file.h"
#ifdef _WIN32
#include "client/windows_transport.h"
#else
#include "client/platform_transport.h"
#include "client/simulation.h"
#endif

int main(int argc, char** argv) {
    const std::string file = argc > 1 ? argv[1] : lumora::PngSupported() ? "frame.png" : "frame.pgm";
    const std::optional<lumora::ImageFormat> format = lumora::FormatOfName(file);
    if (!format) {
        std::fprintf(stderr, "name a .png or .pgm file, not %s\n", file.c_str());
        return 2;
    }
#ifdef _WIN32
    lumora::WindowsTransport transport;
#else
    lumora::Simulation simulation;
    if (simulation.Start(1) < 0) {
        std::fprintf(stderr, "the simulated system did not start: %s\n", simulation.StartFailure().c_str());
        return 1;
    }
    lumora::PlatformTransport transport;
#endif
    lumora::Device camera(transport);
    if (const lumora::Result opened = camera.Open(0u); !opened.Succeeded()) {
        std::fprintf(stderr, "cannot open %s: %s\n", lumora::DevicePath(0).c_str(), std::string(opened.Name()).c_str());
        return 1;
    }
    // Memory the transport hands to the driver without a copy.
    lumora::TransferBuffer frame(transport, lumora::kFrameBytes);
    if (frame.Empty()) {
        std::fprintf(stderr, "no memory for a frame\n");
        return 1;
    }
    const lumora::FrameReply reply = lumora::CaptureFrame(camera, lumora::FramePath::Split, frame.Bytes());
    if (!reply.complete) {
        std::fprintf(stderr, "the frame came back incomplete: %s, %u of %u bytes\n",
                     std::string(reply.result.Name()).c_str(), reply.result.bytes, lumora::kFrameBytes);
        return 1;
    }
    std::string problem;
    if (!lumora::WriteGreyImage(file, *format, frame.Bytes(), lumora::kFrameWidth, lumora::kFrameHeight, problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    std::printf("%s: %u x %u, 8-bit grey\n", file.c_str(), lumora::kFrameWidth, lumora::kFrameHeight);
    return 0;
}
