// The driver's figures as Google Benchmark runs: each sets `ratio` (the figure over its limit, measured in
// the same run) with the figure and the limit beside it; bench/report.py turns the JSON into the table
// and the plots. --brief (before the benchmark flags) shortens every run, for a smoke test.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"

namespace {

using namespace lumora;
using namespace lumora::measure;

bool brief = false;
bool failed = false;  // some benchmark could not run: the program fails

void Fail(benchmark::State& state, const char* why) {
    failed = true;
    state.SkipWithError(why);
}

constexpr uint32_t kMiB = 1u << 20;
// The image pipe takes at most 4 MiB - 1 in one transfer: the "4 MiB" single read is a frame of 4 MiB
// less one packet.
constexpr uint32_t kLargestSingleRead = 4 * kMiB - 512;

// The limit is measured right after the figure (memcpy), so both see the same load on the machine.
void Figures(benchmark::State& state, double figure, double limit, const char* unit) {
    state.counters["figure"] = figure;
    state.counters["limit"] = limit;
    state.counters["ratio"] = limit > 0 ? figure / limit : 0;
    state.SetLabel(unit);
}

void CpuPerMegabyte(benchmark::State& state, const Run& run) {
    state.counters["cpu_ms_per_MB"] = run.CpuPerMegabyte() * 1e3;
}

// Takes the rig down; a verifier objection fails the benchmark.
void Finish(benchmark::State& state, Rig& rig) {
    if (const std::string problems = rig.Stop(); !problems.empty()) Fail(state, problems.c_str());
}

bool Up(benchmark::State& state, Rig& rig) {
    if (rig.Failure().empty()) return true;
    Fail(state, rig.Failure().c_str());
    return false;
}

// ---- request overhead: the no-operation code against the null device's round trip

void RequestOverhead(benchmark::State& state) {
    const unsigned count = brief ? 2000 : 50000;
    Rig rig({});
    if (!Up(state, rig)) return;
    NullDevice null;
    if (!null.Ok()) return Fail(state, "the null device did not open");
    // Rounds of each in turn, the best round of each: what the machine's other load leaves alone.
    double driver = 0, platform = 0;
    for (auto _ : state) {
        const double nullRound = NullRoundTripNanoseconds(null, count);
        const double driverRound = NoOperationNanoseconds(rig.Camera(0), count);
        platform = platform == 0 ? nullRound : std::min(platform, nullRound);
        driver = driver == 0 ? driverRound : std::min(driver, driverRound);
        state.SetIterationTime(driverRound * count * 1e-9);
    }
    Figures(state, driver, platform, "ns per request, against the null device's round trip");
    Finish(state, rig);
}

// ---- the image path

template <bool Split>
void ImageRead(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    const uint32_t bytes = uint32_t(state.range(1));
    Rig rig({.paced = paced, .frameBytes = bytes});
    if (!Up(state, rig)) return;
    Run total;
    std::optional<CopyBeside> copy;
    if (!paced) copy.emplace(bytes);
    {
        TransferBuffer buffer(rig.TransportOf(0), bytes);  // gone before the rig's transports
        if (buffer.Empty()) return Fail(state, "no transfer buffer");
        // The first read faults the buffer's pages in; an application reads into the same buffer again.
        (void)(Split ? SplitReads(rig.Camera(0), buffer.Bytes(), 1) : SingleReads(rig.Camera(0), buffer.Bytes(), 1));
        for (auto _ : state) {
            const Run run =
                Split ? SplitReads(rig.Camera(0), buffer.Bytes(), 1) : SingleReads(rig.Camera(0), buffer.Bytes(), 1);
            if (run.status < 0 || run.bytes != bytes) return Fail(state, "the read failed or came short");
            state.SetIterationTime(run.seconds);
            total.Add(run);
            if (copy) copy->Copy();
        }
    }
    state.SetBytesProcessed(int64_t(total.bytes));
    if (paced)
        Figures(state, total.Rate() / 1e6, kBulkLinkRate / 1e6, "MB/s, against 53.248 MB/s of high-speed bulk");
    else
        Figures(state, total.Rate() / 1e6, copy->Rate() / 1e6, "MB/s, against memcpy of the same bytes beside each read");
    CpuPerMegabyte(state, total);
    Finish(state, rig);
}


// ---- the isochronous path

// Paced, a frame's packets per URB as a stream would; unpaced, the peak: the most packets per URB.
void IsoOneShotRead(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    const uint32_t perUrb = paced ? kFramePackets : kMostPacketsPerUrb;
    // A second of the pipe when paced (8000 packets rounded up to 16 URBs' worth).
    const uint32_t urbs = paced ? (brief ? 2 : 63) : (brief ? 1 : 4);
    const uint32_t packets = urbs * 16 * perUrb;
    Rig rig({.paced = paced});
    if (!Up(state, rig)) return;
    Run total;
    {
        TransferBuffer buffer(rig.TransportOf(0), IsoOneShotBytes(packets));  // gone before the rig's transports
        if (buffer.Empty()) return Fail(state, "no transfer buffer");
        (void)IsoOneShot(rig.Camera(0), buffer.Bytes(), packets, perUrb, 1);  // faults the buffer's pages in
        for (auto _ : state) {
            const Run run = IsoOneShot(rig.Camera(0), buffer.Bytes(), packets, perUrb, 1);
            if (run.status < 0) return Fail(state, "the isochronous transfer failed");
            state.SetIterationTime(run.seconds);
            total.bytes += run.bytes;
            total.seconds += run.seconds;
            total.cpuSeconds += run.cpuSeconds;
        }
    }
    state.SetBytesProcessed(int64_t(total.bytes));
    if (paced)
        Figures(state, total.Rate() / 1e6, kIsoPipeRate / 1e6, "MB/s, against the pipe's 8.192 MB/s");
    else
        Figures(state, total.Rate() / 1e6, MemcpyRate(size_t{packets} * 1024) / 1e6, "MB/s, against memcpy of the same bytes");
    CpuPerMegabyte(state, total);
    Finish(state, rig);
}

void IsoStreamRead(benchmark::State& state) {
    const double streamSeconds = brief ? 0.5 : 60;
    Rig rig({.paced = true});
    if (!Up(state, rig)) return;
    StreamRun stream;
    for (auto _ : state) {
        stream = IsoStream(rig, 0, streamSeconds);
        if (stream.run.requests == 0) return Fail(state, "the stream did not start");
        state.SetIterationTime(stream.run.seconds);
    }
    Figures(state, double(stream.run.bytes) / stream.streamSeconds / 1e6, kIsoPipeRate / 1e6,
            "MB/s over the stream's time, against the pipe's 8.192 MB/s");
    state.counters["stream_seconds"] = stream.streamSeconds;
    state.counters["packets"] = double(stream.packets);
    state.counters["dropped"] = double(stream.dropped);
    state.counters["errors"] = double(stream.errors);
    CpuPerMegabyte(state, stream.run);
    Finish(state, rig);
}

// ---- scale: cameras on buses of their own, all reading at once

void Scale(benchmark::State& state) {
    const unsigned cameras = unsigned(state.range(0));
    const uint32_t frame = brief ? kMiB : 16 * kMiB;  // out of the caches already for one camera, as for 32
    Rig rig({.cameras = cameras, .frameBytes = frame});
    if (!Up(state, rig)) return;
    ScaleRun scale;
    for (auto _ : state) {
        scale = ScaledSplitReads(rig, brief ? 0.3 : 3);
        if (scale.run.status < 0) return Fail(state, "a read failed or came short");
        state.SetIterationTime(scale.run.seconds);
    }
    state.SetBytesProcessed(int64_t(scale.run.bytes));
    // Every camera's frame together, copied by as many threads as the cameras keep busy: the working set
    // the caches see and the cores that share the memory.
    const MemcpyRun memcpy = Memcpy(size_t{frame} * cameras, std::min(cameras, std::thread::hardware_concurrency()));
    Figures(state, scale.run.Rate() / 1e6, memcpy.rate / 1e6,
            "MB/s of every camera together, against memcpy of every camera's frame on as many cores");
    CpuPerMegabyte(state, scale.run);
    state.counters["memcpy_cpu_ms_per_MB"] = memcpy.cpuPerMegabyte * 1e3;
    state.counters["allocations_per_request"] = scale.allocationsPerRequest;
    state.counters["noop_cpu_ns"] = scale.noOperationNanoseconds;
    Finish(state, rig);
}

// ---- the sensor FIFO: a frame read while the sensor fills a small FIFO, by either read style

template <ReadStyle Style>
void Fifo(benchmark::State& state) {
    const double rate = double(state.range(0)) / 1000;  // of the link
    constexpr uint32_t frame = 640 * 480;
    Rig rig({.paced = true, .frameBytes = frame, .sensorRate = uint32_t(rate * kBulkLinkRate), .fifoBytes = kSmallFifo});
    if (!Up(state, rig)) return;
    FifoRun total;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const FifoRun run = FifoFrame(rig, Style, kOneAtATimeReadBytes);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run.status < 0) {
            const std::string why = "the frame's read failed: status " + std::to_string(uint32_t(run.status));
            return Fail(state, why.c_str());
        }
        state.SetIterationTime(seconds);
        total.frameBytes += run.frameBytes;
        total.received += run.received;
        total.dropped += run.dropped;
        total.idleMicroframes += run.idleMicroframes;
        total.microframes += run.microframes;
    }
    // The figure is what reached the host; the limit, what the sensor produced.
    Figures(state, double(total.received), double(total.frameBytes), "bytes received of the sensor's frames");
    state.counters["sensor_rate"] = rate;
    state.counters["lost_bytes"] = double(total.dropped);
    state.counters["lost_fraction"] = total.frameBytes ? double(total.dropped) / double(total.frameBytes) : 0;
    state.counters["idle_microframes"] = double(total.idleMicroframes);
    state.counters["microframes"] = double(total.microframes);
    Finish(state, rig);
}

