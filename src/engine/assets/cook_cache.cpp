/*
 * Keeps a persistent index of cook stamps, records keyed by text that hold an inputs hash, input
 * paths with their mtimes and sizes, output paths and typehashes. cook_cache_open reads the index
 * file into an open-addressing table and gives each thread slot a pending list in its own arena.
 * cook_cache_add hashes the inputs and appends a stamp to the caller's pending list, and
 * cook_cache_flush merges every pending list into the table and rewrites the whole index as one
 * blob. A separate table maps each reflected type's hash to a layout hash, built at open.
 * cook_cache_record runs open, add, flush and close for a single output.
 */
#include "engine/assets/cook_cache.h"

#include <string.h>

#include "engine/assets/asset_cook.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/string_builder.h"
#include "os/os_files.h"
#include "os/os.h"

// Both slot tables are filled with 0xFF bytes, so every unused slot's index equals this value.
static const u32 k_empty_slot = 0xFFFFFFFFu;

// slot_count must be a power of two, because the mask replaces a modulo. Items are unique, so
// reinsertion probes only for an empty slot and never compares keys.
static void layouts_rehash(CookTypeLayoutTable* t, u32 slot_count) {
    CookTypeLayoutSlot* slots =
        (CookTypeLayoutSlot*)allocator_alloc(t->allocator, (u64)slot_count * sizeof(CookTypeLayoutSlot), 16, 0);
    memset(slots, 0xFF, (u64)slot_count * sizeof(CookTypeLayoutSlot));
    u32 mask = slot_count - 1;
    for (u32 i = 0; i < t->count; ++i) {
        u32 key = t->items[i].typehash;
        u32 s = key & mask;
        while (slots[s].index != k_empty_slot) s = (s + 1) & mask;
        slots[s].hash = key;
        slots[s].index = i;
    }
    t->slots = slots;
    t->slot_count = slot_count;
}

void cook_type_layouts_init(CookTypeLayoutTable* t, Allocator* a) {
    memset(t, 0, sizeof(*t));
    t->allocator = a;
    // The table starts with COOK_TYPE_LAYOUT_SLOTS slots and no items; items are allocated on the
    // first insert.
    layouts_rehash(t, COOK_TYPE_LAYOUT_SLOTS);
}

// Returns the slot holding typehash or the first empty slot on its probe path. The loop ends only
// because inserts keep at least one slot empty.
static u32 layouts_find_slot(const CookTypeLayoutTable* t, u32 typehash) {
    u32 mask = t->slot_count - 1;
    for (u32 s = typehash & mask;; s = (s + 1) & mask) {
        if (t->slots[s].index == k_empty_slot) return s;
        if (hash_eq_u32(&t->slots[s].hash, &typehash)) return s;
    }
}

b32 cook_type_layouts_insert(CookTypeLayoutTable* t, u32 typehash, u64 layout_hash) {
    // Occupancy stays under half. With 16 slots, an insert at count 7 needs 16 and fits, while at
    // count 8 it needs 18 and the table grows to 32.
    if (t->slot_count < 2 * t->count + 2) layouts_rehash(t, t->slot_count * 2);
    u32 s = layouts_find_slot(t, typehash);
    // A duplicate typehash is refused with 0 and the first layout is kept.
    if (t->slots[s].index != k_empty_slot) return 0;
    if (t->count == t->capacity) {
        // Items grow 8, 16, 32 and so on; realloc may move them, so item pointers don't outlive an
        // insert.
        u32 capacity = t->capacity ? t->capacity * 2 : 8;
        u64 bytes = (u64)capacity * sizeof(CookTypeLayout);
        t->items = (CookTypeLayout*)(t->items ? allocator_realloc(t->allocator, t->items, bytes, 1)
                                              : allocator_alloc(t->allocator, bytes, 16, 1));
        t->capacity = capacity;
    }
    // The middle member is always written as 0.
    t->items[t->count] = CookTypeLayout{typehash, 0, layout_hash};
    t->slots[s].hash = typehash;
    t->slots[s].index = t->count++;
    return 1;
}

