// The byte ring that carries a stream's payload or packet descriptors from the completion routine, its
// one producer, to the stream reader, its one consumer. A put stores a whole block or nothing.
#pragma once

#include "driver/core/platform.h"

// Lock map: WritePos belongs to the producer and ReadPos to the consumer; Capacity and Storage never
// change. BytesHeld is the one field both touch: changed only under CountLock, read by either side
// without it (see ring_buffer.cpp for why that is sound).
struct RingBuffer {
    PUCHAR WritePos;
    PUCHAR ReadPos;
    ULONG Capacity;
    ULONG volatile BytesHeld;
    KSPIN_LOCK CountLock;
    PUCHAR Storage;
};

// A new empty ring of Capacity bytes, or none when memory is short. At PASSIVE_LEVEL.
RingBuffer* RingBufferCreate(ULONG Capacity);
// Stores the whole block and returns Length, or stores nothing and returns 0 when it does not fit.
// Never waits; at any IRQL up to DISPATCH_LEVEL.
ULONG RingBufferPut(RingBuffer* Ring, const VOID* Source, ULONG Length);
// Moves up to Length held bytes, oldest first, and returns how many; 0 for an empty ring and for a
// Length beyond Capacity.
ULONG RingBufferGet(RingBuffer* Ring, PVOID Destination, ULONG Length);
// Once neither side will touch the ring again.
VOID RingBufferDestroy(RingBuffer* Ring);
