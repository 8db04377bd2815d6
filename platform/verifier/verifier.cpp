// Violation record, object tracking and fault injection of the platform's verifier.
#include "platform/verifier/verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace verifier {
namespace {

struct Record {
    Allocation allocation;
    bool reported;
};

struct FaultSim {
    bool enabled = false;
    int countdown = 0;
    int repeat = 0;
    int failures = 0;
};

constexpr int kFaultKinds = 4;
constexpr int kKinds = 4;

// Recently freed, to tell a double free from a foreign pointer; the oldest are forgotten, so a long run's
// set stays small (the quarantines of IRPs and MDLs hold far fewer).
constexpr size_t kFreedKept = 1024;

// Per kind: hashed, since every allocation and free of a transfer passes here.
struct Table {
    std::unordered_map<const void*, Record> live;
    std::unordered_set<const void*> freed;
    std::deque<const void*> freedOrder;
};

// One lock for all of it, held for a hash lookup or two: every transfer's allocations pass here.
std::mutex lock;
int violations = 0;
std::string first;
Table tables[kKinds];
uint64_t sequence = 0;
FaultSim faults[kFaultKinds];
unsigned lowPercent = 0;
std::mt19937 random;

Table& TableOf(Kind kind) { return tables[static_cast<int>(kind)]; }

// Oldest first.
void BySequence(std::vector<Record*>& records) {
    std::sort(records.begin(), records.end(),
              [](const Record* a, const Record* b) { return a->allocation.sequence < b->allocation.sequence; });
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
    vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

void RecordViolation(const std::string& text) {
    ++violations;
    if (violations == 1) first = text;
    if (violations <= 20) fprintf(stderr, "verifier: %s\n", text.c_str());
}

}  // namespace

void Violation(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    std::lock_guard guard(lock);
    RecordViolation(text);
}

int ViolationCount() {
    std::lock_guard guard(lock);
    return violations;
}

std::string FirstViolation() {
    std::lock_guard guard(lock);
    return first;
}

void ClearViolations() {
    std::lock_guard guard(lock);
    violations = 0;
    first.clear();
}

void Track(Kind kind, const void* address, size_t size, uint32_t tag, const void* site, const void* owner) {
    std::lock_guard guard(lock);
    Table& t = TableOf(kind);
    t.freed.erase(address);
    t.live[address] = Record{{kind, address, size, tag, site, owner, sequence++}, false};
}

bool Untrack(Kind kind, const void* address, const char* routine) {
    std::lock_guard guard(lock);
    Table& t = TableOf(kind);
    if (t.live.erase(address) == 1) {
        if (t.freed.insert(address).second) t.freedOrder.push_back(address);
        if (t.freedOrder.size() > kFreedKept) {
            t.freed.erase(t.freedOrder.front());
            t.freedOrder.pop_front();
        }
        return true;
    }
    char text[160];
    if (t.freed.count(address))
        snprintf(text, sizeof text, "%s: %s %p freed twice", routine, KindName(kind), address);
    else
        snprintf(text, sizeof text, "%s: %p is not a %s the platform handed out", routine, address, KindName(kind));
    RecordViolation(text);
    return false;
}

bool IsTracked(Kind kind, const void* address) {
    std::lock_guard guard(lock);
    return TableOf(kind).live.count(address) == 1;
}

std::vector<Allocation> Outstanding(Kind kind) {
    std::lock_guard guard(lock);
    std::vector<Record*> records;
    for (auto& [address, record] : TableOf(kind).live) records.push_back(&record);
    BySequence(records);
    std::vector<Allocation> result;
    for (const Record* record : records) result.push_back(record->allocation);
    return result;
}

size_t OutstandingCount(Kind kind) {
    std::lock_guard guard(lock);
    return TableOf(kind).live.size();
}

std::string Describe(const Allocation& a) {
    char text[200];
    if (a.kind == Kind::Pool) {
        char tag[5] = {};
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

uint64_t Sequence() {
    std::lock_guard guard(lock);
    return sequence;
}

void CheckOwnerIdle(const void* owner, uint64_t sinceSequence, const char* when) {
    std::lock_guard guard(lock);
    for (Kind kind : {Kind::Pool, Kind::Irp, Kind::Mdl}) {
        std::vector<Record*> records;
        for (auto& [address, record] : TableOf(kind).live) {
            const Allocation& a = record.allocation;
            if (a.owner == owner && a.sequence >= sinceSequence && !record.reported) records.push_back(&record);
        }
        BySequence(records);
        for (Record* record : records) {
            record->reported = true;
            RecordViolation(std::string("leak at ") + when + ": " + Describe(record->allocation));
        }
    }
}

void ArmFault(Fault kind, int countdown, int repeat) {
    std::lock_guard guard(lock);
    faults[static_cast<int>(kind)] = FaultSim{true, countdown, repeat, 0};
}

void SetLowResources(uint32_t seed, unsigned percent) {
    std::lock_guard guard(lock);
    lowPercent = percent;
    random.seed(seed);
}

void DisarmFaults() {
    std::lock_guard guard(lock);
    for (FaultSim& f : faults) f.enabled = false;
    lowPercent = 0;
}

int FaultsSeen(Fault kind) {
    std::lock_guard guard(lock);
    return faults[static_cast<int>(kind)].failures;
}

bool ShouldFail(Fault kind) {
    bool fail = false;
    {
        std::lock_guard guard(lock);
        FaultSim& f = faults[static_cast<int>(kind)];
        if (f.enabled) {
            if (f.countdown > 0) {
                --f.countdown;
            } else {
                fail = true;
                if (--f.repeat <= 0) f.enabled = false;
            }
        }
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
    std::lock_guard guard(lock);
    for (auto& [address, record] : TableOf(Kind::Pool).live) free(const_cast<void*>(address));
    for (Table& t : tables) t = Table{};
    violations = 0;
    first.clear();
    sequence = 0;
    for (FaultSim& f : faults) f = FaultSim{};
    lowPercent = 0;
}

}  // namespace verifier
