// The tool's command line: raw request syntax and subcommand options, good and malformed.
#include "tools/lumora/arguments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/lumora_ioctl.h"

namespace lumora::tool {
namespace {

// One table row: the text handed to ParseIoctlRequest and the IoctlRequest it must equal. In the
// order the rows use them, the braces fill the code, the in= bytes, the output length and the
// outdata= bytes, then the wait and the show count where a row gives them.
struct GoodRequest {
    std::string text;
    IoctlRequest expected;
};

// Each row of the Table instantiation below runs as its own test, named by its index.
class GoodRequestTest : public ::testing::TestWithParam<GoodRequest> {};

TEST_P(GoodRequestTest, Parses) {
    // Streaming the text labels a failure with its request, since the index alone does not say
    // which row broke.
    EXPECT_EQ(ParseIoctlRequest(GetParam().text), GetParam().expected) << GetParam().text;
}

// The rows show the accepted forms: 0x or 0X before hex digits of either case, up to 0xFFFFFFFF; a
// name with or without the IOCTL_LUMORA_ prefix, in any case; out= in decimal or hex, so out=0x40
// gives 64; fields in any order; and an empty in= the same as none. The in= digits become bytes in
// text order, so 0100000088130000 gives 01 00 00 00 88 13 00 00. out=16777216 equals
// kMaxBufferLength, and wait=3600000 equals kMaxWaitMilliseconds.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodRequestTest,
    ::testing::Values(
        GoodRequest{"0x222074,out=6", {0x222074, {}, 6, {}}},
        GoodRequest{"0x222074,in=,out=6", {0x222074, {}, 6, {}}},
        GoodRequest{"0x2220a0,in=0100000088130000", {0x2220A0, {1, 0, 0, 0, 0x88, 0x13, 0, 0}, 0, {}}},
        GoodRequest{"0X2220A0,in=fF", {0x2220A0, {0xFF}, 0, {}}},
        GoodRequest{"0xFFFFFFFF", {0xFFFFFFFFu, {}, 0, {}}},
        GoodRequest{"GET_DRIVER_VERSION,out=0x40", {IOCTL_LUMORA_GET_DRIVER_VERSION, {}, 64, {}}},
        GoodRequest{"ioctl_lumora_no_operation", {IOCTL_LUMORA_NO_OPERATION, {}, 0, {}}},
        GoodRequest{"SET_TIMEOUT,out=0,in=02000000", {IOCTL_LUMORA_SET_TIMEOUT, {2, 0, 0, 0}, 0, {}}},
        GoodRequest{"NO_OPERATION,out=16777216", {IOCTL_LUMORA_NO_OPERATION, {}, kMaxBufferLength, {}}},
        // outdata gives the buffer's first bytes and, without out=, its length.
        GoodRequest{"0x222051,in=00000000,outdata=a1B2", {0x222051, {0, 0, 0, 0}, 2, {0xA1, 0xB2}}},
        GoodRequest{"0x222051,outdata=a1b2,out=4", {0x222051, {}, 4, {0xA1, 0xB2}}},
        GoodRequest{"0x222051,out=2,outdata=a1b2", {0x222051, {}, 2, {0xA1, 0xB2}}},
        GoodRequest{"0x222051,outdata=", {0x222051, {}, 0, {}}},
        // A pause between requests: nothing is sent.
        GoodRequest{"wait=100", {0, {}, 0, {}, 100}},
        GoodRequest{"wait=0x10", {0, {}, 0, {}, 16}},
        GoodRequest{"wait=3600000", {0, {}, 0, {}, kMaxWaitMilliseconds}},
        // show: at most the whole output buffer, however that was given.
        GoodRequest{"0x222066,out=8,show=8", {0x222066, {}, 8, {}, std::nullopt, 8}},
        GoodRequest{"0x222066,show=0", {0x222066, {}, 0, {}, std::nullopt, 0}},
        GoodRequest{"0x222066,show=2,outdata=a1b2", {0x222066, {}, 2, {0xA1, 0xB2}, std::nullopt, 2}}));

// One refused input and a piece of text that its UsageError message has to contain.
struct MalformedRequest {
    std::string text;
    std::string named;  // what the message must name
};

// parse, given the case's text, must refuse it with a message that holds the case's named part.
template <typename Parse>
void ExpectRefused(const MalformedRequest& malformed, Parse parse) {
    // A parse that returns fails the case as accepted. A UsageError is caught and its message
    // checked. Any other exception leaves this helper, and gtest fails the test on it.
    try {
        parse(malformed.text);
        ADD_FAILURE() << "accepted '" << malformed.text << "'";
    } catch (const UsageError& error) {
        // Only a substring is required, so the message may carry more, such as the file:line
        // prefix that the request-file parser adds.
        EXPECT_NE(std::string(error.what()).find(malformed.named), std::string::npos)
            << "'" << malformed.text << "' gave: " << error.what();
    }
}

class MalformedRequestTest : public ::testing::TestWithParam<MalformedRequest> {};

TEST_P(MalformedRequestTest, IsRefusedNamingTheBadPart) {
    // The lambda drops the parsed request, so this helper takes the same kind of callable for both
    // parsers.
    ExpectRefused(GetParam(), [](const std::string& text) { ParseIoctlRequest(text); });
}

// The rows pin both the refusal and its wording. A code written as plain digits is refused, and
// 2236532 draws a hint to write hex with 0x. A trailing or doubled comma makes a field with an
// empty name. A field with no '=' or an unknown name is quoted whole. A blank stays part of the
// code or field it touches. A 0x inside in= is refused. out= above 16777216 names that limit, and
// each field may appear once. outdata= longer than out= is refused whichever comes first. wait=
// takes the rest of the text as its number.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedRequestTest,
    ::testing::Values(MalformedRequest{"", "missing code"}, MalformedRequest{",out=6", "missing code"},
                      MalformedRequest{"0x", "'0x'"}, MalformedRequest{"0xZZ", "'0xZZ'"},
                      MalformedRequest{"22x", "'22x'"}, MalformedRequest{"-1", "'-1'"},
                      MalformedRequest{"2236532", "hex with 0x"}, MalformedRequest{"222074", "'222074'"},
                      MalformedRequest{"0x100000000", "32 bits"}, MalformedRequest{"NOT_A_CODE", "'NOT_A_CODE'"},
                      MalformedRequest{"IOCTL_LUMORA_", "'IOCTL_LUMORA_'"},
                      MalformedRequest{"0x222074:out=6", "'0x222074:out=6'"},
                      MalformedRequest{"0x222074,", "unknown field ''"},
                      MalformedRequest{"0x222074,,out=1", "unknown field ''"},
                      MalformedRequest{"0x222074,in", "unknown field 'in'"},
                      MalformedRequest{"0x222074,size=6", "unknown field 'size=6'"},
                      MalformedRequest{"0x222074 ,out=6", "'0x222074 '"},
                      MalformedRequest{"0x222074,in=123", "odd number of hex digits in in="},
                      MalformedRequest{"0x222074,in=0g", "'0g'"}, MalformedRequest{"0x222074,in=0x01", "'0x'"},
                      MalformedRequest{"0x222074,outdata=0", "odd number of hex digits in outdata="},
                      MalformedRequest{"0x222074,outdata=zz", "'zz'"},
                      MalformedRequest{"0x222074,out=", "out= takes"},
                      MalformedRequest{"0x222074,out=-1", "'-1'"}, MalformedRequest{"0x222074,out=6x", "'6x'"},
                      MalformedRequest{"0x222074,out=16777217", "16777216"},
                      MalformedRequest{"0x222074,out=1,out=2", "out= given twice"},
                      MalformedRequest{"0x222074,in=00,in=00", "in= given twice"},
                      MalformedRequest{"0x222074,outdata=00,outdata=00", "outdata= given twice"},
                      MalformedRequest{"0x222074,outdata=0011,out=1", "more than out=1"},
                      MalformedRequest{"0x222074,out=1,outdata=0011", "more than out=1"},
                      MalformedRequest{"wait=", "wait= takes"}, MalformedRequest{"wait=-5", "'-5'"},
                      MalformedRequest{"wait=3600001", "up to 3600000"},
                      MalformedRequest{"wait=10,out=4", "'10,out=4'"},
                      MalformedRequest{"0x222066,out=8,show=9", "show=9 is more than the 8-byte output buffer"},
                      MalformedRequest{"0x222066,show=1", "show=1 is more than the 0-byte output buffer"},
                      MalformedRequest{"0x222066,out=8,show=", "show= takes"},
                      MalformedRequest{"0x222066,out=8,show=1,show=1", "show= given twice"}));

