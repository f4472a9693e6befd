// The layout context: its memory, capacities, the frame bracket and the element tree builder.
#include "engine/ui/lyt_internal.h"
#include "engine/ui/lyt_open.h"

#include <string.h>

// The context that every call without a context argument acts on. Lyt_Initialize sets it, and
// Lyt_SetCurrentContext switches it between contexts.
Lyt_Context* Lyt__currentContext = nullptr;
// One measuring function serves all contexts. Lyt_SetMeasureTextFunction stores it here but puts
// its userData in the current context.
Lyt_MeasureTextFunction Lyt__measureTextFunction = nullptr;
// A zeroed config shared by every element that has no stored layout config of its own. Its sizing
// max stays 0, which Lyt__CloseElement reads as unbounded.
Lyt_LayoutConfig Lyt__defaultLayoutConfig = {};

// These defaults are copied into a new context by Lyt__InheritCapacities, but only when no context
// is current at that moment.
static i32 Lyt__defaultMaxElementCount = 8192;
static i32 Lyt__defaultMaxMeasureTextWordCacheCount = 16384;

// Lyt_Initialize installs this when the caller gives no handler. Reporting code can then call
// errorHandlerFunction without a null check.
static void Lyt__ErrorHandlerNoop(Lyt_ErrorData) {}

// The length comes from strlen, so the text must be NUL-terminated.
static Lyt_String Lyt__Literal(const char* text) {
    return Lyt_String{1, (i32)strlen(text), text};
}

// Builds the error record with both element ids and the handler's userData, then calls the handler
// before returning.
void Lyt__ReportErrorWithIds(Lyt_Context* c, u32 type, const char* text, Lyt_ElementId a, Lyt_ElementId b) {
    Lyt_ErrorData e = {};
    e.errorType = type;
    e.errorText = Lyt__Literal(text);
    e.userData = c->errorHandler.userData;
    e.elementId = a;
    e.otherElementId = b;
    c->errorHandler.errorHandlerFunction(e);
}

void Lyt__ReportError(Lyt_Context* c, u32 type, const char* text) {
    Lyt__ReportErrorWithIds(c, type, text, Lyt_ElementId{}, Lyt_ElementId{});
}

// ---- Set-up ------------------------------------------------------------------------------------

void Lyt_SetMaxElementCount(i32 n) {
    // With a context current, only that context's count changes, and its per-layout arrays are
    // carved from it at the next Lyt_BeginLayout. Without one, the defaults change and the word
    // cache default follows at twice the count: 4096 elements give 8192 words.
    if (Lyt__currentContext) {
        Lyt__currentContext->maxElementCount = n;
    } else {
        Lyt__defaultMaxElementCount = n;
        Lyt__defaultMaxMeasureTextWordCacheCount = n * 2;
    }
}

// Unlike Lyt_SetMaxElementCount, this leaves the element count alone.
void Lyt_SetMaxMeasureTextCacheWordCount(i32 n) {
    if (Lyt__currentContext)
        Lyt__currentContext->maxMeasureTextCacheWordCount = n;
    else
        Lyt__defaultMaxMeasureTextWordCacheCount = n;
}

// Carves an array of `capacity` items at the next 64-byte boundary (counted from the aligned start
// of the block: the offset rounded down to a multiple of 64, plus 64). A block without memory (the
// sizing pass of Lyt_MinMemorySize) only advances the offset.
template <typename T>
static Lyt_Array<T> Lyt__Carve(Lyt_Context* c, i32 capacity) {
    Lyt_Arena* a = &c->internalArena;
    u64 rel = a->nextAllocation - c->alignmentBase;
    // Example: with alignmentBase 0 and nextAllocation 100, rel rounds down to 64 and start is
    // 128. With nextAllocation 128, start is 192, so an offset already on a boundary still skips
    // 64 bytes.
    u64 start = c->alignmentBase + (rel & ~(u64)63) + 64;
    u64 end = start + (u64)capacity * sizeof(T);
    Lyt_Array<T> r = {capacity, 0, nullptr};
    // On overflow the offset is not advanced and the array comes back with capacity 0 and no
    // storage, so a later, smaller carve can still fit.
    if (end > a->capacity) {
        Lyt__ReportError(c, LYT_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED,
                         "Lyt: the layout arena is full; give Lyt_Initialize() a larger arena.");
        r.capacity = 0;
        return r;
    }
    a->nextAllocation = end;
    // In the sizing pass memory is null, so only the offsets are computed.
    if (a->memory) r.internalArray = (T*)(a->memory + start);
    return r;
}

