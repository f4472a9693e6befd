// System fonts against a private fontconfig setup: a temporary folder of DejaVu faces (from
// fonts-dejavu-core), a collection built from two of them, and copies renamed at scan time, so
// the results do not depend on the fonts of the machine.
#include "os/os_fonts.h"

#include <fontconfig/fontconfig.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/wyhash.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const char* const kDejaVuDir = "/usr/share/fonts/truetype/dejavu";

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector rather
// than an error.
std::vector<u8> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file, so rewriting an existing path after the fontconfig scan replaces
// its old contents entirely.
void write_bytes(const fs::path& p, const std::vector<u8>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

// Reads four bytes at `at` as a big-endian value, e.g. bytes 00 00 01 2C give 300; `put_be32`
// below writes the same layout back.
u32 be32(const std::vector<u8>& b, size_t at) { return (u32)b[at] << 24 | (u32)b[at + 1] << 16 | (u32)b[at + 2] << 8 | b[at + 3]; }
void put_be32(std::vector<u8>& b, size_t at, u32 v) {
    b[at] = (u8)(v >> 24);
    b[at + 1] = (u8)(v >> 16);
    b[at + 2] = (u8)(v >> 8);
    b[at + 3] = (u8)v;
}

// A TrueType collection of single-face fonts: the 'ttcf' header, then each face's offset table
// and table directory, then every face's tables with their offsets moved to the new places.
std::vector<u8> build_collection(const std::vector<std::vector<u8>>& faces) {
    // The header is 12 bytes (tag, version word, face count at byte 8) plus one 4-byte directory
    // offset per face, e.g. 20 bytes for two faces with offsets stored at 12 and 16.
    std::vector<u8> out(12 + 4 * faces.size(), 0);
    put_be32(out, 0, 0x74746366u);
    put_be32(out, 4, 0x00010000u);
    put_be32(out, 8, (u32)faces.size());
    std::vector<size_t> directories;
    for (size_t f = 0; f < faces.size(); ++f) {
        // The table count is the big-endian 16-bit field at bytes 4 and 5 of each face's offset
        // table.
        u32 tables = (u32)faces[f][4] << 8 | faces[f][5];
        // The face's directory goes at the current end, so its offset is the size before the
        // insert.
        put_be32(out, 12 + 4 * f, (u32)out.size());
        directories.push_back(out.size());
        // Copies the 12-byte offset table plus 16 bytes per table record, e.g. 20 tables copy 332
        // bytes; the records still hold the face's own offsets until the second pass.
        out.insert(out.end(), faces[f].begin(), faces[f].begin() + 12 + 16 * tables);
    }
    // Table data goes after every directory, so all directory positions are fixed before any data
    // offset is rewritten.
    for (size_t f = 0; f < faces.size(); ++f) {
        u32 tables = (u32)faces[f][4] << 8 | faces[f][5];
        for (u32 t = 0; t < tables; ++t) {
            // Within a 16-byte record, the offset sits at +8 and the length at +12; the offset
            // read here is still the original one into `faces[f]`.
            size_t record = directories[f] + 12 + 16 * t;
            u32 offset = be32(out, record + 8), length = be32(out, record + 12);
            while (out.size() % 4) out.push_back(0);
            // Rewrites the record to point at the table's new place in the collection; every
            // record gets its own copy of the data.
            put_be32(out, record + 8, (u32)out.size());
            out.insert(out.end(), faces[f].begin() + offset, faces[f].begin() + offset + length);
        }
    }
    return out;
}

// Keeps the temporary root for removal and the original bytes, which the tests compare against
// what the opened fonts return.
struct FontsSetup {
    fs::path root;
    std::vector<u8> sans, sans_bold, mono, serif, serif_bold, collection;
};
// Set by `SetUpTestSuite` and freed by `TearDownTestSuite`; the fixture tests dereference it
// without a check.
FontsSetup* g_fonts;

// Builds a scan-time fontconfig rule that replaces the family of the font at exactly this file
// path, so copies of the Serif faces appear under new family names.
std::string rename_rule(const fs::path& file, const char* family) {
    return "<match target=\"scan\"><test name=\"file\"><string>" + file.string() +
           "</string></test><edit name=\"family\" mode=\"assign_replace\"><string>" + family + "</string></edit></match>\n";
}

}  // namespace

