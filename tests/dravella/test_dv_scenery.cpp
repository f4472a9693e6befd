// Scenery landmarks without the engine: one landmark's entity (model, levels of detail, view
// distance, collider, ground fit and its refusals), the passes of every world over a circular
// track on a ready heightfield (determinism, the canyon's arches and outposts, empty passes on a
// short lap, the worlds that never get a kind, failed models), and the visibility system on 1 and
// 4 lanes.
#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dravella/dv_look.h"
#include "dravella/dv_scenery.h"
#include "dv_scenery_fixture.h"
#include "ecs/ecs_test_support.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics/physics_shapes.h"
#include "lib/hash.h"
#include "lib/lane_test_harness.h"
#include "lib/transform.h"

namespace {

struct Landmark {
    std::string name;
    v3 pos;
    quat rot;
    f32 scale;
    bool operator==(const Landmark& o) const {
        return name == o.name && memcmp(&pos, &o.pos, sizeof pos) == 0 && memcmp(&rot, &o.rot, sizeof rot) == 0 && scale == o.scale;
    }
};

struct DvSceneryTest : ::testing::Test {
    LaneTestSolo* solo = nullptr;
    EcsWorld* w = nullptr;
    DvScenery* s = nullptr;
    DvHeightfield* hf = nullptr;  // the world's singleton, which dv_scenery_add reads

    void SetUp() override {
        solo = new LaneTestSolo();
        w = ecs_test_world();
        s = (DvScenery*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvScenery), alignof(DvScenery), "DvScenery"));
        for (u32 i = 0; i < DV_SCENERY_MODELS; ++i) model(i) = ((u64)(i + 1) << 32) | (i + 100);
        hf = (DvHeightfield*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, DV_HEIGHTFIELD_SIZE, 8, "DvHeightfield"));
    }
    void TearDown() override { delete solo; }

    // Model i in the numbering of the failure bits: fixed models, then near and far of each row.
    u64& model(u32 i) {
        if (i < DV_SCENERY_FIXED_MODELS) return s->models[i];
        i -= DV_SCENERY_FIXED_MODELS;
        return (i & 1u) ? s->far_models[i / 2] : s->near_models[i / 2];
    }
    template <typename T>
    const T* get(EcsEntity e, u64 id) {
        return (const T*)ecs_get(w, e, id);
    }
    Landmark landmark(EcsEntity e) {
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const WorldTransform* t = get<WorldTransform>(e, ids->world_transform);
        const EntityName* n = get<EntityName>(e, ids->entity_name);
        return Landmark{n ? std::string(n->name.value, n->name.len) : std::string(), t->position, t->rotation, t->scale.x};
    }
    std::vector<Landmark> landmarks() {
        std::vector<Landmark> out;
        for (u32 i = 0; i < s->count; ++i) out.push_back(landmark(s->entities[i]));
        return out;
    }
    std::map<std::string, u32> names() {
        std::map<std::string, u32> out;
        for (const Landmark& l : landmarks()) out[l.name]++;
        return out;
    }
};

const f32 kSceneryPi = 3.14159265f;

// A reference's handle: the record is packed to 4 bytes.
u64 handle_of(const void* ref) {
    u64 h;
    memcpy(&h, (const u8*)ref + offsetof(BlobAssetRef, handle), sizeof h);
    return h;
}
u32 word_of(const void* ref, size_t at) {
    u32 v;
    memcpy(&v, (const u8*)ref + at, sizeof v);
    return v;
}

// ---------------------------------------------------------------------------------------------
// One landmark

