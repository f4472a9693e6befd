// The editor's asset index: folders and names from catalog paths, the name order, kinds and kind
// names, registered assets, rebuild keys, and catalogs the index refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/editor_refs_test_support.h"
#include "editor/editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "lib/log.h"
#include "lib/reflect.h"

namespace {

// The fixture opens a test asset system with the rig's types and sets up the kind table and the
// index on its temp arena. `catalog` installs a catalog and reruns the catalog's index update.
// Each test then calls `editor_assets_refresh` and reads the result through the folder and entry
// accessors: folders carry a path, name, depth, parent, expanded flag and subtree asset count, and
// entries carry a name, folder, kind, path and source. `build_count` rises on each rebuild, so
// tests compare it across refreshes to tell a rebuild from a reuse. The last test drives the two
// sorts directly on an index built by hand.
struct AssetIndexTest : ::testing::Test {
    RefsAssets assets;
    EditorAssetKinds kinds;
    EditorAssetIndex index;

    void SetUp() override {
        editor_rig_types();
        assets.open();
        editor_asset_kinds_init(&kinds, &assets.temp.a);
        editor_asset_browser_init(&index, &assets.temp.a);
    }
    void TearDown() override {
        // The index arena is destroyed only when one exists; the rest of the fixture's memory goes
        // with `assets.close()`.
        if (index.arena) arena_destroy(index.arena);
        assets.close();
    }
    void catalog(const std::vector<Entry>& entries) {
        assets.install_catalog(entries);
        // `index_built` is cleared before the update so the catalog just installed is indexed, not
        // the one before it.
        assets.system->index_built = 0;
        asset_catalog_index_update(assets.system);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Entry names in index order, which is the sorted order after a refresh.
        for (u32 i = 0; i < editor_assets_entry_count(&index); ++i) out.push_back(refs_str(editor_assets_entry(&index, i)->name));
        return out;
    }
    // Returns the first index whose name matches, or -1 when no entry has that name.
    i32 find(const char* name) {
        for (u32 i = 0; i < editor_assets_entry_count(&index); ++i)
            if (refs_str(editor_assets_entry(&index, i)->name) == name) return (i32)i;
        return -1;
    }
};

TEST_F(AssetIndexTest, FoldersAndNamesComeFromThePaths) {
    // Folder paths drop the leading "cooked/" and names drop only the last extension:
    // "cooked/x/y/z/c.tar.kxa" gives folder "x/y/z" and name "c.tar". "materials/b.kxa" has no
    // such prefix and keeps "materials".
    catalog({{"cooked/x/y/z/c.tar.kxa", "ModelBlobAsset"}, {"cooked/a.kxa", "ModelBlobAsset"}, {"materials/b.kxa", "MaterialBlobAsset"}});
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    struct Want {
        const char* path;
        const char* name;
        u32 depth;
        u32 expanded;
        u32 assets;
    };
    // Counts cover whole subtrees: the root holds 3 and "x" holds 1, although only "x/y/z" has an
    // asset directly. "x" and "x/y" exist only as parents. Depth 0 and 1 start expanded and deeper
    // folders start collapsed.
    const Want want[] = {{"", "Assets", 0, 1, 3}, {"materials", "materials", 1, 1, 1}, {"x", "x", 1, 1, 1},
                         {"x/y", "y", 2, 0, 1},   {"x/y/z", "z", 3, 0, 1}};
    ASSERT_EQ(editor_assets_folder_count(&index), 5u);
    for (u32 i = 0; i < 5; ++i) {
        const EditorAssetFolder* f = editor_assets_folder(&index, i);
        EXPECT_EQ(refs_str(f->path), want[i].path) << i;
        EXPECT_EQ(refs_str(f->name), want[i].name) << i;
        EXPECT_EQ(f->depth, want[i].depth) << i;
        EXPECT_EQ(f->expanded, want[i].expanded) << i;
        EXPECT_EQ(f->asset_count, want[i].assets) << i;
        // Every folder after the root comes after its parent, so one forward pass over the folders
        // meets each parent first.
        if (i) {
            EXPECT_LT(f->parent, (i32)i);
        }
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c.tar"}));
    // "cooked/a.kxa" has no subfolder, so its entry sits in the root, folder 0.
    EXPECT_EQ(editor_assets_entry(&index, 0)->folder, 0u);
    EXPECT_EQ(refs_str(editor_assets_folder(&index, editor_assets_entry(&index, 1)->folder)->path), "materials");
    EXPECT_EQ(refs_str(editor_assets_folder(&index, editor_assets_entry(&index, 2)->folder)->path), "x/y/z");
    EXPECT_STREQ(editor_assets_entry(&index, 2)->path, "cooked/x/y/z/c.tar.kxa");
    EXPECT_EQ(editor_assets_entry(&index, 2)->kind, 1);  // Model
}

TEST_F(AssetIndexTest, NamesSortCaseFoldedAndEqualNamesKeepCatalogOrder) {
    // "Roc" is a prefix of "Rock" and sorts first. "Rock" and "rock" fold equal, so the catalog's
    // second entry, "cooked/m/Rock.kxa", stays ahead of its fourth, "cooked/n/rock.kxa". "rocks"
    // is longer and comes last.
    catalog({{"cooked/rocks.kxa", "ModelBlobAsset"}, {"cooked/m/Rock.kxa", "ModelBlobAsset"}, {"cooked/Roc.kxa", "ModelBlobAsset"},
             {"cooked/n/rock.kxa", "ModelBlobAsset"}});
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    EXPECT_EQ(names(), (std::vector<std::string>{"Roc", "Rock", "rock", "rocks"}));
    // Index 1 is the catalog-earlier of the two equal names, shown by its path.
    EXPECT_STREQ(editor_assets_entry(&index, 1)->path, "cooked/m/Rock.kxa");
}

TEST_F(AssetIndexTest, KindNames) {
    // One name comes from a registered kind, one from a type with no registered kind, and one from
    // a type name the table does not know.
    catalog({{"cooked/a.kxa", "MaterialBlobAsset"}, {"cooked/b.kxa", "SkinBindBlobAsset"}, {"cooked/c.kxa", "NoSuchTypeBlob"}});
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    ASSERT_EQ(editor_assets_entry_count(&index), 3u);
    EXPECT_EQ(refs_str(editor_asset_kind_name(&kinds, editor_assets_entry(&index, 0), &assets.temp.a)), "Material");
    // No kind is registered for the skin bind type, so the entry is still indexed with kind -1.
    EXPECT_EQ(editor_assets_entry(&index, 1)->kind, -1);
    // The check is skipped when the rig's type table lacks the type. When it has it, the name is
    // the type name without its "BlobAsset" ending.
    if (type_table_get("SkinBindBlobAsset")) {
        EXPECT_EQ(refs_str(editor_asset_kind_name(&kinds, editor_assets_entry(&index, 1), &assets.temp.a)), "SkinBind");
    }
    // An unknown type falls back to the plain name "asset".
    EXPECT_EQ(refs_str(editor_asset_kind_name(&kinds, editor_assets_entry(&index, 2), &assets.temp.a)), "asset");
}

TEST_F(AssetIndexTest, TheTenHiddenTypesAreNeverIndexed) {
    static const char* const k_hidden[] = {"ShaderVariantBlobAsset", "MaterialShaderBlobAsset", "ParticleMaterialShaderBlobAsset",
                                           "UIFontBlobAsset", "UIFontPageBlobAsset", "UIFontFamilyBlobAsset",
                                           "EntityChunkBlobAsset", "AssetCatalogBlob", "GpuTierTableBlob", "EmbedManifestBlob"};
    std::vector<Entry> entries;
    std::vector<std::string> paths;
    // All paths are built before any entry takes a `c_str()`, because a later `push_back` into
    // `paths` could move the earlier strings.
    for (const char* t : k_hidden) paths.push_back(std::string("cooked/h/") + t + ".kxa");
    for (u32 i = 0; i < 10; ++i) entries.push_back({paths[i].c_str(), k_hidden[i]});
    entries.push_back({"cooked/shown.kxa", "TextureBlobAsset"});
    catalog(entries);
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    EXPECT_EQ(names(), std::vector<std::string>{"shown"});
    // The only folder is the root; the "h" folder is never made.
    EXPECT_EQ(editor_assets_folder_count(&index), 1u);  // no folder made for hidden assets
}

TEST_F(AssetIndexTest, NoCatalogIsFalseAndAnEmptyOneIsTheRootAlone) {
    // Before any catalog is installed, the refresh fails and leaves the index with no folders, not
    // even the root.
    EXPECT_FALSE(editor_assets_refresh(&index, assets.system, &kinds));
    EXPECT_EQ(editor_assets_folder_count(&index), 0u);
    catalog({});
    // An empty catalog still succeeds and yields the root folder alone, named "Assets".
    EXPECT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    EXPECT_EQ(editor_assets_folder_count(&index), 1u);
    EXPECT_EQ(editor_assets_entry_count(&index), 0u);
    EXPECT_EQ(refs_str(editor_assets_folder(&index, 0)->name), "Assets");
}

TEST_F(AssetIndexTest, RegisteredAssetsJoinAtTheNextRefreshOnce) {
    catalog({{"cooked/props/crate.kxa", "PrefabBlobAsset"}});
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    // A snapshot of the rebuild counter, taken after the first real build.
    u32 builds = index.build_count;
    EXPECT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    EXPECT_EQ(index.build_count, builds);  // unchanged keys: nothing rebuilt
    // A new path joins, and re-adding the existing "crate" path does not duplicate it: the names
    // list holds each name once.
    asset_catalog_add(assets.system, "cooked/props/new_gate.kxa", fnv1a32_cstr("PrefabBlobAsset"), "src/new_gate.kxt");
    asset_catalog_add(assets.system, "cooked/props/crate.kxa", fnv1a32_cstr("PrefabBlobAsset"), "src/crate.kxt");
    EXPECT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    EXPECT_EQ(index.build_count, builds + 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"crate", "new_gate"}));
    const EditorAssetEntry* e = editor_assets_entry(&index, 1);
    EXPECT_EQ(refs_str(editor_assets_folder(&index, e->folder)->path), "props");
    // The source path given to `asset_catalog_add` is carried into the entry.
    EXPECT_EQ(std::string(e->source), "src/new_gate.kxt");
    // Replacing a kind with an equal record still rebuilds.
    EditorAssetKind k = *editor_asset_kind_at(&kinds, 0);
    editor_asset_kinds_set(&kinds, &k);
    EXPECT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    EXPECT_EQ(index.build_count, builds + 2);
}

