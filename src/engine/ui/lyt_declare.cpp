// Element declaration: turns one Lyt_ElementDeclaration into the open element's layout config and
// typed configs, registers its id, opens floating layers as tree roots and scroll containers.
#include "engine/ui/lyt_internal.h"

#include <string.h>

// An element's entries must be contiguous in elementConfigs; the first successful add sets their
// start. A null config, or a full array, is skipped.
static void Lyt__AttachConfig(Lyt_Context* c, Lyt_LayoutElement* e, u32 type, void* config) {
    if (!config) return;
    Lyt__ElementConfig* stored = lyt_add(&c->elementConfigs, Lyt__ElementConfig{type, config});
    if (!stored) return;
    if (e->elementConfigs.length == 0) e->elementConfigs.internalArray = stored;
    e->elementConfigs.length++;
}

// A radius counts as set when any of its bytes differs from zero.
static bool Lyt__RadiusSet(const Lyt_CornerRadius& r) {
    static const Lyt_CornerRadius zero = {};
    return memcmp(&r, &zero, sizeof r) != 0;  // bit by bit: -0 counts as set
}

// Must run right after an open, while that element is on top of the stack. The root is configured
// this way by Lyt_BeginLayout.
void Lyt__ConfigureOpenElement(Lyt_ElementDeclaration d) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c || c->booleanWarnings.maxElementsExceeded) return;
    if (c->openLayoutElementStack.length < 1) {
        Lyt__ReportOutOfRange();
        return;
    }
    Lyt_LayoutElement* e = Lyt__GetOpenLayoutElement(c);
    // The element's index is kept for the arrays indexed by element.
    i32 elementIndex = c->openLayoutElementStack.internalArray[c->openLayoutElementStack.length - 1];

    // 1. Layout config, margins and border widths folded into padding.
    Lyt_LayoutConfig layout = {};
    layout.sizing = d.sizing;
    layout.padding = d.padding;
    // Border widths widen the padding unless the border is an overlay. Margins always widen it,
    // and on fixed axes they also grow min and max, so the content keeps its size: a fixed width
    // of 100 with margins 5 and 5 becomes 110.
    if (!d.border.overlay) {
        layout.padding.left += d.border.width.left;
        layout.padding.right += d.border.width.right;
        layout.padding.top += d.border.width.top;
        layout.padding.bottom += d.border.width.bottom;
    }
    layout.padding.left += (f32)d.margin.left;
    layout.padding.right += (f32)d.margin.right;
    layout.padding.top += (f32)d.margin.top;
    layout.padding.bottom += (f32)d.margin.bottom;
    if (d.margin.left || d.margin.right || d.margin.top || d.margin.bottom) {
        if (layout.sizing.width.kind == LYT_SIZING_FIXED) {
            layout.sizing.width.min += (f32)(d.margin.left + d.margin.right);
            layout.sizing.width.max += (f32)(d.margin.left + d.margin.right);
        }
        if (layout.sizing.height.kind == LYT_SIZING_FIXED) {
            layout.sizing.height.min += (f32)(d.margin.top + d.margin.bottom);
            layout.sizing.height.max += (f32)(d.margin.top + d.margin.bottom);
        }
    }
    layout.childGap = d.childGap;
    layout.childAlignment = d.childAlignment;
    layout.layoutDirection = d.layoutDirection;
    layout.margin = d.margin;
    Lyt_LayoutConfig* storedLayout = lyt_add(&c->layoutConfigs, layout);
    // When layoutConfigs is full, the element keeps the shared default config.
    e->layoutConfig = storedLayout ? storedLayout : &Lyt__defaultLayoutConfig;

    // 2. Clip path.
    e->clipPath = (d.clipPath && d.clipPath->pointCount >= 3) ? d.clipPath : nullptr;

    // 3. Percent fractions over 1 (one report per element).
    if ((d.sizing.width.kind == LYT_SIZING_PERCENT && d.sizing.width.min > 1) ||
        (d.sizing.height.kind == LYT_SIZING_PERCENT && d.sizing.height.min > 1))
        Lyt__ReportError(c, LYT_ERROR_TYPE_PERCENTAGE_OVER_1,
                         "Lyt: a LYT_SIZING_PERCENT fraction above 1.0 was given; fractions run from 0 to 1 (0.2 is "
                         "20%).");

    // 4. The element's config entries start here.
    e->elementConfigs.length = 0;
    // The element's entries start at the current end of elementConfigs, and Lyt__AttachConfig
    // appends to them.
    e->elementConfigs.internalArray = c->elementConfigs.internalArray + c->elementConfigs.length;

    // 5. Opacity and local transform.
    f32 opacity = d.opacity.enabled ? d.opacity.value : 1.0f;
    // Identity values, used when no transform is enabled.
    Lyt_Vector2 scale = {1, 1}, translate = {0, 0}, origin = {0, 0};
    f32 matrix[4] = {1, 0, 0, 1};
    if (d.transform.enabled) {
        scale = d.transform.scale;
        translate = d.transform.translate;
        origin = d.transform.origin;
        // An all-zero matrix means none was given, and the identity is kept.
        bool zero = d.transform.matrix[0] == 0 && d.transform.matrix[1] == 0 && d.transform.matrix[2] == 0 &&
                    d.transform.matrix[3] == 0;
        if (!zero) memcpy(matrix, d.transform.matrix, sizeof matrix);
        if (d.skewClamped)
            Lyt__ReportErrorWithIds(c, LYT_ERROR_TYPE_SKEW_CLAMPED, "A skew of 90 degrees or more was clamped to 89.9.",
                                    d.id, Lyt_ElementId{});
    }

    // 6. Shared config.
    Lyt_SharedElementConfig* shared = nullptr;
    // A shared config is stored only when some field differs from its default.
    bool wantShared = d.backgroundColor.a > 0 || Lyt__RadiusSet(d.cornerRadius) || d.userData ||
                      d.opacity.enabled || d.transform.enabled;
    if (wantShared) {
        Lyt_SharedElementConfig s = {};
        if (d.backgroundColor.a > 0) s.backgroundColor = d.backgroundColor;
        if (Lyt__RadiusSet(d.cornerRadius)) s.cornerRadius = d.cornerRadius;
        s.userData = d.userData;
        s.opacity = opacity;
        s.scale = scale;
        s.translate = translate;
        memcpy(s.matrix, matrix, sizeof matrix);
        s.origin = origin;
        shared = lyt_add(&c->sharedElementConfigs, s);
        Lyt__AttachConfig(c, e, LYT__CONFIG_SHARED, shared);
    }

    // 7, 8. Image and aspect ratio.
    if (d.image) Lyt__AttachConfig(c, e, LYT__CONFIG_IMAGE, lyt_add(&c->imageElementConfigs, d.image));
    if (d.aspectRatio > 0) {
        Lyt__AttachConfig(c, e, LYT__CONFIG_ASPECT, lyt_add(&c->aspectRatioElementConfigs, d.aspectRatio));
        // The index is recorded alongside the config so aspect elements can be found again by
        // index.
        lyt_add(&c->aspectRatioElementIndexes, elementIndex);
    }

    // 9. Floating layer: a new tree root.
    Lyt_ElementId declaredId = d.id;
    // A floating element becomes a new tree root with its own parent id, clip and z-index.
    if (d.floating.attachTo != LYT_ATTACH_NONE) {
        Lyt_FloatingElementConfig f = {};
        f.offset = d.floating.offset;
        f.expand = d.floating.expand;
        f.zIndex = d.floating.zIndex;
        f.attachPoints = d.floating.attachPoints;
        f.pointerCaptureMode = d.floating.pointerCaptureMode;
        f.attachTo = d.floating.attachTo;
        f.clipTo = d.floating.clipTo;
        f.keepInLayout = d.floating.keepInLayout;
        // Searches the open elements below for the nearest floating ancestor and raises the
        // z-index to that ancestor's if it is higher. A declared 2 under an ancestor at 5 becomes
        // 5.
        for (i32 i = c->openLayoutElementStack.length - 2; i >= 0; --i) {
            Lyt_LayoutElement* below = lyt_get(&c->layoutElements, c->openLayoutElementStack.internalArray[i]);
            Lyt_FloatingElementConfig* bf =
                (Lyt_FloatingElementConfig*)Lyt__FindElementConfig(below, LYT__CONFIG_FLOATING);
            if (bf) {
                if (f.zIndex < bf->zIndex) f.zIndex = bf->zIndex;
                break;
            }
        }
        u32 parentId = d.floating.parentId, clipElement = 0;
        if (d.floating.attachTo == LYT_ATTACH_TO_PARENT) {
            parentId = Lyt__GetParentOfOpenElement(c)->id;
            clipElement = c->openClipElementStack.length > 0
                              ? c->openClipElementStack.internalArray[c->openClipElementStack.length - 1]
                              : 0;
        } else if (d.floating.attachTo == LYT_ATTACH_TO_ELEMENT_WITH_ID) {
            Lyt_LayoutElementHashMapItem* parent = Lyt__GetHashMapItem(c, d.floating.parentId);
            if (Lyt__IsDefaultHashMapItem(parent)) {
                Lyt__ReportError(c, LYT_ERROR_TYPE_FLOATING_CONTAINER_PARENT_NOT_FOUND,
                                 "Lyt: a floating element names a parentId that no element has.");
            } else if (parent->generation == c->generation + 1 && parent->layoutElement) {
                i32 parentIndex = (i32)(parent->layoutElement - c->layoutElements.internalArray);
                clipElement = (u32)*lyt_get(&c->layoutElementClipElementIds, parentIndex);
            }
        } else if (d.floating.attachTo == LYT_ATTACH_TO_ROOT) {
            parentId = Lyt__HashString(Lyt_String{1, 18, "Lyt__RootContainer"}, 0, 0).id;
        }
        // An anonymous floating element gets an id seeded with the current root count. For
        // example, a third root, with two already listed, uses seed 2.
        if (declaredId.id == 0) {
            declaredId = Lyt__HashString(Lyt_String{1, 22, "Lyt__FloatingContainer"},
                                         (u32)c->layoutElementTreeRoots.length, 0);
        }
        u32 clipId = d.floating.clipTo ? clipElement : 0;
        *lyt_get(&c->layoutElementClipElementIds, elementIndex) = (i32)clipId;
        // This push is matched by the floating pop in Lyt__CloseElement.
        lyt_add(&c->openClipElementStack, clipId);
        // Multiplies the shared opacities of the open elements below this one. For example, 0.5
        // and 0.8 give 0.4.
        f32 layerOpacity = 1;
        for (i32 i = 0; i < c->openLayoutElementStack.length - 1; ++i) {
            // The root sits on the stack twice; count it once.
            if (i > 0 && c->openLayoutElementStack.internalArray[i] == 0) continue;
            Lyt_LayoutElement* below = lyt_get(&c->layoutElements, c->openLayoutElementStack.internalArray[i]);
            Lyt_SharedElementConfig* s = (Lyt_SharedElementConfig*)Lyt__FindElementConfig(below, LYT__CONFIG_SHARED);
            if (s) layerOpacity *= s->opacity;
        }
        lyt_add(&c->layoutElementTreeRoots,
                Lyt__LayoutElementTreeRoot{elementIndex, parentId, clipId, f.zIndex, layerOpacity});
        f.parentId = parentId;
        Lyt__AttachConfig(c, e, LYT__CONFIG_FLOATING, lyt_add(&c->floatingElementConfigs, f));
    }

    // 10. Custom.
    if (d.custom) Lyt__AttachConfig(c, e, LYT__CONFIG_CUSTOM, lyt_add(&c->customElementConfigs, d.custom));

    // 11. Id: the declared one (the earlier anonymous id becomes its alias), else an anonymous one.
    if (declaredId.id != 0) {
        // The earlier id is kept in the map as an alias of the declared one.
        u32 alias = e->id;
        e->id = declaredId.id;
        Lyt__AddHashMapItem(c, declaredId, e, alias);
        *lyt_get(&c->layoutElementIdStrings, elementIndex) = declaredId.stringId;
    } else if (e->id == 0) {
        // An anonymous id is generated only when the element has none yet.
        Lyt__GenerateIdForAnonymousElement(c, e, Lyt__GetParentOfOpenElement(c));
    }

    // 12. Clip and scroll container.
    if (d.clip.horizontal || d.clip.vertical) {
        Lyt__AttachConfig(c, e, LYT__CONFIG_CLIP, lyt_add(&c->clipElementConfigs, d.clip));
        // Matched by the clip pop in Lyt__CloseElement. Descendants created meanwhile record this
        // id as their clip.
        lyt_add(&c->openClipElementStack, e->id);
        // The ids in the list are unique (an entry is added only when none has the id), so the
        // search may start anywhere.
        const i32 n = c->scrollContainerDatas.length;
        // Starts from the hint when it lies in range, otherwise from 0, and wraps around.
        // scrollContainer holds the slot plus one, so 0 means none, and the new hint points just
        // past the match.
        i32 at = c->scrollContainerHint >= 0 && c->scrollContainerHint < n ? c->scrollContainerHint : 0;
        bool found = false;
        for (i32 k = 0; k < n; ++k, at = at + 1 < n ? at + 1 : 0) {
            Lyt__ScrollContainerData* s = &c->scrollContainerDatas.internalArray[at];
            if (s->elementId == e->id) {
                s->openThisFrame = 1;
                s->layoutElement = e;
                s->clipConfig = d.clip;
                e->scrollContainer = at + 1;
                c->scrollContainerHint = at + 1;
                found = true;
                break;
            }
        }
        if (!found) {
            Lyt__ScrollContainerData s = {};
            s.layoutElement = e;
            s.scrollOrigin = {-1, -1};
            s.elementId = e->id;
            s.openThisFrame = 1;
            s.clipConfig = d.clip;
            // A new entry goes to slot n, giving scrollContainer n + 1. When the array is full,
            // the element keeps 0.
            if (lyt_add(&c->scrollContainerDatas, s)) e->scrollContainer = n + 1;
        }
    }

    // 13. Border.
    if (d.border.width.left != 0 || d.border.width.right != 0 || d.border.width.top != 0 ||
        d.border.width.bottom != 0 || d.border.betweenChildren != 0) {
        Lyt_BorderElementConfig b = {d.border.color, d.border.width, d.border.betweenChildren};
        Lyt__AttachConfig(c, e, LYT__CONFIG_BORDER, lyt_add(&c->borderElementConfigs, b));
    }

    // 14.
    e->pointerMode = d.pointerMode;
}
