// Frame files. libpng reports errors by longjmp, so its part holds nothing with a destructor.
#include "client/image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef LUMORA_HAVE_PNG
#include <png.h>
#endif

namespace lumora {
namespace {

// Compares the tail of name with end, lowering only ASCII A to Z in name, so end must be given in
// lower case; a name shorter than end never matches.
bool EndsWithIgnoringCase(std::string_view name, std::string_view end) {
    if (name.size() < end.size()) {
        return false;
    }
    // Only the last end.size() characters are kept: "frame.PNG" against ".png" leaves ".PNG",
    // which lowers to a match.
    name.remove_prefix(name.size() - end.size());
    for (size_t i = 0; i < end.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != end[i]) {
            return false;
        }
    }
    return true;
}

// Binary PGM: the P5 header with width, height and the largest grey level 255, then the pixel rows
// as they are.
bool WritePgm(std::FILE* file, std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
    return std::fprintf(file, "P5\n%u %u\n255\n", width, height) > 0 &&
           std::fwrite(pixels.data(), 1, pixels.size(), file) == pixels.size();
}

#ifdef LUMORA_HAVE_PNG
bool WritePng(std::FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // libpng jumps back here on an error in any later call; both structures are freed and the
    // write reports failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // One 8-bit grey channel with no interlacing, so each row is width bytes.
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t row = 0; row < height; ++row) {
        // The row offset is computed in size_t so that row x width cannot wrap in 32 bits.
        png_write_row(png, pixels + size_t{row} * width);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
#endif

}  // namespace

std::optional<ImageFormat> FormatOfName(std::string_view name) {
    if (EndsWithIgnoringCase(name, ".pgm")) {
        return ImageFormat::Pgm;
    }
    if (EndsWithIgnoringCase(name, ".png")) {
        return ImageFormat::Png;
    }
    return std::nullopt;
}

bool PngSupported() {
#ifdef LUMORA_HAVE_PNG
    return true;
#else
    return false;
#endif
}

// Only the first %d is replaced: "frame%d.png" with 7 gives "frame7.png".
std::string NumberedName(std::string_view name, unsigned number) {
    std::string numbered(name);
    const size_t at = numbered.find("%d");
    if (at != std::string::npos) {
        numbered.replace(at, 2, std::to_string(number));
    }
    return numbered;
}

bool WriteGreyImage(const std::string& path, ImageFormat format, std::span<const uint8_t> pixels, uint32_t width,
                    uint32_t height, std::string& problem) {
    // These checks run before the file is opened, so a wrong size, or PNG without libpng, leaves
    // nothing on disk; 640 x 480 needs exactly 307200 bytes.
    if (pixels.size() != size_t{width} * height || (format == ImageFormat::Png && !PngSupported())) {
        problem = "cannot write " + path + ": no " + std::to_string(width) + " x " + std::to_string(height) +
                  " image of this format here";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        problem = "cannot open " + path + " for writing: " + std::strerror(errno);
        return false;
    }
#ifdef LUMORA_HAVE_PNG
    bool written = format == ImageFormat::Png ? WritePng(file, pixels.data(), width, height)
                                              : WritePgm(file, pixels, width, height);
#else
    bool written = WritePgm(file, pixels, width, height);
#endif
    // A full disk may show only when the last bytes are flushed.
    written = written && std::fflush(file) == 0;
    // errno is taken at the failure, before fclose can change it.
    int error = written ? 0 : errno;
    // A failing close counts only when everything before it went well, so an earlier error keeps
    // its own reason.
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        // When no errno was set, the message gives no reason; the partial file is then removed,
        // and the result of the removal is not checked.
        problem = "cannot write " + path + (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
        std::remove(path.c_str());
    }
    return written;
}

}  // namespace lumora
