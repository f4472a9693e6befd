// Shader file names and material keyword lists.
#include "engine/rendering/materials/renderer_shaders.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include <string.h>

#include <string>
#include <vector>

#include "lib/allocator_arena_native.h"

// Each test gets its own 4 MB arena and an allocator over it, which the path and keyword calls
// receive. Because arena is declared before allocator, the arena already exists when the
// constructor body runs. Destroying the scratch frees everything allocated through it at once.
struct ShadersScratch {
    Arena* arena = arena_create(KX_MB(4), 0);
    Allocator allocator = {};
    ShadersScratch() { allocator_from_arena(&allocator, arena); }
    ~ShadersScratch() { arena_destroy(arena); }
    Allocator* get() { return &allocator; }
};

// Keyword records followed by their texts, laid out as a blob would hold them.
struct KeywordImage {
    std::vector<u8> bytes;
    u32 count = 0;
    // Bytes are laid out as count records, zeroed by resize, followed by every name and value
    // text, each ending in a NUL. For {"NORMAL_MAP", ""} as the first record, its name text starts
    // right after the records and its value text starts 11 bytes later.
    KeywordImage(const std::vector<std::pair<std::string, std::string>>& keywords) {
        count = (u32)keywords.size();
        bytes.resize(count * sizeof(MaterialKeywordBlob));
        for (const auto& k : keywords) {
            for (const std::string* t : {&k.first, &k.second}) {
                bytes.insert(bytes.end(), t->begin(), t->end());
                bytes.push_back(0);
            }
        }
        // The records pointer is taken only after every insert is done, because an insert can
        // reallocate the vector and move the records.
        MaterialKeywordBlob* records = (MaterialKeywordBlob*)bytes.data();
        // Walks the texts in the order they were appended. Each string advances by its length plus
        // its NUL, so the offsets line up with the bytes written above.
        u32 at = count * sizeof(MaterialKeywordBlob);
        for (u32 i = 0; i < count; ++i) {
            for (StringBlob* s : {&records[i].name, &records[i].value}) {
                // The record field is matched to its source string by address: the name field
                // takes first, and the value field takes second.
                const std::string& t = s == &records[i].name ? keywords[i].first : keywords[i].second;
                blob_set_offset(&s->offset, bytes.data() + at);
                s->len = (u32)t.size();
                at += (u32)t.size() + 1;
            }
        }
    }
    const MaterialKeywordBlob* records() const { return (const MaterialKeywordBlob*)bytes.data(); }
};

// Copies the first count entries into std::string, so the comparison is by text and not by
// pointer.
static std::vector<std::string> as_strings(const char** list, u32 count) { return std::vector<std::string>(list, list + count); }

// The cooked path drops any directory, split at either '/' or '\\'. It removes only the last
// extension, so lit.pass.glsl keeps lit.pass, and places the result under cooked/shaders with a
// _d3d12.kxa suffix. A key of zero adds nothing. A nonzero key adds lowercase hex without leading
// zeros, so 0x10 gives _10.
TEST(RendererShaders, CookedShaderPaths) {
    ShadersScratch s;
    EXPECT_STREQ(shader_asset_cooked_path("shaders/sky.glsl", s.get()), "cooked/shaders/sky_d3d12.kxa");
    EXPECT_STREQ(shader_asset_cooked_path("a\\b\\lit.pass.glsl", s.get()), "cooked/shaders/lit.pass_d3d12.kxa");
    EXPECT_STREQ(shader_asset_cooked_path("noext", s.get()), "cooked/shaders/noext_d3d12.kxa");
    EXPECT_STREQ(renderer_shader_path("lit", 0, s.get()), "cooked/shaders/lit_d3d12.kxa");
    EXPECT_STREQ(renderer_shader_path("lit", 0xABCDEF0123456789ull, s.get()), "cooked/shaders/lit_abcdef0123456789_d3d12.kxa");
    EXPECT_STREQ(renderer_shader_path("lit_cs", 0x10, s.get()), "cooked/shaders/lit_cs_10_d3d12.kxa");
}

TEST(RendererShaders, KeywordsOfTheWorkedExample) {
    ShadersScratch s;
    // A record with an empty value keeps its bare name, and a record with a value becomes
    // NAME_VALUE. A record with an empty name is dropped, so this collects two keywords.
    KeywordImage image({{"NORMAL_MAP", ""}, {"QUALITY", "HIGH"}, {"", "IGNORED"}});
    const char* list[24];
    u32 n = material_keywords_collect(image.records(), image.count, list, KX_ARRAY_COUNT(list), s.get());
    EXPECT_EQ(as_strings(list, n), (std::vector<std::string>{"NORMAL_MAP", "QUALITY_HIGH"}));
    n = material_keywords_add_renderer(list, n, KX_ARRAY_COUNT(list), 1, 0, 0, s.get());
    // With the G-buffer on, the alpha coverage step adds nothing for mode 2. Only the renderer
    // keyword joins, and it lands in sorted position.
    n = material_keywords_add_alpha_coverage(list, n, KX_ARRAY_COUNT(list), 1, 2, s.get());
    EXPECT_EQ(as_strings(list, n), (std::vector<std::string>{"KX_RENDERER_GBUFFER", "NORMAL_MAP", "QUALITY_HIGH"}));
    const char text[] = "KX_RENDERER_GBUFFER|NORMAL_MAP|QUALITY_HIGH";
    u64 key = material_keywords_hash(list, n);
    // The key is FNV-1a 64 over the names joined by '|'. Subtracting one from sizeof leaves out
    // the NUL of the literal.
    EXPECT_EQ(key, fnv1a64(text, sizeof text - 1));
    char expected[96];
    snprintf(expected, sizeof expected, "cooked/shaders/lit_%llx_d3d12.kxa", (unsigned long long)key);
    EXPECT_STREQ(renderer_shader_path("lit", key, s.get()), expected);
    // An empty list hashes to 0, which is the key that gives the unsuffixed path.
    EXPECT_EQ(material_keywords_hash(list, 0), 0u);
}

