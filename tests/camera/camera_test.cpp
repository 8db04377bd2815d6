// The simulated camera on its own: descriptor wire format, control requests, the command, loopback and
// image pipes, the isochronous source, and the fault knobs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/camera/camera.h"

namespace {

using camera::Reply;

// bmRequestType bits: direction IN, type vendor or class, recipient interface or endpoint;
// standard type, device recipient and OUT are all 0.
constexpr uint8_t In = 0x80, Vendor = 0x40, Class = 0x20, ToInterface = 1, ToEndpoint = 2;

std::unique_ptr<camera::Camera> PowerOn(const camera::Model& model = camera::DefaultModel()) {
    auto c = std::make_unique<camera::Camera>();
    camera::Initialize(c.get(), model);
    return c;
}

// Gives the camera setup.length bytes of room for the data stage, or none when data is null.
camera::Outcome Control(camera::Camera* c, camera::Setup setup, std::vector<uint8_t>* data = nullptr) {
    if (data) data->resize(setup.length);
    return camera::Control(c, setup, data ? data->data() : nullptr);
}

// Powered on, configured, in the given alternate setting.
std::unique_ptr<camera::Camera> Configured(uint8_t alternate = 0) {
    auto c = PowerOn();
    // SET_CONFIGURATION 1 on the device; the setup fields go request type, request, wValue,
    // wIndex, wLength.
    EXPECT_EQ(Control(c.get(), {0x00, 9, 1, 0, 0}).reply, Reply::Done);
    if (alternate != 0) {
        // SET_INTERFACE on interface 0, with the alternate as wValue.
        EXPECT_EQ(Control(c.get(), {ToInterface, 11, alternate, 0, 0}).reply, Reply::Done);
    }
    return c;
}

// A packet of size zero bytes except for the code in its first byte. A size other than
// TriggerPacketSize is taken but not acted on, which the sequence test relies on.
camera::Outcome Trigger(camera::Camera* c, uint8_t code, uint32_t size = camera::TriggerPacketSize) {
    std::vector<uint8_t> packet(size, 0);
    packet[0] = code;
    return camera::Transfer(c, camera::CommandEndpoint, packet.data(), size);
}

camera::Outcome Read(camera::Camera* c, uint8_t endpoint, std::vector<uint8_t>& data, uint32_t length) {
    // 0xEE marks bytes the camera did not write; the resize then keeps only what came back.
    data.assign(length, 0xEE);
    camera::Outcome outcome = camera::Transfer(c, endpoint, data.data(), length);
    data.resize(outcome.bytes);
    return outcome;
}

TEST(Camera, DeviceDescriptorOfTheDefaultModel) {
    const uint8_t expected[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xA5, 0xF1, 0x8C, 0x05, 0x00, 0x01, 1, 2, 3, 1};
    uint8_t built[18];
    ASSERT_EQ(camera::BuildDeviceDescriptor(camera::DefaultModel(), built), 18u);
    EXPECT_EQ(0, std::memcmp(built, expected, 18));

    auto c = PowerOn();
    // The reply is cut to wLength or to the descriptor's 18 bytes, whichever is less: 8 gives 8,
    // 255 gives 18.
    for (uint16_t length : {8, 18, 255}) {
        std::vector<uint8_t> data;
        // wValue 0x0100 asks for descriptor type 1 (device), index 0.
        camera::Outcome outcome = Control(c.get(), {In, 6, 0x0100, 0, length}, &data);
        uint32_t want = length < 18 ? length : 18;
        ASSERT_EQ(outcome.reply, Reply::Done) << length;
        ASSERT_EQ(outcome.bytes, want) << length;
        EXPECT_EQ(0, std::memcmp(data.data(), expected, want)) << length;
    }
}

TEST(Camera, ConfigurationSetListsEveryAlternateAndEndpoint) {
    const camera::Model model = camera::DefaultModel();
    unsigned endpoints = 0;
    for (unsigned a = 0; a < model.alternateCount; ++a) endpoints += model.alternates[a].endpointCount;
    ASSERT_EQ(endpoints, 11u);
    // Configuration header, one interface descriptor per alternate, one endpoint descriptor per
    // endpoint: 9 + 27 + 77 = 113 bytes for the default model.
    const uint32_t total = 9 + 3 * 9 + endpoints * 7;

    std::vector<uint8_t> set(camera::MaxConfigurationBytes, 0xEE);
    ASSERT_EQ(camera::BuildConfiguration(model, set.data(), uint32_t(set.size())), total);
    // The builder writes nothing past total.
    EXPECT_EQ(set[total], 0xEE);
    // bLength, type 2, wTotalLength little-endian, one interface, configuration value 1, no
    // string, attributes 0x80, bMaxPower 250.
    EXPECT_EQ((std::vector<uint8_t>(set.begin(), set.begin() + 9)),
              (std::vector<uint8_t>{9, 2, uint8_t(total), uint8_t(total >> 8), 1, 1, 0, 0x80, 250}));

    // Walk the set by bLength: every interface and endpoint descriptor appears in model order.
    unsigned alternate = 0, endpoint = 0, seenEndpoints = 0;
    for (uint32_t at = 9; at < total; at += set[at]) {
        // A zero bLength would never advance the walk.
        ASSERT_NE(set[at], 0u) << at;
        // Type 4 is an interface descriptor; anything else must be a type 5 endpoint descriptor,
        // and only after some interface.
        if (set[at + 1] == 4) {
            ASSERT_EQ(set[at], 9u);
            const camera::AlternateModel& expected = model.alternates[alternate++];
            EXPECT_EQ(set[at + 2], model.interfaceNumber);
            EXPECT_EQ(set[at + 3], expected.alternateSetting);
            EXPECT_EQ(set[at + 4], expected.endpointCount);
            EXPECT_EQ(set[at + 5], expected.interfaceClass);
            endpoint = 0;
        } else {
            ASSERT_EQ(set[at + 1], 5u) << at;
            ASSERT_EQ(set[at], 7u);
            ASSERT_GT(alternate, 0u);
            const camera::EndpointModel& expected = model.alternates[alternate - 1].endpoints[endpoint++];
            EXPECT_EQ(set[at + 2], expected.address);
            EXPECT_EQ(set[at + 3], expected.attributes);
            // wMaxPacketSize, little-endian.
            EXPECT_EQ(set[at + 4] | set[at + 5] << 8, expected.maxPacketSize);
            EXPECT_EQ(set[at + 6], expected.interval);
            ++seenEndpoints;
        }
    }
    EXPECT_EQ(alternate, 3u);
    EXPECT_EQ(seenEndpoints, endpoints);
    EXPECT_EQ(model.alternates[2].endpoints[1].address, camera::InterruptEndpoint);

    // A short buffer gets only what fits, and the full length is still reported.
    std::vector<uint8_t> header(12, 0xEE);
    // Room for 9 still returns 113, the length a full build needs.
    EXPECT_EQ(camera::BuildConfiguration(model, header.data(), 9), total);
    EXPECT_EQ(header[9], 0xEE);
    EXPECT_EQ(header[2] | header[3] << 8, int(total));
    auto c = PowerOn();
    std::vector<uint8_t> data;
    // A 9-byte request gets exactly the header.
    camera::Outcome outcome = Control(c.get(), {In, 6, 0x0200, 0, 9}, &data);
    EXPECT_EQ(outcome.bytes, 9u);
    EXPECT_EQ(0, std::memcmp(data.data(), set.data(), 9));
    // Asking for more than the set gives the set, 113 bytes.
    outcome = Control(c.get(), {In, 6, 0x0200, 0, uint16_t(total + 16)}, &data);
    EXPECT_EQ(outcome.bytes, total);
    EXPECT_EQ(0, std::memcmp(data.data(), set.data(), total));

    camera::Model bare = model;
    bare.alternateCount = 0;
    // With no alternates only the 9-byte header is built, and bNumInterfaces is 0.
    EXPECT_EQ(camera::BuildConfiguration(bare, header.data(), 12), 9u);
    EXPECT_EQ(header[4], 0u);
}

TEST(Camera, StringDescriptors) {
    // A string descriptor as the camera should send it: bLength 2 + 2n, type 3, then each ASCII
    // character as a little-endian UTF-16 unit.
    auto utf16 = [](const char* text) {
        std::vector<uint8_t> d{uint8_t(2 + 2 * std::strlen(text)), 3};
        for (const char* p = text; *p; ++p) d.insert(d.end(), {uint8_t(*p), 0});
        return d;
    };
    // rejected 0 rejects no index. With wLength 2 the reply is just bLength and type, where 24 = 2
    // + 2 × 11 for the 11-character serial. Index 4 does not exist, and a rejected index stalls
    // while the others still answer.
    struct Case {
        uint8_t index;
        uint8_t rejected;
        uint16_t length;
        Reply reply;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, 0, 255, Reply::Done, {4, 3, 0x09, 0x04}},
        {1, 0, 255, Reply::Done, utf16("Lumora")},
        {2, 0, 255, Reply::Done, utf16("Lumora 58T Camera")},
        {3, 0, 255, Reply::Done, utf16("LUM58T-0001")},
        {3, 0, 2, Reply::Done, {24, 3}},
        {4, 0, 255, Reply::Stall, {}},
        {2, 2, 255, Reply::Stall, {}},
        {1, 2, 255, Reply::Done, utf16("Lumora")},
    };
    for (const Case& k : cases) {
        auto c = PowerOn();
        c->faults.rejectStringIndex = k.rejected;
        std::vector<uint8_t> data;
        // wValue puts type 3 in the high byte and the index in the low; wIndex is the language.
        camera::Outcome outcome = Control(c.get(), {In, 6, uint16_t(0x0300 | k.index), 0x0409, k.length}, &data);
        data.resize(outcome.bytes);
        EXPECT_EQ(outcome.reply, k.reply) << int(k.index);
        EXPECT_EQ(data, k.bytes) << int(k.index);
    }
}

