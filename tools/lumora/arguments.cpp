// Parsing of the command line. Every malformed piece is reported with the text that was given.
#include "tools/lumora/arguments.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "client/names.h"
#include "client/transport.h"
#include "client/image_file.h"
#include "tools/lumora/read_file.h"

namespace lumora::tool {

namespace {

// Unsigned number, hex with 0x or decimal, nothing else around it.
std::optional<uint64_t> ParseNumber(std::string_view text) {
    // Hex needs the 0x or 0X prefix plus at least one more character. "0x" alone stays decimal:
    // from_chars reads only the 0, and the end check then refuses it.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // Sixteen digits is the most a 64-bit hex value can need, so hex can never overflow here.
    // Decimal is held to 16 digits as well, which refuses a 20-digit value even when it would fit.
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Requiring from_chars to consume every character refuses trailing text: "12ab" parses 12 and
    // stops at 'a', so the result is nullopt. Signs and leading blanks also fail, since from_chars
    // accepts neither for an unsigned value.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Returns -1 for any character that is not a hex digit; ParseHexBytes tests for that value rather
// than validating first.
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

// `where` names the field and the whole request for every error, for example "in= of
// '0x222074,in=0g'". Empty text gives an empty vector.
std::vector<uint8_t> ParseHexBytes(std::string_view field, std::string_view text, std::string_view request) {
    const std::string where = std::string(field) + " of " + Quoted(request);
    // The even-length check must come before the loop, because the loop reads text[i + 1]
    // unguarded.
    if (text.size() % 2 != 0) {
        throw UsageError("odd number of hex digits in " + where);
    }
    // The limit counts bytes, not digits, so up to twice kMaxBufferLength hex digits are allowed.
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
        // The first digit of each pair is the high nibble: "Fa" gives 15 << 4 | 10 = 0xFA.
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Code names are tried first. Otherwise only 0x-prefixed hex is accepted, so a decimal "123" is
// refused even though ParseNumber could read it.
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
    // ParseNumber allows up to 16 hex digits, so "0x100000000" parses but is refused here as wider
    // than a 32-bit code.
    if (*value > UINT32_MAX) {
        throw UsageError("code " + Quoted(text) + " in " + Quoted(request) + " does not fit in 32 bits");
    }
    return static_cast<uint32_t>(*value);
}

// i must index the option itself. On success i is left on the value, so the caller's ++i moves on
// to the next word. An option in the last position throws "needs a value".
std::string OptionText(std::span<const std::string_view> arguments, size_t& i) {
    if (i + 1 == arguments.size()) {
        throw UsageError(std::string(arguments[i]) + " needs a value");
    }
    return std::string(arguments[++i]);
}

// The bounds are inclusive, and hex is accepted through ParseNumber. The option name is saved
// before OptionText moves i: "--urbs 300" fails as "--urbs takes 1 to 256, not '300'".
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

// Strips spaces, tabs and CRs from both ends, so a CRLF file's lines lose their CR. "  a\r" gives
// "a". A line that is all blanks gives an empty view; after that, find_last_not_of cannot return
// npos.
std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The read is capped at kMaxRequestsFileBytes. A read failure is reported with ReadWholeFile's
// problem text. Parse errors carry the path and line from ParseRequestLines.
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
    // Names shorter than four characters are compared whole, and so never match. Only ASCII
    // capitals are lowered: "FW.HEX" gives ".hex" and matches.
    std::string end(file.substr(file.size() < 4 ? 0 : file.size() - 4));
    for (char& c : end) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return end == ".hex";
}

// Seconds as a decimal number, fractions allowed, in whole milliseconds: more than 0, at most a day.
uint32_t ParseSeconds(std::span<const std::string_view> arguments, size_t& i) {
    // The option name is saved before OptionText advances i, so the error can name it.
    const std::string_view option = arguments[i];
    const std::string text = OptionText(arguments, i);
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    const double milliseconds = seconds * 1000;
    // !(milliseconds >= 1) also rejects the nan that from_chars can parse; inf fails the upper
    // bound. The minimum, 0.001 s, is exactly 1 ms.
    if (error != std::errc() || end != text.data() + text.size() || !(milliseconds >= 1) ||
        milliseconds > kMaxStreamMilliseconds) {
        throw UsageError(std::string(option) + " takes seconds from 0.001 to " +
                         std::to_string(kMaxStreamMilliseconds / 1000) + ", not " + Quoted(text));
    }
    // Rounds to the nearest millisecond: "2.5" gives 2500, and "0.0014" gives 1.4 + 0.5, truncated
    // to 1.
    return static_cast<uint32_t>(milliseconds + 0.5);
}

// The frame file's name must say how to write it and, for several frames, how to number them.
void CheckFrameFileName(const CaptureOptions& capture) {
    // The checks run in order: an extension that names a format, PNG support in this build, at
    // most one %d, and a %d whenever there is more than one frame. A single frame may use a plain
    // name.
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
    // The second search starts after the first "%d", so "a%d%d.png" is caught as well.
    if (numbered != std::string::npos && name.find("%d", numbered + 2) != std::string::npos) {
        throw UsageError("-o " + Quoted(name) + " holds %d more than once");
    }
    if (numbered == std::string::npos && capture.frames > 1) {
        throw UsageError("-o " + Quoted(name) + " needs a %d to number " + std::to_string(capture.frames) +
                         " frames (frame-%d.png)");
    }
}

}  // namespace

// wait=MS is recognised before any code parsing. It returns a request holding only
// waitMilliseconds: "wait=0x10" gives 16, and 0 is allowed.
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
    // With no comma, codeEnd is npos: the whole text is the code, and the field loop below never
    // runs.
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
    // Each pass steps over the comma that start points at. For "0x222074,in=0a,out=4", the fields
    // are "in=0a" and then "out=4"; the last find returns npos, which ends the loop. A trailing
    // comma yields an empty field, which throws as unknown.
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
        // in and outdata are tracked by flags. std::exchange returns the old value, so only a
        // second occurrence reads true. out and show are repeats when their optional already holds
        // a value.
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
            // out= and show= share this parse. Both are byte counts capped at kMaxBufferLength.
            const auto number = ParseNumber(value);
            if (!number || *number > kMaxBufferLength) {
                throw UsageError(std::string(name) + "= takes a byte count up to " +
                                 std::to_string(kMaxBufferLength) + ", not " + Quoted(value) + ", in " + Quoted(text));
            }
            (name == "show" ? show : length) = static_cast<uint32_t>(*number);
        }
    }
    // These checks run after every field is read, so field order does not matter.
    if (length && request.outputData.size() > *length) {
        throw UsageError("outdata= holds " + std::to_string(request.outputData.size()) + " bytes, more than out=" +
                         std::to_string(*length) + ", in " + Quoted(text));
    }
    // Without out=, the buffer is as long as outdata=: "outdata=0102" alone gives outputLength 2.
    request.outputLength = length.value_or(static_cast<uint32_t>(request.outputData.size()));
    // show= is compared with the final length. "show=4" with no out= or outdata= meets a 0-byte
    // buffer and throws.
    if (show && *show > request.outputLength) {
        throw UsageError("show=" + std::to_string(*show) + " is more than the " +
                         std::to_string(request.outputLength) + "-byte output buffer, in " + Quoted(text));
    }
    request.show = show;
    return request;
}

