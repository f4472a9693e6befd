// The sizing half of the final layout: grow and shrink along both axes, text wrapping, baselines,
// wrapping rows, aspect ratios, height propagation and the z-order of the layout roots.
#include "engine/ui/lyt_internal.h"

// A text element without its data record (the array was full) is laid out as an empty box.
static bool Lyt__IsText(Lyt_LayoutElement* e) { return e->textElementData != nullptr; }

static Lyt_TextElementConfig* Lyt__TextConfig(Lyt_LayoutElement* e) {
    return (Lyt_TextElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_TEXT);
}

// These accessors pick the width side when x is true and the height side otherwise, so every
// sizing pass below is written once for both axes; Lyt__Size returns a pointer because callers
// write the new size through it.
static f32* Lyt__Size(Lyt_LayoutElement* e, bool x) { return x ? &e->dimensions.width : &e->dimensions.height; }
static f32 Lyt__MinSize(Lyt_LayoutElement* e, bool x) { return x ? e->minDimensions.width : e->minDimensions.height; }
static Lyt_SizingAxis* Lyt__Axis(Lyt_LayoutElement* e, bool x) {
    return x ? &e->layoutConfig->sizing.width : &e->layoutConfig->sizing.height;
}

// Resolves the i-th entry of the element's child index list into the context's element array.
static Lyt_LayoutElement* Lyt__Child(Lyt_Context* c, Lyt_LayoutElement* e, i32 i) {
    return lyt_get(&c->layoutElements, e->children.elements[i]);
}

// Grows the grow children of `buffer` into the free space `free` along the axis. A round that adds
// nothing (a step lost against a huge size) ends the distribution.
static void Lyt__DistributeGrowth(Lyt_Context* c, Lyt_Array<i32>* buffer, f32 free, bool x) {
    // Each round levels up the smallest children: all children at the smallest size grow together
    // until they reach the second smallest. For example, sizes 10 and 30 with 50 free: step is
    // min(20, 25) = 20, both are now 30 with 30 free; next round there is no second, so step is
    // min(30, 15) = 15 and both end at 45.
    while (free > 0.01f && buffer->length > 0) {
        f32 smallest = LYT_MAXFLOAT, second = LYT_MAXFLOAT;
        for (i32 i = 0; i < buffer->length; ++i) {
            f32 size = *Lyt__Size(lyt_get(&c->layoutElements, buffer->internalArray[i]), x);
            // A size equal to the current smallest is skipped so that second always ends up
            // strictly larger than smallest.
            if (Lyt__FloatEqual(size, smallest)) continue;
            if (size < smallest) {
                second = smallest;
                smallest = size;
            } else if (size > smallest) {
                second = KX_MIN(second, size);
            }
        }
        // The step is taken once the smallest is known: a step noted before a new smallest turned
        // up would move it by the gap between two earlier sizes, one small round after another.
        f32 step = second < LYT_MAXFLOAT ? second - smallest : free;
        // Capping the step at an even share keeps one round from handing more than the remaining
        // free space to the children at the smallest size.
        step = KX_MIN(step, free / (f32)buffer->length);
        f32 freeBefore = free;
        i32 countBefore = buffer->length;
        for (i32 i = 0; i < buffer->length; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, buffer->internalArray[i]);
            f32* size = Lyt__Size(child, x);
            // Only children at the smallest size grow this round; larger ones wait until the
            // smallest catch up with them.
            if (!Lyt__FloatEqual(*size, smallest)) continue;
            f32 before = *size;
            *size += step;
            f32 max = Lyt__Axis(child, x)->max;
            // A child that reaches its max is clamped and leaves the buffer; lyt_remove_swapback
            // moves the last entry into slot i, so i is stepped back to visit that entry.
            if (max <= *size) {
                *size = max;
                lyt_remove_swapback(buffer, i);
                --i;
            }
            // Free space drops by the growth actually applied, which is less than step for a child
            // clamped at its max.
            free -= *size - before;
        }
        if (free == freeBefore && buffer->length == countBefore) break;
    }
}

