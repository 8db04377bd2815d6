// Load, plug, start and tear down on the platform, the way the plug-and-play manager would.
#include "client/simulation.h"

#include <array>
#include <cstdio>
#include <vector>

#include "client/names.h"
#include "driver/core/device_extension.h"
#include "platform/camera/camera.h"
#include "platform/kernel/wdm.h"
#include "platform/pnp/pnp.h"
#include "platform/usb/bus.h"
#include "platform/verifier/verifier.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace lumora {

struct Simulation::State {
    PDRIVER_OBJECT driver = nullptr;
    std::vector<PDEVICE_OBJECT> pdos;  // every camera plugged and started, in plugging order
    std::vector<bool> unplugged;       // by plugging order: pulled out, so no longer ours to remove
    std::string startFailure;
    // The cameras' serial-number strings, which their models point at for as long as they live.
    std::array<std::string, 32> serials;
};

namespace {

std::string Failure(const std::string& step, NTSTATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08x", static_cast<unsigned>(status));
    return step + ": " + std::string(StatusName(status)) + " (" + hex + ")";
}

}  // namespace

Simulation::Simulation() : state_(std::make_unique<State>()) {}

Simulation::~Simulation() {
    Stop();
    // Lets go of what the platform keeps to catch late use of freed requests.
    pnp::ResetForTest();
}

int32_t Simulation::Start(unsigned cameraCount, bool paced, const std::function<void(camera::Model&)>& shape) {
    Stop();
    state_->startFailure.clear();
    if (cameraCount == 0 || cameraCount > 32) {
        state_->startFailure = Failure("asked for " + std::to_string(cameraCount) + " cameras",
                                       STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = pnp::LoadDriver(DriverEntry, u"lumora", &state_->driver);
    if (!NT_SUCCESS(status)) {
        state_->driver = nullptr;
        state_->startFailure = Failure("loading the driver", status);
        return status;
    }
    for (unsigned i = 0; i < cameraCount; ++i) {
        camera::Model model = camera::DefaultModel();
        state_->serials[i] = SerialNumber(i);
        for (camera::StringModel& string : model.strings) {
            if (string.index == model.serialIndex) {
                string.text = state_->serials[i].c_str();
            }
        }
        if (shape) {
            shape(model);
        }
        PDEVICE_OBJECT pdo = nullptr;
        usb::BusOptions bus;
        bus.paced = paced;
        status = pnp::PlugCamera(state_->driver, model, bus, &pdo);
        // A refused AddDevice leaves its PDO; a refused start has already taken it away.
        if (pdo != nullptr) {
            state_->pdos.push_back(pdo);
            state_->unplugged.push_back(false);
        }
        if (!NT_SUCCESS(status)) {
            state_->startFailure = Failure("starting camera " + std::to_string(i), status);
            Stop();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void Simulation::Stop() {
    if (state_->driver == nullptr) {
        return;
    }
    // Last plugged first, as instances are handed out lowest free index first.
    for (size_t i = state_->pdos.size(); i-- > 0;) {
        // A refused orderly removal still ends in one: the camera is pulled out.
        if (!state_->unplugged[i] && !NT_SUCCESS(pnp::RemoveDevice(state_->pdos[i]))) {
            pnp::SurpriseRemove(state_->pdos[i]);
        }
    }
    state_->pdos.clear();
    state_->unplugged.clear();
    pnp::UnloadDriver(state_->driver);
    state_->driver = nullptr;
    // A fresh load of the image starts from its initial data; in this process the data outlives the unload.
    TransferTimeoutMs = 3000;
}

const std::string& Simulation::StartFailure() const { return state_->startFailure; }

unsigned Simulation::CameraCount() const { return static_cast<unsigned>(state_->pdos.size()); }

void Simulation::Unplug(unsigned index) {
    if (!state_->unplugged.at(index)) {
        state_->unplugged[index] = true;
        pnp::SurpriseRemove(state_->pdos[index]);
    }
}

void Simulation::WithCamera(unsigned index, const std::function<void(camera::Camera&)>& change) {
    usb::WithCamera(state_->pdos.at(index), change);
}

Simulation::LinkCount Simulation::Link(unsigned index) const {
    const usb::LinkTime link = usb::Link(state_->pdos.at(index));
    return {link.microframe, link.idleMicroframes};
}

VerifierVerdict Simulation::Verdict() const {
    VerifierVerdict verdict;
    verdict.violations = verifier::ViolationCount();
    verdict.firstViolation = verifier::FirstViolation();
    for (const auto kind : {verifier::Kind::Pool, verifier::Kind::Irp, verifier::Kind::Mdl, verifier::Kind::Mapping}) {
        for (const verifier::Allocation& allocation : verifier::Outstanding(kind)) {
            verdict.stillAllocated.push_back(verifier::Describe(allocation));
            verdict.poolBytes += kind == verifier::Kind::Pool ? allocation.size : 0;
        }
    }
    return verdict;
}

std::string SerialNumber(unsigned index) {
    char serial[16];
    std::snprintf(serial, sizeof(serial), "LUM58T-%04u", index + 1);
    return serial;
}

std::optional<uint32_t> TestPatternMismatch(std::span<const uint8_t> frame) {
    if (frame.empty()) {
        return std::nullopt;
    }
    uint32_t frameNumber = 0;
    while (frameNumber < 256 && camera::PatternByte(frameNumber, 0) != frame[0]) {
        ++frameNumber;
    }
    for (uint32_t offset = 0; offset < frame.size(); ++offset) {
        if (frame[offset] != camera::PatternByte(frameNumber, offset)) {
            return offset;
        }
    }
    return std::nullopt;
}

bool IsNumberedPacket(std::span<const uint8_t> packet) {
    if (packet.size() < 4) {
        return false;
    }
    const uint32_t sequence = packet[0] | packet[1] << 8 | packet[2] << 16 | static_cast<uint32_t>(packet[3]) << 24;
    for (uint32_t offset = 0; offset < packet.size(); ++offset) {
        if (packet[offset] != camera::IsoByte(sequence, offset)) {
            return false;
        }
    }
    return true;
}

}  // namespace lumora
