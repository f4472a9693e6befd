// Scatter fields on a real ECS world with a renderer on the GPU stand-in: field creation and its
// checks, static builds (rows, tinted clones, colliders, placements outside the tables), the
// systems' levels of detail, refreshes, culling and clearing on 1 and 4 lanes, and endless fields
// with their pools.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics/physics_shapes.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "gameplay/scatter/scatter.h"
#include "rendering/model_test_support.h"
#include "test_support.h"

namespace scatter_test {

// Lane counts for the multi-lane tests: one lane runs everything in order, and four lanes must
// give the same results.
const u32 kLaneCounts[] = {1, 4};

// A flat copy of one ScatterRow with its visibility flag. The ordering sorts by field, species,
// level, then x and z, so rows gathered from worlds run on different lane counts line up index by
// index.
struct Row {
    f32 x, z;
    u32 field, species, lod;
    b32 visible;
    bool operator<(const Row& o) const {
        return std::tie(field, species, lod, x, z) < std::tie(o.field, o.species, o.lod, o.x, o.z);
    }
};

// Every scatter row with its visibility, in a stable order.
std::vector<Row> rows_of(EcsWorld* w) {
    // Both terms are required, so only scatter rows that also carry EcsVisibility are returned.
    // The static array is built once and shared by every call.
    static const EcsTerm terms[] = {ECS_TERM(ScatterRow, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                    ECS_TERM(EcsVisibility, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 2);
    EcsIter it;
    ecs_iter_init(&it, &q);
    std::vector<Row> out;
    while (ecs_iter_next(&it)) {
        const ScatterRow* r = (const ScatterRow*)ecs_iter_column(&it, 0);
        const EcsVisibility* v = (const EcsVisibility*)ecs_iter_column(&it, 1);
        for (u32 i = 0; i < it.count; ++i) out.push_back({r[i].x, r[i].z, r[i].field, r[i].species, r[i].lod, v[i].visible});
    }
    // Sorting with Row::operator< lets tests index rows by position no matter which order the
    // query visits its tables.
    std::sort(out.begin(), out.end());
    return out;
}

// Counts over a list already gathered, so a test can count visible rows after its world is gone.
u32 visible_rows(const std::vector<Row>& rows) {
    u32 n = 0;
    for (const Row& r : rows) n += r.visible ? 1 : 0;
    return n;
}

// Gathers the rows afresh with rows_of and counts the visible ones.
u32 visible_count(EcsWorld* w) {
    u32 n = 0;
    for (const Row& r : rows_of(w)) n += r.visible ? 1 : 0;
    return n;
}

// Requiring ScatterCollision and StaticBody as well as ColliderBody limits the result to the
// static colliders scatter builds. The bodies are returned unsorted, and callers sort them as they
// need.
std::vector<ColliderBody> colliders_of(EcsWorld* w) {
    static const EcsTerm terms[] = {ECS_TERM(ColliderBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                    ECS_TERM(ScatterCollision, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                    ECS_TERM(StaticBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 3);
    EcsIter it;
    ecs_iter_init(&it, &q);
    std::vector<ColliderBody> out;
    while (ecs_iter_next(&it)) {
        const ColliderBody* b = (const ColliderBody*)ecs_iter_column(&it, 0);
        out.insert(out.end(), b, b + it.count);
    }
    return out;
}

// A snapshot of one pooled endless instance: its slot, pose and visibility. The final test
// compares two lists of these byte for byte.
struct Pooled {
    ScatterPoolSlot slot;
    WorldTransform transform;
    b32 visible;
};
std::vector<Pooled> pool_of(EcsWorld* w) {
    static const EcsTerm terms[] = {ECS_TERM(ScatterPoolSlot, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                    ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                    ECS_TERM(EcsVisibility, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 3);
    EcsIter it;
    ecs_iter_init(&it, &q);
    std::vector<Pooled> out;
    while (ecs_iter_next(&it)) {
        const ScatterPoolSlot* s = (const ScatterPoolSlot*)ecs_iter_column(&it, 0);
        const WorldTransform* t = (const WorldTransform*)ecs_iter_column(&it, 1);
        const EcsVisibility* v = (const EcsVisibility*)ecs_iter_column(&it, 2);
        for (u32 i = 0; i < it.count; ++i) out.push_back({s[i], t[i], v[i].visible});
    }
    // Sorting by field, species and slot gives the same order on any lane count. This is what lets
    // a list taken before a move be compared index by index with one taken after.
    std::sort(out.begin(), out.end(), [](const Pooled& a, const Pooled& b) {
        return std::tie(a.slot.field, a.slot.species, a.slot.slot) < std::tie(b.slot.field, b.slot.species, b.slot.slot);
    });
    return out;
}

// Builds a placement on the ground plane with identity rotation (w, index 3, set to 1) and unit
// scale. Everything else stays zero: height, tint, variant column and row, and the collider
// override. For example, placement(0, 3, 4) puts species 0 at x 3, z 4.
ScatterPlacement placement(u32 species, f32 x, f32 z) {
    ScatterPlacement p = {};
    p.species = species;
    p.position[0] = x;
    p.position[2] = z;
    p.rotation[3] = 1.0f;
    p.scale[0] = p.scale[1] = p.scale[2] = 1.0f;
    return p;
}

// A fixture that uploads one test model and wraps its first mesh's two submeshes as scatter parts.
// "one" lists only the first part, "two" lists both, and two_lods_two_parts is a two-entry mesh
// table with both parts at each of two levels.
struct Scatter : ModelFixture {
    RendererSubmeshHandle submeshes[2] = {};
    ScatterSubmesh parts[2] = {};
    ScatterMeshList one = {}, two = {};
    ScatterMeshList two_lods_two_parts[2] = {};

    void SetUp() override {
        ModelFixture::SetUp();
        TestModelDesc s;
        // The loop below reads submeshes 0 and 1 of mesh 0, so this description must give that
        // mesh at least two submeshes.
        s.meshes = {{{{0}, {1}}}};
        RendererModelHandle m = upload_model_asset(r, assets, add_model(s), 0);
        const RendererMesh* mesh = DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, m)->meshes, 0);
        for (u32 i = 0; i < 2; ++i) {
            submeshes[i] = *DYN_ARRAY_AT(u64, &mesh->submeshes, i);
            // Each part keeps the submesh's original material, so the tint test can check that
            // rows use clones instead. The third value is the part index i; the four-row test
            // expects each row's shadow flag to equal it.
            parts[i] = ScatterSubmesh{submeshes[i], renderer_submesh_data(r, submeshes[i])->material, i, 0};
        }
        one = ScatterMeshList{parts, 1};
        two = ScatterMeshList{parts, 2};
        two_lods_two_parts[0] = two;
        two_lods_two_parts[1] = two;
    }

    // A species of one level drawn up to `far` (metres) at every quality level.
    ScatterSpeciesDesc species(f32 far = 0.0f) {
        ScatterSpeciesDesc d = {};
        d.meshes = &one;
        // Fills every quality level. The rest of the description stays zero, which means lod_count
        // 0 (creation turns it into 1) and, when far is 0, an unlimited draw distance.
        for (f32& v : d.lod0_distance) v = far;
        return d;
    }

    // Runs body(world, lane) on a fresh world with the renderer as its RendererState; lane 0 is
    // the main lane.
    void lanes(u32 count, const std::function<void(EcsWorld*, u32)>& body) {
        RendererState* renderer = r;
        ecs_test_lanes(count, [&](EcsWorld* w, u32 lane) {
            // Only lane 0 sets up the shared world: it installs the renderer resource, registers
            // Camera and runs scatter_init. The barrier then holds the other lanes until that is
            // done, so no lane reaches the scatter state first.
            if (lane == 0) {
                ecs_resource_set(w, ecs_resource_register(w, "RendererState"), renderer);
                ECS_COMPONENT_REGISTER(w, Camera);
                scatter_init(w);
            }
            ecs_test_barrier();
            body(w, lane);
        });
    }
};

// One frame: the main lane queues, every lane flushes.
void frame(EcsWorld* w, f32 dt) {
    // The queued systems run in ecs_flush_dt with this dt, which the refresh timer adds up.
    scatter_schedule(w);
    ecs_flush_dt(w, dt);
}

EcsEntity spawn_camera(EcsWorld* w, f32 x, f32 y, f32 z) {
    // Only the position is set; the other Camera fields stay zero.
    EcsEntity e = ecs_entity_new(w);
    Camera c = {};
    c.pos = v3{x, y, z};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, Camera), &c);
    return e;
}
void move_camera(EcsWorld* w, EcsEntity e, f32 x, f32 y, f32 z) {
    // Reads the current Camera and writes it back with only the position changed, so its other
    // fields are kept.
    Camera c = *(Camera*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, Camera));
    c.pos = v3{x, y, z};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, Camera), &c);
}

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(ScatterQuality, RequestsAndTheRendererLevel) {
    // Negative requests follow the renderer level. A renderer level of 4 or more (4, 9) reads as
    // unset and gives 2, while 0 and 3 pass through. A non-negative request overrides the renderer
    // and is capped at 3 (7 gives 3).
    struct Case {
        i32 request;
        u32 renderer_level;
        i32 want;
    } cases[] = {
        {-1, 4, 2}, {-1, 0, 0}, {-1, 3, 3}, {-5, 9, 2}, {0, 4, 0}, {2, 0, 2}, {7, 0, 3},
    };
    for (const Case& c : cases) {
        RendererState r = {};
        r.quality_level = c.renderer_level;
        EXPECT_EQ(scatter_quality_level(&r, c.request), c.want) << c.request << " " << c.renderer_level;
    }
    EXPECT_EQ(scatter_quality_level(nullptr, -1), 2) << "no renderer counts as no level set";
}

// The first random picks the column and the second the row, in proportion to the grid size. With a
// 4 x 3 grid, 0.999 × 4 gives column 3 and 0.7 × 3 gives row 2. With 0.0 and 0.33 × 3 = 0.99, both
// fall in cell 0.
TEST(ScatterVariant, PicksTheGridCellFromTheFirstTwoRandoms) {
    struct Case {
        const char* name;
        bool grid_given;
        ScatterVariantGrid grid;
        f32 r0, r1;
        u32 column, row;
    } cases[] = {
        {"4 x 3 grid", true, {4, 3}, 0.999f, 0.7f, 3, 2},
        {"no grid", false, {}, 0.999f, 0.7f, 0, 0},
        {"zeros read as one", true, {0, 0}, 0.999f, 0.999f, 0, 0},
        {"low randoms", true, {4, 3}, 0.0f, 0.33f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgScatterInstance p = {};
        p.species = 5;
        p.position = v3{1, 2, 3};
        p.rotation = quat{0, 0.6f, 0, 0.8f};
        p.scale = v3{2, 2, 2};
        p.random[0] = c.r0;
        p.random[1] = c.r1;
        p.random[2] = 0.25f;
        p.random[3] = 0.5f;
        ScatterPlacement out;
        // Filling the output with 0xAB first shows that the call writes the tint and collider
        // fields as zero, not merely leaving them untouched. The other fields are copied from the
        // instance.
        memset(&out, 0xAB, sizeof out);
        scatter_species_variant(&out, &p, c.grid_given ? &c.grid : nullptr);
        EXPECT_EQ(out.variant_column, c.column);
        EXPECT_EQ(out.variant_row, c.row);
        EXPECT_EQ(out.species, 5u);
        EXPECT_EQ(out.position[2], 3.0f);
        EXPECT_EQ(out.rotation[1], 0.6f);
        EXPECT_EQ(out.scale[0], 2.0f);
        EXPECT_EQ(out.randoms[3], 0.5f);
        EXPECT_EQ(out.tint[0], 0.0f);
        EXPECT_EQ(out.collider_override, 0u);
        EXPECT_EQ(out.collider_radius, 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// Creation

TEST_F(Scatter, CreationAppliesDefaultsAndComputesTheBands) {
    lanes(1, [&](EcsWorld* w, u32) {
        ScatterSpeciesDesc sp[2] = {species(), species()};
        sp[0].lod0_distance[2] = 20.0f;
        sp[0].lod_count = 2;
        sp[0].lod1_distance[2] = 50.0f;
        sp[0].lod_overlap = 3.0f;
        sp[1].lod_count = 0;
        sp[1].variant_columns = 0;
        sp[1].variant_rows = 0;
        ScatterFieldDesc d = {};
        d.species = sp;
        d.species_count = 2;
        // A quality of -1 follows the renderer, which reports no level yet, so the field gets
        // level 2 and its bands come from index 2 of each distance array.
        d.quality = -1;
        d.distance_margin = 1.0f;
        // A refresh interval of 0 and a refresh distance of -1 are both replaced by the defaults,
        // 0.4 s and 10 m.
        d.refresh_interval = 0.0f;
        d.refresh_distance = -1.0f;
        // The first field created in a world gets index 0.
        const u32 index = scatter_field_create(w, r, &d);
        ScatterField* f = scatter_field_get(scatter_state_get(w), index);
        EXPECT_EQ(index, 0u);
        EXPECT_FLOAT_EQ(f->refresh_interval, 0.4f);
        EXPECT_FLOAT_EQ(f->refresh_distance, 10.0f);
        EXPECT_EQ(f->level, 2) << "the renderer has no level yet";
        // A new field is marked for refresh, so the first tick that has a focus culls.
        EXPECT_EQ(f->refresh_pending, 1u);
        EXPECT_EQ(f->species[1].lod_count, 1u);
        EXPECT_EQ(f->species[1].variant_columns, 1u);
        EXPECT_EQ(f->species[1].variant_rows, 1u);
        // near_sq and far_sq hold one band per species and level, at index species × 2 + level.
        // Species 0's level-0 far band is (20 + 1 margin)² = 441, and its level-1 far band is (50
        // + 1)².
        EXPECT_FLOAT_EQ(f->near_sq[0], 0.0f);
        EXPECT_FLOAT_EQ(f->far_sq[0], 21.0f * 21.0f);
        EXPECT_FLOAT_EQ(f->near_sq[1], 16.0f * 16.0f);  // 20 - 3 - 1
        EXPECT_FLOAT_EQ(f->far_sq[1], 51.0f * 51.0f);
        EXPECT_FLOAT_EQ(f->far_sq[2], 1e30f) << "no distance: unlimited";
        EXPECT_FLOAT_EQ(f->near_sq[3], 1e15f) << "one level: band 1 is never drawn";
        EXPECT_FLOAT_EQ(f->far_sq[3], 0.0f);
        // With a non-positive level-0 distance and two levels both are drawn from 0.
        ScatterSpeciesDesc both = species();
        both.lod_count = 2;
        both.lod1_distance[0] = 30.0f;
        // d2 is all zero, so quality 0 is an explicit request for level 0 and the margin is 0.
        // That makes the level-1 far band exactly 30² = 900.
        ScatterFieldDesc d2 = {};
        d2.species = &both;
        d2.species_count = 1;
        ScatterField* g = scatter_field_get(scatter_state_get(w), scatter_field_create(w, r, &d2));
        EXPECT_EQ(g->level, 0);
        EXPECT_FLOAT_EQ(g->near_sq[1], 0.0f);
        EXPECT_FLOAT_EQ(g->far_sq[1], 900.0f);
    });
}

// Each case runs in a fresh world inside a death test, and its fatal message must match the
// expected text.
TEST_F(Scatter, MisuseIsFatal) {
    struct Case {
        const char* name;
        const char* message;
        std::function<void(EcsWorld*)> misuse;
    };
    ScatterSpeciesDesc one_species = species();
    // Every case shares one_species. The "three LODs" case changes it inside the death-test child
    // process, so later cases still see one level.
    auto desc = [&one_species](u32 count) {
        ScatterFieldDesc d = {};
        d.species = &one_species;
        d.species_count = count;
        return d;
    };
    RendererState* renderer = r;
    std::vector<Case> cases = {
        {"the ninth field", "scatter: more than 8 fields",
         [&](EcsWorld* w) {
             ScatterFieldDesc d = desc(1);
             // The first eight creations succeed; the ninth is fatal.
             for (u32 i = 0; i < 9; ++i) scatter_field_create(w, renderer, &d);
         }},
        {"no species", "scatter: 0 species", [&](EcsWorld* w) { ScatterFieldDesc d = desc(0); scatter_field_create(w, renderer, &d); }},
        {"33 species", "scatter: 33 species", [&](EcsWorld* w) { ScatterFieldDesc d = desc(33); scatter_field_create(w, renderer, &d); }},
        {"three LODs", "scatter: species 0 has 3 LODs, the limit is 2",
         [&](EcsWorld* w) {
             one_species.lod_count = 3;
             ScatterFieldDesc d = desc(1);
             scatter_field_create(w, renderer, &d);
         }},
        {"a field never created", "scatter: field 2 was never created",
         [&](EcsWorld* w) { scatter_field_mark_dirty(scatter_state_get(w), 2); }},
        {"an endless field without pools", "scatter: an endless field needs a cell size, a radius, pg species and pool sizes",
         [&](EcsWorld* w) {
             ScatterFieldDesc d = desc(1);
             d.endless = 1;
             d.cell_size = 32.0f;
             d.radius_cells = 1;
             scatter_field_create(w, renderer, &d);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(lanes(1, [&](EcsWorld* w, u32) { c.misuse(w); }), rx(c.message));
    }
    // Runs without the fixture's lanes, so scatter_init never runs and reading the scatter state
    // is fatal.
    EXPECT_DEATH(lane_test_run(1, 0, [](u32) { scatter_state_get(ecs_test_world()); }), rx("scatter: call scatter_init first"));
}

// ---------------------------------------------------------------------------------------------
// Static builds

TEST_F(Scatter, TwoLevelsOfTwoSubmeshesMakeFourHiddenRows) {
    lanes(1, [&](EcsWorld* w, u32) {
        // With a far distance of 10 and two levels, each placement makes 2 × 2 = 4 rows, and each
        // row starts hidden until a system culls it.
        ScatterSpeciesDesc sp = species(10.0f);
        sp.lod_count = 2;
        sp.meshes = two_lods_two_parts;
        ScatterFieldDesc d = {};
        d.species = &sp;
        d.species_count = 1;
        const u32 index = scatter_field_create(w, r, &d);
        const ScatterPlacement p = placement(0, 3.0f, 4.0f);
        scatter_field_build(w, r, index, &sp, &p, 1);
        // Rows in spawn order: levels outer, submeshes inner.
        static const EcsTerm terms[] = {ECS_TERM(ScatterRow, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                        ECS_TERM(EcsVisibility, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                        ECS_TERM(EcsSubMeshInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                        ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 4);
        EcsIter it;
        ecs_iter_init(&it, &q);
        u32 n = 0;
        while (ecs_iter_next(&it)) {
            const ScatterRow* rows = (const ScatterRow*)ecs_iter_column(&it, 0);
            const EcsVisibility* vis = (const EcsVisibility*)ecs_iter_column(&it, 1);
            const EcsSubMeshInstance* inst = (const EcsSubMeshInstance*)ecs_iter_column(&it, 2);
            const WorldTransform* t = (const WorldTransform*)ecs_iter_column(&it, 3);
            for (u32 i = 0; i < it.count; ++i, ++n) {
                // Rows come out in spawn order. n / 2 therefore gives levels 0, 0, 1, 1, and n % 2
                // picks the submesh and the expected shadow flag within each level.
                EXPECT_EQ(rows[i].lod, n / 2);
                EXPECT_EQ(rows[i].x, 3.0f);
                EXPECT_EQ(rows[i].z, 4.0f);
                EXPECT_EQ(vis[i].visible, 0);
                EXPECT_EQ(vis[i].casts_shadow, (b32)(n % 2));
                EXPECT_EQ(renderer_submesh_instance_slot(r, inst[i].instance)->submesh, submeshes[n % 2]);
                EXPECT_EQ(t[i].position.z, 4.0f);
            }
        }
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(scatter_field_get(scatter_state_get(w), index)->row_count, 4u);
        // Building again without marking the field dirty keeps both sets.
        scatter_field_build(w, r, index, &sp, &p, 1);
        // The second build appends four more rows to the first four.
        EXPECT_EQ(rows_of(w).size(), 8u);
        EXPECT_EQ(scatter_field_get(scatter_state_get(w), index)->row_count, 8u);
    });
}

TEST_F(Scatter, TintedSpeciesCloneOneMaterialPerRow) {
    lanes(1, [&](EcsWorld* w, u32) {
        ScatterSpeciesDesc sp = species();
        sp.meshes = &two;
        sp.tint_property = "tint";
        ScatterFieldDesc d = {};
        d.species = &sp;
        d.species_count = 1;
        const u32 index = scatter_field_create(w, r, &d);
        // Two placements of two submeshes make four rows. p[0] keeps a zero tint, and the test
        // still expects it to get its own clones.
        ScatterPlacement p[2] = {placement(0, 0, 0), placement(0, 5, 0)};
        p[1].tint[0] = 1.0f;
        scatter_field_build(w, r, index, &sp, p, 2);
        static const EcsTerm terms[] = {ECS_TERM(ScatterRow, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                        ECS_TERM(EcsMaterialInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 2);
        EcsIter it;
        ecs_iter_init(&it, &q);
        std::vector<RendererMaterialHandle> seen;
        while (ecs_iter_next(&it)) {
            const EcsMaterialInstance* m = (const EcsMaterialInstance*)ecs_iter_column(&it, 1);
            for (u32 i = 0; i < it.count; ++i) seen.push_back(m[i].material);
        }
        // The four handles must all differ, and none may equal either source material.
        ASSERT_EQ(seen.size(), 4u);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "every row owns its clone";
        for (RendererMaterialHandle h : seen) {
            EXPECT_NE(h, parts[0].material);
            EXPECT_NE(h, parts[1].material);
            EXPECT_NE(h >> 32, 0u);
        }
    });
}

TEST_F(Scatter, CollidersScaleWithThePlacementUnlessOverridden) {
    lanes(1, [&](EcsWorld* w, u32) {
        ScatterSpeciesDesc sp[3] = {species(), species(), species()};
        // Kind 2 is checked below as a sphere, kind 1 as a capsule and kind 3 as a box.
        sp[0].collider_kind = 2;
        sp[0].collider_radius = 0.5f;
        sp[0].collider_offset[1] = 1.0f;
        sp[1].collider_kind = 1;
        sp[1].collider_radius = 1.0f;
        sp[1].collider_height = 0.5f;
        sp[2].collider_kind = 3;
        sp[2].collider_half_size[0] = 1.0f;
        sp[2].collider_half_size[1] = 2.0f;
        sp[2].collider_half_size[2] = 3.0f;
        ScatterFieldDesc d = {};
        d.species = sp;
        d.species_count = 3;
        const u32 index = scatter_field_create(w, r, &d);
        ScatterPlacement p[4] = {placement(0, 10, 0), placement(1, 20, 0), placement(2, 30, 0), placement(0, 40, 0)};
        // The sphere radius expected below is 0.5 × 3 = 1.5, so the vertical scale of 4 does not
        // size it. The vertical scale does move the offset: 1 × 4 gives a centre height of 4.
        p[0].scale[0] = 2.0f;
        p[0].scale[2] = 3.0f;
        p[0].scale[1] = 4.0f;
        // The box's half height becomes 2 × 2 = 4, and the rotation (0, 0.6, 0, 0.8) is a unit
        // quaternion that the box body takes on.
        p[2].scale[1] = 2.0f;
        p[2].rotation[1] = 0.6f;
        p[2].rotation[3] = 0.8f;
        // Although the placement has scale 5, the override's radius of 0.25 is expected unscaled.
        p[3].scale[0] = p[3].scale[1] = p[3].scale[2] = 5.0f;
        p[3].collider_override = 2;
        p[3].collider_radius = 0.25f;
        scatter_field_build(w, r, index, sp, p, 4);
        std::vector<ColliderBody> b = colliders_of(w);
        ASSERT_EQ(b.size(), 4u);
        // Each placement has a different x (10 to 40), so sorting by x restores placement order.
        std::sort(b.begin(), b.end(), [](const ColliderBody& x, const ColliderBody& y) { return x.pos.x < y.pos.x; });
        EXPECT_EQ(b[0].collider.type, (u32)ColliderType_Sphere);
        EXPECT_FLOAT_EQ(b[0].collider.sphere.radius, 1.5f);
        EXPECT_FLOAT_EQ(b[0].pos.y, 4.0f) << "the offset scales with the placement";
        EXPECT_EQ(b[0].rot.w, 1.0f);
        EXPECT_EQ(b[1].collider.type, (u32)ColliderType_Capsule);
        EXPECT_FLOAT_EQ(b[1].collider.capsule.radius, 1.0f);
        // A capsule height of 0.5 is below its radius of 1, so the capsule is expected to collapse
        // to a point at height 0.
        EXPECT_EQ(b[1].collider.capsule.point_b.y, 0.0f) << "height below the radius";
        EXPECT_EQ(b[2].collider.type, (u32)ColliderType_Box);
        EXPECT_FLOAT_EQ(b[2].collider.box.half_size.y, 4.0f);
        EXPECT_FLOAT_EQ(b[2].rot.y, 0.6f) << "boxes turn with the placement";
        EXPECT_FLOAT_EQ(b[3].collider.sphere.radius, 0.25f) << "an override is not scaled";
        // Scale lives in the collider shape itself, so every body expects scale 1 and an all-zero
        // collision filter.
        for (const ColliderBody& body : b) {
            EXPECT_EQ(body.scale, 1.0f);
            EXPECT_EQ(body.filter.category | body.filter.mask | (u32)body.filter.group, 0u);
        }
    });
}

// A placement whose species or variant lies past the tables it is built with would index past
// them: it is skipped, with one warning per build, and the placements around it still build.
TEST_F(Scatter, PlacementsOutsideTheTablesAreSkippedWithOneWarning) {
    lanes(1, [&](EcsWorld* w, u32) {
        ScatterSpeciesDesc sp = species();
        ScatterMeshList grid[2] = {one, one};
        // Two variant columns backed by two mesh lists make column 1 the last valid one.
        sp.variant_columns = 2;
        sp.meshes = grid;
        sp.collider_kind = 2;
        ScatterFieldDesc d = {};
        d.species = &sp;
        d.species_count = 1;
        const u32 index = scatter_field_create(w, r, &d);
        // p[1] names species 3 although the table has one species, and p[2] names column 2
        // although there are two columns. These two are skipped; p[0] and p[3] build one row and
        // one collider each.
        ScatterPlacement p[4] = {placement(0, 1, 0), placement(3, 2, 0), placement(0, 3, 0), placement(0, 4, 0)};
        p[2].variant_column = 2;
        p[3].variant_column = 1;
        LogCapture log;
        scatter_field_build(w, r, index, &sp, p, 4);
        EXPECT_EQ(rows_of(w).size(), 2u);
        EXPECT_EQ(colliders_of(w).size(), 2u);
        EXPECT_EQ(scatter_field_get(scatter_state_get(w), index)->row_count, 2u);
        EXPECT_EQ(log.count, 1u);
        EXPECT_TRUE(log.has("scatter", "scatter: field 0 skips 2 placements outside its tables, the first of species 3 variant (0, 0)"));
    });
}

// ---------------------------------------------------------------------------------------------
// Systems

TEST_F(Scatter, RowsAtTheFarDistanceAreHiddenAndAtTheNearDistanceShown) {
    for (u32 lane_count : kLaneCounts) {
        SCOPED_TRACE(lane_count);
        lanes(lane_count, [&](EcsWorld* w, u32 lane) {
            // With quality 1 the field reads index 1 of each distance array: level 0 is drawn up
            // to 10 m, and level 1 from 10 m to 20 m.
            ScatterSpeciesDesc sp = species(10.0f);
            ScatterMeshList lists[2] = {one, one};
            sp.meshes = lists;
            sp.lod_count = 2;
            for (f32& v : sp.lod1_distance) v = 20.0f;
            u32 index = 0;
            // Only lane 0 creates and builds the field. The barrier that follows lets every lane
            // flush a world that is already complete.
            if (lane == 0) {
                ScatterFieldDesc d = {};
                d.species = &sp;
                d.species_count = 1;
                d.follow_camera = 1;
                d.quality = 1;
                index = scatter_field_create(w, r, &d);
                // Distances 6, 10 and 20 from the camera at the origin (3-4-5 triangles).
                const ScatterPlacement p[3] = {placement(0, 6.0f, 0), placement(0, 6.0f, 8.0f), placement(0, 12.0f, 16.0f)};
                scatter_field_build(w, r, index, &sp, p, 3);
                spawn_camera(w, 0, 50, 0);
            }
            ecs_test_barrier();
            frame(w, 1.0f / 60.0f);
            ecs_test_barrier();
            if (lane == 0) {
                const std::vector<Row> rows = rows_of(w);
                ASSERT_EQ(rows.size(), 6u);
                // Level 0 (far 100): shown at 6, hidden at exactly 10 and at 20.
                EXPECT_EQ(rows[0].visible, 1);
                EXPECT_EQ(rows[1].visible, 0);
                EXPECT_EQ(rows[2].visible, 0);
                // Level 1 (near 100, far 400): hidden at 6, shown at exactly 10, hidden at exactly 20.
                EXPECT_EQ(rows[3].visible, 0);
                EXPECT_EQ(rows[4].visible, 1);
                EXPECT_EQ(rows[5].visible, 0);
            }
            // Keeps the other lanes in the body until lane 0 has finished reading the world.
            ecs_test_barrier();
        });
    }
}

TEST_F(Scatter, AFieldThatDoesNotFollowTheCameraStaysHidden) {
    lanes(1, [&](EcsWorld* w, u32) {
        ScatterSpeciesDesc sp = species();
        ScatterFieldDesc d = {};
        d.species = &sp;
        d.species_count = 1;
        const u32 index = scatter_field_create(w, r, &d);
        const ScatterPlacement p = placement(0, 1, 1);
        scatter_field_build(w, r, index, &sp, &p, 1);
        spawn_camera(w, 0, 0, 0);
        for (u32 i = 0; i < 3; ++i) frame(w, 0.5f);
        EXPECT_EQ(visible_count(w), 0u);
        // The camera is present and valid, but this field does not follow it, so it never gets a
        // focus and its rows stay hidden.
        EXPECT_EQ(scatter_field_get(scatter_state_get(w), index)->has_focus, 0u);
        EXPECT_EQ(scatter_state_get(w)->camera_valid, 1u);
    });
}

TEST_F(Scatter, RefreshesComeByTimeOrByDistance) {
    lanes(1, [&](EcsWorld* w, u32) {
        ScatterSpeciesDesc sp = species();
        ScatterFieldDesc d = {};
        d.species = &sp;
        d.species_count = 1;
        d.follow_camera = 1;
        const u32 index = scatter_field_create(w, r, &d);
        ScatterField* f = scatter_field_get(scatter_state_get(w), index);
        EcsEntity cam = spawn_camera(w, 0, 0, 0);
        // A zero dt still counts as a tick, and the refresh marked at creation fires on it.
        frame(w, 0.0f);
        EXPECT_EQ(f->cull_now, 1u) << "the first tick with a focus refreshes";
        // 9 m over 0.3 s: no refresh; at 0.4 s the timer runs out.
        move_camera(w, cam, 9.0f, 0, 0);
        frame(w, 0.3f);
        EXPECT_EQ(f->cull_now, 0u);
        frame(w, 0.1f);
        EXPECT_EQ(f->cull_now, 1u);
        // The cull centre stores x then z, and it is updated on each refresh.
        EXPECT_EQ(f->cull_centre[0], 9.0f);
        // A 10 m jump refreshes at once.
        move_camera(w, cam, 9.0f, 0, 10.0f);
        frame(w, 0.01f);
        EXPECT_EQ(f->cull_now, 1u);
        EXPECT_EQ(f->cull_centre[1], 10.0f);
        frame(w, 0.01f);
        EXPECT_EQ(f->cull_now, 0u);
    });
}

TEST_F(Scatter, ARendererLevelChangeRecomputesTheBandsAndRefreshes) {
    lanes(1, [&](EcsWorld* w, u32) {
        ScatterSpeciesDesc sp = species();
        // At renderer level 2 the far distance is 50, so the placement at 20 m shows. At level 0
        // it is 5, which gives a far band of 25 and hides the placement.
        sp.lod0_distance[0] = 5.0f;
        sp.lod0_distance[2] = 50.0f;
        ScatterFieldDesc d = {};
        d.species = &sp;
        d.species_count = 1;
        d.follow_camera = 1;
        d.quality = -1;
        r->quality_level = 2;
        const u32 index = scatter_field_create(w, r, &d);
        const ScatterPlacement p = placement(0, 20, 0);
        scatter_field_build(w, r, index, &sp, &p, 1);
        spawn_camera(w, 0, 0, 0);
        frame(w, 0.0f);
        frame(w, 0.01f);
        EXPECT_EQ(visible_count(w), 1u);
        // The new renderer level is picked up on the next tick, which recomputes the bands and
        // culls within that same flush.
        r->quality_level = 0;
        frame(w, 0.01f);
        ScatterField* f = scatter_field_get(scatter_state_get(w), index);
        EXPECT_EQ(f->level, 0);
        EXPECT_FLOAT_EQ(f->far_sq[0], 25.0f);
        EXPECT_EQ(f->cull_now, 1u) << "refreshed in the same frame";
        EXPECT_EQ(visible_count(w), 0u);
        // Puts the renderer back at 4, the value the quality cases treat as unset.
        r->quality_level = 4;
    });
}

TEST_F(Scatter, ADirtyFieldLosesItsRowsAndCollidersInOneFlush) {
    for (u32 lane_count : kLaneCounts) {
        SCOPED_TRACE(lane_count);
        lanes(lane_count, [&](EcsWorld* w, u32 lane) {
            ScatterSpeciesDesc sp = species();
            sp.collider_kind = 2;
            sp.collider_radius = 1.0f;
            if (lane == 0) {
                ScatterFieldDesc d = {};
                d.species = &sp;
                d.species_count = 1;
                // Both fields share one description. Field a (index 0) gets 40 rows and 40
                // colliders, and field b (index 1) gets the first 3 placements.
                const u32 a = scatter_field_create(w, r, &d);
                const u32 b = scatter_field_create(w, r, &d);
                std::vector<ScatterPlacement> p;
                for (u32 i = 0; i < 40; ++i) p.push_back(placement(0, (f32)i, 0));
                scatter_field_build(w, r, a, &sp, p.data(), (u32)p.size());
                scatter_field_build(w, r, b, &sp, p.data(), 3);
                scatter_field_mark_dirty(scatter_state_get(w), a);
            }
            ecs_test_barrier();
            frame(w, 0.01f);
            ecs_test_barrier();
            if (lane == 0) {
                const std::vector<Row> rows = rows_of(w);
                EXPECT_EQ(rows.size(), 3u);
                for (const Row& row : rows) EXPECT_EQ(row.field, 1u);
                EXPECT_EQ(colliders_of(w).size(), 3u);
                const ScatterField* f = scatter_field_get(scatter_state_get(w), 0);
                // After the flush, field 0 is no longer dirty and counts no rows, while field 1
                // keeps its three.
                EXPECT_EQ(f->dirty, 0u);
                EXPECT_EQ(f->row_count, 0u);
                EXPECT_EQ(scatter_field_get(scatter_state_get(w), 1)->row_count, 3u);
            }
            ecs_test_barrier();
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Endless fields

f32 flat_height(void*, f32, f32) { return 0.0f; }
v3* flat_normal(v3* out, void*, f32, f32) {
    *out = v3{0, 1, 0};
    return out;
}
// An accept callback that rejects every procedural instance, so only the fill hook's placements
// remain.
b32 drop_all(void*, const PgScatterInstance*) { return 0; }

// Set per_species to choose how many placements the hook adds for each species. The hook records
// the last region it saw and how many times it ran.
struct HookCounts {
    u32 per_species[2];
    f32 region[4];
    u32 calls;
};
// Appends per_species[s] placements for species 0 and then species 1. Each one sits at the
// region's minimum corner, plus i along x and s along z.
void add_placements(void* user, const f32* region, ScatterFillContext* ctx) {
    HookCounts* h = (HookCounts*)user;
    memcpy(h->region, region, sizeof h->region);
    ++h->calls;
    for (u32 s = 0; s < 2; ++s) {
        for (u32 i = 0; i < h->per_species[s]; ++i) {
            // When the buffer is full, the hook doubles it from the context's allocator and copies
            // the existing placements across before continuing.
            if (ctx->count == ctx->capacity) {
                ScatterPlacement* grown = (ScatterPlacement*)allocator_alloc(ctx->allocator, sizeof(ScatterPlacement) * ctx->capacity * 2, 16, 0);
                memcpy(grown, ctx->buffer, sizeof(ScatterPlacement) * ctx->count);
                ctx->buffer = grown;
                ctx->capacity *= 2;
            }
            ctx->buffer[ctx->count++] = placement(s, region[0] + (f32)i, region[1] + (f32)s);
        }
    }
}

// Two species share one mesh list and get pools of 100 and 5. Procedural density is dropped by
// drop_all, so the hook decides what appears. Cells are 32 m, with a radius of one cell.
struct Endless {
    ScatterSpeciesDesc species[2] = {};
    PgScatterSpecies pg[2] = {};
    u32 pools[2] = {100, 5};
    HookCounts hook = {};
    ScatterFieldDesc desc = {};
    Endless(const ScatterMeshList* mesh) {
        for (u32 s = 0; s < 2; ++s) {
            species[s].meshes = mesh;
            pg[s].density = 0.01f;
            pg[s].accept_fn = drop_all;
        }
        desc.endless = 1;
        desc.species = species;
        desc.species_count = 2;
        desc.follow_camera = 1;
        desc.cell_size = 32.0f;
        desc.radius_cells = 1;
        desc.seed = 7;
        desc.pg_species = pg;
        desc.pool_sizes = pools;
        desc.height_fn = flat_height;
        desc.normal_fn = flat_normal;
        desc.fill_hook = add_placements;
        desc.fill_user = &hook;
    }
};

TEST_F(Scatter, EndlessFieldsRefillWhenTheFocusChangesCell) {
    for (u32 lane_count : kLaneCounts) {
        SCOPED_TRACE(lane_count);
        lanes(lane_count, [&](EcsWorld* w, u32 lane) {
            // These are function-local statics, one copy shared by every lane and both lane
            // counts. Only lane 0 writes or reads them, and it reallocates e on each pass.
            static Endless* e;
            static EcsEntity cam;
            static std::vector<Pooled> before;
            if (lane == 0) {
                e = new Endless(&two);
                e->hook.per_species[0] = 10;
                e->hook.per_species[1] = 2;
                scatter_field_create(w, r, &e->desc);
                cam = spawn_camera(w, 40, 0, -5);
                // Each of the 100 + 5 slots gets one pooled instance per submesh of "two".
                EXPECT_EQ(pool_of(w).size(), 2u * 105u) << "two submeshes per pooled instance";
            }
            ecs_test_barrier();
            frame(w, 0.01f);
            ecs_test_barrier();
            if (lane == 0) {
                const ScatterEndless* s = scatter_field_get(scatter_state_get(w), 0)->endless_state;
                // A camera at x 40, z -5 falls in cell (floor(40 / 32), floor(-5 / 32)) = (1, -1).
                // The region spans one cell around it: x from 0 to 96 and z from -64 to 32, given
                // as min x, min z, max x, max z.
                EXPECT_EQ(s->cell_x, 1);
                EXPECT_EQ(s->cell_z, -1);
                EXPECT_EQ(s->generation, 1u);
                EXPECT_EQ(e->hook.region[0], 0.0f);
                EXPECT_EQ(e->hook.region[1], -64.0f);
                EXPECT_EQ(e->hook.region[2], 96.0f);
                EXPECT_EQ(e->hook.region[3], 32.0f);
                u32 shown = 0;
                for (const Pooled& p : pool_of(w)) {
                    EXPECT_EQ(p.slot.seen_generation, 1u);
                    if (!p.visible) continue;
                    ++shown;
                    // Placements are stored species by species, and offsets[species] is where each
                    // species starts. A shown slot must therefore carry the placement at that
                    // index.
                    const ScatterPlacement& want = s->placements[s->offsets[p.slot.species] + p.slot.slot];
                    EXPECT_EQ(p.transform.position.x, want.position[0]);
                }
                // 10 + 2 placements, each shown on both submeshes.
                EXPECT_EQ(shown, 2u * 12u);
                // x 60 and z -1 still lie in cell (1, -1).
                move_camera(w, cam, 60, 0, -1);
            }
            ecs_test_barrier();
            frame(w, 0.01f);
            ecs_test_barrier();
            if (lane == 0) {
                EXPECT_EQ(e->hook.calls, 1u) << "a move within the cell does not refill";
                // The next cell over, with fewer placements: the surplus hides and keeps its pose.
                e->hook.per_species[0] = 4;
                before = pool_of(w);
                // x 70 is cell 2, so the next tick refills with only 4 placements for species 0.
                move_camera(w, cam, 70, 0, -1);
            }
            ecs_test_barrier();
            frame(w, 0.01f);
            ecs_test_barrier();
            if (lane == 0) {
                const ScatterEndless* s = scatter_field_get(scatter_state_get(w), 0)->endless_state;
                EXPECT_EQ(e->hook.calls, 2u);
                EXPECT_EQ(s->generation, 2u);
                EXPECT_EQ(s->cell_x, 2);
                const std::vector<Pooled> after = pool_of(w);
                for (size_t i = 0; i < after.size(); ++i) {
                    const Pooled& p = after[i];
                    // Only species-0 slots 4 to 9 matter here: they were shown before and are now
                    // surplus. They must be hidden and must keep the pose they had.
                    if (p.slot.species != 0 || p.slot.slot < 4 || p.slot.slot >= 10) continue;
                    EXPECT_EQ(p.visible, 0);
                    EXPECT_EQ(memcmp(&p.transform, &before[i].transform, sizeof p.transform), 0);
                }
                delete e;
            }
            ecs_test_barrier();
        });
    }
}

TEST_F(Scatter, AnOverfullSpeciesWarnsAndFillsItsPool) {
    lanes(1, [&](EcsWorld* w, u32) {
        Endless e(&one);
        // Species 0 wants 130 placements but its pool holds 100. The surplus is dropped with a
        // warning, and the pool is filled to the last slot.
        e.hook.per_species[0] = 130;
        e.hook.per_species[1] = 3;
        scatter_field_create(w, r, &e.desc);
        spawn_camera(w, 0, 0, 0);
        LogCapture log;
        frame(w, 0.01f);
        EXPECT_TRUE(log.has("scatter", "scatter: endless species 0 wants 130 placements, its pool holds 100"));
        u32 shown[2] = {};
        for (const Pooled& p : pool_of(w)) shown[p.slot.species] += p.visible ? 1 : 0;
        EXPECT_EQ(shown[0], 100u);
        EXPECT_EQ(shown[1], 3u);
    });
}

// Procedural refills: zero density scales leave the density as it is; a scale applies at the
// field's level; the same seed gives the same placements.
TEST_F(Scatter, ProceduralRefillsAreDeterministicAndScaledByLevel) {
    lanes(1, [&](EcsWorld* w, u32) {
        // Each call creates a new field in the same world; four calls stay within the eight-field
        // limit. Only species 0 keeps its procedural instances here, and the hook adds nothing
        // because its counts are zero.
        auto fill = [&](f32 scale, u32 seed) {
            Endless e(&one);
            e.pg[0].accept_fn = nullptr;
            e.pg[0].density = 0.02f;
            e.pools[0] = 1000;
            e.desc.quality = 1;
            e.desc.seed = seed;
            // The field is at quality 1, so density_scale[1] is the scale that applies.
            e.species[0].density_scale[1] = scale;
            e.desc.follow_camera = 0;
            const u32 index = scatter_field_create(w, r, &e.desc);
            ScatterField* f = scatter_field_get(scatter_state_get(w), index);
            // Fills cell (0, 0) directly, with no frame and no camera; the field does not follow
            // one.
            scatter_endless_fill(f, 0, 0);
            const ScatterEndless* s = f->endless_state;
            // offsets[1] is where species 1 starts, so this copies exactly species 0's placements.
            return std::vector<ScatterPlacement>(s->placements, s->placements + s->offsets[1]);
        };
        const std::vector<ScatterPlacement> a = fill(0.0f, 7), b = fill(0.0f, 7), half = fill(0.5f, 7), other = fill(0.0f, 8);
        ASSERT_GT(a.size(), 20u);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof a[0]), 0);
        // A scale of 0.5 should keep clearly fewer than three quarters of the unscaled count.
        EXPECT_LT(half.size(), a.size() * 3 / 4);
        // Seed 8 must differ from seed 7 in either count or content.
        EXPECT_TRUE(other.size() != a.size() || memcmp(a.data(), other.data(), a.size() * sizeof a[0]) != 0);
    });
}

// 100 frames of a moving camera over a static and an endless field give the same rows, pooled
// poses and visibility on 1 and 4 lanes.
TEST_F(Scatter, HundredFramesGiveTheSameVisibilityOnOneAndFourLanes) {
    std::vector<Row> rows[2];
    std::vector<Pooled> pools[2];
    for (u32 k = 0; k < 2; ++k) {
        lanes(kLaneCounts[k], [&](EcsWorld* w, u32 lane) {
            static Endless* e;
            static EcsEntity cam;
            ScatterSpeciesDesc sp = species(30.0f);
            if (lane == 0) {
                ScatterFieldDesc d = {};
                d.species = &sp;
                d.species_count = 1;
                d.follow_camera = 1;
                const u32 index = scatter_field_create(w, r, &d);
                std::vector<ScatterPlacement> p;
                // A 20 × 15 grid of 300 placements spaced 7 m apart, starting at the origin.
                for (u32 i = 0; i < 300; ++i) p.push_back(placement(0, (f32)(i % 20) * 7.0f, (f32)(i / 20) * 7.0f));
                scatter_field_build(w, r, index, &sp, p.data(), (u32)p.size());
                e = new Endless(&one);
                // Species 0 keeps its procedural instances and gets a pool of 400. Species 1 stays
                // dropped by drop_all, and the hook adds nothing.
                e->pg[0].accept_fn = nullptr;
                e->pools[0] = 400;
                scatter_field_create(w, r, &e->desc);
                cam = spawn_camera(w, 0, 0, 0);
            }
            for (u32 f = 0; f < 100; ++f) {
                // The barriers on each side of the move mean lane 0 writes the camera only while
                // no lane is flushing.
                ecs_test_barrier();
                // The camera moves 1.3 m in x and 0.9 m in z each frame, ending near (128.7,
                // 89.1).
                if (lane == 0) move_camera(w, cam, (f32)f * 1.3f, 0, (f32)f * 0.9f);
                ecs_test_barrier();
                frame(w, 1.0f / 60.0f);
            }
            ecs_test_barrier();
            if (lane == 0) {
                rows[k] = rows_of(w);
                pools[k] = pool_of(w);
                delete e;
            }
            ecs_test_barrier();
        });
    }
    // One level and one submesh make exactly one row per placement.
    ASSERT_EQ(rows[0].size(), 300u);
    ASSERT_EQ(rows[0].size(), rows[1].size());
    // Byte-for-byte equality needs the sorted order from rows_of and pool_of. Both runs must also
    // match in every pose and visibility flag.
    EXPECT_EQ(memcmp(rows[0].data(), rows[1].data(), rows[0].size() * sizeof(Row)), 0);
    EXPECT_GT(visible_rows(rows[0]), 0u);
    ASSERT_EQ(pools[0].size(), pools[1].size());
    EXPECT_EQ(memcmp(pools[0].data(), pools[1].data(), pools[0].size() * sizeof(Pooled)), 0);
}

}  // namespace scatter_test