// A catalog whose entry array is not one of catalog entries stops the checked read; it is refused
// with one error and the previous index stays.
TEST_F(AssetIndexTest, ABrokenEntryArrayIsNotIndexed) {
    // A good catalog is indexed first so there is a previous index to keep.
    catalog({{"cooked/a.kxa", "ModelBlobAsset"}});
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    AssetCatalogBlob* bad = assets.install_catalog({{"cooked/b.kxa", "ModelBlobAsset"}, {"cooked/c.kxa", "ModelBlobAsset"}});
    struct Case {
        u32 typehash, type_size, size;
    };
    const u32 good_hash = bad->entries.typehash;
    // Each case breaks one of the three array fields and keeps the other two: the element typehash
    // becomes StringBlob's, the element size becomes 16, or the byte size becomes 40.
    const Case cases[] = {{fnv1a32_cstr("StringBlob"), 24, 48}, {good_hash, 16, 48}, {good_hash, 24, 40}};
    for (const Case& c : cases) {
        bad->entries.typehash = c.typehash;
        bad->entries.type_size = c.type_size;
        bad->entries.size = c.size;
        // `keyed` is cleared so each case reaches the catalog read again instead of matching the
        // previous case's key.
        index.keyed = 0;
        // A refused catalog still makes the refresh return true, and the index keeps "a" from
        // before.
        EXPECT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
        EXPECT_EQ(names(), std::vector<std::string>{"a"});
    }
}

