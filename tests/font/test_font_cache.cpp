// The font cache: file names, index and page checks, writes and their order, load and discard.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../test_support.h"
#include "font/font_cache_support.h"
#include "lib/wyhash.h"

namespace {

// Fixture for the cache tests. Each test gets a started GPU test context and the main font lane,
// and `dir` is a cache folder that exists before the test body runs. Every font made through
// make() is freed in TearDown, even when an ASSERT ends the test early.
struct FontCache : ::testing::Test {
    std::string dir;
    std::vector<RuntimeFont*> fonts;
    void SetUp() override {
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        font_test_main_lane();
        // The two extra levels mean that dir + "/../../x" resolves to the temp directory itself,
        // so the traversing page-name case writes and checks a file that stays inside the temp
        // tree.
        dir = font_test_temp_dir() + "/a/cache";
        ASSERT_TRUE(os_make_dirs(dir.c_str()));
    }
    void TearDown() override {
        for (RuntimeFont* f : fonts) font_test_free(f);
    }
    // A null index_desc is what the tests pass for the font that reads the cache back rather than
    // the one that writes it; `fill` defaults to 7.
    RuntimeFont* make(u64 id, const IndexDesc* index_desc, u8 fill = 7) {
        fonts.push_back(font_test_make(dir, id, index_desc, fill));
        return fonts.back();
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// rfind with position 0 can only match at the start, so this is a starts-with test over every
// listed file name.
bool has_prefix(const std::vector<std::string>& files, const std::string& prefix) {
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.rfind(prefix, 0) == 0; });
}

// A page name is the font name, ".p", the page index padded to at least three digits, 16
// lower-case hex digits of the hash, and ".kxa". For page 7 that is 7 + 5 + 1 + 16 + 4 = 33
// characters, the length returned.
TEST(FontCacheNames, PageNamesCarryIndexAndHash) {
    char name[64];
    EXPECT_EQ(font_cache_page_name("font_42", 7, 0x1a2, name, sizeof name), 33u);
    EXPECT_STREQ(name, "font_42.p007.00000000000001a2.kxa");
    font_cache_page_name("font_42", 123, 0xfedcba9876543210ull, name, sizeof name);
    EXPECT_STREQ(name, "font_42.p123.fedcba9876543210.kxa");
    // The padding is only a minimum width: page 1234 takes four digits.
    font_cache_page_name("font_42", 1234, 1, name, sizeof name);
    EXPECT_STREQ(name, "font_42.p1234.0000000000000001.kxa");
    // font_cache_name_hash reads the 16 hex digits back. It gives 0 for upper-case digits and for
    // names too short to hold a hash.
    EXPECT_EQ(font_cache_name_hash("font_42.p007.00000000000001a2.kxa", 33), 0x1a2u);
    EXPECT_EQ(font_cache_name_hash("font_42.p007.00000000000001A2.kxa", 33), 0u);  // upper case is not a hash
    EXPECT_EQ(font_cache_name_hash("a.kxa", 5), 0u);

    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"font_42.p007.00000000000001a2.kxa", true},
        {"font_42.p7.00000000000001a2.kxa", true},
        {"font_42.p.00000000000001a2.kxa", false},     // no page digits
        {"font_43.p007.00000000000001a2.kxa", false},  // another font
        {"font_42.p007.00000000000001A2.kxa", false},
        {"font_42.p007.0000000000001a2.kxa", false},  // 15 hex digits
        {"font_42.p007.00000000000001a2.kxb", false},
        {"font_42.p0/7.00000000000001a2.kxa", false},
        {"font_42.p../../../00000001a2.kxa", false},
        {"../../x", false},
        {"font_42.kxa", false},
    };
    // A valid name needs exactly this font's prefix, at least one page digit, 16 lower-case hex
    // digits and the ".kxa" ending. Unpadded "p7" passes, but slashes and ".." fail however they
    // are placed.
    for (const Case& c : cases) EXPECT_EQ(font_cache_page_name_valid("font_42", c.name, (u32)strlen(c.name)) != 0, c.ok) << c.name;
}

