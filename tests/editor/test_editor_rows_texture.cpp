// Texture rows over a list made by hand: labels of the current value, the "<none>" thumbnail, a
// pick as one undo step, the selected item changing nothing, and a MaterialTextureRef edit that
// touches only its texture.
#include <gtest/gtest.h>

#include "editor/editor_props_test_support.h"
#include "engine/editor/editor_rows_texture.h"
#include "engine/rendering/materials/renderer_materials.h"

namespace {

const TypeDesc k_ref_type = {"EditorTestTexRef", sizeof(MaterialTextureRef), 8, 0, 1, nullptr, 0, nullptr};

struct TextureRowFixture : PropsFixture {
    MaterialTextureRef ref = {};
    UndoHistory* history = nullptr;
    EditorUndoBinding binding = {};
    EditorTextureItem items[2] = {{(2ull << 32) | 7u, "rock"}, {(1ull << 32) | 3u, "grass"}};
    EditorTextureList list = {2, items};
    const u32 popup = 0x5151u;

    void SetUp() override {
        PropsFixture::SetUp();
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
        binding = EditorUndoBinding{history, 0, nullptr, 0, 0, &ref, sizeof ref, &k_ref_type};
    }
    void TearDown() override {
        undo_destroy(history);
        PropsFixture::TearDown();
    }
    void draw() {
        arena_reset(context.temp[0]);
        frame([&] {
            EditorRowCtx c = ctx();
            c.value = &ref.texture;
            c.undo = &binding;
            c.id_str = lit("albedo");
            GpuTexture* v = (GpuTexture*)c.value;
            u64 bits = (u64)v->gen << 32 | v->idx;
            editor_texture_dropdown(&c, editor_texture_label(&list, bits), popup, v, &list);
        });
    }
    void pick(u32 i) {
        widgets.open_dropdown = popup;
        draw();
        draw();
        Lyt_BoundingBox b = box_of(Lyt__HashString(lit("texopt"), i, popup));
        ASSERT_GT(b.height, 0);
        move(b.x + b.width / 2, b.y + b.height / 2);
        draw();
        press();
        draw();
        release();
        draw();
    }
};

}  // namespace

TEST(EditorTextureRows, LabelsOfTheCurrentValue) {
    EditorTextureItem items[1] = {{(2ull << 32) | 7u, "rock"}};
    EditorTextureList list = {1, items};
    EXPECT_STREQ(editor_texture_label(&list, (2ull << 32) | 7u), "rock");
    EXPECT_STREQ(editor_texture_label(&list, (3ull << 32) | 7u), "(built-in)");  // same index, other generation
    EXPECT_STREQ(editor_texture_label(&list, 7u), "(none)");
    EXPECT_STREQ(editor_texture_label(nullptr, 0), "(none)");
    EXPECT_EQ(editor_texture_list(nullptr, nullptr).count, 0u);
}

TEST_F(TextureRowFixture, NoneShowsItsThumbnailTextAndAPickIsOneUndoStep) {
    memset(&ref.asset, 0xAB, sizeof ref.asset);
    draw();
    draw();
    EXPECT_FALSE(texts("(none)").empty());
    EXPECT_FALSE(texts("<none>").empty());

    result = {};
    pick(1);
    EXPECT_EQ(ref.texture.idx, 3u);
    EXPECT_EQ(ref.texture.gen, 1u);
    EXPECT_EQ(history->count, 1u);
    EXPECT_EQ(result.changed, 1u);
    EXPECT_EQ(result.committed, 1u);
    EXPECT_EQ(widgets.open_dropdown, 0u);
    // Only the texture changed: the asset reference after it keeps its bytes.
    for (u32 i = 0; i < sizeof ref.asset; ++i) ASSERT_EQ(((const u8*)&ref.asset)[i], 0xAB) << i;
    draw();
    EXPECT_FALSE(texts("grass").empty());

    // The selected item changes nothing and closes the list.
    result = {};
    pick(1);
    EXPECT_EQ(history->count, 1u);
    EXPECT_EQ(result.changed, 0u);
    EXPECT_EQ(widgets.open_dropdown, 0u);
    undo_undo(history);
    EXPECT_EQ(ref.texture.gen, 0u);
}
