// Scene save: the two text files under their content root, the scene record, saved entities and
// their order, instance parts inside their root's record, the cook of both files, write failures,
// and a scene saved, cooked, loaded into a fresh world and saved again.
#include "engine/assets/asset_system.h"
#include "engine/assets/entity_cook.h"
#include "engine/ecs/audio/audio_ecs.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/ecs/renderer/ecs_renderer_reflect.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/rendering/camera.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/scene_save.h"
#include "lib/kxtext.h"
#include "scene_load_support.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields the literal "<missing>",
// which the failed-write test compares against, so no test file may hold exactly that text.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Lets tests check whether the save made a path at all, such as the "cooked" folder when no cook
// was asked for.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The fields the save tests check in a saved scene file: its scene folder and, from its first
// chunk reference only, the chunk path, the referenced type's size and hash, and the bounds as min
// x, y, z then max x, y, z.
struct SceneRecord {
    std::string dir, chunk;
    u32 chunk_count = 0, type_size = 0, typehash = 0;
    f32 bounds[6] = {};
};

// Parses the scene text back through kxtext_to_blob. When parsing fails, including on the
// "<missing>" text of an absent file, it returns a default record with empty strings, zero count
// and zero bounds, so the caller's checks fail instead of reading through a null blob.
SceneRecord read_scene(const std::string& path) {
    std::string text = read_text(path);
    u32 size = 0;
    SceneRecord r;
    const SceneBlobAsset* s =
        (const SceneBlobAsset*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &SceneBlobAsset_type, &size,
                                              scene_test_blob_allocator());
    if (!s) return r;
    String d = blob_string_get(&s->scene_dir);
    r.dir.assign(d.value, d.len);
    // BLOB_ARRAY_GET writes the element count into r.chunk_count; only the first chunk reference
    // is read, even when there are more.
    const SceneChunkRef* c = BLOB_ARRAY_GET(SceneChunkRef, &s->chunks, &r.chunk_count);
    if (r.chunk_count) {
        String p = blob_string_get(&c->chunk.path);
        r.chunk.assign(p.value, p.len);
        r.type_size = c->chunk.type_size;
        r.typehash = c->chunk.typehash;
        // Twelve bytes are three f32 values, so bounds_min fills r.bounds[0..2] and bounds_max
        // fills r.bounds[3..5], the order the ordering test's want array uses.
        memcpy(r.bounds, c->bounds_min, 12);
        memcpy(r.bounds + 3, c->bounds_max, 12);
    }
    return r;
}

// The exact text of a chunk with no entities: the type and version lines and the separator, with
// nothing after. The empty-scene test compares the whole file against it.
const char kEmptyChunk[] = "type EntityChunkBlobAsset\nversion 23\n---\n";

// A LoadFixture with transforms and the scene components registered in a fixed order. The
// round-trip tests register the same components in the same order in their fresh world, so the
// component lists come out alike.
struct SaveFixture : LoadFixture {
    EcsComponentId tag, idx, sid, plain, wt;
    SaveFixture() {
        ecs_transform_init(w, nullptr);
        tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag);
        idx = ECS_COMPONENT_REGISTER(w, SceneIdx);
        sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
        plain = ECS_COMPONENT_REGISTER(w, TPlain);
        ECS_COMPONENT_REGISTER(w, TRef);
        // WorldTransform is registered by ecs_transform_init and not here, so its id is looked up
        // by the hash of its name.
        wt = ecs_component_find_by_hash(w, fnv1a32_cstr("WorldTransform"));
    }
    // Makes a scene entity. SceneEntityTag marks it for saving, and an entity without the tag is
    // left out, as the loose entity in the ordering test shows; TPlain {a, b} gives it data that
    // appears in the chunk text.
    EcsEntity add(f32 a, u32 b) {
        EcsEntity e = ecs_entity_new(w);
        const SceneEntityTag t = {};
        ecs_set(w, e, tag, &t);
        const TPlain v = {a, b};
        ecs_set(w, e, plain, &v);
        return e;
    }
};

}  // namespace

