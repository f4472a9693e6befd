// The cook stamp cache: what each cooked output was made from.
//
// When the editor saves a scene or a prefab it cooks it at once and records a stamp for the output:
// a content hash of the inputs, a hash of the reflected types the output holds (with each type's
// layout), the inputs' modification times and sizes, the outputs and the time of recording. All
// stamps live in one blob file, "<folder>/cook_stamps.index" (a CookStampManifest4), which every
// recording reads whole and rewrites whole. The engine only writes stamps; deciding whether an
// output is stale belongs to whoever reads them.
//
// Parts of the open cache:
// - the record table: every stamp by key (FNV-1a 32 of the key text, text equality), in the order
//   keys were first recorded; texts point into the index file's bytes or into a pending arena;
// - the pending lists: stamps added but not yet merged, one list per thread slot, each in an arena
//   of its own (64 MiB reserved, committed in 64 KiB steps);
// - the type layout table: the typehash of every registered reflected type mapped to its layout
//   hash (cook_hash_mix with COOK_LAYOUT_SEED, 1 in place of 0).
//
// Rules for callers:
// - A cache is private to the recording that opened it: open, add, flush, close on one thread,
//   after the type tables are finalized. The flush builds the index in the thread's scratch arena,
//   so the thread carries a ThreadContext.
//   cook_cache_add appends to the calling thread's pending list (list 0 when its slot is not below
//   pending_count) without a lock.
// - Everything but the pending arenas comes from the allocator given to cook_cache_open and is
//   never freed one by one; cook_cache_close destroys the pending arenas, after which the record
//   table must not be read.
// - The index is outside input: a file that fails the header checks is treated as empty (no
//   message); one whose references leave the file or are misaligned is treated as empty with a
//   warning. Element types that do not match the running program are the BlobArray checks' fatal
//   assertions.
// - The index is replaced whole (os_write_file: a temporary file and a rename); a failed write is
//   logged and returned as false, the old index staying as it was.
#pragma once
#include "lib/blob_asset.h"

struct Allocator;
struct Arena;

struct CookTypeLayout {
    u32 typehash;
    u32 pad_;
    u64 layout_hash;
};

// Index slot: the key (the typehash itself) and the entry's number; all bits set when empty.
struct CookTypeLayoutSlot {
    u32 hash;
    u32 index;
};

struct CookTypeLayoutTable {
    u32 capacity;  // entries: a growable array, doubling from 8
    u32 count;
    u32 max;       // 0: unbounded
    u32 pad_;
    CookTypeLayout* items;
    Allocator* allocator;
    CookTypeLayoutSlot* slots;  // linear probing from hash & (slot_count - 1)
    u32 slot_count;             // 1024 at first; doubles before an insertion below 2 x count + 2
    u32 pad2_;
};

// ---------------------------------------------------------------------------------------------
// The index file: one CookStampManifest4 blob, all references relative.

struct CookStampInput {
    StringBlob path;  // the input file
    u64 mtime_us;     // modification time, microseconds since 1970; 0 when missing
    u64 size;         // bytes; 0 when missing
};
static_assert(sizeof(CookStampInput) == 24, "CookStampInput is 24 bytes");

struct CookStampRecBlob {
    StringBlob key;       // "cooked/cook_deps/<source>.d"; names no file
    u64 inputs_hash;      // content hash of the inputs
    u64 recorded_at_us;   // wall-clock time of recording, microseconds since 1970
    u32 flags;            // the CookInputs' flags (0 for scenes and prefabs)
    u32 format;           // COOK_STAMP_FORMAT
    BlobArray inputs;     // of CookStampInput
    BlobArray outputs;    // of StringBlob: the output files
    BlobArray typehashes; // of u32, in the caller's order, duplicates kept
    u64 types_hash;       // cook_hash_u32s of the sorted, unique typehashes
};
static_assert(sizeof(CookStampRecBlob) == 88 && offsetof(CookStampRecBlob, inputs) == 32 &&
                  offsetof(CookStampRecBlob, types_hash) == 80,
              "CookStampRecBlob layout");

struct CookStampManifest4 {
    BlobAssetHeader header;  // asset_type_hash: FNV-1a 32 of "CookStampManifest4"; the rest 0
    BlobArray records;       // of CookStampRecBlob
};
static_assert(sizeof(CookStampManifest4) == 72, "CookStampManifest4 is 72 bytes");

REFLECT_DECLARE(CookStampInput);
REFLECT_DECLARE(CookStampRecBlob);
REFLECT_DECLARE(CookStampManifest4);

enum {
    COOK_STAMP_FORMAT = 27,
    COOK_RECORD_SLOTS = 65536,      // record index slots at first
    COOK_PENDING_CAPACITY = 256,    // records of a pending list at first
};
#define COOK_STAMP_INDEX_FORMAT "%/cook_stamps.index"
#define COOK_STAMP_KEY_FORMAT "%/cook_deps/%.d"
#define COOK_INDEX_FOLDER "cooked"

// ---------------------------------------------------------------------------------------------
// The open cache

