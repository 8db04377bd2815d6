// The cameras present: every instance of the driver that opens, with what tells one camera from another.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/descriptors.h"
#include "client/transport.h"

namespace lumora {

struct CameraEntry {
    unsigned index;    // the instance, for Device::Open
    std::string path;  // \\.\Lumora58Tzvex-N
    std::optional<DeviceDescriptor> descriptor;  // none when it could not be read
    std::string product;  // the product string; empty when the camera has none or it could not be read
    std::string serial;   // the serial number, likewise
};

// Opens instances 0 to 31 in turn on the transport, reads what identifies each one that opens, and
// leaves the transport closed. On the simulated system, cameras are numbered in plugging order; on
// Windows, by the driver in the order they arrived (the lowest free number first).
std::vector<CameraEntry> EnumerateCameras(Transport& transport);

// The camera whose serial number is serial, exactly; none when no camera listed has it.
std::optional<CameraEntry> FindCameraBySerial(std::span<const CameraEntry> cameras, std::string_view serial);

}  // namespace lumora
