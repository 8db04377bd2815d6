// lumora bench: the measurements of ./run bench, each briefly, as a table of figures against their limits
// (memcpy, the link) measured in the same run, or as one JSON object. Simulated cameras only.
#include <cstdio>
#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "tools/lumora/commands.h"
#include "tools/lumora/json.h"

namespace lumora::tool {
namespace {

using namespace lumora::measure;

// One mebibyte (1,048,576 bytes). Every size here is a whole multiple of it, so size / kMiB in
// names and keys is exact.
constexpr uint32_t kMiB = 1u << 20;

// One table line and three JSON fields: RunBench writes key, key + "_limit" and key + "_ratio".
// The keys built in Measure differ from row to row, so these fields do not collide.
struct Row {
    std::string key;    // the JSON field's name
    std::string name;   // what a person reads
    // value and limit share a unit, so value / limit is the ratio. A limit of 0 would make that
    // ratio infinite or NaN.
    double value;
    double limit;
    std::string limitName;
    std::string note;   // a target, or what else the run saw
};

// Numbers from 100 up print whole and smaller ones get three significant digits. For example,
// 1234.6 prints as 1235, 53.248 as 53.2 and 0.0004 as 0.0004.
std::string Figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.3g", value);
    return text;
}

// Gathers rows and remembers only the first failure. After a failure, On runs nothing more, so the
// report holds just the rows measured before it.
class Bench {
public:
    explicit Bench(std::ostream& err) : err_(err) {}

    std::vector<Row> rows;
    std::string failure;  // the first measurement that could not run

    // Runs a measurement on a rig of its own; a rig that does not come up, or that the verifier objects
    // to, fails the command.
    void On(const RigOptions& options, const char* what, const std::function<void(Rig&)>& measure) {
        // Once anything has failed, later measurements are skipped without even a progress line.
        if (!failure.empty()) return;
        err_ << "measuring " << what << "...\n";
        // Each measurement gets a fresh rig, so one run's state cannot carry into the next.
        Rig rig(options);
        if (!rig.Failure().empty()) {
            failure = std::string(what) + ": " + rig.Failure();
            return;
        }
        // measure may call Fail itself, and the rig is still stopped below either way.
        measure(rig);
        // Stop's problems are recorded only when nothing failed earlier, including a Fail from
        // inside measure, so the first cause is the one reported.
        if (const std::string problems = rig.Stop(); !problems.empty() && failure.empty())
            failure = std::string(what) + ": " + problems;
    }

