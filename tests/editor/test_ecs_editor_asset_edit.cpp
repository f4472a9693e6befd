// Assets opened for editing: open and close, commits that rebuild the blob with one undo step,
// saves after edits and after undo of the asset (not of anything else), and where saves may go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "editor/editor_refs_test_support.h"
#include "editor/editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "lib/kxtext.h"
#include "lib/undo.h"
#include "test_support.h"

namespace {

// Each test runs in a fresh temporary directory made the working directory, so relative sources
// such as rock.kxt are written there; list_hash names AssetCatalogBlob, the reflected type the
// tests open assets as.
struct AssetEditTest : ::testing::Test {
    RefsAssets assets;
    UndoHistory* history = nullptr;
    EditorAssetEditor ed = {};
    std::string previous, dir;
    const u32 list_hash = fnv1a32_cstr("AssetCatalogBlob");

    void SetUp() override {
        editor_rig_types();
        assets.open();
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
        previous = std::filesystem::current_path().string();
        char pattern[] = "/tmp/kx_asset_edit_XXXXXX";
        // mkdtemp fills the XXXXXX of the writable pattern array in place and creates the
        // directory.
        dir = mkdtemp(pattern);
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        // The previous working directory comes back before the temporary tree is removed, and the
        // history is destroyed before the asset system closes.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
        undo_destroy(history);
        assets.close();
    }
    AssetHandle add(const char* path, const std::vector<const char*>& entries) {
        // The catalog bytes are copied into the asset system's own heap, 16-byte aligned, and
        // registered as an in-memory asset of AssetCatalogBlob type.
        std::vector<u8> bytes = refs_catalog_bytes(entries);
        void* b = allocator_alloc(&assets.system->heap, bytes.size(), 16, 0);
        memcpy(b, bytes.data(), bytes.size());
        return asset_add_memory(assets.system, path, b, (u32)bytes.size(), "AssetCatalogBlob");
    }
    // entries.size counts bytes; the helper takes 24 bytes per catalog entry.
    u32 count(AssetHandle h) { return ((AssetCatalogBlob*)asset_get_blob(assets.system, h))->entries.size / 24; }
    u32 refs(AssetHandle h) { return asset_get_entry(assets.system, h)->ref_count; }
    // One frame of the asset's rows: `result` as the rows gave it.
    b32 commit(EditorRowsResult result) {
        // Each call stands for one frame: a value source for the open asset and type, then the
        // commit of what the rows returned; the result reports whether the source text was
        // written, as the save checks below show.
        EditorRowEditTarget t = {};
        editor_asset_value_source(&t, assets.system, history, ed.asset, ed.type);
        return editor_asset_editor_commit(&ed, assets.system, history, &t, &result);
    }
};

TEST_F(AssetEditTest, OpeningTheOpenAssetKeepsItAndAnotherReleasesIt) {
    AssetHandle a = add("cooked/materials/a.kxa", {"x"});
    AssetHandle b = add("cooked/materials/b.kxa", {"y"});
    u32 refs_a = refs(a), refs_b = refs(b);
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/a.kxa", list_hash, "src/a.kxt"));
    EXPECT_TRUE(editor_asset_editor_is_open(&ed));
    EXPECT_EQ(std::string(ed.name), "cooked/materials/a");
    EXPECT_EQ(std::string(ed.source), "src/a.kxt");
    // Opening takes one reference on the asset.
    EXPECT_EQ(refs(a), refs_a + 1);
    // Odd values in state and undo_seen show whether reopening the same path resets them.
    ed.state = 7;
    ed.undo_seen = 3;
    // Reopening the open path with a null source keeps the stored source and takes no second
    // reference.
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/a.kxa", list_hash, nullptr));
    EXPECT_EQ(ed.state, 7u);
    EXPECT_EQ(ed.undo_seen, 3u);
    EXPECT_EQ(std::string(ed.source), "src/a.kxt");
    EXPECT_EQ(refs(a), refs_a + 1);
    // A different path releases the previous asset's reference and starts with state 0 and no
    // source.
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/b.kxa", list_hash, nullptr));
    EXPECT_EQ(refs(a), refs_a);
    EXPECT_EQ(refs(b), refs_b + 1);
    EXPECT_EQ(ed.state, 0u);
    EXPECT_EQ(ed.source_len, 0u);
    // No reflected type: nothing opens, the open asset stays.
    EXPECT_FALSE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/a.kxa", fnv1a32_cstr("NoSuchBlobAsset"), nullptr));
    EXPECT_EQ(ed.asset, b);
    editor_asset_editor_close(&ed, assets.system);
    EXPECT_FALSE(editor_asset_editor_is_open(&ed));
    EXPECT_EQ(refs(b), refs_b);
}

TEST_F(AssetEditTest, LongNamesAreCutWholeAndLongSourcesAreRefused) {
    // Byte count: 7 for cooked/, 119 letters, then two é of two bytes each, 130 before .kxa; the
    // cut keeps whole characters, so the name stops before the first é.
    std::string path = "cooked/" + std::string(119, 'n') + "\xC3\xA9\xC3\xA9.kxa";  // the name ends at byte 130
    add(path.c_str(), {"x"});
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, path.c_str(), list_hash, nullptr));
    EXPECT_EQ(ed.name_len, 126u);  // 7 + 119: the first two-byte character would end at 128
    editor_asset_editor_close(&ed, assets.system);
    // 512 bytes of source are refused and nothing opens; 511 bytes are accepted and kept whole.
    std::string source(512, 's');
    EXPECT_FALSE(editor_asset_editor_open(&ed, assets.system, path.c_str(), list_hash, source.c_str()));
    EXPECT_FALSE(editor_asset_editor_is_open(&ed));
    source.resize(511);
    EXPECT_TRUE(editor_asset_editor_open(&ed, assets.system, path.c_str(), list_hash, source.c_str()));
    EXPECT_EQ(ed.source_len, 511u);
}

