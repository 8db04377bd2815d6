// The tool's help: the overview and each subcommand's own usage, with an example.
#include <algorithm>
#include <array>
#include <string>

#include "tools/lumora/arguments.h"

namespace lumora::tool {

namespace {

// The start of the text Overview() returns. It ends with "commands:" and a newline, so the
// generated command lines follow directly beneath it. As a raw string, its line breaks and quotes
// appear exactly as written.
constexpr char kOverviewStart[] = R"(usage: lumora [OPTIONS] COMMAND [ARGUMENTS] [OPTIONS]

The Lumora camera's tool. Here it runs the driver on simulated cameras in its own process; lumora.exe,
the Windows build, opens the cameras plugged in.

commands:
)";

// Appended after the generated command lines. The help line is written here by hand because "help"
// has no entry in kCommands. Its name is padded to 16 characters after the two-space indent, the
// same width Overview() gives generated names, so its summary lines up with theirs. Exit statuses
// 0, 1 and 2 are described once here for all commands.
constexpr char kOverviewEnd[] = R"(  help            this text; help COMMAND shows the command's usage and an example

options (before or after the command):
  --cameras N     simulated cameras to plug, 1 to 32 (default 1); not in lumora.exe
  --unpaced       simulated cameras as fast as the machine allows instead of at a high-speed link's
                  pace; not in lumora.exe
  --device N      the camera to use, 0 to 31 (default 0)
  --serial S      the camera whose serial number is S (info lists them)
  --json          info, firmware load, capture, stream, bench: one JSON object on stdout, the report on stderr
  --help, -h      the command's help
  --version       the tool's version

exit status: 0 done, 1 the command failed (the message says why), 2 bad command line
)";

// Paired with Command::Demo in kCommands. It describes two forms: the simulated run, with plug-in,
// unplug and verifier steps, and the run on a plugged-in camera, which has none of these, stops
// the stream instead and writes PGM.
constexpr char kDemoHelp[] = R"(usage: lumora demo [--seconds S] [--dir DIR] [--image FILE] [--unpaced]

The whole product in one run on a simulated camera: load the driver and plug in a camera; show its
descriptors, strings and pipes; load the sample firmware and verify it; capture a frame by the split
path and one by the single path and write them as PNG; stream the isochronous pipe with a live line;
unplug the camera while it streams and see the stream end and the device go; unload the driver and
give the verifier's verdict (violations, pool left). A table of the steps, their results and figures
ends it.

  --seconds S   seconds to stream before the unplug, 0.001 to 86400 (default 3)
  --dir DIR     the directory the two frames are written to (default the current one)
  --image FILE  the firmware image to load (default the sample built into lumora)
  --unpaced     the link as fast as the machine allows; the camera then outruns any reader, so
                packets the rings drop are counted but do not fail the stream
  --cameras N   cameras to plug; the demo uses the one --device or --serial names (default 0)

lumora.exe runs the demo on the camera plugged in: the driver is Windows' to load, so there is no
plug-in, unplug or verifier step, the stream is stopped instead of the camera unplugged, frames are
written as PGM, and firmware is loaded only when --image names an image (a real camera's controller
memory holds its own firmware).

example:
  lumora demo --dir /tmp

exit status: 0 every step passed, 1 a step failed (the table says which), 2 bad command line
)";

// Paired with Command::Info. Its --json form puts one entry per camera under "cameras".
constexpr char kInfoHelp[] = R"(usage: lumora info [--json]

For every camera present: its name, the driver's version, the device descriptor, the strings it names
(manufacturer, product, serial number), the configuration with every alternate setting and endpoint,
and the driver's pipe table.

  --json   one JSON object on stdout: {"cameras": [...]}, one entry per camera

example:
  lumora info --cameras 2

exit status: 0 all read, 1 no camera opens or some of it could not be read, 2 bad command line
)";

// Paired with Command::Ioctl. It gives the grammar of a REQUEST: a code followed by
// comma-separated key=value fields, or wait=MS on its own. Exit status 0 means only that every
// request was sent; each request's NTSTATUS appears in its own output line.
constexpr char kIoctlHelp[] = R"(usage: lumora ioctl [--device N | --serial S] [--names] [--requests FILE] REQUEST...

Raw requests to one camera, in the order given, in one process; one line each:
  code=0x222074 status=0x00000000 bytes=6 data=010001000000
