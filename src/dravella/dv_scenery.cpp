/*
 * Places landmark scenery (trees, buttes, spires, villages, arches, towers and the like) as
 * renderer entities around the current world's track, and ties their visibility to camera
 * distance. dv_scenery_init zeroes the DvScenery resource and requests every landmark model plus
 * two sky materials. dv_scenery_update waits for a new world build with the track, heightfield and
 * needed models settled, then deletes the previous landmarks and runs that world's placement
 * passes. Each pass walks evenly spaced track stations, draws sizes and offsets from one seeded
 * generator, rejects spots too close to the road, and hands the rest to dv_scenery_add_on, which
 * grounds the model and spawns it with its detail levels, a view distance and an optional static
 * collider. DvScenery is the shared state: model handles, the failed-model bitmask, the entity
 * list and the build number the landmarks belong to.
 */
#include "dravella/dv_scenery.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_look.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "dravella/dv_world_spots.h"
#include "dravella/dv_world_terrain.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics/physics_shapes.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/random.h"
#include "lib/transform.h"

// Used for the half turns and quarter turns added to headings below.
static const f32 kDvSceneryPi = 3.14159265f;

// ---------------------------------------------------------------------------------------------
// Models and kinds

static const char* const kFixedModelPaths[DV_SCENERY_FIXED_MODELS] = {
    "velkarin/scenery/canopy/model.glb",           "velkarin/scenery/pine/model.glb",
    "velkarin/scenery/outpost/model.glb",          "velkarin/scenery/canyon_arch/model.glb",
    "velkarin/scenery/canyon_spire/model.glb",     "velkarin/scenery/cliff_outpost/model.glb",
    "velkarin/scenery/canyon_arch_near/model.glb", "velkarin/scenery/canyon_spire_near/model.glb",
    "velkarin/scenery/canyon_arch_far/model.glb",  "velkarin/scenery/canyon_spire_far/model.glb",
};

// A landmark kind with a near and a far model. In the model numbering after the fixed models, row
// r owns one even number (near) and the next odd number (far).
struct DvSceneryRow {
    const char* near_path;
    const char* far_path;
    DvSceneryKind kind;
};

// Kinds 6 to 32. The towers, spires, root trees, refinery stacks, mangrove roots and moss arches
// keep their models in folders named without the source tool's prefix.
#define DV_ROW(folder, name, h, b, r) \
    {"velkarin/scenery/" folder "/model.glb", "velkarin/scenery/" folder "_far/model.glb", {name, h, b, r}}
// Row r is kind r + 6, so "butte" is kind 11, "volcano" is kind 19 and "scrap_barricade" is kind
// 32.
static const DvSceneryRow kRows[DV_SCENERY_ROWS] = {
    DV_ROW("charred", "CharredTree", 1.911f, -0.961f, 0.05f),
    DV_ROW("mangrove", "MangroveTree", 1.145f, -0.584f, 0.08f),
    DV_ROW("broadleaf", "BroadleafTree", 1.903f, -0.951f, 0.04f),
    DV_ROW("snow_pine", "SnowPine", 1.804f, -0.95f, 0.05f),
    DV_ROW("jungle_giant", "JungleGiant", 1.892f, -0.952f, 0.07f),
    DV_ROW("butte", "SandstoneButte", 1.171f, -0.586f, 0.55f),
    DV_ROW("drak_spire", "LavaSpire", 1.0f, -0.5f, 0.2f),
    DV_ROW("float_isle", "FloatingIsle", 1.898f, -0.949f, 0.3f),
    DV_ROW("settlement", "Settlement", 1.902f, -0.952f, 0.4f),
    DV_ROW("treehouse", "TreehouseLodge", 1.901f, -0.952f, 0.3f),
    DV_ROW("monolith", "AlienMonolith", 1.903f, -0.952f, 0.3f),
    DV_ROW("ice_cliff", "GlacialCliff", 1.15f, -0.576f, 0.6f),
    DV_ROW("megatower", "MegacityTower", 0.989f, -0.5f, 0.2f),
    DV_ROW("volcano", "Volcano", 0.359f, -0.179f, 0.6f),
    DV_ROW("lava_fall", "LavaFall", 1.866f, -0.93f, 0.3f),
    DV_ROW("ice_bridge", "IceBridge", 1.044f, -0.523f, 0.3f),
    DV_ROW("drak_banner", "DrakBanner", 1.0f, -0.5f, 0.03f),
    DV_ROW("drak_barrier", "DrakBarrier", 0.294f, -0.147f, 0.1f),
    DV_ROW("drak_watchtower", "DrakWatchtower", 1.0f, -0.5f, 0.2f),
    DV_ROW("drak_truss", "DrakTruss", 0.333f, -0.166f, 0.2f),
    DV_ROW("drak_lava_cliff", "DrakLavaCliff", 0.836f, -0.418f, 0.35f),
    DV_ROW("ice_spire", "IcicleSpire", 1.002f, -0.502f, 0.3f),
    DV_ROW("root_tree", "RootGiant", 0.989f, -0.493f, 0.14f),
    DV_ROW("refinery", "RefineryStack", 0.998f, -0.5f, 0.33f),
    DV_ROW("mangrove_roots", "MangroveRoots", 0.803f, -0.389f, 0.2f),
    DV_ROW("moss_arch", "MossArch", 0.555f, -0.28f, 0.3f),
    DV_ROW("scrap_barricade", "ScrapBarricade", 1.032f, -0.515f, 0.5f),
};
#undef DV_ROW

// Kinds 0 to 5, drawn from the fixed model paths. For kinds below 6, dv_scenery_add_on and
// dv_scenery_collider use their own fixed foot sizes, boxes and capsule radii and never read
// k->foot_radius.
static const DvSceneryKind kFixedKinds[6] = {
    {"CanopyTree", 1.795f, -0.89f, 0.0f},    {"AlpinePine", 1.798f, -0.952f, 0.0f},
    {"VorthaneOutpost", 1.542f, -0.827f, 0.0f}, {"CanyonWindow", 1.549f, -0.768f, 0.0f},
    {"CanyonSpire", 1.313f, -0.657f, 0.0f},  {"CliffOutpost", 1.354f, -0.686f, 0.0f},
};

// Requested at init into s->sky_assets; nothing else in this file reads them.
static const char* const kSkyMaterialPaths[2] = {"dravella/materials/dv_sky_body_mat.kxt",
                                                 "dravella/materials/dv_sky_aurora_mat.kxt"};

// Returns null past the last kind, and dv_scenery_add_on then skips the request.
const DvSceneryKind* dv_scenery_kind(u32 kind) {
    if (kind < 6) return &kFixedKinds[kind];
    if (kind < DV_SCENERY_KINDS) return &kRows[kind - 6].kind;
    return nullptr;
}

// Numbers 0 to DV_SCENERY_FIXED_MODELS - 1 are the fixed paths; after them each row takes two
// numbers, near then far. Example: DV_SCENERY_FIXED_MODELS + 5 gives i = 5, which is odd and
// belongs to row 2, so the result is "broadleaf_far". Past the last row it returns null.
const char* dv_scenery_model_path(u32 i) {
    if (i < DV_SCENERY_FIXED_MODELS) return kFixedModelPaths[i];
    i -= DV_SCENERY_FIXED_MODELS;
    if (i >= 2 * DV_SCENERY_ROWS) return nullptr;
    return (i & 1u) ? kRows[i / 2].far_path : kRows[i / 2].near_path;
}

