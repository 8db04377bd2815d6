// capture and stream as a user runs them: the built tool's JSON and files, and in process the cases
// that need the camera or the reader changed (a frame cut short, packets failing, a reader too slow).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/capture.h"
#include "platform/camera/camera.h"
#include "tests/client/simulated_system.h"
#include "tools/lumora/commands.h"
#include "client/image_file.h"
#include "tools/lumora/packet_tally.h"
#include "tools/lumora/read_file.h"

namespace lumora {
namespace {

// The fields of the one-line JSON object that ends out, by key, as their text: numbers, true or false,
// "strings" and [lists] as written. Fails the test when out does not end with exactly one object.
std::map<std::string, std::string> JsonFields(const std::string& out) {
    std::map<std::string, std::string> fields;
    // The object starts just after the last "\n{", or at 0 when none precedes it. For
    // "log\n{...}\n" it starts at 4, so log lines before the object are ignored.
    const size_t start = out.rfind("\n{") == std::string::npos ? 0 : out.rfind("\n{") + 1;
    const std::string object = out.substr(start);
    // The object must open with '{' and end with "}\n". The size check keeps substr from reading
    // before the start on very short text.
    if (object.size() < 3 || object.front() != '{' || object.substr(object.size() - 2) != "}\n") {
        ADD_FAILURE() << "no JSON object at the end of:\n" << out;
        return fields;
    }
    // Parsing starts past the '{' and stops once it reaches the closing "}\n". Pairs must be
    // written as "key": value with one space after the colon, joined by ", ".
    size_t at = 1;
    while (at < object.size() - 2) {
        // The key runs up to the first quote followed by ": " after the key's opening quote.
        const size_t keyEnd = object.find("\": ", at + 1);
        if (object[at] != '"' || keyEnd == std::string::npos) {
            ADD_FAILURE() << "malformed at " << at << ": " << object;
            return fields;
        }
        const std::string key = object.substr(at + 1, keyEnd - at - 1);
        size_t valueEnd = keyEnd + 3;
        const char first = object[valueEnd];
        // A string ends at the next quote and a list at the next ']'. Values must therefore hold
        // no inner quote or nested list.
        if (first == '"' || first == '[') {
            valueEnd = object.find(first == '"' ? '"' : ']', valueEnd + 1) + 1;
        } else {
            // A number or true/false ends at the next comma or closing brace.
            valueEnd = object.find_first_of(",}", valueEnd);
        }
        // Values are stored as written, so quotes and brackets stay: "files": ["a"] is stored as
        // ["a"].
        fields[key] = object.substr(keyEnd + 3, valueEnd - keyEnd - 3);
        // Steps over ", " to the next key. At the '}' it stays put, which ends the loop. For {"n":
        // 2}\n the value 2 ends at index 7, which equals size − 2.
        at = valueEnd + (object[valueEnd] == ',' ? 2 : 0);
    }
    return fields;
}

// A missing key fails the test and reads as 0. A value that is not a number makes stoull throw.
uint64_t Count(const std::map<std::string, std::string>& fields, const std::string& key) {
    const auto it = fields.find(key);
    if (it == fields.end()) {
        ADD_FAILURE() << "no " << key;
        return 0;
    }
    return std::stoull(it->second);
}

std::string ReadFile(const std::string& path) {
    std::string problem;
    // Reads at most 64 MiB. A failed read fails the test and yields an empty string.
    const std::optional<std::string> text = tool::ReadWholeFile(path, 64u << 20, problem);
    EXPECT_TRUE(text) << problem;
    return text.value_or("");
}

// A file counts as existing only if it can be opened for reading.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

TEST(ToolCaptureTest, WritesEveryFrameAsTheCameraSentIt) {
    const std::string dir = ::testing::TempDir();
    struct Case {
        std::string options;
        std::vector<std::string> files;
    };
    // One case asks for two numbered PNG frames through the %d pattern; the other asks for a
    // single PGM with an upper-case extension.
    for (const Case& c : {Case{"--frames 2 -o " + dir + "lumora-frame-%d.png", {"lumora-frame-1.png", "lumora-frame-2.png"}},
                          Case{"--single -o " + dir + "lumora-frame.PGM", {"lumora-frame.PGM"}}}) {
        const ToolOutput run = RunTool("capture --json " + c.options);
        EXPECT_EQ(run.exitStatus, 0) << c.options << "\n" << run.out << run.err;
        // The only newline in out must be its last character, so nothing but the JSON line went to
        // out.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "out holds the JSON object alone:\n" << run.out;
        const auto fields = JsonFields(run.out);
        EXPECT_EQ(Count(fields, "frames"), c.files.size());
        // Payload bytes must equal whole frames: the number of files times kFrameBytes.
        EXPECT_EQ(Count(fields, "bytes"), c.files.size() * kFrameBytes);
        EXPECT_EQ(Count(fields, "corrupted"), 0u);
        EXPECT_EQ(Count(fields, "incomplete"), 0u);
        EXPECT_GT(std::stod(fields.at("seconds")), 0.0);
        EXPECT_EQ(fields.at("checked"), "true");
        for (const std::string& name : c.files) {
            const std::string path = dir + name;
            EXPECT_NE(fields.at("files").find(path), std::string::npos) << fields.at("files");
            std::vector<uint8_t> pixels;
            if (name.ends_with(".png")) {
                // A PNG that fails to read becomes an empty vector. The size assertion below then
                // fails instead of the test crashing.
                pixels = ReadGreyPng(path).value_or(std::vector<uint8_t>{});
            } else {
                const std::string file = ReadFile(path);
                const std::string header = "P5\n640 480\n255\n";
                // Binary PGM header for 640×480 with maxval 255, so 307200 pixel bytes follow it.
                ASSERT_EQ(file.substr(0, header.size()), header);
                pixels.assign(file.begin() + header.size(), file.end());
            }
            ASSERT_EQ(pixels.size(), kFrameBytes) << path;
            EXPECT_EQ(TestPatternMismatch(pixels), std::nullopt) << path;
            // The frame is removed so a later run cannot pass on a stale file.
            std::remove(path.c_str());
        }
    }
}

TEST(ToolStreamTest, JsonSummaryAgreesWithThePayloadAndTheExitStatus) {
    const std::string payload = ::testing::TempDir() + "lumora-stream-payload.bin";
    // Runs the built tool for half a second, writing the raw payload to a temp file.
    const ToolOutput run = RunTool("stream --seconds 0.5 --json -o " + payload);
    const auto fields = JsonFields(run.out);
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "out holds the JSON object alone:\n" << run.out;
    // On the unpaced link the camera may outrun the reader: drops are counted, never hidden.
    const uint64_t packets = Count(fields, "packets");
    EXPECT_GT(packets, 0u);
    EXPECT_EQ(Count(fields, "errors"), 0u);
    EXPECT_EQ(Count(fields, "corrupted"), 0u);
    // Unmatched packets add no payload, and every other packet adds 1024 bytes. For example, 100
    // packets with 3 unmatched must give 97 × 1024 = 99328 bytes.
    EXPECT_EQ(Count(fields, "bytes"), (packets - Count(fields, "unmatched")) * 1024)
        << "every packet whole, of the pipe's 1024 bytes";
    EXPECT_EQ(Count(fields, "packets_per_urb"), 8u);
    EXPECT_EQ(Count(fields, "ring_packets"), tool::kDefaultRingPackets);
    EXPECT_GE(std::stod(fields.at("seconds")), 0.5);
    // Errors and corruption are already required to be zero. The exit status then depends only on
    // drops, out-of-order packets and unmatched packets.
    const bool clean = Count(fields, "dropped") == 0 && Count(fields, "out_of_order") == 0 &&
                       Count(fields, "unmatched") == 0;
    EXPECT_EQ(run.exitStatus, clean ? 0 : 1) << run.err;
    // The file holds exactly the payload the summary counts.
    EXPECT_EQ(ReadFile(payload).size(), Count(fields, "bytes"));
    EXPECT_NE(run.err.find("streaming \\\\.\\Lumora58Tzvex-0 pipe 3 (endpoint 0x83)"), std::string::npos) << run.err;
    std::remove(payload.c_str());
}

// One table row: a name, packets fed in order, the counters expected afterwards, and the payload
// bytes expected.
struct TallyRow {
    const char* name;
    struct Packet {
        uint32_t number;
        // Defaults describe a whole, good 16-byte packet with its record.
        uint32_t length = 16;
        int32_t status = 0;
        bool badBytes = false;
        bool unmatched = false;  // read without a record
    };
    std::vector<Packet> packets;
    struct Counts {
        uint64_t errors = 0, dropped = 0, outOfOrder = 0, corrupted = 0, unmatched = 0;
    } counts;
    uint64_t bytes;
};

constexpr int32_t kFailedPacket = static_cast<int32_t>(0xC0000011u);

TEST(PacketTallyTest, CountsWhatTheNumbersTell) {
    using C = TallyRow::Counts;
    // Only packets that pass add 16 bytes each. In "two skipped", 8 and 9 are missing, so dropped
    // is 2 and four packets give 64 bytes. In the skip before an unmatched packet, 2 through 9 are
    // missing, so dropped is 8. Failed, corrupted and unmatched packets add no bytes, so three
    // packets with one of them give 32.
    const std::vector<TallyRow> table = {
        {"in order", {{5}, {6}, {7}}, C{}, 48},
        {"two skipped", {{6}, {7}, {10}, {11}}, C{.dropped = 2}, 64},
        {"two late, not lost", {{1}, {2}, {5}, {6}, {3}, {4}, {7}}, C{.outOfOrder = 2}, 112},
        {"one late from the middle of a skip", {{1}, {5}, {3}, {6}}, C{.dropped = 2, .outOfOrder = 1}, 64},
        {"a failed packet keeps its number", {{1}, {2, 0, kFailedPacket}, {3}}, C{.errors = 1}, 32},
        {"a failed packet before any number", {{0, 0, kFailedPacket}, {10}, {11}}, C{.errors = 1}, 32},
        {"a number repeated", {{4}, {5}, {5}, {6}}, C{.corrupted = 1}, 48},
        {"a number from before the first", {{9}, {3}, {10}}, C{.corrupted = 1}, 32},
        {"numbers wrapping at 32 bits", {{0xFFFFFFFE}, {0xFFFFFFFF}, {0}, {1}}, C{}, 64},
        {"a skip across the wrap, filled late", {{0xFFFFFFFE}, {1}, {0xFFFFFFFF}, {0}}, C{.outOfOrder = 2}, 64},
        {"a packet too short to carry its number", {{1}, {2, 3}, {3}}, C{.corrupted = 1}, 32},
        {"a record longer than the packet", {{1}, {2, 17}, {3}}, C{.corrupted = 1}, 32},
        {"bytes the check refuses", {{1}, {2, 16, 0, true}, {3}}, C{.corrupted = 1}, 32},
        {"a packet without its record still has its number", {{1}, {2, 16, 0, false, true}, {3}},
         C{.unmatched = 1}, 32},
        {"a skip before a packet without its record", {{1}, {10, 16, 0, false, true}, {11}},
         C{.dropped = 8, .unmatched = 1}, 32},
    };
    // The check refuses a packet whose fifth byte is 0xBA, which is what badBytes writes.
    const tool::PacketCheck check = [](std::span<const uint8_t> bytes) { return bytes[4] != 0xBA; };
    for (const TallyRow& row : table) {
        tool::PacketTally tally;
        for (const TallyRow::Packet& given : row.packets) {
            // The first four bytes carry the packet number, least significant first. The fifth
            // byte is the bad-bytes mark, and the rest stay zero.
            uint8_t bytes[16] = {static_cast<uint8_t>(given.number), static_cast<uint8_t>(given.number >> 8),
                                 static_cast<uint8_t>(given.number >> 16), static_cast<uint8_t>(given.number >> 24),
                                 static_cast<uint8_t>(given.badBytes ? 0xBA : 0)};
            if (given.unmatched) {
                tally.TakeUnmatched(bytes);
            } else {
                // The span holds at most the 16 bytes present, while the record's length passes
                // unchanged. A length of 3 gives three bytes; a length of 17 gives all 16 with 17
                // recorded.
                tally.Take({std::span(bytes).first(std::min<uint32_t>(given.length, 16)), given.length, given.status},
                           16, check);
            }
        }
        // Every packet is counted, whatever else it is counted as.
        EXPECT_EQ(tally.packets, row.packets.size()) << row.name;
        EXPECT_EQ(tally.errors, row.counts.errors) << row.name;
        EXPECT_EQ(tally.dropped, row.counts.dropped) << row.name;
        EXPECT_EQ(tally.outOfOrder, row.counts.outOfOrder) << row.name;
        EXPECT_EQ(tally.corrupted, row.counts.corrupted) << row.name;
        EXPECT_EQ(tally.unmatched, row.counts.unmatched) << row.name;
        EXPECT_EQ(tally.bytes, row.bytes) << row.name;
    }
}

// The platform's transport, watched: a transfer request's buffer must be memory the transport handed
// out, so it reaches the driver without a copy; and the first stream reads may be held back until the
// camera has sent more packets than the rings and the URBs in flight can hold, so the rings must drop.
class WatchedTransport final : public Transport {
public:
    // Forwards each call to inner and records what the tests check on the way.
    WatchedTransport(Transport& inner, Simulation& simulation) : inner_(inner), simulation_(simulation) {}

