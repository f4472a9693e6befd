// Draw templates and draw buckets: sharing, reuse, deletion inside probe chains, ceilings, the
// hash's combine order and the order of the opaque draw list.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "lib/allocator_arena_native.h"
#include "test_support.h"

namespace {

// Fixture with a zeroed RendererState whose allocator draws from its own 4 MB arena. Only the draw
// tables are initialised, and they are destroyed before the arena.
struct DrawTables : ::testing::Test {
    RendererState r = {};
    Arena* arena = nullptr;
    void SetUp() override {
        arena = arena_create(KX_MB(4), 0);
        allocator_from_arena(&r.allocator, arena);
        renderer_draw_tables_init(&r);
    }
    void TearDown() override {
        renderer_draw_tables_destroy(&r);
        arena_destroy(arena);
    }
    // Packs the extension binding, pipeline, shadow pipeline and extra pass count into the
    // material part of the key; these and the geometry range and material id form the template's
    // identity.
    u16 acquire(u64 material, u32 pipeline, u32 first, u32 count, u64 ext = 0, i32 shadow = -1, u32 extra = 0) {
        RendererDrawTemplateMaterial m = {ext, pipeline, shadow, extra};
        return renderer_draw_template_acquire(&r, material, &m, first, count);
    }
    const RendererDrawTemplate* tmpl(u32 index) { return renderer_draw_template(&r, index); }
};

// Reproduces the mixing step of the template hash, so the expected hash is computed independently
// of the renderer.
u32 combine(u32 h, u32 v) { return h ^ (v + 0x9E3779B9u + (h << 6) + (h >> 2)); }

// Acquiring an identical key shares one template and counts references, while a different material
// gets its own template. Releasing to zero frees the index, and the next new template reuses it
// before the array grows.
TEST_F(DrawTables, SharedTemplateCountsReferencesAndItsIndexIsReused) {
    u16 a = acquire(0x100000001ull, 3, 96, 36);
    u16 b = acquire(0x100000001ull, 3, 96, 36);
    ASSERT_NE(a, RENDERER_NO_DRAW_TEMPLATE);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tmpl(a)->refs, 2u);
    u16 other = acquire(0x100000002ull, 3, 96, 36);
    EXPECT_NE(other, a);

    renderer_draw_template_release(&r, a);
    EXPECT_EQ(tmpl(a)->refs, 1u);
    EXPECT_EQ(acquire(0x100000001ull, 3, 96, 36), a) << "the template is still findable after one release";
    // The extra releases after the refs reach 0 leave them at 0 instead of underflowing.
    renderer_draw_template_release(&r, a);
    renderer_draw_template_release(&r, a);
    renderer_draw_template_release(&r, a);
    EXPECT_EQ(tmpl(a)->refs, 0u);
    // Only `other` is still live.
    EXPECT_EQ(r.draw_tables->template_live, 1u);

    u16 fresh = acquire(0x100000009ull, 7, 0, 3);
    EXPECT_EQ(fresh, a) << "the freed index is taken before the array grows";
    EXPECT_EQ(tmpl(fresh)->refs, 1u);
    EXPECT_EQ(tmpl(fresh)->pipeline_index, 7u);
}

// Releasing RENDERER_NO_DRAW_TEMPLATE or an index never handed out changes nothing, and a second
// release at zero does not put the index on the free list twice.
TEST_F(DrawTables, ReleasingWhatIsNotHeldDoesNothing) {
    u16 a = acquire(0x100000001ull, 1, 0, 3);
    renderer_draw_template_release(&r, RENDERER_NO_DRAW_TEMPLATE);
    renderer_draw_template_release(&r, a + 1u);
    EXPECT_EQ(tmpl(a)->refs, 1u);
    renderer_draw_template_release(&r, a);
    renderer_draw_template_release(&r, a);  // refs already 0
    EXPECT_EQ(r.draw_tables->free_list.count, 1u);
    EXPECT_EQ(r.draw_tables->template_live, 0u);
}

