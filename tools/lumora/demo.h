// lumora demo: the whole product in one run, and what it needs of the system beneath the driver.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "client/transport.h"
#include "client/verdict.h"
#include "tools/lumora/arguments.h"
#include "tools/lumora/commands.h"

namespace lumora::tool {

// The system the driver runs on, as far as the demo changes it: only the simulated one lets a program
// load the driver, plug cameras in, pull them out and judge what the driver did.
class DemoSystem {
public:
    virtual ~DemoSystem() = default;
    // "simulated cameras on a paced high-speed link"
    virtual std::string Describe() const = 0;
    // Whether the link keeps a real link's timing, so a reader that keeps up loses nothing.
    virtual bool Paced() const = 0;
    // Loads the driver and plugs in the cameras; empty when that went well, else what failed.
    virtual std::string Start() = 0;
    // Pulls camera index out of its port, as a person pulls the cable; requests on it may be running.
    virtual void Unplug(unsigned index) = 0;
    // Removes the cameras left and unloads the driver, once every handle is closed; then the verdict.
    virtual VerifierVerdict Finish() = 0;
};

// The sample firmware image, samples/lumora-sample.hex, built into the tool.
extern const std::string_view kSampleImage;

// The demo on host.system when there is one, else on the camera plugged in (a real one: no plug-in,
// unplug or verdict). kExitOk only when every step it ran passed.
int RunDemo(Transport& transport, const Options& options, const Host& host, std::ostream& out, std::ostream& err);

}  // namespace lumora::tool
