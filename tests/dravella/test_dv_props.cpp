// The props module in the running game: a small world builds its props once the world is ready,
// a rebuild marks the field dirty once, releases once and builds again with the same counts and
// the renderer's material count back where it was; quality levels pick the density; the world's
// own plants replace the cacti; one world built on 1 and on 4 lanes uploads the same vertices and
// places the same rows and colliders; a variant that splits gives everything back; a material that
// fails to load is named once and drawn with the default material; a world whose heightfield never
// becomes ready stays without props and without a word.
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/hash.h"
#include "dravella/dv_arena.h"
#include "dravella/dv_prop_meshes.h"
#include "dravella/dv_props.h"
#include "dv_world_fixture.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_query.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/physics/physics_shapes.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_quality.h"
#include "gameplay/scatter/scatter.h"
#include "lib/thread_context.h"
#include "lib/transform.h"

// These tests run without the renderer's frame, which is what reclaims released geometry, and count
// every material of the renderer: the arena, built beside the props at every world build, is kept
// out so that rebuilds neither outgrow the geometry budget nor shift the material counts.
static void keep_arena_out(void) { dv_get<DvArena>("DvArena")->job_pending = 1; }

namespace {

DvProps* props(void) { return dv_get<DvProps>("DvProps"); }
RendererState* props_renderer(void) { return dv_get<RendererState>("RendererState"); }
u32 material_count(void) { return props_renderer()->materials->slots.count; }
u32 submesh_count(void) { return props_renderer()->models->submeshes.count; }

// Rows and collider entities of the props' field.
struct FieldRows {
    u32 rows = 0, colliders = 0;
    u64 digest = FNV1A64_BASIS;
};

FieldRows field_rows(void) {
    FieldRows out;
    EcsWorld* w = dv_world();
    const u32 field = props()->field;
    {
        EcsTerm terms[] = {ECS_TERM(ScatterRow, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                           ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 2);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const ScatterRow* rows = (const ScatterRow*)ecs_iter_column(&it, 0);
            const WorldTransform* t = (const WorldTransform*)ecs_iter_column(&it, 1);
            for (u32 i = 0; i < it.count; ++i) {
                if (rows[i].field != field) continue;
                out.rows += 1;
                out.digest = fnv1a64_continue(out.digest, &rows[i], sizeof rows[i]);
                out.digest = fnv1a64_continue(out.digest, &t[i], sizeof t[i]);
            }
        }
    }
    {
        EcsTerm terms[] = {ECS_TERM(ScatterCollision, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                           ECS_TERM(ColliderBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 2);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const ScatterCollision* marks = (const ScatterCollision*)ecs_iter_column(&it, 0);
            const ColliderBody* bodies = (const ColliderBody*)ecs_iter_column(&it, 1);
            for (u32 i = 0; i < it.count; ++i) {
                if (marks[i].field != field) continue;
                out.colliders += 1;
                out.digest = fnv1a64_continue(out.digest, &bodies[i], sizeof bodies[i]);
            }
        }
    }
    return out;
}

// The vertex words and indices of every uploaded variant, as the geometry pool holds them.
u64 variant_digest(void) {
    RendererState* r = props_renderer();
    GeometryPool* pool = r->models->geometry;
    const u32* words = (const u32*)gpu_staged_buffer_mapped_ptr(&pool->vertices);
    const u16* indices = (const u16*)gpu_staged_buffer_mapped_ptr(&pool->indices);
    DV_CHECK(words && indices);
    u64 h = FNV1A64_BASIS;
    const DvProps* p = props();
    for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) {
        for (u32 v = 0; v < p->variant_counts[c]; ++v) {
            RendererSubmeshInfo info;
            renderer_submesh_info(r, p->variants[c][v], &info);
            DV_CHECK(info.index_count > 0 && info.vertex_stride > 0);
            u32 top = 0;
            for (u32 i = 0; i < info.index_count; ++i) top = KX_MAX(top, (u32)indices[info.index_offset + i]);
            h = fnv1a64_continue(h, indices + info.index_offset, (u64)info.index_count * 2);
            h = fnv1a64_continue(h, words + info.vertex_offset, (u64)(top + 1) * info.vertex_stride * 4);
            h = fnv1a64_continue(h, &info.bounds_min, sizeof(v3) * 2);
        }
    }
    return h;
}

// Frames until the props are built (state 1 with the world ready), at most `limit`.
bool frames_until_built(u32 limit) {
    for (u32 i = 0; i < limit; ++i) {
        if (props()->state == 1 && dv_load()->stage == 6 && props()->build_number == dv_load()->build_count) return true;
        dv_frames(1, 1.0f / 60.0f);
    }
    return false;
}

// The success line's counts, without the milliseconds.
std::vector<std::string> count_lines(const std::string& output) {
    std::vector<std::string> out;
    for (size_t at = output.find("dv_props: rock "); at != std::string::npos; at = output.find("dv_props: rock ", at + 1)) {
        const size_t end = output.find(", density", at);
        const size_t density_end = output.find(',', end + 2);
        out.push_back(output.substr(at, density_end - at));
    }
    return out;
}

}  // namespace

