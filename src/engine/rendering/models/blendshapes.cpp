/*
 * Turns a mesh's compressed blendshape targets into one GPU-resident set and keeps per-instance
 * target weights in a two-half weights buffer. blendshape_set_create decodes every target submesh
 * with blendshape_target_submesh_decode into scratch, counts records per vertex, then writes
 * offset tables and records into one range of the staged data buffer. Both GPU buffers are made at
 * the first set that has targets. Instances take a range of the weights pool from the offset
 * allocator; set_weights writes the half the next frame reads and lists the instance, and
 * begin_frame later copies that half over the other. upload frees retired data ranges and flushes
 * both buffers.
 */
#include "engine/rendering/models/blendshapes.h"

#include <string.h>

#include "engine/rendering/models/mesh_stream.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "lib/log.h"
#include "lib/rans.h"
#include "lib/rans_encode.h"
#include "lib/thread_context.h"

// Defaults for zero fields of the description; each delta record takes BS_RECORD_WORDS words: the
// target index and the three delta floats.
enum {
    BS_DEFAULT_SETS = 64,
    BS_DEFAULT_INSTANCES = 256,
    BS_DEFAULT_TARGETS = 4096,
    BS_DEFAULT_VERTICES = 65536,
    BS_DEFAULT_DELTAS = 262144,
    BS_RECORD_WORDS = 4,
};
#define BS_NONE 0xFFFFFFFFu

// Zero means unset, so a zero limit can never be asked for.
static u32 or_default(u32 v, u32 fallback) { return v ? v : fallback; }

// A null desc takes every default. Only bookkeeping is set up here; the GPU buffers wait for
// make_buffers at the first set with targets.
BlendshapeSystem* blendshape_system_create(Allocator* a, const BlendshapeSystemDesc* desc, GpuBuffer standby) {
    BlendshapeSystemDesc d = desc ? *desc : BlendshapeSystemDesc{};
    d.max_sets = or_default(d.max_sets, BS_DEFAULT_SETS);
    d.max_instances = or_default(d.max_instances, BS_DEFAULT_INSTANCES);
    d.max_targets = or_default(d.max_targets, BS_DEFAULT_TARGETS);
    d.max_vertices = or_default(d.max_vertices, BS_DEFAULT_VERTICES);
    d.max_deltas = or_default(d.max_deltas, BS_DEFAULT_DELTAS);
    BlendshapeSystem* s = (BlendshapeSystem*)allocator_alloc(a, sizeof(BlendshapeSystem), 64, 1);
    s->allocator = a;
    handle_array_init(&s->sets, d.max_sets, 0, a);
    handle_array_init(&s->instances, d.max_instances, 0, a);
    // Data buffer size in words, room for offset tables plus records; with the defaults 65536 + 4
    // * 262144 = 1114112 words.
    s->data_capacity = d.max_vertices + BS_RECORD_WORDS * d.max_deltas;
    s->max_sets = d.max_sets;
    s->max_targets = d.max_targets;
    s->standby = standby;
    // The weights pool hands out ranges within one half of max_targets floats, with up to
    // max_instances nodes.
    oa_init(&s->weights_allocator, d.max_targets, d.max_instances, a);
    return s;
}

void blendshape_system_destroy(BlendshapeSystem* s) {
    // Does nothing before the first set made the buffers; clearing created makes a second call do
    // nothing too.
    if (!s->created) return;
    gpu_staged_buffer_destroy(&s->data);
    gpu_stream_buffer_destroy(&s->weights);
    s->created = 0;
}

// Word-strided storage data buffer with up to max_sets live allocations, one per set; the weights
// buffer holds two halves of max_targets floats, the first at 0 and the second at max_targets.
static void make_buffers(BlendshapeSystem* s) {
    GpuStagedBufferDesc data = {};
    data.type = GPU_BUFFER_STORAGE;
    data.stride = 4;
    data.capacity = s->data_capacity;
    data.max_allocs = s->max_sets;
    data.label = "blendshapes_vtx: data";
    data.allocator = s->allocator;
    gpu_staged_buffer_create(&s->data, &data);
    GpuStreamBufferDesc weights = {};
    weights.type = GPU_BUFFER_STORAGE;
    weights.stride = 4;
    weights.capacity = 2 * s->max_targets;
    weights.allocator = s->allocator;
    weights.label = "blendshapes_vtx: weights";
    gpu_stream_buffer_create(&s->weights, &weights);
    s->created = 1;
}

