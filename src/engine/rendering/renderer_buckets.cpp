/*
 * Keeps the renderer's draw buckets and draw templates. A bucket table maps a draw key to a u16
 * record index. There are four kinds: the global visible and shadow tables in RendererDrawTables,
 * and per-thread copies in RendererSlotScratch. Each table keeps a record array, a u16 index array
 * (0xFFFF is empty) and a u16 tag array, each in its own arena; an insert probes first and appends
 * only when the key is absent. renderer_sort_buckets reorders the global visible records and must
 * then rebuild that hash. Draw templates are reference-counted, deduplicated records with a free
 * list and a hash of packed (hash, index) words; renderer_draw_tables_init must run before any of
 * them is used.
 */
#include "engine/rendering/renderer_buckets.h"

#include <emmintrin.h>
#include <stddef.h>
#include <string.h>

#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"

// ---------------------------------------------------------------------------------------------
// Hash combining (renderer_bucket_combine), 64-bit values low half first.

static inline u32 hash_combine(u32 h, u32 v) { return renderer_bucket_combine(h, v); }
// Folds a 64-bit value in as two 32-bit halves, low half first, so a handle's low and high words
// both reach the hash.
static inline u32 hash_combine64(u32 h, u64 v) { return hash_combine(hash_combine(h, (u32)v), (u32)(v >> 32)); }

// Makes a tagged arena with room for `bytes` plus a small fixed margin, and names it in the memory
// tracker only when the arena is tracked.
static Arena* tables_arena(u64 bytes, const char* name) {
    Arena* a = arena_create_tagged(bytes + KX_KB(4) + 256, KX_KB(64), __FILE__, __LINE__);
    if (a->tracked) memory_tracker_set_owner(a->tracker_id, a, name);
    return a;
}

// Smallest power of two, at least 16, that is not below twice the bucket count, so a full table
// starts at most half loaded; e.g. 100 buckets give 16, 32, 64, 128, 256, so 256 slots.
static u32 initial_hash_slots(u32 max_buckets) {
    u32 slots = 16;
    while (slots < 2 * max_buckets) slots *= 2;
    return slots;
}

// ---------------------------------------------------------------------------------------------
// Bucket tables. The four kinds share the probing; they differ in record layout and hash.

enum BucketKind : u32 { BUCKET_VISIBLE, BUCKET_SLOT_VISIBLE, BUCKET_SHADOW, BUCKET_SLOT_SHADOW };

// A key in one shape for every kind: visible (pipeline, first, count, 0, binding), caster (first,
// count, shadow pipeline, static pass, binding).
struct BucketKey {
    // a to d hold the u32 parts of the key; d is 0 for both visible kinds and the static pass for
    // both shadow kinds.
    u32 a, b, c, d;
    u64 ext;
};

// Indexed by BucketKind, so its order must follow the enum.
static const u32 k_record_size[4] = {sizeof(RendererDrawBucket), sizeof(RendererSlotDrawBucket), sizeof(RendererShadowBucket),
                                     sizeof(RendererSlotShadowBucket)};

// Rebuilds a stored record's key in the shared shape. Rehashing needs this because the hash array
// keeps only record indices, not keys.
static BucketKey bucket_record_key(BucketKind kind, const void* records, u32 index) {
    switch (kind) {
    case BUCKET_VISIBLE: {
        const RendererDrawBucket* b = (const RendererDrawBucket*)records + index;
        return BucketKey{b->pipeline_index, b->first_index, b->index_count, 0, b->ext_binding_id};
    }
    case BUCKET_SLOT_VISIBLE: {
        const RendererSlotDrawBucket* b = (const RendererSlotDrawBucket*)records + index;
        return BucketKey{b->pipeline_index, b->first_index, b->index_count, 0, b->ext_binding_id};
    }
    case BUCKET_SHADOW: {
        const RendererShadowBucket* b = (const RendererShadowBucket*)records + index;
        return BucketKey{b->first_index, b->index_count, (u32)b->shadow_pipeline_index, b->static_pass, b->ext_binding_id};
    }
    case BUCKET_SLOT_SHADOW: {
        const RendererSlotShadowBucket* b = (const RendererSlotShadowBucket*)records + index;
        return BucketKey{b->first_index, b->index_count, (u32)b->shadow_pipeline_index, b->static_pass, b->ext_binding_id};
    }
    }
    // Reached only for a value outside the four kinds.
    return BucketKey{};
}

// The visible key's hash: pipeline, first index, index count, binding key.
static inline u32 visible_key_hash(u32 pipeline_index, u32 first_index, u32 index_count, u64 binding_key) {
    return renderer_bucket_visible_hash(pipeline_index, first_index, index_count, binding_key);
}

