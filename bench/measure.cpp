// The rig, the null device and the measuring routines. Every transfer buffer comes from the transport's
// memory, so the driver reaches it without a copy, as an application that allocates it that way would.
#include "bench/measure.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "client/names.h"
#include "client/platform_transport.h"
#include "client/simulation.h"
#include "platform/camera/camera.h"
#include "platform/kernel/wdm.h"
#include "platform/pnp/pnp.h"
#include "platform/verifier/verifier.h"
#include "tools/lumora/packet_tally.h"

namespace lumora::measure {

NTSTATUS NullDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
extern const char kNullDevicePath[];

namespace {

using Clock = std::chrono::steady_clock;

// Wall seconds from start to now on the steady clock, so changes to the system time don't move the
// figures.
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// 1024 bytes in each of the 8000 microframes a second gives the 8.192 MB/s of kIsoPipeRate.
constexpr uint32_t kIsoPacketSize = 1024;
// URBs kept queued on the isochronous pipe; IsoOneShot callers ask for a multiple of 16 URBs'
// worth of packets.
constexpr uint32_t kIsoUrbs = 16;
// Packets in the ring that IsoStreamReader reads the running stream from.
constexpr uint32_t kIsoRingPackets = 2048;
constexpr uint32_t kIsoPipeIndex = 3;
constexpr uint32_t kImagePipe = 2;

// In the alternate setting of command and image pipes only, the image pipe's reads send no trigger.
constexpr uint8_t kCommandAndImageAlternate = 1;
// Pipe numbers within that alternate setting; kImagePipe is used in setting 0, the one
// SelectAlternate(device, 0) goes back to.
constexpr uint32_t kCommandPipe = 0;
constexpr uint32_t kUntriggeredImagePipe = 1;

// Collects a measurement's time: wall and process CPU from construction.
struct Stopwatch {
    // Both fields are set when the watch is made, so making it starts the measurement; wall is
    // declared first, so it is read first.
    Clock::time_point wall = Clock::now();
    double cpu = ProcessCpuSeconds();

    // Fills only the times, measured from construction; the caller's bytes, requests and status
    // stay as they are.
    void Stop(Run& run) const {
        run.seconds = Since(wall);
        run.cpuSeconds = ProcessCpuSeconds() - cpu;
    }
};

}  // namespace

// The CPU is the first "model name" line of /proc/cpuinfo after its ": "; without one it is
// uname's machine field. hardware_concurrency may give 0, and load stays 0 when getloadavg fails.
Machine ThisMachine() {
    Machine machine{};
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            machine.cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    if (machine.cpu.empty()) {
        utsname name{};
        uname(&name);
        machine.cpu = name.machine;
    }
    machine.cores = std::thread::hardware_concurrency();
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) machine.load = load[0];
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    machine.date = date;
    return machine;
}

// CLOCK_PROCESS_CPUTIME_ID sums every thread of the process, the bus's threads included.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double MemcpyRate(size_t bytes) { return Memcpy(bytes, 1).rate; }

// The buffers are filled at construction, and the one Copy touches their pages; the counters are
// then cleared so that warm-up is not in Rate().
CopyBeside::CopyBeside(size_t bytes) : from_(bytes, 0x5A), to_(bytes, 0) {
    Copy();
    seconds_ = bytes_ = 0;
}

void CopyBeside::Copy() {
    const auto start = Clock::now();
    std::memcpy(to_.data(), from_.data(), from_.size());
    // The empty asm takes the destination pointer and clobbers memory, so the compiler cannot drop
    // the memcpy as a store nobody reads.
    asm volatile("" : : "r"(to_.data()) : "memory");
    seconds_ += Since(start);
    bytes_ += double(from_.size());
}