// Shrinks every resizable child of `buffer` by the overflow (`free` < 0), largest first, never below
// zero. A child already at or below zero has nothing to give and leaves the buffer, and a round that
// changes nothing ends the distribution, so it ends whatever sizes and minimums it was handed.
static void Lyt__DistributeShrink(Lyt_Context* c, Lyt_Array<i32>* buffer, f32 free, bool x) {
    // Mirror of the growth: the largest children shrink down toward the second largest. For
    // example, sizes 100 and 60 with free -50: step is max(-40, -25) = -25 (75, free -25), then
    // max(-15, -12.5) = -12.5 (62.5), then -2.5 (60, free -10), then both at 60 shrink by -5 to
    // 55.
    while (free < -0.01f && buffer->length > 0) {
        for (i32 i = 0; i < buffer->length; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, buffer->internalArray[i]);
            f32 size = *Lyt__Size(child, x);
            if (size <= 0) {
                lyt_remove_swapback(buffer, i);
                --i;
            }
        }
        if (buffer->length == 0) break;
        f32 largest = 0, second = 0;
        b32 has_second = 0;
        for (i32 i = 0; i < buffer->length; ++i) {
            f32 size = *Lyt__Size(lyt_get(&c->layoutElements, buffer->internalArray[i]), x);
            if (Lyt__FloatEqual(size, largest)) continue;
            if (size > largest) {
                // The filter above leaves only positive sizes, so the first child seen sets
                // largest without a second; a later, larger child turns the old largest into the
                // second.
                has_second = has_second || largest > 0;
                second = largest;
                largest = size;
            } else if (size < largest) {
                second = KX_MAX(second, size);
                has_second = 1;
            }
        }
        // The step is taken once the largest is known (see the growth above): otherwise the
        // largest child would shrink by the gap between two smaller ones, about a pixel a round.
        f32 step = has_second ? second - largest : free;
        // Steps are negative here, so KX_MAX picks the smaller shrink and no round takes more than
        // an equal share of the overflow.
        step = KX_MAX(step, free / (f32)buffer->length);
        f32 freeBefore = free;
        i32 countBefore = buffer->length;
        for (i32 i = 0; i < buffer->length; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, buffer->internalArray[i]);
            f32* size = Lyt__Size(child, x);
            if (!Lyt__FloatEqual(*size, largest)) continue;
            f32 before = *size;
            *size += step;
            // The floor is the child's min dimension, but never below zero; a child pushed to the
            // floor leaves the buffer.
            f32 min = KX_MAX(Lyt__MinSize(child, x), 0.0f);
            if (*size <= min) {
                *size = min;
                lyt_remove_swapback(buffer, i);
                --i;
            }
            free -= *size - before;
        }
        if (free == freeBefore && buffer->length == countBefore) break;
    }
}

