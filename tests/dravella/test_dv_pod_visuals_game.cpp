// The pod visuals in the running game (a child per engine start) on a small world 0, where none of
// the art files exist: the grid still assembles with its stand-ins, logs each missing file once
// and says it is ready once; the parts follow their pods alike on one and four lanes.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dravella/dv_car_visuals.h"
#include "dravella/dv_flow.h"
#include "dv_gates_test_support.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/materials/renderer_materials.h"

namespace {

// The value a material keeps for property `name` (colours as given, before the linear words).
const MaterialProperty* material_value(u64 h, const char* name) {
    const RendererMaterial* m = renderer_material_data(dv_renderer(), h);
    DV_CHECK(m != nullptr);
    for (u32 i = 0; i < m->mat.properties.count; ++i)
        if (m->mat.properties.items[i].name_hash == fnv1a32_cstr(name)) return &m->mat.properties.items[i];
    fprintf(stderr, "no material property '%s'\n", name);
    DV_CHECK(false);
    return nullptr;
}

struct PodEntities {
    std::map<std::string, u32> names;  // entity name -> count
    std::vector<DvPodPart> parts;
    std::vector<WorldTransform> part_transforms;
    u32 panels = 0, segments = 0;
    u32 arcs[5] = {};
};

// Every part, panel and segment entity grouped by its pod.
std::map<EcsEntity, PodEntities> pod_entities(void) {
    EcsWorld* w = dv_world();
    std::map<EcsEntity, PodEntities> out;
    auto name_of = [&](EcsEntity e) {
        const EntityName* n = (const EntityName*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, EntityName));
        return n ? std::string(n->name.value, n->name.len) : std::string();
    };
    {
        const EcsTerm terms[] = {ECS_TERM(DvPodPart, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                 ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 2);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const DvPodPart* parts = (const DvPodPart*)ecs_iter_column(&it, 0);
            const WorldTransform* t = (const WorldTransform*)ecs_iter_column(&it, 1);
            for (u32 i = 0; i < it.count; ++i) {
                PodEntities* p = &out[parts[i].pod];
                p->parts.push_back(parts[i]);
                p->part_transforms.push_back(t[i]);
                p->names[name_of(it.entities[i])] += 1;
            }
        }
    }
    {
        const EcsTerm terms[] = {ECS_TERM(DvBreakablePanel, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 1);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const DvBreakablePanel* panels = (const DvBreakablePanel*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count; ++i) {
                out[panels[i].pod].panels += 1;
                out[panels[i].pod].names[name_of(it.entities[i])] += 1;
            }
        }
    }
    {
        const EcsTerm terms[] = {ECS_TERM(DvArcSegment, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 1);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const DvArcSegment* segs = (const DvArcSegment*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count; ++i) {
                PodEntities* p = &out[segs[i].pod];
                p->segments += 1;
                if (segs[i].arc < 5) p->arcs[segs[i].arc] += 1;
                p->names[name_of(it.entities[i])] += 1;
            }
        }
    }
    return out;
}

