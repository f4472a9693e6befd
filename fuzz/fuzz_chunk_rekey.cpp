// libFuzzer target of re-keying a chunk copy: any image whose header states its size is either
// refused (one ERROR, not a byte changed) or gets fresh, non-zero, distinct stable ids in every
// block with every other byte kept, and the same seed gives the same ids again.
#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "engine/assets/entity_formats.h"
#include "engine/host/engine_hooks.h"
#include "engine/scene/scene_snapshot.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

// Offsets of every block's stable ids in a checked image.
std::vector<std::pair<size_t, u32>> id_ranges(const EntityChunkBlobAsset* c) {
    std::vector<std::pair<size_t, u32>> out;
    u32 n = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &c->blocks, &n);
    for (u32 i = 0; i < n; ++i) {
        u32 k = 0;
        const u64* ids = BLOB_ARRAY_GET(u64, &blocks[i].stable_ids, &k);
        if (k) out.push_back({(size_t)((const u8*)ids - (const u8*)c), k});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (log_set_min_level(LOG_ERROR + 1), kx_register_engine_types(), type_table_finalize(), true);
    static ThreadContext ctx;
    static bool installed = (tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(64), 0), tctx_install(&ctx), true);
    (void)ready;
    (void)installed;
    if (size < sizeof(EntityChunkBlobAsset) + 1 || size > 0xFFFFFFFFu) return 0;
    // The first byte is the seed; the rest the image, whose header is made to state its size.
    u32 seed = data[0];
    size -= 1;
    u8* image = (u8*)malloc(size);
    memcpy(image, data + 1, size);
    EntityChunkBlobAsset* chunk = (EntityChunkBlobAsset*)image;
    chunk->header.asset_size = (u32)size;
    std::vector<u8> before(image, image + size);
    b32 sound = entity_chunk_check(chunk, size, "fuzz", "input");
    entity_chunk_rekey_stable_ids(chunk, seed);
    if (!sound) {
        if (memcmp(image, before.data(), size) != 0) abort();
    } else {
        std::vector<u8> kept(image, image + size), was = before;
        std::set<u64> seen;
        for (auto [at, k] : id_ranges(chunk)) {
            for (u32 j = 0; j < k; ++j) {
                u64 id;
                memcpy(&id, image + at + 8ull * j, 8);
                if (id == 0 || !seen.insert(id).second) abort();
            }
            memset(kept.data() + at, 0, 8ull * k);
            memset(was.data() + at, 0, 8ull * k);
        }
        if (kept != was) abort();
        u8* again = (u8*)malloc(size);
        memcpy(again, before.data(), size);
        entity_chunk_rekey_stable_ids((EntityChunkBlobAsset*)again, seed);
        if (memcmp(again, image, size) != 0) abort();
        free(again);
    }
    tctx_reset_scratch();
    free(image);
    return 0;
}