// font_cache_validate_index returns null for a good index and otherwise a fixed reason string.
// Each case below breaks one thing in an index built from a 300-glyph description with no resident
// glyphs.
TEST(FontCacheChecks, IndexReasons) {
    IndexDesc ok = font_test_index_desc("font_1", 300, 0);
    std::vector<u8> good = build_index(ok);
    EXPECT_EQ(font_cache_validate_index(good.data(), (u32)good.size()), nullptr);

    // The first 191 bytes of a good index already count as truncated.
    std::vector<u8> short_index(good.begin(), good.begin() + 191);
    EXPECT_STREQ(font_cache_validate_index(short_index.data(), 191), "index truncated");

    std::vector<u8> bigger = good;
    ((UIFontBlobAsset*)bigger.data())->header.asset_size += 1;
    EXPECT_STREQ(font_cache_validate_index(bigger.data(), (u32)bigger.size()), "index header");

    IndexDesc cooked = ok;
    cooked.layout_hash = 0;
    std::vector<u8> c = build_index(cooked);
    EXPECT_STREQ(font_cache_validate_index(c.data(), (u32)c.size()), "index header");

    IndexDesc three = ok;
    // An extra, empty page name makes the index fail its page-count check.
    three.names.push_back("");
    std::vector<u8> t = build_index(three);
    EXPECT_STREQ(font_cache_validate_index(t.data(), (u32)t.size()), "page count");

    IndexDesc rows = ok;
    rows.class1_count = 2;  // needs 3 row offsets
    std::vector<u8> r = build_index(rows);
    EXPECT_STREQ(font_cache_validate_index(r.data(), (u32)r.size()), "kerning rows");

    // 63 characters is the longest page name accepted; 64 is rejected.
    for (u32 len : {63u, 64u}) {
        IndexDesc named = ok;
        named.names[0] = std::string(len, 'a');
        std::vector<u8> n = build_index(named);
        const char* reason = font_cache_validate_index(n.data(), (u32)n.size());
        if (len == 63) EXPECT_EQ(reason, nullptr);
        else EXPECT_STREQ(reason, "page name");
    }

    // A glyph array that reaches past the end of the file.
    std::vector<u8> past = good;
    ((UIFontBlobAsset*)past.data())->glyphs.offset += 64;
    // Moving the glyph array's offset 64 bytes on makes the array run past the end of the buffer.
    EXPECT_STREQ(font_cache_validate_index(past.data(), (u32)past.size()), "index array bounds");
}

