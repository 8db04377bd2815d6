// Lists the cameras present with their descriptors and the driver's pipes: on Windows the cameras
// plugged in, elsewhere two simulated cameras started in this process.
#include <cstdio>
#include <string>
#include <vector>

#include "client/cameras.h"
#include "client/device.h"
#ifdef _WIN32
#include "client/windows_transport.h"
#else
#include "client/platform_transport.h"
#include "client/simulation.h"
#endif

int main() {
#ifdef _WIN32
    lumora::WindowsTransport transport;
#else
    lumora::Simulation simulation;  // the driver, loaded in this process, and its cameras
    // Start(2) brings up two simulated cameras; a negative result ends the program with the text
    // StartFailure gives.
    if (simulation.Start(2) < 0) {
        std::fprintf(stderr, "the simulated system did not start: %s\n", simulation.StartFailure().c_str());
        return 1;
    }
    lumora::PlatformTransport transport;
#endif
    // The list is taken once, before any camera is opened, and each entry's index is what Open
    // takes later.
    const std::vector<lumora::CameraEntry> cameras = lumora::EnumerateCameras(transport);
    std::printf("%zu camera(s)\n", cameras.size());
    // One Device serves every camera in turn: opened per entry and closed at the end of the loop
    // body, so an entry that fails to open moves on without Close.
    lumora::Device device(transport);
    for (const lumora::CameraEntry& camera : cameras) {
        std::printf("\n%s: %s, serial %s\n", camera.path.c_str(), camera.product.c_str(), camera.serial.c_str());
        if (camera.descriptor) {
            // bcdUSB is binary-coded decimal with the major version in the high byte: 0x0200
            // prints as 2.00.
            std::printf("  VID:PID %04x:%04x, USB %x.%02x\n", camera.descriptor->vendorId, camera.descriptor->productId,
                        camera.descriptor->bcdUSB >> 8, camera.descriptor->bcdUSB & 0xFF);
        }
        const lumora::Result opened = device.Open(camera.index);
        if (!opened.Succeeded()) {
            std::printf("  cannot open it: %s\n", std::string(opened.Name()).c_str());
            continue;
        }
        // Interfaces are printed only when the configuration read back parses; otherwise this
        // camera shows none.
        if (const auto configuration = lumora::ParseConfiguration(device.ReadConfiguration().data)) {
            for (const lumora::InterfaceDescriptor& setting : configuration->interfaces) {
                std::printf("  interface %u, alternate setting %u: %zu endpoint(s)\n", setting.number,
                            setting.alternateSetting, setting.endpoints.size());
            }
        }
        // Pipes are numbered by their position in the driver's table, and only when the reply
        // holds a table.
        if (const auto table = device.GetInterfaceInfo().info) {
            for (size_t i = 0; i < table->pipes.size(); ++i) {
                const lumora::PipeInfo& pipe = table->pipes[i];
                std::printf("  pipe %zu: endpoint 0x%02x, max packet %u\n", i, pipe.endpointAddress, pipe.maxPacketSize);
            }
        }
        device.Close();
    }
    // Exit status is 1 only when no camera was listed; cameras that failed to open still give 0.
    return cameras.empty() ? 1 : 0;
}
