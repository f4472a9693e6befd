/*
 * Tests radix sorting of 32- and 64-bit keys that carry u32 payloads. It covers stability over
 * many sizes, the shortcuts that hand back the input arrays, forced passes, sorting only a bit
 * range, and refusal of bad options. Each sort fills a RadixSortResult whose keys and values point
 * at either the input arrays or the scratch arrays, so tests check those pointers as well as the
 * order. Each test runs under a one-lane thread context that SetUp installs and TearDown removes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "lane_test_harness.h"
#include "lib/radix_sort.h"

namespace {

// Sorts of 6144 and more elements need the 24 KB of 11-bit histograms: more than the fallback
// arena of a thread without a context holds, so the test thread carries one.
class RadixSort : public ::testing::Test {
protected:
    void SetUp() override {
        // Lane 0's context is set to one lane and one slot and then installed for this thread.
        ThreadContext* t = lane_test_context(0);
        t->lane_count = t->slot_count = 1;
        tctx_install(t);
    }
    void TearDown() override { tctx_install(nullptr); }
};

// Copies the keys and numbers the values 0..n-1, so each output value names its key's input
// position. Scratch and value vectors hold n + 1 entries, so their data() has storage even when n
// is 0.
template <typename K>
struct Pairs {
    std::vector<K> keys, scratch_keys;
    std::vector<u32> values, scratch_values;
    explicit Pairs(const std::vector<K>& k) : keys(k), scratch_keys(k.size() + 1), values(k.size() + 1), scratch_values(k.size() + 1) {
        for (u32 i = 0; i < k.size(); ++i) values[i] = i;
    }
};

// The result must be the stable sort of the input by the masked key.
template <typename K>
void expect_stable_sorted(const std::vector<K>& input, const RadixSortResult& r, u32 count, K mask, const char* what) {
    // The expected order comes from stable-sorting indices on the masked key. Each position must
    // then match both the payload index and the full, unmasked key.
    std::vector<u32> expected(count);
    for (u32 i = 0; i < count; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](u32 a, u32 b) { return (input[a] & mask) < (input[b] & mask); });
    const K* keys = (const K*)r.keys;
    for (u32 i = 0; i < count; ++i) {
        ASSERT_EQ(r.values[i], expected[i]) << what << ", count " << count << ", position " << i;
        ASSERT_EQ(keys[i], input[expected[i]]) << what << ", count " << count << ", position " << i;
    }
}

TEST_F(RadixSort, SortsStablyAcrossSizesAndDigitWidths) {
    std::mt19937_64 rng(42);
    // The sizes straddle the 64-element insertion sort and the 6143/6144 switch to 11-bit
    // histograms, and include 0 and 1.
    for (u32 count : {0u, 1u, 2u, 64u, 65u, 200u, 6143u, 6144u, 100000u}) {
        // Few distinct values so that stability is tested, and full-range values.
        for (u32 spread : {16u, 0u}) {
            std::vector<u32> k32(count);
            std::vector<u64> k64(count);
            for (u32 i = 0; i < count; ++i) {
                u64 v = rng();
                // With spread 16, multiplying by 0x01010101 copies the small value into every
                // byte, so each 8-bit digit sees the same few values. The 64-bit keys put the
                // value at bit 40.
                k32[i] = spread ? (u32)(v % spread) * 0x01010101u : (u32)v;
                k64[i] = spread ? (v % spread) << 40 : v;
            }
            RadixSortOptions options = {};
            Pairs<u32> p32(k32);
            RadixSortResult r;
            radix_sort_pairs32(&r, p32.keys.data(), p32.values.data(), p32.scratch_keys.data(), p32.scratch_values.data(),
                               count, &options);
            expect_stable_sorted<u32>(k32, r, count, ~0u, "32-bit");
            Pairs<u64> p64(k64);
            radix_sort_pairs(&r, p64.keys.data(), p64.values.data(), p64.scratch_keys.data(), p64.scratch_values.data(),
                             count, &options);
            expect_stable_sorted<u64>(k64, r, count, ~0ull, "64-bit");
        }
    }
}

TEST_F(RadixSort, SmallInputsAndShortcutsLeaveTheInputArrays) {
    RadixSortOptions options = {};
    RadixSortResult r;
    // Insertion sort up to 64 elements sorts in place.
    std::vector<u32> keys(64), scratch(64), values(64), scratch_values(64);
    for (u32 i = 0; i < 64; ++i) {
        keys[i] = 1000 - i;
        values[i] = i;
    }
    radix_sort_pairs32(&r, keys.data(), values.data(), scratch.data(), scratch_values.data(), 64, &options);
    EXPECT_EQ(r.keys, keys.data());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    // Keys all equal: no scatter pass, the input comes back.
    std::vector<u32> same(5000, 77), same_scratch(5000), same_values(5000), same_scratch_values(5000);
    radix_sort_pairs32(&r, same.data(), same_values.data(), same_scratch.data(), same_scratch_values.data(), 5000, &options);
    EXPECT_EQ(r.keys, same.data());
    EXPECT_EQ(r.values, same_values.data());

    // Sorted input stops after the read pass.
    std::vector<u32> sorted(1000), sorted_scratch(1000, 0xDEAD);
    for (u32 i = 0; i < 1000; ++i) sorted[i] = i * 3;
    // Null value arrays sort the keys alone, and the result values stay null.
    radix_sort_pairs32(&r, sorted.data(), nullptr, sorted_scratch.data(), nullptr, 1000, &options);
    EXPECT_EQ(r.keys, sorted.data());
    EXPECT_EQ(r.values, nullptr);
    // The scratch keeps its fill, which shows no pass wrote to it.
    EXPECT_EQ(sorted_scratch[0], 0xDEADu);
}

// Keys 0 and 1 differ only in the lowest digit. One stable pass puts the odd indices first and the
// even ones after, so position i holds value 2i + 1 in the first half. The higher digits, all
// zero, add no pass, so the result stays in the scratch.
TEST_F(RadixSort, AlternatingBitScattersOnlyTheFirstPass) {
    std::vector<u32> keys(200), scratch(200), values(200), scratch_values(200);
    for (u32 i = 0; i < 200; ++i) {
        keys[i] = (i & 1) ? 0 : 1;
        values[i] = i;
    }
    RadixSortOptions options = {};
    RadixSortResult r;
    radix_sort_pairs32(&r, keys.data(), values.data(), scratch.data(), scratch_values.data(), 200, &options);
    EXPECT_EQ(r.keys, scratch.data());
    EXPECT_EQ(r.values, scratch_values.data());
    for (u32 i = 0; i < 100; ++i) {
        EXPECT_EQ(scratch[i], 0u);
        EXPECT_EQ(scratch_values[i], 2 * i + 1);
        EXPECT_EQ(scratch[100 + i], 1u);
        EXPECT_EQ(scratch_values[100 + i], 2 * i);
    }
}

TEST_F(RadixSort, FlagsForceEveryPass) {
    struct Case {
        u32 count;
        bool in_scratch;  // 4 passes of 8 bits end in the input, 3 passes of 11 bits in the scratch
    } cases[] = {{1000, false}, {10000, true}};
    for (const Case& c : cases) {
        std::vector<u32> keys(c.count, 5), scratch(c.count), values(c.count), scratch_values(c.count);
        for (u32 i = 0; i < c.count; ++i) values[i] = i;
        // The fields in order are lo_bit, hi_bit, digit_bits and flags, as the refusal messages
        // below show. With all keys equal, only the parity of the pass count decides where the
        // result ends, and equal keys keep values 0..n-1.
        RadixSortOptions options = {0, 0, 0, RADIX_SORT_ALL_PASSES | RADIX_SORT_NO_SORTED_CHECK};
        RadixSortResult r;
        radix_sort_pairs32(&r, keys.data(), values.data(), scratch.data(), scratch_values.data(), c.count, &options);
        EXPECT_EQ(r.keys == scratch.data(), c.in_scratch) << c.count;
        for (u32 i = 0; i < c.count; ++i) ASSERT_EQ(r.values[i], i);
    }
}

TEST_F(RadixSort, BitRangeSortsOnlyItsBits) {
    std::mt19937_64 rng(7);
    for (u32 count : {50u, 3000u, 20000u}) {
        std::vector<u64> keys(count);
        // Three random bits at 16..18 sit above 16 random low bits. Sorting from bit 16 up must
        // leave keys that differ only in the low bits in input order.
        for (u64& k : keys) k = (rng() % 8) << 16 | (rng() & 0xFFFF);
        Pairs<u64> p(keys);
        RadixSortOptions options = {16, 0, 0, 0};
        RadixSortResult r;
        radix_sort_pairs(&r, p.keys.data(), p.values.data(), p.scratch_keys.data(), p.scratch_values.data(), count, &options);
        // Keys that differ only below bit 16 keep their input order.
        expect_stable_sorted<u64>(keys, r, count, ~0ull << 16, "bits 16 up");
    }
    std::vector<u32> keys(5000);
    for (u32& k : keys) k = (u32)rng();
    Pairs<u32> p(keys);
    // lo_bit 4 and hi_bit 12 sort bits 4 to 11, mask 0xFF0, so hi_bit is exclusive. A hi_bit of 0
    // elsewhere means the full key width.
    RadixSortOptions options = {4, 12, 0, 0};
    RadixSortResult r;
    radix_sort_pairs32(&r, p.keys.data(), p.values.data(), p.scratch_keys.data(), p.scratch_values.data(), 5000, &options);
    expect_stable_sorted<u32>(keys, r, 5000, 0xFF0u, "bits 4 to 11");
}

// radix_sort_auto returns non-zero for usable options and otherwise logs the offending fields.
// digit_bits must be 0, lo_bit may equal but not pass the key width, and hi_bit may not exceed the
// width or fall below lo_bit.
TEST_F(RadixSort, RefusedOptionsLeaveTheDataUnsorted) {
    struct Case {
        RadixSortOptions options;
        u32 key_bits;
        bool usable;
        const char* message;
    } cases[] = {
        {{0, 0, 8, 0}, 32, false, "radix_sort_auto: digit_bits 8 must be 0 (the size picks it); lo_bit 0 hi_bit 0 for 32 bit keys"},
        {{40, 0, 0, 0}, 32, false, "radix_sort_auto: digit_bits 0 must be 0 (the size picks it); lo_bit 40 hi_bit 0 for 32 bit keys"},
        {{0, 65, 0, 0}, 64, false, "radix_sort_auto: digit_bits 0 must be 0 (the size picks it); lo_bit 0 hi_bit 65 for 64 bit keys"},
        {{20, 10, 0, 0}, 64, false, "radix_sort_auto: digit_bits 0 must be 0 (the size picks it); lo_bit 20 hi_bit 10 for 64 bit keys"},
        {{32, 0, 0, 0}, 32, true, nullptr},
        {{0, 0, 0, 0}, 64, true, nullptr},
    };
    for (const Case& c : cases) {
        LaneLogLines log;
        EXPECT_EQ(radix_sort_auto(&c.options, c.key_bits) != 0, c.usable);
        if (c.message) {
            EXPECT_TRUE(log.has_text(c.message)) << c.message;
        } else {
            EXPECT_EQ(log.count(), 0u);
        }
    }

    std::vector<u32> keys = {5, 4, 3, 2, 1}, scratch(5), values = {0, 1, 2, 3, 4}, scratch_values(5);
    RadixSortOptions bad = {0, 0, 8, 0};
    RadixSortResult r;
    // Refused options return the input arrays with the keys untouched.
    radix_sort_pairs32(&r, keys.data(), values.data(), scratch.data(), scratch_values.data(), 5, &bad);
    EXPECT_EQ(r.keys, keys.data());
    EXPECT_EQ(keys, (std::vector<u32>{5, 4, 3, 2, 1}));

    // lo_bit 32 on 32-bit keys is accepted and sorts nothing.
    RadixSortOptions empty_range = {32, 0, 0, 0};
    radix_sort_pairs32(&r, keys.data(), values.data(), scratch.data(), scratch_values.data(), 5, &empty_range);
    EXPECT_EQ(r.keys, keys.data());
    EXPECT_EQ(keys, (std::vector<u32>{5, 4, 3, 2, 1}));
    // Even with reversed input and the sortedness check off, an empty bit range returns without
    // moving anything.
    std::vector<u32> many(300), many_scratch(300);
    for (u32 i = 0; i < 300; ++i) many[i] = 300 - i;
    RadixSortOptions no_check = {32, 0, 0, RADIX_SORT_NO_SORTED_CHECK};
    radix_sort_pairs32(&r, many.data(), nullptr, many_scratch.data(), nullptr, 300, &no_check);
    EXPECT_EQ(r.keys, many.data());
    EXPECT_EQ(many[0], 300u);
}

}  // namespace