// Entries may share one string: a small catalog can name more bytes than the arena holds.
TEST_F(AssetIndexTest, ACatalogOverTheArenaIsNotIndexed) {
    catalog({{"cooked/a.kxa", "ModelBlobAsset"}});
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    // The path has 60011 characters. Three hundred records naming it add up to 18,003,300 bytes of
    // names, while the blob stores the string once.
    std::string long_path = "cooked/" + std::string(60000, 'p') + ".kxa";
    std::vector<Entry> entries(300, Entry{long_path.c_str(), "ModelBlobAsset"});
    // A valid one-record catalog whose header and entry-array descriptor are copied as a template
    // for the oversized one.
    AssetCatalogBlob* big = assets.install_catalog({entries[0]});
    (void)big;
    // 300 records over the first record's string.
    u32 n = 300;
    // The size is the header plus 300 records plus one string and its terminating zero.
    u32 size = (u32)sizeof(AssetCatalogBlob) + n * (u32)sizeof(AssetCatalogEntryBlob) + (u32)long_path.size() + 1;
    // Rounds up to a multiple of 16; a size of 100 would become 112.
    size = (size + 15u) & ~15u;
    u8* b = (u8*)allocator_alloc(&assets.system->heap, size, 16, 1);
    AssetCatalogBlob* c = (AssetCatalogBlob*)b;
    c->header = big->header;
    // The header's size must match the new buffer, not the template's.
    c->header.asset_size = size;
    AssetCatalogEntryBlob* rec = (AssetCatalogEntryBlob*)(b + sizeof(AssetCatalogBlob));
    c->entries = big->entries;
    // Offsets are relative to the field that holds them, here from `c->entries` to the first
    // record.
    c->entries.offset = (i32)((u8*)rec - (u8*)&c->entries);
    c->entries.size = n * (u32)sizeof(AssetCatalogEntryBlob);
    char* s = (char*)(rec + n);
    memcpy(s, long_path.c_str(), long_path.size() + 1);
    for (u32 i = 0; i < n; ++i) {
        // Each record measures from its own `path` field, so the offset shrinks by one record size
        // per step and all 300 records land on the same string.
        rec[i].path.offset = (i32)(s - (char*)&rec[i].path);
        rec[i].path.len = (u32)long_path.size();
        rec[i].type_id = fnv1a32_cstr("ModelBlobAsset");
    }
    // The hand-built blob replaces the catalog the system reads.
    assets.system->catalog = asset_add_memory(assets.system, "catalog2.kxa", b, size, "AssetCatalogBlob");
    EXPECT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    // The oversized catalog is refused and the earlier index with "a" stays.
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
    u32 builds = index.build_count;
    EXPECT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));  // refused once, not every frame
    EXPECT_EQ(index.build_count, builds);
}

}  // namespace

