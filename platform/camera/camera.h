// The simulated camera: descriptor tables built from a plain-data model, the controller memory that
// vendor request 0xA0 writes and reads, the trigger-framed image source, the isochronous source, and
// fault knobs. Freestanding (no standard library, no exceptions, fixed-size state), so the same code
// can be hosted by any bus implementation. Not thread-safe: the bus serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace camera {

// Our own identifiers, not any maker's.
constexpr uint16_t VendorId = 0xF1A5;
constexpr uint16_t ProductId = 0x058C;

constexpr uint32_t MemorySize = 65536;
constexpr unsigned MaxAlternates = 4;
constexpr unsigned MaxEndpoints = 8;
constexpr unsigned MaxStrings = 8;
constexpr uint32_t MaxConfigurationBytes = 1024;
constexpr uint32_t TriggerPacketSize = 64;
constexpr uint8_t TriggerArm = 2;
constexpr uint8_t TriggerStart = 3;
constexpr uint32_t LoopbackSize = 4096;
constexpr unsigned ControlLogSize = 64;
constexpr uint32_t ControlLogData = 512;

// Endpoint addresses of the default model's pipes, in descriptor order (pipe index 0 to 3).
constexpr uint8_t CommandEndpoint = 0x01;   // bulk OUT: trigger packets; every byte also feeds the loopback
constexpr uint8_t LoopbackEndpoint = 0x81;  // bulk IN: gives back what the command pipe took, oldest first
constexpr uint8_t ImageEndpoint = 0x82;     // bulk IN: one test-pattern frame per arm + start
constexpr uint8_t IsoInEndpoint = 0x83;     // isochronous IN: numbered packets
constexpr uint8_t IsoOutEndpoint = 0x04;    // isochronous OUT (alternate setting 2): taken and counted
constexpr uint8_t InterruptEndpoint = 0x85;  // interrupt IN (alternate setting 2): 4-byte status, the frame number

struct EndpointModel {
    uint8_t address;         // bit 7 set: IN
    uint8_t attributes;      // transfer type in bits 0-1, as bmAttributes
    uint16_t maxPacketSize;  // as wMaxPacketSize
    uint8_t interval;        // as bInterval
};

struct AlternateModel {
    uint8_t alternateSetting;
    uint8_t interfaceClass;
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
    uint8_t endpointCount;
    EndpointModel endpoints[MaxEndpoints];
};

struct StringModel {
    uint8_t index;     // 1 to 255; index 0 (the language list, 0x0409 only) is built in
    const char* text;  // ASCII, sent as UTF-16LE; must outlive the camera
};

// Everything a test may configure, as plain data. DefaultModel() gives the standard camera.
struct Model {
    uint16_t bcdUSB;  // 0x0200
    uint16_t vendorId;
    uint16_t productId;
    uint16_t bcdDevice;
    uint8_t maxPacketSize0;  // 64
    uint8_t manufacturerIndex;  // 1: "Lumora"
    uint8_t productIndex;       // 2
    uint8_t serialIndex;        // 3
    StringModel strings[MaxStrings];
    unsigned stringCount;
    uint8_t interfaceNumber;  // 0: one interface, its alternate settings below
    AlternateModel alternates[MaxAlternates];
    unsigned alternateCount;  // 0 is allowed: a configuration without interfaces
    uint32_t frameWidth;   // 640
    uint32_t frameHeight;  // 480; one byte per pixel
    // The sensor: from the start command it produces the frame at sensorRate bytes per second of the bus's
    // time into a FIFO of sensorFifoBytes, and loses what finds the FIFO full. The image pipe gives only
    // whole packets the FIFO holds (the rest of the frame once the sensor is done) and NAKs otherwise.
    // A rate of 0: the whole frame is there at once.
    uint32_t sensorRate;
    uint32_t sensorFifoBytes;
    // Hostile or hand-made descriptors: when a length is not 0 these bytes are sent instead of what the
    // model would build (GET_DESCRIPTOR answers with them, truncated to the request's length).
    uint8_t deviceDescriptorOverride[18];
    uint32_t deviceDescriptorOverrideLength;
    uint8_t configurationOverride[MaxConfigurationBytes];
    uint32_t configurationOverrideLength;
};

// Alternate 0: command (bulk OUT 512), loopback (bulk IN 512), image (bulk IN 512), isochronous IN
// (1024, interval 1). Alternate 1: command and image only. Alternate 2: command, interrupt IN (64,
// interval 4), image, isochronous IN and isochronous OUT (1024, interval 1).
Model DefaultModel();

// The wire-format descriptors the model describes (overrides not applied). Return the byte count
// written; BuildConfiguration writes at most capacity bytes and returns the set's full length.
uint32_t BuildDeviceDescriptor(const Model& model, uint8_t out[18]);
uint32_t BuildConfiguration(const Model& model, uint8_t* out, uint32_t capacity);

// Byte `offset` of image frame `frame` (frames count from 1): a shift, a loss or a frame mix-up changes it.
// Within an aligned 256-byte block only a constant changes, so the sources fill a ramp plus a constant.
uint8_t PatternByte(uint32_t frame, uint32_t offset);
// Byte `offset` of isochronous packet `sequence` (packets count from 0); bytes 0-3 hold the sequence
// number little-endian, so PatternByte-style checks find lost or reordered packets.
uint8_t IsoByte(uint32_t sequence, uint32_t offset);

