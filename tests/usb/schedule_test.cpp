// The bus's clock and wire: the frame number following time, bulk and interrupt transfers in packets,
// cancel and abort of a transfer half done, the isochronous schedule and its start frames, and pacing at
// the high-speed rates.
#include <chrono>
#include <thread>

#include "tests/support/bus_test.h"
#include "tests/support/completion_name.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kFrameBytes = 640 * 480;

class Schedule : public BusTest, public testing::WithParamInterface<usb::Completion> {
protected:
    void SetUp() override {
        BusTest::SetUp();
        Plug(GetParam());
        ASSERT_EQ(Configure(1024), STATUS_SUCCESS);  // every pipe asks 1024: no limit for the transfers below
    }

    // Starts an isochronous transfer with the clock held at frame, so its schedule is judged exactly, then
    // lets the clock run.
    std::unique_ptr<Async> StartAt(ULONG frame, UrbBlock& urb) {
        usb::SetFrameNumber(pdo, frame, true);
        auto a = Start(urb);
        usb::Settle(pdo);
        usb::SetFrameNumber(pdo, frame);
        return a;
    }

    ULONG Frame() {
        UrbBlock urb = FrameNumberUrb();
        EXPECT_EQ(Submit(urb), STATUS_SUCCESS);
        return urb->UrbGetCurrentFrameNumber.FrameNumber;
    }

    // Bytes on the command pipe; each comes back on the loopback pipe.
    NTSTATUS Write(std::vector<UCHAR> bytes) {
        UrbBlock urb = BulkUrb(Pipe(camera::CommandEndpoint), bytes.data(), ULONG(bytes.size()),
                               USBD_TRANSFER_DIRECTION_OUT);
        return Submit(urb);
    }

    static std::vector<UCHAR> Bytes(size_t count, UCHAR seed) {
        std::vector<UCHAR> bytes(count);
        for (size_t i = 0; i < count; ++i) bytes[i] = UCHAR(i * 7 + seed);
        return bytes;
    }
};

INSTANTIATE_TEST_SUITE_P(Completion, Schedule,
                         testing::Values(usb::Completion::Inline, usb::Completion::Threaded, usb::Completion::Pending),
                         CompletionName);

TEST_P(Schedule, FrameNumberFollowsRealTimeWhileIdle) {
    ULONG before = Frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ULONG after = Frame();
    EXPECT_GE(after - before, 40u);
    EXPECT_LT(after - before, 1000u);
}

TEST_P(Schedule, UnpacedClockRunsAheadByTheWireTimeOfItsWork) {
    auto start = Clock::now();
    ULONG before = Frame();
    // 100 x 64 KiB of bulk: 12800 packets, 13 a microframe: 985 microframes, 123 frames.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Write(std::vector<UCHAR>(65536)), STATUS_SUCCESS);
    // Four times 1024 isochronous packets at interval 1: 512 frames.
    std::vector<UCHAR> data(1024 * 1024);
    for (int i = 0; i < 4; ++i) {
        UrbBlock iso = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 1024, 1024, USBD_TRANSFER_DIRECTION_IN);
        ASSERT_EQ(Submit(iso), STATUS_SUCCESS);
        EXPECT_GT(iso->UrbIsochronousTransfer.StartFrame, before);
    }
    ULONG after = Frame();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(after - before, 123u + 512u);
    EXPECT_GT(after - before, ULONG(elapsed)) << "the clock did not run ahead of real time";
}

