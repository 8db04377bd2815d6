// The USB bus driver and host controller: one PDO per simulated camera, the URB engine that checks and
// serves requests against the camera model, and the test knobs of bus.h.
//
// Threading and cancellation, once:
// - Each PDO has one mutex (Pdo::lock) guarding its camera, pipes, queues, history and knobs. It is a
//   std::mutex, not a spin lock, and it is NEVER held while calling into a driver: not across
//   IoCompleteRequest (a completion routine may submit again), not across the cancel spin lock.
// - A request is checked and, where it can be, served on the camera under the lock, in the thread that
//   sent it. Serving is the whole wire transfer: data moves and the outcome is known at once. A transfer
//   the camera answers with Nak stays in Pdo::waiting (per-pipe FIFO: nothing later on the same pipe is
//   served before it); every change of camera state (a request served, WithCamera, a port knob) offers the
//   waiting requests again, in the thread that made the change.
// - A request whose outcome is known waits in Pdo::ready for its completion, unless the dispatch may
//   complete it itself (inline mode, not nested: it then never enters a queue and is not marked pending).
//   Everything that enters a queue is marked pending first; URB and port requests carry our cancel routine.
// - Who completes: in threaded mode always the PDO's bus thread, in order, after the configured delay. In
//   inline mode the thread that finished it (the dispatch, the thread calling WithCamera or Unplug, the
//   thread cancelling), except what finished inside one of our completions on that same thread: that is
//   left to the bus thread, as a DPC would take it, so a completion routine that resubmits neither recurses
//   nor holds the submitting thread for as long as it keeps resubmitting. Completion runs at DISPATCH_LEVEL.
// - Cancel: whoever takes a request out of ready to complete it first clears its cancel routine. If that
//   returns none, IoCancelIrp has it: the cancel routine marks the request as its own (cancelOwned) under
//   the lock and the completer waits for that mark. The cancel routine itself removes a waiting request
//   and completes it CANCELED (threaded mode: hands it to the bus thread); a request already in ready
//   keeps the outcome the wire gave it.
// - Handles (configuration, interface, pipe) are numbers from a per-PDO counter that never repeats,
//   looked up in a table; a stale or foreign one is USBD_STATUS_INVALID_PIPE_HANDLE and never dereferenced.
// - Our stack behaves as if USBD_SHORT_TRANSFER_OK were always set: a short IN transfer is a success with
//   the bytes moved in TransferBufferLength. A failed transfer reports 0 bytes.
// - MaximumTransferSize is granted as asked up to 4 MiB; a larger request fails the selection with
//   USBD_STATUS_INVALID_PARAMETER. Bulk and interrupt transfers above the pipe's size fail the same way.
#include "platform/usb/bus.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/internal.h"
#include "platform/kernel/threads.h"
#include "platform/verifier/verifier.h"

namespace usb {
namespace {

constexpr ULONG kMaxTransferSize = 4u << 20;
constexpr ULONG kMaxIsoPackets = 1024;
constexpr ULONG kFrameWindow = 1024;  // a start frame must lie within this many frames ahead
constexpr USHORT kAnyFunction = 0xFFFF;

// Header lengths of the x64 URB variants.
constexpr USHORT kControlUrbLength = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT kBulkUrbLength = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr USHORT kPipeUrbLength = sizeof(_URB_PIPE_REQUEST);
constexpr USHORT kOldPipeUrbLength = offsetof(_URB_PIPE_REQUEST, Reserved) + sizeof(ULONG);  // unpadded, USBDI < 0x101
constexpr USHORT kFrameUrbLength = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
constexpr USHORT kSelectConfigurationMinimum = sizeof(_URB_SELECT_CONFIGURATION);
constexpr size_t kInterfaceHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
static_assert(kControlUrbLength == 136 && kBulkUrbLength == 128 && kPipeUrbLength == 40 && kOldPipeUrbLength == 36 &&
              kFrameUrbLength == 32 && kSelectConfigurationMinimum == 88);

constexpr size_t InterfaceSize(ULONG pipes) { return kInterfaceHeader + pipes * sizeof(USBD_PIPE_INFORMATION); }

// Standard requests the bus itself puts on the wire.
constexpr UCHAR kGetDescriptor = 6, kSetFeature = 3, kClearFeature = 1, kSetConfiguration = 9, kSetInterface = 11;
constexpr USHORT kEndpointHalt = 0;

struct Pipe {
    UCHAR endpoint;
    USBD_PIPE_TYPE type;
    USHORT maxPacketSize;  // wMaxPacketSize as the descriptor gave it
    UCHAR interval;
    ULONG maxTransferSize;
    UCHAR interfaceNumber;
    bool halted = false;
    bool scheduled = false;  // an isochronous transfer ran: nextFrame is meaningful
    ULONG nextFrame = 0;
};

enum class Kind { Immediate, Control, Bulk, Iso };

struct Request {
    PIRP irp;
    PURB urb = nullptr;
    uint64_t id = 0;
    size_t history = 0;
    Kind kind = Kind::Immediate;
    uintptr_t pipe = 0;     // handle of the pipe it waits on; 0 is the default pipe
    camera::Setup setup{};  // Control
    UCHAR* data = nullptr;  // Control, Bulk, Iso: the system address of the buffer
    ULONG length = 0;
    ULONG* transferLength = nullptr;  // the URB's TransferBufferLength, once its header length is checked
    bool recorded = false;            // internal control: has a History entry and may be cancelled
    bool finished = false;            // the outcome is known
    bool deferred = false;            // finished inside one of our completions: the bus thread completes it
    bool cancelable = false;          // our cancel routine was set
    bool cancelOwned = false;         // the cancel routine took it: its routine is already cleared
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    uint32_t wireMicroseconds = 0;
};

using RequestPtr = std::unique_ptr<Request>;

struct UrbFault {
    USHORT function;
    unsigned remaining;
    USBD_STATUS usbdStatus;
    NTSTATUS irpStatus;
};

struct Pdo {
    PDEVICE_OBJECT device = nullptr;
    std::u16string name;
    ULONG port = 0;
    BusOptions options;
    std::unique_ptr<kernel::BusThread> thread;

