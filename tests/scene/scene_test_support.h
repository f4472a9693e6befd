// Helpers of the scene tests: the engine's type table registered once per process, a counting heap
// allocator, small worlds, and a builder of cooked chunks, prefabs and scenes from a compact
// description (blocks of stable ids and column rows, dependencies, external ids, instances).
#pragma once
#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/host/engine_hooks.h"
#include "lib/blob_builder.h"
#include "lib/lane_test_harness.h"
#include "scene_test_types.h"
#include "test_support.h"

// The engine table and the tests' table, then finalize: the one registration of this binary.
inline void scene_test_types() {
    // The static flag makes later calls return at once. Registration and finalize therefore run
    // only once per process, with the engine's and the tests' tables both registered before
    // finalize.
    static bool done = false;
    if (done) return;
    done = true;
    kx_register_engine_types();
    u32 n = 0;
    const TypeDesc* const* t = scene_test_table(&n);
    type_table_register(t, n);
    type_table_finalize();
}

// malloc-backed, counting what it hands out and takes back.
struct TestHeap {
    Allocator a = {};
    // The recorded sizes let realloc know how many bytes to carry over, and let free check that a
    // block came from this heap.
    std::map<void*, u64> live;  // block -> size
    u32 allocs = 0, frees = 0;
    static void* alloc_fn(void* u, u64 size, u64 align, b32 zero) {
        TestHeap* h = (TestHeap*)u;
        // aligned_alloc is given at least 16 as alignment and a size rounded up to a multiple of
        // 16; a request of 20 gets 32 bytes. Only the requested size is zeroed.
        void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
        if (zero) memset(p, 0, size);
        h->live[p] = size;
        h->allocs++;
        return p;
    }
    // This always moves to a new 16-aligned block. It copies the smaller of the old and new sizes
    // and zeroes the grown tail when asked, then frees the old block. A null p behaves as a plain
    // allocation.
    static void* realloc_fn(void* u, void* p, u64 size, b32 zero) {
        void* q = alloc_fn(u, size, 16, zero);
        if (p) {
            u64 old = ((TestHeap*)u)->live[p];
            memcpy(q, p, old < size ? old : size);
            if (zero && size > old) memset((u8*)q + old, 0, size - old);
            free_fn(u, p);
        }
        return q;
    }
    static void free_fn(void* u, void* p) {
        TestHeap* h = (TestHeap*)u;
        if (!p) return;
        // erase returns 1 only for a block this heap handed out and has not yet freed, so a double
        // or foreign free fails the test.
        EXPECT_EQ(h->live.erase(p), 1u) << "freed a block this heap did not hand out";
        h->frees++;
        free(p);
    }
    TestHeap() {
        a.alloc = alloc_fn;
        a.realloc = realloc_fn;
        a.free = free_fn;
        a.user = this;
    }
    // Blocks still live at the end are released here, so leaks in the code under test do not
    // outlive the test. The counters stay available for checks before that.
    ~TestHeap() {
        for (auto& kv : live) free(kv.first);
    }
};

inline EcsWorld* scene_test_world() {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_MB(64);
    d.arena_commit = KX_KB(256);
    d.cmd_buffer_reserve = KX_MB(8);
    d.cmd_index_reserve = KX_MB(2);
    return ecs_world_create(&d);
}

// Arena allocator for the fixtures' finished blobs; never freed (tests keep them small).
inline Allocator* scene_test_blob_allocator() {
    static Allocator a;
    static bool made = false;
    if (!made) {
        allocator_from_arena(&a, arena_create(KX_MB(256), 0));
        made = true;
    }
    return &a;
}

template <class T>
std::vector<u8> fix_bytes(const std::vector<T>& values) {
    std::vector<u8> out(values.size() * sizeof(T));
    // memcpy is skipped for an empty vector, whose data() may be null.
    if (!out.empty()) memcpy(out.data(), values.data(), out.size());
    return out;
}

// A relative array inside one row of a column (or override row): its BlobArray at `offset`.
struct FixRowArray {
    // row picks the row in the column and offset is the byte offset of the BlobArray inside that
    // row.
    u32 row;
    u32 offset;
    std::vector<u8> bytes;
    // Sets the element count as bytes.size() / type_size; a type_size of 0 gives an empty array.
    u32 type_size;
    u32 typehash;
};
// An embedded blob pointed at by the i32 at `offset` of one row.
struct FixRowBlob {
    u32 row;
    u32 offset;
    std::vector<u8> bytes;  // opens with a BlobAssetHeader whose asset_size is its length
};

struct FixColumn {
    u64 hash;
    u32 data_size;
    u32 flags;
    // In each row, the bytes at FixRowArray and FixRowBlob offsets are overwritten with relative
    // offsets when the chunk is built.
    std::vector<u8> rows;  // data_size x entity_count bytes
    std::vector<FixRowArray> arrays;
    std::vector<FixRowBlob> blobs;
};

