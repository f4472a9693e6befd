/*
 * Builds and searches the asset type registry that the asset system consults by typehash.
 * asset_register_blob_types turns the fixed table below into one record per built-in type, then
 * marks the compressed ones and adds the two entity-text source cooks. Every lookup walks its
 * array from the front and returns the first match, so appending never overrides an earlier
 * record. asset_type_set_hooks is the only path that changes an existing record. asset_cook_source
 * picks a registered cook first and otherwise falls back to kxtext over the type's reflection.
 */
#include "engine/assets/asset_types.h"
#include "engine/assets/asset_hooks.h"

#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "engine/assets/entity_cook.h"
#include "lib/kxtext.h"
#include "lib/log.h"

// Used by types whose finish step has nothing to store; the blob stays exactly as it was read.
void* asset_finish_identity(AssetFinishContext* context) { return context->blob; }

// The list is built from the header's `dependencies` array of StringBlobs. The blob's strings were
// checked as terminated before any hook runs, so the list can point straight into them.
AssetDependencyList* blob_header_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    list->items = nullptr;
    list->count = 0;
    const BlobAssetHeader* header = (const BlobAssetHeader*)blob;
    u32 count = 0;
    const StringBlob* paths = BLOB_ARRAY_GET(StringBlob, &header->dependencies, &count);
    // With no dependencies, items stays null and count stays 0, as AssetDependencyList requires,
    // and nothing is allocated.
    if (count == 0) return list;
    // The allocation uses alignment 16, as the hook rules require. Only `path` is written below;
    // raw, typehash and compressed keep whatever the allocation holds.
    list->items = (AssetDependency*)allocator_alloc(a, (u64)count * sizeof(AssetDependency), 16, 1);
    // Paths are not copied, so the list is valid only as long as the blob it was read from.
    for (u32 i = 0; i < count; ++i) list->items[i].path = blob_string_get(&paths[i]).value;
    list->count = count;
    return list;
}

// The built-in blob types in registration order. The hooks of textures, audio clips, splat scenes
// and environments (side files), models, font families, scenes, terrains and effects need nothing
// but the blob; those of materials and particle materials ask the renderer's modes, so the
// renderer sets them when it starts (until then such blobs load as they are read, with no
// dependencies).
struct BuiltinType {
    const char* name;
    AssetFinishFn finish;
    // Null means the type lists no dependencies.
    AssetListDependenciesFn list_dependencies;
};

// Row order is registration order. Lookups take the first match, so a later asset_register_type
// with one of these names is shadowed, while asset_type_set_hooks overwrites the row in place.
static const BuiltinType k_builtin_types[] = {
    {"ModelBlobAsset", model_finish, model_list_dependencies},
    {"MaterialBlobAsset", asset_finish_identity, nullptr},
    {"TextureBlobAsset", asset_finish_side_file, texture_list_dependencies},
    {"AnimationBlobAsset", asset_finish_identity, nullptr},
    {"AssetCatalogBlob", asset_finish_identity, nullptr},
    {"ClothAuthoringBlobAsset", asset_finish_identity, nullptr},
    {"ExpressionSetBlobAsset", asset_finish_identity, nullptr},
    {"IkRigBlobAsset", asset_finish_identity, nullptr},
    {"LipSyncProfileBlobAsset", asset_finish_identity, nullptr},
    {"UIFontBlobAsset", asset_finish_identity, nullptr},
    {"UIFontPageBlobAsset", asset_finish_identity, nullptr},
    {"UIFontFamilyBlobAsset", font_family_finish, font_family_list_dependencies},
    {"AudioClipBlobAsset", asset_finish_side_file, audio_clip_list_dependencies},
    {"SplatSceneBlobAsset", asset_finish_side_file, splat_scene_list_dependencies},
    {"SceneBlobAsset", scene_finish, scene_list_dependencies},
    {"EntityChunkBlobAsset", asset_finish_identity, blob_header_list_dependencies},
    {"PrefabBlobAsset", asset_finish_identity, blob_header_list_dependencies},
    {"MaterialShaderBlobAsset", asset_finish_identity, nullptr},
    {"NnGraphBlobAsset", asset_finish_identity, nullptr},
    {"ParticleMaterialShaderBlobAsset", asset_finish_identity, nullptr},
    {"ParticleMaterialBlobAsset", asset_finish_identity, nullptr},
    {"TerrainBlobAsset", terrain_finish, terrain_list_dependencies},
    {"HdrEnvironmentBlobAsset", asset_finish_side_file, hdr_environment_list_dependencies},
    {"VfxBlobAsset", vfx_finish, vfx_list_dependencies},
};
// The header comment also counts these records, so adding a row means updating this count and that
// comment together.
static_assert(KX_ARRAY_COUNT(k_builtin_types) == 24, "24 built-in blob types");