TEST_F(AssetEditTest, AStructuralEditIsOneUndoStepAndEverySaveFollowsTheAsset) {
    AssetHandle h = add("cooked/materials/rock.kxa", {"first"});
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/rock.kxa", list_hash, "rock.kxt"));
    AssetCatalogBlob* blob = (AssetCatalogBlob*)asset_get_blob(assets.system, h);
    EditorRowsResult r = {};
    r.changed = 1;
    // An insert into the entries array; the commit rebuilds the blob, so the old blob pointer is
    // stale afterward, as the next checks show.
    r.blob_op = EditorRowBlobOp{EDITOR_BLOB_OP_INSERT, &blob->entries, 0, -1, nullptr, 0};
    u32 steps = history->count;
    EXPECT_TRUE(commit(r));
    EXPECT_EQ(count(h), 2u);
    EXPECT_NE(asset_get_blob(assets.system, h), (void*)blob);
    EXPECT_EQ(history->count, steps + 1);
    // The source named at open, rock.kxt, was written with the version line and the first entry.
    std::string saved = refs_file_text("rock.kxt");
    EXPECT_NE(saved.find("version 23"), std::string::npos) << saved;
    EXPECT_NE(saved.find("first"), std::string::npos) << saved;

    // Nothing committed, nothing undone: no save.
    std::filesystem::remove("rock.kxt");
    // With the file removed, an empty result and no undo since the last commit must not recreate
    // it.
    EXPECT_FALSE(commit(EditorRowsResult{}));
    EXPECT_FALSE(std::filesystem::exists("rock.kxt"));

    // Undo restores the blob and saves again.
    undo_undo(history);
    // Undoing the insert brings back one entry; the next commit, even with an empty result,
    // notices the asset's undo and saves.
    EXPECT_EQ(count(h), 1u);
    EXPECT_TRUE(commit(EditorRowsResult{}));
    EXPECT_TRUE(std::filesystem::exists("rock.kxt"));

    // The undo of something else (an entity's value) saves nothing.
    std::filesystem::remove("rock.kxt");
    u32 value = 1, before = 1, after = 2;
    UndoTarget other = {};
    other.direct = &value;
    // A change pushed on an unrelated direct target and then undone moves the history without
    // touching the asset, so the commit writes nothing.
    undo_push_change(history, &other, "entity edit", &before, 4, &after, 4);
    undo_undo(history);
    EXPECT_FALSE(commit(EditorRowsResult{}));
    EXPECT_FALSE(std::filesystem::exists("rock.kxt"));
}

TEST_F(AssetEditTest, SavesGoToTheCatalogSourceOrNowhere) {
    AssetHandle h = add("cooked/tex/grass.kxa", {"g"});
    AssetHandle bare = add("plain.kxa", {"p"});
    const TypeDesc* type = type_table_get_by_hash(list_hash);
    ASSERT_NE(type, nullptr);
    // No source anywhere: a warning and nothing written.
    EXPECT_FALSE(editor_asset_save(assets.system, h, type, &assets.temp.a));
    asset_catalog_add(assets.system, "cooked/tex/grass.kxa", list_hash, "src/grass.kxt");
    // The src directory is made before the save that writes src/grass.kxt.
    std::filesystem::create_directories("src");
    EXPECT_TRUE(editor_asset_save(assets.system, h, type, &assets.temp.a));
    EXPECT_TRUE(std::filesystem::exists("src/grass.kxt"));
    // A path without "cooked/" maps as "cooked/" plus the path.
    asset_catalog_add(assets.system, "cooked/plain.kxa", list_hash, "plain.kxt");
    EXPECT_TRUE(editor_asset_save(assets.system, bare, type, &assets.temp.a));
    EXPECT_TRUE(std::filesystem::exists("plain.kxt"));
}