// Inside a child: the small world built on `lanes` lanes with the countdown held as in a lobby (the
// race would otherwise start on whatever frame the missing sound banks settle, which the file
// readers decide), the grid assembled, six seconds run; checks the assembly and prints one line per
// pod part transform.
int dv_grid_without_art(u32 lanes) {
    dv_small_world_built(lanes, [](EcsEntity) {});
    dv_get<DvFlow>("DvFlow")->lobby_hold = 1;
    const DvPodAssets* a = dv_get<DvPodAssets>("DvPodAssets");
    // The pods are placed on the grid when the flow leaves loading, which waits for the sound banks
    // to settle (here: fail) on a frame the file readers decide; the snapshot is taken a second after
    // both that and the assembly.
    const DvFlow* flow = dv_get<DvFlow>("DvFlow");
    u32 waited = 0;
    while ((a->assembled != DV_POD_ASSETS_ASSEMBLED || flow->state == DV_FLOW_LOADING) && waited++ < 600)
        dv_frames(1, 1.0f / 60.0f);
    DV_CHECK(a->assembled == DV_POD_ASSETS_ASSEMBLED && flow->state == DV_FLOW_PRE_RACE);
    dv_frames(60, 1.0f / 60.0f);

    const std::map<EcsEntity, PodEntities> pods = pod_entities();
    DV_CHECK(pods.size() == 8);
    EcsWorld* w = dv_world();
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    for (const auto& kv : pods) {
        const DvPod* pod = (const DvPod*)ecs_get(w, kv.first, pod_id);
        DV_CHECK(pod != nullptr);
        const PodEntities& p = kv.second;
        DV_CHECK(p.parts.size() == 5);  // no pilot figure: its model failed
        DV_CHECK(p.panels == 6 && p.segments == 120);
        DV_CHECK(p.arcs[0] == 32 && p.arcs[1] == 32 && p.arcs[2] == 32 && p.arcs[3] == 12 && p.arcs[4] == 12);
        DV_CHECK(p.names.at("LeftEngine") == 1 && p.names.at("RightEngine") == 1 && p.names.at("Cockpit") == 1);
        DV_CHECK(p.names.at("TowCable") == 2 && p.names.at("BreakablePanel") == 6 && p.names.at("MagneticArc") == 120);
        DV_CHECK(p.names.count("Pilot") == 0 && p.names.count("RivalPilot") == 0);
        for (size_t i = 0; i < p.parts.size(); ++i) {
            const DvPodPart& part = p.parts[i];
            if (part.kind == DV_PART_LEFT_ENGINE || part.kind == DV_PART_RIGHT_ENGINE) {
                // Every engine model failed: the default engine's look on the stand-in.
                DV_CHECK(part.local_scale[0] == 2.0f && part.local_scale[2] == 2.0f);
                DV_CHECK(fabsf(part.local_rotation[1] - sinf(-0.25f * 3.14159265f)) < 1e-6f);
            }
            if (part.kind == DV_PART_COCKPIT) {
                const f32 scale = 2.0f + 0.12f * (f32)(pod->rival % 3);
                DV_CHECK(fabsf(part.local_scale[0] - scale) < 1e-6f && part.local_position[1] == -0.35f);
            }
            const WorldTransform& t = p.part_transforms[i];
            printf("part %u %u at %.5f %.5f %.5f rot %.5f %.5f %.5f %.5f scale %.5f %.5f\n", pod->rival, part.kind,
                   t.position.x, t.position.y, t.position.z, t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w,
                   t.scale.x, t.scale.y);
        }
    }
    DV_CHECK(a->player_engine_parts[0] != 0 && a->player_engine_parts[1] != 0);
    DV_CHECK(a->player_pilot == 0);

    // The materials, made from copies of the default material, carry the pod materials' values.
    DV_CHECK(a->part_material != 0 && a->engine_material != 0);
    DV_CHECK(material_value(a->part_material, "emission_intensity")->value.f == 180000.0f);
    const ColorF32 glow = material_value(a->part_material, "emission_color")->value.c4;
    DV_CHECK(glow.r == 1.0f && glow.g == 0.05f && glow.b == 0.04f && glow.a == 1.0f);
    DV_CHECK(material_value(a->engine_material, "metallic")->value.f == 0.45f);
    DV_CHECK(material_value(a->engine_material, "smoothness")->value.f == 0.38f);
    // The arcs draw with copies: a white-hot core and red helices and sparks.
    std::map<u64, u32> arc_materials;
    const EcsTerm seg_terms[] = {ECS_TERM(DvArcSegment, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                 ECS_TERM(EcsSubMeshInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, seg_terms, 2);
    EcsIter it;
    ecs_iter_init(&it, &q);
    u32 white = 0, red = 0;
    while (ecs_iter_next(&it)) {
        const DvArcSegment* segs = (const DvArcSegment*)ecs_iter_column(&it, 0);
        const EcsSubMeshInstance* inst = (const EcsSubMeshInstance*)ecs_iter_column(&it, 1);
        for (u32 i = 0; i < it.count; ++i) {
            const u64 m = dv_renderer()->materials->instance_material[(u32)inst[i].instance];
            DV_CHECK(m != 0 && m != a->part_material);
            const f32 intensity = material_value(m, "emission_intensity")->value.f;
            DV_CHECK(intensity == (segs[i].arc == 0 ? 650000.0f : 450000.0f));
            white += segs[i].arc == 0;
            red += segs[i].arc != 0;
        }
    }
    DV_CHECK(white == 8 * 32 && red == 8 * 88);
    fflush(stdout);
    return 0;
}

std::string part_lines(const std::string& output) {
    std::vector<std::string> lines;
    for (size_t at = output.find("part "); at != std::string::npos; at = output.find("part ", at + 1)) {
        if (at > 0 && output[at - 1] != '\n') continue;
        lines.push_back(output.substr(at, output.find('\n', at) - at));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(DvPodVisualsGame, WithNoArtTheGridAssemblesWithStandInsAlikeOnOneAndFourLanes) {
    DvChild one = dv_run_child(1, [] { return dv_grid_without_art(1); });
    ASSERT_EQ(one.code, 0) << one.output;
    EXPECT_EQ(one.count("Velkarin grid ready: player + 7 rivals, mixed engine configurations and rigged pilots"), 1u)
        << one.output;
    // One ERROR per missing file: the seven the grid needs (the part material ships) and the
    // eighteen variants.
    EXPECT_EQ(one.count("dv_pod_assets: '"), 7u) << one.output;
    EXPECT_EQ(one.count("dv_grid_spawn: '"), 18u) << one.output;
    EXPECT_EQ(one.count("velkarin/engine_halo/model.glb' failed to load"), 1u) << one.output;
    EXPECT_EQ(one.count("velkarin/tripo_pod_racer/model.glb' failed to load"), 1u) << one.output;

    DvChild four = dv_run_child(4, [] { return dv_grid_without_art(4); });
    ASSERT_EQ(four.code, 0) << four.output;
    const std::string a = part_lines(one.output), b = part_lines(four.output);
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 40) << one.output;
    // The pods settle on the grid from the frame the flow leaves loading, which the file readers
    // decide, so the two runs see them at different moments of settling: every part must be the
    // same part with the same scale, placed within two metres of the other run's.
    std::vector<std::string> la, lb;
    for (size_t i = 0, j; (j = a.find('\n', i)) != std::string::npos; i = j + 1) la.push_back(a.substr(i, j - i));
    for (size_t i = 0, j; (j = b.find('\n', i)) != std::string::npos; i = j + 1) lb.push_back(b.substr(i, j - i));
    ASSERT_EQ(la.size(), lb.size());
    for (size_t i = 0; i < la.size(); ++i) {
        u32 pa[2], pb[2];
        f32 va[9], vb[9];
        ASSERT_EQ(sscanf(la[i].c_str(), "part %u %u at %f %f %f rot %f %f %f %f scale %f %f", &pa[0], &pa[1], &va[0], &va[1],
                         &va[2], &va[3], &va[4], &va[5], &va[6], &va[7], &va[8]),
                  11)
            << la[i];
        ASSERT_EQ(sscanf(lb[i].c_str(), "part %u %u at %f %f %f rot %f %f %f %f scale %f %f", &pb[0], &pb[1], &vb[0], &vb[1],
                         &vb[2], &vb[3], &vb[4], &vb[5], &vb[6], &vb[7], &vb[8]),
                  11)
            << lb[i];
        EXPECT_TRUE(pa[0] == pb[0] && pa[1] == pb[1]) << la[i] << " / " << lb[i];
        for (u32 k = 0; k < 3; ++k) EXPECT_NEAR(va[k], vb[k], 2.0f) << la[i] << " / " << lb[i];
        EXPECT_GT(fabsf(va[3] * vb[3] + va[4] * vb[4] + va[5] * vb[5] + va[6] * vb[6]), 0.95f) << la[i] << " / " << lb[i];
        EXPECT_NEAR(va[7], vb[7], 0.2f) << la[i] << " / " << lb[i];
        EXPECT_EQ(va[8] > 2.5f, vb[8] > 2.5f) << la[i] << " / " << lb[i];
    }
}