// These faults all pass font_cache_validate_index and are only caught by font_cache_check_glyphs.
// That call reads the glyph records, cell use and kerning classes, and takes an allocator for its
// work; here it is backed by a 4 MB arena.
TEST(FontCacheChecks, GlyphAndKerningReasons) {
    Arena* a = arena_create(KX_MB(4), 0);
    Allocator al;
    allocator_from_arena(&al, a);
    struct Case {
        const char* what;
        void (*edit)(IndexDesc&);
        const char* reason;
    } cases[] = {
        {"valid", [](IndexDesc&) {}, nullptr},
        {"same unicode twice", [](IndexDesc& s) { s.glyphs[1].unicode = s.glyphs[0].unicode; }, "glyph order"},
        {"cells 0, 1 and 3",
         [](IndexDesc& s) { s.glyphs[2] = font_test_resident_glyph(s.glyphs[2].unicode, 3); }, "cell gap"},
        {"atlas_bottom 1024",
         [](IndexDesc& s) {
             // Both edges at 1024 put the quad outside any cell of the page.
             s.glyphs[1].atlas_bottom = 1024.0f;
             s.glyphs[1].atlas_top = 1024.0f;
         },
         "glyph cell"},
        {"two glyphs in one cell", [](IndexDesc& s) { s.glyphs[2] = font_test_resident_glyph(s.glyphs[2].unicode, 1); }, "glyph cell"},
        {"quad wider than its cell", [](IndexDesc& s) { s.glyphs[1].atlas_right += 30.0f; }, "glyph cell"},
        {"page past the count", [](IndexDesc& s) { s.glyphs[1].page = 5; }, "glyph cell"},
        {"not-a-number bounds", [](IndexDesc& s) { s.glyphs[1].atlas_left = __builtin_nanf(""); }, "glyph cell"},
        {"resident on an unnamed page", [](IndexDesc& s) { s.names[0] = ""; }, "glyph cell"},
        {"row offsets past the matrix",
         [](IndexDesc& s) {
             s.class1_count = 2;
             s.class2_count = 2;
             // With two first classes, three row offsets are needed. The last offset, 5, lies past
             // the one-entry matrix.
             s.rows = {0, 1, 5};
             s.matrix = {{1, -80}};
         },
         "kerning rows"},
        {"row offsets decreasing",
         [](IndexDesc& s) {
             s.class1_count = 2;
             s.class2_count = 2;
             // The row offsets must not decrease.
             s.rows = {1, 0, 1};
             s.matrix = {{1, -80}};
         },
         "kerning rows"},
        {"class past its count",
         [](IndexDesc& s) {
             s.class1_count = 2;
             s.class2_count = 2;
             s.rows = {0, 0, 1};
             s.matrix = {{1, -80}};
             // With class2_count 2, the only valid second classes are 0 and 1.
             s.glyphs[0].kern_class2 = 2;
         },
         "kerning rows"},
        {"class without a matrix", [](IndexDesc& s) { s.glyphs[0].kern_class1 = 1; }, "kerning rows"},
    };
    // Each case starts from a fresh 10-glyph description with 3 resident glyphs, so one edit never
    // carries into the next case.
    for (const Case& c : cases) {
        IndexDesc s = font_test_index_desc("font_1", 10, 3);
        c.edit(s);
        std::vector<u8> image = build_index(s);
        // Because validation must pass first, each reason checked below comes from
        // font_cache_check_glyphs alone.
        ASSERT_EQ(font_cache_validate_index(image.data(), (u32)image.size()), nullptr) << c.what;
        // Preset to 99 so that a success shows the count was written: 3, the resident glyphs of
        // the description.
        u32 resident = 99;
        const char* reason = font_cache_check_glyphs((const UIFontBlobAsset*)image.data(), &resident, &al);
        if (c.reason) EXPECT_STREQ(reason, c.reason) << c.what;
        else {
            EXPECT_EQ(reason, nullptr) << c.what;
            EXPECT_EQ(resident, 3u);
        }
    }
    arena_destroy(a);
}

