// Completion on the bus: forced pending, two completion threads that may complete one pipe's requests at
// the same time but start them in order, shuffled and delayed completions, racing cancels, holds, and the
// bounded history.
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/bus_test.h"

namespace {

// Test fixture whose Plug also configures the device, so each test starts with usable pipes. Its
// Write helper fills the command pipe with bytes that the loopback reads in these tests then take.
class CompletionTest : public BusTest {
protected:
    // ASSERT_EQ inside a void helper only returns from this helper, so a failed Configure is
    // recorded but the calling test keeps running.
    void Plug(const usb::BusOptions& options) {
        BusTest::Plug(options);
        ASSERT_EQ(Configure(), STATUS_SUCCESS);
    }

    // Builds length copies of value and submits them synchronously as one bulk OUT on the command
    // endpoint. It returns Submit's status, so a write of 128 feeds two later 64-byte loopback
    // reads.
    NTSTATUS Write(ULONG length, UCHAR value) {
        std::vector<UCHAR> bytes(length, value);
        UrbBlock urb = BulkUrb(Pipe(camera::CommandEndpoint), bytes.data(), length, USBD_TRANSFER_DIRECTION_OUT);
        return Submit(urb);
    }

    // Only the completion mode is set; every other bus option keeps its default.
    static usb::BusOptions Options(usb::Completion completion) {
        usb::BusOptions options;
        options.completion = completion;
        return options;
    }
};

// Even a frame-number request, which needs no data, must return STATUS_PENDING and later complete
// at DISPATCH_LEVEL under forced pending.
TEST_F(CompletionTest, ForcedPendingPendsEvenWhatCouldCompleteAtOnce) {
    Plug(Options(usb::Completion::Pending));
    UrbBlock frame = FrameNumberUrb();
    auto a = Start(frame);
    EXPECT_EQ(a->returned, STATUS_PENDING);
    EXPECT_EQ(Wait(*a), STATUS_SUCCESS);
    EXPECT_EQ(a->irql, DISPATCH_LEVEL);
    EXPECT_EQ(frame->UrbHeader.Status, USBD_STATUS_SUCCESS);
}

// Two reads of one pipe finish together; the first one's completion routine waits (up to 2 s) for the
// second one's to start. A bus that completes one request at a time keeps the second waiting.
struct Meeting {
    // Each completion routine takes the next value on entry, so the count is both the entry order
    // and how many routines have begun.
    std::atomic<int> started{0};
    std::atomic<bool> overlapped{false};
    // Stays -1 until the attendee's routine runs, then holds its entry rank, 0 or 1.
    int turn[2] = {-1, -1};
    KEVENT done[2];
};

struct Attendee {
    Meeting* meeting;
    int index;
};

// Records the entry rank. Attendee 0 then spins until attendee 1 has entered or 2 s have passed,
// so overlapped is true only if both routines ran at once. Returning
// STATUS_MORE_PROCESSING_REQUIRED after IoFreeIrp stops the I/O manager from touching the freed
// IRP.
NTSTATUS Meet(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* a = static_cast<Attendee*>(context);
    Meeting& m = *a->meeting;
    // Post-increment gives the first routine to enter 0 and the second 1.
    m.turn[a->index] = m.started++;
    if (a->index == 0) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (m.started < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        m.overlapped = m.started == 2;
    }
    IoFreeIrp(irp);
    KeSetEvent(&m.done[a->index], IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CompletionTest, CompletionsOfOnePipeRunAtTheSameTimeAndStartInOrder) {
    // Each mode gets a fresh PDO, deleted at the end of the iteration so the next Plug starts
    // clean.
    for (usb::Completion mode : {usb::Completion::Threaded, usb::Completion::Pending}) {
        SCOPED_TRACE(int(mode));
        Plug(Options(mode));
        Meeting m;
        Attendee attendees[2] = {{&m, 0}, {&m, 1}};
        UCHAR data[2][64];
        std::vector<UrbBlock> urbs;
        for (int i = 0; i < 2; ++i) {
            KeInitializeEvent(&m.done[i], NotificationEvent, FALSE);
            urbs.push_back(BulkUrb(Pipe(camera::LoopbackEndpoint), data[i], 64, USBD_TRANSFER_DIRECTION_IN));
            PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            next->Parameters.Others.Argument1 = urbs.back().get();
            // The three TRUEs run Meet on success, error and cancel alike, so every ending signals
            // its event.
            IoSetCompletionRoutine(irp, Meet, &attendees[i], TRUE, TRUE, TRUE);
            EXPECT_EQ(IofCallDriver(pdo, irp), STATUS_PENDING);  // nothing to read yet
        }
        // Both reads must sit queued on the pipe before data arrives, or the first could complete
        // alone.
        usb::Settle(pdo);
        // 128 bytes is exactly two 64-byte reads, so both become completable by the same write.
        ASSERT_EQ(Write(128, 0x42), STATUS_SUCCESS);  // both can finish now
        for (KEVENT& done : m.done) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_TRUE(m.overlapped);
        EXPECT_EQ(m.turn[0], 0);
        EXPECT_EQ(m.turn[1], 1);
        usb::DeletePdo(pdo);
        pdo = nullptr;
    }
}

// Requests on three pipes with random delays and shuffle: each pipe's requests complete in the order they
// were submitted, the pipes among themselves not. Each routine notes when it was entered, first thing.
struct Ticket {
    std::atomic<int>* entries;
    int pipe;
    int index;
    // Starts at -1 and becomes the global entry rank, 0 to 59 for 20 rounds of three pipes.
    int entered;
};

NTSTATUS Note(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<Ticket*>(context);
    t->entered = (*t->entries)++;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CompletionTest, ShuffledAndDelayedCompletionsKeepEachPipesOrder) {
    usb::BusOptions options = Options(usb::Completion::Threaded);
    options.faults.maxDelayMicroseconds = 300;
    options.faults.shuffle = true;
    Plug(options);
    constexpr int kEach = 20;
    // 64 × 20 = 1280 bytes, one full 64-byte packet for each of the 20 loopback reads.
    ASSERT_EQ(Write(64 * kEach, 0x11), STATUS_SUCCESS);  // what the reads take
    std::atomic<int> entries{0};
    std::vector<Ticket> tickets;
    std::vector<UrbBlock> urbs;
    // Even slots back the loopback reads and odd slots the command writes; frame-number requests
    // need no buffer.
    std::vector<std::vector<UCHAR>> buffers(2 * kEach, std::vector<UCHAR>(64, 0x22));
    // Submission interleaves loopback i, command i and frame i, so tickets[k] is the k-th request
    // submitted.
    for (int i = 0; i < kEach; ++i) {
        urbs.push_back(BulkUrb(Pipe(camera::LoopbackEndpoint), buffers[2 * i].data(), 64, USBD_TRANSFER_DIRECTION_IN));
        tickets.push_back({&entries, 0, i, -1});
        urbs.push_back(BulkUrb(Pipe(camera::CommandEndpoint), buffers[2 * i + 1].data(), 64, USBD_TRANSFER_DIRECTION_OUT));
        tickets.push_back({&entries, 1, i, -1});
        urbs.push_back(FrameNumberUrb());
        tickets.push_back({&entries, 2, i, -1});
    }
    for (size_t k = 0; k < tickets.size(); ++k) {
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urbs[k].get();
        IoSetCompletionRoutine(irp, Note, &tickets[k], TRUE, TRUE, TRUE);
        // The returned status is ignored; each completion is observed only through Note.
        IofCallDriver(pdo, irp);
    }
    usb::Settle(pdo);
    ASSERT_EQ(entries, int(tickets.size()));
    std::vector<const Ticket*> order(tickets.size());
    // Inverts the entry ranks so order[k] is the ticket entered k-th. This relies on the ranks
    // being a permutation, which the count check above supports.
    for (const Ticket& t : tickets) order[size_t(t.entered)] = &t;
    int next[3] = {0, 0, 0};
    bool shuffled = false;
    for (size_t k = 0; k < order.size(); ++k) {
        // Per pipe, indices must appear as 0, 1, 2, …; e.g. after pipe 0's index 3 has entered,
        // next[0] is 4.
        EXPECT_EQ(order[k]->index, next[order[k]->pipe]++) << "pipe " << order[k]->pipe << " at " << k;
        // Any position where the entered ticket differs from the submitted one proves the shuffle
        // reordered across pipes.
        shuffled |= order[k] != &tickets[k];
    }
    EXPECT_TRUE(shuffled);
}

// Counts rounds where the read was already complete when IoCancelIrp returned. Over 60 rounds both
// outcomes must occur: some complete inside the call and some after it.
TEST_F(CompletionTest, RacingCancelsCompleteInsideIoCancelIrpOrAfterIt) {
    usb::BusOptions options = Options(usb::Completion::Inline);
    options.faults.racingCancels = true;
    Plug(options);
    int atReturn = 0;
    constexpr int kRounds = 60;
    for (int i = 0; i < kRounds; ++i) {
        UCHAR byte;
        UrbBlock read = BulkUrb(Pipe(camera::LoopbackEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_IN);
        auto a = Start(read);
        // Lets the read reach the pipe's queue before it is cancelled.
        usb::Settle(pdo);
        IoCancelIrp(a->irp);
        // Completed's bool adds 1 when completion happened inside IoCancelIrp.
        atReturn += Completed(*a);
        EXPECT_EQ(Wait(*a), STATUS_CANCELLED);
    }
    EXPECT_GT(atReturn, 0);
    EXPECT_LT(atReturn, kRounds);
}

// A held transfer is checked and queued but not served; later ones of its pipe wait behind it.
TEST_F(CompletionTest, HeldTransferWaitsUntilReleased) {
    for (usb::Completion mode : {usb::Completion::Inline, usb::Completion::Threaded, usb::Completion::Pending}) {
        SCOPED_TRACE(int(mode));
        Plug(Options(mode));
        // The hold catches the next bulk transfer on the loopback endpoint; the returned id names
        // it for WaitHeld and Release.
        int hold = usb::Hold(pdo, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, camera::LoopbackEndpoint);
        // Data is present, so only the hold keeps the first read from completing.
        ASSERT_EQ(Write(64, 0x5A), STATUS_SUCCESS);
        std::vector<UCHAR> first(64, 0xEE), second(64, 0xEE);
        UrbBlock a = BulkUrb(Pipe(camera::LoopbackEndpoint), first.data(), 64, USBD_TRANSFER_DIRECTION_IN);
        UrbBlock b = BulkUrb(Pipe(camera::LoopbackEndpoint), second.data(), 64, USBD_TRANSFER_DIRECTION_IN);
        auto held = Start(a);
        // Waiting until the first read is held ensures the second is queued behind it rather than
        // ahead.
        ASSERT_TRUE(usb::WaitHeld(pdo, hold));
        auto behind = Start(b);
        usb::Settle(pdo);
        EXPECT_EQ(held->returned, STATUS_PENDING);
        EXPECT_FALSE(Completed(*held));
        EXPECT_FALSE(Completed(*behind));
        EXPECT_EQ(first[0], 0xEE);
        // The length is still the requested 64, showing no result has been written back.
        EXPECT_EQ(a->UrbBulkOrInterruptTransfer.TransferBufferLength, 64u);  // nothing written back yet
        usb::Release(pdo, hold);
        EXPECT_EQ(Wait(*held), STATUS_SUCCESS);
        EXPECT_EQ(first, std::vector<UCHAR>(64, 0x5A));
        usb::Settle(pdo);
        // All 64 bytes went to the held read, so the read behind has nothing to take.
        EXPECT_FALSE(Completed(*behind));  // the loopback is empty again
        // Cancelling ends the waiting read before its PDO is deleted.
        IoCancelIrp(behind->irp);
        EXPECT_EQ(Wait(*behind), STATUS_CANCELLED);
        usb::DeletePdo(pdo);
        pdo = nullptr;
    }
}

TEST_F(CompletionTest, HeldRequestIsCancelledAbortedAndFailedAsAQueuedOne) {
    enum class End { Cancel, Abort, Unplug };
    struct Case {
        const char* name;
        End end;
        USHORT function;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    const Case cases[] = {
        {"cancel a transfer", End::Cancel, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, STATUS_CANCELLED,
         USBD_STATUS_CANCELED},
        {"abort a transfer", End::Abort, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, STATUS_CANCELLED,
         USBD_STATUS_CANCELED},
        {"unplug under a transfer", End::Unplug, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, STATUS_NO_SUCH_DEVICE,
         USBD_STATUS_DEVICE_GONE},
        {"cancel a frame number", End::Cancel, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, STATUS_CANCELLED,
         USBD_STATUS_CANCELED},
        {"unplug under a frame number", End::Unplug, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, STATUS_NO_SUCH_DEVICE,
         USBD_STATUS_DEVICE_GONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(Options(usb::Completion::Inline));
        // Data is present, so the request waits only because of the hold.
        ASSERT_EQ(Write(64, 0x5A), STATUS_SUCCESS);  // a transfer would be served at once
        UCHAR data[64];
        UrbBlock urb = c.function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER
                           ? FrameNumberUrb()
                           : BulkUrb(Pipe(camera::LoopbackEndpoint), data, 64, USBD_TRANSFER_DIRECTION_IN);
        int hold = usb::Hold(pdo, c.function, usb::kAnyEndpoint);
        auto a = Start(urb);
        ASSERT_TRUE(usb::WaitHeld(pdo, hold));
        if (c.end == End::Cancel) {
            // IoCancelIrp returns TRUE only when the IRP has a cancel routine, so the held request
            // must be cancelable like a queued one.
            EXPECT_TRUE(IoCancelIrp(a->irp));
        } else if (c.end == End::Abort) {
            UrbBlock abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, Pipe(camera::LoopbackEndpoint));
            EXPECT_EQ(Submit(abort), STATUS_SUCCESS);
        } else {
            usb::Unplug(pdo);
        }
        EXPECT_EQ(Wait(*a), c.status);
        EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
        // The request has already ended, so the hold has nothing to release.
        usb::Release(pdo, hold);  // finds nothing left to release
        usb::DeletePdo(pdo);
        pdo = nullptr;
    }
}

TEST_F(CompletionTest, HistoryKeepsTheMostRecentRequests) {
    Plug(Options(usb::Completion::Inline));
    constexpr size_t kLimit = 65536;
    // 65546 submissions are 10 beyond the limit, so the 10 oldest entries must drop out.
    for (size_t i = 0; i < kLimit + 10; ++i) {
        UrbBlock frame = FrameNumberUrb();
        ASSERT_EQ(Submit(frame), STATUS_SUCCESS);
    }
    std::vector<usb::SubmittedUrb> history = usb::History(pdo);
    // The history holds exactly the limit, neither growing past it nor emptying when it overflows.
    ASSERT_EQ(history.size(), kLimit);
    for (const usb::SubmittedUrb& h : history) ASSERT_EQ(h.function, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
    EXPECT_EQ(history.back().usbdStatus, USBD_STATUS_SUCCESS);
}

}  // namespace
