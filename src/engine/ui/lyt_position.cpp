// The positioning half of the final layout: roots are placed (floating attachment, keep-in-layout
// fitting), every subtree is walked depth-first, boxes and transforms are recorded in the id
// table, scroll containers learn their box and content size, and render commands are emitted in
// paint order together with the frame's clip-path nodes.
#include "engine/ui/lyt_internal.h"

#include <math.h>

// ---- Transforms --------------------------------------------------------------------------------

bool Lyt__TransformIsIdentity(const Lyt_Transform2D* t) {
    // Exact comparisons, so a transform that is only nearly the identity takes the general paths.
    return t->m00 == 1 && t->m10 == 0 && t->m01 == 0 && t->m11 == 1 && t->tx == 0 && t->ty == 0;
}

// The result applies b first and then a: ApplyTransform(a·b, p) = a(b(p)). Identity on either
// side, and two diagonal matrices, take shortcuts.
Lyt_Transform2D Lyt__MultiplyTransform(Lyt_Transform2D a, Lyt_Transform2D b) {
    if (Lyt__TransformIsIdentity(&b)) return a;
    if (Lyt__TransformIsIdentity(&a)) return b;
    if (a.m10 == 0 && a.m01 == 0 && b.m10 == 0 && b.m01 == 0)
        return {a.m00 * b.m00, 0, 0, a.m11 * b.m11, a.m00 * b.tx + a.tx, a.m11 * b.ty + a.ty};
    return {a.m00 * b.m00 + a.m01 * b.m10, a.m10 * b.m00 + a.m11 * b.m10, a.m00 * b.m01 + a.m01 * b.m11,
            a.m10 * b.m01 + a.m11 * b.m11, a.m00 * b.tx + a.m01 * b.ty + a.tx, a.m10 * b.tx + a.m11 * b.ty + a.ty};
}

bool Lyt__InvertTransform(Lyt_Transform2D m, Lyt_Transform2D* out) {
    f32 det = m.m00 * m.m11 - m.m10 * m.m01;
    // The determinant is judged against the product of the columns' magnitudes rather than a fixed
    // epsilon. A uniform scale of 0.001 gives det 1e-6 against a threshold of 1e-12, so it still
    // inverts. On failure, out is left untouched.
    if (fabsf(det) <= (fabsf(m.m11) + fabsf(m.m01)) * (fabsf(m.m00) + fabsf(m.m10)) * 1e-6f) return false;
    *out = {m.m11 / det,  -m.m10 / det, -m.m01 / det, m.m00 / det, (m.m01 * m.ty - m.m11 * m.tx) / det,
            (m.m10 * m.tx - m.m00 * m.ty) / det};
    return true;
}

Lyt_Vector2 Lyt__ApplyTransform(const Lyt_Transform2D* t, Lyt_Vector2 p) {
    return {t->m00 * p.x + t->m01 * p.y + t->tx, t->m10 * p.x + t->m11 * p.y + t->ty};
}

// An entry whose linear part is all zero was never given a transform: it counts as the identity.
static Lyt_Transform2D Lyt__EntryRenderTransform(const Lyt_LayoutElementHashMapItem* item) {
    const Lyt_Transform2D& t = item->renderTransform;
    if (t.m00 == 0 && t.m10 == 0 && t.m01 == 0 && t.m11 == 0) return Lyt__IdentityTransform();
    return t;
}

// full is the whole local transform, including scale and translate, and is used for drawing.
// matrixOnly holds just the declared matrix about the pivot and feeds the hit transform, so scale
// and translate do not change hit testing.
struct Lyt__LocalTransforms {
    Lyt_Transform2D full;
    Lyt_Transform2D matrixOnly;
};

// The pivot is the origin fraction of the box x, y, w, h, and (0, 0) is read as the center. An
// all-zero matrix counts as the identity.
static Lyt__LocalTransforms Lyt__ElementTransform(Lyt_LayoutElement* e, f32 x, f32 y, f32 w, f32 h) {
    Lyt__LocalTransforms r = {Lyt__IdentityTransform(), Lyt__IdentityTransform()};
    Lyt_SharedElementConfig* s = (Lyt_SharedElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_SHARED);
    if (!s) return r;
    const f32* M = s->matrix;
    bool zero = M[0] == 0 && M[1] == 0 && M[2] == 0 && M[3] == 0;
    bool identityMatrix = zero || (M[0] == 1 && M[1] == 0 && M[2] == 0 && M[3] == 1);
    if (identityMatrix && s->scale.x == 1 && s->scale.y == 1 && s->translate.x == 0 && s->translate.y == 0) return r;
    f32 ox = s->origin.x, oy = s->origin.y;
    // For example, with x = 100 and w = 50 the centered pivot is px = 125. A scale of 2 then gives
    // tx = 125 - 250 + translate.x, so the pivot maps to itself plus the translate.
    if (ox == 0 && oy == 0) ox = oy = 0.5f;
    f32 px = x + ox * w, py = y + oy * h;
    f32 sx = s->scale.x, sy = s->scale.y;
    if (identityMatrix) {
        r.full = {sx, 0, 0, sy, px - sx * px + s->translate.x, py - sy * py + s->translate.y};
        return r;
    }
    // L = M·diag(sx, sy): the scale applies before the matrix. M is read column by column, with
    // M[0] and M[1] the first column.
    Lyt_Transform2D L = {sx * M[0], sx * M[1], sy * M[2], sy * M[3], 0, 0};
    r.full = L;
    r.full.tx = px + s->translate.x - (L.m00 * px + L.m01 * py);
    r.full.ty = py + s->translate.y - (L.m10 * px + L.m11 * py);
    // The same pivot rule as full, without scale or translate.
    r.matrixOnly = {M[0], M[1], M[2], M[3], px - (M[0] * px + M[2] * py), py - (M[1] * px + M[3] * py)};
    return r;
}