TEST_P(Schedule, SetFrameNumberCanHoldTheClock) {
    usb::SetFrameNumber(pdo, 500, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Frame(), 500u);
    EXPECT_EQ(Frame(), 500u);
    usb::SetFrameNumber(pdo, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(Frame(), 500u);
}

TEST_P(Schedule, FullPacketsDoNotEndABulkTransferAShortOneDoes) {
    std::vector<UCHAR> sent = Bytes(1024 + 100, 3);
    ASSERT_EQ(Write({sent.begin(), sent.begin() + 1024}), STATUS_SUCCESS);  // two full packets wait
    std::vector<UCHAR> data(4096, 0xEE);
    UrbBlock read = BulkUrb(Pipe(camera::LoopbackEndpoint), data.data(), 4096, USBD_TRANSFER_DIRECTION_IN);
    auto pending = Start(read);
    usb::Settle(pdo);
    EXPECT_FALSE(Completed(*pending));
    ASSERT_EQ(Write({sent.begin() + 1024, sent.end()}), STATUS_SUCCESS);
    ASSERT_EQ(Wait(*pending), STATUS_SUCCESS);
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, 1124u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), data.begin()));
    EXPECT_EQ(data[1124], 0xEE);
}

// A microframe that moved no data counts as idle: the wire time of a burst of bulk packets is not idle,
// a pause of the bus is.
TEST_P(Schedule, LinkCountsTheMicroframesThatMovedNoData) {
    const usb::LinkTime start = usb::Link(pdo);
    // 100 x 64 KiB of bulk: 12800 packets, 984.6 microframes of data.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Write(std::vector<UCHAR>(65536)), STATUS_SUCCESS);
    const usb::LinkTime busy = usb::Link(pdo);
    EXPECT_GE(busy.microframe - start.microframe, 984u);
    // The test thread's pauses between writes pass in real time, a little idle each.
    EXPECT_LT(busy.idleMicroframes - start.idleMicroframes, (busy.microframe - start.microframe) / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const usb::LinkTime paused = usb::Link(pdo);
    EXPECT_GE(paused.idleMicroframes - busy.idleMicroframes, 350u);
    // Every microframe of the pause idled, but for the one the last write was still filling.
    EXPECT_LE(paused.idleMicroframes - busy.idleMicroframes, paused.microframe - busy.microframe);
    EXPECT_GE(paused.idleMicroframes - busy.idleMicroframes + 1, paused.microframe - busy.microframe);
}

// A camera whose sensor fills a FIFO: the bus waits on the clock for its packets instead of blocking the
// pipe, so a read queued before the frame starts gets all of it; a read that comes late finds the FIFO
// overrun and gets the frame less what was lost.
TEST_P(Schedule, ReadsOfASensorWaitForItsPacketsAndLateOnesFindThemLost) {
    constexpr ULONG kFrame = 64 * 1024;
    usb::WithCamera(pdo, [](camera::Camera& c) {
        c.model.frameWidth = kFrame;
        c.model.frameHeight = 1;
        c.model.sensorRate = 26624000;  // half the bulk rate: 2.46 ms a frame
        c.model.sensorFifoBytes = 2048;
    });
    UCHAR arm[camera::TriggerPacketSize] = {camera::TriggerArm}, go[camera::TriggerPacketSize] = {camera::TriggerStart};
    std::vector<UCHAR> image(kFrame);
    auto lost = [&] {
        uint64_t bytes = 0;
        usb::WithCamera(pdo, [&](camera::Camera& c) { bytes = c.fifoLostBytes; });
        return bytes;
    };

    ASSERT_EQ(Write({arm, arm + sizeof arm}), STATUS_SUCCESS);
    UrbBlock early = BulkUrb(Pipe(camera::ImageEndpoint), image.data(), kFrame, USBD_TRANSFER_DIRECTION_IN);
    auto queued = Start(early);
    const ULONG before = Frame();
    ASSERT_EQ(Write({go, go + sizeof go}), STATUS_SUCCESS);
    ASSERT_EQ(Wait(*queued), STATUS_SUCCESS);
    EXPECT_EQ(early->UrbBulkOrInterruptTransfer.TransferBufferLength, kFrame);
    EXPECT_EQ(lost(), 0u);
    EXPECT_EQ(image[kFrame - 1], camera::PatternByte(1, kFrame - 1));
    EXPECT_GE(Frame() - before, 2u) << "the frame took less than the sensor's time";

    ASSERT_EQ(Write({arm, arm + sizeof arm}), STATUS_SUCCESS);
    ASSERT_EQ(Write({go, go + sizeof go}), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the whole frame is produced meanwhile
    UrbBlock late = BulkUrb(Pipe(camera::ImageEndpoint), image.data(), kFrame, USBD_TRANSFER_DIRECTION_IN);
    ASSERT_EQ(Submit(late), STATUS_SUCCESS);
    EXPECT_EQ(late->UrbBulkOrInterruptTransfer.TransferBufferLength, 2048u);
    EXPECT_EQ(lost(), kFrame - 2048u);
}

TEST_P(Schedule, CancelAndAbortReportTheWholePacketsMoved) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "cancel");
        std::vector<UCHAR> sent = Bytes(1024, 9);
        ASSERT_EQ(Write(sent), STATUS_SUCCESS);
        std::vector<UCHAR> data(4096);
        UrbBlock read = BulkUrb(Pipe(camera::LoopbackEndpoint), data.data(), 4096, USBD_TRANSFER_DIRECTION_IN);
        auto pending = Start(read);
        usb::Settle(pdo);
        EXPECT_EQ(CancelOrAbort(*pending, camera::LoopbackEndpoint, abort), STATUS_CANCELLED);
        EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, 1024u);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), data.begin()));
    }
}