// lineNumber counts every line, including skipped and comment lines, so the reported number
// matches the file. A last line without a newline is still parsed. A trailing newline empties text
// and adds no extra line.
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
            // The inner message is prefixed with "FILE:LINE: ", and the error is thrown again as a
            // UsageError.
            throw UsageError(std::string(file) + ":" + std::to_string(lineNumber) + ": " + error.what());
        }
    }
    return requests;
}

namespace {

// Options that take a value: what lets the command be found behind options that stand before it.
constexpr std::array<std::string_view, 15> kOptionsWithValue = {
    "--cameras", "--device", "--serial",      "--image",           "--dir",  "--requests",     "-o",       "--frames",
    "--seconds", "--block",  "--address",     "--packet-size",     "--urbs", "--ring-packets", "--packets-per-urb"};

// Every option that consumes the next word must be listed in kOptionsWithValue. Otherwise the
// leading scan in ParseCommandLine would stop at that option's value and read it as the command.
bool TakesValue(std::string_view option) { return std::ranges::find(kOptionsWithValue, option) != kOptionsWithValue.end(); }

bool AsksForHelp(std::string_view argument) { return argument == "--help" || argument == "-h"; }

// The command named by words[0] (and words[1] for two-word names); how many words it took, 0 if none.
// Help takes the first word alone for a two-word name.
size_t FindCommand(std::span<const std::string_view> words, Command& command, bool forHelp = false) {
    // The first word is matched against each name's text before its space. The first entry that
    // matches decides: a wrong or missing second word throws rather than trying later entries.
    // "firmware load x.hex" returns 2, while a bare "firmware" throws unless it is for help.
    for (const CommandInfo& info : Commands()) {
        const size_t space = info.name.find(' ');
        if (words.empty() || words[0] != info.name.substr(0, space)) {
            continue;
        }
        // For help, a two-word command is accepted from its first word when no second word follows
        // or the next word is an option, as in "firmware --help".
        if (space == std::string_view::npos || (forHelp && (words.size() < 2 || words[1].starts_with("-")))) {
            command = info.command;
            return 1;
        }
        if (words.size() < 2 || words[1] != info.name.substr(space + 1)) {
            throw UsageError(std::string(words[0]) + " takes a subcommand: " + std::string(info.name) + " (lumora help " +
                             std::string(words[0]) + ")");
        }
        command = info.command;
        return 2;
    }
    return 0;
}

// The command that help asks about.
Command CommandNamed(std::span<const std::string_view> words) {
    // The help path only calls this with at least one word. An unknown word throws; the default
    // Help is never returned as a result.
    Command command = Command::Help;
    if (FindCommand(words, command, true) == 0) {
        throw UsageError("unknown command " + Quoted(words[0]) + " (lumora help lists them)");
    }
    return command;
}

}  // namespace

