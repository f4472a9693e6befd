// Draw templates and draw buckets: how the scene becomes one instanced indexed draw per distinct
// (pipeline, geometry range, material binding key).
//
// A draw template is a small record per (material, geometry range) shared by every submesh instance
// that draws it, reached by a 16-bit index; it caches what gathering needs of the material so that
// culling never reads material records. A draw bucket collects one frame's instance indices of one
// bucket key. Visible and caster buckets exist per thread slot (filled by the culling participants
// without locks) and globally (merged on the main lane).
//
// Every table is an open-addressing hash with linear probing over 16-bit indices, in arenas
// reserved for the table's ceiling so that growth extends in place. Beyond a ceiling (65535
// templates, 65534 buckets per table) the excess is dropped and an error is logged once per table.
//
// Rules for callers:
// - renderer_draw_tables_init runs once, from renderer_init (tests may call it on their own state).
// - Templates are acquired and released by whoever creates, re-materials or destroys submesh
//   instances, one call at a time, never during the frame's culling.
// - A per-slot table is touched only by the participant that owns the slot; the global tables only
//   by the main lane during the merge and the draw.
// - Bucket pointers are valid until the next insertion into the same table.
#pragma once
#include "lib/dyn_array.h"

struct Arena;
struct RendererState;

typedef u64 RendererMaterialHandle;  // slot index low, generation high; generation 0 is none

enum : u32 {
    RENDERER_NO_DRAW_TEMPLATE = 0xFFFF,
    RENDERER_NO_BUCKET = 0xFFFF,
    RENDERER_DRAW_TEMPLATE_CEILING = 65535,
    RENDERER_BUCKET_CEILING = 65534,
};

struct RendererDrawTemplate {
    RendererMaterialHandle material;
    u64 ext_binding_id;          // key of the material's external buffer bindings
    u32 pipeline_index;          // main-pass pipeline record
    i32 shadow_pipeline_index;   // -1: drawn with the renderer's default caster pipeline
    u32 first_index;             // index range in the geometry pool's index buffer
    u32 index_count;
    u32 refs;                    // submesh instances holding the template
    u8 extra_pass_count;         // 0 to 4
};

// What a template takes from its material (the fields of the material record the key needs).
struct RendererDrawTemplateMaterial {
    u64 ext_binding_id;
    u32 pipeline_index;
    i32 shadow_pipeline_index;
    u32 extra_pass_count;
};

struct RendererDrawBucket {
    u32 pipeline_index;
    u32 first_index;
    u32 index_count;
    RendererMaterialHandle material;  // of the draw that created the bucket
    u32 first;                        // first instance index in the instance index buffer
    u32 count;                        // instances drawn
    i32 order;                        // 0 for a main pass, the material's extra order for an extra pass
    u32 extra_pass;
    u64 ext_binding_id;
};

struct RendererSlotDrawBucket {
    u32 pipeline_index;
    u32 first_index;
    u32 index_count;
    u64 material;
    u32 first;
    i32 order;
    u32 extra_pass;
    u32* indices;  // the bucket's part of the slot's index pool
    u32 count;
    u64 ext_binding_id;
};

struct RendererShadowBucket {
    u32 first_index;
    u32 index_count;
    i32 shadow_pipeline_index;
    u32 static_pass;  // 1: drawn into the static shadow layer while it is rebuilt
    u32 first;
    u32 count;
    u64 material;
    u64 ext_binding_id;  // 0 when shadow_pipeline_index is -1
};

struct RendererSlotShadowBucket {
    u32 first_index;
    u32 index_count;
    i32 shadow_pipeline_index;
    u64 material;
    u64 ext_binding_id;
    u32 static_pass;
    u32 first;
    u32* indices;
    u32 count;
};

// One bucket table: the records, a hash of u16 record indices (0xFFFF empty) and, beside each hash
// slot, a u16 tag, each in an arena of its own. A tag is 0 exactly where its slot is empty, and
// otherwise the high 16 bits of the key hash of the slot's record with the lowest bit set; eight
// tags past the last slot are always 0. The tags let a lookup skip the records of other keys.
struct RendererBucketTable {
    void* records;
    u32 count;
    u32 capacity;
    u16* hash;
    u32 hash_slots;  // a power of two
    u32 mask;
    Arena* record_arena;
    Arena* hash_arena;
    u16* tags;
    Arena* tag_arena;
    b32 overflow_logged;
    // Global visible table: the key of the last insertion that probed (pipeline and first index as
    // one word, pipeline low; index count; binding key) and the record it returned, 0xFFFF when
    // none or no longer valid.
    u32 last_found;
    u32 last_index_count;
    u64 last_pipeline_first;
    u64 last_binding;
};