TEST(DvProps, ASmallWorldBuildsItsPropsAndARebuildReleasesAndBuildsOnce) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(1, 640.0f, 8.0f);
        keep_arena_out();
        dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(props()->state == 0 && props()->job_pending == 0);
        const u32 before_build = material_count();
        dv_load()->hold = 0;
        DV_CHECK(frames_until_built(60));
        const DvProps first = *props();
        dv_frames(2, 1.0f / 60.0f);  // the rows and colliders are spawned through the flush
        const FieldRows rows = field_rows();
        const u64 vertices = variant_digest();
        const u32 placed = first.placed[0] + first.placed[1] + first.placed[2] + first.placed[3];
        DV_CHECK(placed > 0 && rows.rows == placed && rows.colliders == first.colliders);
        DV_CHECK(first.variant_counts[0] == 13 && first.variant_counts[1] == 6 && first.variant_counts[2] == 4 &&
                 first.variant_counts[3] == 2);
        for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) DV_CHECK(first.materials[c] != 0);
        const u32 built = material_count();
        printf("built: placed %u colliders %u materials %u -> %u\n", placed, first.colliders, before_build, built);

        // A rebuild of the same world: dirty once, one release, one build.
        dv_load()->rebuild = 1;
        u32 releases = 0, dirty_marks = 0, last_state = 1, empty_frames = 0, released = 0;
        for (u32 i = 0; i < 120; ++i) {
            dv_frames(1, 1.0f / 60.0f);
            const DvProps* p = props();
            if (last_state == 1 && p->state != 1) dirty_marks += 1;
            if (p->state == 0 && last_state != 0) {
                // The rows that drew the released meshes went in the same flush.
                releases += 1;
                DV_CHECK(field_rows().rows == 0 && field_rows().colliders == 0);
            }
            if (p->state == 0 && field_rows().rows == 0) {
                empty_frames += 1;
                released = material_count();
            }
            last_state = p->state;
            if (p->state == 1 && p->build_number == 2 && dv_load()->stage == 6) break;
        }
        DV_CHECK(props()->state == 1 && props()->build_number == 2);
        DV_CHECK(dirty_marks == 1 && releases == 1 && empty_frames > 0);
        // Released: the copy of its category's material each tinted row held and the four category
        // materials went back (other modules, the gates among them, may have let theirs go in the
        // same frames); the rebuild makes as many again.
        printf("released: materials %u\n", released);
        DV_CHECK(released + placed + 4 <= built);
        dv_frames(2, 1.0f / 60.0f);
        const FieldRows again = field_rows();
        DV_CHECK(again.rows == rows.rows && again.colliders == rows.colliders && again.digest == rows.digest);
        DV_CHECK(variant_digest() == vertices);
        DV_CHECK(material_count() == built);
        printf("rebuilt: rows equal\n");
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    const std::vector<std::string> lines = count_lines(r.output);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_NE(lines[0].find(", density 1"), std::string::npos) << lines[0];
}