// Visible kinds use the shared visible hash, which leaves out d because it is always 0 there. The
// global shadow table hashes the static pass shifted left by 8, while the thread shadow table
// hashes it unshifted. Each table only ever hashes with its own kind, so lookups stay consistent
// within a table.
static u32 bucket_key_hash(BucketKind kind, const BucketKey* k) {
    if (kind == BUCKET_VISIBLE || kind == BUCKET_SLOT_VISIBLE) return visible_key_hash(k->a, k->b, k->c, k->ext);
    u32 h = hash_combine(hash_combine(k->a, k->b), k->c);
    if (kind == BUCKET_SHADOW) h = hash_combine(h, k->d << 8);
    if (kind == BUCKET_SLOT_SHADOW) h = hash_combine(h, k->d);
    return hash_combine64(h, k->ext);
}

// Compares all five parts, d and the 64-bit binding included.
static b32 bucket_key_equal(const BucketKey* x, const BucketKey* y) {
    return x->a == y->a && x->b == y->b && x->c == y->c && x->d == y->d && x->ext == y->ext;
}

// Every hash slot has a u16 tag beside it: 0 where the slot is empty, the key hash's high 16 bits
// with the lowest bit set where it holds an index; eight more tags past the last slot stay 0. A
// lookup compares eight tags at once and reads a record only where its tag matches.
enum : u32 { BUCKET_TAG_PAD = 8 };

static inline u16 bucket_tag(u32 hash) { return renderer_bucket_tag(hash); }

// Each of the three arenas is sized for the largest table: ceiling-many records, and 131072 hash
// and tag slots. Records are allocated only for a non-zero capacity, so a table made with capacity
// 0 allocates on its first add. hash_slots must be a power of two because the mask is hash_slots -
// 1.
static void bucket_table_init(RendererBucketTable* t, BucketKind kind, u32 capacity, u32 hash_slots, const char* record_name,
                              const char* hash_name, const char* tag_name) {
    memset(t, 0, sizeof(*t));
    t->record_arena = tables_arena((u64)RENDERER_BUCKET_CEILING * k_record_size[kind], record_name);
    t->hash_arena = tables_arena(131072 * sizeof(u16), hash_name);
    t->tag_arena = tables_arena((131072 + BUCKET_TAG_PAD) * sizeof(u16), tag_name);
    t->capacity = capacity;
    t->records = capacity ? arena_alloc(t->record_arena, (u64)capacity * k_record_size[kind], 16, 1) : nullptr;
    t->hash_slots = hash_slots;
    t->mask = hash_slots - 1;
    t->hash = (u16*)arena_alloc(t->hash_arena, (u64)hash_slots * sizeof(u16), 16, 0);
    // 0xFF bytes make every index 0xFFFF, the empty marker that the one-slot probe and rehash test
    // for.
    memset(t->hash, 0xFF, (u64)hash_slots * sizeof(u16));
    t->tags = (u16*)arena_alloc(t->tag_arena, (u64)(hash_slots + BUCKET_TAG_PAD) * sizeof(u16), 16, 1);
    // 0xFFFF means no lookup is remembered for the quick look.
    t->last_found = 0xFFFF;
}

// Null arenas are skipped and the struct is zeroed afterwards, so destroying a table twice, or a
// table that was never made, does nothing.
static void bucket_table_destroy(RendererBucketTable* t) {
    if (t->record_arena) arena_destroy(t->record_arena);
    if (t->hash_arena) arena_destroy(t->hash_arena);
    if (t->tag_arena) arena_destroy(t->tag_arena);
    memset(t, 0, sizeof(*t));
}

// Keeps the arenas, the record capacity and the slot count; only the count and the hash and tag
// arrays are reset. Old record bytes stay until bucket_table_add zeroes each reused record.
void renderer_bucket_table_clear(RendererBucketTable* t) {
    t->count = 0;
    t->last_found = 0xFFFF;
    memset(t->hash, 0xFF, (u64)t->hash_slots * sizeof(u16));
    memset(t->tags, 0, (u64)t->hash_slots * sizeof(u16));
}

// The global visible kind compares its four fields directly rather than building a key. d is
// skipped because visible keys always have it 0.
static inline b32 bucket_record_is(BucketKind kind, const void* records, u32 index, const BucketKey* key) {
    if (kind == BUCKET_VISIBLE) {
        const RendererDrawBucket* b = (const RendererDrawBucket*)records + index;
        return b->pipeline_index == key->a && b->first_index == key->b && b->index_count == key->c &&
               b->ext_binding_id == key->ext;
    }
    BucketKey other = bucket_record_key(kind, records, index);
    return bucket_key_equal(&other, key);
}