    std::mutex lock;                  // guards everything below
    std::condition_variable changed;  // a completion finished, or a cancel routine took a request
    std::unique_ptr<camera::Camera> camera;
    bool present = true;
    bool portEnabled = true;
    bool started = false;
    ULONG frame = 1;
    uint64_t nextId = 1;
    uintptr_t nextHandle = 0x10;
    uintptr_t configuration = 0;            // 0: unconfigured
    std::vector<UCHAR> configurationSet;    // the validated descriptor set of the current configuration
    std::map<uintptr_t, Pipe> pipes;
    std::list<RequestPtr> waiting;
    std::deque<RequestPtr> ready;
    int completing = 0;
    std::vector<SubmittedUrb> history;
    std::vector<UrbFault> urbFaults;
    std::map<UCHAR, NTSTATUS> pnpFaults;
    DEVICE_POWER_STATE power = PowerDeviceD0;
};

using PdoPtr = std::shared_ptr<Pdo>;

// ---------------------------------------------------------------- the bus driver and its PDOs

struct HubDriver {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name = u"\\Driver\\LumoraUsbHub";
};

std::mutex registryLock;  // guards hub, pdos, nextPort
HubDriver* hub = nullptr;
std::map<PDEVICE_OBJECT, PdoPtr> pdos;
ULONG nextPort = 1;

// PDOs of this thread's completions in progress: a submission from inside one is not completed inline.
thread_local std::vector<const Pdo*> completingHere;

PdoPtr Find(PDEVICE_OBJECT device) {
    std::lock_guard guard(registryLock);
    auto it = pdos.find(device);
    return it == pdos.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- finishing and completing

// Caller holds pdo.lock. Sets the outcome of a request; a failed transfer reports no bytes.
void Finish(Pdo& pdo, Request& r, USBD_STATUS usbd, NTSTATUS irpStatus) {
    if (r.urb) r.urb->UrbHeader.Status = usbd;
    if (r.transferLength && USBD_ERROR(usbd)) *r.transferLength = 0;
    r.status = irpStatus;
    r.finished = true;
    if (!r.recorded) return;
    SubmittedUrb& h = pdo.history[r.history];
    h.usbdStatus = usbd;
    h.irpStatus = irpStatus;
    if (r.transferLength) h.actualLength = *r.transferLength;
}

void Finish(Pdo& pdo, Request& r, USBD_STATUS usbd) { Finish(pdo, r, usbd, IrpStatusFor(usbd)); }

// Caller holds no lock and runs at DISPATCH_LEVEL.
void Complete(Pdo& pdo, Request& r) {
    r.irp->IoStatus.Status = r.status;
    r.irp->IoStatus.Information = r.information;
    completingHere.push_back(&pdo);
    IoCompleteRequest(r.irp, IO_NO_INCREMENT);
    completingHere.pop_back();
}

bool CompletingHere(const Pdo& pdo) {
    return std::find(completingHere.begin(), completingHere.end(), &pdo) != completingHere.end();
}

// Caller holds pdo.lock. A finished request waits for its completion; one that finished inside our
// completion on this thread is left to the bus thread.
void PushReady(Pdo& pdo, RequestPtr r) {
    r->deferred = CompletingHere(pdo);
    pdo.ready.push_back(std::move(r));
}

// Completes what is in ready, oldest first; a caller other than the bus thread stops at the first request
// deferred to it. Caller holds no lock and runs at DISPATCH_LEVEL.
void DrainReady(Pdo& pdo, bool busThread) {
    std::unique_lock guard(pdo.lock);
    while (!pdo.ready.empty() && (busThread || !pdo.ready.front()->deferred)) {
        Request& front = *pdo.ready.front();
        if (front.cancelable && !front.cancelOwned) {
            if (!IoSetCancelRoutine(front.irp, nullptr)) {
                // IoCancelIrp got there first; its routine marks the request as its own.
                uint64_t id = front.id;
                pdo.changed.wait(guard, [&] {
                    return pdo.ready.empty() || pdo.ready.front()->id != id || pdo.ready.front()->cancelOwned;
                });
                continue;
            }
            front.cancelable = false;
        }
        RequestPtr r = std::move(pdo.ready.front());
        pdo.ready.pop_front();
        ++pdo.completing;
        guard.unlock();
        if (pdo.options.completion == Completion::Threaded) {
            uint32_t wait = pdo.options.completionDelayMicroseconds + (pdo.options.paced ? r->wireMicroseconds : 0);
            if (wait) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        }
        Complete(pdo, *r);
        guard.lock();
        --pdo.completing;
        pdo.changed.notify_all();
    }
}

// Completes own (if any, a finished request in no queue) after everything ready, in this thread at
// DISPATCH_LEVEL (inline mode), or hands the work to the bus thread: always in threaded mode, and in inline
// mode for what was finished inside one of our completions on this thread (a completion routine that
// resubmits would otherwise recurse, or hold this thread for as long as it keeps resubmitting, as a
// stream does). Caller holds no lock.
void Deliver(Pdo& pdo, RequestPtr own = nullptr) {
    if (pdo.options.completion == Completion::Threaded || CompletingHere(pdo)) {
        if (own) {
            std::lock_guard guard(pdo.lock);
            PushReady(pdo, std::move(own));
        }
        // The PDO outlives its thread, so the work holds a plain pointer.
        pdo.thread->Post([p = &pdo] { DrainReady(*p, true); });
        return;
    }
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    DrainReady(pdo, false);  // what this request finished first (an abort's victims before the abort)
    if (own) Complete(pdo, *own);
    DrainReady(pdo, false);  // what its completion routine submitted
    KeLowerIrql(old);
}

// ---------------------------------------------------------------- queues and cancel

bool PipeBusy(const Pdo& pdo, uintptr_t pipe) {
    return std::any_of(pdo.waiting.begin(), pdo.waiting.end(), [&](const RequestPtr& r) { return r->pipe == pipe; });
}

// Caller holds pdo.lock. Every waiting request that matches ends with usbd and goes to ready, in order.
template <typename Match>
void FailWaiting(Pdo& pdo, Match match, USBD_STATUS usbd) {
    for (auto it = pdo.waiting.begin(); it != pdo.waiting.end();) {
        if (!match(**it)) {
            ++it;
            continue;
        }
        Finish(pdo, **it, usbd);
        PushReady(pdo, std::move(*it));
        it = pdo.waiting.erase(it);
    }
}

// Caller holds pdo.lock. Closes the pipes that match; what waits on them completes CANCELED.
template <typename Match>
void ClosePipes(Pdo& pdo, Match match) {
    for (auto it = pdo.pipes.begin(); it != pdo.pipes.end();) {
        if (!match(it->second)) {
            ++it;
            continue;
        }
        uintptr_t handle = it->first;
        FailWaiting(
            pdo, [&](const Request& r) { return r.pipe == handle; }, USBD_STATUS_CANCELED);
        it = pdo.pipes.erase(it);
    }
}

bool Serve(Pdo& pdo, Request& r);

// Caller holds pdo.lock. Offers the waiting requests to the camera again, oldest first and never past an
// earlier one of the same pipe, until a whole pass moves nothing.
void Pump(Pdo& pdo) {
    for (bool moved = true; moved;) {
        moved = false;
        std::vector<uintptr_t> blocked;
        for (auto it = pdo.waiting.begin(); it != pdo.waiting.end();) {
            Request& r = **it;
            if (std::find(blocked.begin(), blocked.end(), r.pipe) != blocked.end() || !Serve(pdo, r)) {
                blocked.push_back(r.pipe);
                ++it;
                continue;
            }
            PushReady(pdo, std::move(*it));
            it = pdo.waiting.erase(it);
            moved = true;
        }
    }
}

// Called by IoCancelIrp with the cancel spin lock held, for a request in waiting or ready.
VOID CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PdoPtr pdo = Find(device);
    if (!pdo) return;
    RequestPtr mine;
    {
        std::lock_guard guard(pdo->lock);
        auto it =
            std::find_if(pdo->waiting.begin(), pdo->waiting.end(), [&](const RequestPtr& r) { return r->irp == irp; });
        if (it != pdo->waiting.end()) {
            mine = std::move(*it);
            pdo->waiting.erase(it);
            mine->cancelable = false;
            mine->cancelOwned = true;
            Finish(*pdo, *mine, USBD_STATUS_CANCELED);
        } else {
            // Already finished on the wire: it keeps that outcome; the completer waits for this mark.
            for (RequestPtr& r : pdo->ready)
                if (r->irp == irp) r->cancelOwned = true;
            pdo->changed.notify_all();
        }
    }
    if (mine) Deliver(*pdo, std::move(mine));
}

// Caller holds pdo.lock. Sets our cancel routine; false when the IRP was cancelled before it was set (the
// caller then owns the cancel).
bool ArmCancel(Request& r) {
    IoSetCancelRoutine(r.irp, CancelQueued);
    r.cancelable = true;
    if (r.irp->Cancel && IoSetCancelRoutine(r.irp, nullptr)) {
        r.cancelable = false;
        return false;
    }
    return true;
}

// Ends a dispatch: serves the request if its pipe is free, then completes it inline or queues it (marked
// pending). Caller holds pdo.lock through guard, which this releases.
NTSTATUS Admit(Pdo& pdo, RequestPtr r, std::unique_lock<std::mutex>& guard) {
    if (!r->finished && !PipeBusy(pdo, r->pipe)) Serve(pdo, *r);
    Pump(pdo);  // the camera may have changed
    if (r->finished && pdo.options.completion == Completion::Inline && !CompletingHere(pdo)) {
        guard.unlock();
        NTSTATUS status = r->status;  // the IRP is gone once completed
        Deliver(pdo, std::move(r));
        return status;
    }
    IoMarkIrpPending(r->irp);
    if (r->recorded && !ArmCancel(*r) && !r->finished) Finish(pdo, *r, USBD_STATUS_CANCELED);
    if (r->finished)
        PushReady(pdo, std::move(r));
    else
        pdo.waiting.push_back(std::move(r));
    guard.unlock();
    Deliver(pdo);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------- serving on the camera

USBD_STATUS ReplyStatus(camera::Reply reply) {
    switch (reply) {
        case camera::Reply::Done: return USBD_STATUS_SUCCESS;
        case camera::Reply::Stall: return USBD_STATUS_STALL_PID;
        case camera::Reply::Nak:
        case camera::Reply::NoResponse: break;
    }
    return USBD_STATUS_DEV_NOT_RESPONDING;
}

void RecordSetup(SubmittedUrb& h, const camera::Setup& s) {
    UCHAR bytes[8] = {s.requestType,  s.request,           UCHAR(s.value),  UCHAR(s.value >> 8),
                      UCHAR(s.index), UCHAR(s.index >> 8), UCHAR(s.length), UCHAR(s.length >> 8)};
    std::copy(bytes, bytes + 8, h.setup);
}

// Caller holds pdo.lock. A standard request of the bus's own, without data, on the default pipe.
USBD_STATUS Wire(Pdo& pdo, Request& r, const camera::Setup& setup) {
    RecordSetup(pdo.history[r.history], setup);
    if (!pdo.portEnabled) return USBD_STATUS_DEV_NOT_RESPONDING;
    UCHAR none = 0;
    return ReplyStatus(camera::Control(pdo.camera.get(), setup, &none).reply);
}

uint32_t BulkWireMicroseconds(ULONG bytes) {
    ULONG packets = std::max<ULONG>(1, (bytes + 511) / 512);
    return (packets + 12) / 13 * 125;  // 13 packets of 512 bytes per 125 us microframe
}

// Microframes between two packets of an isochronous endpoint (bInterval is an exponent at high speed).
ULONG MicroframesPerPacket(const Pipe& pipe) {
    unsigned exponent = std::clamp<unsigned>(pipe.interval, 1, 16) - 1;
    return 1u << exponent;
}

ULONG IsoPacketBytes(const Pipe& pipe) { return (pipe.maxPacketSize & 0x7FF) * (1 + ((pipe.maxPacketSize >> 11) & 3)); }

bool ServeControl(Pdo& pdo, Request& r) {
    if (!pdo.portEnabled) {
        Finish(pdo, r, USBD_STATUS_DEV_NOT_RESPONDING);
        return true;
    }
    UCHAR none = 0;
    camera::Outcome o = camera::Control(pdo.camera.get(), r.setup, r.data ? r.data : &none);
    if (o.reply == camera::Reply::Nak) return false;
    if (o.reply == camera::Reply::Done && r.transferLength) *r.transferLength = std::min(o.bytes, r.length);
    r.wireMicroseconds = 125;
    Finish(pdo, r, ReplyStatus(o.reply));
    return true;
}

bool ServeBulk(Pdo& pdo, Request& r) {
    Pipe& pipe = pdo.pipes.at(r.pipe);  // closing a pipe fails what waits on it
    USBD_STATUS usbd;
    if (pipe.halted) {
        usbd = USBD_STATUS_ENDPOINT_HALTED;
    } else if (!pdo.portEnabled) {
        usbd = USBD_STATUS_DEV_NOT_RESPONDING;
    } else {
        camera::Outcome o = camera::Transfer(pdo.camera.get(), pipe.endpoint, r.data, r.length);
        if (o.reply == camera::Reply::Nak) return false;
        if (o.reply == camera::Reply::Done) *r.transferLength = std::min(o.bytes, r.length);
        if (o.reply == camera::Reply::Stall) pipe.halted = true;
        usbd = ReplyStatus(o.reply);
        r.wireMicroseconds = BulkWireMicroseconds(*r.transferLength);
    }
    Finish(pdo, r, usbd);
    return true;
}

bool ServeIso(Pdo& pdo, Request& r) {
    Pipe& pipe = pdo.pipes.at(r.pipe);
    _URB_ISOCH_TRANSFER& iso = r.urb->UrbIsochronousTransfer;
    if (!pdo.portEnabled) {
        Finish(pdo, r, USBD_STATUS_DEV_NOT_RESPONDING);
        return true;
    }
    ULONG start;
    if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        bool ahead = pipe.scheduled && pipe.nextFrame - pdo.frame - 1 < kFrameWindow - 1;
        start = ahead ? pipe.nextFrame : pdo.frame + 1;
    } else {
        start = iso.StartFrame;
        if (start - pdo.frame - 1 >= kFrameWindow - 1) {  // outside (current, current + 1024)
            Finish(pdo, r, USBD_STATUS_BAD_START_FRAME);
            return true;
        }
    }
    ULONG step = MicroframesPerPacket(pipe);
    ULONG frames = (iso.NumberOfPackets * step + 7) / 8;
    iso.StartFrame = start;
    iso.ErrorCount = 0;
    ULONG moved = 0;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
        ULONG end = i + 1 < iso.NumberOfPackets ? iso.IsoPacket[i + 1].Offset : r.length;
        camera::Outcome o = camera::IsoPacket(pdo.camera.get(), pipe.endpoint, start * 8 + i * step,
                                              r.data + packet.Offset, end - packet.Offset);
        if (o.reply == camera::Reply::Done || o.reply == camera::Reply::Nak) {
            packet.Length = o.reply == camera::Reply::Done ? std::min(o.bytes, end - packet.Offset) : 0;
            packet.Status = USBD_STATUS_SUCCESS;
            moved += packet.Length;
        } else {
            packet.Length = 0;
            packet.Status = USBD_STATUS_ISO_TD_ERROR;
            ++iso.ErrorCount;
        }
    }
    pipe.scheduled = true;
    pipe.nextFrame = start + frames;
    pdo.frame = start + frames - 1;
    *r.transferLength = moved;
    r.wireMicroseconds = iso.NumberOfPackets * step * 125;
    Finish(pdo, r, iso.ErrorCount == iso.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
    return true;
}

// Caller holds pdo.lock. Moves the request on the wire; false when the camera answered Nak.
bool Serve(Pdo& pdo, Request& r) {
    if (!pdo.present) {
        Finish(pdo, r, USBD_STATUS_DEVICE_GONE);
        return true;
    }
    switch (r.kind) {
        case Kind::Control: return ServeControl(pdo, r);
        case Kind::Bulk: return ServeBulk(pdo, r);
        case Kind::Iso: return ServeIso(pdo, r);
        case Kind::Immediate: break;
    }
    return true;
}

// ---------------------------------------------------------------- checking URBs

// The system address of a transfer buffer: the MDL's when there is one (it must cover length), else the
// plain buffer; length 0 needs neither. False when the URB describes too little.
bool TransferData(PVOID buffer, PMDL mdl, ULONG length, UCHAR** data) {
    *data = nullptr;
    if (mdl) {
        if (mdl->ByteCount < length) return false;
        *data = kernel::BusAddressOf(mdl);
        return true;
    }
    *data = static_cast<UCHAR*>(buffer);
    return buffer || length == 0;
}

bool IsIn(UCHAR endpoint) { return USB_ENDPOINT_DIRECTION_IN(endpoint); }

Pipe* FindPipe(Pdo& pdo, USBD_PIPE_HANDLE handle) {
    auto it = pdo.pipes.find(reinterpret_cast<uintptr_t>(handle));
    return it == pdo.pipes.end() ? nullptr : &it->second;
}

struct ControlFunction {
    USHORT function;
    UCHAR typeAndRecipient;  // bmRequestType without the direction bit
};

constexpr ControlFunction kVendorClassFunctions[] = {
    {URB_FUNCTION_VENDOR_DEVICE, 0x40},  {URB_FUNCTION_VENDOR_INTERFACE, 0x41}, {URB_FUNCTION_VENDOR_ENDPOINT, 0x42},
    {URB_FUNCTION_VENDOR_OTHER, 0x43},   {URB_FUNCTION_CLASS_DEVICE, 0x20},     {URB_FUNCTION_CLASS_INTERFACE, 0x21},
    {URB_FUNCTION_CLASS_ENDPOINT, 0x22}, {URB_FUNCTION_CLASS_OTHER, 0x23},
};

const ControlFunction* VendorClassFunction(USHORT function) {
    for (const ControlFunction& f : kVendorClassFunctions)
        if (f.function == function) return &f;
    return nullptr;
}

// Descriptor request, feature request and vendor or class request: one setup packet on the default pipe.
void AcceptControl(Pdo& pdo, Request& r) {
    PURB urb = r.urb;
    SubmittedUrb& h = pdo.history[r.history];
    if (urb->UrbHeader.Length != kControlUrbLength) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    USHORT function = urb->UrbHeader.Function;
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    ULONG length = 0;
    if (function == URB_FUNCTION_SET_FEATURE_TO_DEVICE) {
        const _URB_CONTROL_FEATURE_REQUEST& f = urb->UrbControlFeatureRequest;
        r.setup = {0x00, kSetFeature, f.FeatureSelector, f.Index, 0};
    } else if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        _URB_CONTROL_DESCRIPTOR_REQUEST& d = urb->UrbControlDescriptorRequest;
        buffer = d.TransferBuffer;
        mdl = d.TransferBufferMDL;
        length = d.TransferBufferLength;
        h.transferFlags = USBD_TRANSFER_DIRECTION_IN;
        r.setup = {0x80, kGetDescriptor, USHORT(d.DescriptorType << 8 | d.Index), d.LanguageId, USHORT(length)};
    } else {
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = urb->UrbControlVendorClassRequest;
        buffer = v.TransferBuffer;
        mdl = v.TransferBufferMDL;
        length = v.TransferBufferLength;
        h.transferFlags = v.TransferFlags;
        UCHAR direction = USBD_TRANSFER_DIRECTION(v.TransferFlags) ? 0x80 : 0x00;
        UCHAR type = direction | VendorClassFunction(function)->typeAndRecipient | v.RequestTypeReservedBits;
        r.setup = {type, v.Request, v.Value, v.Index, USHORT(length)};
    }
    h.requestedLength = length;
    RecordSetup(h, r.setup);
    if (length > 0xFFFF || !TransferData(buffer, mdl, length, &r.data))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    r.kind = Kind::Control;
    r.length = length;
}

void AcceptBulk(Pdo& pdo, Request& r) {
    SubmittedUrb& h = pdo.history[r.history];
    if (r.urb->UrbHeader.Length != kBulkUrbLength) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    _URB_BULK_OR_INTERRUPT_TRANSFER& b = r.urb->UrbBulkOrInterruptTransfer;
    h.transferFlags = b.TransferFlags;
    h.requestedLength = b.TransferBufferLength;
    Pipe* pipe = FindPipe(pdo, b.PipeHandle);
    if (!pipe || (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt))
        return Finish(pdo, r, USBD_STATUS_INVALID_PIPE_HANDLE);
    h.endpoint = pipe->endpoint;
    if (bool(USBD_TRANSFER_DIRECTION(b.TransferFlags)) != bool(IsIn(pipe->endpoint)) ||
        b.TransferBufferLength > pipe->maxTransferSize ||
        !TransferData(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, &r.data))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    r.kind = Kind::Bulk;
    r.pipe = reinterpret_cast<uintptr_t>(b.PipeHandle);
    r.length = b.TransferBufferLength;
}

void AcceptIso(Pdo& pdo, Request& r) {
    SubmittedUrb& h = pdo.history[r.history];
    USHORT urbLength = r.urb->UrbHeader.Length;
    constexpr size_t fixed = offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
    if (urbLength < fixed) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    _URB_ISOCH_TRANSFER& iso = r.urb->UrbIsochronousTransfer;
    h.transferFlags = iso.TransferFlags;
    h.requestedLength = iso.TransferBufferLength;
    ULONG count = iso.NumberOfPackets;
    if (count < 1 || count > kMaxIsoPackets || urbLength < fixed + count * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    Pipe* pipe = FindPipe(pdo, iso.PipeHandle);
    if (!pipe || pipe->type != UsbdPipeTypeIsochronous) return Finish(pdo, r, USBD_STATUS_INVALID_PIPE_HANDLE);
    h.endpoint = pipe->endpoint;
    ULONG step = MicroframesPerPacket(*pipe);
    ULONG perFrame = step >= 8 ? 1 : 8 / step;  // whole frames only
    ULONG length = iso.TransferBufferLength;
    bool valid = bool(USBD_TRANSFER_DIRECTION(iso.TransferFlags)) == bool(IsIn(pipe->endpoint)) &&
                 count % perFrame == 0 && TransferData(iso.TransferBuffer, iso.TransferBufferMDL, length, &r.data);
    for (ULONG i = 0; valid && i < count; ++i) {
        ULONG offset = iso.IsoPacket[i].Offset;
        ULONG end = i + 1 < count ? iso.IsoPacket[i + 1].Offset : length;
        valid = offset < length && end >= offset && end <= length && end - offset <= IsoPacketBytes(*pipe);
    }
    if (!valid) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    r.kind = Kind::Iso;
    r.pipe = reinterpret_cast<uintptr_t>(iso.PipeHandle);
    r.length = length;
}

// ---- configuration

struct Alternate {
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

// Checks that a descriptor set can be walked: a configuration descriptor first, every descriptor at least
// two bytes and inside wTotalLength, interface and endpoint descriptors of their full size.
bool CheckDescriptorSet(const UCHAR* set) {
    if (set[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || set[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return false;
    ULONG total = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(set)->wTotalLength;
    if (total < set[0]) return false;
    for (ULONG at = 0; at < total;) {
        if (total - at < 2) return false;
        UCHAR length = set[at];
        UCHAR type = set[at + 1];
        if (length < 2 || length > total - at) return false;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return false;
        at += length;
    }
    return true;
}

// Finds an alternate setting and its bNumEndpoints endpoints in a set CheckDescriptorSet accepted.
USBD_STATUS FindAlternate(const UCHAR* set, UCHAR number, UCHAR alternate, Alternate* out) {
    ULONG total = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(set)->wTotalLength;
    *out = {};
    for (ULONG at = 0; at < total; at += set[at]) {
        UCHAR type = set[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (out->descriptor) break;  // the next interface: the endpoints of ours are over
            auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(set + at);
            if (d->bInterfaceNumber == number && d->bAlternateSetting == alternate) out->descriptor = d;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && out->descriptor &&
                   out->endpoints.size() < out->descriptor->bNumEndpoints) {
            out->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(set + at));
        }
    }
    if (!out->descriptor) return USBD_STATUS_INTERFACE_NOT_FOUND;
    if (out->endpoints.size() < out->descriptor->bNumEndpoints) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    return USBD_STATUS_SUCCESS;
}

// Checks one interface entry of a select against its alternate: its Length and the sizes asked for.
bool CheckInterfaceEntry(const USBD_INTERFACE_INFORMATION& info, const Alternate& alternate, SubmittedUrb& h) {
    ULONG pipes = alternate.endpoints.size();
    if (info.Length != InterfaceSize(pipes)) return false;
    for (ULONG i = 0; i < pipes; ++i) {
        h.maximumTransferSizes.push_back(info.Pipes[i].MaximumTransferSize);
        if (info.Pipes[i].MaximumTransferSize > kMaxTransferSize) return false;
    }
    return true;
}

// Caller holds pdo.lock. Opens the pipes of an alternate and fills its interface entry.
void OpenInterface(Pdo& pdo, USBD_INTERFACE_INFORMATION& info, const Alternate& alternate) {
    const USB_INTERFACE_DESCRIPTOR& d = *alternate.descriptor;
    uintptr_t interfaceHandle = pdo.nextHandle++;
    info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(interfaceHandle);
    info.Class = d.bInterfaceClass;
    info.SubClass = d.bInterfaceSubClass;
    info.Protocol = d.bInterfaceProtocol;
    info.NumberOfPipes = alternate.endpoints.size();
    for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
        const USB_ENDPOINT_DESCRIPTOR& e = *alternate.endpoints[i];
        USBD_PIPE_INFORMATION& p = info.Pipes[i];
        Pipe pipe{e.bEndpointAddress,    USBD_PIPE_TYPE(e.bmAttributes & USB_ENDPOINT_TYPE_MASK),
                  e.wMaxPacketSize,      e.bInterval,
                  p.MaximumTransferSize, d.bInterfaceNumber};
        uintptr_t handle = pdo.nextHandle++;
        pdo.pipes[handle] = pipe;
        p.MaximumPacketSize = pipe.maxPacketSize;
        p.EndpointAddress = pipe.endpoint;
        p.Interval = pipe.interval;
        p.PipeType = pipe.type;
        p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handle);
    }
}

void Deconfigure(Pdo& pdo) {
    ClosePipes(pdo, [](const Pipe&) { return true; });
    pdo.configuration = 0;
    pdo.configurationSet.clear();
}

void SelectConfiguration(Pdo& pdo, Request& r) {
    PURB urb = r.urb;
    SubmittedUrb& h = pdo.history[r.history];
    USHORT urbLength = urb->UrbHeader.Length;
    if (urbLength < offsetof(_URB_SELECT_CONFIGURATION, Interface))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    _URB_SELECT_CONFIGURATION& s = urb->UrbSelectConfiguration;
    // Without a configuration the request is the whole structure; with one, it ends after its interface
    // entries, which may be shorter than the structure's single entry of one pipe.
    if (!s.ConfigurationDescriptor) {
        if (urbLength < kSelectConfigurationMinimum) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
        USBD_STATUS usbd = Wire(pdo, r, {0x00, kSetConfiguration, 0, 0, 0});
        Deconfigure(pdo);
        return Finish(pdo, r, usbd);
    }
    const auto* set = reinterpret_cast<const UCHAR*>(s.ConfigurationDescriptor);
    if (!CheckDescriptorSet(set)) return Finish(pdo, r, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    const USB_CONFIGURATION_DESCRIPTOR& c = *s.ConfigurationDescriptor;
    // One interface entry per interface of the configuration, back to back after the handle.
    std::vector<std::pair<USBD_INTERFACE_INFORMATION*, Alternate>> entries;
    size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (UCHAR i = 0; i < c.bNumInterfaces; ++i) {
        if (at + kInterfaceHeader > urbLength) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(urb) + at);
        Alternate alternate;
        USBD_STATUS found = FindAlternate(set, info->InterfaceNumber, info->AlternateSetting, &alternate);
        if (USBD_ERROR(found)) return Finish(pdo, r, found);
        if (at + info->Length > urbLength || !CheckInterfaceEntry(*info, alternate, h))
            return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
        entries.emplace_back(info, std::move(alternate));
        at += info->Length;
    }
    USBD_STATUS usbd = Wire(pdo, r, {0x00, kSetConfiguration, c.bConfigurationValue, 0, 0});
    for (auto& [info, alternate] : entries)
        if (USBD_SUCCESS(usbd) && info->AlternateSetting != 0)
            usbd = Wire(pdo, r, {0x01, kSetInterface, info->AlternateSetting, info->InterfaceNumber, 0});
    if (USBD_ERROR(usbd)) return Finish(pdo, r, usbd);
    Deconfigure(pdo);
    pdo.configuration = pdo.nextHandle++;
    pdo.configurationSet.assign(set, set + c.wTotalLength);
    s.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(pdo.configuration);
    for (auto& [info, alternate] : entries) OpenInterface(pdo, *info, alternate);
    Finish(pdo, r, USBD_STATUS_SUCCESS);
}

void SelectInterface(Pdo& pdo, Request& r) {
    PURB urb = r.urb;
    SubmittedUrb& h = pdo.history[r.history];
    constexpr size_t head = offsetof(_URB_SELECT_INTERFACE, Interface);
    USHORT urbLength = urb->UrbHeader.Length;
    if (urbLength < head + kInterfaceHeader) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    _URB_SELECT_INTERFACE& s = urb->UrbSelectInterface;
    if (!pdo.configuration || reinterpret_cast<uintptr_t>(s.ConfigurationHandle) != pdo.configuration)
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    Alternate alternate;
    USBD_STATUS found = FindAlternate(pdo.configurationSet.data(), s.Interface.InterfaceNumber,
                                      s.Interface.AlternateSetting, &alternate);
    if (USBD_ERROR(found)) return Finish(pdo, r, found);
    if (urbLength != head + InterfaceSize(alternate.endpoints.size()) ||
        !CheckInterfaceEntry(s.Interface, alternate, h))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    UCHAR number = s.Interface.InterfaceNumber;
    USBD_STATUS usbd = Wire(pdo, r, {0x01, kSetInterface, s.Interface.AlternateSetting, number, 0});
    if (USBD_ERROR(usbd)) return Finish(pdo, r, usbd);
    ClosePipes(pdo, [&](const Pipe& p) { return p.interfaceNumber == number; });
    OpenInterface(pdo, s.Interface, alternate);
    Finish(pdo, r, USBD_STATUS_SUCCESS);
}

// Abort and reset: both take a pipe handle.
void PipeRequest(Pdo& pdo, Request& r) {
    USHORT urbLength = r.urb->UrbHeader.Length;
    if (urbLength != kPipeUrbLength && !(urbLength == kOldPipeUrbLength && UsbdiVersion() < 0x101))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    USBD_PIPE_HANDLE handle = r.urb->UrbPipeRequest.PipeHandle;
    Pipe* pipe = FindPipe(pdo, handle);
    if (!pipe) return Finish(pdo, r, USBD_STATUS_INVALID_PIPE_HANDLE);
    pdo.history[r.history].endpoint = pipe->endpoint;
    if (r.urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // The victims enter ready before the abort itself, so they complete first.
        auto key = reinterpret_cast<uintptr_t>(handle);
        FailWaiting(
            pdo, [&](const Request& w) { return w.pipe == key; }, USBD_STATUS_CANCELED);
        return Finish(pdo, r, USBD_STATUS_SUCCESS);
    }
    USBD_STATUS usbd = Wire(pdo, r, {0x02, kClearFeature, kEndpointHalt, pipe->endpoint, 0});
    if (USBD_SUCCESS(usbd)) {
        pipe->halted = false;
        pipe->scheduled = false;
    }
    Finish(pdo, r, usbd);
}

bool TakeUrbFault(Pdo& pdo, USHORT function, UrbFault* fault) {
    for (auto it = pdo.urbFaults.begin(); it != pdo.urbFaults.end(); ++it) {
        if (it->function != kAnyFunction && it->function != function) continue;
        if (--it->remaining > 0) continue;
        *fault = *it;
        pdo.urbFaults.erase(it);
        return true;
    }
    return false;
}

// The URB's TransferBufferLength when its function moves data and its header is long enough to hold it.
ULONG* TransferLengthOf(PURB urb) {
    static_assert(offsetof(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                      offsetof(URB, UrbIsochronousTransfer.TransferBufferLength) &&
                  offsetof(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                      offsetof(URB, UrbControlDescriptorRequest.TransferBufferLength) &&
                  offsetof(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                      offsetof(URB, UrbControlVendorClassRequest.TransferBufferLength));
    USHORT function = urb->UrbHeader.Function;
    USHORT length = urb->UrbHeader.Length;
    bool moves = (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && length == kBulkUrbLength) ||
                 (function == URB_FUNCTION_ISOCH_TRANSFER && length >= offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) ||
                 ((function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || VendorClassFunction(function)) &&
                  length == kControlUrbLength);
    return moves ? &urb->UrbBulkOrInterruptTransfer.TransferBufferLength : nullptr;
}

// Caller holds pdo.lock. Checks a URB and carries out what needs no wire time; a transfer is left for Serve.
void AcceptUrb(Pdo& pdo, Request& r) {
    PURB urb = r.urb;
    if (!urb) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    r.transferLength = TransferLengthOf(urb);  // a failure reports no bytes moved
    SubmittedUrb& h = pdo.history[r.history];
    USHORT function = urb->UrbHeader.Function;
    h.function = function;
    h.headerLength = urb->UrbHeader.Length;
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    if (!pdo.started) return Finish(pdo, r, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_READY);
    if (!pdo.present) return Finish(pdo, r, USBD_STATUS_DEVICE_GONE);
    UrbFault fault;
    if (TakeUrbFault(pdo, function, &fault)) return Finish(pdo, r, fault.usbdStatus, fault.irpStatus);
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(pdo, r);
        case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(pdo, r);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return PipeRequest(pdo, r);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            if (urb->UrbHeader.Length != kFrameUrbLength) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
            urb->UrbGetCurrentFrameNumber.FrameNumber = pdo.frame;
            return Finish(pdo, r, USBD_STATUS_SUCCESS);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return AcceptBulk(pdo, r);
        case URB_FUNCTION_ISOCH_TRANSFER: return AcceptIso(pdo, r);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE: return AcceptControl(pdo, r);
        default:
            if (VendorClassFunction(function)) return AcceptControl(pdo, r);
            return Finish(pdo, r, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// ---------------------------------------------------------------- dispatch routines

NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

RequestPtr NewRequest(Pdo& pdo, PIRP irp) {
    auto r = std::make_unique<Request>();
    r->irp = irp;
    r->id = pdo.nextId++;
    return r;
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
    PdoPtr pdo = Find(device);
    if (!pdo) return InvalidRequest(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    PVOID argument = stack->Parameters.Others.Argument1;
    std::unique_lock guard(pdo->lock);
    RequestPtr r = NewRequest(*pdo, irp);
    r->recorded = true;
    r->history = pdo->history.size();
    pdo->history.push_back(SubmittedUrb{code, 0, 0, 0, 0, 0, 0, {}, {}, USBD_STATUS_PENDING, STATUS_PENDING});
    switch (code) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            r->urb = static_cast<PURB>(argument);
            AcceptUrb(*pdo, *r);
            break;
        case IOCTL_INTERNAL_USB_RESET_PORT:
            if (!pdo->present) {
                Finish(*pdo, *r, USBD_STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE);
                break;
            }
            // The hub restores the configuration after the reset, so pipes and handles stay valid.
            pdo->portEnabled = true;
            camera::PortReset(pdo->camera.get());
            for (auto& [handle, pipe] : pdo->pipes) pipe.halted = pipe.scheduled = false;
            Finish(*pdo, *r, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
            break;
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
            auto* word = static_cast<ULONG*>(argument);
            if (!word) {
                Finish(*pdo, *r, USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER);
                break;
            }
            *word = pdo->present ? USBD_PORT_CONNECTED | (pdo->portEnabled ? USBD_PORT_ENABLED : 0) : 0;
            Finish(*pdo, *r, USBD_STATUS_SUCCESS, pdo->present ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
            break;
        }
        default: Finish(*pdo, *r, USBD_STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST); break;
    }
    return Admit(*pdo, std::move(r), guard);
}

// As a USB hub fills them for its ports; the function driver decides on SurpriseRemovalOK.
NTSTATUS FillCapabilities(const Pdo& pdo, PDEVICE_CAPABILITIES caps) {
    if (!caps || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) return STATUS_UNSUCCESSFUL;
    caps->DeviceD1 = 1;
    caps->DeviceD2 = 1;
    caps->Removable = 1;
    caps->SurpriseRemovalOK = 0;
    caps->UniqueID = pdo.camera->model.serialIndex != 0;
    caps->Address = pdo.port;
    caps->UINumber = pdo.port;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PdoPtr pdo = Find(device);
    if (!pdo) return InvalidRequest(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    std::unique_lock guard(pdo->lock);
    RequestPtr r = NewRequest(*pdo, irp);
    NTSTATUS status = irp->IoStatus.Status;  // minor codes we do not handle keep what the sender put there
    if (auto fault = pdo->pnpFaults.find(minor); fault != pdo->pnpFaults.end()) {
        status = fault->second;
        pdo->pnpFaults.erase(fault);
    } else {
        switch (minor) {
            case IRP_MN_START_DEVICE:
                pdo->started = true;
                status = STATUS_SUCCESS;
                break;
            case IRP_MN_REMOVE_DEVICE:
                FailWaiting(
                    *pdo, [](const Request&) { return true; }, USBD_STATUS_DEVICE_GONE);
                Deconfigure(*pdo);
                pdo->started = false;
                status = STATUS_SUCCESS;
                break;
            case IRP_MN_QUERY_REMOVE_DEVICE:
            case IRP_MN_CANCEL_REMOVE_DEVICE:
            case IRP_MN_QUERY_STOP_DEVICE:
            case IRP_MN_CANCEL_STOP_DEVICE:
            case IRP_MN_STOP_DEVICE:
            case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
            case IRP_MN_QUERY_CAPABILITIES:
                status = FillCapabilities(*pdo, stack->Parameters.DeviceCapabilities.Capabilities);
                break;
            default: break;
        }
    }
    r->finished = true;
    r->status = status;
    r->information = irp->IoStatus.Information;
    return Admit(*pdo, std::move(r), guard);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PdoPtr pdo = Find(device);
    if (!pdo) return InvalidRequest(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::unique_lock guard(pdo->lock);
    RequestPtr r = NewRequest(*pdo, irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
            if (stack->Parameters.Power.Type == DevicePowerState)
                pdo->power = stack->Parameters.Power.State.DeviceState;
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_POWER: status = STATUS_SUCCESS; break;
        case IRP_MN_WAIT_WAKE: status = STATUS_NOT_SUPPORTED; break;
        default: break;
    }
    PoStartNextPowerIrp(irp);
    r->finished = true;
    r->status = status;
    r->information = irp->IoStatus.Information;
    return Admit(*pdo, std::move(r), guard);
}

HubDriver* NewHub() {
    auto* d = new HubDriver;
    d->object.Type = IO_TYPE_DRIVER;
    d->object.Size = sizeof(DRIVER_OBJECT);
    d->object.DriverExtension = &d->extension;
    d->extension.DriverObject = &d->object;
    RtlInitUnicodeString(&d->object.DriverName, d->name.c_str());
    RtlInitUnicodeString(&d->extension.ServiceKeyName, d->name.c_str() + 8);  // after "\Driver\"
    for (PDRIVER_DISPATCH& f : d->object.MajorFunction) f = InvalidRequest;
    d->object.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    d->object.MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    d->object.MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return d;
}

// Runs change under the PDO's lock, then offers the waiting requests again and completes what finished.
template <typename Change>
void Changed(PDEVICE_OBJECT device, Change change) {
    PdoPtr pdo = Find(device);
    if (!pdo) return;
    {
        std::lock_guard guard(pdo->lock);
        change(*pdo);
        Pump(*pdo);
    }
    Deliver(*pdo);
}

}  // namespace

// ---------------------------------------------------------------- bus.h

PDEVICE_OBJECT CreatePdo(const camera::Model& model, const BusOptions& options) {
    auto pdo = std::make_shared<Pdo>();
    PDRIVER_OBJECT driver;
    {
        std::lock_guard guard(registryLock);
        if (!hub) hub = NewHub();
        driver = &hub->object;
        pdo->port = nextPort++;
    }
    pdo->options = options;
    pdo->camera = std::make_unique<camera::Camera>();
    camera::Initialize(pdo->camera.get(), model);
    for (char c : "\\Device\\USBPDO-" + std::to_string(pdo->port)) pdo->name += static_cast<char16_t>(c);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, pdo->name.c_str());
    NTSTATUS status;
    {
        kernel::DriverScope scope(driver);
        // The bus's own object: faults injected for the driver under test do not hit it.
        status = kernel::CreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                      &pdo->device, false);
    }
    if (!NT_SUCCESS(status)) return nullptr;
    pdo->device->Flags = (pdo->device->Flags & ~DO_DEVICE_INITIALIZING) | DO_POWER_PAGABLE;
    pdo->thread = std::make_unique<kernel::BusThread>();
    std::lock_guard guard(registryLock);
    pdos[pdo->device] = pdo;
    return pdo->device;
}

void DeletePdo(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) {
        verifier::Violation("DeletePdo: %p is not a bus PDO", static_cast<void*>(device));
        return;
    }
    if (device->AttachedDevice) {
        verifier::Violation("DeletePdo: device %p is still attached above PDO %p",
                            static_cast<void*>(device->AttachedDevice), static_cast<void*>(device));
        return;
    }
    Unplug(device);
    Settle(device);
    pdo->thread.reset();
    {
        std::lock_guard guard(registryLock);
        pdos.erase(device);
    }
    IoDeleteDevice(device);
}

bool IsBusPdo(PDEVICE_OBJECT pdo) { return Find(pdo) != nullptr; }

void Unplug(PDEVICE_OBJECT device) {
    Changed(device, [](Pdo& pdo) {
        pdo.present = false;
        pdo.portEnabled = false;
        FailWaiting(
            pdo, [](const Request&) { return true; }, USBD_STATUS_DEVICE_GONE);
    });
}

bool Present(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return false;
    std::lock_guard guard(pdo->lock);
    return pdo->present;
}

void WithCamera(PDEVICE_OBJECT device, const std::function<void(camera::Camera&)>& change) {
    Changed(device, [&](Pdo& pdo) { change(*pdo.camera); });
}

void SetPortEnabled(PDEVICE_OBJECT device, bool enabled) {
    Changed(device, [&](Pdo& pdo) { pdo.portEnabled = pdo.present && enabled; });
}

void SetFrameNumber(PDEVICE_OBJECT device, ULONG frame) {
    Changed(device, [&](Pdo& pdo) { pdo.frame = frame; });
}

void FailUrb(PDEVICE_OBJECT device, USHORT function, unsigned occurrence, USBD_STATUS usbdStatus, NTSTATUS irpStatus) {
    Changed(device, [&](Pdo& pdo) {
        pdo.urbFaults.push_back({function, std::max(occurrence, 1u), usbdStatus, irpStatus});
    });
}

void FailPnp(PDEVICE_OBJECT device, UCHAR minor, NTSTATUS status) {
    Changed(device, [&](Pdo& pdo) { pdo.pnpFaults[minor] = status; });
}

std::vector<SubmittedUrb> History(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return {};
    std::lock_guard guard(pdo->lock);
    return pdo->history;
}

size_t PendingCount(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return 0;
    std::lock_guard guard(pdo->lock);
    return pdo->waiting.size() + pdo->ready.size();
}

void Settle(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return;
    std::unique_lock guard(pdo->lock);
    pdo->changed.wait(guard, [&] { return pdo->ready.empty() && pdo->completing == 0; });
}

DEVICE_POWER_STATE PowerState(PDEVICE_OBJECT device) {
    PdoPtr pdo = Find(device);
    if (!pdo) return PowerDeviceUnspecified;
    std::lock_guard guard(pdo->lock);
    return pdo->power;
}

NTSTATUS IrpStatusFor(USBD_STATUS status) {
    switch (status) {
        case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE: return STATUS_NO_SUCH_DEVICE;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_BAD_START_FRAME:
        case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
        case USBD_STATUS_INTERFACE_NOT_FOUND:
        case USBD_STATUS_INAVLID_PIPE_FLAGS: return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
        case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
        case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
        default: return USBD_ERROR(status) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
}

void ResetForTest() {
    std::map<PDEVICE_OBJECT, PdoPtr> all;
    HubDriver* oldHub;
    {
        std::lock_guard guard(registryLock);
        all.swap(pdos);
        oldHub = hub;
        hub = nullptr;
        nextPort = 1;
    }
    for (auto& [device, pdo] : all) {
        {
            // Forgotten, not completed: the kernel's reset frees their IRPs.
            std::lock_guard guard(pdo->lock);
            pdo->waiting.clear();
            pdo->ready.clear();
        }
        pdo->thread.reset();
        // The kernel may have been reset first, freeing the object; only a live, detached PDO is deleted here.
        if (kernel::LookupDevice(pdo->name.c_str()) == device && !device->AttachedDevice) IoDeleteDevice(device);
    }
    delete oldHub;
}

}  // namespace usb
