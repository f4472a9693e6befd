// Reflected walkers over component storage and cooked value conversion.
#include "engine/scene/scene_convert.h"
#include "engine/scene/scene_spawn.h"
#include "engine/scene/scene_walk.h"
#include "scene_test_support.h"

// Starts from capacity 0 and appends element by element, so the first test sees growth to capacity
// 8 for three elements. The block belongs to heap's allocator.
static DynArray elems_of(TestHeap* heap, std::vector<TElem> v) {
    DynArray d;
    dyn_array_init(&d, &heap->a, 0, sizeof(TElem), 0);
    for (const TElem& e : v) dyn_array_append(&d, &e, sizeof e);
    return d;
}

TEST(ReflectWalk, DeepCopyGivesPrivateStorageWithCapacityEqualToCount) {
    TestHeap from, to;
    TDyn v = {};
    v.items = elems_of(&from, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    void* old = v.items.data;
    // Growth has left spare capacity (8 for 3 elements), which the deep copy then trims.
    EXPECT_EQ(v.items.capacity, 8u);
    reflect_deep_copy_value(&TDyn_type, &v, &to.a);
    // The copy replaces the array in place with a new block from to, sized to the count.
    EXPECT_NE(v.items.data, old);
    EXPECT_EQ(v.items.capacity, 3u);
    EXPECT_EQ(v.items.count, 3u);
    EXPECT_EQ(v.items.allocator, &to.a);
    EXPECT_EQ(to.live.count(v.items.data), 1u);
    EXPECT_EQ(DYN_ARRAY_AT(TElem, &v.items, 2)->z, 9.f);
    // An empty array allocates nothing but still takes the target allocator.
    TDyn e = {};
    u32 before = to.allocs;
    reflect_deep_copy_value(&TDyn_type, &e, &to.a);
    EXPECT_EQ(to.allocs, before);
    EXPECT_EQ(e.items.allocator, &to.a);
    EXPECT_EQ(e.items.data, nullptr);
}

TEST(ReflectWalk, DeepCopyOfNestedArraysAndBlobs) {
    TestHeap from, to;
    TNode root = {};
    dyn_array_init(&root.children, &from.a, 0, sizeof(TNode), 0);
    TNode child = {};
    DYN_ARRAY_PUSH(TNode, &root.children, child);
    reflect_deep_copy_value(&TNode_type, &root, &to.a);
    // Only root.children gets a block in to.
    EXPECT_EQ(to.live.count(root.children.data), 1u);  // the outer level; the type on its own path is not entered again

    TBlobThing blob = {};
    // The header carries the blob's size, here the whole TBlobThing. 77 is a marker that is
    // checked in the copy.
    blob.header.asset_size = sizeof blob;
    blob.ref.type_size = 77;
    TWithBlob w = {&blob, 5, 0};
    reflect_deep_copy_value(&TWithBlob_type, &w, &to.a);
    ASSERT_NE(w.blob, &blob);
    EXPECT_EQ(w.blob->ref.type_size, 77u);
    EXPECT_EQ(to.live.count(w.blob), 1u);
}

TEST(ReflectWalk, FreeUsesTheArraysAllocatorElseTheFallbackAndAlwaysClears) {
    TestHeap own, fallback;
    // Each case gives the free counts expected from each heap. An allocator on the array wins;
    // otherwise the fallback frees; with neither, nothing is freed. In every case data, count and
    // capacity are reset.
    struct Case { bool own_alloc; bool fallback; u32 own_frees; u32 fallback_frees; } cases[] = {
        {true, true, 1, 0}, {false, true, 0, 1}, {false, false, 0, 0},
    };
    for (const Case& c : cases) {
        TDyn v = {};
        v.items = elems_of(&own, {{1, 2, 3}});
        if (!c.own_alloc) v.items.allocator = nullptr;
        u32 of = own.frees, ff = fallback.frees;
        // The fallback heap frees a block of the other heap only through its own book-keeping.
        if (!c.own_alloc && c.fallback) {
            fallback.live[v.items.data] = 12;
            own.live.erase(v.items.data);
        }
        reflect_free_value(&TDyn_type, &v, c.fallback ? &fallback.a : nullptr);
        EXPECT_EQ(own.frees - of, c.own_frees);
        EXPECT_EQ(fallback.frees - ff, c.fallback_frees);
        EXPECT_EQ(v.items.data, nullptr);
        EXPECT_EQ(v.items.count, 0u);
        EXPECT_EQ(v.items.capacity, 0u);
    }
    // An owned blob pointer goes back only through the fallback, and is cleared in every case.
    TestHeap blobs;
    // The blob is allocated through the heap's alloc callback, with 16-byte alignment.
    TWithBlob w = {(TBlobThing*)blobs.a.alloc(blobs.a.user, sizeof(TBlobThing), 16, 1), 0, 0};
    reflect_free_value(&TWithBlob_type, &w, nullptr);
    EXPECT_EQ(w.blob, nullptr);
    EXPECT_EQ(blobs.frees, 0u);
    w.blob = (TBlobThing*)blobs.a.alloc(blobs.a.user, sizeof(TBlobThing), 16, 1);
    reflect_free_value(&TWithBlob_type, &w, &blobs.a);
    EXPECT_EQ(w.blob, nullptr);
    EXPECT_EQ(blobs.frees, 1u);
}

// TPair and TWrap are local test types that give the span tests two arrays side by side inside a
// nested struct.
struct TPair {
    DynArray first;   // TElem
    DynArray second;  // TElem
};
static const FieldDesc kPair[] = {REFLECT_DYN_ARRAY(TPair, first, TElem, FIELD_KIND_STRUCT),
                                  REFLECT_DYN_ARRAY(TPair, second, TElem, FIELD_KIND_STRUCT)};
REFLECT_TYPE_NOT_PORTABLE(TPair, kPair, "native pointers");
struct TWrap {
    u32 k;
    u32 _pad;
    TPair pair;
};
static const FieldDesc kWrap[] = {REFLECT_FIELD(TWrap, k, FIELD_KIND_U32), REFLECT_STRUCT(TWrap, pair, TPair)};
REFLECT_TYPE_NOT_PORTABLE(TWrap, kWrap, "native pointers");

TEST(ReflectWalk, SpansTouchOnlyTheFieldsWhollyInside) {
    TestHeap heap, to;
    // k and _pad take 8 bytes, so pair starts at 8. The 32-byte span {8,32} covers pair.first
    // exactly, and pair.second starts past it.
    const PrefabFieldSpan half = {8, 32};  // pair.first only; the struct pair is covered in part
    struct Case { u32 mode; } cases[] = {{REFLECT_SPAN_COPY}, {REFLECT_SPAN_FREE}};
    for (const Case& c : cases) {
        TWrap v = {};
        v.pair.first = elems_of(&heap, {{1, 1, 1}});
        v.pair.second = elems_of(&heap, {{2, 2, 2}});
        void* first = v.pair.first.data;
        void* second = v.pair.second.data;
        // Copy mode gives pair.first a new block in to; free mode clears it. pair.second is
        // outside the span and keeps its data either way.
        reflect_visit_span(&TWrap_type, &v, 0, half.offset, half.size, &to.a, c.mode);
        if (c.mode == REFLECT_SPAN_COPY) {
            EXPECT_NE(v.pair.first.data, first);
            EXPECT_EQ(to.live.count(v.pair.first.data), 1u);
        } else {
            EXPECT_EQ(v.pair.first.data, nullptr);
        }
        EXPECT_EQ(v.pair.second.data, second);
    }
    TWrap v = {};
    v.pair.first = elems_of(&heap, {{1, 1, 1}});
    v.pair.second = elems_of(&heap, {{2, 2, 2}});
    void* first = v.pair.first.data;
    // This is the complement of the span: pair.second is freed, through its own heap because no
    // fallback is given, and pair.first is kept.
    reflect_free_outside_spans(&TWrap_type, &v, 0, &half, 1, nullptr);
    EXPECT_EQ(v.pair.first.data, first);
    EXPECT_EQ(v.pair.second.data, nullptr);
    // A span covering part of one field leaves it alone.
    const PrefabFieldSpan part = {8, 16};
    reflect_visit_span(&TWrap_type, &v, 0, part.offset, part.size, &to.a, REFLECT_SPAN_FREE);
    EXPECT_EQ(v.pair.first.data, first);
}

// root is the prefab root. part records root with template id 42. outsider records itself with 43.
// The map sends template id 42 to instance entity 9001. The context passes 7 and 5000, which the
// tests show as the root's key and its instance entity.
struct RemapFixture {
    LaneTestSolo solo;
    EcsWorld* tw;
    EcsComponentId part_id;
    EcsEntity root, part, outsider;
    TestHeap heap;
    HashMap parts;
    PrefabRemapContext ctx = {};
    RemapFixture() {
        scene_test_types();
        tw = scene_test_world();
        part_id = ECS_COMPONENT_REGISTER(tw, EcsPrefabPart);
        root = ecs_entity_new(tw);
        part = ecs_entity_new(tw);
        outsider = ecs_entity_new(tw);
        EcsPrefabPart p = {root, 42};
        ecs_set(tw, part, part_id, &p);
        EcsPrefabPart other = {outsider, 43};
        ecs_set(tw, outsider, part_id, &other);
        hash_map_init(&parts, &heap.a, 16, sizeof(PrefabPartMapEntry), hash_u64, hash_eq_ptr);
        PrefabPartMapEntry e = {42, 9001};
        hash_map_intern(&parts, &e.template_sid, &e, nullptr);
        ctx = {tw, root, 7, part_id, 5000, &parts};
    }
};

TEST(PrefabRemap, TemplateReferencesBecomeInstanceEntities) {
    RemapFixture f;
    // 0 stays 0. root becomes 5000. part goes through its template id 42 to 9001. outsider belongs
    // to another root and becomes 0. An entity that does not exist also becomes 0.
    struct Case { EcsEntity from; EcsEntity to; } cases[] = {
        {0, 0}, {f.root, 5000}, {f.part, 9001}, {f.outsider, 0}, {0xDEAD00000999ull, 0},
    };
    for (const Case& c : cases) {
        TRef v = {c.from, 3, 0};
        prefab_remap_entity_refs(&f.ctx, &TRef_type, &v);
        EXPECT_EQ(v.target, c.to) << c.from;
        EXPECT_EQ(v.x, 3u);
    }
    TFixed fixed = {};
    // root, part and outsider in the three slots map to 5000, 9001 and 0.
    fixed.refs.count = 9;  // capped at the capacity
    fixed.refs.items[0] = f.root;
    fixed.refs.items[1] = f.part;
    fixed.refs.items[2] = f.outsider;
    prefab_remap_entity_refs(&f.ctx, &TFixed_type, &fixed);
    EXPECT_EQ(fixed.refs.items[0], 5000u);
    EXPECT_EQ(fixed.refs.items[1], 9001u);
    EXPECT_EQ(fixed.refs.items[2], 0u);
    TUnion u = {};
    // Tag 1 selects the ref member, so its target is remapped like a plain TRef.
    u.tag = 1;
    u.u.ref.target = f.part;
    prefab_remap_entity_refs(&f.ctx, &TUnion_type, &u);
    EXPECT_EQ(u.u.ref.target, 9001u);
}

TEST(PrefabResolve, ClassifiesWithAndWithoutAMap) {
    RemapFixture f;
    PrefabEntityResolver r = {f.tw, f.root, f.part_id, 7, nullptr, nullptr};
    // Without a map, 0 resolves to NONE. root resolves to PART with key 7, part to PART with its
    // template id 42, and outsider to OTHER keyed by its own entity.
    struct Case { EcsEntity e; u32 kind; u64 key; } cases[] = {
        {0, PREFAB_REF_NONE, 0}, {f.root, PREFAB_REF_PART, 7}, {f.part, PREFAB_REF_PART, 42},
        {f.outsider, PREFAB_REF_OTHER, f.outsider},
    };
    for (const Case& c : cases) {
        PrefabRefKey k;
        prefab_resolve_ref(&k, &r, c.e);
        EXPECT_EQ(k.kind, c.kind);
        EXPECT_EQ(k.key, c.key);
    }
    PrefabPartPair pairs[1] = {{f.outsider, 55}};
    u32 n = 1;
    HashIndex map;
    // The map is built from the pairs. With it, outsider resolves to PART 55, and part, which is
    // not in the pairs, resolves to OTHER.
    id_pair_map_build(&map, pairs, &n, &f.heap.a);
    PrefabEntityResolver live = {f.tw, f.root, 0, 7, &map, pairs};
    PrefabRefKey k;
    prefab_resolve_ref(&k, &live, f.outsider);
    EXPECT_EQ(k.kind, (u32)PREFAB_REF_PART);
    EXPECT_EQ(k.key, 55u);
    prefab_resolve_ref(&k, &live, f.part);  // not in the map: another entity
    EXPECT_EQ(k.kind, (u32)PREFAB_REF_OTHER);
}

// ---------------------------------------------------------------------------------------------
// Conversion

struct ChunkRecordFixture {
    // The first entity of blocks 0, 1 and 2 is 1000, 2000 and 3000.
    u64 block_first[3] = {1000, 2000, 3000};
    EcsEntity ext[4] = {71, 72, 81, 82};  // two copies of two external ids
    AssetHandle deps[2] = {0x100000005ull, 0x200000006ull};
    // Row counts of the three blocks, used only by the prefab record.
    u32 counts[3] = {2, 3, 1};
    SpawnChunkRecord plain = {};
    SpawnChunkRecord prefab = {};
    ChunkRecordFixture() {
        plain.block_first = block_first;
        plain.block_count = 3;
        plain.ext_entities = ext;
        plain.ext_count = 2;
        plain.copies = 1;
        plain.deps = deps;
        plain.dep_count = 2;
        // -1 marks a record without a prefab root.
        plain.root_block = -1;
        plain.root_row = -1;
        // The prefab copy has 2 copies, its root at block 1 row 1, and instance roots starting at
        // parent_first 500.
        prefab = plain;
        prefab.copies = 2;
        prefab.block_counts = counts;
        prefab.root_block = 1;
        prefab.root_row = 1;
        prefab.parent_first = 500;
    }
};

TEST(SpawnConvert, EntityReferencesDecode) {
    ChunkRecordFixture f;
    // External 1 of copy 0 is ext[1], 72. Copy 1 reads ext[2+index], so external 0 gives 81.
    // internal(2,3) in plain is 3000+3. The prefab root of copy 1 is 500+1. In copy 1 a row moves
    // down by one block count, 3 in block 1. Row 2 lies past the root and loses one, giving
    // 2000+3+2-1.
    struct Case { const SpawnChunkRecord* rec; u32 copy; u64 cooked; EcsEntity entity; } cases[] = {
        {&f.plain, 0, 0, 0},
        {&f.plain, 0, entity_ref_external(1), 72},
        {&f.plain, 0, entity_ref_external(2), 0},  // past the external list
        {&f.plain, 0, entity_ref_internal(0, 0), 1000},
        {&f.plain, 0, entity_ref_internal(2, 3), 3003},
        {&f.plain, 0, entity_ref_internal(3, 0), 0},  // past the blocks
        {&f.prefab, 1, entity_ref_external(0), 81},
        {&f.prefab, 1, entity_ref_internal(1, 1), 501},  // the prefab root: the instance root of the copy
        {&f.prefab, 0, entity_ref_internal(1, 0), 2000},
        {&f.prefab, 1, entity_ref_internal(1, 2), 2000 + 3 + 1},  // past the root: one row down
        {&f.prefab, 1, entity_ref_internal(0, 1), 1000 + 2 + 1},
    };
    for (const Case& c : cases) EXPECT_EQ(spawn_chunk_entity(c.rec, c.copy, c.cooked), c.entity) << std::hex << c.cooked;
}

TEST(SpawnConvert, AssetReferencesTakeTheDependencyHandle) {
    ChunkRecordFixture f;
    // Handles 0 and 1 pick deps[0] and deps[1]. Any index at or past dep_count 2 gives 0, and
    // type_size is left unchanged.
    struct Case { u64 handle; AssetHandle out; } cases[] = {{0, 0x100000005ull}, {1, 0x200000006ull}, {2, 0}, {0xFFFFFFFF, 0}};
    for (const Case& c : cases) {
        BlobAssetRef r = {};
        r.type_size = 9;
        r.handle = c.handle;
        spawn_chunk_asset_ref(&r, &f.plain);
        EXPECT_EQ(r.handle, c.out);
        EXPECT_EQ(r.type_size, 9u);
    }
}

TEST(SpawnConvert, RowMapping) {
    ChunkRecordFixture f;
    SpawnFillContext ctx = {};
    ctx.chunk = &f.plain;
    ctx.rows = 3;
    // With skip_row 1, the index k is first moved past the skipped row and then split by the 3
    // rows. For example, k 4 becomes 5, which is row 2 of copy 1. A fixed row keeps row 2 and
    // returns k as the copy.
    struct Case { i32 skip; i32 fixed; SpawnChunkRecord* rec; u32 k; u32 row; u32 copy; } cases[] = {
        {-1, -1, &f.plain, 5, 5, 0},  {-1, 2, &f.plain, 5, 2, 5},  {1, -1, &f.plain, 0, 0, 0},
        {1, -1, &f.plain, 1, 2, 0},   {1, -1, &f.plain, 4, 2, 1},  {-1, -1, &f.prefab, 4, 1, 1},
    };
    for (const Case& c : cases) {
        ctx.skip_row = c.skip;
        ctx.fixed_row = c.fixed;
        ctx.chunk = c.rec;
        u32 copy = 99;
        EXPECT_EQ(spawn_fill_source_row(&ctx, c.k, &copy), c.row);
        EXPECT_EQ(copy, c.copy);
    }
}

TEST(SpawnConvert, ValuesConvertFieldByField) {
    ChunkRecordFixture f;
    TestHeap heap;
    // A dynamic array of entity references in cooked form, followed by its elements.
    struct Cooked {
        BlobArray refs;
        u64 _pad[2];
        u64 elems[3];
    } cooked = {};
    // refs sits at offset 0, so the offset to elems is the same whether it is counted from the
    // struct or from the field. 24 bytes of 8-byte elements gives 3 references.
    cooked.refs.offset = (i32)offsetof(Cooked, elems);
    cooked.refs.size = 24;
    cooked.refs.type_size = 8;
    cooked.elems[0] = entity_ref_internal(0, 1);
    cooked.elems[1] = 0;
    cooked.elems[2] = entity_ref_external(0);
    TRefs out = {};
    component_copy_from_blob(&f.plain, 0, &TRefs_type, &cooked, &out, &heap.a);
    ASSERT_EQ(out.refs.count, 3u);
    EXPECT_EQ(out.refs.capacity, 3u);
    EXPECT_EQ(out.refs.allocator, &heap.a);
    EXPECT_EQ(heap.live.count(out.refs.data), 1u);
    // internal(0,1) becomes 1000+1, a null reference stays 0, and external(0) becomes ext[0], 71.
    EXPECT_EQ(((u64*)out.refs.data)[0], 1001u);
    EXPECT_EQ(((u64*)out.refs.data)[1], 0u);
    EXPECT_EQ(((u64*)out.refs.data)[2], 71u);
    // An empty array: capacity 0, count 0, no data.
    Cooked empty = {};
    TRefs none = {};
    component_copy_from_blob(&f.plain, 0, &TRefs_type, &empty, &none, &heap.a);
    EXPECT_EQ(none.refs.capacity, 0u);
    EXPECT_EQ(none.refs.count, 0u);
    EXPECT_EQ(none.refs.data, nullptr);
    // Handles are zeroed; a fixed array converts at most its capacity.
    THandle h = {0x1234, 2.5f, 0};
    THandle hout;
    // The handle is zeroed, the float is copied unchanged, and no allocator is needed.
    component_copy_from_blob(&f.plain, 0, &THandle_type, &h, &hout, nullptr);
    EXPECT_EQ(hout.h, 0u);
    EXPECT_EQ(hout.v, 2.5f);
    TFixed fixed = {};
    fixed.refs.count = 7;
    for (u32 i = 0; i < 3; ++i) fixed.refs.items[i] = entity_ref_internal(2, i);
    TFixed fout;
    component_copy_from_blob(&f.plain, 0, &TFixed_type, &fixed, &fout, nullptr);
    // The count 7 is copied as it is, but only the three slots convert: internal(2,i) becomes
    // 3000+i.
    EXPECT_EQ(fout.refs.count, 7u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(fout.refs.items[i], 3000u + i);
    // A union member selected by the tag.
    TUnion u = {};
    u.tag = 0;
    u.u.asset.handle = 1;
    TUnion uout;
    // Tag 0 picks the asset member: index 1 becomes deps[1]. Tag 1 then picks ref, and
    // internal(1,2) becomes 2002.
    component_copy_from_blob(&f.plain, 0, &TUnion_type, &u, &uout, nullptr);
    EXPECT_EQ(uout.u.asset.handle, 0x200000006ull);
    u.tag = 1;
    u.u.ref.target = entity_ref_internal(1, 2);
    component_copy_from_blob(&f.plain, 0, &TUnion_type, &u, &uout, nullptr);
    EXPECT_EQ(uout.u.ref.target, 2002u);
}

TEST(SpawnConvert, AnEmbeddedBlobIsCopiedWithItsAssetReferencesRewritten) {
    ChunkRecordFixture f;
    TestHeap heap;
    struct Cooked {
        i32 blob;  // the 8-byte pointer field holds a 32-bit offset in cooked form
        u32 _hi;
        u32 v;
        u32 _pad;
        TBlobThing thing;
    } cooked = {};
    // The check ensures that v lines up with TWithBlob's v, and that the cooked pointer field
    // occupies the same 8 bytes as the native pointer.
    static_assert(sizeof(TWithBlob) == 16 && offsetof(Cooked, v) == offsetof(TWithBlob, v), "cooked layout");
    cooked.blob = (i32)offsetof(Cooked, thing);
    cooked.v = 4;
    cooked.thing.header.asset_size = sizeof(TBlobThing);
    cooked.thing.ref.handle = 1;
    TWithBlob out;
    component_copy_from_blob(&f.plain, 0, &TWithBlob_type, &cooked, &out, &heap.a);
    ASSERT_NE(out.blob, nullptr);
    EXPECT_EQ(heap.live.count(out.blob), 1u);
    EXPECT_EQ(out.blob->ref.handle, 0x200000006ull);
    // The copy is a new block in heap with its reference rewritten to deps[1]. The cooked source
    // is left as it was.
    EXPECT_EQ(cooked.thing.ref.handle, 1u);  // the chunk is never written
    EXPECT_EQ(out.v, 4u);
    Cooked none = {};
    // A zero offset produces a null blob pointer.
    component_copy_from_blob(&f.plain, 0, &TWithBlob_type, &none, &out, &heap.a);
    EXPECT_EQ(out.blob, nullptr);
}

TEST(SceneColumnComponent, RegistersReflectedTypesAndDropsOtherLayouts) {
    LaneTestSolo solo;
    scene_test_types();
    EcsWorld* w = scene_test_world();
    SceneDropLog drops = {};
    drops.asset = "assets/level.kxa";
    {
        LogCapture log;
        EXPECT_EQ(ecs_component_find_by_hash(w, fnv1a32_cstr("TPlain")), 0u);
        // The cooked size 8 equals TPlain's size, so the reflected type is registered with no log.
        EcsComponentId id = scene_column_component(w, fnv1a32_cstr("TPlain"), 8, &drops);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(ecs_component_find_by_hash(w, fnv1a32_cstr("TPlain")), id);
        EXPECT_EQ(log.count, 0u);
    }
    {
        LogCapture log;
        // The cooked size 24 differs from the run-time 16, so the column is dropped, but the type
        // stays registered.
        EXPECT_EQ(scene_column_component(w, fnv1a32_cstr("TRef"), 24, &drops), 0u);
        EXPECT_TRUE(log.has("scene",
                            "scene load: dropping component TRef (runtime size 16, cooked size 24) -- the cooked layout "
                            "differs: re-run the cook, and check for pointer-sized fields"));
        EXPECT_NE(ecs_component_find_by_hash(w, fnv1a32_cstr("TRef")), 0u);  // registered, then checked
    }
    {
        LogCapture log;
        EcsComponentId odd = ecs_component_register(w, 4, 4, "OddRuntimeOnly");
        EXPECT_NE(odd, 0u);
        // The type is registered at run time only and has no reflected name, so the message shows
        // '?'; null drops is accepted.
        EXPECT_EQ(scene_column_component(w, fnv1a32_cstr("OddRuntimeOnly"), 8, nullptr), 0u);
        EXPECT_TRUE(log.has("scene",
                            "scene load: dropping component ? (runtime size 4, cooked size 8) -- the cooked layout "
                            "differs: re-run the cook, and check for pointer-sized fields"));
    }
    {
        LogCapture log;
        // A hash with no type: the second call on the same drops log adds no message.
        EXPECT_EQ(scene_column_component(w, 0x12345678, 8, &drops), 0u);
        EXPECT_EQ(scene_column_component(w, 0x12345678, 8, &drops), 0u);
        ASSERT_EQ(log.count, 1u);  // one WARN per load
        EXPECT_EQ(std::string(log.messages[0]),
                  "scene load: dropping component hash 0x12345678 of assets/level.kxa -- no registered or reflected type");
    }
    {
        LogCapture log;
        // A type that is not portable logs an error for every column, unlike the one-time warning
        // for an unknown hash.
        EXPECT_EQ(scene_column_component(w, fnv1a32_cstr("TDynOfString"), sizeof(TDynOfString), &drops), 0u);
        EXPECT_EQ(scene_column_component(w, fnv1a32_cstr("TDynOfString"), sizeof(TDynOfString), &drops), 0u);
        ASSERT_EQ(log.count, 2u);  // an ERROR each time a column of it is met
        EXPECT_NE(std::string(log.messages[0]).find("runtime String"), std::string::npos);
    }
}

// Spawns three TDyn rows whose values are converted by spawn_fill_convert, then moves their
// storage into the component's allocator.
TEST(SceneRehome, OwnedStorageMovesIntoTheComponentAllocator) {
    // Each pass builds its own world, scene and heaps, once with a component allocator and once
    // without one.
    for (bool with_allocator : {true, false}) {
        LaneTestSolo solo;
        scene_test_types();
        TestHeap heap, scene_heap;
        EcsWorld* w = scene_test_world();
        Scene scene;
        scene_init(&scene, w, nullptr, &scene_heap.a);
        SceneSlot* slot = scene_slot_get(&scene, scene_claim_slot(&scene));
        ChunkRecordFixture f;
        struct Row {
            TDyn v;
        };
        struct Cooked {
            Row rows[3];
            TElem elems[2];
        } cooked = {};
        // Row 1 stays all zero, which makes its array empty. The offsets of rows 0 and 2 are
        // counted from their own items field to elems, so they shrink by one row size per row. 24
        // bytes of 12-byte elements gives 2 elements.
        for (u32 r = 0; r < 3; ++r) {
            BlobArray* a = (BlobArray*)&cooked.rows[r].v.items;
            if (r != 1) {
                a->offset = (i32)(offsetof(Cooked, elems) - (offsetof(Cooked, rows) + r * sizeof(Row)));
                a->size = 24;
                a->type_size = 12;
            }
            // internal(0,r) converts to block 0's first entity plus r, which is 1000+r.
            cooked.rows[r].v.owner = entity_ref_internal(0, r);
        }
        cooked.elems[0] = {1, 2, 3};
        cooked.elems[1] = {4, 5, 6};
        EcsComponentId id = scene_column_component(w, fnv1a32_cstr("TDyn"), sizeof(TDyn), nullptr);
        ASSERT_NE(id, 0u);
        if (with_allocator) ecs_component_set_allocator(w, id, &heap.a);
        // The fields are the type, the row size, the deep flag, the plain chunk, the slot's
        // allocators and 3 rows, with no skipped row and no fixed row.
        SpawnFillContext ctx = {&TDyn_type, sizeof(TDyn), COLUMN_FLAG_DEEP, &f.plain, scene_slot_allocators(&scene, slot),
                                3, -1, -1};
        EcsSpawnColumn column = {id, cooked.rows, 0, spawn_fill_convert, &ctx};
        EcsSpawnDesc d = {0, 3, &column, 1};
        EcsEntity first = ecs_spawn(w, &d);
        // Before the move, converted arrays live in the slot's first lane arena.
        Arena* storage = slot->lane_arenas[0];
        for (u32 r = 0; r < 3; ++r) {
            TDyn* v = (TDyn*)ecs_get(w, first + r, id);
            EXPECT_EQ(v->owner, 1000u + r);
            EXPECT_EQ(v->items.count, r == 1 ? 0u : 2u);
            if (r != 1) {
                EXPECT_EQ(DYN_ARRAY_AT(TElem, &v->items, 1)->y, 5.f);
                u8* p = (u8*)v->items.data;
                EXPECT_TRUE(p >= storage->buffer && p < storage->buffer + storage->position);
            }
        }
        SceneRehomeArg arg = {id, first, 3};
        // Non-empty arrays move into the component's allocator when one is set. Otherwise they are
        // owned by the slot's first lane allocator. The values are unchanged either way.
        scene_rehome_owned_storage(w, &arg);
        for (u32 r = 0; r < 3; ++r) {
            TDyn* v = (TDyn*)ecs_get(w, first + r, id);
            if (r == 1) continue;
            EXPECT_EQ(heap.live.count(v->items.data), with_allocator ? 1u : 0u);
            EXPECT_EQ(v->items.allocator, with_allocator ? &heap.a : &slot->lane_allocators[0]);
            EXPECT_EQ(DYN_ARRAY_AT(TElem, &v->items, 0)->x, 1.f);
        }
    }
}
