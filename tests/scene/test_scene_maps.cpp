// DynArray growth, the hash maps and their key families, the id pair map, the type searches and
// the asset-reference walker.
#include "engine/assets/hash_map.h"
#include "engine/assets/type_search.h"
#include "engine/scene/scene_spawn.h"
#include "scene_test_support.h"

// Each pushed value is i * 3, so reading every slot back after the last push also shows that
// earlier elements survive each regrowth.
TEST(DynArray, GrowsByDoublingFromEightAndStopsAtItsLimit) {
    TestHeap heap;
    // Each case gives the limit passed to dyn_array_init, the number of pushes and the capacity
    // expected after them. With limit 0 the first push allocates 8 slots and later growth doubles
    // (9 pushes give 16, 17 give 32). With a limit, growth is clamped to it: 9 pushes under limit
    // 12 give 12 rather than 16, and limit 5 caps even the first allocation at 5.
    struct Case { u32 limit; u32 appends; u32 capacity; } cases[] = {
        {0, 1, 8}, {0, 8, 8}, {0, 9, 16}, {0, 17, 32}, {12, 12, 12}, {12, 9, 12}, {5, 5, 5},
    };
    for (const Case& c : cases) {
        DynArray d;
        // The array starts with no storage, 4-byte elements and the case's limit, so the first
        // push is what allocates.
        dyn_array_init(&d, &heap.a, 0, 4, c.limit);
        for (u32 i = 0; i < c.appends; ++i) DYN_ARRAY_PUSH(u32, &d, i * 3);
        EXPECT_EQ(d.capacity, c.capacity) << "limit " << c.limit << " appends " << c.appends;
        EXPECT_EQ(d.count, c.appends);
        for (u32 i = 0; i < c.appends; ++i) EXPECT_EQ(*DYN_ARRAY_AT(u32, &d, i), i * 3);
    }
}

// With limit 2 the first two pushes fit and the third asserts; the expected message carries the
// limit, so a different limit changes the text matched.
TEST(DynArrayDeath, AppendingPastTheLimitIsFatal) {
    // The heap and array are built inside the death statement, so all of this state lives in the
    // process that is expected to die.
    EXPECT_DEATH(
        {
            TestHeap heap;
            DynArray d;
            dyn_array_init(&d, &heap.a, 0, 4, 2);
            for (u32 i = 0; i < 3; ++i) DYN_ARRAY_PUSH(u32, &d, i);
        },
        rx("assert triggered: DynArray: append past its limit 2"));
}

// The map starts with 16 slots and 16-byte entries (a u64 key then a u64 payload). Eight keys
// still fit in 16 slots, and the ninth doubles the table to 32, so the table grows once more than
// half its slots would be used.
TEST(HashMap, EightKeysKeepSixteenSlotsAndTheNinthDoublesThem) {
    TestHeap heap;
    HashMap m;
    hash_map_init(&m, &heap.a, 16, 16, hash_u64, hash_eq_ptr);
    for (u64 k = 1; k <= 9; ++k) {
        // The key pointer aims at the entry's first word, so the key is compared and hashed from
        // inside the entry that gets stored.
        u64 entry[2] = {k * 1000, k};
        b32 inserted = 0;
        // The returned index is the entry's position in insertion order: key k * 1000 is the k-th
        // key, so it gets index k - 1.
        EXPECT_EQ(hash_map_intern(&m, &entry[0], entry, &inserted), (u32)(k - 1));
        EXPECT_TRUE(inserted);
        EXPECT_EQ(m.slots.count, k <= 8 ? 16u : 32u) << "after key " << k;
        // The mask stays one less than the slot count, which keeps the slot count a power of two
        // after growth.
        EXPECT_EQ(m.mask, m.slots.count - 1);
    }
    for (u64 k = 1; k <= 9; ++k) {
        u64 key = k * 1000;
        u32 i = hash_map_find(&m, &key);
        ASSERT_EQ(i, (u32)(k - 1));
        EXPECT_EQ(((u64*)hash_map_entry(&m, i))[1], k);  // entries stay in insertion order
    }
    u64 missing = 77;
    EXPECT_EQ(hash_map_find(&m, &missing), HASH_MAP_NONE);
}