// Probes linearly from the hash's slot; returns the slot holding the key's record or the empty
// slot that ends the run (where the key would go), and writes the record index (0xFFFF when
// absent). Eight slots are examined at once: their tags give the first empty slot and the few
// slots (usually one) whose record is compared, so a lookup reads one record in practice and its
// branches follow the run's outcome rather than its length. Windows that would pass the last
// slot are probed one slot at a time, which also covers the wrap to slot 0.
static u32 bucket_probe(const RendererBucketTable* t, BucketKind kind, const BucketKey* key, u32 hash, u16* found) {
    const u16 tag = bucket_tag(hash);
    const __m128i want = _mm_set1_epi16((short)tag);
    u32 slot = hash & t->mask;
    for (;;) {
        if (slot + 8 <= t->hash_slots) {
            __m128i tags = _mm_loadu_si128((const __m128i*)(t->tags + slot));
            u32 empty = (u32)_mm_movemask_epi8(_mm_cmpeq_epi16(tags, _mm_setzero_si128()));
            // movemask gives two bits per 16-bit lane. (empty & -empty) - 1 keeps only the bits
            // below the first empty lane, and 0x5555 keeps one bit per lane. E.g. matches in lanes
            // 0 and 3 with lane 2 empty: empty is 0x30, its lowest bit minus one is 0x0F, match
            // 0xC3 becomes 0x03 and then 0x01, so only lane 0's record is compared.
            u32 match = (u32)_mm_movemask_epi8(_mm_cmpeq_epi16(tags, want)) & ((empty & (0u - empty)) - 1) & 0x5555u;
            for (; match; match &= match - 1) {
                // Halving the bit position turns the byte-mask bit back into a lane, i.e. a slot
                // offset from 0 to 7.
                u32 at = slot + ((u32)__builtin_ctz(match) >> 1);
                u16 index = t->hash[at];
                if (bucket_record_is(kind, t->records, index, key)) {
                    *found = index;
                    return at;
                }
            }
            if (empty) {
                *found = 0xFFFF;
                // The first empty lane is where the key would be filed.
                return slot + ((u32)__builtin_ctz(empty) >> 1);
            }
            // When slot + 8 equals hash_slots, the mask wraps the next window to slot 0.
            slot = (slot + 8) & t->mask;
        } else {
            u16 index = t->hash[slot];
            // The one-slot path tests emptiness by the index (0xFFFF) rather than by the tag. The
            // two agree because every add and rehash writes both together.
            if (index == 0xFFFF) break;
            if (t->tags[slot] == tag && bucket_record_is(kind, t->records, index, key)) {
                *found = index;
                return slot;
            }
            slot = (slot + 1) & t->mask;
        }
    }
    *found = 0xFFFF;
    return slot;
}

// Reinserts records 0 to count - 1 at the new slot count. It is used both to grow (twice the
// slots) and, after sorting, at the same count, because record indices have moved.
static void bucket_table_rehash(RendererBucketTable* t, BucketKind kind, u32 slots) {
    t->hash = (u16*)arena_realloc(t->hash_arena, t->hash, (u64)slots * sizeof(u16), 0);
    t->tags = (u16*)arena_realloc(t->tag_arena, t->tags, (u64)(slots + BUCKET_TAG_PAD) * sizeof(u16), 0);
    t->hash_slots = slots;
    t->mask = slots - 1;
    memset(t->hash, 0xFF, (u64)slots * sizeof(u16));
    memset(t->tags, 0, (u64)(slots + BUCKET_TAG_PAD) * sizeof(u16));
    for (u32 i = 0; i < t->count; ++i) {
        BucketKey key = bucket_record_key(kind, t->records, i);
        u32 hash = bucket_key_hash(kind, &key);
        u32 slot = hash & t->mask;
        while (t->hash[slot] != 0xFFFF) slot = (slot + 1) & t->mask;
        t->hash[slot] = (u16)i;
        t->tags[slot] = bucket_tag(hash);
    }
}

// Returns the record index, or 0xFFFF when the key is absent.
static u16 bucket_table_find(const RendererBucketTable* t, BucketKind kind, const BucketKey* key) {
    u16 found;
    bucket_probe(t, kind, key, bucket_key_hash(kind, key), &found);
    return found;
}

