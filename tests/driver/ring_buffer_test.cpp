// The byte ring on its own: its edge cases checked against a plain model of the bytes it holds, and a
// producer at DISPATCH_LEVEL racing a consumer (for ThreadSanitizer).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "driver/isoch/ring_buffer.h"
#include "tests/support/kernel_test.h"

namespace {

// Adds nothing to KernelTest; the fixture only gives both tests below a shared name.
class RingBufferTest : public KernelTest {};

enum class Op { Put, Get };

// One call on the ring: length is the byte count passed to Put or Get, and result is the count
// that call must return.
struct Step {
    Op op;
    ULONG length;
    ULONG result;
};

// A named script run against a freshly created ring of capacity bytes, with the model starting
// empty.
struct Case {
    const char* name;
    ULONG capacity;
    std::vector<Step> steps;
};

// After every step the ring holds exactly the model's bytes, its positions lie inside Storage and never
// rest at its end, and each get returns the model's oldest bytes.
const Case Cases[] = {
    {"an empty ring yields nothing", 8, {{Op::Get, 1, 0}, {Op::Get, 8, 0}, {Op::Get, 0, 0}}},
    {"a full ring takes nothing more until read",
     8,
     {{Op::Put, 8, 8}, {Op::Put, 1, 0}, {Op::Get, 3, 3}, {Op::Put, 4, 0}, {Op::Put, 3, 3}, {Op::Get, 8, 8}}},
    {"a put beyond the free space leaves no partial block", 8, {{Op::Put, 5, 5}, {Op::Put, 4, 0}, {Op::Get, 8, 5}}},
    {"a put ending at the end of storage wraps its position",
     8,
     {{Op::Put, 3, 3}, {Op::Get, 3, 3}, {Op::Put, 5, 5}, {Op::Put, 3, 3}, {Op::Get, 8, 8}}},
    {"a put crossing the end is split and read back in order",
     8,
     {{Op::Put, 6, 6}, {Op::Get, 6, 6}, {Op::Put, 5, 5}, {Op::Get, 5, 5}}},
    {"a get crossing the end is split", 8, {{Op::Put, 6, 6}, {Op::Get, 4, 4}, {Op::Put, 4, 4}, {Op::Get, 6, 6}}},
    {"a get for more than is held takes what is held", 8, {{Op::Put, 3, 3}, {Op::Get, 8, 3}, {Op::Get, 8, 0}}},
    {"a get for more than the capacity takes nothing, even from a full ring",
     8,
     {{Op::Put, 8, 8}, {Op::Get, 9, 0}, {Op::Get, 8, 8}}},
    {"empty puts and gets change nothing",
     8,
     {{Op::Put, 0, 0}, {Op::Put, 2, 2}, {Op::Get, 0, 0}, {Op::Put, 0, 0}, {Op::Get, 8, 2}}},
    {"a ring of no bytes accepts and yields nothing", 0, {{Op::Put, 1, 0}, {Op::Put, 0, 0}, {Op::Get, 0, 0}, {Op::Get, 1, 0}}},
};

TEST_F(RingBufferTest, EdgeCasesKeepWholeBlocksInOrder) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        RingBuffer* ring = RingBufferCreate(c.capacity);
        ASSERT_NE(ring, nullptr);
        std::deque<UCHAR> model;
        // Put bytes are numbered 1, 2, 3 and onward, wrapping as a UCHAR, so a byte read twice,
        // skipped or out of order differs from the model.
        UCHAR next = 1;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            // Never empty: an empty block still comes from somewhere.
            std::vector<UCHAR> bytes(std::max<ULONG>(step.length, 1), 0xEE);
            if (step.op == Op::Put) {
                for (UCHAR& b : bytes) {
                    b = next++;
                }
                // Shrinks back to the real length, so a zero-length put still passes the ring a
                // pointer into an allocation while the model gains nothing.
                bytes.resize(step.length);
                ASSERT_EQ(RingBufferPut(ring, bytes.data(), step.length), step.result);
                // Puts are all or nothing here, so a nonzero result means the whole block went in;
                // a refused put adds nothing to the model.
                if (step.result != 0) {
                    model.insert(model.end(), bytes.begin(), bytes.end());
                }
            } else {
                ASSERT_EQ(RingBufferGet(ring, bytes.data(), step.length), step.result);
                // With model {1,2,3,4,5} and result 3, the read must give 1,2,3 and the model
                // keeps {4,5}.
                std::vector<UCHAR> expected(model.begin(), model.begin() + step.result);
                model.erase(model.begin(), model.begin() + step.result);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
                // The 0xEE fill past result shows the ring wrote no further into the caller's
                // buffer than the count it returned.
                EXPECT_TRUE(std::all_of(bytes.begin() + step.result, bytes.end(), [](UCHAR b) { return b == 0xEE; }))
                    << "bytes past those read are untouched";
            }
            EXPECT_EQ(ring->BytesHeld, model.size());
            // A position left at Storage + Capacity fails here even when BytesHeld is right,
            // because it must wrap back to Storage.
            for (PUCHAR position : {ring->WritePos, ring->ReadPos}) {
                EXPECT_TRUE(position == ring->Storage ||
                            (position > ring->Storage && position < ring->Storage + ring->Capacity));
            }
        }
        RingBufferDestroy(ring);
    }
}

