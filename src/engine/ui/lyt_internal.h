// Lyt internals shared by the layout engine's source files: the context record, the per-element
// records, and the checked array helpers. Only lyt_*.cpp include this.
//
// Invariants:
// - Every array read goes through lyt_get (out of range: error 7 and a zeroed record of the kind),
//   every append through lyt_add (full: error 7, nothing stored, null returned).
// - Per-layout arrays are re-carved from arenaResetOffset by Lyt_BeginLayout; the persistent ones
//   (id table, scroll containers, measure cache, pointer-over ids) live as long as the context.
#pragma once
#include "engine/ui/lyt.h"

#define LYT_MAXFLOAT 3.4028235e38f

// Element config kinds.
enum {
    LYT__CONFIG_NONE = 0,
    LYT__CONFIG_BORDER = 1,
    LYT__CONFIG_FLOATING = 2,
    LYT__CONFIG_CLIP = 3,
    LYT__CONFIG_ASPECT = 4,
    LYT__CONFIG_IMAGE = 5,
    LYT__CONFIG_TEXT = 6,
    LYT__CONFIG_CUSTOM = 7,
    LYT__CONFIG_SHARED = 8,
};

struct Lyt__ElementConfig {
    u32 type;
    void* config;
};

struct Lyt__WrappedTextLine {
    Lyt_Dimensions dimensions;
    Lyt_String line;
    u8 ellipsis;
    u8 ellipsisAtStart;
};

struct Lyt__TextElementData {
    Lyt_String text;
    Lyt_Dimensions preferredDimensions;
    f32 baseline;
    i32 elementIndex;
    Lyt_Array<Lyt__WrappedTextLine> wrappedLines;  // a slice of the frame's wrapped-line array
};

struct Lyt_LayoutElement {
    struct {
        i32* elements;
        u16 length;
    } children;
    Lyt__TextElementData* textElementData;  // text elements only
    Lyt_Dimensions dimensions;
    Lyt_Dimensions minDimensions;
    Lyt_LayoutConfig* layoutConfig;
    struct {
        i32 length;
        Lyt__ElementConfig* internalArray;
    } elementConfigs;
    u32 id;
    u32 pointerMode;
    f32 baseline;
    Lyt_Vector2 wrapOffset;
    const Lyt_ClipPath* clipPath;
    // The id table entry its id was registered under in this layout (null when the table was
    // full); saves the walk and stays valid until the next compaction in Lyt_BeginLayout. A
    // duplicate declaration points at the first declaration's entry.
    struct Lyt_LayoutElementHashMapItem* hashMapItem;
    // Its scroll container's index + 1 when it clips (0: none), set when it is declared; the walk
    // checks the entry still names this element before using it.
    i32 scrollContainer;
};

struct Lyt_LayoutElementHashMapItem {
    Lyt_BoundingBox boundingBox;
    Lyt_ElementId elementId;
    Lyt_Transform2D renderTransform;
    Lyt_Transform2D hitInverse;
    u8 hasHitTransform;
    u8 hitSingular;
    i32 clipPath;
    u32 clipPathGeneration;
    Lyt_LayoutElement* layoutElement;
    i32 nextIndex;
    u32 generation;
    u32 idAlias;
};

struct Lyt__MeasureTextCacheItem {
    Lyt_Dimensions unwrappedDimensions;
    f32 baseline;
    i32 measuredWordsStartIndex;
    f32 minWidth;
    u8 containsNewlines;
    u32 id;
    i32 nextIndex;
    u32 generation;
    // Byte length of the measured text. A hit needs the key and the length: the byte hash pads the
    // last block with zeros, so "ab" and "ab\0" share a key, and words of a longer text would
    // reach past a shorter one.
    i32 textLength;
};

struct Lyt__MeasuredWord {
    i32 startOffset;
    i32 length;
    f32 width;
    i32 next;
};

struct Lyt__ScrollContainerData {
    Lyt_LayoutElement* layoutElement;
    Lyt_BoundingBox boundingBox;
    Lyt_Dimensions contentSize;
    Lyt_Vector2 scrollOrigin;
    Lyt_Vector2 pointerOrigin;
    Lyt_Vector2 scrollMomentum;
    Lyt_Vector2 scrollPosition;
    f32 momentumTime;
    u32 elementId;
    u8 openThisFrame;
    u8 pointerScrollActive;
    // The clip config of the last declaration, kept here so that queries made while the next
    // layout is being declared never read the re-carved config arrays.
    Lyt_ClipElementConfig clipConfig;
};

struct Lyt__LayoutElementTreeRoot {
    i32 layoutElementIndex;
    u32 parentId;
    u32 clipElementId;
    i16 zIndex;
    f32 opacity;
};