status is the NTSTATUS, bytes the byte count, data the returned bytes in hex (empty when none).

REQUEST is CODE[,in=HEX][,out=LEN][,outdata=HEX][,show=N]
  CODE      hex with 0x (0x222074), or a code name (GET_DRIVER_VERSION, IOCTL_LUMORA_NO_OPERATION)
  in=       input bytes, two hex digits each, no separators; default none
  out=      output buffer length in bytes, decimal or hex with 0x; default the length of outdata, else 0
  outdata=  the output buffer's first bytes, in hex (what direct-I/O codes send to the device); the
            rest of the buffer is zero; may not be longer than out=
  show=     data= shows the output buffer's first N bytes (N at most out=) whatever the byte count:
            the isochronous one-shot codes fill the buffer and answer 0 bytes
or wait=MS: a pause of MS milliseconds between requests, which prints nothing.

  --names          each line ends with the status's name: ... data=010001000000 name=STATUS_SUCCESS
  --requests FILE  requests from FILE, one a line, sent where the option stands among the REQUESTs
                   (may be repeated); blank lines and lines starting with # are skipped

examples:
  lumora ioctl GET_DRIVER_VERSION,out=6 0x2220a0,in=0100000088130000
  lumora ioctl --names --requests setup.txt 0x222074,out=6

exit status: 0 every request was sent, whatever the statuses; 1 the camera could not be opened;
2 bad command line, or a requests file that cannot be read or holds a malformed line
)";

// Paired with Command::FirmwareLoad. The --block rules match the choice RunFirmwareLoad passes to
// LoadFirmware: 512 or 64 forces a code, anything else is automatic. For example, by this text one
// run of 1000 bytes from address 0 sends 512 bytes by the 512-byte code and its 488-byte tail by
// the 64-byte code.
constexpr char kFirmwareHelp[] = R"(usage: lumora firmware load FILE [--verify] [--block 512|64] [--address A] [--json]

Loads a firmware image into one camera's controller memory (64 KiB) by the driver's load codes.

  FILE       Intel HEX (record types 00, 01, and 04 with upper address 0), or with --address a raw
             binary loaded from address A (0 to 0xffff)
  --verify   read the memory back and report the first address that differs
  --block B  512 forces the 512-byte code and refuses an image that is not one run from address 0;
             64 forces the 64-byte code. By default an image of one run from address 0, of 512 bytes
             or more, goes by the 512-byte code (its tail under 512 bytes by the 64-byte code) and
             every other run by the 64-byte code from its own address.
  --json     one JSON object on stdout: file, runs, bytes, requests, loaded, verified, problem

Progress goes to stderr for images over 4 KiB.

example:
  lumora firmware load samples/lumora-sample.hex --verify

exit status: 0 loaded (and verified), 1 the file could not be read or the load or the read-back
failed, 2 bad command line (also --block 512 for an image it cannot load)
)";

// Paired with Command::Capture. Frames are written only when they came back whole; a frame that
// comes back short is reported incomplete instead.
constexpr char kCaptureHelp[] = R"(usage: lumora capture [--frames K] [--split | --single] [-o FILE] [--json]

Captures 640 x 480 8-bit grey frames from one camera's image pipe (pipe 2) and reports frames per
second and MB/s (of the transfers alone).

  --frames K  frames to capture one after the other, 1 to 1000000 (default 1)
  --split     each frame by the split transfer, 64 KiB pieces all in flight at once (the default)
  --single    each frame by one pipe transfer
  -o FILE     write every whole frame as PNG (.png) or PGM (.pgm); a %d in FILE numbers the frames
              from 1 and is needed for more than one frame. lumora.exe writes PGM only.
  --json      one JSON object on stdout: frames, bytes, seconds, corrupted, incomplete, files, ...

A frame that comes back short is reported incomplete and never written. On the simulated camera
every frame is checked against the test pattern.

example:
  lumora capture --frames 3 -o frame-%d.png

exit status: 0 every frame came whole (and matched) and was written, 1 otherwise, 2 bad command line
)";

// Paired with Command::Stream. Its usage line is split across two lines because the option list is
// long. --ring-packets must be at least --packets-per-urb.
constexpr char kStreamHelp[] = R"(usage: lumora stream [--seconds S] [--packet-size B] [--packets-per-urb P] [--urbs U]
                     [--ring-packets R] [-o FILE] [--json]

