// MDLs: what allocation, non-paged building, partial MDLs and mapping set up, and what freeing releases.
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/verifier/verifier.h"
#include "tests/support/kernel_test.h"

namespace {

class MdlTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        buffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kLength, 0x4D647374 /* tsdM */));
        ASSERT_NE(buffer_, nullptr);
    }
    void TearDown() override {
        ExFreePool(buffer_);
        KernelTest::TearDown();
    }
    static constexpr ULONG kLength = 3 * PAGE_SIZE + 100;
    PUCHAR buffer_ = nullptr;
};

TEST_F(MdlTest, AllocationDescribesTheBufferAndIsChainedToTheIrp) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL first = IoAllocateMdl(buffer_ + 10, 200, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(buffer_, 50, TRUE, FALSE, irp);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(first), buffer_ + 10);
    EXPECT_EQ(MmGetMdlByteCount(first), 200u);
    EXPECT_EQ(first->StartVa, PAGE_ALIGN(buffer_ + 10));
    EXPECT_EQ(first->MdlFlags, 0);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);
}

TEST_F(MdlTest, NonPagedBuildSetsTheFlagAndTheSystemAddress) {
    PMDL mdl = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(mdl->MappedSystemVa, buffer_);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer_);
    EXPECT_EQ(verifier::OutstandingCount(verifier::Kind::Mapping), 0u);  // no mapping needed
    IoFreeMdl(mdl);
}

TEST_F(MdlTest, PartialMdlIsMarkedAndCarriesTheNonPagedMapping) {
    PMDL source = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(source);
    PMDL partial = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(source, partial, buffer_ + PAGE_SIZE + 7, 500);
    EXPECT_EQ(partial->MdlFlags, MDL_PARTIAL | MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(MmGetMdlVirtualAddress(partial), buffer_ + PAGE_SIZE + 7);
    EXPECT_EQ(MmGetMdlByteCount(partial), 500u);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(partial, NormalPagePriority), buffer_ + PAGE_SIZE + 7);
    IoBuildPartialMdl(source, partial, buffer_ + 100, 0);  // zero length: the rest of the source
    EXPECT_EQ(MmGetMdlByteCount(partial), kLength - 100);
    IoFreeMdl(partial);
    IoFreeMdl(source);
}