// Model i as dv_scenery_model_path numbers it.
static u64* dv_scenery_model_slot(DvScenery* s, u32 i) {
    // Uses the same numbering as dv_scenery_model_path but has no range check, so callers must
    // keep i below DV_SCENERY_MODELS.
    if (i < DV_SCENERY_FIXED_MODELS) return &s->models[i];
    i -= DV_SCENERY_FIXED_MODELS;
    return (i & 1u) ? &s->far_models[i / 2] : &s->near_models[i / 2];
}

// The models of a kind, as model numbers: near, then the extra levels of detail; returns the count.
static u32 dv_scenery_kind_models(u32 kind, u32 out[3]) {
    // Maps a fixed kind to its near model. Kind 3 (CanyonWindow) uses model 6 (canyon_arch_near)
    // and kind 4 uses model 7; every other fixed kind uses the model with its own number.
    static const u32 kFixed[6] = {0, 1, 2, 6, 7, 5};
    if (kind < 6) {
        out[0] = kFixed[kind];
        if (kind != 3 && kind != 4) return 1;
        // Example: kind 3 gives {6, 3, 8}, which are the near, plain and far arch models.
        out[1] = kind == 3 ? 3 : 4;  // middle
        out[2] = kind == 3 ? 8 : 9;  // far
        return 3;
    }
    // A row kind takes its near and far model; for example, kind 8 gives DV_SCENERY_FIXED_MODELS +
    // 4 and + 5.
    out[0] = DV_SCENERY_FIXED_MODELS + 2 * (kind - 6);
    out[1] = out[0] + 1;
    return 2;
}

// ---------------------------------------------------------------------------------------------
// Init

void dv_scenery_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvScenery), alignof(DvScenery), "DvScenery");
    DvScenery* s = (DvScenery*)ecs_resource_get_or_alloc(w, id);
    // Zeroing leaves every handle at 0, the failed mask empty, no entities and build 0.
    memset(s, 0, sizeof *s);
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    // Without an asset system no model is requested, and dv_scenery_models_settled then marks
    // every needed model failed.
    if (!assets) return;
    // Each model is requested through the same numbering that dv_scenery_model_slot uses, so
    // handle i always matches path i.
    for (u32 i = 0; i < DV_SCENERY_MODELS; ++i) {
        AssetLoadDesc desc = {};
        desc.path = dv_scenery_model_path(i);
        desc.type_name = "ModelBlobAsset";
        *dv_scenery_model_slot(s, i) = asset_load(assets, desc);
    }
    for (u32 i = 0; i < 2; ++i) {
        AssetLoadDesc desc = {};
        desc.path = kSkyMaterialPaths[i];
        desc.type_name = "MaterialBlobAsset";
        s->sky_assets[i] = asset_load(assets, desc);
    }
}

// ---------------------------------------------------------------------------------------------
// One landmark

struct DvSceneryIds {
    u32 world;
    u64 prop, body, static_body;
};

// The component ids are cached in one static shared by all ECS worlds. They are registered again
// whenever a different world id arrives or the prop id is still 0, so alternating between worlds
// re-registers on each switch.
static const DvSceneryIds* dv_scenery_ids(EcsWorld* w) {
    static DvSceneryIds ids;
    if (ids.world != w->id || !ids.prop) {
        ids.world = w->id;
        ids.prop = ECS_COMPONENT_REGISTER(w, DvSceneryProp);
        ids.body = ECS_COMPONENT_REGISTER(w, ColliderBody);
        ids.static_body = ECS_COMPONENT_REGISTER(w, StaticBody);
    }
    return &ids;
}

// Kinds 13 (FloatingIsle), 19 (Volcano), 21 (IceBridge), 25 (DrakTruss) and 31 (MossArch) keep the
// height they are given. They skip the terrain containment test and the lowering onto the lowest
// ground, so they are placed even without a ready heightfield.
static b32 dv_scenery_fits_ground(u32 kind) { return !(kind == 13 || kind == 19 || kind == 21 || kind == 25 || kind == 31); }

// Camera distance beyond which dv_scenery_visibility hides the kind: 1100 m for kinds 0 and 1,
// 1500 m for kind 2 and trees 6 to 10, 9000 m for the volcano (19), and 3500 m for every other
// kind.
static f32 dv_scenery_view_distance(u32 kind) {
    if (kind <= 1) return 1100.0f;
    if (kind == 2 || (kind >= 6 && kind <= 10)) return 1500.0f;
    if (kind == 19) return 9000.0f;
    return 3500.0f;
}

// The kind's collider in model units; false for none.
static b32 dv_scenery_collider(u32 kind, const DvSceneryKind* k, Collider* out) {
    // Zeroing first means no stale shape data is left when the function returns 0.
    memset(out, 0, sizeof *out);
    struct Box {
        u32 kind;
        v3 centre, half;
    };
    // Boxes in model units, given as centre then half size, for kinds 2 to 5, 23, 26 and 32; the
    // first match wins.
    static const Box kBoxes[] = {
        {2, {0, -0.2f, 0}, {0.7f, 0.6f, 0.72f}},    {3, {0, -0.18f, 0}, {0.83f, 0.4f, 0.64f}},
        {4, {0, -0.18f, 0}, {0.83f, 0.4f, 0.64f}},  {5, {0, -0.1f, 0}, {0.7f, 0.42f, 0.7f}},
        {23, {0, 0, 0}, {0.5f, 0.147f, 0.1f}},      {26, {0, 0, 0}, {0.36f, 0.4f, 0.42f}},
        {32, {0, 0, 0}, {0.95f, 0.5f, 0.53f}},
    };
    for (const Box& b : kBoxes) {
        if (b.kind != kind) continue;
        out->type = ColliderType_Box;
        out->box.center = b.centre;
        out->box.half_size = b.half;
        return 1;
    }
    // Of the kinds that skip ground fitting, all but 13 get no collider; kind 13 falls through to
    // a capsule.
    if (kind == 19 || kind == 21 || kind == 25 || kind == 31) return 0;
    out->type = ColliderType_Capsule;
    // Capsules stand upright from just above the model's base. Kinds 0 and 1 reach half the height
    // with fixed radii of 0.11 and 0.055; every other kind reaches 0.45 of the height with its own
    // foot radius. Example: a height of 2 and a base of -1 give a capsule from y -0.95 to -0.1.
    if (kind <= 1) {
        out->capsule.point_a = v3{0, k->base + 0.12f, 0};
        out->capsule.point_b = v3{0, 0.5f * k->height + k->base, 0};
        out->capsule.radius = kind == 1 ? 0.055f : 0.11f;
    } else {
        out->capsule.point_a = v3{0, k->base + 0.05f, 0};
        out->capsule.point_b = v3{0, 0.45f * k->height + k->base, 0};
        out->capsule.radius = k->foot_radius;
    }
    return 1;
}

// Wraps a model handle in the blob reference the renderer takes, typed by the size of
// ModelBlobAsset and a hash of its type name.
static BlobAssetRef dv_scenery_model_ref(u64 handle) {
    BlobAssetRef ref = {};
    ref.type_size = (u32)sizeof(ModelBlobAsset);
    ref.typehash = fnv1a32_cstr("ModelBlobAsset");
    ref.handle = handle;
    return ref;
}