TEST(Camera, MemoryRequestRoundTripWrapsAt64KiB) {
    auto c = PowerOn();
    std::vector<uint8_t> block(16);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(0x30 + i);
    std::vector<uint8_t> out = block;
    // Vendor request 0xA0 writes camera memory at wValue. From 0xFFF8, 8 bytes reach the top and
    // the other 8 wrap to address 0, leaving byte 8 untouched.
    camera::Outcome written = camera::Control(c.get(), {Vendor, 0xA0, 0xFFF8, 0, 16}, out.data());
    EXPECT_EQ(written.reply, Reply::Done);
    EXPECT_EQ(written.bytes, 16u);
    EXPECT_EQ(0, std::memcmp(&c->memory[0xFFF8], block.data(), 8));
    EXPECT_EQ(0, std::memcmp(&c->memory[0], block.data() + 8, 8));
    EXPECT_EQ(c->memory[8], 0u);

    std::vector<uint8_t> back;
    // Reading back from 0xFFF8 wraps the same way.
    camera::Outcome read = Control(c.get(), {In | Vendor, 0xA0, 0xFFF8, 0, 16}, &back);
    EXPECT_EQ(read.bytes, 16u);
    EXPECT_EQ(back, block);

    // Both requests are in the log with their data stage.
    ASSERT_EQ(c->controlCount, 2u);
    // Each log entry keeps the setup, the reply and a copy of the data stage.
    const camera::ControlRecord& first = c->controlLog[0];
    EXPECT_EQ(first.setup.request, 0xA0);
    EXPECT_EQ(first.setup.value, 0xFFF8);
    EXPECT_EQ(first.reply, Reply::Done);
    EXPECT_EQ(first.dataLength, 16u);
    EXPECT_EQ(0, std::memcmp(first.data, block.data(), 16));
    EXPECT_EQ(c->controlLog[1].setup.requestType, In | Vendor);
}