struct FixBlock {
    // DEP_INDEX_NONE marks a block that is not built from a prefab dependency.
    u32 prefab_dep = DEP_INDEX_NONE;
    std::vector<u64> ids;
    std::vector<FixColumn> columns;
};

struct FixOverride {
    u64 target_sid;
    u64 component_hash;
    u32 data_size;
    u32 flags;
    std::vector<u8> row;
    // row holds one component's data and spans lists the field ranges inside it.
    std::vector<PrefabFieldSpan> spans;
};

struct FixInstance {
    u64 instance_sid;
    u32 prefab_dep;
    std::vector<FixOverride> overrides;
    std::vector<u64> removed;
    std::vector<PrefabRemovedComponent> removed_components;
};

struct FixChunk {
    std::vector<std::string> deps;
    std::vector<FixBlock> blocks;
    std::vector<u64> external;
    std::vector<FixInstance> instances;
    bool prefab = false;
    // prefab picks PrefabBlobAsset as the root type; root_sid is written only in that case.
    u64 root_sid = 0;
};

struct FixBlob {
    void* data = nullptr;
    u32 size = 0;
    // The two views read the same bytes; only the one matching the built root type is meaningful.
    const EntityChunkBlobAsset* chunk() const { return (const EntityChunkBlobAsset*)data; }
    const PrefabBlobAsset* prefab() const { return (const PrefabBlobAsset*)data; }
};

// The field is zeroed first, so an empty array stays all-zero and nothing is allocated for it.
// Otherwise count × type_size bytes are copied into the blob and the field records its offset,
// byte size, element size and typehash. The copy is returned so callers can patch rows inside it.
inline u8* fix_array(BlobBuilder* b, BlobArray* field, const void* bytes, u32 count, u32 type_size, u32 typehash, u32 align) {
    memset(field, 0, sizeof *field);
    if (count == 0) return nullptr;
    u8* dst = (u8*)blob_builder_alloc(b, count * type_size, align, nullptr);
    memcpy(dst, bytes, (u64)count * type_size);
    blob_builder_set_ptr(b, &field->offset, dst);
    field->size = count * type_size;
    field->type_size = type_size;
    field->typehash = typehash;
    return dst;
}

// Runs only after the rows are copied, because it writes relative offsets into them. Each array's
// BlobArray sits at row × data_size + offset; 24 bytes at type_size 8 give 3 elements. Each
// embedded blob is copied 16-aligned and the i32 at its offset is pointed at the copy.
inline void fix_row_extras(BlobBuilder* b, u8* rows, u32 data_size, const std::vector<FixRowArray>& arrays,
                           const std::vector<FixRowBlob>& blobs) {
    for (const FixRowArray& a : arrays) {
        BlobArray* field = (BlobArray*)(rows + (u64)a.row * data_size + a.offset);
        u32 count = a.type_size ? (u32)a.bytes.size() / a.type_size : 0;
        fix_array(b, field, a.bytes.data(), count, a.type_size, a.typehash, 8);
    }
    for (const FixRowBlob& e : blobs) {
        u8* dst = (u8*)blob_builder_alloc(b, (u32)e.bytes.size(), 16, nullptr);
        memcpy(dst, e.bytes.data(), e.bytes.size());
        blob_builder_set_ptr(b, (i32*)(rows + (u64)e.row * data_size + e.offset), dst);
    }
}

