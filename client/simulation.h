// The in-process simulated system: the driver loaded on the platform with cameras plugged in.
// Free of kernel types so the tool and tests can include it. The platform is one per process, so is this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/verdict.h"

namespace camera {
struct Camera;
struct Model;
}

namespace lumora {

class Simulation {
public:
    Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;
    ~Simulation();  // stops what is still running and gives the platform back clean

    // Loads the driver and plugs cameraCount (1 to 32) simulated cameras of the default model, each
    // started, on a link that keeps a real high-speed link's timing when paced, else runs as fast as the
    // machine allows. Camera k (from 0) has the serial number SerialNumber(k); shape, when given, changes
    // each camera's model before it is plugged. Returns the first failing NTSTATUS; nothing stays loaded
    // then, and StartFailure says which step failed and how.
    int32_t Start(unsigned cameraCount, bool paced = false,
                  const std::function<void(camera::Model&)>& shape = nullptr);
    const std::string& StartFailure() const;

    // Removes every camera still plugged and unloads the driver; nothing happens when nothing runs.
    // Handles still open on a camera pulled out by Unplug keep its device, which the verifier then reports.
    void Stop();

    // Cameras plugged by Start, those pulled out since included.
    unsigned CameraCount() const;

    // The camera plugged index-th is pulled out of its port, as a person pulls the cable: every request
    // on it fails from now on, and the driver removes the device once the last handle open on it closes.
    // Callable while requests on it run.
    void Unplug(unsigned index);

    // Runs change on the state of the camera plugged index-th, under the bus's lock, then lets the bus
    // offer it its queued requests again: a fault knob set, a counter read.
    void WithCamera(unsigned index, const std::function<void(camera::Camera&)>& change);

    // The microframes the link of the camera plugged index-th has counted, and those of them that moved
    // no data.
    struct LinkCount {
        uint64_t microframes;
        uint64_t idle;
    };
    LinkCount Link(unsigned index) const;

    // What the verifier saw so far. Meant for after Stop, when the driver should hold nothing.
    VerifierVerdict Verdict() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The serial number of the simulated camera plugged index-th: LUM58T-0001 for the first.
std::string SerialNumber(unsigned index);

// What the simulated camera sends is known, so a capture or a stream can be checked against it.
// The first offset at which frame differs from the test-pattern frame that its byte 0 names (the frame
// number modulo 256 decides the pattern); none when every byte matches.
std::optional<uint32_t> TestPatternMismatch(std::span<const uint8_t> frame);
// Whether packet's bytes are those of the numbered packet that its first four name.
bool IsNumberedPacket(std::span<const uint8_t> packet);

}  // namespace lumora
