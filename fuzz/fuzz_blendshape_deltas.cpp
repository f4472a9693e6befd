// Blendshape target streams on hostile input: the affected vertex count (u32), then a split (u32),
// then the bytes of the index stream (the split, modulo what is left) and of the delta stream (the
// rest). What must hold: nothing is read outside the streams; a count above 65536 decodes as none;
// otherwise exactly that many indices and deltas come back, the indices being the running sums of
// the decoded steps, the deltas 12-bit steps around the range's middle; a second decode repeats.
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/rendering/models/blendshapes.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/memory.h"
#include "lib/rans.h"

static void set_array(BlobArray* a, const u8* target, u32 size) {
    a->offset = size ? (i32)(target - (const u8*)a) : 0;
    a->size = size;
    a->type_size = 1;
    a->typehash = fnv1a32_cstr("u8");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > (1 << 20)) return 0;
    FuzzReader r = {data, size, 0};
    const u32 count = fuzz_u32(&r) % 70000;
    const u32 split = fuzz_u32(&r);
    size_t rest_size;
    const u8* rest = fuzz_rest(&r, &rest_size);
    const u32 index_bytes = (u32)(split % (rest_size + 1)), delta_bytes = (u32)rest_size - index_bytes;

    // One image: the record, the index stream, a poisoned gap, the delta stream.
    const size_t gap = 64, index_at = sizeof(BlendshapeTargetSubmesh), delta_at = index_at + index_bytes + gap;
    std::vector<u8> image(delta_at + delta_bytes);
    memcpy(image.data() + index_at, rest, index_bytes);
    memcpy(image.data() + delta_at, rest + index_bytes, delta_bytes);
    BlendshapeTargetSubmesh* t = (BlendshapeTargetSubmesh*)image.data();
    t->affected_vertex_count = count;
    t->delta_min = v3{-1, 0, 2};
    t->delta_extent = v3{2, 0.5f, 1e-3f};
    set_array(&t->compressed_indices, image.data() + index_at, index_bytes);
    set_array(&t->compressed_deltas, image.data() + delta_at, delta_bytes);
    memory_poison(image.data() + index_at + index_bytes, gap);

    static Arena* arena = arena_create(KX_MB(64), 0);
    arena_reset(arena);
    Allocator a;
    allocator_from_arena(&a, arena);
    BlendshapeDeltas d = blendshape_target_submesh_decode(t, &a);
    FUZZ_CHECK(d.count == (count <= 65536 ? count : 0), "the count is the record's, or none above 65536");
    if (d.count) {
        std::vector<i16> steps(count);
        entropy_decode_u16(image.data() + index_at, index_bytes, steps.data(), count, &a);
        u16 running = 0;
        for (u32 i = 0; i < count; ++i) {
            running = (u16)(running + (u16)steps[i]);
            FUZZ_CHECK(d.indices[i] == running, "indices are running sums of the steps");
            FUZZ_CHECK(fabsf(d.deltas[i].x) <= 20 && d.deltas[i].z >= 1.98f && d.deltas[i].z <= 2.02f,
                       "deltas stay near their range");
        }
        BlendshapeDeltas e = blendshape_target_submesh_decode(t, &a);
        FUZZ_CHECK(memcmp(e.indices, d.indices, (size_t)count * 2) == 0 && memcmp(e.deltas, d.deltas, (size_t)count * 12) == 0,
                   "a second decode repeats");
    }
    memory_unpoison(image.data() + index_at + index_bytes, gap);
    return 0;
}