// Carved once by Lyt_Initialize and kept across frames; their end becomes arenaResetOffset. The
// measured-word arrays are sized by the word cache count, the rest by the element count.
static void Lyt__CarvePersistentArrays(Lyt_Context* c) {
    i32 n = c->maxElementCount, w = c->maxMeasureTextCacheWordCount;
    c->scrollContainerDatas = Lyt__Carve<Lyt__ScrollContainerData>(c, n);
    c->layoutElementsHashMapInternal = Lyt__Carve<Lyt_LayoutElementHashMapItem>(c, n);
    c->layoutElementsHashMap = Lyt__Carve<i32>(c, n);
    c->measureTextHashMapInternal = Lyt__Carve<Lyt__MeasureTextCacheItem>(c, n);
    c->measureTextHashMapInternalFreeList = Lyt__Carve<i32>(c, n);
    c->measureTextHashMap = Lyt__Carve<i32>(c, n);
    c->measuredWords = Lyt__Carve<Lyt__MeasuredWord>(c, w);
    c->measuredWordsFreeList = Lyt__Carve<i32>(c, w);
    c->pointerOverIds = Lyt__Carve<Lyt_ElementId>(c, n);
}

// Carved again by every Lyt_BeginLayout from arenaResetOffset, so each frame reuses the same bytes
// and every array restarts at length 0.
static void Lyt__CarvePerLayoutArrays(Lyt_Context* c) {
    i32 n = c->maxElementCount;
    c->layoutElements = Lyt__Carve<Lyt_LayoutElement>(c, n);
    c->renderCommands = Lyt__Carve<Lyt_RenderCommand>(c, n);
    // Clip path nodes get one slot per 16 elements, with a floor of 64. For example, 8192 elements
    // give 512 slots and 1000 elements give 64.
    c->clipPathNodes = Lyt__Carve<Lyt__ClipPathNode>(c, n < 1040 ? 64 : n / 16);
    c->openLayoutElementStack = Lyt__Carve<i32>(c, n);
    c->layoutElementChildren = Lyt__Carve<i32>(c, n);
    c->layoutElementChildrenBuffer = Lyt__Carve<i32>(c, n);
    c->textElementData = Lyt__Carve<Lyt__TextElementData>(c, n);
    c->aspectRatioElementIndexes = Lyt__Carve<i32>(c, n);
    c->reusableElementIndexBuffer = Lyt__Carve<i32>(c, n);
    c->layoutElementClipElementIds = Lyt__Carve<i32>(c, n);
    c->layoutConfigs = Lyt__Carve<Lyt_LayoutConfig>(c, n);
    c->elementConfigs = Lyt__Carve<Lyt__ElementConfig>(c, n);
    c->textElementConfigs = Lyt__Carve<Lyt_TextElementConfig>(c, n);
    c->aspectRatioElementConfigs = Lyt__Carve<f32>(c, n);
    c->imageElementConfigs = Lyt__Carve<u64>(c, n);
    c->floatingElementConfigs = Lyt__Carve<Lyt_FloatingElementConfig>(c, n);
    c->clipElementConfigs = Lyt__Carve<Lyt_ClipElementConfig>(c, n);
    c->customElementConfigs = Lyt__Carve<void*>(c, n);
    c->borderElementConfigs = Lyt__Carve<Lyt_BorderElementConfig>(c, n);
    c->sharedElementConfigs = Lyt__Carve<Lyt_SharedElementConfig>(c, n);
    c->layoutElementIdStrings = Lyt__Carve<Lyt_String>(c, n);
    c->wrappedTextLines = Lyt__Carve<Lyt__WrappedTextLine>(c, n);
    c->layoutElementTreeNodeArray = Lyt__Carve<Lyt__LayoutElementTreeNode>(c, n);
    c->layoutElementTreeRoots = Lyt__Carve<Lyt__LayoutElementTreeRoot>(c, n);
    c->openClipElementStack = Lyt__Carve<u32>(c, n);
    c->treeNodeVisited = Lyt__Carve<u8>(c, n);
    // The visited flags are marked full length so they can be indexed by element index directly,
    // without adds.
    c->treeNodeVisited.length = c->treeNodeVisited.capacity;
}

