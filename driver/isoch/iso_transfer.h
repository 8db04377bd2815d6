// The isochronous request set that both isochronous modes use: a stream record owning a table of slots,
// each one URB with its own IRP, built once and sent again and again.
#pragma once

#include "driver/control/control_handlers.h"
#include "driver/core/device_extension.h"
#include "driver/isoch/ring_buffer.h"
#include "driver/lumora_ioctl.h"

struct IsoSlot;

// The pipe's handle and endpoint address are copies: an interface selection or a removal may free the
// pipe table while the slots still run.
struct IsoStream {
    PDEVICE_OBJECT Device;
    ULONG PacketSize;
    ULONG TotalPackets;  // one-shot: packets of the whole transfer
    USBD_PIPE_HANDLE PipeHandle;
    UCHAR EndpointAddress;
    PUCHAR Payload;      // the caller's mapped buffer (one-shot) or the stream's own buffer
    PUCHAR Descriptors;  // one-shot: the caller's descriptor area
    ULONG PacketsPerUrb;
    ULONG SlotCount;
    ULONG LiveSlots;  // slots not yet ended; only the draining completion touches it
    RingBuffer* DataRing;
    RingBuffer* DescriptorRing;
    IsoSlot* volatile Finished;  // slots whose requests came back, not yet taken by the draining completion
    ULONG NextSlot;              // the slot whose request the pipe gives back next; the drainer's alone
    IsoSlot* Slots;
};

struct IsoSlot {
    ULONG PacketIndex;  // the first packet, within the whole transfer, of the slot's current URB
    IsoStream* Stream;
    PURB Urb;
    PIRP Irp;
    KEVENT DoneEvent;      // one-shot: set once every slot has made its last submission
    IsoSlot* NextFinished;  // the link of IsoStream::Finished
    BOOLEAN Returned;       // the drainer's: its request came back and waits for its turn
    BOOLEAN Ended;          // the drainer's: the slot sends nothing more
};

// How a mode handles one slot whose request came back, in the order the slots went down the pipe:
// TRUE when it sent the slot again, FALSE when the slot has ended (its URB and IRP released). And what it
// does once every slot has ended: the last use of the request set by its completions.
typedef BOOLEAN IsoSlotHandler(IsoStream* Stream, IsoSlot* Slot);
typedef VOID IsoSetEnd(IsoStream* Stream);

// A request's record, its pipe's handle and endpoint address as the pipe table gave them, and the
// length of its payload and descriptor areas.
struct IsoRequest {
    IsoTransferParams Params;
    USBD_PIPE_HANDLE PipeHandle;
    UCHAR EndpointAddress;
    ULONG AreaLength;
};

// The request's record, its pipe checked against the device's pipe table and its own fields checked for
// a request set that can be built: STATUS_UNSUCCESSFUL without a table or with a closed pipe,
// STATUS_INVALID_PARAMETER for anything else it cannot serve. Nothing is allocated or sent.
NTSTATUS CheckIsoRequest(const ControlRequest* Request, IsoRequest* Iso);
// A stream record for the request with every slot built for Completion, its URBs aimed at Payload; none
// when memory is short, and then nothing of it is left.
IsoStream* CreateIsoStream(PDEVICE_OBJECT DeviceObject, const IsoRequest* Iso, PUCHAR Payload,
                           PIO_COMPLETION_ROUTINE Completion);
// PacketCount packets of PacketSize bytes followed by their descriptors, in *Length; FALSE when that
// does not fit in 32 bits.
BOOLEAN IsoAreaLength(ULONG PacketCount, ULONG PacketSize, ULONG* Length);
// Releases the URB and IRP of the first UnsentSlots slots, the slot table and the record.
VOID DeleteIsoStream(IsoStream* Stream, ULONG UnsentSlots);
// Builds a slot's URB afresh for its current PacketIndex and readies its IRP to carry it down with
// Completion: for the first submission and for every one after it.
VOID AimIsoSlot(IsoSlot* Slot, PIO_COMPLETION_ROUTINE Completion);
// Hands every slot's IRP to the driver below, slot 0 first, then handles with Handle (and End) what came
// back meanwhile. Until then the caller keeps the drainer's part that the set is created with, so no
// slot is sent again before every slot went down once. The set may be gone when this returns.
VOID SendIsoSlots(IsoStream* Stream, IsoSlotHandler* Handle, IsoSetEnd* End);
// A slot's request came back (from its completion routine, at up to DISPATCH_LEVEL): the slots are
// handled one at a time and in pipe order by Handle, and End runs once the last slot has ended.
VOID IsoSlotReturned(IsoSlot* Slot, IsoSlotHandler* Handle, IsoSetEnd* End);
// The slot's URB released and its IRP freed, once it will not be sent again.
VOID ReleaseIsoSlot(IsoSlot* Slot);
