// What the client suites share: the simulated system around a test, and the built tool run as a user
// runs it.
#pragma once

#include <string>
#include <utility>

#include "client/device.h"
#include "client/names.h"
#include "client/platform_transport.h"
#include "client/simulation.h"
#include "tests/support/kernel_test.h"

namespace lumora {

// The verifier's verdict comes after the system has been taken apart.
class SimulatedSystemTest : public KernelTest {
protected:
    void Start(unsigned cameras) { ASSERT_EQ(simulation_.Start(cameras), kStatusSuccess); }
    void TearDown() override {
        transport_.Close();
        simulation_.Stop();
        KernelTest::TearDown();
    }

    Simulation simulation_;
    PlatformTransport transport_;
    Device device_{transport_};
};

// The built tool run with arguments, on the unpaced link as every suite is: its exit status (-1 when it
// did not exit) and what it wrote to stdout, then (with stderr) what it wrote to stderr.
struct ToolOutput {
    int exitStatus;
    std::string out;
    std::string err;
};
ToolOutput RunTool(const std::string& arguments);

}  // namespace lumora