// A new context copies its capacities from the current context if there is one, otherwise from the
// file defaults.
static void Lyt__InheritCapacities(Lyt_Context* c) {
    if (Lyt__currentContext) {
        c->maxElementCount = Lyt__currentContext->maxElementCount;
        c->maxMeasureTextCacheWordCount = Lyt__currentContext->maxMeasureTextCacheWordCount;
    } else {
        c->maxElementCount = Lyt__defaultMaxElementCount;
        c->maxMeasureTextCacheWordCount = Lyt__defaultMaxMeasureTextWordCacheCount;
    }
}

// Runs the same carving on a stack context that has no memory and an all-ones capacity. Nothing is
// reported and only the offset grows, giving the block size Lyt_Initialize needs at the current
// capacities.
u32 Lyt_MinMemorySize() {
    Lyt_Context scratch = {};
    Lyt__InheritCapacities(&scratch);
    scratch.errorHandler = {Lyt__ErrorHandlerNoop, nullptr};
    // The offset starts just past the context record, as in a block whose pad and alignmentBase
    // are both 0.
    scratch.internalArena = {sizeof(Lyt_Context), ~(u64)0, nullptr};
    Lyt__CarvePersistentArrays(&scratch);
    Lyt__CarvePerLayoutArrays(&scratch);
    // 128 covers the up to 63 bytes of padding that align the context in a block at any address.
    return (u32)(scratch.internalArena.nextAllocation + 128);
}

// Returns null when memory is null or too small even for the record. Arrays that do not fit
// afterwards get capacity 0 and an error report, but the context is still returned.
Lyt_Context* Lyt_Initialize(Lyt_Arena arena, Lyt_Dimensions layoutDimensions, Lyt_ErrorHandler errorHandler) {
    // The record starts at the block's first 64-byte boundary.
    u64 pad = (64 - (u64)(uintptr_t)arena.memory % 64) % 64;
    // Example: an address 16 bytes past a boundary gives pad 48, and an aligned address gives pad
    // 0.
    if (!arena.memory || pad + sizeof(Lyt_Context) > arena.capacity) return nullptr;
    Lyt_Context* c = (Lyt_Context*)(arena.memory + pad);
    // The record is built in a local copy and stored whole, so every field is set before the
    // carving reads it through c.
    Lyt_Context fresh = {};
    Lyt__InheritCapacities(&fresh);
    fresh.errorHandler = errorHandler;
    if (!fresh.errorHandler.errorHandlerFunction) fresh.errorHandler.errorHandlerFunction = Lyt__ErrorHandlerNoop;
    fresh.layoutDimensions = layoutDimensions;
    fresh.internalArena = arena;
    // Offsets count from arena.memory. Setting alignmentBase to pad makes Lyt__Carve align arrays
    // to real 64-byte boundaries.
    fresh.internalArena.nextAllocation = pad + sizeof(Lyt_Context);
    fresh.alignmentBase = pad;
    *c = fresh;
    // The context becomes current before its arrays are carved.
    Lyt__currentContext = c;
    Lyt__CarvePersistentArrays(c);
    // Everything before this offset survives each Lyt_BeginLayout.
    c->arenaResetOffset = c->internalArena.nextAllocation;
    Lyt__CarvePerLayoutArrays(c);
    // Element buckets start at -1. Text buckets start at 0, and index 0 of
    // measureTextHashMapInternal holds a zeroed item, which is why that array's length starts at
    // 1.
    for (i32 i = 0; i < c->layoutElementsHashMap.capacity; ++i) c->layoutElementsHashMap.internalArray[i] = -1;
    for (i32 i = 0; i < c->measureTextHashMap.capacity; ++i) c->measureTextHashMap.internalArray[i] = 0;
    c->measureTextHashMapInternal.length = c->measureTextHashMapInternal.capacity > 0 ? 1 : 0;
    if (c->measureTextHashMapInternal.length) c->measureTextHashMapInternal.internalArray[0] = {};
    return c;
}