// Every kind: the near model, its levels of detail (model and switch coverage), the view distance
// and the collider in model units with the landmark's scale.
TEST_F(DvSceneryTest, EveryKindGetsItsModelsViewDistanceAndCollider) {
    DvGround g(100.0f, 400.0f, 5.0f);
    *hf = g.hf;
    struct Lod {
        u32 count;
        u32 model[2];
        f32 coverage[2];
    };
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const u64 prop_id = ECS_COMPONENT_REGISTER(w, DvSceneryProp), body_id = ECS_COMPONENT_REGISTER(w, ColliderBody);
    const u64 static_id = ECS_COMPONENT_REGISTER(w, StaticBody);
    for (u32 kind = 0; kind < DV_SCENERY_KINDS; ++kind) {
        const DvSceneryKind* k = dv_scenery_kind(kind);
        ASSERT_NE(k, nullptr);
        const u32 before = s->count;
        v3 p = {0.0f, 5.0f, 0.0f};  // the circle's centre: inside the terrain for every foot
        dv_scenery_add(w, s, kind, &p, 20.0f, 0.5f);
        ASSERT_EQ(s->count, before + 1) << kind;
        const EcsEntity e = s->entities[before];
        const f32 scale = 20.0f / k->height;

        // Models: fixed kinds by the fixed table, rows by their near and far models.
        const u32 fixed_near[6] = {0, 1, 2, 6, 7, 5};
        const u32 near = kind < 6 ? fixed_near[kind] : DV_SCENERY_FIXED_MODELS + 2 * (kind - 6);
        Lod want = {0, {0, 0}, {0, 0}};
        if (kind == 3 || kind == 4) want = {2, {kind, kind + 5}, {0.12f, 0.04f}};
        if (kind >= 6) want = {1, {near + 1, 0}, {kind <= 10 ? 0.12f : 0.04f, 0}};
        EcsModelRef ref;
        memcpy(&ref, ecs_get(w, e, ids->model_ref), sizeof ref);
        EXPECT_EQ(handle_of((const u8*)&ref + offsetof(EcsModelRef, model)), model(near)) << kind;
        EXPECT_EQ(word_of(&ref, offsetof(BlobAssetRef, type_size)), 248u);
        EXPECT_EQ(word_of(&ref, offsetof(BlobAssetRef, typehash)), fnv1a32_cstr("ModelBlobAsset"));
        ASSERT_EQ((u32)ref.extra_lods.count, want.count) << kind;
        for (u32 i = 0; i < want.count; ++i) {
            const u8* lod = (const u8*)&ref + offsetof(EcsModelRef, extra_lods) + offsetof(EcsModelLodList, items) + i * sizeof(EcsModelLodEntry);
            EXPECT_EQ(handle_of(lod), model(want.model[i])) << kind;
            EXPECT_EQ(word_of(lod, offsetof(BlobAssetRef, type_size)), 248u);
            EXPECT_EQ(word_of(lod, offsetof(BlobAssetRef, path) + offsetof(StringBlob, len)), 0u);
            EXPECT_EQ((f32)ref.extra_lods.items[i].switch_coverage, want.coverage[i]) << kind;
        }

        const f32 view = kind <= 1 ? 1100.0f : (kind == 2 || (kind >= 6 && kind <= 10)) ? 1500.0f : kind == 19 ? 9000.0f : 3500.0f;
        EXPECT_EQ(get<DvSceneryProp>(e, prop_id)->view_distance, view) << kind;
        EXPECT_TRUE(ecs_has(w, e, ids->static_shadow));
        const EcsVisibility* vis = get<EcsVisibility>(e, ids->visibility);
        EXPECT_TRUE(vis->visible && vis->casts_shadow);
        EXPECT_EQ(landmark(e).name, k->name);
        const WorldTransform* t = get<WorldTransform>(e, ids->world_transform);
        EXPECT_FLOAT_EQ(t->scale.x, scale);
        EXPECT_FLOAT_EQ(t->rotation.y, sinf(0.25f)) << kind;
        EXPECT_FLOAT_EQ(t->rotation.w, cosf(0.25f));

        const ColliderBody* body = get<ColliderBody>(e, body_id);
        const bool none = kind == 19 || kind == 21 || kind == 25 || kind == 31;
        const bool box = kind == 2 || kind == 3 || kind == 4 || kind == 5 || kind == 23 || kind == 26 || kind == 32;
        ASSERT_EQ(body == nullptr, none) << kind;
        EXPECT_EQ(ecs_has(w, e, static_id) != 0, !none) << kind;
        if (none) continue;
        EXPECT_EQ(body->scale, scale);
        EXPECT_EQ(memcmp(&body->pos, &t->position, sizeof body->pos), 0);
        EXPECT_EQ(memcmp(&body->rot, &t->rotation, sizeof body->rot), 0);
        EXPECT_EQ(body->filter.category | body->filter.mask | (u32)body->filter.group, 0u);
        EXPECT_EQ(body->collider.type, box ? (u32)ColliderType_Box : (u32)ColliderType_Capsule) << kind;
        if (!box) {
            const f32 lift = kind <= 1 ? 0.12f : 0.05f, top = kind <= 1 ? 0.5f : 0.45f;
            const f32 radius = kind == 0 ? 0.11f : kind == 1 ? 0.055f : k->foot_radius;
            EXPECT_FLOAT_EQ(body->collider.capsule.point_a.y, k->base + lift) << kind;
            EXPECT_FLOAT_EQ(body->collider.capsule.point_b.y, top * k->height + k->base) << kind;
            EXPECT_EQ(body->collider.capsule.radius, radius) << kind;
        }
    }
    // The boxes as listed.
    const u64 butte_box = ECS_COMPONENT_REGISTER(w, ColliderBody);
    const ColliderBody* scrap = get<ColliderBody>(s->entities[32], butte_box);
    EXPECT_EQ(scrap->collider.box.half_size.x, 0.95f);
    EXPECT_EQ(scrap->collider.box.half_size.z, 0.53f);
    const ColliderBody* window = get<ColliderBody>(s->entities[3], butte_box);
    EXPECT_EQ(window->collider.box.center.y, -0.18f);
    EXPECT_EQ(window->collider.box.half_size.x, 0.83f);
}