// 300 glyphs with 260 resident take two pages, so one flush writes the index and two page files. A
// second font with the same id then loads them back from disk.
TEST_F(FontCache, FlushWritesPagesThenIndexAndLoadAdoptsThem) {
    IndexDesc index_desc = font_test_index_desc("font_42", 300, 260);
    RuntimeFont* f = make(42, &index_desc);
    font_runtime_flush(f);
    EXPECT_EQ(f->index_dirty, 0u);
    std::vector<std::string> files = font_test_list(dir);
    ASSERT_EQ(files.size(), 3u);
    char p0[64], p1[64];
    font_cache_page_name("font_42", 0, font_cache_page_hash(f->page_copies[0]), p0, sizeof p0);
    font_cache_page_name("font_42", 1, font_cache_page_hash(f->page_copies[1]), p1, sizeof p1);
    EXPECT_EQ(files, (std::vector<std::string>{"font_42.kxa", p0, p1}));
    // 4194392 is 88 bytes more than the 1024 × 1024 × 4 bytes of a page's pixels.
    EXPECT_EQ(os_file_size(path(p0).c_str()), 4194392u);
    std::vector<u8> page = font_test_read(path(p0));
    const UIFontPageBlobAsset* pb = (const UIFontPageBlobAsset*)page.data();
    EXPECT_EQ(pb->pixels.offset, 16);
    EXPECT_EQ(pb->header.layout_hash, 3u);
    EXPECT_EQ(pb->width, 1024u);
    EXPECT_NE(font_cache_validate_page(page.data(), (u32)page.size(), font_cache_page_hash(f->page_copies[0])), nullptr);
    EXPECT_EQ(font_cache_validate_page(page.data(), (u32)page.size(), 1), nullptr);
    // After a successful flush, the committed names match the names written.
    EXPECT_STREQ(f->committed_page_names[1].value, p1);

    // g has no description of its own, so everything it holds after this comes from the files f
    // wrote.
    RuntimeFont* g = make(42, nullptr);
    LogCapture log;
    ASSERT_TRUE(font_cache_load(g));
    EXPECT_TRUE(log.has("font", "font runtime: loaded cache (300 glyphs, 260 resident, 2 pages)"));
    EXPECT_EQ(g->glyph_count, 300u);
    EXPECT_EQ(g->cells_used, 260u);
    EXPECT_EQ(g->page_count, 2u);
    EXPECT_NE(g->page_textures[0].gen, 0u);
    EXPECT_NE(g->page_textures[1].gen, 0u);
    EXPECT_EQ(g->page_copies[0], nullptr);  // full: no copy
    ASSERT_NE(g->page_copies[1], nullptr);  // partly filled: a copy to add cells to
    EXPECT_EQ(memcmp(g->page_copies[1], f->page_copies[1], FONT_PAGE_BYTES), 0);
    // glyph_state 2 marks the 260 resident glyphs (indices 0 to 259); the rest stay 0.
    EXPECT_EQ(g->glyph_state[259], 2);
    EXPECT_EQ(g->glyph_state[260], 0);
    EXPECT_STREQ(g->page_names[0].value, p0);
    EXPECT_STREQ(g->committed_page_names[0].value, p0);
    EXPECT_EQ(g->glyphs[5].atlas_left, index_desc.glyphs[5].atlas_left);
}

// A missing index is the ordinary first-run case: the load fails and logs nothing.
TEST_F(FontCache, NoIndexIsSilent) {
    RuntimeFont* g = make(9, nullptr);
    LogCapture log;
    EXPECT_FALSE(font_cache_load(g));
    EXPECT_EQ(log.count, 0u);
}