TEST(SceneSave, AnEmptySceneWritesBothFilesAndClaimsASlot) {
    SaveFixture f;
    LogCapture log;
    // Slot 255 asks for a free slot, and the result is the slot claimed, here 0; the last argument
    // 0 asks for no cook.
    EXPECT_EQ(scene_save(&f.scene, 255, "scenes/a.kxt", 0), 0);
    // Even with no entities the save writes one chunk, and that chunk holds only the header.
    EXPECT_EQ(read_text("assets/scenes/a/chunk_0.kxt"), kEmptyChunk);
    EXPECT_EQ(read_text("assets/scenes/a.kxt").rfind("type SceneBlobAsset\nversion 23\n---\n", 0), 0u);
    SceneRecord r = read_scene("assets/scenes/a.kxt");
    EXPECT_EQ(r.dir, "scenes/a");
    ASSERT_EQ(r.chunk_count, 1u);
    EXPECT_EQ(r.chunk, "scenes/a/chunk_0.kxt");
    // 112 is the type size the scene record stores for its entity chunk reference. The renderer
    // test builds its model references with the same value.
    EXPECT_EQ(r.type_size, 112u);
    EXPECT_EQ(r.typehash, ENTITY_CHUNK_TYPE_HASH);
    // No entity carries a WorldTransform, so all six bounds stay zero.
    for (f32 v : r.bounds) EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(log.has("scene", "scene saved: 0 entities (1 chunk) to scenes/a.kxt"));
    // Without the cook flag, nothing is written under "cooked".
    EXPECT_FALSE(exists("cooked"));
    EXPECT_TRUE(scene_slot_get(&f.scene, 0)->in_use);
    // Slot 0 is now in use, so a second save with 255 gets slot 1 and does not reuse slot 0.
    EXPECT_EQ(scene_save(&f.scene, 255, "scenes/a.kxt", 0), 1) << "the next save claims the next slot";
}