// ---- Commands and clip-path nodes --------------------------------------------------------------

static_assert(sizeof(Lyt_RenderCommand) % 16 == 0, "commands are cleared 16 bytes at a time");

// The next render command, all zero, written where it stays (a layout emits thousands: building
// each on the stack and copying it doubles their stores); null, reported once, when the array is
// full. The clear is sixteen-byte stores: the compiler would make a clear of this size a string
// instruction, whose start-up costs more than the stores.
static Lyt_RenderCommand* Lyt__NewRenderCommand(Lyt_Context* c) {
    // One slot of capacity is always left unused. The warning is raised once, and its flag is not
    // reset here.
    if (c->renderCommands.length >= c->renderCommands.capacity - 1) {
        if (!c->booleanWarnings.maxRenderCommandsExceeded) {
            c->booleanWarnings.maxRenderCommandsExceeded = 1;
            Lyt__ReportError(c, LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED,
                             "Lyt: no room left for render commands (often many wrapping text elements near the "
                             "element limit); raise the limit with Lyt_SetMaxElementCount().");
        }
        return nullptr;
    }
    Lyt_RenderCommand* cmd = &c->renderCommands.internalArray[c->renderCommands.length++];
    typedef long long Lyt__Zero16 __attribute__((vector_size(16)));
    Lyt__Zero16 zero = {0, 0};
    for (u32 i = 0; i < sizeof(*cmd) / 16; ++i) {
        __builtin_memcpy((u8*)cmd + 16 * i, &zero, 16);
        __asm__("" : "+x"(zero));  // keeps the stores from being merged back into one clear
    }
    return cmd;
}

// Appends the node and returns its 1-based index. The node's parent is the current clip path, so
// polygons nest. When the array is full, the element keeps its inherited clip path.
static i32 Lyt__AddClipPathNode(Lyt_Context* c, Lyt__ClipPathNode* node, const Lyt__LayoutElementTreeNode* tree) {
    if (c->clipPathNodes.length >= c->clipPathNodes.capacity) {
        Lyt__ReportError(c, LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED,
                         "Lyt ran out of clip-path nodes; the element is drawn unclipped.");
        return tree->clipPath;
    }
    node->parent = tree->clipPath;
    node->transform = tree->transform;
    node->inverse = Lyt__IdentityTransform();
    node->hasInverse = 0;
    // A non-invertible hit transform still sets hasInverse, with the identity as its inverse.
    if (!Lyt__TransformIsIdentity(&tree->hitTransform)) {
        node->hasInverse = 1;
        Lyt_Transform2D inv;
        if (Lyt__InvertTransform(tree->hitTransform, &inv)) node->inverse = inv;
    }
    c->clipPathNodes.internalArray[c->clipPathNodes.length++] = *node;
    return c->clipPathNodes.length;
}

// Each point is the box origin plus a fraction of the size plus an offset. For example, x = 10,
// width 100, fraction 0.5 and offset 2 give 62.
static i32 Lyt__AddDeclaredClipPath(Lyt_Context* c, const Lyt_ClipPath* path, Lyt_BoundingBox box,
                                    const Lyt__LayoutElementTreeNode* tree) {
    Lyt__ClipPathNode node = {};
    // At most eight points are taken, and extra declared points are ignored.
    node.pointCount = path->pointCount < 8 ? path->pointCount : 8;
    for (u32 i = 0; i < node.pointCount; ++i)
        node.points[i] = {box.x + box.width * path->fractions[i].x + path->offsets[i].x,
                          box.y + box.height * path->fractions[i].y + path->offsets[i].y};
    return Lyt__AddClipPathNode(c, &node, tree);
}

// True only when the box lies wholly outside the layout. A box touching an edge is kept.
static bool Lyt__OutsideLayout(Lyt_Context* c, Lyt_BoundingBox b) {
    return b.x > c->layoutDimensions.width || b.y > c->layoutDimensions.height || b.x + b.width < 0 ||
           b.y + b.height < 0;
}

// Boxes with no overlap give zero width or height at the larger corner.
static Lyt_BoundingBox Lyt__Intersect(Lyt_BoundingBox a, Lyt_BoundingBox b) {
    Lyt_BoundingBox r;
    r.x = KX_MAX(a.x, b.x);
    r.y = KX_MAX(a.y, b.y);
    r.width = KX_MAX(KX_MIN(a.x + a.width, b.x + b.width) - r.x, 0.0f);
    r.height = KX_MAX(KX_MIN(a.y + a.height, b.y + b.height) - r.y, 0.0f);
    return r;
}