class OsFonts : public testing::Test {
protected:
    // The order matters: write every file, then scan through fontconfig, then damage two files, so
    // fontconfig's records describe fonts that no longer match the disk.
    static void SetUpTestSuite() {
        ASSERT_TRUE(fs::exists(fs::path(kDejaVuDir) / "DejaVuSans.ttf"))
            << "the DejaVu fonts are missing: install fonts-dejavu-core";
        // `mkdtemp` rewrites the X's in place, so `tmpl` then holds the created directory's path.
        char tmpl[] = "/tmp/kx_fonts_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // If an earlier assert fails, `g_fonts` stays null, which `TearDownTestSuite` checks for.
        g_fonts = new FontsSetup;
        FontsSetup& s = *g_fonts;
        s.root = tmpl;
        fs::path dir = s.root / "fonts";
        fs::create_directories(dir);
        fs::path src = kDejaVuDir;
        s.sans = read_bytes(src / "DejaVuSans.ttf");
        s.sans_bold = read_bytes(src / "DejaVuSans-Bold.ttf");
        s.mono = read_bytes(src / "DejaVuSansMono.ttf");
        s.serif = read_bytes(src / "DejaVuSerif.ttf");
        s.serif_bold = read_bytes(src / "DejaVuSerif-Bold.ttf");
        // Face 0 of the collection is Serif regular and face 1 is Serif Bold; the index
        // expectations below rely on this order.
        s.collection = build_collection({s.serif, s.serif_bold});
        write_bytes(dir / "sans.ttf", s.sans);
        write_bytes(dir / "sans-bold.ttf", s.sans_bold);
        write_bytes(dir / "mono.ttf", s.mono);
        write_bytes(dir / "serif.ttc", s.collection);
        // Serif copies under other names: no Hebrew in them, so only DejaVu Sans can stand in
        // for a Hebrew letter.
        write_bytes(dir / "kxtest.ttf", s.serif);
        write_bytes(dir / "kxtest-semibold.ttf", s.serif_bold);
        // These two start out intact so that the scan indexes them; they are damaged only after
        // `FcConfigSetCurrent`.
        write_bytes(dir / "broken.ttf", s.serif);
        write_bytes(dir / "badcollection.ttc", s.collection);

        std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
        // The cache directory lives under the temporary root, so it is removed with it and no
        // cache from elsewhere is used.
        xml += "<dir>" + dir.string() + "</dir>\n<cachedir>" + (s.root / "cache").string() + "</cachedir>\n";
        // These aliases map the generic families to the DejaVu faces, which is what a desc without
        // a family resolves to.
        xml += "<alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n";
        xml += "<alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n";
        xml += rename_rule(dir / "kxtest.ttf", "Kx Test");
        xml += rename_rule(dir / "kxtest-semibold.ttf", "Kx Test Semibold");
        xml += rename_rule(dir / "broken.ttf", "Kx Broken");
        xml += rename_rule(dir / "badcollection.ttc", "Kx Bad Collection");
        xml += "</fontconfig>\n";
        FcConfig* config = FcConfigCreate();
        // `FcTrue` makes fontconfig report errors in the document, so a bad rule fails the setup
        // here.
        ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config, (const FcChar8*)xml.c_str(), FcTrue));
        // Scanning happens here, with the rename rules applied to the intact files.
        ASSERT_TRUE(FcConfigBuildFonts(config));
        ASSERT_TRUE(FcConfigSetCurrent(config));
        FcConfigDestroy(config);  // the current configuration keeps its own reference

        // Damaged after the scan: fontconfig still lists them as it saw them.
        write_bytes(dir / "broken.ttf", std::vector<u8>(s.serif.begin(), s.serif.begin() + 10));
        std::vector<u8> bad = s.collection;
        // Byte 8 holds the face count; face 1 is now out of range, while face 0 stays readable.
        put_be32(bad, 8, 1);  // the collection now claims one face; fontconfig knows two
        write_bytes(dir / "badcollection.ttc", bad);
    }
    static void TearDownTestSuite() {
        // Null when the setup stopped before allocating.
        if (!g_fonts) return;
        fs::remove_all(g_fonts->root);
        delete g_fonts;
        g_fonts = nullptr;
    }

    // Opens, checks the record's invariants and returns the bytes and index (the font is closed).
    static bool open_bytes(OsFont* font, std::vector<u8>* bytes, u32* face_index, u64* hash = nullptr) {
        // A null font returns false so callers can `ASSERT` on the open itself.
        if (!font) return false;
        u32 size = 0;
        const u8* data = os_font_bytes(font, &size, face_index);
        EXPECT_EQ(os_font_source(font), (u32)OS_FONT_SOURCE_BYTES);
        // The data lives in the same allocation, right after the header, so `alloc_size` must
        // cover both.
        EXPECT_EQ(data, (const u8*)font + OS_FONT_HEADER_BYTES);
        EXPECT_GE(font->alloc_size, (u64)OS_FONT_HEADER_BYTES + size);
        // The hash is `wyhash` of the bytes seeded with the face index, so two faces of one file
        // hash differently.
        EXPECT_EQ(os_font_hash(font), wyhash(data, size, *face_index));
        if (hash) *hash = os_font_hash(font);
        bytes->assign(data, data + size);
        // Closes before returning; callers only keep the copied bytes.
        os_font_close(font);
        return true;
    }
};

