// libFuzzer target of the layout engine's text path: any bytes as a text element (invalid UTF-8,
// newlines, CJK, long words) measured into words and wrapped at any width in any wrap mode. The
// words cover the text in order without leaving it, every wrapped line lies inside the text, and
// the element's height is its line count times the line height. The first byte also picks a letter
// spacing (down to well below minus a glyph's advance) and the holder's direction, and the holder
// carries a percent-width aspect-ratio child and a fixed child beside the text, so overflow and
// shrinking are reached too: the layout ends within a bounded number of measurements and no
// element gets a negative size.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ui/lyt_internal.h"

#define FUZZ_CHECK(cond)      \
    do {                      \
        if (!(cond)) abort(); \
    } while (0)

static i32 measureCalls;

// 7 px a code point plus the spacing, as the UI's measure does.
static Lyt_TextMeasurement* measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text, Lyt_TextElementConfig* cfg,
                                    void*) {
    measureCalls++;
    f32 w = 0;
    for (i32 i = 0; i < text->length; ++i)
        if (((u8)text->chars[i] & 0xC0) != 0x80) w += 7.0f + cfg->letterSpacing;
    *out = {w, 20.0f, 15.0f};
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<char> block;
    static Lyt_Context* ctx = nullptr;
    if (!ctx) {
        Lyt_SetMaxElementCount(256);
        Lyt_SetMaxMeasureTextCacheWordCount(4096);
        block.resize(Lyt_MinMemorySize());
        // Tall enough for every line of the longest text beside its siblings, so that the root
        // never shrinks the text's height and its line count sets it.
        ctx = Lyt_Initialize(Lyt_Arena{0, block.size(), block.data()}, {800, 1000000}, {});
        Lyt_SetMeasureTextFunction(measure, nullptr);
    }
    if (size < 2 || size > 4096) return 0;
    // A copy of exactly the text's bytes, so that a read past it is caught.
    i32 length = (i32)size - 2;
    char* bytes = (char*)malloc(length ? (size_t)length : 1);
    memcpy(bytes, data + 2, (size_t)length);
    Lyt_TextElementConfig cfg = {};
    cfg.wrapMode = data[0] % 5;
    cfg.letterSpacing = -2.0f * (f32)(data[0] / 10);
    f32 width = (f32)data[1] * 2;
    measureCalls = 0;

    Lyt_BeginLayout();
    Lyt__OpenElement();
    Lyt_ElementDeclaration holder = {};
    holder.sizing.width = {width, width, LYT_SIZING_FIXED};
    holder.padding.left = (f32)(data[1] % 16) * 8;
    holder.layoutDirection = (data[0] / 5) % 2 ? LYT_LEFT_TO_RIGHT : LYT_TOP_TO_BOTTOM;
    Lyt__ConfigureOpenElement(holder);
    Lyt__OpenTextElement(Lyt_String{0, length, bytes}, Lyt__StoreTextElementConfig(&cfg));
    Lyt__OpenElement();
    Lyt_ElementDeclaration half = {};
    half.sizing.width = {0.5f, 0, LYT_SIZING_PERCENT};
    half.aspectRatio = 2;
    Lyt__ConfigureOpenElement(half);
    Lyt__CloseElement();
    Lyt__OpenElement();
    Lyt_ElementDeclaration tall = {};
    tall.sizing.height = {100, 100, LYT_SIZING_FIXED};
    Lyt__ConfigureOpenElement(tall);
    Lyt__CloseElement();
    Lyt__CloseElement();
    Lyt_EndLayout();
    // Words are measured once each; wrapping adds the space, the ellipsis and a binary search.
    FUZZ_CHECK(measureCalls <= 2 * length + 64);
    for (i32 i = 0; i < ctx->layoutElements.length; ++i) {
        const Lyt_LayoutElement& e = ctx->layoutElements.internalArray[i];
        FUZZ_CHECK(e.dimensions.width >= 0 && e.dimensions.height >= 0);
    }

    Lyt_String text = {0, length, bytes};
    Lyt__MeasureTextCacheItem* item = Lyt__MeasureTextCached(&text, &cfg);
    i32 at = 0;
    for (i32 w = item->measuredWordsStartIndex; w != -1; w = ctx->measuredWords.internalArray[w].next) {
        FUZZ_CHECK(w >= 0 && w < ctx->measuredWords.length);
        const Lyt__MeasuredWord& word = ctx->measuredWords.internalArray[w];
        FUZZ_CHECK(word.startOffset >= at && word.length >= 0 && word.startOffset + word.length <= length);
        at = word.startOffset + word.length;
    }
    FUZZ_CHECK(ctx->textElementData.length == 1);
    const Lyt__TextElementData& t = ctx->textElementData.internalArray[0];
    for (i32 i = 0; i < t.wrappedLines.length; ++i) {
        const Lyt_String& line = t.wrappedLines.internalArray[i].line;
        FUZZ_CHECK(line.length >= 0 && line.chars >= bytes && line.chars + line.length <= bytes + length);
    }
    const Lyt_LayoutElement& e = ctx->layoutElements.internalArray[t.elementIndex];
    if (t.wrappedLines.length > 1) FUZZ_CHECK(e.dimensions.height == 20.0f * (f32)t.wrappedLines.length);
    free(bytes);
    return 0;
}
