/*
 * Keeps submesh vertex words and 16-bit indices in two staged GPU buffers and hands out a
 * GeometryPoolEntry with each submesh's ranges and layout. geometry_pool_add_blob either decodes
 * at once into new ranges, or reserves the ranges, marks them dirty and queues the blob.
 * geometry_pool_drain, run by all lanes together, then decodes the queue straight into the mapped
 * buffers. geometry_pool_free retires an entry's ranges with the GPU frame index, and
 * geometry_pool_retire frees them three frames later and flushes both buffers. add_blob and free
 * must not run while a drain holds the claim counter, which only the drain's last step resets.
 */
#include "engine/rendering/models/geometry.h"

#include <string.h>

#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Each of the four bookkeeping arenas reserves 4 MiB; lists start at 256 items; with no size given
// the buffers hold 2097152 words and 2097152 indices.
enum {
    GEOMETRY_ARENA_RESERVE = 4 << 20,
    GEOMETRY_LIST_CAPACITY = 256,
    GEOMETRY_DEFAULT_WORDS = 2097152,
    GEOMETRY_DEFAULT_INDICES = 2097152,
};
#define GEOMETRY_NO_TOKEN 0xFFFFFFFFu

// Sizes come in bytes and are turned into elements of stride bytes: an 8 MiB vertex buffer with
// stride 4 holds 2097152 words, and a zero size takes the fallback count instead.
static void make_staged(GpuStagedBuffer* out, i32 type, u32 stride, u64 size, u64 reserve, u32 fallback, u32 max_allocs,
                        const char* name, Allocator* bookkeeping) {
    GpuStagedBufferDesc d = {};
    d.type = type;
    d.stride = stride;
    d.capacity = size ? (u32)(size / stride) : fallback;
    d.reserve = (u32)(reserve / stride);
    d.max_allocs = max_allocs;
    d.label = name;
    d.allocator = bookkeeping;
    gpu_staged_buffer_create(out, &d);
}

GeometryPool* geometry_pool_create(const GeometryPoolDesc* desc, Allocator* a) {
    GeometryPool* p = (GeometryPool*)allocator_alloc(a, sizeof(GeometryPool), 64, 1);
    // The caller's allocator is copied by value into the pool.
    p->allocator = *a;
    // Arena 0 backs the vertex buffer's bookkeeping, 1 the index buffer's, 2 the decode queue and
    // 3 the retired list.
    for (u32 i = 0; i < 4; ++i) {
        p->arenas[i] = arena_create(GEOMETRY_ARENA_RESERVE, 0);
        allocator_from_arena(&p->arena_allocators[i], p->arenas[i]);
    }
    const char* name = desc->name ? desc->name : "geometry pool";
    make_staged(&p->vertices, GPU_BUFFER_STORAGE, 4, desc->vertex_buffer_size, desc->vertex_buffer_reserve,
                GEOMETRY_DEFAULT_WORDS, desc->max_allocs, name, &p->arena_allocators[0]);
    make_staged(&p->indices, GPU_BUFFER_INDEX, 2, desc->index_buffer_size, desc->index_buffer_reserve,
                GEOMETRY_DEFAULT_INDICES, desc->max_allocs, name, &p->arena_allocators[1]);
    p->queue = (GeometryPendingDecode*)allocator_alloc(&p->arena_allocators[2],
                                                       GEOMETRY_LIST_CAPACITY * sizeof(GeometryPendingDecode), 16, 0);
    p->queue_capacity = GEOMETRY_LIST_CAPACITY;
    p->retired = (GeometryRetiredRange*)allocator_alloc(&p->arena_allocators[3],
                                                        GEOMETRY_LIST_CAPACITY * sizeof(GeometryRetiredRange), 16, 0);
    p->retired_capacity = GEOMETRY_LIST_CAPACITY;
    return p;
}

