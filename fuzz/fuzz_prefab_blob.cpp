// libFuzzer target of the cooked prefab check: any image passes or is refused with one ERROR and
// no read outside it; what passes can be followed everywhere the spawn follows it: every block's
// ids and columns, and every row of a reflected column converted to its runtime value.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/entity_formats.h"
#include "engine/host/engine_hooks.h"
#include "fuzz_chunk_rows.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (log_set_min_level(LOG_ERROR + 1), kx_register_engine_types(), type_table_finalize(), true);
    (void)ready;
    if (size > 0xFFFFFFFFu) return 0;
    // A copy of exactly `size` bytes (malloc aligns to 16), so that a read past the image is caught.
    u8* image = (u8*)malloc(size ? size : 1);
    if (size) memcpy(image, data, size);
    if (prefab_blob_check((const PrefabBlobAsset*)image, size, "fuzz", "input")) {
        static Arena* arena = arena_create(KX_GB(1), 0);
        arena_reset(arena);
        Allocator a;
        allocator_from_arena(&a, arena);
        fuzz_convert_chunk_rows((const EntityChunkBlobAsset*)image, &a);
    }
    free(image);
    return 0;
}
