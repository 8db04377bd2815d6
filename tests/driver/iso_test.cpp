// The isochronous suites' fixture and packet checks.
#include "tests/driver/iso_test.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/verifier/verifier.h"

void IsoTest::Start() {
    OpenCamera();
    // Recorded after OpenCamera, so IsoSent skips the URBs sent while opening the camera and
    // counts only later ones.
    urbsBefore_ = UrbsAt(pdo_).size();
}

user::IoResult IsoTest::Ask(uint32_t code, const IsoTransferParams& params, uint32_t outputLength, Bytes* output,
                            uint32_t inputLength) {
    Bytes input(inputLength, 0);
    // Copies at most inputLength bytes of the record into a zero-filled input. An inputLength of
    // 19 sends a record one byte short, and a longer one pads it with zeros.
    std::memcpy(input.data(), &params, std::min<size_t>(inputLength, sizeof(params)));
    Bytes scratch;
    // Without a caller buffer, a scratch one still gives the driver outputLength bytes.
    Bytes& out = output != nullptr ? *output : scratch;
    out.assign(outputLength, 0xEE);
    return user::DeviceIoControl(handle_, code, input.empty() ? nullptr : input.data(), inputLength,
                                 out.empty() ? nullptr : out.data(), outputLength);
}

NTSTATUS IsoTest::SelectAlternate(uint8_t alternate) {
    const InterfaceSelectParams select = {0, alternate};
    return user::DeviceIoControl(handle_, IOCTL_LUMORA_SELECT_INTERFACE, &select, sizeof(select), nullptr, 0).status;
}

std::vector<usb::SubmittedUrb> IsoTest::IsoSent() {
    std::vector<usb::SubmittedUrb> urbs = UrbsAt(pdo_);
    std::vector<usb::SubmittedUrb> iso;
    // Scans only URBs logged from urbsBefore_ on and drops other functions, such as those an
    // interface select sends.
    for (size_t i = urbsBefore_; i < urbs.size(); ++i) {
        if (urbs[i].function == URB_FUNCTION_ISOCH_TRANSFER) {
            iso.push_back(urbs[i]);
        }
    }
    return iso;
}

uint32_t IsoTest::CameraSequence() {
    uint32_t sequence = 0;
    usb::WithCamera(pdo_, [&](camera::Camera& camera) { sequence = camera.isoSequence; });
    return sequence;
}

void IsoTest::WithCamera(const std::function<void(camera::Camera&)>& change) { usb::WithCamera(pdo_, change); }

bool IsoTest::WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // done() is checked before the deadline, so a condition already true returns at once without
    // sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void IsoTest::EachAllocationFailing(const std::function<NTSTATUS()>& request,
                                    const std::function<void(NTSTATUS, bool)>& check) {
    for (verifier::Fault fault : {verifier::Fault::Pool, verifier::Fault::Irp}) {
        // k counts up until the request no longer reaches an armed allocation. A request taking
        // three pool blocks runs k = 0, 1 and 2 failing, then k = 3 with none failing.
        for (int k = 0;; ++k) {
            SCOPED_TRACE(testing::Message() << (fault == verifier::Fault::Pool ? "pool " : "IRP ") << k << " fails");
            // Reset on each try so that check's IsoSent sees only this try's URBs.
            urbsBefore_ = UrbsAt(pdo_).size();
            verifier::ArmFault(fault, k);
            const NTSTATUS status = request();
            const bool failed = verifier::FaultsSeen(fault) == 1;
            // Disarmed before check, so allocations made inside check cannot fail.
            verifier::DisarmFaults();
            check(status, failed);
            if (!failed) {
                break;
            }
        }
    }
}

uint32_t SequenceOf(const uint8_t* packet) {
    uint32_t sequence = 0;
    // memcpy reads the four bytes in host order from any alignment.
    std::memcpy(&sequence, packet, 4);
    return sequence;
}

bool IsCameraPacket(const uint8_t* packet, uint32_t length) {
    const uint32_t sequence = SequenceOf(packet);
    for (uint32_t i = 0; i < length; ++i) {
        // The first four bytes are compared as well, so the packet's number must match its own
        // contents.
        if (packet[i] != camera::IsoByte(sequence, i)) {
            return false;
        }
    }
    return true;
}

IsoPacketRecord RecordAt(const uint8_t* bytes) {
    IsoPacketRecord record;
    std::memcpy(&record, bytes, sizeof(record));
    return record;
}