struct Lyt__LayoutElementTreeNode {
    Lyt_LayoutElement* layoutElement;
    Lyt_Vector2 position;
    Lyt_Vector2 nextChildOffset;
    f32 opacity;
    Lyt_Transform2D transform;
    Lyt_Transform2D hitTransform;
    i32 clipPath;
};

struct Lyt__BooleanWarnings {
    u8 maxElementsExceeded;
    u8 maxRenderCommandsExceeded;
    u8 maxTextMeasureCacheExceeded;
    u8 textMeasurementFunctionNotSet;
};

struct Lyt_Context {
    i32 maxElementCount;
    i32 maxMeasureTextCacheWordCount;
    Lyt_ErrorHandler errorHandler;
    Lyt__BooleanWarnings booleanWarnings;
    Lyt_Vector2 pointerPosition;
    u32 pointerState;  // 0 pressed this frame, 1 pressed, 2 released this frame, 3 released
    Lyt_Dimensions layoutDimensions;
    u32 generation;
    u64 arenaResetOffset;
    void* measureTextUserData;
    Lyt_Arena internalArena;
    u64 alignmentBase;  // block offset of the 64-byte aligned start that carving counts from
    u8 finalLayout;
    u8 measureCacheResetPending;

    // Persistent.
    Lyt_Array<Lyt__ScrollContainerData> scrollContainerDatas;
    // Where the next declared clip element's search for its container starts: containers are
    // declared in the same order frame after frame, so the search usually hits at once.
    i32 scrollContainerHint;
    // The id table entry after the one last registered: elements are declared in the same order
    // frame after frame, and their entries were added in that order.
    i32 idItemHint;
    Lyt_Array<Lyt_LayoutElementHashMapItem> layoutElementsHashMapInternal;
    Lyt_Array<i32> layoutElementsHashMap;
    Lyt_Array<Lyt__MeasureTextCacheItem> measureTextHashMapInternal;
    Lyt_Array<i32> measureTextHashMapInternalFreeList;
    Lyt_Array<i32> measureTextHashMap;
    Lyt_Array<Lyt__MeasuredWord> measuredWords;
    Lyt_Array<i32> measuredWordsFreeList;
    Lyt_ElementIdArray pointerOverIds;

    // Per layout.
    Lyt_Array<Lyt_LayoutElement> layoutElements;
    Lyt_RenderCommandArray renderCommands;
    Lyt_Array<Lyt__ClipPathNode> clipPathNodes;
    Lyt_Array<i32> openLayoutElementStack;
    Lyt_Array<i32> layoutElementChildren;
    Lyt_Array<i32> layoutElementChildrenBuffer;
    Lyt_Array<Lyt__TextElementData> textElementData;
    Lyt_Array<i32> aspectRatioElementIndexes;
    Lyt_Array<i32> reusableElementIndexBuffer;
    Lyt_Array<i32> layoutElementClipElementIds;
    Lyt_Array<Lyt_LayoutConfig> layoutConfigs;
    Lyt_Array<Lyt__ElementConfig> elementConfigs;
    Lyt_Array<Lyt_TextElementConfig> textElementConfigs;
    Lyt_Array<f32> aspectRatioElementConfigs;
    Lyt_Array<u64> imageElementConfigs;
    Lyt_Array<Lyt_FloatingElementConfig> floatingElementConfigs;
    Lyt_Array<Lyt_ClipElementConfig> clipElementConfigs;
    Lyt_Array<void*> customElementConfigs;
    Lyt_Array<Lyt_BorderElementConfig> borderElementConfigs;
    Lyt_Array<Lyt_SharedElementConfig> sharedElementConfigs;
    Lyt_Array<Lyt_String> layoutElementIdStrings;
    Lyt_Array<Lyt__WrappedTextLine> wrappedTextLines;
    Lyt_Array<Lyt__LayoutElementTreeNode> layoutElementTreeNodeArray;
    Lyt_Array<Lyt__LayoutElementTreeRoot> layoutElementTreeRoots;
    Lyt_Array<u32> openClipElementStack;
    Lyt_Array<u8> treeNodeVisited;
};

extern Lyt_Context* Lyt__currentContext;
extern Lyt_MeasureTextFunction Lyt__measureTextFunction;
extern Lyt_LayoutConfig Lyt__defaultLayoutConfig;

// Reports an error through the context's handler with a literal text.
void Lyt__ReportError(Lyt_Context* c, u32 type, const char* text);
void Lyt__ReportErrorWithIds(Lyt_Context* c, u32 type, const char* text, Lyt_ElementId a, Lyt_ElementId b);
inline void Lyt__ReportOutOfRange() {
    if (Lyt__currentContext)
        Lyt__ReportError(Lyt__currentContext, LYT_ERROR_TYPE_INTERNAL_ERROR,
                         "Lyt: internal error, array index out of range.");
}

template <typename T>
T* lyt_get(Lyt_Array<T>* a, i32 index) {
    if (index < 0 || index >= a->length) {
        Lyt__ReportOutOfRange();
        static T zero;
        zero = T{};
        return &zero;
    }
    return &a->internalArray[index];
}