// ---------------------------------------------------------------------------------------------
// Target streams

BlendshapeDeltas blendshape_target_submesh_decode(const BlendshapeTargetSubmesh* t, Allocator* a) {
    BlendshapeDeltas out = {};
    const u32 n = t->affected_vertex_count;
    // An empty or oversized target yields a zero count with null arrays, and nothing is allocated
    // from `a`.
    if (n == 0 || n > MESH_STREAM_MAX_VERTICES) return out;
    u32 index_bytes, delta_bytes;
    const u8* index_stream = (const u8*)BLOB_ARRAY_GET(u8, &t->compressed_indices, &index_bytes);
    const u8* delta_stream = (const u8*)BLOB_ARRAY_GET(u8, &t->compressed_deltas, &delta_bytes);
    out.count = n;
    out.indices = (u16*)allocator_alloc(a, (u64)n * sizeof(u16), 16, 0);
    out.deltas = (v3*)allocator_alloc(a, (u64)n * sizeof(v3), 16, 0);
    // The scratch arena is chosen with `a` given, and the scope's end releases only the i16
    // values, not the results.
    Arena* arena = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    // Sized for the delta stream's 3 * n values; the index stream uses just the first n.
    i16* values = (i16*)allocator_alloc(&scratch, (u64)n * 3 * sizeof(i16), 16, 0);
    entropy_decode_u16(index_stream, index_bytes, values, n, &scratch);
    // Indices are stored as u16 steps from the previous index, so a running sum with u16
    // wraparound rebuilds them: steps 3, 4, 1 give indices 3, 7, 8.
    u16 running = 0;
    for (u32 i = 0; i < n; ++i) {
        running = (u16)(running + (u16)values[i]);
        out.indices[i] = running;
    }
    entropy_decode_u16(delta_stream, delta_bytes, values, 3 * n, &scratch);
    // The encoder stores the quantised value minus 2048, so q maps back to (q + 2048) / 4095 of
    // the extent above delta_min: q = -2048 gives delta_min, q = 2047 gives delta_min +
    // delta_extent.
    const f32 step = 1.0f / 4095.0f, mid = 2048.0f / 4095.0f;
    for (u32 i = 0; i < n; ++i) {
        const i16* q = values + 3 * i;
        out.deltas[i] = v3{((f32)q[0] * step + mid) * t->delta_extent.x + t->delta_min.x,
                           ((f32)q[1] * step + mid) * t->delta_extent.y + t->delta_min.y,
                           ((f32)q[2] * step + mid) * t->delta_extent.z + t->delta_min.z};
    }
    temp_end(&scope);
    return out;
}

void blendshape_target_submesh_encode(ByteBuffer* indices_out, ByteBuffer* deltas_out, const u16* indices, const v3* deltas,
                                      u32 count, v3 delta_min, v3 delta_extent, Allocator* scratch) {
    i16* steps = (i16*)allocator_alloc(scratch, (u64)count * sizeof(i16) + 2, 16, 0);
    i16* q = (i16*)allocator_alloc(scratch, (u64)count * 3 * sizeof(i16) + 2, 16, 0);
    u16 previous = 0;
    const f32 mins[3] = {delta_min.x, delta_min.y, delta_min.z}, exts[3] = {delta_extent.x, delta_extent.y, delta_extent.z};
    for (u32 i = 0; i < count; ++i) {
        // The u16 subtraction wraps, and decode adds the steps back with the same wrap, so the
        // pair round-trips any u16 sequence; ascending indices 3, 7, 8 store steps 3, 4, 1.
        steps[i] = (i16)(u16)(indices[i] - previous);
        previous = indices[i];
        const f32 d[3] = {deltas[i].x, deltas[i].y, deltas[i].z};
        // Each axis is normalised over [min, min + extent], quantised to 12 bits and shifted down
        // by 2048 so it sits around zero in an i16.
        for (u32 k = 0; k < 3; ++k) q[3 * i + k] = (i16)((i32)mesh_quantise((d[k] - mins[k]) / exts[k], 12) - 2048);
    }
    // Both streams are entropy coded into the caller's buffers; the delta stream holds x, y, z
    // interleaved per vertex.
    entropy_encode_u16(indices_out, steps, count, scratch);
    entropy_encode_u16(deltas_out, q, count * 3, scratch);
}

