/*
 * Owns the DvProps resource and moves it through three states: 0 waiting to build, 1 built, and 2
 * stale and waiting to release. dv_props_init loads one material asset per category and creates a
 * scatter field that follows the camera, with species that have no meshes yet.
 * dv_props_request_system watches the world load's build count and defers dv_props_build or
 * dv_props_release as ECS calls, and job_pending keeps only one queued at a time. A build makes
 * the prop meshes in a temporary arena, uploads them as variants per category, wires variants and
 * materials into species descriptors, runs the placement passes and hands the placements to the
 * field. A release frees variants and materials and returns to state 0, so the next request
 * rebuilds.
 */
#include "dravella/dv_props.h"

#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_prop_meshes.h"
#include "dravella/dv_prop_placement.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "dravella/dv_world_textures.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "gameplay/scatter/scatter.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

// Indexed by category: rock, cactus, shrub, sign. This is the same order as
// dv_props_category_names and as the category field of the species table.
const char* const dv_props_material_paths[DV_PROP_CATEGORIES] = {
    "dravella/materials/dv_prop_rock_mat.kxt",
    "dravella/materials/dv_prop_cactus_mat.kxt",
    "dravella/materials/dv_prop_shrub_mat.kxt",
    "dravella/materials/dv_prop_sign_mat.kxt",
};

static const char* const dv_props_category_names[DV_PROP_CATEGORIES] = {"rock", "cactus", "shrub", "sign"};

// The fixed species table: each species draws the listed variants of its category.
struct DvPropsSpecies {
    u32 category;
    u32 count;
    // Indices into the category's variant list. Repeating an index doubles its share, and only the
    // first `count` entries are read.
    u32 variants[7];
};

// Species ids are the indices of this table, and the placement passes use them directly. In
// category 0, variants 7..9 are the meshes from dv_prop_mesh_spire and 10..12 the ones made with
// size 0.6.
static const DvPropsSpecies dv_props_species[DV_PROPS_SPECIES] = {
    {0, 7, {0, 1, 2, 3, 4, 5, 6}},  // boulders
    {0, 2, {5, 6}},                 // flat rocks
    {0, 3, {7, 8, 9}},              // spires
    {0, 3, {10, 11, 12}},           // small rocks
    {1, 5, {0, 1, 2, 2, 3}},        // cacti, two arms weighted double
    {1, 2, {4, 5}},                 // flowering barrel cacti
    {2, 5, {0, 0, 1, 1, 2}},        // shrubs
    {2, 1, {3}},                    // ocotillo
    {3, 1, {0}},                    // signs for corners of positive curvature
    {3, 1, {1}},                    // signs for corners of negative curvature
};

// species % DV_PROPS_SPECIES wraps any out-of-range id back into the table.
u32 dv_props_species_category(u32 species) { return dv_props_species[species % DV_PROPS_SPECIES].category; }
u32 dv_props_species_variant_count(u32 species) { return dv_props_species[species % DV_PROPS_SPECIES].count; }

// The quality level is clamped to 0..3, so -1 or lower gives 0.5 and 3 or higher gives 1.
f32 dv_props_density_factor(i32 level) {
    static const f32 factors[4] = {0.5f, 0.8f, 1.0f, 1.0f};
    return factors[level < 0 ? 0 : (level > 3 ? 3 : level)];
}

template <typename T>
static T* dv_props_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// The descriptor of species s without a mesh table.
static void dv_props_species_base(u32 s, ScatterSpeciesDesc* d) {
    // Zeroed first, so meshes stays null until dv_props_species_setup fills it.
    memset(d, 0, sizeof *d);
    d->variant_columns = dv_props_species[s].count;
    d->tint_property = "tint";
    // Shrubs and ocotillo are small enough to drop beyond 240 m; everything else stays in view.
    const f32 lod0 = s == 6 || s == 7 ? 240.0f : 0.0f;
    for (u32 q = 0; q < 4; ++q) {
        d->lod0_distance[q] = lod0;
        // density_scale for each quality level follows the same 0.5, 0.8, 1, 1 table that the
        // build uses for its density.
        d->density_scale[q] = dv_props_density_factor((i32)q);
    }
}