TEST(Camera, ControlRequestOutcomes) {
    // For an IN request, firstByte is what both the first and the last returned byte must be. Each
    // case starts from a fresh camera in configuration 1, alternate 0.
    struct Case {
        const char* what;
        camera::Setup setup;
        Reply reply;
        uint32_t bytes;
        uint8_t firstByte;
    } cases[] = {
        {"set configuration 2", {0x00, 9, 2, 0, 0}, Reply::Stall, 0, 0},
        {"get configuration", {In, 8, 0, 0, 1}, Reply::Done, 1, 1},
        {"set interface 1", {ToInterface, 11, 1, 0, 0}, Reply::Done, 0, 0},
        {"set interface 3", {ToInterface, 11, 3, 0, 0}, Reply::Stall, 0, 0},
        {"set interface of interface 1", {ToInterface, 11, 1, 1, 0}, Reply::Stall, 0, 0},
        {"get interface", {In | ToInterface, 10, 0, 0, 1}, Reply::Done, 1, 0},
        {"remote wakeup", {0x00, 3, 1, 0, 0}, Reply::Done, 0, 0},
        {"test mode", {0x00, 3, 2, 0x0400, 0}, Reply::Done, 0, 0},
        {"unknown device feature", {0x00, 3, 7, 0, 0}, Reply::Stall, 0, 0},
        {"device qualifier", {In, 6, 0x0600, 0, 10}, Reply::Stall, 0, 0},
        {"second configuration", {In, 6, 0x0201, 0, 9}, Reply::Stall, 0, 0},
        {"vendor out", {Vendor, 0x10, 0, 0, 4}, Reply::Done, 4, 0},
        {"class in gives zeros", {In | Class | ToInterface, 0x81, 0, 0, 6}, Reply::Done, 6, 0},
        {"reserved type", {0x60, 1, 0, 0, 0}, Reply::Stall, 0, 0},
    };
    // These requests stall: a second configuration, alternate 3 (the model has three, 0 to 2), an
    // interface other than 0, a device feature other than 1 and 2, and a device qualifier. Feature
    // 2 carries its selector in wIndex's high byte, and 0x60 is the reserved request type.
    for (const Case& k : cases) {
        auto c = Configured();
        // The 0xEE fill shows that the class IN request really writes zeros.
        std::vector<uint8_t> data(k.setup.length, 0xEE);
        camera::Outcome outcome = camera::Control(c.get(), k.setup, data.data());
        EXPECT_EQ(outcome.reply, k.reply) << k.what;
        EXPECT_EQ(outcome.bytes, k.bytes) << k.what;
        if (k.bytes != 0 && (k.setup.requestType & In)) {
            EXPECT_EQ(data[0], k.firstByte) << k.what;
            EXPECT_EQ(data[k.bytes - 1], data[0]) << k.what;
        }
    }
}