// Every block carries its number, its length and bytes derived from both; the consumer parses the byte
// stream it gets in pieces of its own sizes. Whatever the interleaving, it sees every accepted block
// whole, in order, and nothing else.
TEST_F(RingBufferTest, ProducerAtDispatchLevelAndConsumerNeverSeeATornBlock) {
    constexpr ULONG Capacity = 1000;
    constexpr uint32_t Blocks = 20000;
    RingBuffer* ring = RingBufferCreate(Capacity);
    ASSERT_NE(ring, nullptr);
    // Payload bytes depend on both block number and offset, so a byte from the wrong block or the
    // wrong place shows up.
    auto byteOf = [](uint32_t number, uint32_t offset) { return static_cast<UCHAR>(number * 31 + offset * 7); };
    // Lengths run from 8 to 307; for example, block 1 is 8 + 37 = 45 bytes, and the first 8 bytes
    // hold the number and the length.
    auto lengthOf = [](uint32_t number) { return 8 + (number * 37) % 300; };

    std::atomic<bool> produced{false};
    std::atomic<uint32_t> accepted{0};
    std::thread producer([&] {
        KIRQL irql = KfRaiseIrql(DISPATCH_LEVEL);
        std::vector<UCHAR> block;
        for (uint32_t number = 0; number < Blocks; ++number) {
            const uint32_t length = lengthOf(number);
            block.assign(length, 0);
            std::memcpy(block.data(), &number, 4);
            std::memcpy(block.data() + 4, &length, 4);
            for (uint32_t i = 8; i < length; ++i) {
                block[i] = byteOf(number, i);
            }
            // Refused blocks are dropped, not retried, so numbers in the stream rise with gaps,
            // and the parser checks only that they increase.
            if (RingBufferPut(ring, block.data(), length) == length) {
                ++accepted;
            }
        }
        KeLowerIrql(irql);
        produced = true;
    });

    std::vector<UCHAR> stream;
    std::vector<UCHAR> piece(Capacity);
    uint32_t parsed = 0;
    int64_t lastNumber = -1;
    bool intact = true;
    for (uint32_t round = 0;; ++round) {
        // Read before the get. If the producer had already finished, a get that then returns 0
        // means the ring is drained; reading the flag afterwards could stop with bytes still held.
        const bool done = produced.load();
        // Request sizes vary from 1 to Capacity; for example, round 1 asks for 98 bytes, so gets
        // split headers and blocks at varied points.
        const ULONG got = RingBufferGet(ring, piece.data(), 1 + (round * 97) % Capacity);
        stream.insert(stream.end(), piece.begin(), piece.begin() + got);
        while (stream.size() >= 8) {
            uint32_t number = 0;
            uint32_t length = 0;
            std::memcpy(&number, stream.data(), 4);
            std::memcpy(&length, stream.data() + 4, 4);
            // A header that disagrees with lengthOf or a number that does not rise means bytes
            // were torn, lost or repeated.
            if (length != lengthOf(number) || static_cast<int64_t>(number) <= lastNumber) {
                intact = false;
                break;
            }
            // The rest of this block has not arrived yet; it stays in stream until a later get
            // completes it.
            if (stream.size() < length) {
                break;
            }
            for (uint32_t i = 8; i < length; ++i) {
                intact = intact && stream[i] == byteOf(number, i);
            }
            stream.erase(stream.begin(), stream.begin() + length);
            lastNumber = number;
            ++parsed;
        }
        if (!intact || (done && got == 0)) {
            break;
        }
    }
    producer.join();
    EXPECT_TRUE(intact);
    EXPECT_TRUE(stream.empty());
    // Every block the producer saw accepted must be parsed whole, and no other block may appear.
    EXPECT_EQ(parsed, accepted.load());
    EXPECT_GT(parsed, 0u);
    RingBufferDestroy(ring);
}

}  // namespace