// Frees the GPU buffers and the arenas; the pool struct itself is not freed here.
void geometry_pool_destroy(GeometryPool* pool) {
    gpu_staged_buffer_destroy(&pool->vertices);
    gpu_staged_buffer_destroy(&pool->indices);
    for (u32 i = 0; i < 4; ++i) {
        arena_destroy(pool->arenas[i]);
        pool->arenas[i] = nullptr;
    }
}

// Doubles the capacity (8 from 0) until one more element fits.
static void* grow_for_one(Allocator* a, void* items, u32 count, u32* capacity, u32 element_size) {
    // Example: count 256 with capacity 256 grows to 512; a list with room comes back unchanged.
    if (count < *capacity) return items;
    u32 c = *capacity ? *capacity : 8;
    while (c < count + 1) c *= 2;
    *capacity = c;
    return allocator_realloc(a, items, (u64)c * element_size, 0);
}

static void reserve_range(GpuStagedBuffer* s, u32 count, GpuStagedAlloc* out) {
    out->count = count;
    // An empty range takes no allocation and carries GEOMETRY_NO_TOKEN, which free and retire
    // skip.
    if (count == 0) {
        out->offset = 0;
        out->token = GEOMETRY_NO_TOKEN;
        return;
    }
    out->offset = gpu_staged_buffer_alloc(s, count, &out->token);
}

static void entry_layout(GeometryPoolEntry* e, const PackedSubmesh* layout) {
    e->index_count = layout->index_count;
    e->vertex_count = layout->vertex_count;
    e->vertex_stride = layout->vertex_stride;
    e->joint_index_bits = layout->joint_index_bits;
    e->has_uv1 = layout->has_uv1;
    e->has_colors = layout->has_colors;
    e->colors_f16 = layout->colors_f16;
    e->has_aux = layout->has_aux;
    e->has_outline_normals = layout->has_outline_normals;
    e->bounds_min = layout->bounds_min;
    e->bounds_max = layout->bounds_max;
    e->uv_min = layout->uv_min;
    e->uv_extent = layout->uv_extent;
}

static void log_failed(const char* fn, const SubMeshBlobAsset* blob, u32 status) {
    String name = blob_string_get(&blob->name);
    LOG_ERROR("renderer", "%: submesh '%' does not decode: %; it is drawn empty", fa_cstr(fn), fa_str(name.value, name.len),
              fa_cstr(mesh_stream_status_text(status)));
}

