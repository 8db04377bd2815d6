// The bulk transfer engine: single timed transfers and split transfers on bulk and interrupt pipes, with
// the camera's trigger commands around image reads.
#pragma once

#include "driver/core/device_extension.h"

// One entry of a split transfer's chunk table. Entries of chunks handed down are the front of the table;
// the rest, and always the last entry, stay all null. Every field but Device is guarded by SplitLock.
struct SplitChunk {
    PURB Urb;
    // Set just before the chunk is handed down, never cleared: the completion reaches the device by it.
    PDEVICE_OBJECT Device;
    PIRP Irp;
    PMDL Mdl;
    // Holders of the chunk's IRP, MDL and URB: 1 while it is in flight, 1 more while the cancel walk
    // works on it. The last holder to let go releases them.
    ULONG Holders;
};

// Moves the request's buffer over pipe PipeIndex as one URB, waited for at most TransferTimeoutMs; an
// image read (IN at the image pipe's index) is framed by trigger commands. Sets the byte count.
NTSTATUS PipeTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG PipeIndex, ULONG Length);
// Sends Urb down and waits at most TransferTimeoutMs, cancelling it on expiry and waiting until it is
// back. With Trigger set the start command goes out once the URB is down, before the wait. Without a
// request to carry it nothing is sent, the start command neither, and the answer is
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS SubmitUrbTimed(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, BOOLEAN Trigger);
// Sends the 64-byte trigger packet on the command pipe: byte 0 is 2 (arm) when Start is clear, 3
// (start) when it is set. A packet that did not fail leaves its byte count in the request.
NTSTATUS SendTriggerCommand(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Start);

// Moves the request's buffer over pipe PipeIndex as 64 KiB chunks all in flight at once, framed by
// trigger commands; returns only once every chunk it handed down has come back.
NTSTATUS SplitTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG PipeIndex, ULONG Length);

// The pipe a transfer may use, its table referenced for the caller: STATUS_UNSUCCESSFUL without a table
// or for a pipe without a handle, STATUS_INVALID_PARAMETER for an index past the table or a pipe neither
// bulk nor interrupt; the caller then holds nothing.
NTSTATUS AcquireTransferPipe(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex, PUSBD_INTERFACE_INFORMATION* Table,
                             PUSBD_PIPE_INFORMATION* Pipe);
// A bulk or interrupt transfer URB for Pipe over Buffer or Mdl, its direction the pipe's, short
// transfers allowed; none when pool is short.
PURB AllocateBulkUrb(const USBD_PIPE_INFORMATION* Pipe, PVOID Buffer, PMDL Mdl, ULONG Length);
// TransferTimeoutMs as the relative time of a wait. A negative setting gives a positive, long-past
// absolute time: the wait ends at once, as with 0.
LARGE_INTEGER TransferTimeout();