// Spawns one landmark at pos, which holds ground height on entry and the final position on return;
// size / k->height gives its uniform scale. It returns without spawning for an unknown kind, a
// full list, a failed or missing model, an unready heightfield for a ground-fitting kind, or a
// foot outside the terrain.
static void dv_scenery_add_on(EcsWorld* w, DvScenery* s, const DvHeightfield* hf, u32 kind, v3* pos, f32 size, f32 yaw) {
    const DvSceneryKind* k = dv_scenery_kind(kind);
    // Once DV_SCENERY_MAX_ENTITIES landmarks exist, later requests are dropped, so earlier passes
    // keep their landmarks.
    if (!k || s->count >= DV_SCENERY_MAX_ENTITIES) return;
    u32 models[3];
    const u32 model_count = dv_scenery_kind_models(kind, models);
    for (u32 i = 0; i < model_count; ++i) {
        // A kind whose model failed (or was never requested) is left out; the passes' draws for it
        // are already taken, so every other landmark keeps its place.
        if ((s->failed >> models[i]) & 1u) return;
        // A handle whose upper 32 bits are zero counts as not requested.
        if (!(*dv_scenery_model_slot(s, models[i]) >> 32)) return;
    }

    // Example: size 50 on a model with height 2 and base -1 gives scale 25. pos.y drops by 25 * -1
    // + 0.35, so it rises by 24.65 and the model's base ends 0.35 below the requested height.
    const f32 scale = size / k->height;
    pos->y -= scale * k->base + 0.35f;
    if (dv_scenery_fits_ground(kind)) {
        if (!hf || !hf->ready) return;
        // Foot radius before scaling: 1.5 times the foot radius for row kinds, 0.7 for kinds 2 and
        // 5, 0.15 for kinds 0 and 1, and 0.8 for kinds 3 and 4.
        const f32 foot = scale * (kind >= 6 ? 1.5f * k->foot_radius : (kind == 2 || kind == 5) ? 0.7f : kind <= 1 ? 0.15f : 0.8f);
        if (!terrain_contains_xz(&hf->terrain, pos->x, pos->z, foot)) return;
        // Only the drop from the centre to the lowest of eight ring points at roughly 45-degree
        // steps is subtracted. A y passed in above the ground, such as a settlement on a butte
        // top, therefore stays raised.
        const f32 h0 = terrain_height_at(&hf->terrain, pos->x, pos->z);
        f32 m = h0;
        for (u32 i = 0; i < 8; ++i) {
            const f32 a = 0.785f * (f32)i;
            m = fminf(m, terrain_height_at(&hf->terrain, pos->x + foot * cosf(a), pos->z + foot * sinf(a)));
        }
        pos->y -= h0 - m;  // the foot circle rests on the lowest ground under it
    }

    // Rotation about the vertical axis by yaw, built from half-angle sine and cosine.
    const quat rotation = {0.0f, sinf(0.5f * yaw), 0.0f, cosf(0.5f * yaw)};
    EcsRendererSpawnDesc d = {};
    d.model_asset = dv_scenery_model_ref(*dv_scenery_model_slot(s, models[0]));
    d.transform.position = *pos;
    d.transform.rotation = rotation;
    d.transform.scale = v3{scale, scale, scale};
    // Both shadow flags start on; dv_scenery_visibility later switches EcsVisibility's
    // casts_shadow by distance.
    d.casts_shadow = 1;
    d.static_shadow = 1;
    d.name = k->name;
    const EcsEntity e = ecs_renderer_spawn(w, nullptr, &d);

    // Extra detail levels go onto the spawned EcsModelRef. If the entity has none, the landmark
    // keeps only its first model.
    if (model_count > 1) {
        const u64 ref_id = ecs_renderer_ids(w)->model_ref;
        EcsModelRef* ref = (EcsModelRef*)ecs_get(w, e, ref_id);
        if (ref) {
            const b32 fixed = kind < 6;
            EcsModelLodList lods = {};
            lods.count = model_count - 1;
            for (u32 i = 1; i < model_count; ++i) {
                lods.items[i - 1].model = dv_scenery_model_ref(*dv_scenery_model_slot(s, models[i]));
                // Switch coverage is 0.12 for the middle model of kinds 3 and 4 and for trees 6 to
                // 10, and 0.04 otherwise. Example: kind 3 gets model 3 at 0.12 and model 8 at
                // 0.04.
                lods.items[i - 1].switch_coverage = (fixed && i == 1) || (kind >= 6 && kind <= 10) ? 0.12f : 0.04f;
            }
            memcpy(&ref->extra_lods, &lods, sizeof lods);  // packed record: copy whole
            // Marked changed so systems that watch EcsModelRef see the new detail levels.
            ecs_mark_changed(w, e, ref_id);
        }
    }

    const DvSceneryIds* ids = dv_scenery_ids(w);
    // Read by dv_scenery_visibility as this landmark's hide distance.
    const DvSceneryProp prop = {dv_scenery_view_distance(kind)};
    ecs_set(w, e, ids->prop, &prop);

    ColliderBody body = {};
    // The collider shares the render position, rotation and uniform scale, so its model-unit shape
    // grows with the landmark. Only entities that got a body also get the StaticBody tag.
    if (dv_scenery_collider(kind, k, &body.collider)) {
        body.pos = *pos;
        body.rot = rotation;
        body.scale = scale;
        ecs_set(w, e, ids->body, &body);
        const StaticBody tag = {};
        ecs_set(w, e, ids->static_body, &tag);
    }
    // Recorded so dv_scenery_clear can delete it; the check at the top keeps this within bounds.
    s->entities[s->count++] = e;
}

void dv_scenery_add(EcsWorld* w, DvScenery* s, u32 kind, v3* pos, f32 size, f32 yaw) {
    // The heightfield is looked up on every call; if it is missing, ground-fitting kinds are
    // skipped.
    const DvHeightfield* hf = (const DvHeightfield*)ecs_resource_get(w, ecs_resource_find(w, "DvHeightfield"));
    dv_scenery_add_on(w, s, hf, kind, pos, size, yaw);
}

// Deletes every landmark made since the last clear and resets the list. Model handles and the
// failed mask are left as they are.
void dv_scenery_clear(EcsWorld* w, DvScenery* s) {
    for (u32 i = 0; i < s->count; ++i) ecs_entity_delete(w, s->entities[i]);
    s->count = 0;
}

// ---------------------------------------------------------------------------------------------
// Placement passes

struct DvSceneryPass {
    // State shared by the passes of one placement run. The generator is seeded once and each
    // dv_rng call advances it, so the order of the passes, and of the draws inside them, fixes
    // every size and offset.
    EcsWorld* w;
    DvScenery* s;
    const DvTrack* t;
    const DvHeightfield* hf;
    u32 world;
    f32 L, hw;  // lap length, road half width
    Rng rng;
    // Filled by dv_pass_side_spots with at most five spots; it stays zero in worlds that don't run
    // that pass.
    u32 spot_count;
    f32 spots[5][2];  // usable side spots (x, z)
};

