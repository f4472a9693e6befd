// The two value re-writers: the cook's (entity blob form into a cooked chunk) and the scene
// saver's (live values out of a world into an entity blob).
#include "engine/assets/entity_cook.h"
#include "engine/scene/scene.h"
#include "engine/scene/scene_blob_write.h"
#include "scene_load_support.h"

namespace {

// A builder whose root is a bare header; values are written after it, and image() lays the blob
// out so relative fields can be followed.
struct Out {
    // The lane setup is declared first so it is in place while the builder is used.
    LaneTestSolo solo;
    BlobBuilder b;
    BlobAssetHeader* root;
    // The header is the first allocation, so every value written later lies after it in the linear
    // image.
    Out() {
        scene_test_types();
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
        root = (BlobAssetHeader*)blob_builder_alloc(&b, sizeof(BlobAssetHeader), 16, nullptr);
    }
    ~Out() { blob_builder_close(&b); }
    template <class T>
    T* value(u32* logical) {
        // Each value is placed at 16-byte alignment. When logical is given, it receives the
        // value's offset within the finished image.
        return (T*)blob_builder_alloc(&b, sizeof(T), 16, logical);
    }
    u8* image() {
        // asset_size is set to the builder's full size before linearising, so tests can check that
        // copied data ends inside the asset.
        root->asset_size = b.size;
        return (u8*)blob_builder_linearize(&b);
    }
};

template <class T>
const u8* target_of(const T* field) {
    // Relative fields store an offset from the field's own address, so the target is the field
    // pointer plus offset.
    return (const u8*)field + field->offset;
}

struct CookFixture : Out {
    TestHeap temp;
    EntityCookContext ctx;
    // Two mapped stable ids: 42 maps to (1 << 32) + 1 and 43 maps to 2. These are the values the
    // entity-reference cases expect back.
    std::vector<EntityCookSid> sids = {{42, (1ull << 32) + 0 + 1}, {43, 2}};
    CookFixture() {
        entity_cook_context_init(&ctx, &b, &temp.a, sids.data(), (u32)sids.size());
        // Every sid index is mapped up front, so both ids are known before any rewrite runs.
        for (u32 i = 0; i < sids.size(); ++i) entity_cook_map_sid(&ctx, i);
    }
    template <class T>
    void rewrite(const T& src, T* dst, const TypeDesc* type) {
        // The whole source is copied first, so any bytes the per-field rewriter leaves alone keep
        // their source value.
        memcpy(dst, &src, sizeof(T));
        for (u32 i = 0; i < type->field_count; ++i) cook_rewrite_field(&ctx, type, &type->fields[i], &src, dst);
    }
    std::string dep(u32 i) {
        // Reads the i-th interned dependency path as raw key bytes; the key is not NUL-terminated,
        // so its length is used.
        const HashBytesKey* k = (const HashBytesKey*)hash_map_entry(&ctx.dep_paths, i);
        return std::string((const char*)k->data, k->len);
    }
};

// A source value in blob form followed by the bytes its relative fields point at.
template <class T>
struct Src {
    T v;
    alignas(16) u8 tail[128];
    // Zeroing the whole object leaves unset relative offsets and lengths at 0, which the rewriters
    // treat as empty.
    Src() { memset(this, 0, sizeof *this); }
    void path(StringBlob* s, u32 at, const char* text) {
        // The text is copied with its terminating NUL, but len below excludes it. The offset is
        // measured from the StringBlob itself to the text's place in the tail.
        memcpy(tail + at, text, strlen(text) + 1);
        s->offset = (i32)((u8*)(tail + at) - (u8*)s);
        s->len = (u32)strlen(text);
    }
};

}  // namespace