TEST_P(Schedule, MaximumTransferSizeIsNoLimit) {
    std::vector<UCHAR> out(65536);
    UrbBlock write = BulkUrb(Pipe(camera::CommandEndpoint), out.data(), 65536, USBD_TRANSFER_DIRECTION_OUT);
    EXPECT_EQ(Submit(write), STATUS_SUCCESS);
    EXPECT_EQ(write->UrbBulkOrInterruptTransfer.TransferBufferLength, 65536u);

    std::vector<UCHAR> image(kFrameBytes);
    UCHAR arm[camera::TriggerPacketSize] = {camera::TriggerArm}, go[camera::TriggerPacketSize] = {camera::TriggerStart};
    ASSERT_EQ(Write({arm, arm + sizeof arm}), STATUS_SUCCESS);
    ASSERT_EQ(Write({go, go + sizeof go}), STATUS_SUCCESS);
    UrbBlock read = BulkUrb(Pipe(camera::ImageEndpoint), image.data(), kFrameBytes, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(read), STATUS_SUCCESS);
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, kFrameBytes);
    EXPECT_EQ(image[kFrameBytes - 1], camera::PatternByte(1, kFrameBytes - 1));
}

TEST_P(Schedule, InterruptPipeIsPolledOncePerInterval) {
    const camera::AlternateModel& two = camera::DefaultModel().alternates[2];
    UrbBlock select = SelectInterfaceUrb(configuration, 2, two.endpointCount, 64);
    ASSERT_EQ(Submit(select), STATUS_SUCCESS);
    USBD_PIPE_HANDLE status = nullptr;
    for (ULONG i = 0; i < select->UrbSelectInterface.Interface.NumberOfPipes; ++i)
        if (select->UrbSelectInterface.Interface.Pipes[i].EndpointAddress == camera::InterruptEndpoint)
            status = select->UrbSelectInterface.Interface.Pipes[i].PipeHandle;
    ASSERT_NE(status, nullptr);
    ULONG before = Frame();
    for (int i = 0; i < 100; ++i) {  // bInterval 4: a poll every 8 microframes, one frame
        UCHAR report[64];
        UrbBlock read = BulkUrb(status, report, sizeof report, USBD_TRANSFER_DIRECTION_IN);
        ASSERT_EQ(Submit(read), STATUS_SUCCESS);
        ASSERT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);  // short: ends at the first poll
    }
    EXPECT_GE(Frame() - before, 99u);
}