// Distance from the road, read from the heightfield. It is 1e30 when the heightfield isn't ready,
// so every clearance test passes and dv_scenery_add_on then drops the ground-fitting kinds. p->hf
// must be non-null.
static f32 dv_pass_road(const DvSceneryPass* p, f32 x, f32 z) {
    return p->hf->ready ? dv_heightfield_sample(p->hf, DV_HEIGHTFIELD_ROAD_DISTANCE, x, z) : 1e30f;
}
// Ground height, or 0 when the heightfield isn't ready.
static f32 dv_pass_height(const DvSceneryPass* p, f32 x, f32 z) {
    return p->hf->ready ? terrain_height_at(&p->hf->terrain, x, z) : 0.0f;
}
// Maps a fraction from 0 to 1 of the lap to arc length.
static DvTrackSample dv_pass_sample(const DvSceneryPass* p, f32 fraction) { return dv_track_sample(p->t, fraction * p->L); }
// Yaw of the travel direction, with 0 along +z.
static f32 dv_heading(const DvTrackSample& s) { return atan2f(s.tangent_x, s.tangent_z); }
static f32 dv_rng(DvSceneryPass* p, f32 a, f32 b) { return rng_range(&p->rng, a, b); }
// Whole number of stations, 0 for a zero or negative count. Example: a 4000 m lap at one station
// per 270 m gives 14.8, so 14 stations.
static u32 dv_stations(f32 count) { return count > 0.0f ? (u32)floorf(count) : 0u; }

// p + side * across + tangent * along, in x and z.
static void dv_offset(const DvTrackSample& s, f32 across, f32 along, f32* x, f32* z) {
    *x = s.x + s.side_x * across + s.tangent_x * along;
    *z = s.z + s.side_z * across + s.tangent_z * along;
}

static void dv_pass_add(DvSceneryPass* p, u32 kind, f32 x, f32 y, f32 z, f32 size, f32 yaw) {
    v3 pos = {x, y, z};
    // pos is a local copy, so the adjustments dv_scenery_add_on makes don't reach the caller.
    dv_scenery_add_on(p->w, p->s, p->hf, kind, &pos, size, yaw);
}

static void dv_scenery_canyon_on(DvSceneryPass* p) {
    const u32 n = dv_stations(p->L * 0.0037037036f);  // one every 270 m
    const f32 w = p->hw;
    for (u32 c = 0; c < n; ++c) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)c + 0.38f) / (f32)n);
        for (i32 side = -1; side <= 1; side += 2) {
            const f32 sg = (f32)side;
            // Both sides get a CanyonSpire (kind 4), except the negative side of stations where c
            // % 7 == 3, which gets a CanyonWindow (kind 3).
            const u32 kind = (c % 7 == 3 && side < 0) ? 3 : 4;
            const f32 m = dv_rng(p, 65.0f, 115.0f);
            // o is the clearance the footprint needs; the offset across, d, is a 24 to 65 m gap
            // plus o plus the half width.
            const f32 o = (kind == 3 ? 0.79f : 0.92f) * m;
            const f32 d = dv_rng(p, 24.0f, 65.0f) + o + w;
            const f32 along = dv_rng(p, -30.0f, 30.0f);
            f32 qx, qz;
            dv_offset(s, sg * d, along, &qx, &qz);
            // Draws already made for a rejected spot stay consumed, so a rejection shifts the
            // generator for the rest of the run; the same holds in every pass.
            if (dv_pass_road(p, qx, qz) < o + w + 14.0f) continue;
            // Faces along the side vector, with up to half a radian of jitter; the landmark is
            // sunk by a tenth of its size.
            const f32 yaw = atan2f(s.side_x, s.side_z) + dv_rng(p, -0.5f, 0.5f);
            dv_pass_add(p, kind, qx, dv_pass_height(p, qx, qz) - 0.1f * m, qz, m, yaw);
            // On stations where c % 5 == 1, a CliffOutpost (kind 5, size 27) goes 40 m out and 28
            // m back, using the spire's yaw.
            if (c % 5 == 1) {
                f32 rx, rz;
                dv_offset(s, sg * (w + 40.0f), -28.0f, &rx, &rz);
                if (dv_pass_road(p, rx, rz) > w + 28.0f) dv_pass_add(p, 5, rx, dv_pass_height(p, rx, rz) - 1.0f, rz, 27.0f, yaw);
            }
        }
    }
}

// The worlds whose roadside pass plants trees.
static b32 dv_lush(u32 world) { return world == 1 || world == 2 || world == 3 || world == 5; }

// Keeps up to five spots from dv_track_side_spot; the roadside pass stays clear of them.
static void dv_pass_side_spots(DvSceneryPass* p) {
    for (u32 k = 0; k < 5; ++k) {
        DvTrackSample s;
        v3 pos;
        f32 side;
        if (!dv_track_side_spot(p->t, p->hf, k, &s, &pos, &side)) continue;
        p->spots[p->spot_count][0] = pos.x;
        p->spots[p->spot_count][1] = pos.z;
        p->spot_count++;
    }
}

static b32 dv_near_side_spot(const DvSceneryPass* p, f32 x, f32 z) {
    for (u32 i = 0; i < p->spot_count; ++i) {
        const f32 dx = x - p->spots[i][0], dz = z - p->spots[i][1];
        // 2025 is 45 squared, so anything within 45 m of a side spot is refused.
        if (dx * dx + dz * dz < 2025.0f) return 1;
    }
    return 0;
}

// Roadside landmarks on both sides of each station: trees in the lush worlds and VorthaneOutposts
// (kind 2) elsewhere.
static void dv_pass_roadside(DvSceneryPass* p) {
    const u32 world = p->world;
    const b32 lush = dv_lush(world);
    const f32 w = p->hw;
    // Station spacing is 110 m in world 3, 52 m in the other lush worlds and 185 m otherwise; a
    // 5200 m lap in world 1 gives 100 stations.
    const u32 n = dv_stations(p->L / (world == 3 ? 110.0f : lush ? 52.0f : 185.0f));
    for (u32 st = 0; st < n; ++st) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)st + 0.35f) / (f32)n);
        for (i32 side = -1; side <= 1; side += 2) {
            const f32 sg = (f32)side;
            // Tree kind by world: 1 uses SnowPine (9), 3 uses CharredTree (6), 5 uses
            // BroadleafTree (8) on every third station and MangroveTree (7) otherwise, and 2 uses
            // JungleGiant (10) on every third station and BroadleafTree otherwise. The value is
            // unused where kind stays 2.
            const u32 tree = world == 1 ? 9 : world == 3 ? 6 : world == 5 ? (st % 3 == 0 ? 8 : 7) : (st % 3 == 0 ? 10 : 8);
            u32 kind = 2;
            f32 lo = 13.0f, hi = 21.0f;
            // Lush worlds other than 3 keep the outpost on stations where st % 13 == 0; world 3
            // always gets trees.
            if (lush && (world == 3 || st % 13 != 0)) {
                kind = tree;
                lo = kind == 10 ? 40.0f : kind == 6 ? 12.0f : 16.0f;
                hi = kind == 10 ? 60.0f : kind == 6 ? 22.0f : 30.0f;
            }
            const f32 size = dv_rng(p, lo, hi);
            // The gap beyond the half width is 14 to 42 m in lush worlds and 26 to 60 m otherwise,
            // plus 30 m in world 2.
            const f32 d = dv_rng(p, lush ? 14.0f : 26.0f, lush ? 42.0f : 60.0f);
            const f32 off = d + w + (world == 2 ? 30.0f : 0.0f);
            const f32 along = dv_rng(p, -20.0f, 20.0f);
            f32 qx, qz;
            dv_offset(s, sg * off, along, &qx, &qz);
            // Clearance from the road: outposts need 0.35 × size + 12 m beyond the half width,
            // trees 9 m.
            if (dv_pass_road(p, qx, qz) < w + (kind == 2 ? 0.35f * size + 12.0f : 9.0f)) continue;
            v3 normal = {0, 1, 0};
            if (p->hf->ready) terrain_height_normal_at(&p->hf->terrain, qx, qz, &normal);
            // Slope limit on the normal's up component: 0.94 for outposts, 0.8 for trees.
            if (normal.y < (kind == 2 ? 0.94f : 0.8f)) continue;
            if (dv_near_side_spot(p, qx, qz)) continue;
            // Outposts take the side vector's heading on the positive side and half a turn more on
            // the negative side, so both sides face the same way relative to the road. Trees get a
            // random yaw.
            const f32 yaw = kind == 2 ? atan2f(s.side_x, s.side_z) + (side > 0 ? 0.0f : kDvSceneryPi) : dv_rng(p, 0.0f, 6.283f);
            dv_pass_add(p, kind, qx, dv_pass_height(p, qx, qz), qz, size, yaw);
            // A second tree goes 30 to 90 m beyond the first, within ±40 m along the track, at 0.9
            // to 1.3 times the first tree's size. Only road distance is checked for it, not slope
            // or side spots.
            if (lush && kind != 2 && world != 3) {
                const f32 along2 = dv_rng(p, -40.0f, 40.0f);
                const f32 e = dv_rng(p, 30.0f, 90.0f);
                f32 x2, z2;
                dv_offset(s, sg * (e + off), along2, &x2, &z2);
                if (dv_pass_road(p, x2, z2) > w + 30.0f) {
                    const f32 size2 = size * dv_rng(p, 0.9f, 1.3f);
                    dv_pass_add(p, kind, x2, dv_pass_height(p, x2, z2), z2, size2, yaw + 1.7f);
                }
            }
        }
    }
}