TEST(CookRewrite, EntityReferencesBecomeChunkPositionsOrExternalIndexes) {
    CookFixture f;
    // External references carry the top bit set, with a per-context index in the low bits.
    const u64 kExternal = 1ull << 63;
    struct Case {
        u64 sid, want;
    } cases[] = {{42, (1ull << 32) + 1}, {43, 2}, {0, 0}, {77, kExternal}, {88, kExternal + 1}, {77, kExternal}};
    for (const Case& c : cases) {
        TRef src = {c.sid, 5, 0}, *dst = f.value<TRef>(nullptr);
        f.rewrite(src, dst, &TRef_type);
        EXPECT_EQ(dst->target, c.want) << c.sid;
        EXPECT_EQ(dst->x, 5u);
    }
    // Only the two distinct unknown sids, 77 and 88, were recorded.
    EXPECT_EQ(hash_map_count(&f.ctx.external_sids), 2u);
    // A counted array rewrites only the slots in use.
    TFixed src = {};
    // Only the first two items are counted. 42 maps to (1 << 32) + 1, and 99 is a new unknown sid
    // that takes the next external index, 2. Item 2 holds 43 but lies past the count.
    src.refs.count = 2;
    src.refs.items[0] = 42;
    src.refs.items[1] = 99;
    src.refs.items[2] = 43;
    TFixed* dst = f.value<TFixed>(nullptr);
    f.rewrite(src, dst, &TFixed_type);
    EXPECT_EQ(dst->refs.items[0], (1ull << 32) + 1);
    EXPECT_EQ(dst->refs.items[1], kExternal + 2);
    EXPECT_EQ(dst->refs.items[2], 43u);  // past the count: copied as it was
}

TEST(CookRewrite, AssetReferencesBecomeDependencyIndexes) {
    CookFixture f;
    const char* paths[] = {"lvl/a.kxa", "lvl/b.kxa", "lvl/a.kxa", ""};
    // Repeated paths share one dependency index, so the second "lvl/a.kxa" gets 0 again. The empty
    // path gets 0xFFFFFFFF and is not interned.
    const u64 want[] = {0, 1, 0, 0xFFFFFFFFu};
    // The sources are kept for the whole test rather than per iteration, so the interned text
    // stays valid until the dependency checks at the end.
    std::vector<Src<TAsset>> sources(4);  // interned paths point into the sources
    for (u32 i = 0; i < 4; ++i) {
        Src<TAsset>& s = sources[i];
        s.path(&s.v.ref.path, 0, paths[i]);
        s.v.ref.type_size = 8;
        s.v.ref.typehash = fnv1a32_cstr("TPlain");
        s.v.ref.handle = 1234;
        s.v.v = i;
        TAsset* dst = f.value<TAsset>(nullptr);
        memcpy(dst, &s.v, sizeof s.v);
        for (u32 k = 0; k < TAsset_type.field_count; ++k) cook_rewrite_field(&f.ctx, &TAsset_type, &TAsset_type.fields[k], &s.v, dst);
        EXPECT_EQ(dst->ref.handle, want[i]) << paths[i];
        // After rewriting, the path's offset and length are cleared, and only the dependency index
        // is left in the handle.
        EXPECT_EQ(dst->ref.path.offset, 0);
        EXPECT_EQ(dst->ref.path.len, 0u);
        EXPECT_EQ(dst->ref.type_size, 8u);
        EXPECT_EQ(dst->v, i);
    }
    // Three non-empty paths with one repeat give two dependencies, in first-seen order.
    ASSERT_EQ(hash_map_count(&f.ctx.dep_paths), 2u);
    EXPECT_EQ(f.dep(0), "lvl/a.kxa");
    EXPECT_EQ(f.dep(1), "lvl/b.kxa");
}

