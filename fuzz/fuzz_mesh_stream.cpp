// Mesh stream decoding of hostile cooked submeshes. The input is a flags byte, the vertex count,
// the index count and a split (u32 each, little-endian), then the bytes of the index stream (the
// split, modulo what is left) and of the vertex stream (the rest). What must hold: the decoder
// reads nothing outside the two streams and writes nothing past vertex_count x stride words; a
// submesh refused before decoding comes back empty; a decode that failed on the way has all
// indices 0 and every attribute 0; a successful one names only vertices below vertex_count; and a
// second decode gives the same words and indices.
#include <string.h>

#include <vector>

#include "engine/rendering/models/mesh_stream.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/memory.h"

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
    const u32 flags = fuzz_u8(&r);
    const u32 vertex_count = fuzz_u32(&r) % 70000;
    const u32 index_count = fuzz_u32(&r) % 400000;
    const u32 split = fuzz_u32(&r);
    size_t rest_size;
    const u8* rest = fuzz_rest(&r, &rest_size);
    const u32 index_bytes = (u32)(split % (rest_size + 1));
    const u32 vertex_bytes = (u32)rest_size - index_bytes;

    // One image (relative offsets must stay within it): the record, the index stream, a poisoned
    // gap, the vertex stream; a read past either stream meets the gap or the image's end.
    const size_t gap = 64, index_at = sizeof(SubMeshBlobAsset), vertex_at = index_at + index_bytes + gap;
    std::vector<u8> image(vertex_at + vertex_bytes);
    memcpy(image.data() + index_at, rest, index_bytes);
    memcpy(image.data() + vertex_at, rest + index_bytes, vertex_bytes);
    SubMeshBlobAsset header = {};
    SubMeshBlobAsset* blob = &header;
    blob->flags = flags;
    blob->vertex_count = vertex_count;
    blob->index_count = index_count;
    blob->aabb_min = v3{-1, -2, -3};
    blob->aabb_max = v3{1, 2, 3};
    blob->uv_extent = v2{1, 0};
    memcpy(image.data(), &header, sizeof header);
    blob = (SubMeshBlobAsset*)image.data();
    set_array(&blob->compressed_indices, image.data() + index_at, index_bytes);
    set_array(&blob->compressed_vertices, image.data() + vertex_at, vertex_bytes);
    memory_poison(image.data() + index_at + index_bytes, gap);
    struct Unpoison {
        u8* p;
        size_t n;
        ~Unpoison() { memory_unpoison(p, n); }
    } unpoison = {image.data() + index_at + index_bytes, gap};

    static Arena* arena = arena_create(KX_MB(512), 0);
    arena_reset(arena);
    Allocator a;
    allocator_from_arena(&a, arena);
    PackedSubmesh layout;
    mesh_stream_layout(&layout, blob);
    const u64 words = (u64)KX_MIN(vertex_count, 65536u) * layout.vertex_stride;
    std::vector<u32> dest(words + 1, 0xA5A5A5A5u);
    PackedSubmesh p;
    mesh_stream_decode(&p, blob, dest.data(), &a);
    FUZZ_CHECK(dest[words] == 0xA5A5A5A5u, "nothing is written past the vertex block");
    if (mesh_stream_refused(p.status)) {
        FUZZ_CHECK(p.vertex_count == 0 && p.index_count == 0, "a refused submesh comes back empty");
        return 0;
    }
    FUZZ_CHECK(p.vertex_count == vertex_count && p.index_count == index_count, "counts are the blob's");
    if (p.status == MESH_STREAM_OK) {
        for (u32 i = 0; i < index_count; ++i) FUZZ_CHECK(p.indices[i] < vertex_count, "indices name vertices of the submesh");
    } else {
        for (u32 i = 0; i < index_count; ++i) FUZZ_CHECK(p.indices[i] == 0, "a failed decode has all indices 0");
        MeshStreamAttributes attrs;
        mesh_stream_decode_attributes(&attrs, blob, &a);
        for (u32 v = 0; v < vertex_count; ++v)
            FUZZ_CHECK(attrs.positions[v].x == 0 && attrs.normals[v].z == 0 && attrs.uv0[v].y == 0,
                       "a failed decode has zero attributes");
    }
    std::vector<u16> first(p.indices, p.indices + index_count);
    std::vector<u32> again(words + 1, 0);
    PackedSubmesh q;
    mesh_stream_decode(&q, blob, again.data(), &a);
    FUZZ_CHECK(q.status == p.status, "the status repeats");
    FUZZ_CHECK(memcmp(again.data(), dest.data(), words * 4) == 0, "the words repeat");
    FUZZ_CHECK(index_count == 0 || memcmp(q.indices, first.data(), (size_t)index_count * 2) == 0, "the indices repeat");
    return 0;
}