// ---------------------------------------------------------------------------------------------
// Sets

// One decoded target submesh, in reading order.
struct DecodedEntry {
    u32 submesh;
    u32 target;
    BlendshapeDeltas deltas;
};

// Linear scan of the live sets for the mesh pointer; the answer is that set's live handle
// (generation above, slot below), 0 when none matches.
static u64 find_set(const BlendshapeSystem* s, const MeshBlobAsset* mesh) {
    for (u32 i = 0; i < s->sets.count; ++i) {
        if (s->sets.records[i].mesh != mesh) continue;
        const u32 slot = s->sets.dense_to_slot[i];
        return (u64)s->sets.slots[slot].generation << 32 | slot;
    }
    return 0;
}

u64 blendshape_set_create(BlendshapeSystem* s, const MeshBlobAsset* mesh, u32* offsets) {
    u32 target_count, submesh_count;
    const BlendshapeTarget* targets = BLOB_ARRAY_GET(BlendshapeTarget, &mesh->blendshape_targets, &target_count);
    // A mesh without targets gets no set and no buffers, and offsets stays untouched.
    if (target_count == 0) return 0;
    if (!s->created) make_buffers(s);
    const SubMeshBlobAsset* submeshes = BLOB_ARRAY_GET(SubMeshBlobAsset, &mesh->submeshes, &submesh_count);
    // A mesh already resident shares its set: the stored offsets are copied out and the same
    // handle returned, with no count kept of how many callers hold it.
    const u64 existing = find_set(s, mesh);
    if (existing) {
        const BlendshapeSet* set = handle_array_get(&s->sets, existing);
        memcpy(offsets, set->offsets, (u64)submesh_count * sizeof(u32));
        return existing;
    }

    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    // Per-submesh record counts per vertex (made lazily, zeroed) and per-submesh totals; a submesh
    // no target touches keeps a zero total and so gets no table.
    u32** counters = (u32**)allocator_alloc(&scratch, (u64)submesh_count * sizeof(u32*) + 8, 16, 1);
    u64* totals = (u64*)allocator_alloc(&scratch, (u64)submesh_count * sizeof(u64) + 8, 16, 1);
    u32 entry_capacity = 16, entry_count = 0;
    u64 decoded = 0;
    DecodedEntry* entries = (DecodedEntry*)allocator_alloc(&scratch, entry_capacity * sizeof(DecodedEntry), 16, 0);
    for (u32 t = 0; t < target_count; ++t) {
        u32 n;
        const BlendshapeTargetSubmesh* ts = BLOB_ARRAY_GET(BlendshapeTargetSubmesh, &targets[t].submeshes, &n);
        for (u32 k = 0; k < n; ++k) {
            const u32 sm = ts[k].submesh_index;
            // Target submeshes naming a missing submesh or no vertices are dropped without a log
            // line.
            if (sm >= submesh_count || ts[k].affected_vertex_count == 0) continue;
            const u32 vertex_count = submeshes[sm].vertex_count;
            if (ts[k].affected_vertex_count > vertex_count || vertex_count > MESH_STREAM_MAX_VERTICES) {
                LOG_ERROR("renderer", "blendshape_set_create: target % names % vertices of submesh % (% vertices); skipped",
                          fa_u32(t), fa_u32(ts[k].affected_vertex_count), fa_u32(sm), fa_u32(vertex_count));
                continue;
            }
            // Decoded deltas are bounded by what the data buffer could ever hold, so a hostile mesh
            // cannot size the scratch memory.
            if (4 * (decoded + ts[k].affected_vertex_count) > s->data_capacity) {
                LOG_ERROR("renderer", "blendshape_set_create: target % on submesh %: the deltas exceed the data buffer (% words); skipped",
                          fa_u32(t), fa_u32(sm), fa_u32(s->data_capacity));
                continue;
            }
            // With the default capacity of 1114112 words, at most 278528 affected vertices across
            // all targets are decoded for one set.
            decoded += ts[k].affected_vertex_count;
            if (entry_count == entry_capacity) {
                entry_capacity *= 2;
                entries = (DecodedEntry*)allocator_realloc(&scratch, entries, entry_capacity * sizeof(DecodedEntry), 0);
            }
            DecodedEntry* e = &entries[entry_count++];
            e->submesh = sm;
            e->target = t;
            // Entries follow target order and, within a target, stored order, which later puts
            // each vertex's records in target order.
            e->deltas = blendshape_target_submesh_decode(&ts[k], &scratch);
            if (!counters[sm]) counters[sm] = (u32*)allocator_alloc(&scratch, (u64)vertex_count * sizeof(u32) + 4, 16, 1);
            for (u32 i = 0; i < e->deltas.count; ++i) {
                const u32 v = e->deltas.indices[i];
                // Decoded indices at or past the submesh's vertex count are dropped here and again
                // when writing, so counts and written records agree.
                if (v >= vertex_count) continue;
                counters[sm][v]++;
                totals[sm]++;
            }
        }
    }

    // Words per submesh with deltas: vertex_count + 1 table words plus 4 per record. Example:
    // submesh A with 3 vertices and 5 records, B with none, C with 2 vertices and 1 record give (4
    // + 20) + (3 + 4) = 31 words.
    u64 words = 0;
    for (u32 sm = 0; sm < submesh_count; ++sm)
        if (totals[sm]) words += (u64)submeshes[sm].vertex_count + 1 + BS_RECORD_WORDS * totals[sm];
    KX_ASSERTF(words <= s->data_capacity, "assert triggered: blendshapes: a set of % words does not fit the data buffer (%)",
               fa_u64(words), fa_u32(s->data_capacity));
    // A set whose every target was skipped takes no range and keeps token BS_NONE, so release has
    // nothing to retire.
    u32 start = 0, token = BS_NONE;
    if (words) start = gpu_staged_buffer_alloc(&s->data, (u32)words, &token);
    u32* data = (u32*)gpu_staged_buffer_mapped_ptr(&s->data);

    // Offset tables end to end from the start, record blocks end to end after the last table.
    u32 table_at = start, records_at = start;
    // In the example, A's table sits at start, C's at start + 4, and records begin at start + 7.
    for (u32 sm = 0; sm < submesh_count; ++sm)
        if (totals[sm]) records_at += submeshes[sm].vertex_count + 1;
    for (u32 sm = 0; sm < submesh_count; ++sm) {
        if (!totals[sm]) {
            offsets[sm] = BS_NONE;
            continue;
        }
        const u32 vertex_count = submeshes[sm].vertex_count;
        offsets[sm] = table_at;
        u32* table = data + table_at;
        u32 at = records_at;
        // Each table entry is the word where that vertex's records begin and the extra last entry
        // is the end, so vertex v's records span table[v] to table[v + 1]; A's records run from
        // start + 7 to start + 27.
        for (u32 v = 0; v < vertex_count; ++v) {
            table[v] = at;
            at += BS_RECORD_WORDS * counters[sm][v];
        }
        table[vertex_count] = at;
        // Cursors reuse the counters: each vertex's next record.
        for (u32 v = 0; v < vertex_count; ++v) counters[sm][v] = table[v];
        // Every entry is walked once per submesh and only this submesh's are written, each record
        // landing at its vertex's cursor in entry order.
        for (u32 i = 0; i < entry_count; ++i) {
            const DecodedEntry* e = &entries[i];
            if (e->submesh != sm) continue;
            for (u32 k = 0; k < e->deltas.count; ++k) {
                const u32 v = e->deltas.indices[k];
                if (v >= vertex_count) continue;
                u32* r = data + counters[sm][v];
                r[0] = e->target;
                // Delta x, y, z go as raw floats into the three words after the target index.
                memcpy(r + 1, &e->deltas.deltas[k], sizeof(v3));
                counters[sm][v] += BS_RECORD_WORDS;
            }
        }
        table_at += vertex_count + 1;
        // The next submesh's records follow this one's: C's single record lands at start + 27,
        // ending the range at start + 31.
        records_at = at;
    }
    // The whole range is marked dirty so the next upload flush sends it to the GPU.
    if (words) gpu_staged_buffer_mark_dirty(&s->data, start, (u32)words);
    temp_end(&scope);

    BlendshapeSet set = {};
    set.mesh = mesh;
    set.submesh_count = submesh_count;
    set.target_count = target_count;
    // The set keeps its own copy of offsets from the system allocator, freed at release.
    set.offsets = (u32*)allocator_alloc(s->allocator, (u64)submesh_count * sizeof(u32) + 4, 16, 0);
    memcpy(set.offsets, offsets, (u64)submesh_count * sizeof(u32));
    set.data_token = token;
    return handle_array_add(&s->sets, &set);
}

