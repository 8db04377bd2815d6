// Split transfers: one large buffer over a bulk or interrupt pipe as 64 KiB chunks, each with its own IRP,
// partial MDL and URB, all handed down before any is waited for, framed by the trigger commands.
//
// Threading and cancellation:
// - A device runs one split transfer at a time. A transfer claims the split state (SplitBusy) under
//   SplitLock and gives it back just before it returns; until then nothing else initialises
//   SplitDoneEvent or touches the counts or the table. A second transfer waits on SplitIdleEvent at most
//   the time-out, then claims the state under the lock or is refused with STATUS_DEVICE_BUSY, so two
//   that stop waiting together cannot both begin.
// - Completions run at DISPATCH_LEVEL in any thread, also inside IofCallDriver and IoCancelIrp. Each
//   takes SplitLock for a few field updates: its bytes, one chunk off SplitChunksPending, and its hold on
//   the chunk. Whoever brings SplitChunksPending to 0 frees the table and sets SplitDoneEvent.
// - The cancel walk against the completions. SplitLock is never held across IoCancelIrp (a chunk may come
//   back inside it and take the lock), so the walk needs other guarantees that what it reads outside the
//   lock stays alive:
//   * The table: the walk counts itself as one more pending chunk from before its first read until after
//     its last, so no completion can bring the count to 0 and free the table meanwhile.
//   * A chunk's IRP, MDL and URB: each chunk has holders, counted under SplitLock: 1 from its hand-down
//     until its completion, and 1 for the walk from reading the entry until IoCancelIrp has returned. The
//     last holder frees them. The walk reads an entry under the lock and takes its hold in the same
//     section, only when the IRP is still there (not yet come back), so the IRP it cancels cannot be
//     freed before it lets go. Cancelling an IRP whose completion has already run is harmless: its cancel
//     routine is gone and IoCancelIrp only sets the flag.
// - Every path returns only when SplitChunksPending is 0, that is when every chunk handed down has come
//   back: the success path waits for SplitDoneEvent, the time-out path cancels and waits for it without a
//   limit, and a transfer that handed nothing down has nothing in flight.
#include "driver/bulk/bulk_transfer.h"

#include "driver/control/control_handlers.h"
#include "driver/core/pipe_table.h"
#include "driver/core/usb_submit.h"
#include "driver/lumora_ioctl.h"

namespace {

constexpr ULONG ChunkSize = 0x10000;
constexpr USHORT PipeRequestSize = sizeof(struct _URB_PIPE_REQUEST);
static_assert(PipeRequestSize == 40, "pipe requests are 40 bytes on x64");

// ---- the split state: caller holds SplitLock

// One holder of a chunk lets go; the last releases its URB, MDL and IRP.
VOID LetGoOfChunk(SplitChunk* Entry) {
    if (--Entry->Holders != 0) {
        return;
    }
    ExFreePool(Entry->Urb);
    Entry->Urb = nullptr;
    IoFreeMdl(Entry->Mdl);
    Entry->Mdl = nullptr;
    IoFreeIrp(Entry->Irp);
    Entry->Irp = nullptr;
}

// Count chunks are done with; at 0 the table goes and the waiting transfer wakes.
VOID TakeOffPending(DeviceExtension* Extension, ULONG Count) {
    Extension->SplitChunksPending -= Count;
    if (Extension->SplitChunksPending == 0) {
        ExFreePool(Extension->SplitChunkTable);
        Extension->SplitChunkTable = nullptr;
        KeSetEvent(&Extension->SplitDoneEvent, 1, FALSE);
    }
}

// ---- claiming the split state

BOOLEAN TryClaimSplitState(DeviceExtension* Extension) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Extension->SplitLock);
    const BOOLEAN claimed = !Extension->SplitBusy;
    if (claimed) {
        Extension->SplitBusy = TRUE;
        KeClearEvent(&Extension->SplitIdleEvent);
    }
    KeReleaseSpinLock(&Extension->SplitLock, irql);
    return claimed;
}

// The state of a transfer still in progress is waited for at most the time-out, and never touched.
NTSTATUS ClaimSplitState(DeviceExtension* Extension) {
    if (TryClaimSplitState(Extension)) {
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER timeout = TransferTimeout();
    (void)KeWaitForSingleObject(&Extension->SplitIdleEvent, Suspended, KernelMode, FALSE, &timeout);
    return TryClaimSplitState(Extension) ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

VOID ReleaseSplitState(DeviceExtension* Extension) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Extension->SplitLock);
    Extension->SplitBusy = FALSE;
    KeSetEvent(&Extension->SplitIdleEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Extension->SplitLock, irql);
}

ULONG SplitBytesSoFar(DeviceExtension* Extension) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Extension->SplitLock);
    const ULONG bytes = Extension->SplitBytesDone;
    KeReleaseSpinLock(&Extension->SplitLock, irql);
    return bytes;
}

// ---- chunks