void Lyt_SetMeasureTextFunction(Lyt_MeasureTextFunction function, void* userData) {
    Lyt__measureTextFunction = function;
    // The function itself is global, but the userData goes to the current context only, if one
    // exists.
    if (Lyt__currentContext) Lyt__currentContext->measureTextUserData = userData;
}

void Lyt_SetCurrentContext(Lyt_Context* context) { Lyt__currentContext = context; }
Lyt_Context* Lyt_GetCurrentContext() { return Lyt__currentContext; }

void Lyt_SetLayoutDimensions(Lyt_Dimensions dimensions) {
    if (Lyt__currentContext) Lyt__currentContext->layoutDimensions = dimensions;
}

void* Lyt_GetMeasureTextUserData() {
    return Lyt__currentContext ? Lyt__currentContext->measureTextUserData : nullptr;
}

// ---- Element helpers ---------------------------------------------------------------------------

Lyt_LayoutElement* Lyt__GetOpenLayoutElement(Lyt_Context* c) {
    // The top of the open stack is the element being declared. The stack must hold at least one
    // entry.
    i32 top = *lyt_get(&c->openLayoutElementStack, c->openLayoutElementStack.length - 1);
    return lyt_get(&c->layoutElements, top);
}

Lyt_LayoutElement* Lyt__GetParentOfOpenElement(Lyt_Context* c) {
    // Second from the top. At the outermost level this works because Lyt_BeginLayout pushes the
    // root twice.
    i32 parent = *lyt_get(&c->openLayoutElementStack, c->openLayoutElementStack.length - 2);
    return lyt_get(&c->layoutElements, parent);
}

// Fills whichever dimension is zero from the other, using ratio = width / height. Ratio 2 with
// width 100 gives height 50; with height 30 it gives width 60. Nothing changes when both
// dimensions are set or both are zero.
void Lyt__ApplyAspectRule(Lyt_LayoutElement* e) {
    f32* ratio = (f32*)Lyt__FindElementConfig(e, LYT__CONFIG_ASPECT);
    if (!ratio || *ratio == 0) return;
    if (e->dimensions.height == 0 && e->dimensions.width != 0)
        e->dimensions.height = e->dimensions.width / *ratio;
    else if (e->dimensions.width == 0 && e->dimensions.height != 0)
        e->dimensions.width = e->dimensions.height * *ratio;
}

// Returns 0 when there is no context.
u32 Lyt__GetParentElementId() {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return 0;
    return Lyt__GetParentOfOpenElement(c)->id;
}

u32 Lyt__GetOpenElementId() {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return 0;
    return Lyt__GetOpenLayoutElement(c)->id;
}

// ---- The frame ---------------------------------------------------------------------------------

