// The pipe table (InterfaceInfo), shared by every request of a device. Readers hold a reference for as
// long as they use a table, so that neither an interface selection, nor a restart, nor the removal frees
// one under them; the record holds one reference on its current table.
#pragma once

#include "driver/core/device_extension.h"

// A copy of the interface information with one reference (the one the record will hold), as long as
// its Length says; none when memory is short.
PUSBD_INTERFACE_INFORMATION CopyPipeTable(const USBD_INTERFACE_INFORMATION* Source);
// The device's current table with a reference taken for the caller, or none when it has none. At any
// IRQL up to DISPATCH_LEVEL.
PUSBD_INTERFACE_INFORMATION AcquirePipeTable(PDEVICE_OBJECT DeviceObject);
// Drops a reference; the last one frees the table.
VOID ReleasePipeTable(PUSBD_INTERFACE_INFORMATION Table);
// Makes Table (from CopyPipeTable, or none) the device's table and drops the record's reference on the
// table it replaces.
VOID ReplacePipeTable(PDEVICE_OBJECT DeviceObject, PUSBD_INTERFACE_INFORMATION Table);
// The current table, referenced for the caller, and its entry PipeIndex. Without a table
// STATUS_UNSUCCESSFUL, with an index past its pipes STATUS_INVALID_PARAMETER; the caller then holds
// nothing.
NTSTATUS AcquirePipe(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex, PUSBD_INTERFACE_INFORMATION* Table,
                     PUSBD_PIPE_INFORMATION* Pipe);
// Whoever installs a table from the stack's answer (a start's configuration, an interface selection)
// holds this lock from its request until the table is in place, and removal holds it to abort the pipes
// of the current table: two selections never leave the table of the one the stack answered first, and
// removal aborts the pipes the stack opened last. PASSIVE_LEVEL; may be held across waits.
VOID AcquireSelectionLock(PDEVICE_OBJECT DeviceObject);
VOID ReleaseSelectionLock(PDEVICE_OBJECT DeviceObject);
// A pipe's entry of a table; Index must be below NumberOfPipes.
inline PUSBD_PIPE_INFORMATION PipeOf(PUSBD_INTERFACE_INFORMATION Table, ULONG Index) { return Table->Pipes + Index; }
