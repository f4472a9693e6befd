// Material rows: one row per material property, labelled with the property's name; texture
// properties show the texture's thumbnail and the asset picker.
#include <string.h>

#include "engine/assets/material_blob.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"
#include "engine/editor/editor_rows_material.h"
#include "engine/editor/editor_rows_texture.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_queries.h"
#include "lib/hash.h"
#include "lib/reflect.h"

// The property's name as a NUL-terminated temporary copy (an edited blob's text need not end in a NUL).
static const char* editor_material_blob_name(const MaterialPropertyBlob* p) {
    // An empty name gives a static empty string without using the temporary arena. A failed
    // allocation gives the same empty string rather than null, so the result can always be passed
    // on as a label.
    if (p->name.len == 0) return "";
    char* out = (char*)editor_rows_temp(p->name.len + 1, 1, 0);
    if (!out) return "";
    // The name's bytes lie `offset` bytes past the name record itself, so the copy works wherever
    // the blob sits in memory.
    memcpy(out, (const char*)&p->name + p->name.offset, p->name.len);
    out[p->name.len] = 0;
    return out;
}

void editor_rows_material_property_blob(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value) return;
    MaterialPropertyBlob* p = (MaterialPropertyBlob*)ctx->value;
    const char* name = editor_material_blob_name(p);
    // A non-texture property hands the whole row to the union drawer, labelled with the copied
    // name. It uses the field's type when the context has a field.
    if (p->type != MAT_PROP_TEXTURE) {
        editor_rows_union(ctx, ctx->field ? ctx->field->type : nullptr, name);
        return;
    }
    // The texture row gets a stack-built asset-ref field. `c.field` points at it, so the context
    // copy must not outlive this call.
    FieldDesc f = reflect_field(name, FIELD_KIND_ASSET_REF, 0, sizeof(BlobAssetRef));
    // The picker lists the assets of the renderer's cooked texture type.
    f.type = editor_row_drawer_type("TextureBlobAsset");
    EditorRowCtx c = *ctx;
    c.field = &f;
    // The child context points at the property's value payload, so the texture cell reads and
    // writes the BlobAssetRef inside the blob.
    c.value = p->value;
    editor_rows_value_label(&c, editor_rows_material_texture_cell);
}

void editor_rows_material_property(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value) return;
    const MaterialProperty* p = (const MaterialProperty*)ctx->value;
    // Any property with a nonzero semantic gets no row at all.
    if (p->semantic != 0) return;
    editor_rows_union(ctx, ctx->field ? ctx->field->type : nullptr, p->name);
}

void editor_rows_material_texture_cell(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value) return;
    BlobAssetRef ref;
    memcpy(&ref, ctx->value, sizeof ref);  // inside a property blob the record is only 4-byte aligned
    u32 r = Lyt__HashString(ctx->id_str, ctx->id_seed, 0).id;
    UIWidgetDesc row = editor_desc(Lyt__HashString(editor_lit("mtexb"), 0, r));
    row.sizing.width = editor_grow();
    row.childGap = 6;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&row);
    GpuTexture found = {};
    // Only a ref whose handle has nonzero high 32 bits is looked up. The scan runs over every
    // renderer texture, matches the asset handle each was made from, and stops at the first hit.
    if (ctx->renderer && (ref.handle >> 32) != 0) {
        const u32 n = renderer_texture_count(ctx->renderer);
        for (u32 i = 0; i < n; ++i) {
            u64 asset = 0;
            GpuTexture t = renderer_texture_at(ctx->renderer, i, &asset);
            if (asset == ref.handle) {
                found = t;
                break;
            }
        }
    }
    // `found` keeps generation 0 when nothing matched. The thumbnail gets the texture packed as
    // generation high and index low.
    if (found.gen != 0) {
        editor_texture_thumb(ctx, (u64)found.gen << 32 | found.idx, 1, 22);
    } else {
        // Without a loaded texture, an empty 22-pixel box in the well colour keeps the row laid
        // out as it is with a thumbnail.
        UIWidgetDesc e = editor_desc(Lyt__HashString(editor_lit("mtexb_e"), 0, r));
        e.sizing.width = editor_fixed(22);
        e.sizing.height = editor_fixed(22);
        e.backgroundColor = ctx->theme->well_bg;
        editor_radius(&e, 4);
        editor_open(&e);
        Lyt__CloseElement();
    }
    // The picker is the drawer registered for BlobAssetRef, and it is drawn only if it has both a
    // row and a value drawer. Its context copy keeps this row's value and field but takes the
    // picker's own `user` bytes as `drawer_user`.
    const EditorRowDrawerEntry* picker = editor_row_drawers_find(ctx->drawers, editor_row_drawer_type("BlobAssetRef"));
    if (picker && picker->row_drawer && picker->value_drawer) {
        EditorRowCtx c = *ctx;
        memcpy(c.drawer_user, picker->user, sizeof c.drawer_user);
        picker->value_drawer(&c);
    }
    Lyt__CloseElement();
}