// Buckets key on pipeline, geometry range and extension binding but not on material. Two templates
// that differ only in material land in one bucket, which keeps the first material.
TEST_F(DrawTables, TwoMaterialsOnOnePipelineAndKeyShareOneBucket) {
    const u64 m1 = 0x100000001ull, m2 = 0x100000002ull;
    u16 t1 = acquire(m1, 4, 120, 60, 77);
    u16 t2 = acquire(m2, 4, 120, 60, 77);
    EXPECT_NE(t1, t2);
    u16 buckets[2];
    for (int i = 0; i < 2; ++i) {
        const RendererDrawTemplate* t = tmpl(i == 0 ? t1 : t2);
        buckets[i] = renderer_bucket_insert(&r, t->pipeline_index, t->first_index, t->index_count, t->ext_binding_id,
                                            t->material, 0, 0);
    }
    EXPECT_EQ(buckets[0], buckets[1]);
    EXPECT_EQ(r.draw_tables->buckets.count, 1u);
    const RendererDrawBucket* b = (const RendererDrawBucket*)r.draw_tables->buckets.records + buckets[0];
    EXPECT_EQ(b->material, m1) << "the bucket keeps the material of the draw that created it";
    EXPECT_EQ(renderer_bucket_find(&r, 4, 120, 60, 77), buckets[0]);
    // A different extension binding misses, and the miss is reported as 0xFFFF.
    EXPECT_EQ(renderer_bucket_find(&r, 4, 120, 60, 78), 0xFFFF);
}

// Random acquires and releases against a map of the expected references; after every release,
// every live template must still be found (acquire and release it again without a new index).
TEST_F(DrawTables, DeletionInsideProbeChainsKeepsEveryTemplateFindable) {
    // A fixed seed keeps the random sequence, and any failure, reproducible.
    std::mt19937 rng(7);
    std::unordered_map<u32, u32> refs;  // key id -> refs
    std::unordered_map<u32, u16> index_of;
    // A key id maps to a material (id % 13) and a first index (id / 13 * 3), so the 400 ids give
    // 400 distinct keys that share hash buckets.
    auto material = [](u32 id) { return 0x100000000ull | (id % 13); };
    auto first = [](u32 id) { return (id / 13) * 3; };
    for (int step = 0; step < 3000; ++step) {
        u32 id = rng() % 400;
        // A key with no references is always acquired; otherwise a coin flip chooses between
        // acquiring and releasing, so refs never go negative.
        if (refs[id] == 0 || rng() % 2) {
            u16 t = acquire(material(id), 1, first(id), 3);
            ASSERT_NE(t, RENDERER_NO_DRAW_TEMPLATE);
            if (refs[id]) {
                ASSERT_EQ(t, index_of[id]);
            }
            index_of[id] = t;
            refs[id]++;
        } else {
            renderer_draw_template_release(&r, index_of[id]);
            refs[id]--;
            // The full check runs only on release steps that are multiples of 16, which keeps the
            // cost down.
            if (step % 16) continue;
            for (auto& [key, n] : refs) {
                if (!n) continue;
                // Acquiring returns the recorded index, proving the template was found in place
                // rather than re-created, and the release restores the count to n.
                ASSERT_EQ(acquire(material(key), 1, first(key), 3), index_of[key]) << "key " << key << " at step " << step;
                renderer_draw_template_release(&r, index_of[key]);
                ASSERT_EQ(tmpl(index_of[key])->refs, n);
            }
        }
    }
    // template_live must equal the number of keys still holding references.
    u32 live = 0;
    for (auto& [key, n] : refs) live += n ? 1 : 0;
    EXPECT_EQ(r.draw_tables->template_live, live);
}