TEST_F(AssetEditTest, UnsafeOrAbsoluteTargetsAreNotWritten) {
    AssetHandle h = add("cooked/a.kxa", {"a"});
    const TypeDesc* type = type_table_get_by_hash(list_hash);
    std::filesystem::create_directories("inner");
    const std::string absolute = dir + "/abs.kxt";
    // Refused targets: a parent step, a path that climbs out through inner, an absolute path, a
    // drive-letter form and a double-slash form; the relative inner/a.kxt below is accepted.
    const char* const refused[] = {"../escape.kxt", "inner/../../escape.kxt", absolute.c_str(), "c:x.kxt", "//host/x.kxt"};
    for (const char* p : refused) {
        EXPECT_FALSE(editor_asset_write_text(assets.system, h, type, p)) << p;
    }
    // Neither the absolute file nor one beside the temporary directory may exist afterward.
    EXPECT_FALSE(std::filesystem::exists(dir + "/abs.kxt"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir).parent_path() / "escape.kxt"));
    EXPECT_TRUE(editor_asset_write_text(assets.system, h, type, "inner/a.kxt"));
}

TEST_F(AssetEditTest, AFailedWriteKeepsTheOldSource) {
    AssetHandle h = add("cooked/a.kxa", {"a"});
    const TypeDesc* type = type_table_get_by_hash(list_hash);
    const std::string old = "version 23\nthe only copy of this text\n";
    { std::ofstream("a.kxt", std::ios::binary) << old; }
    // With FileWritesFail held the write returns false; a.kxt must stay byte for byte, with no
    // temporary file beside it and no log line starting with asset saved.
    FileWritesFail full;
    LogCapture log;
    EXPECT_FALSE(editor_asset_write_text(assets.system, h, type, "a.kxt"));
    EXPECT_EQ(refs_file_text("a.kxt"), old);
    EXPECT_EQ(tmp_siblings("a.kxt"), 0u);
    // rfind with position 0 matches only at the start, so this checks the prefix.
    for (u32 i = 0; i < log.count; ++i) EXPECT_NE(std::string(log.messages[i]).rfind("asset saved", 0), 0u) << log.messages[i];
}

// The text a save writes cooks back to the edited blob.
TEST_F(AssetEditTest, TheSavedTextCooksBackToTheEditedBlob) {
    AssetHandle h = add("cooked/a.kxa", {"one", "two"});
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/a.kxa", list_hash, "a.kxt"));
    AssetCatalogBlob* blob = (AssetCatalogBlob*)asset_get_blob(assets.system, h);
    EditorRowsResult r = {};
    // The set-string op addresses entry 1's path: the entries array stores an offset from its own
    // field, so the element pointer is that field's address plus the offset.
    r.blob_op = EditorRowBlobOp{EDITOR_BLOB_OP_SET_STRING, &((AssetCatalogEntryBlob*)((u8*)&blob->entries + blob->entries.offset))[1].path,
                                0, -1, "three and more", 14};
    ASSERT_TRUE(commit(r));
    std::string text = refs_file_text("a.kxt");
    u32 size = 0;
    // The saved text is parsed back with the open type into a blob in temporary memory, and the
    // entries are compared one by one for path and type id.
    void* back = kxtext_to_blob(String{text.data(), (u32)text.size()}, ed.type, &size, &assets.temp.a);
    ASSERT_NE(back, nullptr) << text;
    const AssetCatalogBlob* edited = (const AssetCatalogBlob*)asset_get_blob(assets.system, h);
    const AssetCatalogBlob* cooked = (const AssetCatalogBlob*)back;
    u32 n_edited = 0, n_cooked = 0;
    const AssetCatalogEntryBlob* e = BLOB_ARRAY_GET(AssetCatalogEntryBlob, &edited->entries, &n_edited);
    const AssetCatalogEntryBlob* c = BLOB_ARRAY_GET(AssetCatalogEntryBlob, &cooked->entries, &n_cooked);
    ASSERT_EQ(n_cooked, n_edited);
    for (u32 i = 0; i < n_edited; ++i) {
        EXPECT_EQ(refs_str(blob_string_get(&c[i].path)), refs_str(blob_string_get(&e[i].path)));
        EXPECT_EQ(c[i].type_id, e[i].type_id);
    }
    EXPECT_EQ(refs_str(blob_string_get(&c[1].path)), "three and more");
    // The parsed header carries the current BLOB_ASSET_VERSION.
    EXPECT_EQ(cooked->header.version, (u32)BLOB_ASSET_VERSION);
}