// Sizes the children of one parent on one axis. Along the layout direction it sums child sizes and
// gaps into K, fills percent children from the content size, then grows the grow children into the
// space left or shrinks resizable children by the overflow. Across it fits each resizable child to
// the content size. Non-text children with children are appended to bfs so the caller's loop
// reaches them.
static void Lyt__SizeChildren(Lyt_Context* c, Lyt_LayoutElement* parent, bool x, Lyt_Array<i32>* bfs) {
    Lyt_LayoutConfig* L = parent->layoutConfig;
    // A shared scratch buffer, reset on each call and handed to the distribution helpers, which
    // remove entries from it as they go.
    Lyt_Array<i32>* resizable = &c->reusableElementIndexBuffer;
    resizable->length = 0;
    f32 P = *Lyt__Size(parent, x);
    f32 padding = x ? L->padding.left + L->padding.right : L->padding.top + L->padding.bottom;
    f32 E = P - padding;
    // Wrapping rows count as along for the width only; for the height every direction but
    // top-to-bottom is across.
    bool along = x ? (L->layoutDirection == LYT_LEFT_TO_RIGHT || L->layoutDirection == LYT_LEFT_TO_RIGHT_WRAP)
                   : L->layoutDirection == LYT_TOP_TO_BOTTOM;
    i32 n = parent->children.length;
    f32 K = 0;
    i32 growCount = 0;
    for (i32 i = 0; i < n; ++i) {
        Lyt_LayoutElement* child = Lyt__Child(c, parent, i);
        Lyt_SizingAxis* axis = Lyt__Axis(child, x);
        bool text = Lyt__IsText(child);
        // Text elements and leaves are not queued, so the breadth-first walk never sizes their
        // children.
        if (!text && child->children.length > 0) lyt_add(bfs, parent->children.elements[i]);
        // Fixed and percent children never enter the resizable set, and a text child enters it
        // only with word or ellipsis wrapping; other text keeps its measured size.
        if (axis->kind != LYT_SIZING_PERCENT && axis->kind != LYT_SIZING_FIXED) {
            Lyt_TextElementConfig* tc = text ? Lyt__TextConfig(child) : nullptr;
            // A text element without a config is treated as word-wrapping.
            u32 wrap = tc ? tc->wrapMode : (u32)LYT_TEXT_WRAP_WORDS;
            if (!text || wrap == LYT_TEXT_WRAP_WORDS || wrap == LYT_TEXT_WRAP_ELLIPSIS_END ||
                wrap == LYT_TEXT_WRAP_ELLIPSIS_START)
                lyt_add(resizable, parent->children.elements[i]);
        }
        f32 size = *Lyt__Size(child, x);
        if (along) {
            // Percent children are left out here because their share is computed below and added
            // then.
            if (axis->kind != LYT_SIZING_PERCENT) K += size;
            // One gap sits between each pair, so n children add n - 1 gaps.
            if (i > 0) K += (f32)L->childGap;
            if (axis->kind == LYT_SIZING_GROW) growCount++;
        } else {
            // Across the layout direction, K is the largest child size rather than a sum.
            K = KX_MAX(K, size);
        }
    }
    f32 gaps = along && n > 0 ? (f32)L->childGap * (f32)(n - 1) : 0.0f;
    for (i32 i = 0; i < n; ++i) {
        Lyt_LayoutElement* child = Lyt__Child(c, parent, i);
        Lyt_SizingAxis* axis = Lyt__Axis(child, x);
        // The percent fraction is read from axis->min. For example, P = 200, padding 20 and three
        // children with gap 10 leave 200 - 20 - 20 = 160, so a fraction of 0.5 gives 80.
        if (axis->kind != LYT_SIZING_PERCENT) continue;
        // A parent narrower than its padding and gaps leaves its percent children nothing, not less.
        f32 share = KX_MAX(KX_MAX(P - padding - gaps, 0.0f) * axis->min, 0.0f);
        *Lyt__Size(child, x) = share;
        Lyt__ApplyAspectRule(child);
        if (along) K += share;
    }
    Lyt_ClipElementConfig* clip = (Lyt_ClipElementConfig*)Lyt__FindElementConfig(parent, LYT__CONFIG_CLIP);
    // The parent counts as clipping on this axis only when it clips that way and is not set to fit
    // its children on it.
    bool clipsHere = clip && (x ? (clip->horizontal && !clip->fitChildrenX) : (clip->vertical && !clip->fitChildrenY));
    if (!along) {
        // A clipping parent lets children across the axis reach the size of its largest child
        // instead of stopping at its content size.
        f32 limit = clipsHere ? KX_MAX(E, K) : E;
        for (i32 i = 0; i < resizable->length; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, resizable->internalArray[i]);
            Lyt_SizingAxis* axis = Lyt__Axis(child, x);
            f32* size = Lyt__Size(child, x);
            // Grow children across the axis take their max, capped at the limit; then every
            // resizable child is capped at the limit, but the outer KX_MAX lets the min dimension
            // win, so min 120 with limit 100 gives 120.
            if (axis->kind == LYT_SIZING_GROW) *size = KX_MIN(axis->max, limit);
            *size = KX_MAX(KX_MIN(*size, limit), Lyt__MinSize(child, x));
        }
        return;
    }
    // F is the content size minus the children and gaps: positive when there is room, negative on
    // overflow.
    f32 F = E - K;
    // Non-grow children are removed first so only grow children take part in the growth.
    if (F > 0 && growCount > 0) {
        for (i32 i = 0; i < resizable->length; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, resizable->internalArray[i]);
            if (Lyt__Axis(child, x)->kind != LYT_SIZING_GROW) {
                lyt_remove_swapback(resizable, i);
                --i;
            }
        }
        Lyt__DistributeGrowth(c, resizable, F, x);
    } else if (F < 0 && (!x || L->layoutDirection != LYT_LEFT_TO_RIGHT_WRAP)) {
        // A parent that clips on this axis leaves the overflow in place instead of shrinking its
        // children.
        if (!clipsHere) Lyt__DistributeShrink(c, resizable, F, x);
    } else if (F < 0) {
        // This branch runs only for the width of a wrapping row, which does not shrink its
        // children together; each child wider than the content width is cut to it, but not below
        // its min width.
        for (i32 i = 0; i < resizable->length; ++i) {
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, resizable->internalArray[i]);
            if (child->dimensions.width > E) child->dimensions.width = KX_MAX(child->minDimensions.width, E);
        }
    }
}