TEST(RendererShaders, RendererAndAlphaCoverageKeywords) {
    struct Case {
        b32 gbuffer, taau, view_modes;
        u32 alpha_mode;
        std::vector<std::string> expected;
    } cases[] = {
        {0, 0, 0, 0, {"A"}},
        {0, 1, 0, 0, {"A", "KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU"}},
        {1, 0, 1, 1, {"A", "KX_RENDERER_GBUFFER", "KX_RENDERER_VIEW_MODES"}},
        {0, 0, 0, 1, {"A", "KX_RENDERER_ALPHA_COVERAGE_HW"}},
        {0, 0, 0, 2, {"A", "KX_RENDERER_ALPHA_COVERAGE_MASK"}},
        {0, 0, 0, 7, {"A", "KX_RENDERER_ALPHA_COVERAGE_MASK"}},
        {0, 1, 1, 2, {"A", "KX_RENDERER_ALPHA_COVERAGE_MASK", "KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU", "KX_RENDERER_VIEW_MODES"}},
    };
    // TAAU alone still brings the G-buffer keyword. Alpha mode 1 adds the hardware keyword, while
    // 2 and any higher mode such as 7 add the mask keyword. Alpha keywords come only when the
    // gbuffer argument is 0. Every result is kept in sorted order.
    for (const Case& c : cases) {
        ShadersScratch s;
        const char* list[24] = {"A"};
        u32 n = material_keywords_add_renderer(list, 1, KX_ARRAY_COUNT(list), c.gbuffer, c.taau, c.view_modes, s.get());
        n = material_keywords_add_alpha_coverage(list, n, KX_ARRAY_COUNT(list), c.gbuffer, c.alpha_mode, s.get());
        // Running both steps a second time over the finished list checks that keywords already
        // present are found and skipped.
        u32 again = material_keywords_add_renderer(list, n, KX_ARRAY_COUNT(list), c.gbuffer, c.taau, c.view_modes, s.get());
        again = material_keywords_add_alpha_coverage(list, again, KX_ARRAY_COUNT(list), c.gbuffer, c.alpha_mode, s.get());
        EXPECT_EQ(again, n) << "present keywords are not added twice";
        EXPECT_EQ(as_strings(list, n), c.expected) << c.gbuffer << c.taau << c.view_modes << c.alpha_mode;
    }
}

TEST(RendererShaders, KeywordsSortByUnsignedBytesPrefixFirst) {
    ShadersScratch s;
    // The order is by unsigned bytes, with a shorter prefix first. AB comes before ABC, and ABC
    // before AB_C because 'C' is below '_'. Uppercase comes before lowercase, and the 0xC3 lead
    // bytes sort last.
    KeywordImage image({{"ZED", ""}, {"AB", "C"}, {"AB", ""}, {"\xC3\xA9T\xC3\xA9", ""}, {"ABC", ""}, {"a", ""}});
    const char* list[8];
    u32 n = material_keywords_collect(image.records(), image.count, list, KX_ARRAY_COUNT(list), s.get());
    EXPECT_EQ(as_strings(list, n), (std::vector<std::string>{"AB", "ABC", "AB_C", "ZED", "a", "\xC3\xA9T\xC3\xA9"}));
    // A count of zero collects nothing and returns 0.
    EXPECT_EQ(material_keywords_collect(image.records(), 0, list, KX_ARRAY_COUNT(list), s.get()), 0u);
}

TEST(RendererShaders, AKeywordListNeverGrowsPastItsCapacity) {
    ShadersScratch s;
    KeywordImage image({{"A", ""}, {"B", ""}, {"", "IGNORED"}, {"C", ""}});
    const char* list[4] = {};
    {
        LogCapture log;
        // Three keywords remain after the empty-name record is dropped, so a capacity of 2 fails
        // with MATERIAL_KEYWORDS_FULL and logs the needed count.
        EXPECT_EQ(material_keywords_collect(image.records(), image.count, list, 2, s.get()), MATERIAL_KEYWORDS_FULL);
        EXPECT_TRUE(log.has("renderer", "material_keywords_collect: 3 keywords do not fit a list of 2"));
        // The list starts all null, so list[2] staying null shows no entry was written past the
        // capacity.
        EXPECT_EQ(list[2], nullptr) << "nothing is written";
    }
    u32 n = material_keywords_collect(image.records(), image.count, list, 3, s.get());
    ASSERT_EQ(n, 3u);
    {
        LogCapture log;
        u32 full = material_keywords_add_renderer(list, n, 3, 1, 0, 0, s.get());
        EXPECT_EQ(full, MATERIAL_KEYWORDS_FULL);
        EXPECT_TRUE(log.has("renderer", "material keywords: 'KX_RENDERER_GBUFFER' does not fit a list of 3"));
        EXPECT_EQ(list[3], nullptr);
        // A FULL count passed on as the input count comes back as FULL, so a chain of calls keeps
        // reporting the first overflow.
        EXPECT_EQ(material_keywords_add_alpha_coverage(list, full, 3, 0, 1, s.get()), MATERIAL_KEYWORDS_FULL);
    }
    // A list holding three entries with capacity 4 has room for exactly one more keyword.
    EXPECT_EQ(material_keywords_add_renderer(list, n, 4, 1, 0, 0, s.get()), 4u);
}