// Every benchmark, with the sizes and repetitions of a full run or of a brief one.
void Register() {
    const auto timed = [](const char* name, auto function, int iterations) {
        return benchmark::RegisterBenchmark(name, function)->UseManualTime()->Iterations(brief ? 1 : iterations);
    };
    timed("RequestOverhead", RequestOverhead, 5);
    // Unpaced reads take milliseconds: more of them even out the machine's noise.
    for (int64_t paced : {0, 1}) {
        const int reads = paced ? 4 : 32;
        for (int64_t mib : {1, 4, 16, 64})
            if (!brief || mib <= 4) timed("SplitRead", ImageRead<true>, reads)->Args({paced, mib * kMiB})->ArgNames({"paced", "bytes"});
        for (int64_t bytes : {int64_t(kMiB), int64_t(kLargestSingleRead)})
            if (!brief || bytes <= kMiB) timed("SingleRead", ImageRead<false>, reads)->Args({paced, bytes})->ArgNames({"paced", "bytes"});
    }
    timed("IsoOneShot", IsoOneShotRead, 3)->ArgName("paced")->Arg(0)->Arg(1);
    timed("IsoStream/paced", IsoStreamRead, 1);
    for (int64_t cameras : {1, 2, 4, 8, 16, 32})
        if (!brief || cameras <= 4) timed("Scale", Scale, 1)->ArgName("cameras")->Arg(cameras);
    for (int64_t permille : {500, 700, 800, 900, 950, 990}) {
        if (brief && permille != 950) continue;
        timed("Fifo/split", Fifo<ReadStyle::Split>, 10)->ArgName("rate_permille")->Arg(permille);
        timed("Fifo/one_at_a_time", Fifo<ReadStyle::OneAtATime>, 10)->ArgName("rate_permille")->Arg(permille);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --brief is ours: the benchmark library would refuse it.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--brief") == 0)
            brief = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    const Machine machine = ThisMachine();
    benchmark::AddCustomContext("cpu", machine.cpu);
    benchmark::AddCustomContext("cores", std::to_string(machine.cores));
    benchmark::AddCustomContext("load_at_start", std::to_string(machine.load));
    benchmark::AddCustomContext("brief", brief ? "yes" : "no");
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReleasePlatform();
    return failed ? 1 : 0;
}