// Each name must also be a row of k_builtin_types. A name with no record is passed over without
// any message and gets no compressed flag.
static const char* const k_compressed_types[] = {"AnimationBlobAsset", "UIFontPageBlobAsset", "PrefabBlobAsset",
                                                 "EntityChunkBlobAsset"};

// Appends without checking for duplicates. The record is copied by value, but any pointers inside
// it are shared, not copied.
void asset_register_type(AssetSystem* system, const AssetTypeHooks* hooks) {
    *(AssetTypeHooks*)asset_array_push(&system->type_hooks, sizeof(AssetTypeHooks)) = *hooks;
}

const AssetTypeHooks* asset_type_hooks_find(const AssetSystem* system, u64 typehash) {
    const AssetTypeHooks* items = (const AssetTypeHooks*)system->type_hooks.items;
    for (u32 i = 0; i < system->type_hooks.count; ++i) {
        if (items[i].typehash == typehash) return &items[i];
    }
    return nullptr;
}

// When no record exists, the new one has compressed 0. Otherwise the existing first record keeps
// its flag and only its two hooks change.
void asset_type_set_hooks(AssetSystem* system, u64 typehash, AssetFinishFn finish, AssetListDependenciesFn list_dependencies) {
    AssetTypeHooks* first = (AssetTypeHooks*)asset_type_hooks_find(system, typehash);
    if (!first) {
        AssetTypeHooks hooks = {typehash, finish, list_dependencies, 0};
        asset_register_type(system, &hooks);
        return;
    }
    first->finish = finish;
    first->list_dependencies = list_dependencies;
}

void asset_register_type_check(AssetSystem* system, const AssetTypeCheck* check) {
    *(AssetTypeCheck*)asset_array_push(&system->type_checks, sizeof(AssetTypeCheck)) = *check;
}

const AssetTypeCheck* asset_type_check_find(const AssetSystem* system, u64 typehash) {
    const AssetTypeCheck* items = (const AssetTypeCheck*)system->type_checks.items;
    for (u32 i = 0; i < system->type_checks.count; ++i) {
        if (items[i].typehash == typehash) return &items[i];
    }
    return nullptr;
}

const TypeDesc* asset_type_reflection(const AssetSystem* system, u64 typehash) {
    // The global reflection table wins. A null system skips the registry, so check records are
    // searched only when a system is given.
    const TypeDesc* t = asset_reflected_type(typehash);
    if (t || !system) return t;
    const AssetTypeCheck* c = asset_type_check_find(system, typehash);
    return c ? c->reflected : nullptr;
}

void asset_register_blob_types(AssetSystem* system) {
    for (const BuiltinType& t : k_builtin_types) {
        // The typehash is the 32-bit FNV-1a of the type name, widened to u64;
        // asset_type_hooks_find must be given the same value.
        AssetTypeHooks hooks = {fnv1a32_cstr(t.name), t.finish, t.list_dependencies, 0};
        asset_register_type(system, &hooks);
    }
    for (const char* name : k_compressed_types) {
        AssetTypeHooks* first = (AssetTypeHooks*)asset_type_hooks_find(system, fnv1a32_cstr(name));
        if (first) first->compressed = 1;
    }
    // This array lives on the stack, which is fine because asset_array_push copies each record
    // into the registry.
    const AssetSourceCook cooks[] = {
        {fnv1a32_cstr("EntityChunkBlobAsset"), entity_text_cook},
        {fnv1a32_cstr("PrefabBlobAsset"), prefab_cook_from_text},
    };
    for (const AssetSourceCook& c : cooks) asset_register_source_cook(system, &c);
}

void asset_register_source_cook(AssetSystem* system, const AssetSourceCook* cook) {
    *(AssetSourceCook*)asset_array_push(&system->source_cooks, sizeof(AssetSourceCook)) = *cook;
}

const AssetSourceCook* asset_source_cook_find(const AssetSystem* system, u64 typehash) {
    const AssetSourceCook* items = (const AssetSourceCook*)system->source_cooks.items;
    for (u32 i = 0; i < system->source_cooks.count; ++i) {
        if (items[i].typehash == typehash) return &items[i];
    }
    return nullptr;
}

void* asset_cook_source(AssetSystem* system, u64 typehash, const char* path, const char* text, u32 length, u32* out_size,
                        Allocator* a) {
    *out_size = 0;
    const AssetSourceCook* c = asset_source_cook_find(system, typehash);
    if (c) return c->cook(path, text, length, out_size, a);
    const TypeDesc* t = asset_type_reflection(system, typehash);
    // The reflection fallback applies only to types whose reflection opens with a BlobAssetHeader.
    // Any other type logs the path and the hash, and the call returns null.
    if (!type_is_blob(t)) {
        LOG_ERROR("assets", "asset_cook_source: no cook for % (type hash 0x%)", fa_cstr(path), fa_hex(typehash));
        return nullptr;
    }
    // The text is passed by length because it is not NUL-terminated.
    return kxtext_to_blob(String{text, length}, t, out_size, a);
}
