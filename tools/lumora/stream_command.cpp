// lumora stream: the isochronous pipe streamed into the driver's rings and drained, every packet's number
// checked, with a live line while it runs and a summary at the end.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/iso.h"
#include "client/names.h"
#include "tools/lumora/steps.h"

namespace lumora::tool {
namespace {

using Clock = StreamClock;

// Used as the deleter of the payload file's unique_ptr, so every early return in RunStream closes
// the file. A close here reports no error, which is why RunStream releases the pointer and closes
// the file itself once streaming is done.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A read that brings less than half the rings leaves the reader this long idle before the next: the
// rings fill meanwhile, and the reader leaves the processor to the rest of the system.
constexpr auto kIdleBetweenReads = std::chrono::milliseconds(5);
// After the stop, every URB comes back once more and the stream ends; far longer means it will not.
constexpr auto kEndingLimit = std::chrono::seconds(10);
// The most one read may ask for: the read buffer and each of the driver's two rings are this size.
constexpr uint64_t kMaxReadBytes = 256u << 20;

struct StreamPipe {
    uint32_t index;
    PipeInfo info;
};

// Takes the first pipe whose type is 1 and whose endpoint address has bit 7 set (an IN endpoint).
// The index kept is the pipe's place in the table, and it becomes the pipe index of the transfer.
// None when no pipe matches, and PlanStream then fails.
std::optional<StreamPipe> FindIsochronousInPipe(const InterfaceInfo& table) {
    for (uint32_t i = 0; i < table.pipes.size(); ++i) {
        if (table.pipes[i].pipeType == 1 && (table.pipes[i].endpointAddress & 0x80) != 0) {
            return StreamPipe{i, table.pipes[i]};
        }
    }
    return std::nullopt;
}

// wMaxPacketSize's size in bits 0-10, times the extra transactions of bits 11-12 (high bandwidth).
uint32_t PacketSizeOf(const PipeInfo& pipe) {
    // Example: maxPacketSize 0x1400 gives 0x400 = 1024 bytes and (0x1400 >> 11) & 3 = 2 extra
    // transactions, so 1024 * 3 = 3072 bytes.
    return (pipe.maxPacketSize & 0x7FFu) * (1 + ((pipe.maxPacketSize >> 11) & 3u));
}

// A high-speed endpoint is served every 2^(interval - 1) microframes: that many packets fill one 1 ms frame.
uint32_t PacketsPerFrameOf(const PipeInfo& pipe) {
    // An interval of 0 is taken as 1, and any interval above 4 as 4. So intervals 1, 2, 3 and 4
    // give 8, 4, 2 and 1 packets per URB, and slower endpoints still get 1.
    const uint32_t interval = std::clamp<uint32_t>(pipe.interval, 1, 4);
    return 8u >> (interval - 1);
}

// The live line: one line that a terminal redraws in place, else a plain line now and then.
class LiveLine {
public:
    // A redrawn line refreshes every 500 ms; plain lines, which pile up in a log, come once a
    // second.
    LiveLine(std::ostream& err, bool inPlace)
        : err_(err), inPlace_(inPlace), period_(inPlace ? std::chrono::milliseconds(500) : std::chrono::seconds(1)) {}