// Threads is raised to at least 1 and each copies bytes / threads, so the remainder of the
// division is not copied and not counted. The number of copies is at least 4, or 256 MiB over the
// bytes: 16 MiB gives 16 copies, 1 GiB gives 4.
MemcpyRun Memcpy(size_t bytes, unsigned threads) {
    threads = std::max(1u, threads);
    const size_t share = bytes / threads;
    std::vector<std::vector<uint8_t>> from(threads, std::vector<uint8_t>(share, 0x5A));
    std::vector<std::vector<uint8_t>> to(threads, std::vector<uint8_t>(share, 0));
    // Copies for some tens of milliseconds, at least four, every thread its share at once: their mean,
    // as the reads are measured. The first copy puts the buffers in memory and in the caches' state of a loop.
    const unsigned copies = std::max<unsigned>(4, unsigned((256u << 20) / std::max<size_t>(bytes, 1)));
    const auto copy = [&](unsigned t, unsigned times) {
        for (unsigned i = 0; i < times; ++i) {
            std::memcpy(to[t].data(), from[t].data(), share);
            asm volatile("" : : "r"(to[t].data()) : "memory");
        }
    };
    // The warm-up copy runs on the calling thread, before the clocks start.
    for (unsigned t = 0; t < threads; ++t) copy(t, 1);
    const double cpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    // The timed span includes starting and joining the workers.
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(copy, t, copies);
    for (std::thread& worker : workers) worker.join();
    const double seconds = Since(start);
    MemcpyRun run;
    const double moved = double(share) * threads * copies;
    run.rate = seconds > 0 ? moved / seconds : 0;
    run.cpuPerMegabyte = (ProcessCpuSeconds() - cpu) / (moved / 1e6);
    return run;
}

// ---------------------------------------------------------------- the rig

struct Rig::State {
    // Devices are declared after transports, so they are destroyed first; each Device is built on
    // a transport it refers to.
    Simulation simulation;
    std::vector<std::unique_ptr<PlatformTransport>> transports;
    std::vector<std::unique_ptr<Device>> devices;
    uint32_t frameBytes = 0;
    std::string failure;
};

// The camera model is set to a frame of one row of frameBytes. On a failure the constructor
// returns with failure set, keeping any cameras opened before it, so Cameras() counts only those.
Rig::Rig(const RigOptions& options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.frameBytes = options.frameBytes;
    const int32_t started = s.simulation.Start(options.cameras, options.paced, [&](camera::Model& model) {
        model.frameWidth = options.frameBytes;
        model.frameHeight = 1;
        model.sensorRate = options.sensorRate;
        model.sensorFifoBytes = options.fifoBytes;
    });
    if (started < 0) {
        s.failure = s.simulation.StartFailure();
        return;
    }
    for (unsigned i = 0; i < options.cameras; ++i) {
        auto transport = std::make_unique<PlatformTransport>();
        if (!transport->Open(DevicePath(i)).Succeeded()) {
            s.failure = "camera " + std::to_string(i) + " did not open";
            return;
        }
        // The Device is built on the transport before the unique_ptr moves into the vector; the
        // object does not move, so the reference stays good.
        s.devices.push_back(std::make_unique<Device>(*transport));
        s.transports.push_back(std::move(transport));
    }
}

// The destructor throws the verdict away; benchmarks call Stop through Finish to see it.
Rig::~Rig() { Stop(); }

const std::string& Rig::Failure() const { return state_->failure; }

unsigned Rig::Cameras() const { return unsigned(state_->devices.size()); }

uint32_t Rig::FrameBytes() const { return state_->frameBytes; }

// at() throws std::out_of_range for an index past the opened cameras.
Device& Rig::Camera(unsigned index) { return *state_->devices.at(index); }

Transport& Rig::TransportOf(unsigned index) { return *state_->transports.at(index); }

uint64_t Rig::IdleMicroframes(unsigned index) { return state_->simulation.Link(index).idle; }

uint64_t Rig::Microframe(unsigned index) { return state_->simulation.Link(index).microframes; }

uint64_t Rig::DroppedBytes(unsigned index) {
    uint64_t lost = 0;
    state_->simulation.WithCamera(index, [&](camera::Camera& c) { lost = c.fifoLostBytes; });
    return lost;
}

Rig::FrameSpan Rig::FrameMicroframes(unsigned index) {
    FrameSpan span{};
    state_->simulation.WithCamera(index, [&](camera::Camera& c) {
        // Divides the camera's times by 125000 per microframe (125 us in nanoseconds): 1000000
        // becomes microframe 8.
        span = {c.frameStartTime / 125000, c.frameEndTime / 125000};
    });
    return span;
}

