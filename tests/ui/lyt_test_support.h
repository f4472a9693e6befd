// A layout context per test: its own block, the measure stub (10 per byte wide, 20 high, baseline
// 15), errors collected, and the process-wide current context and measure function cleared after.
#pragma once
#include "engine/ui/lyt_internal.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

// One reported error, copied out of the callback's data into owned fields so it can be checked
// after the layout that raised it has ended.
struct LytError {
    u32 type;
    std::string text;
    u32 id, otherId;
};

// SetUp builds a fresh context over the fixture's own block. TearDown puts the process-wide
// capacities and measure function back to their defaults, so the next test, with or without this
// fixture, starts from the same state.
struct LytFixture : ::testing::Test {
    // Backs the context, so it must outlive ctx; make() reassigns it only after the old context
    // has been dropped as current.
    std::vector<char> block;
    Lyt_Context* ctx = nullptr;
    // Accumulates over every layout in a test; tests that count per layout clear it between
    // layouts.
    std::vector<LytError> errors;
    std::map<std::string, int> measured;  // callback calls per measured slice

    // userData is the fixture handed to Lyt_Initialize in make(); the text is copied because only
    // a chars pointer and a length are given.
    static void on_error(Lyt_ErrorData e) {
        LytFixture* f = (LytFixture*)e.userData;
        f->errors.push_back({e.errorType, std::string(e.errorText.chars, (size_t)e.errorText.length), e.elementId.id,
                             e.otherElementId.id});
    }
    // Every byte is 10 wide whatever the config, so "hello" measures 50 x 20 with baseline 15;
    // each call is also counted in measured.
    static Lyt_TextMeasurement* measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text, Lyt_TextElementConfig*,
                                        void* user) {
        LytFixture* f = (LytFixture*)user;
        f->measured[std::string(text->chars, (size_t)text->length)]++;
        *out = {10.0f * (f32)text->length, 20.0f, 15.0f};
        return out;
    }

    // Makes the context; capacities 0 keep the defaults (8192 elements, 16384 words).
    void make(i32 elements = 0, i32 words = 0, f32 width = 800, f32 height = 600) {
        // Dropped first so the capacity setters run with no current context;
        // CapacitiesAreInherited shows that a current context changes what they set.
        Lyt_SetCurrentContext(nullptr);
        Lyt_SetMaxElementCount(elements ? elements : 8192);
        Lyt_SetMaxMeasureTextCacheWordCount(words ? words : 16384);
        // Read after the capacities are set, since the size depends on them; the block is
        // zero-filled.
        block.assign(Lyt_MinMemorySize(), 0);
        ctx = Lyt_Initialize(Lyt_Arena{0, block.size(), block.data()}, {width, height}, {on_error, this});
        // A fatal assertion here returns from make() only; the test body still runs, with ctx
        // null.
        ASSERT_NE(ctx, nullptr);
        Lyt_SetMeasureTextFunction(measure, this);
    }
    void SetUp() override { make(); }
    // Without this, a small capacity set by make(16, 64) would carry into every later test in the
    // process.
    void TearDown() override {
        Lyt_SetCurrentContext(nullptr);
        Lyt_SetMeasureTextFunction(nullptr, nullptr);
        Lyt_SetMaxElementCount(8192);
        Lyt_SetMaxMeasureTextCacheWordCount(16384);
    }
    // Counts over everything collected since the last errors.clear().
    int count_errors(u32 type) const {
        int n = 0;
        for (const LytError& e : errors) n += e.type == type;
        return n;
    }
};

// Min and max are equal, so the axis can neither grow nor shrink.
inline Lyt_SizingAxis fixed(f32 v) { return {v, v, LYT_SIZING_FIXED}; }
// A max of 0 reads as unbounded, as CloseTimeSizes shows.
inline Lyt_SizingAxis grow() { return {0, 0, LYT_SIZING_GROW}; }
// The fraction goes in the first field: 0.5 is half the parent's room.
inline Lyt_SizingAxis percent(f32 v) { return {v, 0, LYT_SIZING_PERCENT}; }

inline Lyt_ElementDeclaration box(f32 w, f32 h) {
    Lyt_ElementDeclaration d = {};
    d.sizing.width = fixed(w);
    d.sizing.height = fixed(h);
    return d;
}

// Opening and configuring are separate calls; each open() needs a matching close().
inline void open(const Lyt_ElementDeclaration& d) {
    Lyt__OpenElement();
    Lyt__ConfigureOpenElement(d);
}
inline void close() { Lyt__CloseElement(); }
inline void leaf(const Lyt_ElementDeclaration& d) {
    open(d);
    close();
}

// The length comes from strlen, so it counts bytes, not characters; the multi-byte cases rely on
// this.
inline Lyt_String lit(const char* s) { return Lyt_String{1, (i32)strlen(s), s}; }

// Text elements are not closed: no close() follows.
inline void text(const char* s, Lyt_TextElementConfig cfg = {}) {
    Lyt__OpenTextElement(lit(s), Lyt__StoreTextElementConfig(&cfg));
}

// The element of the current layout with this id.
inline Lyt_LayoutElement* element_of(Lyt_ElementId id) {
    // Scans the current context linearly and returns nullptr when no element of the current layout
    // has the id.
    Lyt_Context* c = Lyt_GetCurrentContext();
    for (i32 i = 0; i < c->layoutElements.length; ++i)
        if (c->layoutElements.internalArray[i].id == id.id) return &c->layoutElements.internalArray[i];
    return nullptr;
}

inline std::vector<Lyt_RenderCommand> commands(Lyt_RenderCommandArray a) {
    return std::vector<Lyt_RenderCommand>(a.internalArray, a.internalArray + a.length);
}