u64 cook_type_layouts_find(const CookTypeLayoutTable* t, u32 typehash) {
    // 0 means the type is absent; the build stores 1 in place of a computed 0, so a real layout
    // never reads as missing.
    if (t->count == 0 || t->slot_count == 0) return 0;
    u32 s = layouts_find_slot(t, typehash);
    return t->slots[s].index == k_empty_slot ? 0 : t->items[t->slots[s].index].layout_hash;
}

void cook_type_layouts_build(CookTypeLayoutTable* t, Allocator* a) {
    cook_type_layouts_init(t, a);
    u32 count = 0;
    const TypeDesc* const* types = type_table_dense_entries(&count);
    for (u32 i = 0; i < count; ++i) {
        // The visited buffer gives cook_hash_mix room to track up to COOK_HASH_MAX_DEPTH types
        // while it recurses.
        const TypeDesc* visited[COOK_HASH_MAX_DEPTH];
        u64 layout = cook_hash_mix(COOK_LAYOUT_SEED, types[i], visited, 0);
        // The insert result is ignored, so when two dense types share a hash, the first one listed
        // keeps its layout.
        cook_type_layouts_insert(t, type_hash(types[i]), layout ? layout : 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Stamp records and the index file

static const FieldDesc CookStampInput_fields[] = {
    REFLECT_BLOB_STRING(CookStampInput, path),
    REFLECT_FIELD(CookStampInput, mtime_us, FIELD_KIND_U64),
    REFLECT_FIELD(CookStampInput, size, FIELD_KIND_U64),
};
REFLECT_TYPE(CookStampInput, CookStampInput_fields);

static const FieldDesc CookStampRecBlob_fields[] = {
    REFLECT_BLOB_STRING(CookStampRecBlob, key),
    REFLECT_FIELD(CookStampRecBlob, inputs_hash, FIELD_KIND_U64),
    REFLECT_FIELD(CookStampRecBlob, recorded_at_us, FIELD_KIND_U64),
    REFLECT_FIELD(CookStampRecBlob, flags, FIELD_KIND_U32),
    REFLECT_FIELD(CookStampRecBlob, format, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(CookStampRecBlob, inputs, CookStampInput, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(CookStampRecBlob, outputs, StringBlob, FIELD_KIND_STRING),
    REFLECT_BLOB_ARRAY(CookStampRecBlob, typehashes, u32, FIELD_KIND_U32),
    REFLECT_FIELD(CookStampRecBlob, types_hash, FIELD_KIND_U64),
};
REFLECT_TYPE(CookStampRecBlob, CookStampRecBlob_fields);

static const FieldDesc CookStampManifest4_fields[] = {
    REFLECT_BLOB_HEADER(CookStampManifest4, header),
    REFLECT_BLOB_ARRAY(CookStampManifest4, records, CookStampRecBlob, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(CookStampManifest4, CookStampManifest4_fields);

// Keys are hashed and compared by their text, so two records with equal key text are the same
// entry.
u32 cook_key_hash(const CookStampRecord* r) { return fnv1a32(r->key.value, r->key.len); }

b32 cook_key_equal(const CookStampRecord* a, const CookStampRecord* b) { return str_equal(a->key, b->key); }

static void records_init(CookStampRecordArray* array, Allocator* a, u32 capacity) {
    memset(array, 0, sizeof(*array));
    array->allocator = a;
    // Capacity 0 allocates nothing; records_push makes the first allocation.
    if (capacity) {
        array->items = (CookStampRecord*)allocator_alloc(a, (u64)capacity * sizeof(CookStampRecord), 16, 1);
        array->capacity = capacity;
    }
}

// The returned pointer is into items, which the next push may move.
static CookStampRecord* records_push(CookStampRecordArray* array, const CookStampRecord* r) {
    if (array->count == array->capacity) {
        u32 capacity = array->capacity ? array->capacity * 2 : 8;
        u64 bytes = (u64)capacity * sizeof(CookStampRecord);
        array->items = (CookStampRecord*)(array->items ? allocator_realloc(array->allocator, array->items, bytes, 1)
                                                       : allocator_alloc(array->allocator, bytes, 16, 1));
        array->capacity = capacity;
    }
    array->items[array->count] = *r;
    return &array->items[array->count++];
}

// Each slot caches its key hash, so probes compare key text only when the hashes match.
static void record_slots_rehash(CookCache* c, u32 slot_count) {
    CookRecordSlot* slots = (CookRecordSlot*)allocator_alloc(c->allocator, (u64)slot_count * sizeof(CookRecordSlot), 16, 0);
    memset(slots, 0xFF, (u64)slot_count * sizeof(CookRecordSlot));
    u32 mask = slot_count - 1;
    for (u32 i = 0; i < c->records.count; ++i) {
        u32 h = cook_key_hash(&c->records.items[i]);
        u32 s = h & mask;
        while (slots[s].index != k_empty_slot) s = (s + 1) & mask;
        slots[s].hash = h;
        slots[s].index = i;
    }
    c->record_slots = slots;
    c->record_slot_count = slot_count;
}

// The slot holding the record's key, or the empty slot where it would go.
static u32 record_find_slot(const CookCache* c, const CookStampRecord* r, u32 hash) {
    // The probe ends because record_insert keeps fewer than half the slots used.
    u32 mask = c->record_slot_count - 1;
    for (u32 s = hash & mask;; s = (s + 1) & mask) {
        const CookRecordSlot* slot = &c->record_slots[s];
        if (slot->index == k_empty_slot) return s;
        if (slot->hash == hash && cook_key_equal(&c->records.items[slot->index], r)) return s;
    }
}

// A record with a key already present replaces that record in place; a new key is appended.
static void record_insert(CookCache* c, const CookStampRecord* r) {
    // This uses the same growth rule as the layout table, so occupancy stays under half and probes
    // always reach an empty slot.
    if (c->record_slot_count < 2 * c->records.count + 2) record_slots_rehash(c, c->record_slot_count * 2);
    u32 hash = cook_key_hash(r);
    u32 s = record_find_slot(c, r, hash);
    if (c->record_slots[s].index != k_empty_slot) {
        // Replacement copies the record struct, so its text and arrays keep pointing wherever the
        // incoming record's did.
        c->records.items[c->record_slots[s].index] = *r;
        return;
    }
    records_push(&c->records, r);
    c->record_slots[s].hash = hash;
    c->record_slots[s].index = c->records.count - 1;
}

// Pending stamps are not visible here until cook_cache_flush merges them. The returned pointer is
// into records.items, which a later insert may move.
const CookStampRecord* cook_cache_find(const CookCache* cache, const char* key) {
    if (!cache->open || !cache->record_slots) return nullptr;
    CookStampRecord probe = {};
    // The probe carries only the key, the one part that cook_key_hash and cook_key_equal read.
    probe.key = str_from_cstr(key);
    u32 s = record_find_slot(cache, &probe, cook_key_hash(&probe));
    u32 index = cache->record_slots[s].index;
    return index == k_empty_slot ? nullptr : &cache->records.items[index];
}

// ---------------------------------------------------------------------------------------------
// Reading the index

// The bytes of the index file as read; every reference is checked to stay inside them.
struct IndexImage {
    const u8* data;
    u32 size;
};

static b32 image_holds(const IndexImage* f, const void* at, u64 bytes) {
    const u8* p = (const u8*)at;
    // The start is checked to lie inside before the length is compared with what remains, so no
    // addition can overflow.
    return p >= f->data && (u64)(p - f->data) <= f->size && bytes <= f->size - (u64)(p - f->data);
}

// The text is not copied: out points into the file bytes. Only the presence of len bytes is
// checked, not a NUL after them.
static b32 read_text(const IndexImage* f, const StringBlob* s, String* out) {
    *out = String{"", 0};
    if (s->len == 0) return 1;
    const char* chars = (const char*)s + s->offset;
    if (!image_holds(f, chars, s->len)) return 0;
    *out = String{chars, s->len};
    return 1;
}

// The elements of an array, or null (count 0) when its element type or size does not match, or
// the elements leave the file or are not aligned for their type. The index is a file: a damaged
// one is refused here rather than stopping the program in blob_ptr_get's checks.
static const void* read_array(const IndexImage* f, const BlobArray* a, const char* type_name, u32 type_size, u32 align,
                              u32* count, b32* ok) {
    *count = 0;
    // These checks run before blob_ptr_get, so a mismatch ends in a refusal rather than in
    // blob_ptr_get's checks. ok is only ever cleared, so one bad array marks the whole record.
    if (a->size != 0 && (a->typehash != fnv1a32_cstr(type_name) || a->type_size != type_size || a->size % type_size != 0)) {
        *ok = 0;
        return nullptr;
    }
    const void* items = blob_ptr_get(a, type_name, type_size, count);
    // Alignment is measured from the start of the file image.
    if (*count && (!image_holds(f, items, (u64)*count * type_size) || ((const u8*)items - f->data) % align != 0)) {
        *ok = 0;
        *count = 0;
        return nullptr;
    }
    return items;
}

// r is filled even when a check fails. Once ok is false, the && chains skip the remaining text
// reads.
static b32 read_record(CookCache* c, const IndexImage* f, const CookStampRecBlob* rb, CookStampRecord* r) {
    b32 ok = read_text(f, &rb->key, &r->key);
    r->inputs_hash = rb->inputs_hash;
    r->recorded_at_us = rb->recorded_at_us;
    r->flags = rb->flags;
    r->format = rb->format;
    r->types_hash = rb->types_hash;

    u32 n = 0;
    // The sizes and alignments (24/8, 8/4, 4/4) are fixed numbers and must track the record
    // structs.
    const CookStampInput* inputs = (const CookStampInput*)read_array(f, &rb->inputs, "CookStampInput", 24, 8, &n, &ok);
    r->input_count = n;
    // The per-record arrays are copied into the cache allocator, but input and output texts still
    // point into the file data, which also came from that allocator.
    r->inputs = n ? (CookStampInputRecord*)allocator_alloc(c->allocator, (u64)n * sizeof(CookStampInputRecord), 16, 1) : nullptr;
    for (u32 i = 0; i < n; ++i) {
        ok = ok && read_text(f, &inputs[i].path, &r->inputs[i].path);
        r->inputs[i].mtime_us = inputs[i].mtime_us;
        r->inputs[i].size = inputs[i].size;
    }

    const StringBlob* outputs = (const StringBlob*)read_array(f, &rb->outputs, "StringBlob", 8, 4, &n, &ok);
    r->output_count = n;
    r->outputs = n ? (String*)allocator_alloc(c->allocator, (u64)n * sizeof(String), 16, 1) : nullptr;
    for (u32 i = 0; i < n; ++i) ok = ok && read_text(f, &outputs[i], &r->outputs[i]);

    const u32* typehashes = (const u32*)read_array(f, &rb->typehashes, "u32", 4, 4, &n, &ok);
    r->typehash_count = n;
    r->typehashes = n ? (u32*)allocator_alloc(c->allocator, (u64)n * sizeof(u32), 16, 0) : nullptr;
    if (n) memcpy(r->typehashes, typehashes, (u64)n * sizeof(u32));
    return ok;
}

static void read_index(CookCache* c) {
    OsFileData file = os_read_file(c->index_path, c->allocator);
    // A missing, short or unreadable file leaves the cache empty without a warning.
    if (!file.ok || file.size < sizeof(CookStampManifest4)) return;
    const CookStampManifest4* m = (const CookStampManifest4*)file.data;
    // The header must match magic, version and manifest type, and its asset_size must equal the
    // bytes read, before any offset in the file is followed.
    if (m->header.magic != BLOB_ASSET_MAGIC || m->header.version != BLOB_ASSET_VERSION ||
        m->header.asset_type_hash != fnv1a32_cstr("CookStampManifest4") || m->header.asset_size != file.size) {
        return;
    }
    IndexImage image = {file.data, file.size};
    b32 ok = 1;
    u32 count = 0;
    const CookStampRecBlob* records =
        (const CookStampRecBlob*)read_array(&image, &m->records, "CookStampRecBlob", 88, 8, &count, &ok);
    // Reading stops at the first bad record. The records inserted before it are discarded below,
    // so a damaged index never loads in part.
    for (u32 i = 0; ok && i < count; ++i) {
        CookStampRecord r = {};
        ok = read_record(c, &image, &records[i], &r);
        if (ok) record_insert(c, &r);
    }
    if (ok) return;
    LOG_WARN("assets", "cook_cache_open: % has references outside the file, misaligned or of the wrong type; it is treated as empty", fa_cstr(c->index_path));
    // Clearing the count and refilling the slots with 0xFF empties the table while keeping its
    // slot array.
    c->records.count = 0;
    memset(c->record_slots, 0xFF, (u64)c->record_slot_count * sizeof(CookRecordSlot));
}

void cook_cache_open(CookCache* cache, const CookCacheConfig* config, Allocator* a, u32 pending_lists) {
    memset(cache, 0, sizeof(*cache));
    cache->allocator = a;
    // 0 pending lists means 1, and anything above 255 is clamped so the count fits in a u8.
    cache->pending_count = (u8)(pending_lists ? KX_MIN(pending_lists, 255u) : 1u);
    KX_FORMAT_ARGS(args, fa_cstr(config->folder));
    String path;
    sb_printf_alloc(&path, a, COOK_STAMP_INDEX_FORMAT, &args);
    cache->index_path = (char*)path.value;

    records_init(&cache->records, a, 0);
    record_slots_rehash(cache, COOK_RECORD_SLOTS);
    cache->pending = (CookPendingList*)allocator_alloc(a, (u64)cache->pending_count * sizeof(CookPendingList), 16, 1);
    for (u32 i = 0; i < cache->pending_count; ++i) {
        CookPendingList* list = &cache->pending[i];
        list->arena = arena_create(KX_MB(64), KX_KB(64));
        // The list's Allocator struct is itself allocated inside the list's arena, so it lives
        // exactly as long as that arena.
        list->allocator = allocator_from_arena((Allocator*)arena_alloc(list->arena, sizeof(Allocator), 16, 1), list->arena);
        records_init(&list->records, list->allocator, COOK_PENDING_CAPACITY);
    }
    // The cache is marked open before the index is read; cook_cache_find refuses a cache that is
    // not open.
    cache->open = 1;

    cook_type_layouts_build(&cache->type_layouts, a);
    read_index(cache);
}

// Only the pending arenas are destroyed. Everything else came from the allocator given to
// cook_cache_open and is left to its owner.
void cook_cache_close(CookCache* cache) {
    for (u32 i = 0; cache->pending && i < cache->pending_count; ++i) {
        if (cache->pending[i].arena) arena_destroy(cache->pending[i].arena);
        cache->pending[i].arena = nullptr;
    }
    cache->open = 0;
}

// ---------------------------------------------------------------------------------------------
// Adding stamps

// The low and high halves of the 128-bit product, XORed.
static u64 mul_fold(u64 a, u64 b) {
    unsigned __int128 p = (unsigned __int128)a * b;
    return (u64)p ^ (u64)(p >> 64);
}

u64 cook_hash_file_content(const char* path, Allocator* a) {
    OsFileInfo info = os_file_info(path);
    u64 size = info.exists ? info.size : 0;
    // A missing or empty file hashes to 0.
    if (size == 0) return 0;
    u64 block = KX_MIN(size, (u64)COOK_FILE_BLOCK_SIZE);
    void* buffer = allocator_alloc(a, block, 16, 0);
    u64 blocks = (size + block - 1) / block;
    // The hash is seeded with the size, then each block is XORed in and folded with that block's
    // length. A 10-byte file that fits in one block gives mul_fold(10 ^ block_hash, 10). A failed
    // block read yields 0, the same as a missing file.
    u64 h = size;
    for (u64 k = 0; k < blocks; ++k) {
        u64 block_hash = 0;
        if (!cook_hash_file_block(path, size, (u32)k, buffer, &block_hash)) {
            h = 0;
            break;
        }
        h ^= block_hash;
        h = mul_fold(h, KX_MIN(block, size - k * block));
    }
    allocator_free(a, buffer);
    return h;
}

static String copy_text(Allocator* a, const char* text) {
    u32 len = cstr_len(text);
    return String{str_dup_len(a, text ? text : "", len), len};
}

void cook_stamp_inputs_build(CookCache* cache, const char* key, u64 inputs_hash, const CookInputs* inputs, u64 types_hash,
                             Allocator* a) {
    (void)a;
    const ThreadContext* t = tctx_get();
    u32 slot = t ? t->slot : 0;
    // Each thread slot has its own pending list. A slot at or past pending_count falls back to
    // list 0.
    CookPendingList* list = &cache->pending[slot < cache->pending_count ? slot : 0];
    Allocator* pa = list->allocator;

    CookStampRecord r = {};
    r.key = copy_text(pa, key);
    r.inputs_hash = inputs_hash;
    r.flags = inputs->flags;
    r.format = COOK_STAMP_FORMAT;
    r.types_hash = types_hash;
    r.input_count = inputs->input_count;
    r.inputs = (CookStampInputRecord*)allocator_alloc(pa, (u64)inputs->input_count * sizeof(CookStampInputRecord), 16, 1);
    for (u32 i = 0; i < inputs->input_count; ++i) {
        OsFileInfo info = os_file_info(inputs->inputs[i]);
        r.inputs[i].path = copy_text(pa, inputs->inputs[i]);
        // A missing input is stamped with mtime 0 and size 0.
        r.inputs[i].mtime_us = info.exists ? info.modified : 0;
        r.inputs[i].size = info.exists ? info.size : 0;
    }
    r.output_count = inputs->output_count;
    r.outputs = (String*)allocator_alloc(pa, (u64)inputs->output_count * sizeof(String), 16, 1);
    for (u32 i = 0; i < inputs->output_count; ++i) r.outputs[i] = copy_text(pa, inputs->outputs[i]);
    r.typehash_count = inputs->typehash_count;
    r.typehashes = (u32*)allocator_alloc(pa, (u64)inputs->typehash_count * sizeof(u32), 16, 0);
    if (inputs->typehash_count) memcpy(r.typehashes, inputs->typehashes, (u64)inputs->typehash_count * sizeof(u32));
    // The wall clock is in milliseconds, so the stamp is in microseconds at millisecond
    // resolution.
    r.recorded_at_us = os_wall_clock_ms() * 1000;
    records_push(&list->records, &r);
}

// Ascending, without repeats; `scratch` holds n more values. Returns the sorted values and writes
// their count.
static const u32* sort_unique_u32(u32* v, u32* scratch, u32 n, u32* out_count) {
    // The sorted keys may end up in v or in scratch. Duplicates are then squeezed in place, so [5,
    // 3, 5] becomes [3, 5] with count 2.
    RadixSortResult sorted;
    RadixSortOptions options = {};
    radix_sort_pairs32(&sorted, v, nullptr, scratch, nullptr, n, &options);
    u32* keys = (u32*)sorted.keys;
    u32 out = 0;
    for (u32 i = 0; i < n; ++i) {
        if (out == 0 || keys[out - 1] != keys[i]) keys[out++] = keys[i];
    }
    *out_count = out;
    return keys;
}

void cook_cache_add(CookCache* cache, const char* key, const CookInputs* inputs, Allocator* a) {
    KX_ASSERT(cache->open);
    // The buffer holds the copy and the sort's scratch of the same length. The extra 4 bytes keep
    // the allocation nonzero when there are no typehashes.
    u32* typehashes = (u32*)allocator_alloc(a, 2 * (u64)inputs->typehash_count * sizeof(u32) + 4, 16, 0);
    if (inputs->typehash_count) memcpy(typehashes, inputs->typehashes, (u64)inputs->typehash_count * sizeof(u32));
    u32 unique = 0;
    const u32* sorted = sort_unique_u32(typehashes, typehashes + inputs->typehash_count, inputs->typehash_count, &unique);

    u64* words = (u64*)allocator_alloc(a, (2 + (u64)inputs->input_count) * sizeof(u64), 16, 0);
    // The stamp format and blob version lead the hashed words, so changing either one changes
    // every inputs hash.
    words[0] = COOK_STAMP_FORMAT;
    words[1] = BLOB_ASSET_VERSION;
    for (u32 i = 0; i < inputs->input_count; ++i) {
        // Hashes given by the caller are used as they are; otherwise each input file is read and
        // hashed here.
        words[2 + i] = inputs->input_hashes ? inputs->input_hashes[i] : cook_hash_file_content(inputs->inputs[i], a);
    }
    u64 inputs_hash = fnv1a64(words, (2 + (u64)inputs->input_count) * sizeof(u64));
    // Hashing the sorted, unique list makes the order and repeats of typehashes irrelevant. The
    // stamp itself keeps the caller's list unchanged.
    u64 types_hash = cook_hash_u32s(cache, sorted, unique);
    cook_stamp_inputs_build(cache, key, inputs_hash, inputs, types_hash, a);
    allocator_free(a, words);
    allocator_free(a, typehashes);
}

// ---------------------------------------------------------------------------------------------
// Writing the index

static void write_text(BlobBuilder* b, StringBlob* field, String text) { blob_builder_string(b, field, text.value, text.len); }

// Root first, the record array right after it, then record by record: the key, the inputs and
// their paths, the outputs and their texts, the typehashes. Arrays start at multiples of 8.
static void build_manifest(BlobBuilder* b, const CookCache* c) {
    // The root is allocated first, so it sits at the start of the image where read_index expects
    // the manifest.
    CookStampManifest4* root = (CookStampManifest4*)blob_builder_alloc(b, sizeof(CookStampManifest4), 8, nullptr);
    CookStampRecBlob* out =
        (CookStampRecBlob*)blob_builder_array(b, &root->records, c->records.count, &CookStampRecBlob_type, 8);
    for (u32 i = 0; i < c->records.count; ++i) {
        const CookStampRecord* r = &c->records.items[i];
        CookStampRecBlob* rb = &out[i];
        write_text(b, &rb->key, r->key);
        rb->inputs_hash = r->inputs_hash;
        rb->recorded_at_us = r->recorded_at_us;
        rb->flags = r->flags;
        rb->format = r->format;
        rb->types_hash = r->types_hash;
        CookStampInput* inputs = (CookStampInput*)blob_builder_array(b, &rb->inputs, r->input_count, &CookStampInput_type, 8);
        for (u32 k = 0; k < r->input_count; ++k) {
            write_text(b, &inputs[k].path, r->inputs[k].path);
            inputs[k].mtime_us = r->inputs[k].mtime_us;
            inputs[k].size = r->inputs[k].size;
        }
        StringBlob* outputs = (StringBlob*)blob_builder_array(b, &rb->outputs, r->output_count, &StringBlob_type, 8);
        for (u32 k = 0; k < r->output_count; ++k) write_text(b, &outputs[k], r->outputs[k]);
        u32* typehashes = (u32*)blob_builder_array(b, &rb->typehashes, r->typehash_count, &u32_type, 8);
        if (r->typehash_count) memcpy(typehashes, r->typehashes, (u64)r->typehash_count * sizeof(u32));
    }
    // The header is filled last, so asset_size is the builder's final size, the value read_index
    // compares with the file's length.
    root->header.magic = BLOB_ASSET_MAGIC;
    root->header.asset_size = b->size;
    root->header.asset_type_hash = fnv1a32_cstr("CookStampManifest4");
    root->header.version = BLOB_ASSET_VERSION;
}

// The folder part of a path ("" when it has none), copied into `out`.
static String path_folder(const char* path, Allocator* a) {
    // Both '/' and '\\' count as separators; the last one found ends the folder, so
    // "cache/index.bin" gives "cache" and "index.bin" gives "".
    const char* slash = nullptr;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') slash = p;
    }
    u32 len = slash ? (u32)(slash - path) : 0;
    return String{str_dup_len(a, path, len), len};
}

// Replaces the index whole (os_write_file), so that the old index survives a failed write.
static b32 write_index(const CookCache* c, const void* image, u32 size, Allocator* scratch) {
    String folder = path_folder(c->index_path, scratch);
    // Missing folders are created before the write; an index path with no folder skips this step.
    if (folder.len && !os_make_dirs(folder.value)) return 0;
    return os_write_file(c->index_path, image, size);
}

b32 cook_cache_flush(CookCache* cache) {
    if (!cache->open) return 1;
    for (u32 l = 0; l < cache->pending_count; ++l) {
        CookStampRecordArray* list = &cache->pending[l].records;
        // Pending records are merged list by list in push order, so a later stamp for a key
        // replaces an earlier one. Their text and arrays still point into the pending arenas.
        for (u32 i = 0; i < list->count; ++i) record_insert(cache, &list->items[i]);
        if (list->count) cache->dirty = 1;
        // Clearing the count lets the list reuse its slots; the arena keeps the bytes the merged
        // records point to.
        list->count = 0;
    }
    // Nothing is written when no stamps arrived and the last write succeeded.
    if (!cache->dirty) return 1;

    TempScope scope;
    Arena* scratch = tctx_scratch(cache->allocator);
    temp_begin(&scope, scratch);
    Allocator scratch_allocator;
    allocator_from_arena(&scratch_allocator, scratch);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    build_manifest(&b, cache);
    // The size is taken before linearizing.
    u32 size = b.size;
    const void* image = blob_builder_linearize(&b);
    b32 written = write_index(cache, image, size, &scratch_allocator);
    blob_builder_close(&b);
    temp_end(&scope);

    // dirty stays set on failure, so the next flush tries the write again.
    if (!written) {
        LOG_ERROR("assets", "cook_cache_flush: could not write %; the previous index is kept", fa_cstr(cache->index_path));
        return 0;
    }
    cache->dirty = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Recording one output

// The source path without one leading "assets/" or else "cooked/", when longer than that root.
static String key_relative_path(const char* source) {
    static const String roots[2] = {{"assets/", 7}, {"cooked/", 7}};
    String path = str_from_cstr(source);
    for (const String& root : roots) {
        // A path that is only the root, such as "assets/", is kept whole; "assets/tex/a.png"
        // becomes "tex/a.png".
        if (path.len > root.len && str_starts_with(path, root)) return String{path.value + root.len, path.len - root.len};
    }
    return path;
}

b32 cook_cache_record(const char* source, const char* cooked, const u32* typehashes, u32 count) {
    // Each call opens, reads and rewrites the whole index in its own arena, and destroys the arena
    // at the end.
    Arena* arena = arena_create(KX_MB(256), KX_MB(1));
    Allocator allocator;
    allocator_from_arena(&allocator, arena);

    CookCache cache;
    CookCacheConfig config = {COOK_INDEX_FOLDER};
    // One pending list suffices because only this thread adds to this cache.
    cook_cache_open(&cache, &config, &allocator, 1);

    String rel = key_relative_path(source);
    KX_FORMAT_ARGS(args, fa_cstr(COOK_INDEX_FOLDER), fa_str(rel.value, rel.len));
    String key;
    sb_printf_alloc(&key, &allocator, COOK_STAMP_KEY_FORMAT, &args);

    CookInputs inputs = {};
    inputs.inputs = &source;
    inputs.input_count = 1;
    inputs.outputs = &cooked;
    inputs.output_count = 1;
    inputs.typehashes = typehashes;
    inputs.typehash_count = count;
    cook_cache_add(&cache, key.value, &inputs, &allocator);
    b32 written = cook_cache_flush(&cache);

    cook_cache_close(&cache);
    arena_destroy(arena);
    return written;
}
