// Memory descriptor lists, and the system view of user buffers: the address at which kernel code reaches the
// bytes an application's buffer holds.
//
// Rules followed, as Windows (7 and later) documents them:
// - One MDL describes up to 4 GB - PAGE_SIZE. The record keeps its real layout, whose 16-bit Size cannot hold
//   the size of so large a page array: it saturates, and the platform keeps each MDL's page capacity in a
//   header just before the record.
// - IoBuildPartialMdl needs a source whose pages are locked (probed and locked, built for non-paged pool, or
//   itself a partial of such a source) and a range inside the source's virtual range. The partial carries a
//   non-paged source's address; a partial of a source mapped to system space shares that mapping
//   (MDL_PARENT_MAPPED_SYSTEM_VA): mapping it creates nothing, and freeing or unmapping it releases nothing.
// - MmMapLockedPages of a buffer the application's view registered returns its system view, another address
//   aliasing the same bytes; kernel memory is its own system address.
//
// Freed MDLs stay a while in a quarantine, poisoned for the address sanitizer; every routine here looks at
// its MDL's record first (under the lock of its shard alone), so one given a freed MDL reports it instead of
// reading freed memory.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/kernel/internal.h"
#include "platform/verifier/shards.h"
#include "platform/verifier/verifier.h"

namespace {

constexpr ULONG kMaxMdlLength = 0xFFFFFFFF - PAGE_SIZE + 1;
constexpr size_t kLargestSize = 0x7FF8;  // what Size holds when the real size does not fit
constexpr size_t kQuarantine = 256;

struct alignas(16) Header {
    size_t bytes;     // the whole allocation, header included
    ULONG capacity;   // pages the array after the record holds
};

PMDL RecordOf(Header* header) { return reinterpret_cast<PMDL>(header + 1); }
Header* HeaderOf(PMDL mdl) { return reinterpret_cast<Header*>(mdl) - 1; }

// Every MDL the platform handed out, by state, in the shard its address picks; freed ones wait in the
// quarantine.
struct MdlRecord {
    bool freed;
    size_t bytes;  // the whole allocation, header included: readable while the memory is poisoned
};
struct Book {
    std::unordered_map<PMDL, MdlRecord> mdls;
    verifier::RecentPart<PMDL> quarantine;
};
verifier::Shards<Book> books;
std::atomic<uint64_t> retirements = 0;

// System views of user buffers, by user address.
struct View {
    size_t length;
    PUCHAR system;
};
std::shared_mutex viewsLock;
std::multimap<uintptr_t, View> views;

PMDL NewMdl(PVOID address, ULONG length) {
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, length);
    size_t record = sizeof(MDL) + size_t{pages} * sizeof(PFN_NUMBER);
    // The page array is left as it comes, as the kernel leaves it: whoever describes pages fills it.
    // Drivers often size a partial MDL for the whole buffer it comes from; clearing that array for every
    // piece would cost time in proportion to the buffer, not to the piece.
    auto header = static_cast<Header*>(malloc(sizeof(Header) + record));
    if (!header) return nullptr;
    *header = {};
    *RecordOf(header) = {};
    header->bytes = sizeof(Header) + record;
    header->capacity = pages;
    PMDL mdl = RecordOf(header);
    mdl->Size = static_cast<CSHORT>(std::min(record, kLargestSize));
    mdl->StartVa = PAGE_ALIGN(address);
    mdl->ByteOffset = BYTE_OFFSET(address);
    mdl->ByteCount = length;
    auto& shard = books.Of(mdl);
    std::lock_guard guard(shard.lock);
    shard.book.mdls[mdl] = {false, header->bytes};
    return mdl;
}

// Whether routine may touch mdl; reports one that is freed or that the platform never handed out.
bool Usable(PMDL mdl, const char* routine) {
    auto& shard = books.Of(mdl);
    std::lock_guard guard(shard.lock);
    auto& mdls = shard.book.mdls;
    auto it = mdls.find(mdl);
    if (it != mdls.end() && !it->second.freed) return true;
    if (it == mdls.end())
        verifier::Violation("%s: %p is not an MDL the platform handed out", routine, static_cast<void*>(mdl));
    else
        verifier::Violation("%s: MDL %p used after it was freed", routine, static_cast<void*>(mdl));
    return false;
}

// The memory stays, poisoned, while its retirement is among the most recent kQuarantine over every shard (and
// until its own shard retires another after that).
void Retire(PMDL mdl) {
    auto& shard = books.Of(mdl);
    std::lock_guard guard(shard.lock);
    auto& mdls = shard.book.mdls;
    MdlRecord& record = mdls[mdl];
    record.freed = true;
    kernel::Poison(HeaderOf(mdl), record.bytes);
    const uint64_t number = retirements.fetch_add(1, std::memory_order_relaxed);
    shard.book.quarantine.Add(mdl, number, kQuarantine, [&](PMDL oldest, uint64_t) {
        kernel::Unpoison(HeaderOf(oldest), mdls[oldest].bytes);
        free(HeaderOf(oldest));
        mdls.erase(oldest);
    });
}

