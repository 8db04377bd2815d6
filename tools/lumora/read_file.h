// Whole input files, read for the tool's parser and commands alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumora::tool {

// The file's bytes; none when it cannot be opened or read or holds more than maxBytes, with the reason
// in problem ("cannot open FILE: ...").
std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes, std::string& problem);

}  // namespace lumora::tool
