// Material rows: row drawers of one material property (cooked or live), labelled with the
// property's name, and the texture cell of texture properties.
//
// Rules for callers: main lane only, inside a rows draw.
#pragma once
#include "engine/editor/editor_rows.h"

// A cooked property: its live union arm as one row, or for a texture the thumbnail and picker.
void editor_rows_material_property_blob(EditorRowCtx* ctx);
// A live property: nothing for one with an engine semantic, else its live union arm as one row.
void editor_rows_material_property(EditorRowCtx* ctx);
// The texture of a texture property (a BlobAssetRef): its thumbnail, or an empty box, then the
// registered asset picker.
void editor_rows_material_texture_cell(EditorRowCtx* ctx);