namespace {

// Inside a child: the game from `folder` on `lanes` lanes, selection applied for `world` with the
// world held, the terrain shrunk to `size` m with cells of `cell` m; `hold` stays set.
void start_small_world(const std::string& folder, u32 lanes, u32 world, f32 size, f32 cell) {
    DV_CHECK(chdir(folder.c_str()) == 0);
    DV_CHECK(dv_engine_start(lanes, {"--verbose-playback"}));
    dv_remove_camera();
    keep_arena_out();
    dv_load()->hold = 1;
    DvCircuits* c = dv_get<DvCircuits>("DvCircuits");
    for (u32 i = 0; i < 300 && !(c->selected && dv_load()->track_entity); ++i) dv_frames(1, 1.0f / 60.0f);
    DV_CHECK(c->selected && dv_load()->track_entity);
    if (world != c->current) {
        c->requested = world;
        for (u32 i = 0; i < 300 && c->current != world; ++i) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(c->current == world);
        dv_frames(1, 1.0f / 60.0f);
    }
    DV_CHECK(dv_load()->stage == 0 && dv_load()->build_count == 0);
    dv_shrink_terrain(dv_load()->track_entity, size, cell);
    dv_frames(1, 1.0f / 60.0f);
}

// A folder that mirrors the build folder through symbolic links, less the given files of its
// "assets" and "cooked" trees.
std::string mirror_without(const std::vector<std::string>& skip) {
    namespace fs = std::filesystem;
    const fs::path from = dv_exe_folder();
    const fs::path to = fs::current_path() / "mirror";
    fs::create_directories(to);
    for (const fs::directory_entry& e : fs::directory_iterator(from)) {
        const std::string name = e.path().filename().string();
        if (name == "assets" || name == "cooked") continue;
        fs::create_symlink(e.path(), to / name);
    }
    for (const char* tree : {"assets", "cooked"}) {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(from / tree)) {
            const fs::path rel = fs::relative(e.path(), from);
            if (e.is_directory()) {
                fs::create_directories(to / rel);
                continue;
            }
            bool skipped = false;
            for (const std::string& s : skip) skipped |= rel.string() == s;
            if (!skipped) fs::create_symlink(e.path(), to / rel);
        }
    }
    return to.string();
}

// The world's digest line of a small world 0 built on `lanes` lanes.
std::string built_digest(u32 lanes) {
    DvChild r = dv_run_child(2, [lanes] {
        start_small_world(dv_exe_folder(), lanes, 0, 640.0f, 8.0f);
        dv_load()->hold = 0;
        DV_CHECK(frames_until_built(60));
        dv_frames(2, 1.0f / 60.0f);
        const FieldRows rows = field_rows();
        printf("props digest %016llx rows %u colliders %u vertices %016llx\n", (unsigned long long)rows.digest, rows.rows,
               rows.colliders, (unsigned long long)variant_digest());
        return 0;
    });
    EXPECT_EQ(r.code, 0) << lanes << " lanes\n" << r.output;
    const size_t at = r.output.find("props digest ");
    if (at == std::string::npos) return "missing:\n" + r.output;
    return r.output.substr(at, r.output.find('\n', at) - at);
}

}  // namespace

TEST(DvProps, OneAndFourLanesUploadAndPlaceTheSame) {
    const std::string one = built_digest(1), four = built_digest(4);
    EXPECT_EQ(one, four);
    EXPECT_EQ(one.find("missing"), std::string::npos) << one;
}

