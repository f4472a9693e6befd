/*
 * Keeps host copies of uploaded submesh descriptors in a handle array and summarises drawn
 * submeshes from their geometry pool entries. Store init attaches the store to the renderer and
 * must run before any add. Add copies every present stream with the store's allocator, so callers
 * may free theirs. Desc reads a record back by handle, while info reads through the model pool
 * instead of the store.
 */
#include "engine/rendering/models/renderer_submesh.h"

#include <string.h>

#include "engine/rendering/models/geometry.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "lib/log.h"

void renderer_submesh_store_init(RendererState* r, RendererSubmeshStore* store, Allocator* a, u32 initial_capacity,
                                 u32 max_submeshes) {
    memset(store, 0, sizeof(*store));
    store->allocator = a;
    store->max_submeshes = max_submeshes;
    // A zero initial capacity becomes 1 and a nonzero limit caps it: initial 64 with limit 16
    // gives 16.
    u32 capacity = initial_capacity ? initial_capacity : 1;
    if (max_submeshes && capacity > max_submeshes) capacity = max_submeshes;
    handle_array_init(&store->records, capacity, max_submeshes, a);
    r->submeshes = store;
}

static const void* renderer_copy_stream(Allocator* a, const void* src, u64 bytes) {
    // Absent optional streams stay null in the copy.
    if (!src) return nullptr;
    // A zero-byte stream still gets a 1-byte, 16-aligned block, so a present stream never becomes
    // null.
    void* dst = allocator_alloc(a, bytes ? bytes : 1, 16, 0);
    memcpy(dst, src, bytes);
    return dst;
}

RendererSubmeshHandle renderer_submesh_store_add(RendererState* r, const SubMeshDesc* desc) {
    KX_ASSERTF(!desc->material, "assert triggered: renderer_upload_model: submesh materials are not supported yet");
    RendererSubmeshStore* store = r->submeshes;
    KX_ASSERTF(store, "assert triggered: renderer_upload_model: the submesh store is not initialised");
    KX_ASSERTF(handle_array_can_add(&store->records), "assert triggered: renderer: submesh count exceeds max_submeshes");

    Allocator* a = store->allocator;
    u64 n = desc->vertex_count;
    RendererSubmeshRecord rec = {};
    // Copying the whole descriptor keeps counts, flags and bounds; each stream pointer is then
    // swapped for its copy.
    rec.desc = *desc;
    SubMeshDesc* d = &rec.desc;
    d->indices = (const u16*)renderer_copy_stream(a, desc->indices, (u64)desc->index_count * sizeof(u16));
    d->positions = (const v3*)renderer_copy_stream(a, desc->positions, n * sizeof(v3));
    d->normals = (const v3*)renderer_copy_stream(a, desc->normals, n * sizeof(v3));
    d->tangents = (const v4*)renderer_copy_stream(a, desc->tangents, n * sizeof(v4));
    d->uvs = (const v2*)renderer_copy_stream(a, desc->uvs, n * sizeof(v2));
    d->uvs1 = (const v2*)renderer_copy_stream(a, desc->uvs1, n * sizeof(v2));
    d->colors = (const v4*)renderer_copy_stream(a, desc->colors, n * sizeof(v4));
    // The half-float flag is cleared without colours so it never describes an absent stream.
    d->colors_f16 = desc->colors ? desc->colors_f16 : 0;
    d->aux = (const u32*)renderer_copy_stream(a, desc->aux, n * sizeof(u32));
    d->outline_normals = (const v3*)renderer_copy_stream(a, desc->outline_normals, n * sizeof(v3));
    // Four indices per vertex: 100 vertices copy 100 * 4 * 2 = 800 bytes.
    d->joint_indices = (const u16*)renderer_copy_stream(a, desc->joint_indices, n * 4 * sizeof(u16));
    d->joint_weights = (const v4*)renderer_copy_stream(a, desc->joint_weights, n * sizeof(v4));
    return handle_array_add(&store->records, &rec);
}

const SubMeshDesc* renderer_submesh_desc(const RendererState* r, RendererSubmeshHandle h) {
    if (!r->submeshes) return nullptr;
    RendererSubmeshRecord* rec = handle_array_get(&r->submeshes->records, h);
    return rec ? &rec->desc : nullptr;
}

u32 renderer_submesh_count(const RendererState* r) { return r->submeshes ? r->submeshes->records.count : 0; }

void renderer_submesh_info(RendererState* r, RendererSubmeshHandle h, RendererSubmeshInfo* out) {
    memset(out, 0, sizeof *out);
    // Without a model pool nothing is drawn, so out stays zeroed.
    const RendererSubmesh* s = r->models ? renderer_submesh_data(r, h) : nullptr;
    if (!s) return;
    const GeometryPoolEntry* g = &s->geometry;
    out->vertex_offset = g->vertices.offset;
    out->vertex_stride = g->vertex_stride;
    out->index_offset = g->indices.offset;
    out->index_count = g->index_count;
    out->bounds_min = g->bounds_min;
    // Extent is max minus min per axis: min (-1,0,2) and max (1,3,2) give (2,3,0).
    out->bounds_extent = v3{g->bounds_max.x - g->bounds_min.x, g->bounds_max.y - g->bounds_min.y, g->bounds_max.z - g->bounds_min.z};
    out->layout = geometry_pool_entry_format_flags(g);
}
