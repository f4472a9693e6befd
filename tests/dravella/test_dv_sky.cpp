// Sky bodies: the two quads made once, on the first frame both materials are ready; shown by
// world (the body over worlds 0, 3 and 6, the aurora over world 1) once the track is built and
// the look allows; placed 4300 m from the look's camera position by the track's start heading,
// sized by their angular size, tinted and lit; and a material that fails to load.
#include <math.h>

#include "dravella/dv_look.h"
#include "dravella/dv_scenery.h"
#include "dravella/dv_sky.h"
#include "dv_gates_test_support.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/models/renderer_model.h"

namespace {

DvScenery* scenery(void) { return dv_get<DvScenery>("DvScenery"); }
DvLook* look(void) { return dv_get<DvLook>("DvLook"); }
DvCircuits* circuits(void) { return dv_get<DvCircuits>("DvCircuits"); }

const RendererSubmeshInstance* quad(u32 body) {
    const RendererSubmeshInstance* q = renderer_submesh_instance_data(dv_renderer(), scenery()->sky_instances[body]);
    DV_CHECK(q != nullptr);
    return q;
}
b32 shown(u32 body) { return (quad(body)->flags & SUBMESH_INSTANCE_VISIBLE) != 0; }

b32 assets_ready(void) {
    AssetSystem* assets = dv_get<AssetSystem>("AssetSystem");
    const DvScenery* s = scenery();
    return s->sky_assets[0] && s->sky_assets[1] && asset_is_ready(assets, s->sky_assets[0]) && asset_is_ready(assets, s->sky_assets[1]);
}

// Inside a child: the game on one lane, the world held, the camera removed.
void start_held(void) {
    DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
    DV_CHECK(dv_engine_start(1, {"--verbose-playback"}));
    dv_remove_camera();
    dv_load()->hold = 1;
    dv_keep_dressing_out();
}

// The body's direction from the camera position and its quad's size, from the body's table row.
v3 body_direction(u32 body, f32 heading) {
    const f32 a = heading + dv_sky_bodies[body].azimuth_offset * 0.017453292f;
    const f32 e = dv_sky_bodies[body].elevation * 0.017453292f;
    return v3{sinf(a) * cosf(e), sinf(e), -cosf(a) * cosf(e)};
}

f32 sky_linear(f32 c) { return material_srgb_to_linear(c); }

}  // namespace

