// The draw-bucket table as the frame preparation fills it (find-or-add by key, numbers in
// insertion order, growth of records and hash, the ceiling, the per-frame clear) and the asset
// handle check over the renderer's model asset table.
#include <gtest/gtest.h>

#include <vector>

#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "lib/allocator_arena_native.h"
#include "test_support.h"

namespace feat_buckets_test {

struct Buckets : ::testing::Test {
    RendererState r = {};
    Arena* arena = nullptr;
    void SetUp() override {
        arena = arena_create(KX_MB(4), 0);
        allocator_from_arena(&r.allocator, arena);
        r.limits.max_buckets = 16;
        renderer_draw_tables_init(&r);
    }
    void TearDown() override {
        renderer_draw_tables_destroy(&r);
        arena_destroy(arena);
    }
    RendererBucketTable* table() { return &r.draw_tables->buckets; }
    u16 insert(u32 pipeline, u32 first, u32 count, u64 key) { return renderer_bucket_insert(&r, pipeline, first, count, key, 7, 0, 0); }
};

TEST_F(Buckets, SameKeyKeepsItsNumberAndHighKeyBitsSeparate) {
    EXPECT_EQ(insert(1, 0, 36, 0x1), 0u);
    EXPECT_EQ(insert(1, 0, 36, 0x100000001ull), 1u);  // differs only in the high 32 bits of the key
    EXPECT_EQ(insert(1, 36, 36, 0x1), 2u);
    EXPECT_EQ(insert(1, 0, 36, 0x1), 0u);
    EXPECT_EQ(insert(1, 0, 36, 0x100000001ull), 1u);
    EXPECT_EQ(table()->count, 3u);
    const RendererDrawBucket* b = (const RendererDrawBucket*)table()->records;
    EXPECT_EQ(b[1].ext_binding_id, 0x100000001ull);
    EXPECT_EQ(b[2].first_index, 36u);
    EXPECT_EQ(b[0].count, 0u);  // counters start at zero; the caller adds the instances
}

TEST_F(Buckets, GrowthKeepsEveryNumberFindable) {
    const u32 initial_slots = table()->hash_slots;
    EXPECT_EQ(initial_slots, 32u);  // at least 16 and twice the record capacity
    std::vector<u16> numbers;
    for (u32 i = 0; i < 3000; ++i) numbers.push_back(insert(i % 7, i * 3, 36, (u64)i << 20));
    for (u32 i = 0; i < 3000; ++i) ASSERT_EQ(numbers[i], i);
    EXPECT_GE(table()->hash_slots, 2u * 3000u);
    EXPECT_GE(table()->capacity, 3000u);
    for (u32 i = 0; i < 3000; ++i) {
        ASSERT_EQ(renderer_bucket_find(&r, i % 7, i * 3, 36, (u64)i << 20), i) << i;
        ASSERT_EQ(insert(i % 7, i * 3, 36, (u64)i << 20), i);
    }
    EXPECT_EQ(table()->count, 3000u);
}

TEST_F(Buckets, CeilingDropsTheRestAndTheNextFrameStartsEmpty) {
    LogCapture log;
    for (u32 i = 0; i < RENDERER_BUCKET_CEILING; ++i) ASSERT_EQ(insert(0, i, 3, 0), i);
    EXPECT_EQ(insert(0, 70000, 3, 0), RENDERER_NO_BUCKET);  // the 65535th distinct key
    EXPECT_EQ(insert(0, 70001, 3, 0), RENDERER_NO_BUCKET);
    EXPECT_EQ(insert(0, 12, 3, 0), 12u);  // existing keys are still found
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("rendering", "renderer: draw bucket ceiling (65534) reached -- excess draws dropped this frame. the scene has more "
                                     "distinct (pipeline, geometry, material) combinations than the u16 bucket index allows"));
    renderer_bucket_table_clear(table());
    EXPECT_EQ(table()->count, 0u);
    EXPECT_EQ(renderer_bucket_find(&r, 0, 12, 3, 0), RENDERER_NO_BUCKET);
    EXPECT_EQ(insert(0, 70000, 3, 0), 0u);
    EXPECT_GE(table()->capacity, (u32)RENDERER_BUCKET_CEILING);  // the arrays keep their grown size
}