void blendshape_set_release(BlendshapeSystem* s, u64 handle) {
    BlendshapeSet* set = handle_array_get(&s->sets, handle);
    if (!set) return;
    // The data range is not freed yet: it is retired with the current GPU frame index and
    // blendshape_system_upload frees it three frames on. The retired list doubles from 8.
    if (set->data_token != BS_NONE) {
        if (s->retired_count == s->retired_capacity) {
            s->retired_capacity = s->retired_capacity ? s->retired_capacity * 2 : 8;
            const u64 bytes = (u64)s->retired_capacity * sizeof(BlendshapeRetiredData);
            s->retired = (BlendshapeRetiredData*)(s->retired ? allocator_realloc(s->allocator, s->retired, bytes, 0)
                                                             : allocator_alloc(s->allocator, bytes, 16, 0));
        }
        s->retired[s->retired_count++] = BlendshapeRetiredData{set->data_token, 0, gpu_get_frame_index()};
    }
    // Offsets go at once; only the CPU side holds them.
    allocator_free(s->allocator, set->offsets);
    handle_array_remove(&s->sets, handle);
}

// ---------------------------------------------------------------------------------------------
// Instances and frames

u64 blendshape_instance_create(BlendshapeSystem* s, u64 set_handle) {
    const BlendshapeSet* set = handle_array_get(&s->sets, set_handle);
    if (!set) return 0;
    const u32 t = set->target_count;
    // Low 32 bits of the range are the offset within a half, high 32 bits the node needed to free
    // it.
    const u64 range = oa_alloc(&s->weights_allocator, t);
    KX_ASSERTF(range != OA_NO_SPACE, "assert triggered: blendshapes: weights pool overflow (bump max_targets)%", fa_cstr(""));
    const u32 offset = (u32)range;
    if (t > 0) {
        Arena* arena = tctx_scratch(nullptr);
        TempScope scope;
        temp_begin(&scope, arena);
        f32* zeros = (f32*)arena_alloc(arena, (u64)t * sizeof(f32), 16, 1);
        // Zeros go to the same offset in both halves, so the new instance shows no motion on its
        // first frame.
        gpu_stream_buffer_write(&s->weights, offset, zeros, t);
        gpu_stream_buffer_write(&s->weights, offset + s->max_targets, zeros, t);
        temp_end(&scope);
    }
    // weights_frame and weights_listed start at zero, so the instance is not on the unsettled
    // list.
    BlendshapeInstance rec = {set_handle, offset, t, offset, (u32)(range >> 32), 0, 0, 0};
    return handle_array_add(&s->instances, &rec);
}