// Starts from the clip element's box and intersects it with the box of each enclosing clip element
// in turn.
Lyt_BoundingBox Lyt__ClipRectForElement(Lyt_Context* c, u32 clipElementId) {
    Lyt_LayoutElementHashMapItem* item = Lyt__GetHashMapItem(c, clipElementId);
    Lyt_BoundingBox box = item->boundingBox;
    // Walk up the chain of enclosing clip elements, at most once per element of the layout.
    for (i32 guard = 0; guard < c->layoutElements.length; ++guard) {
        if (Lyt__IsDefaultHashMapItem(item) || !item->layoutElement) break;
        i32 index = (i32)(item->layoutElement - c->layoutElements.internalArray);
        if (index < 0 || index >= c->layoutElements.length) break;
        u32 up = (u32)c->layoutElementClipElementIds.internalArray[index];
        if (up == 0) break;
        item = Lyt__GetHashMapItem(c, up);
        // The walk stops at an ancestor whose entry's generation is not one past the context's.
        if (Lyt__IsDefaultHashMapItem(item) || item->generation != c->generation + 1) break;
        box = Lyt__Intersect(box, item->boundingBox);
    }
    return box;
}

// The span runs from p - e to p + s + e and is mapped by scale k and offset t. The result is how
// far the span lies past L plus how far it lies below 0.
static f32 Lyt__Overflow(f32 p, f32 s, f32 e, f32 k, f32 t, f32 L) {
    f32 hi = k * (p + s + e) + t, lo = k * (p - e) + t;
    return KX_MAX(hi - L, 0.0f) + KX_MAX(-lo, 0.0f);
}

// With k <= 0 the axis is left alone, which also avoids dividing by k below.
static f32 Lyt__FitFloatingAxis(f32 p, f32 s, f32 e, f32 a, f32 k, f32 t, f32 L) {
    if (k <= 0) return p;
    f32 overflow = Lyt__Overflow(p, s, e, k, t, L);
    if (overflow <= 0) return p;
    // Mirrors the span about the anchor, and the mirror is used when it overflows less. For
    // example, a = 100, p = 110, s = 50 gives q = 40. With L = 150 the overflow drops from 10 to
    // 0.
    f32 q = 2 * a - p - s;
    if (Lyt__Overflow(q, s, e, k, t, L) < overflow) p = q;
    f32 hi = k * (p + s + e) + t, lo = k * (p - e) + t;
    // The span is pushed back inside the far end first and then inside the near end. When the span
    // is wider than L, the near end wins.
    if (hi > L) {
        p -= (hi - L) / k;
        lo -= hi - L;
    }
    if (lo < 0) p += -lo / k;
    return p;
}

// A new command with the fields every element command takes from its tree node; null when the
// array is full.
static Lyt_RenderCommand* Lyt__BaseCommand(Lyt_Context* c, const Lyt__LayoutElementTreeNode* node, Lyt_BoundingBox box,
                                           u32 id, i32 type) {
    Lyt_RenderCommand* cmd = Lyt__NewRenderCommand(c);
    if (!cmd) return nullptr;
    cmd->boundingBox = box;
    cmd->id = id;
    cmd->opacity = node->opacity;
    cmd->transform = node->transform;
    cmd->clipPath = node->clipPath;
    cmd->commandType = type;
    return cmd;
}

// Only the id, an identity transform and the type are set. The box and opacity stay zero.
static void Lyt__EmitScissorEnd(Lyt_Context* c, u32 id) {
    Lyt_RenderCommand* cmd = Lyt__NewRenderCommand(c);
    if (!cmd) return;
    cmd->id = id;
    cmd->transform = Lyt__IdentityTransform();
    cmd->commandType = LYT_RENDER_COMMAND_TYPE_SCISSOR_END;
}

// Emits one command per wrapped line. Each line gets id HashNumber(e->id + i + 48) and a box as
// wide as the line.
static void Lyt__EmitTextLines(Lyt_Context* c, const Lyt__LayoutElementTreeNode* node, Lyt_LayoutElement* e,
                               Lyt_BoundingBox box, Lyt_TextElementConfig* cfg, i16 zIndex) {
    Lyt__TextElementData* data = e->textElementData;
    if (!data) return;
    f32 Hm = data->preferredDimensions.height;
    f32 H = cfg->lineHeight > 0 ? cfg->lineHeight : Hm;
    // Lines step by the configured line height, or by the measured height when none is given. The
    // first line starts (H - Hm) / 2 below the box top. For example, a line height of 20 with a
    // measured 16 starts 2 down.
    f32 top = box.y + (H - Hm) / 2;
    for (i32 i = 0; i < data->wrappedLines.length; ++i, top += H) {
        Lyt__WrappedTextLine* line = &data->wrappedLines.internalArray[i];
        if (line->line.length == 0) continue;
        f32 lw = line->dimensions.width;
        f32 a = cfg->textAlignment == 0 ? 0 : cfg->textAlignment == 1 ? (box.width - lw) / 2 : box.width - lw;
        Lyt_RenderCommand* cmd = Lyt__BaseCommand(c, node, {box.x + a, top, lw, line->dimensions.height},
                                                  Lyt__HashNumber(e->id + (u32)i + 48), LYT_RENDER_COMMAND_TYPE_TEXT);
        if (cmd) {
            Lyt_TextRenderData* t = &cmd->renderData.text;
            t->stringContents = {line->line.length, line->line.chars, data->text.chars};
            t->textColor = cfg->textColor;
            t->fontId = cfg->fontId;
            t->fontSize = cfg->fontSize;
            t->letterSpacing = cfg->letterSpacing;
            t->lineHeight = cfg->lineHeight;
            t->ellipsis = line->ellipsis;
            t->ellipsisAtStart = line->ellipsisAtStart;
            t->outlineColor = cfg->outlineColor;
            t->outlineWidth = cfg->outlineWidth;
            t->elementBox = box;
            t->baseline = data->baseline;
            cmd->userData = cfg->userData;
            cmd->zIndex = zIndex;
        }
        // The first line reaching past the layout's bottom is still emitted, and the lines after
        // it are not. Empty lines emit nothing but still advance.
        if (top + H > c->layoutDimensions.height) break;
    }
}