TEST_F(OsFonts, OpensTheAskedFace) {
    const FontsSetup& s = *g_fonts;
    struct Case {
        const char* what;
        OsFontDesc desc;
        bool null_desc;
        const std::vector<u8>* bytes;
        u32 face_index;
    } cases[] = {
        {"no desc: the default face at its own weight", {}, true, &s.sans, 0},
        {"all-zero desc", {}, false, &s.sans, 0},
        {"default face, bold", {nullptr, 0, 0, 0, 1, 0}, false, &s.sans_bold, 0},
        {"default face, weight 700", {nullptr, 700, 0, 0, 0, 0}, false, &s.sans_bold, 0},
        {"monospace default", {nullptr, 0, 0, 0, 0, 1}, false, &s.mono, 0},
        {"a family beats monospace", {"DejaVu Sans", 0, 0, 0, 0, 1}, false, &s.sans, 0},
        {"family, any letter case", {"dejavu sans mono", 0, 0, 0, 0, 0}, false, &s.mono, 0},
        {"family, bold", {"DejaVu Sans", 0, 0, 0, 1, 0}, false, &s.sans_bold, 0},
        {"weight wins over bold", {"DejaVu Sans", 400, 0, 0, 1, 0}, false, &s.sans, 0},
        {"weight 600 without a Semibold family: nearest weight", {"DejaVu Sans", 600, 0, 0, 0, 0}, false, &s.sans_bold, 0},
        {"weight 600 with a Semibold family", {"Kx Test", 600, 0, 0, 0, 0}, false, &s.serif_bold, 0},
        {"weight 400 keeps the family itself", {"Kx Test", 400, 0, 0, 0, 0}, false, &s.serif, 0},
        {"the variant family by its own name", {"Kx Test Semibold", 0, 0, 0, 0, 0}, false, &s.serif_bold, 0},
        {"collection, first face", {"DejaVu Serif", 0, 0, 0, 0, 0}, false, &s.collection, 0},
        {"collection, second face", {"DejaVu Serif", 0, 0, 0, 1, 0}, false, &s.collection, 1},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::vector<u8> bytes;
        // A sentinel value, so an index that is never written cannot pass as 0 or 1.
        u32 face_index = 99;
        ASSERT_TRUE(open_bytes(os_font_open_system(c.null_desc ? nullptr : &c.desc), &bytes, &face_index)) << c.what;
        EXPECT_TRUE(bytes == *c.bytes) << c.what;
        EXPECT_EQ(face_index, c.face_index) << c.what;
        // A successful open writes nothing to the log.
        EXPECT_EQ(log.count, 0u) << c.what;
    }
}