static void dv_pass_shortcut_markers(DvSceneryPass* p) {
    // Five markers per shortcut, at 20, 35, 50, 65 and 80 percent of its span, sampled on route r
    // + 1 and set 6 m out on alternating sides. World 4 uses ScrapBarricades (32, size 4.2) turned
    // a quarter turn plus 0.35 or minus 0.3 radian; other worlds use AlienMonoliths (16) of size
    // 11, 13.5 or 16.
    for (u32 r = 0; r < p->t->shortcut_count && r < DV_TRACK_MAX_SHORTCUTS; ++r) {
        const DvTrackShortcut* sc = &p->t->shortcuts[r];
        for (u32 z = 0; z < 5; ++z) {
            const DvTrackSample s = dv_route_sample(p->t, sc->start + (sc->end - sc->start) * (0.15f * (f32)z + 0.2f), r + 1);
            const b32 odd = z & 1u;
            const f32 qx = s.x + s.side_x * (odd ? 6.0f : -6.0f), qz = s.z + s.side_z * (odd ? 6.0f : -6.0f);
            const f32 heading = dv_heading(s);
            if (p->world == 4)
                dv_pass_add(p, 32, qx, dv_pass_height(p, qx, qz), qz, 4.2f, heading + (odd ? 1.9207964f : 1.2707963f));
            else
                dv_pass_add(p, 16, qx, dv_pass_height(p, qx, qz), qz, 11.0f + 2.5f * (f32)(z % 3), heading + 1.3f * (f32)z);
        }
    }
}

// Giants: SandstoneButtes (11) every 260 m in world 0, LavaSpires (12) every 160 m in world 3, and
// FloatingIsles (13) every 300 m in other worlds.
static void dv_pass_giants(DvSceneryPass* p) {
    const u32 world = p->world;
    const f32 w = p->hw;
    const u32 kind = world == 0 ? 11 : world == 3 ? 12 : 13;
    const u32 n = dv_stations(p->L / (world == 0 ? 260.0f : world == 3 ? 160.0f : 300.0f));
    for (u32 y = 0; y < n; ++y) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)y + 0.6f) / (f32)n);
        for (i32 side = -1; side <= 1; side += 2) {
            const f32 sg = (f32)side;
            // Outside world 0, even stations keep the negative side and odd stations the positive
            // side.
            const u32 parity = (y + (side > 0 ? 1u : 0u)) & 1u;
            f32 e, v, d;
            if (world == 0) {
                e = dv_rng(p, 45.0f, 100.0f);
                v = 0.85f * e;
                d = dv_rng(p, 8.0f, 70.0f) + v;
            } else {
                if (parity) continue;  // one giant per station, sides alternating
                e = dv_rng(p, world == 3 ? 55.0f : 25.0f, world == 3 ? 140.0f : 55.0f);
                d = dv_rng(p, world == 3 ? 30.0f : 60.0f, world == 3 ? 100.0f : 220.0f);
                v = 0.85f * e;
            }
            d += w;
            const f32 along = dv_rng(p, -60.0f, 60.0f);
            f32 qx, qz;
            dv_offset(s, sg * d, along, &qx, &qz);
            // Clearance from the road: 20 m in world 6, v + 6 in world 0, and 0.45 × size + 12
            // elsewhere.
            if (dv_pass_road(p, qx, qz) < w + (world == 6 ? 20.0f : world == 0 ? v + 6.0f : 0.45f * e + 12.0f)) continue;
            // World 6 isles hover 50 to 130 m up; kind 13 skips ground fitting, so that height
            // holds.
            const f32 hover = world == 6 ? dv_rng(p, 50.0f, 130.0f) : 0.0f;
            const f32 top = dv_pass_height(p, qx, qz) + hover;
            dv_pass_add(p, kind, qx, top, qz, e, dv_rng(p, 0.0f, 6.283f));
            // Villages are placed only in world 0, on the parity-0 side of each station.
            if (world != 0 || parity) continue;
            // A village at the butte's foot, facing the road, and one on its top.
            const f32 face = atan2f(-sg * s.side_x, -sg * s.side_z);
            for (i32 k = -1; k <= 1; ++k) {
                // Three settlements 20 m apart along the track, v - 6 m from the butte centre
                // toward the road, each turned 0.35 radian further.
                const f32 vx = qx + s.tangent_x * (20.0f * (f32)k) - s.side_x * (sg * (v - 6.0f));
                const f32 vz = qz + s.tangent_z * (20.0f * (f32)k) - s.side_z * (sg * (v - 6.0f));
                if (!(dv_pass_road(p, vx, vz) >= w + 14.0f)) continue;
                const f32 size = dv_rng(p, 20.0f, 32.0f);
                dv_pass_add(p, 14, vx, dv_pass_height(p, vx, vz), vz, size, face + 0.35f * (f32)k);
            }
            const f32 size = dv_rng(p, 16.0f, 24.0f);
            // The top settlement sits 0.93 × size above the butte's base; ground fitting only
            // subtracts slope drop, so it stays up there.
            dv_pass_add(p, 14, qx, top + 0.93f * e, qz, size, face);
        }
    }
}