// A request file's text and the requests it must give, in file order.
struct RequestLines {
    std::string text;
    std::vector<IoctlRequest> expected;
};

class RequestLinesTest : public ::testing::TestWithParam<RequestLines> {};

TEST_P(RequestLinesTest, ReadsEveryRequestInOrder) {
    // The text is passed in directly; setup.txt is the name the parser puts into its messages, as
    // MalformedRequestLinesTest checks.
    EXPECT_EQ(ParseRequestLines(GetParam().text, "setup.txt"), GetParam().expected) << GetParam().text;
}

// The two requests the line tables expect: NO_OPERATION with no fields, and the version query with
// out=6.
const IoctlRequest kNoOperation{IOCTL_LUMORA_NO_OPERATION, {}, 0, {}};
const IoctlRequest kVersion{IOCTL_LUMORA_GET_DRIVER_VERSION, {}, 6, {}};

// An empty text, or one holding only blank and comment lines, gives no requests here; the command
// line is what refuses a file with nothing to send, as RequestsFileGoesWhereTheOptionStands
// checks. The last line needs no newline, and a repeated request is kept twice.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestLinesTest,
    ::testing::Values(RequestLines{"", {}}, RequestLines{"\n\n# only a comment\n  \t\r\n", {}},
                      RequestLines{"NO_OPERATION", {kNoOperation}},
                      RequestLines{"# setup\nGET_DRIVER_VERSION,out=6\n\nNO_OPERATION\n", {kVersion, kNoOperation}},
                      // Lines ended by CR LF, blanks around requests and indented comments.
                      RequestLines{"  GET_DRIVER_VERSION,out=6 \r\n\t# later\r\n\tNO_OPERATION\t\r\n",
                                   {kVersion, kNoOperation}},
                      RequestLines{"NO_OPERATION\nNO_OPERATION", {kNoOperation, kNoOperation}}));

