// What the rooms of the bus share: the PDO record with its clock, pipes and queues, the request record, and
// the routines each room offers the others. Platform-internal; the threading rules are in completion.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/usb/bus.h"

namespace usb::detail {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kMicroframe{125};
constexpr uint64_t kBulkPacketsPerMicroframe = 13;  // of 512 bytes, shared by every bulk pipe of the bus
constexpr size_t kHistoryLimit = 1u << 16;          // History keeps the most recent entries
constexpr uint32_t kIsoStartFrameRange = 1024;      // an explicit start frame lies less than this from now
constexpr uint64_t kFirstMicroframe = 8;            // the clock starts at frame 1

// The bus's microframe clock. It follows real time from an anchor; the unpaced bus stops it while it has
// work and moves it by the wire time of what it serves, so it runs ahead of real time as fast as the work
// allows, and lets it follow real time again once idle. A test may hold it still.
struct BusClock {
    uint64_t anchorMicroframe = kFirstMicroframe;
    SteadyClock::time_point anchorTime = SteadyClock::now();
    bool following = true;
    bool held = false;

    uint64_t Now() const {
        if (!following || held) return anchorMicroframe;
        return anchorMicroframe + uint64_t((SteadyClock::now() - anchorTime) / kMicroframe);
    }
    void Set(uint64_t microframe) {
        anchorMicroframe = microframe;
        anchorTime = SteadyClock::now();
    }
    void Follow(bool follow) {
        if (follow == following) return;
        Set(Now());
        following = follow;
    }
    void AdvanceTo(uint64_t microframe) {
        uint64_t now = Now();
        if (microframe > now && !held) anchorMicroframe += microframe - now;
    }
    // When the clock reaches microframe, in real time (only meaningful while it follows).
    SteadyClock::time_point TimeOf(uint64_t microframe) const {
        return anchorTime + (microframe > anchorMicroframe ? microframe - anchorMicroframe : 0) * kMicroframe;
    }
};

enum class Kind : uint8_t { Immediate, Control, Bulk, Interrupt, Iso };

constexpr unsigned Bit(Kind kind) { return 1u << unsigned(kind); }
constexpr unsigned kWireKinds = Bit(Kind::Control) | Bit(Kind::Bulk) | Bit(Kind::Interrupt);

// Per pipe: requests handed to completion, and the last whose completion routine has been entered.
struct CompletionOrder {
    uint64_t handed = 0;  // under Pdo::lock
    std::atomic<uint64_t> started{0};
};

struct Request {
    PIRP irp = nullptr;
    UCHAR major = 0;          // IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_PNP or IRP_MJ_POWER
    ULONG code = 0;           // IOCTL_INTERNAL_USB_*
    PVOID argument = nullptr;
    PURB urb = nullptr;
    uint64_t id = 0;
    uint64_t history = 0;     // sequence number of its History entry; 0: none
    Kind kind = Kind::Immediate;
    uintptr_t pipe = 0;       // the pipe it keeps its order on: 0 is the default pipe and requests of no pipe
    camera::Setup setup{};    // Control
    UCHAR* data = nullptr;    // Control, Bulk, Interrupt, Iso: the system address of the buffer
    ULONG length = 0;
    ULONG moved = 0;          // bytes moved so far (a queued bulk transfer: whole packets)
    ULONG* transferLength = nullptr;  // the URB's TransferBufferLength, once its header length is checked
    // Iso: packet i goes in microframe start + i * step; packets before `earliest` were late on arrival.
    uint64_t start = 0;
    uint64_t earliest = 0;
    ULONG step = 1;
    ULONG packetsDone = 0;
    ULONG errors = 0;
    // The outcome, written into the URB and the IRP when the request is completed.
    bool finished = false;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // Cancel, hold and completion.
    bool cancelable = false;   // our cancel routine is set
    bool cancelOwned = false;  // the cancel routine took it
    bool held = false;         // caught by a hold: not served until released
    SteadyClock::time_point due{};  // not completed before (injected delays)
    std::chrono::microseconds extraDelay{0};  // a racing cancel's own delay
    CompletionOrder* order = nullptr;  // its pipe's, once handed to completion
    uint64_t ticket = 0;               // its place there
    bool endsOthers = false;           // it ended queued requests (abort, closed pipes, removal) ...
    std::vector<std::pair<CompletionOrder*, uint64_t>> after;  // ... whose completions start before its own
    // The completion routine in our stack location, while ours stands in for it.
    PIO_COMPLETION_ROUTINE routine = nullptr;
    PVOID routineContext = nullptr;
};

using RequestPtr = std::unique_ptr<Request>;
using Batch = std::vector<RequestPtr>;

struct Pipe {
    UCHAR endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USHORT maxPacketSize = 64;  // wMaxPacketSize as the descriptor gave it
    UCHAR interval = 0;
    UCHAR interfaceNumber = 0;
    bool halted = false;
    bool blocked = false;  // the first transfer met a NAK: waits for a change on the device
    uint64_t readySlot = 0;  // or met a NAK of a device that has data from this bulk slot on
    std::deque<RequestPtr> queue;  // accepted and not finished, in order; the first is the one being served
    bool scheduled = false;        // isochronous: nextMicroframe continues the pipe's schedule
    uint64_t nextMicroframe = 0;
    uint64_t nextPoll = 0;  // interrupt: the microframe of the next poll
};

struct UrbFault {
    USHORT function;
    unsigned remaining;
    USBD_STATUS usbdStatus;
    NTSTATUS irpStatus;
};

struct HoldRule {
    int id;
    USHORT function;
    UCHAR endpoint;
    uint64_t caught = 0;  // id of the request it holds
};

struct Pdo {
    PDEVICE_OBJECT device = nullptr;
    std::u16string name;
    ULONG port = 0;
    BusOptions options;