// A broken cache is deleted as a whole (only this font's files) and the load fails.
TEST_F(FontCache, BrokenCachesAreDiscarded) {
    // bad_page_file marks the case that renames the page file so its name no longer matches its
    // contents.
    struct Case {
        const char* what;
        void (*edit)(IndexDesc&);
        const char* reason;
        bool bad_page_file;
    } cases[] = {
        {"glyph order", [](IndexDesc& s) { s.glyphs[1].unicode = s.glyphs[0].unicode; }, "glyph order", false},
        {"cell gap", [](IndexDesc& s) { s.glyphs[2] = font_test_resident_glyph(s.glyphs[2].unicode, 3); }, "cell gap", false},
        {"glyph cell",
         [](IndexDesc& s) {
             s.glyphs[1].atlas_bottom = 1024.0f;
             s.glyphs[1].atlas_top = 1024.0f;
         },
         "glyph cell", false},
        {"page file", [](IndexDesc&) {}, "page file", true},
        {"traversing page name", [](IndexDesc& s) { s.names[0] = "../../x"; }, "page name", false},
    };
    // Each case flushes a fresh font to get a real page file, then rewrites the index with the
    // case's edit. The load of the previous case has already removed this font's files, so every
    // case starts from the same directory state.
    for (const Case& c : cases) {
        IndexDesc index_desc = font_test_index_desc("font_42", 10, 3);
        RuntimeFont* f = make(42, &index_desc);
        font_runtime_flush(f);
        // The page name the index holds, with its hash digits edited when the case asks.
        std::string page = f->page_names[0].value;
        // The rewritten index must name the page file actually on disk, or every case would fail
        // as "page file".
        index_desc.names[0] = page;
        if (c.bad_page_file) {
            std::string edited = page;
            // The character at size - 5 is the last hash digit, just before ".kxa". Swapping 0 and
            // 1 there keeps the name well formed but makes it disagree with the page's hash.
            edited[edited.size() - 5] = edited[edited.size() - 5] == '0' ? '1' : '0';
            ASSERT_EQ(rename(path(page).c_str(), path(edited).c_str()), 0);
            index_desc.names[0] = edited;
        }
        c.edit(index_desc);
        font_test_write(path("font_42.kxa"), build_index(index_desc));
        // Other fonts' files, a stray file of this font, and a file the traversing name points at.
        font_test_write(path("font_7.kxa"), {1, 2, 3});
        // font_420.kxa shares the text "font_42" but not "font_42.", so it belongs to another font
        // and must survive.
        font_test_write(path("font_420.kxa"), {1});
        // A page file of this font that no index names; the discard removes it too.
        font_test_write(path("font_42.p099.0000000000000000.kxa"), {1});
        // The file the "../../x" name points at, which must still exist after the discard.
        font_test_write(dir + "/../../x", {1});

        RuntimeFont* g = make(42, nullptr);
        LogCapture log;
        EXPECT_FALSE(font_cache_load(g)) << c.what;
        std::string want = "font cache: discarding " + path("font_42.kxa") + " (" + c.reason + "), rebuilding";
        EXPECT_TRUE(log.has("font", want)) << c.what << ": " << (log.count ? log.messages[0] : "");
        std::vector<std::string> files = font_test_list(dir);
        EXPECT_FALSE(has_prefix(files, "font_42.")) << c.what;
        EXPECT_EQ(files, (std::vector<std::string>{"font_420.kxa", "font_7.kxa"})) << c.what;
        EXPECT_TRUE(os_file_exists((dir + "/../../x").c_str())) << c.what;
        // A failed load leaves the font without an index.
        EXPECT_EQ(g->index, nullptr);
    }
}

// Replacing a page file deletes the older one at once when no index on disk names it. When the
// index does name it, the older file is kept until the next index write.
TEST_F(FontCache, OlderPageFilesGoOnlyOnceNoIndexNamesThem) {
    IndexDesc index_desc = font_test_index_desc("font_5", 10, 3);
    RuntimeFont* f = make(5, &index_desc);
    ASSERT_TRUE(font_cache_write_page(f, 0));
    std::string a = f->page_names[0].value;
    // Flipping one bit changes the page hash and so the name of the next file written.
    f->page_copies[0][0] ^= 1;
    ASSERT_TRUE(font_cache_write_page(f, 0));
    std::string b = f->page_names[0].value;
    EXPECT_NE(a, b);
    EXPECT_FALSE(os_file_exists(path(a).c_str()));  // never indexed: replaced at once
    ASSERT_TRUE(font_cache_write_index(f));
    f->page_copies[0][0] ^= 2;
    ASSERT_TRUE(font_cache_write_page(f, 0));
    std::string c = f->page_names[0].value;
    EXPECT_TRUE(os_file_exists(path(b).c_str()));  // the index on disk still names it
    ASSERT_TRUE(font_cache_write_index(f));
    EXPECT_FALSE(os_file_exists(path(b).c_str()));
    EXPECT_EQ(font_test_list(dir), (std::vector<std::string>{"font_5.kxa", c}));
}

