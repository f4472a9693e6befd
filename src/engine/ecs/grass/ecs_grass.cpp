/*
 * Builds and keeps grass fields for terrain entities in an ECS world. ecs_grass_register gives the
 * EcsGrass component its destructor. On the main thread of a world that has a "GrassSystem"
 * resource, it also registers three systems once per world and enqueues them on each call. The
 * blob system picks terrain entities without EcsGrass and passes their cooked terrain blob to
 * ecs_grass_build_from_terrain, which creates one field and adds a submesh or billboard kind per
 * usable LOD entry. Component, resource and system ids are cached in globals keyed by world id,
 * and the destructor frees a field when its EcsGrass row is destroyed.
 */
#include "engine/ecs/grass/ecs_grass.h"

#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "engine/rendering/terrain/terrain.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Asset references of these records name their asset type only inside the cooked reference
// (texture and model records have no descriptor of their own).
static const FieldDesc TerrainGrassTypeBlob_fields[] = {
    REFLECT_FILE_REF(TerrainGrassTypeBlob, albedo),
    REFLECT_FILE_REF(TerrainGrassTypeBlob, density_map),
    REFLECT_FIELD(TerrainGrassTypeBlob, density_channel, FIELD_KIND_U32),
    REFLECT_FIELD(TerrainGrassTypeBlob, scale_xz_min, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, scale_xz_max, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, scale_y_min, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, scale_y_max, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, alpha_cutoff, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, wind_response, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, root_color, FIELD_KIND_VEC3),
    REFLECT_FIELD(TerrainGrassTypeBlob, tip_color, FIELD_KIND_VEC3),
    REFLECT_BLOB_ARRAY(TerrainGrassTypeBlob, lods, TerrainGrassLodBlob, FIELD_KIND_STRUCT),
};
// Registers the field table above as the reflected description of TerrainGrassTypeBlob; the lods
// entry names TerrainGrassLodBlob as its element struct.
REFLECT_TYPE(TerrainGrassTypeBlob, TerrainGrassTypeBlob_fields);

static const FieldDesc TerrainGrassLodBlob_fields[] = {
    REFLECT_FILE_REF(TerrainGrassLodBlob, model),
    REFLECT_FIELD(TerrainGrassLodBlob, generate_billboard, FIELD_KIND_B32),
    REFLECT_FIELD(TerrainGrassLodBlob, billboard_width, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassLodBlob, billboard_height, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassLodBlob, billboard_uv_min, FIELD_KIND_VEC2),
    REFLECT_FIELD(TerrainGrassLodBlob, billboard_uv_extent, FIELD_KIND_VEC2),
    REFLECT_FIELD(TerrainGrassLodBlob, min_view_distance, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassLodBlob, max_view_distance, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassLodBlob, instances_per_tile_max, FIELD_KIND_U32),
    REFLECT_FIELD(TerrainGrassLodBlob, instances_per_tile_min, FIELD_KIND_U32),
    REFLECT_FIELD(TerrainGrassLodBlob, density_falloff_exp, FIELD_KIND_F32),
};
REFLECT_TYPE(TerrainGrassLodBlob, TerrainGrassLodBlob_fields);

// Listed in declaration order, type record first, matching ECS_GRASS_TYPE_COUNT of 2.
const TypeDesc* const ecs_grass_type_list[ECS_GRASS_TYPE_COUNT] = {&TerrainGrassTypeBlob_type, &TerrainGrassLodBlob_type};

// ---------------------------------------------------------------------------------------------
// The grass systems

// Where a cooked texture keeps its image reference.
enum { ECS_GRASS_TEXTURE_IMAGE = 56, ECS_GRASS_TEXTURE_MIN_SIZE = ECS_GRASS_TEXTURE_IMAGE + 24 };

