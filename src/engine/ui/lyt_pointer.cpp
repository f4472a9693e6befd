// Pointer input against the last layout: the hit test (recording the ids under the pointer, or
// answering one point), hover and scroll queries, and the scroll containers' drag, wheel,
// momentum and elastic edges.
#include "engine/ui/lyt_internal.h"

// Nonzero winding rule. An edge crossing the point's row upward with the point on its left (cross
// > 0) adds one, and one crossing downward with the point on its right subtracts one. The
// half-open test a.y <= p.y < b.y keeps a vertex lying on the row from being counted twice. With
// count 0 the loop does not run and the point is outside.
static bool Lyt__PointInPolygon(const Lyt_Vector2* pts, u32 count, Lyt_Vector2 p) {
    i32 winding = 0;
    for (u32 i = 0; i < count; ++i) {
        Lyt_Vector2 a = pts[i], b = pts[(i + 1) % count];
        f32 cross = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
        if (a.y <= p.y) {
            if (p.y < b.y && cross > 0) winding++;
        } else if (b.y <= p.y && cross < 0) {
            winding--;
        }
    }
    return winding != 0;
}

// Every edge is inclusive, so a point on the border hits, and a box of zero width still hits along
// its line.
static bool Lyt__InsideBox(Lyt_BoundingBox b, Lyt_Vector2 p) {
    return b.x <= p.x && p.x <= b.x + b.width && b.y <= p.y && p.y <= b.y + b.height;
}

// The checks run in order, and the first failure rejects the point. The chain of clip-path
// polygons is tested first, then a singular hit transform, then the element's own box with the
// point mapped by its hit inverse, and last the rectangle of the enclosing clip element.
static bool Lyt__HitsElement(Lyt_Context* c, i32 index, Lyt_Vector2 p) {
    Lyt_LayoutElement* e = &c->layoutElements.internalArray[index];
    Lyt_LayoutElementHashMapItem* I = Lyt__ElementHashMapItem(c, e);
    if (Lyt__IsDefaultHashMapItem(I)) return false;  // never placed: not hit
    Lyt_BoundingBox box = I->boundingBox;
    Lyt_Transform2D hitInverse = I->hitInverse;
    bool hasHit = I->hasHitTransform, singular = I->hitSingular;
    // A clip path written in an earlier generation is stale, so it is treated as none.
    i32 clipPath = I->clipPathGeneration == c->generation ? I->clipPath : 0;
    u32 clipId = (u32)c->layoutElementClipElementIds.internalArray[index];

    Lyt_Vector2 q = hasHit ? Lyt__ApplyTransform(&hitInverse, p) : p;
    // Clip-path nodes are 1-based and 0 ends the chain. The guard allows at most length + 1 steps,
    // so a chain that loops back cannot spin forever. An index past the array also ends the walk.
    for (i32 guard = 0; clipPath > 0 && guard <= c->clipPathNodes.length; ++guard) {
        if (clipPath > c->clipPathNodes.length) break;
        Lyt__ClipPathNode* node = &c->clipPathNodes.internalArray[clipPath - 1];
        // Each polygon is tested against the raw pointer mapped through that node's own inverse,
        // not against q.
        Lyt_Vector2 np = node->hasInverse ? Lyt__ApplyTransform(&node->inverse, p) : p;
        if (!Lyt__PointInPolygon(node->points, node->pointCount, np)) return false;
        clipPath = node->parent;
    }
    // The hit transform could not be inverted, for example when a scale is zero, so the element is
    // never hit.
    if (singular) return false;
    if (!Lyt__InsideBox(box, q)) return false;
    // The clip element's rectangle is tested with the pointer mapped by the clip element's own hit
    // inverse, not by this element's.
    if (clipId != 0) {
        Lyt_LayoutElementHashMapItem* J = Lyt__GetHashMapItem(c, clipId);
        Lyt_Vector2 cp = J->hasHitTransform ? Lyt__ApplyTransform(&J->hitInverse, p) : p;
        if (!Lyt__InsideBox(Lyt__ClipRectForElement(c, clipId), cp)) return false;
    }
    return true;
}

