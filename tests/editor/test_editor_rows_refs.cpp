// The asset reference drawer through the drop-down: "(unset)", a pick as one undo step of handle,
// type hash and type size, picking the same asset, only the field's type listed, and the virtual
// list over 1000 matches.
#include <gtest/gtest.h>

#include "editor/editor_props_test_support.h"
#include "editor/editor_refs_test_support.h"
#include "lib/reflect.h"

namespace {

// A texture type led by a blob asset header. A pick writes its size as type_size.
struct EdTex {
    BlobAssetHeader header;
    u32 width;
};
// Catalogue entries must carry the type name "EdRefTex" to be listed for this field.
const TypeDesc k_tex_type = {"EdRefTex", sizeof(EdTex), alignof(EdTex), 0, 1, nullptr, 0, nullptr};
struct Holder {
    BlobAssetRef ref;
};
const TypeDesc k_holder_type = {"EdRefHolder", sizeof(Holder), alignof(Holder), 0, 1, nullptr, 0, nullptr};

struct RefRowFixture : PropsFixture, RefsAssets {
    Holder holder = {};
    FieldDesc field = {};
    UndoHistory* history = nullptr;
    EditorUndoBinding binding = {};
    u32 popup = 0;
    EditorDropdownList shown = {};

    void SetUp() override {
        PropsFixture::SetUp();
        open();
        // An asset reference field of the tex type. The drawer lists only assets of the field's
        // type.
        field = reflect_field("tex", FIELD_KIND_ASSET_REF, 0, sizeof(BlobAssetRef));
        field.type = &k_tex_type;
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
        // The binding covers the whole holder, so writing handle, type hash and size in one pick
        // makes one undo step.
        binding = EditorUndoBinding{history, 0, nullptr, 0, 0, &holder, sizeof holder, &k_holder_type, 0};
        widgets.picker_search = {};
        // A fresh 64-capacity search field for the picker in each test.
        ui_text_field_init(&widgets.picker_search, &allocator, 64);
    }
    void TearDown() override {
        undo_destroy(history);
        close();
        PropsFixture::TearDown();
    }
    void draw() {
        arena_reset(context.temp[0]);
        frame([&] {
            EditorRowCtx c = ctx();
            c.field = &field;
            c.value = &holder.ref;
            c.id_str = lit("texref");
            c.id_seed = 5;
            c.undo = &binding;
            // drawer_user carries the asset system pointer by value. When that pointer is null the
            // pill does not open its list.
            memcpy(c.drawer_user, &system, sizeof system);
            // Computed from the same context the drawer gets, so it equals the drop-down's id, and
            // open_list can open the list by setting open_dropdown.
            popup = editor_rows_sub_id(&c, "assetref");
            editor_rows_asset_ref(&c);
        });
    }
    void open_list() {
        draw();
        widgets.open_dropdown = popup;
        draw();
        draw();
    }
    // Each row is keyed by its asset path: "dd_row" hashed with the path's 32-bit FNV-1a hash, top
    // bit cleared, as offset and the popup id as seed.
    Lyt_ElementId row_id(const char* path) { return Lyt__HashString(lit("dd_row"), fnv1a32_cstr(path) & 0x7FFFFFFF, popup); }
    // Counts text commands that start with "tex_", the names in the thousand-entry test, so the
    // count is the number of rows declared.
    u32 rows_declared() const {
        u32 n = 0;
        for (const Lyt_RenderCommand& c : cmds)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT && c.renderData.text.stringContents.length > 0 &&
                strncmp(c.renderData.text.stringContents.chars, "tex_", 4) == 0)
                ++n;
        return n;
    }
    void click(Lyt_ElementId id) {
        Lyt_BoundingBox b = box_of(id);
        ASSERT_GT(b.height, 0) << "row not laid out";
        move(b.x + b.width / 2, b.y + b.height / 2);
        draw();
        press();
        draw();
        release();
        draw();
    }
};

}  // namespace

