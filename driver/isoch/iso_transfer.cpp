// The isochronous request set (the record's checks, the slots with their URBs and IRPs) and the one-shot
// transfer, which runs a set of URBs once straight into or out of the caller's buffer and returns when
// every packet is done: payload first, then each packet's descriptor as the USB stack left it.
//
// Completions of one pipe may run at once on several processors, yet the packets must stay in the order
// they passed the wire, and each slot's next URB must go down after the URBs sent before it. So a
// completion only pushes its slot on the set's Finished list with one compare-exchange, and the completion
// that found the list idle (none) becomes the one drainer: it takes what is queued, marks those slots
// returned, and handles them in the order they went down the pipe (slot 0, 1, ... round and round, ended
// slots skipped) for as long as the next one is back, each handled slot sent again before the next is
// handled. Then it sets the list back to idle, or drains again if more came back meanwhile. A slot that
// comes back early (a URB the stack refused at once) waits for its turn; the slots before it are down and
// come back by themselves. The creator keeps the drainer's part until all first sends are down. Every
// other completion touches nothing after its compare-exchange, and a URB the stack completes inside the
// drainer's own IofCallDriver is only queued, so the drainer never recurses.
#include "driver/isoch/iso_transfer.h"

#include "driver/core/pipe_table.h"

namespace {

constexpr ULONG IsoUrbHead = sizeof(struct _URB_ISOCH_TRANSFER);
constexpr ULONG PacketRecordSize = sizeof(USBD_ISO_PACKET_DESCRIPTOR);
static_assert(IsoUrbHead == 152, "an isochronous URB is 152 bytes and 12 more per packet on x64");
static_assert(PacketRecordSize == LUMORA_ISO_PACKET_RECORD_SIZE, "the caller's packet records are descriptors");
// The most packets whose URB length still fits the header's 16-bit Length.
constexpr ULONG MaxPacketsPerUrb = (0xFFFF - IsoUrbHead) / PacketRecordSize;
// The waiting handler's thread gets the boost of a finished wait.
constexpr LONG SlotDoneIncrement = 1;

USHORT IsoUrbLength(ULONG Packets) { return static_cast<USHORT>(GET_ISO_URB_SIZE(Packets)); }

PDEVICE_OBJECT LowerOf(const IsoStream* Stream) { return ExtensionOf(Stream->Device)->LowerDeviceObject; }

// One location more than the stack below needs; its depth is read anew each time.
CCHAR SlotStackSize(const IsoStream* Stream) { return static_cast<CCHAR>(LowerOf(Stream)->StackSize + 1); }

bool FitsIn32Bits(ULONGLONG Value) { return (Value >> 32) == 0; }

NTSTATUS IsoTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// One completion of a one-shot slot: its descriptors go to the caller, then the slot either sends its
// next URB or, past the last packet, lets go of its URB and IRP. Neither the request's status nor the
// URB's ends the transfer: a failed submission is copied and followed by the next like any other, and the
// packets' own statuses tell the caller.
BOOLEAN AdvanceTransferSlot(IsoStream* Stream, IsoSlot* Slot) {
    RtlCopyMemory(Stream->Descriptors + PacketRecordSize * Slot->PacketIndex, Slot->Urb->UrbIsochronousTransfer.IsoPacket,
                  PacketRecordSize * Stream->PacketsPerUrb);
    // Never past TotalPackets, a multiple of this step.
    Slot->PacketIndex += Stream->SlotCount * Stream->PacketsPerUrb;
    if (Slot->PacketIndex >= Stream->TotalPackets) {
        ReleaseIsoSlot(Slot);
        return FALSE;
    }
    AimIsoSlot(Slot, IsoTransferComplete);
    IofCallDriver(LowerOf(Stream), Slot->Irp);
    return TRUE;
}

// The handler waits for every slot's event in turn: once the last is set nothing of the set is touched.
VOID EndTransfer(IsoStream* Stream) {
    IsoSlot* slots = Stream->Slots;
    const ULONG count = Stream->SlotCount;
    for (ULONG i = 0; i < count; ++i) {
        KeSetEvent(&slots[i].DoneEvent, SlotDoneIncrement, FALSE);
    }
}

NTSTATUS IsoTransferComplete(PDEVICE_OBJECT, PIRP, PVOID Context) {
    IsoSlotReturned(static_cast<IsoSlot*>(Context), AdvanceTransferSlot, EndTransfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Finished is none while idle, DrainingMark while a drainer runs with nothing queued, and otherwise the
// queued slots, newest first, linked through NextFinished down to one of the two.
IsoSlot* DrainingMark() { return reinterpret_cast<IsoSlot*>(~static_cast<ULONG_PTR>(0)); }

PVOID volatile* FinishedList(IsoStream* Stream) { return reinterpret_cast<PVOID volatile*>(&Stream->Finished); }

// Caller is the one drainer. Takes what came back, then handles the slots in the order they went down the
// pipe for as long as the next one is back, skipping ended slots, which send nothing more.
VOID DrainReturnedSlots(IsoStream* Stream, IsoSlotHandler* Handle, IsoSetEnd* End) {
    for (;;) {
        auto* taken = static_cast<IsoSlot*>(InterlockedExchangePointer(FinishedList(Stream), DrainingMark()));
        while (taken != nullptr && taken != DrainingMark()) {
            IsoSlot* next = taken->NextFinished;
            taken->Returned = TRUE;
            taken = next;
        }
        while (Stream->LiveSlots != 0) {
            IsoSlot* slot = &Stream->Slots[Stream->NextSlot];
            if (!slot->Ended && !slot->Returned) {
                break;
            }
            Stream->NextSlot = (Stream->NextSlot + 1) % Stream->SlotCount;
            if (slot->Ended) {
                continue;
            }
            slot->Returned = FALSE;
            if (!Handle(Stream, slot)) {
                slot->Ended = TRUE;
                --Stream->LiveSlots;
            }
        }
        if (Stream->LiveSlots == 0) {
            End(Stream);
            return;
        }
        if (InterlockedCompareExchangePointer(FinishedList(Stream), nullptr, DrainingMark()) == DrainingMark()) {
            return;
        }
    }
}

// The isochronous pipe of entry PipeIndex, copied out of the current pipe table.
NTSTATUS FindIsoPipe(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex, USBD_PIPE_HANDLE* PipeHandle,
                     UCHAR* EndpointAddress) {
    PUSBD_INTERFACE_INFORMATION table;
    PUSBD_PIPE_INFORMATION pipe;
    NTSTATUS status = AcquirePipe(DeviceObject, PipeIndex, &table, &pipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (pipe->PipeType != UsbdPipeTypeIsochronous) {
        status = STATUS_INVALID_PARAMETER;
    } else if (pipe->PipeHandle == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        *PipeHandle = pipe->PipeHandle;
        *EndpointAddress = pipe->EndpointAddress;
    }
    ReleasePipeTable(table);
    return status;
}

// Every field is used as a count or a size, every product of them must hold in 32 bits, and a URB's
// length in its header's 16: the URB's buffer (PacketSize x PacketsPerUrb), all slots' buffers together,
// and the payload and descriptor areas of PacketCount packets, which the caller's buffer or the rings
// hold. Each product is formed only from factors already known to fit, so none wraps in 64 bits either.
bool IsoRecordFits(const IsoTransferParams* Params, ULONG* AreaLength) {
    if (Params->PacketSize == 0 || Params->PacketCount == 0 || Params->PacketsPerUrb == 0 || Params->UrbCount == 0 ||
        Params->PacketsPerUrb > MaxPacketsPerUrb) {
        return false;
    }
    const ULONGLONG urbBytes = static_cast<ULONGLONG>(Params->PacketSize) * Params->PacketsPerUrb;
    return FitsIn32Bits(urbBytes) && FitsIn32Bits(urbBytes * Params->UrbCount) &&
           IsoAreaLength(Params->PacketCount, Params->PacketSize, AreaLength);
}

// Slot Index's URB and IRP, aimed at the slot's first packets with Completion; STATUS_NO_MEMORY, with
// nothing of the slot left, when either cannot be had.
NTSTATUS BuildIsoSlot(IsoStream* Stream, ULONG Index, PIO_COMPLETION_ROUTINE Completion) {
    IsoSlot* slot = &Stream->Slots[Index];
    slot->Urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, IsoUrbLength(Stream->PacketsPerUrb)));
    if (slot->Urb == nullptr) {
        return STATUS_NO_MEMORY;
    }
    slot->Irp = IoAllocateIrp(SlotStackSize(Stream), FALSE);
    if (slot->Irp == nullptr) {
        ExFreePool(slot->Urb);
        return STATUS_NO_MEMORY;
    }
    slot->PacketIndex = Stream->PacketsPerUrb * Index;
    slot->Stream = Stream;
    KeInitializeEvent(&slot->DoneEvent, NotificationEvent, FALSE);
    slot->NextFinished = nullptr;
    slot->Returned = FALSE;
    slot->Ended = FALSE;
    AimIsoSlot(slot, Completion);
    return STATUS_SUCCESS;
}

}  // namespace

BOOLEAN IsoAreaLength(ULONG PacketCount, ULONG PacketSize, ULONG* Length) {
    const ULONGLONG payload = static_cast<ULONGLONG>(PacketCount) * PacketSize;
    if (!FitsIn32Bits(payload)) {
        return FALSE;
    }
    const ULONGLONG area = payload + static_cast<ULONGLONG>(PacketCount) * PacketRecordSize;
    if (!FitsIn32Bits(area)) {
        return FALSE;
    }
    *Length = static_cast<ULONG>(area);
    return TRUE;
}

// The dispatcher has admitted at least the record's 20 bytes.
NTSTATUS CheckIsoRequest(const ControlRequest* Request, IsoRequest* Iso) {
    RtlCopyMemory(&Iso->Params, Request->SystemBuffer, sizeof(Iso->Params));
    NTSTATUS status = FindIsoPipe(Request->DeviceObject, Iso->Params.PipeIndex, &Iso->PipeHandle, &Iso->EndpointAddress);
    if (NT_SUCCESS(status) && !IsoRecordFits(&Iso->Params, &Iso->AreaLength)) {
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

VOID AimIsoSlot(IsoSlot* Slot, PIO_COMPLETION_ROUTINE Completion) {
    const IsoStream* stream = Slot->Stream;
    const ULONG packets = stream->PacketsPerUrb;
    const USHORT length = IsoUrbLength(packets);
    struct _URB_ISOCH_TRANSFER* iso = &Slot->Urb->UrbIsochronousTransfer;
    // No start frame, no MDL, no link: everything not set here is 0.
    RtlZeroMemory(iso, length);
    iso->Hdr.Length = length;
    iso->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso->PipeHandle = stream->PipeHandle;
    iso->TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
    // The pipe's direction decides, whichever code started the transfer.
    if (USB_ENDPOINT_DIRECTION_IN(stream->EndpointAddress)) {
        iso->TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    }
    iso->TransferBufferLength = stream->PacketSize * packets;
    iso->TransferBuffer = stream->Payload + static_cast<SIZE_T>(stream->PacketSize) * Slot->PacketIndex;
    iso->NumberOfPackets = packets;
    // Each packet reads "nothing moved" until the stack fills it in as it passes: a URB the stack refuses
    // without looking at its packets must not pass the slot's earlier data off as new (the stack takes
    // a packet's size from the offsets, not from its Length).
    for (ULONG j = 0; j < packets; ++j) {
        iso->IsoPacket[j].Offset = j * stream->PacketSize;
        iso->IsoPacket[j].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    }

    const CCHAR stackSize = SlotStackSize(stream);
    IoInitializeIrp(Slot->Irp, IoSizeOfIrp(stackSize), stackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Slot->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Slot->Urb;
    IoSetCompletionRoutine(Slot->Irp, Completion, Slot, TRUE, TRUE, TRUE);
}

VOID ReleaseIsoSlot(IsoSlot* Slot) {
    IoFreeIrp(Slot->Irp);
    ExFreePool(Slot->Urb);
}

IsoStream* CreateIsoStream(PDEVICE_OBJECT DeviceObject, const IsoRequest* Iso, PUCHAR Payload,
                           PIO_COMPLETION_ROUTINE Completion) {
    auto* stream = static_cast<IsoStream*>(ExAllocatePool(NonPagedPool, sizeof(IsoStream)));
    if (stream == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(stream, sizeof(IsoStream));
    stream->Device = DeviceObject;
    stream->PacketSize = Iso->Params.PacketSize;
    stream->PipeHandle = Iso->PipeHandle;
    stream->EndpointAddress = Iso->EndpointAddress;
    stream->Payload = Payload;
    stream->PacketsPerUrb = Iso->Params.PacketsPerUrb;
    stream->SlotCount = Iso->Params.UrbCount;
    stream->LiveSlots = stream->SlotCount;
    // The creator drains until its first sends are done.
    stream->Finished = DrainingMark();
    stream->Slots = static_cast<IsoSlot*>(ExAllocatePool(NonPagedPool, sizeof(IsoSlot) * static_cast<SIZE_T>(stream->SlotCount)));
    if (stream->Slots == nullptr) {
        ExFreePool(stream);
        return nullptr;
    }
    ULONG built = 0;
    while (built < stream->SlotCount && NT_SUCCESS(BuildIsoSlot(stream, built, Completion))) {
        ++built;
    }
    if (built < stream->SlotCount) {
        DeleteIsoStream(stream, built);
        return nullptr;
    }
    return stream;
}

VOID DeleteIsoStream(IsoStream* Stream, ULONG UnsentSlots) {
    for (ULONG i = 0; i < UnsentSlots; ++i) {
        ReleaseIsoSlot(&Stream->Slots[i]);
    }
    ExFreePool(Stream->Slots);
    ExFreePool(Stream);
}

VOID SendIsoSlots(IsoStream* Stream, IsoSlotHandler* Handle, IsoSetEnd* End) {
    PDEVICE_OBJECT lower = LowerOf(Stream);
    // Completions meanwhile only queue their slots: the caller is still the drainer.
    for (ULONG i = 0; i < Stream->SlotCount; ++i) {
        IofCallDriver(lower, Stream->Slots[i].Irp);
    }
    DrainReturnedSlots(Stream, Handle, End);
}

VOID IsoSlotReturned(IsoSlot* Slot, IsoSlotHandler* Handle, IsoSetEnd* End) {
    IsoStream* stream = Slot->Stream;
    IsoSlot* head;
    do {
        head = static_cast<IsoSlot*>(ReadPointerAcquire(FinishedList(stream)));
        Slot->NextFinished = head;
    } while (InterlockedCompareExchangePointer(FinishedList(stream), Slot, head) != head);
    // Only the completion that found no drainer goes on; every other touches nothing more.
    if (head == nullptr) {
        DrainReturnedSlots(stream, Handle, End);
    }
}

// The record's checks first, then the caller's buffer: it must hold both areas, and larger is fine.
// Every slot makes PacketCount / (PacketsPerUrb x UrbCount) submissions, the last ending exactly at
// PacketCount, so the areas fill in packet order. No time limit: isochronous requests always come back.
NTSTATUS HandleIsoTransfer(const ControlRequest* request) {
    IsoRequest iso;
    NTSTATUS status = CheckIsoRequest(request, &iso);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const IsoTransferParams& params = iso.Params;
    if (params.PacketCount % (params.PacketsPerUrb * params.UrbCount) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (request->OutputLength < iso.AreaLength) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* buffer = static_cast<PUCHAR>(SystemAddressOf(request->Irp->MdlAddress));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IsoStream* stream = CreateIsoStream(request->DeviceObject, &iso, buffer, IsoTransferComplete);
    if (stream == nullptr) {
        return STATUS_NO_MEMORY;
    }
    stream->TotalPackets = params.PacketCount;
    // The record's checks keep this product in 32 bits.
    stream->Descriptors = buffer + params.PacketCount * params.PacketSize;

    SendIsoSlots(stream, AdvanceTransferSlot, EndTransfer);
    for (ULONG i = 0; i < stream->SlotCount; ++i) {
        KeWaitForSingleObject(&stream->Slots[i].DoneEvent, Suspended, KernelMode, FALSE, nullptr);
    }
    DeleteIsoStream(stream, 0);
    return STATUS_SUCCESS;
}