class MalformedRequestLinesTest : public ::testing::TestWithParam<MalformedRequest> {};

TEST_P(MalformedRequestLinesTest, IsRefusedNamingFileAndLine) {
    // The same refusal helper, now with the line parser; each named part must start with the file
    // name and line.
    ExpectRefused(GetParam(), [](const std::string& text) { ParseRequestLines(text, "setup.txt"); });
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedRequestLinesTest,
    ::testing::Values(MalformedRequest{"0x222074,out=x", "setup.txt:1: out= takes"},
                      MalformedRequest{"NO_OPERATION\n\n# comment\n0x222074,in=0", "setup.txt:4: odd number of hex"},
                      MalformedRequest{"\r\nNO_OPERATION,\r\n", "setup.txt:2: unknown field ''"},
                      // No comment after a request, and no blanks inside one.
                      MalformedRequest{"NO_OPERATION # note", "setup.txt:1: code 'NO_OPERATION # note'"},
                      MalformedRequest{"0x222074, out=6", "setup.txt:1: unknown field ' out=6'"}));

// Turns a braced list of literals into the vector of views that ParseCommandLine takes. The views
// point into string literals, which last for the whole run, so they stay valid after this returns.
std::vector<std::string_view> Words(std::initializer_list<std::string_view> words) { return words; }

