// lumora: the camera's command-line tool, here on the simulated system in process.
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform_transport.h"
#include "client/simulation.h"
#include "tools/lumora/arguments.h"
#include "tools/lumora/commands.h"

namespace {

int Run(const lumora::tool::Options& options) {
    if (options.command == lumora::tool::Command::Bench) return lumora::tool::RunBench(options, std::cout, std::cerr);
    lumora::Simulation simulation;
    // A person at the tool sees a real camera's timing unless asked otherwise.
    const int32_t started = simulation.Start(options.cameras.value_or(1), !options.unpaced);
    if (started < 0) {
        std::cerr << "lumora: the simulated system did not start, " << simulation.StartFailure() << "\n";
        return lumora::tool::kExitFailed;
    }
    lumora::PlatformTransport transport;
    const lumora::tool::Host host{LUMORA_SAMPLE_IMAGE, isatty(STDERR_FILENO) == 1, lumora::TestPatternMismatch,
                                  lumora::IsNumberedPacket};
    const int result = lumora::tool::RunCommand(transport, options, host, std::cout, std::cerr);
    transport.Close();
    simulation.Stop();
    // A run that broke a kernel rule or left something allocated failed, whatever it printed.
    if (const std::string problems = simulation.Problems(); !problems.empty()) {
        std::cerr << "lumora: the verifier objects:\n" << problems;
        return lumora::tool::kExitFailed;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    return lumora::tool::ToolMain(arguments, Run);
}
