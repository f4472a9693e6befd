// libFuzzer target of the scene blob check: any image passes or is refused without a read outside
// it; what passes has its folder and every chunk path inside the image.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/entity_formats.h"
#include "lib/log.h"

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (log_set_min_level(LOG_ERROR + 1), true);
    (void)quiet;
    if (size > 0xFFFFFFFFu) return 0;
    u8* image = (u8*)malloc(size ? size : 1);  // exactly `size` bytes, 16-aligned
    if (size) memcpy(image, data, size);
    const SceneBlobAsset* scene = (const SceneBlobAsset*)image;
    if (scene_blob_check(scene, size, "fuzz", "input")) {
        String dir = blob_string_get(&scene->scene_dir);
        FUZZ_CHECK(dir.len == 0 || ((const u8*)dir.value >= image && (const u8*)dir.value + dir.len <= image + size));
        u32 n = 0;
        const SceneChunkRef* refs = BLOB_ARRAY_GET(SceneChunkRef, &scene->chunks, &n);
        for (u32 i = 0; i < n; ++i) {
            String p = blob_string_get(&refs[i].chunk.path);
            FUZZ_CHECK(p.len == 0 || ((const u8*)p.value >= image && (const u8*)p.value + p.len <= image + size));
        }
    }
    free(image);
    return 0;
}