GeometryPoolEntry geometry_pool_add_blob(GeometryPool* p, const SubMeshBlobAsset* blob, b32 deferred) {
    GeometryPoolEntry e = {};
    PackedSubmesh layout;
    mesh_stream_layout(&layout, blob);
    const u32 status = mesh_stream_check(blob);
    // A blob failing mesh_stream_check keeps its layout flags but gets zero counts.
    if (status != MESH_STREAM_OK) {
        // Counts that fail the checks size nothing: the entry owns no ranges.
        log_failed("geometry_pool_add_blob", blob, status);
        layout.vertex_count = layout.index_count = 0;
        entry_layout(&e, &layout);
        e.vertices = GpuStagedAlloc{0, 0, GEOMETRY_NO_TOKEN};
        e.indices = GpuStagedAlloc{0, 0, GEOMETRY_NO_TOKEN};
        return e;
    }
    // Immediate path: decodes into scratch, and the entry's layout comes from the decoded result,
    // which is kept even when decoding logs a failure status.
    if (!deferred) {
        Arena* arena = tctx_scratch(nullptr);
        TempScope scope;
        temp_begin(&scope, arena);
        Allocator scratch;
        allocator_from_arena(&scratch, arena);
        PackedSubmesh packed;
        mesh_stream_decode(&packed, blob, nullptr, &scratch);
        if (packed.status != MESH_STREAM_OK) log_failed("geometry_pool_add_blob", blob, packed.status);
        entry_layout(&e, &packed);
        // Vertex words are vertex_count * vertex_stride, so vertex_stride counts 4-byte words.
        const u32 words = packed.vertex_count * packed.vertex_stride;
        if (words) {
            gpu_staged_buffer_alloc_data(&e.vertices, &p->vertices, packed.vertices, words);
        } else {
            e.vertices = GpuStagedAlloc{0, 0, GEOMETRY_NO_TOKEN};
        }
        if (packed.index_count) {
            gpu_staged_buffer_alloc_data(&e.indices, &p->indices, packed.indices, packed.index_count);
        } else {
            e.indices = GpuStagedAlloc{0, 0, GEOMETRY_NO_TOKEN};
        }
        temp_end(&scope);
        return e;
    }
    // Deferred path: ranges are sized from the blob's layout without decoding and marked dirty
    // now, so the flush after the drain uploads what it writes.
    entry_layout(&e, &layout);
    reserve_range(&p->vertices, e.vertex_stride * e.vertex_count, &e.vertices);
    reserve_range(&p->indices, e.index_count, &e.indices);
    gpu_staged_buffer_mark_dirty(&p->vertices, e.vertices.offset, e.vertices.count);
    gpu_staged_buffer_mark_dirty(&p->indices, e.indices.offset, e.indices.count);
    KX_ASSERTF(__atomic_load_n(&p->claim, __ATOMIC_ACQUIRE) == 0,
               "assert triggered: geometry_pool_add_blob: called while a drain claims the queue%", fa_cstr(""));
    // An entry with no ranges has nothing to decode and is not queued.
    if (e.vertices.count == 0 && e.indices.count == 0) return e;
    p->queue = (GeometryPendingDecode*)grow_for_one(&p->arena_allocators[2], p->queue, p->queue_count, &p->queue_capacity,
                                                    sizeof(GeometryPendingDecode));
    // The queue keeps the blob pointer, so the blob has to stay readable until the drain.
    p->queue[p->queue_count++] = GeometryPendingDecode{e, blob};
    return e;
}

// Ranges match when both offsets and both tokens agree; counts are not compared.
static b32 same_ranges(const GeometryPoolEntry* a, const GeometryPoolEntry* b) {
    return a->vertices.offset == b->vertices.offset && a->vertices.token == b->vertices.token &&
           a->indices.offset == b->indices.offset && a->indices.token == b->indices.token;
}

u64 geometry_pool_free(GeometryPool* p, GeometryPoolEntry* e) {
    KX_ASSERTF(__atomic_load_n(&p->claim, __ATOMIC_ACQUIRE) == 0,
               "assert triggered: geometry_pool_free: called while a drain claims the queue%", fa_cstr(""));
    // The retired flag catches a second free of the same entry.
    KX_ASSERTF(!e->retired, "assert triggered: geometry_pool_free: entry freed twice%", fa_cstr(""));
    e->retired = 1;
    // A decode still queued for these ranges is dropped (first match only, swapping in the last
    // item), so the drain never writes into retired ranges.
    for (u32 i = 0; i < p->queue_count; ++i) {
        if (!same_ranges(&p->queue[i].entry, e)) continue;
        p->queue[i] = p->queue[--p->queue_count];
        break;
    }
    const u64 frame = gpu_get_frame_index();
    // The returned value is the GPU frame at free time; an entry without ranges is not listed for
    // retirement.
    if (e->vertices.token == GEOMETRY_NO_TOKEN && e->indices.token == GEOMETRY_NO_TOKEN) return frame;
    p->retired = (GeometryRetiredRange*)grow_for_one(&p->arena_allocators[3], p->retired, p->retired_count,
                                                     &p->retired_capacity, sizeof(GeometryRetiredRange));
    p->retired[p->retired_count++] = GeometryRetiredRange{e->vertices.token, e->indices.token, 1, 1, frame};
    return frame;
}

