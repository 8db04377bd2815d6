// Firmware images: the Intel HEX reader and writer, the plan of load requests, and the load over a
// scripted transport whose camera refuses a block. Loading on the simulated system is in system_test.cpp.
#include "client/firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/intel_hex.h"
#include "client/names.h"
#include "driver/lumora_ioctl.h"

namespace lumora {
namespace {

using Bytes = std::vector<uint8_t>;

// A file that must read without error, and the runs it must give: merged, sorted by address, with
// gaps kept apart.
struct GoodHex {
    const char* name;
    std::string text;
    std::vector<ImageRun> runs;
};

TEST(IntelHexTest, ReadsGoodFiles) {
    // Checksum example: :02000000AABB99 holds count 02, address 0000, type 00 and the data AA BB;
    // 02+AA+BB is 0x167, and 0x99 brings the low byte of the whole sum to 0.
    const std::vector<GoodHex> table = {
        {"adjacent records merge", ":02000000AABB99\n:02000200CCDD53\n:00000001FF\n",
         {{0x0000, {0xAA, 0xBB, 0xCC, 0xDD}}}},
        {"any order, lower-case digits", ":0301000011223396\n:02000200ccdd53\n:02000000aabb99\n:00000001ff\n",
         {{0x0000, {0xAA, 0xBB, 0xCC, 0xDD}}, {0x0100, {0x11, 0x22, 0x33}}}},
        {"CR LF, blank lines and trailing blanks anywhere",
         "\r\n:02000000AABB99\r\n\r\n:0301000011223396 \t\r\n:00000001FF\r\n\r\n\n",
         {{0x0000, {0xAA, 0xBB}}, {0x0100, {0x11, 0x22, 0x33}}}},
        {"extended linear address 0", ":020000040000FA\n:02000000AABB99\n:00000001FF",
         {{0x0000, {0xAA, 0xBB}}}},
        {"ends exactly at 64 KiB", ":02FFFE00EEFF14\n:00000001FF\n", {{0xFFFE, {0xEE, 0xFF}}}},
        {"an empty data record inside another covers nothing", ":0400000001020304F2\n:00000100FF\n:00000001FF\n",
         {{0x0000, {1, 2, 3, 4}}}},
        {"no data records", ":00000001FF\n", {}},
    };
    // Runs merge when one record ends where the next begins, whatever the order of records: 2
    // bytes at 0x0000 and 2 at 0x0002 make one run of 4. A run may end exactly at 0x10000.
    for (const GoodHex& file : table) {
        const HexReadResult read = ReadIntelHex(file.text);
        EXPECT_TRUE(read.Ok()) << file.name << ": line " << read.errorLine << ": " << read.error;
        // Success leaves errorLine at 0, a value no line number takes.
        EXPECT_EQ(read.errorLine, 0u) << file.name;
        EXPECT_EQ(read.runs, file.runs) << file.name;
    }
}

// A file that must fail; the line the error names is counted from 1, with blank lines included,
// and message is text the error holds.
struct BadHex {
    const char* name;
    std::string text;
    size_t line;
    std::string message;  // found in the error
};

TEST(IntelHexTest, NamesTheFaultAndItsLine) {
    const std::vector<BadHex> table = {
        {"bad checksum, after a blank line", ":02000000AABB99\r\n\r\n:02000200CCDD54\r\n:00000001FF\r\n", 3,
         "checksum 0x54 is wrong, the record's bytes need 0x53"},
        {"non-hex digit", ":02000000AABB99\n:0200020GCCDD53\n:00000001FF\n", 2, "'G' at column 9 is not a hex digit"},
        {"odd digit count", ":02000000AABB9\n:00000001FF\n", 1, "odd number of hex digits (13)"},
        {"byte count disagrees", ":03000000AABB98\n:00000001FF\n", 1,
         "byte count 3, but the record holds 2 data bytes"},
        {"too short", ":0000\n:00000001FF\n", 1, "too short for a record"},
        {"type 02", ":020000021000EC\n:00000001FF\n", 1, "record type 02 (extended segment address) is not supported"},
        {"type 03", ":0400000300000000F9\n:00000001FF\n", 1, "record type 03 (start segment address) is not supported"},
        {"type 05", ":0400000500000000F7\n:00000001FF\n", 1, "record type 05 (start linear address) is not supported"},
        {"unknown type", ":00000006FA\n:00000001FF\n", 1, "unknown record type 0x06"},
        {"extended linear address 1", ":020000040001F9\n:02000000AABB99\n:00000001FF\n", 1,
         "extended linear address 0x0001 puts the data beyond 64 KiB"},
        {"data past 64 KiB", ":02FFFF00EEFF13\n:00000001FF\n", 1, "data at 0xffff runs beyond 64 KiB"},
        {"overlaps the record after it", ":02000200CCDD53\n:0400000001020304F2\n:00000001FF\n", 2,
         "data at 0x0000 to 0x0003 overlaps the record on line 1"},
        {"overlaps the record before it", ":02000000AABB99\n:020001009998CC\n:00000001FF\n", 2,
         "data at 0x0001 to 0x0002 overlaps the record on line 1"},
        {"data after end of file", ":00000001FF\n:02000000AABB99\n", 2, "data after the end-of-file record"},
        {"end-of-file record with data", ":01000001AA54\n", 1, "end-of-file record with 1 data bytes"},
        {"no end of file", ":02000000AABB99\n:02000200CCDD53\n", 2, "ends without an end-of-file record"},
        {"empty file", "", 1, "ends without an end-of-file record"},
        {"missing colon", ":02000000AABB99\n02000200CCDD53\n:00000001FF\n", 2, "does not start with ':'"},
    };
    for (const BadHex& file : table) {
        const HexReadResult read = ReadIntelHex(file.text);
        EXPECT_FALSE(read.Ok()) << file.name;
        EXPECT_EQ(read.errorLine, file.line) << file.name;
        // The message is matched as a substring, so the error may say more.
        EXPECT_NE(read.error.find(file.message), std::string::npos) << file.name << ": " << read.error;
    }
}

TEST(IntelHexTest, WrittenRunsReadBackTheSame) {
    // Three runs, the last ending exactly at 0x10000; each byte is its address plus 11 times its
    // offset, cut to 8 bits.
    std::vector<ImageRun> runs = {{0x0000, Bytes(40)}, {0x0105, Bytes(37)}, {0xFFF8, Bytes(8)}};
    for (ImageRun& run : runs) {
        for (size_t i = 0; i < run.bytes.size(); ++i) {
            run.bytes[i] = static_cast<uint8_t>(run.address + i * 11);
        }
    }
    const std::string text = WriteIntelHex(runs);
    // 16 bytes a record from each run's own start, so the run at 0x0105 crosses 0x0110 and 0x0120 inside one.
    EXPECT_NE(text.find("\n:10011500"), std::string::npos) << text;
    // 37 bytes from 0x0105 go out as 16 at 0x0105, 16 at 0x0115 and 5 at 0x0125.
    EXPECT_NE(text.find("\n:05012500"), std::string::npos) << text;
    // The text ends with the end-of-file record and one newline.
    EXPECT_EQ(text.substr(text.size() - 12), ":00000001FF\n");
    const HexReadResult read = ReadIntelHex(text);
    EXPECT_TRUE(read.Ok()) << read.error;
    EXPECT_EQ(read.runs, runs);
}

// Runs of the given addresses and lengths.
std::vector<ImageRun> Image(std::initializer_list<std::pair<uint32_t, size_t>> runs) {
    // Zero-filled bytes: only addresses and lengths matter, and the steps are checked by pointer.
    std::vector<ImageRun> image;
    for (const auto& [address, length] : runs) {
        image.push_back(ImageRun{address, Bytes(length)});
    }
    return image;
}

// One expected load request: whether it is a 512-byte block request, its first address and its
// length.
struct PlannedStep {
    bool block512;
    uint32_t address;
    size_t length;
};

struct PlanCase {
    const char* name;
    std::vector<ImageRun> image;
    BlockChoice choice;
    std::vector<PlannedStep> steps;
};

TEST(PlanLoadTest, StepsForEachImageAndChoice) {
    // Automatic uses 512-byte blocks only for a single run from 0, in one request for the largest
    // multiple of 512: 10000 bytes give 19 blocks, 9728 bytes, and a 272-byte tail. Everything
    // else goes in steps of kLoadStepBytes from each run's own start.
    const std::vector<PlanCase> table = {
        {"one run from 0: 512-byte blocks, then the tail", Image({{0, 1000}}), BlockChoice::Automatic,
         {{true, 0, 512}, {false, 512, 488}}},
        {"one long run from 0 goes in one 512-byte request", Image({{0, 10000}}), BlockChoice::Automatic,
         {{true, 0, 9728}, {false, 9728, 272}}},
        {"whole 512-byte blocks leave no tail", Image({{0, 1024}}), BlockChoice::Automatic, {{true, 0, 1024}}},
        {"under 512 bytes from 0", Image({{0, 511}}), BlockChoice::Automatic, {{false, 0, 511}}},
        {"512 asked for under 512 bytes sends no empty request", Image({{0, 300}}), BlockChoice::Block512,
         {{false, 0, 300}}},
        {"runs elsewhere, each from its own address", Image({{0x0100, 5000}, {0x3000, 10}}), BlockChoice::Automatic,
         {{false, 0x0100, kLoadStepBytes},
          {false, 0x0100 + kLoadStepBytes, 5000 - kLoadStepBytes},
          {false, 0x3000, 10}}},
        {"a run from 0 among others", Image({{0, 600}, {0x0400, 4}}), BlockChoice::Automatic,
         {{false, 0, 600}, {false, 0x0400, 4}}},
        {"64 forced", Image({{0, 5000}}), BlockChoice::Block64,
         {{false, 0, kLoadStepBytes}, {false, kLoadStepBytes, 5000 - kLoadStepBytes}}},
    };
    for (const PlanCase& plan : table) {
        const std::optional<std::vector<LoadStep>> steps = PlanLoad(plan.image, plan.choice);
        ASSERT_TRUE(steps) << plan.name;
        ASSERT_EQ(steps->size(), plan.steps.size()) << plan.name;
        for (size_t i = 0; i < steps->size(); ++i) {
            const LoadStep& step = (*steps)[i];
            const PlannedStep& expected = plan.steps[i];
            EXPECT_EQ(step.block512, expected.block512) << plan.name << ", step " << i;
            EXPECT_EQ(step.address, expected.address) << plan.name << ", step " << i;
            EXPECT_EQ(step.bytes.size(), expected.length) << plan.name << ", step " << i;
            // The bytes are the image's own at the step's address.
            const ImageRun* run = nullptr;
            // Finds the run that holds the step's first byte.
            for (const ImageRun& candidate : plan.image) {
                if (candidate.address <= step.address && step.address < candidate.address + candidate.bytes.size()) {
                    run = &candidate;
                }
            }
            ASSERT_NE(run, nullptr) << plan.name << ", step " << i;
            // A step's bytes point into the image's own storage at the step's offset; the test
            // requires the same address, not equal contents.
            EXPECT_EQ(step.bytes.data(), run->bytes.data() + (step.address - run->address))
                << plan.name << ", step " << i;
        }
    }
}

TEST(PlanLoadTest, Block512RefusesAnImageNotOneRunFromZero) {
    // Block512 plans nothing for a run that does not start at 0, or for more than one run.
    EXPECT_FALSE(PlanLoad(Image({{0x0200, 1024}}), BlockChoice::Block512));
    EXPECT_FALSE(PlanLoad(Image({{0, 1024}, {0x0800, 16}}), BlockChoice::Block512));
}

constexpr int32_t kStallPid = static_cast<int32_t>(0xC0000004u);
constexpr int32_t kDevNotResponding = static_cast<int32_t>(0xC0000005u);

// The load codes complete with success whatever the camera did; the camera refuses the refusedLoad-th
// load request (1-based, 0 none), after which the last USB status reads kStallPid. Before that it reads
// an error from earlier, which no block of this load caused.
class RefusingTransport final : public Transport {
public:
    // refusedLoad counts load requests from 1; 0 refuses none.
    explicit RefusingTransport(size_t refusedLoad) : refusedLoad_(refusedLoad) {}