// Sizes every layout tree on one axis. Each root is first clamped to its own min and max; floating
// roots with grow sizing first take the size of the element their parentId names. Then bfs grows
// as Lyt__SizeChildren appends, so the loop visits each parent after its own parent has sized it.
static void Lyt__SizeContainersAlongAxis(Lyt_Context* c, bool x) {
    Lyt_Array<i32>* bfs = &c->layoutElementChildrenBuffer;
    for (i32 r = 0; r < c->layoutElementTreeRoots.length; ++r) {
        bfs->length = 0;
        Lyt__LayoutElementTreeRoot* root = &c->layoutElementTreeRoots.internalArray[r];
        Lyt_LayoutElement* e = lyt_get(&c->layoutElements, root->layoutElementIndex);
        Lyt_FloatingElementConfig* f = (Lyt_FloatingElementConfig*)Lyt__FindElementConfig(e, LYT__CONFIG_FLOATING);
        if (f) {
            Lyt_LayoutElementHashMapItem* parent = Lyt__GetHashMapItem(c, f->parentId);
            // When the parent lookup returns the default item, the floating root keeps its own
            // size.
            if (!Lyt__IsDefaultHashMapItem(parent) && parent->layoutElement) {
                if (e->layoutConfig->sizing.width.kind == LYT_SIZING_GROW)
                    e->dimensions.width = parent->layoutElement->dimensions.width;
                if (e->layoutConfig->sizing.height.kind == LYT_SIZING_GROW)
                    e->dimensions.height = parent->layoutElement->dimensions.height;
            }
        }
        Lyt_Sizing* s = &e->layoutConfig->sizing;
        e->dimensions.width = KX_MIN(KX_MAX(e->dimensions.width, s->width.min), s->width.max);
        e->dimensions.height = KX_MIN(KX_MAX(e->dimensions.height, s->height.min), s->height.max);
        lyt_add(bfs, root->layoutElementIndex);
        for (i32 i = 0; i < bfs->length; ++i) {
            Lyt_LayoutElement* parent = lyt_get(&c->layoutElements, bfs->internalArray[i]);
            Lyt__SizeChildren(c, parent, x, bfs);
        }
    }
    bfs->length = 0;
}

// Appends to the shared wrappedTextLines array and counts the line in the element's view, which
// works because the element's lines are appended at the array's tail with no other appends between
// them. After the first failed add, full stays set and later lines are dropped.
static void Lyt__AddWrappedLine(Lyt_Context* c, Lyt__TextElementData* data, Lyt__WrappedTextLine line, bool* full) {
    if (*full) return;
    if (!lyt_add(&c->wrappedTextLines, line)) {
        *full = true;
        return;
    }
    data->wrappedLines.length++;
}

// Tests for a UTF-8 continuation byte (bit pattern 10xxxxxx); index 0 and positions outside the
// string never count.
static bool Lyt__IsContinuationByte(const char* s, i32 len, i32 i) {
    return i > 0 && i < len && ((u8)s[i] & 0xC0) == 0x80;
}

// A character boundary strictly inside (lo, hi) near the middle, or -1 when the range holds none.
// Both searches below keep lo and hi on boundaries, so every probe lands on a whole character and
// each pass removes at least one whole character from the range.
static i32 Lyt__BoundaryBetween(const char* s, i32 len, i32 lo, i32 hi) {
    i32 mid = lo + (hi - lo) / 2;
    i32 down = mid;
    while (down > lo && Lyt__IsContinuationByte(s, len, down)) down--;
    if (down > lo) return down;
    i32 up = mid + 1;
    while (up < hi && Lyt__IsContinuationByte(s, len, up)) up++;
    return up < hi ? up : -1;
}