// ---- The walk ----------------------------------------------------------------------------------

static Lyt__ScrollContainerData* Lyt__ScrollContainerOf(Lyt_Context* c, Lyt_LayoutElement* e) {
    // e->scrollContainer is a 1-based hint, trusted only when the slot's element matches.
    // Swap-back removal can move entries, so a full scan follows.
    const i32 at = e->scrollContainer - 1;
    if (at >= 0 && at < c->scrollContainerDatas.length && c->scrollContainerDatas.internalArray[at].layoutElement == e)
        return &c->scrollContainerDatas.internalArray[at];
    for (i32 i = 0; i < c->scrollContainerDatas.length; ++i)
        if (c->scrollContainerDatas.internalArray[i].layoutElement == e) return &c->scrollContainerDatas.internalArray[i];
    return nullptr;
}

// What both visits need from the root being walked. The child count feeds the id of each scissor
// end.
struct Lyt__WalkRoot {
    u32 rootElementId;
    u16 rootChildCount;
    i16 zIndex;
};

// The node is copied because its own array grows with this node's children below. Marking the slot
// visited makes the walk run SecondVisit on it once all of its children are popped.
static void Lyt__FirstVisit(Lyt_Context* c, i32 slot, const Lyt__WalkRoot* root) {
    Lyt__LayoutElementTreeNode node = c->layoutElementTreeNodeArray.internalArray[slot];
    Lyt_LayoutElement* e = node.layoutElement;
    Lyt_LayoutConfig* L = e->layoutConfig;
    c->treeNodeVisited.internalArray[slot] = 1;

    // 1. Box, margins, expansion.
    Lyt_BoundingBox box = {node.position.x, node.position.y, e->dimensions.width, e->dimensions.height};
    // The element's dimensions include its margins, so they are taken off the box.
    Lyt_Margin m = L->margin;
    if (m.left || m.right || m.top || m.bottom) {
        box.x += m.left;
        box.y += m.top;
        box.width -= (f32)(m.left + m.right);
        box.height -= (f32)(m.top + m.bottom);
    }
    Lyt_FloatingElementConfig* f = (Lyt_FloatingElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_FLOATING);
    if (f) {
        // A floating element's expand grows the box by the same amount on every side.
        box.x -= f->expand.width;
        box.y -= f->expand.height;
        box.width += 2 * f->expand.width;
        box.height += 2 * f->expand.height;
    }

    // 2. Scroll container.
    Lyt_ClipElementConfig* clip = (Lyt_ClipElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_CLIP);
    Lyt__ScrollContainerData* scroll = clip ? Lyt__ScrollContainerOf(c, e) : nullptr;
    Lyt_Vector2 scrollOffset = {0, 0};
    if (scroll) {
        // The scroll box is the box after margins and expansion. childOffset moves every child in
        // step 10.
        scroll->boundingBox = box;
        scrollOffset = clip->childOffset;
    }

    // 3. Declared clip path.
    if (e->clipPath) node.clipPath = Lyt__AddDeclaredClipPath(c, e->clipPath, box, &node);
    c->layoutElementTreeNodeArray.internalArray[slot].clipPath = node.clipPath;

    // 4. The id table entry (a duplicate declaration leaves the first element's entry alone).
    Lyt_LayoutElementHashMapItem* item = Lyt__ElementHashMapItem(c, e);
    // The entry is updated only when it belongs to this element.
    if (!Lyt__IsDefaultHashMapItem(item) && item->layoutElement == e) {
        item->boundingBox = box;
        item->clipPath = node.clipPath;
        // The generation stamp lets hit testing ignore clip paths from earlier frames.
        item->clipPathGeneration = c->generation;
        item->renderTransform = node.transform;
        item->hitInverse = Lyt__IdentityTransform();
        item->hasHitTransform = 0;
        item->hitSingular = 0;
        // A non-invertible hit transform marks the entry singular, so it is never hit.
        if (!Lyt__TransformIsIdentity(&node.hitTransform)) {
            item->hasHitTransform = 1;
            Lyt_Transform2D inv;
            if (Lyt__InvertTransform(node.hitTransform, &inv))
                item->hitInverse = inv;
            else
                item->hitSingular = 1;
        }
        // The alias entry gets the same box.
        if (item->idAlias != 0) {
            Lyt_LayoutElementHashMapItem* alias = Lyt__GetHashMapItem(c, item->idAlias);
            if (!Lyt__IsDefaultHashMapItem(alias)) alias->boundingBox = box;
        }
    }

    // 5. Configs in emission order: clips first, borders last.
    Lyt__ElementConfig* configs = e->elementConfigs.internalArray;
    i32 count = e->elementConfigs.length;
    // Adjacent swaps reorder the element's own config array in place, moving clip configs toward
    // the front and border configs toward the back. Later lookups see the new order.
    for (i32 n = count - 1; n >= 1; --n)
        for (i32 i = 0; i < n; ++i)
            if (configs[i + 1].type == LYT__CONFIG_CLIP || configs[i].type == LYT__CONFIG_BORDER) {
                Lyt__ElementConfig t = configs[i];
                configs[i] = configs[i + 1];
                configs[i + 1] = t;
            }

    // 6, 7. Commands.
    bool visible = !Lyt__OutsideLayout(c, box);
    Lyt_SharedElementConfig* shared = (Lyt_SharedElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_SHARED);
    bool hasImageOrCustom = false;
    for (i32 i = 0; i < count; ++i) {
        Lyt__ElementConfig* cfg = &configs[i];
        if (cfg->type == LYT__CONFIG_CLIP) {
            Lyt_ClipElementConfig* cc = (Lyt_ClipElementConfig*)cfg->config;
            Lyt_RenderCommand* cmd = Lyt__BaseCommand(c, &node, box, e->id, LYT_RENDER_COMMAND_TYPE_SCISSOR_START);
            if (!cmd) continue;
            cmd->renderData.clip = {cc->horizontal, cc->vertical};
            cmd->userData = shared ? shared->userData : nullptr;
        } else if (cfg->type == LYT__CONFIG_TEXT) {
            if (visible) Lyt__EmitTextLines(c, &node, e, box, (Lyt_TextElementConfig*)cfg->config, root->zIndex);
        } else if (cfg->type == LYT__CONFIG_IMAGE) {
            hasImageOrCustom = true;
            if (!visible) continue;
            Lyt_RenderCommand* cmd = Lyt__BaseCommand(c, &node, box, e->id, LYT_RENDER_COMMAND_TYPE_IMAGE);
            if (!cmd) continue;
            if (shared) {
                cmd->renderData.image.backgroundColor = shared->backgroundColor;
                cmd->renderData.image.cornerRadius = shared->cornerRadius;
                cmd->userData = shared->userData;
            }
            cmd->renderData.image.imageData = *(u64*)cfg->config;
        } else if (cfg->type == LYT__CONFIG_CUSTOM) {
            hasImageOrCustom = true;
            if (!visible) continue;
            Lyt_RenderCommand* cmd = Lyt__BaseCommand(c, &node, box, e->id, LYT_RENDER_COMMAND_TYPE_CUSTOM);
            if (!cmd) continue;
            if (shared) {
                cmd->renderData.custom.backgroundColor = shared->backgroundColor;
                cmd->renderData.custom.cornerRadius = shared->cornerRadius;
                cmd->userData = shared->userData;
            }
            cmd->renderData.custom.customData = *(void**)cfg->config;
        }
    }
    // The background rectangle is emitted only when the color has some alpha and no image or
    // custom config is present, since those carry the background themselves. It follows any
    // scissor start of this element.
    if (shared && shared->backgroundColor.a > 0 && !hasImageOrCustom) {
        Lyt_RenderCommand* cmd = Lyt__BaseCommand(c, &node, box, e->id, LYT_RENDER_COMMAND_TYPE_RECTANGLE);
        if (cmd) {
            cmd->renderData.rectangle = {shared->backgroundColor, shared->cornerRadius};
            cmd->userData = shared->userData;
            cmd->zIndex = root->zIndex;
        }
    }

    // 8. A rotating or shearing clip element clips its descendants with its four corners.
    i32 childClipPath = node.clipPath;
    if (clip && (node.transform.m10 != 0 || node.transform.m01 != 0)) {
        Lyt__ClipPathNode corners = {};
        corners.pointCount = 4;
        corners.points[0] = {box.x, box.y};
        corners.points[1] = {box.x + box.width, box.y};
        corners.points[2] = {box.x + box.width, box.y + box.height};
        corners.points[3] = {box.x, box.y + box.height};
        childClipPath = Lyt__AddClipPathNode(c, &corners, &node);
    }

    // 9. Content size and alignment.
    if (e->textElementData) return;
    i32 n = e->children.length;
    f32 contentW = 0, contentH = 0;
    // Main axis: the sizes plus the gaps; cross axis: the largest child. For example, widths 50,
    // 60 and 70 with gap 10 give 200.
    if (L->layoutDirection == LYT_LEFT_TO_RIGHT || L->layoutDirection == LYT_TOP_TO_BOTTOM) {
        bool row = L->layoutDirection == LYT_LEFT_TO_RIGHT;
        f32 along = 0, across = 0;
        for (i32 i = 0; i < n; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, e->children.elements[i]);
            along += row ? child->dimensions.width : child->dimensions.height;
            across = KX_MAX(across, row ? child->dimensions.height : child->dimensions.width);
        }
        // The gap counts only between children, n - 1 times.
        if (n > 0) along += (f32)L->childGap * (f32)(n - 1);
        contentW = row ? along : across;
        contentH = row ? across : along;
    } else if (L->layoutDirection == LYT_LEFT_TO_RIGHT_WRAP) {
        // The rows' real extent: the widest row and the bottom of the last one.
        for (i32 i = 0; i < n; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, e->children.elements[i]);
            // The wrap offsets come from earlier sizing and give the real extent of the rows.
            contentW = KX_MAX(contentW, child->wrapOffset.x + child->dimensions.width);
            contentH = KX_MAX(contentH, child->wrapOffset.y + child->dimensions.height);
        }
    } else {
        for (i32 i = 0; i < n; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, e->children.elements[i]);
            contentW = KX_MAX(contentW, child->dimensions.width);
            contentH = KX_MAX(contentH, child->dimensions.height);
        }
    }
    // Main-axis alignment shifts the start by the free space. For example, width 300, padding 10 +
    // 10 and content 200 leave 80, and centering adds 40. Free space is negative when the content
    // overflows.
    Lyt_Vector2 next = node.nextChildOffset;
    if (L->layoutDirection == LYT_LEFT_TO_RIGHT) {
        f32 freeW = e->dimensions.width - L->padding.left - L->padding.right - contentW;
        if (L->childAlignment.x == LYT_ALIGN_X_RIGHT) next.x += freeW;
        else if (L->childAlignment.x == LYT_ALIGN_X_CENTER) next.x += freeW / 2;
    } else if (L->layoutDirection == LYT_TOP_TO_BOTTOM) {
        f32 freeH = e->dimensions.height - L->padding.top - L->padding.bottom - contentH;
        // In a column, baseline alignment places children like bottom alignment.
        if (L->childAlignment.y == LYT_ALIGN_Y_BOTTOM || L->childAlignment.y == LYT_ALIGN_Y_BASELINE) next.y += freeH;
        else if (L->childAlignment.y == LYT_ALIGN_Y_CENTER) next.y += freeH / 2;
    }
    // The scroll content size includes padding on both sides.
    if (scroll)
        scroll->contentSize = {L->padding.left + L->padding.right + contentW, L->padding.top + L->padding.bottom + contentH};

    // 10. Children, first child on top of the stack.
    f32 B = 0;
    // B is the largest baseline among a baseline-aligned row's children.
    if (L->layoutDirection == LYT_LEFT_TO_RIGHT && L->childAlignment.y == LYT_ALIGN_Y_BASELINE)
        for (i32 i = 0; i < n; ++i) B = KX_MAX(B, lyt_get(&c->layoutElements, e->children.elements[i])->baseline);
    Lyt_Array<Lyt__LayoutElementTreeNode>* stack = &c->layoutElementTreeNodeArray;
    i32 base = stack->length;
    // Without room, the whole subtree is skipped. This node still gets its SecondVisit.
    if (base + n > stack->capacity) {
        Lyt__ReportOutOfRange();
        return;
    }
    // Child i goes to slot base + n - 1 - i, so the first child ends on top and is visited first.
    stack->length += n;
    for (i32 i = 0; i < n; ++i) {
        Lyt_LayoutElement* child = lyt_get(&c->layoutElements, e->children.elements[i]);
        Lyt_LayoutConfig* CL = child->layoutConfig;
        f32 cw = child->dimensions.width, ch = child->dimensions.height;
        // The cross-axis free space is worked out per child.
        f32 freeH = e->dimensions.height - L->padding.top - L->padding.bottom - ch;
        f32 freeW = e->dimensions.width - L->padding.left - L->padding.right - cw;
        switch (L->layoutDirection) {
        case LYT_LEFT_TO_RIGHT_WRAP:
            next = {L->padding.left + child->wrapOffset.x, L->padding.top + child->wrapOffset.y};
            break;
        case LYT_LEFT_TO_RIGHT:
            next.y = L->padding.top;
            if (L->childAlignment.y == LYT_ALIGN_Y_BOTTOM) next.y += freeH;
            else if (L->childAlignment.y == LYT_ALIGN_Y_CENTER) next.y += freeH / 2;
            else if (L->childAlignment.y == LYT_ALIGN_Y_BASELINE) {
                // The child moves down until its baseline meets B, never up and never past the
                // free space. For example, B = 14, a child baseline of 10 and freeH = 30 give a
                // shift of 4.
                f32 shift = KX_MIN(B - child->baseline, freeH);
                if (shift > 0) next.y += shift;
            }
            break;
        case LYT_TOP_TO_BOTTOM:
            next.x = L->padding.left;
            if (L->childAlignment.x == LYT_ALIGN_X_RIGHT) next.x += freeW;
            else if (L->childAlignment.x == LYT_ALIGN_X_CENTER) next.x += freeW / 2;
            break;
        // Each child is placed on its own from the padding, so all of them overlap.
        default:  // overlay
            next.x = L->padding.left;
            if (L->childAlignment.x == LYT_ALIGN_X_RIGHT) next.x += freeW;
            else if (L->childAlignment.x == LYT_ALIGN_X_CENTER) next.x += freeW / 2;
            next.y = L->padding.top;
            if (L->childAlignment.y == LYT_ALIGN_Y_BOTTOM) next.y += freeH;
            else if (L->childAlignment.y == LYT_ALIGN_Y_CENTER) next.y += freeH / 2;
            break;
        }
        // Written field by field where it stays: a node assembled on the stack and copied would be
        // read back in wider pieces than it was written, which stalls every copy.
        i32 childSlot = base + n - 1 - i;
        Lyt__LayoutElementTreeNode* childNode = &stack->internalArray[childSlot];  // every field is set below
        childNode->layoutElement = child;
        // The position is in layout coordinates: the parent's position plus the offset plus the
        // scroll offset.
        childNode->position = {node.position.x + next.x + scrollOffset.x, node.position.y + next.y + scrollOffset.y};
        childNode->nextChildOffset = {CL->padding.left, CL->padding.top};
        Lyt_SharedElementConfig* cs = (Lyt_SharedElementConfig*)Lyt__FindElementConfig(child, LYT__CONFIG_SHARED);
        // Opacity multiplies down the tree.
        childNode->opacity = (cs ? cs->opacity : 1.0f) * node.opacity;
        childNode->transform = node.transform;
        childNode->hitTransform = node.hitTransform;
        // The child's local transform turns about its own pivot and is applied after the parent's.
        // Only the matrix part joins the hit transform.
        if (cs) {  // without a shared config the local transforms are the identity
            Lyt__LocalTransforms local =
                Lyt__ElementTransform(child, childNode->position.x, childNode->position.y, cw, ch);
            // An identity factor leaves the parent's transform as it is (most elements have none).
            if (!Lyt__TransformIsIdentity(&local.full))
                childNode->transform = Lyt__MultiplyTransform(node.transform, local.full);
            if (!Lyt__TransformIsIdentity(&local.matrixOnly))
                childNode->hitTransform = Lyt__MultiplyTransform(node.hitTransform, local.matrixOnly);
        }
        childNode->clipPath = childClipPath;
        // Slots are reused from earlier subtrees, so the visited flag must be cleared.
        c->treeNodeVisited.internalArray[childSlot] = 0;
        // Only rows and columns advance along the main axis.
        if (L->layoutDirection == LYT_LEFT_TO_RIGHT) next.x += cw + (f32)L->childGap;
        else if (L->layoutDirection == LYT_TOP_TO_BOTTOM) next.y += ch + (f32)L->childGap;
    }
    (void)root;
}