// Ids cached with the world id.
static u64 g_grass_component;
// Each cache packs the world id in the upper 32 bits and the resource id in the lower 32, like
// g_grass_component.
static u64 g_ecs_grass_system_resource, g_ecs_grass_terrain_system_resource, g_ecs_grass_asset_resource, g_ecs_grass_renderer_resource;
// Indexed like kGrassSystems; the lower half holds the registered system's index for the world in
// the upper half.
static u64 g_grass_systems[ECS_GRASS_SYSTEM_COUNT];

EcsComponentId ecs_grass_component(EcsWorld* w) {
    // A cache whose upper half differs from this world's id is refilled. For example, world 3 with
    // component id 17 is stored as 0x0000000300000011.
    if ((u32)(g_grass_component >> 32) != w->id) {
        const EcsComponentId id = ECS_COMPONENT_REGISTER(w, EcsGrass);
        g_grass_component = (u64)w->id << 32 | (u32)id;
    }
    return (EcsComponentId)(u32)g_grass_component;
}

// A resource's data, its id cached with the world id; null when the world has none.
static void* ecs_grass_resource(EcsWorld* w, u64* cache, const char* name) {
    if ((u32)(*cache >> 32) != w->id) {
        const i32 id = ecs_resource_find(w, name);
        // A missing resource leaves the cache untouched, so the lookup is repeated on the next
        // call rather than caching a zero id.
        if (!id) return nullptr;
        *cache = (u64)w->id << 32 | (u32)id;
    }
    return ecs_resource_get(w, (i32)(u32)*cache);
}
static GrassSystem* ecs_grass_system(EcsWorld* w) {
    return (GrassSystem*)ecs_grass_resource(w, &g_ecs_grass_system_resource, "GrassSystem");
}
static TerrainSystem* ecs_grass_terrain_system(EcsWorld* w) {
    return (TerrainSystem*)ecs_grass_resource(w, &g_ecs_grass_terrain_system_resource, "TerrainSystem");
}
static AssetSystem* ecs_grass_assets(EcsWorld* w) {
    return (AssetSystem*)ecs_grass_resource(w, &g_ecs_grass_asset_resource, "AssetSystem");
}
static RendererState* ecs_grass_renderer(EcsWorld* w) {
    return (RendererState*)ecs_grass_resource(w, &g_ecs_grass_renderer_resource, "RendererState");
}

// Static description of one grass system: its body, debug name, component terms and the singleton
// resources it asks for.
struct EcsGrassSystemDef {
    EcsSystemFn body;
    const char* name;
    const EcsTerm* components;
    i32 component_count;
    // Only names the world actually has become terms, so the term count can be smaller than
    // component_count plus resource_count.
    const char* const* resources;  // singleton terms, read-write; those the world lacks are left out
    i32 resource_count;
};