void dv_props_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvProps), alignof(DvProps), "DvProps");
    DvProps* props = (DvProps*)ecs_resource_get_or_alloc(w, id);
    // Zeroing leaves state 0 and job_pending 0, so the first request tick queues a build.
    memset(props, 0, sizeof *props);
    AssetSystem* assets = dv_props_res<AssetSystem>(w, "AssetSystem");
    for (u32 c = 0; assets && c < DV_PROP_CATEGORIES; ++c) {
        AssetLoadDesc desc = {};
        desc.path = dv_props_material_paths[c];
        desc.type_name = "MaterialBlobAsset";
        props->material_assets[c] = asset_load(assets, desc);
    }
    scatter_init(w);
    // The field is created from descriptors without meshes; dv_props_build later supplies full
    // ones through scatter_field_build.
    ScatterSpeciesDesc species[DV_PROPS_SPECIES];
    for (u32 s = 0; s < DV_PROPS_SPECIES; ++s) dv_props_species_base(s, &species[s]);
    ScatterFieldDesc field = {};
    field.species = species;
    field.species_count = DV_PROPS_SPECIES;
    field.follow_camera = 1;
    field.quality = -1;
    props->field = scatter_field_create(w, dv_props_res<RendererState>(w, "RendererState"), &field);
}

static void dv_props_build_job(EcsWorld* w, void*) { dv_props_build(w); }
static void dv_props_release_job(EcsWorld* w, void*) { dv_props_release(w); }

void dv_props_request_system(EcsIter* it) {
    // Singletons 0, 1 and 2 are DvProps, DvWorldLoad and ScatterState; without the first two
    // nothing happens.
    DvProps* props = (DvProps*)it->singletons[0];
    const DvWorldLoad* load = (const DvWorldLoad*)it->singletons[1];
    ScatterState* scatter = (ScatterState*)it->singletons[2];
    if (!props || !load) return;
    // A changed build count makes built props stale: the field is marked dirty, and state 2 queues
    // a release. After the release, state 0 queues a build.
    if (props->state == 1 && load->build_count != props->build_number) {
        if (scatter && scatter->fields) scatter_field_mark_dirty(scatter, props->field);
        props->state = 2;
    }
    // job_pending is cleared only inside the build or release itself, so at most one deferred job
    // is in flight.
    if (props->state == 2 && !props->job_pending) {
        props->job_pending = 1;
        ecs_defer_call(it->world, dv_props_release_job, nullptr, 0);
    }
    if (props->state == 0 && !props->job_pending) {
        props->job_pending = 1;
        ecs_defer_call(it->world, dv_props_build_job, nullptr, 0);
    }
}

// Failed material assets are logged once per asset for the whole run (assets stay loaded).
struct DvPropsFailures {
    // A new EcsWorld id resets the mask; bit c of logged marks category c as already reported.
    u32 world_id;
    u32 logged;
};
static DvPropsFailures dv_props_failures;

// Whether every material asset has settled: ready, or failed (logged once).
static b32 dv_props_materials_settled(EcsWorld* w, AssetSystem* assets, const DvProps* props) {
    // With no asset system there is nothing to wait for.
    if (!assets) return 1;
    if (dv_props_failures.world_id != w->id) dv_props_failures = DvPropsFailures{w->id, 0};
    for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) {
        const u32 state = asset_get_state(assets, props->material_assets[c]);
        if (state == ASSET_STATE_READY) continue;
        // A nonzero handle that is neither ready nor failed blocks the build. Any other state that
        // is not ready falls through to the log line, which is written once per category.
        if (state != ASSET_STATE_FAILED && props->material_assets[c] != 0) return 0;
        if (!(dv_props_failures.logged & (1u << c))) {
            dv_props_failures.logged |= 1u << c;
            LOG_ERROR("dravella", "dv_props: the % material '%' failed to load; its props draw with the default material",
                      fa_cstr(dv_props_category_names[c]), fa_cstr(dv_props_material_paths[c]));
        }
    }
    return 1;
}