    size_t loads = 0;  // load requests so far

    Result Open(std::string_view) override { return {}; }
    Result Ioctl(uint32_t code, const void*, uint32_t, void* output, uint32_t outputLength) override {
        // Both load codes succeed and are only counted; their input and output are ignored.
        if (code == IOCTL_LUMORA_FIRMWARE_LOAD_64 || code == IOCTL_LUMORA_FIRMWARE_LOAD_512) {
            ++loads;
            return {kStatusSuccess, 0, 0};
        }
        // The last USB status is given only into a 4-byte output buffer.
        if (code == IOCTL_LUMORA_GET_LAST_USBD_STATUS && outputLength == sizeof(int32_t)) {
            // From the refused request on, the status reads kStallPid, before it
            // kDevNotResponding: with refusedLoad 2 it is kDevNotResponding after load 1 and
            // kStallPid after load 2.
            const bool refused = refusedLoad_ != 0 && loads >= refusedLoad_;
            const int32_t status = refused ? kStallPid : kDevNotResponding;
            std::memcpy(output, &status, sizeof(status));
            return {kStatusSuccess, 0, sizeof(status)};
        }
        // Any other code or buffer size is refused with kStatusInvalidParameter.
        return {kStatusInvalidParameter, 87, 0};
    }
    void Close() override {}

private:
    size_t refusedLoad_;
};

struct RefusalCase {
    const char* name;
    std::vector<ImageRun> image;
    size_t refusedLoad;
    std::string problem;  // empty: the load succeeds
};

TEST(LoadImageTest, StopsAtTheBlockTheCameraRefuses) {
    // 9000 bytes at 0x0100 plan 64-byte requests; the expected message puts the second at 0x1100
    // to 0x20ff, 0x1000 bytes past the first. 1000 bytes at 0 plan the 512-byte request first,
    // covering 0x0000 to 0x01ff.
    const std::vector<RefusalCase> table = {
        {"nothing refused, an earlier error stays", Image({{0x0100, 9000}}), 0, ""},
        {"second 64-byte request", Image({{0x0100, 9000}}), 2,
         "the camera refused a block of FIRMWARE_LOAD_64 of 0x1100 to 0x20ff: USB status 0xc0000004"},
        {"the 512-byte request", Image({{0, 1000}}), 1,
         "the camera refused a block of FIRMWARE_LOAD_512 of 0x0000 to 0x01ff: USB status 0xc0000004"},
    };
    for (const RefusalCase& load : table) {
        const std::optional<std::vector<LoadStep>> steps = PlanLoad(load.image, BlockChoice::Automatic);
        ASSERT_TRUE(steps) << load.name;
        RefusingTransport transport(load.refusedLoad);
        Device device(transport);
        std::vector<uint32_t> progress;
        const FirmwareOutcome outcome =
            LoadImage(device, *steps, [&](uint32_t done, uint32_t total) {
                EXPECT_EQ(total, load.image[0].bytes.size()) << load.name;
                progress.push_back(done);
            });
        // In the first row the last status never reads success, yet no problem is expected.
        EXPECT_EQ(outcome.problem, load.problem) << load.name;
        EXPECT_FALSE(outcome.mismatch) << load.name;
        EXPECT_EQ(transport.loads, load.refusedLoad == 0 ? steps->size() : load.refusedLoad)
            << load.name << ": no request after the refused one";
        // The blocks taken: all of them, or those before the refused one, so refusedLoad 2 takes
        // one and progress holds only its length.
        const size_t taken = load.refusedLoad == 0 ? steps->size() : load.refusedLoad - 1;
        std::vector<uint32_t> expected;
        uint32_t done = 0;
        for (size_t i = 0; i < taken; ++i) {
            done += static_cast<uint32_t>((*steps)[i].bytes.size());
            expected.push_back(done);
        }
        EXPECT_EQ(progress, expected) << load.name << ": progress only for the blocks taken";
    }
}

}  // namespace
}  // namespace lumora
