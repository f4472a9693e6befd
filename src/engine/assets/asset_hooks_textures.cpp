// Side files of textures, audio clips, HDR environments and splat scenes.
#include "engine/assets/asset_cook.h"
#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_validate.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

// Returns the descriptor's side-file reference read in place at its fixed offset; every caller
// runs side_file_blob_ok first, so the cast lands inside the blob.
static const StringBlob* side_file_path(const void* blob) {
    return (const StringBlob*)((const u8*)blob + SIDE_FILE_REF_OFFSET);
}

// The copy reads the format word without assuming its offset is 4-byte aligned inside the blob.
static u32 side_file_format(const void* blob) {
    u32 v;
    __builtin_memcpy(&v, (const u8*)blob + SIDE_FILE_FORMAT_OFFSET, sizeof v);
    return v;
}

// These descriptors have no reflection, so the loader checked only their header: the reference
// (and the format after it, when read) must lie inside the blob and its path be a terminated text.
static b32 side_file_blob_ok(const void* blob, b32 with_format, const char* fn) {
    // With the format, the checked record must reach the end of the four-byte format word; without
    // it, only the end of the reference, so hooks that never read the format accept shorter blobs.
    u32 need = with_format ? SIDE_FILE_FORMAT_OFFSET + 4 : SIDE_FILE_REF_OFFSET + (u32)sizeof(BlobAssetRef);
    if (asset_blob_record_ok(blob, blob, need) && asset_blob_string_ok(blob, side_file_path(blob))) return 1;
    LOG_ERROR("assets", "%: malformed blob: its side-file reference lies outside it", fa_cstr(fn));
    return 0;
}

// `p` fills the first placeholder and `extra` the second; callers pass "" when `fmt` has one. The
// name is allocated from `a` and lives as long as the dependency list built from it.
static char* side_file_name(Allocator* a, const char* fmt, String p, const char* extra) {
    String out;
    KX_FORMAT_ARGS(args, fa_str(p.value, p.len), fa_cstr(extra));
    sb_printf_alloc(&out, a, fmt, &args);
    return (char*)out.value;
}

// N exists when "cooked" + N or, failing that, "assets" + N is a file; N begins with '/'.
static b32 side_file_exists(const char* name, Allocator* a) {
    // The scratch arena is chosen apart from `a`, and temp_end drops the joined paths, so only the
    // boolean outlives the call.
    Arena* arena = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    b32 found = 0;
    const char* roots[2] = {"cooked", "assets"};
    // The loop stops at the first hit, so a file under "cooked" wins over one under "assets".
    for (u32 i = 0; i < 2 && !found; ++i) {
        String full;
        KX_FORMAT_ARGS(args, fa_cstr(roots[i]), fa_cstr(name));
        // The root and the name are joined with no separator, so the name's leading '/' supplies
        // it.
        sb_printf_alloc(&full, &scratch, "%%", &args);
        found = os_file_exists(full.value);
    }
    temp_end(&scope);
    return found;
}

// The single item is marked raw with typehash 0: the loader skips the header check for it, and its
// compression comes only from `compressed`, because type_compressed gives 0 for typehash 0.
static AssetDependencyList* side_file_list(AssetDependencyList* list, const char* path, b32 compressed, Allocator* a) {
    list->items = (AssetDependency*)allocator_alloc(a, sizeof(AssetDependency), 16, 1);
    list->items[0].path = path;
    list->items[0].raw = 1;
    list->items[0].typehash = 0;
    list->items[0].compressed = compressed;
    list->count = 1;
    return list;
}

static AssetDependencyList* empty_list(AssetDependencyList* list) {
    list->items = nullptr;
    list->count = 0;
    return list;
}