TEST_F(RefRowFixture, PickingWritesHandleTypeAndSizeAsOneUndoStep) {
    install_catalog({{"cooked/textures/rock.kxa", "EdRefTex"},
                     {"cooked/models/rock_model.kxa", "EdRefModel"},
                     {"cooked/textures/grass.kxa", "EdRefTex"}});
    draw();
    draw();
    EXPECT_FALSE(texts("(unset)").empty());
    open_list();
    ASSERT_EQ(widgets.open_dropdown, popup);
    // Only the field's type, by file name, in catalogue order.
    EXPECT_FALSE(texts("rock").empty());
    EXPECT_FALSE(texts("grass").empty());
    EXPECT_TRUE(texts("rock_model").empty());
    const Lyt_RenderCommand* rock = texts("rock")[0];
    const Lyt_RenderCommand* grass = texts("grass")[0];
    EXPECT_LT(rock->boundingBox.y, grass->boundingBox.y);

    // Zeroing the path length lets the test below show that a pick writes handle and type but
    // leaves the path alone.
    holder.ref.path.len = 0;
    result = {};
    click(row_id("cooked/textures/rock.kxa"));
    EXPECT_NE(holder.ref.handle, 0u);
    // The type hash is the FNV-1a hash of the type name, and the size is the field type's size.
    EXPECT_EQ(holder.ref.typehash, fnv1a32_cstr("EdRefTex"));
    EXPECT_EQ(holder.ref.type_size, (u32)sizeof(EdTex));
    EXPECT_EQ(holder.ref.path.len, 0u);  // the stored path is left alone
    EXPECT_EQ(history->count, 1u);
    EXPECT_EQ(result.changed, 1u);
    EXPECT_EQ(result.committed, 1u);
    // A pick closes the list.
    EXPECT_EQ(widgets.open_dropdown, 0u);
    draw();
    EXPECT_FALSE(texts("rock").empty());  // the pill names the picked asset

    // Picking it again changes nothing and closes the list.
    u64 handle = holder.ref.handle;
    open_list();
    result = {};
    click(row_id("cooked/textures/rock.kxa"));
    // The same asset again: no write, no new undo entry, no changed flag, but the list still
    // closes.
    EXPECT_EQ(holder.ref.handle, handle);
    EXPECT_EQ(history->count, 1u);
    EXPECT_EQ(result.changed, 0u);
    EXPECT_EQ(widgets.open_dropdown, 0u);

    undo_undo(history);
    // The single undo entry goes back to the empty reference.
    EXPECT_EQ(holder.ref.handle, 0u);
}

TEST_F(RefRowFixture, AThousandMatchesDeclareOnlyTheRowsNearTheView) {
    std::vector<std::string> paths;
    std::vector<Entry> entries;
    for (int i = 0; i < 1000; ++i) paths.push_back("cooked/t/tex_" + std::to_string(i) + ".kxa");
    for (const std::string& p : paths) entries.push_back({p.c_str(), "EdRefTex"});
    install_catalog(entries);
    open_list();
    ASSERT_EQ(widgets.open_dropdown, popup);
    // The list is at most 200 high: 200 / 22 + 10 = 19 rows, the rest one spacer below.
    u32 declared = rows_declared();
    // The lower bound catches a list that declares almost no rows.
    EXPECT_GE(declared, 10u);
    EXPECT_LE(declared, 19u);
    EXPECT_FALSE(texts("tex_0").empty());
    // The last entry lies far below the view, so it is not declared.
    EXPECT_TRUE(texts("tex_999").empty());
}

TEST_F(RefRowFixture, WithoutAnAssetSystemThePillIsReadOnly) {
    AssetSystem* keep = system;
    // The system is taken away for these draws and restored straight after, so TearDown still
    // closes the real one.
    system = nullptr;
    draw();
    widgets.open_dropdown = popup;
    draw();
    system = keep;
    EXPECT_FALSE(texts("(unset)").empty());
    // Even with the list forced open, no asset name appears.
    EXPECT_TRUE(texts("rock").empty());
}