// Two keys with equal bytes at different addresses must reach the same entry, so equality here
// compares contents, not pointers. The second intern returns the existing index 0 with inserted
// false and adds nothing.
TEST(HashMap, InterningTwiceAppendsOnce) {
    TestHeap heap;
    HashMap m;
    // The entry size is that of the key struct, so each stored entry is the pointer-and-length key
    // itself.
    hash_map_init(&m, &heap.a, 16, sizeof(HashBytesKey), hash_bytes, hash_eq_bytes);
    const char* a = "assets/a.kxa";
    std::string copy = a;
    HashBytesKey k1 = {a, (u32)strlen(a)}, k2 = {copy.c_str(), (u32)copy.size()};
    b32 inserted = 0;
    EXPECT_EQ(hash_map_intern(&m, &k1, &k1, &inserted), 0u);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(hash_map_intern(&m, &k2, &k2, &inserted), 0u);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(hash_map_count(&m), 1u);
}

// A thousand keys that differ only above bit 11 must each come back at their insertion index after
// repeated growth.
TEST(HashMap, ManyKeysCollidingInTheLowBitsAreAllFound) {
    TestHeap heap;
    HashMap m;
    hash_map_init(&m, &heap.a, 16, 4, hash_u32, hash_eq_u32);
    for (u32 k = 0; k < 1000; ++k) {
        u32 key = k << 12;  // every key lands on slot 0 of a small table
        // A null inserted pointer is accepted when the caller does not need to know whether the
        // key was new.
        hash_map_intern(&m, &key, &key, nullptr);
    }
    // The 1000 keys need more than 512, the half of 1024, so the table ends at 2048 slots.
    EXPECT_EQ(m.slots.count, 2048u);
    for (u32 k = 0; k < 1000; ++k) {
        u32 key = k << 12;
        EXPECT_EQ(hash_map_find(&m, &key), k);
    }
}

// Exact outputs are pinned, so any change to a hash family's arithmetic fails here.
TEST(HashFamilies, PinnedValues) {
    HashBytesKey empty = {"", 0};
    EXPECT_EQ(hash_bytes(&empty), 0xecba3df2c3383c52ull);
    // The empty byte key hashes to the same value that hash_u64_value gives for this start value,
    // so both paths agree on a key with no bytes.
    EXPECT_EQ(hash_u64_value(0xcbf29ce484222325ull), 0xecba3df2c3383c52ull);  // the general rule agrees
    u64 zero = 0;
    // Zero is not special-cased: hash_u64 maps it to 0, and hash_u32 keeps 7 as 7.
    EXPECT_EQ(hash_u64(&zero), 0u);
    u32 seven = 7;
    EXPECT_EQ(hash_u32(&seven), 7u);
    const char* s = "";
    EXPECT_EQ(hash_cstr(&s), 0x811c9dc5u);
    const char* name = "EcsParent";
    EXPECT_EQ(hash_cstr(&name), 0x6d6cc30eu);
}

// A component set key is a list of type hashes, its count and one extra word. Keys with the same
// list but a different extra word (DEP_INDEX_NONE versus 0) differ in both hash and equality, and
// a shorter count over the same list is a different key too.
TEST(HashFamilies, TheExtraWordSeparatesComponentSets) {
    u64 types[2] = {0x6d6cc30e, 0x2b675f37};
    HashComponentSetKey a = {types, 2, DEP_INDEX_NONE}, b = {types, 2, 0}, c = {types, 2, 0};
    EXPECT_NE(hash_component_set(&a), hash_component_set(&b));
    EXPECT_FALSE(hash_eq_component_set(&a, &b));
    EXPECT_TRUE(hash_eq_component_set(&b, &c));
    HashComponentSetKey one = {types, 1, 0};
    EXPECT_FALSE(hash_eq_component_set(&one, &b));
}

// A HashIndex stores only entry indices and reads keys from an array its owner keeps.
// hash_index_put records index i for the key at entries[i], and hash_index_find returns that index
// or HASH_MAP_NONE.
TEST(HashIndex, FindsWhatItsOwnerPutIn) {
    TestHeap heap;
    u64 entries[5] = {11, 22, 33, 44, 55};
    HashIndex x;
    // The arguments give 16 starting slots and 8-byte entries laid out in the caller's entries
    // array.
    hash_index_init(&x, &heap.a, 16, 8, hash_u64, hash_eq_ptr, entries);
    for (u32 i = 0; i < 5; ++i) hash_index_put(&x, &entries[i], i);
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(hash_index_find(&x, &entries[i]), i);
    u64 other = 66;
    EXPECT_EQ(hash_index_find(&x, &other), HASH_MAP_NONE);
}