static void Lyt__WrapEllipsis(Lyt_Context* c, Lyt__TextElementData* data, Lyt_TextElementConfig* cfg, f32 W,
                              bool* full) {
    const char* s = data->text.chars;
    i32 len = data->text.length;
    // Text that fits at its preferred width becomes a single line without an ellipsis.
    if (W >= data->preferredDimensions.width) {
        Lyt__AddWrappedLine(c, data, Lyt__WrappedTextLine{{data->preferredDimensions.width, 0}, data->text, 0, 0}, full);
        return;
    }
    static const char ellipsis[] = "\xE2\x80\xA6";
    // The ellipsis is measured with the element's own config, and its width is taken from the room
    // left for the text.
    f32 ellipsisWidth = Lyt__MeasureSlice(c, ellipsis, 3, ellipsis, cfg).width;
    Lyt__WrappedTextLine line = {};
    line.dimensions.width = W;
    line.line.isStaticallyAllocated = data->text.isStaticallyAllocated;
    line.line.chars = s;
    if (W < ellipsisWidth) {
        // Too narrow for the ellipsis alone: the element shows nothing.
        Lyt__AddWrappedLine(c, data, line, full);
        return;
    }
    f32 A = KX_MAX(W - ellipsisWidth, 0.0f);
    line.ellipsis = 1;
    // lo and hi are character boundaries (0 and len are); the answer lies in [lo, hi].
    i32 lo = 0, hi = len;
    // Binary search over character boundaries. For example, with ASCII characters 10 wide, A = 35
    // and 8 bytes: mid 4 (40) sets hi = 4, mid 2 sets lo = 2, mid 3 sets lo = 3, then no boundary
    // is left and the 4-byte prefix is too wide, so 3 bytes stay.
    if (cfg->wrapMode == LYT_TEXT_WRAP_ELLIPSIS_END) {
        // The longest prefix that fits: the prefix of lo bytes fits (or lo is 0), hi bounds it.
        while (lo < hi) {
            i32 mid = Lyt__BoundaryBetween(s, len, lo, hi);
            if (mid < 0) {
                // With no boundary left between lo and hi, the single character that remains is
                // tested by measuring the prefix up to hi, which may not have been measured yet.
                if (Lyt__MeasureSlice(c, s, hi, s, cfg).width <= A) lo = hi;
                break;
            }
            if (Lyt__MeasureSlice(c, s, mid, s, cfg).width > A)
                hi = mid;
            else
                lo = mid;
        }
        line.line.length = lo;
    } else {
        // The longest suffix that fits: the suffix from hi fits (or hi is len), lo bounds it.
        while (lo < hi) {
            i32 mid = Lyt__BoundaryBetween(s, len, lo, hi);
            if (mid < 0) {
                if (Lyt__MeasureSlice(c, s + lo, len - lo, s, cfg).width <= A) hi = lo;
                break;
            }
            // A suffix from mid that is too wide means the answer starts after mid; a suffix that
            // fits lets the search try a longer one.
            if (Lyt__MeasureSlice(c, s + mid, len - mid, s, cfg).width > A)
                lo = mid;
            else
                hi = mid;
        }
        // The shown text runs from hi to the end, and ellipsisAtStart marks the ellipsis as coming
        // before it.
        line.line.chars = s + hi;
        line.line.length = len - hi;
        line.ellipsisAtStart = 1;
    }
    Lyt__AddWrappedLine(c, data, line, full);
}