namespace {

// The two orders alone, on folders and entries made in a scrambled order: folders depth first from
// the root with siblings in byte order ("B" before "a", a prefix first), parents and entry folders
// renumbered; entries by name with A to Z folded, other bytes signed (a UTF-8 lead byte first),
// a shorter name first, equal names in their earlier order.
TEST_F(AssetIndexTest, TheSortsGiveTheirOrdersAndRenumber) {
    // This index never goes through a refresh: its arrays live in a 1 MB arena of the test's own.
    Arena* arena = arena_create(KX_MB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    EditorAssetIndex x = {};
    dyn_array_init(&x.folders, &a, 16, (u32)sizeof(EditorAssetFolder), 0);
    dyn_array_init(&x.entries, &a, 16, (u32)sizeof(EditorAssetEntry), 0);
    // The root is appended first, at index 0 with parent -1, before any folder is looked up.
    EditorAssetFolder root = {};
    root.name = String{"Assets", 6};
    root.parent = -1;
    dyn_array_append(&x.folders, &root, (u32)sizeof root);
    const char* made[] = {"b", "a/z", "ab", "B", "a/y"};
    u32 folder_of[5];
    // `editor_assets_folder_get` returns a folder index and makes any folder missing on the path.
    // "a/z" also creates "a", so five paths give six folders plus the root.
    for (u32 i = 0; i < 5; ++i) folder_of[i] = editor_assets_folder_get(&x, str_from_cstr(made[i]));
    // Entries: name, folder path.
    const char* names[][2] = {{"rock", "b"}, {"Rock", "a/z"}, {"\xC3\xA9t\xC3\xA9", "ab"}, {"ro", "B"}, {"rock", "a/y"}, {"Ab", "a/y"}};
    for (const auto& n : names) {
        EditorAssetEntry e = {};
        e.name = str_from_cstr(n[0]);
        // The folder path is kept in `path` so each entry's folder index can be checked against
        // its path after renumbering.
        e.path = n[1];  // kept to find the folder again
        e.folder = editor_assets_folder_get(&x, str_from_cstr(n[1]));
        dyn_array_append(&x.entries, &e, (u32)sizeof e);
    }
    (void)folder_of;
    editor_assets_sort_folders(&x, &a);
    // "B" (0x42) sorts before "a" (0x61). "a" comes before "ab" as its prefix, and "a"'s subtree,
    // "a/y" and "a/z", comes before its sibling "ab".
    const char* want_folders[] = {"", "B", "a", "a/y", "a/z", "ab", "b"};
    ASSERT_EQ(editor_assets_folder_count(&x), 7u);
    for (u32 i = 0; i < 7; ++i) {
        const EditorAssetFolder* f = editor_assets_folder(&x, i);
        EXPECT_EQ(refs_str(f->path), want_folders[i]) << i;
        if (i == 0) continue;
        const EditorAssetFolder* p = editor_assets_folder(&x, (u32)f->parent);
        const std::string path = refs_str(f->path), parent = refs_str(p->path);
        // The parent path is the text before the first slash, which covers every folder here
        // because none is deeper than two levels.
        EXPECT_EQ(parent, path.find('/') == std::string::npos ? "" : path.substr(0, path.find('/'))) << path;
    }
    // After the folder sort, each entry's folder index must point at its renumbered folder.
    for (u32 i = 0; i < editor_assets_entry_count(&x); ++i) {
        const EditorAssetEntry* e = editor_assets_entry(&x, i);
        EXPECT_EQ(refs_str(editor_assets_folder(&x, e->folder)->path), e->path) << i;
    }
    editor_assets_sort_entries(&x, &a);
    std::vector<std::string> got, where;
    for (u32 i = 0; i < editor_assets_entry_count(&x); ++i) {
        got.push_back(refs_str(editor_assets_entry(&x, i)->name));
        where.push_back(editor_assets_entry(&x, i)->path);
    }
    // The lead byte 0xC3 read as signed is negative, so that name sorts before "Ab". "ro" precedes
    // "rock" as its prefix. The three "rock" names fold equal and keep their insertion order: "b",
    // "a/z", "a/y".
    EXPECT_EQ(got, (std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "Ab", "ro", "rock", "Rock", "rock"}));
    EXPECT_EQ(where, (std::vector<std::string>{"ab", "a/y", "B", "b", "a/z", "a/y"}));
    arena_destroy(arena);
}

}  // namespace