static void dv_pass_volcano(DvSceneryPass* p) {
    const DvTrack* t = p->t;
    const f32 w = p->hw;
    if (t->count) {
        // Centroid of the track points, summed in double precision; r2 becomes the largest squared
        // distance from it.
        f64 sx = 0.0, sz = 0.0;
        for (u32 i = 0; i < t->count; ++i) sx += t->x[i], sz += t->z[i];
        const f32 cx = (f32)(sx / t->count), cz = (f32)(sz / t->count);
        f32 r2 = 0.0f;
        for (u32 i = 0; i < t->count; ++i) {
            const f32 dx = t->x[i] - cx, dz = t->z[i] - cz;
            r2 = fmaxf(r2, dx * dx + dz * dz);
        }
        // The direction is the first tangent's heading plus 30 degrees.
        const f32 angle = atan2f(t->tangent_x[0], t->tangent_z[0]) + 0.5235988f;
        // Places the volcano 1398 m beyond the track's outer radius: a track reaching 1200 m from
        // its centroid puts it 2598 m out, at size 480.
        const f32 D = sqrtf(r2) + 1398.0f;
        const f32 x = cx + sinf(angle) * D, z = cz + cosf(angle) * D;
        dv_pass_add(p, 19, x, dv_pass_height(p, x, z) - 20.0f, z, 480.0f, angle);
    }
    // Lava falls (20) on alternating sides, facing the road. Each is offset by 0.5 × size + half
    // width plus a 20 to 45 m gap, and needs 10 m more road clearance than that half footprint.
    const u32 n = dv_stations(p->L * 0.0023809525f);  // one lava fall every 420 m
    for (u32 k = 0; k < n; ++k) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)k + 0.15f) / (f32)n);
        const f32 size = dv_rng(p, 45.0f, 70.0f);
        const f32 g = dv_rng(p, 20.0f, 45.0f);
        const f32 half = 0.5f * size + w;
        const f32 sg = (k & 1u) ? 1.0f : -1.0f;
        f32 qx, qz;
        dv_offset(s, sg * (g + half), 0.0f, &qx, &qz);
        if (!(dv_pass_road(p, qx, qz) >= half + 10.0f)) continue;
        dv_pass_add(p, 20, qx, dv_pass_height(p, qx, qz) - 3.0f, qz, size, atan2f(-sg * s.side_x, -sg * s.side_z));
    }
}

// Values for worlds 1 to 5, indexed by world - 1: the outer row kind, its clearance per unit of
// size, its base size v (sizes run from 1.2 v to 2.4 v), then the dressing cliff kind and its size
// range. Only worlds 1 to 5 run the passes that read it.
struct DvRowValues {
    u32 outer_kind;
    f32 factor, v;
    u32 cliff_kind;
    f32 cliff_lo, cliff_hi;
};
// Worlds 1 to 5.
static const DvRowValues kRowValues[5] = {
    {17, 0.85f, 42.0f, 27, 22.0f, 42.0f}, {28, 0.45f, 60.0f, 28, 35.0f, 60.0f}, {26, 0.45f, 42.0f, 26, 22.0f, 42.0f},
    {18, 0.45f, 70.0f, 29, 40.0f, 70.0f}, {30, 0.45f, 42.0f, 30, 22.0f, 42.0f},
};

// Outer row on both sides every 70 m. Example for world 1: IceCliffs (17) of 50.4 to 100.8 m,
// placed 0.85 × size + half width + 12 to 30 m out.
static void dv_pass_outer_row(DvSceneryPass* p) {
    const DvRowValues* r = &kRowValues[p->world - 1];
    const f32 w = p->hw;
    const u32 n = dv_stations(p->L * 0.014285714f);  // one every 70 m
    for (u32 y = 0; y < n; ++y) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)y + 0.25f) / (f32)n);
        for (i32 side = -1; side <= 1; side += 2) {
            const f32 size = dv_rng(p, 1.2f * r->v, 2.4f * r->v);
            const f32 along = dv_rng(p, -15.0f, 15.0f);
            const f32 g = dv_rng(p, 12.0f, 30.0f);
            const f32 clear = r->factor * size + w;
            f32 qx, qz;
            dv_offset(s, (f32)side * (g + clear), along, &qx, &qz);
            if (!(dv_pass_road(p, qx, qz) >= clear + 8.0f)) continue;
            dv_pass_add(p, r->outer_kind, qx, dv_pass_height(p, qx, qz) - 2.0f, qz, size, dv_rng(p, 0.0f, 6.283f));
        }
    }
}

static void dv_pass_dressing(DvSceneryPass* p) {
    const DvRowValues* r = &kRowValues[p->world - 1];
    const u32 world = p->world;
    const f32 w = p->hw;
    const u32 n = dv_stations(p->L * 0.0125f);  // one every 80 m
    for (u32 y = 0; y < n; ++y) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)y + 0.5f) / (f32)n);
        const b32 even = (y & 1u) == 0;
        // s0 alternates by station, taking the negative side on even stations.
        const f32 s0 = even ? -1.0f : 1.0f, s1 = -s0;
        const f32 heading = dv_heading(s);
        f32 qx, qz;

        // DrakBanners (22) 9 m beyond the half width: two on every third station, otherwise one on
        // side s0.
        const u32 banners = y % 3 == 0 ? 2 : 1;
        for (u32 b = 0; b < banners; ++b) {
            dv_offset(s, (b == 0 ? s0 : s1) * (w + 9.0f), 0.0f, &qx, &qz);
            if (!(dv_pass_road(p, qx, qz) > w + 4.0f)) continue;
            const f32 size = dv_rng(p, 13.0f, 17.0f);
            dv_pass_add(p, 22, qx, dv_pass_height(p, qx, qz), qz, size, heading);
        }

        // Five DrakBarriers (23) 9 m apart along the outside of bends sharper than curvature
        // 0.004, turned a quarter turn off the heading.
        if (fabsf(s.curvature) > 0.004f) {
            const f32 sg = s.curvature > 0.0f ? -1.0f : 1.0f;  // the outside of the bend
            for (i32 k = -2; k <= 2; ++k) {
                dv_offset(s, sg * (w + 5.0f), 9.0f * (f32)k, &qx, &qz);
                if (!(dv_pass_road(p, qx, qz) >= w + 2.0f)) continue;
                dv_pass_add(p, 23, qx, dv_pass_height(p, qx, qz), qz, 2.6f, heading + 0.5f * kDvSceneryPi);
            }
        }

        // A DrakWatchtower (24) where y % 5 == 2, in every world except 2, turned a quarter turn
        // toward alternating sides.
        if (y % 5 == 2 && world != 2) {
            const f32 size = dv_rng(p, 26.0f, 38.0f);
            const f32 g = dv_rng(p, 28.0f, 55.0f);
            dv_offset(s, (even ? 1.0f : -1.0f) * (g + w), 0.0f, &qx, &qz);
            if (dv_pass_road(p, qx, qz) > w + 0.35f * size + 6.0f)
                dv_pass_add(p, 24, qx, dv_pass_height(p, qx, qz), qz, size, heading + (even ? -0.5f * kDvSceneryPi : 0.5f * kDvSceneryPi));
        }

        // Two cliffs per station: a near one on s0 (gap 14 to 50 m, clearance 0.6 × size) and a
        // far one on s1 (gap 50 to 120 m, clearance 0.96 × size) drawn 1.6 times larger.
        for (u32 c = 0; c < 2; ++c) {
            const f32 size = dv_rng(p, r->cliff_lo, r->cliff_hi);
            const f32 q = size * (c == 0 ? 0.6f : 0.96f);
            const f32 g = dv_rng(p, c == 0 ? 14.0f : 50.0f, c == 0 ? 50.0f : 120.0f);
            const f32 along = dv_rng(p, -30.0f, 30.0f);
            dv_offset(s, (c == 0 ? s0 : s1) * (g + q + w), along, &qx, &qz);
            if (!(dv_pass_road(p, qx, qz) > q + w + 6.0f)) continue;
            dv_pass_add(p, r->cliff_kind, qx, dv_pass_height(p, qx, qz), qz, size * (c == 0 ? 1.0f : 1.6f), dv_rng(p, 0.0f, 6.283f));
        }

        // A DrakTruss (25) over the centre line where y % 16 == 9 in worlds 1, 3 and 4 on flat,
        // straight track. It sits 16 m up and is sized 0.666 × (half width + 20).
        if (y % 16 == 9 && (world == 1 || world == 3 || world == 4) && fabsf(s.slope) < 0.05f && fabsf(s.curvature) < 0.003f)
            dv_pass_add(p, 25, s.x, dv_pass_height(p, s.x, s.z) + 16.0f, s.z, 0.666f * w + 13.32f, heading);
    }
}