TEST(CookRewrite, ArraysAreCopiedIntoTheChunkAndEmptyOnesAreSixteenZeroBytes) {
    CookFixture f;
    Src<TBlobArrayField> empty;
    // An empty array is written as zeros without reading this offset, so a wild value here must
    // not matter.
    empty.v.arr.offset = 12345;  // never followed
    empty.v.arr.type_size = 8;
    u32 at_empty = 0, at_full = 0;
    TBlobArrayField* d0 = f.value<TBlobArrayField>(&at_empty);
    f.rewrite(empty.v, d0, &TBlobArrayField_type);
    Src<TBlobArrayField> full;
    TPlain items[2] = {{1.5f, 1}, {2.5f, 2}};
    memcpy(full.tail, items, sizeof items);
    // The offset runs from the array header to the source's tail. The size is 16 bytes, enough for
    // two 8-byte TPlain elements.
    full.v.arr = {(i32)(full.tail - (u8*)&full.v.arr), 16, 8, fnv1a32_cstr("TPlain")};
    TBlobArrayField* d1 = f.value<TBlobArrayField>(&at_full);
    f.rewrite(full.v, d1, &TBlobArrayField_type);
    u8* image = f.image();
    const u8 zeros[16] = {};
    EXPECT_EQ(memcmp(image + at_empty, zeros, 16), 0);
    const BlobArray* a = (const BlobArray*)(image + at_full);
    EXPECT_EQ(a->size, 16u);
    EXPECT_EQ(a->type_size, 8u);
    EXPECT_EQ(a->typehash, fnv1a32_cstr("TPlain"));
    EXPECT_EQ(memcmp(target_of(a), items, 16), 0);
    // The copied elements must lie inside the asset's recorded size.
    EXPECT_LT((u64)(target_of(a) - image), (u64)f.root->asset_size);
}

static void rewrite_a_ragged_array() {
    CookFixture f;
    Src<TBlobArrayField> s;
    // Ten bytes do not divide into 8-byte elements: one whole element, with 2 bytes left over.
    s.v.arr = {(i32)(s.tail - (u8*)&s.v.arr), 10, 8, fnv1a32_cstr("TPlain")};
    f.rewrite(s.v, f.value<TBlobArrayField>(nullptr), &TBlobArrayField_type);
}

TEST(CookRewriteDeathTest, AnArrayOfPartElementsIsFatal) {
    // The threadsafe death-test style re-runs the test binary in the child process instead of
    // forking from the current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(rewrite_a_ragged_array(), "BlobPtr size not aligned to type_size. Total 10, Type Size 8, Remained 2");
}

TEST(CookRewrite, EmbeddedBlobsAreCopiedWholeWithTheirAssetReferencesInterned) {
    CookFixture f;
    // Blob form of TWithBlob: the pointer field holds an i32 offset to the embedded blob.
    Src<TWithBlob> s;
    TBlobThing* thing = (TBlobThing*)s.tail;
    thing->header.magic = BLOB_ASSET_MAGIC;
    // The asset size covers the record plus 16 trailing bytes that hold the inner path text.
    thing->header.asset_size = sizeof(TBlobThing) + 16;
    s.path(&thing->ref.path, sizeof(TBlobThing), "lvl/inner.kxa");
    i32 off = (i32)(s.tail - (u8*)&s.v.blob);
    // In blob form, the pointer field's first 4 bytes hold an i32 offset from the field to the
    // embedded blob.
    memcpy(&s.v.blob, &off, 4);
    s.v.v = 3;
    u32 at = 0, at_none = 0;
    TWithBlob* d = f.value<TWithBlob>(&at);
    f.rewrite(s.v, d, &TWithBlob_type);
    Src<TWithBlob> none;
    // A zeroed source has offset 0 in its pointer field, meaning no embedded blob.
    f.rewrite(none.v, f.value<TWithBlob>(&at_none), &TWithBlob_type);
    ASSERT_EQ(hash_map_count(&f.ctx.dep_paths), 1u);
    EXPECT_EQ(f.dep(0), "lvl/inner.kxa");
    u8* image = f.image();
    i32 got;
    memcpy(&got, image + at, 4);
    // The written field holds a new relative offset from itself to the copy in the chunk.
    ASSERT_NE(got, 0);
    const u8* copy = image + at + got;
    EXPECT_EQ((copy - image) % 16, 0);
    const TBlobThing* c = (const TBlobThing*)copy;
    EXPECT_EQ(c->header.asset_size, sizeof(TBlobThing) + 16);
    // Inside the copy, the inner asset reference is interned: its handle and path length are
    // cleared.
    EXPECT_EQ(c->ref.handle, 0u);
    EXPECT_EQ(c->ref.path.len, 0u);
    EXPECT_EQ(memcmp(copy + sizeof(TBlobThing), "lvl/inner.kxa", 13), 0);  // the bytes come along
    memcpy(&got, image + at_none, 4);
    // No embedded blob was given, so no copy is made and the offset stays 0.
    EXPECT_EQ(got, 0);
}