NTSTATUS SplitChunkComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    SplitChunk* entry = static_cast<SplitChunk*>(Context);
    DeviceExtension* extension = ExtensionOf(entry->Device);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&extension->SplitLock);
    // A failed or cancelled chunk adds nothing; a chunk never counts past its own length.
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        const ULONG moved = entry->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        const ULONG length = MmGetMdlByteCount(entry->Mdl);
        extension->SplitBytesDone += moved < length ? moved : length;
    }
    LetGoOfChunk(entry);
    // Nothing touches the entry after this: the table may be gone.
    TakeOffPending(extension, 1);
    KeReleaseSpinLock(&extension->SplitLock, irql);
    // The IRP is ours, and released (or about to be, by the cancel walk).
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The chunk URB over the chunk IRP's MDL, in the pipe's direction.
PURB BuildChunkUrb(PIRP ChunkIrp, const USBD_PIPE_INFORMATION* Pipe) {
    PMDL mdl = ChunkIrp->MdlAddress;
    return AllocateBulkUrb(Pipe, nullptr, mdl, mdl != nullptr ? MmGetMdlByteCount(mdl) : 0);
}

// Sets up the chunk of Length bytes at Address of the request's buffer in Entry and hands it down. The
// result of IofCallDriver once handed down (*HandedDown TRUE; the entry, even the table, may be gone by
// then), else STATUS_INSUFFICIENT_RESOURCES with nothing left allocated.
NTSTATUS SendChunk(PDEVICE_OBJECT DeviceObject, SplitChunk* Entry, PMDL RequestMdl, const USBD_PIPE_INFORMATION* Pipe,
                   PUCHAR Address, ULONG Length, BOOLEAN* HandedDown) {
    PDEVICE_OBJECT lower = ExtensionOf(DeviceObject)->LowerDeviceObject;
    PMDL mdl = nullptr;
    PURB urb = nullptr;
    PIO_STACK_LOCATION next = nullptr;
    // One location more than the stack below needs, as the stack's own drivers expect; we use none.
    *HandedDown = FALSE;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Sized for the chunk alone: one MDL of the whole buffer per chunk would cost pool that grows with
    // the square of the buffer's length. It becomes the IRP's MdlAddress.
    mdl = IoAllocateMdl(Address, Length, FALSE, FALSE, irp);
    if (mdl == nullptr) {
        goto free_irp;
    }
    IoBuildPartialMdl(RequestMdl, mdl, Address, Length);
    urb = BuildChunkUrb(irp, Pipe);
    if (urb == nullptr) {
        goto free_mdl;
    }

    Entry->Urb = urb;
    Entry->Irp = irp;
    Entry->Mdl = mdl;
    Entry->Holders = 1;
    Entry->Device = DeviceObject;
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, SplitChunkComplete, Entry, TRUE, TRUE, TRUE);
    // The entry's writes above reach the completion through the hand-down itself.
    *HandedDown = TRUE;
    return IofCallDriver(lower, irp);

free_mdl:
    IoFreeMdl(mdl);
free_irp:
    IoFreeIrp(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Takes the chunks never handed down off the count, cancels those still in flight and waits until every
// chunk handed down has come back.
VOID CancelSplitChunks(PDEVICE_OBJECT DeviceObject, ULONG NeverSent) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&extension->SplitLock);
    // Without a table the last chunk came back after the wait expired.
    if (extension->SplitChunkTable != nullptr) {
        TakeOffPending(extension, NeverSent);
    }
    SplitChunk* table = extension->SplitChunkTable;
    if (table == nullptr) {
        // Every chunk handed down is back.
        KeReleaseSpinLock(&extension->SplitLock, irql);
        return;
    }
    // The walk's own hold on the table.
    extension->SplitChunksPending += 1;
    KeReleaseSpinLock(&extension->SplitLock, irql);

    for (SplitChunk* entry = table;; ++entry) {
        irql = KeAcquireSpinLockRaiseToDpc(&extension->SplitLock);
        const PDEVICE_OBJECT handedDown = entry->Device;
        PIRP irp = entry->Irp;
        if (irp != nullptr) {
            ++entry->Holders;
        }
        KeReleaseSpinLock(&extension->SplitLock, irql);
        if (handedDown == nullptr) {
            break;
        }
        if (irp == nullptr) {
            continue;
        }
        // A chunk that cannot be cancelled still comes back by itself.
        (void)IoCancelIrp(irp);
        irql = KeAcquireSpinLockRaiseToDpc(&extension->SplitLock);
        LetGoOfChunk(entry);
        KeReleaseSpinLock(&extension->SplitLock, irql);
    }

    irql = KeAcquireSpinLockRaiseToDpc(&extension->SplitLock);
    TakeOffPending(extension, 1);
    KeReleaseSpinLock(&extension->SplitLock, irql);
    // The stack completes every cancelled chunk; without a time-out the wait ends only then.
    KeWaitForSingleObject(&extension->SplitDoneEvent, Suspended, KernelMode, FALSE, nullptr);
}

// Resets the pipe and clears its stall; the request is 40 bytes whatever the stack's interface version.
NTSTATUS ResetTransferPipe(PDEVICE_OBJECT DeviceObject, const USBD_PIPE_INFORMATION* Pipe) {
    PURB urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, PipeRequestSize));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, PipeRequestSize);
    urb->UrbHeader.Length = PipeRequestSize;
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
    NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
    ExFreePool(urb);
    return status;
}