// Arches every 650 m on stations with slope at most 0.05: IceBridge (21) along the heading in
// world 1, and MossArch (31) a quarter turn across in worlds 2 and 5. The size is 2.2 or 2.24 ×
// (half width + 8), so a 10 m half width gives 39.6 for the IceBridge.
static void dv_pass_arches(DvSceneryPass* p) {
    const b32 ice = p->world == 1;
    const f32 w = p->hw;
    const u32 n = dv_stations(p->L * 0.0015384615f);  // one every 650 m
    for (u32 z = 0; z < n; ++z) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)z + 0.4f) / (f32)n);
        if (!(fabsf(s.slope) <= 0.05f)) continue;
        dv_pass_add(p, ice ? 21 : 31, s.x, dv_pass_height(p, s.x, s.z) - 2.0f, s.z, ice ? 2.2f * w + 17.6f : 2.24f * w + 17.92f,
                    dv_heading(s) + (ice ? 0.0f : 0.5f * kDvSceneryPi));
    }
}

// TreehouseLodges (15) every 280 m, on alternating sides and facing the road, 80 to 110 m in size
// and placed 0.39 × size + half width + 4 to 10 m out.
static void dv_pass_lodges(DvSceneryPass* p) {
    const f32 w = p->hw;
    const u32 n = dv_stations(p->L * 0.0035714286f);  // one every 280 m
    for (u32 z = 0; z < n; ++z) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)z + 0.7f) / (f32)n);
        const f32 size = dv_rng(p, 80.0f, 110.0f);
        const f32 g = dv_rng(p, 4.0f, 10.0f);
        const f32 clear = 0.39f * size + w;
        const f32 sg = (z & 1u) ? 1.0f : -1.0f;
        f32 qx, qz;
        dv_offset(s, sg * (g + clear), 0.0f, &qx, &qz);
        if (!(dv_pass_road(p, qx, qz) >= clear + 6.0f)) continue;
        dv_pass_add(p, 15, qx, dv_pass_height(p, qx, qz) - 1.0f, qz, size, atan2f(-sg * s.side_x, -sg * s.side_z));
    }
}

// World 6 places AlienMonoliths (16) every 70 m, sized 40 to 105; world 1 places IceCliffs (17)
// every 110 m, sized 30 to 60. Both alternate sides and need 20 m more road clearance than their
// offset clearance.
static void dv_pass_far_field(DvSceneryPass* p) {
    const b32 alien = p->world == 6;
    const f32 w = p->hw;
    const u32 n = dv_stations(p->L / (alien ? 70.0f : 110.0f));
    for (u32 k = 0; k < n; ++k) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)k + 0.3f) / (f32)n);
        const f32 size = dv_rng(p, alien ? 40.0f : 30.0f, alien ? 105.0f : 60.0f);
        const f32 along = dv_rng(p, -25.0f, 25.0f);
        const f32 g = dv_rng(p, 30.0f, 110.0f);
        const f32 clear = size * (alien ? 0.25f : 0.85f) + w;
        const f32 sg = (k & 1u) ? 1.0f : -1.0f;
        f32 qx, qz;
        dv_offset(s, sg * (g + clear), along, &qx, &qz);
        if (!(dv_pass_road(p, qx, qz) >= clear + 20.0f)) continue;
        dv_pass_add(p, alien ? 16 : 17, qx, dv_pass_height(p, qx, qz) - 2.0f, qz, size, dv_rng(p, 0.0f, 6.283f));
    }
}

// MegacityTowers (18) on both sides every 45 m, 70 to 170 m tall and 1.5 times that on every third
// station, placed 70 to 200 m beyond the half width and at least 55 m from the road.
static void dv_pass_skyline(DvSceneryPass* p) {
    const f32 w = p->hw;
    const u32 n = dv_stations(p->L * 0.022222223f);  // one every 45 m
    for (u32 l = 0; l < n; ++l) {
        const DvTrackSample s = dv_pass_sample(p, ((f32)l + 0.5f) / (f32)n);
        const f32 f = l % 3 == 0 ? 1.5f : 1.0f;
        for (i32 side = -1; side <= 1; side += 2) {
            const f32 size = dv_rng(p, 70.0f, 170.0f);
            const f32 along = dv_rng(p, -15.0f, 15.0f);
            const f32 g = dv_rng(p, 70.0f, 200.0f) + w;
            f32 qx, qz;
            dv_offset(s, (f32)side * g, along, &qx, &qz);
            if (!(dv_pass_road(p, qx, qz) >= w + 55.0f)) continue;
            dv_pass_add(p, 18, qx, dv_pass_height(p, qx, qz) - 2.0f, qz, size * f, dv_rng(p, 0.0f, 6.283f));
        }
    }
}

static void dv_pass_villages(DvSceneryPass* p) {
    // Settlements (14), or TreehouseLodges (15) in worlds 2 and 5, sized 30 to 40, at up to nine
    // spots whose position and yaw come from dv_track_roadside_spot.
    const u32 kind = (p->world == 2 || p->world == 5) ? 15 : 14;
    for (u32 k = 0; k < 9; ++k) {
        v3 pos;
        f32 yaw;
        if (!dv_track_roadside_spot(p->t, p->hf, k, &pos, &yaw)) continue;
        const f32 size = dv_rng(p, 30.0f, 40.0f);
        dv_pass_add(p, kind, pos.x, pos.y, pos.z, size, yaw);
    }
}

static void dv_pass_init(DvSceneryPass* p, EcsWorld* w, DvScenery* s, const DvTrack* t, const DvHeightfield* hf, u32 world, u32 seed) {
    // Zeroing also resets spot_count before the other fields are set.
    memset(p, 0, sizeof *p);
    p->w = w, p->s = s, p->t = t, p->hf = hf, p->world = world;
    p->L = t->lap_length;
    p->hw = t->half_width;
    rng_init(&p->rng, seed);
}

// The canyon uses its own seed, separate from the seed of world 0's passes, so the two layouts
// don't shift each other.
void dv_scenery_canyon(EcsWorld* w, DvScenery* s, const DvTrack* t, const DvHeightfield* hf) {
    DvSceneryPass p;
    dv_pass_init(&p, w, s, t, hf, 0, DV_SCENERY_CANYON_SEED);
    if (t->count) dv_scenery_canyon_on(&p);
}