TEST(CookRewrite, UnionsFollowTheirTagAndHandlesAreCleared) {
    CookFixture f;
    Src<TUnion> asset;
    // Tag 0 selects the asset-reference member, so its path is interned and its handle cleared.
    asset.v.tag = 0;
    asset.path(&asset.v.u.asset.path, 0, "lvl/u.kxa");
    TUnion* da = f.value<TUnion>(nullptr);
    f.rewrite(asset.v, da, &TUnion_type);
    EXPECT_EQ(da->u.asset.handle, 0u);
    EXPECT_EQ(f.dep(0), "lvl/u.kxa");
    Src<TUnion> ref;
    // Tag 1 selects the entity-reference member, so stable id 43 becomes its mapped value 2.
    ref.v.tag = 1;
    ref.v.u.ref.target = 43;
    TUnion* dr = f.value<TUnion>(nullptr);
    f.rewrite(ref.v, dr, &TUnion_type);
    EXPECT_EQ(dr->u.ref.target, 2u);
    // Handles are cleared during the cook, while the neighbouring float is kept.
    THandle h = {99, 1.5f, 0}, *dh = f.value<THandle>(nullptr);
    f.rewrite(h, dh, &THandle_type);
    EXPECT_EQ(dh->h, 0u);
    EXPECT_EQ(dh->v, 1.5f);
}

// ---------------------------------------------------------------------------------------------
// The scene saver's value writer

namespace {

// LoadFixture supplies the world w, the asset system sys and the heap.
struct WriteFixture : LoadFixture {
    Out out;
    EcsComponentId sid;
    BlobWriteContext wctx = {};
    WriteFixture() {
        sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
        // The writer reads stable ids through this component, so it must be set before any entity
        // reference is written.
        wctx.stable_id_component = sid;
    }
    EcsEntity entity(u64 stable_id) {
        EcsEntity e = ecs_entity_new(w);
        // A stable id of 0 creates an entity without EcsStableId.
        if (stable_id) {
            EcsStableId v = {stable_id};
            ecs_set(w, e, sid, &v);
        }
        return e;
    }
    // Writes the value and returns the logical offset of its bytes.
    template <class T>
    u32 write(const T& v, const TypeDesc* type, u32* array_at = nullptr) {
        u32 at = 0;
        // The whole component value is written as a byte array behind this header, so the returned
        // offset points at the value's bytes, not at the header.
        BlobArray* arr = (BlobArray*)blob_builder_alloc(&out.b, sizeof(BlobArray), 8, &at);
        blob_write_component_value(&out.b, arr, type, &v, sizeof(T), w, &wctx, sys);
        if (array_at) *array_at = at;
        // Converts the header's relative target back to a logical offset in the image.
        return blob_builder_logical_offset(&out.b, (const u8*)arr + arr->offset);
    }
};

}  // namespace