// The key hash as the table defines it, written out step by step.
u32 bucket_hash(u32 p, u32 g1, u32 g2, u64 m) {
    const u32 k = 0x9E3779B9u;
    u32 h = p;
    h = h ^ ((h << 6) + g1 + (h >> 2) + k);
    h = h ^ ((h << 6) + g2 + (h >> 2) + k);
    h = h ^ ((h << 6) + (h >> 2) + (u32)m + k);
    return h ^ ((h << 6) + (h >> 2) + (u32)(m >> 32) + k);
}

struct DrawKey {
    u32 pipeline, first, count;
    u64 binding;
};

// Every record sits in the run that starts at its key's slot (no empty slot between), each
// record is filed once, and the tag beside a slot is 0 exactly where the slot is empty and
// otherwise the key hash's high half with the lowest bit set; the tags past the last slot are 0.
void expect_table_consistent(const RendererBucketTable* t) {
    const RendererDrawBucket* b = (const RendererDrawBucket*)t->records;
    std::vector<u32> filed(t->count, 0);
    for (u32 s = 0; s < t->hash_slots; ++s) {
        u16 index = t->hash[s];
        if (index == 0xFFFF) {
            ASSERT_EQ(t->tags[s], 0u) << "slot " << s;
            continue;
        }
        ASSERT_LT(index, t->count) << "slot " << s;
        filed[index]++;
        const RendererDrawBucket& k = b[index];
        u32 h = bucket_hash(k.pipeline_index, k.first_index, k.index_count, k.ext_binding_id);
        ASSERT_EQ(t->tags[s], (u16)((h >> 16) | 1)) << "slot " << s;
        for (u32 at = h & t->mask; at != s; at = (at + 1) & t->mask)
            ASSERT_NE(t->hash[at], 0xFFFF) << "record " << index;
    }
    for (u32 i = 0; i < t->count; ++i) ASSERT_EQ(filed[i], 1u) << "record " << i;
    for (u32 s = t->hash_slots; s < t->hash_slots + 8; ++s) ASSERT_EQ(t->tags[s], 0u);
}

TEST_F(Buckets, SlotsAndTagsFollowTheKeyHashThroughGrowthSortAndClear) {
    for (u32 i = 0; i < 700; ++i) insert(i % 5, i * 6, 36, (u64)(i % 9) << 32 | (i % 4));
    expect_table_consistent(table());
    // Sorting renumbers the buckets; the slots follow, and the last key inserted finds its new number.
    RendererDrawBucket* b = (RendererDrawBucket*)table()->records;
    for (u32 i = 0; i < table()->count; ++i) b[i].order = -(i32)i;
    renderer_sort_buckets(&r);
    expect_table_consistent(table());
    EXPECT_EQ(insert(4, 699 * 6, 36, (u64)(699 % 9) << 32 | (699 % 4)), 0u);
    EXPECT_EQ(insert(0, 0, 36, 0), 699u);
    EXPECT_EQ(table()->count, 700u);
    renderer_bucket_table_clear(table());
    expect_table_consistent(table());
    EXPECT_EQ(insert(0, 0, 36, 0), 0u);  // the last key of the previous frame starts afresh
    EXPECT_EQ(table()->count, 1u);
    expect_table_consistent(table());
}

