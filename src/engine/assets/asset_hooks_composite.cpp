// Dependencies of terrains, models, font families, scenes and effects: their BlobAssetRef fields,
// listed and finished by one walk per type so that both hooks see the references in one order.
#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_validate.h"
#include "engine/assets/model_blob.h"
#include "lib/log.h"

// Offsets of the blob fields and array elements walked (the types' owners pin the same values).
enum {
    TERRAIN_HEIGHTMAP = 56,
    TERRAIN_SPLATMAPS = 100,
    TERRAIN_LAYERS = 116,
    TERRAIN_GRASS_TYPES = 144,
    TERRAIN_SPLATMAP_SIZE = 24,
    TERRAIN_SPLATMAP_TEXTURE = 0,
    TERRAIN_LAYER_SIZE = 76,
    TERRAIN_LAYER_ALBEDO = 0,
    TERRAIN_LAYER_NORMAL = 24,
    TERRAIN_LAYER_MASK = 48,
    TERRAIN_GRASS_TYPE_SIZE = 116,
    TERRAIN_GRASS_ALBEDO = 0,
    TERRAIN_GRASS_DENSITY_MAP = 24,
    TERRAIN_GRASS_LODS = 100,
    TERRAIN_GRASS_LOD_SIZE = 72,
    TERRAIN_GRASS_LOD_MODEL = 0,
    TERRAIN_GRASS_LOD_BILLBOARD = 24,
    MODEL_MESH_SIZE = 108,
    MODEL_MESH_SUBMESHES = 8,
    MODEL_SUBMESH_SIZE = 120,
    MODEL_SUBMESH_MATERIAL = 8,
    FONT_FAMILY_STYLES = 64,
    FONT_STYLE_SIZE = 28,
    FONT_STYLE_FONT = 4,
    SCENE_CHUNKS = 64,
    SCENE_CHUNK_SIZE = 48,
    SCENE_CHUNK_CHUNK = 0,
    VFX_ELEMENTS = 64,
    VFX_ELEMENT_SIZE = 392,
    VFX_ELEMENT_TEXTURE = 4,
    VFX_ELEMENT_MATERIAL = 368,
};
static_assert(offsetof(ModelBlobAsset, meshes) == 152, "model meshes at 152");

enum WalkMode { WALK_COUNT, WALK_LIST, WALK_STORE };

// One pass over a blob's references. A reference is its path StringBlob, its handle 16 bytes on;
// elements are only 4-byte aligned, so handles are written byte-wise. These types have no
// reflection, so the loader's check covered only their header: every record is checked before it
// is read, and a walk that meets a bad one stops taking references and marks itself `bad`.
//
// Records may share arrays (two meshes naming one submesh array), which could make a small blob
// list references in a number that grows with the square of its size. A well-formed blob holds
// a record of its own for every reference and every level of detail visited, so a walk that
// visits more records than the blob's bytes hold (`visit_limit`) stops as `bad` with `too_many`.
struct RefWalk {
    const u8* blob;
    b32 bad;
    b32 too_many;
    u64 visits;
    u64 visit_limit;
    WalkMode mode;
    b32 every;         // list empty references too
    u64 typehash;      // of every listed element
    u32 k;             // references taken so far
    AssetDependency* items;
    const AssetHandle* handles;
    u32 handle_count;
};

// Counts one visited record; false (and the walk bad) past the limit.
static b32 walk_visit(RefWalk* w) {
    if (w->bad) return 0;
    if (++w->visits > w->visit_limit) {
        w->bad = 1;
        w->too_many = 1;
        return 0;
    }
    return 1;
}

static void walk_ref(RefWalk* w, u8* ref) {
    const StringBlob* path = (const StringBlob*)ref;
    if (!walk_visit(w) || !asset_blob_record_ok(w->blob, ref, sizeof(BlobAssetRef)) || !asset_blob_string_ok(w->blob, path)) {
        w->bad = 1;
        return;
    }
    if (path->len == 0 && !w->every) return;
    if (w->mode == WALK_LIST) {
        w->items[w->k].path = blob_string_get(path).value;
        w->items[w->k].typehash = w->typehash;
    } else if (w->mode == WALK_STORE && w->k < w->handle_count) {
        AssetHandle h = w->handles[w->k];
        __builtin_memcpy(ref + offsetof(BlobAssetRef, handle), &h, sizeof h);
    }
    w->k++;
}

static u8* asset_hooks_walk_array(RefWalk* w, u8* base, u32 offset, const char* type_name, u32 type_size, u32* out_count) {
    *out_count = 0;
    const BlobPtr* p = (const BlobPtr*)(base + offset);
    if (w->bad || !asset_blob_array_ok(w->blob, p, type_name, type_size)) {
        w->bad = 1;
        return nullptr;
    }
    return (u8*)blob_ptr_get(p, type_name, type_size, out_count);
}