TEST(Camera, TriggersFrameExactlyOneImage) {
    auto c = Configured();
    // 307200 bytes: three reads of 100000, then the last 7200 as a short end.
    const uint32_t frame = 640 * 480;
    std::vector<uint8_t> data;
    EXPECT_EQ(Trigger(c.get(), camera::TriggerArm).reply, Reply::Done);
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 4096).reply, Reply::Nak);  // armed, not started
    EXPECT_EQ(Trigger(c.get(), camera::TriggerStart).reply, Reply::Done);

    std::vector<uint8_t> image;
    for (uint32_t want : {100000u, 100000u, 100000u, frame - 300000u}) {
        camera::Outcome outcome = Read(c.get(), camera::ImageEndpoint, data, 100000);
        ASSERT_EQ(outcome.reply, Reply::Done);
        ASSERT_EQ(outcome.bytes, want);
        image.insert(image.end(), data.begin(), data.end());
    }
    uint32_t wrong = 0;
    // Frames are numbered from 1 after power-on; the next one is 2.
    for (uint32_t i = 0; i < frame; ++i) wrong += image[i] != camera::PatternByte(1, i);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 4096).reply, Reply::Nak);
    // Sending the whole frame clears the arm.
    EXPECT_FALSE(c->armed);

    // A start alone does not re-trigger; arm + start gives the next frame.
    Trigger(c.get(), camera::TriggerStart);
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 4096).reply, Reply::Nak);
    Trigger(c.get(), camera::TriggerArm);
    Trigger(c.get(), camera::TriggerStart);
    ASSERT_EQ(Read(c.get(), camera::ImageEndpoint, data, 16).bytes, 16u);
    // The second frame's pattern, not the first's.
    EXPECT_EQ(data[5], camera::PatternByte(2, 5));
}

TEST(Camera, ImagePipeNaksWithoutArmThenStart) {
    struct Step {
        uint8_t code;
        uint32_t size;
    };
    // Each sequence must leave the image pipe NAKing: no trigger, arm alone, start alone, start
    // before arm, a 63-byte arm, a 65-byte start, and arm then unknown code 7.
    const std::vector<std::vector<Step>> sequences = {
        {},
        {{camera::TriggerArm, 64}},
        {{camera::TriggerStart, 64}},
        {{camera::TriggerStart, 64}, {camera::TriggerArm, 64}},
        {{camera::TriggerArm, 63}, {camera::TriggerStart, 64}},
        {{camera::TriggerArm, 64}, {camera::TriggerStart, 65}},
        {{camera::TriggerArm, 64}, {7, 64}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        auto c = Configured();
        // The command pipe takes every byte, even of a trigger it ignores.
        for (const Step& step : sequences[s]) EXPECT_EQ(Trigger(c.get(), step.code, step.size).bytes, step.size);
        std::vector<uint8_t> data;
        EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 512).reply, Reply::Nak) << "sequence " << s;
    }
}