    void Fail(const std::string& what) {
        if (failure.empty()) failure = what;
    }

private:
    std::ostream& err_;
};

// Runs in a fixed order: request overhead, four reads, the isochronous stream, scaled split reads,
// then the two FIFO runs. Rows appear in that order up to the first failure.
void Measure(Bench& bench, const Machine& machine, unsigned cameras) {
    bench.On({}, "the request overhead", [&](Rig& rig) {
        NullDevice null;
        if (!null.Ok()) return bench.Fail("the null device did not open");
        const double platform = NullRoundTripNanoseconds(null, 20000);
        const double driver = NoOperationNanoseconds(rig.Camera(0), 20000);
        // A zero from either helper is treated as a failed request, not as one that took no time.
        if (platform == 0 || driver == 0) return bench.Fail("a no-operation request failed");
        // The limit here is the null device's round trip, so the ratio is how many platform round
        // trips one driver no-operation costs.
        bench.rows.push_back({"noop_ns", "no-operation request, ns", driver, platform, "null device", "target <= 2"});
    });
    // There are four combinations. Unpaced runs move 16 MiB per read and paced runs 4 MiB. A split
    // read takes that whole amount in one request, while a single read takes 1 MiB.
    for (bool paced : {false, true}) {
        const uint32_t bytes = paced ? 4 * kMiB : 16 * kMiB;
        for (bool split : {true, false}) {
            // For example, split unpaced gives a 16 MiB size and single paced gives 1 MiB. The
            // same size is also the rig's frame size.
            const uint32_t size = split ? bytes : kMiB;
            const std::string what = std::string(split ? "split" : "single") + " read " + std::to_string(size / kMiB) +
                                     " MiB, " + (paced ? "paced" : "unpaced");
            bench.On({.paced = paced, .frameBytes = size}, what.c_str(), [&](Rig& rig) {
                TransferBuffer buffer(rig.TransportOf(0), size);
                if (buffer.Empty()) return bench.Fail(what + ": no transfer buffer");
                const auto read = split ? SplitReads : SingleReads;
                (void)read(rig.Camera(0), buffer.Bytes(), 1);  // faults the buffer in
                std::optional<CopyBeside> copy;
                // Unpaced runs copy the same number of bytes after each read. That copy rate is
                // the limit, so the ratio compares reading against memcpy.
                if (!paced) copy.emplace(size);
                Run run;
                // Two reads when paced and eight when unpaced. The loop stops at the first
                // negative status.
                for (unsigned i = 0; i < (paced ? 2 : 8) && run.status >= 0; ++i) {
                    run.Add(read(rig.Camera(0), buffer.Bytes(), 1));
                    if (copy) copy->Copy();
                }
                // Each request must have moved exactly size bytes. With 8 requests of 16 MiB,
                // run.bytes must be 134,217,728.
                if (run.status < 0 || run.bytes != uint64_t{size} * run.requests) return bench.Fail(what + ": a read failed");
                const std::string key = std::string(split ? "split" : "single") + "_" + std::to_string(size / kMiB) +
                                        "mib_" + (paced ? "paced" : "unpaced");
                // copy holds a value exactly when the run is unpaced, so Rate is read only when it
                // exists.
                const double limit = paced ? kBulkLinkRate : copy->Rate();
                // CpuPerMegabyte is scaled by 1e3 to match the ms/MB label.
                std::string note = "CPU " + Figure(run.CpuPerMegabyte() * 1e3) + " ms/MB";
                if (split) note += paced ? "; target >= 0.97" : "; target >= 0.7";
                // Rates are divided by 1e6, so the table shows decimal MB/s next to sizes given in
                // MiB.
                bench.rows.push_back({key, what + ", MB/s", run.Rate() / 1e6, limit / 1e6,
                                      paced ? "53.248 MB/s" : "memcpy", note});
            });
        }
    }
    bench.On({.paced = true}, "the isochronous stream", [&](Rig& rig) {
        const StreamRun stream = IsoStream(rig, 0, 2);
        // With no requests or no stream time there is nothing to divide by, so this counts as a
        // failure.
        if (stream.run.requests == 0 || stream.streamSeconds <= 0) return bench.Fail("the isochronous stream did not run");
        bench.rows.push_back({"iso_stream_paced", "isochronous stream, paced, MB/s",
                              double(stream.run.bytes) / stream.streamSeconds / 1e6, kIsoPipeRate / 1e6, "8.192 MB/s",
                              std::to_string(stream.dropped) + " dropped over " + Figure(stream.streamSeconds) +
                                  " s; target: none dropped"});
    });
    // One camera is always measured, and any other count adds a second row. The default of 4 gives
    // scale_1 and scale_4, while --cameras 1 gives only scale_1.
    std::vector<unsigned> counts{1};
    if (cameras != 1) counts.push_back(cameras);
    for (unsigned count : counts) {
        const std::string what = "split reads on " + std::to_string(count) + " camera(s) at once";
        bench.On({.cameras = count, .frameBytes = 4 * kMiB}, what.c_str(), [&](Rig& rig) {
            const ScaleRun scale = ScaledSplitReads(rig, 1);
            if (scale.run.status < 0) return bench.Fail(what + ": a read failed");
            // The memcpy limit copies 4 MiB per camera and passes min(count, cores). For example,
            // 4 cameras on 2 cores copy 16 MiB with 2.
            const unsigned cores = std::min(count, machine.cores);
            bench.rows.push_back({"scale_" + std::to_string(count), what + ", MB/s", scale.run.Rate() / 1e6,
                                  Memcpy(size_t{4 * kMiB} * count, cores).rate / 1e6, "memcpy",
                                  "CPU " + Figure(scale.run.CpuPerMegabyte() * 1e3) + " ms/MB, " +
                                      Figure(scale.allocationsPerRequest) + " allocations/request"});
        });
    }
    for (ReadStyle style : {ReadStyle::Split, ReadStyle::OneAtATime}) {
        const bool split = style == ReadStyle::Split;
        const std::string what = std::string("sensor FIFO at 0.95 of the link, ") + (split ? "split read" : "one read at a time");
        // The sensor fills the small FIFO at 95% of the bulk link rate, so any idle time on the
        // link can lose bytes. The cast to uint32_t drops the fraction.
        RigOptions options{.paced = true, .sensorRate = uint32_t(0.95 * kBulkLinkRate), .fifoBytes = kSmallFifo};
        bench.On(options, what.c_str(), [&](Rig& rig) {
            const FifoRun fifo = FifoFrame(rig, style, kOneAtATimeReadBytes);
            if (fifo.status < 0) return bench.Fail(what + ": the frame's read failed");
            // The value is bytes received and the limit is the frame's bytes, so a ratio of 1
            // means nothing was lost.
            bench.rows.push_back({split ? "fifo_split" : "fifo_one_at_a_time", what + ": bytes received",
                                  double(fifo.received), double(fifo.frameBytes), "frame",
                                  "lost " + std::to_string(fifo.dropped) + " B; idle " +
                                      std::to_string(fifo.idleMicroframes) + " of " + std::to_string(fifo.microframes) +
                                      " microframes" + (split ? "; target: nothing lost" : "")});
        });
    }
}

// The name column is as wide as the longest name, and at least the 6 letters of "figure". The
// value column is 10 wide and the limit column 24. A longer cell pushes its row out rather than
// being cut.
void PrintTable(const Machine& machine, const std::vector<Row>& rows, std::ostream& out) {
    out << "machine: " << machine.cpu << ", " << machine.cores << " cores, load " << Figure(machine.load) << ", "
        << machine.date << "\n";
    size_t nameWidth = 6;
    for (const Row& row : rows) nameWidth = std::max(nameWidth, row.name.size());
    // text is taken by value, and spaces are appended only when it is short. It is never
    // truncated.
    const auto pad = [](std::string text, size_t width) { return text.append(width > text.size() ? width - text.size() : 0, ' '); };
    out << pad("figure", nameWidth) << "  " << pad("value", 10) << "  " << pad("limit", 24) << "  ratio\n";
    for (const Row& row : rows) {
        out << pad(row.name, nameWidth) << "  " << pad(Figure(row.value), 10) << "  "
            << pad(Figure(row.limit) + " (" + row.limitName + ")", 24) << "  " << Decimal(row.value / row.limit, 3)
            << "  " << row.note << "\n";
    }
}

}  // namespace

// Every measurement runs before anything is written, so a failure still leaves the rows gathered
// up to it in the output.
int RunBench(const Options& options, std::ostream& out, std::ostream& err) {
    const Machine machine = ThisMachine();
    Bench bench(err);
    // Four cameras when --cameras was not given.
    Measure(bench, machine, options.cameras.value_or(4));
    // Called once, after the last rig has stopped.
    ReleasePlatform();
    if (options.json) {
        JsonObject json;
        json.String("cpu", machine.cpu).Count("cores", machine.cores).Number("load", machine.load);
        json.String("date", machine.date);
        for (const Row& row : bench.rows) {
            json.Number(row.key, row.value).Number(row.key + "_limit", row.limit);
            json.Number(row.key + "_ratio", row.value / row.limit);
        }
        if (!bench.failure.empty()) json.String("failure", bench.failure);
        out << json.Text() << "\n";
        // With JSON, out holds only the object, and the human-readable table goes to err.
        PrintTable(machine, bench.rows, err);
    } else {
        PrintTable(machine, bench.rows, out);
    }
    // Rows are printed even when a measurement failed. The message on err and the exit status
    // report the failure.
    if (!bench.failure.empty()) {
        err << "lumora: " << bench.failure << "\n";
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace lumora::tool