// Duplicates are dropped (the first pair of a key kept), the kept pairs keep their order and move
// down, the count becomes the number kept, and the slot table is the least power of two not below
// 16 and not below 2n + 2 (keys 0 and ~0 are keys like any other).
TEST(IdPairMap, KeepsTheFirstPairOfEachKeyInOrder) {
    TestHeap heap;
    // Each case lists the pairs given, the pairs expected to remain after compaction and the slot
    // count expected. The seven copies of key 1 give 2 x 7 + 2 = 16, exactly the floor, because
    // sizing counts the pairs given, not the pairs kept.
    struct Case {
        std::vector<HashMapU64Entry> in;
        std::vector<HashMapU64Entry> kept;
        u32 slots;
    } cases[] = {
        {{}, {}, 16},
        {{{5, 50}}, {{5, 50}}, 16},
        {{{7, 1}, {3, 2}, {7, 3}, {0, 4}, {3, 5}, {~0ull, 6}, {0, 7}, {9, 8}},
         {{7, 1}, {3, 2}, {0, 4}, {~0ull, 6}, {9, 8}},
         32},  // 2 x 8 + 2 = 18
        {{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}, {{1, 1}}, 16},
    };
    for (const Case& c : cases) {
        std::vector<HashMapU64Entry> pairs = c.in;
        // n is passed in and out: it enters as the number of pairs and comes back as the number
        // kept.
        u32 n = (u32)pairs.size();
        HashIndex map;
        id_pair_map_build(&map, pairs.data(), &n, &heap.a);
        ASSERT_EQ(n, (u32)c.kept.size());
        EXPECT_EQ(map.slots.count, c.slots);
        EXPECT_EQ(map.entries, (const void*)pairs.data()) << "the map is over the pairs in place";
        for (u32 i = 0; i < n; ++i) {
            EXPECT_EQ(pairs[i].key, c.kept[i].key) << i;
            EXPECT_EQ(pairs[i].value, c.kept[i].value) << i;
            // After compaction, each key's index is its new position in the array, not its
            // position in the input.
            EXPECT_EQ(hash_index_find(&map, &c.kept[i].key), i);
        }
        const u64 absent = 12345;
        EXPECT_EQ(hash_index_find(&map, &absent), HASH_MAP_NONE);
    }
    // Many keys that collide in the low bits: every one is found at its kept position.
    std::vector<HashMapU64Entry> many;
    // Key (i % 150) << 40 repeats at i and i + 150, so the first copy, carrying value i for i <
    // 150, is kept and the compacted pair at position i holds value i.
    for (u64 i = 0; i < 300; ++i) many.push_back({(i % 150) << 40, i});
    u32 n = (u32)many.size();
    HashIndex map;
    id_pair_map_build(&map, many.data(), &n, &heap.a);
    ASSERT_EQ(n, 150u);
    EXPECT_EQ(map.slots.count, 1024u);  // sized for the 300 pairs given: 2 x 300 + 2 = 602
    for (u32 i = 0; i < n; ++i) {
        EXPECT_EQ(many[i].value, i);
        EXPECT_EQ(hash_index_find(&map, &many[i].key), i);
    }
}

TEST(TypeSearch, AnswersForEachShape) {
    scene_test_types();
    // Each case names a test type and the two expected answers: whether it holds asset references
    // and whether a copy must go deep. A null type answers false to both. The two answers are
    // independent: TWithBlob is both, while TTop and TUnion only hold assets.
    struct Case { const TypeDesc* type; bool asset; bool deep; } cases[] = {
        {nullptr, false, false},        {&TPlain_type, false, false},  {&TRef_type, false, true},
        {&TAsset_type, true, false},    {&TDyn_type, false, true},     {&TRefs_type, false, true},
        {&TWithBlob_type, true, true}, {&TFixed_type, false, true},   {&TTop_type, true, false},
        {&TUnion_type, true, false},    {&TUnionDeep_type, false, false}, {&TOuter_type, false, true},
        {&TNode_type, false, true},     {&EcsPrefabInstance_type, true, false}, {&EcsPrefabPart_type, false, true},
    };
    for (const Case& c : cases) {
        const char* name = c.type ? c.type->name : "null";
        // A mismatch names the failing type, and "null" stands in for the null case.
        EXPECT_EQ((bool)type_has_asset_refs(c.type), c.asset) << name;
        EXPECT_EQ((bool)type_needs_deep_copy(c.type), c.deep) << name;
    }
}