// The model's lowest point ends 0.35 m below the position, then sinks to the lowest ground under
// its foot circle; the position handed in is lowered to where the landmark stands.
TEST_F(DvSceneryTest, TheBaseSitsBelowThePositionAndSinksToTheLowestGroundUnderTheFoot) {
    DvGround g(100.0f, 400.0f, 5.0f);
    *hf = g.hf;
    const DvSceneryKind* butte = dv_scenery_kind(11);
    const f32 size = 60.0f, scale = size / butte->height, foot = scale * 1.5f * butte->foot_radius;
    const f32 x = 30.0f, z = -20.0f, y = 7.0f;
    v3 p = {x, y, z};
    dv_scenery_add(w, s, 11, &p, size, 0.0f);
    ASSERT_EQ(s->count, 1u);
    const f32 h0 = terrain_height_at(&hf->terrain, x, z);
    f32 m = h0;
    for (u32 i = 0; i < 8; ++i) m = fminf(m, terrain_height_at(&hf->terrain, x + foot * cosf(0.785f * i), z + foot * sinf(0.785f * i)));
    EXPECT_LT(m, h0) << "the terrain rises along +x: the foot's -x side is lower";
    const f32 want = y - (scale * butte->base + 0.35f) - (h0 - m);
    EXPECT_FLOAT_EQ(p.y, want);
    EXPECT_FLOAT_EQ(landmark(s->entities[0]).pos.y, want);
    // Its lowest point in world units: 0.35 below the given height and the foot's sinking.
    EXPECT_NEAR(want + scale * butte->base, y - 0.35f - (h0 - m), 1e-3f);

    // A floating isle is not fitted to the ground.
    v3 q = {x, y, z};
    dv_scenery_add(w, s, 13, &q, size, 0.0f);
    const DvSceneryKind* isle = dv_scenery_kind(13);
    EXPECT_FLOAT_EQ(q.y, y - (size / isle->height * isle->base + 0.35f));
}