static void decode_pending(const GeometryPendingDecode* d, u32* vertex_words, u16* index_storage) {
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    PackedSubmesh packed;
    // Vertices decode straight into the mapped vertex words at the entry's offset; indices come
    // back in scratch and are copied after.
    mesh_stream_decode(&packed, d->blob, vertex_words + d->entry.vertices.offset, &scratch);
    if (packed.status != MESH_STREAM_OK) log_failed("geometry_pool_drain", d->blob, packed.status);
    if (mesh_stream_refused(packed.status)) {
        // Nothing was decoded: the reserved ranges are drawn as zeros, never as stale words.
        memset(vertex_words + d->entry.vertices.offset, 0, (u64)d->entry.vertices.count * 4);
        memset(index_storage + d->entry.indices.offset, 0, (u64)d->entry.indices.count * 2);
    } else if (d->entry.indices.count) {
        // Copies the entry layout's index_count indices into the reserved index range.
        memcpy(index_storage + d->entry.indices.offset, packed.indices, (u64)d->entry.index_count * 2);
    }
    temp_end(&scope);
}

void geometry_pool_drain(GeometryPool* p) {
    ThreadContext* t = tctx_get();
    KX_ASSERT(t != nullptr);
    // All lanes wait here so the queue is complete before any lane reads queue_count.
    lane_barrier_all(t);
    const u32 n = p->queue_count;
    u32* vertex_words = (u32*)gpu_staged_buffer_mapped_ptr(&p->vertices);
    u16* index_storage = (u16*)gpu_staged_buffer_mapped_ptr(&p->indices);
    // fetch_add returns the previous value, so each queue index goes to exactly one lane; a lane
    // stops at its first index at or past n, and claim stays above zero.
    for (u32 k = __atomic_fetch_add(&p->claim, 1, __ATOMIC_ACQ_REL); k < n;
         k = __atomic_fetch_add(&p->claim, 1, __ATOMIC_ACQ_REL))
        decode_pending(&p->queue[k], vertex_words, index_storage);
    // All decodes finish before lane 0 empties the queue and sets claim back to 0, which reopens
    // add_blob and free.
    lane_barrier_all(t);
    if (t->lane == 0) {
        p->queue_count = 0;
        __atomic_store_n(&p->claim, 0, __ATOMIC_RELEASE);
    }
}

void geometry_pool_retire(GeometryPool* p) {
    const u64 f = gpu_get_frame_index();
    u32 i = 0;
    while (i < p->retired_count) {
        const GeometryRetiredRange* r = &p->retired[i];
        // A range freed at GPU frame 10 is released by the first retire at frame 13 or later;
        // released items are removed by swapping in the last without advancing i.
        if (f < r->frame_index + 3) {
            i++;
            continue;
        }
        if (r->free_vertices && r->vertex_token != GEOMETRY_NO_TOKEN) gpu_staged_buffer_free(&p->vertices, r->vertex_token);
        if (r->free_indices && r->index_token != GEOMETRY_NO_TOKEN) gpu_staged_buffer_free(&p->indices, r->index_token);
        p->retired[i] = p->retired[--p->retired_count];
    }
    // These flushes upload the dirty ranges left by add_blob and the drain.
    gpu_staged_buffer_flush(&p->vertices);
    gpu_staged_buffer_flush(&p->indices);
}

// Example: uv1 plus f16 colors gives 1 | 4 | 8 = 13; bit 3 is set only together with bit 2, and
// bit 1 only for 16-bit joint indices.
u32 geometry_pool_entry_format_flags(const GeometryPoolEntry* e) {
    u32 w = 0;
    if (e->has_uv1) w |= 1u << 0;
    if (e->joint_index_bits == 16) w |= 1u << 1;
    if (e->has_colors) w |= 1u << 2;
    if (e->has_colors && e->colors_f16) w |= 1u << 3;
    if (e->has_aux) w |= 1u << 4;
    if (e->has_outline_normals) w |= 1u << 5;
    return w;
}

// Device handles; words written by the drain reach them at geometry_pool_retire's flush.
GpuBuffer geometry_pool_vertex_buffer(const GeometryPool* p) { return p->vertices.device; }
GpuBuffer geometry_pool_index_buffer(const GeometryPool* p) { return p->indices.device; }