    std::mutex lock;                   // guards everything below
    std::condition_variable changed;   // a request moved on: Settle, holds and cancel marks wait on it
    std::condition_variable work;      // the scheduler's wake-up
    std::condition_variable toComplete;  // the completion threads' wake-up
    std::unique_ptr<camera::Camera> camera;
    bool present = true;
    bool portEnabled = true;
    bool started = false;
    BusClock clock;
    uint64_t bulkNext = 0;  // the next free bulk packet slot: microframe * 13 + packet
    uint64_t dataMicroframes = 0;     // microframes in which some data packet moved
    uint64_t lastDataMicroframe = 0;  // the last of them
    uint64_t nextId = 1;
    uintptr_t nextHandle = 0x10;
    uintptr_t configuration = 0;  // 0: unconfigured
    std::vector<UCHAR> configurationSet;
    Pipe defaultPipe;
    std::map<uintptr_t, Pipe> pipes;
    std::deque<RequestPtr> incoming;  // threaded: arrived and not yet looked at
    std::deque<RequestPtr> held;      // requests of no pipe caught by a hold
    std::deque<RequestPtr> ready;     // finished, waiting for a completion thread
    std::unordered_map<PIRP, Request*> cancelable;
    int completing = 0;
    std::unordered_map<uintptr_t, CompletionOrder> completionOrder;
    std::deque<SubmittedUrb> history;
    uint64_t historyBase = 1;  // sequence number of history.front()
    SubmittedUrb dropped;      // where the entries of requests older than the history go
    std::vector<UrbFault> urbFaults;
    std::map<UCHAR, NTSTATUS> pnpFaults;
    std::vector<HoldRule> holds;
    int nextHold = 1;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    uint64_t seed = 0;
    std::mt19937_64 random;
    bool stopping = false;
    bool kicked = false;  // the scheduler has something new to look at