// Builds the wrapped lines of one text element at its width from the sizing pass and sets the
// element's height from them.
static void Lyt__WrapText(Lyt_Context* c, Lyt__TextElementData* data) {
    Lyt_LayoutElement* e = lyt_get(&c->layoutElements, data->elementIndex);
    Lyt_TextElementConfig* cfg = Lyt__TextConfig(e);
    if (!cfg) return;
    // The element's line view starts at the shared array's current end, with capacity 0 and length
    // 0; lines are appended to the shared array, and Lyt__AddWrappedLine counts them into this
    // view.
    data->wrappedLines.internalArray = c->wrappedTextLines.internalArray + c->wrappedTextLines.length;
    data->wrappedLines.length = 0;
    data->wrappedLines.capacity = 0;
    Lyt__MeasureTextCacheItem* m = Lyt__MeasureTextCached(&data->text, cfg);
    // A positive lineHeight overrides the measured height of the unwrapped text.
    f32 H = cfg->lineHeight > 0 ? cfg->lineHeight : m->unwrappedDimensions.height;
    f32 W = e->dimensions.width;
    bool full = false;
    if (cfg->wrapMode == LYT_TEXT_WRAP_ELLIPSIS_END || cfg->wrapMode == LYT_TEXT_WRAP_ELLIPSIS_START) {
        Lyt__WrapEllipsis(c, data, cfg, W, &full);
        // The ellipsis path adds lines with height 0, so each line and the element take H here.
        for (i32 i = 0; i < data->wrappedLines.length; ++i) data->wrappedLines.internalArray[i].dimensions.height = H;
        e->dimensions.height = H;
        return;
    }
    // Text with no newlines that fits at its preferred width keeps one line with the element's own
    // dimensions.
    if (!m->containsNewlines && W >= data->preferredDimensions.width) {
        Lyt__AddWrappedLine(c, data, Lyt__WrappedTextLine{e->dimensions, data->text, 0, 0}, &full);
        return;
    }
    static const char space[] = " ";
    // Each word's measured width includes its trailing space; Sp is used to leave that space out
    // at a line end.
    f32 Sp = Lyt__MeasureSlice(c, space, 1, space, cfg).width;
    const char* s = data->text.chars;
    i32 lineStart = 0, lineLength = 0;
    f32 lineWidth = 0;
    // Words form a linked list through next in measuredWords, ending at -1.
    i32 w = m->measuredWordsStartIndex;
    u8 isStatic = data->text.isStaticallyAllocated;
    while (w != -1 && !full) {
        if (c->wrappedTextLines.length >= c->wrappedTextLines.capacity) break;
        Lyt__MeasuredWord* word = lyt_get(&c->measuredWords, w);
        bool endsWithSpace = word->length >= 1 && s[word->startOffset + word->length - 1] == ' ';
        f32 candidate = lineWidth + word->width - (endsWithSpace ? Sp : 0.0f);
        // A word that alone is wider than W gets its own line at its full width, so the line
        // overflows instead of the loop stalling.
        if (lineLength == 0 && candidate > W) {
            Lyt__AddWrappedLine(c, data,
                                Lyt__WrappedTextLine{{word->width, H}, {isStatic, word->length, s + word->startOffset}, 0, 0},
                                &full);
            lineStart = word->startOffset + word->length;
            lineLength = 0;
            lineWidth = 0;
            w = word->next;
        } else if (word->length == 0 || candidate > W) {
            // A trailing space on the finished line is dropped from both its length and its width.
            if (lineLength >= 1 && s[lineStart + lineLength - 1] == ' ') {
                lineLength--;
                lineWidth -= Sp;
            }
            Lyt__AddWrappedLine(c, data, Lyt__WrappedTextLine{{lineWidth, H}, {isStatic, lineLength, s + lineStart}, 0, 0},
                                &full);
            lineStart = word->startOffset;
            lineLength = 0;
            lineWidth = 0;
            if (word->length == 0) w = word->next;
        } else {
            lineLength += word->length;
            // Letter spacing is added after every word, so the last line takes off one spacing
            // below.
            lineWidth += word->width + cfg->letterSpacing;
            w = word->next;
        }
    }
    if (lineLength > 0)
        Lyt__AddWrappedLine(c, data,
                            Lyt__WrappedTextLine{{KX_MAX(lineWidth - cfg->letterSpacing, 0.0f), H},
                                                 {isStatic, lineLength, s + lineStart}, 0, 0},
                            &full);
    // Height is the number of lines times the line height: 3 lines at H = 20 give 60.
    e->dimensions.height = (f32)data->wrappedLines.length * H;
}

// Walks the array from the end, so an element stored after its parent has its baseline set before
// the parent reads it. A non-text element takes the first child baseline above 0 plus its top
// padding (child 12, padding 4 gives 16), or else its own height; text elements keep their
// baseline.
static void Lyt__Baselines(Lyt_Context* c) {
    for (i32 i = c->layoutElements.length - 1; i >= 0; --i) {
        Lyt_LayoutElement* e = &c->layoutElements.internalArray[i];
        if (Lyt__IsText(e)) continue;
        e->baseline = e->dimensions.height;
        for (i32 k = 0; k < e->children.length; ++k) {
            Lyt_LayoutElement* child = Lyt__Child(c, e, k);
            if (child->baseline > 0) {
                e->baseline = child->baseline + e->layoutConfig->padding.top;
                break;
            }
        }
    }
}

// Grows fit-height, baseline-aligned elements so that children lined up on their largest baseline
// fit. For example, children with baseline 10 and height 14 and with baseline 16 and height 20
// give B = 16 and D = max(20, 20) = 20, so padding 4 + 4 needs 28. The height only grows, capped
// at max.
static void Lyt__BaselineFitHeights(Lyt_Context* c) {
    for (i32 i = 0; i < c->layoutElements.length; ++i) {
        Lyt_LayoutElement* e = &c->layoutElements.internalArray[i];
        Lyt_LayoutConfig* L = e->layoutConfig;
        if (Lyt__IsText(e) || L->childAlignment.y != LYT_ALIGN_Y_BASELINE || L->sizing.height.kind != LYT_SIZING_FIT)
            continue;
        f32 B = 0, D = 0;
        for (i32 k = 0; k < e->children.length; ++k) B = KX_MAX(B, Lyt__Child(c, e, k)->baseline);
        for (i32 k = 0; k < e->children.length; ++k) {
            Lyt_LayoutElement* child = Lyt__Child(c, e, k);
            D = KX_MAX(D, B - child->baseline + child->dimensions.height);
        }
        f32 needed = L->padding.top + L->padding.bottom + D;
        if (needed > e->dimensions.height) e->dimensions.height = KX_MIN(L->sizing.height.max, needed);
    }
}