TEST(SceneSave, PathsPlaceTheFilesUnderTheirContentRoot) {
    // Each case maps a scene path to where both files land and to the folder recorded in the scene
    // file. A leading "assets/" is dropped, so "assets/scenes/a.kxt" saves like "scenes/a.kxt". A
    // catalog source that ends in the scene's path moves the root to the part before it:
    // "content/levels/scenes/a.kxt" without "scenes/a.kxt" leaves "content/levels".
    struct Case {
        const char* path;
        const char* catalog_source;  // the catalog's source for the cooked scene, or null
        const char* chunk_file;
        const char* scene_file;
        const char* dir;
    } cases[] = {
        {"scenes/a.kxt", nullptr, "assets/scenes/a/chunk_0.kxt", "assets/scenes/a.kxt", "scenes/a"},
        {"assets/scenes/a.kxt", nullptr, "assets/scenes/a/chunk_0.kxt", "assets/scenes/a.kxt", "scenes/a"},
        {"a.kxt", nullptr, "assets/a/chunk_0.kxt", "assets/a.kxt", "a"},
        {"scenes/a.kxt", "content/levels/scenes/a.kxt", "content/levels/scenes/a/chunk_0.kxt",
         "content/levels/scenes/a.kxt", "scenes/a"},
        // A source that does not end in the scene's path leaves the root "assets".
        {"scenes/a.kxt", "content/other.kxt", "assets/scenes/a/chunk_0.kxt", "assets/scenes/a.kxt", "scenes/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SaveFixture f;
        // The catalog key is the cooked name of "scenes/a.kxt", its .kxa under cooked/. Only the
        // cases that give a source add an entry.
        if (c.catalog_source) asset_catalog_add(f.sys, "cooked/scenes/a.kxa", SCENE_BLOB_TYPE_HASH, c.catalog_source);
        f.add(1, 2);
        EXPECT_NE(scene_save(&f.scene, 255, c.path, 0), SCENE_SAVE_FAILED);
        // TPlain {1, 2} is written field by field under its type's name, with floats given six
        // decimals.
        EXPECT_NE(read_text(c.chunk_file).find("component TPlain\n  a 1.000000\n  b 2\n"), std::string::npos);
        // In every case the recorded folder is relative to the content root and never includes the
        // root itself.
        EXPECT_EQ(read_scene(c.scene_file).dir, c.dir);
    }
}

// A content root from the catalog that leaves the working folder is refused: nothing is written.
TEST(SceneSave, AnUnsafeContentRootFromTheCatalogIsRefused) {
    // Three sources that would put the root outside the working folder: one starting with a parent
    // step, one absolute path, and one whose parent steps climb past its start.
    for (const char* source : {"../outside/scenes/a.kxt", "/tmp/x/scenes/a.kxt", "a/../../scenes/a.kxt"}) {
        SCOPED_TRACE(source);
        SaveFixture f;
        asset_catalog_add(f.sys, "cooked/scenes/a.kxa", SCENE_BLOB_TYPE_HASH, source);
        f.add(1, 2);
        LogCapture log;
        // Slot 0 and a cook are asked for here, and the refusal still returns SCENE_SAVE_FAILED.
        EXPECT_EQ(scene_save(&f.scene, 0, "scenes/a.kxt", 1), SCENE_SAVE_FAILED);
        EXPECT_TRUE(log.has("scene", "scene save: scenes/a.kxt failed"));
        EXPECT_FALSE(log.has("scene", "scene saved: 1 entities (1 chunk) to scenes/a.kxt"));
        // The fixture works in an empty working folder, so a folder still empty afterwards shows
        // that no chunk, scene or cooked file was written.
        EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
    }
}

TEST(SceneSave, EntitiesAreSavedByStableIdWithTheirSlotAndTheSameTextTwice) {
    SaveFixture f;
    EcsEntity a = f.add(1, 1), b = f.add(2, 2), c = f.add(3, 3);
    // a is given stable id 900 before the save; b and c receive their ids from the save itself.
    const EcsStableId high = {900};
    ecs_set(f.w, a, f.sid, &high);
    // b already holds SceneIdx 7, which the save must leave as it is.
    const SceneIdx kept = {7};
    ecs_set(f.w, b, f.idx, &kept);
    EcsEntity loose = ecs_entity_new(f.w);  // no SceneEntityTag: not a scene entity
    ecs_set(f.w, loose, f.plain, &(const TPlain&)TPlain{9, 9});
    // Bounds from the entities with a WorldTransform.
    WorldTransform t = {};
    // Only b and c get a WorldTransform, so the bounds are taken per axis over (1, -2, 3) and (-1,
    // 5, 0), giving min (-1, -2, 0) and max (1, 5, 3); a does not count.
    t.position = {1, -2, 3};
    ecs_set(f.w, b, f.wt, &t);
    t.position = {-1, 5, 0};
    ecs_set(f.w, c, f.wt, &t);

    // a had no SceneIdx, so the save into slot 0 gives it the value 0.
    EXPECT_EQ(scene_save(&f.scene, 0, "scenes/a.kxt", 0), 0);
    EXPECT_EQ(((const SceneIdx*)ecs_get(f.w, a, f.idx))->value, 0);
    EXPECT_EQ(((const SceneIdx*)ecs_get(f.w, b, f.idx))->value, 7) << "an entity's SceneIdx is kept";
    // The untagged entity gets neither a SceneIdx nor a stable id.
    EXPECT_EQ(ecs_get(f.w, loose, f.idx), nullptr);
    EXPECT_EQ(ecs_get(f.w, loose, f.sid), nullptr);
    ASSERT_NE(ecs_get(f.w, b, f.sid), nullptr);
    ASSERT_NE(ecs_get(f.w, c, f.sid), nullptr);
    std::string first = read_text("assets/scenes/a/chunk_0.kxt");
    // Ascending stable ids: 900 is the greatest only when the drawn ids are below it; compare the order.
    std::vector<u64> ids;
    // Collects the number after each "entity " that starts the text or a line; searching from at +
    // 1 moves past the match just read.
    for (size_t at = first.find("entity "); at != std::string::npos; at = first.find("\nentity ", at + 1))
        ids.push_back(std::stoull(first.substr(first.find(' ', at) + 1)));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // The untagged entity's TPlain {9, 9} would show as "a 9.000000", so that text must not
    // appear.
    EXPECT_EQ(first.find("a 9.000000"), std::string::npos);
    SceneRecord r = read_scene("assets/scenes/a.kxt");
    const f32 want[6] = {-1, -2, 0, 1, 5, 3};
    for (u32 k = 0; k < 6; ++k) EXPECT_EQ(r.bounds[k], want[k]) << k;

    // A second save of the unchanged world must give the same chunk text byte for byte, so the ids
    // handed out by the first save stay in place.
    EXPECT_EQ(scene_save(&f.scene, 0, "scenes/a.kxt", 0), 0);
    EXPECT_EQ(read_text("assets/scenes/a/chunk_0.kxt"), first);
}

TEST(SceneSave, InstancePartsAreSavedInsideTheirRootsRecord) {
    SaveFixture f;
    FixChunk p;
    p.prefab = true;
    p.root_sid = 10;
    FixBlock root, part;
    root.ids = {10};
    part.ids = {42};
    // The part's parent is an internal reference that resolves to the root block, and TPlain {1,
    // 1} is the prefab's value for the part.
    part.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP,
                            fix_bytes(std::vector<u64>{entity_ref_internal(0, 0)}), {}, {}});
    part.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, fix_bytes(std::vector<TPlain>{{1, 1}}), {}, {}});
    p.blocks = {root, part};
    AssetHandle prefab = f.add_prefab("lvl/p.kxa", fix_build(p));
    u64 id = 7;
    EcsEntity inst = 0;
    PrefabInstantiateDesc d = {};
    d.prefab = prefab;
    d.count = 1;
    d.stable_ids = &id;
    d.slot = 0;
    d.out_roots = &inst;
    // One instance, with root stable id 7, is made into slot 0; the result is the number of roots
    // made.
    ASSERT_EQ(prefab_instantiate(&f.scene, &d), 1u);
    EcsComponentId part_id = ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsPrefabPart"));
    EcsEntity live_part = 0;
    // At this point the instance's part is the only live entity holding EcsPrefabPart, so the scan
    // finds it.
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= f.w->highest_index; ++e)
        if (ecs_entity_is_alive(f.w, e) && ecs_get(f.w, e, part_id)) live_part = e;
    ASSERT_NE(live_part, 0u);
    ((TPlain*)ecs_get(f.w, live_part, f.plain))->b = 5;
    // A part whose root is gone is saved whole, without EcsPrefabPart.
    EcsEntity orphan = f.add(3, 3);
    // The root field names a freshly made entity that is no instance root, with template id 99.
    const EcsPrefabPart dangling = {ecs_entity_new(f.w), 99};
    ecs_set(f.w, orphan, part_id, &dangling);
    const EcsStableId orphan_id = {50};
    ecs_set(f.w, orphan, f.sid, &orphan_id);

    ASSERT_NE(scene_save(&f.scene, 0, "scenes/i.kxt", 0), SCENE_SAVE_FAILED);
    std::string text = read_text("assets/scenes/i/chunk_0.kxt");
    u64 part_sid = ((const EcsStableId*)ecs_get(f.w, live_part, f.sid))->id;
    // The part is not written as an entity of its own. It appears only as an override under its
    // template id 42, inside the record of root entity 7, and the override carries just the
    // changed field b.
    EXPECT_EQ(text.find("entity " + std::to_string(part_sid) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("entity 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\noverride 42 TPlain\n  b 5\n"), std::string::npos) << text;
    // The orphan is written whole, as an ordinary entity under its stable id 50, and the text
    // holds no EcsPrefabPart at all.
    EXPECT_NE(text.find("entity 50\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("EcsPrefabPart"), std::string::npos) << text;
}

TEST(SceneSave, CookWritesBothBlobsAndTheirStamps) {
    SaveFixture f;
    f.add(1, 2);
    LogCapture log;
    // The last argument 1 asks for a cook after both text files are written.
    ASSERT_EQ(scene_save(&f.scene, 0, "scenes/a.kxt", 1), 0);
    EXPECT_TRUE(log.has("scene", "scene saved: 1 entities (1 chunk) to scenes/a.kxt"));
    std::string text = read_text("assets/scenes/a/chunk_0.kxt");
    // Entity chunks are written compressed, where the loader reads them.
    EXPECT_FALSE(exists("cooked/scenes/a/chunk_0.kxa"));
    std::string packed = read_text("cooked/scenes/a/chunk_0.kxa.zst");
    u32 cooked_size = 0, size = 0;
    // Decompressed, it must match byte for byte what entity_text_cook produces from the saved
    // chunk text.
    const void* cooked = asset_zstd_decompress(packed.data(), (u32)packed.size(), scene_test_blob_allocator(), &cooked_size);
    ASSERT_NE(cooked, nullptr);
    void* want = entity_text_cook("x", text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
    ASSERT_EQ(cooked_size, size);
    EXPECT_EQ(memcmp(cooked, want, size), 0);
    std::string scene = read_text("cooked/scenes/a.kxa");
    // The scene file is cooked uncompressed, and its blob header must name the scene blob type.
    ASSERT_GE(scene.size(), sizeof(SceneBlobAsset));
    EXPECT_EQ(((const BlobAssetHeader*)scene.data())->asset_type_hash, SCENE_BLOB_TYPE_HASH);
    EXPECT_TRUE(exists("cooked/cook_stamps.index"));
    std::string index = read_text("cooked/cook_stamps.index");
    // Each cooked file gets a stamp entry under cooked/cook_deps, named after its text path with
    // ".d" appended.
    EXPECT_NE(index.find("cooked/cook_deps/scenes/a/chunk_0.kxt.d"), std::string::npos);
    EXPECT_NE(index.find("cooked/cook_deps/scenes/a.kxt.d"), std::string::npos);
}

// A file that cannot be written fails the save: ERROR lines, result 255, no "scene saved".
TEST(SceneSave, AFailedWriteFailsTheSave) {
    SaveFixture f;
    f.add(1, 2);
    // A folder sitting at the scene file's path makes that write fail, while the chunk folder
    // stays writable.
    std::filesystem::create_directories("assets/scenes/a.kxt");  // a folder where the scene file goes
    LogCapture log;
    EXPECT_EQ(scene_save(&f.scene, 0, "scenes/a.kxt", 1), SCENE_SAVE_FAILED);
    EXPECT_TRUE(log.has("scene", "scene save: could not write assets/scenes/a.kxt"));
    EXPECT_TRUE(log.has("scene", "scene save: scenes/a.kxt failed"));
    EXPECT_FALSE(log.has("scene", "scene saved: 1 entities (1 chunk) to scenes/a.kxt"));
    // The chunk is written before the scene file, so a failure on the scene file leaves the chunk
    // on disk.
    EXPECT_NE(read_text("assets/scenes/a/chunk_0.kxt"), "<missing>") << "the chunk was still written";
}

// A scene with a hierarchy, entity references, a run-time array and a prefab instance with
// overrides, saved and cooked, loaded into a fresh world through the asset system and saved
// again, gives the same chunk text.
TEST(SceneSave, SavedCookedLoadedAndSavedAgainGivesTheSameChunkText) {
    SaveFixture f;
    // TDyn is registered after the fixture's components, and the fresh world registers it in the
    // same place.
    ECS_COMPONENT_REGISTER(f.w, TDyn);
    FixChunk p;
    p.prefab = true;
    p.root_sid = 10;
    FixBlock root, part;
    root.ids = {10};
    part.ids = {42};
    part.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP,
                            fix_bytes(std::vector<u64>{entity_ref_internal(0, 0)}), {}, {}});
    part.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, fix_bytes(std::vector<TPlain>{{1, 1}}), {}, {}});
    p.blocks = {root, part};
    AssetHandle prefab = f.add_prefab("lvl/p.kxa", fix_build(p));

    EcsComponentId parent = ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsParent"));
    EcsComponentId ref = ecs_component_find_by_hash(f.w, fnv1a32_cstr("TRef"));
    EcsComponentId dyn = ecs_component_find_by_hash(f.w, fnv1a32_cstr("TDyn"));
    EcsEntity top = f.add(1, 1), child = f.add(2, 2);
    // child is parented to top and carries a TRef naming top, which is later repointed to the
    // instance root.
    ecs_set(f.w, child, parent, &(const EcsParent&)EcsParent{top});
    ecs_set(f.w, child, ref, &(const TRef&)TRef{top, 4, 0});
    // What the transform module keeps on a child (a loaded child gets them when it is linked).
    const EcsPreviousParent previous = {top};
    ecs_set(f.w, child, ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsPreviousParent")), &previous);
    ParentToWorldTransform to_world = {};
    to_world.rotation.w = 1;
    to_world.scale = {1, 1, 1};
    ecs_set(f.w, child, ecs_component_find_by_hash(f.w, fnv1a32_cstr("ParentToWorldTransform")), &to_world);
    TDyn d = {};
    // An array of TElem with room for 2, allocated from the fixture's heap. It ends up holding two
    // elements, which the text writes as "items 2".
    dyn_array_init(&d.items, &f.heap.a, 2, sizeof(TElem), 0);
    DYN_ARRAY_PUSH(TElem, &d.items, (TElem{1, 2, 3}));
    DYN_ARRAY_PUSH(TElem, &d.items, (TElem{4, 5, 6}));
    // owner is a second entity reference inside the same component, naming top.
    d.owner = top;
    ecs_set(f.w, child, dyn, &d);
    u64 id = 7;
    EcsEntity inst = 0;
    PrefabInstantiateDesc desc = {};
    desc.prefab = prefab;
    desc.count = 1;
    desc.stable_ids = &id;
    desc.slot = 0;
    desc.out_roots = &inst;
    ASSERT_EQ(prefab_instantiate(&f.scene, &desc), 1u);
    EcsComponentId part_id = ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsPrefabPart"));
    // Every part of the instance gets b = 8, so the save must write an override for it.
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= f.w->highest_index; ++e)
        if (ecs_entity_is_alive(f.w, e) && ecs_get(f.w, e, part_id)) ((TPlain*)ecs_get(f.w, e, f.plain))->b = 8;
    // The reference now names an entity that exists only because of the instantiation.
    ecs_set(f.w, child, ref, &(const TRef&)TRef{inst, 4, 0});

    // The cook is needed because the fresh world loads the cooked "scenes/e.kxa".
    ASSERT_EQ(scene_save(&f.scene, 0, "scenes/e.kxt", 1), 0);
    std::string first = read_text("assets/scenes/e/chunk_0.kxt");
    EXPECT_NE(first.find("\noverride 42 TPlain\n  b 8\n"), std::string::npos) << first;
    EXPECT_NE(first.find("  items 2\n"), std::string::npos) << first;

    // The fresh world registers its components in the same order, so tables list them alike.
    EcsWorld* w2 = scene_test_world();
    Scene s2;
    // The fresh scene shares the fixture's asset system and heap, so it sees the files the first
    // save cooked.
    scene_init(&s2, w2, f.sys, &f.heap.a);
    ecs_transform_init(w2, nullptr);
    ECS_COMPONENT_REGISTER(w2, SceneEntityTag);
    ECS_COMPONENT_REGISTER(w2, SceneIdx);
    ECS_COMPONENT_REGISTER(w2, EcsStableId);
    ECS_COMPONENT_REGISTER(w2, TPlain);
    ECS_COMPONENT_REGISTER(w2, TRef);
    ECS_COMPONENT_REGISTER(w2, TDyn);
    LogCapture log;
    // 255 means the load could not start.
    u8 slot = scene_load_async(&s2, "scenes/e.kxa");
    ASSERT_NE(slot, 255);
    // The load is asynchronous; stepping 50 frames lets it finish before the log is checked.
    f.frames(50);
    ASSERT_TRUE(log.has("scene", "scene loaded: 4 entities")) << "root, child, the instance root and its part";
    ASSERT_NE(scene_save(&s2, slot, "scenes/f.kxt", 0), SCENE_SAVE_FAILED);
    // Saving the loaded world from its load slot must reproduce the first chunk text byte for
    // byte.
    EXPECT_EQ(read_text("assets/scenes/f/chunk_0.kxt"), first);
}