TEST(Camera, LoopbackGivesBackCommandBytesOldestFirst) {
    auto c = Configured();
    std::vector<uint8_t> data;
    EXPECT_EQ(Read(c.get(), camera::LoopbackEndpoint, data, 64).reply, Reply::Nak);

    // LoopbackSize + 100 bytes, each derived from its index so that misordering shows.
    std::vector<uint8_t> sent(camera::LoopbackSize + 100);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + 1);
    // Two writes, the second overflowing: the extra 100 bytes are dropped, but the transfer takes them all.
    EXPECT_EQ(camera::Transfer(c.get(), camera::CommandEndpoint, sent.data(), 1000).bytes, 1000u);
    EXPECT_EQ(camera::Transfer(c.get(), camera::CommandEndpoint, sent.data() + 1000, uint32_t(sent.size() - 1000)).bytes,
              uint32_t(sent.size() - 1000));

    std::vector<uint8_t> back;
    // Drains in 1500-byte reads until the pipe stops answering Done.
    while (Read(c.get(), camera::LoopbackEndpoint, data, 1500).reply == Reply::Done)
        back.insert(back.end(), data.begin(), data.end());
    EXPECT_EQ(back, std::vector<uint8_t>(sent.begin(), sent.begin() + camera::LoopbackSize));
}

// A source that runs dry on a packet boundary has not ended the transfer: the next IN token meets a NAK.
TEST(Camera, LoopbackEmptiedOnAPacketBoundaryNaksAfterTheWholePackets) {
    auto c = Configured();
    std::vector<uint8_t> sent(1024 + 100);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 5 + 3);
    camera::Transfer(c.get(), camera::CommandEndpoint, sent.data(), 1024);
    std::vector<uint8_t> data;
    camera::Outcome whole = Read(c.get(), camera::LoopbackEndpoint, data, 4096);
    // The source runs dry after 1024 bytes of whole packets, so the read ends in a NAK with those
    // bytes delivered, not in Done.
    EXPECT_EQ(whole.reply, Reply::Nak);
    ASSERT_EQ(whole.bytes, 1024u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin()));
    camera::Transfer(c.get(), camera::CommandEndpoint, sent.data() + 1024, 100);
    camera::Outcome rest = Read(c.get(), camera::LoopbackEndpoint, data, 4096);
    EXPECT_EQ(rest.reply, Reply::Done);  // a short packet ends it
    ASSERT_EQ(rest.bytes, 100u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin() + 1024));
}

// 640 x 480 is 600 packets of 512: a transfer that took exactly the rest of the frame leaves the
// zero-length packet that ends the frame to the next one; a new arm forgets it.
TEST(Camera, FrameEndingOnAPacketBoundaryEndsWithAZeroLengthPacket) {
    auto c = Configured();
    const uint32_t frame = 640 * 480;
    std::vector<uint8_t> data;
    Trigger(c.get(), camera::TriggerArm);
    Trigger(c.get(), camera::TriggerStart);
    // Exactly the frame, 600 full packets, satisfies the read without the zero-length packet.
    ASSERT_EQ(Read(c.get(), camera::ImageEndpoint, data, frame).bytes, frame);
    // The zero-length packet comes alone in the next read; after it the pipe NAKs.
    camera::Outcome end = Read(c.get(), camera::ImageEndpoint, data, 512);
    EXPECT_EQ(end.reply, Reply::Done);
    EXPECT_EQ(end.bytes, 0u);
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 512).reply, Reply::Nak);

    Trigger(c.get(), camera::TriggerArm);
    Trigger(c.get(), camera::TriggerStart);
    ASSERT_EQ(Read(c.get(), camera::ImageEndpoint, data, frame).bytes, frame);
    // Arming again without reading this frame's zero-length packet means the next read gets frame
    // 3's bytes, not an empty packet.
    Trigger(c.get(), camera::TriggerArm);
    Trigger(c.get(), camera::TriggerStart);
    ASSERT_EQ(Read(c.get(), camera::ImageEndpoint, data, 16).bytes, 16u);
    EXPECT_EQ(data[3], camera::PatternByte(3, 3));
}

