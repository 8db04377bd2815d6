// Violation record, object tracking and fault injection of the platform's verifier.
#include "platform/verifier/verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/verifier/shards.h"

namespace verifier {
namespace {

// One live object's record; reported is set once CheckOwnerIdle has reported the object as a leak,
// so later checks of the same owner skip it.
struct Record {
    Allocation allocation;
    bool reported;
};

// One fault kind's script: while enabled, ShouldFail lets countdown calls pass, then fails calls
// until repeat runs out. Countdown 2 with repeat 1 passes two calls and fails the third, and a
// repeat of 0 or 1 gives one failure. failures also counts the kind's low-resource failures.
struct FaultSim {
    bool enabled = false;
    int countdown = 0;
    int repeat = 0;
    int failures = 0;
};

constexpr int kFaultKinds = 4;
constexpr int kKinds = 4;

// Recently freed, to tell a double free from a foreign pointer: the most recent of each kind's frees, counted
// over every shard; older ones are forgotten, so a long run's set stays small (the quarantines of IRPs and
// MDLs hold far fewer).
constexpr uint64_t kFreedKept = 1024;

// Per kind, in one shard: hashed, since every allocation and free of a transfer passes here.
struct Table {
    // Keyed by the object's address; Track over an address already live replaces its record
    // without a violation.
    std::unordered_map<const void*, Record> live;
    std::unordered_map<const void*, uint64_t> freed;  // with the number of its free among the kind's frees
    // The shard's frees in order, so an address leaves freed once kFreedKept later frees of its
    // kind have been counted and one of them lands in this shard.
    RecentPart<const void*> freedOrder;
};

struct Book {
    Table tables[kKinds];
};

// Shards::Of picks a shard by address alone, so every kind's record of one address sits in the
// same shard.
Shards<Book> books;
// Stamped on each Track, across every shard and kind; Collect sorts by it and CheckOwnerIdle
// compares against it.
std::atomic<uint64_t> sequence = 0;
// Numbers each kind's frees across every shard, so the numbers held in different shards' freed
// maps compare.
std::atomic<uint64_t> frees[kKinds] = {};  // per kind, so far

std::mutex violationsLock;  // guards violations and first
// Counts every violation since the last clear; first keeps the text of the first of them.
int violations = 0;
std::string first;

std::mutex faultsLock;  // guards faults, lowPercent and random
FaultSim faults[kFaultKinds];
// Percent chance that a ShouldFail call of any kind fails, drawn from random, on top of the
// scripted faults.
unsigned lowPercent = 0;
std::mt19937 random;
std::atomic<bool> armed = false;  // some fault may fire: only then does an allocation take faultsLock

Table& TableOf(Shards<Book>::Shard& shard, Kind kind) { return shard.book.tables[static_cast<int>(kind)]; }

// Caller holds faultsLock.
void UpdateArmed() {
    // Recomputed after every change made under faultsLock; the release store pairs with
    // ShouldFail's acquire load, so its unlocked check sees the state the lock last left.
    armed.store(lowPercent > 0 || std::any_of(std::begin(faults), std::end(faults),
                                              [](const FaultSim& f) { return f.enabled; }),
                std::memory_order_release);
}

// Copies of the live records of kind that pick(record) takes, oldest first. Each shard is locked in turn, pick
// running under its lock; a walk runs where nothing it looks for changes meanwhile (tear-down, unload).
template <typename Pick>
std::vector<Allocation> Collect(Kind kind, Pick pick) {
    std::vector<Allocation> result;
    for (auto& shard : books.all) {
        std::lock_guard guard(shard.lock);
        // pick runs with the shard locked, so it may change the record, as CheckOwnerIdle does
        // with reported.
        for (auto& [address, record] : TableOf(shard, kind).live)
            if (pick(record)) result.push_back(record.allocation);
    }
    // Hash tables give no order; the allocation sequence gives one across every shard.
    std::sort(result.begin(), result.end(),
              [](const Allocation& a, const Allocation& b) { return a.sequence < b.sequence; });
    return result;
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Pool: return "pool block";
        case Kind::Irp: return "IRP";
        case Kind::Mdl: return "MDL";
        case Kind::Mapping: return "MDL mapping";
    }
    return "object";
}

std::string Format(const char* format, va_list args) {
    char buffer[512];
    // Output longer than 511 characters is cut off.
    vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

void RecordViolation(const std::string& text) {
    std::lock_guard guard(violationsLock);
    ++violations;
    if (violations == 1) first = text;
    // Every violation is counted, but only the first 20 are printed.
    if (violations <= 20) fprintf(stderr, "verifier: %s\n", text.c_str());
}

}  // namespace

void Violation(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    RecordViolation(text);
}

int ViolationCount() {
    std::lock_guard guard(violationsLock);
    return violations;
}

std::string FirstViolation() {
    std::lock_guard guard(violationsLock);
    return first;
}

void ClearViolations() {
    std::lock_guard guard(violationsLock);
    violations = 0;
    first.clear();
}

void Track(Kind kind, const void* address, size_t size, uint32_t tag, const void* site, const void* owner) {
    auto& shard = books.Of(address);
    std::lock_guard guard(shard.lock);
    Table& t = TableOf(shard, kind);
    // An address handed out again is live, not freed; when its stale freedOrder entry falls out
    // later, the number check in Untrack leaves freed alone.
    t.freed.erase(address);
    t.live[address] = Record{
        {kind, address, size, tag, site, owner, sequence.fetch_add(1, std::memory_order_relaxed)}, false};
}

bool Untrack(Kind kind, const void* address, const char* routine) {
    auto& shard = books.Of(address);
    std::lock_guard guard(shard.lock);
    Table& t = TableOf(shard, kind);
    std::atomic<uint64_t>& count = frees[static_cast<int>(kind)];
    if (t.live.erase(address) == 1) {
        // fetch_add returns the count before the increment, so a kind's first free is number 0 and
        // count is always the next number.
        const uint64_t number = count.fetch_add(1, std::memory_order_relaxed);
        t.freed[address] = number;
        // The window may drop an address that was freed again meanwhile; the number check keeps
        // the newer entry.
        t.freedOrder.Add(address, number, kFreedKept, [&](const void* old, uint64_t oldNumber) {
            auto it = t.freed.find(old);
            if (it != t.freed.end() && it->second == oldNumber) t.freed.erase(it);  // not freed again since
        });
        return true;
    }
    auto it = t.freed.find(address);
    char text[160];
    // A double free only while the earlier free is among the kind's last kFreedKept. An address
    // freed as number 10 counts as freed twice while count is at most 1034, whichever shards the
    // later frees land in. After that it reads as foreign, even if its entry lingers.
    if (it != t.freed.end() && it->second + kFreedKept >= count.load(std::memory_order_relaxed))
        snprintf(text, sizeof text, "%s: %s %p freed twice", routine, KindName(kind), address);
    else
        snprintf(text, sizeof text, "%s: %p is not a %s the platform handed out", routine, address, KindName(kind));
    RecordViolation(text);
    return false;
}

bool IsTracked(Kind kind, const void* address) {
    auto& shard = books.Of(address);
    std::lock_guard guard(shard.lock);
    return TableOf(shard, kind).live.count(address) == 1;
}

std::vector<Allocation> Outstanding(Kind kind) {
    return Collect(kind, [](const Record&) { return true; });
}

// Each shard is locked in turn, so under concurrent traffic the sum need not match any single
// moment.
size_t OutstandingCount(Kind kind) {
    size_t count = 0;
    for (auto& shard : books.all) {
        std::lock_guard guard(shard.lock);
        count += TableOf(shard, kind).live.size();
    }
    return count;
}

std::string Describe(const Allocation& a) {
    char text[200];
    if (a.kind == Kind::Pool) {
        char tag[5] = {};
        // The tag's bytes lowest first, each unprintable one shown as a dot: tag 0x64636261 reads
        // 'abcd'.
        for (int i = 0; i < 4; ++i) {
            char c = static_cast<char>(a.tag >> (8 * i));
            tag[i] = (c >= 32 && c < 127) ? c : '.';
        }
        snprintf(text, sizeof text, "pool block %p of %zu bytes, tag '%s', allocated at %p", a.address, a.size, tag,
                 a.site);
    } else {
        snprintf(text, sizeof text, "%s %p of %zu bytes, allocated at %p", KindName(a.kind), a.address, a.size,
                 a.site);
    }
    return text;
}

// The number the next Track will stamp; CheckOwnerIdle reports only allocations stamped at or
// after the value it gets as sinceSequence.
uint64_t Sequence() { return sequence.load(std::memory_order_relaxed); }

void CheckOwnerIdle(const void* owner, uint64_t sinceSequence, const char* when) {
    // MDL mappings are not checked for leaks.
    for (Kind kind : {Kind::Pool, Kind::Irp, Kind::Mdl}) {
        std::vector<Allocation> leaks = Collect(kind, [&](Record& record) {
            const Allocation& a = record.allocation;
            // Setting reported under the shard's lock makes each leak reported once, however often
            // the owner is checked.
            if (a.owner != owner || a.sequence < sinceSequence || record.reported) return false;
            record.reported = true;
            return true;
        });
        for (const Allocation& leak : leaks) RecordViolation(std::string("leak at ") + when + ": " + Describe(leak));
    }
}

void ArmFault(Fault kind, int countdown, int repeat) {
    std::lock_guard guard(faultsLock);
    // Rearming replaces the kind's whole state, failures included.
    faults[static_cast<int>(kind)] = FaultSim{true, countdown, repeat, 0};
    UpdateArmed();
}

void SetLowResources(uint32_t seed, unsigned percent) {
    std::lock_guard guard(faultsLock);
    lowPercent = percent;
    // Reseeding makes the low-resource failures repeat for the same seed and the same order of
    // ShouldFail calls.
    random.seed(seed);
    UpdateArmed();
}

void DisarmFaults() {
    std::lock_guard guard(faultsLock);
    // Counts, countdowns and repeats stay, so FaultsSeen still reads after disarming.
    for (FaultSim& f : faults) f.enabled = false;
    lowPercent = 0;
    UpdateArmed();
}

int FaultsSeen(Fault kind) {
    std::lock_guard guard(faultsLock);
    return faults[static_cast<int>(kind)].failures;
}

bool ShouldFail(Fault kind) {
    if (!armed.load(std::memory_order_acquire)) return false;
    bool fail = false;
    {
        std::lock_guard guard(faultsLock);
        FaultSim& f = faults[static_cast<int>(kind)];
        if (f.enabled) {
            if (f.countdown > 0) {
                --f.countdown;
            } else {
                fail = true;
                if (--f.repeat <= 0) {
                    f.enabled = false;
                    UpdateArmed();
                }
            }
        }
        // Drawn only when the script did not fail the call, so each call takes at most one random
        // number.
        if (!fail && lowPercent > 0) fail = random() % 100 < lowPercent;
        if (fail) ++f.failures;
    }
    if (fail) FaultFired(kind);
    return fail;
}

__attribute__((noinline)) void FaultFired(Fault kind) {
    // Kept out of line and observable so a breakpoint here always hits.
    asm volatile("" : : "r"(static_cast<int>(kind)) : "memory");
}

void Reset() {
    for (auto& shard : books.all) {
        std::lock_guard guard(shard.lock);
        // Only pool blocks are released, with free, before their records go; records of other
        // kinds are just dropped.
        for (auto& [address, record] : TableOf(shard, Kind::Pool).live) free(const_cast<void*>(address));
        shard.book = Book{};
    }
    sequence = 0;
    for (std::atomic<uint64_t>& count : frees) count = 0;
    ClearViolations();
    std::lock_guard guard(faultsLock);
    for (FaultSim& f : faults) f = FaultSim{};
    lowPercent = 0;
    UpdateArmed();
}

}  // namespace verifier
