// Writes the sample firmware image (samples/lumora-sample.hex), or with --check says whether a file
// still holds exactly what it would write. Usage: make_sample [--check] FILE
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/intel_hex.h"

namespace {

// A header naming the run, then bytes derived from their own address, so a block that lands elsewhere
// or not at all shows in the read-back. The second run starts off any block boundary and ends in a
// short block, so the load's address arithmetic is exercised.
lumora::ImageRun SampleRun(uint32_t address, uint32_t length, std::string_view header) {
    lumora::ImageRun run{address, std::vector<uint8_t>(header.begin(), header.end())};
    run.bytes.push_back(0);
    for (uint32_t at = address + static_cast<uint32_t>(run.bytes.size()); at < address + length; ++at) {
        run.bytes.push_back(static_cast<uint8_t>(at ^ at >> 8 ^ 0xA5));
    }
    return run;
}

std::string SampleText() {
    const std::vector<lumora::ImageRun> image = {SampleRun(0x0000, 1024, "LUMORA-SAMPLE code"),
                                                 SampleRun(0x1234, 333, "LUMORA-SAMPLE data")};
    return lumora::WriteIntelHex(image);
}

// The 1-based line where the texts first differ.
size_t FirstDifferentLine(std::string_view a, std::string_view b) {
    size_t line = 1;
    for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
        line += a[i] == '\n';
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const bool check = !arguments.empty() && arguments[0] == "--check";
    if (arguments.size() != (check ? 2u : 1u)) {
        std::cerr << "usage: make_sample [--check] FILE\n";
        return 2;
    }
    const std::string path(arguments.back());
    const std::string text = SampleText();
    if (check) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream committed;
        committed << file.rdbuf();
        if (!file || committed.str() != text) {
            std::cerr << path << " is not what make_sample writes (first difference on line "
                      << FirstDifferentLine(committed.str(), text) << "); regenerate it with make_sample " << path
                      << "\n";
            return 1;
        }
        return 0;
    }
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file.flush()) {
        std::cerr << "make_sample: cannot write " << path << "\n";
        return 1;
    }
    return 0;
}