// The adding half of find-or-add, after a probe from `slot` found no record of the key: grows the
// hash when it is due (and probes again), appends a zeroed record and files it under the key.
// Returns the new record index (the caller fills its fields), or 0xFFFF at the ceiling.
static u16 bucket_table_add(RendererBucketTable* t, BucketKind kind, const BucketKey* key, u32 hash, u32 slot,
                            const char* table_name) {
    // Grows before the table would pass half full: with 16 slots, count 7 gives 16 < 16, false, so
    // it stays. Count 8 gives 16 < 18, so it doubles to 32. The probe is repeated because the old
    // slot means nothing in the new layout. This bound always leaves an empty slot, which ends
    // every probe loop.
    if (t->hash_slots < 2 * t->count + 2) {
        bucket_table_rehash(t, kind, t->hash_slots * 2);
        u16 found;
        slot = bucket_probe(t, kind, key, hash, &found);
    }
    // The index limit is checked after any growth; over it, nothing is appended and the overflow
    // is logged.
    if (t->count >= RENDERER_BUCKET_CEILING) {
        renderer_bucket_overflow_log(&t->overflow_logged, table_name);
        return 0xFFFF;
    }
    u32 size = k_record_size[kind];
    // Capacity doubles from 8 (or from the initial capacity) and is clamped to the ceiling. The
    // record arena was sized for the ceiling's records.
    if (t->count == t->capacity) {
        u32 capacity = t->capacity ? t->capacity * 2 : 8;
        while (capacity < t->count + 1) capacity *= 2;
        if (capacity > RENDERER_BUCKET_CEILING) capacity = RENDERER_BUCKET_CEILING;
        t->records = arena_realloc(t->record_arena, t->records, (u64)capacity * size, 1);
        t->capacity = capacity;
    }
    u16 index = (u16)t->count++;
    // The record is zeroed so that fields the caller does not set read as 0, even when clear left
    // old bytes there.
    memset((u8*)t->records + (u64)index * size, 0, size);
    t->hash[slot] = index;
    t->tags[slot] = bucket_tag(hash);
    return index;
}

// Find-or-add: returns the record index and sets *added when a record was appended (the caller
// fills its non-key fields then); 0xFFFF at the ceiling.
static inline u16 bucket_table_insert(RendererBucketTable* t, BucketKind kind, const BucketKey* key, const char* table_name,
                                      b32* added) {
    u16 found;
    u32 hash = bucket_key_hash(kind, key);
    u32 slot = bucket_probe(t, kind, key, hash, &found);
    if (found != 0xFFFF) {
        *added = 0;
        return found;
    }
    found = bucket_table_add(t, kind, key, hash, slot, table_name);
    *added = found != 0xFFFF;
    return found;
}

// Logs only the first time for a given flag; the caller owns the flag, such as the table's
// overflow_logged.
void renderer_bucket_overflow_log(b32* flag, const char* table_name) {
    if (*flag) return;
    *flag = 1;
    LOG_ERROR("rendering",
              "renderer: % bucket ceiling (%) reached -- excess draws dropped this frame. the scene has more distinct "
              "(pipeline, geometry, material) combinations than the u16 bucket index allows",
              fa_cstr(table_name), fa_u32(RENDERER_BUCKET_CEILING));
}

// Looks up the global visible table without adding; 0xFFFF when absent.
u16 renderer_bucket_find(RendererState* r, u32 pipeline_index, u32 first_index, u32 index_count, u64 binding_key) {
    BucketKey key = {pipeline_index, first_index, index_count, 0, binding_key};
    return bucket_table_find(&r->draw_tables->buckets, BUCKET_VISIBLE, &key);
}

// The two fields must be adjacent so the quick look can compare the pair as the word built by
// pipeline_first_word.
static_assert(offsetof(RendererDrawBucket, first_index) == offsetof(RendererDrawBucket, pipeline_index) + 4,
              "the quick look reads pipeline and first index as one word");

// Pipeline in the low 32 bits and first index in the high 32 bits, matching the record layout on
// little-endian x86.
static inline u64 pipeline_first_word(u32 pipeline_index, u32 first_index) {
    return (u64)pipeline_index | (u64)first_index << 32;
}

// Stores the last looked-up key and its result so a repeated key can skip the probe;
// renderer_sort_buckets resets last_found to 0xFFFF.
static inline void visible_bucket_remember(RendererBucketTable* t, u64 pipeline_first, u32 index_count, u64 binding_key,
                                           u16 found) {
    t->last_pipeline_first = pipeline_first;
    t->last_index_count = index_count;
    t->last_binding = binding_key;
    t->last_found = found;
}