void dv_scenery_place(EcsWorld* w, DvScenery* s, const DvTrack* t, const DvHeightfield* hf, u32 world) {
    // Nothing is placed past world 6 or on an empty track; world 0 places the canyon before its
    // other passes.
    if (world > 6 || !t->count) return;
    if (world == 0) dv_scenery_canyon(w, s, t, hf);
    DvSceneryPass p;
    // The seed is world × 7919 + 4739, so world 3 uses 28496.
    dv_pass_init(&p, w, s, t, hf, world, world * 7919u + 4739u);
    // The passes of each world, in the order they run.
    enum : u32 { SPOTS = 1u << 2, ROADSIDE = 1u << 3, MARKERS = 1u << 4, GIANTS = 1u << 5, VOLCANO = 1u << 6,
                 OUTER = 1u << 7, DRESSING = 1u << 8, ARCHES = 1u << 9, LODGES = 1u << 10, FAR = 1u << 11,
                 SKYLINE = 1u << 12, VILLAGES = 1u << 13 };
    static const u32 kPasses[7] = {
        ROADSIDE | GIANTS | VILLAGES,
        SPOTS | ROADSIDE | OUTER | DRESSING | ARCHES | FAR,
        SPOTS | ROADSIDE | OUTER | DRESSING | ARCHES | LODGES | VILLAGES,
        ROADSIDE | GIANTS | VOLCANO | OUTER | DRESSING | VILLAGES,
        ROADSIDE | MARKERS | OUTER | DRESSING | SKYLINE,
        ROADSIDE | OUTER | DRESSING | ARCHES | VILLAGES,
        ROADSIDE | MARKERS | GIANTS | FAR | VILLAGES,
    };
    // The order is fixed: side spots come before the roadside pass that avoids them. The order
    // also fixes the generator's draws and decides which passes still get entity slots once the
    // limit is reached.
    const u32 passes = kPasses[world];
    if (passes & SPOTS) dv_pass_side_spots(&p);
    if (passes & ROADSIDE) dv_pass_roadside(&p);
    if (passes & MARKERS) dv_pass_shortcut_markers(&p);
    if (passes & GIANTS) dv_pass_giants(&p);
    if (passes & VOLCANO) dv_pass_volcano(&p);
    if (passes & OUTER) dv_pass_outer_row(&p);
    if (passes & DRESSING) dv_pass_dressing(&p);
    if (passes & ARCHES) dv_pass_arches(&p);
    if (passes & LODGES) dv_pass_lodges(&p);
    if (passes & FAR) dv_pass_far_field(&p);
    if (passes & SKYLINE) dv_pass_skyline(&p);
    if (passes & VILLAGES) dv_pass_villages(&p);
}

// ---------------------------------------------------------------------------------------------
// Rebuild

// Whether every model world `world` needs is ready or failed; each newly failed model is reported
// once and marked, so that its kind is left out instead of keeping the rebuild waiting.
static b32 dv_scenery_models_settled(DvScenery* s, AssetSystem* assets, u32 world) {
    b32 settled = 1;
    for (u32 i = 0; i < DV_SCENERY_MODELS; ++i) {
        // Models 3 to DV_SCENERY_FIXED_MODELS - 1 are world 0's canyon and cliff outpost models;
        // other worlds neither wait for them nor mark them failed.
        if (world != 0 && i >= 3 && i < DV_SCENERY_FIXED_MODELS) continue;  // the canyon's models
        if ((s->failed >> i) & 1u) continue;
        const u64 h = *dv_scenery_model_slot(s, i);
        if (assets && asset_is_ready(assets, h)) continue;
        // A model that is still loading holds back the rebuild. A zero handle, a missing asset
        // system or a failed state falls through to being marked failed, and a failure still
        // leaves settled at 1.
        if (assets && h && asset_get_state(assets, h) != ASSET_STATE_FAILED) {
            settled = 0;
            continue;
        }
        s->failed |= 1ull << i;
        LOG_ERROR("dravella", "scenery: the landmark model '%' failed to load; its landmarks are left out",
                  fa_cstr(dv_scenery_model_path(i)));
    }
    return settled;
}

void dv_scenery_update(EcsWorld* w) {
    DvScenery* s = (DvScenery*)ecs_resource_get(w, ecs_resource_find(w, "DvScenery"));
    const DvWorldLoad* load = (const DvWorldLoad*)ecs_resource_get(w, ecs_resource_find(w, "DvWorldLoad"));
    // Rebuilds only when the world load is ready and its build_count differs from the build the
    // landmarks were made for.
    if (!s || !load || !load->ready || load->build_count == s->build) return;
    const DvCircuits* circuits = (const DvCircuits*)ecs_resource_get(w, ecs_resource_find(w, "DvCircuits"));
    const DvTrack* t = (const DvTrack*)ecs_resource_get(w, ecs_resource_find(w, "DvTrack"));
    const DvHeightfield* hf = (const DvHeightfield*)ecs_resource_get(w, ecs_resource_find(w, "DvHeightfield"));
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    // When the track or heightfield is missing, or models are still loading, the function returns
    // without recording the build, so it tries again on the next call.
    if (!t || !hf) return;
    // Falls back to world 0 when there are no circuits or the current world is out of range.
    const u32 world = circuits && circuits->current < DV_WORLD_COUNT ? circuits->current : 0;
    if (!dv_scenery_models_settled(s, assets, world)) return;

    // Old landmarks are deleted first, so the logged count covers only this build.
    dv_scenery_clear(w, s);
    dv_scenery_place(w, s, t, hf, world);
    s->build = load->build_count;
    LOG_INFO("dravella", "scenery: world % / % shared model instances", fa_u32(world + 1), fa_u32(s->count));
}


// ---------------------------------------------------------------------------------------------
// Visibility

static const EcsTerm kDvSceneryVisibilityTerms[] = {ECS_TERM(DvSceneryProp, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                           ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                           ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                           ECS_SINGLETON_TERM("DvLook", ECS_ACCESS_READ)};

// Compares the squared camera distance with the squared view distance. Shadows are cast within 900
// m for kinds seen beyond 2000 m and within 350 m otherwise, and only while visible. Example: view
// distance 1500 at 400 m gives visible, but 160000 exceeds 350 squared (122500), so no shadow.
void dv_scenery_visibility(EcsIter* it) {
    void* cols[4];
    ecs_iter_columns(it, kDvSceneryVisibilityTerms, 4, cols);
    const DvSceneryProp* props = (const DvSceneryProp*)cols[0];
    const WorldTransform* transforms = (const WorldTransform*)cols[1];
    EcsVisibility* vis = (EcsVisibility*)cols[2];
    const DvLook* look = (const DvLook*)cols[3];
    // If any column is missing, the chunk is left untouched and unmarked.
    if (!props || !transforms || !vis || !look) return;
    const f32 kx = look->camera_position[0], ky = look->camera_position[1], kz = look->camera_position[2];
    u32 changed = 0;
    for (u32 i = 0; i < it->count; ++i) {
        const f32 d = props[i].view_distance;
        const f32 dx = transforms[i].position.x - kx, dy = transforms[i].position.y - ky, dz = transforms[i].position.z - kz;
        const f32 q = dx * dx + dy * dy + dz * dz;
        const f32 shadow = d > 2000.0f ? 900.0f : 350.0f;
        const b32 visible = d * d > q;
        const b32 casts = visible && q < shadow * shadow;
        // Entities whose flags already match are skipped, so an unchanged chunk writes nothing.
        if ((vis[i].visible != 0) == visible && (vis[i].casts_shadow != 0) == casts) continue;
        vis[i].visible = visible;
        vis[i].casts_shadow = casts;
        changed = 1;
    }
    // Only the visibility column, the third term, is flagged, and only if some entity changed.
    const u32 flags[4] = {0, 0, changed, 0};
    ecs_iter_mark_changed(it, kDvSceneryVisibilityTerms, 4, flags);
}