// Appends a zeroed element unless the element capacity is used up; null (and the flag) when it is.
static Lyt_LayoutElement* Lyt__AppendElement(Lyt_Context* c) {
    // The last slot is never used: with capacity 8192, at most 8191 elements are appended. Once
    // set, the flag sticks until Lyt_BeginLayout clears it.
    if (c->booleanWarnings.maxElementsExceeded || c->layoutElements.length >= c->layoutElements.capacity - 1) {
        c->booleanWarnings.maxElementsExceeded = 1;
        return nullptr;
    }
    Lyt_LayoutElement e = {};
    // Points to the shared default until Lyt__ConfigureOpenElement stores the element's own
    // config.
    e.layoutConfig = &Lyt__defaultLayoutConfig;
    Lyt_LayoutElement* added = lyt_add(&c->layoutElements, e);
    if (!added) return nullptr;
    // Records the nearest enclosing clip id (0 when there is none) and an empty id string, so
    // these arrays stay indexed in step with layoutElements.
    i32 clipId = c->openClipElementStack.length > 0
                     ? (i32)c->openClipElementStack.internalArray[c->openClipElementStack.length - 1]
                     : 0;
    lyt_add(&c->layoutElementClipElementIds, clipId);
    lyt_add(&c->layoutElementIdStrings, Lyt_String{});
    return added;
}

void Lyt__OpenElement() {
    Lyt_Context* c = Lyt__currentContext;
    // When appending fails, nothing is pushed. The warning flag then makes Lyt__CloseElement
    // return early, so the stack is never popped out of step.
    if (!c || !Lyt__AppendElement(c)) return;
    lyt_add(&c->openLayoutElementStack, c->layoutElements.length - 1);
}

// The arena is rewound and the per-layout arrays recarved before anything else, so the root
// element is built on fresh arrays.
void Lyt_BeginLayout() {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return;
    c->internalArena.nextAllocation = c->arenaResetOffset;
    Lyt__CarvePerLayoutArrays(c);
    // After the rewind, the id table is compacted, the generation is bumped and the warnings are
    // cleared, in that order.
    Lyt__CompactIdTable(c);
    c->generation++;
    c->booleanWarnings = {};

    // The root is element 0, sized to the layout dimensions.
    Lyt__OpenElement();
    Lyt_ElementDeclaration root = {};
    root.id = Lyt__HashString(Lyt_String{1, 18, "Lyt__RootContainer"}, 0, 0);
    root.sizing.width = {c->layoutDimensions.width, c->layoutDimensions.width, LYT_SIZING_FIXED};
    root.sizing.height = {c->layoutDimensions.height, c->layoutDimensions.height, LYT_SIZING_FIXED};
    root.layoutDirection = LYT_LEFT_TO_RIGHT;
    root.pointerMode = 1;
    Lyt__ConfigureOpenElement(root);
    // The root's index is pushed a second time, giving [0, 0]. User elements opened at the top
    // level then have the root as parent. When Lyt_EndLayout closes the root, one entry is left,
    // so the length > 1 test in Lyt__CloseElement keeps the root from becoming its own child.
    lyt_add(&c->openLayoutElementStack, 0);
    // The first tree root covers element 0 at full opacity.
    lyt_add(&c->layoutElementTreeRoots, Lyt__LayoutElementTreeRoot{0, 0, 0, 0, 1.0f});
}

// Copies the config into the per-frame array. With no context, after the element limit is hit, or
// when the array is full, it returns one zeroed static that every such call shares and resets.
Lyt_TextElementConfig* Lyt__StoreTextElementConfig(const Lyt_TextElementConfig* config) {
    static Lyt_TextElementConfig shared;
    Lyt_Context* c = Lyt__currentContext;
    if (!c || c->booleanWarnings.maxElementsExceeded) {
        shared = {};
        return &shared;
    }
    Lyt_TextElementConfig* stored = lyt_add(&c->textElementConfigs, *config);
    if (!stored) {
        shared = {};
        return &shared;
    }
    return stored;
}

static Lyt_TextMeasurement Lyt__MeasureEllipsis(Lyt_Context* c, Lyt_TextElementConfig* config) {
    static const char ellipsis[] = "\xE2\x80\xA6";
    // Measures the three-byte ellipsis through the same slice measurer used for text.
    return Lyt__MeasureSlice(c, ellipsis, 3, ellipsis, config);
}