// Aligns one row [first, end) within its height R. Baseline rows first grow R to the largest
// baseline plus the largest depth below a baseline. Other alignments shift each child down within
// the row, negative offsets clamped to 0: centering a 20-high child in a 30-high row adds 5.
static void Lyt__CloseWrapRow(Lyt_Context* c, Lyt_LayoutElement* e, i32 first, i32 end, f32* R) {
    Lyt_LayoutConfig* L = e->layoutConfig;
    u32 align = L->childAlignment.y;
    f32 B = 0;
    if (align == LYT_ALIGN_Y_BASELINE) {
        f32 D = 0;
        for (i32 k = first; k < end; ++k) {
            Lyt_LayoutElement* child = Lyt__Child(c, e, k);
            B = KX_MAX(B, child->baseline);
            D = KX_MAX(D, child->dimensions.height - child->baseline);
        }
        *R = KX_MAX(*R, B + D);
    }
    if (align == LYT_ALIGN_Y_TOP) return;
    for (i32 k = first; k < end; ++k) {
        Lyt_LayoutElement* child = Lyt__Child(c, e, k);
        f32 o = 0;
        if (align == LYT_ALIGN_Y_BOTTOM)
            o = *R - child->dimensions.height;
        else if (align == LYT_ALIGN_Y_CENTER)
            o = (*R - child->dimensions.height) * 0.5f;
        else if (align == LYT_ALIGN_Y_BASELINE)
            o = B - child->baseline;
        child->wrapOffset.y += KX_MAX(o, 0.0f);
    }
}

// Lays the children of left-to-right-wrap elements out in rows, with offsets relative to the
// content area.
static void Lyt__WrapRows(Lyt_Context* c) {
    for (i32 i = 0; i < c->layoutElements.length; ++i) {
        Lyt_LayoutElement* e = &c->layoutElements.internalArray[i];
        Lyt_LayoutConfig* L = e->layoutConfig;
        if (Lyt__IsText(e) || L->layoutDirection != LYT_LEFT_TO_RIGHT_WRAP) continue;
        f32 A = e->dimensions.width - L->padding.left - L->padding.right;
        f32 x = 0, y = 0, R = 0;
        i32 rowStart = 0;
        for (i32 k = 0; k < e->children.length; ++k) {
            Lyt_LayoutElement* child = Lyt__Child(c, e, k);
            // A child starts a new row only when the row already holds one (x > 0), so an
            // oversized child sits alone. x includes the gap after the previous child: with A =
            // 100, gap 10 and widths of 40, the third child at 100 + 40 wraps.
            if (x > 0 && x + child->dimensions.width > A) {
                Lyt__CloseWrapRow(c, e, rowStart, k, &R);
                // The next row starts below the closed row's height plus one gap.
                y += (f32)L->childGap + R;
                x = 0;
                R = 0;
                rowStart = k;
            }
            child->wrapOffset = {x, y};
            x += child->dimensions.width + (f32)L->childGap;
            R = KX_MAX(R, child->dimensions.height);
        }
        Lyt__CloseWrapRow(c, e, rowStart, e->children.length, &R);
        // A fit height takes the padding plus every row above the last, plus the last row's
        // height, but not less than the min.
        if (L->sizing.height.kind == LYT_SIZING_FIT)
            e->dimensions.height = KX_MAX(L->padding.top + L->padding.bottom + y + R, L->sizing.height.min);
    }
}

