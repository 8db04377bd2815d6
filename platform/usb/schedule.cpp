// The bus clock and the wire: per-pipe queues served in packets against the camera model, the bulk
// bandwidth shared per microframe, interrupt polls, the isochronous schedule, and the scheduler thread.
#include <algorithm>

#include "platform/kernel/internal.h"
#include "platform/usb/bus_internal.h"

namespace usb::detail {
namespace {

// Bytes of one bulk or interrupt packet: bits 0-10 of wMaxPacketSize.
ULONG PacketSize(const Pipe& pipe) { return std::max<ULONG>(1, pipe.maxPacketSize & 0x7FF); }

// What a bulk transfer moves per packet, an interrupt transfer per poll.
ULONG Unit(const Pipe& pipe) { return pipe.type == UsbdPipeTypeInterrupt ? ServiceBytes(pipe) : PacketSize(pipe); }

uint64_t AlignUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

ULONG Units(ULONG bytes, ULONG unit) { return (bytes + unit - 1) / unit; }

bool Servable(const Pipe& pipe) {
    return !pipe.queue.empty() && !pipe.queue.front()->held && (pipe.type == UsbdPipeTypeIsochronous || !pipe.blocked);
}

bool BulkServable(const Pdo& pdo) {
    return std::any_of(pdo.pipes.begin(), pdo.pipes.end(),
                       [](const auto& p) { return p.second.type == UsbdPipeTypeBulk && Servable(p.second); });
}

// Caller holds pdo.lock. A pipe of the paced bus starts to have work at bulk slot `from` (by default now):
// bandwidth and polls that passed while it had none are not owed to it.
void Awaken(Pdo& pdo, Pipe& pipe, std::optional<uint64_t> from = {}) {
    if (!pdo.options.paced) return;
    uint64_t slot = from.value_or(pdo.clock.Now() * kBulkPacketsPerMicroframe);
    if (pipe.type == UsbdPipeTypeBulk && !BulkServable(pdo)) pdo.bulkNext = std::max(pdo.bulkNext, slot);
    if (pipe.type == UsbdPipeTypeInterrupt)
        pipe.nextPoll = std::max(pipe.nextPoll, AlignUp(slot / kBulkPacketsPerMicroframe, Period(pipe)));
}

template <typename Visit>
void ForEachPipe(Pdo& pdo, Visit visit) {
    visit(pdo.defaultPipe);
    for (auto& [handle, pipe] : pdo.pipes) visit(pipe);
}

// Unblock, for a change on the device at bulk slot `changed` of the wire: a pipe that waited on the device
// (the host polling it all along) may go on from there.
void UnblockAt(Pdo& pdo, std::optional<uint64_t> changed) {
    ForEachPipe(pdo, [&](Pipe& pipe) {
        if (!pipe.blocked) return;
        if (!pipe.queue.empty() && !pipe.queue.front()->held) Awaken(pdo, pipe, changed);  // judged while still blocked
        pipe.blocked = false;
    });
}

bool ServeControl(Pdo& pdo, Pipe& pipe, Request& r) {
    if (!pdo.portEnabled) {
        Finish(pdo, r, USBD_STATUS_DEV_NOT_RESPONDING);
        return true;
    }
    UCHAR none = 0;
    camera::Outcome o = camera::Control(pdo.camera.get(), r.setup, r.data ? r.data : &none);
    if (o.reply == camera::Reply::Nak) {
        pipe.blocked = true;
        return false;
    }
    if (o.reply == camera::Reply::Done) r.moved = std::min(o.bytes, r.length);
    Finish(pdo, r, ReplyStatus(o.reply));
    return true;
}

// Caller holds pdo.lock. Data moved in microframes first to last: those not counted yet carried data.
void NoteData(Pdo& pdo, uint64_t first, uint64_t last) {
    first = std::max(first, pdo.lastDataMicroframe + 1);
    if (last < first) return;
    pdo.dataMicroframes += last - first + 1;
    pdo.lastDataMicroframe = last;
}

// Offers the device up to budget more bytes of a bulk or interrupt transfer, in one call, its first packet
// in bulk slot `slot`: a full packet does not end the transfer, a short one does, and so does its length.
// *bytes gets what moved. True when the transfer finished. A NAK of a device that will have data at a
// known slot (a sensor filling its FIFO) leaves the pipe waiting for that slot instead of blocked.
bool Offer(Pdo& pdo, Pipe& pipe, Request& r, uint64_t slot, uint64_t budget, ULONG* bytes) {
    *bytes = 0;
    if (pipe.halted) {
        Finish(pdo, r, USBD_STATUS_ENDPOINT_HALTED);
        return true;
    }
    if (!pdo.portEnabled) {
        Finish(pdo, r, USBD_STATUS_DEV_NOT_RESPONDING);
        return true;
    }
    ULONG left = r.length - r.moved;
    ULONG ask = ULONG(std::min<uint64_t>(left, budget));
    pipe.readySlot = 0;
    camera::SetWireTime(pdo.camera.get(), slot, kBulkPacketsPerMicroframe);
    camera::Outcome o = camera::Transfer(pdo.camera.get(), pipe.endpoint, r.data ? r.data + r.moved : nullptr, ask);
    ULONG unit = Unit(pipe);
    switch (o.reply) {
        case camera::Reply::Done: {
            ULONG n = std::min(o.bytes, ask);
            r.moved += n;
            *bytes = n;
            if (n < ask || r.moved == r.length || n % unit != 0) {
                Finish(pdo, r, USBD_STATUS_SUCCESS);
                return true;
            }
            return false;
        }
        case camera::Reply::Nak: {
            ULONG n = std::min(o.bytes, ask) / unit * unit;  // only whole packets went before the NAK
            r.moved += n;
            *bytes = n;
            pipe.readySlot = camera::SensorReadySlot(pdo.camera.get());
            pipe.blocked = pipe.readySlot == 0;
            return false;
        }
        case camera::Reply::Stall:
            pipe.halted = true;
            Finish(pdo, r, USBD_STATUS_STALL_PID);
            return true;
        case camera::Reply::NoResponse: break;
    }
    Finish(pdo, r, USBD_STATUS_DEV_NOT_RESPONDING);
    return true;
}

// Packets (bulk) or polls (interrupt) a service used on the wire.
ULONG WireUnits(const Pipe& pipe, ULONG bytes, bool finished) {
    return std::max<ULONG>(finished ? 1 : 0, Units(bytes, Unit(pipe)));
}

// Unpaced: a transfer served whole, its wire time added to the clock arithmetically; time the device
// needs to have its data (a sensor) passes on the clock too.
bool ServeNow(Pdo& pdo, Pipe& pipe, Request& r) {
    for (;;) {
        uint64_t now = pdo.clock.Now();
        uint64_t slot = std::max(pdo.bulkNext, now * kBulkPacketsPerMicroframe);
        ULONG bytes;
        bool finished = Offer(pdo, pipe, r, slot, UINT64_MAX, &bytes);
        ULONG units = WireUnits(pipe, bytes, finished);
        if (units != 0 && pipe.type == UsbdPipeTypeBulk) {
            pdo.bulkNext = slot + units;
            NoteData(pdo, slot / kBulkPacketsPerMicroframe, (pdo.bulkNext - 1) / kBulkPacketsPerMicroframe);
            // The microframe of the next free slot: a transfer that follows shares the rest of it.
            pdo.clock.AdvanceTo(pdo.bulkNext / kBulkPacketsPerMicroframe);
        } else if (units != 0) {
            uint64_t first = std::max(pipe.nextPoll, AlignUp(now, Period(pipe)));
            uint64_t last = first + uint64_t(units - 1) * Period(pipe);
            pipe.nextPoll = last + Period(pipe);
            NoteData(pdo, first, last);
            pdo.clock.AdvanceTo(last + 1);
        }
        if (finished || pipe.readySlot == 0) return finished;
        pdo.bulkNext = std::max(pdo.bulkNext, pipe.readySlot);
        pdo.clock.AdvanceTo(pdo.bulkNext / kBulkPacketsPerMicroframe);
    }
}

// Serves the packets of an isochronous transfer whose microframes lie before until; true once all have.
bool ServeIsoPackets(Pdo& pdo, Pipe& pipe, Request& r, uint64_t until) {
    _URB_ISOCH_TRANSFER& iso = r.urb->UrbIsochronousTransfer;
    ULONG count = iso.NumberOfPackets;
    for (; r.packetsDone < count; ++r.packetsDone) {
        ULONG i = r.packetsDone;
        uint64_t microframe = r.start + uint64_t(i) * r.step;
        if (microframe >= until) return false;
        USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
        ULONG end = i + 1 < count ? iso.IsoPacket[i + 1].Offset : r.length;
        packet.Length = 0;
        if (microframe < r.earliest) {
            packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            ++r.errors;
            continue;
        }
        camera::Outcome o{camera::Reply::NoResponse, 0};
        if (pdo.portEnabled)
            o = camera::IsoPacket(pdo.camera.get(), pipe.endpoint, uint32_t(microframe), r.data + packet.Offset,
                                  end - packet.Offset);
        if (o.reply == camera::Reply::Done || o.reply == camera::Reply::Nak) {
            packet.Length = o.reply == camera::Reply::Done ? std::min(o.bytes, end - packet.Offset) : 0;
            packet.Status = USBD_STATUS_SUCCESS;
            r.moved += packet.Length;
        } else {
            packet.Status = USBD_STATUS_ISO_TD_ERROR;
            ++r.errors;
        }
        if (packet.Length != 0) NoteData(pdo, microframe, microframe);
    }
    Finish(pdo, r, r.errors == count ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
    return true;
}

uint64_t IsoEnd(const Request& r) {
    return r.start + uint64_t(r.urb->UrbIsochronousTransfer.NumberOfPackets - 1) * r.step + 1;
}

// Paced: what the wire carried up to now, in batches. Returns the microframe by which more will be due.
std::optional<uint64_t> ServeDue(Pdo& pdo, Batch& done) {
    uint64_t now = pdo.clock.Now();
    std::optional<uint64_t> next;
    auto due = [&](uint64_t microframe) { next = std::min(next.value_or(UINT64_MAX), std::max(microframe, now + 1)); };
    uint64_t slots = now * kBulkPacketsPerMicroframe;
    uint64_t budget = slots > pdo.bulkNext ? slots - pdo.bulkNext : 0;  // bulk packets the wire had room for
    for (auto& [handle, pipe] : pdo.pipes) {
        while (Servable(pipe)) {
            Request& r = *pipe.queue.front();
            bool finished = false;
            if (pipe.type == UsbdPipeTypeIsochronous) {
                finished = ServeIsoPackets(pdo, pipe, r, now);
                if (!finished) {
                    uint64_t nextPacket = r.start + uint64_t(r.packetsDone) * r.step;
                    due(std::min(IsoEnd(r), std::max(nextPacket + 1, now + 8)));
                }
            } else if (pipe.type == UsbdPipeTypeBulk) {
                if (pipe.readySlot > pdo.bulkNext) {
                    // The device has nothing before that slot: the wire until then carries only NAKs.
                    if (pipe.readySlot >= slots) {
                        due((pipe.readySlot + kBulkPacketsPerMicroframe - 1) / kBulkPacketsPerMicroframe);
                        break;
                    }
                    budget -= std::min(budget, pipe.readySlot - pdo.bulkNext);
                    pdo.bulkNext = pipe.readySlot;
                }
                if (budget == 0) {
                    ULONG left = Units(r.length - r.moved, PacketSize(pipe));
                    due(std::min((pdo.bulkNext + std::max<ULONG>(left, 1) + kBulkPacketsPerMicroframe - 1) /
                                     kBulkPacketsPerMicroframe,
                                 now + 8));
                    break;
                }
                ULONG bytes;
                finished = Offer(pdo, pipe, r, pdo.bulkNext, budget * PacketSize(pipe), &bytes);
                uint64_t used = std::min<uint64_t>(budget, WireUnits(pipe, bytes, finished));
                budget -= used;
                if (bytes != 0)
                    NoteData(pdo, pdo.bulkNext / kBulkPacketsPerMicroframe,
                             (pdo.bulkNext + used - 1) / kBulkPacketsPerMicroframe);
                pdo.bulkNext += used;
            } else {
                ULONG period = Period(pipe);
                if (pipe.nextPoll >= now) {
                    due(pipe.nextPoll + 1);
                    break;
                }
                uint64_t polls = (now - pipe.nextPoll + period - 1) / period;
                ULONG bytes;
                finished = Offer(pdo, pipe, r, pipe.nextPoll * kBulkPacketsPerMicroframe, polls * ServiceBytes(pipe), &bytes);
                uint64_t first = pipe.nextPoll;
                pipe.nextPoll += uint64_t(std::max<ULONG>(1, WireUnits(pipe, bytes, finished))) * period;
                if (bytes != 0) NoteData(pdo, first, pipe.nextPoll - period);
            }
            if (!finished) {
                if (pipe.type != UsbdPipeTypeIsochronous && !pipe.blocked) continue;
                break;
            }
            done.push_back(std::move(pipe.queue.front()));
            pipe.queue.pop_front();
            // What it changed on the device happened on the wire, in the past of this batch.
            UnblockAt(pdo, pipe.type == UsbdPipeTypeIsochronous ? IsoEnd(r) * kBulkPacketsPerMicroframe
                           : pipe.type == UsbdPipeTypeBulk       ? pdo.bulkNext
                                                                 : pipe.nextPoll * kBulkPacketsPerMicroframe);
        }
    }
    return next;
}

void SchedulerLoop(Pdo* p) {
    Pdo& pdo = *p;
    kernel::SetCurrentIrql(DISPATCH_LEVEL);
    std::unique_lock guard(pdo.lock);
    while (!pdo.stopping) {
        Batch done;
        while (!pdo.incoming.empty()) {  // threaded: looked at here, in the order they arrived
            RequestPtr r = std::move(pdo.incoming.front());
            pdo.incoming.pop_front();
            Arrive(pdo, std::move(r), done);
        }
        std::optional<uint64_t> next;
        bool threaded = pdo.options.completion == Completion::Threaded;
        if (pdo.options.paced) {
            Pump(pdo, done, threaded ? Bit(Kind::Control) : 0);
            next = ServeDue(pdo, done);
        } else {
            Pump(pdo, done, Bit(Kind::Iso) | (threaded ? kWireKinds : 0));
        }
        Deliver(pdo, std::move(done), guard, false);
        UpdateClock(pdo);
        pdo.changed.notify_all();
        if (pdo.stopping) break;
        if (pdo.kicked) {
            pdo.kicked = false;
            continue;
        }
        if (next && pdo.clock.following && !pdo.clock.held)
            pdo.work.wait_until(guard, pdo.clock.TimeOf(*next), [&] { return pdo.kicked || pdo.stopping; });
        else
            pdo.work.wait(guard, [&] { return pdo.kicked || pdo.stopping; });
        pdo.kicked = false;
    }
    kernel::ResetThreadState();
}

}  // namespace

ULONG ServiceBytes(const Pipe& pipe) { return PacketSize(pipe) * (1 + ((pipe.maxPacketSize >> 11) & 3)); }

ULONG Period(const Pipe& pipe) { return 1u << (std::clamp<unsigned>(pipe.interval, 1, 16) - 1); }

USBD_STATUS ReplyStatus(camera::Reply reply) {
    switch (reply) {
        case camera::Reply::Done: return USBD_STATUS_SUCCESS;
        case camera::Reply::Stall: return USBD_STATUS_STALL_PID;
        case camera::Reply::Nak:
        case camera::Reply::NoResponse: break;
    }
    return USBD_STATUS_DEV_NOT_RESPONDING;
}

void Finish(Pdo& pdo, Request& r, USBD_STATUS usbd, NTSTATUS irpStatus) {
    r.usbd = usbd;
    r.status = irpStatus;
    r.finished = true;
    if (!r.history) return;
    SubmittedUrb& h = HistoryOf(pdo, r);
    h.usbdStatus = usbd;
    h.irpStatus = irpStatus;
    if (r.transferLength) h.actualLength = ReportedLength(r);
}

void Finish(Pdo& pdo, Request& r, USBD_STATUS usbd) { Finish(pdo, r, usbd, IrpStatusFor(usbd)); }

ULONG ReportedLength(const Request& r) {
    return USBD_ERROR(r.usbd) && r.usbd != USBD_STATUS_CANCELED ? 0 : r.moved;
}

void EndEarly(Pdo& pdo, Request& r, USBD_STATUS usbd) {
    if (r.kind == Kind::Iso) {
        _URB_ISOCH_TRANSFER& iso = r.urb->UrbIsochronousTransfer;
        for (ULONG i = r.packetsDone; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Length = 0;
            iso.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            ++r.errors;
        }
        r.packetsDone = iso.NumberOfPackets;
    }
    Finish(pdo, r, usbd);
}

void FailPipe(Pdo& pdo, Pipe& pipe, USBD_STATUS usbd, Batch& done) {
    for (RequestPtr& r : pipe.queue) {
        EndEarly(pdo, *r, usbd);
        done.push_back(std::move(r));
    }
    pipe.queue.clear();
    pipe.blocked = false;
    pipe.readySlot = 0;
    Rewind(pipe);
}

void Rewind(Pipe& pipe) {
    if (pipe.type != UsbdPipeTypeIsochronous) return;
    if (pipe.queue.empty()) {
        pipe.scheduled = false;
        return;
    }
    const Request& last = *pipe.queue.back();
    pipe.nextMicroframe = last.start + uint64_t(last.urb->UrbIsochronousTransfer.NumberOfPackets) * last.step;
}

void FailAll(Pdo& pdo, USBD_STATUS usbd, Batch& done) {
    ForEachPipe(pdo, [&](Pipe& pipe) { FailPipe(pdo, pipe, usbd, done); });
    for (RequestPtr& r : pdo.held) {
        Finish(pdo, *r, usbd);
        done.push_back(std::move(r));
    }
    pdo.held.clear();
}

USBD_STATUS ScheduleIso(Pdo& pdo, Pipe& pipe, Request& r) {
    _URB_ISOCH_TRANSFER& iso = r.urb->UrbIsochronousTransfer;
    uint64_t now = pdo.clock.Now();
    ULONG frame = CurrentFrame(pdo);
    r.step = Period(pipe);
    r.earliest = now;  // packets of microframes that have passed are late
    if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // After the pipe's last scheduled packet; at the next frame when that has passed.
        r.start = pipe.scheduled && pipe.nextMicroframe >= now ? pipe.nextMicroframe : (now / 8 + 1) * 8;
    } else {
        int32_t ahead = int32_t(iso.StartFrame - frame);
        if (ahead <= -int32_t(kIsoStartFrameRange) || ahead >= int32_t(kIsoStartFrameRange))
            return USBD_STATUS_BAD_START_FRAME;
        r.start = uint64_t(std::max<int64_t>(0, int64_t(now / 8) + ahead)) * 8;
    }
    pipe.scheduled = true;
    pipe.nextMicroframe = r.start + uint64_t(iso.NumberOfPackets) * r.step;
    return USBD_STATUS_SUCCESS;
}

void Enqueue(Pdo& pdo, RequestPtr r) {
    Pipe& pipe = *PipeOf(pdo, r->pipe);
    if (pipe.queue.empty()) pipe.readySlot = 0;
    if (pipe.queue.empty() && !r->held) Awaken(pdo, pipe);
    pipe.queue.push_back(std::move(r));
}

void Unblock(Pdo& pdo) { UnblockAt(pdo, {}); }

void ReleaseHeld(Pdo& pdo, Pipe& pipe, Request& r) {
    if (pipe.queue.front().get() == &r) {
        Awaken(pdo, pipe);  // judged while it still holds the pipe
        pipe.blocked = false;
    }
    r.held = false;
}

void Pump(Pdo& pdo, Batch& done, unsigned kinds) {
    if (kinds == 0) return;
    // Unpaced, the clock stands while the bus serves: what one transfer changes on the device, the next
    // sees at the same place on the wire, however long the machine took in between.
    if (!pdo.options.paced) pdo.clock.Follow(false);
    for (bool moved = true; moved;) {
        moved = false;
        ForEachPipe(pdo, [&](Pipe& pipe) {
            while (Servable(pipe) && (kinds & Bit(pipe.queue.front()->kind))) {
                Request& r = *pipe.queue.front();
                if (r.kind == Kind::Iso && pdo.clock.held) break;  // its frames never come while held
                ULONG before = r.moved;
                bool finished;
                if (r.kind == Kind::Iso) {
                    finished = ServeIsoPackets(pdo, pipe, r, UINT64_MAX);
                    pdo.clock.AdvanceTo(IsoEnd(r));
                } else if (r.kind == Kind::Control) {
                    finished = ServeControl(pdo, pipe, r);
                } else {
                    finished = ServeNow(pdo, pipe, r);
                }
                if (finished || r.moved != before) moved = true;
                if (!finished) break;
                done.push_back(std::move(pipe.queue.front()));
                pipe.queue.pop_front();
            }
        });
        if (moved) Unblock(pdo);  // the device may have something for the others now
    }
}

unsigned HereKinds(const Pdo& pdo) {
    if (pdo.options.completion == Completion::Threaded) return 0;
    return pdo.options.paced ? Bit(Kind::Control) : kWireKinds;
}

bool Busy(const Pdo& pdo) {
    if (!pdo.incoming.empty() || !pdo.ready.empty() || pdo.completing > 0) return true;
    if (Servable(pdo.defaultPipe)) return true;
    return std::any_of(pdo.pipes.begin(), pdo.pipes.end(), [&](const auto& p) {
        return Servable(p.second) && !(p.second.type == UsbdPipeTypeIsochronous && pdo.clock.held);
    });
}

void UpdateClock(Pdo& pdo) {
    if (!pdo.options.paced) pdo.clock.Follow(!Busy(pdo));
}

ULONG CurrentFrame(const Pdo& pdo) { return ULONG(pdo.clock.Now() / 8); }

void Kick(Pdo& pdo) {
    pdo.kicked = true;
    pdo.work.notify_one();
}

void StartScheduler(Pdo& pdo) { pdo.scheduler = std::thread(SchedulerLoop, &pdo); }

}  // namespace usb::detail