// Kinds 13, 19, 21, 25 and 31 are placed anywhere, with or without a ready heightfield; every
// other kind is refused outside the terrain (by its foot's margin) and while it is not ready.
TEST_F(DvSceneryTest, OnlyTheFloatingKindsArePlacedOutsideTheTerrainOrBeforeItIsReady) {
    DvGround g(100.0f, 400.0f, 5.0f);
    const f32 edge = 200.0f;  // the terrain's +x edge
    for (u32 kind = 0; kind < DV_SCENERY_KINDS; ++kind) {
        const bool floats = kind == 13 || kind == 19 || kind == 21 || kind == 25 || kind == 31;
        const DvSceneryKind* k = dv_scenery_kind(kind);
        const f32 size = 10.0f, scale = size / k->height;
        const f32 foot = scale * (kind >= 6 ? 1.5f * k->foot_radius : (kind == 2 || kind == 5) ? 0.7f : kind <= 1 ? 0.15f : 0.8f);
        struct Case {
            bool ready;
            f32 x;
            bool placed;
        } cases[] = {
            {true, edge - foot - 0.5f, true},            // the foot fits
            {true, edge - foot + 0.5f, floats},          // the foot crosses the edge
            {true, edge + 50.0f, floats},                // outside
            {false, 0.0f, floats},                       // not ready
        };
        for (const Case& c : cases) {
            *hf = g.hf;
            hf->ready = c.ready;
            const u32 before = s->count;
            v3 p = {c.x, 0.0f, 0.0f};
            dv_scenery_add(w, s, kind, &p, size, 0.0f);
            EXPECT_EQ(s->count - before, c.placed ? 1u : 0u) << "kind " << kind << " at x " << c.x << " ready " << c.ready;
        }
    }
    *hf = DvHeightfield{};  // zeroed between builds
    v3 p = {0, 0, 0};
    const u32 before = s->count;
    dv_scenery_add(w, s, 19, &p, 480.0f, 0.0f);
    dv_scenery_add(w, s, 11, &p, 60.0f, 0.0f);
    EXPECT_EQ(s->count, before + 1);
}

// At most 2400 landmarks; the surplus is skipped; unknown kinds and failed models place nothing.
TEST_F(DvSceneryTest, RefusedLandmarks) {
    for (u32 i = 0; i < 2500; ++i) {
        v3 p = {(f32)i, 0.0f, 0.0f};
        dv_scenery_add(w, s, 13, &p, 30.0f, 0.0f);
    }
    EXPECT_EQ(s->count, 2400u);
    dv_scenery_clear(w, s);
    EXPECT_EQ(s->count, 0u);

    v3 p = {0, 0, 0};
    dv_scenery_add(w, s, 33, &p, 30.0f, 0.0f);
    EXPECT_EQ(s->count, 0u);
    s->failed = 1ull << (DV_SCENERY_FIXED_MODELS + 2 * (13 - 6) + 1);  // the isle's far model
    dv_scenery_add(w, s, 13, &p, 30.0f, 0.0f);
    EXPECT_EQ(s->count, 0u);
    s->failed = 0;
    model(DV_SCENERY_FIXED_MODELS + 2 * (19 - 6)) = 0;  // never requested
    dv_scenery_add(w, s, 19, &p, 30.0f, 0.0f);
    EXPECT_EQ(s->count, 0u);
    dv_scenery_add(w, s, 13, &p, 30.0f, 0.0f);
    EXPECT_EQ(s->count, 1u);
}

