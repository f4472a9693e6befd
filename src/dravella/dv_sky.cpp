#include "dravella/dv_sky.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_look.h"
#include "dravella/dv_scenery.h"
#include "dravella/dv_track.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer.h"
#include "lib/log.h"
#include "lib/thread_context.h"

const DvSkyBody dv_sky_bodies[DV_SKY_BODIES] = {
    {"dravella/materials/dv_sky_body_mat.kxt", 0.45234376f, 23.0f, 6.0f, 24.0f, 1.7f},
    {"dravella/materials/dv_sky_aurora_mat.kxt", 0.5625f, 55.0f, 16.0f, 0.0f, 2.2f},
};

static const f32 kSkyDistance = 4300.0f;
static const f32 kSkyLuminanceScale = 39321.6f;
static const f32 kDegrees = 0.017453292f;

template <typename T>
static T* dv_sky_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

void dv_sky_init(EcsWorld* w, Allocator* allocator) {
    (void)allocator;
    const i32 id = ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook");
    DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, id);
    memset(look, 0, sizeof *look);
    look->time_of_day = -1;
    look->applied_quality = -2;
}

b32 dv_sky_body_shows(u32 body, u32 world) {
    if (body == 1) return world == 1;
    return world == 0 || world == 3 || world == 6;
}

static ColorF32 dv_sky_tint(u32 body, u32 world) {
    if (body == 1) return ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
    if (world == 3) return ColorF32{1.0f, 0.42f, 0.28f, 1.0f};
    if (world == 6) return ColorF32{0.95f, 0.9f, 1.0f, 1.0f};
    return ColorF32{1.0f, 0.93f, 0.86f, 1.0f};
}

// The rotation whose columns are the unit axes x, y and z.
static quat dv_sky_quat_from_axes(v3 x, v3 y, v3 z) {
    const f32 trace = x.x + y.y + z.z;
    quat q;
    if (trace > 0.0f) {
        const f32 s = 0.5f / sqrtf(trace + 1.0f);
        q = quat{(y.z - z.y) * s, (z.x - x.z) * s, (x.y - y.x) * s, 0.25f / s};
    } else if (x.x > y.y && x.x > z.z) {
        const f32 s = 2.0f * sqrtf(1.0f + x.x - y.y - z.z);
        q = quat{0.25f * s, (y.x + x.y) / s, (z.x + x.z) / s, (y.z - z.y) / s};
    } else if (y.y > z.z) {
        const f32 s = 2.0f * sqrtf(1.0f + y.y - x.x - z.z);
        q = quat{(y.x + x.y) / s, 0.25f * s, (z.y + y.z) / s, (z.x - x.z) / s};
    } else {
        const f32 s = 2.0f * sqrtf(1.0f + z.z - x.x - y.y);
        q = quat{(z.x + x.z) / s, (z.y + y.z) / s, 0.25f * s, (x.y - y.x) / s};
    }
    return quat_normalize_or_identity(q);
}

