// Reading a UI frame after ui_end_frame: an element's box by id string (and index), its render
// commands (rectangle, text, border) with their colours, opacity and "UIEX" extension, and the
// texts of the frame. Never pixels.
#pragma once
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/lyt.h"
#include "engine/ui/lyt_internal.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_widget.h"

struct UiProbe {
    std::vector<Lyt_RenderCommand> commands;  // a copy of the frame's commands

    void take(const UISystem* ui) { commands.assign(ui->commands.internalArray, ui->commands.internalArray + ui->commands.length); }

    static u32 id_of(const char* name, i32 index = -1) { return index < 0 ? ui_id(name).id : ui_idi(name, (u32)index).id; }

    // The element's box in the last layout; found false when it was not declared.
    static Lyt_ElementData element(const char* name, i32 index = -1) {
        return Lyt_GetElementData(index < 0 ? ui_id(name) : ui_idi(name, (u32)index));
    }
    // Declared in the last layout (the layout keeps the boxes of older frames' elements too).
    static bool has(const char* name, i32 index = -1) {
        Lyt_Context* c = Lyt_GetCurrentContext();
        if (!c) return false;
        Lyt_LayoutElementHashMapItem* item = Lyt__GetHashMapItem(c, id_of(name, index));
        return !Lyt__IsDefaultHashMapItem(item) && item->generation == c->generation + 1;
    }

    // The first command of a kind that the element drew, or null.
    const Lyt_RenderCommand* command(const char* name, i32 type, i32 index = -1) const {
        const u32 id = id_of(name, index);
        for (const Lyt_RenderCommand& c : commands)
            if (c.id == id && c.commandType == type) return &c;
        return nullptr;
    }
    const UIElementExt* ext(const char* name, i32 index = -1) const {
        const Lyt_RenderCommand* c = command(name, LYT_RENDER_COMMAND_TYPE_RECTANGLE, index);
        return c ? ui_element_ext(c->userData) : nullptr;
    }

    static std::string text_of(const Lyt_RenderCommand& c) {
        return std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Lyt_RenderCommand& c : commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT) out.push_back(text_of(c));
        return out;
    }
    // The text command showing exactly `t`, or null.
    const Lyt_RenderCommand* text(const std::string& t) const {
        for (const Lyt_RenderCommand& c : commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT && text_of(c) == t) return &c;
        return nullptr;
    }
    bool shows(const std::string& t) const { return text(t) != nullptr; }
    // The texts lying inside the element's box, in command order.
    std::vector<std::string> texts_in(const char* name, i32 index = -1) const {
        std::vector<std::string> out;
        const Lyt_ElementData e = element(name, index);
        if (!has(name, index)) return out;
        const Lyt_BoundingBox b = e.boundingBox;
        for (const Lyt_RenderCommand& c : commands) {
            if (c.commandType != LYT_RENDER_COMMAND_TYPE_TEXT) continue;
            const Lyt_BoundingBox t = c.boundingBox;
            if (t.x >= b.x - 0.5f && t.y >= b.y - 0.5f && t.x + t.width <= b.x + b.width + 0.5f &&
                t.y + t.height <= b.y + b.height + 0.5f)
                out.push_back(text_of(c));
        }
        return out;
    }
};

inline bool ui_probe_color_is(const Lyt_Color& c, f32 r, f32 g, f32 b, f32 a) {
    return c.r == r && c.g == g && c.b == b && c.a == a;
}
