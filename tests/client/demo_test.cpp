// The demo: end to end as a user runs it, with a camera fault that must fail its step and no other, and
// as lumora.exe runs it on a camera it did not plug in.
#include "tools/lumora/demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/capture.h"
#include "platform/camera/camera.h"
#include "tests/client/simulated_system.h"

namespace lumora {
namespace {

constexpr const char* kSteps[] = {"start", "descriptors", "firmware", "capture", "stream", "unplug", "verifier"};

// The summary's result of each step, by name.
std::map<std::string, std::string> StepResults(const std::string& out) {
    std::map<std::string, std::string> results;
    std::istringstream lines(out.substr(out.find("\nsummary\n") == std::string::npos ? out.size() : out.find("\nsummary\n")));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        std::string result;
        if (words >> name >> result && std::ranges::find(kSteps, name) != std::end(kSteps)) {
            results[name] = result;
        }
    }
    return results;
}

TEST(DemoTest, RunsTheWholeJobAndWritesBothFrames) {
    const std::string dir = ::testing::TempDir() + "lumora-demo-test";
    std::filesystem::create_directories(dir);
    const ToolOutput run = RunTool("demo --seconds 0.3 --dir " + dir);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    for (const std::string text : {"[1/7] Load the driver and plug in a camera\n",
                                   "      camera \\\\.\\Lumora58Tzvex-0: Lumora 58T Camera, serial LUM58T-0001\n",
                                   "      pipe table: interface 0 alternate 0, class 0xff/0x00/0x00, 4 pipes\n",
                                   "      verified: the camera's memory holds every byte of the image\n",
                                   "; the stream ended ",
                                   "      handle closed: \\\\.\\Lumora58Tzvex-0 is gone (opening it: "
                                   "STATUS_OBJECT_NAME_NOT_FOUND); 0 cameras present\n",
                                   "      violations: 0\n      left allocated: nothing",
                                   "\nlumora demo: 7 of 7 steps passed\n"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << "no '" << text << "' in\n" << run.out;
    }
    EXPECT_EQ(StepResults(run.out).size(), 7u) << run.out;
    for (const auto& [step, result] : StepResults(run.out)) {
        EXPECT_EQ(result, "ok") << step;
    }
    for (const std::string path : {"split", "single"}) {
        const std::string file = dir + "/lumora-demo-" + path + ".png";
        EXPECT_NE(run.out.find("written to " + file + "\n"), std::string::npos) << run.out;
        const std::optional<std::vector<uint8_t>> pixels = ReadGreyPng(file);
        ASSERT_TRUE(pixels) << file;
        EXPECT_EQ(TestPatternMismatch(*pixels), std::nullopt) << file;
    }
    std::filesystem::remove_all(dir);
}

// The demo's system for a test: the simulation, with a fault set on the camera as soon as it is plugged.
class FaultySystem final : public tool::DemoSystem {
public:
    FaultySystem(Simulation& simulation, std::function<void(camera::Camera&)> fault)
        : simulation_(simulation), fault_(std::move(fault)) {}

    std::string Describe() const override { return "a faulty simulated camera"; }
    bool Paced() const override { return false; }
    std::string Start() override {
        if (simulation_.Start(1) < 0) {
            return simulation_.StartFailure();
        }
        simulation_.WithCamera(0, fault_);
        return {};
    }
    void Unplug(unsigned index) override { simulation_.Unplug(index); }
    VerifierVerdict Finish() override {
        simulation_.Stop();
        return simulation_.Verdict();
    }

private:
    Simulation& simulation_;
    std::function<void(camera::Camera&)> fault_;
};

class DemoInProcessTest : public SimulatedSystemTest {
protected:
    DemoInProcessTest() {
        options_.command = tool::Command::Demo;
        options_.demo.milliseconds = 200;
        options_.demo.directory = ::testing::TempDir();
    }
    void TearDown() override {
        for (const char* path : {"split", "single"}) {
            std::filesystem::remove(::testing::TempDir() + "lumora-demo-" + path + ".png");
        }
        SimulatedSystemTest::TearDown();
    }

    tool::Options options_;
    std::ostringstream out_;
    std::ostringstream err_;
};

// Each fault fails its own step; the others pass, and the driver is left clean all the same.
TEST_F(DemoInProcessTest, AFaultFailsItsStepAndNoOther) {
    struct Row {
        const char* step;
        std::function<void(camera::Camera&)> fault;
    };
    const std::vector<Row> table = {
        {"descriptors", [](camera::Camera& c) { c.faults.rejectStringIndex = 3; }},  // the serial number
        {"firmware", [](camera::Camera& c) { c.faults.controlInLimit = 16; }},     // the read-back comes short
        {"capture", [](camera::Camera& c) { c.faults.shortTransferLimit = 1000; }},
        {"stream", [](camera::Camera& c) { c.faults.isoFailEvery = 50; }},
    };
    for (const Row& row : table) {
        FaultySystem system(simulation_, row.fault);
        tool::Host host = host_;
        host.system = &system;
        out_.str("");
        EXPECT_EQ(tool::RunDemo(transport_, options_, host, out_, err_), tool::kExitFailed) << row.step;
        const std::map<std::string, std::string> results = StepResults(out_.str());
        for (const char* step : kSteps) {
            const auto found = results.find(step);
            ASSERT_NE(found, results.end()) << row.step << ": no " << step << " in\n" << out_.str();
            EXPECT_EQ(found->second, step == std::string(row.step) ? "FAILED" : "ok") << row.step << ", " << step;
        }
        EXPECT_NE(out_.str().find("lumora demo: FAILED at " + std::string(row.step) + "\n"), std::string::npos)
            << out_.str();
    }
}

// Without a system of its own, as on real cameras: it finds the camera, stops the stream instead of
// pulling the camera out, and skips what only the simulated system can do. The camera stays.
TEST_F(DemoInProcessTest, OnACameraItDidNotPlugIn) {
    Start(1);
    const int status = tool::RunDemo(transport_, options_, host_, out_, err_);
    const std::map<std::string, std::string> results = StepResults(out_.str());
    const std::map<std::string, std::string> expected = {{"start", "ok"},      {"descriptors", "ok"}, {"firmware", "skipped"},
                                                         {"capture", "ok"},    {"unplug", "skipped"}, {"verifier", "skipped"}};
    for (const auto& [step, result] : expected) {
        EXPECT_EQ(results.count(step) != 0 ? results.at(step) : "", result) << step << " in\n" << out_.str();
    }
    // The unpaced camera outruns the reader; on a real camera, drops fail the stream.
    ASSERT_EQ(results.count("stream"), 1u) << out_.str();
    EXPECT_EQ(status, results.at("stream") == "ok" ? tool::kExitOk : tool::kExitFailed) << out_.str();
    for (const std::string& text : {std::string("[1/7] Find the camera\n"), std::string("      stopped: the stream ended "),
                                   "written to " + ::testing::TempDir() + "lumora-demo-single.png\n"}) {
        EXPECT_NE(out_.str().find(text), std::string::npos) << "no '" << text << "' in\n" << out_.str();
    }
    EXPECT_TRUE(device_.Open(0).Succeeded()) << "the camera is still there";
}

}  // namespace
}  // namespace lumora
