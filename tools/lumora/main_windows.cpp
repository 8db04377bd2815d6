// lumora.exe: the camera's command-line tool on Windows, speaking to the cameras plugged in.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/windows_transport.h"
#include "tools/lumora/arguments.h"
#include "tools/lumora/commands.h"

namespace {

// The sample image ships beside the executable; without the executable's path, the current directory.
std::string SampleImage() {
    std::string path(32768, '\0');  // the longest path the system gives out
    path.resize(GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.find_last_of("\\/") + 1) + "lumora-sample.hex";
}

int Run(const lumora::tool::Options& options) {
    if (options.cameras || options.unpaced) {
        throw lumora::tool::UsageError(std::string(options.cameras ? "--cameras" : "--unpaced") +
                                       " is for the simulated cameras; lumora.exe opens the cameras plugged in");
    }
    lumora::WindowsTransport transport;
    // A real camera's picture and packets are not known in advance: nothing to check them against.
    const lumora::tool::Host host{SampleImage(), _isatty(_fileno(stderr)) != 0, {}, {}};
    return lumora::tool::RunCommand(transport, options, host, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    return lumora::tool::ToolMain(arguments, Run);
}
