// Texture rows: a GPU texture field picked from the renderer's textures made from texture assets,
// each shown with a thumbnail and its asset's file name.
//
// Rules for callers: main lane only, inside a rows draw. A list and its names live in the thread's
// temporary arena until it is reset; it is rebuilt from the renderer on every draw.
#pragma once
#include "engine/editor/editor_rows.h"
#include "engine/gpu/gpu_device.h"

struct EditorTextureItem {
    u64 texture;       // GpuTexture bits: index low, generation high; generation 0 is none
    const char* name;  // NUL-terminated
};

struct EditorTextureList {
    u32 count;
    EditorTextureItem* items;
};

EditorTextureList editor_texture_list(RendererState* renderer, AssetSystem* assets);
// The list item's name of `texture`; "(built-in)" for a texture not listed, "(none)" for none.
const char* editor_texture_label(const EditorTextureList* list, u64 texture);
void editor_texture_thumb(EditorRowCtx* ctx, u64 texture, u32 index, f32 size);
// The current thumbnail and the drop-down picking one of `list`; a popup id of 0 is read-only.
void editor_texture_dropdown(EditorRowCtx* ctx, const char* label, u32 popup_id, GpuTexture* value,
                             const EditorTextureList* list);

void editor_rows_gpu_texture(EditorRowCtx* ctx);
void editor_rows_gpu_texture_row(EditorRowCtx* ctx);
// A MaterialTextureRef: its texture (the record's first 8 bytes) edited as above, its asset untouched.
void editor_rows_texture_ref(EditorRowCtx* ctx);
void editor_rows_texture_ref_row(EditorRowCtx* ctx);
