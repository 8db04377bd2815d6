// Continuous streaming: the start builds a request set whose slots resubmit themselves without end, each
// completion pushing its URB's packet descriptors and then its payload into two rings that the
// application drains with stream reads; a stop ends each slot at its next completion.
//
// How the pieces are held apart:
// - Once started, the stream belongs to its slots. It also holds one count in the device's I/O gate
//   until it is released, so removal's drain waits for its end.
// - Completions of one stream may run at once on several processors, but the rings take one producer
//   and LiveSlots has no lock; nor may a lock be held across a push, which takes the ring's own. The
//   request set's hand-off (IsoSlotReturned, iso_transfer.cpp) has one completion at a time handle the
//   slots that came back, in the order their URBs went down the pipe, so the rings get the packets in
//   the order the camera sent them.
// - A slot ends when its request failed, when a stop was requested, or once removal has begun.
//   RemovePending is set before removal aborts the pipes and never cleared, so a slot that was inside its
//   completion during the aborts and sent once more still ends at its next completion; the stop flag,
//   which a start clears, could not promise that. The drainer that ends the last slot is the only one
//   left: it unpublishes the rings, if they are still its own, and drops the slots' hold.
// - IsoStreamHolds counts the holds on the device's stream: one for its slots while any runs, one for
//   a stream read in progress. A read takes one only while the count is above 0, so it never revives a
//   released stream; the last holder to let go, completion or read, releases the stream, its rings and
//   its gate count. So a read never meets a released ring, and the completion never waits for a read.
// - IsoReadLock lets one stream read in at a time: two would both move the rings' read positions.
// - One stream per device: a start claims IsoActiveStream by compare-exchange, and it stays claimed until
//   the stream's release; a start meanwhile, while the stream runs or ends, is refused as busy.
#include "driver/isoch/iso_transfer.h"

