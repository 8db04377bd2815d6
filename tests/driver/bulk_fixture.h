// Fixture of the bulk transfer suites: a started camera, the transfer codes as an application sends them,
// what reached the bus and the command pipe since the last look. Runs once per bus completion mode.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "driver/lumora_ioctl.h"
#include "platform/verifier/verifier.h"
#include "tests/support/driver_test.h"

using Bytes = std::vector<uint8_t>;

// A trigger packet's URB: 64 bytes out on the command pipe.
inline bool IsTriggerUrb(const usb::SubmittedUrb& urb) {
    return urb.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && urb.endpoint == camera::CommandEndpoint &&
           urb.requestedLength == camera::TriggerPacketSize && urb.transferFlags == USBD_SHORT_TRANSFER_OK;
}

class BulkTest : public CompletionModeTest {
protected:
    // A started camera of model_ and a handle to it; what the start sent is not counted as sent.
    void Start() {
        OpenCamera();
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
        alternate.endpoints[alternate.endpointCount++] = {SilentEndpoint, 2, 512, 0};
    }
    static constexpr uint32_t SilentPipe = 4;
    static constexpr UCHAR SilentEndpoint = 0x87;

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

    // The answers of an image read whose allocations of one kind fail in turn, by the number that
    // succeed first.
    struct AllocationFailures {
        verifier::Fault kind;
        std::vector<NTSTATUS> answers;
    };

    // An image read of length bytes with each allocation of each kind failing in turn: the answer each
    // failure gives, with 0 bytes and nothing left on the bus (nor allocated: the fixture's verdict);
    // then with no failure, the whole length. check sees what each failed read sent.
    void ExpectEachAllocationFailure(
        uint32_t code, uint32_t length, const std::vector<AllocationFailures>& failures,
        const std::function<void(verifier::Fault, size_t, const std::vector<usb::SubmittedUrb>&)>& check) {
        for (const AllocationFailures& failure : failures) {
            for (size_t k = 0; k <= failure.answers.size(); ++k) {
                SCOPED_TRACE(testing::Message() << "fault kind " << static_cast<int>(failure.kind) << " after " << k);
                IdleImagePipe();
                Bytes buffer(length);
                verifier::ArmFault(failure.kind, static_cast<int>(k));
                user::IoResult result = Transfer(code, 2, buffer);
                const bool fired = verifier::FaultsSeen(failure.kind) == 1;
                verifier::DisarmFaults();
                std::vector<usb::SubmittedUrb> sent = Sent();
                CommandBytes();
                EXPECT_EQ(usb::PendingCount(pdo_), 0u);
                if (k == failure.answers.size()) {
                    EXPECT_FALSE(fired);
                    EXPECT_EQ(result.status, STATUS_SUCCESS);
                    EXPECT_EQ(result.bytesReturned, length);
                    continue;
                }
                ASSERT_TRUE(fired);
                EXPECT_EQ(result.status, failure.answers[k]);
                EXPECT_EQ(result.bytesReturned, 0u);
                check(failure.kind, k, sent);
            }
        }
    }

    // A started camera, a transfer code on pipe pipeIndex (endpoint) run by an application thread, and
    // once its data waits on the bus the camera leaves (unplug) or is removed; removed in the end either
    // way, and nothing left of the driver. What the transfer answered.
    user::IoResult LeaveWhileATransferWaits(bool unplug, uint32_t code, uint32_t pipeIndex, UCHAR endpoint,
                                            uint32_t length) {
        Start();
        user::IoResult result = {};
        std::thread application([&] {
            Bytes buffer(length);
            result = Transfer(code, pipeIndex, buffer);
        });
        auto waiting = [&] {
            std::vector<usb::SubmittedUrb> sent = usb::History(pdo_);
            return std::any_of(sent.begin() + static_cast<long>(seen_), sent.end(),
                               [&](const usb::SubmittedUrb& urb) { return urb.endpoint == endpoint; }) &&
                   usb::PendingCount(pdo_) != 0;
        };
        while (!waiting()) {
            std::this_thread::yield();
        }
        if (unplug) {
            usb::Unplug(pdo_);
            application.join();
        }
        Remove(pdo_);
        if (!unplug) {
            application.join();
        }
        EXPECT_EQ(driver_->DeviceObject, nullptr);
        seen_ = 0;
        return result;
    }

    static double SecondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    size_t seen_ = 0;
};

// The frame of the default camera model: 640 x 480, one byte per pixel.
constexpr uint32_t DefaultFrameSize = 640 * 480;