// A dynamic array of plain floats: needs a deep copy, holds no asset reference.
struct TFloats {
    DynArray values;
};
static const FieldDesc kFloats[] = {REFLECT_DYN_ARRAY(TFloats, values, f32, FIELD_KIND_F32)};
// The type is registered as not portable, with the reason text naming the native pointer in its
// field.
REFLECT_TYPE_NOT_PORTABLE(TFloats, kFloats, "values: native pointer");

TEST(TypeSearch, ADynArrayOfFloatsNeedsADeepCopyButHoldsNoAssets) {
    EXPECT_TRUE(type_needs_deep_copy(&TFloats_type));
    EXPECT_FALSE(type_has_asset_refs(&TFloats_type));
}

// A self-referencing record reached through a struct field of itself (a descriptor error the
// searches must survive) and a mutual pair.
extern const TypeDesc TLoopA_type, TLoopB_type;
// Only the descriptors below matter; the struct gives them a 4-byte value to point at.
struct TLoop {
    u32 v;
};
// Each loop descriptor has one struct field at offset 0 whose type is the other descriptor, so a
// search from A reaches B and then A again.
static const FieldDesc kLoopA[] = {reflect_with_type(reflect_field("b", FIELD_KIND_STRUCT, 0, 4), &TLoopB_type)};
static const FieldDesc kLoopB[] = {reflect_with_type(reflect_field("a", FIELD_KIND_STRUCT, 0, 4), &TLoopA_type)};
const TypeDesc TLoopA_type = {"TLoopA", 4, 4, 1, 1, kLoopA, reflect_name_hash("TLoopA"), nullptr};
const TypeDesc TLoopB_type = {"TLoopB", 4, 4, 1, 1, kLoopB, reflect_name_hash("TLoopB"), nullptr};

// The searches carry a path of the types being entered, and a type already on that path
// contributes nothing. The A-B cycle therefore ends with both answers false and no visit, instead
// of recursing without end.
TEST(TypeSearch, ATypeOnItsOwnPathAddsNothing) {
    EXPECT_FALSE(type_has_asset_refs(&TLoopA_type));
    EXPECT_FALSE(type_needs_deep_copy(&TLoopA_type));
    u32 v = 0;
    u32 visits = 0;
    // A lambda without captures converts to the plain callback type, and it counts visits through
    // the user pointer.
    blob_walk_asset_refs(&TLoopA_type, &v, [](BlobAssetRef*, void* u) { ++*(u32*)u; }, &visits);
    EXPECT_EQ(visits, 0u);
    TypePath p;
    p.depth = 0;
    // The path is filled with copies of TPlain_type, each at its own address. Every copy is
    // accepted, so the path tells descriptors apart by address, not by content, and holds exactly
    // TYPE_PATH_MAX of them.
    static TypeDesc fresh[TYPE_PATH_MAX];
    for (u32 i = 0; i < TYPE_PATH_MAX; ++i) {
        fresh[i] = TPlain_type;
        EXPECT_TRUE(type_path_enter(&p, &fresh[i]));
    }
    // Once the path is full, entering any further type fails instead of writing past the end.
    EXPECT_FALSE(type_path_enter(&p, &TRef_type));  // full
}

// Appends each visited asset reference's address to the vector passed as the user pointer.
static void collect_refs(BlobAssetRef* r, void* user) { ((std::vector<BlobAssetRef*>*)user)->push_back(r); }