template <typename T>
T* lyt_add(Lyt_Array<T>* a, const T& item) {
    if (a->length >= a->capacity) {
        Lyt__ReportOutOfRange();
        return nullptr;
    }
    a->internalArray[a->length] = item;
    return &a->internalArray[a->length++];
}

// lyt_add of a zeroed record, made in place: the caller fills the fields it needs.
template <typename T>
T* lyt_push(Lyt_Array<T>* a) {
    if (a->length >= a->capacity) {
        Lyt__ReportOutOfRange();
        return nullptr;
    }
    T* item = &a->internalArray[a->length++];
    *item = T{};
    return item;
}

template <typename T>
T lyt_pop(Lyt_Array<T>* a) {
    if (a->length <= 0) {
        Lyt__ReportOutOfRange();
        return T{};
    }
    return a->internalArray[--a->length];
}

// Removes entry i by moving the last one into its slot.
template <typename T>
void lyt_remove_swapback(Lyt_Array<T>* a, i32 i) {
    if (i < 0 || i >= a->length) {
        Lyt__ReportOutOfRange();
        return;
    }
    a->internalArray[i] = a->internalArray[a->length - 1];
    a->length--;
}

// Ids and the id table (lyt_ids.cpp).
u32 Lyt__HashNumber(u32 value);  // the number hash of command and anonymous ids
Lyt_LayoutElementHashMapItem* Lyt__GetHashMapItem(Lyt_Context* c, u32 id);  // the shared default when absent
bool Lyt__IsDefaultHashMapItem(Lyt_LayoutElementHashMapItem* item);
Lyt_LayoutElementHashMapItem* Lyt__ElementHashMapItem(Lyt_Context* c, Lyt_LayoutElement* e);  // by id when not cached
Lyt_LayoutElementHashMapItem* Lyt__AddHashMapItem(Lyt_Context* c, Lyt_ElementId id, Lyt_LayoutElement* element,
                                                  u32 idAlias);
Lyt_ElementId Lyt__GenerateIdForAnonymousElement(Lyt_Context* c, Lyt_LayoutElement* element, Lyt_LayoutElement* parent);
void Lyt__CompactIdTable(Lyt_Context* c);

// Element helpers (lyt_context.cpp).
Lyt_LayoutElement* Lyt__GetOpenLayoutElement(Lyt_Context* c);
Lyt_LayoutElement* Lyt__GetParentOfOpenElement(Lyt_Context* c);  // second from the top of the stack
// The first config of its kind, or null. Inline: the passes ask several times per element.
static inline void* Lyt__FindElementConfig(Lyt_LayoutElement* e, u32 type) {
    for (i32 i = 0; i < e->elementConfigs.length; ++i)
        if (e->elementConfigs.internalArray[i].type == type) return e->elementConfigs.internalArray[i].config;
    return nullptr;
}
static inline bool Lyt__ElementHasConfig(Lyt_LayoutElement* e, u32 type) { return Lyt__FindElementConfig(e, type) != nullptr; }
void Lyt__ApplyAspectRule(Lyt_LayoutElement* e);

// Text measuring (lyt_measure.cpp).
Lyt__MeasureTextCacheItem* Lyt__MeasureTextCached(Lyt_String* text, Lyt_TextElementConfig* config);
Lyt_TextMeasurement Lyt__MeasureSlice(Lyt_Context* c, const char* chars, i32 length, const char* base,
                                      Lyt_TextElementConfig* config);
u64 Lyt__HashBytes64(const char* bytes, i32 length);
Lyt__MeasuredWord* Lyt__AddMeasuredWord(Lyt__MeasuredWord word, Lyt__MeasuredWord* previous);
void Lyt__ResetMeasureCacheNow(Lyt_Context* c);

// Layout passes (lyt_sizing.cpp, lyt_position.cpp).
void Lyt__CalculateFinalLayout(Lyt_Context* c);
void Lyt__PositionAndEmit(Lyt_Context* c);
Lyt_BoundingBox Lyt__ClipRectForElement(Lyt_Context* c, u32 clipElementId);
bool Lyt__TransformIsIdentity(const Lyt_Transform2D* t);
Lyt_Transform2D Lyt__MultiplyTransform(Lyt_Transform2D a, Lyt_Transform2D b);
bool Lyt__InvertTransform(Lyt_Transform2D m, Lyt_Transform2D* out);
Lyt_Vector2 Lyt__ApplyTransform(const Lyt_Transform2D* t, Lyt_Vector2 p);

inline Lyt_Transform2D Lyt__IdentityTransform() { return {1, 0, 0, 1, 0, 0}; }
inline bool Lyt__FloatEqual(f32 a, f32 b) { return a - b < 0.01f && a - b > -0.01f; }
