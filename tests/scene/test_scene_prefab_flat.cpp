// Prefab flattening: parts in block and row order with derived ids through nesting levels,
// transforms in the root's space, overrides, removals, parent cycles, and every failure.
#include "engine/assets/entity_cook.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/scene_prefab_flat.h"
#include "scene_load_support.h"

namespace {

// Tests prefab_flatten, which turns a cooked prefab and the prefabs it nests into one array of
// parts. Each part has a stable id, a parent index, a transform in the root's space and pointers
// to the requested components. FlatFixture puts kHead in front of the prefab text, cooks it and
// registers the blob under a path; instance_of, parent and at build the component sections that
// text is made of. Tests flatten by handle with a list of component names, whose order sets the
// order of each part's component slots. They find parts by stable id, because nested parts carry
// derived ids. Failure cases check the return value, a zeroed result and the logged message.
const char kHead[] = "type PrefabBlobAsset\nversion 23\n---\n";

// Adds an EcsPrefabInstance section that nests the prefab at path, so the cook records it as a
// dependency of the blob.
std::string instance_of(const char* path) {
    return std::string("\ncomponent EcsPrefabInstance\n  prefab \"") + path + "\" PrefabBlobAsset\n";
}
std::string parent(u64 sid) { return "\ncomponent EcsParent\n  parent " + std::to_string(sid) + "\n"; }
// Builds a LocalTransform that moves only along x, with identity rotation and unit scale, so
// summed positions can be checked on one axis.
std::string at(f32 x) {
    return "\ncomponent LocalTransform\n  position " + std::to_string(x) + " 0 0\n  rotation 0 0 0 1\n  scale 1 1 1\n";
}

struct FlatFixture : LoadFixture {
    // Cooks kHead plus body and copies the blob into the asset system's heap with 16-byte
    // alignment. asset_add_memory then registers the copy under path as a PrefabBlobAsset. The
    // failure message prints the text, so a cook error shows its source.
    AssetHandle add(const std::string& body, const char* path) {
        std::string text = kHead + body;
        u32 size = 0;
        void* blob = prefab_cook_from_text(path, text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
        EXPECT_NE(blob, nullptr) << text;
        void* copy = allocator_alloc(&sys->heap, size, 16, 0);
        memcpy(copy, blob, size);
        return asset_add_memory(sys, path, copy, size, "PrefabBlobAsset");
    }
    i32 flatten(AssetHandle h, std::vector<const char*> names, PrefabFlatResult* out) {
        return prefab_flatten(sys, h, names.data(), (u32)names.size(), scene_test_blob_allocator(), out);
    }
    // Linear search by stable id that returns the part's index, or -1 when no part has that id;
    // tests use it because they should not rely on where nested parts land.
    static i32 find(const PrefabFlatResult& r, u64 sid) {
        for (u32 i = 0; i < r.count; ++i)
            if (r.parts[i].stable_id == sid) return (i32)i;
        return -1;
    }
};

}  // namespace

TEST(PrefabFlatten, APlainPrefabGivesItsEntitiesAsParts) {
    FlatFixture f;
    AssetHandle h = f.add("entity 10\n" + at(9) + "\nentity 42\n" + parent(10) + at(1) + "\ncomponent TPlain\n  a 2\n  b 3\n",
                          "lvl/a.kxa");
    PrefabFlatResult r;
    // A return of 1 means success. components[0] and components[1] correspond to TPlain and TRef
    // in this list.
    ASSERT_EQ(f.flatten(h, {"TPlain", "TRef"}, &r), 1);
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(r.parts[0].stable_id, 10u);
    EXPECT_EQ(r.parts[0].parent, -1);
    // Ten floats: three for position, four for rotation with w last, and three for scale. Only the
    // first 12 bytes, the position, are compared.
    const f32 identity[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    EXPECT_EQ(memcmp(r.parts[0].position, identity, 12), 0) << "the root's own transform is ignored";
    EXPECT_EQ(r.parts[0].rotation[3], 1.0f);
    EXPECT_EQ(r.parts[1].stable_id, 42u);
    // parent is an index into parts, so 0 here is entity 10's part; the root part has -1.
    EXPECT_EQ(r.parts[1].parent, 0);
    EXPECT_EQ(r.parts[1].position[0], 1.0f);
    ASSERT_NE(r.parts[1].components[0], nullptr);
    // 3 is the b written in entity 42's TPlain section.
    EXPECT_EQ(((const TPlain*)r.parts[1].components[0])->b, 3u);
    EXPECT_EQ(r.parts[0].components[0], nullptr);
    EXPECT_EQ(r.parts[0].components[1], nullptr) << "a name no part has gives null pointers";
    EXPECT_EQ(r.parts[1].components[1], nullptr);
}

// A model reference is packed to 4, so the reference of its first extra level lies 28 bytes into
// the value: both references get the handles of their dependencies.
TEST(PrefabFlatten, AModelReferenceGetsTheHandlesOfItsLevels) {
    FlatFixture f;
    AssetHandle near_model = f.add_chunk("lvl/m.kxa", fix_build(chunk_of({1})));
    AssetHandle far_model = f.add_chunk("lvl/m_far.kxa", fix_build(chunk_of({2})));
    AssetHandle h = f.add("entity 10\n\ncomponent EcsModelRef\n  model \"lvl/m.kxa\" 112 1740440552\n  extra_lods 1\n"
                          "    model \"lvl/m_far.kxa\" 112 1740440552\n    switch_coverage 0.25\n",
                          "lvl/model.kxa");
    PrefabFlatResult r;
    ASSERT_EQ(f.flatten(h, {"EcsModelRef"}, &r), 1);
    ASSERT_EQ(r.count, 1u);
    ASSERT_NE(r.parts[0].components[0], nullptr);
    EcsModelRef m;
    memcpy(&m, r.parts[0].components[0], sizeof m);
    const u64 near_handle = m.model.handle, far_handle = m.extra_lods.items[0].model.handle;  // copies of packed fields
    const f32 coverage = m.extra_lods.items[0].switch_coverage;
    // The flattened value carries the handles that add_chunk returned for the two paths, not the
    // paths as written in the text.
    EXPECT_EQ(near_handle, near_model);
    ASSERT_EQ(m.extra_lods.count, 1u);
    EXPECT_EQ(far_handle, far_model);
    EXPECT_EQ(coverage, 0.25f);
}

TEST(PrefabFlatten, NestedPrefabsDeriveIdsAndApplyOverridesEnclosingLast) {
    FlatFixture f;
    // B: root 1; part 2 at x 1 with TPlain {1, 1}; part 3 under part 2.
    f.add("entity 1\n\nentity 2\n" + parent(1) + at(1) + "\ncomponent TPlain\n  a 1\n  b 1\n\nentity 3\n" + parent(2) + at(1),
          "lvl/b.kxa");
    // M: root 5; instance 6 of B at x 10; its part 2's TPlain.b is 7 and a is 8.
    f.add("entity 5\n\nentity 6\n" + parent(5) + at(10) + instance_of("lvl/b.kxa") +
              "\noverride 2 TPlain\n  a 8\n  b 7\n",
          "lvl/m.kxa");
    // A: root 10; instances a = 100 and b = 200 of B; instance 300 of M whose B part 2 gets b 9,
    // a TRef added by spans, and B's part 2 removed in instance 200.
    AssetHandle h = f.add("entity 10\n\nentity 100\n" + parent(10) + at(5) + instance_of("lvl/b.kxa") +
                              "\nentity 200\n" + parent(10) + instance_of("lvl/b.kxa") + "\nremove 2\n" +
                              "\nentity 300\n" + parent(10) + instance_of("lvl/m.kxa") + "\noverride " +
                              std::to_string(prefab_derive_sid(2, 6)) + " TPlain\n  b 9\n\noverride " +
                              std::to_string(prefab_derive_sid(2, 6)) + " TRef\n  x 4\n",
                          "lvl/top.kxa");
    PrefabFlatResult r;
    ASSERT_EQ(f.flatten(h, {"TPlain", "TRef"}, &r), 1);
    EXPECT_EQ(r.parts[0].stable_id, 10u);
    // Two copies of B's parts, one per instance.
    for (u64 inst : {100ull, 200ull}) {
        // Each copy of B gets ids derived from the template id and the instance's id, so parts 2
        // and 3 differ between instances 100 and 200.
        i32 p2 = f.find(r, prefab_derive_sid(2, inst)), p3 = f.find(r, prefab_derive_sid(3, inst));
        ASSERT_GE(p2, 0) << inst;
        ASSERT_GE(p3, 0) << inst;
        EXPECT_EQ(r.parts[p2].parent, f.find(r, inst)) << "the instance row is the nested root's part";
        EXPECT_EQ(r.parts[p3].parent, p2);
        EXPECT_EQ(r.parts[p2].removed, inst == 200 ? 1u : 0u);
        EXPECT_EQ(r.parts[p3].removed, inst == 200 ? 1u : 0u) << "removal marks the subtree";
    }
    i32 a2 = f.find(r, prefab_derive_sid(2, 100));
    // Part 2 of instance 100: 5 from the instance's x plus 1 from the part gives 6; part 3 adds
    // its own 1 under part 2 and gives 7.
    EXPECT_EQ(r.parts[a2].position[0], 6.0f) << "5 of the instance plus 1 of the part";
    EXPECT_EQ(r.parts[f.find(r, prefab_derive_sid(3, 100))].position[0], 7.0f);
    // Three levels: innermost instance first.
    i32 deep = f.find(r, prefab_derive_sid(prefab_derive_sid(2, 6), 300));
    ASSERT_GE(deep, 0);
    EXPECT_EQ(r.parts[deep].parent, f.find(r, prefab_derive_sid(6, 300)));
    // Instance 300 has no transform, so x is 10 from M's instance 6 plus 1 from B's part 2, giving
    // 11.
    EXPECT_EQ(r.parts[deep].position[0], 11.0f);
    const TPlain* v = (const TPlain*)r.parts[deep].components[0];
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->b, 9u) << "the enclosing prefab's bytes win";
    // M's override set a to 8. A's override wrote only b, so a keeps M's value.
    EXPECT_EQ(v->a, 8.0f) << "bytes only the deeper record wrote keep its values";
    const TRef* t = (const TRef*)r.parts[deep].components[1];
    ASSERT_NE(t, nullptr) << "spans on a part lacking the component";
    EXPECT_EQ(t->x, 4u);
    EXPECT_EQ(t->target, 0u) << "zero outside the spans";
}

TEST(PrefabFlatten, AParentCycleIsBrokenOnce) {
    FlatFixture f;
    // Entities 42 and 43 name each other as parent; 44 names 999, which no entity has.
    AssetHandle h = f.add("entity 10\n\nentity 42\n" + parent(43) + at(1) + "\nentity 43\n" + parent(42) + at(2) +
                              "\nentity 44\n" + parent(999) + at(3),
                          "lvl/cycle.kxa");
    LogCapture log;
    PrefabFlatResult r;
    ASSERT_EQ(f.flatten(h, {}, &r), 1);
    u32 cycles = 0;
    // Counts matching log lines to show that the cycle is reported exactly once, not once per part
    // in it.
    for (u32 i = 0; i < log.count; ++i) cycles += std::string(log.messages[i]).find("a parent cycle") != std::string::npos;
    EXPECT_EQ(cycles, 1u);
    i32 a = f.find(r, 42), b = f.find(r, 43), c = f.find(r, 44);
    // The logged part is the one of the pair that comes first in the parts array.
    EXPECT_TRUE(log.has("scene", "prefab_flatten: a parent cycle through part " + std::to_string(r.parts[std::min(a, b)].stable_id)));
    i32 first = std::min(a, b), second = std::max(a, b);
    EXPECT_EQ(r.parts[first].parent, -1);
    EXPECT_EQ(r.parts[second].parent, first);
    // Local x is 1 for 42 and 2 for 43, which is stable_id minus 41, so the later part's position
    // is the earlier one's plus its own x.
    EXPECT_EQ(r.parts[second].position[0], r.parts[first].position[0] + r.parts[second].stable_id - 41) << "placed under it";
    EXPECT_EQ(r.parts[c].parent, -1) << "a parent that resolves to nothing";
}

TEST(PrefabFlatten, FailuresLeaveTheResultZeroed) {
    FlatFixture f;
    AssetHandle plain = f.add("entity 10\n", "lvl/plain.kxa");
    AssetHandle lost = f.add("entity 10\n\nentity 11\n" + parent(10) + instance_of("lvl/missing.kxa"), "lvl/lost.kxa");
    AssetHandle chunk = f.add_chunk("lvl/chunk.kxa", fix_build(chunk_of({1})));
    // A prefab that contains itself: its blob replaced by one nesting its own path.
    f.add("entity 10\n", "lvl/self.kxa");
    // The second add uses the same path, so the blob at lvl/self.kxa now nests lvl/self.kxa;
    // flattening repeats until the depth limit of 16 stops it.
    AssetHandle self = f.add("entity 10\n\nentity 11\n" + parent(10) + instance_of("lvl/self.kxa"), "lvl/self.kxa");
    // Each case pairs a handle and a name list with the message its failure must log: a zero
    // handle, a handle that is not a prefab, an unknown type name, a type with arrays or owned
    // pointers, a missing nested prefab, and a prefab that nests itself.
    struct Case {
        AssetHandle h;
        std::vector<const char*> names;
        const char* message;
    } cases[] = {
        {0, {}, "prefab_flatten: not a ready prefab"},
        {chunk, {}, "prefab_flatten: not a ready prefab"},
        {plain, {"Nope"}, "prefab_flatten: Nope is not a reflected type"},
        {plain, {"TDyn"}, "prefab_flatten: TDyn holds arrays or owned pointers and cannot be flattened"},
        {lost, {}, "prefab_flatten: nested prefab (dependency 0) is not loaded"},
        {self, {}, "prefab_flatten: nesting deeper than 16 (a prefab containing itself?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        PrefabFlatResult r;
        // Filling the result with 0xAB first proves that failure writes a null parts pointer and a
        // zero count, not that they are left as they were.
        memset(&r, 0xAB, sizeof r);
        EXPECT_EQ(f.flatten(c.h, c.names, &r), 0);
        EXPECT_EQ(r.parts, nullptr);
        EXPECT_EQ(r.count, 0u);
        EXPECT_TRUE(log.has("scene", c.message));
    }
}

// A damaged prefab is refused by the prefab check before anything is read from it.
TEST(PrefabFlatten, ADamagedPrefabIsRefused) {
    FlatFixture f;
    u32 size = sizeof(PrefabBlobAsset);
    PrefabBlobAsset* broken = (PrefabBlobAsset*)allocator_alloc(&f.sys->heap, size, 16, 1);
    // The header fields are valid, so the refusal must come from the block table, whose offset
    // lies beyond the blob's size.
    broken->chunk.header.magic = BLOB_ASSET_MAGIC;
    broken->chunk.header.version = BLOB_ASSET_VERSION;
    broken->chunk.header.asset_size = size;
    broken->chunk.header.asset_type_hash = PREFAB_BLOB_TYPE_HASH;
    broken->chunk.blocks.offset = 4096;  // past the blob
    broken->chunk.blocks.size = sizeof(SceneChunkBlock);
    broken->chunk.blocks.type_size = sizeof(SceneChunkBlock);
    broken->chunk.blocks.typehash = fnv1a32_cstr("SceneChunkBlock");
    AssetHandle h = asset_add_memory(f.sys, "lvl/broken.kxa", broken, size, "PrefabBlobAsset");
    LogCapture log;
    PrefabFlatResult r;
    EXPECT_EQ(f.flatten(h, {}, &r), 0);
    EXPECT_EQ(r.count, 0u);
    bool refused = false;
    // rfind with position 0 is a prefix test: any logged message that starts with prefab_flatten
    // counts.
    for (u32 i = 0; i < log.count; ++i) refused |= std::string(log.messages[i]).rfind("prefab_flatten", 0) == 0;
    EXPECT_TRUE(refused);
}