namespace {

template <class T>
void set_named(EcsWorld* w, EcsEntity e, const T& v, const char* type) {
    // Attaches types the fixture never registers, such as the renderer, terrain and audio
    // components, by registering each under its given name with its size and alignment.
    ecs_set(w, e, ecs_component_register(w, (u32)sizeof(T), (u32)alignof(T), type), &v);
}

// Scans every index up to highest_index. It returns 0 when no live entity holds the id, and the
// caller asserts against that.
EcsEntity by_stable_id(EcsWorld* w, u64 id) {
    EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e) {
        const EcsStableId* v = ecs_entity_is_alive(w, e) ? (const EcsStableId*)ecs_get(w, e, sid) : nullptr;
        if (v && v->id == id) return e;
    }
    return 0;
}

}  // namespace

// The renderer's components and entity names: a model with an extra level, a point light, a spot
// light, a camera and a sound source, every one named, and two terrain references (records packed to 4, the second
// one 36 bytes into its column), saved, cooked and loaded into a fresh world are what was saved.
TEST(SceneSave, RendererComponentsAndNamesSurviveSaveCookAndLoad) {
    SaveFixture f;
    // Two chunk assets give the references real handles, so the text can write them as paths such
    // as "lvl/crate.kxa".
    AssetHandle crate = f.add_chunk("lvl/crate.kxa", fix_build(chunk_of({1})));
    AssetHandle crate_far = f.add_chunk("lvl/crate_far.kxa", fix_build(chunk_of({2})));
    // Builds an untyped reference carrying the entity chunk's size 112 and type hash, the same
    // values the scene record holds for its chunks.
    auto ref_to = [](AssetHandle h) {
        BlobAssetRef r = {};
        r.type_size = 112;
        r.typehash = ENTITY_CHUNK_TYPE_HASH;
        r.handle = h;
        return r;
    };
    EcsModelRef model = {};
    model.model = ref_to(crate);
    // One extra level, pointing to the second chunk, with a switch coverage of 0.25.
    model.extra_lods.count = 1;
    model.extra_lods.items[0].model = ref_to(crate_far);
    model.extra_lods.items[0].switch_coverage = 0.25f;
    const EcsPointLight point = {{1, 0.5f, 0.25f, 1}, 8, 3};
    const EcsSpotLight spot = {{0.125f, 1, 1, 1}, 12.5f, 2, 40, 30};
    Camera camera = {};  // its matrices are derived on every update and text carries none: left zero
    camera.rot = {0, 0.5f, 0, 0.75f};
    camera.pos = {-89.5f, 2.75f, 238.125f};
    camera.fov = 55;
    camera.near_plane = 0.125f;
    camera.far_plane = 5000;
    camera.aspect = 1.75f;
    camera.lens_shift_x = -0.5f;
    EcsTerrainRef terrain = {};
    terrain.terrain = ref_to(crate);
    terrain.terrain.type_size = TerrainBlobAsset_type.size;  // a typed reference: text names its type
    terrain.terrain.typehash = type_hash(&TerrainBlobAsset_type);
    terrain.grid_dim = 32;
    terrain.lod_levels = 6;
    terrain.collider = 1;

    struct Saved {
        const char* name;
        EcsEntity e;
    } saved[] = {{"Crate", 0}, {"Lamp", 0}, {"Spot", 0}, {"Camera", 0}, {"Ground", 0}, {"Ground far", 0}, {"Speaker", 0}};
    for (Saved& it : saved) {
        // Each entity is a scene entity with TPlain {1, 1}, and each also gets its EntityName.
        it.e = f.add(1, 1);
        EntityName n = {};
        fixed_string64_set(&n.name, it.name);
        set_named(f.w, it.e, n, "EntityName");
    }
    set_named(f.w, saved[0].e, model, "EcsModelRef");
    set_named(f.w, saved[1].e, point, "EcsPointLight");
    set_named(f.w, saved[2].e, spot, "EcsSpotLight");
    set_named(f.w, saved[3].e, camera, "Camera");
    set_named(f.w, saved[4].e, terrain, "EcsTerrainRef");
    // The second terrain reference differs only in grid_dim 0, so both a nonzero and a zero value
    // must come back.
    terrain.grid_dim = 0;
    set_named(f.w, saved[5].e, terrain, "EcsTerrainRef");
    AudioSourceComp speaker = {};  // no clip: the voice's handles stay 0
    speaker.volume = 0.75f;
    speaker.pitch = 1.25f;
    speaker.min_distance = 2;
    speaker.max_distance = 60;
    speaker.loop = 1;
    speaker.spatial = 1;
    speaker.bus = 1;
    set_named(f.w, saved[6].e, speaker, "AudioSourceComp");

    ASSERT_EQ(scene_save(&f.scene, 0, "scenes/r.kxt", 1), 0);
    std::string first = read_text("assets/scenes/r/chunk_0.kxt");
    // Each component is written under its type's name, the name as a quoted string and the model
    // as its asset path.
    for (const char* line : {"component EntityName\n  name \"Crate\"\n", "component EcsModelRef\n  model \"lvl/crate.kxa\"",
                             "component EcsPointLight\n", "component EcsSpotLight\n", "component Camera\n",
                             "component EcsTerrainRef\n", "component AudioSourceComp\n"})
        EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;

    EcsWorld* w2 = scene_test_world();
    Scene s2;
    scene_init(&s2, w2, f.sys, &f.heap.a);
    ecs_transform_init(w2, nullptr);
    // Registered in the saving world's order, so that saving again lists components alike.
    ECS_COMPONENT_REGISTER(w2, SceneEntityTag);
    ECS_COMPONENT_REGISTER(w2, SceneIdx);
    ECS_COMPONENT_REGISTER(w2, EcsStableId);
    ECS_COMPONENT_REGISTER(w2, TPlain);
    ECS_COMPONENT_REGISTER(w2, TRef);
    ECS_COMPONENT_REGISTER(w2, EntityName);
    // The renderer, terrain and audio types are not registered in w2 before loading, so the load
    // must bring them in. The check after the loop fails if any of them is dropped.
    LogCapture log;
    u8 slot = scene_load_async(&s2, "scenes/r.kxa");
    ASSERT_NE(slot, 255);
    f.frames(50);
    // All seven named entities must load.
    ASSERT_TRUE(log.has("scene", "scene loaded: 7 entities"));
    // A "dropping component" message would mean the loading world did not know a type.
    for (u32 i = 0; i < log.count; ++i)
        EXPECT_EQ(strstr(log.messages[i], "dropping component"), nullptr) << "the unknown-type path: " << log.messages[i];

    // The saving world's EcsStableId id, used to read the ids the save gave each entity.
    EcsComponentId sid = ECS_COMPONENT_REGISTER(f.w, EcsStableId);
    struct Check {
        u32 entity;
        const char* type;
        u32 size;
    } checks[] = {{0, "EcsModelRef", sizeof(EcsModelRef)}, {1, "EcsPointLight", sizeof(EcsPointLight)},
                  {2, "EcsSpotLight", sizeof(EcsSpotLight)}, {3, "Camera", sizeof(Camera)},
                  {4, "EcsTerrainRef", sizeof(EcsTerrainRef)}, {5, "EcsTerrainRef", sizeof(EcsTerrainRef)},
                  {6, "AudioSourceComp", sizeof(AudioSourceComp)}};
    for (const Check& c : checks) {
        EcsEntity before = saved[c.entity].e;
        // Each saved entity is matched to its loaded copy through the stable id the save gave it.
        EcsEntity after = by_stable_id(w2, ((const EcsStableId*)ecs_get(f.w, before, sid))->id);
        ASSERT_NE(after, 0u) << saved[c.entity].name;
        for (const char* type : {c.type, "EntityName"}) {
            // Whole component bytes are compared, using the listed size for the typed component
            // and sizeof(EntityName) for the name. The camera's matrices left zero and the terrain
            // records' packing must therefore come back identical.
            u32 size = type == c.type ? c.size : (u32)sizeof(EntityName);
            const void* want = ecs_get(f.w, before, ecs_component_find_by_hash(f.w, fnv1a32_cstr(type)));
            EcsComponentId loaded_id = ecs_component_find_by_hash(w2, fnv1a32_cstr(type));
            const void* got = loaded_id ? ecs_get(w2, after, loaded_id) : nullptr;
            ASSERT_NE(got, nullptr) << saved[c.entity].name << " lost its " << type;
            EXPECT_EQ(memcmp(want, got, size), 0) << saved[c.entity].name << ": " << type;
        }
    }
    // Saving the loaded world again must reproduce the same text.
    ASSERT_NE(scene_save(&s2, slot, "scenes/r2.kxt", 0), SCENE_SAVE_FAILED);
    EXPECT_EQ(read_text("assets/scenes/r2/chunk_0.kxt"), first);
}