// A text that the writer cannot hold (a line break in a quoted string): the committed edit
// rebuilds the blob but the old source stays byte for byte, with an ERROR and no "asset saved".
TEST_F(AssetEditTest, ATextTheWriterCannotHoldWritesNothing) {
    AssetHandle h = add("cooked/a.kxa", {"one"});
    const std::string old = "version 23\nthe only copy of this text\n";
    { std::ofstream("a.kxt", std::ios::binary) << old; }
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/a.kxa", list_hash, "a.kxt"));
    AssetCatalogBlob* blob = (AssetCatalogBlob*)asset_get_blob(assets.system, h);
    EditorRowsResult r = {};
    // A line break inside the string is what the text writer cannot express.
    r.blob_op = EditorRowBlobOp{EDITOR_BLOB_OP_SET_STRING, &((AssetCatalogEntryBlob*)((u8*)&blob->entries + blob->entries.offset))[0].path,
                                0, -1, "two\nlines", 9};
    LogCapture log;
    // The commit reports no save, yet the rebuilt blob holds the new string; the old file stays
    // unchanged with no temporary sibling, and an ERROR line names the type and the path.
    EXPECT_FALSE(commit(r));
    const AssetCatalogBlob* edited = (const AssetCatalogBlob*)asset_get_blob(assets.system, h);
    u32 n = 0;
    const AssetCatalogEntryBlob* e = BLOB_ARRAY_GET(AssetCatalogEntryBlob, &edited->entries, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(refs_str(blob_string_get(&e[0].path)), "two\nlines");  // the edit itself stands
    EXPECT_EQ(refs_file_text("a.kxt"), old);
    EXPECT_EQ(tmp_siblings("a.kxt"), 0u);
    EXPECT_TRUE(log.has("editor", "editor_asset_write_text: AssetCatalogBlob cannot be written as text; a.kxt not saved"));
    for (u32 i = 0; i < log.count; ++i) EXPECT_NE(std::string(log.messages[i]).rfind("asset saved", 0), 0u) << log.messages[i];
    // Without any earlier file nothing appears either.
    std::filesystem::remove("a.kxt");
    EXPECT_FALSE(editor_asset_write_text(assets.system, h, ed.type, "a.kxt"));
    EXPECT_FALSE(std::filesystem::exists("a.kxt"));
}

// The lines the asset editor logs, word for word.
TEST_F(AssetEditTest, TheLogLines) {
    AssetHandle h = add("cooked/tex/grass.kxa", {"g"});
    const TypeDesc* type = type_table_get_by_hash(list_hash);
    LogCapture log;
    // An unknown type hash fails the open with this exact line.
    EXPECT_FALSE(editor_asset_editor_open(&ed, assets.system, "cooked/tex/grass.kxa", fnv1a32_cstr("NoSuchBlobAsset"), nullptr));
    EXPECT_TRUE(log.has("editor", "editor_asset_editor_open: no reflected type for cooked/tex/grass.kxa"));
    EXPECT_FALSE(editor_asset_save(assets.system, h, type, &assets.temp.a));
    EXPECT_TRUE(log.has("editor", "editor_asset_save: the catalog has no source for cooked/tex/grass.kxa; not saved"));
    asset_catalog_add(assets.system, "cooked/tex/grass.kxa", list_hash, "grass.kxt");
    EXPECT_TRUE(editor_asset_save(assets.system, h, type, &assets.temp.a));
    EXPECT_TRUE(log.has("editor", "asset saved: grass.kxt"));
    // The saved text opens with the blob's version.
    EXPECT_EQ(refs_file_text("grass.kxt").find("version 23"), refs_file_text("grass.kxt").find("version"));
    // Together with the line above: the first occurrence of version in the saved text is the
    // version 23 line.
    EXPECT_NE(refs_file_text("grass.kxt").find("version 23"), std::string::npos);
}

}  // namespace

namespace {

// Whatever the record held, init leaves it as the editor starts: closed, no kept edit, no text,
// every section of the rows at its default.
TEST_F(AssetEditTest, InitLeavesTheEditorClosedWithItsRowsAtTheirDefaults) {
    // Filling every byte with 0xA5 makes each checked field depend on init writing it, not on the
    // fixture's zeroed record.
    memset(&ed, 0xA5, sizeof ed);
    editor_asset_editor_init(&ed);
    EXPECT_FALSE(editor_asset_editor_is_open(&ed));
    EXPECT_EQ(ed.type, nullptr);
    EXPECT_EQ(ed.name_len, 0u);
    EXPECT_EQ(ed.source_len, 0u);
    EXPECT_EQ(ed.undo_seen, 0u);
    EXPECT_EQ(ed.collapsed.count, 0u);
    EXPECT_EQ(ed.pending.text, nullptr);
    EXPECT_EQ(ed.pending_blob, nullptr);
    // An initialised record opens and closes normally.
    add("cooked/materials/a.kxa", {"a"});
    EXPECT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/a.kxa", list_hash, nullptr));
    editor_asset_editor_close(&ed, assets.system);
}

}  // namespace
