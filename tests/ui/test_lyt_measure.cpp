// Text measuring: words, the cache key, eviction, and a word cache that never runs dry on
// changing texts.
#include "ui/lyt_test_support.h"

#include <string>

static std::vector<Lyt__MeasuredWord> words_of(Lyt__MeasureTextCacheItem* item) {
    std::vector<Lyt__MeasuredWord> out;
    Lyt_Context* c = Lyt_GetCurrentContext();
    for (i32 w = item->measuredWordsStartIndex; w != -1; w = c->measuredWords.internalArray[w].next)
        out.push_back(c->measuredWords.internalArray[w]);
    return out;
}

TEST_F(LytFixture, WordsOfTexts) {
    struct Case {
        const char* text;
        std::vector<std::pair<i32, i32>> words;  // start, length
        f32 width;
        u8 newlines;
    } cases[] = {
        {"ab cd", {{0, 3}, {3, 2}}, 50, 0},
        {"a\n\nb", {{0, 1}, {2, 0}, {3, 0}, {3, 1}}, 10, 1},
        {"   ", {{0, 1}, {1, 1}, {2, 1}}, 30, 0},
        {"\xE4\xB8\xAD\xE6\x96\x87", {{0, 3}, {3, 3}}, 60, 0},  // two ideographs split
        {"abcdef", {{0, 6}}, 60, 0},                             // Latin letters do not
        {"", {}, 0, 0},
    };
    Lyt_BeginLayout();
    for (const Case& c : cases) {
        Lyt_TextElementConfig cfg = {};
        Lyt_String s = lit(c.text);
        Lyt__MeasureTextCacheItem* item = Lyt__MeasureTextCached(&s, &cfg);
        std::vector<Lyt__MeasuredWord> w = words_of(item);
        ASSERT_EQ(w.size(), c.words.size()) << c.text;
        for (size_t i = 0; i < w.size(); ++i) {
            EXPECT_EQ(w[i].startOffset, c.words[i].first) << c.text << " word " << i;
            EXPECT_EQ(w[i].length, c.words[i].second) << c.text << " word " << i;
        }
        EXPECT_EQ(item->unwrappedDimensions.width, c.width) << c.text;
        EXPECT_EQ(item->containsNewlines, c.newlines) << c.text;
    }
    Lyt_EndLayout();
}

TEST_F(LytFixture, LetterSpacingComesOffTheUnwrappedWidth) {
    Lyt_BeginLayout();
    Lyt_TextElementConfig cfg = {};
    cfg.letterSpacing = 2;
    Lyt_String s = lit("ab cd");
    EXPECT_EQ(Lyt__MeasureTextCached(&s, &cfg)->unwrappedDimensions.width, 48);
    Lyt_EndLayout();
}

TEST_F(LytFixture, OneLiteralAtTwoFontSizesGivesTwoEntries) {
    Lyt_BeginLayout();
    Lyt_TextElementConfig small = {}, large = {};
    small.fontSize = 16;
    large.fontSize = 24;
    text("same", small);
    text("same", large);
    text("same", small);
    Lyt_EndLayout();
    EXPECT_EQ(ctx->measureTextHashMapInternal.length, 3);  // entry 0 stands for none
    EXPECT_EQ(measured["same"], 2);
}

TEST_F(LytFixture, UnusedEntriesAgeOut) {
    make(64, 32);  // one bucket: every text walks every entry
    auto frame = [](std::initializer_list<const char*> texts) {
        Lyt_BeginLayout();
        for (const char* t : texts) text(t);
        Lyt_EndLayout();
    };
    frame({"gone", "kept"});
    frame({"other"});
    frame({"other", "kept"});  // kept: used every other layout
    frame({"other"});
    frame({"other", "kept"});  // walking the bucket evicts "gone" (unused for three layouts)
    frame({"gone"});
    EXPECT_EQ(measured["gone"], 2);
    EXPECT_EQ(measured["kept"], 1);
    EXPECT_TRUE(errors.empty());
}