// Settles the two materials and makes the quads; false while an asset is still on its way. An
// asset nobody requested yet is requested here.
static b32 dv_sky_create(DvScenery* sc, RendererState* r, AssetSystem* assets) {
    u32 states[DV_SKY_BODIES];
    b32 settled = 1;
    for (u32 i = 0; i < DV_SKY_BODIES; ++i) {
        if (!sc->sky_assets[i]) {
            AssetLoadDesc desc = {};
            desc.path = dv_sky_bodies[i].material;
            desc.type_name = "MaterialBlobAsset";
            sc->sky_assets[i] = asset_load(assets, desc);
        }
        states[i] = asset_get_state(assets, sc->sky_assets[i]);
        if (states[i] != ASSET_STATE_READY && states[i] != ASSET_STATE_FAILED && states[i] != 0) settled = 0;
    }
    if (!settled) return 0;

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    PgMesh mesh;
    pg_mesh_init(&mesh, scratch, 4, 6);
    const v3 normal = {0.0f, 0.0f, 1.0f};
    const v3 corners[4] = {{-0.5f, -0.5f, 0.0f}, {0.5f, -0.5f, 0.0f}, {0.5f, 0.5f, 0.0f}, {-0.5f, 0.5f, 0.0f}};
    const v2 uvs[4] = {{0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}};
    for (u32 k = 0; k < 4; ++k) pg_mesh_add_vertex(&mesh, &corners[k], &normal, uvs[k]);
    pg_mesh_add_triangle(&mesh, 0, 1, 2);
    pg_mesh_add_triangle(&mesh, 0, 2, 3);
    const PgMeshUpload up = pg_mesh_upload_whole(r, &mesh, 1.0f);
    const u64 submesh = up.submesh_count ? up.submeshes[0] : 0;
    temp_end(&scope);

    for (u32 i = 0; i < DV_SKY_BODIES; ++i) {
        u64 material = 0;
        if (states[i] == ASSET_STATE_READY) {
            MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, sc->sky_assets[i]);
            if (blob) material = renderer_create_material_from_asset(r, assets, blob);
        }
        if (!material) {
            const char* path = sc->sky_assets[i] ? asset_get_path(assets, sc->sky_assets[i]) : nullptr;
            LOG_ERROR("dravella", "sky: the material '%' failed to load; the body draws with the default material",
                      fa_cstr(path ? path : dv_sky_bodies[i].material));
            material = renderer_clone_material(r, r->materials->standard_static);
        }
        sc->sky_materials[i] = material;
        SubmeshInstanceDesc desc = {};
        desc.submesh = submesh;
        desc.material = material;
        desc.transform.rotation = quat_identity();
        desc.transform.scale = v3{1.0f, 1.0f, 1.0f};
        sc->sky_instances[i] = renderer_create_submesh_instance(r, &desc);
    }
    sc->sky_ready = 1;
    return 1;
}

// Places body i about the look's reference point, by the start heading of the track.
static void dv_sky_place(RendererState* r, const DvScenery* sc, u32 i, const DvTrack* track, const DvLook* look, u32 world) {
    const DvSkyBody* b = &dv_sky_bodies[i];
    const f32 heading = atan2f(track->tangent_x[0], -track->tangent_z[0]);
    const f32 a = heading + b->azimuth_offset * kDegrees;
    const f32 e = b->elevation * kDegrees;
    const f32 ca = cosf(a), sa = sinf(a), ce = cosf(e), se = sinf(e);
    const v3 d = {sa * ce, se, -ca * ce};
    // Up in the vertical plane through d: world up less its part along d, normalised.
    const v3 y = {-se * sa, ce, se * ca};
    const v3 x = {y.y * d.z - y.z * d.y, y.z * d.x - y.x * d.z, y.x * d.y - y.y * d.x};
    WorldTransform t;
    t.position = v3{look->reference[0] + kSkyDistance * d.x, look->reference[1] + kSkyDistance * d.y,
                    look->reference[2] + kSkyDistance * d.z};
    t.rotation = dv_sky_quat_from_axes(x, y, d);
    const f32 width = 8600.0f * tanf(b->angular_size * kDegrees);
    t.scale = v3{width, width * b->aspect, 1.0f};
    renderer_set_submesh_instance_transform(r, sc->sky_instances[i], &t);
    const ColorF32 tint = dv_sky_tint(i, world);
    material_set_color4(r, sc->sky_materials[i], "tint", &tint);
    material_set_float(r, sc->sky_materials[i], "luminance", b->luminance * kSkyLuminanceScale);
}

void dv_sky_bodies_update(EcsWorld* w) {
    DvScenery* sc = dv_sky_res<DvScenery>(w, "DvScenery");
    RendererState* r = dv_sky_res<RendererState>(w, "RendererState");
    AssetSystem* assets = dv_sky_res<AssetSystem>(w, "AssetSystem");
    if (!sc || !r || !assets) return;
    if (!sc->sky_ready && !dv_sky_create(sc, r, assets)) return;
    const DvLook* look = dv_sky_res<DvLook>(w, "DvLook");
    const DvTrack* track = dv_sky_res<DvTrack>(w, "DvTrack");
    const DvCircuits* circuits = dv_sky_res<DvCircuits>(w, "DvCircuits");
    const u32 world = circuits ? circuits->current : 0;
    const b32 shown = look && look->time_of_day >= 0 && track && track->count;
    for (u32 i = 0; i < DV_SKY_BODIES; ++i) {
        const b32 visible = shown && dv_sky_body_shows(i, world);
        renderer_set_submesh_instance_visible(r, sc->sky_instances[i], visible);
        if (visible) dv_sky_place(r, sc, i, track, look, world);
    }
}