TEST_F(MdlTest, PartialOfALockedBufferIsMappedOnDemandAndUnmappedByFree) {
    PMDL source = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(source, KernelMode, IoWriteAccess);
    PMDL partial = IoAllocateMdl(buffer_, PAGE_SIZE, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(source, partial, buffer_ + 64, 128);
    EXPECT_EQ(partial->MdlFlags, MDL_PARTIAL);
    PVOID mapped = MmGetSystemAddressForMdlSafe(partial, NormalPagePriority);
    EXPECT_EQ(mapped, buffer_ + 64);
    EXPECT_EQ(partial->MdlFlags, MDL_PARTIAL | MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
    EXPECT_EQ(verifier::OutstandingCount(verifier::Kind::Mapping), 1u);
    IoFreeMdl(partial);
    EXPECT_EQ(verifier::OutstandingCount(verifier::Kind::Mapping), 0u);
    MmUnlockPages(source);
    IoFreeMdl(source);
}

TEST_F(MdlTest, MapAndUnmapLockedPages) {
    PMDL mdl = IoAllocateMdl(buffer_ + 1, 10, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    EXPECT_EQ(MmMapLockedPages(mdl, KernelMode), buffer_ + 1);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(mdl->MappedSystemVa, buffer_ + 1);
    MmUnmapLockedPages(buffer_ + 1, mdl);
    EXPECT_FALSE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

TEST_F(MdlTest, PartialRangeMustLieInsideTheSource) {
    PMDL source = IoAllocateMdl(buffer_ + 100, 1000, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(source);
    PMDL partial = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
    struct Case {
        ULONG offset;  // from buffer_
        ULONG length;
        const char* violation;  // nullptr: accepted
    } cases[] = {
        {100, 1000, nullptr}, {1099, 1, nullptr}, {99, 10, "outside source"}, {200, 901, "run past"},
        {1101, 0, "outside source"},
    };
    for (const Case& c : cases) {
        IoBuildPartialMdl(source, partial, buffer_ + c.offset, c.length);
        if (c.violation)
            ExpectViolation(c.violation);
        else
            ExpectNoViolation();
    }
    IoFreeMdl(partial);
    IoFreeMdl(source);
}

}  // namespace

namespace {

class LargeMdlTest : public KernelTest {};

// Only addresses are described: no memory behind them is needed.
TEST_F(LargeMdlTest, OneMdlDescribesUpToFourGigabytesLessAPage) {
    auto base = reinterpret_cast<PUCHAR>(uintptr_t{0x100000000});
    PMDL largest = IoAllocateMdl(base, 0xFFFFF000, FALSE, FALSE, nullptr);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(largest), 0xFFFFF000u);
    EXPECT_EQ(IoAllocateMdl(base, 0xFFFFF001, FALSE, FALSE, nullptr), nullptr);

    // A 64 MiB split read: the source and every partial of it hold their whole page array.
    constexpr ULONG k64MiB = 64u << 20;
    PMDL source = IoAllocateMdl(base + 100, k64MiB, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(source, UserMode, IoWriteAccess);
    IoBuildPartialMdl(source, largest, base + 100, k64MiB);
    ExpectNoViolation();
    EXPECT_EQ(MmGetMdlByteCount(largest), k64MiB);
    PMDL half = IoAllocateMdl(base, k64MiB / 2, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(source, half, base + 100, k64MiB);
    ExpectViolation("too small");
    IoFreeMdl(half);
    IoFreeMdl(largest);
    MmUnlockPages(source);
    IoFreeMdl(source);
}

}  // namespace

TEST_F(MdlTest, PartialNeedsALockedSource) {
    struct Case {
        const char* what;
        void (*prepare)(PMDL);
        bool accepted;
    } cases[] = {
        {"unlocked", +[](PMDL) {}, false},
        {"probed and locked", +[](PMDL m) { MmProbeAndLockPages(m, KernelMode, IoReadAccess); }, true},
        {"non-paged pool", +[](PMDL m) { MmBuildMdlForNonPagedPool(m); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PMDL source = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
        c.prepare(source);
        PMDL partial = IoAllocateMdl(buffer_, PAGE_SIZE, FALSE, FALSE, nullptr);
        IoBuildPartialMdl(source, partial, buffer_ + 8, 16);
        if (c.accepted) {
            ExpectNoViolation();
            EXPECT_TRUE(partial->MdlFlags & MDL_PARTIAL);
        } else {
            ExpectViolation("describes pages that are not locked");
        }
        IoFreeMdl(partial);
        IoFreeMdl(source);
    }
}

TEST_F(MdlTest, PartialOfAMappedSourceSharesItsMapping) {
    PMDL source = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(source, KernelMode, IoWriteAccess);
    auto mapped = static_cast<PUCHAR>(MmMapLockedPages(source, KernelMode));
    PMDL partial = IoAllocateMdl(buffer_, PAGE_SIZE, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(source, partial, buffer_ + 300, 40);
    EXPECT_EQ(partial->MdlFlags, MDL_PARTIAL | MDL_PARENT_MAPPED_SYSTEM_VA);
    EXPECT_EQ(partial->MappedSystemVa, mapped + 300);
    EXPECT_EQ(MmMapLockedPages(partial, KernelMode), mapped + 300);
    EXPECT_EQ(kernel::BusAddressOf(partial), mapped + 300);
    EXPECT_EQ(verifier::OutstandingCount(verifier::Kind::Mapping), 1u);  // the source's alone
    IoFreeMdl(partial);  // releases nothing of the source's mapping
    EXPECT_EQ(verifier::OutstandingCount(verifier::Kind::Mapping), 1u);
    MmUnmapLockedPages(mapped, source);
    MmUnlockPages(source);
    IoFreeMdl(source);
}

// Each routine given an MDL that was freed reports it without reading the freed memory.
TEST_F(MdlTest, RoutinesGivenAFreedMdlReportIt) {
    PMDL live = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(live);
    PMDL freed = IoAllocateMdl(buffer_, kLength, FALSE, FALSE, nullptr);
    IoFreeMdl(freed);
    struct Case {
        const char* routine;
        void (*call)(PMDL freed, PMDL live);
        const char* violation;
    } cases[] = {
        {"MmMapLockedPages", +[](PMDL f, PMDL) { EXPECT_EQ(MmMapLockedPages(f, KernelMode), nullptr); }, "after it was freed"},
        {"MmProbeAndLockPages", +[](PMDL f, PMDL) { MmProbeAndLockPages(f, KernelMode, IoReadAccess); }, "after it was freed"},
        {"IoBuildPartialMdl source", +[](PMDL f, PMDL l) { IoBuildPartialMdl(f, l, MmGetMdlVirtualAddress(l), 1); },
         "after it was freed"},
        {"IoBuildPartialMdl target", +[](PMDL f, PMDL l) { IoBuildPartialMdl(l, f, MmGetMdlVirtualAddress(l), 1); },
         "after it was freed"},
        {"bus", +[](PMDL f, PMDL) { EXPECT_EQ(kernel::BusAddressOf(f), nullptr); }, "after it was freed"},
        {"IoFreeMdl", +[](PMDL f, PMDL) { IoFreeMdl(f); }, "freed twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        c.call(freed, live);
        ExpectViolation(c.violation);
    }
    IoFreeMdl(live);
}