    unsigned copied = 0;       // transfer requests over memory of another kind
    unsigned slowReads = 0;    // stream reads still to hold back
    uint32_t lagPackets = 0;   // packets the camera must send between two held-back reads

    Result Open(std::string_view path) override { return inner_.Open(path); }
    void Close() override { inner_.Close(); }
    // Records each buffer's start and size so transfer requests can be matched against them.
    void* AllocateBuffer(size_t size) override {
        void* buffer = inner_.AllocateBuffer(size);
        buffers_[static_cast<const uint8_t*>(buffer)] = size;
        return buffer;
    }
    // The entry goes before the memory does, so a later request into freed memory counts as
    // copied.
    void FreeBuffer(void* buffer) override {
        buffers_.erase(static_cast<const uint8_t*>(buffer));
        inner_.FreeBuffer(buffer);
    }
    Result Ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                 uint32_t outputLength) override {
        // Only transfer reads are checked; other control codes may use any memory.
        const bool transfer = code == IOCTL_LUMORA_PIPE_TRANSFER_READ || code == IOCTL_LUMORA_SPLIT_TRANSFER_READ ||
                              code == IOCTL_LUMORA_ISO_STREAM_READ;
        // The whole output range must fall inside one handed-out buffer.
        if (transfer && !Handed(output, outputLength)) {
            ++copied;
        }
        // Once a stop is seen it stays set, and held-back reads end so stopping is never delayed.
        stopped_ |= code == IOCTL_LUMORA_ISO_STREAM_STOP;
        if (code == IOCTL_LUMORA_ISO_STREAM_READ && slowReads != 0 && !stopped_) {
            --slowReads;
            // The ten-second limit turns a stalled camera into a failure instead of a hang.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Waits until the camera's sequence has moved lagPackets past where it stood when the
            // previous read returned.
            while (Sent() < sentAtRead_ + lagPackets) {
                if (std::chrono::steady_clock::now() > limit) {
                    ADD_FAILURE() << "the camera sent no more packets";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const Result result = inner_.Ioctl(code, input, inputLength, output, outputLength);
        if (code == IOCTL_LUMORA_ISO_STREAM_READ) {
            // Taken after the read returns, so the next hold counts from here.
            sentAtRead_ = Sent();
        }
        return result;
    }

private:
    // Reads camera 0's iso sequence through the simulation.
    uint32_t Sent() {
        uint32_t sent = 0;
        simulation_.WithCamera(0, [&](camera::Camera& c) { sent = c.isoSequence; });
        return sent;
    }
    bool Handed(const void* output, size_t length) const {
        const auto* at = static_cast<const uint8_t*>(output);
        auto it = buffers_.upper_bound(at);
        // upper_bound finds the first buffer starting after at, so the one before it is the only
        // candidate. With a buffer at 1000 of 512 bytes, 100 bytes at 1200 fit (1300 ≤ 1512),
        // while 400 bytes do not.
        return it != buffers_.begin() && (--it, at + length <= it->first + it->second);
    }

    Transport& inner_;
    Simulation& simulation_;
    // Keyed by start address so the map stays ordered for the range lookup above.
    std::map<const uint8_t*, size_t> buffers_;
    bool stopped_ = false;
    uint32_t sentAtRead_ = 0;
};

class ToolInProcessTest : public SimulatedSystemTest {
protected:
    void SetUp() override {
        SimulatedSystemTest::SetUp();
        // One simulated camera, index 0, which Capture and Stream below address.
        Start(1);
    }
    int Capture(const tool::CaptureOptions& options) {
        return tool::RunCapture(watched_, 0, options, true, host_, out_, err_);
    }
    int Stream(const tool::StreamOptions& options) {
        return tool::RunStream(watched_, 0, options, true, host_, out_, err_);
    }

    // Declared in the derived class, so the base's transport_ and simulation_ already exist when
    // it is built.
    WatchedTransport watched_{transport_, simulation_};
    std::ostringstream out_;
    std::ostringstream err_;
};

// A camera that ends each transfer after 1000 bytes: every frame is reported incomplete and none is
// written, by either path.
TEST_F(ToolInProcessTest, AFrameCutShortIsReportedAndNotWritten) {
    // Every transfer stops after 1000 bytes.
    simulation_.WithCamera(0, [](camera::Camera& c) { c.faults.shortTransferLimit = 1000; });
    const std::string file = ::testing::TempDir() + "lumora-cut-%d.pgm";
    struct Case {
        bool single;
        uint64_t bytesPerFrame;  // the split path's 64 KiB pieces are each cut short
    };
    // The single path reads one transfer, giving 1000 bytes. The split path needs five 64 KiB
    // pieces for 307200 bytes, each cut to 1000, giving 5000.
    for (const Case& c : {Case{true, 1000}, Case{false, 5 * 1000}}) {
        // Both streams are cleared so each case parses only its own output.
        out_.str("");
        err_.str("");
        // Two frames are asked for, so both counts below are 2.
        EXPECT_EQ(Capture({2, c.single, file}), tool::kExitFailed) << err_.str();
        const auto fields = JsonFields(out_.str());
        EXPECT_EQ(Count(fields, "frames"), 2u);
        EXPECT_EQ(Count(fields, "incomplete"), 2u);
        EXPECT_EQ(Count(fields, "corrupted"), 0u);
        EXPECT_EQ(Count(fields, "bytes"), 2 * c.bytesPerFrame);
        // No file is listed, and neither numbered name exists on disk.
        EXPECT_EQ(fields.at("files"), "[]");
        EXPECT_NE(err_.str().find("frame 2: incomplete, " + std::to_string(c.bytesPerFrame) +
                                  " of 307200 bytes: not written"),
                  std::string::npos)
            << err_.str();
        EXPECT_FALSE(Exists(NumberedName(file, 1)));
        EXPECT_FALSE(Exists(NumberedName(file, 2)));
    }
    // Checked once, over both cases together.
    EXPECT_EQ(watched_.copied, 0u) << "frames go to the transport's own memory";
}

TEST_F(ToolInProcessTest, ASlowReaderSeesTheRingsDropWholeURBs) {
    watched_.slowReads = 2;
    // 104 = 64 + (4 + 1) × 8: the 64 and the 4 passed to Stream below, one URB more than the 4, at
    // 8 packets each. This is more than the rings and URBs in flight can hold, so the held-back
    // reads force drops.
    watched_.lagPackets = 64 + (4 + 1) * 8;
    // Drops make the run fail.
    EXPECT_EQ(Stream({2000, std::nullopt, std::nullopt, 4, 64, ""}), tool::kExitFailed) << err_.str();
    const auto fields = JsonFields(out_.str());
    EXPECT_GT(Count(fields, "dropped"), 0u) << out_.str();
    EXPECT_EQ(watched_.copied, 0u) << "reads go to the transport's own memory";
}

// Failed packets are errors and bring no payload. (How they count beside drops the tally's own test
// shows: on the unpaced link the rings may drop, and records may then stand beside other packets.)
TEST_F(ToolInProcessTest, FailedPacketsAreErrors) {
    // Sets the camera's iso failure fault to 50.
    simulation_.WithCamera(0, [](camera::Camera& c) { c.faults.isoFailEvery = 50; });
    const std::string payload = ::testing::TempDir() + "lumora-failing-payload.bin";
    // Failed packets make the run fail even though it streams to the end.
    EXPECT_EQ(Stream({300, std::nullopt, std::nullopt, std::nullopt, std::nullopt, payload}), tool::kExitFailed);
    const auto fields = JsonFields(out_.str());
    EXPECT_GT(Count(fields, "errors"), 0u) << out_.str();
    // Failed packets bring no payload, so the file still matches the counted bytes.
    EXPECT_EQ(ReadFile(payload).size(), Count(fields, "bytes"));
    std::remove(payload.c_str());
}

// On a terminal the live line is redrawn in place and left standing; elsewhere it is a plain line.
TEST_F(ToolInProcessTest, LiveLineInPlaceOnlyOnATerminal) {
    for (const bool terminal : {true, false}) {
        // The host's flag decides which way the live line is drawn.
        host_.errIsTerminal = terminal;
        err_.str("");
        // The exit status is ignored; only the live line's form is checked.
        Stream({1100, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""});
        const std::string err = err_.str();
        const size_t live = err.find(" packets/s  ");
        ASSERT_NE(live, std::string::npos) << err;
        // With no earlier newline, rfind gives npos and +1 wraps to 0, the start of err.
        const size_t lineStart = err.rfind('\n', live) + 1;
        // On a terminal the live line begins with a carriage return, and no carriage return
        // appears anywhere otherwise.
        EXPECT_EQ(err[lineStart] == '\r', terminal) << err;
        EXPECT_EQ(err.find('\r') != std::string::npos, terminal) << err;
        // The line also reports throughput, zero errors and the drop count.
        EXPECT_NE(err.find(" MB/s  errors 0  dropped "), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace lumora
