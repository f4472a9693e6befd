// Entity text read and cooked from hostile input, with the fuzz types as components.
// Must hold: no crash or read past the text; when the read succeeds every array of the result
// passes the blob array checks (element type, size, whole elements), every known component's
// data is one value of its type, every override span lies inside its row, sorted and apart, and
// the cooked chunk passes the loader's chunk check.
#include <string.h>

#include "engine/assets/entity_cook.h"
#include "engine/assets/entity_text.h"
#include "lib/allocator_arena_native.h"
#include "fuzz_support.h"
#include "fuzz_types.h"
#include "lib/thread_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_register_types();
    if (size > 1 << 16) return 0;
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    EntityChunkText* root = nullptr;
    u32 version = 0;
    b32 ok = entity_blob_from_text(String{(const char*)data, (u32)size}, &root, &version, &b);
    if (ok) {
        u32 n = 0;
        EntityBlobAsset* entities = BLOB_ARRAY_GET(EntityBlobAsset, &root->entities, &n);
        for (u32 i = 0; i < n; ++i) {
            EntityBlobAsset* e = &entities[i];
            u32 count = 0;
            SceneComponentBlob* c = BLOB_ARRAY_GET(SceneComponentBlob, &e->components, &count);
            for (u32 k = 0; k < count; ++k) {
                if (c[k].stable_type_hash == 0) continue;
                u32 bytes = 0;
                BLOB_ARRAY_GET(u8, &c[k].data, &bytes);
                FUZZ_CHECK(bytes == c[k].data_size, "component data is one value");
            }
            PrefabOverrideBlob* o = BLOB_ARRAY_GET(PrefabOverrideBlob, &e->overrides, &count);
            for (u32 k = 0; k < count; ++k) {
                u32 bytes = 0, spans = 0;
                BLOB_ARRAY_GET(u8, &o[k].row, &bytes);
                FUZZ_CHECK(bytes == o[k].data_size, "override row is one value");
                PrefabFieldSpan* s = BLOB_ARRAY_GET(PrefabFieldSpan, &o[k].spans, &spans);
                for (u32 j = 0; j < spans; ++j) {
                    FUZZ_CHECK((u64)s[j].offset + s[j].size <= bytes, "spans lie inside the row");
                    FUZZ_CHECK(j == 0 || s[j].offset > s[j - 1].offset + s[j - 1].size, "spans are sorted and merged");
                }
            }
            BLOB_ARRAY_GET(u64, &e->removed, &count);
            BLOB_ARRAY_GET(PrefabRemovedComponent, &e->removed_components, &count);
        }
        static Arena* results = arena_create(KX_GB(1), 0);
        arena_reset(results);
        Allocator a;
        allocator_from_arena(&a, results);
        u32 chunk_size = 0;
        const EntityChunkBlobAsset* chunk =
            (const EntityChunkBlobAsset*)entity_chunk_build(root, "fuzz.kxt", b.scratch.arena, &chunk_size, &a);
        FUZZ_CHECK(entity_chunk_check(chunk, chunk_size, "fuzz", "fuzz.kxt"), "the cooked chunk passes the chunk check");
    }
    blob_builder_close(&b);
    return 0;
}