// The per-thread-slot scratch record of the frame preparation: what one culling participant
// gathers in a frame (buckets with their index lists, transparent draws, casters, the rows and
// palette ranges it wrote, the shadow views it invalidated). The lists are made by
// renderer_slot_scratch_init_lists (renderer_prepare.h), each in an arena of its own.
struct RendererSlotScratch {
    RendererBucketTable buckets;         // RendererSlotDrawBucket
    RendererBucketTable shadow_buckets;  // RendererSlotShadowBucket
    DynArray index_pool;                 // u32; the draw buckets' indices point into it
    DynArray draw_entries;               // u64: slot index low, draw bucket high (bits 32 to 47)
    DynArray transparent;                // RendererTransparentDraw
    DynArray caster_pool;                // u32
    DynArray caster_entries;             // u64: caster index value low, caster bucket high
    DynArray palette_ranges;             // u32 pairs: first entry, entry count
    u32 invalidated_views;               // cached shadow views whose static contents changed
    f32 dirty_rects[4][4];               // per shadow view: min x, min y, max x, max y (atlas pixels)
    u32 row_first, row_end;              // transform elements written; -1 and 0 when none
    Arena* list_arenas[6];
    Allocator list_allocators[6];
};

struct RendererDrawTables {
    DynArray templates;   // RendererDrawTemplate, "renderer: draw templates"
    DynArray free_list;   // u16 template indices, "renderer: draw template free list"
    u64* template_hash;   // hash low 32 bits, index high 32 bits; high 0xFFFFFFFF: empty
    u32 template_mask;
    u32 template_live;
    b32 template_ceiling_logged;
    Arena* arenas[3];
    Allocator allocators[3];
    RendererBucketTable buckets;         // RendererDrawBucket
    RendererBucketTable shadow_buckets;  // RendererShadowBucket
};

// Creates the template pool and the global tables for r->limits.max_buckets (0: 256).
void renderer_draw_tables_init(RendererState* r);
void renderer_draw_tables_destroy(RendererState* r);
// Per-slot tables: initial record capacity 8.
void renderer_slot_scratch_init(RendererSlotScratch* s, u32 max_buckets);
void renderer_slot_scratch_destroy(RendererSlotScratch* s);
// Empties a table for a new frame (count 0, every hash slot empty); capacities stay.
void renderer_bucket_table_clear(RendererBucketTable* t);

u32 draw_template_hash(const RendererDrawTemplate* t);
u16 renderer_draw_template_acquire(RendererState* r, RendererMaterialHandle material, const RendererDrawTemplateMaterial* m,
                                   u32 first_index, u32 index_count);
void renderer_draw_template_release(RendererState* r, u32 index);
// The template at `index`, or null for 0xFFFF and indices beyond the array.
const RendererDrawTemplate* renderer_draw_template(const RendererState* r, u32 index);

u16 renderer_bucket_find(RendererState* r, u32 pipeline_index, u32 first_index, u32 index_count, u64 binding_key);
u16 renderer_bucket_insert(RendererState* r, u32 pipeline_index, u32 first_index, u32 index_count, u64 binding_key,
                           RendererMaterialHandle material, i32 order, u32 extra_pass);

// The insertion into the global visible table `t` (&r->draw_tables->buckets), inline for the
// merge's per-draw loop: the quick look below costs no call. It behaves exactly as
// renderer_bucket_insert, which is this on the renderer's table.
struct RendererVisibleDraw {
    u32 pipeline_index, first_index, index_count;
    u64 binding_key;
    RendererMaterialHandle material;
    i32 order;
    u32 extra_pass;
};
// The full find-or-add behind the quick look (it repeats that look before adding).
u16 renderer_bucket_find_or_add(RendererBucketTable* t, const RendererVisibleDraw* d);

// Hash combining, h ^= v + 0x9E3779B9 + (h << 6) + (h >> 2); a visible key is its pipeline index
// combined with its first index, index count and binding key (low half, then high half).
static inline u32 renderer_bucket_combine(u32 h, u32 v) { return h ^ (v + 0x9E3779B9u + (h << 6) + (h >> 2)); }
static inline u32 renderer_bucket_visible_hash(u32 pipeline_index, u32 first_index, u32 index_count, u64 binding_key) {
    const u32 h = renderer_bucket_combine(renderer_bucket_combine(pipeline_index, first_index), index_count);
    return renderer_bucket_combine(renderer_bucket_combine(h, (u32)binding_key), (u32)(binding_key >> 32));
}
// The tag beside a filled hash slot: the hash's high 16 bits with the lowest bit set (never 0).
static inline u16 renderer_bucket_tag(u32 hash) { return (u16)((hash >> 16) | 1u); }