// Regular and Bold Serif both come from `serif.ttc`, so their bytes match while the index, and
// with it the hash seed, differs.
TEST_F(OsFonts, FacesOfOneCollectionShareBytesButNotHash) {
    OsFontDesc regular = {"DejaVu Serif", 400, 0, 0, 0, 0};
    OsFontDesc bold = {"DejaVu Serif", 700, 0, 0, 0, 0};
    std::vector<u8> a, b;
    u32 ia = 0, ib = 0;
    u64 ha = 0, hb = 0;
    ASSERT_TRUE(open_bytes(os_font_open_system(&regular), &a, &ia, &ha));
    ASSERT_TRUE(open_bytes(os_font_open_system(&bold), &b, &ib, &hb));
    EXPECT_TRUE(a == b);
    EXPECT_NE(ia, ib);
    EXPECT_NE(ha, hb);
}

TEST_F(OsFonts, FamilyNotInstalledIsNullWithoutMessage) {
    LogCapture log;
    OsFontDesc descs[] = {
        {"Kx No Such Family", 0, 0, 0, 0, 0},
        {"Kx No Such Family", 600, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0, 0, 0, 0},  // 31 units: still a name to look for
    };
    // A missing family gives null, and the `log.count` check that follows shows it is not treated
    // as an error.
    for (const OsFontDesc& d : descs) EXPECT_EQ(os_font_open_system(&d), nullptr) << d.family;
    EXPECT_EQ(log.count, 0u);
}

TEST_F(OsFonts, FamilyNameThatCannotBeConvertedIsAnError) {
    // The first name is 32 'a's, one more than the 31-character name that the previous test still
    // looks up; the last contains a 0xFF byte, which never occurs in UTF-8.
    const char* names[] = {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                           "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "aaaaaaaaaaaaaaaa",
                           "Deja\xFFVu Sans"};
    for (const char* name : names) {
        LogCapture log;
        OsFontDesc d = {name, 0, 0, 0, 0, 0};
        EXPECT_EQ(os_font_open_system(&d), nullptr);
        // Each rejected name logs the same conversion message on the "os" channel.
        EXPECT_TRUE(log.has("os", "os_font: family name conversion failed")) << name;
    }
}

TEST_F(OsFonts, DamagedFilesFailWithTheirMessages) {
    {
        LogCapture log;
        OsFontDesc d = {"Kx Broken", 0, 0, 0, 0, 0};
        EXPECT_EQ(os_font_open_system(&d), nullptr);
        // `broken.ttf` now holds only 10 bytes, so reading its data fails.
        EXPECT_TRUE(log.has("os", "os_font: GetFontData failed (a)"));
    }
    {
        LogCapture log;
        // Weight 700 selects face 1, which the damaged header no longer declares, so no member of
        // the collection matches.
        OsFontDesc d = {"Kx Bad Collection", 700, 0, 0, 0, 0};
        EXPECT_EQ(os_font_open_system(&d), nullptr);
        u32 size = (u32)g_fonts->collection.size();
        char hex[16];
        // The second message carries the size in hex, while the first one carries it in decimal.
        snprintf(hex, sizeof hex, "%x", size);
        EXPECT_TRUE(log.has("os", "os_font: no member of the " + std::to_string(size) + " byte collection matches the selected face"));
        EXPECT_TRUE(log.has("os", std::string("os_font: GetFontData failed (") + hex + ")"));
    }
    // The intact first face of the damaged collection still opens.
    OsFontDesc first = {"Kx Bad Collection", 400, 0, 0, 0, 0};
    std::vector<u8> bytes;
    u32 index = 9;
    EXPECT_TRUE(open_bytes(os_font_open_system(&first), &bytes, &index));
    EXPECT_EQ(index, 0u);
}