namespace {

// The pointer fields shared without a lock, as the interlocked and ordered accesses take them.
template <typename T>
PVOID volatile* Shared(T* volatile* Field) {
    return reinterpret_cast<PVOID volatile*>(Field);
}

template <typename T>
T* ReadShared(T* volatile* Field) {
    return static_cast<T*>(ReadPointerAcquire(Shared(Field)));
}

NTSTATUS IsoStreamComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Lets go of one hold on the device's stream. The last one releases the stream with its rings, then
// its count in the I/O gate, after which removal may take the device apart: nothing is touched after.
VOID DropStreamHold(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    if (InterlockedDecrement(&extension->IsoStreamHolds) != 0) {
        return;
    }
    IsoStream* stream = ReadShared(&extension->IsoActiveStream);
    RingBufferDestroy(stream->DescriptorRing);
    RingBufferDestroy(stream->DataRing);
    ExFreePool(stream->Payload);
    DeleteIsoStream(stream, 0);
    // A new start may claim the device from here.
    WritePointerRelease(Shared(&extension->IsoActiveStream), nullptr);
    IoDecrement(DeviceObject);
}

// A hold on the device's stream, unless it has none or its last holder is letting go.
BOOLEAN TakeStreamHold(DeviceExtension* Extension) {
    LONG holds = ReadNoFence(&Extension->IsoStreamHolds);
    while (holds != 0) {
        const LONG seen = InterlockedCompareExchange(&Extension->IsoStreamHolds, holds + 1, holds);
        if (seen == holds) {
            return TRUE;
        }
        holds = seen;
    }
    return FALSE;
}

// No completion of the stream can come any more. The device has no other stream, but a stream's end
// clears only pointers to its own rings all the same.
VOID EndStream(IsoStream* Stream) {
    DeviceExtension* extension = ExtensionOf(Stream->Device);
    InterlockedCompareExchangePointer(Shared(&extension->IsoDataRing), nullptr, Stream->DataRing);
    InterlockedCompareExchangePointer(Shared(&extension->IsoDescriptorRing), nullptr, Stream->DescriptorRing);
    DropStreamHold(Stream->Device);
}

// Descriptors before payload, each ring for itself: a block that does not fit is dropped whole, and
// nothing keeps the two rings in step when only one fits. The data of the completion that ends a slot
// still reach the rings.
BOOLEAN HandleReturnedSlot(IsoStream* Stream, IsoSlot* Slot) {
    DeviceExtension* extension = ExtensionOf(Stream->Device);
    const struct _URB_ISOCH_TRANSFER* iso = &Slot->Urb->UrbIsochronousTransfer;
    RingBufferPut(Stream->DescriptorRing, iso->IsoPacket, sizeof(USBD_ISO_PACKET_DESCRIPTOR) * Stream->PacketsPerUrb);
    RingBufferPut(Stream->DataRing, iso->TransferBuffer, Stream->PacketSize * Stream->PacketsPerUrb);
    if (!NT_SUCCESS(Slot->Irp->IoStatus.Status) || ReadBooleanAcquire(&extension->IsoStopRequested) ||
        ReadBooleanAcquire(&extension->RemovePending)) {
        ReleaseIsoSlot(Slot);
        return FALSE;
    }
    AimIsoSlot(Slot, IsoStreamComplete);
    IofCallDriver(extension->LowerDeviceObject, Slot->Irp);
    return TRUE;
}

NTSTATUS IsoStreamComplete(PDEVICE_OBJECT, PIRP, PVOID Context) {
    IsoSlotReturned(static_cast<IsoSlot*>(Context), HandleReturnedSlot, EndStream);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Payload first, then the descriptors of the whole packets read, right after the bytes actually read.
NTSTATUS ReadStreamRings(const ControlRequest* Request, const IsoTransferParams* Params) {
    DeviceExtension* extension = ExtensionOf(Request->DeviceObject);
    RingBuffer* dataRing = ReadShared(&extension->IsoDataRing);
    RingBuffer* descriptorRing = ReadShared(&extension->IsoDescriptorRing);
    if (dataRing == nullptr || descriptorRing == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* buffer = static_cast<PUCHAR>(SystemAddressOf(Request->Irp->MdlAddress));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Neither product overflows: the whole area fits in 32 bits.
    const ULONG n = RingBufferGet(dataRing, buffer, Params->PacketCount * Params->PacketSize);
    const ULONG m = RingBufferGet(descriptorRing, buffer + n, n / Params->PacketSize * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
    Request->Irp->IoStatus.Information = n + m;
    return STATUS_SUCCESS;
}

}  // namespace

// Everything is built before anything is published or sent, so a start that finds no memory leaves
// nothing behind; the slots are then sent, and the stream is theirs.
NTSTATUS HandleIsoStreamStart(const ControlRequest* request) {
    IsoRequest iso;
    NTSTATUS status = CheckIsoRequest(request, &iso);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const IsoTransferParams& params = iso.Params;
    DeviceExtension* extension = ExtensionOf(request->DeviceObject);
    // Asked again when claiming: another start may claim meanwhile.
    if (ReadShared(&extension->IsoActiveStream) != nullptr) {
        return STATUS_DEVICE_BUSY;
    }

    // The record's checks keep every size below in 32 bits.
    const ULONG payloadLength = params.UrbCount * params.PacketsPerUrb * params.PacketSize;
    status = STATUS_NO_MEMORY;
    RingBuffer* dataRing = nullptr;
    RingBuffer* descriptorRing = nullptr;
    IsoStream* stream = nullptr;
    auto* payload = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, payloadLength));
    if (payload == nullptr) {
        return status;
    }
    // A failed URB's payload reaches the rings too: it must not carry what the pool held before.
    RtlZeroMemory(payload, payloadLength);
    dataRing = RingBufferCreate(params.PacketCount * params.PacketSize);
    if (dataRing == nullptr) {
        goto free_payload;
    }
    descriptorRing = RingBufferCreate(params.PacketCount * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
    if (descriptorRing == nullptr) {
        goto destroy_data_ring;
    }
    stream = CreateIsoStream(request->DeviceObject, &iso, payload, IsoStreamComplete);
    if (stream == nullptr) {
        goto destroy_descriptor_ring;
    }
    stream->DataRing = dataRing;
    stream->DescriptorRing = descriptorRing;
    if (InterlockedCompareExchangePointer(Shared(&extension->IsoActiveStream), stream, nullptr) != nullptr) {
        status = STATUS_DEVICE_BUSY;
        goto delete_stream;
    }

    // The slots' hold, and the stream's count in the gate: this request's own admission keeps the count
    // above 0 here, so it cannot have drained.
    InterlockedExchange(&extension->IsoStreamHolds, 1);
    InterlockedIncrement(&extension->OutstandingIo);
    WritePointerRelease(Shared(&extension->IsoDataRing), dataRing);
    WritePointerRelease(Shared(&extension->IsoDescriptorRing), descriptorRing);
    WriteBooleanRelease(&extension->IsoStopRequested, FALSE);
    SendIsoSlots(stream, HandleReturnedSlot, EndStream);
    return STATUS_SUCCESS;

delete_stream:
    DeleteIsoStream(stream, stream->SlotCount);
destroy_descriptor_ring:
    RingBufferDestroy(descriptorRing);
destroy_data_ring:
    RingBufferDestroy(dataRing);
free_payload:
    ExFreePool(payload);
    return status;
}

// Nothing is waited for or cancelled: each slot sees the flag at its next completion.
NTSTATUS HandleIsoStreamStop(const ControlRequest* request) {
    WriteBooleanRelease(&ExtensionOf(request->DeviceObject)->IsoStopRequested, TRUE);
    return STATUS_SUCCESS;
}

// The dispatcher has admitted exactly a 20-byte record and an output of exactly its packet area. A read
// waits for one already in progress; it holds the stream for as long as it uses the rings.
NTSTATUS HandleIsoStreamRead(const ControlRequest* request) {
    IsoTransferParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    // Nothing to divide by, an empty output with no MDL to map, or an area too large for the output's
    // length to have matched it.
    ULONG areaLength = 0;
    if (params.PacketSize == 0 || params.PacketCount == 0 ||
        !IsoAreaLength(params.PacketCount, params.PacketSize, &areaLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceExtension* extension = ExtensionOf(request->DeviceObject);
    KeWaitForSingleObject(&extension->IsoReadLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (TakeStreamHold(extension)) {
        status = ReadStreamRings(request, &params);
        DropStreamHold(request->DeviceObject);
    }
    KeSetEvent(&extension->IsoReadLock, IO_NO_INCREMENT, FALSE);
    return status;
}
