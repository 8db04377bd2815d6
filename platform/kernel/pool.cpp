// Pool allocation (exactly sized heap blocks, so the address sanitizer sees overruns) and string helpers.
#include <cstdlib>

#include "platform/kernel/internal.h"
#include "platform/verifier/verifier.h"

namespace {

constexpr ULONG kUntaggedTag = 0x656E6F4E;  // 'None', what the untagged routine charges

// An IRQL violation is reported but the allocation still goes ahead: paged pool above APC_LEVEL,
// or any pool above DISPATCH_LEVEL. An injected fault returns nullptr, as exhausted pool does.
PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* site) {
    kernel::DeliverApcs();
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || (type == PagedPool && irql > APC_LEVEL))
        verifier::Violation("ExAllocatePool of %s pool at IRQL %d", type == PagedPool ? "paged" : "non-paged", irql);
    if (verifier::ShouldFail(verifier::Fault::Pool)) return nullptr;
    // A zero-byte request gets one byte so that a distinct block can be tracked and freed; the
    // tracked size stays 0.
    void* block = malloc(size ? size : 1);
    if (block) verifier::Track(verifier::Kind::Pool, block, size, tag, site, kernel::CurrentDriver());
    return block;
}

void Free(PVOID block) {
    kernel::DeliverApcs();
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) verifier::Violation("ExFreePool at IRQL %d", KeGetCurrentIrql());
    // Frees only blocks the verifier is tracking; any other pointer is reported by Untrack and
    // left alone.
    if (verifier::Untrack(verifier::Kind::Pool, block, "ExFreePool")) free(block);
}

}  // namespace

extern "C" {

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    // The caller's return address is recorded as the allocation site.
    return Allocate(PoolType, NumberOfBytes, kUntaggedTag, __builtin_return_address(0));
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

VOID ExFreePool(PVOID P) { Free(P); }

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    (void)Tag;
    Free(P);
}

// Does not copy: Buffer aliases SourceString. Length excludes the terminator and MaximumLength
// includes it, so "ab" gives 4 and 6, and a null source gives 0 and 0.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    kernel::DeliverApcs();
    size_t length = 0;
    if (SourceString)
        while (SourceString[length]) ++length;
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    DestinationString->MaximumLength = SourceString ? static_cast<USHORT>((length + 1) * sizeof(WCHAR)) : 0;
}

}  // extern "C"
