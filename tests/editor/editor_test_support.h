// A layout context per test with the editor's theme, an animation table, an input record the test
// fills, a measure stub (10 per byte wide, 20 high, for the layout and the text fields alike) and a
// bare UI system for the text fields' key handling. frame() runs one layout like the UI system
// does (pointer state from the input, scroll containers, layout, commands), ticks the table and
// then clears the input's per-frame flags.
#pragma once
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/editor/editor.h"
#include "engine/input_state.h"
#include "engine/ui/ui_system.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "ui/lyt_test_support.h"

inline f32 editor_test_measure(UISystem*, UIFontHandle, const char*, u32 length, f32, f32) { return 10.0f * (f32)length; }

struct EditorFixture : LytFixture {
    EditorTheme theme = {};
    InputSystem in = {};
    UISystem ui = {};
    Arena* arena = nullptr;
    Allocator allocator = {};
    UIAnimTable anim = {};
    EditorWidgetState widgets = {};
    EditorRowsResult result = {};
    std::vector<Lyt_RenderCommand> cmds;
    f32 dt = 1.0f / 60.0f;
    // Widget extension records go to the thread's scratch arena (no UI system is current); each
    // frame gives back the last frame's.
    TempScope scratch = {};
    bool scratch_open = false;

    void SetUp() override {
        editor_theme_default(&theme, nullptr);
        make(2048, 4096, 1280, 720);
        ui.width = 1280;
        ui.height = 720;
        arena = arena_create(KX_MB(4), 0);
        allocator_from_arena(&allocator, arena);
        ui_anim_table_init(&anim, &allocator, 1024);
        ui_text_field_init(&widgets.text, &allocator, 256);
        widgets.allocator = allocator;
        ui_text_field_set_measure(editor_test_measure);
    }
    void TearDown() override {
        ui_text_field_set_measure(nullptr);
        if (scratch_open) temp_end(&scratch);
        LytFixture::TearDown();
        arena_destroy(arena);
    }

    EditorRowCtx ctx() {
        EditorRowCtx c = {};
        c.theme = &theme;
        c.input = &in;
        c.widgets = &widgets;
        c.dt = dt;
        c.anim = &anim;
        c.ui = &ui;
        c.result = &result;
        return c;
    }

    // One frame; the body declares inside a fixed 400 x 300 window at the layout's top left.
    void frame(const std::function<void()>& body) {
        if (scratch_open) temp_end(&scratch);
        temp_begin(&scratch, tctx_fallback_arena());
        scratch_open = true;
        Lyt_SetPointerState(Lyt_Vector2{in.mouse_x, in.mouse_y}, (u8)(in.keys[KX_KEY_MOUSE_LEFT].down ? 1 : 0));
        Lyt_UpdateScrollContainers(0, Lyt_Vector2{0, 0}, dt);
        Lyt_BeginLayout();
        Lyt__OpenElement();
        Lyt_ElementDeclaration d = box(400, 300);
        d.id = ui_id("TestWindow");
        d.layoutDirection = LYT_TOP_TO_BOTTOM;
        Lyt__ConfigureOpenElement(d);
        body();
        Lyt__CloseElement();
        cmds = commands(Lyt_EndLayout());
        ui_anim_table_tick(&anim);
        for (InputButton& k : in.keys) {
            if (k.released) k.down = 0;
            k.pressed = k.released = 0;
        }
        in.mouse_dx = in.mouse_dy = 0;
        in.char_count = 0;
    }

    void move(f32 x, f32 y) {
        in.mouse_dx = x - in.mouse_x;
        in.mouse_dy = y - in.mouse_y;
        in.mouse_x = x;
        in.mouse_y = y;
    }
    void press(u32 key = KX_KEY_MOUSE_LEFT) { in.keys[key] = InputButton{1, 1, 0}; }
    void release(u32 key = KX_KEY_MOUSE_LEFT) { in.keys[key] = InputButton{1, 0, 1}; }
    void tap(u32 key) { in.keys[key] = InputButton{1, 1, 0}; }

    const Lyt_RenderCommand* find(u32 id, i32 type = LYT_RENDER_COMMAND_TYPE_RECTANGLE) const {
        for (const Lyt_RenderCommand& c : cmds)
            if (c.id == id && c.commandType == type) return &c;
        return nullptr;
    }
    std::vector<const Lyt_RenderCommand*> texts(const std::string& s) const {
        std::vector<const Lyt_RenderCommand*> out;
        for (const Lyt_RenderCommand& c : cmds)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT &&
                s == std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length))
                out.push_back(&c);
        return out;
    }
    static Lyt_BoundingBox box_of(Lyt_ElementId id) { return Lyt_GetElementData(id).boundingBox; }
    static Lyt_ElementId local(const char* name, u32 seed) { return Lyt__HashString(lit(name), 0, seed); }
};

inline Lyt_String editor_test_str(const std::string& s) { return Lyt_String{0, (i32)s.size(), s.c_str()}; }
