// The cooked-blob check of every registered blob type: the header, the reflection walk (or, for
// types without reflection, the dependency hook's own checks), the dependency listing with its
// path rules, and the finish hook. The first byte picks the type (and, below 0xE0, makes the
// header consistent with it so the input reaches past the header); the rest is the blob.
// Must hold for a blob that passes: every dependency request names a path that passes the path
// rules and lies under "cooked/", "assets/" or "shaders/"; a listing is bounded by the blob's size;
// the finish hook runs on fake handles; a reflected blob is read and written back (kxtext): its
// text cooks into a blob that passes the same check, and the text settles after one round.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "engine/rendering/materials/renderer_material_hooks.h"
#include "fuzz_support.h"
#include "fuzz_types.h"
#include "lib/allocator_arena_native.h"
#include "lib/kxtext.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

static const char* const k_types[] = {
    "ModelBlobAsset", "MaterialBlobAsset", "TextureBlobAsset", "AnimationBlobAsset", "AssetCatalogBlob",
    "ClothAuthoringBlobAsset", "ExpressionSetBlobAsset", "IkRigBlobAsset", "LipSyncProfileBlobAsset", "UIFontBlobAsset",
    "UIFontPageBlobAsset", "UIFontFamilyBlobAsset", "AudioClipBlobAsset", "SplatSceneBlobAsset", "SceneBlobAsset",
    "EntityChunkBlobAsset", "PrefabBlobAsset", "MaterialShaderBlobAsset", "NnGraphBlobAsset",
    "ParticleMaterialShaderBlobAsset", "ParticleMaterialBlobAsset", "TerrainBlobAsset", "HdrEnvironmentBlobAsset",
    "VfxBlobAsset", "FuzzBlob",
};

static AssetSystem* fuzz_system(void) {
    static AssetSystem* system = nullptr;
    if (system) return system;
    fuzz_work_folder();
    AssetSystemInitDesc desc = {};
    desc.heap_reserve = KX_MB(64);
    desc.lane_heap_reserve = KX_MB(64);
    system = asset_system_create(&desc);
    // What the engine's areas register when they start: the clip and skeleton checks, the
    // material hooks.
    animation_register_asset_checks(system);
    renderer_register_asset_hooks(system);
    // The fuzz type has no hooks; its references are checked by the reflection walk.
    AssetTypeHooks hooks = {fnv1a32_cstr("FuzzBlob"), asset_finish_identity, nullptr, 0};
    asset_register_type(system, &hooks);
    return system;
}

static b32 under_root(const char* p) {
    return strncmp(p, "cooked/", 7) == 0 || strncmp(p, "assets/", 7) == 0 || strncmp(p, "shaders/", 8) == 0;
}

// Writes a blob's text and cooks it again; the cooked blob must pass the check. Floats below what
// nine decimals hold are written as zeros, so the text settles after one round: the second and
// the third text must be the same.
static b32 write_and_cook(const void* blob, const TypeDesc* type, Allocator* temp, StringBuilder* text, void** cooked) {
    sb_create(text, 0, temp);
    if (!kxtext_write(text, type, blob, 1)) return 0;
    u32 size = 0;
    *cooked = kxtext_to_blob(String{text->buf, (u32)text->len}, type, &size, temp);
    FUZZ_CHECK(*cooked != nullptr, "the text of a blob that passed cooks");
    char reason[ASSET_VALIDATE_REASON_BYTES];
    FUZZ_CHECK(asset_blob_validate(*cooked, size, type, reason, sizeof reason), reason);  // a blob cooked from a checked blob's text passes
    return 1;
}

static void read_back(const void* blob, const TypeDesc* type, Allocator* temp) {
    if (!type || !type_is_blob(type) || !type->portable) return;
    StringBuilder first, second, third;
    void *b1 = nullptr, *b2 = nullptr, *b3 = nullptr;
    if (!write_and_cook(blob, type, temp, &first, &b1)) return;
    FUZZ_CHECK(write_and_cook(b1, type, temp, &second, &b2), "a cooked blob writes");
    FUZZ_CHECK(write_and_cook(b2, type, temp, &third, &b3), "a cooked blob writes");
    if (second.len != third.len || memcmp(second.buf, third.buf, second.len) != 0) {
        fprintf(stderr, "second text:\n%.*s\nthird text:\n%.*s\n", (int)second.len, second.buf, (int)third.len, third.buf);
        FUZZ_CHECK(0, "text -> blob -> text settles after one round");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_register_types();
    if (size < 1 || size > 1 << 20) return 0;
    AssetSystem* system = fuzz_system();
    u32 pick = data[0] % (u32)KX_ARRAY_COUNT(k_types);
    b32 patch = data[0] < 0xE0;
    u32 blob_size = (u32)(size - 1);
    void* blob = nullptr;
    if (posix_memalign(&blob, 16, blob_size ? blob_size : 1) != 0) return 0;
    memcpy(blob, data + 1, blob_size);
    u64 typehash = fnv1a32_cstr(k_types[pick]);
    if (patch && blob_size >= sizeof(BlobAssetHeader)) {
        BlobAssetHeader* h = (BlobAssetHeader*)blob;
        h->magic = BLOB_ASSET_MAGIC;
        h->version = BLOB_ASSET_VERSION;
        h->asset_size = blob_size;
        h->asset_type_hash = typehash;
    }

    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator temp;
    allocator_from_arena(&temp, scope.arena);
    const char* path = "cooked/fuzz/blob.kxa";
    AssetLoadResult out = {};
    asset_validate_header(system, 1, path, fnv1a32_cstr(path), 0, 1, blob, blob_size, 1, 0, 1, &temp, &out,
                          patch ? typehash : 0);
    if (out.ok) {
        FUZZ_CHECK(blob_size >= sizeof(BlobAssetHeader), "a blob that passes holds a header");
        if (out.has_dependencies) {
            FUZZ_CHECK(out.request_count == out.dependencies.count && out.request_count > 0, "one request per dependency");
            FUZZ_CHECK(out.request_count <= blob_size / 8, "a listing is bounded by the blob's size");
            for (u32 i = 0; i < out.request_count; ++i) {
                const char* p = out.requests[i].path;
                FUZZ_CHECK(p && asset_path_is_safe(p), "a dependency request passes the path rules");
                FUZZ_CHECK(under_root(p), "a dependency request lies under an asset root");
            }
            const AssetTypeHooks* hooks = asset_type_hooks_find(system, out.typehash);
            if (hooks && hooks->finish) {
                AssetHandle* handles = (AssetHandle*)allocator_alloc(&temp, (u64)out.request_count * sizeof(AssetHandle), 16, 1);
                for (u32 i = 0; i < out.request_count; ++i) handles[i] = ((u64)1 << 32) | (i + 1);
                AssetFinishContext c = {blob, blob_size, blob, path, fnv1a32_cstr(path), out.typehash, handles,
                                        out.request_count, system, &temp};
                hooks->finish(&c);
            }
        }
        read_back(blob, asset_type_reflection(system, out.typehash), &temp);
    }
    temp_end(&scope);
    free(blob);
    return 0;
}