// A port that is connected but no longer enabled is reset; nothing else is asked of it.
VOID RecoverParentPort(PDEVICE_OBJECT DeviceObject) {
    ULONG port = 0;
    if (NT_SUCCESS(GetParentPortStatus(DeviceObject, &port)) &&
        (port & (USBD_PORT_ENABLED | USBD_PORT_CONNECTED)) == USBD_PORT_CONNECTED) {
        (void)ResetParentPort(DeviceObject);
    }
}

// The transfer itself, on the claimed split state.
NTSTATUS RunSplitTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, const USBD_PIPE_INFORMATION* Pipe, ULONG Length) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    const ULONG chunks = (Length >> 16) + ((Length & (ChunkSize - 1)) != 0 ? 1 : 0);
    KeInitializeEvent(&extension->SplitDoneEvent, NotificationEvent, FALSE);
    // One entry more than the chunks: the all-null last one ends the table.
    const SIZE_T tableSize = (static_cast<SIZE_T>(chunks) + 1) * sizeof(SplitChunk);
    SplitChunk* table = static_cast<SplitChunk*>(ExAllocatePool(NonPagedPool, tableSize));
    if (table == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(table, tableSize);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&extension->SplitLock);
    extension->SplitChunkTable = table;
    extension->SplitBytesDone = 0;
    extension->SplitChunksPending = chunks;
    KeReleaseSpinLock(&extension->SplitLock, irql);

    (void)SendTriggerCommand(DeviceObject, Irp, FALSE);

    // Every chunk goes down without waiting; chunk k lands at 64 KiB x k whatever came before it.
    PMDL requestMdl = Irp->MdlAddress;
    PUCHAR buffer = static_cast<PUCHAR>(MmGetMdlVirtualAddress(requestMdl));
    NTSTATUS status = STATUS_SUCCESS;
    ULONG issued = 0;
    for (ULONG offset = 0; offset < Length && NT_SUCCESS(status);) {
        const ULONG length = Length - offset < ChunkSize ? Length - offset : ChunkSize;
        BOOLEAN handedDown;
        status = SendChunk(DeviceObject, &table[issued], requestMdl, Pipe, buffer + offset, length, &handedDown);
        // A chunk handed down counts whatever its call returned. The table is not read again here: once
        // the last chunk is down, its completion may have freed it.
        if (handedDown) {
            ++issued;
        }
        offset += length;
    }

    (void)SendTriggerCommand(DeviceObject, Irp, TRUE);
    if (!NT_SUCCESS(status) && !NT_SUCCESS(ResetTransferPipe(DeviceObject, Pipe))) {
        RecoverParentPort(DeviceObject);
    }

    if (issued == 0) {
        irql = KeAcquireSpinLockRaiseToDpc(&extension->SplitLock);
        ExFreePool(table);
        extension->SplitChunkTable = nullptr;
        extension->SplitChunksPending = 0;
        KeReleaseSpinLock(&extension->SplitLock, irql);
        return status;
    }

    // Chunks never handed down keep the count above 0, so after a failed hand-down the waits run out.
    LARGE_INTEGER timeout = TransferTimeout();
    NTSTATUS wait = KeWaitForSingleObject(&extension->SplitDoneEvent, Suspended, KernelMode, FALSE, &timeout);
    // A transfer that is moving gets a second period.
    if (wait == STATUS_TIMEOUT && SplitBytesSoFar(extension) != 0) {
        wait = KeWaitForSingleObject(&extension->SplitDoneEvent, Suspended, KernelMode, FALSE, &timeout);
    }
    if (wait != STATUS_TIMEOUT) {
        Irp->IoStatus.Information = SplitBytesSoFar(extension);
        return STATUS_SUCCESS;
    }
    CancelSplitChunks(DeviceObject, chunks - issued);
    // Not STATUS_TIMEOUT, a success status the application would take for a finished image; the byte
    // count stays as the trigger commands left it.
    return STATUS_IO_TIMEOUT;
}

}  // namespace

NTSTATUS SplitTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG PipeIndex, ULONG Length) {
    PUSBD_INTERFACE_INFORMATION table;
    PUSBD_PIPE_INFORMATION pipe;
    NTSTATUS status = AcquireTransferPipe(DeviceObject, PipeIndex, &table, &pipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // An empty buffer has no MDL and nothing to move: nothing is sent, not even a trigger command.
    if (Length != 0) {
        DeviceExtension* extension = ExtensionOf(DeviceObject);
        status = ClaimSplitState(extension);
        if (NT_SUCCESS(status)) {
            status = RunSplitTransfer(DeviceObject, Irp, pipe, Length);
            ReleaseSplitState(extension);
        }
    }
    // The pipe's handle stays referenced until every chunk on it has come back.
    ReleasePipeTable(table);
    return status;
}

NTSTATUS HandleSplitTransfer(const ControlRequest* request) {
    PipeParams params;
    RtlCopyMemory(&params, request->SystemBuffer, sizeof(params));
    return SplitTransfer(request->DeviceObject, request->Irp, params.PipeIndex, request->OutputLength);
}