    std::thread scheduler;
    std::vector<std::thread> completers;
};

using PdoPtr = std::shared_ptr<Pdo>;

PdoPtr Find(PDEVICE_OBJECT device);

// ---- urb_check.cpp: looking at a request when it arrives. Caller holds pdo.lock.

// Carries out a request: answers plug and play and power; of internal control requests, finishes what needs no wire time (into done), catches it in a
// hold, or queues a checked transfer on its pipe. Victims of an abort or of a closed pipe go into done
// before the request itself.
void Arrive(Pdo& pdo, RequestPtr r, Batch& done);
// A request caught by a hold before it was looked at, released: carried out now.
void ArriveReleased(Pdo& pdo, RequestPtr r, Batch& done);
SubmittedUrb& HistoryOf(Pdo& pdo, const Request& r);
// The pipe of a handle (0: the default pipe); none when unknown or closed.
Pipe* PipeOf(Pdo& pdo, uintptr_t handle);
// Records the arrival of a request in History; its sequence number.
uint64_t Record(Pdo& pdo, ULONG code);
// Closes every pipe (what waits on them completes CANCELED) and forgets the configuration.
void Deconfigure(Pdo& pdo, Batch& done);

// ---- schedule.cpp: the clock and the wire. Caller holds pdo.lock.

// Microframes between two services of a periodic endpoint (bInterval is an exponent at high speed).
ULONG Period(const Pipe& pipe);
// Bytes an interrupt or isochronous endpoint moves per service: 1 to 3 packets (wMaxPacketSize bits 11-12).
ULONG ServiceBytes(const Pipe& pipe);
// The URB status of the device's answer.
USBD_STATUS ReplyStatus(camera::Reply reply);
// Sets the outcome: URB and IRP status (the IRP's paired with usbd unless given) and History.
void Finish(Pdo& pdo, Request& r, USBD_STATUS usbd);
void Finish(Pdo& pdo, Request& r, USBD_STATUS usbd, NTSTATUS irpStatus);
// TransferBufferLength as the outcome reports it: a failure moves nothing, a cancel keeps what moved.
ULONG ReportedLength(const Request& r);
// Ends a queued transfer early (cancel, abort, closed pipe, unplug): bulk keeps the whole packets moved
// when cancelled, isochronous packets not yet passed report not accessed.
void EndEarly(Pdo& pdo, Request& r, USBD_STATUS usbd);
// Every request queued on the pipe ends with usbd, in order, into done.
void FailPipe(Pdo& pdo, Pipe& pipe, USBD_STATUS usbd, Batch& done);
// Every queued and held request ends with usbd.
void FailAll(Pdo& pdo, USBD_STATUS usbd, Batch& done);
// After transfers left an isochronous pipe early: the schedule continues after the last one still queued
// (none: the next one starts at the next frame), the frames of the others given back.
void Rewind(Pipe& pipe);
// Places a checked isochronous transfer on the pipe's schedule; BAD_START_FRAME outside the window.
USBD_STATUS ScheduleIso(Pdo& pdo, Pipe& pipe, Request& r);
// Queues a checked transfer behind the others of its pipe.
void Enqueue(Pdo& pdo, RequestPtr r);
// Serves at once what can be served now, of the kinds given (a mask of 1 << Kind): finished requests go
// to done in the order they finished. Unpaced: wire time is added to the clock arithmetically.
void Pump(Pdo& pdo, Batch& done, unsigned kinds);
// The kinds a thread other than the scheduler serves at once in this mode.
unsigned HereKinds(const Pdo& pdo);
// Whether the bus has work it can do now or is completing: the unpaced clock stands while it has.
bool Busy(const Pdo& pdo);
// The unpaced clock follows real time only while the bus is idle.
void UpdateClock(Pdo& pdo);
// The frame number (1 ms) the bus reports.
ULONG CurrentFrame(const Pdo& pdo);
// Starts the PDO's scheduler thread (the host controller).
void StartScheduler(Pdo& pdo);
// Wakes the scheduler: new work, or a change on the device.
void Kick(Pdo& pdo);
// Offers every pipe to the device again (its state may have changed).
void Unblock(Pdo& pdo);
// A held transfer of the pipe is let go.
void ReleaseHeld(Pdo& pdo, Pipe& pipe, Request& r);

// ---- completion.cpp: pending, handing off and completing, cancel, holds and faults.

// Ends a dispatch of ours. own is in done (finished) or waits in the bus: it is marked pending (with our
// cancel routine while it waits) unless it completes here. Completes in this thread what may complete here
// and hands the rest to the completion threads. Caller holds pdo.lock through guard, which this releases.
// Returns what IofCallDriver returns.
NTSTATUS Admit(Pdo& pdo, Request* own, Batch done, std::unique_lock<std::mutex>& guard);
// Threaded mode: marks own pending with our cancel routine and leaves it to the scheduler. Releases guard.
NTSTATUS PendForScheduler(Pdo& pdo, RequestPtr own, std::unique_lock<std::mutex>& guard);
// Hands finished requests to completion: this thread completes them itself when here is set and nothing
// of their pipe waits for a completion thread, the completion threads otherwise. Caller holds pdo.lock
// through guard; it is released and taken again around completions in this thread.
void Deliver(Pdo& pdo, Batch done, std::unique_lock<std::mutex>& guard, bool here);
// After a change of the device or a queue (a knob, a release, a cancel): serves what may now be served,
// wakes the scheduler and completes or hands over what finished (done first). Caller holds pdo.lock.
void AfterChange(Pdo& pdo, Batch done, std::unique_lock<std::mutex>& guard);
// Whether this thread may complete the PDO's requests itself.
bool MayCompleteHere(const Pdo& pdo);
// Seeds the faults and starts the scheduler and the completion threads.
void StartThreads(Pdo& pdo);
// Stops them once what was handed to them is done.
void StopThreads(Pdo& pdo);
// Caller holds pdo.lock. Whether a hold catches this request (of this function and endpoint).
bool CatchHold(Pdo& pdo, Request& r, USHORT function, UCHAR endpoint);

}  // namespace usb::detail