    // Calls that come sooner than the period after the last line shown do nothing, so this may be
    // called after every read. The rates cover only the span since the last line, not the whole
    // run.
    void Update(Clock::time_point now, Clock::time_point start, const PacketTally& tally) {
        if (now - last_ < period_) {
            return;
        }
        // This is at least the period, so the rates never divide by zero.
        const double interval = std::chrono::duration<double>(now - last_).count();
        std::string line = Decimal(std::chrono::duration<double>(now - start).count(), 1) + " s  " +
                           Decimal((tally.packets - packets_) / interval, 0) + " packets/s  " +
                           Decimal((tally.bytes - bytes_) / interval / 1e6, 3) + " MB/s  errors " +
                           std::to_string(tally.errors) + "  dropped " + std::to_string(tally.dropped) +
                           "  out of order " + std::to_string(tally.outOfOrder) + "  corrupted " +
                           std::to_string(tally.corrupted);
        // The line is padded with spaces to the length of the one shown before, so a shorter line
        // blanks out the old tail. Example: an 80-character line followed by a 75-character one is
        // written as 80, and 75 is remembered for the next redraw.
        if (inPlace_) {
            const size_t length = line.size();
            line.resize(std::max(length, shown_), ' ');
            shown_ = length;
            err_ << "\r" << line << std::flush;
        } else {
            err_ << line << "\n";
        }
        last_ = now;
        packets_ = tally.packets;
        bytes_ = tally.bytes;
    }
    // This sets the baseline for the first period and the first rates. Without it, last_ is the
    // clock's epoch, and the first Update would fire at once with rates near zero.
    void Begin(Clock::time_point now) { last_ = now; }
    // Leaves the line on a terminal standing, so what follows starts on a line of its own.
    void End() {
        // A newline is written only when a line was ever drawn in place, so a run too short to
        // draw one adds no blank line.
        if (inPlace_ && shown_ != 0) {
            err_ << "\n";
        }
    }

private:
    std::ostream& err_;
    bool inPlace_;
    Clock::duration period_;
    Clock::time_point last_;
    uint64_t packets_ = 0;
    uint64_t bytes_ = 0;
    size_t shown_ = 0;
};

}  // namespace

// Each size comes from the options, else from the pipe's descriptor or the defaults. The checks
// run in order, and the first to fail returns. plan is written only on success.
int PlanStream(Device& camera, unsigned device, const StreamOptions& options, StreamPlan& plan, std::ostream& err) {
    const InterfaceInfoReply table = camera.GetInterfaceInfo();
    const std::optional<StreamPipe> pipe = table.info ? FindIsochronousInPipe(*table.info) : std::nullopt;
    if (!pipe) {
        err << "lumora: " << DevicePath(device) << " has no isochronous IN pipe in its pipe table"
            << (table.info ? "" : " (no pipe table: " + DescribeStatus(table.result.status) + ")") << "\n";
        return kExitFailed;
    }
    const uint32_t packetSize = options.packetSize.value_or(PacketSizeOf(pipe->info));
    const uint32_t packetsPerUrb = options.packetsPerUrb.value_or(PacketsPerFrameOf(pipe->info));
    const uint32_t urbs = options.urbs.value_or(kDefaultStreamUrbs);
    const uint32_t ringPackets = options.ringPackets.value_or(kDefaultRingPackets);
    if (packetSize == 0) {
        err << "lumora: pipe " << pipe->index << " has a packet size of 0; give --packet-size\n";
        return kExitUsage;
    }
    // The driver fills the rings a whole URB at a time, so a ring smaller than one URB would never
    // receive anything.
    if (ringPackets < packetsPerUrb) {
        err << "lumora: rings of " << ringPackets << " packets take no URB of " << packetsPerUrb
            << " packets: nothing would ever be read (give --ring-packets at least " << packetsPerUrb << ")\n";
        return kExitUsage;
    }
    // Each ring slot holds a packet's payload plus its record, and the product is taken in 64 bits
    // so large options cannot wrap. Example: 65536 packets of 4096 bytes already make 256 MiB, so
    // the record bytes push it over the limit.
    if (uint64_t{ringPackets} * (packetSize + LUMORA_ISO_PACKET_RECORD_SIZE) > kMaxReadBytes) {
        err << "lumora: rings of " << ringPackets << " packets of " << packetSize << " bytes would need more than "
            << (kMaxReadBytes >> 20) << " MiB each; give fewer --ring-packets\n";
        return kExitUsage;
    }
    // The fields go in the order pipe, packet size, ring packets (PacketCount), packets per URB
    // and URB count, which is how DescribePlan reads them back.
    plan = StreamPlan{pipe->index, pipe->info.endpointAddress,
                      IsoTransferParams{pipe->index, packetSize, ringPackets, packetsPerUrb, urbs}};
    return kExitOk;
}

std::string DescribePlan(const StreamPlan& plan) {
    return "pipe " + std::to_string(plan.pipeIndex) + " (endpoint " + HexText(plan.endpoint, 2) + "): " +
           std::to_string(plan.params.PacketSize) + "-byte packets, " + std::to_string(plan.params.PacketsPerUrb) +
           " per URB, " + std::to_string(plan.params.UrbCount) + " URBs queued, rings of " +
           std::to_string(plan.params.PacketCount) + " packets";
}

StreamRun ReadStream(IsoStreamReader& reader, const StreamPlan& plan, uint32_t milliseconds,
                     const std::function<void()>& end, std::FILE* payload, const Host& host, std::ostream& err) {
    StreamRun run;
    const uint32_t packetSize = plan.params.PacketSize;
    LiveLine live(err, host.errIsTerminal);
    const Clock::time_point start = Clock::now();
    const Clock::time_point endAt = start + std::chrono::milliseconds(milliseconds);
    live.Begin(start);
    Clock::time_point toldAt;
    // Reads go on after the end until the stream has gone: what its last URBs brought still counts.
    for (;;) {
        const Clock::time_point now = Clock::now();
        // The end is asked for at the deadline, or as soon as a payload write fails, so a full
        // disk stops the stream early. The tally is snapshotted just before end() is called.
        if (!run.toldToEnd && (now >= endAt || !run.writeProblem.empty())) {
            run.atEnd = run.tally;
            end();
            run.toldToEnd = true;
            toldAt = now;
            run.toldSeconds = std::chrono::duration<double>(now - start).count();
        }
        // The 10 s limit is counted from the moment the stream was told to end. Leaving here keeps
        // ended false, which RunStream reports as a stream that never ended.
        if (run.toldToEnd && now >= toldAt + kEndingLimit) {
            break;
        }
        const IsoStreamReader::Batch batch = reader.Read();
        if (!batch.result.Succeeded()) {
            // STATUS_UNSUCCESSFUL: the last URB has come back and the stream is gone.
            run.ended = batch.result.status == kStatusUnsuccessful;
            // Example: a failed read before the deadline marks the run as ended early, whatever
            // its status. After the deadline, only a status other than STATUS_UNSUCCESSFUL does.
            run.endedEarly = !run.toldToEnd || !run.ended;
            if (!run.ended) {
                err << "lumora: a stream read failed: " << DescribeStatus(batch.result.status) << "\n";
            }
            break;
        }
        for (const IsoPacket& packet : batch.packets.packets) {
            // Every packet is counted. Its bytes are written only when Take accepts it, a file was
            // given and no write has failed yet. After the first failed write nothing more is
            // written, and the next pass tells the stream to end.
            if (run.tally.Take(packet, packetSize, host.packetCheck) && payload != nullptr && run.writeProblem.empty() &&
                std::fwrite(packet.bytes.data(), 1, packet.bytes.size(), payload) != packet.bytes.size()) {
                run.writeProblem = std::strerror(errno);
            }
        }
        // Bytes that arrived without records are cut into packet-size slices, and each slice is
        // counted as one unmatched packet.
        for (size_t at = 0; at < batch.packets.unrecorded.size(); at += packetSize) {
            run.tally.TakeUnmatched(batch.packets.unrecorded.subspan(at, packetSize));
        }
        live.Update(Clock::now(), start, run.tally);
        // Example: with rings of 2048 packets, a read that brings fewer than 1024 packets is
        // followed by a 5 ms pause.
        if (batch.packets.packets.size() < plan.params.PacketCount / 2) {
            std::this_thread::sleep_for(kIdleBetweenReads);
        }
    }
    const Clock::time_point last = Clock::now();
    // This is reached only when a read failed before the end was asked for, so end() still runs
    // exactly once per stream.
    if (!run.toldToEnd) {
        run.atEnd = run.tally;
        end();  // a read that failed may have left it running
    }
    run.seconds = std::chrono::duration<double>(last - start).count();
    // This stays 0 when the stream was never told to end.
    run.endedAfter = run.toldToEnd ? std::chrono::duration<double>(last - toldAt).count() : 0;
    live.End();
    return run;
}

// Steps run in this order: open the camera, plan the stream, open the output, make the reader,
// start the stream, read it, close the file, report, then exit. Because the stream starts last,
// each earlier failure returns with no stream left to stop.
int RunStream(Transport& transport, unsigned device, const StreamOptions& options, bool json, const Host& host,
              std::ostream& out, std::ostream& err) {
    // With JSON, the human-readable report goes to err, so out carries only the JSON object.
    std::ostream& report = json ? err : out;
    Device camera(transport);
    if (!OpenDevice(camera, device, host, err)) {
        return kExitFailed;
    }
    StreamPlan plan{};
    if (const int planned = PlanStream(camera, device, options, plan, err); planned != kExitOk) {
        return planned;
    }
    std::unique_ptr<std::FILE, FileCloser> payload;
    if (!options.output.empty()) {
        payload.reset(std::fopen(options.output.c_str(), "wb"));
        if (!payload) {
            err << "lumora: cannot open " << options.output << " for writing: " << std::strerror(errno) << "\n";
            return kExitFailed;
        }
    }
    // The reader's buffer holds PacketCount packets of PacketSize bytes, matching one ring's worth
    // per read.
    IsoStreamReader reader(camera, plan.params.PacketSize, plan.params.PacketCount);
    if (!reader.Ready()) {
        err << "lumora: no memory for a read buffer of " << plan.params.PacketCount << " packets\n";
        return kExitFailed;
    }
    report << "streaming " << DevicePath(device) << " " << DescribePlan(plan) << " for "
           << Decimal(options.milliseconds / 1000.0, 3) << " s\n";
    const Result started = camera.IsoStreamStart(plan.params);
    if (!started.Succeeded()) {
        err << "lumora: the stream did not start: " << DescribeStatus(started.status) << "\n";
        return kExitFailed;
    }
    StreamRun run = ReadStream(
        reader, plan, options.milliseconds, [&camera] { camera.IsoStreamStop(); }, payload.get(), host, err);
    // A full disk may show only when the last bytes are flushed.
    if (payload && std::fclose(payload.release()) != 0 && run.writeProblem.empty()) {
        // This is set only when no write had already failed, so the first reason is the one
        // reported.
        run.writeProblem = std::strerror(errno);
    }

    const PacketTally& tally = run.tally;
    const double megabytesPerSecond = tally.bytes / run.seconds / 1e6;
    report << tally.packets << " packets, " << tally.bytes << " bytes in " << Decimal(run.seconds, 3) << " s: "
           << Decimal(tally.packets / run.seconds, 0) << " packets/s, " << Decimal(megabytesPerSecond, 3) << " MB/s\n"
           << "errors " << tally.errors << ", dropped " << tally.dropped << ", out of order " << tally.outOfOrder
           << ", corrupted " << tally.corrupted
           << (host.packetCheck ? " (numbers and bytes checked)" : " (numbers checked)") << "\n";
    if (tally.unmatched != 0) {
        report << tally.unmatched << " packets came without their records: after a drop the driver's two "
               << "rings no longer hold the same URBs, so records may stand beside other packets\n";
    }
    if (!options.output.empty() && run.writeProblem.empty()) {
        report << "payload written to " << options.output << "\n";
    }
    if (!run.writeProblem.empty()) {
        err << "lumora: cannot write " << options.output << ": " << run.writeProblem << "\n";
    }
    // This means the stream vanished on its own: its last URB came back before the tool stopped
    // it.
    if (run.endedEarly && run.ended) {
        err << "lumora: the stream ended before it was stopped (its URBs failed or the camera went away)\n";
    }
    // This means stop was sent, but no read found the stream gone within the 10 s limit.
    if (run.toldToEnd && !run.ended && !run.endedEarly) {
        err << "lumora: the stream had not ended " << std::chrono::seconds(kEndingLimit).count()
            << " s after it was stopped\n";
    }
    if (json) {
        out << JsonObject()
                   .Count("packets", tally.packets)
                   .Count("bytes", tally.bytes)
                   .Number("seconds", run.seconds)
                   .Count("errors", tally.errors)
                   .Count("dropped", tally.dropped)
                   .Count("out_of_order", tally.outOfOrder)
                   .Count("corrupted", tally.corrupted)
                   .Count("unmatched", tally.unmatched)
                   .Number("mb_per_second", megabytesPerSecond)
                   .Count("packet_size", plan.params.PacketSize)
                   .Count("packets_per_urb", plan.params.PacketsPerUrb)
                   .Count("urbs", plan.params.UrbCount)
                   .Count("ring_packets", plan.params.PacketCount)
                   .Bool("ended_early", run.endedEarly)
                   .Text()
            << "\n";
    }
    camera.Close();
    // Exit is OK only when every counter is zero, the stream ended after being told to end, and
    // the payload was written whole. A run that hit the 10 s limit, or whose reads failed, returns
    // kExitFailed even with clean counts.
    const bool clean = tally.errors == 0 && tally.dropped == 0 && tally.outOfOrder == 0 && tally.corrupted == 0 &&
                       tally.unmatched == 0;
    return clean && run.ended && !run.endedEarly && run.writeProblem.empty() ? kExitOk : kExitFailed;
}

}  // namespace lumora::tool
