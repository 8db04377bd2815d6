// Parsing of the command line. Every malformed piece is reported with the text that was given.
#include "tools/lumora/arguments.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "client/names.h"
#include "client/transport.h"
#include "tools/lumora/image_file.h"
#include "tools/lumora/read_file.h"

namespace lumora::tool {

const char kUsage[] = R"(usage: lumora COMMAND [OPTIONS] [ARGUMENTS]

commands:
  demo              send the driver's own codes to one camera, load a firmware image and read it back,
                    print a report
  info              every camera present: descriptors, strings, configuration and pipe table
  ioctl REQUEST...  send raw requests in the order given to one camera, one output line each;
                    wait=MS among them pauses for MS milliseconds and prints nothing
  firmware load FILE  load a firmware image into one camera's controller memory
  capture           capture frames from one camera's image pipe and write them as PNG or PGM
  stream            stream one camera's isochronous pipe, showing the rate, and check every packet
  bench             measure the driver on simulated cameras, briefly, against memcpy and the link
                    (docs/performance.md); --cameras N sets the scale row (default 4)
  help              this text (also --help, -h)

options (after the command):
  --cameras N       simulated cameras to plug, 1 to 32 (default 1); the Windows build, which opens the
                    cameras plugged in, refuses it
  --device N        camera instance for every command but info, 0 to 31 (default 0)
  --unpaced         simulated cameras run as fast as the machine allows; by default they keep a real
                    high-speed link's timing (the Windows build, which opens real cameras, refuses it)
  --image FILE      demo: the firmware image to load (default the sample image; in the Windows build
                    lumora-sample.hex beside lumora.exe)
  --requests FILE   ioctl: requests from FILE, one REQUEST a line, sent where the option stands among
                    the REQUESTs on the command line (may be repeated); blank lines and lines starting
                    with # are skipped
  --json            capture, stream, bench: end with one JSON object on stdout; the report goes to stderr

REQUEST is CODE[,in=HEX][,out=LEN][,outdata=HEX][,show=N]
  CODE      hex with 0x (0x222074), or a code name (GET_DRIVER_VERSION, IOCTL_LUMORA_NO_OPERATION)
  in=       input bytes, two hex digits each, no separators; default none
  out=      output buffer length in bytes, decimal or hex with 0x; default the length of outdata, else 0
  outdata=  the output buffer's first bytes, in hex (what direct-I/O codes send to the device); the
            rest of the buffer is zero; may not be longer than out=
  show=     data= shows the output buffer's first N bytes (N at most out=) whatever the byte count:
            the isochronous one-shot codes fill the buffer and answer 0 bytes
  e.g.      lumora ioctl 0x222074,out=6 0x2220a0,in=0100000088130000
            lumora ioctl --requests setup.txt 0x222074,out=6

each request prints: code=0x222074 status=0x00000000 bytes=6 data=010001000000
  (status the NTSTATUS, bytes the byte count, data the returned bytes in hex, empty when none)
firmware load FILE [--verify] [--block 512|64] [--address A]
  FILE      Intel HEX (record types 00, 01, and 04 with upper address 0: the memory is 64 KiB), or with
            --address a raw binary loaded from A (0 to 0xffff)
  each run of the image goes by the 64-byte load code from its own address; an image of one run from
  address 0, of 512 bytes or more, goes by the 512-byte code and its tail under 512 bytes by the 64-byte
  code. --block 64 forces the 64-byte code, --block 512 refuses any other image. Progress goes to
  stderr for images over 4 KiB.
  --verify  read the memory back and report the first address that differs
capture [--frames K] [--split|--single] [-o FILE]
  --frames K   frames to capture one after the other, 1 to 1000000 (default 1)
  --split      each frame by the split transfer, 64 KiB pieces all in flight at once (the default)
  --single     each frame by one pipe transfer
  -o FILE      write every whole frame (640 x 480, 8-bit grey) as PNG (.png) or PGM (.pgm); a %d in
               FILE numbers the frames from 1 and is needed for more than one frame
  a frame that comes back short is reported incomplete and not written; on the simulated camera every
  frame is checked against the test pattern. Frames per second and MB/s count the transfers only.
stream [--seconds S] [--packet-size B] [--packets-per-urb P] [--urbs U] [--ring-packets R] [-o FILE]
  streams the first isochronous IN pipe of the pipe table for S seconds (default 5, fractions allowed)
  with a live line on stderr: in place on a terminal, else one line a second
  --packet-size B      bytes per packet, 1 to 3072 (default the pipe's maximum packet size)
  --packets-per-urb P  packets per URB, 1 to 1024 (default a 1 ms frame's worth at the pipe's
                       interval: 8 at interval 1)
  --urbs U             URBs kept queued, 1 to 256 (default 16)
  --ring-packets R     packets each of the driver's two rings holds and each read asks for, at least P
                       (default 2048)
  -o FILE              write the payload of every packet that went through, in order
  each packet's number (its first four bytes, little-endian) is checked: a gap counts as dropped; on
  the simulated camera its bytes are checked too

exit status: 0 every request was sent (whatever the statuses), the firmware loaded (and verified), every
  frame came whole (and matched), every packet came in order and whole; 1 the camera could not be
  opened, the demo saw an unexpected answer, the firmware file could not be read, loaded or verified,
  a frame was incomplete, wrong or not written, a packet was dropped, failed or wrong, or the stream
  ended early; 2 bad command line (also a requests file that cannot be read or holds a malformed line,
  and --block 512 for an image it cannot load)
)";

namespace {

// Unsigned number, hex with 0x or decimal, nothing else around it.
std::optional<uint64_t> ParseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Quoted(std::string_view text) {
    std::string quoted(1, '\'');
    quoted += text;
    quoted += '\'';
    return quoted;
}

std::vector<uint8_t> ParseHexBytes(std::string_view field, std::string_view text, std::string_view request) {
    const std::string where = std::string(field) + " of " + Quoted(request);
    if (text.size() % 2 != 0) {
        throw UsageError("odd number of hex digits in " + where);
    }
    if (text.size() / 2 > kMaxBufferLength) {
        throw UsageError("more than " + std::to_string(kMaxBufferLength) + " bytes in " + where);
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            throw UsageError("not hex: " + Quoted(text.substr(i, 2)) + " in " + where);
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

uint32_t ParseCode(std::string_view text, std::string_view request) {
    if (const auto named = CodeFromName(text)) {
        return *named;
    }
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const auto value = hex ? ParseNumber(text) : std::nullopt;
    if (!value) {
        throw UsageError("code " + Quoted(text) + " in " + Quoted(request) +
                         " is neither hex with 0x (0x222074) nor a code name");
    }
    if (*value > UINT32_MAX) {
        throw UsageError("code " + Quoted(text) + " in " + Quoted(request) + " does not fit in 32 bits");
    }
    return static_cast<uint32_t>(*value);
}

std::string OptionText(std::span<const std::string_view> arguments, size_t& i) {
    if (i + 1 == arguments.size()) {
        throw UsageError(std::string(arguments[i]) + " needs a value");
    }
    return std::string(arguments[++i]);
}

unsigned ParseOptionValue(std::span<const std::string_view> arguments, size_t& i, unsigned low,
                          unsigned high) {
    const std::string_view option = arguments[i];
    const std::string text = OptionText(arguments, i);
    const auto value = ParseNumber(text);
    if (!value || *value < low || *value > high) {
        throw UsageError(std::string(option) + " takes " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not " + Quoted(text));
    }
    return static_cast<unsigned>(*value);
}

// Room for requests with both buffers at the limit, in hex, and then some.
constexpr size_t kMaxRequestsFileBytes = 8 * size_t{kMaxBufferLength};

std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<IoctlRequest> ReadRequestsFile(const std::string& path) {
    std::string problem;
    const std::optional<std::string> text = ReadWholeFile(path, kMaxRequestsFileBytes, problem);
    if (!text) {
        throw UsageError("--requests: " + problem);
    }
    return ParseRequestLines(*text, path);
}

// Named as Intel HEX files are, whatever the letter case.
bool IsIntelHexName(std::string_view file) {
    std::string end(file.substr(file.size() < 4 ? 0 : file.size() - 4));
    for (char& c : end) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return end == ".hex";
}

// Seconds as a decimal number, fractions allowed, in whole milliseconds: more than 0, at most a day.
uint32_t ParseSeconds(std::span<const std::string_view> arguments, size_t& i) {
    const std::string_view option = arguments[i];
    const std::string text = OptionText(arguments, i);
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    const double milliseconds = seconds * 1000;
    if (error != std::errc() || end != text.data() + text.size() || !(milliseconds >= 1) ||
        milliseconds > kMaxStreamMilliseconds) {
        throw UsageError(std::string(option) + " takes seconds from 0.001 to " +
                         std::to_string(kMaxStreamMilliseconds / 1000) + ", not " + Quoted(text));
    }
    return static_cast<uint32_t>(milliseconds + 0.5);
}

// The frame file's name must say how to write it and, for several frames, how to number them.
void CheckFrameFileName(const CaptureOptions& capture) {
    const std::string& name = capture.output;
    const std::optional<ImageFormat> format = FormatOfName(name);
    if (!format) {
        throw UsageError("-o takes a .png or .pgm file, not " + Quoted(name));
    }
    if (*format == ImageFormat::Png && !PngSupported()) {
        throw UsageError("this build of lumora writes no PNG (it has no libpng); name a .pgm file instead of " +
                         Quoted(name));
    }
    const size_t numbered = name.find("%d");
    if (numbered != std::string::npos && name.find("%d", numbered + 2) != std::string::npos) {
        throw UsageError("-o " + Quoted(name) + " holds %d more than once");
    }
    if (numbered == std::string::npos && capture.frames > 1) {
        throw UsageError("-o " + Quoted(name) + " needs a %d to number " + std::to_string(capture.frames) +
                         " frames (frame-%d.png)");
    }
}

}  // namespace

IoctlRequest ParseIoctlRequest(std::string_view text) {
    IoctlRequest request;
    constexpr std::string_view wait = "wait=";
    if (text.starts_with(wait)) {
        const auto milliseconds = ParseNumber(text.substr(wait.size()));
        if (!milliseconds || *milliseconds > kMaxWaitMilliseconds) {
            throw UsageError("wait= takes milliseconds up to " + std::to_string(kMaxWaitMilliseconds) + ", not " +
                             Quoted(text.substr(wait.size())));
        }
        request.waitMilliseconds = static_cast<uint32_t>(*milliseconds);
        return request;
    }
    const size_t codeEnd = text.find(',');
    const std::string_view code = text.substr(0, codeEnd);
    if (code.empty()) {
        throw UsageError("missing code in " + Quoted(text));
    }
    request.code = ParseCode(code, text);

    std::optional<uint32_t> length;
    std::optional<uint32_t> show;
    bool haveInput = false;
    bool haveOutputData = false;
    size_t start = codeEnd;
    while (start != std::string_view::npos) {
        ++start;
        const size_t end = text.find(',', start);
        const std::string_view field = text.substr(start, end == std::string_view::npos ? end : end - start);
        start = end;
        const size_t equals = field.find('=');
        const std::string_view name = field.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
        if (equals == std::string_view::npos ||
            (name != "in" && name != "out" && name != "outdata" && name != "show")) {
            throw UsageError("unknown field " + Quoted(field) + " in " + Quoted(text) +
                             " (expected in=HEX, out=LEN, outdata=HEX or show=N)");
        }
        const bool repeated = name == "in"        ? std::exchange(haveInput, true)
                              : name == "outdata" ? std::exchange(haveOutputData, true)
                              : name == "show"    ? show.has_value()
                                                  : length.has_value();
        if (repeated) {
            throw UsageError(std::string(name) + "= given twice in " + Quoted(text));
        }
        if (name == "in") {
            request.input = ParseHexBytes("in=", value, text);
        } else if (name == "outdata") {
            request.outputData = ParseHexBytes("outdata=", value, text);
        } else {
            const auto number = ParseNumber(value);
            if (!number || *number > kMaxBufferLength) {
                throw UsageError(std::string(name) + "= takes a byte count up to " +
                                 std::to_string(kMaxBufferLength) + ", not " + Quoted(value) + ", in " + Quoted(text));
            }
            (name == "show" ? show : length) = static_cast<uint32_t>(*number);
        }
    }
    if (length && request.outputData.size() > *length) {
        throw UsageError("outdata= holds " + std::to_string(request.outputData.size()) + " bytes, more than out=" +
                         std::to_string(*length) + ", in " + Quoted(text));
    }
    request.outputLength = length.value_or(static_cast<uint32_t>(request.outputData.size()));
    if (show && *show > request.outputLength) {
        throw UsageError("show=" + std::to_string(*show) + " is more than the " +
                         std::to_string(request.outputLength) + "-byte output buffer, in " + Quoted(text));
    }
    request.show = show;
    return request;
}

std::vector<IoctlRequest> ParseRequestLines(std::string_view text, std::string_view file) {
    std::vector<IoctlRequest> requests;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = text.find('\n');
        const std::string_view line = TrimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        try {
            requests.push_back(ParseIoctlRequest(line));
        } catch (const UsageError& error) {
            throw UsageError(std::string(file) + ":" + std::to_string(lineNumber) + ": " + error.what());
        }
    }
    return requests;
}

Options ParseCommandLine(std::span<const std::string_view> arguments) {
    Options options;
    if (arguments.empty()) {
        throw UsageError("no command given");
    }
    const std::string_view command = arguments[0];
    if (command == "help" || command == "--help" || command == "-h") {
        options.command = Command::Help;
    } else if (command == "demo") {
        options.command = Command::Demo;
    } else if (command == "info") {
        options.command = Command::Info;
    } else if (command == "ioctl") {
        options.command = Command::Ioctl;
    } else if (command == "capture") {
        options.command = Command::Capture;
    } else if (command == "stream") {
        options.command = Command::Stream;
    } else if (command == "bench") {
        options.command = Command::Bench;
    } else if (command == "firmware") {
        if (arguments.size() < 2 || arguments[1] != "load") {
            throw UsageError("firmware takes a subcommand: firmware load FILE");
        }
        options.command = Command::FirmwareLoad;
    } else {
        throw UsageError("unknown command " + Quoted(command));
    }

    const bool firmware = options.command == Command::FirmwareLoad;
    const bool capture = options.command == Command::Capture;
    const bool stream = options.command == Command::Stream;
    std::optional<std::string_view> path;  // --split or --single, whichever was given
    for (size_t i = firmware ? 2 : 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if ((capture || stream || options.command == Command::Bench) && argument == "--json") {
            options.json = true;
        } else if ((capture || stream) && argument == "-o") {
            (capture ? options.capture.output : options.stream.output) = OptionText(arguments, i);
        } else if (capture && argument == "--frames") {
            options.capture.frames = ParseOptionValue(arguments, i, 1, 1000000);
        } else if (capture && (argument == "--split" || argument == "--single")) {
            if (path && *path != argument) {
                throw UsageError("--split and --single exclude each other");
            }
            path = argument;
            options.capture.single = argument == "--single";
        } else if (stream && argument == "--seconds") {
            options.stream.milliseconds = ParseSeconds(arguments, i);
        } else if (stream && argument == "--packet-size") {
            options.stream.packetSize = ParseOptionValue(arguments, i, 1, 3072);
        } else if (stream && argument == "--packets-per-urb") {
            options.stream.packetsPerUrb = ParseOptionValue(arguments, i, 1, 1024);
        } else if (stream && argument == "--urbs") {
            options.stream.urbs = ParseOptionValue(arguments, i, 1, 256);
        } else if (stream && argument == "--ring-packets") {
            options.stream.ringPackets = ParseOptionValue(arguments, i, 1, 1u << 20);
        } else if (argument == "--cameras") {
            options.cameras = ParseOptionValue(arguments, i, 1, kMaxDevices);
        } else if (argument == "--unpaced") {
            options.unpaced = true;
        } else if (argument == "--device" && options.command != Command::Info) {
            options.device = ParseOptionValue(arguments, i, 0, kMaxDevices - 1);
        } else if (argument == "--device") {
            throw UsageError("--device picks one camera; info shows every camera");
        } else if (firmware && argument == "--verify") {
            options.firmware.verify = true;
        } else if (firmware && argument == "--block") {
            const std::string_view block = i + 1 < arguments.size() ? arguments[++i] : std::string_view();
            if (block != "512" && block != "64") {
                throw UsageError("--block takes 512 or 64, not " + Quoted(block));
            }
            options.firmware.block = block == "512" ? 512 : 64;
        } else if (options.command == Command::Demo && argument == "--image") {
            options.image = OptionText(arguments, i);
        } else if (options.command == Command::Ioctl && argument == "--requests") {
            const std::vector<IoctlRequest> read = ReadRequestsFile(OptionText(arguments, i));
            options.requests.insert(options.requests.end(), read.begin(), read.end());
        } else if (firmware && argument == "--address") {
            options.firmware.address = static_cast<uint16_t>(ParseOptionValue(arguments, i, 0, 0xFFFF));
        } else if (argument.starts_with("-")) {
            throw UsageError("unknown option " + Quoted(argument));
        } else if (options.command == Command::Ioctl) {
            options.requests.push_back(ParseIoctlRequest(argument));
        } else if (firmware && options.firmware.file.empty()) {
            options.firmware.file = argument;
        } else {
            throw UsageError("unexpected argument " + Quoted(argument));
        }
    }
    if (options.command == Command::Ioctl &&
        std::none_of(options.requests.begin(), options.requests.end(),
                     [](const IoctlRequest& request) { return !request.waitMilliseconds; })) {
        throw UsageError("ioctl needs at least one REQUEST");
    }
    if (firmware && options.firmware.file.empty()) {
        throw UsageError("firmware load needs a FILE");
    }
    if (capture && !options.capture.output.empty()) {
        CheckFrameFileName(options.capture);
    }
    if (firmware && options.firmware.address && IsIntelHexName(options.firmware.file)) {
        throw UsageError("--address is for a raw binary; " + Quoted(options.firmware.file) +
                         " is Intel HEX, which carries its own addresses");
    }
    return options;
}

}  // namespace lumora::tool