// Runs after all descendants, so a border and its dividers draw over the children and the scissor
// end closes the element's clip. The box comes from the id table entry.
static void Lyt__SecondVisit(Lyt_Context* c, Lyt__LayoutElementTreeNode* node, const Lyt__WalkRoot* root) {
    Lyt_LayoutElement* e = node->layoutElement;
    Lyt_LayoutConfig* L = e->layoutConfig;
    Lyt_BorderElementConfig* border = (Lyt_BorderElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_BORDER);
    if (border) {
        Lyt_BoundingBox box = Lyt__ElementHashMapItem(c, e)->boundingBox;
        if (!Lyt__OutsideLayout(c, box)) {
            Lyt_SharedElementConfig* shared = (Lyt_SharedElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_SHARED);
            u32 n = e->children.length;
            Lyt_RenderCommand* cmd =
                Lyt__BaseCommand(c, node, box, Lyt__HashNumber(e->id + n + 48), LYT_RENDER_COMMAND_TYPE_BORDER);
            if (cmd) {
                cmd->renderData.border.color = border->color;
                if (shared) {
                    cmd->renderData.border.cornerRadius = shared->cornerRadius;
                    cmd->userData = shared->userData;
                }
                cmd->renderData.border.width = border->width;
                cmd->renderData.border.betweenChildren = border->betweenChildren;
            }
            // Divider i sits half a gap before child i. For example, with padding 10, gap 8 and
            // children 50 wide, the offset starts at 6 and becomes 64, midway between 60 and 68.
            // Any direction other than left-to-right counts as a column.
            if (border->betweenChildren > 0 && border->color.a > 0) {
                Lyt_Vector2 s = {0, 0};
                Lyt_ClipElementConfig* clip = (Lyt_ClipElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_CLIP);
                if (clip && Lyt__ScrollContainerOf(c, e)) s = clip->childOffset;
                // The scroll offset applies only when the element has scroll data.
                f32 g = (f32)(L->childGap / 2);
                bool row = L->layoutDirection == LYT_LEFT_TO_RIGHT;
                f32 offset = (row ? L->padding.left : L->padding.top) - g;
                for (u32 i = 0; i < n; ++i) {
                    Lyt_LayoutElement* child = lyt_get(&c->layoutElements, e->children.elements[i]);
                    if (i >= 1) {
                        Lyt_BoundingBox line =
                            row ? Lyt_BoundingBox{box.x + offset + s.x, box.y + s.y, border->betweenChildren,
                                                  e->dimensions.height}
                                : Lyt_BoundingBox{box.x + s.x, box.y + offset + s.y, e->dimensions.width,
                                                  border->betweenChildren};
                        Lyt_RenderCommand* r = Lyt__BaseCommand(c, node, line, Lyt__HashNumber(e->id + n + i + 49),
                                                                LYT_RENDER_COMMAND_TYPE_RECTANGLE);
                        if (r) r->renderData.rectangle.backgroundColor = border->color;
                    }
                    offset += (row ? child->dimensions.width : child->dimensions.height) + (f32)L->childGap;
                }
            }
        }
    }
    // The id of the scissor end uses the root's child count.
    if (Lyt__ElementHasConfig(e, LYT__CONFIG_CLIP))
        Lyt__EmitScissorEnd(c, Lyt__HashNumber(e->id + root->rootChildCount + 59));
}