// What one recording describes. Paths are NUL-terminated; `input_hashes` may be null (content
// hashes computed from the files) or hold one known hash per input.
struct CookInputs {
    const char* const* inputs;
    u32 input_count;
    const u64* input_hashes;
    const char* const* outputs;
    u32 output_count;
    u32 flags;
    const u32* typehashes;
    u32 typehash_count;
};

struct CookStampInputRecord {
    String path;
    u64 mtime_us;
    u64 size;
};

// The fields of a CookStampRecBlob as plain values.
struct CookStampRecord {
    String key;
    u64 inputs_hash;
    u32 flags;
    u32 format;
    u64 recorded_at_us;
    CookStampInputRecord* inputs;
    u32 input_count;
    u32 output_count;
    String* outputs;
    u32* typehashes;
    u32 typehash_count;
    u32 pad_;
    u64 types_hash;
};

// Growable array: doubles when full (8 from 0, or its starting room), never shrinks.
struct CookStampRecordArray {
    u32 capacity;
    u32 count;
    u32 max;  // 0: unbounded
    u32 pad_;
    CookStampRecord* items;
    Allocator* allocator;
};

// Record index slot: the key's hash and the record's number; all bits set when empty.
struct CookRecordSlot {
    u32 hash;
    u32 index;
};

struct CookPendingList {
    Arena* arena;
    Allocator* allocator;  // over `arena`
    CookStampRecordArray records;
};

struct CookCacheConfig {
    const char* folder;  // where the index lives: COOK_INDEX_FOLDER for the editor's recordings
};

struct CookCache {
    CookTypeLayoutTable type_layouts;
    Allocator* allocator;
    u8 pending_count;  // at least 1
    char* index_path;  // "<folder>/cook_stamps.index"
    CookStampRecordArray records;
    CookRecordSlot* record_slots;  // linear probing from hash & (record_slot_count - 1)
    u32 record_slot_count;         // COOK_RECORD_SLOTS at first; doubles before an insertion below 2 x count + 2
    b32 open;
    b32 dirty;
    CookPendingList* pending;  // pending_count lists
};

enum { COOK_TYPE_LAYOUT_SLOTS = 1024 };

void cook_type_layouts_init(CookTypeLayoutTable* t, Allocator* a);
// Adds a key; the first entry of a key stays (0 when the key was present already).
b32 cook_type_layouts_insert(CookTypeLayoutTable* t, u32 typehash, u64 layout_hash);
// The layout hash of a key, or 0 when the table is empty or lacks it.
u64 cook_type_layouts_find(const CookTypeLayoutTable* t, u32 typehash);
// Fills the table with every registered type in the registry's dense order (after finalize).
void cook_type_layouts_build(CookTypeLayoutTable* t, Allocator* a);

// ---------------------------------------------------------------------------------------------
// Recording

// Records one cooked output of a scene or prefab save and rewrites the index in "cooked": the key
// is "cooked/cook_deps/<source without a leading assets/ or cooked/>.d", the one input the source,
// the one output the cooked path; `typehashes` lists the output's blob type first, then the types
// of the components the source names. False (with a log line) when the index could not be written.
b32 cook_cache_record(const char* source, const char* cooked, const u32* typehashes, u32 count);

// Fills the cache (zeroed first) and reads the index; `pending_lists` 0 means 1.
void cook_cache_open(CookCache* cache, const CookCacheConfig* config, Allocator* a, u32 pending_lists);
// Computes the stamp of `inputs` and appends it to the calling thread's pending list. `a` holds the
// call's working memory (the sorted typehashes, the block buffer of the content hash).
void cook_cache_add(CookCache* cache, const char* key, const CookInputs* inputs, Allocator* a);
// Merges the pending records into the table (a key present already is replaced in place, a new key
// appended) and, when anything changed, rewrites the index. True when the index is up to date.
b32 cook_cache_flush(CookCache* cache);
// Destroys the pending arenas; the cache is closed afterwards.
void cook_cache_close(CookCache* cache);

// The stamp's content hash of one file: its size, each 4 MiB block's wyhash folded in; 0 for a
// missing or empty file or when a block cannot be read. The block buffer, min(size, 4 MiB) bytes,
// comes from `a` for the call.
u64 cook_hash_file_content(const char* path, Allocator* a);

// Builds the record of a stamp (copies of key, inputs, outputs and typehashes from the pending
// list's arena, the inputs' times and sizes, the wall-clock time) and appends it to the calling
// thread's pending list. `a` is not used for the record.
void cook_stamp_inputs_build(CookCache* cache, const char* key, u64 inputs_hash, const CookInputs* inputs, u64 types_hash,
                             Allocator* a);

// The record index's hash (FNV-1a 32 of the key text) and equality (key texts equal).
u32 cook_key_hash(const CookStampRecord* r);
b32 cook_key_equal(const CookStampRecord* a, const CookStampRecord* b);

// The record of a key in the table, or null.
const CookStampRecord* cook_cache_find(const CookCache* cache, const char* key);