// The category's material for this build: made from its asset with the world textures bound, or
// a copy of the renderer's static material when the asset failed (a copy, so the release is the
// same either way).
static u64 dv_props_material(RendererState* r, AssetSystem* assets, u64 asset, const DvWorldTextures* tex) {
    // Any failed step ends in the clone: the asset not ready, no blob, or material creation
    // returning 0.
    if (assets && asset_is_ready(assets, asset)) {
        MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, asset);
        const u64 m = blob ? renderer_create_material_from_asset(r, assets, blob) : 0;
        if (m) {
            material_set_texture(r, m, "noise3d", tex->noise3d);
            material_set_texture(r, m, "strata", tex->strata);
            material_set_float(r, m, "strata_period", tex->strata_period);
            return m;
        }
    }
    return renderer_clone_material(r, r->materials->standard_static);
}

static void dv_props_release_variants(DvProps* props, RendererState* r) {
    for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) {
        // Only counted variants are released. Zeroing both tables afterwards makes a second call
        // release nothing.
        for (u32 v = 0; v < props->variant_counts[c]; ++v) {
            if (r && props->variants[c][v]) renderer_release_submesh(r, props->variants[c][v]);
        }
    }
    memset(props->variants, 0, sizeof props->variants);
    memset(props->variant_counts, 0, sizeof props->variant_counts);
}

void dv_props_make_variants(DvPropsVariantTable* out, DvPropMeshContext* ctx, u32 world) {
    memset(out, 0, sizeof *out);
    PgMesh** rock = out->meshes[0];
    // Rock variants 0..4 take sizes 0.62 to 0.90, with the last argument cycling 3, 4, 5, 3, 4.
    // Variants 5 and 6 share size 0.38. Each generator draws from the mesh context's random state.
    for (u32 i = 0; i < 5; ++i) rock[i] = dv_prop_mesh_rock(ctx, 2, 0.62f + 0.07f * (f32)i, 3 + i % 3);
    rock[5] = dv_prop_mesh_rock(ctx, 2, 0.38f, 4);
    rock[6] = dv_prop_mesh_rock(ctx, 2, 0.38f, 4);
    for (u32 i = 7; i < 10; ++i) rock[i] = dv_prop_mesh_spire(ctx);
    for (u32 i = 10; i < 13; ++i) rock[i] = dv_prop_mesh_rock(ctx, 0, 0.6f, 2);
    out->counts[0] = 13;
    PgMesh** cactus = out->meshes[1];
    PgMesh** shrub = out->meshes[2];
    // World 0 gets its fixed cactus and shrub meshes; every other world gets its own plants in the
    // same six and four slots.
    if (world == 0) {
        for (u32 i = 0; i < 4; ++i) cactus[i] = dv_prop_mesh_cactus(ctx, i);
        cactus[4] = dv_prop_mesh_barrel_cactus(ctx, 0xFFD23A);
        cactus[5] = dv_prop_mesh_barrel_cactus(ctx, 0xFF5A8A);
        shrub[0] = dv_prop_mesh_shrub(ctx, 5, 0);
        shrub[1] = dv_prop_mesh_shrub(ctx, 7, 0);
        shrub[2] = dv_prop_mesh_shrub(ctx, 4, 0xFFCF40);
        shrub[3] = dv_prop_mesh_ocotillo(ctx);
    } else {
        for (u32 j = 0; j < 6; ++j) cactus[j] = dv_prop_mesh_world_plant(ctx, world, j, 0);
        for (u32 j = 0; j < 4; ++j) shrub[j] = dv_prop_mesh_world_plant(ctx, world, j, 1);
    }
    out->counts[1] = 6;
    out->counts[2] = 4;
    out->meshes[3][0] = dv_prop_mesh_sign(ctx, 0);
    out->meshes[3][1] = dv_prop_mesh_sign(ctx, 1);
    out->counts[3] = 2;
}