TEST(BlobWrite, ADynamicArrayBecomesABlobArray) {
    WriteFixture f;
    TDyn v = {};
    dyn_array_init(&v.items, &f.heap.a, 4, sizeof(TElem), 0);
    for (u32 i = 0; i < 3; ++i) DYN_ARRAY_PUSH(TElem, &v.items, (TElem{(f32)i, 1, 2}));
    v.owner = f.entity(500);
    TDyn e = {};
    dyn_array_init(&e.items, &f.heap.a, 0, sizeof(TElem), 0);
    u32 arr_at = 0;
    u32 at = f.write(v, &TDyn_type, &arr_at);
    u32 at_empty = f.write(e, &TDyn_type);
    u8* image = f.out.image();
    const BlobArray* bytes = (const BlobArray*)(image + arr_at);
    // The outer array is untyped bytes: type_size 1, hash of "u8", size equal to the whole TDyn.
    EXPECT_EQ(bytes->size, (u32)sizeof(TDyn));
    EXPECT_EQ(bytes->type_size, 1u);
    EXPECT_EQ(bytes->typehash, fnv1a32_cstr("u8"));
    const BlobArray* a = (const BlobArray*)(image + at);
    // Three 12-byte TElem elements give 36 bytes, and the element array is typed with TElem's
    // hash.
    EXPECT_EQ(a->size, 36u);
    EXPECT_EQ(a->type_size, 12u);
    EXPECT_EQ(a->typehash, fnv1a32_cstr("TElem"));
    EXPECT_EQ((target_of(a) - image) % 4, 0);
    EXPECT_EQ(((const TElem*)target_of(a))[2].x, 2.0f);
    const u8 zeros[16] = {};
    // The items field takes 32 bytes of TDyn. The 16-byte BlobArray fills the first half and the
    // rest is zeroed.
    EXPECT_EQ(memcmp(image + at + 16, zeros, 16), 0);
    u64 owner;
    memcpy(&owner, image + at + 32, 8);
    // owner sits at byte 32 and holds the entity's stable id, 500, not its world id.
    EXPECT_EQ(owner, 500u);
    const BlobArray* b = (const BlobArray*)(image + at_empty);
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(b->type_size, 12u);
    EXPECT_EQ(b->typehash, fnv1a32_cstr("TElem"));
    // An empty array keeps its element type, and its target may point at the very end of the asset
    // but not past it.
    EXPECT_LE((u64)(target_of(b) - image), (u64)f.out.root->asset_size);
}

TEST(BlobWrite, EntityReferencesBecomeStableIdsOrAreCountedWhenCut) {
    WriteFixture f;
    EcsEntity with = f.entity(700), without = f.entity(0), remapped = f.entity(800);
    // The remap pairs an entity with the id to write for it. Remapped entities take this id (9)
    // instead of their own stable id (800).
    BlobWriteRemap entries[1] = {{remapped, 9}};
    HashIndex remap;
    hash_index_init(&remap, &f.heap.a, 16, sizeof(BlobWriteRemap), hash_u64, hash_eq_ptr, entries);
    hash_index_put(&remap, &entries[0].entity, 0);
    f.wctx.remap = &remap;
    f.wctx.remap_entries = entries;
    struct Case {
        u64 target, want;
    } cases[] = {{with, 700}, {0, 0}, {without, 0}, {remapped, 9}};
    std::vector<u32> at;
    for (const Case& c : cases) at.push_back(f.write(TRef{c.target, 4, 0}, &TRef_type));
    TRefs list = {};
    dyn_array_init(&list.refs, &f.heap.a, 4, 8, 0);
    // The list holds an entity with a stable id, an entity without one, and null, in that order.
    for (u64 e : {(u64)with, (u64)without, (u64)0}) dyn_array_append(&list.refs, &e, 8);
    u32 list_at = f.write(list, &TRefs_type);
    u8* image = f.out.image();
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(((const TRef*)(image + at[i]))->target, cases[i].want) << i;
    const BlobArray* a = (const BlobArray*)(image + list_at);
    ASSERT_EQ(a->size, 24u);
    EXPECT_EQ(a->type_size, 8u);
    const u64* ids = (const u64*)target_of(a);
    EXPECT_EQ(ids[0], 700u);  // never a world id
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(ids[2], 0u);
    // The null entries are not counted, so only the entity without a stable id counts: once in
    // TRef and once in the list.
    EXPECT_EQ(f.wctx.cut_refs, 2u);  // the entity without a stable id, once as a field and once in the list
}

