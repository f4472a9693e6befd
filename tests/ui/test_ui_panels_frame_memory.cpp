// Content functions leave texts in the thread's temporary memory for the frame's layout (as the
// editor's widgets do): the panel table's draw must not rewind that memory before the layout.
#include <string.h>

#include <string>

#include "engine/ui/ui_panels.h"
#include "lib/thread_context.h"
#include "ui_test_support.h"

namespace {

void temp_text_content(void*, void* user) {
    const char* words = (const char*)user;
    u32 n = (u32)strlen(words);
    ThreadContext* t = tctx_get();
    Arena* temp = t ? t->temp[0] : tctx_fallback_arena();
    char* text = (char*)arena_alloc(temp, n + 1, 1, 0);
    memcpy(text, words, n + 1);
    Lyt__OpenElement();
    Lyt_ElementDeclaration d = {};
    d.id = ui_id("TempTextPanel");
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    Lyt__ConfigureOpenElement(d);
    Lyt_TextElementConfig c = {};
    c.fontSize = 12;
    c.wrapMode = LYT_TEXT_WRAP_NONE;
    Lyt__OpenTextElement(Lyt_String{0, (i32)n, text}, Lyt__StoreTextElementConfig(&c));
    Lyt__CloseElement();
    // Whatever the draw allocates next from the same memory must not land on the text.
    memset(arena_alloc(temp, 64, 1, 0), 'x', 64);
}

struct PanelsFrameMemory : UIFixture {};

TEST_F(PanelsFrameMemory, TextsLeftInTemporaryMemoryReachTheLayout) {
    ASSERT_NE(make(), nullptr);
    UIPanels* p = ui_panels_create(nullptr);
    ASSERT_NE(p, nullptr);
    static const char k_words[] = "kept until the layout";
    UIPanelDesc d = {};
    d.content_fn = temp_text_content;
    d.user = (void*)k_words;
    ui_panels_add(p, &d);
    begin();
    ui_panels_draw(p, nullptr);
    // A later panel or widget of the frame takes temporary memory too.
    ThreadContext* t = tctx_get();
    Arena* temp = t ? t->temp[0] : tctx_fallback_arena();
    memset(arena_alloc(temp, 256, 1, 0), 'y', 256);
    ui_end_frame(ui);
    bool found = false;
    for (i32 i = 0; i < ui->commands.length; ++i) {
        const Lyt_RenderCommand& c = ui->commands.internalArray[i];
        if (c.commandType != LYT_RENDER_COMMAND_TYPE_TEXT) continue;
        found = found || std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length) == k_words;
    }
    EXPECT_TRUE(found);
    arena_destroy(p->arena);
}

}  // namespace