// The quads appear on the first frame whose set-up finds both materials ready, hidden until the
// track is built; then each world shows its bodies, the same two quads throughout.
TEST(DvSky, QuadsAreMadeOnceAndShowByWorld) {
    DvChild r = dv_run_child(2, [] {
        start_held();
        look()->time_of_day = 0;
        u32 made_at = ~0u;
        for (u32 f = 0; f < 200; ++f) {
            // Asset states move only in the frame's flush, after the sky's set-up step.
            const b32 ready_before = assets_ready();
            const u32 made_before = scenery()->sky_ready;
            dv_frames(1, 1.0f / 60.0f);
            if (!made_before && scenery()->sky_ready) made_at = f;
            DV_CHECK(scenery()->sky_ready == (made_before || ready_before));
            if (scenery()->sky_ready && circuits()->selected && dv_load()->track_entity) break;
        }
        DV_CHECK(made_at != ~0u && circuits()->selected);
        const DvScenery kept = *scenery();
        DV_CHECK(dv_get<DvTrack>("DvTrack")->count == 0);
        DV_CHECK(!shown(0) && !shown(1));

        dv_shrink_terrain(dv_load()->track_entity, 480.0f, 8.0f);
        dv_load()->hold = 0;
        DV_CHECK(dv_frames_until_stage(6, 60) != ~0u);
        DV_CHECK(shown(0) && !shown(1));

        // World by world, without building them: only the selected world counts.
        const b32 body[7] = {1, 0, 0, 1, 0, 0, 1};
        const ColorF32 tints[7] = {{1, 0.93f, 0.86f, 1}, {}, {}, {1, 0.42f, 0.28f, 1}, {}, {}, {0.95f, 0.9f, 1, 1}};
        for (u32 world : {1u, 2u, 3u, 4u, 5u, 6u, 0u}) {
            circuits()->requested = circuits()->current = world;
            dv_frames(1, 1.0f / 60.0f);
            DV_CHECK(shown(0) == body[world] && shown(1) == (world == 1));
            if (body[world]) {
                const ColorF32& t = tints[world];
                const f32 want[4] = {sky_linear(t.r), sky_linear(t.g), sky_linear(t.b), t.a};
                for (u32 k = 0; k < 4; ++k) DV_CHECK(fabsf(dv_material_float(scenery()->sky_materials[0], "tint", k) - want[k]) < 1e-6f);
            }
        }
        // The look hides both while its first word is negative.
        look()->time_of_day = -1;
        dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(!shown(0) && !shown(1));
        for (u32 i = 0; i < DV_SKY_BODIES; ++i)
            DV_CHECK(scenery()->sky_instances[i] == kept.sky_instances[i] && scenery()->sky_materials[i] == kept.sky_materials[i]);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(dv_without_pod_art(r).has("failed to load")) << r.output;
}

// Placement: 4300 m from the camera position along the body's azimuth (from the track's start
// heading) and elevation, facing along that direction with its up in the vertical plane, 8600 ·
// tan(angular size) wide; the start heading reversed puts the body on the other side of the sky.
TEST(DvSky, BodiesArePlacedByTheStartHeading) {
    DvChild r = dv_run_child(2, [] {
        dv_small_world_built(1, [](EcsEntity) {});
        DV_CHECK(scenery()->sky_ready);
        look()->time_of_day = 0;
        DvTrack* track = dv_get<DvTrack>("DvTrack");
        struct Case {
            u32 body, world;
            f32 width, luminance;
        } cases[] = {{0, 0, 3650.48f, 66846.72f}, {1, 1, 8600.0f * tanf(55.0f * 0.017453292f), 86507.52f}};
        for (const Case& c : cases) {
            circuits()->requested = circuits()->current = c.world;
            v3 before = {};
            for (u32 reversed = 0; reversed < 2; ++reversed) {
                if (reversed) track->tangent_x[0] = -track->tangent_x[0], track->tangent_z[0] = -track->tangent_z[0];
                // The bodies are placed before the frame's flush, where the camera system moves
                // the look's camera position.
                look()->camera_position[0] = 10.0f, look()->camera_position[1] = 20.0f, look()->camera_position[2] = 30.0f;
                dv_frames(1, 1.0f / 60.0f);
                DV_CHECK(shown(c.body));
                const WorldTransform& t = quad(c.body)->transform;
                const v3 d = body_direction(c.body, atan2f(track->tangent_x[0], -track->tangent_z[0]));
                const v3 off = {t.position.x - 10.0f, t.position.y - 20.0f, t.position.z - 30.0f};
                DV_CHECK(fabsf(off.x - 4300.0f * d.x) < 0.01f && fabsf(off.y - 4300.0f * d.y) < 0.01f && fabsf(off.z - 4300.0f * d.z) < 0.01f);
                DV_CHECK(fabsf(t.scale.x - c.width) < 0.01f && t.scale.y == t.scale.x * dv_sky_bodies[c.body].aspect && t.scale.z == 1.0f);
                const v3 z = quat_rotate(t.rotation, v3{0, 0, 1}), y = quat_rotate(t.rotation, v3{0, 1, 0});
                DV_CHECK(fabsf(z.x - d.x) < 1e-5f && fabsf(z.y - d.y) < 1e-5f && fabsf(z.z - d.z) < 1e-5f);
                // Up: upward, square to d, in the plane of d and the world's up.
                DV_CHECK(y.y > 0.9f && fabsf(y.x * d.x + y.y * d.y + y.z * d.z) < 1e-5f && fabsf(y.x * d.z - y.z * d.x) < 1e-5f);
                DV_CHECK(fabsf(dv_material_float(scenery()->sky_materials[c.body], "luminance") - c.luminance) < 0.01f);
                if (reversed) {
                    // The other side of the sky: same height, the horizontal offset turned about.
                    DV_CHECK(fabsf(off.x + before.x) < 0.05f && fabsf(off.z + before.z) < 0.05f && fabsf(off.y - before.y) < 0.01f);
                    track->tangent_x[0] = -track->tangent_x[0], track->tangent_z[0] = -track->tangent_z[0];
                }
                before = off;
            }
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// A sky material that fails to load: one ERROR naming it, and its body draws with a copy of the
// renderer's default static material; the other body keeps its own.
TEST(DvSky, AFailedMaterialFallsBackToTheDefaultOnce) {
    DvChild r = dv_run_child(2, [] {
        start_held();
        AssetLoadDesc desc = {};
        desc.path = "dravella/materials/dv_no_such_aurora_mat.kxt";
        desc.type_name = "MaterialBlobAsset";
        scenery()->sky_assets[1] = asset_load(dv_get<AssetSystem>("AssetSystem"), desc);
        for (u32 f = 0; f < 200 && !scenery()->sky_ready; ++f) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(scenery()->sky_ready);
        dv_frames(10, 1.0f / 60.0f);
        RendererState* rs = dv_renderer();
        const RendererMaterial* standard = renderer_material_shader(rs, rs->materials->standard_static);
        DV_CHECK(renderer_material_shader(rs, scenery()->sky_materials[1])->pipeline_index == standard->pipeline_index);
        DV_CHECK(scenery()->sky_materials[1] != rs->materials->standard_static);
        // The body's own material has the sky shader's properties (not set yet: no track, hidden).
        DV_CHECK(dv_material_float(scenery()->sky_materials[0], "luminance") == 0.0f);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("sky: the material '"), 1u) << r.output;
    EXPECT_EQ(r.count("dv_no_such_aurora_mat.kxa' failed to load; the body draws with the default material"), 1u) << r.output;
}
