// Assets edited inline: a posted blob operation rebuilds and replaces the asset as one undo step,
// a committed edit is saved as text, and a reference back to an asset already open shows as a
// plain row.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "editor/editor_props_test_support.h"
#include "engine/assets/asset_system.h"
#include "lib/allocator_tlsf.h"
#include "lib/blob_asset.h"
#include "os/os_thread.h"

namespace {

struct EdEntry {
    StringBlob name;
    u32 value;
    u32 pad;
};
struct EdAsset {
    BlobAssetHeader header;
    BlobArray entries;
    BlobAssetRef other;
};
const FieldDesc k_entry_fields[] = {REFLECT_BLOB_STRING(EdEntry, name), REFLECT_FIELD(EdEntry, value, FIELD_KIND_U32),
                                    reflect_no_save(REFLECT_FIELD(EdEntry, pad, FIELD_KIND_U32))};
REFLECT_TYPE(EdEntry, k_entry_fields);
extern const TypeDesc EdAsset_type;
const FieldDesc k_asset_fields[] = {REFLECT_BLOB_HEADER(EdAsset, header),
                                    REFLECT_BLOB_ARRAY(EdAsset, entries, EdEntry, FIELD_KIND_STRUCT),
                                    reflect_with_type(REFLECT_FIELD(EdAsset, other, FIELD_KIND_ASSET_REF), &EdAsset_type)};
REFLECT_TYPE(EdAsset, k_asset_fields);

struct AssetFixture : PropsFixture {
    AssetSystem* system = nullptr;
    UndoHistory* history = nullptr;

    void SetUp() override {
        PropsFixture::SetUp();
        AssetSystemInitDesc d = {};
        d.heap_reserve = KX_MB(16);
        d.lane_heap_reserve = KX_MB(4);
        d.heap_commit = KX_MB(1);
        d.skip_builtin = 1;
        d.skip_path_hooks = 1;
        system = asset_system_create(&d);
        ASSERT_NE(system, nullptr);
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
    }
    void TearDown() override {
        undo_destroy(history);
        for (u32 l = 0; l < system->lane_count; ++l) {
            mutex_destroy(system->lanes[l].heap_state.lock);
            tlsf_destroy(system->lanes[l].heap_state.tlsf);
        }
        OsMutex* lock = system->lock;
        tlsf_destroy(system->heap_state.tlsf);
        mutex_destroy(lock);
        PropsFixture::TearDown();
    }
    // An empty asset straight into the system.
    AssetHandle add(const char* path) {
        EdAsset* a = (EdAsset*)allocator_alloc(&system->heap, sizeof(EdAsset), 16, 1);
        a->header.magic = BLOB_ASSET_MAGIC;
        a->header.asset_size = sizeof(EdAsset);
        a->header.asset_type_hash = fnv1a32_cstr("EdAsset");
        a->header.version = BLOB_ASSET_VERSION;
        a->header.dependencies.type_size = sizeof(StringBlob);
        a->header.dependencies.typehash = fnv1a32_cstr("StringBlob");
        a->entries.type_size = sizeof(EdEntry);
        a->entries.typehash = fnv1a32_cstr("EdEntry");
        a->other.type_size = sizeof(EdAsset);
        a->other.typehash = fnv1a32_cstr("EdAsset");
        return asset_add_memory(system, path, a, sizeof(EdAsset), "EdAsset");
    }
    EdAsset* blob(AssetHandle h) { return (EdAsset*)asset_get_blob(system, h); }
    // The rows of asset h's reference field f, with the fixture's theme, fold set and widgets.
    EditorRowsDesc reference_rows(const FieldDesc* f, AssetHandle h) {
        EditorRowsDesc d = {};
        d.theme = &theme;
        d.field = f;
        d.value = blob(h);
        d.owner_type = &EdAsset_type;
        d.assets = system;
        d.collapsed = &collapsed;
        d.widgets = &widgets;
        return d;
    }
    u32 count(AssetHandle h) { return blob(h)->entries.size / (u32)sizeof(EdEntry); }
};

}  // namespace

