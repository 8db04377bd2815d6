// Read in chunks so an oversized file is refused at the limit rather than read whole.
#include "tools/lumora/read_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace lumora::tool {

std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes, std::string& problem) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        problem = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string contents;
    char chunk[4096];
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        contents.append(chunk, static_cast<size_t>(file.gcount()));
        if (contents.size() > maxBytes) {
            problem = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
    }
    if (file.bad()) {
        problem = "cannot read " + path;
        return std::nullopt;
    }
    return contents;
}

}  // namespace lumora::tool