static const EcsTerm kSetupComponents[] = {ECS_TERM(EcsGrass, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
static const EcsTerm kBlobComponents[] = {
    ECS_TERM(EcsTerrainRef, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(EcsTerrain, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(EcsGrass, ECS_ACCESS_NONE, ECS_TERM_NOT),
};
static const EcsTerm kPrepareComponents[] = {ECS_TERM(Camera, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
static const char* const kSetupResources[] = {"TerrainSystem", "GrassSystem", "AssetSystem", "RendererState", "EcsTerrainAlloc"};
static const char* const kBlobResources[] = {"TerrainSystem", "GrassSystem", "AssetSystem", "EcsTerrainAlloc"};
static const char* const kPrepareResources[] = {"GrassSystem", "AssetSystem", "RendererState", "EcsTerrainAlloc"};

// Order here is enqueue order: setup, then blob building, then per-camera prepare. The counts must
// match the lengths of the arrays they point to.
static const EcsGrassSystemDef kGrassSystems[ECS_GRASS_SYSTEM_COUNT] = {
    {ecs_grass_setup_system, "ecs_grass_setup_system", kSetupComponents, 1, kSetupResources, 5},
    {ecs_grass_blob_system, "ecs_grass_blob_system", kBlobComponents, 3, kBlobResources, 4},
    {ecs_grass_prepare_system, "ecs_grass_prepare_system", kPrepareComponents, 1, kPrepareResources, 4},
};

// Term lists live as long as the systems (the query keeps the type names).
static EcsTerm g_grass_terms[ECS_GRASS_SYSTEM_COUNT][8];

void ecs_grass_register(EcsWorld* w) {
    const EcsComponentId grass = ecs_grass_component(w);
    // The destructor is installed on every call but only when it differs, so repeated registration
    // does not reset it.
    if (ecs_component_info(w, grass)->dtor != ecs_grass_on_destroy) ecs_component_set_dtor(w, grass, ecs_grass_on_destroy);
    // Off the main thread, registration stops after the component and its destructor are in place.
    if (!is_main_thread()) return;
    // Without a grass renderer (the terrain module not set up) there is nothing to build or prepare.
    if (!ecs_resource_find(w, "GrassSystem")) return;
    for (i32 s = 0; s < ECS_GRASS_SYSTEM_COUNT; ++s) {
        const EcsGrassSystemDef* def = &kGrassSystems[s];
        u64* cached = &g_grass_systems[s];
        // Registration happens once per world; later calls only enqueue the cached system.
        if ((u32)(*cached >> 32) != w->id) {
            // A resource the world lacks (no renderer when headless, no asset system) is not
            // declared: a system naming a missing singleton would never run.
            i32 count = 0;
            // Terms are at most components plus resources. That is 1+5=6 for setup, 3+4=7 for blob
            // and 1+4=5 for prepare, all within the 8 slots of g_grass_terms.
            for (i32 c = 0; c < def->component_count; ++c) g_grass_terms[s][count++] = def->components[c];
            for (i32 r = 0; r < def->resource_count; ++r) {
                if (!ecs_resource_find(w, def->resources[r])) continue;
                g_grass_terms[s][count++] = ECS_SINGLETON_TERM(def->resources[r], ECS_ACCESS_READ_WRITE);
            }
            EcsSystem* sys = ecs_system_register(w, def->body, g_grass_terms[s], count, ECS_MODE_SINGLE, 0, def->name);
            *cached = (u64)w->id << 32 | sys->index;
        }
        // Enqueued on every call, including the call that registered it.
        ecs_system_enqueue(w, (u32)*cached);
    }
}

// Destroys a row's field only when the grass system is present, the row was built and its field
// index is non-negative. A terrain built without grass types has field -1 and frees nothing.
void ecs_grass_on_destroy(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* w) {
    (void)info;
    GrassSystem* s = ecs_grass_system(w);
    EcsGrass* grass = (EcsGrass*)rows;
    for (u32 i = 0; i < count; ++i) {
        EcsGrass* g = &grass[i];
        if (s && g->built && g->field >= 0) grass_field_destroy(s, (u32)g->field);
        // Resetting field and built makes a second destruction of the same row a no-op.
        g->field = -1;
        g->built = 0;
    }
}

void ecs_grass_setup_system(EcsIter* it) {
    // Built grass does not change: the rows are only touched.
    const u32 written[1] = {1};
    // The single flag lines up with the single EcsGrass term of kSetupComponents.
    ecs_iter_mark_changed(it, kSetupComponents, 1, written);
}

void ecs_grass_blob_system(EcsIter* it) {
    EcsWorld* w = it->world;
    TerrainSystem* ts = ecs_grass_terrain_system(w);
    GrassSystem* gs = ecs_grass_system(w);
    AssetSystem* assets = ecs_grass_assets(w);
    // When any resource is missing or the terrain renderer is not ready, nothing is added. Because
    // the query excludes entities with EcsGrass, these rows are tried again on a later run.
    if (!ts || !gs || !assets || !terrain_system_ready(ts)) return;
    // The reference column is read as raw bytes and indexed by hand, since its rows are not
    // aligned for direct struct access.
    const u8* refs = (const u8*)ecs_iter_column(it, 0);
    const EcsTerrain* terrains = (const EcsTerrain*)ecs_iter_column(it, 1);
    for (u32 row = 0; row < it->count; ++row) {
        const EcsTerrain* t = &terrains[row];
        if (!t->built || t->chunk < 0) continue;  // refused or failed terrains have no grass
        // Rows of this 36-byte component are only 4-byte aligned: copy the reference out.
        EcsTerrainRef ref;
        // Row 2, for example, reads bytes 72 to 107 of the column.
        memcpy(&ref, refs + (u64)row * sizeof(EcsTerrainRef), sizeof ref);
        BlobAssetRef asset;
        memcpy(&asset, &ref.terrain, sizeof asset);
        // Handles with no bits above the low 32 (0 included) are skipped, as are assets not ready
        // yet. Such rows stay without EcsGrass and are retried later.
        if (asset.handle <= 0xFFFFFFFFull || !asset_is_ready(assets, asset.handle)) continue;
        const TerrainBlobAsset* blob = (const TerrainBlobAsset*)asset_get_blob(assets, asset.handle);
        if (!blob) continue;
        EcsGrass g = {};
        g.terrain = it->entities[row];
        // A terrain with no grass types yields -1 here, yet built is still set. The entity then
        // carries EcsGrass and drops out of this query for good.
        g.field = ecs_grass_build_from_terrain(ts, gs, assets, blob, (u32)t->chunk);
        g.built = 1;
        // Adding EcsGrass is what removes the entity from this system's query on later runs.
        ecs_set(w, it->entities[row], ecs_grass_component(w), &g);
    }
}

void ecs_grass_prepare_system(EcsIter* it) {
    GrassSystem* gs = ecs_grass_system(it->world);
    const Camera* cameras = (const Camera*)ecs_iter_column(it, 0);
    // The renderer below may be null when the world has no "RendererState"; it is passed on as is.
    if (!gs || !cameras) return;
    RendererState* renderer = ecs_grass_renderer(it->world);
    // grass_system_prepare is called once per camera, in iteration order.
    for (u32 i = 0; i < it->count; ++i) grass_system_prepare(gs, renderer, &cameras[i]);
}

// ---------------------------------------------------------------------------------------------
// Building a terrain's grass

// The ready asset a cooked reference names, by its handle or else by its path; 0 when there is
// none. `at` may lie at a 4-byte boundary only, so the reference is read through a copy.
static AssetHandle ecs_grass_ref_handle(AssetSystem* assets, const void* at) {
    BlobAssetRef r;
    memcpy(&r, at, sizeof r);
    // A non-zero handle is used directly; only a zero handle falls back to a lookup by the
    // reference's path.
    AssetHandle h = r.handle;
    if (!h) {
        const String path = blob_string_get((const StringBlob*)at);
        if (!path.len) return 0;
        Arena* scratch = tctx_scratch(nullptr);
        TempScope scope;
        // The copied path lives in scratch memory and is released by temp_end before returning.
        temp_begin(&scope, scratch);
        Allocator temp;
        allocator_from_arena(&temp, scratch);
        h = asset_find_by_path(assets, str_dup_len(&temp, path.value, path.len), &temp);
        temp_end(&scope);
    }
    // A handle is returned only if the asset is ready, so a found but still-loading asset yields
    // 0.
    return h && asset_is_ready(assets, h) ? h : 0;
}

// The blob of a reference after its type check; null (logged) when the asset is not resident.
static const void* ecs_grass_ref_blob(AssetSystem* assets, const void* at, const char* type) {
    BlobAssetRef r;
    memcpy(&r, at, sizeof r);
    // The type check runs before any lookup, so a wrong-typed reference is caught even when its
    // asset is absent.
    blob_asset_ref_check(&r, type);
    const AssetHandle h = ecs_grass_ref_handle(assets, at);
    if (!h) {
        const String path = blob_string_get((const StringBlob*)at);
        LOG_ERROR("rendering", "ecs_grass_build_from_terrain: the % '%' is not loaded; it is left out", fa_cstr(type),
                  fa_str(path.value, path.len));
        return nullptr;
    }
    return asset_get_blob(assets, h);
}

// Emptiness is judged only by the length of the path string at the reference's start; the handle
// is not consulted.
static b32 ecs_grass_ref_empty(const void* at) { return ((const StringBlob*)at)->len == 0; }

// The first submesh of the first mesh of a model, or null.
static const SubMeshBlobAsset* ecs_grass_first_submesh(const ModelBlobAsset* model) {
    if (!model) return nullptr;
    u32 meshes = 0;
    const MeshBlobAsset* mesh = BLOB_ARRAY_GET(MeshBlobAsset, &model->meshes, &meshes);
    // A model with no meshes, or whose first mesh has no submeshes, gives null. Later submeshes
    // and meshes are never used.
    if (meshes == 0) return nullptr;
    u32 submeshes = 0;
    const SubMeshBlobAsset* sub = BLOB_ARRAY_GET(SubMeshBlobAsset, &mesh[0].submeshes, &submeshes);
    return submeshes ? &sub[0] : nullptr;
}

// The material a cooked submesh names, or null (an empty reference draws with the default).
static const MaterialBlobAsset* ecs_grass_submesh_material(AssetSystem* assets, const SubMeshBlobAsset* sub) {
    if (!sub || ecs_grass_ref_empty(&sub->material)) return nullptr;
    return (const MaterialBlobAsset*)ecs_grass_ref_blob(assets, &sub->material, "MaterialBlobAsset");
}

// A type's density map: a linear texture from the referenced texture's encoded image, or none.
static GpuTexture ecs_grass_density_map(AssetSystem* assets, const TerrainGrassTypeBlob* type) {
    // A type with no density map, or one whose texture is not loaded, gets a zero texture. Its
    // kinds then carry no density map.
    if (ecs_grass_ref_empty(&type->density_map)) return GpuTexture{};
    const BlobAssetHeader* tex = (const BlobAssetHeader*)ecs_grass_ref_blob(assets, &type->density_map, "TextureBlobAsset");
    if (!tex) return GpuTexture{};
    u32 size = 0;
    // The 24-byte image reference at offset 56 must lie within the asset, so assets smaller than
    // 80 bytes are treated as having no image.
    const void* data = tex->asset_size >= ECS_GRASS_TEXTURE_MIN_SIZE
                           ? asset_ref_data(assets, (const BlobAssetRef*)((const u8*)tex + ECS_GRASS_TEXTURE_IMAGE), &size)
                           : nullptr;
    if (!data || !size) {
        LOG_ERROR("rendering", "ecs_grass_build_from_terrain: a density map has no image data; its grass is not thinned");
        return GpuTexture{};
    }
    GpuTextureDesc d = {};
    d.data = data;
    d.data_size = size;
    d.data_type = GPU_TEXTURE_DATA_ENCODED;
    // srgb is cleared because the texture holds density values, not colour.
    d.srgb = 0;
    return gpu_make_texture(&d);
}

// trunc(count * density + 0.5), kept within u32 (the kinds cap their instances far below).
static u32 ecs_grass_count(u32 count, f32 density) {
    const f32 v = (f32)count * density + 0.5f;
    // 4294967040 (2^32 − 256) is the largest f32 below 2^32, so larger results clamp instead of
    // overflowing the cast. Worked cases: 40 × 0.6 + 0.5 = 24.5 gives 24, and 3 × 0.1 + 0.5 = 0.8
    // gives 0. A NaN fails v > 0 and gives 0.
    return v >= 4294967040.0f ? 0xFFFFFF00u : (v > 0.0f ? (u32)v : 0u);
}

i32 ecs_grass_build_from_terrain(TerrainSystem* ts, GrassSystem* gs, AssetSystem* assets, const TerrainBlobAsset* terrain,
                                 u32 terrain_index) {
    const GrassQualityScales q = grass_system_quality_scales(gs);
    const v2 origin = terrain_chunk_origin(ts, terrain_index);
    const f32 width = terrain_chunk_size_x(ts, terrain_index), depth = terrain_chunk_size_z(ts, terrain_index);
    const f32 base = terrain_chunk_base(ts, terrain_index), height_scale = terrain_chunk_height_scale(ts, terrain_index);
    const GpuTexture heightmap = terrain_chunk_heightmap_texture(ts, terrain_index);

    // Non-positive cooked settings fall back to a 7-unit tile, a 300-unit view distance and a
    // density scale of 1. The view distance and density are then scaled by quality.
    const f32 tile = terrain->grass_tile_size > 0.0f ? terrain->grass_tile_size : 7.0f;
    const f32 view = (terrain->grass_view_distance > 0.0f ? terrain->grass_view_distance : 300.0f) * q.distance_scale;
    const f32 density = (terrain->grass_density_scale > 0.0f ? terrain->grass_density_scale : 1.0f) * q.density_scale;

    u32 type_count = 0;
    const TerrainGrassTypeBlob* types = BLOB_ARRAY_GET(TerrainGrassTypeBlob, &terrain->grass_types, &type_count);
    // No field is created when there are no types.
    if (type_count == 0) return -1;

    // outer becomes the larger of the tile size and the farthest scaled LOD distance, and the ring
    // is capped by view. With distance_scale 0.5 and LOD maxima of 120 and 400, outer is 200. The
    // view is 300 × 0.5 = 150, so the ring reaches 150.
    f32 outer = tile;
    u32 entries = 0;
    for (u32 t = 0; t < type_count; ++t) {
        u32 n = 0;
        const TerrainGrassLodBlob* lods = BLOB_ARRAY_GET(TerrainGrassLodBlob, &types[t].lods, &n);
        for (u32 k = 0; k < n; ++k) {
            const f32 far = q.distance_scale * lods[k].max_view_distance;
            outer = far > outer ? far : outer;
        }
        // Capacity counts every LOD entry, including those skipped later for an empty band or a
        // missing submesh.
        entries += n;
    }

    GrassFieldDesc fd = {};
    fd.ring_count = 1;
    fd.rings[0] = GrassRingDesc{tile, 0.0f, outer < view ? outer : view};
    fd.heightmap = heightmap;
    fd.bounds_min = v3{origin.x, base, origin.y};
    fd.bounds_max = v3{origin.x + width, base + height_scale, origin.y + depth};
    fd.height_scale = height_scale;
    fd.cull_min_y = base;
    // The culling range extends 2 units above the top of the height range.
    fd.cull_max_y = base + height_scale + 2.0f;
    fd.mesh_kind_capacity = entries;
    const u32 field = grass_field_create(gs, &fd);

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    // The albedo path copies live in this scratch scope until temp_end after every kind has been
    // added.
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    for (u32 t = 0; t < type_count; ++t) {
        const TerrainGrassTypeBlob* type = &types[t];
        const String albedo = blob_string_get((const StringBlob*)&type->albedo);
        const char* albedo_path = albedo.len ? str_dup_len(&temp, albedo.value, albedo.len) : nullptr;
        const GpuTexture density_map = ecs_grass_density_map(assets, type);
        // The field keeps the density texture once per type, and every kind of that type shares
        // it.
        if (density_map.gen) grass_field_keep_texture(gs, field, density_map);

        u32 n = 0;
        const TerrainGrassLodBlob* lods = BLOB_ARRAY_GET(TerrainGrassLodBlob, &type->lods, &n);
        for (u32 k = 0; k < n; ++k) {
            const TerrainGrassLodBlob* lod = &lods[k];
            const f32 near = q.distance_scale * lod->min_view_distance;
            f32 far = q.distance_scale * lod->max_view_distance;
            far = far < view ? far : view;
            // Bands that collapse after clamping to view are skipped. For example, near 200 with
            // far min(250, 150) = 150 adds no kind; NaN distances are skipped too.
            if (!(near < far)) continue;
            u32 max = ecs_grass_count(lod->instances_per_tile_max, density);
            // A kind keeps at least one instance per tile at its near end, even when density
            // rounds the count to zero.
            if (max < 1) max = 1;
            const u32 min = ecs_grass_count(lod->instances_per_tile_min, density);

            GrassKindProps p = {};
            p.albedo_texture_path = albedo_path;
            p.alpha_cutoff = type->alpha_cutoff;
            p.wind_response = type->wind_response;
            p.root_color = type->root_color;
            p.tip_color = type->tip_color;
            p.instances_per_tile_max = max;
            p.instances_per_tile_min = min;
            p.scale_min = type->scale_xz_min;
            p.scale_max = type->scale_xz_max;
            p.max_view_distance = far;
            p.min_view_distance = near;
            p.density_falloff = lod->density_falloff_exp;
            p.density_map = density_map;
            p.density_channel = type->density_channel;
            p.density_min = fd.bounds_min;
            p.density_max = fd.bounds_max;
            p.far_lod = lod->generate_billboard;

            if (lod->generate_billboard) {
                // The nearest earlier entry with a model gives the default size and the material.
                const SubMeshBlobAsset* sub = nullptr;
                // The search walks back from k−1 and stops at the first earlier non-billboard
                // entry whose model yields a submesh. For lods [model A, billboard, billboard] at
                // k = 2, it skips entry 1 and uses A. With no such entry, sub and the material
                // stay null.
                for (u32 j = k; j-- > 0 && !sub;) {
                    if (lods[j].generate_billboard || ecs_grass_ref_empty(&lods[j].model)) continue;
                    sub = ecs_grass_first_submesh((const ModelBlobAsset*)ecs_grass_ref_blob(assets, &lods[j].model, "ModelBlobAsset"));
                }
                p.material = ecs_grass_submesh_material(assets, sub);
                GrassBillboardKindDesc d = {};
                d.width = lod->billboard_width;
                d.height = lod->billboard_height;
                d.submesh = sub;
                d.uv_min = lod->billboard_uv_min;
                d.uv_extent = lod->billboard_uv_extent;
                d.props = p;
                grass_add_billboard_kind(gs, field, assets, &d);
            } else {
                const SubMeshBlobAsset* sub =
                    ecs_grass_ref_empty(&lod->model)
                        ? nullptr
                        : ecs_grass_first_submesh((const ModelBlobAsset*)ecs_grass_ref_blob(assets, &lod->model, "ModelBlobAsset"));
                // An unloaded or empty model also gives a null submesh here, so that entry adds no
                // kind.
                if (!sub) continue;  // a model without a mesh or a submesh adds nothing
                p.material = ecs_grass_submesh_material(assets, sub);
                GrassSubmeshKindDesc d = {};
                d.submesh = sub;
                d.props = p;
                grass_add_submesh_kind(gs, field, assets, &d);
            }
        }
    }
    temp_end(&scope);
    // The field index is returned even when no kind was added to it.
    return (i32)field;
}

const ShaderVariantBlobAsset* ecs_grass_terrain_shader_gbuffer(void) {
    // Looked up by name from the embedded shaders; the result may be null if the variant is
    // absent.
    return (const ShaderVariantBlobAsset*)embedded_shader_find("terrain_static", EMBEDDED_VARIANT_GBUFFER);
}
const ShaderVariantBlobAsset* ecs_grass_terrain_shader_taau(void) {
    return (const ShaderVariantBlobAsset*)embedded_shader_find("terrain_static", EMBEDDED_VARIANT_TAAU);
}
