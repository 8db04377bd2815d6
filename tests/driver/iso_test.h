// Fixture of the isochronous suites: a started default camera and a handle to it, requests carrying an
// isochronous record, the isochronous URBs the bus saw, and checks of the camera's numbered packets.
// The suites run once per bus completion mode.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "driver/lumora_ioctl.h"
#include "tests/support/driver_test.h"

using Bytes = std::vector<uint8_t>;

// The default camera's isochronous IN pipe (1024-byte packets, interval 1), and the isochronous OUT pipe
// of its alternate setting 2.
constexpr uint32_t IsoInPipe = 3;
constexpr uint32_t IsoOutPipe = 4;
constexpr uint32_t RecordSize = LUMORA_ISO_PACKET_RECORD_SIZE;

class IsoTest : public CompletionModeTest {
protected:
    void Start();

    // A request with the record as input (cut to inputLength) and an output buffer filled with 0xEE
    // beforehand, kept whole afterwards.
    user::IoResult Ask(uint32_t code, const IsoTransferParams& params, uint32_t outputLength, Bytes* output = nullptr,
                       uint32_t inputLength = sizeof(IsoTransferParams));
    NTSTATUS SelectAlternate(uint8_t alternate);
    // The isochronous URBs that reached the bus since Start.
    std::vector<usb::SubmittedUrb> IsoSent();
    // Packets the camera has numbered so far.
    uint32_t CameraSequence();
    void WithCamera(const std::function<void(camera::Camera&)>& change);
    // Polls until done() holds; false after ten seconds.
    static bool WaitFor(const std::function<bool()>& done);
    // Makes the request with each pool block it takes failing in turn, then each IRP, each time calling
    // check with its status and whether an allocation failed; the last try of each kind fails none.
    void EachAllocationFailing(const std::function<NTSTATUS()>& request,
                               const std::function<void(NTSTATUS, bool)>& check);

    size_t urbsBefore_ = 0;
};

// The camera's number of a packet (its first four bytes), and whether its first length bytes are the
// camera's packet of that number.
uint32_t SequenceOf(const uint8_t* packet);
bool IsCameraPacket(const uint8_t* packet, uint32_t length);
IsoPacketRecord RecordAt(const uint8_t* bytes);