void blendshape_instance_release(BlendshapeSystem* s, u64 handle) {
    const BlendshapeInstance* inst = handle_array_get(&s->instances, handle);
    if (!inst) return;
    // The range is rebuilt from the stored node and offset to free it; an unsettled entry for this
    // handle is dropped by begin_frame once the handle is stale.
    oa_free(&s->weights_allocator, (u64)inst->weights_node << 32 | inst->weights_offset);
    handle_array_remove(&s->instances, handle);
}

// Appends an instance handle to the unsettled list, doubling from 16; returns 0 and leaves the
// list as it was when growth fails.
static b32 unsettled_push(BlendshapeSystem* s, u64 instance) {
    if (s->unsettled_count == s->unsettled_capacity) {
        const u32 capacity = s->unsettled_capacity ? s->unsettled_capacity * 2 : 16;
        const u64 bytes = (u64)capacity * sizeof(u64);
        u64* grown = (u64*)(s->unsettled ? allocator_realloc(s->allocator, s->unsettled, bytes, 0)
                                         : allocator_alloc(s->allocator, bytes, 16, 0));
        if (!grown) return 0;
        s->unsettled = grown;
        s->unsettled_capacity = capacity;
    }
    s->unsettled[s->unsettled_count++] = instance;
    return 1;
}