TEST(DvSceneryTables, PathsAndKinds) {
    // The two halves of each row's folder, and the folders without the tool's prefix.
    EXPECT_STREQ(dv_scenery_model_path(0), "velkarin/scenery/canopy/model.glb");
    EXPECT_STREQ(dv_scenery_model_path(9), "velkarin/scenery/canyon_spire_far/model.glb");
    EXPECT_STREQ(dv_scenery_model_path(10), "velkarin/scenery/charred/model.glb");
    EXPECT_STREQ(dv_scenery_model_path(11), "velkarin/scenery/charred_far/model.glb");
    EXPECT_STREQ(dv_scenery_model_path(10 + 2 * 12), "velkarin/scenery/megatower/model.glb");
    EXPECT_STREQ(dv_scenery_model_path(10 + 2 * 25 + 1), "velkarin/scenery/moss_arch_far/model.glb");
    EXPECT_STREQ(dv_scenery_model_path(63), "velkarin/scenery/scrap_barricade_far/model.glb");
    EXPECT_EQ(dv_scenery_model_path(64), nullptr);
    EXPECT_STREQ(dv_scenery_kind(19)->name, "Volcano");
    EXPECT_EQ(dv_scenery_kind(19)->height, 0.359f);
    EXPECT_EQ(dv_scenery_kind(0)->base, -0.89f);
    EXPECT_EQ(dv_scenery_kind(33), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Passes

// A circle of radius 700 m (a lap of about 4.4 km) on a 2 km square of 20 m cells.
struct DvSceneryPassTest : DvSceneryTest {
    DvCircleTrack c{2200, 700.0f};
    DvGround g{700.0f, 2000.0f, 20.0f};
    void SetUp() override {
        DvSceneryTest::SetUp();
        *hf = g.hf;
    }
    std::vector<Landmark> place(u32 world) {
        dv_scenery_clear(w, s);
        dv_scenery_place(w, s, &c.t, hf, world);
        return landmarks();
    }
};

TEST_F(DvSceneryPassTest, EveryWorldPlacesTheSameLandmarksEachTime) {
    for (u32 world = 0; world < 7; ++world) {
        const std::vector<Landmark> a = place(world);
        EXPECT_GT(a.size(), 20u) << world;
        EXPECT_LE(a.size(), 2400u);
        const std::vector<Landmark> b = place(world);
        EXPECT_TRUE(a == b) << "world " << world;
    }
}

// Landmarks by world: what each world must have and what it must never have.
TEST_F(DvSceneryPassTest, EachWorldPlacesOnlyItsKinds) {
    struct Case {
        u32 world;
        std::vector<const char*> has, never;
    } cases[] = {
        {0, {"CanyonSpire", "SandstoneButte", "VorthaneOutpost", "Settlement"}, {"TreehouseLodge", "MossArch", "Volcano"}},
        {1, {"SnowPine", "GlacialCliff", "IcicleSpire", "DrakWatchtower", "IceBridge"}, {"Settlement", "TreehouseLodge"}},
        {2, {"TreehouseLodge", "RootGiant", "MossArch"}, {"DrakWatchtower", "Settlement"}},
        {3, {"Volcano", "LavaFall", "LavaSpire", "CharredTree"}, {"TreehouseLodge", "MossArch", "IceBridge"}},
        {4, {"MegacityTower", "RefineryStack", "DrakBanner"}, {"IceBridge", "MossArch", "Settlement"}},
        {5, {"MangroveRoots", "TreehouseLodge", "MossArch"}, {"Settlement", "IceBridge"}},
        {6, {"FloatingIsle", "AlienMonolith"}, {"CanyonSpire", "TreehouseLodge"}},
    };
    for (const Case& k : cases) {
        place(k.world);
        const std::map<std::string, u32> n = names();
        for (const char* name : k.has) EXPECT_GT(n.count(name) ? n.at(name) : 0u, 0u) << "world " << k.world << " " << name;
        for (const char* name : k.never) EXPECT_EQ(n.count(name), 0u) << "world " << k.world << " " << name;
    }
}

// The canyon's arch stands only on the left of stations 3, 10, 17, ...; each cliff outpost stands
// 40 m beyond the road's edge, 28 m back along the road from a station 1, 6, 11, ...
TEST_F(DvSceneryPassTest, TheCanyonsArchesAreOnTheLeftAndItsOutpostsBehindTheSpires) {
    dv_scenery_canyon(w, s, &c.t, hf);
    const f32 L = c.t.lap_length, R = c.R, hw = c.t.half_width;
    const u32 n = (u32)floorf(L * 0.0037037036f);
    ASSERT_EQ(n, 16u);
    u32 arches = 0, outposts = 0;
    for (const Landmark& l : landmarks()) {
        const f32 r = sqrtf(l.pos.x * l.pos.x + l.pos.z * l.pos.z);
        const f32 angle = fmodf(atan2f(l.pos.z, l.pos.x) + 2.0f * kSceneryPi, 2.0f * kSceneryPi);
        if (l.name == "CanyonWindow") {
            arches++;
            // Left of the driving direction is outside the counter-clockwise circle.
            EXPECT_GT(r, R) << "an arch on the right";
            const f32 station = angle * R / L * (f32)n - 0.38f;
            const u32 c7 = (u32)lroundf(station) % n;
            EXPECT_EQ(c7 % 7, 3u) << station;
        } else if (l.name == "CliffOutpost") {
            outposts++;
            const f32 ring = r > R ? R + hw + 40.0f : R - hw - 40.0f;  // beyond the edge, before going back
            EXPECT_NEAR(r, sqrtf(ring * ring + 28.0f * 28.0f), 0.05f);
            const f32 back = atan2f(28.0f, ring);  // 28 m back along the road's tangent
            const f32 station = (angle + back) * R / L * (f32)n - 0.38f;
            EXPECT_NEAR(station, lroundf(station), 0.01f);
            EXPECT_EQ((u32)lroundf(station) % 5, 1u) << station;
        } else {
            EXPECT_EQ(l.name, "CanyonSpire");
        }
    }
    EXPECT_GE(arches, 1u);
    EXPECT_GE(outposts, 1u);
}

// A lap shorter than every station spacing of a world's passes places nothing; the volcano stands
// whatever the lap.
TEST_F(DvSceneryPassTest, ALapShorterThanTheSpacingPlacesNothing) {
    DvCircleTrack tiny(40, 6.0f);  // a lap of 37.7 m: below 45 m, the shortest spacing
    ASSERT_LT(tiny.t.lap_length, 45.0f);
    for (u32 world : {1u, 4u}) {
        dv_scenery_clear(w, s);
        dv_scenery_place(w, s, &tiny.t, hf, world);
        EXPECT_EQ(s->count, 0u) << world;
    }
    dv_scenery_clear(w, s);
    dv_scenery_place(w, s, &tiny.t, hf, 3);
    const std::map<std::string, u32> n = names();
    EXPECT_EQ(n.at("Volcano"), 1u);
    EXPECT_EQ(n.size(), n.count("Settlement") ? 2u : 1u) << "only the volcano and the villages of the roadside spots";
    dv_scenery_clear(w, s);
    dv_scenery_canyon(w, s, &tiny.t, hf);
    EXPECT_EQ(s->count, 0u);
}

// A failed model leaves its kind out; every other landmark keeps its place, because the passes
// still take the left-out landmarks' draws.
TEST_F(DvSceneryPassTest, AFailedModelLeavesOnlyItsKindOut) {
    struct Case {
        u32 world, kind;
    } cases[] = {{0, 11}, {1, 9}, {4, 18}, {6, 16}};
    for (const Case& k : cases) {
        s->failed = 0;
        const std::vector<Landmark> all = place(k.world);
        const std::string name = dv_scenery_kind(k.kind)->name;
        std::vector<Landmark> want;
        for (const Landmark& l : all)
            if (l.name != name) want.push_back(l);
        ASSERT_LT(want.size(), all.size()) << name;
        s->failed = 1ull << (DV_SCENERY_FIXED_MODELS + 2 * (k.kind - 6) + 1);
        EXPECT_TRUE(place(k.world) == want) << name;
    }
    s->failed = 0;
}

// ---------------------------------------------------------------------------------------------
// Visibility

// Landmarks at distances about the camera: hidden past the view distance, shadows within 350 m
// (view distance up to 2000 m) or 900 m; the same on 1 and 4 lanes.
TEST(DvSceneryVisibility, ViewDistanceAndShadowRange) {
    struct Case {
        f32 view, distance;
        b32 visible, casts;
    } cases[] = {
        {1500, 1600, 0, 0}, {1500, 1400, 1, 0}, {1500, 300, 1, 1}, {1500, 349, 1, 1}, {1500, 351, 1, 0},
        {3500, 899, 1, 1},  {3500, 901, 1, 0},  {3500, 3400, 1, 0}, {3500, 3600, 0, 0}, {9000, 899, 1, 1},
        {9000, 950, 1, 0},  {9000, 8000, 1, 0}, {1100, 1101, 0, 0}, {2000, 360, 1, 0},  {2001, 360, 1, 1},
    };
    const u32 n = (u32)KX_ARRAY_COUNT(cases);
    for (u32 lanes : {1u, 4u}) {
        std::vector<EcsVisibility> got(n * 200);
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            static const EcsTerm terms[] = {ECS_TERM(DvSceneryProp, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                            ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                            ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                            ECS_SINGLETON_TERM("DvLook", ECS_ACCESS_READ)};
            static std::vector<EcsEntity> es;
            static u32 index;
            if (lane == 0) {
                DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook"));
                look->camera_position[0] = 100.0f, look->camera_position[1] = 20.0f, look->camera_position[2] = -50.0f;
                es.clear();
                // 200 copies of the table, each case in a direction of its own, the visibility record
                // starting at the opposite of the answer.
                for (u32 i = 0; i < n * 200; ++i) {
                    const Case& c = cases[i % n];
                    const f32 a = 0.37f * (f32)i, b = 0.11f * (f32)(i % 7) - 0.3f;
                    const v3 dir = {cosf(a) * cosf(b), sinf(b), sinf(a) * cosf(b)};
                    const EcsEntity e = ecs_entity_new(w);
                    const DvSceneryProp prop = {c.view};
                    WorldTransform t = {};
                    t.position = v3{100.0f + dir.x * c.distance, 20.0f + dir.y * c.distance, -50.0f + dir.z * c.distance};
                    t.rotation = quat{0, 0, 0, 1};
                    const EcsVisibility v = {!c.visible, !c.casts, 3};
                    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvSceneryProp), &prop);
                    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &t);
                    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EcsVisibility), &v);
                    es.push_back(e);
                }
                index = ecs_system_register(w, dv_scenery_visibility, terms, 4, 0, 0, "dv_scenery_visibility")->index;
                ecs_system_enqueue(w, index);
            }
            ecs_test_barrier();
            ecs_flush_dt(w, 1.0f / 60.0f);
            ecs_test_barrier();
            if (lane == 0)
                for (u32 i = 0; i < es.size(); ++i) got[i] = *(const EcsVisibility*)ecs_get(w, es[i], ECS_COMPONENT_REGISTER(w, EcsVisibility));
            ecs_test_barrier();
        });
        for (u32 i = 0; i < n * 200; ++i) {
            const Case& c = cases[i % n];
            ASSERT_EQ(got[i].visible, c.visible) << lanes << " lanes, view " << c.view << " at " << c.distance;
            ASSERT_EQ(got[i].casts_shadow, c.casts) << lanes << " lanes, view " << c.view << " at " << c.distance;
            ASSERT_EQ(got[i].sort_priority, 3);
        }
    }
}