// Clears the commands and clip nodes, then handles each root in order: its position, an optional
// root scissor, and a seed node. A depth-first walk follows, visiting each node twice.
void Lyt__PositionAndEmit(Lyt_Context* c) {
    c->renderCommands.length = 0;
    c->clipPathNodes.length = 0;
    Lyt_Array<Lyt__LayoutElementTreeNode>* stack = &c->layoutElementTreeNodeArray;
    for (i32 r = 0; r < c->layoutElementTreeRoots.length; ++r) {
        Lyt__LayoutElementTreeRoot* treeRoot = &c->layoutElementTreeRoots.internalArray[r];
        Lyt_LayoutElement* e = lyt_get(&c->layoutElements, treeRoot->layoutElementIndex);
        // A floating root is placed against the parent entry's box, as last written by FirstVisit.
        Lyt_LayoutElementHashMapItem* parent = Lyt__GetHashMapItem(c, treeRoot->parentId);
        Lyt_Vector2 position = {0, 0};
        Lyt_FloatingElementConfig* f = (Lyt_FloatingElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_FLOATING);
        f32 w = e->dimensions.width, h = e->dimensions.height;
        if (f) {
            Lyt_BoundingBox pb = parent->boundingBox;
            // Attach points run 0 to 8. pp / 3 picks the column (left, center, right) and pp % 3
            // the row (top, center, bottom). For example, parent 8 with element 0 puts the
            // top-left corner at the parent's bottom-right.
            u32 pp = f->attachPoints.parent, ep = f->attachPoints.element;
            position.x = pp <= 2 ? pb.x : pp <= 5 ? pb.x + pb.width / 2 : pb.x + pb.width;
            if (ep >= 3 && ep <= 5) position.x -= w / 2;
            else if (ep >= 6 && ep <= 8) position.x -= w;
            u32 pr = pp % 3, er = ep % 3;
            position.y = pr == 0 ? pb.y : pr == 1 ? pb.y + pb.height / 2 : pb.y + pb.height;
            if (er == 1) position.y -= h / 2;
            else if (er == 2) position.y -= h;
            position.x += f->offset.x;
            position.y += f->offset.y;
            // The anchor is the parent's center, or for attach-to-root the attach point plus the
            // offset. Fitting uses only the scale and translate on the diagonal of the parent's
            // transform.
            if (f->keepInLayout == 1) {
                Lyt_Vector2 anchor = {pb.x + pb.width / 2, pb.y + pb.height / 2};
                if (f->attachTo == LYT_ATTACH_TO_ROOT) {
                    f32 fractions[3] = {0, 0.5f, 1};
                    anchor = {pb.x + pb.width * fractions[(pp / 3) % 3] + f->offset.x,
                              pb.y + pb.height * fractions[pp % 3] + f->offset.y};
                }
                Lyt_Transform2D pt = Lyt__EntryRenderTransform(parent);
                position.x = Lyt__FitFloatingAxis(position.x, w, f->expand.width, anchor.x, pt.m00, pt.tx,
                                                  c->layoutDimensions.width);
                position.y = Lyt__FitFloatingAxis(position.y, h, f->expand.height, anchor.y, pt.m11, pt.ty,
                                                  c->layoutDimensions.height);
            }
        }
        Lyt__WalkRoot walkRoot = {e->id, e->children.length, treeRoot->zIndex};
        // The root scissor uses the clip rectangle intersected over enclosing clips, drawn with
        // the identity. It is closed by the scissor end after the walk.
        if (treeRoot->clipElementId) {
            const Lyt_BoundingBox clipBox = Lyt__ClipRectForElement(c, treeRoot->clipElementId);
            if (Lyt_RenderCommand* cmd = Lyt__NewRenderCommand(c)) {
                cmd->boundingBox = clipBox;
                cmd->id = Lyt__HashNumber(e->id + e->children.length + 58);
                cmd->zIndex = treeRoot->zIndex;
                cmd->opacity = treeRoot->opacity;
                cmd->transform = Lyt__IdentityTransform();
                cmd->commandType = LYT_RENDER_COMMAND_TYPE_SCISSOR_START;
            }
        }
        Lyt__LayoutElementTreeNode node = {};
        node.layoutElement = e;
        node.position = position;
        node.nextChildOffset = {e->layoutConfig->padding.left, e->layoutConfig->padding.top};
        Lyt_SharedElementConfig* s = (Lyt_SharedElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_SHARED);
        node.opacity = (s ? s->opacity : 1.0f) * treeRoot->opacity;
        Lyt__LocalTransforms local = Lyt__ElementTransform(e, position.x, position.y, w, h);
        // An entry that was never given a transform counts as the identity, so the root starts
        // from its local transform alone.
        node.transform = Lyt__MultiplyTransform(Lyt__EntryRenderTransform(parent), local.full);
        Lyt_Transform2D parentHit = Lyt__IdentityTransform();
        // The parent's forward hit transform is recovered by inverting its stored inverse. A
        // singular parent, or one without a hit transform, counts as the identity.
        if (parent->hasHitTransform && !parent->hitSingular) {
            Lyt_Transform2D inv;
            if (Lyt__InvertTransform(parent->hitInverse, &inv)) parentHit = inv;
        }
        node.hitTransform = Lyt__MultiplyTransform(parentHit, local.matrixOnly);
        // The clip path is inherited only when the parent wrote it in this generation.
        node.clipPath = parent->clipPathGeneration == c->generation ? parent->clipPath : 0;

        // The tree-node array is the walk stack, and visited flags are indexed by slot.
        stack->length = 0;
        lyt_add(stack, node);
        c->treeNodeVisited.internalArray[0] = 0;
        // An unvisited top gets FirstVisit and stays put while its children are pushed. A visited
        // top has no children left, so it is popped for SecondVisit.
        while (stack->length > 0) {
            i32 top = stack->length - 1;
            if (!c->treeNodeVisited.internalArray[top]) {
                Lyt__FirstVisit(c, top, &walkRoot);
                continue;
            }
            Lyt__LayoutElementTreeNode done = stack->internalArray[top];
            stack->length--;
            Lyt__SecondVisit(c, &done, &walkRoot);
        }
        if (treeRoot->clipElementId) Lyt__EmitScissorEnd(c, Lyt__HashNumber(e->id + e->children.length + 59));
    }
}
