// Frame files: PGM always, PNG through libpng where the build has it, and the numbering of their names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora {

enum class ImageFormat { Pgm, Png };

// The format a file name asks for by its extension, in any letter case; none for any other name.
std::optional<ImageFormat> FormatOfName(std::string_view name);

// Whether this build writes PNG: Debian ships no libpng for mingw-w64, so the Windows build writes PGM only.
bool PngSupported();

// name with its %d replaced by number; a name without one stays as it is.
std::string NumberedName(std::string_view name, unsigned number);

// Writes a width x height image of 8-bit grey levels, rows top to bottom. False, with the reason in
// problem, when it could not be written whole (a file left behind then is removed).
bool WriteGreyImage(const std::string& path, ImageFormat format, std::span<const uint8_t> pixels, uint32_t width,
                    uint32_t height, std::string& problem);

}  // namespace lumora
