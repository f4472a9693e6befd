// The arena in the running game (full-size tracks, so every test here is a slow one): its state
// over rebuilds and a world switch, each slot's material by world, a failed material asset, the
// build's log line in repeated builds, and byte-equal geometry and placements on 1 and 4 lanes.
#include <math.h>
#include <string.h>

#include <string>

#include "dravella/dv_arena.h"
#include "dravella/dv_arena_kit.h"
#include "dravella/dv_props.h"
#include "dv_world_fixture.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/geometry.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"

namespace {

DvArena* dv_arena(void) { return dv_get<DvArena>("DvArena"); }
RendererState* dv_renderer(void) { return dv_get<RendererState>("RendererState"); }

// The words of material property `name`, or null when the material's layout has none.
const u32* arena_property_words(RendererState* r, u64 material, const char* name) {
    const RendererMaterial* m = renderer_material_shader(r, material);
    DV_CHECK(m != nullptr);
    for (u32 i = 0; i < m->mat.properties.count; ++i) {
        const MaterialProperty* p = &m->mat.properties.items[i];
        if (p->name_hash == fnv1a32_cstr(name)) return renderer_material_words(r, m) + p->offset;
    }
    return nullptr;
}

f32 arena_property_float(RendererState* r, u64 material, const char* name) {
    const u32* w = arena_property_words(r, material, name);
    DV_CHECK(w != nullptr);
    f32 f;
    memcpy(&f, w, 4);
    return f;
}

bool arena_near(f32 a, f32 b) { return fabsf(a - b) <= 1e-5f * fmaxf(1.0f, fabsf(b)); }

// The arena field's rows: per species, the rows that cast shadows and those that do not; and its
// collision entities.
struct ArenaRows {
    u32 shadow[DV_ARENA_SPECIES];
    u32 no_shadow[DV_ARENA_SPECIES];
    u32 collisions;
};

ArenaRows arena_rows(void) {
    ArenaRows out = {};
    EcsWorld* w = dv_world();
    const u32 field = dv_arena()->scatter_field;
    static const EcsTerm rows[] = {ECS_TERM(ScatterRow, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                   ECS_TERM(EcsVisibility, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, rows, 2);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        const ScatterRow* r = (const ScatterRow*)ecs_iter_column(&it, 0);
        const EcsVisibility* v = (const EcsVisibility*)ecs_iter_column(&it, 1);
        for (u32 i = 0; i < it.count; ++i) {
            if (r[i].field != field || r[i].species >= DV_ARENA_SPECIES) continue;
            (v[i].casts_shadow ? out.shadow : out.no_shadow)[r[i].species] += 1;
        }
    }
    static const EcsTerm marks[] = {ECS_TERM(ScatterCollision, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery cq;
    ecs_query_init(&cq, w, marks, 1);
    ecs_iter_init(&it, &cq);
    while (ecs_iter_next(&it)) {
        const ScatterCollision* c = (const ScatterCollision*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i) out.collisions += c[i].field == field;
    }
    return out;
}

// Runs frames until the arena's state is `state` (at most `limit` frames), appending every state
// seen after a change to `seen`.
bool run_until_state(u32 state, u32 limit, std::string* seen) {
    u32 last = dv_arena()->state;
    for (u32 i = 0; i < limit; ++i) {
        dv_frames(1, 1.0f / 60.0f);
        if (dv_arena()->state != last) {
            last = dv_arena()->state;
            *seen += " " + std::to_string(last);
        }
        if (last == state) return true;
    }
    return false;
}

// The game with a small terrain on `lanes` lanes, world 0 built and its arena with it.
void start_built(u32 lanes) {
    dv_world_start_small(lanes, 480.0f, 8.0f);
    dv_frames(1, 1.0f / 60.0f);
    dv_load()->hold = 0;
    std::string seen;
    DV_CHECK(run_until_state(1, 300, &seen));
}

// The arena's geometry and placements for the current track and heightfield, slice by slice as
// the build makes them before upload.
u64 arena_digest(void) {
    Arena* persistent = arena_create(KX_MB(32), 0);
    Arena* scratch = arena_create(KX_MB(256), 0);
    Allocator a;
    allocator_from_arena(&a, persistent);
    DvArenaBuild* b = (DvArenaBuild*)allocator_alloc(&a, sizeof(DvArenaBuild), 16, 1);
    dv_arena_build_init(b, &a, dv_get<DvTrack>("DvTrack"), dv_hf(), dv_get<DvCircuits>("DvCircuits")->current);
    dv_arena_build_meshes(b, persistent);
    u64 h = FNV1A64_BASIS;
    for (u32 s = 0; s < DV_ARENA_SLICES; ++s) {
        dv_arena_build_slice(b, s, scratch);
        for (u32 k = 0; k < DV_ARENA_SLOTS; ++k) {
            if (!b->builder.used[k]) continue;
            const PgMesh* m = mesh_builder_slot(&b->builder, k);
            const u64 n = m->positions.count;
            h = fnv1a64_continue(h, m->positions.items, n * sizeof(v3));
            h = fnv1a64_continue(h, m->normals.items, n * sizeof(v3));
            h = fnv1a64_continue(h, m->uvs.items, n * sizeof(v2));
            h = fnv1a64_continue(h, m->colors.items, n * sizeof(v4));
            h = fnv1a64_continue(h, m->indices.items, (u64)m->indices.count * 4);
        }
    }
    h = fnv1a64_continue(h, b->placements, (u64)b->placement_count * sizeof(ScatterPlacement));
    arena_destroy(scratch);
    arena_destroy(persistent);
    return h;
}

// 0 → 1 → 2 → 0 → 1 over a rebuild and over a world switch; state 1 with an unchanged build count
// queues nothing; a rebuild of the same world logs the same counts; each build keeps
// collider_count = placements - 144 through the scatter field's collision entities; shadowless
// slots give shadowless rows.
TEST(DvArenaGame, SlowStateOverRebuildsAndAWorldSwitch) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(2, 480.0f, 8.0f);
        dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(dv_arena()->state == 0);
        dv_load()->hold = 0;
        std::string seen = "0";
        DV_CHECK(run_until_state(1, 300, &seen));
        DV_CHECK(dv_arena()->build == dv_load()->build_count && dv_arena()->mesh_count >= 12);
        DV_CHECK(dv_arena()->collider_count > 0 && dv_arena()->triangle_count > 0);
        for (u32 i = 0; i < DV_ARENA_SLOTS; ++i) DV_CHECK(dv_arena()->materials[i] != 0);
        dv_frames(3, 1.0f / 60.0f);
        DV_CHECK(dv_arena()->state == 1 && dv_arena()->job_pending == 0);
        // Slots 4, 5, 7, 8, 10 and 11 never cast shadows; every collider placement is a body.
        const ArenaRows rows = arena_rows();
        for (u32 k = 0; k < DV_ARENA_SLOTS; ++k) {
            const bool dark = k == 4 || k == 5 || k == 7 || k == 8 || k == 10 || k == 11;
            DV_CHECK((dark ? rows.shadow[k] : rows.no_shadow[k]) == 0);
        }
        DV_CHECK(rows.shadow[2] > 0 && rows.no_shadow[8] > 0);
        DV_CHECK(rows.collisions == dv_arena()->collider_count);

        u64 made[DV_ARENA_SLOTS];
        memcpy(made, dv_arena()->materials, sizeof(made));
        dv_load()->rebuild = 1;
        DV_CHECK(run_until_state(0, 300, &seen));
        DV_CHECK(dv_arena()->mesh_count == 0 && dv_arena()->collider_count == 0);
        // The release gave every material back to the renderer.
        for (u32 i = 0; i < DV_ARENA_SLOTS; ++i) {
            DV_CHECK(dv_arena()->materials[i] == 0);
            DV_CHECK(renderer_material_slot(dv_renderer(), made[i]) == nullptr);
        }
        DV_CHECK(run_until_state(1, 300, &seen));

        DvCircuits* c = dv_get<DvCircuits>("DvCircuits");
        c->requested = 1;
        for (u32 i = 0; i < 60 && c->current != 1; ++i) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(c->current == 1 && dv_arena()->state == 1);
        dv_shrink_terrain(dv_load()->track_entity, 480.0f, 8.0f);
        DV_CHECK(run_until_state(0, 300, &seen));
        DV_CHECK(run_until_state(1, 300, &seen));
        DV_CHECK(dv_get<DvCircuits>("DvCircuits")->current == 1);
        printf("states%s\n", seen.c_str());
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("states0 1 2 0 1 2 0 1\n")) << r.output;
    const size_t first = r.output.find("arena: biome 0 / ");
    ASSERT_NE(first, std::string::npos) << r.output;
    const std::string line = r.output.substr(first, r.output.find('\n', first) - first);
    EXPECT_EQ(r.count(line), 2u) << r.output;
    EXPECT_TRUE(r.has("arena: biome 1 / ")) << r.output;
}

// The game draws no frame without a camera, yet the geometry a rebuild releases comes back three
// frames later: repeated builds without a camera never run out of it.
TEST(DvArenaGame, SlowRebuildsWithoutACameraGiveTheirGeometryBack) {
    DvChild r = dv_run_child(2, [] {
        start_built(2);
        const GeometryPool* pool = dv_renderer()->geometry;
        std::string seen;
        for (u32 build = 0; build < 3; ++build) {
            dv_load()->rebuild = 1;
            DV_CHECK(run_until_state(0, 300, &seen));
            DV_CHECK(pool->retired_count > 0);
            DV_CHECK(run_until_state(1, 300, &seen));
            dv_frames(4, 1.0f / 60.0f);
            DV_CHECK(pool->retired_count == 0);
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Every slot's material by world: water in slots 7 and 11 of the wetland and slot 11 of the forest
// (with the water material's own values), and the smoothness, metallic and emission the arena sets
// on the others.
TEST(DvArenaGame, SlowSlotMaterialsByWorld) {
    DvChild r = dv_run_child(2, [] {
        start_built(2);
        RendererState* rs = dv_renderer();
        const f32 W = -1.0f;  // water
        const f32 smooth[7][12] = {
            {0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.86f, 0.12f, 0.12f, 0.35f, 0.42f},
            {0.12f, 0.4f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.4f, 0.04f, 0.6f, 0.35f, 0.8f},
            {0.3f, 0.3f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.16f, 0.12f, 0.12f, 0.35f, W},
            {0.08f, 0.08f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.22f, 0.08f, 0.08f, 0.35f, 0.94f},
            {0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.86f, 0.12f, 0.12f, 0.35f, 0.94f},
            {0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, W, 0.12f, 0.12f, 0.35f, W},
            {0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.12f, 0.86f, 0.12f, 0.12f, 0.35f, 0.94f},
        };
        const u32 glow4[7] = {0x38BCFF, 0x38BCFF, 0x38BCFF, 0x38BCFF, 0x38BCFF, 0x38BCFF, 0xAC55FF};
        const u32 glow5[7] = {0xFFB34F, 0xFFB34F, 0xFFB34F, 0xFF5418, 0xFFB34F, 0xFFB34F, 0xFFB34F};
        const u32 glow10[7] = {0xFF5A1A, 0x3FD0FF, 0xFF5A1A, 0xFF5A1A, 0xFF8A2A, 0x7CFF4A, 0xB04DFF};
        WaterMaterialParams wp;
        water_material_params_default(&wp);
        const u64 water = water_material_create(rs, &wp);
        const u32 water_pipeline = renderer_material_shader(rs, water)->pipeline_index;
        for (u32 w = 0; w < 7; ++w) {
            u64 m[DV_ARENA_SLOTS];
            dv_arena_make_materials(dv_world(), rs, dv_arena(), w, m);
            for (u32 k = 0; k < DV_ARENA_SLOTS; ++k) {
                const bool is_water = renderer_material_shader(rs, m[k])->pipeline_index == water_pipeline;
                if (smooth[w][k] == W) {
                    if (!is_water) fprintf(stderr, "world %u slot %u: no water\n", w, k);
                    DV_CHECK(is_water);
                    DV_CHECK(arena_property_words(rs, m[k], "metallic") == nullptr);
                    DV_CHECK(arena_property_words(rs, m[k], "emission_intensity") == nullptr);
                    const u32* s = arena_property_words(rs, m[k], "smoothness");
                    DV_CHECK(!s || arena_near(arena_property_float(rs, m[k], "smoothness"), wp.smoothness));
                    continue;
                }
                DV_CHECK(!is_water);
                const f32 sm = arena_property_float(rs, m[k], "smoothness");
                if (!arena_near(sm, smooth[w][k])) fprintf(stderr, "world %u slot %u: smoothness %f\n", w, k, sm);
                DV_CHECK(arena_near(sm, smooth[w][k]));
                DV_CHECK(arena_near(arena_property_float(rs, m[k], "metallic"), k == 2 ? 0.5f : 0.0f));
                const u32 glow = k == 4 ? glow4[w] : k == 5 ? glow5[w] : k == 10 ? glow10[w] : 0;
                const f32 intensity = k == 4 ? 20000.0f : k == 5 ? 9000.0f : k == 10 ? (w == 1 ? 12000.0f : 26000.0f) : 0.0f;
                DV_CHECK(arena_near(arena_property_float(rs, m[k], "emission_intensity"), intensity));
                const u32* c = arena_property_words(rs, m[k], "emission_color");
                DV_CHECK(c != nullptr);
                for (u32 ch = 0; ch < 3; ++ch) {
                    f32 v;
                    memcpy(&v, c + ch, 4);
                    const f32 want = glow ? material_srgb_to_linear((f32)((glow >> (16 - 8 * ch)) & 0xFF) / 255.0f) : 0.0f;
                    DV_CHECK(arena_near(v, want));
                }
            }
            for (u32 k = 0; k < DV_ARENA_SLOTS; ++k) renderer_release_material(rs, m[k]);
        }
        renderer_release_material(rs, water);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// A material asset that fails to load: one ERROR naming its path, its slot drawn with the engine's
// static material, and the arena built all the same (and rebuilt without a second report).
TEST(DvArenaGame, SlowAFailedMaterialAssetFallsBackToTheStaticMaterial) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(2, 480.0f, 8.0f);
        AssetSystem* assets = dv_get<AssetSystem>("AssetSystem");
        AssetLoadDesc desc = {};
        desc.path = "velkarin/environment/missing_mat.kxt";
        desc.type_name = "MaterialBlobAsset";
        dv_arena()->material_assets[3] = asset_load(assets, desc);  // the wood of slot 9 in world 0
        dv_frames(1, 1.0f / 60.0f);
        dv_load()->hold = 0;
        std::string seen;
        DV_CHECK(run_until_state(1, 300, &seen));
        RendererState* rs = dv_renderer();
        const u64 fallback = ecs_terrain_static_material(rs);
        DV_CHECK(renderer_material_shader(rs, dv_arena()->materials[9])->pipeline_index ==
                 renderer_material_shader(rs, fallback)->pipeline_index);
        DV_CHECK(renderer_material_shader(rs, dv_arena()->materials[0])->pipeline_index !=
                 renderer_material_shader(rs, fallback)->pipeline_index);
        renderer_release_material(rs, fallback);
        dv_load()->rebuild = 1;
        DV_CHECK(run_until_state(0, 300, &seen));
        DV_CHECK(run_until_state(1, 300, &seen));
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("failed to load; slot 9 draws with the static material"), 1u) << r.output;
    EXPECT_EQ(r.count("arena: the material '"), 1u) << r.output;
    EXPECT_TRUE(r.has("velkarin/environment/missing_mat.kx")) << r.output;
}

// The same world built on 1 and on 4 lanes, and built twice, gives byte-equal slot geometry and
// placements (and the same log line).
TEST(DvArenaGame, SlowOneAndFourLanesBuildTheSameArena) {
    std::string lines[2];
    const u32 lanes[2] = {1, 4};
    for (u32 l = 0; l < 2; ++l) {
        const u32 n = lanes[l];
        DvChild r = dv_run_child(2, [n] {
            start_built(n);
            const u64 first = arena_digest();
            dv_load()->rebuild = 1;
            std::string seen;
            DV_CHECK(run_until_state(0, 300, &seen));
            DV_CHECK(run_until_state(1, 300, &seen));
            const u64 second = arena_digest();
            printf("digest %016llx again %d\n", (unsigned long long)first, first == second);
            return 0;
        });
        ASSERT_EQ(r.code, 0) << n << " lanes\n" << r.output;
        const size_t at = r.output.find("digest ");
        ASSERT_NE(at, std::string::npos) << r.output;
        lines[l] = r.output.substr(at, r.output.find('\n', at) - at);
        const size_t log = r.output.find("arena: biome 0 / ");
        ASSERT_NE(log, std::string::npos) << r.output;
        lines[l] += r.output.substr(log, r.output.find('\n', log) - log);
        EXPECT_NE(lines[l].find("again 1"), std::string::npos) << n << " lanes: " << lines[l];
    }
    EXPECT_EQ(lines[0], lines[1]);
}

// The game as it starts (run mode 1 from the build folder, nothing shrunk) builds world 0 with its
// props and its arena.
TEST(DvArenaGame, SlowTheGameBuildsWorldZeroWithPropsAndArena) {
    DvChild r = dv_run_child(2, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
        DV_CHECK(dv_engine_start(2, {"--verbose-playback"}));
        dv_remove_camera();
        const DvProps* props = dv_get<DvProps>("DvProps");
        for (u32 i = 0; i < 600 && !(dv_arena()->state == 1 && props->state == 1); ++i) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(dv_arena()->state == 1 && props->state == 1);
        DV_CHECK(dv_get<DvCircuits>("DvCircuits")->current == 0 && dv_hf()->dimension == 801);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("arena: biome 0 / "), 1u) << r.output;
    EXPECT_EQ(r.count("dv_props: rock "), 1u) << r.output;
}

}  // namespace