TEST(Camera, HaltClearAndEndpointsOutsideTheAlternate) {
    auto c = Configured();
    std::vector<uint8_t> data;
    // SET_FEATURE (3) with feature 0, endpoint halt, and the endpoint address in wIndex.
    EXPECT_EQ(Control(c.get(), {ToEndpoint, 3, 0, camera::ImageEndpoint, 0}).reply, Reply::Done);
    EXPECT_TRUE(camera::Halted(c.get(), camera::ImageEndpoint));
    EXPECT_FALSE(camera::Halted(c.get(), camera::ImageEndpoint & 0x0F));  // direction is part of the endpoint
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 512).reply, Reply::Stall);
    // GET_STATUS of the endpoint: bit 0 set while halted, two bytes little-endian.
    EXPECT_EQ(Control(c.get(), {In | ToEndpoint, 0, 0, camera::ImageEndpoint, 2}, &data).bytes, 2u);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 0}));
    // CLEAR_FEATURE endpoint halt; with nothing armed the pipe then NAKs instead of stalling.
    EXPECT_EQ(Control(c.get(), {ToEndpoint, 1, 0, camera::ImageEndpoint, 0}).reply, Reply::Done);
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 512).reply, Reply::Nak);

    // A port reset clears halts and the trigger state and keeps the configuration and memory.
    camera::SetHalted(c.get(), camera::CommandEndpoint, true);
    c->memory[10] = 0x5A;
    Trigger(c.get(), camera::TriggerArm);
    camera::PortReset(c.get());
    EXPECT_FALSE(camera::Halted(c.get(), camera::CommandEndpoint));
    EXPECT_FALSE(c->armed);
    EXPECT_EQ(c->configuration, 1u);
    EXPECT_EQ(c->memory[10], 0x5A);

    // Alternate 1 has no loopback endpoint; an unconfigured camera has no data endpoints at all.
    auto alt1 = Configured(1);
    // An endpoint outside the current alternate stalls both transfers and halt requests.
    EXPECT_EQ(Read(alt1.get(), camera::LoopbackEndpoint, data, 64).reply, Reply::Stall);
    EXPECT_EQ(Control(alt1.get(), {ToEndpoint, 3, 0, camera::LoopbackEndpoint, 0}).reply, Reply::Stall);
    auto off = PowerOn();
    // Before SET_CONFIGURATION even the command pipe stalls.
    EXPECT_EQ(Trigger(off.get(), camera::TriggerArm).reply, Reply::Stall);
}

TEST(Camera, AlternateTwoStatusAndIsochronousOut) {
    auto c = Configured(2);
    Trigger(c.get(), camera::TriggerArm);
    Trigger(c.get(), camera::TriggerStart);
    std::vector<uint8_t> data;
    // After arm and start the interrupt endpoint reports a 4-byte status: 1, then zeros.
    ASSERT_EQ(Read(c.get(), camera::InterruptEndpoint, data, 64).bytes, 4u);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));

    std::vector<uint8_t> packet(3000, 0x11);
    EXPECT_EQ(camera::IsoPacket(c.get(), camera::IsoOutEndpoint, 0, packet.data(), 700).bytes, 700u);
    // An isochronous packet is cut to 1024 bytes; isoOutBytes adds up what was taken, 700 + 1024.
    EXPECT_EQ(camera::IsoPacket(c.get(), camera::IsoOutEndpoint, 1, packet.data(), 3000).bytes, 1024u);
    EXPECT_EQ(c->isoOutBytes, 1724u);
    EXPECT_EQ(camera::IsoPacket(c.get(), camera::ImageEndpoint, 2, packet.data(), 512).reply, Reply::Stall);
}

TEST(Camera, IsoPacketsAreNumberedAndFailedOnesLeaveAGap) {
    auto c = Configured();
    // Every third packet fails: frames 2 and 5 get no response, and their sequence numbers 2 and 5
    // are skipped, not reused.
    c->faults.isoFailEvery = 3;
    std::vector<uint8_t> packet(2000);
    std::vector<uint32_t> delivered;
    for (uint32_t frame = 0; frame < 7; ++frame) {
        camera::Outcome outcome = camera::IsoPacket(c.get(), camera::IsoInEndpoint, frame, packet.data(), 2000);
        if (outcome.reply == Reply::NoResponse) continue;
        ASSERT_EQ(outcome.reply, Reply::Done);
        ASSERT_EQ(outcome.bytes, 1024u);
        // The packet's first four bytes, little-endian, carry its sequence number; IsoByte covers
        // the whole packet, those bytes included.
        uint32_t sequence = packet[0] | packet[1] << 8 | packet[2] << 16 | uint32_t(packet[3]) << 24;
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < 1024; ++i) wrong += packet[i] != camera::IsoByte(sequence, i);
        EXPECT_EQ(wrong, 0u);
        delivered.push_back(sequence);
    }
    EXPECT_EQ(delivered, (std::vector<uint32_t>{0, 1, 3, 4, 6}));
    // The sequence counts failed packets too: seven packets, seven numbers.
    EXPECT_EQ(c->isoSequence, 7u);
}