typedef void (*WalkFn)(RefWalk* w, u8* blob);

// The root record must hold every field the walk reads before it follows anything.
static b32 walk_begin(RefWalk* w, const void* blob, u32 root_size) {
    w->blob = (const u8*)blob;
    w->visits = 0;
    w->visit_limit = ((const BlobAssetHeader*)blob)->asset_size / sizeof(BlobAssetRef);
    w->bad = !asset_blob_record_ok(blob, blob, root_size);
    return !w->bad;
}

static void walk_terrain(RefWalk* w, u8* blob) {
    walk_ref(w, blob + TERRAIN_HEIGHTMAP);
    u32 n = 0;
    u8* splatmaps = asset_hooks_walk_array(w, blob, TERRAIN_SPLATMAPS, "TerrainSplatmapBlob", TERRAIN_SPLATMAP_SIZE, &n);
    for (u32 i = 0; i < n && !w->bad; ++i) walk_ref(w, splatmaps + i * TERRAIN_SPLATMAP_SIZE + TERRAIN_SPLATMAP_TEXTURE);
    u8* layers = asset_hooks_walk_array(w, blob, TERRAIN_LAYERS, "TerrainLayerBlob", TERRAIN_LAYER_SIZE, &n);
    const u32 layer_refs[3] = {TERRAIN_LAYER_ALBEDO, TERRAIN_LAYER_NORMAL, TERRAIN_LAYER_MASK};
    for (u32 r = 0; r < 3; ++r)
        for (u32 i = 0; i < n && !w->bad; ++i) walk_ref(w, layers + i * TERRAIN_LAYER_SIZE + layer_refs[r]);
    u8* grass = asset_hooks_walk_array(w, blob, TERRAIN_GRASS_TYPES, "TerrainGrassTypeBlob", TERRAIN_GRASS_TYPE_SIZE, &n);
    for (u32 i = 0; i < n && !w->bad; ++i) {
        u8* g = grass + i * TERRAIN_GRASS_TYPE_SIZE;
        walk_ref(w, g + TERRAIN_GRASS_ALBEDO);
        walk_ref(w, g + TERRAIN_GRASS_DENSITY_MAP);
        u32 lod_count = 0;
        u8* lods = asset_hooks_walk_array(w, g, TERRAIN_GRASS_LODS, "TerrainGrassLodBlob", TERRAIN_GRASS_LOD_SIZE, &lod_count);
        for (u32 j = 0; j < lod_count && walk_visit(w); ++j) {
            u8* lod = lods + j * TERRAIN_GRASS_LOD_SIZE;
            b32 billboard;
            __builtin_memcpy(&billboard, lod + TERRAIN_GRASS_LOD_BILLBOARD, sizeof billboard);
            if (!billboard) walk_ref(w, lod + TERRAIN_GRASS_LOD_MODEL);
        }
    }
}

static void walk_model(RefWalk* w, u8* blob) {
    u32 mesh_count = 0;
    u8* meshes = asset_hooks_walk_array(w, blob, offsetof(ModelBlobAsset, meshes), "MeshBlobAsset", MODEL_MESH_SIZE, &mesh_count);
    for (u32 i = 0; i < mesh_count && !w->bad; ++i) {
        u32 n = 0;
        u8* submeshes = asset_hooks_walk_array(w, meshes + i * MODEL_MESH_SIZE, MODEL_MESH_SUBMESHES, "SubMeshBlobAsset", MODEL_SUBMESH_SIZE, &n);
        for (u32 j = 0; j < n && !w->bad; ++j) walk_ref(w, submeshes + j * MODEL_SUBMESH_SIZE + MODEL_SUBMESH_MATERIAL);
    }
}

static void walk_font_family(RefWalk* w, u8* blob) {
    u32 n = 0;
    u8* styles = asset_hooks_walk_array(w, blob, FONT_FAMILY_STYLES, "FontStyleEntry", FONT_STYLE_SIZE, &n);
    for (u32 i = 0; i < n && !w->bad; ++i) walk_ref(w, styles + i * FONT_STYLE_SIZE + FONT_STYLE_FONT);
}

static void walk_scene(RefWalk* w, u8* blob) {
    u32 n = 0;
    u8* chunks = asset_hooks_walk_array(w, blob, SCENE_CHUNKS, "SceneChunkRef", SCENE_CHUNK_SIZE, &n);
    for (u32 i = 0; i < n && !w->bad; ++i) walk_ref(w, chunks + i * SCENE_CHUNK_SIZE + SCENE_CHUNK_CHUNK);
}