TEST(CommandLineTest, ReadsCommandOptionsAndRequests) {
    // Options and requests may interleave after the command: --device between the two requests
    // still sets the device, and the requests keep their order.
    const auto ioctl = Words({"ioctl", "--cameras", "3", "NO_OPERATION", "--device", "2", "0x222074,out=6"});
    const Options options = ParseCommandLine(ioctl);
    EXPECT_EQ(options.command, Command::Ioctl);
    EXPECT_EQ(options.cameras, 3u);
    EXPECT_EQ(options.device, std::optional<unsigned>(2));
    ASSERT_EQ(options.requests.size(), 2u);
    EXPECT_EQ(options.requests[0].code, IOCTL_LUMORA_NO_OPERATION);
    EXPECT_EQ(options.requests[1].outputLength, 6u);

    // Without options, demo gets a default-built DemoOptions.
    EXPECT_EQ(ParseCommandLine(Words({"demo"})).demo, DemoOptions{});
    // The braces give milliseconds, directory and image in that order; --seconds 0.5 becomes 500.
    EXPECT_EQ(ParseCommandLine(Words({"demo", "--image", "mine.hex", "--dir", "out", "--seconds", "0.5"})).demo,
              (DemoOptions{500, "out", "mine.hex"}));
    // An option left out stays unset rather than taking a value here.
    EXPECT_FALSE(ParseCommandLine(Words({"info"})).cameras.has_value());
    EXPECT_FALSE(ParseCommandLine(Words({"capture"})).device.has_value()) << "the default is left to the command";
    EXPECT_EQ(ParseCommandLine(Words({"capture", "--serial", "LUM58T-0002"})).serial, "LUM58T-0002");
    EXPECT_TRUE(ParseCommandLine(Words({"ioctl", "--names", "NO_OPERATION"})).names);
    EXPECT_TRUE(ParseCommandLine(Words({"info", "--json"})).json);
    EXPECT_TRUE(ParseCommandLine(Words({"firmware", "load", "image.hex", "--json"})).json);
    EXPECT_FALSE(ParseCommandLine(Words({"info"})).unpaced);
    EXPECT_TRUE(ParseCommandLine(Words({"info", "--unpaced"})).unpaced);
    // --unpaced is read as an option even between requests, and wait=5 after it is still taken as
    // a request.
    EXPECT_TRUE(ParseCommandLine(Words({"ioctl", "NO_OPERATION", "--unpaced", "wait=5"})).unpaced);
}

TEST(CommandLineTest, ReadsCaptureAndStreamOptions) {
    // The CaptureOptions braces below give frame count, single and the -o pattern, in that order.
    const Options capture = ParseCommandLine(
        Words({"capture", "--device", "3", "--frames", "4", "--single", "-o", "f-%d.PNG", "--json", "--unpaced"}));
    EXPECT_EQ(capture.command, Command::Capture);
    EXPECT_EQ(capture.device, std::optional<unsigned>(3));
    EXPECT_EQ(capture.capture, (CaptureOptions{4, true, "f-%d.PNG"}));
    EXPECT_TRUE(capture.json);
    EXPECT_TRUE(capture.unpaced);
    // Defaults: one frame, not single, and an empty output pattern.
    EXPECT_EQ(ParseCommandLine(Words({"capture"})).capture, (CaptureOptions{1, false, ""}));
    // --split leaves single false, and giving it twice is accepted.
    EXPECT_FALSE(ParseCommandLine(Words({"capture", "--split", "--split"})).capture.single);

    // The StreamOptions braces give milliseconds, packet size, packets per URB, URB count, ring
    // packets and output path; --seconds 2.5 becomes 2500.
    const Options stream = ParseCommandLine(Words({"stream", "--seconds", "2.5", "--packet-size", "512",
                                                   "--packets-per-urb", "16", "--urbs", "4", "--ring-packets",
                                                   "256", "-o", "payload.bin"}));
    EXPECT_EQ(stream.command, Command::Stream);
    EXPECT_EQ(stream.stream, (StreamOptions{2500, 512, 16, 4, 256, "payload.bin"}));
    EXPECT_FALSE(stream.json);
    EXPECT_EQ(ParseCommandLine(Words({"stream"})).stream, StreamOptions{});
    // Seconds are converted to milliseconds: 0.001 gives 1. 86400 gives kMaxStreamMilliseconds,
    // and RefusesMalformedLines refuses 86400.001.
    EXPECT_EQ(ParseCommandLine(Words({"stream", "--seconds", "0.001"})).stream.milliseconds, 1u);
    EXPECT_EQ(ParseCommandLine(Words({"stream", "--seconds", "86400"})).stream.milliseconds, kMaxStreamMilliseconds);
}