TEST(Camera, ShortTransferShortControlUnresponsiveAndControlStallKnobs) {
    auto c = Configured();
    c->faults.shortTransferLimit = 100;
    Trigger(c.get(), camera::TriggerArm);
    Trigger(c.get(), camera::TriggerStart);
    std::vector<uint8_t> data;
    // Each image read is cut to 100 bytes and ends as a short transfer; the next one continues at
    // offset 100 of the frame.
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 4096).bytes, 100u);
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 4096).bytes, 100u);
    EXPECT_EQ(data[0], camera::PatternByte(1, 100));

    // A short data stage for vendor and class IN requests only; the rest of the room stays untouched.
    c->faults.controlInLimit = 3;
    c->memory[0x100] = 0x11;
    c->memory[0x103] = 0x44;
    std::vector<uint8_t> room(8, 0xEE);
    // Vendor IN data is cut to 3 bytes, and room from index 3 on keeps its 0xEE.
    camera::Outcome memory = camera::Control(c.get(), {In | Vendor, 0xA0, 0x100, 0, 8}, room.data());
    EXPECT_EQ(memory.reply, Reply::Done);
    EXPECT_EQ(memory.bytes, 3u);
    EXPECT_EQ(room[0], 0x11);
    EXPECT_EQ(room[3], 0xEE);
    // Class IN is cut too, while vendor OUT and standard GET_DESCRIPTOR keep their full length.
    EXPECT_EQ(camera::Control(c.get(), {In | Class | ToInterface, 0x81, 0, 0, 6}, room.data()).bytes, 3u);
    EXPECT_EQ(camera::Control(c.get(), {Vendor, 0x10, 0, 0, 8}, room.data()).bytes, 8u);
    EXPECT_EQ(camera::Control(c.get(), {In, 6, 0x0100, 0, 18}, data.data()).bytes, 18u);
    c->faults.controlInLimit = 0;

    // With stallControlAfter 1, one request passes, the next stalls, and the one after that passes
    // again.
    c->faults.stallControlAfter = 1;
    EXPECT_EQ(Control(c.get(), {In, 8, 0, 0, 1}, &data).reply, Reply::Done);
    EXPECT_EQ(Control(c.get(), {In, 8, 0, 0, 1}, &data).reply, Reply::Stall);
    EXPECT_EQ(Control(c.get(), {In, 8, 0, 0, 1}, &data).reply, Reply::Done);

    c->faults.unresponsive = true;
    // An unresponsive camera logs only control requests, in a ring of ControlLogSize entries
    // indexed by the count.
    uint32_t logged = c->controlCount;
    EXPECT_EQ(Control(c.get(), {In, 6, 0x0100, 0, 18}, &data).reply, Reply::NoResponse);
    EXPECT_EQ(Read(c.get(), camera::ImageEndpoint, data, 64).reply, Reply::NoResponse);
    EXPECT_EQ(Trigger(c.get(), camera::TriggerArm).reply, Reply::NoResponse);
    EXPECT_EQ(camera::IsoPacket(c.get(), camera::IsoInEndpoint, 0, data.data(), 0).reply, Reply::NoResponse);
    EXPECT_EQ(c->controlCount, logged + 1);
    EXPECT_EQ(c->controlLog[logged % camera::ControlLogSize].reply, Reply::NoResponse);
}

TEST(Camera, OverridesReplaceDescriptors) {
    camera::Model model = camera::DefaultModel();
    const uint8_t device[] = {18, 1, 0x10, 0x02, 0xFF};
    std::memcpy(model.deviceDescriptorOverride, device, sizeof device);
    model.deviceDescriptorOverrideLength = sizeof device;
    const uint8_t set[] = {9, 2, 200, 0, 1, 1, 0, 0x80, 50, 9, 4};  // wTotalLength lies
    std::memcpy(model.configurationOverride, set, sizeof set);
    model.configurationOverrideLength = sizeof set;
    auto c = PowerOn(model);

    std::vector<uint8_t> data;
    // Overrides go out as stored: the reply is as long as the override, 5 and 11 bytes, not as
    // bLength or the lying wTotalLength of 200 say, which a 9-byte read still shows.
    ASSERT_EQ(Control(c.get(), {In, 6, 0x0100, 0, 18}, &data).bytes, sizeof device);
    EXPECT_EQ(0, std::memcmp(data.data(), device, sizeof device));
    ASSERT_EQ(Control(c.get(), {In, 6, 0x0200, 0, 255}, &data).bytes, sizeof set);
    EXPECT_EQ(0, std::memcmp(data.data(), set, sizeof set));
    ASSERT_EQ(Control(c.get(), {In, 6, 0x0200, 0, 9}, &data).bytes, 9u);
    EXPECT_EQ(data[2], 200u);
}