// Text elements are leaves. They are appended as a child of the open element but never pushed on
// the open stack, so they need no close call.
void Lyt__OpenTextElement(Lyt_String text, Lyt_TextElementConfig* config) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return;
    Lyt_LayoutElement* parent = Lyt__GetOpenLayoutElement(c);
    Lyt_LayoutElement* e = Lyt__AppendElement(c);
    if (!e) return;
    i32 index = c->layoutElements.length - 1;
    // The index goes to the children buffer. The parent's children.length is raised at the end,
    // and the parent's close takes that many entries from the buffer's tail.
    lyt_add(&c->layoutElementChildrenBuffer, index);

    Lyt__MeasureTextCacheItem* m = Lyt__MeasureTextCached(&text, config);
    Lyt_ElementId id = {};
    // The id hashes the parent id plus the child position plus 48. For example, parent id 1000
    // with two earlier children hashes 1050.
    id.id = Lyt__HashNumber(parent->id + parent->children.length + 48);
    id.offset = parent->children.length;
    id.baseId = parent->id;
    e->id = id.id;
    Lyt__AddHashMapItem(c, id, e, 0);

    f32 lineHeight = config->lineHeight > 0 ? config->lineHeight : m->unwrappedDimensions.height;
    e->dimensions = {m->unwrappedDimensions.width, lineHeight};
    f32 minWidth = m->minWidth;
    // In ellipsis modes the text may shrink to the ellipsis width alone, instead of the minimum
    // width that comes from the measurement cache.
    if (config->wrapMode == LYT_TEXT_WRAP_ELLIPSIS_END || config->wrapMode == LYT_TEXT_WRAP_ELLIPSIS_START)
        minWidth = KX_MAX(Lyt__MeasureEllipsis(c, config).width, 0.0f);  // negative letter spacing
    e->minDimensions = {minWidth, lineHeight};
    e->baseline = (lineHeight - m->unwrappedDimensions.height) * 0.5f + m->baseline;

    Lyt__TextElementData data = {};
    data.text = text;
    data.preferredDimensions = m->unwrappedDimensions;
    data.baseline = m->baseline;
    data.elementIndex = index;
    e->textElementData = lyt_add(&c->textElementData, data);

    Lyt__ElementConfig entry = {LYT__CONFIG_TEXT, config};
    // This is the element's only config entry. When the add fails, the entry count is 0.
    Lyt__ElementConfig* stored = lyt_add(&c->elementConfigs, entry);
    e->elementConfigs.internalArray = stored;
    e->elementConfigs.length = stored ? 1 : 0;
    e->layoutConfig = &Lyt__defaultLayoutConfig;
    e->pointerMode = parent->pointerMode;
    parent->children.length++;
}

