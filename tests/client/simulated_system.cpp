// The built tool run through the shell, its two streams kept apart, and the frames it writes read back.
#include "tests/client/simulated_system.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "client/capture.h"
#include "tools/lumora/read_file.h"

namespace lumora {

// Runs LUMORA_TOOL through the shell with the arguments and --unpaced after them; stdout comes
// through the pipe and stderr back from a file. Shell redirections inside the arguments, such as
// >/dev/full, take effect.
ToolOutput RunTool(const std::string& arguments) {
    // Suites may run side by side: a file of this process's own.
    const std::string errPath = ::testing::TempDir() + "lumora-tool-stderr-" + std::to_string(getpid()) + ".txt";
    const std::string command = std::string(LUMORA_TOOL) + " " + arguments + " --unpaced 2>" + errPath;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {-1, "", ""};
    }
    ToolOutput output{-1, "", ""};
    char chunk[4096];
    // Reads until fread returns 0, at end of file or on an error.
    while (const size_t got = std::fread(chunk, 1, sizeof(chunk), pipe)) {
        output.out.append(chunk, got);
    }
    const int status = pclose(pipe);
    // A tool ended by a signal has no exit status and gets -1.
    output.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string problem;
    // Up to 1 MiB of stderr is read; an unreadable file counts as empty, and the file is removed
    // afterwards.
    output.err = tool::ReadWholeFile(errPath, 1u << 20, problem).value_or("");
    std::remove(errPath.c_str());
    return output;
}

std::optional<std::vector<uint8_t>> ReadGreyPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return std::nullopt;
    }
    const bool frameSized = image.width == kFrameWidth && image.height == kFrameHeight;
    const bool grey = image.format == PNG_FORMAT_GRAY;
    // Sized for the format as read; the pixels are returned only when that format is grey. A row
    // stride of 0 lets libpng work out the row length.
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    const bool read = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
    // Freed before the verdict; width, height and format stay readable in the struct for the
    // message.
    png_image_free(&image);
    EXPECT_TRUE(frameSized && grey && read) << path << ": " << image.width << " x " << image.height << ", format "
                                            << image.format;
    return frameSized && grey && read ? std::optional(pixels) : std::nullopt;
}

}  // namespace lumora
