// The prompt and command tests' rig: the prefab rig (a scene with named entities, the editor and
// its undo history) with helpers that run commands by name or line, with or without a target
// list, type into the prompt through the InputSystem, press keys and press on the previous
// layout's boxes, and read the last frame's texts.
#pragma once
#include <string>
#include <vector>

#include "ecs_editor_prefab_rig.h"
#include "editor_test_keys.h"
#include "engine/ecs/ecs_editor/ecs_editor_bar.h"
#include "engine/ecs/ecs_editor/ecs_editor_commands.h"
#include "engine/ecs/ecs_editor/ecs_editor_prompt.h"
#include "engine/kx_command_registry.h"
#include "engine/ui/lyt.h"

struct PromptRigTest : PrefabRigTest {
    EditorPromptState* prompt() { return &rig.editor->prompt; }

    KxCommandResult run(const char* name, const char* args = "", const std::vector<EcsEntity>* targets = nullptr) {
        EditorCommandTargets list = {};
        if (targets) list = EditorCommandTargets{targets->data(), (u32)targets->size()};
        KxCommandRequest r = {};
        r.name = name;
        r.args = args;
        r.data = targets ? &list : nullptr;
        KxCommandResult out;
        kx_command_execute(&out, &r);
        return out;
    }
    KxCommandResult line(const char* text, const std::vector<EcsEntity>* targets = nullptr) {
        EditorCommandTargets list = {};
        if (targets) list = EditorCommandTargets{targets->data(), (u32)targets->size()};
        KxCommandResult out;
        kx_command_execute_line(&out, text, targets ? &list : nullptr);
        return out;
    }
    static std::string message(const KxCommandResult& r) { return std::string(r.message, r.message_len); }

    void frame() { rig.frame(); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) rig.frame();
    }
    // One frame with the key going down (with modifiers held through the frame).
    void key(u32 k, std::initializer_list<u32> held = {}) {
        for (u32 h : held) rig.hold(h);
        rig.tap(k);
        rig.frame();
        rig.input.keys[k] = InputButton{};  // up again: a held key would repeat
        for (u32 h : held) rig.input.keys[h] = InputButton{};
    }
    // Types ASCII text, up to 16 characters a frame.
    void type(const std::string& text) {
        for (size_t at = 0; at < text.size();) {
            rig.input.char_count = 0;
            for (; at < text.size() && rig.input.char_count < INPUT_MAX_CHARS; ++at)
                rig.input.chars[rig.input.char_count++] = (u8)text[at];
            rig.frame();
        }
    }
    // Opens the prompt with Space and lets the field take focus.
    void open_prompt() {
        key(KEY_SPACE);
        frame();
    }
    std::string text() {
        Lyt_String s = ui_text_field_text(&prompt()->text_field);
        return std::string(s.chars, (size_t)s.length);
    }

    // The box of an element in the last layout.
    Lyt_BoundingBox box(Lyt_ElementId id) {
        Lyt_ElementData d = Lyt_GetElementData(id);
        EXPECT_TRUE(d.found) << "element " << id.id << " not laid out";
        return d.boundingBox;
    }
    // Whether the last frame drew the element (its background, border or a child of its own id).
    bool laid_out(Lyt_ElementId id) {
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.id == id.id) return true;
        return false;
    }
    // Moves the pointer onto the element (a frame to see the hover), then presses there.
    void press(Lyt_ElementId id) {
        Lyt_BoundingBox b = box(id);
        rig.move(b.x + b.width / 2, b.y + b.height / 2);
        rig.frame();
        rig.input.mouse_dx = rig.input.mouse_dy = 0;
        rig.tap(KEY_MOUSE_LEFT);
        rig.frame();
        rig.release(KEY_MOUSE_LEFT);
        rig.frame();
    }
    // Texts of the last frame inside the element's box.
    std::vector<std::string> texts_in(Lyt_ElementId id) {
        std::vector<std::string> out;
        Lyt_ElementData d = Lyt_GetElementData(id);
        if (!d.found) return out;
        const Lyt_BoundingBox b = d.boundingBox;
        for (const Lyt_RenderCommand& c : rig.commands) {
            if (c.commandType != LYT_RENDER_COMMAND_TYPE_TEXT) continue;
            const f32 x = c.boundingBox.x + c.boundingBox.width / 2, y = c.boundingBox.y + c.boundingBox.height / 2;
            if (x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height)
                out.emplace_back(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length);
        }
        return out;
    }
    bool shows_in(Lyt_ElementId id, const std::string& s) {
        for (const std::string& t : texts_in(id))
            if (t == s) return true;
        return false;
    }
    // The labels of the current suggestion rows.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (u32 i = 0; i < prompt()->suggestions.count; ++i)
            out.emplace_back(prompt()->suggestions.items[i].label, prompt()->suggestions.items[i].label_len);
        return out;
    }
    std::vector<EcsEntity> ids(std::initializer_list<EcsEntity> l) { return std::vector<EcsEntity>(l); }
    void select(std::initializer_list<EcsEntity> l) {
        std::vector<EcsEntity> v(l);
        editor_selection_set(core, v.data(), (u32)v.size());
    }
};

#define ICON(b) "\xEE\x80" b