b32 dv_props_upload_meshes(DvProps* props, RendererState* r, DvPropMeshContext* ctx, const DvPropsVariantTable* table) {
    for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) {
        for (u32 v = 0; v < table->counts[c]; ++v) {
            PgMesh* mesh = table->meshes[c][v];
            // Rocks and shrubs are drawn faceted: every triangle with its own flat normal.
            if (c == 0 || c == 2) mesh = dv_prop_mesh_facet(ctx, mesh);
            const PgMeshUpload up = pg_mesh_upload_whole(r, mesh, 1.0f);
            // Each species variant maps to a single ScatterSubmesh, so a variant must upload as
            // exactly one submesh.
            if (up.submesh_count != 1) {
                LOG_ERROR("dravella", "dv_props: batch % variant % split into % submeshes", fa_u32(c), fa_u32(v),
                          fa_u32(up.submesh_count));
                // Nothing of a failed upload is kept: the parts of this variant and every variant
                // before it go back to the renderer.
                for (u32 k = 0; k < up.submesh_count; ++k) renderer_release_submesh(r, up.submeshes[k]);
                // Setting this count to v makes dv_props_release_variants free variants 0..v-1 of
                // this category, plus the full counts already recorded for earlier categories.
                props->variant_counts[c] = v;
                dv_props_release_variants(props, r);
                return 0;
            }
            props->variants[c][v] = up.submeshes[0];
        }
        props->variant_counts[c] = table->counts[c];
    }
    return 1;
}

// Each descriptor gets one single-submesh list per listed variant, all sharing the category's
// material; the arrays come from `a`.
void dv_props_species_setup(const DvProps* props, Allocator* a, ScatterSpeciesDesc* out) {
    for (u32 s = 0; s < DV_PROPS_SPECIES; ++s) {
        const DvPropsSpecies* sp = &dv_props_species[s];
        dv_props_species_base(s, &out[s]);
        ScatterSubmesh* subs = (ScatterSubmesh*)allocator_alloc(a, sizeof(ScatterSubmesh) * sp->count, 16, 1);
        ScatterMeshList* lists = (ScatterMeshList*)allocator_alloc(a, sizeof(ScatterMeshList) * sp->count, 16, 1);
        for (u32 k = 0; k < sp->count; ++k) {
            subs[k] = ScatterSubmesh{props->variants[sp->category][sp->variants[k]], props->materials[sp->category], 1, 1};
            lists[k] = ScatterMeshList{&subs[k], 1};
        }
        out[s].meshes = lists;
    }
}