// Post-order walk with an explicit stack: on its first visit an element pushes its children, and
// on its second, after all of them are popped, it takes its height from theirs. visited is indexed
// by stack slot, and a slot keeps its index while its children sit above it.
static void Lyt__PropagateHeights(Lyt_Context* c) {
    Lyt_Array<Lyt__LayoutElementTreeNode>* stack = &c->layoutElementTreeNodeArray;
    u8* visited = c->treeNodeVisited.internalArray;
    stack->length = 0;
    for (i32 r = 0; r < c->layoutElementTreeRoots.length; ++r) {
        Lyt_LayoutElement* root = lyt_get(&c->layoutElements, c->layoutElementTreeRoots.internalArray[r].layoutElementIndex);
        // A push that returns null leaves that element and its subtree out of the walk.
        if (Lyt__LayoutElementTreeNode* node = lyt_push(stack)) {
            node->layoutElement = root;
            visited[stack->length - 1] = 0;
        }
    }
    while (stack->length > 0) {
        i32 top = stack->length - 1;
        Lyt_LayoutElement* e = stack->internalArray[top].layoutElement;
        if (!visited[top]) {
            visited[top] = 1;
            // Text elements and leaves keep their height and are popped on their first visit.
            if (Lyt__IsText(e) || e->children.length == 0) {
                stack->length--;
                continue;
            }
            for (i32 k = 0; k < e->children.length; ++k) {
                Lyt_LayoutElement* child = Lyt__Child(c, e, k);
                if (Lyt__LayoutElementTreeNode* node = lyt_push(stack)) {
                    node->layoutElement = child;
                    visited[stack->length - 1] = 0;
                }
            }
            continue;
        }
        stack->length--;
        Lyt_LayoutConfig* L = e->layoutConfig;
        f32 pad = L->padding.top + L->padding.bottom;
        if (L->layoutDirection == LYT_TOP_TO_BOTTOM) {
            f32 sum = pad;
            for (i32 k = 0; k < e->children.length; ++k) sum += Lyt__Child(c, e, k)->dimensions.height;
            // Childless elements were popped on their first visit, so at least one child is here
            // and the gap count is never negative.
            sum += (f32)L->childGap * (f32)(e->children.length - 1);
            e->dimensions.height = KX_MIN(KX_MAX(sum, L->sizing.height.min), L->sizing.height.max);
        } else {
            for (i32 k = 0; k < e->children.length; ++k) {
                f32 h = L->padding.top + Lyt__Child(c, e, k)->dimensions.height + L->padding.bottom;
                // Across the direction the height only grows to the tallest padded child, then is
                // clamped to the min and max.
                e->dimensions.height =
                    KX_MIN(KX_MAX(KX_MAX(e->dimensions.height, h), L->sizing.height.min), L->sizing.height.max);
            }
        }
    }
}

// Bubble sort by ascending zIndex; it swaps only on strictly less, so roots with equal zIndex keep
// their order.
static void Lyt__SortRoots(Lyt_Context* c) {
    Lyt__LayoutElementTreeRoot* roots = c->layoutElementTreeRoots.internalArray;
    for (i32 n = c->layoutElementTreeRoots.length - 1; n >= 1; --n)
        for (i32 i = 0; i < n; ++i)
            if (roots[i + 1].zIndex < roots[i].zIndex) {
                Lyt__LayoutElementTreeRoot t = roots[i];
                roots[i] = roots[i + 1];
                roots[i + 1] = t;
            }
}

// Order matters: widths are sized first so text wraps at final widths, baselines and wrapped rows
// need the text heights, aspect heights need the widths, and heights propagate up before the
// height pass. finalLayout is raised only for the width pass and the text wrapping.
void Lyt__CalculateFinalLayout(Lyt_Context* c) {
    c->finalLayout = 1;
    Lyt__SizeContainersAlongAxis(c, true);
    for (i32 i = 0; i < c->textElementData.length; ++i) Lyt__WrapText(c, &c->textElementData.internalArray[i]);
    c->finalLayout = 0;
    Lyt__Baselines(c);
    Lyt__BaselineFitHeights(c);
    Lyt__WrapRows(c);
    for (i32 i = 0; i < c->aspectRatioElementIndexes.length; ++i) {
        Lyt_LayoutElement* e = lyt_get(&c->layoutElements, c->aspectRatioElementIndexes.internalArray[i]);
        f32* r = (f32*)Lyt__FindElementConfig(e, LYT__CONFIG_ASPECT);
        // A missing or zero ratio is skipped, which also keeps the division below from dividing by
        // zero.
        if (!r || *r == 0) continue;
        // The ratio is width over height: width 160 with a ratio of 2 gives height 80.
        e->dimensions.height = e->dimensions.width / *r;
        // Writing the height into sizing.height.max caps the element at it in the later steps that
        // clamp to max; the shared default config is never written.
        if (e->layoutConfig != &Lyt__defaultLayoutConfig) e->layoutConfig->sizing.height.max = e->dimensions.height;
    }
    Lyt__PropagateHeights(c);
    Lyt__SizeContainersAlongAxis(c, false);
    for (i32 i = 0; i < c->aspectRatioElementIndexes.length; ++i) {
        Lyt_LayoutElement* e = lyt_get(&c->layoutElements, c->aspectRatioElementIndexes.internalArray[i]);
        f32* r = (f32*)Lyt__FindElementConfig(e, LYT__CONFIG_ASPECT);
        // After the height pass the width is rebuilt from the final height, so the ratio holds in
        // both directions.
        if (r && *r != 0) e->dimensions.width = e->dimensions.height * *r;
    }
    Lyt__SortRoots(c);
    Lyt__PositionAndEmit(c);
}