// Options before the command are read as if they stood right after it.
TEST(CommandLineTest, OptionsMayStandBeforeTheCommand) {
    using Line = std::vector<std::string_view>;
    // Each pair is the same line with the options moved in front of the command. The pairs cover
    // flags, valued options, requests and firmware's two-word command, and the whole Options must
    // match.
    const std::vector<std::pair<Line, Line>> table = {
        {{"--cameras", "2", "--device", "1", "ioctl", "NO_OPERATION"},
         {"ioctl", "NO_OPERATION", "--cameras", "2", "--device", "1"}},
        {{"--json", "--unpaced", "capture", "--frames", "2"}, {"capture", "--frames", "2", "--json", "--unpaced"}},
        {{"-o", "frame.png", "--single", "capture"}, {"capture", "--single", "-o", "frame.png"}},
        {{"--verify", "--block", "64", "firmware", "load", "image.hex"},
         {"firmware", "load", "image.hex", "--block", "64", "--verify"}},
        {{"--serial", "LUM58T-0002", "stream", "--seconds", "1"}, {"stream", "--seconds", "1", "--serial", "LUM58T-0002"}},
        {{"--seconds", "0.5", "demo", "--dir", "out"}, {"demo", "--dir", "out", "--seconds", "0.5"}},
    };
    for (const auto& [before, after] : table) {
        // before.back() labels the row by its last word, which differs in every row.
        EXPECT_EQ(ParseCommandLine(before), ParseCommandLine(after)) << before.back();
    }
}

// Help for the command wherever --help stands, even beside a malformed option; the version alone.
TEST(CommandLineTest, HelpAndVersion) {
    // One line, the command it must give, and the command its help is for; --version leaves
    // helpFor at Help.
    struct Row {
        std::vector<std::string_view> line;
        Command command;
        Command helpFor;
    };
    // -h is honoured even after --frames 0. firmware, with or without load, gives help for
    // FirmwareLoad. --version gives Version only when it stands alone; RefusesMalformedLines
    // refuses it before a command.
    const std::vector<Row> table = {
        {{"help"}, Command::Help, Command::Help},
        {{"--help"}, Command::Help, Command::Help},
        {{"-h"}, Command::Help, Command::Help},
        {{"--cameras", "2", "--help"}, Command::Help, Command::Help},
        {{"help", "capture"}, Command::Help, Command::Capture},
        {{"capture", "--help"}, Command::Help, Command::Capture},
        {{"--help", "stream"}, Command::Help, Command::Stream},
        {{"capture", "--frames", "0", "-h"}, Command::Help, Command::Capture},
        {{"help", "firmware"}, Command::Help, Command::FirmwareLoad},
        {{"help", "firmware", "load"}, Command::Help, Command::FirmwareLoad},
        {{"firmware", "load", "--help"}, Command::Help, Command::FirmwareLoad},
        {{"firmware", "--help"}, Command::Help, Command::FirmwareLoad},
        {{"--help", "firmware"}, Command::Help, Command::FirmwareLoad},
        {{"bench", "--help"}, Command::Help, Command::Bench},
        {{"ioctl", "-h"}, Command::Help, Command::Ioctl},
        {{"help", "demo"}, Command::Help, Command::Demo},
        {{"info", "--help"}, Command::Help, Command::Info},
        {{"--version"}, Command::Version, Command::Help},
    };
    for (const Row& row : table) {
        const Options options = ParseCommandLine(row.line);
        // The last word of the line labels a failing row.
        EXPECT_EQ(options.command, row.command) << row.line.back();
        EXPECT_EQ(options.helpFor, row.helpFor) << row.line.back();
    }
}