// The clock is held at frame 1000 while each request is looked at, so the window is judged exactly.
TEST_P(Schedule, ExplicitStartFrameWindowAndLatePackets) {
    struct Case {
        int ahead;  // start frame - current frame
        USBD_STATUS usbd;
        ULONG late;  // packets of microframes that had passed
    };
    const Case cases[] = {
        {1024, USBD_STATUS_BAD_START_FRAME, 0}, {-1024, USBD_STATUS_BAD_START_FRAME, 0},
        {1023, USBD_STATUS_SUCCESS, 0},          {5, USBD_STATUS_SUCCESS, 0},
        {0, USBD_STATUS_SUCCESS, 0},             {-5, USBD_STATUS_SUCCESS, 40},
        {-1023, USBD_STATUS_ISOCH_REQUEST_FAILED, 64},
    };
    std::vector<UCHAR> data(64 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        ULONG start = ULONG(1100 + c.ahead);
        UrbBlock urb = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 64, 1024, USBD_TRANSFER_DIRECTION_IN, start);
        Wait(*StartAt(1100, urb));
        const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        ASSERT_EQ(iso.Hdr.Status, c.usbd);
        if (c.usbd == USBD_STATUS_BAD_START_FRAME) continue;
        EXPECT_EQ(iso.StartFrame, start);
        EXPECT_EQ(iso.ErrorCount, c.late);
        for (ULONG i = 0; i < 64; ++i) {
            EXPECT_EQ(iso.IsoPacket[i].Status, i < c.late ? USBD_STATUS_ISO_NOT_ACCESSED_LATE : USBD_STATUS_SUCCESS) << i;
            EXPECT_EQ(iso.IsoPacket[i].Length, i < c.late ? 0u : 1024u) << i;
        }
        EXPECT_EQ(iso.TransferBufferLength, (64 - c.late) * 1024);
    }
}

TEST_P(Schedule, AsapStartsAtTheNextFrameOnceThePipesScheduleHasPassed) {
    std::vector<UCHAR> data(8 * 1024);
    UrbBlock first = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 8, 1024, USBD_TRANSFER_DIRECTION_IN);
    ASSERT_EQ(Wait(*StartAt(100, first)), STATUS_SUCCESS);
    EXPECT_EQ(first->UrbIsochronousTransfer.StartFrame, 101u);

    // The pipe's schedule ended at frame 102, long past at frame 300.
    UrbBlock later = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 8, 1024, USBD_TRANSFER_DIRECTION_IN);
    ASSERT_EQ(Wait(*StartAt(300, later)), STATUS_SUCCESS);
    EXPECT_EQ(later->UrbIsochronousTransfer.StartFrame, 301u);
    EXPECT_EQ(later->UrbIsochronousTransfer.ErrorCount, 0u);
}

// A stream of eight URBs resubmitted from their completions, as the driver's isochronous engine runs: on the
// unpaced bus the clock waits for the resubmissions, so no packet is ever late or lost.
TEST_P(Schedule, UnpacedIsochronousStreamLosesNoPacket) {
    constexpr ULONG kUrbs = 8, kPackets = 8, kRounds = 40;
    std::vector<std::vector<UCHAR>> buffers(kUrbs, std::vector<UCHAR>(kPackets * 1024));
    std::vector<UrbBlock> urbs;
    for (auto& buffer : buffers)
        urbs.push_back(IsoUrb(Pipe(camera::IsoInEndpoint), buffer.data(), kPackets, 1024, USBD_TRANSFER_DIRECTION_IN));
    Stream stream(pdo, std::move(urbs));
    std::mutex lock;
    std::vector<ULONG> sequences, starts;
    std::atomic<ULONG> bad{0};
    stream.onComplete = [&](const URB& urb) {
        const _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
        auto* bytes = static_cast<const UCHAR*>(iso.TransferBuffer);
        std::lock_guard guard(lock);
        starts.push_back(iso.StartFrame);
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            if (iso.IsoPacket[i].Status != USBD_STATUS_SUCCESS || iso.IsoPacket[i].Length != 1024) ++bad;
            const UCHAR* p = bytes + iso.IsoPacket[i].Offset;
            sequences.push_back(p[0] | p[1] << 8 | p[2] << 16 | ULONG(p[3]) << 24);
        }
    };
    stream.Start();
    while (stream.completions < kUrbs * kRounds) std::this_thread::yield();
    stream.Stop();
    EXPECT_EQ(stream.failures, 0u);
    EXPECT_EQ(bad, 0u);
    std::sort(sequences.begin(), sequences.end());
    for (size_t i = 0; i < sequences.size(); ++i) ASSERT_EQ(sequences[i], i) << "packet lost or repeated";
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); ++i) ASSERT_EQ(starts[i], starts[i - 1] + 1) << "frames skipped";
}

