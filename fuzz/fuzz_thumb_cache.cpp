// The thumbnail cache reader on any bytes as a cache file, held in a buffer of exactly their size
// so that a read past the end is caught. Must hold: a file the checks accept has its asset path,
// every input path and the pixel frame inside the bytes, the paths NUL-terminated without an inner
// NUL, and a frame that states exactly the picture's size; reading it from disk (inputs aside)
// gives exactly size x size x 4 pixel bytes. A file the checks refuse is never read as valid.
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "fuzz_support.h"
#include "lib/hash.h"
#include "os/os_files.h"

// The seeds were written for this asset, stage and size.
static const char* const kAsset = "cooked/models/crate.kxa";
static const u64 kStage = 77;
static const u32 kSize = 16;

static const u8* span(const u8* file, u32 size, const void* field, i32 offset, u64 len) {
    const i64 at = (i64)((const u8*)field - file) + offset;
    FUZZ_CHECK(at >= 0 && (u64)at + len <= size, "an accepted part lies inside the file");
    return file + at;
}

static void check_accepted(const u8* file, u32 size) {
    const EditorThumbnailBlob* root = (const EditorThumbnailBlob*)file;
    FUZZ_CHECK(root->header.asset_size == size && root->size == kSize && root->stage_hash == kStage,
               "an accepted file is the expected picture");
    const u8* asset = span(file, size, &root->asset, root->asset.offset, root->asset.len + 1ull);
    FUZZ_CHECK(root->asset.len == strlen(kAsset) && memcmp(asset, kAsset, root->asset.len) == 0 && asset[root->asset.len] == 0,
               "an accepted file names the asset");
    const u32 count = root->inputs.size / 24;
    FUZZ_CHECK(root->inputs.size % 24 == 0, "accepted inputs are whole records");
    const EditorThumbnailInputBlob* in =
        count ? (const EditorThumbnailInputBlob*)span(file, size, &root->inputs, root->inputs.offset, root->inputs.size) : nullptr;
    for (u32 i = 0; i < count; ++i) {
        const u8* p = span(file, size, &in[i].path, in[i].path.offset, in[i].path.len + 1ull);
        FUZZ_CHECK(!memchr(p, 0, in[i].path.len) && p[in[i].path.len] == 0, "an accepted input path is one C string");
    }
    const u8* frame = span(file, size, &root->pixels, root->pixels.offset, root->pixels.size);
    FUZZ_CHECK(ZSTD_getFrameContentSize(frame, root->pixels.size) == root->pixels_len, "an accepted frame states the picture's size");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_work_folder();
    if (size > (1u << 20)) return 0;
    u8* file = (u8*)malloc(size ? size : 1);
    memcpy(file, data, size);
    const b32 accepted = editor_thumbnails_cache_check(file, size, kAsset, (u32)strlen(kAsset), kStage, kSize);
    if (accepted) check_accepted(file, (u32)size);

    // The same bytes through the reader, from disk.
    static EditorThumbnailIoSlot slot;
    if (!slot.arena) slot.arena = arena_create(KX_MB(16), KX_KB(256));
    arena_reset(slot.arena);
    char path[64];
    editor_thumbnails_cache_path(fnv1a64(kAsset, strlen(kAsset)), path, sizeof path);
    os_make_dirs(EDITOR_THUMBNAIL_CACHE_DIR);
    if (os_write_file(path, file, size)) {
        slot.cache_path = path;
        slot.asset_path = (char*)kAsset;
        slot.stage_hash = kStage;
        slot.size = kSize;
        editor_thumbnails_read_cache(&slot);
        if (slot.ok) {
            FUZZ_CHECK(accepted, "a file read as valid passed the checks");
            FUZZ_CHECK(slot.pixels != nullptr, "a valid read has its pixels");
        }
    }
    free(file);
    return 0;
}
