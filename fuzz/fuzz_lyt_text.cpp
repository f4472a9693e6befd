// libFuzzer target of the layout engine's text path: any bytes as a text element (invalid UTF-8,
// newlines, CJK, long words) measured into words and wrapped at any width in any wrap mode. The
// words cover the text in order without leaving it, every wrapped line lies inside the text, and
// the element's height is its line count times the line height.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ui/lyt_internal.h"

#define FUZZ_CHECK(cond)      \
    do {                      \
        if (!(cond)) abort(); \
    } while (0)

static Lyt_TextMeasurement* measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text, Lyt_TextElementConfig*, void*) {
    *out = {7.0f * (f32)text->length, 20.0f, 15.0f};
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<char> block;
    static Lyt_Context* ctx = nullptr;
    if (!ctx) {
        Lyt_SetMaxElementCount(256);
        Lyt_SetMaxMeasureTextCacheWordCount(4096);
        block.resize(Lyt_MinMemorySize());
        ctx = Lyt_Initialize(Lyt_Arena{0, block.size(), block.data()}, {800, 600}, {});
        Lyt_SetMeasureTextFunction(measure, nullptr);
    }
    if (size < 2 || size > 4096) return 0;
    // A copy of exactly the text's bytes, so that a read past it is caught.
    i32 length = (i32)size - 2;
    char* bytes = (char*)malloc(length ? (size_t)length : 1);
    memcpy(bytes, data + 2, (size_t)length);
    Lyt_TextElementConfig cfg = {};
    cfg.wrapMode = data[0] % 5;
    f32 width = (f32)data[1] * 2;

    Lyt_BeginLayout();
    Lyt__OpenElement();
    Lyt_ElementDeclaration holder = {};
    holder.sizing.width = {width, width, LYT_SIZING_FIXED};
    holder.layoutDirection = LYT_TOP_TO_BOTTOM;
    Lyt__ConfigureOpenElement(holder);
    Lyt__OpenTextElement(Lyt_String{0, length, bytes}, Lyt__StoreTextElementConfig(&cfg));
    Lyt__CloseElement();
    Lyt_EndLayout();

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