TEST_F(AssetFixture, APostedOperationIsRebuiltReplacedUndoneAndRedone) {
    AssetHandle h = add("test/ed.kxa");
    ASSERT_NE(h, 0u);
    EditorRowEditTarget t = {};
    ASSERT_TRUE(editor_asset_value_source(&t, system, history, h, &EdAsset_type));
    EXPECT_EQ(t.binding.base, (void*)blob(h));
    EXPECT_EQ(t.binding.size, (u32)sizeof(EdAsset));

    EditorRowBlobOp op = {EDITOR_BLOB_OP_INSERT, &blob(h)->entries, 0, -1, "new entry", 9};
    ASSERT_EQ(editor_asset_apply_edit(system, &t, &op), 1u);
    ASSERT_EQ(count(h), 1u);
    String name = blob_string_get(&((EdEntry*)((u8*)&blob(h)->entries + blob(h)->entries.offset))->name);
    EXPECT_EQ(std::string(name.value, name.len), "new entry");
    EXPECT_EQ(history->count, 1u);

    op = {EDITOR_BLOB_OP_DUPLICATE, &blob(h)->entries, 0, -1, nullptr, 0};
    ASSERT_EQ(editor_asset_apply_edit(system, &t, &op), 1u);
    EXPECT_EQ(count(h), 2u);
    undo_undo(history);
    EXPECT_EQ(count(h), 1u);
    undo_undo(history);
    EXPECT_EQ(count(h), 0u);
    undo_redo(history);
    undo_redo(history);
    EXPECT_EQ(count(h), 2u);

    // An operation whose target lies outside this asset's blob is not applied.
    BlobArray elsewhere = {};
    op = {EDITOR_BLOB_OP_INSERT, &elsewhere, 0, -1, nullptr, 0};
    EXPECT_EQ(editor_asset_apply_edit(system, &t, &op), 0u);
    EXPECT_EQ(count(h), 2u);
}

TEST_F(AssetFixture, ACommittedEditIsSavedAsText) {
    AssetHandle h = add("test/saved.kxa");
    std::string dir = std::filesystem::temp_directory_path().string() + "/kx_editor_props_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    // Sources are written below the working folder: the catalog's path is relative.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    std::string source = "saved.kxt";
    asset_catalog_add(system, asset_get_path(system, h), 0, source.c_str());
    EditorRowEditTarget t = {};
    ASSERT_TRUE(editor_asset_value_source(&t, system, history, h, &EdAsset_type));
    EditorRowBlobOp op = {EDITOR_BLOB_OP_INSERT, &blob(h)->entries, 0, -1, "new entry", 9};
    ASSERT_EQ(editor_asset_apply_edit(system, &t, &op), 1u);
    ASSERT_TRUE(editor_asset_save(system, h, &EdAsset_type, &allocator)) << asset_get_path(system, h);
    std::ifstream in(source);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("new entry"), std::string::npos) << text.str();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

TEST_F(AssetFixture, AReferenceBackToAnOpenAssetIsAPlainRow) {
    AssetHandle a = add("test/a.kxa");
    AssetHandle b = add("test/b.kxa");
    blob(a)->other.handle = b;
    blob(b)->other.handle = a;  // a cycle
    FieldDesc f = k_asset_fields[2];
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = blob(a);
    d.owner_type = &EdAsset_type;
    d.assets = system;
    EditorRowList* l = build(d);
    ASSERT_NE(l, nullptr);
    // The reference row, then a closed asset header.
    ASSERT_EQ(l->count, 2u);
    EXPECT_EQ(l->rows[1].kind, (u32)EDITOR_ROW_ASSET_HEADER);
    EXPECT_EQ(l->rows[1].expanded, 0u);
    editor_collapse_toggle(&collapsed, editor_rows_header_id(l->rows[1].key));
    l = build(d);
    // b opened: its array and its reference back to a, whose header (not on the stack) is closed.
    u32 headers = 0, refs = 0;
    for (u32 i = 0; i < l->count; ++i) {
        headers += l->rows[i].kind == EDITOR_ROW_ASSET_HEADER;
        refs += l->rows[i].kind == EDITOR_ROW_FIELD && l->rows[i].field && l->rows[i].field->kind == FIELD_KIND_ASSET_REF;
    }
    EXPECT_EQ(headers, 2u);  // b open, and a under it closed
    EXPECT_GE(refs, 2u);
    EXPECT_EQ(l->rows[2].edit_target != nullptr, true);
    // Without an asset system nothing expands.
    d.assets = nullptr;
    EXPECT_EQ(build(d)->count, 1u);
    // A self reference opened: the row inside does not expand again.
    blob(b)->other.handle = b;
    d.assets = system;
    d.value = blob(b);
    collapsed = {};
    l = build(d);
    editor_collapse_toggle(&collapsed, editor_rows_header_id(l->rows[1].key));
    l = build(d);
    u32 n = 0;
    for (u32 i = 0; i < l->count; ++i) n += l->rows[i].kind == EDITOR_ROW_ASSET_HEADER;
    EXPECT_EQ(n, 1u);
}