// The hash starts from the pipeline index and mixes in, in order, the material's low and high
// halves, the shadow pipeline as u32 (-1 gives 0xFFFFFFFF), the first index, the index count, the
// extra pass count and the extension binding's low and high halves. refs is left out.
TEST_F(DrawTables, TemplateHashFollowsTheCombineOrder) {
    RendererDrawTemplate t = {};
    t.material = 0x0000000500000003ull;
    t.ext_binding_id = 0xAABBCCDD11223344ull;
    t.pipeline_index = 9;
    t.shadow_pipeline_index = -1;
    t.first_index = 300;
    t.index_count = 42;
    t.extra_pass_count = 2;
    t.refs = 5;  // not part of the hash
    u32 h = 9;
    for (u32 v : {0x3u, 0x5u, 0xFFFFFFFFu, 300u, 42u, 2u, 0x11223344u, 0xAABBCCDDu}) h = combine(h, v);
    EXPECT_EQ(draw_template_hash(&t), h);
}

TEST_F(DrawTables, TemplateCeilingReturnsNoTemplateAndLogsOnce) {
    // Distinct first indices give distinct keys, and indices come out in order 0, 1, 2 and so on
    // up to the ceiling.
    for (u32 i = 0; i < RENDERER_DRAW_TEMPLATE_CEILING; ++i) ASSERT_EQ(acquire(0x100000001ull, 1, i * 3, 3), i);
    LogCapture log;
    // Past the ceiling, new keys get RENDERER_NO_DRAW_TEMPLATE.
    EXPECT_EQ(acquire(0x100000001ull, 2, 0, 3), RENDERER_NO_DRAW_TEMPLATE);
    EXPECT_EQ(acquire(0x100000001ull, 3, 0, 3), RENDERER_NO_DRAW_TEMPLATE);
    // The key with first index 30 was acquired as index 10 and is still found.
    EXPECT_EQ(acquire(0x100000001ull, 1, 30, 3), 10u) << "existing templates are still found";
    // Two refusals log once.
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("rendering", "renderer: draw template ceiling (65535) reached; those instances will not draw"));
}

// Selects which of the three bucket tables a case fills.
enum TableKind { GLOBAL_VISIBLE, GLOBAL_SHADOW, SLOT_VISIBLE };

// For each table: fill it to RENDERER_BUCKET_CEILING, check that a new key is refused with 0xFFFF
// while an existing key is still returned, then clear and refill. A later overflow on the same
// table does not log again, so each table logs once.
TEST_F(DrawTables, BucketCeilingDropsNewKeysAndLogsOncePerTable) {
    RendererSlotScratch slot;
    renderer_slot_scratch_init(&slot, 0);
    struct Case {
        TableKind kind;
        const char* name;
    } cases[] = {{GLOBAL_VISIBLE, "draw"}, {GLOBAL_SHADOW, "shadow"}, {SLOT_VISIBLE, "draw"}};
    for (const Case& c : cases) {
        auto insert = [&](u32 i) -> u16 {
            switch (c.kind) {
            case GLOBAL_VISIBLE: return renderer_bucket_insert(&r, 1, i, 3, 0, 0x100000001ull, 0, 0);
            case GLOBAL_SHADOW: return renderer_shadow_bucket_insert(&r, i, 3, -1, 0, 0x100000001ull, 0);
            case SLOT_VISIBLE: return renderer_slot_bucket_insert(&slot, 1, i, 3, 0x100000001ull, 0, 0, 0);
            }
            return 0;
        };
        // Buckets are numbered in insertion order from 0.
        for (u32 i = 0; i < RENDERER_BUCKET_CEILING; ++i) ASSERT_EQ(insert(i), i) << c.name;
        LogCapture log;
        EXPECT_EQ(insert(RENDERER_BUCKET_CEILING), 0xFFFF);
        EXPECT_EQ(insert(5), 5u) << "a key that has a bucket is still added";
        std::string text = std::string("renderer: ") + c.name +
                           " bucket ceiling (65534) reached -- excess draws dropped this frame. the scene has more distinct "
                           "(pipeline, geometry, material) combinations than the u16 bucket index allows";
        EXPECT_TRUE(log.has("rendering", text)) << c.name;
        // Clearing resets the table so the refill starts again from index 0.
        if (c.kind == SLOT_VISIBLE) renderer_bucket_table_clear(&slot.buckets);
        if (c.kind == GLOBAL_VISIBLE) renderer_bucket_table_clear(&r.draw_tables->buckets);
        if (c.kind == GLOBAL_SHADOW) renderer_bucket_table_clear(&r.draw_tables->shadow_buckets);
        for (u32 i = 0; i < RENDERER_BUCKET_CEILING; ++i) insert(i);
        // A new key one past the ceiling overflows again, but within this case's capture the
        // message count stays at one.
        EXPECT_EQ(insert(RENDERER_BUCKET_CEILING + 1), 0xFFFF) << "a later frame's overflow";
        EXPECT_EQ(log.count, 1u) << c.name;
    }
    renderer_slot_scratch_destroy(&slot);
}

