// The tool's command line: subcommand, options and the raw requests of `lumora ioctl`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::tool {

// A malformed command line; the tool prints the message and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Limit on either buffer of one raw request, far above any record the driver takes.
inline constexpr uint32_t kMaxBufferLength = 16u << 20;

// Longest pause a wait=MS pseudo-request may ask for: an hour.
inline constexpr uint32_t kMaxWaitMilliseconds = 3600000;

// One raw request: CODE[,in=HEX][,out=LEN][,outdata=HEX][,show=N]. The output buffer is outputLength
// bytes, starting with outputData (never longer than it) and zero beyond; show prints its first N bytes
// (at most outputLength) whatever the byte count. Or the pseudo-request wait=MS: a pause between
// requests, nothing sent.
struct IoctlRequest {
    uint32_t code = 0;
    std::vector<uint8_t> input;
    uint32_t outputLength = 0;
    std::vector<uint8_t> outputData;
    std::optional<uint32_t> waitMilliseconds;
    std::optional<uint32_t> show;

    bool operator==(const IoctlRequest&) const = default;
};

IoctlRequest ParseIoctlRequest(std::string_view text);

// The requests of a --requests file's text, one per line; blank lines and lines whose first non-blank
// character is # are skipped, and blanks around a request (a CR too) do not count. A malformed line is a
// UsageError naming file and line: "FILE:LINE: ...".
std::vector<IoctlRequest> ParseRequestLines(std::string_view text, std::string_view file);

enum class Command { Help, Version, Demo, Info, Ioctl, FirmwareLoad, Capture, Stream, Bench };

// One subcommand as the command line and the help know it.
struct CommandInfo {
    Command command;
    std::string_view name;     // as typed: "capture", "firmware load"
    std::string_view summary;  // its line in the overview
    std::string_view help;     // lumora help NAME: its usage, what it does, an example
};

// Every subcommand, in the order the overview lists them; help and the version are not among them.
std::span<const CommandInfo> Commands();

// lumora help: the commands and the options every command takes.
std::string Overview();
// The command as typed, "firmware load"; "help" for help and the version.
std::string CommandName(Command command);

// firmware load FILE [--verify] [--block 512|64] [--address A]
struct FirmwareLoadOptions {
    std::string file;
    std::optional<uint16_t> address;  // a raw binary's load address; none: the file is Intel HEX
    unsigned block = 0;               // 512 or 64; 0 lets the image decide
    bool verify = false;

    bool operator==(const FirmwareLoadOptions&) const = default;
};

// capture [--frames K] [--split|--single] [-o FILE]
struct CaptureOptions {
    unsigned frames = 1;
    bool single = false;  // one pipe transfer per frame instead of the split transfer
    std::string output;   // .png or .pgm, a %d in it numbering the frames from 1; empty: nothing written

    bool operator==(const CaptureOptions&) const = default;
};

// stream [--seconds S] [--packet-size B] [--packets-per-urb P] [--urbs U] [--ring-packets R] [-o FILE]
// Sizes not given are chosen from the pipe when the stream starts.
struct StreamOptions {
    uint32_t milliseconds = 5000;
    std::optional<uint32_t> packetSize;     // none: the pipe's packet size
    std::optional<uint32_t> packetsPerUrb;  // none: the packets of one 1 ms frame at the pipe's interval
    std::optional<uint32_t> urbs;           // none: kDefaultStreamUrbs
    std::optional<uint32_t> ringPackets;    // none: kDefaultRingPackets
    std::string output;                     // the payload of the packets that went through; empty: not kept

    bool operator==(const StreamOptions&) const = default;
};

// demo [--seconds S] [--dir DIR] [--image FILE]
struct DemoOptions {
    uint32_t milliseconds = 3000;  // streamed before the unplug
    std::string directory = ".";   // where the frames are written
    std::string image;             // the firmware image; empty: the sample built into the tool

    bool operator==(const DemoOptions&) const = default;
};

// URBs kept queued: 16 ms of a frame-per-URB stream, so a completion thread that runs late leaves no gap.
inline constexpr uint32_t kDefaultStreamUrbs = 16;
// Packets each ring holds: 256 ms of the camera's 8 packets per millisecond, far more than a reader
// that sleeps between reads lets pile up.
inline constexpr uint32_t kDefaultRingPackets = 2048;
// Longest stream the tool runs: a day.
inline constexpr uint32_t kMaxStreamMilliseconds = 86400000;

struct Options {
    Command command = Command::Help;
    Command helpFor = Command::Help;  // help: the command whose help to show; Help itself for the overview
    std::optional<unsigned> cameras;  // simulated cameras to plug; none given: 1
    bool unpaced = false;             // simulated cameras as fast as the machine allows, not at a link's pace
    std::optional<unsigned> device;   // instance to open; none given: 0, or the one --serial names
    std::optional<std::string> serial;  // the camera to open, by its serial number
    std::vector<IoctlRequest> requests;
    bool names = false;  // ioctl: each line ends with the status's name
    DemoOptions demo;
    FirmwareLoadOptions firmware;
    CaptureOptions capture;
    StreamOptions stream;
    bool json = false;  // info, firmware, capture, stream: one JSON object on stdout, their report on stderr

    bool operator==(const Options&) const = default;
};

// argv without the program name; options may stand before the command as well as after it. Reads the
// files of --requests, in the order given among the requests. --help or -h anywhere asks for the
// command's help, --version for the version.
Options ParseCommandLine(std::span<const std::string_view> arguments);

}  // namespace lumora::tool
