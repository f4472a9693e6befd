// libFuzzer target of the text field's outside inputs: clipboard text pasted with Ctrl+V, typed
// characters, and the edits and selections a platform text-input service sends in UTF-16 with any
// indices, mixed with editing keys, pointer gestures, line layout and password masking, on a field
// whose buffer has a maximum. After every step the text is valid UTF-8 within the maximum, the
// caret and anchor lie on code point boundaries inside it, and the lines cover it in order. (A
// marked range is the service's: key edits may leave it stale, and every edit clamps it.)
#include <string.h>

#include "engine/input_state.h"
#include "engine/ui/ui_text_field.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/unicode.h"
#include "os/os_desktop.h"

static f32 fz_measure(UISystem*, UIFontHandle, const char*, u32 length, f32, f32 spacing) { return (7.0f + spacing) * (f32)length; }

static b32 fz_on_boundary(const UITextField* f, i32 pos) {
    return pos >= 0 && pos <= f->length && (i32)utf8_snap_boundary(f->data, (u32)f->length, (u32)pos) == pos;
}

static void fz_check(UITextField* f) {
    FUZZ_CHECK(f->length >= 0 && (u32)f->length <= f->capacity && f->capacity <= f->max_capacity, "text within its buffer");
    for (u32 p = 0; p < (u32)f->length;) {
        u32 cp;
        u32 n = utf8_decode_at(f->data, (u32)f->length, p, &cp);
        FUZZ_CHECK(cp != UTF8_INVALID, "the text stays valid UTF-8");
        p += n;
    }
    FUZZ_CHECK(fz_on_boundary(f, f->caret), "caret on a boundary inside the text");
    FUZZ_CHECK(f->anchor == -1 || fz_on_boundary(f, f->anchor), "anchor on a boundary inside the text");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 8192) return 0;
    static Arena* arena = arena_create(KX_MB(64), 0);
    arena_reset(arena);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    ui_text_field_set_measure(fz_measure);
    UITextField f;
    ui_text_field_init(&f, &alloc, 0);
    f.max_capacity = 256;
    u64 ui_storage = 0;
    UISystem* ui = (UISystem*)&ui_storage;  // geometry only reads it through the measure
    static InputSystem in;
    memset(&in, 0, sizeof in);

    FuzzReader r = {data, size, 0};
    for (int step = 0; step < 64 && r.at < size; ++step) {
        const u8 op = fuzz_u8(&r) % 9;
        for (InputButton& k : in.keys) k.pressed = k.released = 0;
        in.char_count = 0;
        switch (op) {
        case 0: {  // clipboard text pasted with Ctrl+V
            u32 n = fuzz_u8(&r);
            char bytes[256];
            for (u32 i = 0; i < n; ++i) bytes[i] = (char)fuzz_u8(&r);
            os_clipboard_set_text(bytes, n);
            in.keys[UI_KEY_LCTRL].down = 1;
            in.keys[UI_KEY_V] = InputButton{1, 1, 0};
            ui_text_field_keys(&f, nullptr, &in, nullptr, fuzz_u8(&r), 1.0f / 60.0f);
            in.keys[UI_KEY_LCTRL].down = 0;
            in.keys[UI_KEY_V] = InputButton{};
            break;
        }
        case 1:
        case 2: {  // a text-input edit or composition in UTF-16
            u32 a = fuzz_u8(&r), b = fuzz_u8(&r), n = fuzz_u8(&r) % 32;
            u16 units[32];
            for (u32 i = 0; i < n; ++i) units[i] = (u16)(fuzz_u8(&r) | (fuzz_u8(&r) << 8));
            if (op == 1)
                ui_text_field_input_insert(&f, a, b, units, n);
            else
                ui_text_field_input_set_marked(&f, units, n, a % (n + 2), b % (n + 2));
            break;
        }
        case 3: {  // selection and queries from the service
            u32 a = fuzz_u8(&r), b = fuzz_u8(&r);
            ui_text_field_input_set_selected(&f, a, b);
            u16 out[64];
            ui_text_field_input_text(&f, b, a, out, 64);
            UITextInputRect rects[4];
            ui_text_field_input_rects(&f, a, b, rects, 4);
            ui_text_field_input_index_at(&f, (f32)fuzz_u8(&r), (f32)fuzz_u8(&r));
            break;
        }
        case 4: {  // an editing key with modifiers, possibly held over frames
            static const u32 keys[] = {UI_KEY_BACKSPACE, UI_KEY_DELETE, UI_KEY_LEFT, UI_KEY_RIGHT, UI_KEY_HOME,
                                       UI_KEY_END,       UI_KEY_A,      UI_KEY_X,    UI_KEY_C};
            u8 k = fuzz_u8(&r), mods = fuzz_u8(&r);
            in.keys[UI_KEY_LCTRL].down = mods & 1;
            in.keys[UI_KEY_LSHIFT].down = (mods >> 1) & 1;
            in.keys[UI_KEY_LALT].down = (mods >> 2) & 1;
            in.keys[keys[k % 9]] = InputButton{1, (u32)((mods >> 3) & 1), 0};
            ui_text_field_keys(&f, nullptr, &in, nullptr, 0, (f32)(mods >> 4) / 16.0f);
            in.keys[keys[k % 9]] = InputButton{};
            break;
        }
        case 5: {  // typed characters
            u32 n = fuzz_u8(&r) % INPUT_MAX_CHARS;
            for (u32 i = 0; i < n; ++i) in.chars[i] = fuzz_u32(&r) % 0x110100u;
            in.char_count = n;
            ui_text_field_keys(&f, nullptr, &in, nullptr, fuzz_u8(&r), 0.0f);
            break;
        }
        case 6: {  // a pointer gesture step
            UITextFieldPointer p = {};
            u8 kind = fuzz_u8(&r);
            p.x = (f32)(i8)fuzz_u8(&r) * 4.0f;
            p.y = (f32)(i8)fuzz_u8(&r);
            p.view_w = 300.0f;
            p.view_h = 60.0f;
            p.touch = kind & 1;
            p.shift = (kind >> 1) & 1;
            p.pressed = (kind >> 2) & 1;
            p.down = (kind >> 3) & 1;
            p.released = (kind >> 4) & 1;
            p.dt = (f32)(kind >> 5) * 0.1f;
            ui_text_field_pointer(&f, ui, 0, 17.0f, 20.0f, kind & 1, &p);
            break;
        }
        case 7: {  // line layout at any width
            f32 wrap = (f32)fuzz_u8(&r);
            b32 nl = wrap > 128.0f;
            UITextFieldMeasureCtx ctx = {&f, ui, 0, 17.0f};
            ui_text_break_lines(f.data, (u32)f.length, wrap, nl, ui_text_field_measure_cb, &ctx, &f);
            u32 at = 0;
            for (u32 i = 0; i < f.line_count; ++i) {
                FUZZ_CHECK(f.lines[i].start >= at && f.lines[i].start <= f.lines[i].end && f.lines[i].end <= (u32)f.length,
                           "lines cover the text in order");
                at = f.lines[i].end;
            }
            break;
        }
        default:
            f.password = !f.password;
            break;
        }
        fz_check(&f);
    }
    ui_text_field_set_measure(nullptr);
    return 0;
}