// Recording mode fills the pointer-over ids and returns false; query mode answers the point.
static bool Lyt__HitTest(Lyt_Context* c, Lyt_Vector2 p, bool record) {
    // Roots are tried from the last to the first, the reverse of the order Lyt__PositionAndEmit
    // paints them in, so the root drawn on top is tested first. The children buffer serves as a
    // scratch stack, and its length is reset to zero on every way out. Children are searched
    // whether or not their parent was hit.
    Lyt_Array<i32>* stack = &c->layoutElementChildrenBuffer;
    for (i32 r = c->layoutElementTreeRoots.length - 1; r >= 0; --r) {
        Lyt__LayoutElementTreeRoot* root = &c->layoutElementTreeRoots.internalArray[r];
        bool found = false;
        stack->length = 0;
        lyt_add(stack, root->layoutElementIndex);
        while (stack->length > 0) {
            i32 index = stack->internalArray[--stack->length];
            // Indices outside the element array are skipped rather than read.
            if (index < 0 || index >= c->layoutElements.length) continue;
            Lyt_LayoutElement* e = &c->layoutElements.internalArray[index];
            if (Lyt__HitsElement(c, index, p)) {
                found = true;
                // Elements with pointerMode 1 neither record nor answer a query, but their
                // children are still searched. Recording adds the id and then its alias, when it
                // has one.
                if (record && e->pointerMode != 1) {
                    Lyt_LayoutElementHashMapItem* I = Lyt__ElementHashMapItem(c, e);
                    lyt_add(&c->pointerOverIds, I->elementId);
                    if (I->idAlias != 0) {
                        Lyt_ElementId alias = {};
                        alias.id = I->idAlias;
                        lyt_add(&c->pointerOverIds, alias);
                    }
                } else if (!record && e->pointerMode != 1) {
                    // In query mode the first hit on any element other than pointerMode 1 answers
                    // the question.
                    stack->length = 0;
                    return true;
                }
            }
            // Text elements are leaves, so their children are never pushed.
            if (e->textElementData) continue;
            // Children are pushed last to first, so the first child is popped first. When the
            // buffer is full, the remaining children are dropped.
            for (i32 k = e->children.length - 1; k >= 0; --k) {
                if (!lyt_add(stack, e->children.elements[k])) break;
            }
        }
        // A hit inside a floating root whose pointerCaptureMode is 0 ends the search, so roots
        // beneath it record nothing. Any other root lets lower roots record too.
        if (found) {
            Lyt_LayoutElement* re = lyt_get(&c->layoutElements, root->layoutElementIndex);
            Lyt_FloatingElementConfig* f =
                (Lyt_FloatingElementConfig*)Lyt__FindElementConfig(re, LYT__CONFIG_FLOATING);
            if (f && f->pointerCaptureMode == 0) break;
        }
    }
    stack->length = 0;
    return false;
}

// Does nothing once the element limit has been exceeded. In that case the position, the ids and
// the state all keep their old values.
void Lyt_SetPointerState(Lyt_Vector2 position, u8 down) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c || c->booleanWarnings.maxElementsExceeded) return;
    c->pointerPosition = position;
    c->pointerOverIds.length = 0;
    Lyt__HitTest(c, position, true);
    if (down) {
        // Four states. Pressing after a release (2 or 3) gives 0, pressing again gives 1, and 1
        // stays 1 while held. Releasing from 0 or 1 gives 2, the next release gives 3, and 3 stays
        // 3. So 0 and 2 each last one call.
        if (c->pointerState == 2 || c->pointerState == 3) c->pointerState = 0;
        else if (c->pointerState == 0) c->pointerState = 1;
    } else {
        if (c->pointerState == 0 || c->pointerState == 1) c->pointerState = 2;
        else if (c->pointerState == 2) c->pointerState = 3;
    }
}

// Answers against the last layout without touching pointerOverIds.
bool Lyt_IsPointOverElement(Lyt_Vector2 position) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c || c->booleanWarnings.maxElementsExceeded) return false;
    return Lyt__HitTest(c, position, false);
}

