// What the client suites share: the simulated system around a test, the built tool run as a user runs
// it, and the frames it writes read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/device.h"
#include "client/names.h"
#include "client/platform_transport.h"
#include "client/simulation.h"
#include "tests/support/kernel_test.h"
#include "tools/lumora/commands.h"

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
    // What the tool's simulated build brings, without a system for the demo to start.
    tool::Host host_{false, TestPatternMismatch, IsNumberedPacket, nullptr, "--cameras N plugs N simulated cameras."};
};

// The built tool run with arguments, on the unpaced link as every suite is: its exit status (-1 when it
// did not exit) and what it wrote to stdout, then (with stderr) what it wrote to stderr.
struct ToolOutput {
    int exitStatus;
    std::string out;
    std::string err;
};
ToolOutput RunTool(const std::string& arguments);

// A PNG file's pixels, when it is an 8-bit grey image of a frame's size; the test fails otherwise.
std::optional<std::vector<uint8_t>> ReadGreyPng(const std::string& path);

}  // namespace lumora