b32 blendshape_instance_set_weights(BlendshapeSystem* s, u64 instance, const f32* weights, u32 count) {
    BlendshapeInstance* inst = handle_array_get(&s->instances, instance);
    if (!inst) {
        LOG_ERROR("rendering", "blendshape_instance_set_weights: stale instance handle; nothing set%", fa_cstr(""));
        return 0;
    }
    if (count != inst->target_count) {
        LOG_ERROR("rendering", "blendshape_instance_set_weights: % weights for % targets; nothing set", fa_u32(count),
                  fa_u32(inst->target_count));
        return 0;
    }
    // A set with no targets has nothing to write and counts as set.
    if (count == 0) return 1;
    // The half the next frame reads as current. Trace: in frame 4 (parity 0) this writes the half
    // at max_targets and weights_frame becomes 5; frame 5 reads new weights as current and old as
    // previous, and begin_frame(6) copies them over the half at 0.
    const u32 next_half = (1 - s->parity) * s->max_targets;
    gpu_stream_buffer_write(&s->weights, next_half + inst->weights_offset, weights, count);
    inst->weights_frame = s->frame + 1;
    // One list entry per instance however often weights are set before they settle.
    if (!inst->weights_listed) {
        if (unsettled_push(s, instance)) {
            inst->weights_listed = 1;
        } else {
            // Nowhere to remember it: both halves at once, a change without motion.
            gpu_stream_buffer_write(&s->weights, s->parity * s->max_targets + inst->weights_offset, weights, count);
        }
    }
    return 1;
}

// frame and parity stay as set here for set_weights until the next call.
void blendshape_system_begin_frame(BlendshapeSystem* s, u64 frame_counter) {
    s->frame = frame_counter;
    s->parity = (u32)(frame_counter & 1);
    const u32 current = s->parity * s->max_targets;
    // Instances whose weights are for this frame or later stay listed; the rest are settled and
    // removed by swapping the last entry in, which is then looked at without advancing i.
    for (u32 i = 0; i < s->unsettled_count;) {
        BlendshapeInstance* inst = handle_array_get(&s->instances, s->unsettled[i]);
        if (inst && inst->weights_frame >= frame_counter) {
            i++;
            continue;
        }
        if (inst) {
            // Set for an earlier frame: the half written then holds the weights; the frame copies
            // are written alike, so the first one is the source.
            const u32 written = (u32)(inst->weights_frame & 1) * s->max_targets;
            // Nothing is copied when the written half is already the current one.
            if (written != current) {
                const f32* source = (const f32*)s->weights.copy_ptrs[0] + written + inst->weights_offset;
                gpu_stream_buffer_write(&s->weights, current + inst->weights_offset, source, inst->target_count);
            }
            inst->weights_listed = 0;
        }
        // Stale handles reach this line too and are dropped without a copy.
        s->unsettled[i] = s->unsettled[--s->unsettled_count];
    }
}
// Word bases of the halves in the weights buffer: 0 or max_targets by parity.
u32 blendshape_current_half_base(const BlendshapeSystem* s) { return s->parity * s->max_targets; }
u32 blendshape_previous_half_base(const BlendshapeSystem* s) { return (1 - s->parity) * s->max_targets; }

void blendshape_system_upload(BlendshapeSystem* s) {
    const u64 f = gpu_get_frame_index();
    for (u32 i = 0; i < s->retired_count;) {
        // A range retired at GPU frame 10 is freed by the first upload at frame 13 or later.
        if (f < s->retired[i].frame_index + 3) {
            i++;
            continue;
        }
        gpu_staged_buffer_free(&s->data, s->retired[i].token);
        s->retired[i] = s->retired[--s->retired_count];
    }
    // Before the buffers exist there is nothing to flush.
    if (!s->created) return;
    gpu_staged_buffer_flush(&s->data);
    gpu_stream_buffer_flush(&s->weights);
}

// The stand-by buffer answers for both until the first set with targets makes the buffers.
GpuBuffer blendshape_data_buffer(const BlendshapeSystem* s) { return s->created ? s->data.device : s->standby; }
GpuBuffer blendshape_weights_buffer(const BlendshapeSystem* s) {
    return s->created ? gpu_stream_buffer_handle(&s->weights) : s->standby;
}