TEST(CommandLineTest, RefusesMalformedLines) {
    // Each line must throw UsageError: no command, or an unknown one; ioctl with no request, or
    // with only a wait; a value missing, out of range or not a number; an option the command does
    // not take, such as --json for demo and ioctl, or --single for stream; both --device and
    // --serial for capture. The rows set limits: --cameras is refused at 0 and 33, --device at 32,
    // --frames at 1000001, --packets-per-urb at 0 and 1025, --urbs at 257 and --ring-packets at 0.
    const std::vector<std::vector<std::string_view>> lines = {
        {},
        {"record"},
        {"--cameras", "2"},
        {"ioctl"},
        {"ioctl", "--cameras", "2"},
        {"ioctl", "wait=10"},
        {"demo", "extra"},
        {"demo", "--cameras"},
        {"demo", "--cameras", "0"},
        {"demo", "--cameras", "33"},
        {"demo", "--device", "32"},
        {"demo", "--device", "one"},
        {"demo", "--dir"},
        {"demo", "--seconds", "0"},
        {"demo", "--names"},
        {"info", "--verbose"},
        {"info", "--device", "0"},
        {"info", "--serial", "LUM58T-0001"},
        {"capture", "--device", "1", "--serial", "LUM58T-0002"},
        {"capture", "--serial"},
        {"help", "record"},
        {"firmware"},
        {"firmware", "save", "image.hex"},
        {"--version", "info"},
        {"--cameras", "2", "--unpaced"},
        {"ioctl", "0x222074,out=x"},
        {"ioctl", "--device", "1"},
        {"ioctl", "--requests"},
        {"ioctl", "--image", "mine.hex", "NO_OPERATION"},
        {"demo", "--image"},
        {"demo", "--requests", "setup.txt"},
        {"info", "--image", "mine.hex"},
        {"capture", "extra"},
        {"capture", "-o"},
        {"capture", "--frames", "1000001"},
        {"capture", "--seconds", "1"},
        {"capture", "-o", "frame"},
        {"demo", "--json"},
        {"ioctl", "--json", "NO_OPERATION"},
        {"stream", "--single"},
        {"stream", "--seconds", "-1"},
        {"stream", "--seconds", "86400.001"},
        {"stream", "--seconds", "1s"},
        {"stream", "--packets-per-urb", "0"},
        {"stream", "--packets-per-urb", "1025"},
        {"stream", "--urbs", "257"},
        {"stream", "--ring-packets", "0"},
        {"stream", "-o"},
    };
    for (const auto& line : lines) {
        // The first word, or (empty), labels a line that was wrongly accepted.
        EXPECT_THROW(ParseCommandLine(line), UsageError) << (line.empty() ? "(empty)" : line[0]);
    }
}

TEST(CommandLineTest, RequestsFileGoesWhereTheOptionStands) {
    const std::string path = ::testing::TempDir() + "lumora_requests_test.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is parsed.
    std::ofstream(path) << "# version, then nothing\nGET_DRIVER_VERSION,out=6\nNO_OPERATION\n";
    const IoctlRequest last{0x222074, {}, 1, {}};

    // --requests may repeat and may name the same file twice; each use puts the file's requests at
    // its own place among the others.
    const auto words = Words({"ioctl", "NO_OPERATION", "--requests", path, "0x222074,out=1", "--requests", path});
    // Worked order: NO_OPERATION, then the file's version query and NO_OPERATION, then 0x222074
    // with out=1, then the file's two requests again.
    EXPECT_EQ(ParseCommandLine(words).requests,
              (std::vector<IoctlRequest>{kNoOperation, kVersion, kNoOperation, last, kVersion, kNoOperation}));

    // Opening the file again truncates it. The bad line is the third, since the blank second line
    // counts, so the message must hold the path followed by :3.
    std::ofstream(path) << "NO_OPERATION\n\nGET_DRIVER_VERSION,out=\n";
    try {
        ParseCommandLine(Words({"ioctl", "--requests", path}));
        ADD_FAILURE() << "accepted a malformed requests file";
    } catch (const UsageError& error) {
        EXPECT_NE(std::string(error.what()).find(path + ":3: out= takes"), std::string::npos) << error.what();
    }

    std::ofstream(path) << "# nothing to send\n";
    // A file holding only a comment leaves ioctl with nothing to send, which is refused.
    EXPECT_THROW(ParseCommandLine(Words({"ioctl", "--requests", path})), UsageError);

    const std::string missing = ::testing::TempDir() + "lumora_no_such_requests.txt";
    try {
        ParseCommandLine(Words({"ioctl", "--requests", missing}));
        ADD_FAILURE() << "accepted a missing requests file";
    } catch (const UsageError& error) {
        // The message names the path that could not be opened.
        EXPECT_NE(std::string(error.what()).find("cannot open " + missing), std::string::npos) << error.what();
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace lumora::tool
