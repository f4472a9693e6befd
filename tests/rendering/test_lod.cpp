// Levels of detail of model instances: adding levels, installing and refreshing lists, the checks
// of set_lods, matching lists, and what hiding does to levels.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/models/renderer_model_instances.h"
#include "model_test_support.h"
#include "test_support.h"

namespace {

struct Lods : ModelFixture {
    RendererModelHandle base = 0;
    u64 lod_assets[3] = {};
    RendererModelInstanceHandle h = 0;
    void SetUp() override {
        ModelFixture::SetUp();
        TestModelDesc s;
        s.meshes = {{{{0}, {1}}}};
        base = upload_model_asset(r, assets, add_model(s), 0);
        for (u64& a : lod_assets) {
            TestModelDesc l;
            l.meshes = {{{{1}}}};
            a = add_model(l);
        }
        ModelInstanceDesc d = {};
        d.model = base;
        h = model_instantiate(r, &d);
    }
    ModelLodDesc lod(u32 i, f32 coverage) { return ModelLodDesc{(u32)lod_assets[i], (u32)(lod_assets[i] >> 32), coverage}; }
    RendererModelInstance* data() { return renderer_model_instance_data(r, h); }
    RendererModelLod* level(u32 i) { return DYN_ARRAY_AT(RendererModelLod, &data()->lods, i); }
    u64 submesh_instance(u32 lvl, u32 k = 0) {
        return *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMeshInstance, &level(lvl)->meshes, 0)->submesh_instances, k);
    }
    b32 shown(u64 si) { return (renderer_submesh_instance_data(r, si)->flags & SUBMESH_INSTANCE_VISIBLE) != 0; }
    u32 live() { return r->instances->submesh_instances.count; }
};

// Levels added one at a time: each new level starts hidden and carries its own number. Hiding and
// showing the instance must not show the hidden levels, and a stale handle gets no level.
TEST_F(Lods, AddedLevelsStartHiddenWithTheirNumber) {
    add_lod(r, assets, h, lod_assets[0], 0.5f);
    add_lod(r, assets, h, lod_assets[1], 0.2f);
    // One add_lod call per level, plus level 0 from the base model, gives a count of 3.
    ASSERT_EQ(data()->lods.count, 3u);
    // Level 0 keeps the largest finite float as its switch coverage. Later levels carry the
    // coverage passed to add_lod.
    EXPECT_EQ(level(0)->switch_coverage, 3.4028235e38f);
    EXPECT_EQ(level(2)->switch_coverage, 0.2f);
    // A newly added level has all four low cascade bits set (15).
    EXPECT_EQ(level(1)->cascade_mask, 15u);
    // Only level 0 starts shown. Levels added later begin hidden.
    EXPECT_TRUE(shown(submesh_instance(0)));
    EXPECT_FALSE(shown(submesh_instance(1)));
    // Bits 8 to 10 of packed_flags hold the level number, so level 2's draw data reads 2 and level
    // 0's reads 0.
    EXPECT_EQ((renderer_submesh_instance_draw_data(r, submesh_instance(2))->packed_flags >> 8) & 7u, 2u);
    EXPECT_EQ((renderer_submesh_instance_draw_data(r, submesh_instance(0))->packed_flags >> 8) & 7u, 0u);

    // Hiding and then showing the instance brings back only level 0. Levels 1 and 2 keep their
    // hidden flag.
    renderer_model_instance_set_visible(r, h, 0);
    EXPECT_FALSE(shown(submesh_instance(0)));
    renderer_model_instance_set_visible(r, h, 1);
    EXPECT_TRUE(shown(submesh_instance(0)));
    EXPECT_FALSE(shown(submesh_instance(1))) << "other levels stay hidden";
    EXPECT_FALSE(shown(submesh_instance(2)));

    // Adding 2 to the upper 32 bits of the handle gives a stale handle, and add_lod leaves the
    // level count at 3.
    add_lod(r, assets, h + (2ull << 32), lod_assets[2], 0.1f);
    EXPECT_EQ(data()->lods.count, 3u) << "a stale instance gets no level";
}

// set_lods compares the new list level by level with what is installed. It rebuilds only the
// levels whose asset differs and rewrites the coverages of the rest.
TEST_F(Lods, SetLodsKeepsWhatMatchesAndRebuildsTheRest) {
    ModelLodDesc list[2] = {lod(0, 0.5f), lod(1, 0.2f)};
    // The list holds only the levels above 0, so two entries give three levels.
    set_lods(r, assets, h, list, 2);
    ASSERT_EQ(data()->lods.count, 3u);
    EXPECT_TRUE(renderer_model_instance_lods_match(r, h, list, 2));
    // The live submesh count and the submesh instances of levels 1 and 2 are saved to check later
    // which levels were kept.
    const u32 count = live();
    const u64 l1 = submesh_instance(1), l2 = submesh_instance(2);

    // Only a coverage changes, so every asset still matches. Nothing is recreated and only
    // switch_coverage is rewritten.
    list[0].switch_coverage = 0.6f;
    set_lods(r, assets, h, list, 2);
    EXPECT_EQ(live(), count) << "the same list creates and destroys nothing";
    EXPECT_EQ(submesh_instance(1), l1);
    EXPECT_EQ(level(1)->switch_coverage, 0.6f) << "coverages are refreshed";

    // Level 2 now points at another asset. Level 1 still matches and keeps its submesh instance.
    // Level 2's old submesh instance is destroyed (its lookup returns null) and a new one replaces
    // it, so the live count ends where it began.
    list[1] = lod(2, 0.2f);
    set_lods(r, assets, h, list, 2);
    EXPECT_EQ(submesh_instance(1), l1) << "level 1 is kept";
    EXPECT_EQ(renderer_submesh_instance_data(r, l2), nullptr) << "level 2 was rebuilt";
    EXPECT_EQ(level(2)->model, renderer_model_for_asset(r, lod_assets[2]));
    EXPECT_EQ(live(), count);

    // An empty list leaves only level 0 with its two submesh instances, and matching against an
    // empty list then succeeds.
    set_lods(r, assets, h, nullptr, 0);
    EXPECT_EQ(data()->lods.count, 1u) << "an empty list drops every level above 0";
    EXPECT_EQ(live(), 2u);
    EXPECT_TRUE(renderer_model_instance_lods_match(r, h, nullptr, 0));
}

