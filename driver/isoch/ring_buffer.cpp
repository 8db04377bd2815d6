// The all-or-nothing byte ring: one producer at up to DISPATCH_LEVEL, one consumer at PASSIVE_LEVEL,
// neither of which ever waits or allocates.
//
// Why BytesHeld may be read without CountLock: only the producer raises it and only the consumer lowers
// it, so the producer's reading is never below the truth (it sees at most the free space there is) and
// the consumer's never above it (it takes at most the bytes there are). Each side changes the count
// only after its copy is complete, and every reading and change of the count is a whole interlocked
// access with a full barrier, so a copy that follows a reading cannot start before it: the consumer
// never reads bytes not yet written and the producer never overwrites bytes still being read.
// Every change of the count is made under CountLock, held for that alone and never across a copy; the
// change is itself interlocked so that the side reading without the lock sees it whole.
#include "driver/isoch/ring_buffer.h"

namespace {

ULONG ReadBytesHeld(RingBuffer* Ring) {
    return static_cast<ULONG>(InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&Ring->BytesHeld), 0, 0));
}

// Adds Change (a negative one as its two's complement) once the copy before it is complete.
VOID ChangeBytesHeld(RingBuffer* Ring, ULONG Change) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Ring->CountLock);
    InterlockedExchangeAdd(reinterpret_cast<LONG volatile*>(&Ring->BytesHeld), static_cast<LONG>(Change));
    KeReleaseSpinLock(&Ring->CountLock, irql);
}

}  // namespace

RingBuffer* RingBufferCreate(ULONG Capacity) {
    auto* ring = static_cast<RingBuffer*>(ExAllocatePool(NonPagedPool, sizeof(RingBuffer)));
    if (ring == nullptr) {
        return nullptr;
    }
    // Not cleared: bytes outside the held range mean nothing.
    ring->Storage = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, Capacity));
    if (ring->Storage == nullptr) {
        ExFreePool(ring);
        return nullptr;
    }
    ring->WritePos = ring->Storage;
    ring->ReadPos = ring->Storage;
    ring->Capacity = Capacity;
    ring->BytesHeld = 0;
    KeInitializeSpinLock(&ring->CountLock);
    return ring;
}

ULONG RingBufferPut(RingBuffer* Ring, const VOID* Source, ULONG Length) {
    if (Length > Ring->Capacity - ReadBytesHeld(Ring)) {
        return 0;
    }
    const UCHAR* source = static_cast<const UCHAR*>(Source);
    PUCHAR end = Ring->Storage + Ring->Capacity;
    // The block's last byte lands inside Storage (WritePos + Length - 1 < end, counted without forming
    // an address before Storage for an empty block): one copy, and a block that ends exactly at the end
    // takes the position back to the start.
    if (Length <= static_cast<ULONG>(end - Ring->WritePos)) {
        RtlCopyMemory(Ring->WritePos, source, Length);
        Ring->WritePos += Length;
        if (Ring->WritePos == end) {
            Ring->WritePos = Ring->Storage;
        }
    } else {
        const ULONG head = static_cast<ULONG>(end - Ring->WritePos);
        RtlCopyMemory(Ring->WritePos, source, head);
        RtlCopyMemory(Ring->Storage, source + head, Length - head);
        Ring->WritePos = Ring->Storage + (Length - head);
    }
    ChangeBytesHeld(Ring, Length);
    return Length;
}

ULONG RingBufferGet(RingBuffer* Ring, PVOID Destination, ULONG Length) {
    if (Length > Ring->Capacity || ReadBytesHeld(Ring) == 0) {
        return 0;
    }
    // Read again: the producer may have added since.
    const ULONG held = ReadBytesHeld(Ring);
    const ULONG n = Length < held ? Length : held;
    PUCHAR destination = static_cast<PUCHAR>(Destination);
    PUCHAR end = Ring->Storage + Ring->Capacity;
    if (n <= static_cast<ULONG>(end - Ring->ReadPos)) {
        RtlCopyMemory(destination, Ring->ReadPos, n);
        Ring->ReadPos += n;
        if (Ring->ReadPos == end) {
            Ring->ReadPos = Ring->Storage;
        }
    } else {
        const ULONG head = static_cast<ULONG>(end - Ring->ReadPos);
        RtlCopyMemory(destination, Ring->ReadPos, head);
        RtlCopyMemory(destination + head, Ring->Storage, n - head);
        Ring->ReadPos = Ring->Storage + (n - head);
    }
    ChangeBytesHeld(Ring, 0u - n);
    return n;
}

VOID RingBufferDestroy(RingBuffer* Ring) {
    ExFreePool(Ring->Storage);
    ExFreePool(Ring);
}
