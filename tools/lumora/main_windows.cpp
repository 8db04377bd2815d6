// lumora.exe: the camera's command-line tool on Windows, speaking to the cameras plugged in.
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/windows_transport.h"
#include "tools/lumora/arguments.h"
#include "tools/lumora/commands.h"

namespace {

int Run(const lumora::tool::Options& options) {
    if (options.cameras || options.unpaced) {
        throw lumora::tool::UsageError(std::string(options.cameras ? "--cameras" : "--unpaced") +
                                       " is for the simulated cameras; lumora.exe opens the cameras plugged in");
    }
    lumora::WindowsTransport transport;
    // A real camera's picture and packets are not known in advance: nothing to check them against. Nor
    // can a program plug it in or pull it out.
    const lumora::tool::Host host{_isatty(_fileno(stderr)) != 0, {}, {}, nullptr,
                                  "Is it plugged in, with the driver installed? Device Manager lists it under "
                                  "Universal Serial Bus devices (docs/windows-install.md)."};
    return lumora::tool::RunCommand(transport, options, host, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    return lumora::tool::ToolMain(arguments, "Windows: the cameras plugged in", Run);
}