void dv_props_build(EcsWorld* w) {
    DvProps* props = dv_props_res<DvProps>(w, "DvProps");
    if (!props) return;
    // Cleared before any check, so a build that returns early is queued again on the next request
    // tick.
    props->job_pending = 0;
    const DvTrack* track = dv_props_res<DvTrack>(w, "DvTrack");
    const DvHeightfield* hf = dv_props_res<DvHeightfield>(w, "DvHeightfield");
    const DvWorldTextures* tex = dv_props_res<DvWorldTextures>(w, "DvWorldTextures");
    RendererState* r = dv_props_res<RendererState>(w, "RendererState");
    AssetSystem* assets = dv_props_res<AssetSystem>(w, "AssetSystem");
    // Waits for a nonempty track, a ready heightfield, made textures and a renderer; any state
    // other than 0 means no build is wanted.
    if (props->state != 0 || !track || track->count == 0 || !hf || !hf->ready || !tex || !tex->made || !r) return;
    if (!dv_props_materials_settled(w, assets, props)) return;

    const u64 start = os_now_ns();
    // The request system compares this with the load's build_count to detect a rebuild.
    props->build_number = track->build;
    props->density = dv_props_density_factor(scatter_quality_level(r, -1));
    for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) props->materials[c] = dv_props_material(r, assets, props->material_assets[c], tex);

    // The context, noise table, meshes, placements and descriptors of this build all live in this
    // arena and go with it at the end.
    Arena* arena = arena_create_tagged(KX_MB(64), KX_MB(4), __FILE__, __LINE__);
    Allocator allocator;
    allocator_from_arena(&allocator, arena);
    DvPropsContext ctx;
    dv_props_context_init(&ctx, &allocator, track, hf, props->density, track->seed);
    NoisePerm perm;
    noise_perm_init(&perm, (i32)(track->seed + 5u), &allocator);
    DvPropMeshContext mesh_ctx = {};
    mesh_ctx.arena = arena;
    mesh_ctx.allocator = allocator;
    // The mesh generators share ctx.rng with the placement passes and run first, so their draws
    // shift every placement draw that follows.
    mesh_ctx.rng = &ctx.rng;
    mesh_ctx.perm = &perm;
    const DvCircuits* circuits = dv_props_res<DvCircuits>(w, "DvCircuits");
    // World 0 when there is no DvCircuits resource.
    const u32 world = circuits ? circuits->current % DV_WORLD_COUNT : 0;
    DvPropsVariantTable* table = (DvPropsVariantTable*)allocator_alloc(&allocator, sizeof(DvPropsVariantTable), 16, 1);
    dv_props_make_variants(table, &mesh_ctx, world);
    const b32 uploaded = dv_props_upload_meshes(props, r, &mesh_ctx, table);
    // A failed upload skips placement and the field build but still sets state 1, so nothing is
    // retried until the build count changes.
    if (uploaded) {
        ScatterSpeciesDesc* species =
            (ScatterSpeciesDesc*)allocator_alloc(&allocator, sizeof(ScatterSpeciesDesc) * DV_PROPS_SPECIES, 16, 1);
        dv_props_species_setup(props, &allocator, species);
        dv_props_place_corner_signs(&ctx);
        dv_props_scatter_shoulder_rocks(&ctx);
        dv_props_scatter_spires(&ctx);
        dv_props_scatter_species(&ctx, &allocator, species, ctx.density);
        for (u32 i = 0; i < ctx.count; ++i) {
            // These counts feed the log line; any nonzero collider_override counts as a collider.
            props->placed[dv_props_species_category(ctx.placements[i].species)] += 1;
            props->colliders += ctx.placements[i].collider_override != 0;
        }
        scatter_field_build(w, r, props->field, species, ctx.placements, ctx.count);
    }
    props->state = 1;
    if (uploaded) {
        const f64 ms = (f64)os_time_diff_ns(os_now_ns(), start) / 1e6;
        LOG_INFO("dravella", "dv_props: rock % cactus % shrub % sign %, colliders %, density %, % ms", fa_u32(props->placed[0]),
                 fa_u32(props->placed[1]), fa_u32(props->placed[2]), fa_u32(props->placed[3]), fa_u32(props->colliders),
                 fa_f32(props->density), fa_f64(ms));
    }
    arena_destroy(arena);
}

void dv_props_release(EcsWorld* w) {
    DvProps* props = dv_props_res<DvProps>(w, "DvProps");
    if (!props) return;
    RendererState* r = dv_props_res<RendererState>(w, "RendererState");
    // Submeshes and materials go back to the renderer. build_number is kept, and state 0 lets the
    // request system queue the next build.
    dv_props_release_variants(props, r);
    for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) {
        if (r && props->materials[c]) renderer_release_material(r, props->materials[c]);
    }
    memset(props->materials, 0, sizeof props->materials);
    memset(props->placed, 0, sizeof props->placed);
    props->colliders = 0;
    props->state = 0;
    props->job_pending = 0;
}