// The root is written first, then the dependency strings and the blocks with their ids and
// columns. Next come the entity total, the external ids, and the instances with their removals and
// overrides. Finally the blob is finished into the shared blob allocator. Sizes such as 40, 32, 64
// and 56 are written as literals and must match the record types they fill.
inline FixBlob fix_build(const FixChunk& c) {
    scene_test_types();
    std::optional<LaneTestSolo> solo;  // a lane's scratch arena, also for tests that run without one
    if (!tctx_get()) solo.emplace();
    Arena* scratch = tctx_scratch(scene_test_blob_allocator());
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    u32 root_size = c.prefab ? sizeof(PrefabBlobAsset) : sizeof(EntityChunkBlobAsset);
    // A prefab root is written through an EntityChunkBlobAsset pointer, so the shared fields must
    // lie at the same offsets in both types.
    EntityChunkBlobAsset* root = (EntityChunkBlobAsset*)blob_builder_alloc(&b, root_size, 16, nullptr);
    root->header.magic = BLOB_ASSET_MAGIC;
    root->header.version = BLOB_ASSET_VERSION;
    if (c.prefab) ((PrefabBlobAsset*)root)->root_sid = c.root_sid;
    root->header.dependencies.type_size = 8;
    root->header.dependencies.typehash = 0xb37cae2bu;
    if (!c.deps.empty()) {
        // Each dependency is an 8-byte StringBlob; its text is added after the table is placed.
        StringBlob* s = (StringBlob*)blob_builder_alloc(&b, (u32)c.deps.size() * 8, 8, nullptr);
        blob_builder_set_ptr(&b, &root->header.dependencies.offset, s);
        root->header.dependencies.size = (u32)c.deps.size() * 8;
        for (size_t i = 0; i < c.deps.size(); ++i) blob_builder_string(&b, &s[i], c.deps[i].c_str(), (u32)c.deps[i].size());
    }
    u32 total = 0;
    if (!c.blocks.empty()) {
        SceneChunkBlock* blocks = (SceneChunkBlock*)blob_builder_alloc(&b, (u32)c.blocks.size() * 40, 8, nullptr);
        blob_builder_set_ptr(&b, &root->blocks.offset, blocks);
        root->blocks.size = (u32)c.blocks.size() * 40;
        root->blocks.type_size = 40;
        root->blocks.typehash = 0xa2134ad1u;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const FixBlock& fb = c.blocks[i];
            SceneChunkBlock* block = &blocks[i];
            block->entity_count = (u32)fb.ids.size();
            block->prefab_dep = fb.prefab_dep;
            // The root's entity_count is the sum over all blocks.
            total += block->entity_count;
            fix_array(&b, &block->stable_ids, fb.ids.data(), (u32)fb.ids.size(), 8, 0x79fae712u, 8);
            if (fb.columns.empty()) continue;
            SceneChunkColumn* cols = (SceneChunkColumn*)blob_builder_alloc(&b, (u32)fb.columns.size() * 32, 8, nullptr);
            blob_builder_set_ptr(&b, &block->columns.offset, cols);
            block->columns.size = (u32)fb.columns.size() * 32;
            block->columns.type_size = 32;
            block->columns.typehash = 0x0e33992au;
            for (size_t k = 0; k < fb.columns.size(); ++k) {
                const FixColumn& fc = fb.columns[k];
                cols[k].stable_type_hash = fc.hash;
                cols[k].data_size = fc.data_size;
                cols[k].flags = fc.flags;
                // Column rows are copied as raw bytes (element size 1) at 16-byte alignment.
                // Extras are patched only when the column has rows.
                u8* rows = fix_array(&b, &cols[k].data, fc.rows.data(), (u32)fc.rows.size(), 1, 0x0b42b2f8u, 16);
                if (rows) fix_row_extras(&b, rows, fc.data_size, fc.arrays, fc.blobs);
            }
        }
    }
    root->entity_count = total;
    // An empty external list leaves the array zeroed.
    fix_array(&b, &root->external_stable_ids, c.external.data(), (u32)c.external.size(), 8, 0x79fae712u, 8);
    if (!c.instances.empty()) {
        PrefabInstanceBlob* inst = (PrefabInstanceBlob*)blob_builder_alloc(&b, (u32)c.instances.size() * 64, 8, nullptr);
        blob_builder_set_ptr(&b, &root->instances.offset, inst);
        root->instances.size = (u32)c.instances.size() * 64;
        root->instances.type_size = 64;
        root->instances.typehash = 0x0bc17773u;
        for (size_t i = 0; i < c.instances.size(); ++i) {
            const FixInstance& fi = c.instances[i];
            inst[i].instance_sid = fi.instance_sid;
            inst[i].prefab_dep = fi.prefab_dep;
            fix_array(&b, &inst[i].removed, fi.removed.data(), (u32)fi.removed.size(), 8, 0x79fae712u, 8);
            fix_array(&b, &inst[i].removed_components, fi.removed_components.data(), (u32)fi.removed_components.size(), 16,
                      0x75a99a2cu, 8);
            if (fi.overrides.empty()) continue;
            // Instances with no overrides leave that array zeroed.
            PrefabOverrideBlob* o = (PrefabOverrideBlob*)blob_builder_alloc(&b, (u32)fi.overrides.size() * 56, 8, nullptr);
            blob_builder_set_ptr(&b, &inst[i].overrides.offset, o);
            inst[i].overrides.size = (u32)fi.overrides.size() * 56;
            inst[i].overrides.type_size = 56;
            inst[i].overrides.typehash = 0x39f42234u;
            for (size_t k = 0; k < fi.overrides.size(); ++k) {
                const FixOverride& fo = fi.overrides[k];
                o[k].target_sid = fo.target_sid;
                o[k].component_hash = fo.component_hash;
                o[k].data_size = fo.data_size;
                o[k].flags = fo.flags;
                fix_array(&b, &o[k].row, fo.row.data(), (u32)fo.row.size(), 1, 0x0b42b2f8u, 16);  // no extras in override rows
                // Spans are 8-byte records aligned to 4.
                fix_array(&b, &o[k].spans, fo.spans.data(), (u32)fo.spans.size(), 8, 0xe5c084c9u, 4);
            }
        }
    }
    FixBlob out;
    out.data = blob_builder_finish(&b, &root->header, c.prefab ? "PrefabBlobAsset" : "EntityChunkBlobAsset", &out.size,
                                   scene_test_blob_allocator());
    // The builder is closed only after finish has produced the output blob.
    blob_builder_close(&b);
    return out;
}