// The box is the one written by the last positioning pass. The found flag is 1 only when the id
// has an entry.
Lyt_ElementData Lyt_GetElementData(Lyt_ElementId id) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return Lyt_ElementData{};
    Lyt_LayoutElementHashMapItem* item = Lyt__GetHashMapItem(c, id.id);
    if (Lyt__IsDefaultHashMapItem(item)) return Lyt_ElementData{};
    return Lyt_ElementData{item->boundingBox, 1};
}

// A linear scan over the ids recorded by the last Lyt_SetPointerState, aliases included.
bool Lyt_PointerOver(Lyt_ElementId id) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return false;
    for (i32 i = 0; i < c->pointerOverIds.length; ++i)
        if (c->pointerOverIds.internalArray[i].id == id.id) return true;
    return false;
}

Lyt_ElementIdArray Lyt_GetPointerOverIds() {
    return Lyt__currentContext ? Lyt__currentContext->pointerOverIds : Lyt_ElementIdArray{};
}

// The element being declared, with its anonymous id made when it has none yet.
static Lyt_LayoutElement* Lyt__OpenElementWithId(Lyt_Context* c) {
    // The anonymous id is made here, from the parent of the open element, so it can be compared
    // before the element closes.
    Lyt_LayoutElement* e = Lyt__GetOpenLayoutElement(c);
    if (e->id == 0) Lyt__GenerateIdForAnonymousElement(c, e, Lyt__GetParentOfOpenElement(c));
    return e;
}

// Compares against ids recorded from the previous layout, so the answer lags one pointer update
// behind the declaration.
bool Lyt_Hovered() {
    Lyt_Context* c = Lyt__currentContext;
    if (!c || c->booleanWarnings.maxElementsExceeded) return false;
    Lyt_LayoutElement* e = Lyt__OpenElementWithId(c);
    for (i32 i = 0; i < c->pointerOverIds.length; ++i)
        if (c->pointerOverIds.internalArray[i].id == e->id) return true;
    return false;
}

// Matches the scroll data by the layout element's address. An element without scroll data reads as
// {0, 0}.
Lyt_Vector2 Lyt_GetScrollOffset() {
    Lyt_Context* c = Lyt__currentContext;
    if (!c || c->booleanWarnings.maxElementsExceeded) return {0, 0};
    Lyt_LayoutElement* e = Lyt__OpenElementWithId(c);
    for (i32 i = 0; i < c->scrollContainerDatas.length; ++i)
        if (c->scrollContainerDatas.internalArray[i].layoutElement == e)
            return c->scrollContainerDatas.internalArray[i].scrollPosition;
    return {0, 0};
}

// Returns the first entry with this element id, or null.
static Lyt__ScrollContainerData* Lyt__FindScrollContainer(Lyt_Context* c, u32 id) {
    for (i32 i = 0; i < c->scrollContainerDatas.length; ++i)
        if (c->scrollContainerDatas.internalArray[i].elementId == id) return &c->scrollContainerDatas.internalArray[i];
    return nullptr;
}

Lyt_ScrollContainerData Lyt_GetScrollContainerData(Lyt_ElementId id) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return Lyt_ScrollContainerData{};
    Lyt__ScrollContainerData* s = Lyt__FindScrollContainer(c, id.id);
    if (!s) return Lyt_ScrollContainerData{};
    Lyt_ScrollContainerData r = {};
    // This points into the scroll data array. A swap-back removal in Lyt_UpdateScrollContainers
    // moves another container's data into that slot.
    r.scrollPosition = &s->scrollPosition;
    r.scrollContainerDimensions = {s->boundingBox.width, s->boundingBox.height};
    r.contentDimensions = s->contentSize;
    r.config = s->clipConfig;
    r.found = 1;
    return r;
}

void Lyt_ResetScrollMomentum(Lyt_ElementId id) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return;
    Lyt__ScrollContainerData* s = Lyt__FindScrollContainer(c, id.id);
    if (!s) return;
    // Setting the origin to the current position and the time to zero means an ongoing drag's
    // release produces no fling, because that needs momentumTime above 0.016.
    s->scrollOrigin = s->scrollPosition;
    s->scrollMomentum = {0, 0};
    s->momentumTime = 0;
}