// The system writes only what changed: a frame whose camera changes no landmark's answer leaves the
// visibility column unmarked, so the renderer sees no changed column.
TEST(DvSceneryVisibility, OnlyAChangeMarksTheColumn) {
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        static const EcsTerm terms[] = {ECS_TERM(DvSceneryProp, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                        ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                        ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                        ECS_SINGLETON_TERM("DvLook", ECS_ACCESS_READ)};
        DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook"));
        for (u32 i = 0; i < 10; ++i) {
            const EcsEntity e = ecs_entity_new(w);
            const DvSceneryProp prop = {1500.0f};
            WorldTransform t = {};
            t.position = v3{100.0f * (f32)i, 0.0f, 0.0f};
            t.rotation = quat{0, 0, 0, 1};
            const EcsVisibility v = {1, 1, 0};
            ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvSceneryProp), &prop);
            ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &t);
            ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EcsVisibility), &v);
        }
        const u32 index = ecs_system_register(w, dv_scenery_visibility, terms, 4, 0, 0, "dv_scenery_visibility")->index;
        static const EcsTerm watch[] = {ECS_TERM(EcsVisibility, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, watch, 1);
        ecs_query_register(&q);
        auto frame = [&](f32 camera_x) {
            look->camera_position[0] = camera_x;
            ecs_query_sync_changes(&q);
            ecs_system_enqueue(w, index);
            ecs_flush_dt(w, 1.0f / 60.0f);
            return ecs_query_changed(&q) != 0;
        };
        EXPECT_TRUE(frame(0.0f)) << "landmarks past 350 m stop casting";
        EXPECT_FALSE(frame(0.0f));
        EXPECT_FALSE(frame(10.0f)) << "no landmark crosses a limit";
        EXPECT_TRUE(frame(60.0f)) << "the landmark at 400 m comes within 350 m";
    });
}

}  // namespace