// Fills the non-key fields (material, order, extra pass) only on the first add, so later draws
// with the same key never change them.
u16 renderer_bucket_find_or_add(RendererBucketTable* t, const RendererVisibleDraw* d) {
    const BucketKey key = {d->pipeline_index, d->first_index, d->index_count, 0, d->binding_key};
    b32 added;
    u16 index = bucket_table_insert(t, BUCKET_VISIBLE, &key, "draw", &added);
    if (added) {
        RendererDrawBucket* b = (RendererDrawBucket*)t->records + index;
        b->pipeline_index = d->pipeline_index;
        b->first_index = d->first_index;
        b->index_count = d->index_count;
        b->material = d->material;
        b->order = d->order;
        b->extra_pass = d->extra_pass;
        b->ext_binding_id = d->binding_key;
    }
    // The result is remembered even when it is 0xFFFF at the ceiling.
    visible_bucket_remember(t, pipeline_first_word(d->pipeline_index, d->first_index), d->index_count, d->binding_key, index);
    return index;
}

// Inserts into the global visible table through renderer_bucket_table_insert, with the renderer's
// tables as the target.
u16 renderer_bucket_insert(RendererState* r, u32 pipeline_index, u32 first_index, u32 index_count, u64 binding_key,
                           RendererMaterialHandle material, i32 order, u32 extra_pass) {
    return renderer_bucket_table_insert(&r->draw_tables->buckets, pipeline_index, first_index, index_count, binding_key, material,
                                        order, extra_pass);
}

// Same find-or-add for a thread's scratch table, but nothing is remembered for the quick look.
u16 renderer_slot_bucket_insert(RendererSlotScratch* s, u32 pipeline_index, u32 first_index, u32 index_count,
                                RendererMaterialHandle material, u64 binding_key, i32 order, u32 extra_pass) {
    RendererBucketTable* t = &s->buckets;
    BucketKey key = {pipeline_index, first_index, index_count, 0, binding_key};
    b32 added;
    u16 index = bucket_table_insert(t, BUCKET_SLOT_VISIBLE, &key, "draw", &added);
    if (added) {
        RendererSlotDrawBucket* b = (RendererSlotDrawBucket*)t->records + index;
        b->pipeline_index = pipeline_index;
        b->first_index = first_index;
        b->index_count = index_count;
        b->material = material;
        b->order = order;
        b->extra_pass = extra_pass;
        b->ext_binding_id = binding_key;
    }
    return index;
}

// The signed shadow pipeline index is cast to u32 here and in every insert, so -1 becomes
// 0xFFFFFFFF in every key alike.
u16 renderer_shadow_bucket_find(RendererState* r, u32 first_index, u32 index_count, i32 shadow_pipeline_index,
                                u32 static_pass, u64 binding_key) {
    BucketKey key = {first_index, index_count, (u32)shadow_pipeline_index, static_pass, binding_key};
    return bucket_table_find(&r->draw_tables->shadow_buckets, BUCKET_SHADOW, &key);
}

// Find-or-add in the global shadow table; material is set only by the first add for a key.
u16 renderer_shadow_bucket_insert(RendererState* r, u32 first_index, u32 index_count, i32 shadow_pipeline_index,
                                  u32 static_pass, RendererMaterialHandle material, u64 binding_key) {
    RendererBucketTable* t = &r->draw_tables->shadow_buckets;
    BucketKey key = {first_index, index_count, (u32)shadow_pipeline_index, static_pass, binding_key};
    b32 added;
    u16 index = bucket_table_insert(t, BUCKET_SHADOW, &key, "shadow", &added);
    if (added) {
        RendererShadowBucket* b = (RendererShadowBucket*)t->records + index;
        b->first_index = first_index;
        b->index_count = index_count;
        b->shadow_pipeline_index = shadow_pipeline_index;
        b->static_pass = static_pass;
        b->material = material;
        b->ext_binding_id = binding_key;
    }
    return index;
}

// The per-thread counterpart of renderer_shadow_bucket_insert, hashed with the unshifted static
// pass.
u16 renderer_slot_shadow_bucket_insert(RendererSlotScratch* s, u32 first_index, u32 index_count, i32 shadow_pipeline_index,
                                       u32 static_pass, RendererMaterialHandle material, u64 binding_key) {
    RendererBucketTable* t = &s->shadow_buckets;
    BucketKey key = {first_index, index_count, (u32)shadow_pipeline_index, static_pass, binding_key};
    b32 added;
    u16 index = bucket_table_insert(t, BUCKET_SLOT_SHADOW, &key, "shadow", &added);
    if (added) {
        RendererSlotShadowBucket* b = (RendererSlotShadowBucket*)t->records + index;
        b->first_index = first_index;
        b->index_count = index_count;
        b->shadow_pipeline_index = shadow_pipeline_index;
        b->static_pass = static_pass;
        b->material = material;
        b->ext_binding_id = binding_key;
    }
    return index;
}