// Folds the children's sizes into the open element, clamps them to its sizing, then pops the
// element and hands it to its parent.
void Lyt__CloseElement() {
    Lyt_Context* c = Lyt__currentContext;
    if (!c || c->booleanWarnings.maxElementsExceeded) return;
    if (c->openLayoutElementStack.length < 2) {  // more closes than opens
        Lyt__ReportOutOfRange();
        return;
    }
    Lyt_LayoutElement* e = Lyt__GetOpenLayoutElement(c);
    Lyt_LayoutConfig* L = e->layoutConfig;
    bool clipX = false, clipY = false;
    // Each floating and each clip entry pops one clip-stack entry. Lyt__ConfigureOpenElement
    // attaches floating before clip, so the break at clip comes after both pops.
    for (i32 i = 0; i < e->elementConfigs.length; ++i) {
        Lyt__ElementConfig* cfg = &e->elementConfigs.internalArray[i];
        if (cfg->type == LYT__CONFIG_FLOATING) {
            lyt_pop(&c->openClipElementStack);
        } else if (cfg->type == LYT__CONFIG_CLIP) {
            lyt_pop(&c->openClipElementStack);
            Lyt_ClipElementConfig* clip = (Lyt_ClipElementConfig*)cfg->config;
            clipX = clip->horizontal;
            clipY = clip->vertical;
            break;
        }
    }

    // These padding sums already include the border widths and margins folded in by
    // Lyt__ConfigureOpenElement.
    f32 px = L->padding.left + L->padding.right;
    f32 py = L->padding.top + L->padding.bottom;
    i32 n = e->children.length;
    // Example: three children with childGap 8 add 16.
    f32 gap = n >= 2 ? (f32)L->childGap * (f32)(n - 1) : 0.0f;
    // The element's children take a contiguous run at the end of layoutElementChildren, copied in
    // order from the last n entries of the buffer.
    e->children.elements = c->layoutElementChildren.internalArray + c->layoutElementChildren.length;
    i32 first = c->layoutElementChildrenBuffer.length - n;

    // Vertical layout: heights add up and the width is the widest child plus horizontal padding.
    // On a clipped axis the minimum does not grow with the children.
    if (L->layoutDirection == LYT_TOP_TO_BOTTOM) {
        e->dimensions.height = py;
        e->minDimensions.height = py;
        e->dimensions.width = 0;
        e->minDimensions.width = 0;
        for (i32 i = 0; i < n; ++i) {
            i32 ci = *lyt_get(&c->layoutElementChildrenBuffer, first + i);
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, ci);
            lyt_add(&c->layoutElementChildren, ci);
            e->dimensions.height += child->dimensions.height;
            e->dimensions.width = KX_MAX(e->dimensions.width, child->dimensions.width + px);
            if (!clipY) e->minDimensions.height += child->minDimensions.height;
            if (!clipX) e->minDimensions.width = KX_MAX(e->minDimensions.width, child->minDimensions.width + px);
        }
        e->dimensions.height += gap;
        e->minDimensions.height += gap;
    } else if (L->layoutDirection == LYT_OVERLAY) {
        e->dimensions = {px, py};
        e->minDimensions = {px, py};
        for (i32 i = 0; i < n; ++i) {
            i32 ci = *lyt_get(&c->layoutElementChildrenBuffer, first + i);
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, ci);
            lyt_add(&c->layoutElementChildren, ci);
            e->dimensions.width = KX_MAX(e->dimensions.width, child->dimensions.width + px);
            e->dimensions.height = KX_MAX(e->dimensions.height, child->dimensions.height + py);
            if (!clipX) e->minDimensions.width = KX_MAX(e->minDimensions.width, child->minDimensions.width + px);
            if (!clipY) e->minDimensions.height = KX_MAX(e->minDimensions.height, child->minDimensions.height + py);
        }
    } else {  // left to right, plain or wrapping
        // When wrapping, the minimum width is the widest child rather than the sum, and the gap is
        // not added to it.
        bool wrap = L->layoutDirection == LYT_LEFT_TO_RIGHT_WRAP;
        e->dimensions.width = px;
        e->minDimensions.width = px;
        e->dimensions.height = 0;
        e->minDimensions.height = 0;
        for (i32 i = 0; i < n; ++i) {
            i32 ci = *lyt_get(&c->layoutElementChildrenBuffer, first + i);
            Lyt_LayoutElement* child = lyt_get(&c->layoutElements, ci);
            lyt_add(&c->layoutElementChildren, ci);
            e->dimensions.width += child->dimensions.width;
            e->dimensions.height = KX_MAX(e->dimensions.height, child->dimensions.height + py);
            if (!clipX) {
                if (wrap)
                    e->minDimensions.width = KX_MAX(e->minDimensions.width, child->minDimensions.width + px);
                else
                    e->minDimensions.width += child->minDimensions.width;
            }
            if (!clipY) e->minDimensions.height = KX_MAX(e->minDimensions.height, child->minDimensions.height + py);
        }
        e->dimensions.width += gap;
        if (!wrap) e->minDimensions.width += gap;
    }
    // Removes this element's children from the buffer so the parent sees only its own children.
    c->layoutElementChildrenBuffer.length -= n;
    if (c->layoutElementChildrenBuffer.length < 0) c->layoutElementChildrenBuffer.length = 0;

    Lyt_SizingAxis* axes[2] = {&L->sizing.width, &L->sizing.height};
    f32* sizes[2] = {&e->dimensions.width, &e->dimensions.height};
    f32* mins[2] = {&e->minDimensions.width, &e->minDimensions.height};
    // A percent axis is set to 0 here. Any other axis is clamped into [min, max] for both size and
    // minimum size.
    for (int a = 0; a < 2; ++a) {
        if (axes[a]->kind == LYT_SIZING_PERCENT) {
            *sizes[a] = 0;
            continue;
        }
        // The shared default layout is never written: its max stays 0 and reads as unbounded.
        f32 max = axes[a]->max <= 0 ? LYT_MAXFLOAT : axes[a]->max;
        // A max of 0 or less is written back as LYT_MAXFLOAT in the element's own config. For
        // example, min 50, max 0 and content 30 give 50.
        if (L != &Lyt__defaultLayoutConfig) axes[a]->max = max;
        *sizes[a] = KX_MIN(max, KX_MAX(*sizes[a], axes[a]->min));
        *mins[a] = KX_MIN(max, KX_MAX(*mins[a], axes[a]->min));
    }
    // The aspect rule runs after clamping, and only fills an axis that is still 0.
    Lyt__ApplyAspectRule(e);

    i32 index = lyt_pop(&c->openLayoutElementStack);
    // The popped element joins its parent's children unless it floats, since it was made a tree
    // root at declaration. The root itself is also skipped, because popping it leaves only one
    // entry.
    if (!Lyt__ElementHasConfig(e, LYT__CONFIG_FLOATING) && c->openLayoutElementStack.length > 1) {
        Lyt__GetOpenLayoutElement(c)->children.length++;
        lyt_add(&c->layoutElementChildrenBuffer, index);
    }
}

