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
#include "tools/lumora/demo.h"

namespace {

// The demo's system: the simulation, which the demo starts and finishes itself.
class SimulatedSystem final : public lumora::tool::DemoSystem {
public:
    SimulatedSystem(lumora::Simulation& simulation, unsigned cameras, bool paced)
        : simulation_(simulation), cameras_(cameras), paced_(paced) {}

    std::string Describe() const override {
        return (cameras_ == 1 ? std::string("a simulated camera") : std::to_string(cameras_) + " simulated cameras") +
               (paced_ ? " on a paced high-speed link" : " on an unpaced link, as fast as the machine allows");
    }
    bool Paced() const override { return paced_; }
    std::string Start() override {
        return simulation_.Start(cameras_, paced_) < 0 ? simulation_.StartFailure() : std::string();
    }
    void Unplug(unsigned index) override { simulation_.Unplug(index); }
    lumora::VerifierVerdict Finish() override {
        simulation_.Stop();
        return simulation_.Verdict();
    }

private:
    lumora::Simulation& simulation_;
    unsigned cameras_;
    bool paced_;
};

int Run(const lumora::tool::Options& options) {
    if (options.command == lumora::tool::Command::Bench) return lumora::tool::RunBench(options, std::cout, std::cerr);
    lumora::Simulation simulation;
    // A person at the tool sees a real camera's timing unless asked otherwise.
    SimulatedSystem system(simulation, options.cameras.value_or(1), !options.unpaced);
    const bool demo = options.command == lumora::tool::Command::Demo;
    if (!demo) {
        if (const std::string failure = system.Start(); !failure.empty()) {
            std::cerr << "lumora: the simulated system did not start, " << failure << "\n";
            return lumora::tool::kExitFailed;
        }
    }
    lumora::PlatformTransport transport;
    const lumora::tool::Host host{isatty(STDERR_FILENO) == 1, lumora::TestPatternMismatch, lumora::IsNumberedPacket,
                                  demo ? &system : nullptr, "--cameras N plugs N simulated cameras (1 to 32)."};
    const int result = lumora::tool::RunCommand(transport, options, host, std::cout, std::cerr);
    transport.Close();
    if (demo) {
        return result;  // it gave the verifier's verdict itself
    }
    // A run that broke a kernel rule or left something allocated failed, whatever it printed.
    if (const std::string problems = system.Finish().Text(); !problems.empty()) {
        std::cerr << "lumora: the verifier objects:\n" << problems;
        return lumora::tool::kExitFailed;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    return lumora::tool::ToolMain(arguments, "the driver and simulated cameras in this process", Run);
}