// A clock that changes every frame: texts that are never measured twice. The word cache gives
// words back as entries age out, so no text ever measures 0 wide.
TEST_F(LytFixture, ChangingTextsNeverRunTheWordCacheDry) {
    make(256, 128);
    for (int frame = 0; frame < 400; ++frame) {
        std::string clock = "time " + std::to_string(frame) + " s left of 9 laps";
        Lyt_BeginLayout();
        Lyt_TextElementConfig cfg = {};
        Lyt__OpenTextElement(Lyt_String{0, (i32)clock.size(), clock.c_str()}, Lyt__StoreTextElementConfig(&cfg));
        EXPECT_EQ(ctx->layoutElements.internalArray[1].dimensions.width, 10.0f * (f32)clock.size()) << frame;
        Lyt_EndLayout();
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(LytFixture, FullWordCacheEvictsWhatThisLayoutDoesNotUse) {
    make(64, 32);
    std::string a = "a b c d e f g h i j k l m n o p q r s t";  // 20 words
    std::string b = "u v w x y z A B C D E F G H I J K L M N";
    for (const std::string* s : {&a, &b}) {
        Lyt_BeginLayout();
        Lyt_TextElementConfig cfg = {};
        Lyt_String str = {0, (i32)s->size(), s->c_str()};
        EXPECT_EQ(Lyt__MeasureTextCached(&str, &cfg)->unwrappedDimensions.width, 10.0f * (f32)s->size());
        Lyt_EndLayout();
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(LytFixture, FailedMeasurementGivesBackItsEntryAndWords) {
    make(64, 32);
    std::string big;
    for (int i = 0; i < 40; ++i) big += "w ";
    Lyt_BeginLayout();
    Lyt_TextElementConfig cfg = {};
    Lyt_String s = {0, (i32)big.size(), big.c_str()};
    Lyt__MeasureTextCacheItem* item = Lyt__MeasureTextCached(&s, &cfg);
    EXPECT_EQ(item->unwrappedDimensions.width, 0);
    EXPECT_EQ(item->measuredWordsStartIndex, -1);
    Lyt__MeasureTextCached(&s, &cfg);  // reported once per layout
    ASSERT_EQ(count_errors(LYT_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED), 1);
    EXPECT_EQ(errors[0].text,
              "Lyt: the measured-word cache is full; raise it with Lyt_SetMaxMeasureTextCacheWordCount() (default "
              "16384 words, one unit per measured word).");
    // Nothing stays taken: every entry but the sentinel and every word are free again.
    EXPECT_EQ(ctx->measureTextHashMapInternal.length - 1, ctx->measureTextHashMapInternalFreeList.length);
    EXPECT_EQ(ctx->measuredWords.length, ctx->measuredWordsFreeList.length);
    Lyt_String small = lit("fits fine");
    EXPECT_EQ(Lyt__MeasureTextCached(&small, &cfg)->unwrappedDimensions.width, 90);
    Lyt_EndLayout();
}

TEST_F(LytFixture, MissingMeasureFunctionReportedOncePerLayout) {
    Lyt_SetMeasureTextFunction(nullptr, nullptr);
    for (int layout = 0; layout < 2; ++layout) {
        Lyt_BeginLayout();
        text("one");
        text("two");
        Lyt_RenderCommandArray out = Lyt_EndLayout();
        EXPECT_EQ(count_errors(LYT_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED), layout + 1);
        // Each text keeps one line holding its whole string, zero-sized at the origin.
        ASSERT_EQ(out.length, 2);
        EXPECT_EQ(out.internalArray[1].renderData.text.stringContents.length, 3);
        EXPECT_EQ(out.internalArray[1].boundingBox.width, 0);
    }
    EXPECT_EQ(errors[0].text,
              "Lyt: no text measure function is set; call Lyt_SetMeasureTextFunction() with a non-null function.");
}

// A reset asked for by the measure callback waits until the layout's passes are done.
TEST_F(LytFixture, ResetDuringFinalLayoutIsDeferred) {
    static int resets_left;
    resets_left = 1;
    Lyt_MeasureTextFunction resetting = [](Lyt_TextMeasurement* out, Lyt_StringSlice* t, Lyt_TextElementConfig*,
                                           void*) {
        if (resets_left && t->length == 1 && t->chars[0] == ' ') {
            resets_left = 0;
            Lyt_ResetMeasureTextCache();
        }
        *out = {10.0f * (f32)t->length, 20, 15};
        return out;
    };
    Lyt_SetMeasureTextFunction(resetting, this);
    Lyt_BeginLayout();
    text("abc");
    EXPECT_EQ(ctx->measureCacheResetPending, 1);
    EXPECT_EQ(ctx->measureTextHashMapInternal.length, 2);
    text("def");  // carries out the pending reset first
    EXPECT_EQ(ctx->measureCacheResetPending, 0);
    EXPECT_EQ(ctx->measureTextHashMapInternal.length, 2);
    Lyt_EndLayout();
}

TEST(LytHash, BytesHashDependsOnEveryByteAndBlock) {
    const char* text = "the quick brown fox jumps over";
    u64 whole = Lyt__HashBytes64(text, 30);
    EXPECT_EQ(whole, Lyt__HashBytes64(std::string(text).c_str(), 30));
    EXPECT_NE(whole, Lyt__HashBytes64(text, 29));
    EXPECT_NE(whole, Lyt__HashBytes64("the quick brown fox jumps oveR", 30));
    EXPECT_NE(Lyt__HashBytes64("", 0), Lyt__HashBytes64("a", 1));
}

// The byte hash pads with zeros: a text and the same text with a NUL byte more share a key. The
// longer one's words must never be handed to the shorter text.
TEST_F(LytFixture, TextsSharingAKeyButNotALengthAreSeparateEntries) {
    const char bytes[] = {'a', 'b', ' ', 'c', 0};
    Lyt_String longer = {0, 5, bytes}, shorter = {0, 4, bytes};
    Lyt_TextElementConfig cfg = {};
    Lyt_BeginLayout();
    EXPECT_EQ(Lyt__HashBytes64(bytes, 4), Lyt__HashBytes64(bytes, 5));
    Lyt__MeasureTextCached(&longer, &cfg);
    Lyt__MeasureTextCacheItem* item = Lyt__MeasureTextCached(&shorter, &cfg);
    EXPECT_EQ(item->unwrappedDimensions.width, 40);
    i32 end = 0;
    for (i32 w = item->measuredWordsStartIndex; w != -1; w = ctx->measuredWords.internalArray[w].next)
        end = ctx->measuredWords.internalArray[w].startOffset + ctx->measuredWords.internalArray[w].length;
    EXPECT_EQ(end, 4);
    Lyt_EndLayout();
}
