// Descriptor reads and pipe requests shared by the control-code handlers, the transfers and removal.
#pragma once

#include "driver/core/device_extension.h"

// Reads descriptor index 0 of type (device 1, configuration 2) into buffer; the bytes delivered, 0 on
// any failure.
ULONG ReadDescriptor(PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length, UCHAR Type);
ULONG ReadStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR StringIndex, USHORT LanguageCode, PVOID Buffer,
                           ULONG Length);
// Cancels every transfer queued on the pipe; STATUS_INSUFFICIENT_RESOURCES when no URB can be had.
NTSTATUS AbortPipe(PDEVICE_OBJECT DeviceObject, USBD_PIPE_HANDLE PipeHandle);
// Resets entry PipeIndex of the current pipe table and clears its stall: STATUS_UNSUCCESSFUL without a
// table, STATUS_INVALID_PARAMETER for an index past its pipes, STATUS_INSUFFICIENT_RESOURCES when no URB
// can be had, else what the stack answered.
NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex);