// Content pulled past an end eases back: p > 0 or p < L (L <= 0).
static void Lyt__EdgeSpring(f32* p, f32* m, f32 L) {
    // Each call keeps 82% of the overshoot and 75% of the momentum, and snaps to the edge within
    // half a unit. For example, with L = -100 and p = -110 the position becomes -100 + (-10)(0.82)
    // = -108.2. With p = 10 it becomes 8.2.
    if (*p > 0) {
        *p *= 0.82f;
        *m *= 0.75f;
        if (*p < 0.5f) *p = 0;
    } else if (*p < L) {
        *p = L + (*p - L) * 0.82f;
        *m *= 0.75f;
        if (*p - L > -0.5f) *p = L;
    }
}

// An axis scrolls only when clipping is enabled on it, fit-children is off for it, and the content
// is larger than the element. Without a layout element the dimensions count as zero.
static void Lyt__ScrollableAxes(Lyt__ScrollContainerData* s, bool* x, bool* y) {
    Lyt_Dimensions d = s->layoutElement ? s->layoutElement->dimensions : Lyt_Dimensions{};
    *y = s->clipConfig.vertical && !s->clipConfig.fitChildrenY && d.height < s->contentSize.height;
    *x = s->clipConfig.horizontal && !s->clipConfig.fitChildrenX && d.width < s->contentSize.width;
}

// The lowest scroll position, so positions range over [limit, 0]. An element 200 high with content
// 500 high gives -300. Content that fits gives 0.
static f32 Lyt__Limit(f32 element, f32 content) { return content > element ? element - content : 0.0f; }

static void Lyt__SpringAxes(Lyt__ScrollContainerData* s, bool doX, bool doY) {
    Lyt_Dimensions d = s->layoutElement ? s->layoutElement->dimensions : Lyt_Dimensions{};
    if (doY) Lyt__EdgeSpring(&s->scrollPosition.y, &s->scrollMomentum.y, Lyt__Limit(d.height, s->contentSize.height));
    if (doX) Lyt__EdgeSpring(&s->scrollPosition.x, &s->scrollMomentum.x, Lyt__Limit(d.width, s->contentSize.width));
}

static void Lyt__ApplyMomentum(f32* p, f32* m) {
    *p += *m;
    *m *= 0.95f;
    if (*m > -0.1f && *m < 0.1f) *m = 0;
}