static void walk_vfx(RefWalk* w, u8* blob) {
    u32 n = 0;
    u8* elements = asset_hooks_walk_array(w, blob, VFX_ELEMENTS, "VfxElemBlob", VFX_ELEMENT_SIZE, &n);
    for (u32 i = 0; i < n && !w->bad; ++i) {
        walk_ref(w, elements + i * VFX_ELEMENT_SIZE + VFX_ELEMENT_TEXTURE);
        walk_ref(w, elements + i * VFX_ELEMENT_SIZE + VFX_ELEMENT_MATERIAL);
    }
}

struct WalkType {
    WalkFn fn;
    const char* name;
    const char* list_fn;
    u32 root_size;
    b32 every;     // list empty references too
    u64 typehash;  // of every listed element
};

// Counts first, allocates the elements once, then fills them in the same walk order.
// A malformed blob gets an empty list and an ERROR line; its finish hook then fails it.
static AssetDependencyList* walk_list(AssetDependencyList* list, const void* blob, const WalkType* t, Allocator* a) {
    list->items = nullptr;
    list->count = 0;
    RefWalk w = {};
    w.mode = WALK_COUNT;
    w.every = t->every;
    if (walk_begin(&w, blob, t->root_size)) t->fn(&w, (u8*)blob);
    if (w.too_many) {
        LOG_ERROR("assets", "%: malformed %: its records name more references than its % bytes can hold",
                  fa_cstr(t->list_fn), fa_cstr(t->name), fa_u64(((const BlobAssetHeader*)blob)->asset_size));
        return list;
    }
    if (w.bad) {
        LOG_ERROR("assets", "%: malformed %: a reference or array lies outside the blob or names another type",
                  fa_cstr(t->list_fn), fa_cstr(t->name));
        return list;
    }
    if (w.k == 0) return list;
    u32 count = w.k;
    u64 bytes = (u64)count * sizeof(AssetDependency);
    if (a->remaining(a->user) < bytes + 64) {
        LOG_ERROR("assets", "%: % references of a % do not fit the % bytes left for the list", fa_cstr(t->list_fn),
                  fa_u32(count), fa_cstr(t->name), fa_u64(a->remaining(a->user)));
        return list;
    }
    w.items = (AssetDependency*)allocator_alloc(a, bytes, 16, 1);
    w.mode = WALK_LIST;
    w.typehash = t->typehash;
    w.k = 0;
    w.visits = 0;
    t->fn(&w, (u8*)blob);
    list->items = w.items;
    list->count = w.k;
    return list;
}

// Stores nothing into a malformed blob (the listing hook said why) and fails it.
static void* walk_finish(AssetFinishContext* context, const WalkType* t) {
    RefWalk w = {};
    w.every = t->every;
    w.handles = context->dependency_handles;
    w.handle_count = context->dependency_handles ? context->dependency_count : 0;
    // A count pass first, so that a bad record found late leaves no handle half stored.
    w.mode = WALK_COUNT;
    if (walk_begin(&w, context->blob, t->root_size)) t->fn(&w, (u8*)context->blob);
    if (w.bad) return nullptr;
    w.mode = WALK_STORE;
    w.k = 0;
    w.visits = 0;
    t->fn(&w, (u8*)context->blob);
    return context->blob;
}

// The root record sizes cover the last field each walk reads.
static const WalkType k_terrain = {walk_terrain, "terrain", "terrain_list_dependencies", TERRAIN_GRASS_TYPES + 16, 0, 0};
static const WalkType k_model = {walk_model, "model", "model_list_dependencies", (u32)sizeof(ModelBlobAsset), 0, 0};
static const WalkType k_font_family = {walk_font_family, "font family", "font_family_list_dependencies", FONT_FAMILY_STYLES + 16,
                                       1, 0};
static const WalkType k_scene = {walk_scene, "scene", "scene_list_dependencies", SCENE_CHUNKS + 16, 1,
                                 fnv1a32_cstr("EntityChunkBlobAsset")};
static const WalkType k_vfx = {walk_vfx, "effect", "vfx_list_dependencies", VFX_ELEMENTS + 16, 0, 0};

AssetDependencyList* terrain_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    return walk_list(list, blob, &k_terrain, a);
}
void* terrain_finish(AssetFinishContext* context) { return walk_finish(context, &k_terrain); }

AssetDependencyList* model_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    return walk_list(list, blob, &k_model, a);
}
void* model_finish(AssetFinishContext* context) { return walk_finish(context, &k_model); }

AssetDependencyList* font_family_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    return walk_list(list, blob, &k_font_family, a);
}
void* font_family_finish(AssetFinishContext* context) { return walk_finish(context, &k_font_family); }

AssetDependencyList* scene_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    return walk_list(list, blob, &k_scene, a);
}
void* scene_finish(AssetFinishContext* context) { return walk_finish(context, &k_scene); }

AssetDependencyList* vfx_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    return walk_list(list, blob, &k_vfx, a);
}
void* vfx_finish(AssetFinishContext* context) { return walk_finish(context, &k_vfx); }