// A blob-form value holding an array of asset references, an absent pointer and a union.
struct TWalk {
    BlobArray refs;     // BlobAssetRef elements
    i32 blob;           // STRUCT pointer (relative); 0 = none
    u32 tag;
    BlobAssetRef single;
};
// The last number of each variant is the tag that selects it: tag 0 picks the 24-byte asset
// reference and tag 1 the 8-byte plain member, as the walk cases below bear out.
static const UnionVariant kWalkMembers[] = {
    {"asset", FIELD_KIND_ASSET_REF, 24, &BlobAssetRef_type, 0},
    {"plain", FIELD_KIND_UNKNOWN, 8, nullptr, 1},
};
// The union has two variants and spans 24 bytes, the size of the asset variant.
static const UnionDesc TWalkU_union = {2, kWalkMembers, 24};
static const FieldDesc kWalk[] = {
    reflect_blob_array(reflect_elements(REFLECT_FIELD(TWalk, refs, FIELD_KIND_ARRAY), &BlobAssetRef_type,
                                        FIELD_KIND_ASSET_REF, 0, 0)),
    reflect_as_pointer(reflect_with_type(REFLECT_FIELD(TWalk, blob, FIELD_KIND_STRUCT), &TBlobThing_type)),
    REFLECT_FIELD(TWalk, tag, FIELD_KIND_U32),
    reflect_union(REFLECT_FIELD(TWalk, single, FIELD_KIND_UNION), &TWalkU_union, 2),
};
REFLECT_TYPE(TWalk, kWalk);

TEST(BlobWalk, VisitsEachArrayElementSkipsANullPointerAndFollowsTheUnionTag) {
    // The three reference elements sit right after the value, where a blob image would store the
    // array's contents.
    struct Image {
        TWalk value;
        BlobAssetRef elems[3];
    } img = {};
    // The array offset is measured from the BlobArray field's own address to the first element,
    // not from the start of the image.
    img.value.refs.offset = (i32)(offsetof(Image, elems) - offsetof(Image, value.refs));
    // The array holds 3 x 24 = 72 bytes of 24-byte elements, so the walk visits three elements.
    img.value.refs.size = 3 * 24;
    img.value.refs.type_size = 24;
    // Tag 0 selects the asset variant (3 array elements + 1 = 4 visits), and tag 1 selects the
    // plain one (3). Tag 7 matches no variant, yet it still gives 4.
    struct Case { u32 tag; size_t visits; } cases[] = {{0, 4}, {1, 3}, {7, 4}};  // 7: the member spanning the union
    for (const Case& c : cases) {
        img.value.tag = c.tag;
        std::vector<BlobAssetRef*> seen;
        blob_walk_asset_refs(&TWalk_type, &img.value, collect_refs, &seen);
        ASSERT_EQ(seen.size(), c.visits) << "tag " << c.tag;
        // The array elements come first and in order, and the null blob pointer adds nothing, so a
        // union visit can only be the fourth.
        for (u32 i = 0; i < 3; ++i) EXPECT_EQ(seen[i], &img.elems[i]);
        if (c.visits == 4) {
            EXPECT_EQ(seen[3], &img.value.single);
        }
    }
}

// The relative pointer is measured from the blob field to a TBlobThing placed after two padding
// words. The array is empty and tag 1 skips the union, so the single visit has to come from inside
// the pointed-to blob.
TEST(BlobWalk, FollowsAPresentPointerIntoItsBlob) {
    struct Image {
        TWalk value;
        u32 pad[2];
        TBlobThing blob;
    } img = {};
    img.value.blob = (i32)(offsetof(Image, blob) - offsetof(Image, value.blob));
    img.value.tag = 1;
    std::vector<BlobAssetRef*> seen;
    blob_walk_asset_refs(&TWalk_type, &img.value, collect_refs, &seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], &img.blob.ref);
}

// A 30-byte array of 24-byte elements leaves a partial element. The assertion reports the total,
// the element size and the remainder, 30 - 24 = 6.
TEST(BlobWalkDeath, APartialElementIsTheBlobPtrAssertion) {
    TWalk v = {};
    v.refs.size = 30;
    v.refs.type_size = 24;
    EXPECT_DEATH(blob_walk_asset_refs(&TWalk_type, &v, collect_refs, nullptr),
                 rx("assert triggered: BlobPtr size not aligned to type_size. Total 30, Type Size 24, Remained 6"));
}