// Two keys with the same tag and the same slot: the look-up compares the first one's record,
// sees another key and still finds the second.
TEST_F(Buckets, KeysSharingATagAndASlotKeepTheirOwnNumbers) {
    const u32 slots = table()->hash_slots, mask = table()->mask;
    std::vector<std::pair<u32, u32>> seen;  // (tag and slot, first index)
    DrawKey a = {}, c = {};
    for (u32 f = 0; !a.count; ++f) {
        u32 h = bucket_hash(3, f, 36, 5);
        u32 id = ((h >> 16) | 1) << 16 | (h & mask);
        for (const auto& e : seen)
            if (e.first == id) {
                a = {3, e.second, 36, 5};
                c = {3, f, 36, 5};
            }
        seen.push_back({id, f});
    }
    ASSERT_EQ(slots, table()->hash_slots);
    EXPECT_EQ(insert(a.pipeline, a.first, a.count, a.binding), 0u);
    EXPECT_EQ(insert(c.pipeline, c.first, c.count, c.binding), 1u);
    EXPECT_EQ(insert(a.pipeline, a.first, a.count, a.binding), 0u);
    EXPECT_EQ(insert(c.pipeline, c.first, c.count, c.binding), 1u);
    EXPECT_EQ(renderer_bucket_find(&r, c.pipeline, c.first, c.count, c.binding), 1u);
    EXPECT_EQ(table()->count, 2u);
    expect_table_consistent(table());
}

// Keys whose slot is the last one: their run wraps to slot 0 and every key is still found.
TEST_F(Buckets, ARunThatWrapsToTheFirstSlotIsFound) {
    const u32 mask = table()->mask;
    std::vector<DrawKey> last;
    for (u32 f = 0; last.size() < 4; ++f)
        if ((bucket_hash(1, f, 12, 0) & mask) == mask) last.push_back({1, f, 12, 0});
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(insert(last[i].pipeline, last[i].first, last[i].count, last[i].binding), i);
    EXPECT_NE(table()->hash[0], 0xFFFF);
    for (u32 round = 0; round < 2; ++round)
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(insert(last[i].pipeline, last[i].first, last[i].count, last[i].binding), i);
            EXPECT_EQ(renderer_bucket_find(&r, last[i].pipeline, last[i].first, last[i].count, last[i].binding), i);
        }
    EXPECT_EQ(table()->count, 4u);
    expect_table_consistent(table());
}

TEST(AssetHandleCheck, Cases) {
    RendererState r = {};
    RendererModelState models = {};
    RendererModelAssetEntry entries[4] = {};
    models.model_by_asset = entries;
    models.model_by_asset_capacity = 4;
    r.models = &models;
    const u64 asset = (5ull << 32) | 2;
    entries[2] = RendererModelAssetEntry{asset, (3ull << 32) | 9};
    entries[3] = RendererModelAssetEntry{(1ull << 32) | 3, 9};  // an empty renderer handle (generation 0)
    const u64 same = (3ull << 32) | 9, other_gen = (4ull << 32) | 9, other_index = (3ull << 32) | 8, empty = 9;
    EXPECT_TRUE(renderer_asset_handle_matches(&r, &same, asset));
    EXPECT_FALSE(renderer_asset_handle_matches(&r, &other_gen, asset));
    EXPECT_FALSE(renderer_asset_handle_matches(&r, &other_index, asset));
    EXPECT_FALSE(renderer_asset_handle_matches(&r, &empty, (1ull << 32) | 3));  // equal, but empty
    // Past the table or stale: 0 without reading the entry.
    EXPECT_FALSE(renderer_asset_handle_matches(&r, nullptr, (5ull << 32) | 4));
    EXPECT_FALSE(renderer_asset_handle_matches(&r, nullptr, (6ull << 32) | 2));
    EXPECT_FALSE(renderer_asset_handle_matches(&r, nullptr, 0));
    // The models' own check is the same one.
    EXPECT_TRUE(renderer_model_matches_asset(&r, same, asset));
    EXPECT_FALSE(renderer_model_matches_asset(&r, other_gen, asset));
}

}  // namespace feat_buckets_test