// Handles and devices go before the simulation stops, and the verifier's verdict is taken last.
// The text starts "verifier: " with the first violation, and a note is appended when allocations
// are left; it is empty when neither is found.
std::string Rig::Stop() {
    State& s = *state_;
    if (s.simulation.CameraCount() == 0) return {};
    s.devices.clear();
    s.transports.clear();
    s.simulation.Stop();
    const VerifierVerdict verdict = s.simulation.Verdict();
    std::string problems;
    if (verdict.violations != 0) problems = "verifier: " + verdict.firstViolation;
    if (!verdict.stillAllocated.empty()) problems += " (allocations left behind)";
    return problems;
}

void ReleasePlatform() { pnp::ResetForTest(); }

// ---------------------------------------------------------------- the null device

struct NullDevice::State {
    PDRIVER_OBJECT driver = nullptr;
    PlatformTransport transport;
    bool open = false;
};

// On a failed load, driver stays null, so Ok() is false and the destructor does not unload.
NullDevice::NullDevice() : state_(std::make_unique<State>()) {
    if (!NT_SUCCESS(pnp::LoadDriver(NullDriverEntry, u"lumora-null", &state_->driver))) {
        state_->driver = nullptr;
        return;
    }
    state_->open = state_->transport.Open(kNullDevicePath).Succeeded();
}

// The handle is closed before its driver is unloaded.
NullDevice::~NullDevice() {
    state_->transport.Close();
    if (state_->driver) pnp::UnloadDriver(state_->driver);
}

bool NullDevice::Ok() const { return state_->open; }

bool NullDevice::RoundTrip() { return state_->transport.Ioctl(IOCTL_LUMORA_NO_OPERATION, nullptr, 0, nullptr, 0).Succeeded(); }

// ---------------------------------------------------------------- the figures

double NoOperationNanoseconds(Device& device, unsigned count) {
    // Mean wall nanoseconds per request: 50000 requests in 0.1 s give 2000. A failed request makes
    // it return 0.
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i)
        if (!device.NoOperation().Succeeded()) return 0;
    return Since(start) * 1e9 / count;
}

double NullRoundTripNanoseconds(NullDevice& device, unsigned count) {
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i)
        if (!device.RoundTrip()) return 0;
    return Since(start) * 1e9 / count;
}

namespace {

template <typename Read>
Run Reads(std::span<uint8_t> buffer, unsigned count, Read read) {
    Run run;
    Stopwatch watch;
    for (unsigned i = 0; i < count; ++i) {
        const Result result = read(buffer);
        ++run.requests;
        run.status = result.status;
        run.bytes += result.bytes;
        if (!result.Succeeded() || result.bytes != buffer.size()) break;
    }
    watch.Stop(run);
    return run;
}

}  // namespace

Run SplitReads(Device& device, std::span<uint8_t> buffer, unsigned count) {
    return Reads(buffer, count, [&](std::span<uint8_t> b) { return device.SplitTransferRead(kImagePipe, b); });
}

Run SingleReads(Device& device, std::span<uint8_t> buffer, unsigned count) {
    return Reads(buffer, count, [&](std::span<uint8_t> b) { return device.PipeTransferRead(kImagePipe, b); });
}

// Each packet takes its 1024-byte payload and a packet record in the buffer.
size_t IsoOneShotBytes(uint32_t packets) { return size_t{packets} * (kIsoPacketSize + LUMORA_ISO_PACKET_RECORD_SIZE); }

// The bytes counted are the lengths in the packet records read back from the buffer, not the size
// asked for.
Run IsoOneShot(Device& device, std::span<uint8_t> buffer, uint32_t packets, uint32_t packetsPerUrb, unsigned count) {
    const IsoTransferParams params{kIsoPipeIndex, kIsoPacketSize, packets, packetsPerUrb, kIsoUrbs};
    Run run;
    Stopwatch watch;
    for (unsigned i = 0; i < count; ++i) {
        const Result result = device.IsoTransferRead(params, buffer);
        ++run.requests;
        run.status = result.status;
        if (!result.Succeeded()) break;
        for (const IsoPacket& packet : OneShotPackets(buffer, params).packets) run.bytes += packet.length;
    }
    watch.Stop(run);
    return run;
}