TEST(DvProps, QualityLevelsPickTheDensity) {
    DvChild r = dv_run_child(2, [] {
        start_small_world(dv_exe_folder(), 1, 0, 480.0f, 8.0f);
        // Without a quality set the scatter block takes level 2.
        dv_load()->hold = 0;
        DV_CHECK(frames_until_built(60));
        DV_CHECK(props()->density == 1.0f);
        u32 placed[4] = {};
        const f32 expect[4] = {0.5f, 0.8f, 1.0f, 1.0f};
        for (u32 level = 0; level < 4; ++level) {
            renderer_set_quality(props_renderer(), level, 0);
            const u32 next = dv_load()->build_count + 1;
            dv_load()->rebuild = 1;
            for (u32 i = 0; i < 120 && !(props()->state == 1 && props()->build_number == next && dv_load()->stage == 6); ++i)
                dv_frames(1, 1.0f / 60.0f);
            DV_CHECK(props()->state == 1 && props()->build_number == next);
            DV_CHECK(props()->density == expect[level]);
            placed[level] = props()->placed[0] + props()->placed[1] + props()->placed[2] + props()->placed[3];
        }
        // Fewer props at lower density; levels 2 and 3 place the same.
        DV_CHECK(placed[0] < placed[1] && placed[1] < placed[2] && placed[2] == placed[3]);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("dv_props: rock "), 5u) << r.output;
    EXPECT_EQ(r.count(", density 0.5, "), 1u) << r.output;
    EXPECT_EQ(r.count(", density 0.8, "), 1u) << r.output;
    EXPECT_EQ(r.count(", density 1, "), 3u) << r.output;
}

TEST(DvProps, WorldsOtherThanZeroDrawTheirOwnPlants) {
    // The cactus and shrub species of world 3 draw world 3's columns, world 0 keeps its cacti.
    for (u32 world : {0u, 3u}) {
        DvChild r = dv_run_child(2, [world] {
            start_small_world(dv_exe_folder(), 1, world, 480.0f, 8.0f);
            dv_load()->hold = 0;
            DV_CHECK(frames_until_built(60));
            RendererState* rs = props_renderer();
            Arena* arena = arena_create(KX_MB(16), 0);
            NoisePerm perm;
            u32 rng = 1;
            DvPropMeshContext ctx = {};
            ctx.arena = arena;
            allocator_from_arena(&ctx.allocator, arena);
            noise_perm_init(&perm, 1, &ctx.allocator);
            ctx.rng = &rng;
            ctx.perm = &perm;
            for (u32 j = 0; j < 6; ++j) {
                RendererSubmeshInfo info;
                renderer_submesh_info(rs, props()->variants[1][j], &info);
                const PgMesh* expect = world == 0 ? (j < 4 ? dv_prop_mesh_cactus(&ctx, j) : dv_prop_mesh_barrel_cactus(&ctx, 0xFFD23A))
                                                  : dv_prop_mesh_world_plant(&ctx, world, j, 0);
                if (world != 0 || j < 4) DV_CHECK(info.index_count == expect->indices.count);
                if (world == 0 && j >= 4) DV_CHECK(info.index_count > 4 * 25 * 6);
            }
            for (u32 j = 0; j < 4; ++j) {
                RendererSubmeshInfo info;
                renderer_submesh_info(rs, props()->variants[2][j], &info);
                if (world == 3) DV_CHECK(info.index_count == dv_prop_mesh_world_plant(&ctx, world, j, 1)->indices.count);
            }
            arena_destroy(arena);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << "world " << world << "\n" << r.output;
    }
}

TEST(DvProps, AVariantThatSplitsGivesEverythingBack) {
    DvChild r = dv_run_child(2, [] {
        start_small_world(dv_exe_folder(), 1, 0, 480.0f, 8.0f);
        RendererState* rs = props_renderer();
        const u32 before = submesh_count();
        Arena* arena = arena_create(KX_MB(256), 0);
        NoisePerm perm;
        u32 rng = 7;
        DvPropMeshContext ctx = {};
        ctx.arena = arena;
        allocator_from_arena(&ctx.allocator, arena);
        noise_perm_init(&perm, 7, &ctx.allocator);
        ctx.rng = &rng;
        ctx.perm = &perm;
        DvPropsVariantTable table;
        dv_props_make_variants(&table, &ctx, 0);
        // Cactus variant 2 grows past the 16-bit vertex limit: it would upload in two parts.
        PgMesh* big = dv_prop_mesh_new(&ctx);
        for (u32 i = 0; i < 3000; ++i) dv_prop_mesh_add_box(big, 1.0f, 1.0f, 1.0f);
        table.meshes[1][2] = big;
        DvProps p = {};
        DV_CHECK(!dv_props_upload_meshes(&p, rs, &ctx, &table));
        DV_CHECK(submesh_count() == before);
        for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) {
            DV_CHECK(p.variant_counts[c] == 0);
            for (u32 v = 0; v < DV_PROP_VARIANTS; ++v) DV_CHECK(p.variants[c][v] == 0);
        }
        // The same table without the big mesh uploads every variant.
        table.meshes[1][2] = dv_prop_mesh_cactus(&ctx, 2);
        DV_CHECK(dv_props_upload_meshes(&p, rs, &ctx, &table));
        DV_CHECK(submesh_count() == before + 25);
        arena_destroy(arena);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("dv_props: batch 1 variant 2 split into 2 submeshes"), 1u) << r.output;
}

TEST(DvProps, AMaterialThatFailsIsNamedOnceAndDrawsWithTheDefault) {
    DvChild r = dv_run_child(2, [] {
        const std::string folder = mirror_without({"assets/dravella/materials/dv_prop_rock_mat.kxt",
                                                   "cooked/dravella/materials/dv_prop_rock_mat.kxa"});
        start_small_world(folder, 1, 0, 480.0f, 8.0f);
        dv_load()->hold = 0;
        DV_CHECK(frames_until_built(90));
        RendererState* rs = props_renderer();
        const DvProps* p = props();
        DV_CHECK(p->placed[0] > 0 && p->materials[0] != 0);
        DV_CHECK(renderer_material_shader(rs, p->materials[0]) == renderer_material_shader(rs, rs->materials->standard_static));
        DV_CHECK(renderer_material_shader(rs, p->materials[1]) != renderer_material_shader(rs, rs->materials->standard_static));
        // A rebuild uses the default again without a second line.
        dv_load()->rebuild = 1;
        for (u32 i = 0; i < 120 && !(props()->state == 1 && props()->build_number == 2 && dv_load()->stage == 6); ++i)
            dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(props()->state == 1 && props()->build_number == 2);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("dv_props: the rock material 'dravella/materials/dv_prop_rock_mat.kxt' failed to load; its props "
                      "draw with the default material"),
              1u)
        << r.output;
    EXPECT_EQ(r.count("dv_props: rock "), 2u) << r.output;
}

TEST(DvProps, AWorldThatNeverBecomesReadyStaysWithoutPropsAndSilent) {
    DvChild r = dv_run_child(2, [] {
        start_small_world(dv_exe_folder(), 1, 0, 480.0f, 8.0f);
        // Held: the world never builds, the heightfield never becomes ready.
        for (u32 i = 0; i < 30; ++i) {
            dv_frames(1, 1.0f / 60.0f);
            DV_CHECK(props()->state == 0 && props()->job_pending == 0);
        }
        DV_CHECK(field_rows().rows == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(r.has("dv_props")) << r.output;
}

// The game as it starts: run mode 1 from the build folder, world 0 at full size, with its props.
TEST(DvProps, TheGameInRunModeOneBuildsWorldZeroWithProps) {
    DvChild r = dv_run_child(2, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
        DV_CHECK(dv_engine_start(2, {"--verbose-playback"}));
        dv_remove_camera();
        keep_arena_out();
        DV_CHECK(frames_until_built(600));
        dv_frames(2, 1.0f / 60.0f);
        const DvProps* p = props();
        const FieldRows rows = field_rows();
        DV_CHECK(p->placed[0] > 0 && p->placed[1] > 0 && p->placed[2] > 0 && p->placed[3] > 0);
        DV_CHECK(rows.rows == p->placed[0] + p->placed[1] + p->placed[2] + p->placed[3] && rows.colliders == p->colliders);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("dv_props: rock "), 1u) << r.output;
    EXPECT_FALSE(dv_without_pod_art(r).has("ERROR")) << r.output;
}

// Slow: every world at full size and density 1, one after the other in one game. Each tinted row
// holds a copy of its material: the renderer's material limit must leave room for them all.
TEST(DvProps, SlowEveryWorldBuildsItsPropsAtFullSize) {
    DvChild r = dv_run_child(2, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
        DV_CHECK(dv_engine_start(2, {"--verbose-playback"}));
        dv_remove_camera();
        keep_arena_out();
        DvCircuits* c = dv_get<DvCircuits>("DvCircuits");
        u32 baseline = 0;
        for (u32 world = 0; world < DV_WORLD_COUNT; ++world) {
            c->requested = world;
            const u32 count = dv_load()->build_count;
            u32 i = 0;
            for (; i < 600 && !(c->current == world && props()->state == 1 && dv_load()->stage == 6 &&
                                props()->build_number == dv_load()->build_count && dv_load()->build_count > count);
                 ++i)
                dv_frames(1, 1.0f / 60.0f);
            DV_CHECK(i < 600);
            dv_frames(2, 1.0f / 60.0f);
            const DvProps* p = props();
            const u32 placed = p->placed[0] + p->placed[1] + p->placed[2] + p->placed[3];
            DV_CHECK(field_rows().rows == placed && p->density == 1.0f);
            // Room left for the arena's and the effects' materials.
            DV_CHECK(material_count() + 2048 < props_renderer()->materials->slots.max_capacity);
            // Nothing of the worlds before stays behind: the same count without this world's props.
            if (world == 0) baseline = material_count() - placed - 4;
            DV_CHECK(material_count() - placed - 4 == baseline);
            printf("world %u props: %u placements, %u material copies, renderer materials %u of %u\n", world, placed,
                   placed + 4, material_count(), props_renderer()->materials->slots.max_capacity);
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    for (u32 world = 0; world < DV_WORLD_COUNT; ++world)
        EXPECT_TRUE(r.has("world " + std::to_string(world) + " props: ")) << r.output;
}
