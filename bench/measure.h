// Measurements of the driver on the platform against the limits of the link and of the machine, shared by
// the Google Benchmark programs and `lumora bench`: the rig that loads the driver with cameras, and one
// routine per figure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/device.h"
#include "client/transport.h"

namespace lumora::measure {

// High-speed bulk: 13 packets of 512 bytes per 125 us microframe.
inline constexpr double kBulkLinkRate = 53.248e6;
// An isochronous pipe of one 1024-byte packet per microframe.
inline constexpr double kIsoPipeRate = 8.192e6;
// A small microcontroller's buffer between the sensor and the USB engine.
inline constexpr uint32_t kSmallFifo = 4 * 512;
// What a generic driver's one read at a time asks for: the most whole packets the image pipe takes in one
// transfer in the alternate setting whose reads send no trigger (its pipes take 0xFFFF bytes).
inline constexpr uint32_t kOneAtATimeReadBytes = 127 * 512;

// What the figures ran on.
struct Machine {
    std::string cpu;
    unsigned cores;
    double load;  // one-minute load average when asked
    std::string date;  // UTC, ISO 8601
};
Machine ThisMachine();

// CPU time of the whole process (the bus's threads do much of the work), in seconds.
double ProcessCpuSeconds();

// memcpy of bytes between two buffers already touched: bytes per second, the mean of several copies.
double MemcpyRate(size_t bytes);
// The same bytes copied by threads at once, each its share: the machine's limit for that many readers.
struct MemcpyRun {
    double rate;            // bytes per second, every thread together
    double cpuPerMegabyte;  // CPU seconds per MB copied
};
MemcpyRun Memcpy(size_t bytes, unsigned threads);

struct RigOptions {
    unsigned cameras = 1;  // 1 to 32, each on a bus of its own
    bool paced = false;    // the link's timing; unpaced runs as fast as the machine allows
    uint32_t frameBytes = 640 * 480;
    // The sensor: bytes per second into a FIFO of fifoBytes (0: the frame is there at once).
    uint32_t sensorRate = 0;
    uint32_t fifoBytes = 0;
};

// The camera driver loaded on the platform with cameras plugged and started, a handle open on each.
class Rig {
public:
    explicit Rig(const RigOptions& options);
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig();

    // Empty when the rig came up; otherwise which step failed.
    const std::string& Failure() const;
    unsigned Cameras() const;
    uint32_t FrameBytes() const;
    Device& Camera(unsigned index);
    Transport& TransportOf(unsigned index);

    // The bus's microframes so far that moved no data, and its clock.
    uint64_t IdleMicroframes(unsigned index);
    uint64_t Microframe(unsigned index);
    // Bytes the camera's sensor lost because its FIFO was full.
    uint64_t DroppedBytes(unsigned index);
    // The microframes in which the camera's last frame started and ended.
    struct FrameSpan {
        uint64_t start;
        uint64_t end;
    };
    FrameSpan FrameMicroframes(unsigned index);

    // Removes the cameras and unloads the driver; what the verifier saw, empty when clean.
    std::string Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Gives back what the platform keeps to catch late use of freed requests; once no rig or null device is left.
void ReleasePlatform();

// The platform's round trip through a driver that completes every request at once.
class NullDevice {
public:
    NullDevice();
    NullDevice(const NullDevice&) = delete;
    NullDevice& operator=(const NullDevice&) = delete;
    ~NullDevice();

    bool Ok() const;
    // One request with no buffers, completed with success.
    bool RoundTrip();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One timed run: how much moved, in what wall and CPU time, and the status of the last request.
struct Run {
    uint64_t bytes = 0;
    uint64_t requests = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    int32_t status = 0;

    double Rate() const { return seconds > 0 ? double(bytes) / seconds : 0; }
    double CpuPerMegabyte() const { return bytes ? cpuSeconds / (double(bytes) / 1e6) : 0; }
    void Add(const Run& more) {
        bytes += more.bytes;
        requests += more.requests;
        seconds += more.seconds;
        cpuSeconds += more.cpuSeconds;
        status = more.status;
    }
};

// memcpy of the same bytes between two buffers of its own, timed right after each read: memory bandwidth
// drifts on a shared machine, and a copy beside every read sees the cache and memory state the read saw.
class CopyBeside {
public:
    explicit CopyBeside(size_t bytes);  // copies once, which faults the pages in

    void Copy();
    double Rate() const { return seconds_ > 0 ? bytes_ / seconds_ : 0; }

private:
    std::vector<uint8_t> from_, to_;
    double seconds_ = 0, bytes_ = 0;
};

// Nanoseconds per request: the driver's no-operation code, and the null device's round trip.
double NoOperationNanoseconds(Device& device, unsigned count);
double NullRoundTripNanoseconds(NullDevice& device, unsigned count);

// Reads of a whole frame into buffer (a transfer buffer of the transport's memory): the split read, or one
// pipe transfer of the image pipe. Stops at the first failure.
Run SplitReads(Device& device, std::span<uint8_t> buffer, unsigned count);
Run SingleReads(Device& device, std::span<uint8_t> buffer, unsigned count);

// Isochronous packets of a 1 ms frame at interval 1, and the most one URB carries.
inline constexpr uint32_t kFramePackets = 8;
inline constexpr uint32_t kMostPacketsPerUrb = 1024;

// Isochronous IN of 1024-byte packets, 16 URBs of packetsPerUrb each kept queued: one-shot transfers of
// packets packets each (a multiple of 16 URBs' worth), straight into buffer (a transfer buffer of
// IsoOneShotBytes(packets)).
size_t IsoOneShotBytes(uint32_t packets);
Run IsoOneShot(Device& device, std::span<uint8_t> buffer, uint32_t packets, uint32_t packetsPerUrb, unsigned count);

// A stream of the isochronous IN pipe, a frame's packets per URB, read for streamSeconds of the bus's time: packets that came, and
// those missing from the numbered sequence (dropped in the driver's rings or on the wire).
struct StreamRun {
    Run run;
    uint64_t packets = 0;
    uint64_t dropped = 0;
    uint64_t errors = 0;
    double streamSeconds = 0;  // by the bus's clock
};
StreamRun IsoStream(Rig& rig, unsigned camera, double streamSeconds);

// Every camera of the rig reads frames by the split read for seconds at once, each from its own thread:
// the aggregate, with the pool, IRP and MDL allocations per request.
struct ScaleRun {
    Run run;
    double allocationsPerRequest = 0;
    double noOperationNanoseconds = 0;  // per request, every camera's thread sending them at once
};
ScaleRun ScaledSplitReads(Rig& rig, double seconds);

// One frame from a camera whose sensor fills a FIFO: by the split read (every chunk queued), or as a
// generic driver would, one pipe transfer of readBytes after another. What the FIFO lost, and the link's
// microframes from the frame's start command to its last packet, with those of them that moved no data.
enum class ReadStyle { Split, OneAtATime };
struct FifoRun {
    uint64_t frameBytes = 0;
    uint64_t received = 0;
    uint64_t dropped = 0;
    uint64_t idleMicroframes = 0;
    uint64_t microframes = 0;
    int32_t status = 0;
};
FifoRun FifoFrame(Rig& rig, ReadStyle style, uint32_t readBytes);

}  // namespace lumora::measure