TEST_F(AssetFixture, AnAddClickInAReferencedAssetRebuildsThatAsset) {
    AssetHandle a = add("test/top.kxa");
    AssetHandle b = add("test/inner.kxa");
    blob(a)->other.handle = b;
    FieldDesc f = k_asset_fields[2];
    EditorUndoBinding undo = {history, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0};
    auto draw = [&] {
        frame([&] {
            EditorRowsDesc d = reference_rows(&f, a);
            d.input = &in;
            d.anim = &anim;
            d.undo = &undo;
            EditorRowsResult r = editor_rows_draw(&d);
            EXPECT_EQ(r.blob_op.kind, 0u);  // applied here, so not handed on
        });
    };
    EditorRowsDesc d0 = {};
    d0.field = &f;
    d0.value = blob(a);
    d0.owner_type = &EdAsset_type;
    d0.assets = system;
    EditorRowList* l = build(d0);
    ASSERT_EQ(l->count, 2u);
    editor_collapse_toggle(&collapsed, editor_rows_header_id(l->rows[1].key));
    draw();
    ASSERT_FALSE(texts("+ entries").empty());
    Lyt_BoundingBox box = texts("+ entries")[0]->boundingBox;
    move(box.x + 2, box.y + 2);
    draw();
    press();
    draw();
    EXPECT_EQ(count(b), 1u);
    EXPECT_EQ(count(a), 0u);
    EXPECT_EQ(history->count, 1u);
    undo_undo(history);
    EXPECT_EQ(count(b), 0u);
}

// Called on its own for a reference row: a ready asset adds its header at the row's depth, labelled
// with the asset type, closed until toggled, and when open the asset's fields one deeper, edited
// as that asset; a handle already on the asset stack (a cycle) or not yet valid adds nothing.
TEST_F(AssetFixture, ExpandingAReferenceAddsTheAssetsHeaderAndItsFieldsOneDeeper) {
    AssetHandle a = add("test/outer.kxa");
    AssetHandle b = add("test/inner.kxa");
    blob(a)->other.handle = b;
    FieldDesc f = k_asset_fields[2];
    const EditorRowsDesc d = reference_rows(&f, a);
    arena_reset(context.temp[0]);
    EditorRowsDraw draw;
    EditorRowList* l = editor_rows_build(&draw, &d);
    ASSERT_NE(l, nullptr);
    const u32 before = l->count;
    editor_rows_expand_asset(&draw, &f, &blob(a)->other, 7, 2);
    ASSERT_EQ(l->count, before + 1);
    const EditorRow* h = &l->rows[before];
    EXPECT_EQ(h->kind, (u32)EDITOR_ROW_ASSET_HEADER);
    EXPECT_EQ(h->depth, 2u);
    EXPECT_STREQ(h->label, "EdAsset");
    EXPECT_EQ(h->expanded, 0u);
    EXPECT_EQ(l->asset_depth, 0u);

    editor_collapse_toggle(&collapsed, editor_rows_header_id(h->key));
    arena_reset(context.temp[0]);
    l = editor_rows_build(&draw, &d);
    const u32 open_at = l->count;
    editor_rows_expand_asset(&draw, &f, &blob(a)->other, 7, 2);
    ASSERT_GT(l->count, open_at + 1);
    EXPECT_EQ(l->rows[open_at].expanded, 1u);
    EXPECT_EQ(l->rows[open_at + 1].depth, 3u);
    for (u32 i = open_at + 1; i < l->count; ++i) {
        EXPECT_GE(l->rows[i].depth, 3u) << i;
        EXPECT_NE(l->rows[i].edit_target, nullptr) << i;
    }
    EXPECT_EQ(l->asset_depth, 0u) << "the handle is popped again";

    // b on the stack already: nothing.
    l->asset_stack[l->asset_depth++] = b;
    const u32 n = l->count;
    editor_rows_expand_asset(&draw, &f, &blob(a)->other, 7, 2);
    EXPECT_EQ(l->count, n);
    l->asset_depth = 0;
    BlobAssetRef stale = blob(a)->other;
    stale.handle = 5;  // no generation: not a valid handle
    editor_rows_expand_asset(&draw, &f, &stale, 7, 2);
    EXPECT_EQ(l->count, n);
}