TEST(Camera, PatternChangesOnShiftChunkMisplacementAndFrameMixUp) {
    uint32_t same = 0;
    // Offsets every 251 bytes up to 4 MiB. Each byte must differ from its neighbour, from the same
    // offset in frame 2, and from the 63 offsets a whole number of 64 KiB chunks further on.
    for (uint32_t offset = 0; offset < 0x400000; offset += 251) {
        uint8_t expected = camera::PatternByte(1, offset);
        same += camera::PatternByte(1, offset + 1) == expected;
        same += camera::PatternByte(2, offset) == expected;
        for (uint32_t chunk = 1; chunk < 64; ++chunk) same += camera::PatternByte(1, offset + chunk * 0x10000) == expected;
    }
    // same counts every collision, so one equal byte anywhere fails the test.
    EXPECT_EQ(same, 0u);
}

// The sensor behind a FIFO, one 512-byte packet per slot of 125 us (4.096 MB/s, a packet a slot), a frame
// of 16 packets: read from the start, the FIFO never overflows and each slot gives the packet produced
// by then; read late, what found the FIFO full is lost and the frame ends that much sooner.
TEST(Camera, SensorFifoLosesWhatTheHostDoesNotReadInTime) {
    // A frame of 8192 bytes is 16 packets of 512, and the FIFO holds 4. Received plus lost is
    // always 8192, so a first read in slot 10 loses 6 packets, and one in slot 40 loses 12 and
    // gets only the 4 the FIFO kept.
    struct Case {
        uint64_t firstRead;  // slot of the first read; the start command came in slot 0
        uint32_t received;
        uint32_t lost;
        uint64_t endSlot;  // the slot after the frame's last packet (a zero-length one included)
    };
    for (const Case& test : {Case{0, 8192, 0, 17}, Case{3, 8192, 0, 19}, Case{4, 8192, 0, 20},
                             Case{10, 5120, 3072, 21}, Case{40, 2048, 6144, 45}}) {
        SCOPED_TRACE(test.firstRead);
        camera::Model model = camera::DefaultModel();
        model.frameWidth = 8192;
        model.frameHeight = 1;
        // 4096000 bytes a second over 8000 slots a second is 512 bytes, one packet, per slot.
        model.sensorRate = 4096000;
        model.sensorFifoBytes = 2048;
        auto c = PowerOn(model);
        ASSERT_EQ(Control(c.get(), {0x00, 9, 1, 0, 0}).reply, Reply::Done);
        // Puts the wire clock at slot 0, so the start command lands there.
        camera::SetWireTime(c.get(), 0, 1);
        ASSERT_EQ(Trigger(c.get(), camera::TriggerArm).reply, Reply::Done);
        ASSERT_EQ(Trigger(c.get(), camera::TriggerStart).reply, Reply::Done);

        std::vector<uint8_t> frame;
        uint64_t slot = test.firstRead;
        // The bound keeps a pipe that never ends the frame from hanging the test.
        for (int reads = 0; reads < 100; ++reads) {
            camera::SetWireTime(c.get(), slot, 1);
            std::vector<uint8_t> data;
            // Asks for what is left of the frame each time.
            camera::Outcome outcome = Read(c.get(), camera::ImageEndpoint, data, 8192 - uint32_t(frame.size()));
            frame.insert(frame.end(), data.begin(), data.end());
            if (outcome.reply == Reply::Done) break;
            ASSERT_EQ(outcome.reply, Reply::Nak);
            ASSERT_EQ(outcome.bytes % 512, 0u) << "only whole packets go before a NAK";
            const uint64_t ready = camera::SensorReadySlot(c.get());
            ASSERT_GT(ready, slot + outcome.bytes / 512) << "a NAK must wait for a later slot";
            // Skips ahead to the slot in which the sensor's next packet is ready.
            slot = ready;
        }
        EXPECT_EQ(frame.size(), test.received);
        EXPECT_EQ(c->fifoLostBytes, test.lost);
        for (uint32_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame[i], camera::PatternByte(1, i)) << i;
        EXPECT_FALSE(c->imageActive);
        // Times are in nanoseconds, 125000 per slot, so endSlot 17 means 2125000.
        EXPECT_EQ(c->frameEndTime, test.endSlot * 125000);
        EXPECT_EQ(camera::SensorReadySlot(c.get()), 0u) << "no frame: a NAK waits for a command";
    }
}

}  // namespace
