// Reference-counted pipe tables. A table lives in a block behind its count; the record's pointer to the
// current table changes only under PipeTableLock, and a reader takes its reference under the same lock,
// so no reader can meet a table whose last reference is already gone.
#include "driver/core/pipe_table.h"

namespace {

// The table follows its block header, aligned for its pointers.
struct alignas(8) PipeTableBlock {
    LONG volatile References;
};

constexpr SIZE_T TableOffset = sizeof(PipeTableBlock);
static_assert(TableOffset % alignof(USBD_INTERFACE_INFORMATION) == 0, "the table is aligned");

PipeTableBlock* BlockOf(PUSBD_INTERFACE_INFORMATION Table) {
    return reinterpret_cast<PipeTableBlock*>(reinterpret_cast<PUCHAR>(Table) - TableOffset);
}

PUSBD_INTERFACE_INFORMATION TableOf(PipeTableBlock* Block) {
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(Block) + TableOffset);
}

}  // namespace

PUSBD_INTERFACE_INFORMATION CopyPipeTable(const USBD_INTERFACE_INFORMATION* Source) {
    USHORT length = Source->Length;
    auto* block = static_cast<PipeTableBlock*>(ExAllocatePool(NonPagedPool, TableOffset + length));
    if (block == nullptr) {
        return nullptr;
    }
    block->References = 1;
    PUSBD_INTERFACE_INFORMATION table = TableOf(block);
    RtlCopyMemory(table, Source, length);
    return table;
}

PUSBD_INTERFACE_INFORMATION AcquirePipeTable(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&extension->PipeTableLock);
    PUSBD_INTERFACE_INFORMATION table = extension->InterfaceInfo;
    if (table != nullptr) {
        InterlockedIncrement(&BlockOf(table)->References);
    }
    KeReleaseSpinLock(&extension->PipeTableLock, irql);
    return table;
}

VOID ReleasePipeTable(PUSBD_INTERFACE_INFORMATION Table) {
    PipeTableBlock* block = BlockOf(Table);
    if (InterlockedDecrement(&block->References) == 0) {
        ExFreePool(block);
    }
}

VOID ReplacePipeTable(PDEVICE_OBJECT DeviceObject, PUSBD_INTERFACE_INFORMATION Table) {
    DeviceExtension* extension = ExtensionOf(DeviceObject);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&extension->PipeTableLock);
    PUSBD_INTERFACE_INFORMATION old = extension->InterfaceInfo;
    extension->InterfaceInfo = Table;
    KeReleaseSpinLock(&extension->PipeTableLock, irql);
    if (old != nullptr) {
        ReleasePipeTable(old);
    }
}

NTSTATUS AcquirePipe(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex, PUSBD_INTERFACE_INFORMATION* Table,
                     PUSBD_PIPE_INFORMATION* Pipe) {
    PUSBD_INTERFACE_INFORMATION table = AcquirePipeTable(DeviceObject);
    if (table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (PipeIndex >= table->NumberOfPipes) {
        ReleasePipeTable(table);
        return STATUS_INVALID_PARAMETER;
    }
    *Table = table;
    *Pipe = PipeOf(table, PipeIndex);
    return STATUS_SUCCESS;
}

VOID AcquireSelectionLock(PDEVICE_OBJECT DeviceObject) {
    // A synchronization event lets one waiter through and resets itself; no time-out, not alertable.
    KeWaitForSingleObject(&ExtensionOf(DeviceObject)->SelectionLock, Executive, KernelMode, FALSE, nullptr);
}

VOID ReleaseSelectionLock(PDEVICE_OBJECT DeviceObject) {
    KeSetEvent(&ExtensionOf(DeviceObject)->SelectionLock, IO_NO_INCREMENT, FALSE);
}
