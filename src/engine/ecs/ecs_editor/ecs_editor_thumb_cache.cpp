// Thumbnail cache files: one EditorThumbnailBlob per picture, named by the path's key. The reader
// takes the file as outside input: every offset and length is checked against the file before it
// is followed, strings are compared by length, and the zstd frame must state exactly the picture's
// size before anything is decompressed.
#include <stdio.h>
#include <string.h>
#include <zstd.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "os/os_files.h"

// ---------------------------------------------------------------------------------------------
// Reflection

static const FieldDesc EditorThumbnailInputBlob_fields[] = {
    REFLECT_BLOB_STRING(EditorThumbnailInputBlob, path),
    REFLECT_FIELD(EditorThumbnailInputBlob, size, FIELD_KIND_U64),
    REFLECT_FIELD(EditorThumbnailInputBlob, mtime_us, FIELD_KIND_I64),
};
REFLECT_TYPE(EditorThumbnailInputBlob, EditorThumbnailInputBlob_fields);

static const FieldDesc EditorThumbnailBlob_fields[] = {
    REFLECT_BLOB_HEADER(EditorThumbnailBlob, header),
    REFLECT_BLOB_STRING(EditorThumbnailBlob, asset),
    REFLECT_FIELD(EditorThumbnailBlob, stage_hash, FIELD_KIND_U64),
    REFLECT_FIELD(EditorThumbnailBlob, size, FIELD_KIND_U32),
    REFLECT_FIELD(EditorThumbnailBlob, pixels_len, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(EditorThumbnailBlob, inputs, EditorThumbnailInputBlob, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(EditorThumbnailBlob, pixels, u8, FIELD_KIND_U8),
};
REFLECT_TYPE(EditorThumbnailBlob, EditorThumbnailBlob_fields);

static const FieldDesc ThumbnailStageBlob_fields[] = {
    REFLECT_BLOB_HEADER(ThumbnailStageBlob, header),
    REFLECT_FIELD(ThumbnailStageBlob, size, FIELD_KIND_U32),
    REFLECT_FIELD(ThumbnailStageBlob, supersample, FIELD_KIND_U32),
    REFLECT_FIELD(ThumbnailStageBlob, fov_degrees, FIELD_KIND_F32),
    REFLECT_FIELD(ThumbnailStageBlob, yaw_degrees, FIELD_KIND_F32),
    REFLECT_FIELD(ThumbnailStageBlob, pitch_degrees, FIELD_KIND_F32),
    REFLECT_FIELD(ThumbnailStageBlob, padding, FIELD_KIND_F32),
    REFLECT_FIELD(ThumbnailStageBlob, key_euler_degrees, FIELD_KIND_VEC3),
    REFLECT_STRUCT(ThumbnailStageBlob, key_color, ColorF32),
    REFLECT_FIELD(ThumbnailStageBlob, key_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(ThumbnailStageBlob, fill_euler_degrees, FIELD_KIND_VEC3),
    REFLECT_STRUCT(ThumbnailStageBlob, fill_color, ColorF32),
    REFLECT_FIELD(ThumbnailStageBlob, fill_intensity, FIELD_KIND_F32),
    REFLECT_STRUCT(ThumbnailStageBlob, ambient_color, ColorF32),
    REFLECT_FIELD(ThumbnailStageBlob, ambient_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(ThumbnailStageBlob, ev100, FIELD_KIND_F32),
    REFLECT_FIELD(ThumbnailStageBlob, tonemap, FIELD_KIND_U32),
    REFLECT_FILE_REF(ThumbnailStageBlob, material_mesh),
    REFLECT_FIELD(ThumbnailStageBlob, timeout_seconds, FIELD_KIND_F32),
    REFLECT_FIELD(ThumbnailStageBlob, settle_frames, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(ThumbnailStageBlob, skip_shaders, StringBlob, FIELD_KIND_STRING),
};
REFLECT_TYPE(ThumbnailStageBlob, ThumbnailStageBlob_fields);

static const TypeDesc* const k_thumbnail_types[] = {&ThumbnailStageBlob_type, &EditorThumbnailInputBlob_type,
                                                    &EditorThumbnailBlob_type};

const TypeDesc* const* editor_thumbnails_types(u32* out_count) {
    *out_count = (u32)KX_ARRAY_COUNT(k_thumbnail_types);
    return k_thumbnail_types;
}

// ---------------------------------------------------------------------------------------------
// Names and the stage hash

u32 editor_thumbnails_cache_path(u64 key, char* out, u32 cap) {
    // snprintf returns the length it would have written, so a result of cap or more means the name
    // was cut and 0 is returned. Example: key 0x1a2b gives ".kx/thumbnails/1a2b.kxa", which is 23
    // characters and needs cap of at least 24.
    int n = snprintf(out, cap, "%s/%llx.kxa", EDITOR_THUMBNAIL_CACHE_DIR, (unsigned long long)key);
    return n > 0 && (u32)n < cap ? (u32)n : 0;
}

// The FNV-1a 64 prime, used below to mix the separate partial hashes into one value.
static const u64 THUMB_FNV64_PRIME = 0x100000001b3ull;

static u64 thumb_string_hash(const StringBlob* s) {
    // An empty string hashes zero bytes of a literal, so its offset is never followed.
    const char* text = s->len ? (const char*)s + s->offset : "";
    return fnv1a64(text, s->len);
}

u64 editor_thumbnails_stage_hash(const ThumbnailStageBlob* stage) {
    const u8* from = (const u8*)&stage->size;
    // This hashes the bytes from size through tonemap, which are 56 through 171, 116 bytes in all.
    // The header, timeout_seconds and settle_frames are left out, so changing those does not
    // invalidate cached pictures. The material mesh path and each skip shader path are folded in
    // after it.
    const u64 h1 = fnv1a64(from, offsetof(ThumbnailStageBlob, tonemap) + sizeof(u32) - offsetof(ThumbnailStageBlob, size));
    const u64 h2 = thumb_string_hash(&stage->material_mesh.path);
    u64 h = (h1 ^ h2) * THUMB_FNV64_PRIME;
    // BlobArray offsets are relative to the array field itself, and are only followed when the
    // array holds any bytes.
    const StringBlob* skip = stage->skip_shaders.size ? (const StringBlob*)((const u8*)&stage->skip_shaders + stage->skip_shaders.offset) : nullptr;
    // size is counted in bytes, so the number of strings is bytes divided by sizeof(StringBlob).
    const u32 skip_count = stage->skip_shaders.size / sizeof(StringBlob);
    for (u32 i = 0; i < skip_count; ++i) h = (h ^ thumb_string_hash(&skip[i])) * THUMB_FNV64_PRIME;
    return (h ^ 1) * THUMB_FNV64_PRIME;
}

// ---------------------------------------------------------------------------------------------
// Reading

// The range [at, at + len) of a field's relative target, when it lies inside the file.
static b32 thumb_span(const u8* file, u64 file_size, const void* field, i32 offset, u64 len, u64 align, u64* out_at) {
    // Relative offsets are measured from the field's own address, so the target's file position is
    // the field's position plus the offset.
    const i64 at = (i64)((const u8*)field - file) + (i64)offset;
    // The length is compared against the bytes left after at, instead of adding at and len, so a
    // huge len cannot overflow past the check. Example: file_size 100, at 90, len 20 is refused
    // because 20 > 10.
    if (at < 0 || (u64)at > file_size || len > file_size - (u64)at) return 0;
    // The alignment is tested on the real address, because the caller casts the range to typed
    // records.
    if (align > 1 && ((uintptr_t)(file + at) & (align - 1))) return 0;
    *out_at = (u64)at;
    return 1;
}

// A stored string usable as a C string: inside the file, no NUL within, a NUL right after.
static const char* thumb_cstring(const u8* file, u64 file_size, const StringBlob* s) {
    u64 at;
    // The range asked for is len + 1 bytes, so the terminator must also lie inside the file.
    if (!thumb_span(file, file_size, s, s->offset, (u64)s->len + 1, 1, &at)) return nullptr;
    const char* text = (const char*)file + at;
    // The string is refused if it has a NUL inside it, since strcmp-style use would see a shorter
    // path than the stored length.
    if (memchr(text, 0, s->len) || text[s->len] != 0) return nullptr;
    return text;
}

b32 editor_thumbnails_cache_check(const u8* file, u64 file_size, const char* asset_path, u32 asset_path_len,
                                  u64 stage_hash, u32 size) {
    // The root is read by a cast, so the buffer must hold at least the whole root and be
    // 8-aligned.
    if (file_size < sizeof(EditorThumbnailBlob) || ((uintptr_t)file & 7)) return 0;
    const EditorThumbnailBlob* root = (const EditorThumbnailBlob*)file;
    if (root->header.magic != BLOB_ASSET_MAGIC || root->header.version != EDITOR_THUMBNAIL_FILE_VERSION) return 0;
    // The header's own size must equal the file length, so truncated files and files with trailing
    // bytes both fail.
    if (root->header.asset_type_hash != fnv1a32_cstr("EditorThumbnailBlob") || root->header.asset_size != file_size) return 0;
    // The product is taken in u64 so it cannot wrap. Example: size 256 requires pixels_len 262144.
    if (root->stage_hash != stage_hash || root->size != size || (u64)root->pixels_len != (u64)size * size * 4) return 0;
    const char* asset = thumb_cstring(file, file_size, &root->asset);
    // The path is compared by length first, then by bytes, so a stored path that only begins with
    // the expected one does not match.
    if (!asset || root->asset.len != asset_path_len || memcmp(asset, asset_path, asset_path_len) != 0) return 0;
    const BlobArray* in = &root->inputs;
    // The descriptor must name 24-byte input records and hold a whole number of them. An empty
    // array still needs the right type size and hash, which the writer keeps.
    if (in->type_size != sizeof(EditorThumbnailInputBlob) || in->typehash != fnv1a32_cstr("EditorThumbnailInputBlob") ||
        in->size % sizeof(EditorThumbnailInputBlob) != 0)
        return 0;
    u64 at;
    if (in->size) {
        // Input records hold 64-bit fields and are read in place, so their start must be
        // 8-aligned.
        if (!thumb_span(file, file_size, in, in->offset, in->size, 8, &at)) return 0;
        const EditorThumbnailInputBlob* inputs = (const EditorThumbnailInputBlob*)(file + at);
        for (u32 i = 0; i < in->size / sizeof(EditorThumbnailInputBlob); ++i)
            if (!thumb_cstring(file, file_size, &inputs[i].path)) return 0;
    }
    const BlobArray* px = &root->pixels;
    if (px->type_size != 1 || px->typehash != fnv1a32_cstr("u8") || px->size == 0) return 0;
    if (!thumb_span(file, file_size, px, px->offset, px->size, 1, &at)) return 0;
    // The frame must state the picture's exact size: nothing else is decompressed.
    const unsigned long long stated = ZSTD_getFrameContentSize(file + at, px->size);
    return stated == (unsigned long long)root->pixels_len;
}

void editor_thumbnails_read_cache(EditorThumbnailIoSlot* slot) {
    // The outputs are cleared first, so every early return below leaves ok at 0 with no pointers
    // left from an earlier claim.
    slot->ok = 0;
    slot->inputs = nullptr;
    slot->input_count = 0;
    slot->pixels = nullptr;
    // A file above half the slot's arena cannot be a picture this service wrote: refused unread.
    const u64 file_size = os_file_size(slot->cache_path);
    // The size is read before the file, so a file too small for a root, or too large, is never
    // loaded into the arena.
    if (file_size < sizeof(EditorThumbnailBlob) || file_size > slot->arena->reserved / 2) return;
    Allocator a;
    allocator_from_arena(&a, slot->arena);
    // The file is read into the slot's arena. The paths and pixels handed out below point into it
    // and stay valid until the slot is claimed again.
    OsFileData data = os_read_file(slot->cache_path, &a);
    if (!data.ok) return;
    const u8* file = data.data;
    if (!editor_thumbnails_cache_check(file, data.size, slot->asset_path, (u32)strlen(slot->asset_path), slot->stage_hash,
                                       slot->size))
        return;
    const EditorThumbnailBlob* root = (const EditorThumbnailBlob*)file;
    const u32 count = root->inputs.size / (u32)sizeof(EditorThumbnailInputBlob);
    const EditorThumbnailInputBlob* stored =
        count ? (const EditorThumbnailInputBlob*)((const u8*)&root->inputs + root->inputs.offset) : nullptr;
    EditorThumbnailInput* inputs =
        count ? (EditorThumbnailInput*)arena_alloc(slot->arena, sizeof(EditorThumbnailInput) * count, 8, 1) : nullptr;
    // If the allocation fails, the read ends with ok still 0.
    if (count && !inputs) return;
    for (u32 i = 0; i < count; ++i) {
        // The path points into the file buffer, which cache_check has already shown to be
        // NUL-terminated.
        const char* path = (const char*)&stored[i].path + stored[i].path.offset;
        OsFileInfo info = os_file_info(path);
        // If any input is gone or its size or modification time differs from the stored one, the
        // whole file is rejected and the picture must be rendered again.
        if (!info.exists || info.size != stored[i].size || (i64)info.modified != stored[i].mtime_us) return;
        inputs[i].path = (char*)path;
        inputs[i].size = stored[i].size;
        inputs[i].mtime_us = stored[i].mtime_us;
    }
    u32 out_size = 0;
    const u8* frame = (const u8*)&root->pixels + root->pixels.offset;
    // The frame was checked to state pixels_len bytes; the decompressed length is still compared
    // before it is used.
    u8* pixels = (u8*)asset_zstd_decompress(frame, root->pixels.size, &a, &out_size);
    if (!pixels || out_size != root->pixels_len) return;
    // The slot's outputs are only published once every check has passed.
    slot->inputs = inputs;
    slot->input_count = count;
    slot->pixels = pixels;
    slot->ok = 1;
}

// ---------------------------------------------------------------------------------------------
// Writing

void editor_thumbnails_write_cache(EditorThumbnailIoSlot* slot) {
    // ok stays 0 unless the final write succeeds.
    slot->ok = 0;
    Allocator a;
    allocator_from_arena(&a, slot->arena);
    // Stage sizes are at most 1024, so this is at most 4 MiB and fits in a u32.
    const u32 pixels_len = slot->size * slot->size * 4;
    u32 packed_len = 0;
    // The picture is compressed at zstd level 3 into the slot's arena.
    void* packed = asset_zstd_compress(slot->pixels, pixels_len, 3, &a, &packed_len);
    if (!packed) return;

    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(&a), 0);
    // The root is allocated first, because the reader casts the start of the file as the root.
    EditorThumbnailBlob* root = (EditorThumbnailBlob*)blob_builder_alloc(&b, sizeof(EditorThumbnailBlob), 8, nullptr);
    blob_builder_string(&b, &root->asset, slot->asset_path, (u32)strlen(slot->asset_path));
    root->stage_hash = slot->stage_hash;
    root->size = slot->size;
    root->pixels_len = pixels_len;
    EditorThumbnailInputBlob* inputs = nullptr;
    if (slot->input_count)
        inputs = (EditorThumbnailInputBlob*)blob_builder_array(&b, &root->inputs, slot->input_count, &EditorThumbnailInputBlob_type, 8);
    else {
        // With no inputs, the descriptor still gets its type size and hash, because cache_check
        // refuses an inputs array without them.
        root->inputs.type_size = sizeof(EditorThumbnailInputBlob);
        root->inputs.typehash = fnv1a32_cstr("EditorThumbnailInputBlob");
    }
    for (u32 i = 0; i < slot->input_count; ++i) {
        blob_builder_string(&b, &inputs[i].path, slot->inputs[i].path, (u32)strlen(slot->inputs[i].path));
        inputs[i].size = slot->inputs[i].size;
        inputs[i].mtime_us = slot->inputs[i].mtime_us;
    }
    u8* frame = (u8*)blob_builder_array(&b, &root->pixels, packed_len, &u8_type, 1);
    memcpy(frame, packed, packed_len);
    root->header.magic = BLOB_ASSET_MAGIC;
    // The reader accepts only this exact version, so raising EDITOR_THUMBNAIL_FILE_VERSION makes
    // every existing cache file miss.
    root->header.version = EDITOR_THUMBNAIL_FILE_VERSION;
    u32 image_size = 0;
    void* image = blob_builder_finish(&b, &root->header, "EditorThumbnailBlob", &image_size, &a);
    blob_builder_close(&b);

    // The parent directory is made before the cache directory.
    os_make_dirs(".kx");
    os_make_dirs(EDITOR_THUMBNAIL_CACHE_DIR);
    // The file layer writes a temporary file of this writer's own and renames it over the path, so
    // an interrupted write never leaves a partial file under the final name.
    slot->ok = os_write_file(slot->cache_path, image, image_size) ? 1 : 0;
}
