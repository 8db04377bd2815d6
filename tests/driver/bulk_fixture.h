// Fixture of the bulk transfer suites: a started camera, the transfer codes as an application sends them,
// what reached the bus and the command pipe since the last look. Runs once per bus completion mode.
#pragma once

#include <chrono>
#include <cstring>
#include <vector>

#include "driver/lumora_ioctl.h"
#include "tests/support/driver_test.h"

using Bytes = std::vector<uint8_t>;

// A trigger packet's URB: 64 bytes out on the command pipe.
inline bool IsTriggerUrb(const usb::SubmittedUrb& urb) {
    return urb.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && urb.endpoint == camera::CommandEndpoint &&
           urb.requestedLength == camera::TriggerPacketSize && urb.transferFlags == USBD_SHORT_TRANSFER_OK;
}

class BulkTest : public DriverTest, public testing::WithParamInterface<usb::Completion> {
protected:
    void SetUp() override {
        bus_.completion = GetParam();
        DriverTest::SetUp();
    }

    // A started camera of model_ and a handle to it; what the start sent is not counted as sent.
    void Start() {
        handle_ = OpenStartedCamera(&device_);
        ASSERT_NE(handle_, nullptr);
        pdo_ = PdoOf(device_);
        Sent();
    }

    // A transfer code on pipe pipeIndex with buffer as the data to send or the room to receive; the
    // input record is cut to inputLength bytes.
    user::IoResult Transfer(uint32_t code, uint32_t pipeIndex, Bytes& buffer, uint32_t inputLength = 4) const {
        uint8_t input[4];
        std::memcpy(input, &pipeIndex, sizeof(input));
        return user::DeviceIoControl(handle_, code, inputLength != 0 ? input : nullptr, inputLength,
                                     buffer.empty() ? nullptr : buffer.data(), static_cast<uint32_t>(buffer.size()));
    }

    void SetTimeout(int32_t milliseconds) const {
        TimeoutParams params = {LUMORA_TIMEOUT_SELECTOR_TRANSFER, milliseconds};
        ASSERT_EQ(user::DeviceIoControl(handle_, IOCTL_LUMORA_SET_TIMEOUT, &params, sizeof(params), nullptr, 0).status,
                  STATUS_SUCCESS);
    }

    // Every request that reached the PDO since the last call, URBs and port requests alike.
    std::vector<usb::SubmittedUrb> Sent() {
        std::vector<usb::SubmittedUrb> all = usb::History(pdo_);
        std::vector<usb::SubmittedUrb> sent(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return sent;
    }

    // The bytes the command pipe took since the last call (the camera loops them back); taken out.
    Bytes CommandBytes() const {
        Bytes bytes;
        usb::WithCamera(pdo_, [&](camera::Camera& camera) {
            for (uint32_t i = 0; i < camera.loopbackCount; ++i) {
                bytes.push_back(camera.loopback[(camera.loopbackHead + i) % camera::LoopbackSize]);
            }
            camera.loopbackCount = 0;
        });
        return bytes;
    }

    // Adds a bulk IN endpoint without a source of its own to the camera's first setting, pipe SilentPipe
    // of the table: it never answers, whatever the command pipe takes.
    void AddSilentPipe() {
        camera::AlternateModel& alternate = model_.alternates[0];
        alternate.endpoints[alternate.endpointCount++] = {0x87, 2, 512, 0};
    }
    static constexpr uint32_t SilentPipe = 4;

    // Neither armed nor delivering: a frame a short read left under way would answer the next read
    // before its start, and an arm left over would let a start without its own arm begin a frame.
    void IdleImagePipe() const {
        usb::WithCamera(pdo_, [](camera::Camera& camera) {
            camera.armed = false;
            camera.imageActive = false;
        });
    }

    // The frame the image pipe delivers now, or delivered last.
    uint32_t FrameNumber() const {
        uint32_t frame = 0;
        usb::WithCamera(pdo_, [&](camera::Camera& camera) { frame = camera.frameNumber; });
        return frame;
    }

    static Bytes Trigger(uint8_t command) {
        Bytes packet(camera::TriggerPacketSize, 0);
        packet[0] = command;
        return packet;
    }
    // The arm and start packets, in that order.
    static Bytes TriggerPair() {
        Bytes pair = Trigger(camera::TriggerArm);
        Bytes start = Trigger(camera::TriggerStart);
        pair.insert(pair.end(), start.begin(), start.end());
        return pair;
    }

    // Where the first of length bytes differs from frame's test pattern from offset on; -1 when none do.
    static long FirstPatternMismatch(const uint8_t* data, uint32_t length, uint32_t frame, uint32_t offset = 0) {
        for (uint32_t i = 0; i < length; ++i) {
            if (data[i] != camera::PatternByte(frame, offset + i)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    static double SecondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    user::Handle handle_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    size_t seen_ = 0;
};

// The frame of the default camera model: 640 x 480, one byte per pixel.
constexpr uint32_t DefaultFrameSize = 640 * 480;