// Closes the root. On element overflow, all commands are replaced by one red text message;
// otherwise the final layout is computed.
Lyt_RenderCommandArray Lyt_EndLayout() {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return Lyt_RenderCommandArray{};
    Lyt__CloseElement();
    if (c->booleanWarnings.maxElementsExceeded) {
        const char* message = "Lyt: layout element count exceeded Lyt__maxElementCount";
        Lyt__ReportError(c, LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED, message);
        Lyt_RenderCommand cmd = {};
        cmd.boundingBox = {c->layoutDimensions.width * 0.5f - 236, c->layoutDimensions.height * 0.5f, 0, 0};
        cmd.renderData.text.stringContents = {(i32)strlen(message), message, message};
        cmd.renderData.text.textColor = {255, 0, 0, 255};
        cmd.renderData.text.fontSize = 16;
        cmd.opacity = 1;
        cmd.transform = Lyt__IdentityTransform();
        cmd.commandType = LYT_RENDER_COMMAND_TYPE_TEXT;
        // Any earlier commands are dropped, so the message is the only command.
        c->renderCommands.length = 0;
        lyt_add(&c->renderCommands, cmd);
    } else {
        Lyt__CalculateFinalLayout(c);
    }
    // The array lives in per-layout arena memory, which the next Lyt_BeginLayout recarves.
    return c->renderCommands;
}

Lyt_RenderCommand* Lyt_GetRenderCommand(Lyt_RenderCommandArray* array, i32 index) { return lyt_get(array, index); }

// outCount may be null. Without a context, the result is null and a count of 0.
Lyt__ClipPathNode* Lyt_GetClipPathNodes(i32* outCount) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) {
        if (outCount) *outCount = 0;
        return nullptr;
    }
    if (outCount) *outCount = c->clipPathNodes.length;
    return c->clipPathNodes.internalArray;
}

i32 Lyt_GetRootCount() { return Lyt__currentContext ? Lyt__currentContext->layoutElementTreeRoots.length : 0; }

u32 Lyt_GetRootElementId(i32 index) {
    Lyt_Context* c = Lyt__currentContext;
    // Returns 0 when there is no context or the index is out of range.
    if (!c || index < 0 || index >= c->layoutElementTreeRoots.length) return 0;
    i32 element = c->layoutElementTreeRoots.internalArray[index].layoutElementIndex;
    return lyt_get(&c->layoutElements, element)->id;
}