// Shadow buckets key on the geometry range, the shadow pipeline (-1 for none), the pass (0 or 1)
// and the last argument, so these three inserts make three buckets. Material is not part of the
// key.
TEST_F(DrawTables, CasterBucketsKeyOnPassAndPipeline) {
    u16 dynamic_pass = renderer_shadow_bucket_insert(&r, 0, 36, -1, 0, 0x100000001ull, 0);
    u16 static_pass = renderer_shadow_bucket_insert(&r, 0, 36, -1, 1, 0x100000002ull, 0);
    u16 own_pipeline = renderer_shadow_bucket_insert(&r, 0, 36, 4, 0, 0x100000003ull, 9);
    EXPECT_EQ(r.draw_tables->shadow_buckets.count, 3u);
    EXPECT_EQ(renderer_shadow_bucket_find(&r, 0, 36, -1, 0, 0), dynamic_pass);
    EXPECT_EQ(renderer_shadow_bucket_find(&r, 0, 36, -1, 1, 0), static_pass);
    EXPECT_EQ(renderer_shadow_bucket_find(&r, 0, 36, 4, 0, 9), own_pipeline);
    // Changing only the last argument from 9 to 8 misses.
    EXPECT_EQ(renderer_shadow_bucket_find(&r, 0, 36, 4, 0, 8), 0xFFFF);
}

// Sorting orders buckets by order, then pipeline, then extension binding, keeping insertion order
// for ties. Traced: order -1 gives 9; order 0 gives pipeline 2 (6), then pipeline 5 with ext 1 (3,
// then 12), then ext 2 (0); order 2 gives 15 last.
TEST_F(DrawTables, OpaqueListSortsByOrderPipelineAndKeyStably) {
    struct Draw {
        u32 pipeline, first;
        u64 ext;
        i32 order;
        u32 extra;
    } draws[] = {
        {5, 0, 2, 0, 0}, {5, 3, 1, 0, 0}, {2, 6, 9, 0, 0}, {7, 9, 0, -1, 1}, {5, 12, 1, 0, 0}, {1, 15, 0, 2, 1},
    };
    for (const Draw& d : draws) renderer_bucket_insert(&r, d.pipeline, d.first, 3, d.ext, 0x100000001ull, d.order, d.extra);
    renderer_sort_buckets(&r);
    const RendererDrawBucket* b = (const RendererDrawBucket*)r.draw_tables->buckets.records;
    const u32 expected_first[] = {9, 6, 3, 12, 0, 15};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(b[i].first_index, expected_first[i]) << "position " << i;
        // After sorting, find must return each bucket's new position, so the lookup table is
        // rebuilt to match the moved records.
        EXPECT_EQ(renderer_bucket_find(&r, b[i].pipeline_index, b[i].first_index, 3, b[i].ext_binding_id), i)
            << "the hash follows the new positions";
    }
}

}  // namespace