Options ParseCommandLine(std::span<const std::string_view> arguments) {
    Options options;
    // The options before the command are read as if they stood right after it.
    size_t at = 0;
    // An option that takes a value skips two words. For "--device 1 capture --frames 3", at stops
    // at 2, leading is [--device, 1] and rest is [capture, --frames, 3].
    while (at < arguments.size() && arguments[at].starts_with("-")) {
        at += TakesValue(arguments[at]) ? 2 : 1;
    }
    // at can pass the end when the last leading option lacks its value, so it is clamped before
    // first().
    const std::span<const std::string_view> leading = arguments.first(std::min(at, arguments.size()));
    const std::span<const std::string_view> rest = arguments.subspan(leading.size());
    // With no command, --version wins and gives Version. A help flag returns the defaults, whose
    // helpFor of Help means the overview. Anything else is an error.
    if (rest.empty()) {
        if (std::ranges::find(leading, "--version") != leading.end()) {
            options.command = Command::Version;
        } else if (!std::ranges::any_of(leading, AsksForHelp)) {
            throw UsageError("no command given");
        }
        return options;
    }
    if (rest[0] == "help") {
        // Options beside help change nothing it says.
        if (rest.size() > 1 && !rest[1].starts_with("-")) {
            // "help --json" skips this branch and so shows the overview. "help capture" shows
            // capture's help; "help bogus" throws.
            options.helpFor = CommandNamed(rest.subspan(1));
        }
        return options;
    }
    Command command = Command::Help;
    // `firmware --help` asks about firmware load, as `lumora help firmware` does.
    const bool help = std::ranges::any_of(arguments, AsksForHelp);
    const size_t commandWords = FindCommand(rest, command, help);
    if (commandWords == 0) {
        throw UsageError("unknown command " + Quoted(rest[0]) + " (lumora help lists them)");
    }
    if (help) {
        options.helpFor = command;
        return options;
    }
    options.command = command;

    // Leading options come first, then the words after the command. Because a --requests file is
    // read where its option appears, this order decides where its requests sit among the
    // positional ones.
    std::vector<std::string_view> words(leading.begin(), leading.end());
    words.insert(words.end(), rest.begin() + static_cast<std::ptrdiff_t>(commandWords), rest.end());
    const bool demo = command == Command::Demo;
    const bool firmware = command == Command::FirmwareLoad;
    const bool capture = command == Command::Capture;
    const bool stream = command == Command::Stream;
    const bool ioctl = command == Command::Ioctl;
    std::optional<std::string_view> path;  // --split or --single, whichever was given
    // Each branch that takes a value advances i itself, through OptionText or ParseOptionValue. An
    // option not valid for this command reaches the unknown-option branch.
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view argument = words[i];
        if ((capture || stream || firmware || command == Command::Info || command == Command::Bench) && argument == "--json") {
            options.json = true;
        } else if ((capture || stream) && argument == "-o") {
            (capture ? options.capture.output : options.stream.output) = OptionText(words, i);
        } else if (capture && argument == "--frames") {
            options.capture.frames = ParseOptionValue(words, i, 1, 1000000);
        } else if (capture && (argument == "--split" || argument == "--single")) {
            // Repeating the same choice is accepted; mixing --split and --single throws.
            if (path && *path != argument) {
                throw UsageError("--split and --single exclude each other");
            }
            path = argument;
            options.capture.single = argument == "--single";
        } else if ((stream || demo) && argument == "--seconds") {
            (stream ? options.stream.milliseconds : options.demo.milliseconds) = ParseSeconds(words, i);
        } else if (stream && argument == "--packet-size") {
            options.stream.packetSize = ParseOptionValue(words, i, 1, 3072);
        } else if (stream && argument == "--packets-per-urb") {
            options.stream.packetsPerUrb = ParseOptionValue(words, i, 1, 1024);
        } else if (stream && argument == "--urbs") {
            options.stream.urbs = ParseOptionValue(words, i, 1, 256);
        } else if (stream && argument == "--ring-packets") {
            options.stream.ringPackets = ParseOptionValue(words, i, 1, 1u << 20);
        } else if (argument == "--cameras") {
            options.cameras = ParseOptionValue(words, i, 1, kMaxDevices);
        } else if (argument == "--unpaced") {
            options.unpaced = true;
        } else if ((argument == "--device" || argument == "--serial") && command == Command::Info) {
            throw UsageError(std::string(argument) + " picks one camera; info shows every camera");
        } else if (argument == "--device") {
            options.device = ParseOptionValue(words, i, 0, kMaxDevices - 1);
        } else if (argument == "--serial") {
            options.serial = OptionText(words, i);
        } else if (firmware && argument == "--verify") {
            options.firmware.verify = true;
        } else if (firmware && argument == "--block") {
            // The value is compared as text, so only "512" and "64" pass. "0x200" is refused even
            // though it equals 512.
            const std::string_view block = i + 1 < words.size() ? words[++i] : std::string_view();
            if (block != "512" && block != "64") {
                throw UsageError("--block takes 512 or 64, not " + Quoted(block));
            }
            options.firmware.block = block == "512" ? 512 : 64;
        } else if (demo && argument == "--image") {
            options.demo.image = OptionText(words, i);
        } else if (demo && argument == "--dir") {
            options.demo.directory = OptionText(words, i);
        } else if (ioctl && argument == "--requests") {
            const std::vector<IoctlRequest> read = ReadRequestsFile(OptionText(words, i));
            options.requests.insert(options.requests.end(), read.begin(), read.end());
        } else if (ioctl && argument == "--names") {
            options.names = true;
        } else if (firmware && argument == "--address") {
            // The 0 to 0xFFFF range keeps the cast to uint16_t exact, and hex such as 0x1000 is
            // accepted.
            options.firmware.address = static_cast<uint16_t>(ParseOptionValue(words, i, 0, 0xFFFF));
        } else if (argument == "--version") {
            throw UsageError("--version stands alone: lumora --version");
        } else if (argument.starts_with("-")) {
            throw UsageError("unknown option " + Quoted(argument) + " for " + CommandName(command) + " (lumora help " +
                             CommandName(command) + " lists its options)");
        } else if (ioctl) {
            options.requests.push_back(ParseIoctlRequest(argument));
        } else if (firmware && options.firmware.file.empty()) {
            options.firmware.file = argument;
        } else {
            throw UsageError("unexpected argument " + Quoted(argument) + " for " + CommandName(command));
        }
    }
    // These checks run after the loop, so they hold whatever order the options were given in.
    if (options.device && options.serial) {
        throw UsageError("--device and --serial both pick the camera: give one of them");
    }
    // wait= pseudo-requests alone do not count: at least one request must lack waitMilliseconds.
    if (ioctl && std::none_of(options.requests.begin(), options.requests.end(),
                              [](const IoctlRequest& request) { return !request.waitMilliseconds; })) {
        throw UsageError("ioctl needs at least one REQUEST (lumora help ioctl)");
    }
    if (firmware && options.firmware.file.empty()) {
        throw UsageError("firmware load needs a FILE (lumora help firmware)");
    }
    // The frame file is checked only when -o was given. With the default of one frame, a plain
    // name passes.
    if (capture && !options.capture.output.empty()) {
        CheckFrameFileName(options.capture);
    }
    // Any given address, 0 included, conflicts with a .hex name, because address is an optional
    // and not a number tested for zero.
    if (firmware && options.firmware.address && IsIntelHexName(options.firmware.file)) {
        throw UsageError("--address is for a raw binary; " + Quoted(options.firmware.file) +
                         " is Intel HEX, which carries its own addresses");
    }
    return options;
}

std::string CommandName(Command command) {
    // Searches Commands() by the command field. Any command not found there reads as "help".
    const auto found = std::ranges::find(Commands(), command, &CommandInfo::command);
    return found == Commands().end() ? "help" : std::string(found->name);
}

}  // namespace lumora::tool
