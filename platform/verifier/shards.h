// The verifier's books split by address into shards, each under its own lock, so that requests of different
// cameras seldom wait for one another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace verifier {

// Lock order over every book kept in shards: at most one shard of the I/O manager's IRP records or of the MDL
// records, under it at most one verifier shard (a walk over every record locks each in turn), under that the
// violation record's lock. The fault simulator's lock is taken alone. None is held while driver code runs or
// a thread waits.
template <typename Book>
struct Shards {
    // Own cache lines: a shard's lock bouncing between cores must not drag its neighbours along.
    struct alignas(64) Shard {
        std::mutex lock;
        Book book;
    };

    static constexpr int kBits = 6;
    std::array<Shard, size_t{1} << kBits> all;

    // Fibonacci hashing: the product's top bits depend on every bit of the address, so blocks that alignment
    // and equal sizes space evenly still spread over every shard.
    Shard& Of(const void* address) {
        const uint64_t mixed = uint64_t(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15ull;
        return all[mixed >> (64 - kBits)];
    }
};

// One shard's part of the most recent `kept` of something counted over every shard (frees, quarantined
// objects): each entry carries its number in that count, and the shard lets go of its entries that left the
// window when it adds one, so the shards share nothing but the count. Caller holds the shard's lock.
template <typename Item>
struct RecentPart {
    std::deque<std::pair<Item, uint64_t>> entries;  // oldest first

    // Adds item as the count's number-th; release(old, its number) for each entry that fell out.
    template <typename Release>
    void Add(Item item, uint64_t number, uint64_t kept, Release release) {
        entries.emplace_back(item, number);
        while (entries.front().second + kept <= number) {
            auto [old, oldNumber] = entries.front();
            entries.pop_front();
            release(old, oldNumber);
        }
    }
};

}  // namespace verifier
