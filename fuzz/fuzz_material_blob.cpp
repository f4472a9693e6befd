// The cooked material readers of the renderer: material blobs (property names and values,
// keywords, passes) and material layouts (a shader's property names and words). The input is a
// selector byte (even: a material blob, odd: a layout) and the blob's bytes; the blob's size field
// is set to the bytes given, as the loader does. Must hold: a blob the check accepts reads back
// without leaving itself (names, keywords, pass sources and layout properties all lie inside and
// end in a NUL), its pass bindings name passes inside its pass array, and a layout read into a
// description keeps at most 64 properties whose names lie inside the blob.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

static b32 inside(const u8* blob, size_t size, const char* text) {
    if (!text) return 1;
    const u8* t = (const u8*)text;
    if (t < blob || t >= blob + size) return 0;
    return memchr(t, 0, (size_t)(blob + size - t)) != nullptr;
}

static void read_material(u8* blob, size_t size) {
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob;
    if (!renderer_material_blob_ok(m)) return;
    String source = blob_string_get(&m->shader_source.path);
    FUZZ_CHECK(source.len == 0 || inside(blob, size, source.value), "the source lies inside");
    u32 n = 0;
    const MaterialPropertyBlob* props = BLOB_ARRAY_GET(MaterialPropertyBlob, &m->properties, &n);
    for (u32 i = 0; i < n; ++i) {
        String name = blob_string_get(&props[i].name);
        FUZZ_CHECK(name.len == 0 || inside(blob, size, name.value), "property names lie inside");
    }
    u32 pass_count = 0;
    BLOB_ARRAY_GET(MaterialPassBlob, &m->passes, &pass_count);
    MaterialPassBinding passes[MATERIAL_MAX_PASS_BINDINGS];
    u32 bound = material_blob_pass_bindings(m, passes, MATERIAL_MAX_PASS_BINDINGS);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    for (u32 i = 0; i < bound; ++i) {
        FUZZ_CHECK(passes[i].pass_index < (i32)pass_count, "pass bindings name passes of the blob");
        String s = blob_string_get(passes[i].source);
        FUZZ_CHECK(s.len == 0 || inside(blob, size, s.value), "pass sources lie inside");
        u32 kn = 0;
        const MaterialKeywordBlob* k = BLOB_ARRAY_GET(MaterialKeywordBlob, passes[i].keywords, &kn);
        const char* list[24];
        u32 count = material_keywords_collect(k, kn, list, 24, &a);
        if (count != MATERIAL_KEYWORDS_FULL) material_keywords_hash(list, count);
    }
    temp_end(&scope);
}

static void read_layout(u8* blob, size_t size) {
    const MaterialShaderBlobAsset* layout = (const MaterialShaderBlobAsset*)blob;
    if (!renderer_material_layout_ok(layout)) return;
    static MaterialDesc desc;
    u32 n = renderer_material_layout_to_desc(layout, &desc);
    FUZZ_CHECK(n <= MATERIAL_MAX_PROPERTIES && desc.properties.count == n, "at most 64 properties");
    FUZZ_CHECK(desc.material_data_size == layout->material_data_size, "the data size is the layout's");
    for (u32 i = 0; i < n; ++i) {
        const char* name = desc.properties.items[i].name;  // an empty name is the constant ""
        FUZZ_CHECK(name[0] == 0 || inside(blob, size, name), "layout names lie inside");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1 || size > (1 << 20)) return 0;
    const b32 layout = data[0] & 1;
    ++data;
    --size;
    size_t padded = (size + 15) & ~(size_t)15;
    u8* blob = (u8*)aligned_alloc(16, padded ? padded : 16);
    memset(blob, 0, padded ? padded : 16);
    memcpy(blob, data, size);
    if (size >= sizeof(BlobAssetHeader)) ((BlobAssetHeader*)blob)->asset_size = size;
    if (size >= sizeof(BlobAssetHeader)) {
        if (layout) read_layout(blob, size);
        else read_material(blob, size);
    }
    free(blob);
    return 0;
}