TEST(BlobWrite, HandlesPlainValuesPointersAndAssetPaths) {
    WriteFixture f;
    AssetHandle known = f.add_chunk("lvl/c0.kxa", fix_build(chunk_of({1})));
    TAsset with_path = {}, unknown = {};
    with_path.ref.handle = known;
    with_path.ref.type_size = 112;
    with_path.ref.typehash = ENTITY_CHUNK_TYPE_HASH;
    // A handle whose generation is 0 is treated as no asset. Nothing is written for its path, and
    // only type_size survives.
    unknown.ref.handle = 77;  // generation 0: no handle
    unknown.ref.type_size = 112;
    u32 at_path = f.write(with_path, &TAsset_type), at_unknown = f.write(unknown, &TAsset_type);
    u32 at_handle = f.write(THandle{55, 2.5f, 0}, &THandle_type);
    u32 at_plain = f.write(TPlain{1.25f, 9}, &TPlain_type);
    TBlobThing thing = {};
    thing.header.asset_size = sizeof thing;
    thing.header.magic = BLOB_ASSET_MAGIC;
    // The embedded blob starts with a valid header whose asset_size covers the whole record, so it
    // can be copied whole.
    u32 at_blob = f.write(TWithBlob{&thing, 6, 0}, &TWithBlob_type);
    TPlain loose = {1, 1};
    // A pointer to a plain value, not a blob asset, is written as 8 zero bytes.
    u32 at_loose = f.write(TPlainPtr{&loose}, &TPlainPtr_type);
    u8* image = f.out.image();
    const TAsset* a = (const TAsset*)(image + at_path);
    String p = blob_string_get(&a->ref.path);
    const char* stored = asset_get_path(f.sys, known);
    std::string want = stored;
    // The stored path is compared after stripping at most one leading "assets/" or "cooked/" (both
    // 7 characters long). The expected path must not still start with "cooked/".
    for (const char* prefix : {"assets/", "cooked/"})
        if (want.rfind(prefix, 0) == 0) {
            want = want.substr(7);
            break;
        }
    EXPECT_EQ(std::string(p.value, p.len), want);
    EXPECT_EQ(want.rfind("cooked/", 0), std::string::npos);
    // The live handle is never written; only the path and typehash identify the asset.
    EXPECT_EQ(a->ref.handle, 0u);
    EXPECT_EQ(a->ref.typehash, ENTITY_CHUNK_TYPE_HASH);
    const TAsset* u = (const TAsset*)(image + at_unknown);
    EXPECT_EQ(u->ref.path.len, 0u);
    EXPECT_EQ(u->ref.path.offset, 0);
    EXPECT_EQ(u->ref.type_size, 112u);
    EXPECT_EQ(u->ref.handle, 0u);
    EXPECT_EQ(((const THandle*)(image + at_handle))->h, 0u);
    EXPECT_EQ(((const THandle*)(image + at_handle))->v, 2.5f);
    EXPECT_EQ(((const TPlain*)(image + at_plain))->b, 9u);
    i32 off;
    memcpy(&off, image + at_blob, 4);
    ASSERT_NE(off, 0);
    // The copy is placed at 16-byte alignment, measured from the field's logical offset.
    EXPECT_EQ((at_blob + off) % 16, 0u);
    EXPECT_EQ(((const TBlobThing*)(image + at_blob + off))->header.asset_size, sizeof thing);
    u64 loose_bytes;
    memcpy(&loose_bytes, image + at_loose, 8);
    EXPECT_EQ(loose_bytes, 0u);
}