TEST_F(OsFonts, FallbackFindsAFaceHoldingTheCodePoint) {
    const FontsSetup& s = *g_fonts;
    struct Case {
        const char* what;
        OsFontDesc desc;
        bool null_desc;
        u32 codepoint;
        const std::vector<u8>* bytes;  // null: no face
        u32 face_index;
    } cases[] = {
        {"the base family holds it", {"DejaVu Serif", 0, 0, 0, 0, 0}, false, 'A', &s.collection, 0},
        {"the base family holds it, bold", {"DejaVu Serif", 0, 0, 0, 1, 0}, false, 'A', &s.collection, 1},
        {"Arabic: monospace holds it", {"DejaVu Sans Mono", 0, 0, 0, 0, 0}, false, 0x0627, &s.mono, 0},
        {"Hebrew: only DejaVu Sans holds it", {"DejaVu Serif", 0, 0, 0, 0, 0}, false, 0x05D0, &s.sans, 0},
        {"Hebrew, the desc's weight is kept", {"DejaVu Serif", 700, 0, 0, 0, 0}, false, 0x05D0, &s.sans_bold, 0},
        {"no desc", {}, true, 0x1F600, &s.sans, 0},
        {"a family that is not installed", {"Kx No Such Family", 0, 0, 3, 0, 0}, false, 0x05D0, &s.sans, 0},
        {"no face holds it", {}, true, 0x4E00, nullptr, 0},
        {"first surrogate", {}, true, 0xD800, nullptr, 0},
        {"last surrogate", {}, true, 0xDFFF, nullptr, 0},
        {"past the last code point", {}, true, 0x110000, nullptr, 0},
        {"zero", {}, true, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        LogCapture log;
        OsFont* font = os_font_fallback_for_codepoint(c.null_desc ? nullptr : &c.desc, c.codepoint);
        if (!c.bytes) {
            EXPECT_EQ(font, nullptr) << c.what;
            // Closing null must be harmless; the last fixture test checks this directly.
            os_font_close(font);
        } else {
            std::vector<u8> bytes;
            u32 face_index = 99;
            ASSERT_TRUE(open_bytes(font, &bytes, &face_index)) << c.what;
            EXPECT_TRUE(bytes == *c.bytes) << c.what;
            EXPECT_EQ(face_index, c.face_index) << c.what;
        }
        // No fallback case logs, not even the invalid code points.
        EXPECT_EQ(log.count, 0u) << c.what;
    }
}

TEST_F(OsFonts, BytesWithoutOutputsAndCloseOfNull) {
    OsFont* font = os_font_open_system(nullptr);
    ASSERT_NE(font, nullptr);
    // Both output pointers may be null, and the returned pointer equals `font->data`.
    EXPECT_EQ(os_font_bytes(font, nullptr, nullptr), font->data);
    os_font_close(font);
    os_font_close(nullptr);
}

// No face is of the outline kind, so any record will do: the operations stop before reading it.
TEST(OsFontsDeathTest, OutlineOperationsAreFatal) {
    // The child re-runs the binary for this test alone, so the OsFonts fixture setup is not
    // needed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A zeroed record has no data, which is enough because the operations stop before reading it.
    OsFont font = {};
    const std::string tail = ": OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES";
    const std::string gdi = " (GDI GetFontData)";
    OsFontMetrics metrics;
    f32 xy[8];
    u8 on[4];
    u32 count = 7;
    EXPECT_DEATH(os_font_metrics(&font, &metrics), rx("assert triggered: os_font_metrics" + tail + gdi));
    EXPECT_DEATH(os_font_glyph_index(&font, 'A'), rx("assert triggered: os_font_glyph_index" + tail + gdi));
    EXPECT_DEATH(os_font_glyph_advance(&font, 1), rx("assert triggered: os_font_glyph_advance" + tail + gdi));
    EXPECT_DEATH(os_font_glyph_outline(&font, 1, xy, on, 4), rx("assert triggered: os_font_glyph_outline" + tail + gdi));
    // The `cmap` message carries no GDI suffix; the pattern instead requires a newline right after
    // the tail.
    EXPECT_DEATH(os_font_cmap_table(&font, &count), rx("assert triggered: os_font_cmap_table" + tail + "\n"));
    EXPECT_DEATH(os_font_kern_tables(&font, &count), rx("assert triggered: os_font_kern_tables" + tail + gdi));
}

TEST(OsFontsDeathTest, CountOutputsAreZeroedFirst) {
    // Only observable in a child: the count is written before the stop.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OsFont font = {};
    // The parent can only see the count through the child's exit code.
    EXPECT_EXIT(
        {
            static u32 count = 7;
            struct Watch {
                // Exit code 3 means the count was zeroed before the stop; 4 means it was not.
                // `_exit` is safe to call inside a handler.
                static void on_abort(int) { _exit(count == 0 ? 3 : 4); }
            };
            signal(SIGTRAP, Watch::on_abort);
            signal(SIGILL, Watch::on_abort);
            os_font_cmap_table(&font, &count);
        },
        testing::ExitedWithCode(3), "");
}