// Example: path "/tex/a" with format RGBA8 gives "/tex/a_rgba8.ktx" untested. Other formats
// without no_probe try, in order, a KTX named for the GPU's native compression, then "/tex/a.png"
// and "/tex/a.jpg"; raw R16 tries "/tex/a.r16", then "/tex/a.raw".
AssetDependencyList* texture_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32 no_probe, Allocator* a) {
    if (!side_file_blob_ok(blob, 1, "texture_list_dependencies")) return empty_list(list);
    String p = blob_string_get(side_file_path(blob));
    u32 format = side_file_format(blob);
    // The GPU's native compression names only KTX files; RGBA8 gets a fixed name that does not
    // depend on the GPU.
    const char* kind = format == TEX_FORMAT_RGBA8 ? "rgba8" : texture_compression_name(gpu_get_native_compression(format));
    if (no_probe || format == TEX_FORMAT_RGBA8) {
        const char* path = format == TEX_FORMAT_RAW_R16 ? side_file_name(a, "%.r16", p, "") : side_file_name(a, "%_%.ktx", p, kind);
        return side_file_list(list, path, 1, a);
    }
    const char* candidates[2];
    u32 candidate_count = 0;
    if (format == TEX_FORMAT_RAW_R16) {
        candidates[candidate_count++] = side_file_name(a, "%.r16", p, "");
        candidates[candidate_count++] = side_file_name(a, "%.raw", p, "");
    } else {
        const char* ktx = side_file_name(a, "%_%.ktx", p, kind);
        // A cooked KTX for this GPU is preferred over the source images.
        if (side_file_exists(ktx, a)) return side_file_list(list, ktx, 1, a);
        candidates[candidate_count++] = side_file_name(a, "%.png", p, "");
        candidates[candidate_count++] = side_file_name(a, "%.jpg", p, "");
    }
    for (u32 i = 0; i < candidate_count; ++i) {
        if (side_file_exists(candidates[i], a)) return side_file_list(list, candidates[i], 1, a);
    }
    // With an empty list the loader runs the finish hook with no handles, so the blob's reference
    // keeps the handle it already holds.
    LOG_WARN("assets", "texture dep: no image found for %", fa_str(p.value, p.len));
    return empty_list(list);
}

AssetDependencyList* audio_clip_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32 no_probe, Allocator* a) {
    if (!side_file_blob_ok(blob, 1, "audio_clip_list_dependencies")) return empty_list(list);
    String p = blob_string_get(side_file_path(blob));
    // Example: "/sfx/hit" in QOA gives "/sfx/hit.qoa", marked uncompressed; any other format gives
    // "/sfx/hit.wav", marked compressed.
    b32 qoa = side_file_format(blob) == AUDIO_FORMAT_QOA;
    const char* path = side_file_name(a, "%%", p, qoa ? ".qoa" : ".wav");
    // With no_probe the path is listed without an existence test.
    if (!no_probe && !side_file_exists(path, a)) {
        LOG_WARN("assets", "audio clip dep: no audio file found for %", fa_str(p.value, p.len));
        return empty_list(list);
    }
    return side_file_list(list, path, qoa ? 0 : 1, a);
}

AssetDependencyList* hdr_environment_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    // The format is never read here, so the blob need only hold the reference. An empty path means
    // no environment file and no dependency.
    if (!side_file_blob_ok(blob, 0, "hdr_environment_list_dependencies")) return empty_list(list);
    String p = blob_string_get(side_file_path(blob));
    if (p.len == 0) return empty_list(list);
    return side_file_list(list, side_file_name(a, "%.ktx", p, ""), 0, a);
}

AssetDependencyList* splat_scene_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    if (!side_file_blob_ok(blob, 0, "splat_scene_list_dependencies")) return empty_list(list);
    String p = blob_string_get(side_file_path(blob));
    return side_file_list(list, side_file_name(a, "%.splatbin", p, ""), 0, a);
}

// Fails a blob whose reference the listing hook refused.
void* asset_finish_side_file(AssetFinishContext* context) {
    // The reference is checked again because finish also runs with no handles after the listing
    // hook refused the blob; a failed check returns null and fails the load.
    const void* blob = context->blob;
    if (!asset_blob_record_ok(blob, blob, SIDE_FILE_REF_OFFSET + (u32)sizeof(BlobAssetRef)) ||
        !asset_blob_string_ok(blob, side_file_path(blob))) {
        return nullptr;
    }
    // The first handle is written into the blob's own reference, byte by byte, so the field's
    // alignment inside the blob does not matter.
    if (context->dependency_count >= 1) {
        u8* ref = (u8*)context->blob + SIDE_FILE_REF_OFFSET;
        AssetHandle h = context->dependency_handles[0];
        __builtin_memcpy(ref + offsetof(BlobAssetRef, handle), &h, sizeof h);
    }
    return context->blob;
}