// The merge inserts mostly keys that exist already. The quick look handles those: a draw of the
// same key as the previous one (instances of one model tend to follow each other) takes the
// record returned then, comparing the key with a copy of the last key rather than with a record
// so that it never waits for the previous lookup's result; otherwise the first tag match among
// the eight slots from the key's own is compared (the zero tags past the last slot never match).
// Everything else (a tag shared by another key, a record further on, a new key) goes to the full
// find-or-add.
static inline u16 renderer_bucket_table_insert(RendererBucketTable* t, u32 pipeline_index, u32 first_index, u32 index_count,
                                               u64 binding_key, RendererMaterialHandle material, i32 order, u32 extra_pass) {
    typedef short Tags8 __attribute__((vector_size(16)));
    typedef char Bytes16 __attribute__((vector_size(16)));
    const u64 pipeline_first = (u64)pipeline_index | (u64)first_index << 32;
    if (t->last_pipeline_first == pipeline_first) {  // rarely equal unless the key is the same
        if (t->last_binding == binding_key && t->last_index_count == index_count && t->last_found != 0xFFFF)
            return (u16)t->last_found;
    }
    const u32 hash = renderer_bucket_visible_hash(pipeline_index, first_index, index_count, binding_key);
    const u32 slot = hash & t->mask;
    Tags8 tags;
    __builtin_memcpy(&tags, t->tags + slot, sizeof tags);
    const short tag = (short)renderer_bucket_tag(hash);
    const Tags8 want = {tag, tag, tag, tag, tag, tag, tag, tag};
    const u32 match = (u32)__builtin_ia32_pmovmskb128((Bytes16)(tags == want));
    if (__builtin_expect(match != 0, 1)) {
        const u16 index = t->hash[slot + ((u32)__builtin_ctz(match) >> 1)];
        const RendererDrawBucket* b = (const RendererDrawBucket*)t->records + index;
        u64 record_pipeline_first;
        __builtin_memcpy(&record_pipeline_first, &b->pipeline_index, sizeof(u64));  // pipeline_index and first_index, adjacent
        const u64 other = (record_pipeline_first ^ pipeline_first) | (b->ext_binding_id ^ binding_key) | (b->index_count ^ index_count);
        if (__builtin_expect(other == 0, 1)) {
            t->last_pipeline_first = pipeline_first;
            t->last_index_count = index_count;
            t->last_binding = binding_key;
            t->last_found = index;
            return index;
        }
    }
    const RendererVisibleDraw d = {pipeline_index, first_index, index_count, binding_key, material, order, extra_pass};
    return renderer_bucket_find_or_add(t, &d);
}
u16 renderer_slot_bucket_insert(RendererSlotScratch* s, u32 pipeline_index, u32 first_index, u32 index_count,
                                RendererMaterialHandle material, u64 binding_key, i32 order, u32 extra_pass);
// The caster bucket of a slot: find or add (ceiling message "shadow", once per slot table).
u16 renderer_slot_shadow_bucket_insert(RendererSlotScratch* s, u32 first_index, u32 index_count, i32 shadow_pipeline_index,
                                       u32 static_pass, RendererMaterialHandle material, u64 binding_key);
u16 renderer_shadow_bucket_find(RendererState* r, u32 first_index, u32 index_count, i32 shadow_pipeline_index,
                                u32 static_pass, u64 binding_key);
u16 renderer_shadow_bucket_insert(RendererState* r, u32 first_index, u32 index_count, i32 shadow_pipeline_index,
                                  u32 static_pass, RendererMaterialHandle material, u64 binding_key);
// Logs the ceiling message of a table once per flag.
void renderer_bucket_overflow_log(b32* flag, const char* table_name);
// The asset handle check: 1 when the renderer's model asset table has, at the asset handle's index
// (low 32 bits, below the table's entry count), an entry for this very asset (index and
// generation) whose renderer handle is not empty (a non-zero generation) and equals *entry in both
// halves; else 0. An index out of range or a stale asset handle gives 0 without reading *entry.
b32 renderer_asset_handle_matches(RendererState* r, const u64* entry, u64 asset);
// Orders the global visible buckets by (order, pipeline, binding key), stably, and rebuilds the
// hash for the new positions: the opaque draw list.
void renderer_sort_buckets(RendererState* r);
