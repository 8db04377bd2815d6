// The simulated camera: descriptors built from the model, the standard and vendor control requests, the
// command, loopback and image pipes, and the isochronous source. Freestanding: no library calls.
#include "platform/camera/camera.h"

namespace camera {
namespace {

// Standard request codes and the fields of bmRequestType.
constexpr uint8_t GetStatus = 0, ClearFeature = 1, SetFeature = 3, SetAddress = 5, GetDescriptor = 6;
constexpr uint8_t GetConfiguration = 8, SetConfiguration = 9, GetInterface = 10, SetInterface = 11;
constexpr uint8_t MemoryRequest = 0xA0;
constexpr uint8_t DirectionIn = 0x80;
constexpr uint8_t TypeMask = 0x60, TypeStandard = 0x00, TypeClass = 0x20, TypeVendor = 0x40;
constexpr uint8_t RecipientMask = 0x1F, ToDevice = 0, ToInterface = 1, ToEndpoint = 2;
constexpr uint16_t EndpointHalt = 0, RemoteWakeup = 1, TestMode = 2;
constexpr uint8_t DeviceType = 1, ConfigurationType = 2, StringType = 3, InterfaceType = 4, EndpointType = 5;
constexpr uint8_t TransferTypeMask = 0x03, Isochronous = 0x01, Bulk = 0x02, Interrupt = 0x03;
constexpr uint32_t StatusReportSize = 4;
constexpr uint32_t MaxStringUnits = (255 - 2) / 2;  // bLength is one byte

// A bounded output: every byte is counted, only those within capacity are stored.
struct Writer {
    uint8_t* out;
    uint32_t capacity;
    uint32_t length;
};

void Put(Writer& w, uint8_t value) {
    if (w.length < w.capacity) w.out[w.length] = value;
    ++w.length;
}

void Put16(Writer& w, uint16_t value) {
    Put(w, static_cast<uint8_t>(value));
    Put(w, static_cast<uint8_t>(value >> 8));
}

void Copy(uint8_t* to, const uint8_t* from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
}

void Fill(uint8_t* to, uint8_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) to[i] = value;
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// 0, 1, ..., 255: a block of a source is this ramp plus one constant, a loop the compiler vectorises.
struct Ramp {
    uint8_t bytes[256];
};

constexpr Ramp MakeRamp() {
    Ramp r{};
    for (unsigned i = 0; i < 256; ++i) r.bytes[i] = static_cast<uint8_t>(i);
    return r;
}

constexpr Ramp ramp = MakeRamp();

// One aligned 256-byte block: a fixed trip count and no possible overlap, which the compiler vectorises.
void AddBlock(uint8_t* __restrict out, uint8_t constant) {
    for (unsigned i = 0; i < 256; ++i) out[i] = static_cast<uint8_t>(ramp.bytes[i] + constant);
}

// Writes count bytes of a source whose byte at `offset` is (offset & 255) + blockConstant(offset >> 8).
template <typename BlockConstant>
void FillRamp(uint8_t* out, uint32_t offset, uint32_t count, BlockConstant blockConstant) {
    while (count != 0) {
        uint32_t within = offset & 0xFF;
        uint32_t piece = Min(count, 256 - within);
        uint8_t constant = blockConstant(offset >> 8);
        if (piece == 256) {
            AddBlock(out, constant);
        } else {
            for (uint32_t i = 0; i < piece; ++i) out[i] = static_cast<uint8_t>(ramp.bytes[within + i] + constant);
        }
        out += piece;
        offset += piece;
        count -= piece;
    }
}

// PatternByte and IsoByte written as blocks: their terms in offset >> 8 and above are the block's constant.
void FillPattern(uint8_t* out, uint32_t frame, uint32_t offset, uint32_t count) {
    FillRamp(out, offset, count, [frame](uint32_t block) {
        return static_cast<uint8_t>(block * 7 + (block >> 8) * 59 + frame * 101);
    });
}

void FillIso(uint8_t* out, uint32_t sequence, uint32_t count) {
    FillRamp(out, 0, count, [sequence](uint32_t block) { return static_cast<uint8_t>(block * 7 + sequence * 53); });
    for (uint32_t i = 0; i < 4 && i < count; ++i) out[i] = static_cast<uint8_t>(sequence >> (8 * i));
}

unsigned AlternateCount(const Model& model) {
    return model.alternateCount < MaxAlternates ? model.alternateCount : MaxAlternates;
}

unsigned EndpointCount(const AlternateModel& alternate) {
    return alternate.endpointCount < MaxEndpoints ? alternate.endpointCount : MaxEndpoints;
}

uint32_t HaltBit(uint8_t endpoint) { return 1u << ((endpoint & 0x0F) + ((endpoint & DirectionIn) ? 16 : 0)); }

const AlternateModel* FindAlternate(const Model& model, uint8_t setting) {
    for (unsigned i = 0; i < AlternateCount(model); ++i)
        if (model.alternates[i].alternateSetting == setting) return &model.alternates[i];
    return nullptr;
}

// The endpoint as the current alternate setting describes it; none while unconfigured.
const EndpointModel* FindEndpoint(const Camera* camera, uint8_t address) {
    if (camera->configuration == 0) return nullptr;
    const AlternateModel* alternate = FindAlternate(camera->model, camera->alternate);
    if (!alternate) return nullptr;
    for (unsigned i = 0; i < EndpointCount(*alternate); ++i)
        if (alternate->endpoints[i].address == address) return &alternate->endpoints[i];
    return nullptr;
}

// Bytes per (micro)frame: bits 0-10 of wMaxPacketSize, times 1 to 3 transactions (bits 11-12).
uint32_t IsoPayload(const EndpointModel& endpoint) {
    uint32_t transactions = 1 + ((endpoint.maxPacketSize >> 11) & 0x3);
    return (endpoint.maxPacketSize & 0x7FFu) * transactions;
}

uint32_t FrameSize(const Model& model) {
    uint64_t size = static_cast<uint64_t>(model.frameWidth) * model.frameHeight;
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

Outcome Answer(Reply reply, uint32_t bytes) { return Outcome{reply, bytes}; }

// An IN data stage from a fixed block, truncated to what the host asked for.
Outcome Give(const uint8_t* from, uint32_t length, const Setup& setup, uint8_t* data) {
    uint32_t count = Min(length, setup.length);
    Copy(data, from, count);
    return Answer(Reply::Done, count);
}

Outcome StringDescriptor(const Model& model, uint8_t index, const Setup& setup, uint8_t* data) {
    if (index == 0) {
        static const uint8_t languages[] = {4, StringType, 0x09, 0x04};
        return Give(languages, sizeof languages, setup, data);
    }
    const char* text = nullptr;
    for (unsigned i = 0; i < model.stringCount && i < MaxStrings; ++i)
        if (model.strings[i].index == index) text = model.strings[i].text;
    if (!text) return Answer(Reply::Stall, 0);
    uint32_t units = 0;
    while (units < MaxStringUnits && text[units] != '\0') ++units;
    Writer w{data, setup.length, 0};
    Put(w, static_cast<uint8_t>(2 + 2 * units));
    Put(w, StringType);
    for (uint32_t i = 0; i < units; ++i) Put16(w, static_cast<uint8_t>(text[i]));
    return Answer(Reply::Done, Min(w.length, setup.length));
}

Outcome DescriptorRequest(const Camera* camera, const Setup& setup, uint8_t* data) {
    const Model& model = camera->model;
    uint8_t type = static_cast<uint8_t>(setup.value >> 8);
    uint8_t index = static_cast<uint8_t>(setup.value);
    if (type == DeviceType && index == 0) {
        if (model.deviceDescriptorOverrideLength != 0)
            return Give(model.deviceDescriptorOverride,
                        Min(model.deviceDescriptorOverrideLength, sizeof model.deviceDescriptorOverride), setup, data);
        uint8_t built[18];
        return Give(built, BuildDeviceDescriptor(model, built), setup, data);
    }
    if (type == ConfigurationType && index == 0) {
        if (model.configurationOverrideLength != 0)
            return Give(model.configurationOverride,
                        Min(model.configurationOverrideLength, MaxConfigurationBytes), setup, data);
        return Answer(Reply::Done, Min(BuildConfiguration(model, data, setup.length), setup.length));
    }
    if (type == StringType) {
        if (index != 0 && index == camera->faults.rejectStringIndex) return Answer(Reply::Stall, 0);
        return StringDescriptor(model, index, setup, data);
    }
    return Answer(Reply::Stall, 0);
}

// SET_FEATURE and CLEAR_FEATURE. Endpoint 0 takes ENDPOINT_HALT without effect: a control pipe's stall
// ends with the next setup packet.
Outcome FeatureRequest(Camera* camera, const Setup& setup, bool set) {
    uint8_t recipient = setup.requestType & RecipientMask;
    if (recipient == ToDevice) {
        bool known = setup.value == RemoteWakeup || (set && setup.value == TestMode);
        return Answer(known ? Reply::Done : Reply::Stall, 0);
    }
    if (recipient != ToEndpoint || setup.value != EndpointHalt) return Answer(Reply::Stall, 0);
    uint8_t endpoint = static_cast<uint8_t>(setup.index);
    if ((endpoint & 0x7F) == 0) return Answer(Reply::Done, 0);
    if (!FindEndpoint(camera, endpoint)) return Answer(Reply::Stall, 0);
    SetHalted(camera, endpoint, set);
    return Answer(Reply::Done, 0);
}

Outcome StatusRequest(const Camera* camera, const Setup& setup, uint8_t* data) {
    uint8_t status[2] = {0, 0};  // bus-powered; remote wakeup is taken but not reported
    uint8_t recipient = setup.requestType & RecipientMask;
    if (recipient == ToEndpoint) {
        uint8_t endpoint = static_cast<uint8_t>(setup.index);
        if ((endpoint & 0x7F) != 0) {
            if (!FindEndpoint(camera, endpoint)) return Answer(Reply::Stall, 0);
            status[0] = Halted(camera, endpoint) ? 1 : 0;
        }
    } else if (recipient != ToDevice && recipient != ToInterface) {
        return Answer(Reply::Stall, 0);
    }
    return Give(status, sizeof status, setup, data);
}

Outcome StandardRequest(Camera* camera, const Setup& setup, uint8_t* data) {
    bool in = (setup.requestType & DirectionIn) != 0;
    uint8_t recipient = setup.requestType & RecipientMask;
    const Model& model = camera->model;
    switch (setup.request) {
    case GetStatus:
        if (in) return StatusRequest(camera, setup, data);
        break;
    case ClearFeature:
    case SetFeature:
        if (!in) return FeatureRequest(camera, setup, setup.request == SetFeature);
        break;
    case SetAddress:  // the bus owns addressing; the camera only takes part
        if (!in && recipient == ToDevice) return Answer(Reply::Done, 0);
        break;
    case GetDescriptor:
        if (in && recipient == ToDevice) return DescriptorRequest(camera, setup, data);
        break;
    case GetConfiguration:
        if (in && recipient == ToDevice) return Give(&camera->configuration, 1, setup, data);
        break;
    case SetConfiguration:
        if (!in && recipient == ToDevice && setup.value <= 1) {
            camera->configuration = static_cast<uint8_t>(setup.value);
            camera->alternate = 0;
            camera->haltedEndpoints = 0;
            return Answer(Reply::Done, 0);
        }
        break;
    case GetInterface:
        if (in && recipient == ToInterface && camera->configuration != 0 && setup.index == model.interfaceNumber &&
            AlternateCount(model) != 0)
            return Give(&camera->alternate, 1, setup, data);
        break;
    case SetInterface:
        if (!in && recipient == ToInterface && camera->configuration != 0 && setup.index == model.interfaceNumber &&
            setup.value <= 0xFF && FindAlternate(model, static_cast<uint8_t>(setup.value))) {
            camera->alternate = static_cast<uint8_t>(setup.value);
            camera->haltedEndpoints = 0;
            return Answer(Reply::Done, 0);
        }
        break;
    default:
        break;
    }
    return Answer(Reply::Stall, 0);
}

// A device-to-host data stage ends early (a short packet) when the control IN limit says so.
Outcome VendorOrClassRequest(Camera* camera, const Setup& setup, uint8_t* data) {
    bool in = (setup.requestType & DirectionIn) != 0;
    uint32_t length = setup.length;
    if (in && camera->faults.controlInLimit != 0) length = Min(length, camera->faults.controlInLimit);
    if ((setup.requestType & TypeMask) == TypeVendor && setup.request == MemoryRequest) {
        for (uint32_t i = 0; i < length; ++i) {
            uint8_t& cell = camera->memory[(setup.value + i) % MemorySize];
            if (in)
                data[i] = cell;
            else
                cell = data[i];
        }
    } else if (in) {
        Fill(data, 0, length);
    }
    return Answer(Reply::Done, length);
}

Outcome Dispatch(Camera* camera, const Setup& setup, uint8_t* data) {
    if (camera->faults.unresponsive) return Answer(Reply::NoResponse, 0);
    if (camera->faults.stallControlAfter >= 0 && camera->faults.stallControlAfter-- == 0)
        return Answer(Reply::Stall, 0);
    if (setup.length != 0 && !data) return Answer(Reply::Stall, 0);
    switch (setup.requestType & TypeMask) {
    case TypeStandard:
        return StandardRequest(camera, setup, data);
    case TypeClass:
    case TypeVendor:
        return VendorOrClassRequest(camera, setup, data);
    default:
        return Answer(Reply::Stall, 0);
    }
}

constexpr uint64_t NanosecondsPerMicroframe = 125000;
constexpr uint64_t NanosecondsPerSecond = 1000000000;

uint64_t SlotTime(const Camera* camera, uint64_t slot) {
    uint32_t perMicroframe = camera->slotsPerMicroframe != 0 ? camera->slotsPerMicroframe : 1;
    return slot * NanosecondsPerMicroframe / perMicroframe;
}

// Bytes of the frame the sensor has produced by wire time `time`.
uint32_t ProducedBy(const Camera* camera, uint64_t time) {
    uint64_t elapsed = time > camera->frameStartTime ? time - camera->frameStartTime : 0;
    uint64_t rate = camera->model.sensorRate;
    uint64_t bytes = elapsed / NanosecondsPerSecond * rate + elapsed % NanosecondsPerSecond * rate / NanosecondsPerSecond;
    uint32_t size = FrameSize(camera->model);
    return bytes < size ? static_cast<uint32_t>(bytes) : size;
}

// What the sensor produced up to `time` goes into the FIFO; what does not fit is lost.
void Expose(Camera* camera, uint64_t time) {
    uint32_t produced = ProducedBy(camera, time);
    if (produced <= camera->sensorProduced) return;
    uint32_t fresh = produced - camera->sensorProduced;
    uint32_t fifo = camera->model.sensorFifoBytes;
    uint32_t kept = Min(fresh, fifo > camera->fifoCount ? fifo - camera->fifoCount : 0);
    camera->fifoCount += kept;
    camera->fifoLostBytes += fresh - kept;
    camera->sensorProduced = produced;
}

void StartFrame(Camera* camera) {
    ++camera->frameNumber;
    camera->imageOffset = 0;
    camera->imageActive = FrameSize(camera->model) != 0;
    camera->frameStartTime = SlotTime(camera, camera->wireSlot);
    camera->frameEndTime = 0;
    camera->sensorProduced = 0;
    camera->fifoCount = 0;
}

// The command pipe: every byte goes to the loopback; a packet of exactly the trigger size is a command.
Outcome Command(Camera* camera, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length && camera->loopbackCount < LoopbackSize; ++i) {
        camera->loopback[(camera->loopbackHead + camera->loopbackCount) % LoopbackSize] = data[i];
        ++camera->loopbackCount;
    }
    if (length == TriggerPacketSize) {
        if (data[0] == TriggerArm) {
            camera->armed = true;
            camera->imageEndPending = false;
        } else if (data[0] == TriggerStart && camera->armed) {
            StartFrame(camera);
        }
    }
    return Answer(Reply::Done, length);
}

// Gives what the FIFO holds, packet by packet: a transfer that empties it on a packet boundary has not ended
// (the next IN token meets a NAK); one that ends inside a packet got a short packet.
Outcome Loopback(Camera* camera, uint16_t packetSize, uint8_t* data, uint32_t length) {
    uint32_t count = Min(length, camera->loopbackCount);
    for (uint32_t i = 0; i < count; ++i) data[i] = camera->loopback[(camera->loopbackHead + i) % LoopbackSize];
    camera->loopbackHead = (camera->loopbackHead + count) % LoopbackSize;
    camera->loopbackCount -= count;
    if (count < length && (packetSize == 0 || count % packetSize == 0)) return Answer(Reply::Nak, count);
    return Answer(Reply::Done, count);
}

// The image as a sensor behind a FIFO gives it: in each slot a whole packet if the FIFO holds one, the rest
// once the sensor is done; a NAK (with the packets moved before it) when the FIFO holds less. Lost bytes
// are missing from the frame, so the frame ends that much sooner and the pattern runs on without them.
Outcome SensorImage(Camera* camera, uint16_t packetSize, uint8_t* data, uint32_t length) {
    uint32_t size = FrameSize(camera->model);
    uint32_t packet = packetSize != 0 ? packetSize : length;
    uint32_t moved = 0;
    bool shortPacket = false;
    uint64_t slot = camera->wireSlot;  // of the next packet
    for (; moved < length; ++slot) {
        Expose(camera, SlotTime(camera, slot));
        uint32_t want = Min(packet, length - moved);
        if (camera->fifoCount < want && camera->sensorProduced < size) break;
        uint32_t count = Min(want, camera->fifoCount);
        camera->fifoCount -= count;
        moved += count;
        if (count < packet) {
            shortPacket = true;
            ++slot;
            break;
        }
    }
    FillPattern(data, camera->frameNumber, camera->imageOffset, moved);
    camera->imageOffset += moved;
    if (camera->sensorProduced >= size && camera->fifoCount == 0) {
        camera->imageActive = false;
        camera->armed = false;
        camera->imageEndPending = !shortPacket;
        camera->frameEndTime = SlotTime(camera, slot);
        return Answer(Reply::Done, moved);
    }
    return Answer(shortPacket || moved == length ? Reply::Done : Reply::Nak, moved);
}

// A frame ends the transfer that carries its last byte: with a short packet, or with a zero-length packet
// when it ends on a packet boundary (sent to the next IN token when that transfer asked for exactly the
// rest). A test may shrink the frame size mid-frame; the frame then ends where the new size says.
Outcome Image(Camera* camera, uint16_t packetSize, uint8_t* data, uint32_t length) {
    if (camera->imageEndPending) {
        camera->imageEndPending = false;
        return Answer(Reply::Done, 0);
    }
    if (!camera->imageActive) return Answer(Reply::Nak, 0);
    if (camera->model.sensorRate != 0) return SensorImage(camera, packetSize, data, length);
    uint32_t size = FrameSize(camera->model);
    uint32_t count = Min(length, size > camera->imageOffset ? size - camera->imageOffset : 0);
    FillPattern(data, camera->frameNumber, camera->imageOffset, count);
    camera->imageOffset += count;
    if (camera->imageOffset >= size) {
        camera->imageActive = false;
        camera->armed = false;
        camera->imageEndPending = count == length && packetSize != 0 && count % packetSize == 0;
    }
    return Answer(Reply::Done, count);
}

// The interrupt endpoint answers every poll with a status report: the frame number, little-endian.
Outcome StatusReport(const Camera* camera, uint8_t* data, uint32_t length) {
    Writer w{data, length, 0};
    Put16(w, static_cast<uint16_t>(camera->frameNumber));
    Put16(w, static_cast<uint16_t>(camera->frameNumber >> 16));
    return Answer(Reply::Done, Min(StatusReportSize, length));
}

}  // namespace

Model DefaultModel() {
    Model m{};
    m.bcdUSB = 0x0200;
    m.vendorId = VendorId;
    m.productId = ProductId;
    m.bcdDevice = 0x0100;
    m.maxPacketSize0 = 64;
    m.manufacturerIndex = 1;
    m.productIndex = 2;
    m.serialIndex = 3;
    m.strings[0] = {1, "Lumora"};
    m.strings[1] = {2, "Lumora 58T Camera"};
    m.strings[2] = {3, "LUM58T-0001"};
    m.stringCount = 3;
    m.interfaceNumber = 0;

    const EndpointModel command{CommandEndpoint, Bulk, 512, 0};
    const EndpointModel loopback{LoopbackEndpoint, Bulk, 512, 0};
    const EndpointModel image{ImageEndpoint, Bulk, 512, 0};
    const EndpointModel isoIn{IsoInEndpoint, Isochronous, 1024, 1};
    const EndpointModel status{InterruptEndpoint, Interrupt, 64, 4};
    const EndpointModel isoOut{IsoOutEndpoint, Isochronous, 1024, 1};
    m.alternates[0] = {0, 0xFF, 0, 0, 4, {command, loopback, image, isoIn}};
    m.alternates[1] = {1, 0xFF, 0, 0, 2, {command, image}};
    m.alternates[2] = {2, 0xFF, 0, 0, 5, {command, status, image, isoIn, isoOut}};
    m.alternateCount = 3;
    m.frameWidth = 640;
    m.frameHeight = 480;
    return m;
}

uint32_t BuildDeviceDescriptor(const Model& model, uint8_t out[18]) {
    Writer w{out, 18, 0};
    Put(w, 18);
    Put(w, DeviceType);
    Put16(w, model.bcdUSB);
    Put(w, 0);  // class, subclass and protocol per interface
    Put(w, 0);
    Put(w, 0);
    Put(w, model.maxPacketSize0);
    Put16(w, model.vendorId);
    Put16(w, model.productId);
    Put16(w, model.bcdDevice);
    Put(w, model.manufacturerIndex);
    Put(w, model.productIndex);
    Put(w, model.serialIndex);
    Put(w, 1);  // bNumConfigurations
    return w.length;
}

uint32_t BuildConfiguration(const Model& model, uint8_t* out, uint32_t capacity) {
    unsigned alternates = AlternateCount(model);
    uint32_t total = 9;
    for (unsigned a = 0; a < alternates; ++a) total += 9 + 7 * EndpointCount(model.alternates[a]);

    Writer w{out, out ? capacity : 0, 0};
    Put(w, 9);
    Put(w, ConfigurationType);
    Put16(w, static_cast<uint16_t>(total));
    Put(w, alternates != 0 ? 1 : 0);  // bNumInterfaces: the alternates are settings of one interface
    Put(w, 1);                        // bConfigurationValue
    Put(w, 0);                        // iConfiguration
    Put(w, 0x80);                     // bus-powered
    Put(w, 250);                      // MaxPower: 500 mA
    for (unsigned a = 0; a < alternates; ++a) {
        const AlternateModel& alternate = model.alternates[a];
        Put(w, 9);
        Put(w, InterfaceType);
        Put(w, model.interfaceNumber);
        Put(w, alternate.alternateSetting);
        Put(w, static_cast<uint8_t>(EndpointCount(alternate)));
        Put(w, alternate.interfaceClass);
        Put(w, alternate.interfaceSubClass);
        Put(w, alternate.interfaceProtocol);
        Put(w, 0);  // iInterface
        for (unsigned e = 0; e < EndpointCount(alternate); ++e) {
            const EndpointModel& endpoint = alternate.endpoints[e];
            Put(w, 7);
            Put(w, EndpointType);
            Put(w, endpoint.address);
            Put(w, endpoint.attributes);
            Put16(w, endpoint.maxPacketSize);
            Put(w, endpoint.interval);
        }
    }
    return w.length;
}

// Each term moves the byte on its own: +1 per byte, odd steps per 256 bytes, per 64 KiB and per frame, so a
// shifted, misplaced or foreign byte differs from the one expected.
uint8_t PatternByte(uint32_t frame, uint32_t offset) {
    return static_cast<uint8_t>(offset + (offset >> 8) * 7 + (offset >> 16) * 59 + frame * 101);
}

uint8_t IsoByte(uint32_t sequence, uint32_t offset) {
    if (offset < 4) return static_cast<uint8_t>(sequence >> (8 * offset));
    return static_cast<uint8_t>(offset + (offset >> 8) * 7 + sequence * 53);
}

void Initialize(Camera* camera, const Model& model) {
    Fill(reinterpret_cast<uint8_t*>(camera), 0, sizeof *camera);
    camera->model = model;
    camera->faults.stallControlAfter = -1;
}

void PortReset(Camera* camera) {
    camera->haltedEndpoints = 0;
    camera->armed = false;
    camera->imageActive = false;
    camera->imageEndPending = false;
    camera->imageOffset = 0;
    camera->fifoCount = 0;
}

void SetWireTime(Camera* camera, uint64_t slot, uint32_t slotsPerMicroframe) {
    camera->wireSlot = slot;
    camera->slotsPerMicroframe = slotsPerMicroframe;
}

uint64_t SensorReadySlot(const Camera* camera) {
    uint32_t size = FrameSize(camera->model);
    uint64_t rate = camera->model.sensorRate;
    const EndpointModel* image = FindEndpoint(camera, ImageEndpoint);
    if (rate == 0 || !camera->imageActive || camera->imageEndPending || !image || camera->sensorProduced >= size)
        return 0;
    uint32_t packet = image->maxPacketSize & 0x7FF;
    uint32_t missing = packet > camera->fifoCount ? packet - camera->fifoCount : 1;
    uint32_t target = Min(size, camera->sensorProduced + missing);
    uint64_t time = camera->frameStartTime + (uint64_t{target} * NanosecondsPerSecond + rate - 1) / rate;
    uint32_t perMicroframe = camera->slotsPerMicroframe != 0 ? camera->slotsPerMicroframe : 1;
    return (time * perMicroframe + NanosecondsPerMicroframe - 1) / NanosecondsPerMicroframe;
}

Outcome Control(Camera* camera, const Setup& setup, uint8_t* data) {
    Outcome outcome = Dispatch(camera, setup, data);
    if (outcome.reply != Reply::Done) outcome.bytes = 0;
    ControlRecord& record = camera->controlLog[camera->controlCount % ControlLogSize];
    ++camera->controlCount;
    record.setup = setup;
    record.reply = outcome.reply;
    record.dataLength = outcome.bytes;
    Copy(record.data, data, Min(outcome.bytes, ControlLogData));
    return outcome;
}

Outcome Transfer(Camera* camera, uint8_t endpoint, uint8_t* data, uint32_t length) {
    if (camera->faults.unresponsive) return Answer(Reply::NoResponse, 0);
    const EndpointModel* model = FindEndpoint(camera, endpoint);
    if (!model || (model->attributes & TransferTypeMask) == Isochronous || Halted(camera, endpoint) ||
        (length != 0 && !data))
        return Answer(Reply::Stall, 0);
    if (!(endpoint & DirectionIn))
        return endpoint == CommandEndpoint ? Command(camera, data, length) : Answer(Reply::Done, length);

    if (camera->faults.shortTransferLimit != 0) length = Min(length, camera->faults.shortTransferLimit);
    if (endpoint == LoopbackEndpoint) return Loopback(camera, model->maxPacketSize, data, length);
    if (endpoint == ImageEndpoint) return Image(camera, model->maxPacketSize, data, length);
    if ((model->attributes & TransferTypeMask) == Interrupt) return StatusReport(camera, data, length);
    return Answer(Reply::Nak, 0);  // an IN endpoint with no source of its own never has data
}

Outcome IsoPacket(Camera* camera, uint8_t endpoint, uint32_t /*frame*/, uint8_t* data, uint32_t length) {
    if (camera->faults.unresponsive) return Answer(Reply::NoResponse, 0);
    const EndpointModel* model = FindEndpoint(camera, endpoint);
    if (!model || (model->attributes & TransferTypeMask) != Isochronous || Halted(camera, endpoint) ||
        (length != 0 && !data))
        return Answer(Reply::Stall, 0);
    uint32_t count = Min(length, IsoPayload(*model));
    if (!(endpoint & DirectionIn)) {
        camera->isoOutBytes += count;
        return Answer(Reply::Done, count);
    }
    uint32_t sequence = camera->isoSequence++;
    uint32_t every = camera->faults.isoFailEvery;
    if (every != 0 && (sequence + 1) % every == 0) return Answer(Reply::NoResponse, 0);
    FillIso(data, sequence, count);
    return Answer(Reply::Done, count);
}

void SetHalted(Camera* camera, uint8_t endpoint, bool halted) {
    if (halted)
        camera->haltedEndpoints |= HaltBit(endpoint);
    else
        camera->haltedEndpoints &= ~HaltBit(endpoint);
}

bool Halted(const Camera* camera, uint8_t endpoint) { return (camera->haltedEndpoints & HaltBit(endpoint)) != 0; }

}  // namespace camera