// The "page frame numbers" of a buffer are its virtual page numbers.
void FillPages(PMDL mdl) {
    auto pages = reinterpret_cast<PPFN_NUMBER>(mdl + 1);
    ULONG count = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    for (ULONG i = 0; i < count; ++i) pages[i] = (reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT) + i;
}

// Where kernel code reaches the bytes at address: inside a registered user buffer its system view, else the
// address itself.
PUCHAR SystemAddress(PVOID address) {
    auto va = reinterpret_cast<uintptr_t>(address);
    std::shared_lock guard(viewsLock);
    auto it = views.upper_bound(va);
    if (it == views.begin()) return static_cast<PUCHAR>(address);
    --it;
    if (va - it->first >= it->second.length) return static_cast<PUCHAR>(address);
    return it->second.system + (va - it->first);
}

constexpr CSHORT kSharedMapping = MDL_MAPPED_TO_SYSTEM_VA | MDL_PARENT_MAPPED_SYSTEM_VA;

}  // namespace

namespace kernel {

PMDL AllocateMdlUntracked(PVOID address, ULONG length) { return NewMdl(address, length); }

void FreeMdlUntracked(PMDL mdl) {
    if (!Usable(mdl, "IoFreeMdl")) return;
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && !(mdl->MdlFlags & MDL_PARENT_MAPPED_SYSTEM_VA))
        MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
    Retire(mdl);
}

PUCHAR BusAddressOf(PMDL mdl) {
    if (!Usable(mdl, "bus transfer")) return nullptr;
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARENT_MAPPED_SYSTEM_VA))
        return static_cast<PUCHAR>(mdl->MappedSystemVa);
    return SystemAddress(MmGetMdlVirtualAddress(mdl));
}

void AddSystemView(const void* user, size_t length, void* system) {
    std::unique_lock guard(viewsLock);
    views.emplace(reinterpret_cast<uintptr_t>(user), View{length, static_cast<PUCHAR>(system)});
}

void RemoveSystemView(const void* user, const void* system) {
    std::unique_lock guard(viewsLock);
    auto [first, last] = views.equal_range(reinterpret_cast<uintptr_t>(user));
    for (auto it = first; it != last; ++it) {
        if (it->second.system == system) {
            views.erase(it);
            return;
        }
    }
}

void ResetMdls() {
    for (auto& shard : books.all) {
        std::lock_guard guard(shard.lock);
        for (auto& [mdl, record] : shard.book.mdls) {
            kernel::Unpoison(HeaderOf(mdl), record.bytes);
            free(HeaderOf(mdl));
        }
        shard.book = Book{};
    }
    retirements = 0;
}

}  // namespace kernel

extern "C" {

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
    (void)ChargeQuota;
    kernel::DeliverApcs();
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) verifier::Violation("IoAllocateMdl at IRQL %d", KeGetCurrentIrql());
    if (Length > kMaxMdlLength) return nullptr;
    if (verifier::ShouldFail(verifier::Fault::Mdl)) return nullptr;
    PMDL mdl = NewMdl(VirtualAddress, Length);
    if (!mdl) return nullptr;
    verifier::Track(verifier::Kind::Mdl, mdl, HeaderOf(mdl)->bytes - sizeof(Header), 0, __builtin_return_address(0),
                    kernel::CurrentDriver());
    if (Irp) {
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL* tail = &Irp->MdlAddress;
            while (*tail) tail = &(*tail)->Next;
            *tail = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
    kernel::DeliverApcs();
    if (!verifier::IsTracked(verifier::Kind::Mdl, Mdl)) {
        verifier::Untrack(verifier::Kind::Mdl, Mdl, "IoFreeMdl");  // reports it
        return;
    }
    if (!Usable(Mdl, "IoFreeMdl")) return;
    CSHORT flags = Mdl->MdlFlags;
    if (flags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        MmUnmapLockedPages(Mdl->MappedSystemVa, Mdl);
    } else if ((flags & MDL_MAPPED_TO_SYSTEM_VA) &&
               !(flags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARENT_MAPPED_SYSTEM_VA))) {
        verifier::Violation("IoFreeMdl: MDL %p freed while still mapped", static_cast<void*>(Mdl));
        MmUnmapLockedPages(Mdl->MappedSystemVa, Mdl);
    }
    verifier::Untrack(verifier::Kind::Mdl, Mdl, "IoFreeMdl");
    Retire(Mdl);
}

VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    kernel::DeliverApcs();
    if (!Usable(SourceMdl, "IoBuildPartialMdl") || !Usable(TargetMdl, "IoBuildPartialMdl")) return;
    CSHORT sourceFlags = SourceMdl->MdlFlags;
    if (!(sourceFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
        verifier::Violation("IoBuildPartialMdl: source MDL %p describes pages that are not locked",
                            static_cast<void*>(SourceMdl));
        return;
    }
    auto source = static_cast<PUCHAR>(MmGetMdlVirtualAddress(SourceMdl));
    auto start = static_cast<PUCHAR>(VirtualAddress);
    if (start < source || start > source + SourceMdl->ByteCount) {
        verifier::Violation("IoBuildPartialMdl: address %p outside source MDL %p", VirtualAddress,
                            static_cast<void*>(SourceMdl));
        return;
    }
    ULONG offset = static_cast<ULONG>(start - source);
    if (Length == 0) Length = SourceMdl->ByteCount - offset;
    if (Length > SourceMdl->ByteCount - offset) {
        verifier::Violation("IoBuildPartialMdl: %u bytes at offset %u run past the %u-byte source MDL", Length,
                            offset, SourceMdl->ByteCount);
        return;
    }
    if (ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length) > HeaderOf(TargetMdl)->capacity) {
        verifier::Violation("IoBuildPartialMdl: target MDL %p too small for %u bytes", static_cast<void*>(TargetMdl),
                            Length);
        return;
    }
    if (TargetMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        verifier::Violation("IoBuildPartialMdl: target MDL %p still mapped from its last use",
                            static_cast<void*>(TargetMdl));
        MmUnmapLockedPages(TargetMdl->MappedSystemVa, TargetMdl);
    }
    CSHORT flags = MDL_PARTIAL | (sourceFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    if (sourceFlags & kSharedMapping) flags |= MDL_PARENT_MAPPED_SYSTEM_VA;
    TargetMdl->Process = SourceMdl->Process;
    TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
    TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    TargetMdl->ByteCount = Length;
    TargetMdl->MdlFlags = flags;
    TargetMdl->MappedSystemVa = (sourceFlags & (MDL_SOURCE_IS_NONPAGED_POOL | kSharedMapping))
                                    ? static_cast<PUCHAR>(SourceMdl->MappedSystemVa) + offset
                                    : nullptr;
    FillPages(TargetMdl);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    kernel::DeliverApcs();
    if (!Usable(MemoryDescriptorList, "MmBuildMdlForNonPagedPool")) return;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    FillPages(MemoryDescriptorList);
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    (void)AccessMode;
    kernel::DeliverApcs();
    if (!Usable(MemoryDescriptorList, "MmProbeAndLockPages")) return;
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
    FillPages(MemoryDescriptorList);
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    kernel::DeliverApcs();
    if (!Usable(MemoryDescriptorList, "MmUnlockPages")) return;
    MemoryDescriptorList->MdlFlags &= static_cast<CSHORT>(~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION));
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority) {
    (void)AccessMode;
    (void)CacheType;
    (void)RequestedAddress;
    (void)BugCheckOnFailure;
    (void)Priority;
    kernel::DeliverApcs();
    PMDL mdl = MemoryDescriptorList;
    if (!Usable(mdl, "MmMapLockedPages")) return nullptr;
    if (mdl->MdlFlags & MDL_PARENT_MAPPED_SYSTEM_VA) {  // the source's mapping serves
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        return mdl->MappedSystemVa;
    }
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        verifier::Violation("MmMapLockedPages: MDL %p is already mapped", static_cast<void*>(mdl));
        return mdl->MappedSystemVa;
    }
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL | MDL_SOURCE_IS_NONPAGED_POOL)))
        verifier::Violation("MmMapLockedPages: MDL %p describes pages that are not locked", static_cast<void*>(mdl));
    mdl->MappedSystemVa = SystemAddress(MmGetMdlVirtualAddress(mdl));
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    verifier::Track(verifier::Kind::Mapping, mdl, mdl->ByteCount, 0, __builtin_return_address(0),
                    kernel::CurrentDriver());
    return mdl->MappedSystemVa;
}

PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, nullptr, TRUE,
                                        NormalPagePriority);
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    kernel::DeliverApcs();
    PMDL mdl = MemoryDescriptorList;
    if (!Usable(mdl, "MmUnmapLockedPages")) return;
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) || BaseAddress != mdl->MappedSystemVa) {
        verifier::Violation("MmUnmapLockedPages: %p is not the mapping of MDL %p", BaseAddress,
                            static_cast<void*>(mdl));
        return;
    }
    if (mdl->MdlFlags & MDL_PARENT_MAPPED_SYSTEM_VA) {  // the source's mapping stays
        mdl->MdlFlags &= static_cast<CSHORT>(~MDL_MAPPED_TO_SYSTEM_VA);
        return;
    }
    verifier::Untrack(verifier::Kind::Mapping, mdl, "MmUnmapLockedPages");
    mdl->MdlFlags &= static_cast<CSHORT>(~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED));
    mdl->MappedSystemVa = nullptr;
}

}  // extern "C"