// A list whose coverages do not strictly descend from level 0 is refused as a whole, with a log
// line naming the first bad level.
TEST_F(Lods, SetLodsRefusesCoveragesThatDoNotDescend) {
    ModelLodDesc good[1] = {lod(0, 0.5f)};
    set_lods(r, assets, h, good, 1);
    // The three cases are: the largest float, which is not below level 0's value; two equal
    // coverages, which fail at the second; and NaN, which fails every comparison.
    struct Case {
        std::vector<ModelLodDesc> list;
        const char* line;
    } cases[] = {
        {{lod(1, 3.4028235e38f)}, "renderer: set_lods: switch_coverage must be strictly descending (lod 1)"},
        {{lod(1, 0.4f), lod(2, 0.4f)}, "renderer: set_lods: switch_coverage must be strictly descending (lod 2)"},
        {{lod(1, NAN)}, "renderer: set_lods: switch_coverage must be strictly descending (lod 1)"},
    };
    // Each refused call must log its line, create or destroy nothing, and leave the earlier
    // one-level list installed.
    for (const Case& c : cases) {
        const u32 count = live();
        LogCapture log;
        set_lods(r, assets, h, c.list.data(), (u32)c.list.size());
        EXPECT_TRUE(log.has("rendering", c.line)) << c.line;
        EXPECT_EQ(live(), count);
        EXPECT_TRUE(renderer_model_instance_lods_match(r, h, good, 1)) << "nothing changed";
    }
}

// Matching compares exactly. A coverage one ulp above 0.5, another asset, an empty list against
// one installed level and a stale handle all fail; only the installed list matches.
TEST_F(Lods, MatchingIsExact) {
    ModelLodDesc list[1] = {lod(0, 0.5f)};
    set_lods(r, assets, h, list, 1);
    ModelLodDesc close[1] = {lod(0, nextafterf(0.5f, 1.0f))};
    EXPECT_FALSE(renderer_model_instance_lods_match(r, h, close, 1)) << "coverages differing in the last bit";
    ModelLodDesc other[1] = {lod(1, 0.5f)};
    EXPECT_FALSE(renderer_model_instance_lods_match(r, h, other, 1));
    EXPECT_FALSE(renderer_model_instance_lods_match(r, h, nullptr, 0));
    EXPECT_FALSE(renderer_model_instance_lods_match(r, h + (2ull << 32), list, 1));
    EXPECT_TRUE(renderer_model_instance_lods_match(r, h, list, 1));
}

// A level whose model upload is refused logs once and is not appended, so the count stays at 1.
TEST_F(Lods, ALevelWhoseModelIsRefusedIsNotAdded) {
    TestModelDesc bad;
    bad.meshes = {{{{2}}}};  // skinned without a skeleton
    u64 asset = add_model(bad);
    LogCapture log;
    add_lod(r, assets, h, asset, 0.5f);
    EXPECT_EQ(data()->lods.count, 1u);
    EXPECT_EQ(log.count, 1u);
}

// Both the base and the level use a skinned mesh with four joints.
TEST_F(Lods, LevelsOfASkinnedInstanceBorrowItsPalette) {
    TestModelDesc s;
    s.joints = 4;
    s.meshes = {{{{2}}}};
    ModelInstanceDesc d = {};
    d.model = upload_model_asset(r, assets, add_model(s), 0);
    RendererModelInstanceHandle skinned = model_instantiate(r, &d);
    add_lod(r, assets, skinned, add_model(s), 0.5f);
    RendererModelInstance* m = renderer_model_instance_data(r, skinned);
    RendererModelLod* l1 = DYN_ARRAY_AT(RendererModelLod, &m->lods, 1);
    u64 si = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMeshInstance, &l1->meshes, 0)->submesh_instances, 0);
    // The level's submesh slot reuses the instance's bone_base and has a bone_count of 0. It reads
    // the base instance's palette instead of getting one of its own.
    EXPECT_EQ(renderer_submesh_instance_slot(r, si)->bone_base, m->bone_base);
    EXPECT_EQ(renderer_submesh_instance_slot(r, si)->bone_count, 0u);
}

TEST_F(Lods, SetLodsReturnsToLevelZero) {
    ModelLodDesc list[1] = {lod(0, 0.5f)};
    set_lods(r, assets, h, list, 1);
    // The frame preparation switched to level 1.
    data()->current_lod = 1;
    // These lines set the visibility flags by hand: level 0 hidden and level 1 shown.
    renderer_submesh_instance_data(r, submesh_instance(0))->flags &= (u8)~SUBMESH_INSTANCE_VISIBLE;
    renderer_submesh_instance_data(r, submesh_instance(1))->flags |= SUBMESH_INSTANCE_VISIBLE;
    // Dropping every level resets current_lod to 0 and shows level 0 again, so the instance does
    // not end up with no visible row.
    set_lods(r, assets, h, nullptr, 0);
    EXPECT_EQ(data()->current_lod, 0u);
    EXPECT_TRUE(shown(submesh_instance(0)));
}

}  // namespace
