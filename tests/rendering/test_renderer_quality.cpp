// Adapter names as the GPU tier lookup sees them, and the edit distance that ranks table rows.
#include "engine/rendering/renderer_quality.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Upper case is lowered, and every run of characters that are not letters or digits becomes one
// space, with none kept at either end. So "Intel(R) UHD" gives "intel r uhd", because "(" splits
// "Intel" from "R" and ") " collapses into one space. Input made only of separators, such as
// "(((", gives an empty string.
TEST(GpuTierNames, NormalisedToLowerCaseWordsWithSingleSpaces) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"NVIDIA GeForce RTX 3060 Ti (Laptop)", "nvidia geforce rtx 3060 ti laptop"},
        {"Intel(R) UHD Graphics 615", "intel r uhd graphics 615"},
        {"  --AMD   Radeon--", "amd radeon"},
        {"", ""},
        {"(((", ""},
    };
    for (const Case& c : cases) {
        char out[GPU_TIER_NAME_MAX];
        u32 len = gpu_tier_normalize_name(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out);
        // The returned length must match the written string, so callers can use it without calling
        // strlen.
        EXPECT_EQ(len, strlen(c.out));
    }
}

// The output stops at 255 bytes even when more input is left. A 300-byte single word is cut to
// exactly 255 bytes.
TEST(GpuTierNames, LongNamesStopAt255Bytes) {
    std::string name(300, 'a');
    char out[GPU_TIER_NAME_MAX];
    EXPECT_EQ(gpu_tier_normalize_name(name.c_str(), out, sizeof out), 255u);
    EXPECT_EQ(strlen(out), 255u);
    // Two hundred "ab " groups would fill 255 bytes ending in a space, since 85 groups are 255
    // bytes. The cut must therefore drop that trailing space, and the length may come out under
    // 255.
    std::string words;
    for (int i = 0; i < 200; ++i) words += "ab ";
    EXPECT_LE(gpu_tier_normalize_name(words.c_str(), out, sizeof out), 255u);
    EXPECT_NE(out[strlen(out) - 1], ' ');
}

// Insertions, deletions and substitutions each cost one. Removing "r " from "intel r uhd graphics
// 615" costs 2, and an empty string is as far from "abc" as "abc" is long.
TEST(LevenshteinDistance, UnitCostEdits) {
    struct Case { const char* a; const char* b; u32 d; } cases[] = {
        {"kitten", "sitting", 3}, {"", "abc", 3}, {"abc", "", 3}, {"same", "same", 0},
        {"intel r uhd graphics 615", "intel uhd graphics 615", 2},
        {"intel r uhd graphics 615", "nvidia geforce 615", 16},
    };
    for (const Case& c : cases) {
        // This is scratch space for the distance table's row. Sixty-four entries is more than any
        // string here is long.
        u32 row[64];
        EXPECT_EQ(levenshtein_distance(c.a, (u32)strlen(c.a), c.b, (u32)strlen(c.b), row), c.d) << c.a << " / " << c.b;
    }
}

}  // namespace