// Writes that fail (a file-size limit stops them) leave no ".tmp", keep the previous files, and a
// failed page keeps the index from being written.
TEST_F(FontCache, FailedWritesKeepWhatIsOnDisk) {
    // A file-size limit of 64 KiB stops the page write of about 4 MB. SIGXFSZ is ignored so that
    // going over the limit fails the write instead of ending the process.
    IndexDesc index_desc = font_test_index_desc("font_6", 10, 3);
    RuntimeFont* f = make(6, &index_desc);
    font_runtime_flush(f);
    std::vector<u8> index_before = font_test_read(path("font_6.kxa"));
    std::vector<std::string> before = font_test_list(dir);

    f->page_copies[0][0] ^= 1;
    f->page_dirty[0] = 1;
    // Changing an advance makes the next index differ from index_before, which the last check
    // relies on.
    f->glyphs[0].advance = 0.75f;
    f->index_dirty = 1;
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 65536;
    setrlimit(RLIMIT_FSIZE, &small);
    LogCapture log;
    font_runtime_flush(f);
    // The limit is lifted right after the flush, so the reads and listings below are not affected
    // by it.
    setrlimit(RLIMIT_FSIZE, &old);

    char name[64];
    // The name is computed from the edited page copy: it is the file the failed write aimed at.
    font_cache_page_name("font_6", 0, font_cache_page_hash(f->page_copies[0]), name, sizeof name);
    EXPECT_TRUE(log.has("font", "font cache: could not write " + path(name) + " (kept in memory, retried at the next flush)"));
    EXPECT_EQ(font_test_list(dir), before);  // no ".tmp", nothing replaced
    EXPECT_EQ(font_test_read(path("font_6.kxa")), index_before);
    // Both dirty flags stay set, so the next flush retries the page and the index.
    EXPECT_EQ(f->page_dirty[0], 1);
    EXPECT_EQ(f->index_dirty, 1u);

    // An index too big for the limit: the old index stays.
    setrlimit(RLIMIT_FSIZE, &small);
    // 100000 bytes is over the 65536-byte limit, so the atomic write fails and must leave the old
    // index and no temporary file.
    std::vector<u8> big(100000, 1);
    EXPECT_FALSE(file_write_atomic(path("font_6.kxa").c_str(), big.data(), big.size()));
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(font_test_read(path("font_6.kxa")), index_before);
    EXPECT_EQ(font_test_list(dir), before);

    font_runtime_flush(f);  // the limit is gone: both are written now
    EXPECT_EQ(f->index_dirty, 0u);
    EXPECT_TRUE(os_file_exists(path(name).c_str()));
    EXPECT_NE(font_test_read(path("font_6.kxa")), index_before);
}

// With the cache disabled a flush writes nothing. Once the cache is enabled again, a clear
// index_dirty still leaves the folder empty, with no page files written either.
TEST_F(FontCache, WithoutCacheOrChangesNothingIsWritten) {
    IndexDesc index_desc = font_test_index_desc("font_8", 10, 3);
    RuntimeFont* f = make(8, &index_desc);
    f->cache_enabled = 0;
    font_runtime_flush(f);
    EXPECT_TRUE(font_test_list(dir).empty());
    f->cache_enabled = 1;
    f->index_dirty = 0;
    font_runtime_flush(f);
    EXPECT_TRUE(font_test_list(dir).empty());
}

}  // namespace

namespace {

// A path that does not fit its 640-byte buffer would name another file: it becomes empty, and
// nothing is read, written or deleted through it.
TEST_F(FontCache, PathsThatDoNotFitNameNothing) {
    // Six hundred extra characters push the path past FONT_CACHE_PATH_BYTES.
    std::string deep = dir + "/" + std::string(600, 'd');
    RuntimeFont* f = make(3, nullptr);
    // cache_folder points into `deep`, which lives until the end of the test.
    f->cache_folder = (char*)deep.c_str();
    char path[FONT_CACHE_PATH_BYTES];
    font_cache_path(f, "font_3", ".kxa", path, sizeof path);
    EXPECT_STREQ(path, "");
    f->cache_folder = (char*)dir.c_str();
    font_cache_path(f, "font_3", ".kxa", path, sizeof path);
    // With a folder that fits, the path is folder, "/", name and extension.
    EXPECT_EQ(std::string(path), dir + "/font_3.kxa");
    f->cache_folder = (char*)deep.c_str();
    // With the empty path, the load fails before reading anything.
    EXPECT_FALSE(font_cache_load(f));
}

}  // namespace
