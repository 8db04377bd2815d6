// Enumeration by opening each instance name: the driver names its devices by index, and a name that
// does not open is a camera not present.
#include "client/cameras.h"

#include <algorithm>

#include "client/device.h"

namespace lumora {

// A single Device visits every index in turn; an index that fails to open is skipped, so each
// entry keeps its own index and gaps in the numbering stay as they are.
std::vector<CameraEntry> EnumerateCameras(Transport& transport) {
    std::vector<CameraEntry> cameras;
    Device device(transport);
    for (unsigned index = 0; index < kMaxDevices; ++index) {
        if (!device.Open(index).Succeeded()) {
            continue;
        }
        // A descriptor that cannot be read or parsed leaves descriptor empty, and then product and
        // serial stay empty without any string request.
        CameraEntry entry{index, DevicePath(index), device.GetDeviceDescriptor().descriptor, {}, {}};
        if (entry.descriptor) {
            const std::vector<uint16_t> languages = device.GetLanguages();
            // Strings are asked for in the first language the camera lists; with no language list,
            // US English is used.
            const uint16_t language = languages.empty() ? kLanguageEnglishUs : languages.front();
            const auto text = [&](uint8_t stringIndex) {
                // Index 0 means there is no such string, so no request is sent; a failed read or
                // decode also gives an empty string.
                return stringIndex == 0 ? std::string()
                                        : device.GetStringDescriptor(stringIndex, language).text.value_or("");
            };
            entry.product = text(entry.descriptor->productIndex);
            entry.serial = text(entry.descriptor->serialIndex);
        }
        cameras.push_back(std::move(entry));
    }
    device.Close();
    return cameras;
}

std::optional<CameraEntry> FindCameraBySerial(std::span<const CameraEntry> cameras, std::string_view serial) {
    // Compares the serial member exactly; with several equal serials the first listed wins, and an
    // empty serial matches a camera whose serial could not be read.
    const auto found = std::ranges::find(cameras, serial, &CameraEntry::serial);
    return found == cameras.end() ? std::nullopt : std::optional(*found);
}

}  // namespace lumora
