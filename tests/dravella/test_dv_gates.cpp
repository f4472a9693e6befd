// Checkpoint gates on a small world 0: one gate of three parts per checkpoint, standing on the
// terrain, the start gate wider and heavier; the player's next gate lit as the race records say;
// the gates torn down in the frame a new world build starts and made again once it is ready; the
// same gates on 1 and 4 lanes; a mesh the upload splits and a gate material that fails to load.
#include <math.h>

#include <map>
#include <string>
#include <vector>

#include "lib/hash.h"
#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_gates.h"
#include "dv_gates_test_support.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/handle.h"

namespace {

struct GatePart {
    EcsEntity entity;
    DvGate gate;
    std::string name;
    WorldTransform t;
    u64 instance;
    u64 material;
};

DvGates* gates(void) { return dv_get<DvGates>("DvGates"); }

// Every gate part entity, ordered by gate and part.
std::vector<GatePart> gate_parts(void) {
    EcsWorld* w = dv_world();
    const EcsTerm terms[] = {ECS_TERM(DvGate, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                             ECS_TERM(EntityName, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                             ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                             ECS_TERM(EcsSubMeshInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                             ECS_TERM(EcsMaterialInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 5);
    EcsIter it;
    ecs_iter_init(&it, &q);
    std::map<u32, GatePart> parts;
    while (ecs_iter_next(&it)) {
        void* c[5];
        ecs_iter_columns(&it, terms, 5, c);
        for (u32 i = 0; i < it.count; ++i) {
            GatePart p;
            p.entity = it.entities[i];
            p.gate = ((const DvGate*)c[0])[i];
            const EntityName* n = &((const EntityName*)c[1])[i];
            p.name.assign(n->name.value, n->name.len);
            p.t = ((const WorldTransform*)c[2])[i];
            p.instance = ((const EcsSubMeshInstance*)c[3])[i].instance;
            p.material = ((const EcsMaterialInstance*)c[4])[i].material;
            DV_CHECK(parts.count(p.gate.index * 3 + p.gate.part) == 0);
            parts[p.gate.index * 3 + p.gate.part] = p;
        }
    }
    std::vector<GatePart> out;
    for (auto& kv : parts) out.push_back(kv.second);
    return out;
}

// Frames until the gates are built (at most `limit`); the frames it took, ~0u when they never were.
u32 frames_until_gates(u32 limit) {
    for (u32 i = 0; i <= limit; ++i) {
        if (gates()->state == DV_GATES_BUILT) return i;
        dv_frames(1, 1.0f / 60.0f);
    }
    return ~0u;
}

// Lap fractions i / n for n checkpoints, put into the track entity's configuration.
void set_checkpoints(EcsEntity e, u32 n) {
    static f32 fractions[DV_TRACK_MAX_CHECKPOINTS];
    for (u32 i = 0; i < n; ++i) fractions[i] = (f32)i / (f32)n;
    DvTrackConfig* tc = dv_track_config_of(e);
    tc->checkpoints.data = fractions;
    tc->checkpoints.count = n;
    tc->checkpoints.capacity = n;
    tc->checkpoints.allocator = nullptr;
    dv_configs_changed(e);
}

// The submesh-space box a part's instance draws.
aabb part_bounds(const GatePart& p) {
    RendererState* r = dv_renderer();
    return r->instances->local_bounds[(u32)p.instance];
}

// What the gates are: names, parts, placement, part kinds and the meshes' boxes.
u64 gates_digest(const std::vector<GatePart>& parts) {
    u64 h = FNV1A64_BASIS;
    for (const GatePart& p : parts) {
        h = fnv1a64_continue(h, p.name.data(), p.name.size());
        h = fnv1a64_continue(h, &p.gate, sizeof p.gate);
        h = fnv1a64_continue(h, &p.t, sizeof p.t);
        const u32 kind = dv_material_word(p.material, "kind");
        h = fnv1a64_continue(h, &kind, 4);
        const aabb b = part_bounds(p);
        h = fnv1a64_continue(h, &b, sizeof b);
    }
    return h;
}

}  // namespace

// 16, 4 and the circuit's own 6 checkpoints: 3 entities a gate named DvGate<i>.<part>, each drawn
// with its own copy of the gate material whose "kind" tells post from beam and start from the
// others, none lit before the race.
TEST(DvGates, EveryCheckpointGetsAGateOfThreeNamedParts) {
    for (u32 n : {16u, 4u, 6u}) {
        DvChild r = dv_run_child(2, [n] {
            dv_small_world_built(1, [n](EcsEntity e) {
                if (n != 6) set_checkpoints(e, n);
            });
            DV_CHECK(frames_until_gates(10) != ~0u);
            dv_frames(1, 1.0f / 60.0f);
            const std::vector<GatePart> parts = gate_parts();
            DV_CHECK(gates()->count == n && parts.size() == 3 * n);
            // Lit by the rule: none in the pre-race or without a player pod, else its next gate.
            const DvFlow* flow = dv_get<DvFlow>("DvFlow");
            const DvPlayer* player = dv_get<DvPlayer>("DvPlayer");
            const i32 want = flow->state == DV_FLOW_PRE_RACE || !player->present ? -1 : (i32)player->progress.next_checkpoint;
            DV_CHECK(gates()->lit == want);
            for (u32 i = 0; i < n; ++i) {
                for (u32 j = 0; j < 3; ++j) {
                    const GatePart& p = parts[3 * i + j];
                    DV_CHECK(p.gate.index == i && p.gate.part == j);
                    DV_CHECK(p.name == "DvGate" + std::to_string(i) + "." + std::to_string(j));
                    DV_CHECK(p.material == gates()->part_materials[i][j]);
                    const u32 kind = (j == 2 ? 2u : 0u) + (i == 0 ? 1u : 0u);
                    DV_CHECK(dv_material_word(p.material, "kind") == kind);
                    DV_CHECK(dv_material_float(p.material, "state") == ((i32)i == want ? 1.0f : 0.0f));
                    const RendererSubmeshInstance* inst = renderer_submesh_instance_data(dv_renderer(), p.instance);
                    DV_CHECK(inst && (inst->flags & SUBMESH_INSTANCE_VISIBLE) && (inst->flags & SUBMESH_INSTANCE_CASTS_SHADOW));
                }
            }
            // Every part's copy is its own.
            for (u32 a = 0; a < parts.size(); ++a)
                for (u32 b = a + 1; b < parts.size(); ++b) DV_CHECK(parts[a].material != parts[b].material);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << n << " checkpoints\n" << r.output;
        EXPECT_EQ(r.count("dv_gates: " + std::to_string(n) + " gates"), 1u) << r.output;
        EXPECT_FALSE(r.has("dv_gates: a gate mesh split into")) << r.output;
        EXPECT_FALSE(dv_without_pod_art(r).has("failed to load")) << r.output;
    }
}

// Each post stands 0.3 below the terrain at its foot, q = w + 1.6 (start: w + 2.2) to either side
// of the checkpoint, and is stretched so that its 9.5 m mark meets the gate's top, 9.5 above the
// highest of road and feet: on a slope the lower post is the taller. The beam hangs 0.45 (start:
// 0.75) below the top. The start gate's posts are square and its beam 1.5 m high.
TEST(DvGates, PostsStandOnTheTerrainAndMeetTheBeam) {
    DvChild r = dv_run_child(2, [] {
        dv_small_world_built(1, [](EcsEntity) {});
        DV_CHECK(frames_until_gates(10) != ~0u);
        const std::vector<GatePart> parts = gate_parts();
        const DvTrack* track = dv_get<DvTrack>("DvTrack");
        const DvHeightfield* hf = dv_hf();
        const f32 w = track->half_width;
        f32 steepest = 0.0f;
        for (u32 i = 0; i < gates()->count; ++i) {
            const DvTrackCheckpoint* cp = &track->checkpoints[i];
            const GatePart& left = parts[3 * i];
            const GatePart& right = parts[3 * i + 1];
            const GatePart& beam = parts[3 * i + 2];
            const f32 q = (i == 0 ? 2.2f : 1.6f) + w;
            const f32 expect_left[2] = {cp->x - q * cp->side_x, cp->z - q * cp->side_z};
            DV_CHECK(fabsf(left.t.position.x - expect_left[0]) < 1e-3f && fabsf(left.t.position.z - expect_left[1]) < 1e-3f);
            const f32 dx = right.t.position.x - left.t.position.x, dz = right.t.position.z - left.t.position.z;
            DV_CHECK(fabsf(sqrtf(dx * dx + dz * dz) - 2.0f * q) < 1e-3f);
            f32 ground[2];
            for (u32 j = 0; j < 2; ++j) {
                const GatePart& post = parts[3 * i + j];
                ground[j] = terrain_height_at(&hf->terrain, post.t.position.x, post.t.position.z);
                DV_CHECK(fabsf(post.t.position.y - (ground[j] - 0.3f)) < 1e-3f);
            }
            const f32 top = fmaxf(fmaxf(cp->y, ground[0]), ground[1]) + 9.5f;
            for (u32 j = 0; j < 2; ++j) {
                const GatePart& post = parts[3 * i + j];
                DV_CHECK(fabsf(post.t.position.y + 9.5f * post.t.scale.y - top) < 2e-3f);
                DV_CHECK(post.t.scale.x == 1.0f && post.t.scale.z == 1.0f);
            }
            if (ground[0] + 0.01f < ground[1]) DV_CHECK(left.t.scale.y > right.t.scale.y);
            if (ground[1] + 0.01f < ground[0]) DV_CHECK(right.t.scale.y > left.t.scale.y);
            steepest = fmaxf(steepest, fabsf(ground[0] - ground[1]));
            DV_CHECK(fabsf(beam.t.position.y - (top - (i == 0 ? 0.75f : 0.45f))) < 1e-3f);
            DV_CHECK(beam.t.position.x == cp->x && beam.t.position.z == cp->z);
            // All three parts turn with the road: local +z along its tangent.
            for (u32 j = 0; j < 3; ++j) {
                const v3 z = quat_rotate(parts[3 * i + j].t.rotation, v3{0.0f, 0.0f, 1.0f});
                DV_CHECK(fabsf(z.x - cp->tangent_x) < 1e-4f && fabsf(z.z - cp->tangent_z) < 1e-4f && fabsf(z.y) < 1e-5f);
            }
            // Mesh boxes: posts from their foot up, beams centred, spanning the posts' distance.
            const aabb pb = part_bounds(left), bb = part_bounds(beam);
            DV_CHECK(fabsf(pb.min.y) < 1e-4f && fabsf(pb.max.y - (i == 0 ? 11.1f : 10.1f)) < 1e-4f);
            DV_CHECK(fabsf(pb.max.x - (i == 0 ? 0.45f : 0.42f)) < 1e-4f);
            DV_CHECK(fabsf((bb.max.y - bb.min.y) - (i == 0 ? 1.5f : 0.9f)) < 1e-4f);
            DV_CHECK(fabsf((bb.max.x - bb.min.x) - 2.0f * q) < 1e-3f && fabsf(bb.max.z - 0.06f) < 1e-5f);
            if (i == 0) DV_CHECK(fabsf(pb.max.z - 0.45f) < 1e-4f && fabsf(pb.min.x + 0.45f) < 1e-4f);
        }
        printf("steepest gate %.3f m\n", steepest);
        // The circuit's gates are not all on level ground: the slope case above was exercised.
        DV_CHECK(steepest > 0.05f);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Which gate is lit as the race records move: none before the race, the pod's next checkpoint
// while it races (gate 1 first, gate 0 after the last), none without a player pod in any state.
TEST(DvGates, ThePlayersNextGateIsLit) {
    DvChild r = dv_run_child(2, [] {
        dv_small_world_built(1, [](EcsEntity) {});
        DV_CHECK(frames_until_gates(10) != ~0u);
        const std::vector<GatePart> parts = gate_parts();
        const u32 n = gates()->count;
        DV_CHECK(n == 6);
        DvFlow* flow = dv_get<DvFlow>("DvFlow");
        DvPlayer* player = dv_get<DvPlayer>("DvPlayer");
        // The player's pod (spawned once the heightfield is ready) loses its tag before every step,
        // so the frame leaves the player record as the step sets it.
        auto untag_player_pod = [] {
            EcsWorld* w = dv_world();
            const EcsTerm terms[] = {ECS_TERM(DvPlayerTag, ECS_ACCESS_NONE, ECS_TERM_REQUIRED)};
            EcsQuery q;
            ecs_query_init(&q, w, terms, 1);
            std::vector<EcsEntity> tagged;
            EcsIter it;
            ecs_iter_init(&it, &q);
            while (ecs_iter_next(&it))
                for (u32 i = 0; i < it.count; ++i) tagged.push_back(it.entities[i]);
            for (EcsEntity e : tagged) ecs_remove(w, e, ECS_COMPONENT_REGISTER(w, DvPlayerTag));
        };
        auto lit_parts = [&](i32 gate) {
            for (const GatePart& p : parts) {
                const f32 want = (i32)p.gate.index == gate ? 1.0f : 0.0f;
                if (dv_material_float(p.material, "state") != want) return false;
            }
            return true;
        };
        struct Step {
            u32 flow_state;
            u32 valid;
            u32 next;
            i32 lit;
        } steps[] = {
            {DV_FLOW_PRE_RACE, 1, 1, -1},  {DV_FLOW_COUNTDOWN, 1, 1, 1}, {DV_FLOW_RACING, 1, 1, 1},
            {DV_FLOW_RACING, 1, 2, 2},     {DV_FLOW_RACING, 1, 5, 5},    {DV_FLOW_RACING, 1, 0, 0},
            {DV_FLOW_PAUSED, 1, 0, 0},     {DV_FLOW_RACING, 0, 3, -1},   {DV_FLOW_LOADING, 0, 3, -1},
            {DV_FLOW_COUNTDOWN, 0, 3, -1}, {DV_FLOW_PAUSED, 0, 3, -1},   {DV_FLOW_RESULTS, 0, 3, -1},
            {DV_FLOW_RESULTS, 1, 4, 4},    {DV_FLOW_PRE_RACE, 1, 4, -1}, {DV_FLOW_RACING, 1, 1, 1},
        };
        for (const Step& s : steps) {
            untag_player_pod();
            flow->state = s.flow_state;
            player->present = s.valid;
            player->progress.next_checkpoint = s.next;
            dv_frames(1, 1.0f / 60.0f);
            if (gates()->lit != s.lit || !lit_parts(s.lit)) {
                fprintf(stderr, "flow %u valid %u next %u: lit %d, want %d\n", s.flow_state, s.valid, s.next, gates()->lit, s.lit);
                DV_CHECK(false);
            }
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// A new world build: the gate entities are gone in the frame the build number changes, their
// meshes and material go back to the renderer, and the new gates appear once the new world is
// ready; they are the gates of the first build. The same on 1 and on 4 lanes.
TEST(DvGates, ANewWorldBuildReplacesTheGatesAndLanesAgree) {
    std::string digests[2];
    const u32 lanes[2] = {1, 4};
    for (u32 l = 0; l < 2; ++l) {
        const u32 n = lanes[l];
        DvChild r = dv_run_child(2, [n] {
            dv_small_world_built(n, [](EcsEntity) {});
            DV_CHECK(frames_until_gates(10) != ~0u);
            std::vector<GatePart> before = gate_parts();
            DV_CHECK(before.size() == 18);
            const u64 first = gates_digest(before);
            const DvGates old = *gates();
            DV_CHECK(old.build == dv_load()->build_count);

            dv_load()->rebuild = 1;
            u32 changed_at = ~0u;
            for (u32 f = 0; f < 10 && changed_at == ~0u; ++f) {
                const u32 build = dv_load()->build_count;
                DV_CHECK(gate_parts().size() == 18);
                dv_frames(1, 1.0f / 60.0f);
                if (dv_load()->build_count != build) changed_at = f;
            }
            DV_CHECK(changed_at != ~0u);
            DV_CHECK(gate_parts().empty());
            for (const GatePart& p : before) DV_CHECK(!ecs_entity_is_alive(dv_world(), p.entity));
            // One more frame runs the release: meshes, the base material and every copy are gone.
            dv_frames(1, 1.0f / 60.0f);
            RendererState* rs = dv_renderer();
            for (u64 m : {old.post_mesh, old.start_post_mesh, old.beam_mesh, old.start_beam_mesh})
                DV_CHECK(handle_array_get(&rs->models->submeshes, m) == nullptr);
            DV_CHECK(renderer_material_slot(rs, old.material) == nullptr);
            for (const GatePart& p : before) {
                DV_CHECK(renderer_material_slot(rs, p.material) == nullptr);
                DV_CHECK(renderer_submesh_instance_data(rs, p.instance) == nullptr);
            }
            DV_CHECK(dv_frames_until_stage(6, 60) != ~0u);
            DV_CHECK(frames_until_gates(10) != ~0u);
            DV_CHECK(gates()->build == dv_load()->build_count && gates()->build == old.build + 1);
            const u64 second = gates_digest(gate_parts());
            printf("gates %016llx again %d\n", (unsigned long long)first, first == second);
            return 0;
        });
        ASSERT_EQ(r.code, 0) << n << " lanes\n" << r.output;
        EXPECT_EQ(r.count("dv_gates: 6 gates"), 2u) << r.output;
        const size_t at = r.output.find("gates ");
        ASSERT_NE(at, std::string::npos) << r.output;
        digests[l] = r.output.substr(at, r.output.find('\n', at) - at);
        EXPECT_NE(digests[l].find("again 1"), std::string::npos) << n << " lanes: " << digests[l];
    }
    EXPECT_EQ(digests[0], digests[1]);
}

// A gate mesh past 65535 vertices is split by the upload: the ERROR names the count, the first
// submesh comes back and the others are released rather than left behind.
TEST(DvGates, AMeshThatSplitsKeepsOnlyItsFirstSubmesh) {
    DvChild r = dv_run_child(2, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
        DV_CHECK(dv_engine_start(1, {"--verbose-playback"}));
        dv_remove_camera();
        RendererState* rs = dv_renderer();
        Arena* arena = arena_create(KX_MB(64), 0);
        PgMesh mesh;
        pg_mesh_init(&mesh, arena, 70000, 3 * 70000);
        const v3 normal = {0.0f, 1.0f, 0.0f};
        for (u32 i = 0; i < 70000; ++i) {
            const v3 p = {(f32)(i % 3), 0.0f, (f32)(i / 3)};
            pg_mesh_add_vertex(&mesh, &p, &normal, v2{0.0f, 0.0f});
        }
        for (u32 i = 0; i + 2 < 70000; i += 3) pg_mesh_add_triangle(&mesh, i, i + 2, i + 1);
        const u32 live = rs->models->submeshes.count;
        const u64 first = dv_gates_upload_mesh(rs, &mesh);
        DV_CHECK(handle_array_get(&rs->models->submeshes, first) != nullptr);
        DV_CHECK(rs->models->submeshes.count == live + 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("dv_gates: a gate mesh split into 2 submeshes"), 1u) << r.output;
}

// A gate material that fails to load does not hold the gates back: one ERROR names its path, and
// the gates draw with copies of the renderer's default static material, also after a new build.
TEST(DvGates, AFailedMaterialFallsBackToTheDefaultOnce) {
    DvChild r = dv_run_child(2, [] {
        dv_small_world_built(1, [](EcsEntity) {
            AssetSystem* assets = dv_get<AssetSystem>("AssetSystem");
            AssetLoadDesc desc = {};
            desc.path = "dravella/materials/dv_no_such_gate_mat.kxt";
            desc.type_name = "MaterialBlobAsset";
            gates()->material_asset = asset_load(assets, desc);
        });
        DV_CHECK(frames_until_gates(30) != ~0u);
        RendererState* rs = dv_renderer();
        const RendererMaterial* standard = renderer_material_shader(rs, rs->materials->standard_static);
        auto drawn_with_default = [&] {
            const std::vector<GatePart> parts = gate_parts();
            if (parts.size() != 18) return false;
            for (const GatePart& p : parts) {
                const RendererMaterial* m = renderer_material_shader(rs, p.material);
                if (!m || m->pipeline_index != standard->pipeline_index) return false;
            }
            return true;
        };
        DV_CHECK(drawn_with_default());
        dv_load()->rebuild = 1;
        dv_frames(4, 1.0f / 60.0f);
        DV_CHECK(dv_frames_until_stage(6, 60) != ~0u);
        DV_CHECK(frames_until_gates(10) != ~0u);
        DV_CHECK(drawn_with_default());
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(dv_without_pod_art(r).count("ERROR"), 1u) << r.output;
    EXPECT_EQ(r.count("dv_gates: the gate material 'cooked/dravella/materials/dv_no_such_gate_mat.kxa' failed to load"), 1u)
        << r.output;
    EXPECT_EQ(r.count("dv_gates: 6 gates"), 2u) << r.output;
}