// Indexes model_by_asset by the asset's low 32 bits. It matches only when that entry holds the
// same full 64-bit asset and a model above 0xFFFFFFFF (a model at or below that is none), and the
// model equals *entry. It is 0 while models is null or the index is past capacity.
b32 renderer_asset_handle_matches(RendererState* r, const u64* entry, u64 asset) {
    const RendererModelState* m = r->models;
    if (!m || (u32)asset >= m->model_by_asset_capacity) return 0;
    const RendererModelAssetEntry* e = &m->model_by_asset[(u32)asset];
    if (e->asset != asset || e->model <= 0xFFFFFFFFull) return 0;
    return e->model == *entry;
}

// Order is by draw order, then pipeline, then binding; first index and count do not affect order.
static b32 bucket_draws_before(const RendererDrawBucket* x, const RendererDrawBucket* y) {
    if (x->order != y->order) return x->order < y->order;
    if (x->pipeline_index != y->pipeline_index) return x->pipeline_index < y->pipeline_index;
    return x->ext_binding_id < y->ext_binding_id;
}

// An insertion sort that moves equal records never, so buckets that tie keep their insertion
// order. It costs quadratic time in the bucket count.
void renderer_sort_buckets(RendererState* r) {
    RendererBucketTable* t = &r->draw_tables->buckets;
    RendererDrawBucket* b = (RendererDrawBucket*)t->records;
    for (u32 i = 1; i < t->count; ++i) {
        RendererDrawBucket moving = b[i];
        u32 j = i;
        while (j > 0 && bucket_draws_before(&moving, &b[j - 1])) {
            b[j] = b[j - 1];
            --j;
        }
        b[j] = moving;
    }
    // Any remembered index now points at a moved record, so the quick look is invalidated.
    t->last_found = 0xFFFF;
    // Same slot count; only the indices filed under each key change.
    bucket_table_rehash(t, BUCKET_VISIBLE, t->hash_slots);
}

// A max_buckets of 0 means 256, giving 512 slots for both tables. Records start at capacity 8 and
// grow by doubling as adds need them.
void renderer_slot_scratch_init(RendererSlotScratch* s, u32 max_buckets) {
    memset(s, 0, sizeof(*s));
    u32 slots = initial_hash_slots(max_buckets ? max_buckets : 256);
    bucket_table_init(&s->buckets, BUCKET_SLOT_VISIBLE, 8, slots, "renderer: buckets (thread)", "renderer: bucket_hash (thread)",
                      "renderer: bucket_tags (thread)");
    bucket_table_init(&s->shadow_buckets, BUCKET_SLOT_SHADOW, 8, slots, "renderer: shadow_buckets (thread)",
                      "renderer: shadow_bucket_hash (thread)", "renderer: shadow_bucket_tags (thread)");
}