// Paced, time is what these measure: one second of traffic at the rates of a high-speed link.
// A rate against real time says nothing of the bus under ThreadSanitizer's slowdown on a shared machine;
// the sanitizer still sees the same code paced by the tests that do not measure.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresRates = false;
#else
constexpr bool kMeasuresRates = true;
#endif

class Pacing : public BusTest, public testing::WithParamInterface<usb::Completion> {
protected:
    void SetUp() override {
        BusTest::SetUp();
        usb::BusOptions options;
        options.completion = GetParam();
        options.paced = true;
        Plug(options);
        ASSERT_EQ(Configure(1024), STATUS_SUCCESS);
    }

    // Runs a stream for a second; the seconds it took until everything came back.
    double Run(Stream& stream) {
        auto start = Clock::now();
        stream.Start();
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
        stream.Stop();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

INSTANTIATE_TEST_SUITE_P(Completion, Pacing,
                         testing::Values(usb::Completion::Inline, usb::Completion::Threaded, usb::Completion::Pending),
                         CompletionName);

TEST_P(Pacing, BulkStreamMovesThirteenPacketsAMicroframe) {
    if (!kMeasuresRates) GTEST_SKIP() << "rates are measured without ThreadSanitizer";
    // Twenty-four URBs of 256 KiB: 120 ms queued, room for a slow resubmission on a loaded machine under a
    // sanitizer.
    std::vector<std::vector<UCHAR>> buffers(24, std::vector<UCHAR>(256 * 1024));
    std::vector<UrbBlock> urbs;
    for (auto& buffer : buffers)
        urbs.push_back(BulkUrb(Pipe(camera::CommandEndpoint), buffer.data(), ULONG(buffer.size()),
                               USBD_TRANSFER_DIRECTION_OUT));
    Stream stream(pdo, std::move(urbs));
    double seconds = Run(stream);
    double rate = double(stream.bytes) / seconds;
    EXPECT_EQ(stream.failures, 0u);
    EXPECT_GE(rate, 0.97 * 53.248e6);
    EXPECT_LE(rate, 1.01 * 53.248e6);
}

TEST_P(Pacing, IsochronousPipeMoves8000PacketsASecond) {
    if (!kMeasuresRates) GTEST_SKIP() << "rates are measured without ThreadSanitizer";
    // Thirty-two URBs of four frames each: 128 ms queued, room for a slow resubmission on a loaded machine
    // under a sanitizer, and bytes counted every 4 ms.
    std::vector<std::vector<UCHAR>> buffers(32, std::vector<UCHAR>(32 * 1024));
    std::vector<UrbBlock> urbs;
    for (auto& buffer : buffers)
        urbs.push_back(IsoUrb(Pipe(camera::IsoInEndpoint), buffer.data(), 32, 1024, USBD_TRANSFER_DIRECTION_IN));
    Stream stream(pdo, std::move(urbs));
    double seconds = Run(stream);
    double packets = double(stream.bytes) / 1024 / seconds;
    EXPECT_EQ(stream.failures, 0u);
    EXPECT_NEAR(packets, 8000, 80);
}

// Reads queued before the start command meet NAKs until the sensor has data; what the command changed on
// the device happened at its place on the wire, so the reads go on from there, not from whenever the bus
// came round to serve it, and a sensor near the link's rate loses nothing.
TEST_P(Pacing, ReadsQueuedBeforeTheFrameLoseNothingOfAFastSensor) {
    constexpr ULONG kFrame = 256 * 1024, kRead = 64 * 1024;
    usb::WithCamera(pdo, [](camera::Camera& c) {
        c.model.frameWidth = kFrame;
        c.model.frameHeight = 1;
        c.model.sensorRate = 50585600;  // 0.95 of the bulk rate
        c.model.sensorFifoBytes = 2048;
    });
    UCHAR arm[camera::TriggerPacketSize] = {camera::TriggerArm}, go[camera::TriggerPacketSize] = {camera::TriggerStart};
    UrbBlock armUrb = BulkUrb(Pipe(camera::CommandEndpoint), arm, sizeof arm, USBD_TRANSFER_DIRECTION_OUT);
    UrbBlock goUrb = BulkUrb(Pipe(camera::CommandEndpoint), go, sizeof go, USBD_TRANSFER_DIRECTION_OUT);
    ASSERT_EQ(Submit(armUrb), STATUS_SUCCESS);
    std::vector<UCHAR> image(kFrame);
    std::vector<UrbBlock> reads;
    std::vector<std::unique_ptr<Async>> pending;
    for (ULONG at = 0; at < kFrame; at += kRead) {
        reads.push_back(BulkUrb(Pipe(camera::ImageEndpoint), image.data() + at, kRead, USBD_TRANSFER_DIRECTION_IN));
        pending.push_back(Start(reads.back()));
    }
    ASSERT_EQ(Submit(goUrb), STATUS_SUCCESS);
    for (size_t i = 0; i < pending.size(); ++i) {
        ASSERT_EQ(Wait(*pending[i]), STATUS_SUCCESS);
        EXPECT_EQ(reads[i]->UrbBulkOrInterruptTransfer.TransferBufferLength, kRead);
    }
    usb::WithCamera(pdo, [](camera::Camera& c) { EXPECT_EQ(c.fifoLostBytes, 0u); });
    EXPECT_EQ(image[kFrame - 1], camera::PatternByte(1, kFrame - 1));
}

// A cancel or abort reaches an isochronous transfer while its frames pass: the packets that passed keep
// what they moved, the others were never accessed.
TEST_P(Pacing, CancelAndAbortReachARunningIsochronousTransfer) {
    std::vector<UCHAR> data(1024 * 1024);
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "cancel");
        UrbBlock urb = IsoUrb(Pipe(camera::IsoInEndpoint), data.data(), 1024, 1024, USBD_TRANSFER_DIRECTION_IN);
        auto a = Start(urb);  // 128 ms of frames
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(CancelOrAbort(*a, camera::IsoInEndpoint, abort), STATUS_CANCELLED);
        const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        EXPECT_EQ(iso.Hdr.Status, USBD_STATUS_CANCELED);
        ULONG passed = 0;
        while (passed < 1024 && iso.IsoPacket[passed].Status == USBD_STATUS_SUCCESS) ++passed;
        EXPECT_GT(passed, 0u);
        EXPECT_LT(passed, 1024u);
        for (ULONG i = passed; i < 1024; ++i) {
            ASSERT_EQ(iso.IsoPacket[i].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) << i;
            ASSERT_EQ(iso.IsoPacket[i].Length, 0u) << i;
        }
        EXPECT_EQ(iso.TransferBufferLength, passed * 1024);
        EXPECT_EQ(iso.ErrorCount, 1024 - passed);
    }
}

}  // namespace