struct Setup {
    uint8_t requestType;  // bmRequestType: bit 7 IN, bits 5-6 type, bits 0-4 recipient
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

enum class Reply : uint8_t {
    Done,        // bytes moved (IN: written to data; OUT: consumed); fewer than asked ends the transfer
                 // (a short or zero-length packet)
    Nak,         // nothing (more) to give or take yet: bytes counts the whole packets moved before the NAK;
                 // the request stays queued and is offered again later
    Stall,       // the endpoint halted (or, for control, a protocol stall of this request only)
    NoResponse,  // the device did not answer
};

struct Outcome {
    Reply reply;
    uint32_t bytes;
};

struct ControlRecord {
    Setup setup;
    Reply reply;
    uint32_t dataLength;             // bytes of the data stage (either direction) actually moved
    uint8_t data[ControlLogData];    // the first ControlLogData of them
};

// Knobs a test sets on a live camera (through the bus, which holds the camera's lock).
struct Faults {
    bool unresponsive;            // every request: NoResponse
    int32_t stallControlAfter;    // -1 off; 0: the next control request stalls, 1: the one after, ...
    uint32_t shortTransferLimit;  // 0 off; bulk/interrupt IN moves at most this many bytes per transfer
    uint16_t controlInLimit;      // 0 off; vendor and class IN requests answer at most this many bytes
    uint32_t isoFailEvery;        // 0 off; every n-th isochronous packet fails (no data)
    uint8_t rejectStringIndex;    // 0 off; GET_DESCRIPTOR for this string index stalls
};

struct Camera {
    Model model;
    Faults faults;
    uint8_t memory[MemorySize];
    uint8_t configuration;  // bConfigurationValue set by SET_CONFIGURATION; 0 unconfigured
    uint8_t alternate;      // current alternate setting
    uint32_t haltedEndpoints;  // bit per endpoint: number (0-15) + 16 for IN
    // Trigger and image state.
    bool armed;
    bool imageActive;
    bool imageEndPending;    // the frame ended on a packet boundary with the transfer: a zero-length packet follows
    uint32_t frameNumber;    // frames started so far; the frame being delivered
    uint32_t imageOffset;    // bytes of the current frame already delivered
    // Sensor state (sensorRate not 0): wire times in nanoseconds of the bus's clock.
    uint64_t frameStartTime;  // when the start command came
    uint64_t frameEndTime;    // when the frame's last packet went
    uint32_t sensorProduced;  // bytes of the current frame produced so far, kept or lost
    uint32_t fifoCount;       // bytes waiting in the FIFO
    uint64_t fifoLostBytes;   // bytes lost to a full FIFO, every frame since power-on
    // Wire time of the next bulk or interrupt transfer, which the bus sets before it: packet k of it goes in
    // slot wireSlot + k, slotsPerMicroframe slots to a 125 us microframe.
    uint64_t wireSlot;
    uint32_t slotsPerMicroframe;
    // Loopback FIFO of command pipe bytes; extra bytes are dropped when it is full.
    uint8_t loopback[LoopbackSize];
    uint32_t loopbackHead;
    uint32_t loopbackCount;
    uint32_t isoSequence;       // next isochronous IN packet number
    uint64_t isoOutBytes;       // bytes taken by the isochronous OUT endpoint
    ControlRecord controlLog[ControlLogSize];  // ring: record n is controlLog[n % ControlLogSize]
    uint32_t controlCount;      // control requests received so far
};

// Power-on state for the model: unconfigured, memory zero, no faults (stallControlAfter -1).
void Initialize(Camera* camera, const Model& model);
// A port reset: halts, triggers and the image in progress cleared; configuration, memory and log kept.
void PortReset(Camera* camera);

// The whole control transfer of one setup packet on endpoint 0. data holds setup.length bytes (OUT: the
// data stage to take; IN: room for the answer). Handles GET_DESCRIPTOR (device, configuration, string),
// GET_STATUS, SET_CONFIGURATION, GET_CONFIGURATION, SET_INTERFACE, GET_INTERFACE, SET_FEATURE and
// CLEAR_FEATURE (ENDPOINT_HALT clears a halt), vendor request 0xA0 in both directions at address `value`
// (wrapping at 64 KiB); other vendor and class requests are taken (OUT) or answered with zeros (IN).
// Every request is recorded in the control log.
Outcome Control(Camera* camera, const Setup& setup, uint8_t* data);

// One bulk or interrupt transfer of up to length bytes on endpoint (address with direction bit), at memory
// speed. Stall when the endpoint is halted or not in the current alternate setting.
Outcome Transfer(Camera* camera, uint8_t endpoint, uint8_t* data, uint32_t length);

// Where on the wire the next bulk or interrupt transfer's first packet goes (see Camera::wireSlot).
void SetWireTime(Camera* camera, uint64_t slot, uint32_t slotsPerMicroframe);
// After a NAK of the image pipe: the slot from which the sensor has the next packet; 0 when the NAK waits
// for a command, not for time.
uint64_t SensorReadySlot(const Camera* camera);

// One isochronous packet of up to length bytes in (micro)frame `frame`. IN: the next numbered packet
// (at most the endpoint's wMaxPacketSize, filled at memory speed); OUT: taken. A failed packet answers
// NoResponse.
Outcome IsoPacket(Camera* camera, uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t length);

// Sets or clears the halt of an endpoint (the stall fault knob, and what the bus's pipe reset clears).
void SetHalted(Camera* camera, uint8_t endpoint, bool halted);
bool Halted(const Camera* camera, uint8_t endpoint);

}  // namespace camera