Streams the first isochronous IN pipe of one camera's pipe table into the driver's rings and reads
them, with a live line on stderr (in place on a terminal, else a line a second): packets per second,
MB/s, packet errors, packets dropped, out of order and corrupted. Each packet's number (its first
four bytes) is checked, a gap counting as dropped; on the simulated camera its bytes too.

  --seconds S          how long, 0.001 to 86400 (default 5)
  --packet-size B      bytes per packet, 1 to 3072 (default the pipe's maximum packet size)
  --packets-per-urb P  packets per URB, 1 to 1024 (default a 1 ms frame's worth: 8 at interval 1)
  --urbs U             URBs kept queued, 1 to 256 (default 16)
  --ring-packets R     packets each of the driver's two rings holds and each read asks for, at least
                       P (default 2048)
  -o FILE              write the payload of every packet that went through, in order
  --json               one JSON object on stdout: packets, bytes, seconds, errors, dropped,
                       out_of_order, corrupted, ...

example:
  lumora stream --seconds 10 -o payload.bin

exit status: 0 every packet came whole and in order and the stream ran to its end, 1 otherwise,
2 bad command line or sizes that cannot work
)";

// Paired with Command::Bench. Here --cameras sets the cameras of the scale row and defaults to 4,
// not the 1 the overview gives.
constexpr char kBenchHelp[] = R"(usage: lumora bench [--cameras N] [--json]

Measures the driver on simulated cameras of its own, each measurement briefly (some seconds in all),
and prints every figure beside its limit measured in the same run: a no-operation request against a
null device's round trip, split and single image reads against memcpy of the same bytes and against
the paced link's 53.248 MB/s, the isochronous pipe against its 8.192 MB/s, split reads on one camera
and on N at once, and a sensor's small FIFO read by the split path and by one read at a time. The
full measurements, their plots and what they show: ./run bench and docs/performance.md.

  --cameras N   the cameras of the scale row, 1 to 32 (default 4)
  --json        one JSON object on stdout, each figure with its limit and ratio; the table on stderr

example:
  lumora bench --cameras 8

exit status: 0 every measurement ran and the verifier saw nothing wrong, 1 otherwise, 2 bad command line
)";

// The table that Commands() exposes and Overview() lists, in this order. Each entry holds a
// Command value, a name, a one-line summary and the full help text; "firmware load" is one entry
// even though its name is two words. std::array deduces its size from the seven entries.
constexpr std::array kCommands{
    CommandInfo{Command::Demo, "demo",
                "the whole product in one run, from plug-in to unplug",
                kDemoHelp},
    CommandInfo{Command::Info, "info", "every camera present: descriptors, strings, configuration, pipe table",
                kInfoHelp},
    CommandInfo{Command::Ioctl, "ioctl", "raw requests to one camera, one line each", kIoctlHelp},
    CommandInfo{Command::FirmwareLoad, "firmware load", "load a firmware image into one camera's controller memory",
                kFirmwareHelp},
    CommandInfo{Command::Capture, "capture", "frames from one camera's image pipe, written as PNG or PGM",
                kCaptureHelp},
    CommandInfo{Command::Stream, "stream", "the isochronous pipe streamed, a live rate, every packet checked",
                kStreamHelp},
    CommandInfo{Command::Bench, "bench", "the driver measured against memcpy and the link, briefly", kBenchHelp},
};

}  // namespace

// Returns a view over the namespace-scope constexpr table, which has static storage, so the span
// stays valid for the whole program.
std::span<const CommandInfo> Commands() { return kCommands; }

// Builds the overview from three parts: the start text, one line per entry of kCommands, then the
// end text.
std::string Overview() {
    std::string text = kOverviewStart;
    for (const CommandInfo& command : kCommands) {
        std::string name(command.name);
        // Pads each name with spaces to 16 characters, or to one more than its length when it is
        // longer, so summaries start in one column and a long name still keeps a space before its
        // summary. For example, "demo" (4 characters) gets 12 spaces and "firmware load" (13) gets
        // 3.
        name.resize(std::max<size_t>(name.size() + 1, 16), ' ');
        // Each line is a two-space indent, the padded name and the summary, so every summary
        // starts after 18 characters.
        text += "  " + name + std::string(command.summary) + "\n";
    }
    // The end text, which holds the help line, the options and the exit statuses, goes after every
    // command's line.
    return text + kOverviewEnd;
}

}  // namespace lumora::tool