// Each update does four things in order. It drops containers not opened since the last update. It
// turns a finished drag into a fling. It applies momentum and edge springs to every remaining
// container. Then it picks one scrollable container under the pointer to receive the wheel and the
// drag.
void Lyt_UpdateScrollContainers(u8 enableDragScrolling, Lyt_Vector2 wheelDelta, f32 deltaTime) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return;
    // A drag can run only while the pointer is down (states 0 and 1).
    bool active = enableDragScrolling && (c->pointerState == 0 || c->pointerState == 1);
    Lyt__ScrollContainerData* winner = nullptr;
    i32 winnerIndex = -1;
    for (i32 i = 0; i < c->scrollContainerDatas.length; ++i) {
        Lyt__ScrollContainerData* s = &c->scrollContainerDatas.internalArray[i];
        // Swap-back removal moves the last entry into slot i, so i is revisited. The order of the
        // entries changes.
        if (!s->openThisFrame) {
            lyt_remove_swapback(&c->scrollContainerDatas, i);
            --i;
            continue;
        }
        // Cleared so the entry is removed on the next update unless the layout opens it again.
        s->openThisFrame = 0;
        if (!active && s->pointerScrollActive) {
            // A fling needs a drag longer than 0.016 and a movement of more than 10 units on that
            // axis. For example, a drag of 100 over 0.2 gives momentum 100 × 0.04 / 0.2 = 20 per
            // update.
            if (s->momentumTime > 0.016f) {
                f32 dx = s->scrollPosition.x - s->scrollOrigin.x, dy = s->scrollPosition.y - s->scrollOrigin.y;
                if (dx > 10 || dx < -10) s->scrollMomentum.x = dx * (0.04f / s->momentumTime);
                if (dy > 10 || dy < -10) s->scrollMomentum.y = dy * (0.04f / s->momentumTime);
            }
            s->pointerScrollActive = 0;
            s->pointerOrigin = {0, 0};
            s->scrollOrigin = {0, 0};
            s->momentumTime = 0;
        }
        Lyt_Dimensions d = s->layoutElement ? s->layoutElement->dimensions : Lyt_Dimensions{};
        // Momentum and springs run on every open container, scrollable or not.
        Lyt__ApplyMomentum(&s->scrollPosition.x, &s->scrollMomentum.x);
        Lyt__EdgeSpring(&s->scrollPosition.x, &s->scrollMomentum.x, Lyt__Limit(d.width, s->contentSize.width));
        Lyt__ApplyMomentum(&s->scrollPosition.y, &s->scrollMomentum.y);
        Lyt__EdgeSpring(&s->scrollPosition.y, &s->scrollMomentum.y, Lyt__Limit(d.height, s->contentSize.height));
        bool sx, sy;
        Lyt__ScrollableAxes(s, &sx, &sy);
        if (!sx && !sy) continue;
        i32 j = -1;
        // The last occurrence of the id is kept. Within one root a descendant is always recorded
        // after its ancestors, so the innermost container under the pointer has the highest index.
        for (i32 k = 0; k < c->pointerOverIds.length; ++k)
            if (c->pointerOverIds.internalArray[k].id == s->elementId) j = k;
        if (j >= 0 && j > winnerIndex) {
            winnerIndex = j;
            winner = s;
        }
    }
    if (!winner) return;
    bool sx, sy;
    Lyt__ScrollableAxes(winner, &sx, &sy);
    // The wheel feeds momentum, scaled by 2.2, and the position moves on the next update's
    // ApplyMomentum.
    if (sy) winner->scrollMomentum.y += wheelDelta.y * 2.2f;
    if (sx) winner->scrollMomentum.x += wheelDelta.x * 2.2f;
    // A drag starts only on the first down state (0) and otherwise continues an active one.
    // Momentum is zeroed, including any wheel input just added, so the position follows the
    // pointer directly.
    if (active && (winner->pointerScrollActive || c->pointerState == 0)) {
        winner->scrollMomentum = {0, 0};
        // The first drag frame only records the origins and does not move the content.
        if (!winner->pointerScrollActive) {
            winner->pointerOrigin = c->pointerPosition;
            winner->scrollOrigin = winner->scrollPosition;
            winner->pointerScrollActive = 1;
        } else {
            f32 changeX = 0, changeY = 0;
            Lyt_BoundingBox b = winner->boundingBox;
            if (sx) {
                f32 before = winner->scrollPosition.x;
                f32 next = winner->scrollOrigin.x + (c->pointerPosition.x - winner->pointerOrigin.x);
                // The position is clamped to [box width - content width, 0]. For example, with box
                // 200, content 500, origin -50 and pointer movement -400, next is -450 and it is
                // clamped to -300.
                winner->scrollPosition.x = KX_MAX(KX_MIN(next, 0.0f), b.width - winner->contentSize.width);
                changeX = winner->scrollPosition.x - before;
            }
            if (sy) {
                f32 before = winner->scrollPosition.y;
                f32 next = winner->scrollOrigin.y + (c->pointerPosition.y - winner->pointerOrigin.y);
                winner->scrollPosition.y = KX_MAX(KX_MIN(next, 0.0f), b.height - winner->contentSize.height);
                changeY = winner->scrollPosition.y - before;
            }
            // If the pointer has barely moved and the drag has run past 0.15, the origins and
            // timer restart. A later release then flings by the recent movement only.
            bool still = changeX > -0.1f && changeX < 0.1f && changeY > -0.1f && changeY < 0.1f;
            if (still && winner->momentumTime > 0.15f) {
                winner->momentumTime = 0;
                winner->pointerOrigin = c->pointerPosition;
                winner->scrollOrigin = winner->scrollPosition;
            } else {
                winner->momentumTime += deltaTime;
            }
        }
    }
    // The springs run again on the winner's scrollable axes, after the drag clamp and wheel input.
    Lyt__SpringAxes(winner, sx, sy);
}