// Also destroys each non-null list arena and clears its pointer, so a second destroy is harmless.
void renderer_slot_scratch_destroy(RendererSlotScratch* s) {
    bucket_table_destroy(&s->buckets);
    bucket_table_destroy(&s->shadow_buckets);
    for (Arena*& a : s->list_arenas) {
        if (a) arena_destroy(a);
        a = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Draw templates

enum : u64 { TEMPLATE_SLOT_EMPTY = 0xFFFFFFFF00000000ull };

// A slot word packs the template's hash in the low 32 bits and its index in the high 32 bits.
// Emptiness is decided by the index alone, because the empty word has index 0xFFFFFFFF.
static inline u32 template_slot_index(u64 slot) { return (u32)(slot >> 32); }
static inline b32 template_slot_empty(u64 slot) { return template_slot_index(slot) == 0xFFFFFFFFu; }

// The reference count is left out, so the hash stays the same across acquire and release. Release
// recomputes it from the stored fields, which therefore must not change while the template is
// live.
u32 draw_template_hash(const RendererDrawTemplate* t) {
    u32 h = t->pipeline_index;
    h = hash_combine64(h, t->material);
    h = hash_combine(h, (u32)t->shadow_pipeline_index);
    h = hash_combine(h, t->first_index);
    h = hash_combine(h, t->index_count);
    h = hash_combine(h, t->extra_pass_count);
    return hash_combine64(h, t->ext_binding_id);
}

// Compares every hashed field; refs is ignored.
static b32 template_same(const RendererDrawTemplate* x, const RendererDrawTemplate* y) {
    return x->material == y->material && x->ext_binding_id == y->ext_binding_id && x->pipeline_index == y->pipeline_index &&
           x->shadow_pipeline_index == y->shadow_pipeline_index && x->first_index == y->first_index &&
           x->index_count == y->index_count && x->extra_pass_count == y->extra_pass_count;
}

// The caller must guarantee an empty slot, which the half-full growth rule in acquire keeps.
static void template_hash_put(u64* table, u32 mask, u32 hash, u32 index) {
    u32 slot = hash & mask;
    while (!template_slot_empty(table[slot])) slot = (slot + 1) & mask;
    table[slot] = (u64)hash | ((u64)index << 32);
}

// The hash tables come from the third arena; a table replaced by growth is not given back.
static u64* template_hash_alloc(RendererDrawTables* d, u32 slots) {
    u64* table = (u64*)arena_alloc(d->arenas[2], (u64)slots * sizeof(u64), 16, 0);
    for (u32 i = 0; i < slots; ++i) table[i] = TEMPLATE_SLOT_EMPTY;
    return table;
}

// Returns null past the array. A released template still resolves here, with refs 0.
const RendererDrawTemplate* renderer_draw_template(const RendererState* r, u32 index) {
    const DynArray* a = &r->draw_tables->templates;
    return index < a->count ? DYN_ARRAY_AT(RendererDrawTemplate, a, index) : nullptr;
}

// Returns the index of an equal live template after adding a reference, or else of a new one with
// refs 1. It returns RENDERER_NO_DRAW_TEMPLATE at the ceiling, where nothing is added.
u16 renderer_draw_template_acquire(RendererState* r, RendererMaterialHandle material, const RendererDrawTemplateMaterial* m,
                                   u32 first_index, u32 index_count) {
    RendererDrawTables* d = r->draw_tables;
    RendererDrawTemplate candidate = {};
    candidate.material = material;
    candidate.ext_binding_id = m->ext_binding_id;
    candidate.pipeline_index = m->pipeline_index;
    candidate.shadow_pipeline_index = m->shadow_pipeline_index;
    candidate.first_index = first_index;
    candidate.index_count = index_count;
    candidate.refs = 1;
    candidate.extra_pass_count = (u8)m->extra_pass_count;
    u32 h = draw_template_hash(&candidate);

    for (u32 slot = h & d->template_mask;; slot = (slot + 1) & d->template_mask) {
        u64 entry = d->template_hash[slot];
        if (template_slot_empty(entry)) break;
        // The stored 32-bit hash is checked first, so the full field comparison runs only on a
        // hash match.
        if ((u32)entry != h) continue;
        RendererDrawTemplate* t = DYN_ARRAY_AT(RendererDrawTemplate, &d->templates, template_slot_index(entry));
        if (template_same(t, &candidate)) {
            t->refs++;
            return (u16)template_slot_index(entry);
        }
    }

    u32 index;
    if (d->free_list.count) {
        // Freed indices are reused last-in first-out, and the candidate overwrites the old record.
        index = *DYN_ARRAY_AT(u16, &d->free_list, --d->free_list.count);
        *DYN_ARRAY_AT(RendererDrawTemplate, &d->templates, index) = candidate;
    } else {
        // Only appends can hit the ceiling. The error is logged once per table set, and
        // template_live is left unchanged.
        if (d->templates.count >= RENDERER_DRAW_TEMPLATE_CEILING) {
            if (!d->template_ceiling_logged) {
                d->template_ceiling_logged = 1;
                LOG_ERROR("rendering", "renderer: draw template ceiling (%) reached; those instances will not draw",
                          fa_u32(RENDERER_DRAW_TEMPLATE_CEILING));
            }
            return RENDERER_NO_DRAW_TEMPLATE;
        }
        index = d->templates.count;
        dyn_array_append(&d->templates, &candidate, sizeof(RendererDrawTemplate));
    }

    // Grows on the live count before this add: with 256 slots, 127 live gives 256 < 256, false.
    // 128 live gives 256 < 258, so the mask goes from 255 to 511 and every entry is reinserted.
    u32 previous_live = d->template_live++;
    if (d->template_mask + 1 < 2 * previous_live + 2) {
        u32 old_slots = d->template_mask + 1;
        u64* old = d->template_hash;
        u32 mask = 2 * d->template_mask + 1;
        u64* table = template_hash_alloc(d, mask + 1);
        for (u32 i = 0; i < old_slots; ++i)
            if (!template_slot_empty(old[i])) template_hash_put(table, mask, (u32)old[i], template_slot_index(old[i]));
        d->template_hash = table;
        d->template_mask = mask;
    }
    template_hash_put(d->template_hash, d->template_mask, h, index);
    return (u16)index;
}

// Removes (hash, index) from the table by backward-shift deletion, which keeps every remaining
// entry reachable from its home slot without tombstones.
static void template_hash_remove(RendererDrawTables* d, u32 hash, u32 index) {
    u64* table = d->template_hash;
    u32 mask = d->template_mask;
    u64 want = (u64)hash | ((u64)index << 32);
    u32 hole = hash & mask;
    while (table[hole] != want) {
        // An entry that is not present ends the search at an empty slot, and the table is left as
        // it was.
        if (template_slot_empty(table[hole])) return;
        hole = (hole + 1) & mask;
    }
    for (u32 pos = (hole + 1) & mask; !template_slot_empty(table[pos]); pos = (pos + 1) & mask) {
        u32 home = (u32)table[pos] & mask;
        // The entry may stay when its home lies cyclically in (hole, pos].
        b32 stays = hole <= pos ? (home > hole && home <= pos) : (home > hole || home <= pos);
        // E.g. mask 7, hole 6, pos 1: home 7 is after the hole cyclically, so it stays. Home 5 is
        // outside (6, 1], so that entry moves into slot 6 and slot 1 becomes the hole.
        if (stays) continue;
        table[hole] = table[pos];
        hole = pos;
    }
    // The last hole is emptied once no later entry in the run could move into it.
    table[hole] = TEMPLATE_SLOT_EMPTY;
}

// Ignores the no-template value and out-of-range indices. The last release drops the hash entry,
// lowers the live count and puts the index on the free list.
void renderer_draw_template_release(RendererState* r, u32 index) {
    RendererDrawTables* d = r->draw_tables;
    if (index == RENDERER_NO_DRAW_TEMPLATE || index >= d->templates.count) return;
    RendererDrawTemplate* t = DYN_ARRAY_AT(RendererDrawTemplate, &d->templates, index);
    // An entry already at zero references stays off the free list, so releasing it again adds no
    // duplicate index.
    if (t->refs == 0) return;
    if (--t->refs) return;
    template_hash_remove(d, draw_template_hash(t), index);
    d->template_live--;
    u16 freed = (u16)index;
    // The record itself stays in the array until acquire reuses the index.
    dyn_array_append(&d->free_list, &freed, sizeof(u16));
}

// ---------------------------------------------------------------------------------------------
// Creation

void renderer_draw_tables_init(RendererState* r) {
    // The struct comes from the renderer's main allocator; only its own arenas are destroyed by
    // renderer_draw_tables_destroy.
    RendererDrawTables* d = (RendererDrawTables*)allocator_alloc(&r->allocator, sizeof(RendererDrawTables), 16, 1);
    static const char* const k_names[3] = {"renderer: draw templates", "renderer: draw template free list",
                                           "renderer: draw template hash"};
    // Byte sizes for the templates, the free list and the template hash, in the same order as
    // k_names and arenas.
    static const u64 k_bytes[3] = {2ull * RENDERER_DRAW_TEMPLATE_CEILING * sizeof(RendererDrawTemplate),
                                   2ull * RENDERER_DRAW_TEMPLATE_CEILING * sizeof(u16), 262144ull * sizeof(u64)};
    for (u32 i = 0; i < 3; ++i) {
        d->arenas[i] = tables_arena(k_bytes[i], k_names[i]);
        allocator_from_arena(&d->allocators[i], d->arenas[i]);
    }
    dyn_array_init(&d->templates, &d->allocators[0], 64, sizeof(RendererDrawTemplate), 0);
    dyn_array_init(&d->free_list, &d->allocators[1], 64, sizeof(u16), 0);
    // The template hash starts at 256 slots; acquire doubles it as templates go live.
    d->template_mask = 255;
    d->template_hash = template_hash_alloc(d, 256);

    // A max_buckets of 0 means 256, clamped to the bucket ceiling. Both tables share the capacity
    // and slot count derived from it.
    u32 max_buckets = r->limits.max_buckets ? r->limits.max_buckets : 256;
    if (max_buckets > RENDERER_BUCKET_CEILING) max_buckets = RENDERER_BUCKET_CEILING;
    u32 slots = initial_hash_slots(max_buckets);
    bucket_table_init(&d->buckets, BUCKET_VISIBLE, max_buckets, slots, "renderer: buckets (global)",
                      "renderer: bucket_hash (global)", "renderer: bucket_tags (global)");
    bucket_table_init(&d->shadow_buckets, BUCKET_SHADOW, max_buckets, slots, "renderer: shadow_buckets (global)",
                      "renderer: shadow_bucket_hash (global)", "renderer: shadow_bucket_tags (global)");
    r->draw_tables = d;
}

void renderer_draw_tables_destroy(RendererState* r) {
    RendererDrawTables* d = r->draw_tables;
    if (!d) return;
    // Destroying arenas 0 and 1 also drops the templates and free-list arrays built over them.
    for (Arena* a : d->arenas) arena_destroy(a);
    bucket_table_destroy(&d->buckets);
    bucket_table_destroy(&d->shadow_buckets);
    r->draw_tables = nullptr;
}