// The run ends by the bus's clock at 8000 microframes a second: 60 s is 480000 microframes past
// the first. After the stop request the loop keeps reading until a read fails, which drains what
// is left in the ring. An empty batch sleeps 2 ms rather than polling at once.
StreamRun IsoStream(Rig& rig, unsigned camera, double streamSeconds) {
    Device& device = rig.Camera(camera);
    StreamRun stream;
    const IsoTransferParams params{kIsoPipeIndex, kIsoPacketSize, kIsoRingPackets, kFramePackets, kIsoUrbs};
    IsoStreamReader reader(device, kIsoPacketSize, kIsoRingPackets);
    if (!reader.Ready()) return stream;
    const uint64_t firstMicroframe = rig.Microframe(camera);
    const uint64_t lastMicroframe = firstMicroframe + uint64_t(streamSeconds * 8000);
    tool::PacketTally tally;
    Stopwatch watch;
    Result result = device.IsoStreamStart(params);
    stream.run.status = result.status;
    if (!result.Succeeded()) return stream;
    bool stopped = false;
    for (;;) {
        if (!stopped && rig.Microframe(camera) >= lastMicroframe) {
            device.IsoStreamStop();
            stopped = true;
        }
        const IsoStreamReader::Batch batch = reader.Read();
        ++stream.run.requests;
        if (!batch.result.Succeeded()) break;  // the stream has ended
        for (const IsoPacket& packet : batch.packets.packets) tally.Take(packet, kIsoPacketSize, {});
        if (batch.packets.packets.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    watch.Stop(stream.run);
    // Stream time by the bus, including the draining after the stop.
    stream.streamSeconds = double(rig.Microframe(camera) - firstMicroframe) / 8000;
    stream.packets = tally.packets;
    // Packets never matched count as dropped; corrupted and out-of-order ones count as errors.
    stream.dropped = tally.dropped + tally.unmatched;
    stream.errors = tally.errors + tally.corrupted + tally.outOfOrder;
    stream.run.bytes = tally.bytes;
    return stream;
}

// One buffer per camera. A camera whose buffer is empty starts a thread that returns at once,
// makes no request and so sets the aggregate status to -1.
ScaleRun ScaledSplitReads(Rig& rig, double seconds) {
    const unsigned cameras = rig.Cameras();
    std::vector<std::unique_ptr<TransferBuffer>> buffers;
    for (unsigned i = 0; i < cameras; ++i)
        buffers.push_back(std::make_unique<TransferBuffer>(rig.TransportOf(i), rig.FrameBytes()));
    ScaleRun scale;
    // One read each first faults the buffers in: with many cameras the window holds only a few reads each.
    for (unsigned i = 0; i < cameras; ++i)
        if (!buffers[i]->Empty()) (void)SplitReads(rig.Camera(i), buffers[i]->Bytes(), 1);
    std::vector<Run> runs(cameras);
    // The verifier's sequence before and after the reads, divided by the requests, gives
    // allocations per request.
    const uint64_t allocationsBefore = verifier::Sequence();
    Stopwatch watch;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < cameras; ++i) {
        // Each thread writes only runs[i], and the runs are read only after every join, so they
        // need no lock.
        threads.emplace_back([&, i] {
            if (buffers[i]->Empty()) return;
            while (Clock::now() < deadline) {
                const Run one = SplitReads(rig.Camera(i), buffers[i]->Bytes(), 1);
                runs[i].bytes += one.bytes;
                runs[i].requests += one.requests;
                runs[i].status = one.status;
                if (one.status < 0 || one.bytes != buffers[i]->Bytes().size()) return;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    watch.Stop(scale.run);
    for (const Run& run : runs) {
        scale.run.bytes += run.bytes;
        scale.run.requests += run.requests;
        // Any camera that failed or made no request leaves the aggregate negative; the last such
        // camera in the list decides the value.
        if (run.status < 0 || run.requests == 0) scale.run.status = run.status < 0 ? run.status : -1;
    }
    if (scale.run.requests)
        scale.allocationsPerRequest = double(verifier::Sequence() - allocationsBefore) / double(scale.run.requests);

    // The no-operation code from every camera's thread at once: CPU time per request.
    constexpr unsigned kNoOperations = 2000;
    threads.clear();
    const double cpu = ProcessCpuSeconds();
    for (unsigned i = 0; i < cameras; ++i)
        threads.emplace_back([&, i] { NoOperationNanoseconds(rig.Camera(i), kNoOperations); });
    for (std::thread& t : threads) t.join();
    // Process CPU time, not wall time, over every camera's no-operations: 4 cameras at 2000 each
    // divide by 8000.
    scale.noOperationNanoseconds = (ProcessCpuSeconds() - cpu) * 1e9 / (double(kNoOperations) * cameras);
    return scale;
}

namespace {

// The camera's trigger command on the command pipe, as an application without the split read sends it.
Result SendTrigger(Device& device, uint8_t command) {
    // The command is the first byte and the other 63 are zero; the bytes are copied into transport
    // memory for the write.
    uint8_t packet[64] = {command};
    TransferBuffer buffer(device.GetTransport(), sizeof packet);
    if (buffer.Empty()) return Result{kStatusInsufficientResources, 0, 0};
    std::memcpy(buffer.Bytes().data(), packet, sizeof packet);
    return device.PipeTransferWrite(kCommandPipe, buffer.Bytes());
}

Result SelectAlternate(Device& device, uint8_t alternate) {
    const InterfaceSelectParams params{0, alternate};
    // The parameters go to the driver as their raw bytes.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&params);
    return device.Ioctl(IOCTL_LUMORA_SELECT_INTERFACE, {bytes, sizeof params}, 0).result;
}

}  // namespace

FifoRun FifoFrame(Rig& rig, ReadStyle style, uint32_t readBytes) {
    Device& device = rig.Camera(0);
    FifoRun fifo;
    fifo.frameBytes = rig.FrameBytes();
    // The split read needs the whole frame at once; one read at a time reuses one buffer of
    // readBytes.
    TransferBuffer buffer(device.GetTransport(), style == ReadStyle::Split ? rig.FrameBytes() : readBytes);
    if (buffer.Empty()) {
        fifo.status = kStatusInsufficientResources;
        return fifo;
    }
    if (style == ReadStyle::OneAtATime) {
        // Alternate setting 1 is selected before the frame and setting 0 again after it. The
        // second result replaces only a successful status.
        const Result selected = SelectAlternate(device, kCommandAndImageAlternate);
        if (!selected.Succeeded()) {
            fifo.status = selected.status;
            return fifo;
        }
    }
    // Counters taken before the frame, so only this frame's losses and microframes are counted.
    const uint64_t lostBefore = rig.DroppedBytes(0);
    const uint64_t idleBefore = rig.IdleMicroframes(0);
    const uint64_t microframeBefore = rig.Microframe(0);
    if (style == ReadStyle::Split) {
        const Result result = device.SplitTransferRead(kImagePipe, buffer.Bytes());
        fifo.status = result.status;
        fifo.received = result.bytes;
    } else {
        Result result = SendTrigger(device, camera::TriggerArm);
        if (result.Succeeded()) result = SendTrigger(device, camera::TriggerStart);
        // Read after read until the camera ends the frame with a short one.
        while (result.Succeeded()) {
            result = device.PipeTransferRead(kUntriggeredImagePipe, buffer.Bytes());
            fifo.received += result.bytes;
            // A read shorter than readBytes ends the frame, as does a failed read, whose status is
            // kept.
            if (result.bytes < readBytes) break;
        }
        fifo.status = result.status;
    }
    // Of the data the link carried meanwhile, all but the arm command's went in the frame's microframes.
    const Rig::FrameSpan frame = rig.FrameMicroframes(0);
    // Microframes that moved data since the start: 300 elapsed with 40 idle gives 260, and 259
    // once the arm command's is taken off. A frame spanning 280 microframes then counts 21 idle.
    const uint64_t data = (rig.Microframe(0) - microframeBefore) - (rig.IdleMicroframes(0) - idleBefore);
    // The span counts both ends, and is 0 if the end comes before the start.
    fifo.microframes = frame.end >= frame.start ? frame.end - frame.start + 1 : 0;
    const uint64_t inFrame = data > 0 ? data - 1 : 0;
    fifo.idleMicroframes = fifo.microframes > inFrame ? fifo.microframes - inFrame : 0;
    fifo.dropped = rig.DroppedBytes(0) - lostBefore;
    if (style == ReadStyle::OneAtATime) {
        const Result back = SelectAlternate(device, 0);
        if (fifo.status >= 0) fifo.status = back.status;
    }
    return fifo;
}

}  // namespace lumora::measure
