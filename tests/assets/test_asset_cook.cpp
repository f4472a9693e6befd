// Cook hooks: cooked paths by source extension, texture compression names, the bit-exact cook
// hashes (type layouts, typehash lists, file blocks), the type layout table, and the catalog
// records cooked from text.
#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_cook.h"
#include "engine/assets/cook_cache.h"
#include "lib/kxtext.h"
#include "lib/wyhash.h"
#include "os/os_files.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/reflect_test_support.h"

namespace {

// Each row pairs a hook and a source path with the cooked path it must return. For example, the
// model hook nests the file in a folder named after its stem, and the file hook replaces or adds
// the extension.
TEST(AssetCookPaths, EachHookPlacesItsSourceUnderCooked) {
    ArenaAllocator heap;
    struct Case { char* (*hook)(const char*, Allocator*); const char* source; const char* cooked; } cases[] = {
        {asset_cook_path_text, "assets/levels/one.kxt", "cooked/levels/one.kxa"},
        {asset_cook_path_text, "assets/prefabs/crate.kxt", "cooked/prefabs/crate.kxa"},
        {asset_cook_path_text, "cooked/x.kxt", "cooked/x.kxa"},
        {asset_cook_path_text, "assets/a.kxt.kxt", "cooked/a.kxa.kxa"},
        {asset_cook_path_text, "levels/two.kxt", "cooked/levels/two.kxa"},
        {asset_cook_path_text, "assets/", "cooked/assets/"},
        {asset_cook_path_text, "assets/assets/k.kxt", "cooked/assets/k.kxa"},
        {asset_cook_path_model, "assets/cars/rig.glb", "cooked/cars/rig/rig.kxa"},
        {asset_cook_path_model, "assets/models/car.glb", "cooked/models/car/car.kxa"},
        {asset_cook_path_model, "car.vrm", "cooked/car/car.kxa"},
        {asset_cook_path_model, "cooked/a/b/pilot.gltf", "cooked/a/b/pilot/pilot.kxa"},
        {asset_cook_path_file, "assets/ui/logo.png", "cooked/ui/logo.kxa"},
        {asset_cook_path_file, "assets/textures/rock.png", "cooked/textures/rock.kxa"},
        {asset_cook_path_file, "rock.png", "cooked/rock.kxa"},
        {asset_cook_path_file, "assets/x", "cooked/x.kxa"},
        {asset_cook_path_file, "textures/a.b.png", "cooked/textures/a.b.kxa"},
        {asset_cook_path_file, "assets\\fonts\\inter.ttf", "cooked/assets\\fonts/inter.kxa"},
    };
    // The arena keeps every returned string for the test's lifetime, so none is freed here.
    for (const Case& c : cases) EXPECT_STREQ(c.hook(c.source, heap.get()), c.cooked) << c.source;
}

TEST(AssetCook, TextureCompressionNames) {
    const char* names[] = {"unknown", "bc1", "bc2", "bc3", "bc5", "bc7", "etc2", "astc", "unknown"};
    // Indices 0 through 8 are checked, and both the first and the last map to "unknown", as does
    // the largest u32.
    for (u32 k = 0; k < 9; ++k) EXPECT_STREQ(texture_compression_name(k), names[k]) << k;
    EXPECT_STREQ(texture_compression_name(0xFFFFFFFFu), "unknown");
}

// fold of the 128-bit product, written out independently of the code under test.
u64 fold(u64 x) {
    // Multiplies into a 128-bit product and XORs its low and high halves, matching the fold the
    // cook hash is expected to use.
    unsigned __int128 r = (unsigned __int128)x * 0x9E3779B97F4A7C15ull;
    return (u64)r ^ (u64)(r >> 64);
}

struct P {
    u32 x;
    u32 y;
};
// P_fields describes only x, so the hand-built chain below mixes in a single field.
static const FieldDesc P_fields[] = {REFLECT_FIELD(P, x, FIELD_KIND_U32)};
static const TypeDesc P_type = {"P", 8, 4, 1, 1, P_fields, reflect_name_hash("P"), nullptr};

TEST(CookHash, LayoutHashIsBitExact) {
    const TypeDesc* visited[COOK_HASH_MAX_DEPTH];
    // With no type, the mix is just one fold of the seed.
    EXPECT_EQ(cook_hash_mix(5, nullptr, visited, 0), fold(5));

    // The chain for a type of one U32 field, step by step.
    u64 x = fold(fnv1a64_cstr("P") ^ COOK_LAYOUT_SEED) ^ ((8ull << 32) + 4);
    x = fold(x);
    x = fold(x ^ 1);
    // Each field starts from its name hash XORed with the running value and then folds in its own
    // attributes one by one.
    u64 y = fold(fnv1a64_cstr("x") ^ x) ^ ((2ull << 32) | 26);
    y = fold(y) ^ ((0ull << 32) + 4);
    y = fold(y) ^ 0;
    y = fold(y) ^ 0xFFFFFFFFull;  // no union tag field
    y = fold(y);
    y = fold(y);  // no nested type
    EXPECT_EQ(cook_hash_mix(COOK_LAYOUT_SEED, &P_type, visited, 0), y);
    // Pins the literal value so that a change made to both fold and the code under test is still
    // caught.
    EXPECT_EQ(y, 0x956c054f0992544full);
}

enum Level { LEVEL_LOW = 0, LEVEL_HIGH = 1 };
static const EnumValue Level_values[] = {REFLECT_ENUM_VALUE(LEVEL_LOW), REFLECT_ENUM_VALUE(LEVEL_HIGH)};
REFLECT_ENUM_DESC(Level, Level_values);

struct Node {
    i32 level;
    Node* next;
    union {
        f32 weight;
        P point;
    } u;
    BlobArray children;
};
static const UnionVariant Node_variants[] = {{"weight", FIELD_KIND_F32, 4, nullptr, 0}, {"point", FIELD_KIND_STRUCT, 8, &P_type, 1}};
static const UnionDesc Node_union = {2, Node_variants, 8};
extern const TypeDesc Node_type;
static const FieldDesc Node_fields[] = {
    REFLECT_ENUM(Node, level, Level),
    REFLECT_STRUCT_PTR(Node, next, Node),
    REFLECT_UNION(Node, u, Node, 0),
    REFLECT_BLOB_ARRAY(Node, children, Node, FIELD_KIND_STRUCT),
};
// Node is marked not portable because of its pointer field, and the reason text says so.
REFLECT_TYPE_NOT_PORTABLE(Node, Node_fields, "next: pointer (8 bytes on 64-bit, 4 on wasm32)");

TEST(CookHash, LayoutHashCoversEveryPartAndEndsOnSelfReference) {
    const TypeDesc* visited[COOK_HASH_MAX_DEPTH];
    u64 base = cook_hash_mix(COOK_LAYOUT_SEED, &Node_type, visited, 0);
    EXPECT_EQ(cook_hash_mix(COOK_LAYOUT_SEED, &Node_type, visited, 0), base);

    // A copy of the record with the same name is the same type for the recursion.
    TypeDesc twin = Node_type;
    // The recursion recognizes a type by name, so a copy of the record hashes exactly like the
    // original.
    EXPECT_EQ(cook_hash_mix(COOK_LAYOUT_SEED, &twin, visited, 0), base);

    // Every part of a field counts.
    std::vector<FieldDesc> fields(Node_fields, Node_fields + 4);
    // Builds private copies of the fields, enum, union and variants for each edit, so the static
    // descriptors stay unchanged between runs.
    auto changed = [&](void (*edit)(FieldDesc*, EnumDesc*, UnionDesc*, UnionVariant*)) {
        std::vector<FieldDesc> f = fields;
        EnumDesc e = Level_enum;
        UnionVariant v[2] = {Node_variants[0], Node_variants[1]};
        UnionDesc u = Node_union;
        u.variants = v;
        f[0].enum_desc = &e;
        f[2].union_desc = &u;
        edit(f.data(), &e, &u, v);
        TypeDesc t = Node_type;
        t.fields = f.data();
        return cook_hash_mix(COOK_LAYOUT_SEED, &t, visited, 0);
    };
    // With no edit, the copied descriptors hash to base, so any difference below comes from the
    // edit alone.
    EXPECT_EQ(changed([](FieldDesc*, EnumDesc*, UnionDesc*, UnionVariant*) {}), base);
    void (*edits[])(FieldDesc*, EnumDesc*, UnionDesc*, UnionVariant*) = {
        [](FieldDesc* f, EnumDesc*, UnionDesc*, UnionVariant*) { f[0].name = "lvl"; },
        [](FieldDesc* f, EnumDesc*, UnionDesc*, UnionVariant*) { f[1].offset += 8; },
        [](FieldDesc* f, EnumDesc*, UnionDesc*, UnionVariant*) { f[3].is_blob_array = 0; },
        [](FieldDesc* f, EnumDesc*, UnionDesc*, UnionVariant*) { f[3].elem_kind = FIELD_KIND_UNKNOWN; },
        [](FieldDesc* f, EnumDesc*, UnionDesc*, UnionVariant*) { f[2].tag_field = 1; },
        [](FieldDesc*, EnumDesc* e, UnionDesc*, UnionVariant*) { e->count = 1; },
        [](FieldDesc*, EnumDesc* e, UnionDesc*, UnionVariant*) { e->name = "Lvl"; },
        [](FieldDesc*, EnumDesc*, UnionDesc* u, UnionVariant*) { u->size = 12; },
        [](FieldDesc*, EnumDesc*, UnionDesc*, UnionVariant* v) { v[1].tag = 5; },
        [](FieldDesc*, EnumDesc*, UnionDesc*, UnionVariant* v) { v[1].type = nullptr; },
    };
    for (auto edit : edits) EXPECT_NE(changed(edit), base);
}

TEST(CookHash, DeepNestingStopsAtThirtyTwoLevels) {
    std::deque<std::string> names;
    std::deque<FieldDesc> fields;
    std::vector<TypeDesc> types(40);
    // Builds a chain of 40 types, each holding a struct field of the next type and the last
    // pointing at nothing.
    for (u32 i = 0; i < 40; ++i) {
        names.push_back("Level" + std::to_string(i));
        fields.push_back(reflect_field("inner", FIELD_KIND_STRUCT, 0, 4));
        fields.back().type = i + 1 < 40 ? &types[i + 1] : nullptr;
        types[i] = {names.back().c_str(), 4, 4, 1, 1, &fields.back(), fnv1a64_cstr(names.back().c_str()), nullptr};
    }
    const TypeDesc* visited[COOK_HASH_MAX_DEPTH];
    u64 full = cook_hash_mix(0, &types[0], visited, 0);
    // Below depth 32 nothing of the deeper types counts: changing type 35 changes nothing.
    types[35].size = 99;
    EXPECT_EQ(cook_hash_mix(0, &types[0], visited, 0), full);
    types[20].size = 99;
    EXPECT_NE(cook_hash_mix(0, &types[0], visited, 0), full);
}

TEST(CookHash, TypehashListMixesEachLayout) {
    // An empty list, with or without a cache, hashes to a single fold of the constant.
    EXPECT_EQ(cook_hash_u32s(nullptr, nullptr, 0), fold(0x7479706573ull));
    ArenaAllocator heap;
    CookCache cache;
    cook_type_layouts_init(&cache.type_layouts, heap.get());
    EXPECT_EQ(cook_hash_u32s(&cache, nullptr, 0), fold(0x7479706573ull));
    const u32 values[] = {3, 9};
    // The count is mixed first. Then, for each value, the hash folds in the value and then that
    // value's layout, using 0 when the table has no entry for it.
    u64 expected = fold(2 ^ 0x7479706573ull);
    expected = fold(fold(expected ^ 3) ^ 0);
    expected = fold(fold(expected ^ 9) ^ 0);
    EXPECT_EQ(cook_hash_u32s(&cache, values, 2), expected);
    EXPECT_EQ(cook_hash_u32s(nullptr, values, 2), expected);

    EXPECT_TRUE(cook_type_layouts_insert(&cache.type_layouts, 9, 0xABCDEF));
    // A duplicate key is rejected and the first layout stays, so the expected hash below uses
    // 0xABCDEF.
    EXPECT_FALSE(cook_type_layouts_insert(&cache.type_layouts, 9, 0x123)) << "the first entry of a key stays";
    u64 with_layout = fold(2 ^ 0x7479706573ull);
    with_layout = fold(fold(with_layout ^ 3) ^ 0);
    with_layout = fold(fold(with_layout ^ 9) ^ 0xABCDEF);
    EXPECT_EQ(cook_hash_u32s(&cache, values, 2), with_layout);
    const u32 reversed[] = {9, 3};
    // Values are mixed in order, so reversing the list changes the hash.
    EXPECT_NE(cook_hash_u32s(&cache, reversed, 2), with_layout);
}

// A fresh folder under the system's temporary directory, removed with its files afterwards.
struct TempFolder {
    std::string path;
    std::vector<std::string> files;
    TempFolder() {
        char templ[] = "/tmp/kx_cook_XXXXXX";
        // mkdtemp fills in the X characters of templ in place, and path keeps a copy of the
        // result.
        path = mkdtemp(templ);
    }
    ~TempFolder() {
        for (const std::string& f : files) unlink(f.c_str());
        rmdir(path.c_str());
    }
    std::string write(const char* name, const std::vector<u8>& bytes) {
        std::string file = path + "/" + name;
        FILE* f = fopen(file.c_str(), "wb");
        // An empty vector still creates the file, just with no bytes.
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        files.push_back(file);
        return file;
    }
};

TEST(AssetCookPaths, ParentFoldersAreMadeBeforeAFileIsWritten) {
    TempFolder folder;
    ArenaAllocator heap;
    std::string deep = folder.path + "/a/b/c.kxa";
    EXPECT_TRUE(path_make_parent_dirs(deep.c_str(), heap.get()));
    EXPECT_TRUE(os_write_file(deep.c_str(), "x", 1));
    EXPECT_TRUE(path_make_parent_dirs(deep.c_str(), heap.get())) << "existing folders are fine";
    // A name with no folder part succeeds without creating anything.
    EXPECT_TRUE(path_make_parent_dirs("no_folder.kxa", heap.get()));
    EXPECT_FALSE(os_file_exists("no_folder.kxa"));
    // A folder that would have to replace a file cannot be made.
    std::string under_file = deep + "/d.kxa";
    EXPECT_FALSE(path_make_parent_dirs(under_file.c_str(), heap.get()));
}

TEST(CookHash, FileBlocksAreFourMebibytesTheLastOneShorter) {
    TempFolder folder;
    std::vector<u8> big(10u << 20);
    // Mixing i >> 20 into each byte makes every mebibyte differ, so a block hashed from the wrong
    // offset would not match.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (u8)(i * 131 + (i >> 20));
    std::string big_path = folder.write("big.bin", big);
    std::string small_path = folder.write("small.bin", {1, 2, 3});
    std::string empty_path = folder.write("empty.bin", {});
    std::vector<u8> buffer(COOK_FILE_BLOCK_SIZE);

    // A 10 MiB file splits into blocks of 4, 4 and 2 MiB.
    struct Case { u32 index; u64 start; u64 length; } cases[] = {{0, 0, 4u << 20}, {1, 4u << 20, 4u << 20}, {2, 8u << 20, 2u << 20}};
    for (const Case& c : cases) {
        u64 hash = 0;
        ASSERT_TRUE(cook_hash_file_block(big_path.c_str(), big.size(), c.index, buffer.data(), &hash)) << c.index;
        EXPECT_EQ(hash, wyhash(big.data() + c.start, c.length, 0)) << c.index;
    }
    u64 hash = 0;
    EXPECT_FALSE(cook_hash_file_block(big_path.c_str(), big.size(), 3, buffer.data(), &hash)) << "past the last block";
    ASSERT_TRUE(cook_hash_file_block(small_path.c_str(), 3, 0, buffer.data(), &hash));
    const u8 three[] = {1, 2, 3};
    EXPECT_EQ(hash, wyhash(three, 3, 0));
    ASSERT_TRUE(cook_hash_file_block(empty_path.c_str(), 0, 0, buffer.data(), &hash));
    EXPECT_EQ(hash, wyhash(nullptr, 0, 0));
    // Fewer bytes than the size promises, or no file at all: the block cannot be hashed.
    EXPECT_FALSE(cook_hash_file_block(small_path.c_str(), 10, 0, buffer.data(), &hash));
    EXPECT_FALSE(cook_hash_file_block((folder.path + "/missing.bin").c_str(), 3, 0, buffer.data(), &hash));
}

TEST(CookTypeLayouts, GrowsAndFindsEveryKey) {
    ArenaAllocator heap;
    CookTypeLayoutTable t;
    cook_type_layouts_init(&t, heap.get());
    EXPECT_EQ(t.slot_count, 1024u);
    EXPECT_EQ(cook_type_layouts_find(&t, 5), 0u);
    // Odd i wraps to i * 1024 - 1, so every key is distinct and none equals 5 or 7. Values start
    // at 1 because find returns 0 for a missing key.
    for (u32 i = 0; i < 3000; ++i) EXPECT_TRUE(cook_type_layouts_insert(&t, i * 1024u + 0xFFFFFFFFu * (i & 1), i + 1));
    EXPECT_EQ(t.count, 3000u);
    // After 3000 inserts, the table has grown from 1024 slots to at least twice the count plus
    // two.
    EXPECT_GE(t.slot_count, 2u * 3000 + 2);
    for (u32 i = 0; i < 3000; ++i) EXPECT_EQ(cook_type_layouts_find(&t, i * 1024u + 0xFFFFFFFFu * (i & 1)), i + 1u) << i;
    EXPECT_EQ(cook_type_layouts_find(&t, 7), 0u);
    u32 a = 4, b = 4, c = 5;
    EXPECT_TRUE(hash_eq_u32(&a, &b));
    EXPECT_FALSE(hash_eq_u32(&a, &c));
}

TEST(CookTypeLayouts, BuiltFromTheRegisteredTypes) {
    RegistryScope registry;
    const TypeDesc* table[] = {&P_type, &Node_type, &AssetCatalogBlob_type};
    type_table_register(table, 3);
    type_table_finalize();
    ArenaAllocator heap;
    CookTypeLayoutTable t;
    // Builds one entry per registered type, keyed by the type's hash, with its layout hash as the
    // value.
    cook_type_layouts_build(&t, heap.get());
    ASSERT_EQ(t.count, 3u);
    const TypeDesc* visited[COOK_HASH_MAX_DEPTH];
    for (const TypeDesc* type : table) {
        EXPECT_EQ(cook_type_layouts_find(&t, type_hash(type)), cook_hash_mix(COOK_LAYOUT_SEED, type, visited, 0)) << type->name;
    }
}

TEST(AssetCatalog, RecordsAreReflectedAndCookFromText) {
    // The sizes and offsets are pinned because they fix the cooked catalog's byte layout.
    EXPECT_EQ(AssetCatalogBlob_type.size, 72u);
    EXPECT_EQ(AssetCatalogEntryBlob_type.size, 24u);
    EXPECT_EQ(AssetCatalogEntryBlob_type.fields[1].offset, 8u);
    EXPECT_EQ(AssetCatalogEntryBlob_type.fields[2].offset, 16u);
    EXPECT_TRUE(AssetCatalogBlob_type.portable);

    ScratchContext context;
    ArenaAllocator heap;
    // The entries block holds two indented records separated by a blank line. The second record
    // leaves out source_path, so its string length is 0.
    const std::string text =
        "type AssetCatalogBlob\nversion 1\n---\nentries 2\n  path \"cooked/levels/one.kxa\"\n  type_id 42\n"
        "  source_path \"assets/levels/one.kxt\"\n\n  path \"cooked/ui/logo.kxa\"\n  type_id 7\n";
    u32 size = 0;
    const AssetCatalogBlob* catalog =
        (const AssetCatalogBlob*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &AssetCatalogBlob_type, &size, heap.get());
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(catalog->header.asset_type_hash, fnv1a32_cstr("AssetCatalogBlob"));
    u32 count = 0;
    const AssetCatalogEntryBlob* entries = BLOB_ARRAY_GET(AssetCatalogEntryBlob, &catalog->entries, &count);
    ASSERT_EQ(count, 2u);
    String source = blob_string_get(&entries[0].source_path);
    EXPECT_EQ(std::string(source.value, source.len), "assets/levels/one.kxt");
    EXPECT_EQ(entries[1].type_id, 7u);
    EXPECT_EQ(entries[1].source_path.len, 0u);
}

}  // namespace
