// Cook stamp cache: the index "cooked/cook_stamps.index" written and read back, its keys, content
// and type hashes, replacement of records, indexes that are ignored, and writes that fail.
#include "engine/assets/asset_cook.h"
#include "engine/assets/cook_cache.h"
#include "lib/wyhash.h"
#include "os/os.h"
#include "os/os_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/reflect_test_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct Crate {
    u32 mass;
    f32 width;
};
static const FieldDesc Crate_fields[] = {REFLECT_FIELD(Crate, mass, FIELD_KIND_U32), REFLECT_FIELD(Crate, width, FIELD_KIND_F32)};
REFLECT_TYPE(Crate, Crate_fields);

struct Lamp {
    f32 power;
};
static const FieldDesc Lamp_fields[] = {REFLECT_FIELD(Lamp, power, FIELD_KIND_F32)};
REFLECT_TYPE(Lamp, Lamp_fields);

// Index path and the key derived for kSource: the leading "assets/" is dropped, the rest goes
// under "cooked/cook_deps/", and ".d" is appended.
const char* const kIndex = "cooked/cook_stamps.index";
const char* const kSource = "assets/scenes/a/chunk_0.kxt";
const char* const kCooked = "cooked/scenes/a/chunk_0.kxa";
const char* const kKey = "cooked/cook_deps/scenes/a/chunk_0.kxt.d";

void write_file(const std::string& path, const std::string& bytes) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk when the
    // function returns; missing parent folders were created just above.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file; a missing file yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Folds the full 128-bit product into 64 bits by XOR of its two halves; for a = b = 2^32 the
// product is 2^64, low half 0 and high half 1, so the result is 1.
u64 fold_product(u64 a, u64 b) {
    unsigned __int128 p = (unsigned __int128)a * b;
    return (u64)p ^ (u64)(p >> 64);
}

// The content hash written out from its definition: the size, then per block of at most 4 MiB
// h ^= wyhash(block); h = fold(h x block length).
u64 expected_content_hash(const std::string& bytes) {
    // An empty input hashes to 0, the same value cook_hash_file_content gives below for a missing
    // file.
    if (bytes.empty()) return 0;
    // Under 4 MiB the whole input is one block: "abc" starts from h = 3 and takes one pass of 3
    // bytes, while 10 MiB takes passes of 4, 4 and 2 MiB.
    const u64 block = std::min<u64>(bytes.size(), 0x400000);
    u64 h = bytes.size();
    for (u64 at = 0; at < bytes.size(); at += block) {
        // Only the last block can be shorter than the block size.
        u64 len = std::min<u64>(block, bytes.size() - at);
        h ^= wyhash(bytes.data() + at, len, 0);
        h = fold_product(h, len);
    }
    return h;
}

u64 expected_inputs_hash(const std::vector<u64>& input_hashes) {
    // The hash runs over the words 27 and 23 and then each input hash in the given order, as one
    // byte run of 8 bytes per word.
    std::vector<u64> words = {27, 23};
    words.insert(words.end(), input_hashes.begin(), input_hashes.end());
    return fnv1a64(words.data(), words.size() * 8);
}

// A recording runs in a fresh folder with the type tables finalized and a thread context.
struct CookCacheTest : testing::Test {
    RegistryScope registry;
    ScratchContext scratch;
    ArenaAllocator heap;
    std::string folder;
    // Taken when the fixture is constructed, before SetUp moves the working directory, so TearDown
    // can return to it.
    std::string previous_dir = fs::current_path().string();
    // Name hashes the tests pass as a record's typehashes.
    const u32 crate = fnv1a32_cstr("Crate");
    const u32 lamp = fnv1a32_cstr("Lamp");
    const u32 chunk = fnv1a32_cstr("EntityChunkBlobAsset");

    void SetUp() override {
        // The two test types are registered beside the three types the index blob is built from,
        // and the table is finalized before any cache is opened or any layout table built.
        static const TypeDesc* table[] = {&Crate_type, &Lamp_type, &CookStampInput_type, &CookStampRecBlob_type,
                                          &CookStampManifest4_type};
        type_table_register(table, KX_ARRAY_COUNT(table));
        type_table_finalize();
        // mkdtemp rewrites its argument in place, so the pattern is copied into a writable,
        // NUL-terminated buffer.
        std::string pattern = (fs::temp_directory_path() / "kx_cook_cache_XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        folder = buf.data();
        // From here every relative path, "cooked/..." included, resolves inside the fresh folder.
        fs::current_path(folder);
        // Any path the code under test derives from LOCALAPPDATA also lands in the folder that
        // TearDown removes.
        setenv("LOCALAPPDATA", folder.c_str(), 1);
    }
    void TearDown() override {
        // The working directory is restored before the folder is removed; the error code keeps a
        // failed removal from throwing.
        fs::current_path(previous_dir);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // The index as the cache reads it back.
    CookCache* open_index() {
        CookCache* cache = (CookCache*)allocator_alloc(heap.get(), sizeof(CookCache), 16, 1);
        CookCacheConfig config = {"cooked"};
        // The last argument is the number of pending lists, one per thread slot: with 2,
        // pending_count is 2 in EachThreadSlotHasItsPendingList.
        cook_cache_open(cache, &config, heap.get(), 1);
        // Each cache is remembered so the destructor closes it; gtest runs the destructor after
        // TearDown, so closing happens once the folder is already gone.
        opened.push_back(cache);
        return cache;
    }
    std::vector<CookCache*> opened;
    ~CookCacheTest() override {
        for (CookCache* c : opened) cook_cache_close(c);
    }

    // Takes a copy, sorts it and drops repeats, so {chunk, crate, lamp, crate} and {lamp, chunk,
    // crate} give one value; the hash uses a layout table built into a scratch CookCache.
    u64 expected_types_hash(std::vector<u32> typehashes) {
        std::sort(typehashes.begin(), typehashes.end());
        typehashes.erase(std::unique(typehashes.begin(), typehashes.end()), typehashes.end());
        CookCache layouts;
        cook_type_layouts_build(&layouts.type_layouts, heap.get());
        return cook_hash_u32s(&layouts, typehashes.data(), (u32)typehashes.size());
    }
};

// Copies exactly len bytes.
std::string text(String s) { return std::string(s.value, s.len); }

// Keys in the order the cache holds its records.
std::vector<std::string> keys_of(const CookCache* c) {
    std::vector<std::string> keys;
    for (u32 i = 0; i < c->records.count; ++i) keys.push_back(text(c->records.items[i].key));
    return keys;
}

TEST_F(CookCacheTest, RecordWritesTheIndexAndReadsItBack) {
    const std::string source_text = "type EntityChunkBlobAsset\nversion 1\n---\nentity\n  component Crate\n";
    write_file(kSource, source_text);
    // crate appears twice and the list is unsorted; the stored list keeps it as given, while the
    // types hash is over {chunk, crate, lamp}.
    const u32 typehashes[] = {chunk, crate, lamp, crate};
    // Both readings are milliseconds scaled to microseconds; they bound recorded_at_us.
    u64 before_us = os_wall_clock_ms() * 1000;
    ASSERT_TRUE(cook_cache_record(kSource, kCooked, typehashes, 4));
    u64 after_us = os_wall_clock_ms() * 1000;
    EXPECT_TRUE(fs::exists(kIndex));
    // No temporary file is left beside the index once the write finishes.
    EXPECT_EQ(tmp_siblings(kIndex), 0u);

    CookCache* cache = open_index();
    ASSERT_EQ(keys_of(cache), std::vector<std::string>{kKey});
    const CookStampRecord* r = cook_cache_find(cache, kKey);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->format, 27u);
    EXPECT_EQ(r->flags, 0u);
    // With one input, the inputs hash is over the two leading words and the content hash of
    // source_text.
    EXPECT_EQ(r->inputs_hash, expected_inputs_hash({expected_content_hash(source_text)}));
    EXPECT_EQ(r->types_hash, expected_types_hash({chunk, crate, lamp}));
    EXPECT_EQ(std::vector<u32>(r->typehashes, r->typehashes + r->typehash_count), std::vector<u32>(typehashes, typehashes + 4))
        << "the caller's order and duplicates are kept";
    EXPECT_GE(r->recorded_at_us, before_us);
    EXPECT_LE(r->recorded_at_us, after_us);
    ASSERT_EQ(r->input_count, 1u);
    EXPECT_EQ(text(r->inputs[0].path), kSource);
    EXPECT_EQ(r->inputs[0].size, source_text.size());
    EXPECT_EQ(r->inputs[0].mtime_us, os_file_info(kSource).modified);
    // An existing file has a nonzero modified time; the gone.kxt case shows a missing one stamped
    // 0.
    EXPECT_NE(r->inputs[0].mtime_us, 0u);
    ASSERT_EQ(r->output_count, 1u);
    EXPECT_EQ(text(r->outputs[0]), kCooked);
    EXPECT_EQ(cook_cache_find(cache, "cooked/cook_deps/other.kxt.d"), nullptr);
}

TEST_F(CookCacheTest, TheIndexFileFollowsTheBlobLayout) {
    write_file(kSource, "abc");
    const u32 typehashes[] = {chunk, crate};
    ASSERT_TRUE(cook_cache_record(kSource, kCooked, typehashes, 2));
    std::string bytes = read_file(kIndex);
    const u8* base = (const u8*)bytes.data();
    // 72 bytes is the manifest root, as pinned in LayoutsArePinned.
    ASSERT_GE(bytes.size(), 72u);
    const CookStampManifest4* m = (const CookStampManifest4*)base;
    EXPECT_EQ(m->header.magic, BLOB_ASSET_MAGIC);
    EXPECT_EQ(m->header.asset_size, bytes.size());
    EXPECT_EQ(m->header.asset_type_hash, (u64)fnv1a32_cstr("CookStampManifest4"));
    EXPECT_EQ(m->header.version, 23u);
    EXPECT_EQ(m->header.flags | m->header.layout_hash | m->header._pad0, 0u);
    const BlobArray& deps = m->header.dependencies;
    // No dependencies: all four fields of the array are zero.
    EXPECT_EQ(deps.offset | deps.size | deps.type_size | deps.typehash, 0);

    EXPECT_EQ(m->records.type_size, 88u);
    EXPECT_EQ(m->records.typehash, fnv1a32_cstr("CookStampRecBlob"));
    // BlobArray offsets count from the field that holds them: records sits at 56 in the root, so
    // its stored offset is 16 and the array starts at byte 72.
    EXPECT_EQ((const u8*)&m->records + m->records.offset - base, 72) << "the record array follows the root";
    u32 n = 0;
    const CookStampRecBlob* rec = BLOB_ARRAY_GET(CookStampRecBlob, &m->records, &n);
    ASSERT_EQ(n, 1u);
    // Key text, inputs with their paths, outputs with their texts, typehashes, in that order.
    const char* key = (const char*)&rec->key + rec->key.offset;
    EXPECT_EQ(std::string(key, rec->key.len), kKey);
    // The key text is followed by a NUL byte.
    EXPECT_EQ(key[rec->key.len], 0);
    // The key text comes right after the single 88-byte record, at 160.
    EXPECT_EQ(key - (const char*)base, 72 + 88);
    const u8* inputs = (const u8*)&rec->inputs + rec->inputs.offset;
    const u8* outputs = (const u8*)&rec->outputs + rec->outputs.offset;
    const u8* hashes = (const u8*)&rec->typehashes + rec->typehashes.offset;
    // kKey has 39 characters; with its NUL that is 40, already a multiple of 4, and 160 + 40 = 200
    // is a multiple of 8, so inputs start at 200.
    EXPECT_EQ(inputs - base, (i64)align_up(72 + 88 + align_up(rec->key.len + 1, 4), 8));
    EXPECT_LT(inputs, outputs);
    EXPECT_LT(outputs, hashes);
    for (const u8* a : {inputs, outputs, hashes}) EXPECT_EQ((a - base) % 8, 0);
    EXPECT_EQ(rec->inputs.type_size, 24u);
    EXPECT_EQ(rec->inputs.typehash, fnv1a32_cstr("CookStampInput"));
    EXPECT_EQ(rec->outputs.type_size, 8u);
    EXPECT_EQ(rec->outputs.typehash, fnv1a32_cstr("StringBlob"));
    EXPECT_EQ(rec->typehashes.type_size, 4u);
    EXPECT_EQ(rec->typehashes.typehash, fnv1a32_cstr("u32"));
    const u32* stored = (const u32*)hashes;
    EXPECT_EQ(stored[0], chunk);
    EXPECT_EQ(stored[1], crate);
    // Two u32 typehashes take 8 bytes and end exactly at the file size.
    EXPECT_EQ((u64)(hashes + 8 - base), bytes.size()) << "the typehash array ends the blob";
}

TEST_F(CookCacheTest, RecordingAgainReplacesTheRecordInItsPlace) {
    const char* other = "assets/prefabs/crate.kxt";
    write_file(kSource, "first");
    write_file(other, "crate");
    const u32 typehashes[] = {chunk};
    ASSERT_TRUE(cook_cache_record(kSource, kCooked, typehashes, 1));
    // A second record after kKey, so the test can check that the replaced record keeps first
    // place.
    ASSERT_TRUE(cook_cache_record(other, "cooked/prefabs/crate.kxa", typehashes, 1));
    // This cache stays open until the destructor, so first still points at valid memory after the
    // index is rewritten.
    const CookStampRecord* first = cook_cache_find(open_index(), kKey);
    ASSERT_NE(first, nullptr);

    // New contents of 19 bytes.
    write_file(kSource, "second, longer text");
    const u32 more[] = {chunk, lamp};
    ASSERT_TRUE(cook_cache_record(kSource, kCooked, more, 2));
    CookCache* cache = open_index();
    // kKey is still first: the record is replaced where it stood, not appended.
    EXPECT_EQ(keys_of(cache), (std::vector<std::string>{kKey, "cooked/cook_deps/prefabs/crate.kxt.d"}));
    const CookStampRecord* again = cook_cache_find(cache, kKey);
    EXPECT_EQ(again->inputs_hash, expected_inputs_hash({expected_content_hash("second, longer text")}));
    EXPECT_NE(again->inputs_hash, first->inputs_hash);
    EXPECT_EQ(again->types_hash, expected_types_hash({chunk, lamp}));
    EXPECT_GE(again->recorded_at_us, first->recorded_at_us);
    EXPECT_EQ(again->inputs[0].size, 19u);
}

TEST_F(CookCacheTest, KeysDropOneLeadingRoot) {
    // Only one leading root is dropped: "assets/" or "cooked/". "levels/y.kxt" has none and keeps
    // its whole path, and "assets/cooked/z.kxt" keeps its "cooked/".
    struct Case {
        const char* source;
        const char* key;
    } cases[] = {
        {"assets/scenes/a/chunk_0.kxt", kKey},
        {"cooked/levels/x.kxt", "cooked/cook_deps/levels/x.kxt.d"},
        {"levels/y.kxt", "cooked/cook_deps/levels/y.kxt.d"},
        {"assets/cooked/z.kxt", "cooked/cook_deps/cooked/z.kxt.d"},
    };
    // No typehashes, and none of the sources exists; recording still succeeds.
    for (const Case& c : cases) ASSERT_TRUE(cook_cache_record(c.source, "cooked/out.kxa", nullptr, 0)) << c.source;
    CookCache* cache = open_index();
    for (const Case& c : cases) EXPECT_NE(cook_cache_find(cache, c.key), nullptr) << c.source;
    EXPECT_EQ(cache->records.count, 4u);
}

TEST_F(CookCacheTest, ContentIsHashedInBlocksOfFourMegabytes) {
    std::string big(10u << 20, 0);
    // Each byte is computed from its index, so the content is not uniform.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 2654435761u >> 13);
    write_file("big.bin", big);
    write_file("empty.bin", "");
    EXPECT_EQ(cook_hash_file_content("big.bin", heap.get()), expected_content_hash(big));
    // Three blocks of 4, 4 and 2 MiB, written out once more by hand.
    u64 h = big.size();
    h = fold_product(h ^ wyhash(big.data(), 4u << 20, 0), 4u << 20);
    h = fold_product(h ^ wyhash(big.data() + (4u << 20), 4u << 20, 0), 4u << 20);
    h = fold_product(h ^ wyhash(big.data() + (8u << 20), 2u << 20, 0), 2u << 20);
    EXPECT_EQ(cook_hash_file_content("big.bin", heap.get()), h);
    EXPECT_EQ(cook_hash_file_content("empty.bin", heap.get()), 0u);
    // A missing file also hashes to 0, like an empty one.
    EXPECT_EQ(cook_hash_file_content("missing.bin", heap.get()), 0u);

    // A missing source contributes 0 and is stamped with time and size 0.
    ASSERT_TRUE(cook_cache_record("assets/gone.kxt", "cooked/gone.kxa", nullptr, 0));
    const CookStampRecord* r = cook_cache_find(open_index(), "cooked/cook_deps/gone.kxt.d");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->inputs_hash, expected_inputs_hash({0}));
    EXPECT_EQ(r->inputs[0].mtime_us, 0u);
    EXPECT_EQ(r->inputs[0].size, 0u);
}

TEST_F(CookCacheTest, TypehashOrderAndRepeatsDoNotChangeTheTypesHash) {
    CookCache* cache = open_index();
    const char* source = "assets/a.kxt";
    write_file(source, "a");
    const u32 one[] = {lamp, crate, lamp};
    const u32 two[] = {crate, lamp};
    const u32 three[] = {crate};
    // Fields in order: input paths and count, known input hashes (null here, so the file is read
    // and hashed), output paths and count, flags, typehashes and count; the source also serves as
    // the output.
    CookInputs inputs = {&source, 1, nullptr, &source, 1, 7, one, 3};
    // Adds are queued in the cache; nothing reaches disk until cook_cache_flush.
    cook_cache_add(cache, "k1", &inputs, heap.get());
    inputs.typehashes = two;
    inputs.typehash_count = 2;
    cook_cache_add(cache, "k2", &inputs, heap.get());
    inputs.typehashes = three;
    inputs.typehash_count = 1;
    cook_cache_add(cache, "k3", &inputs, heap.get());
    ASSERT_TRUE(cook_cache_flush(cache));

    CookCache* back = open_index();
    const CookStampRecord* k1 = cook_cache_find(back, "k1");
    const CookStampRecord* k2 = cook_cache_find(back, "k2");
    const CookStampRecord* k3 = cook_cache_find(back, "k3");
    ASSERT_TRUE(k1 && k2 && k3);
    // {lamp, crate, lamp} and {crate, lamp} reduce to the same sorted set; {crate} does not.
    EXPECT_EQ(k1->types_hash, k2->types_hash);
    EXPECT_NE(k1->types_hash, k3->types_hash);
    EXPECT_EQ(k1->types_hash, expected_types_hash({crate, lamp}));
    EXPECT_EQ(std::vector<u32>(k1->typehashes, k1->typehashes + k1->typehash_count), std::vector<u32>(one, one + 3));
    EXPECT_EQ(k1->flags, 7u);
    // Same file with the same contents, so the inputs hash matches even though the typehashes
    // differ.
    EXPECT_EQ(k1->inputs_hash, k2->inputs_hash);
}

TEST_F(CookCacheTest, KnownInputHashesAreUsedAsGiven) {
    CookCache* cache = open_index();
    const char* paths[] = {"assets/x.kxt", "assets/y.kxt"};
    const char* outputs[] = {"cooked/x.kxa", "cooked/x_extra.kxa"};
    const u64 hashes[] = {0x1234, 0xFEDCBA9876543210ull};
    // Known hashes are used as given; neither path exists, so nothing is read from disk.
    CookInputs inputs = {paths, 2, hashes, outputs, 2, 0, nullptr, 0};
    cook_cache_add(cache, "known", &inputs, heap.get());
    ASSERT_TRUE(cook_cache_flush(cache));
    const CookStampRecord* r = cook_cache_find(open_index(), "known");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->inputs_hash, expected_inputs_hash({0x1234, 0xFEDCBA9876543210ull}));
    // Zero typehashes hash as an empty set.
    EXPECT_EQ(r->types_hash, expected_types_hash({}));
    ASSERT_EQ(r->output_count, 2u);
    EXPECT_EQ(text(r->outputs[1]), "cooked/x_extra.kxa");
    EXPECT_EQ(text(r->inputs[1].path), "assets/y.kxt");
}

TEST_F(CookCacheTest, TheLaterOfTwoAddsWithOneKeyStays) {
    CookCache* cache = open_index();
    const char* path = "assets/x.kxt";
    const u64 first[] = {1}, second[] = {2};
    CookInputs inputs = {&path, 1, first, &path, 1, 0, nullptr, 0};
    cook_cache_add(cache, "same", &inputs, heap.get());
    inputs.input_hashes = second;
    cook_cache_add(cache, "same", &inputs, heap.get());
    // Both adds sit in pending list 0 until the flush; the second does not replace the first
    // there.
    EXPECT_EQ(cache->pending[0].records.count, 2u);
    ASSERT_TRUE(cook_cache_flush(cache));
    // The flush empties the pending list and clears dirty; the later add wins, leaving one record
    // with hash 2.
    EXPECT_EQ(cache->pending[0].records.count, 0u);
    EXPECT_FALSE(cache->dirty);
    CookCache* back = open_index();
    EXPECT_EQ(keys_of(back), std::vector<std::string>{"same"});
    EXPECT_EQ(cook_cache_find(back, "same")->inputs_hash, expected_inputs_hash({2}));
}

TEST_F(CookCacheTest, EachThreadSlotHasItsPendingList) {
    CookCache* cache = (CookCache*)allocator_alloc(heap.get(), sizeof(CookCache), 16, 1);
    CookCacheConfig config = {"cooked"};
    cook_cache_open(cache, &config, heap.get(), 2);
    opened.push_back(cache);
    EXPECT_EQ(cache->pending_count, 2);
    const char* path = "assets/x.kxt";
    const u64 hash[] = {5};
    CookInputs inputs = {&path, 1, hash, &path, 1, 0, nullptr, 0};
    struct Case {
        u32 lane;
        const char* key;
        u32 list;
    } cases[] = {{1, "from slot 1", 1}, {0, "from slot 0", 0}, {5, "from slot 5", 0}};
    for (const Case& c : cases) {
        // Each add runs under a thread context for its lane; the previous context is put back and
        // the lane's two temp arenas are destroyed before the next case.
        ThreadContext* previous = tctx_get();
        ThreadContext lane;
        tctx_create(&lane, c.lane, c.lane + 1, nullptr, nullptr, KX_MB(8), 0);
        tctx_install(&lane);
        cook_cache_add(cache, c.key, &inputs, heap.get());
        tctx_install(previous);
        arena_destroy(lane.temp[0]);
        arena_destroy(lane.temp[1]);
        const CookStampRecordArray& list = cache->pending[c.list].records;
        ASSERT_GT(list.count, 0u);
        EXPECT_EQ(text(list.items[list.count - 1].key), c.key);
    }
    ASSERT_TRUE(cook_cache_flush(cache));
    // The flush merges list 0 before list 1, each in add order: slot 0, slot 5, then slot 1.
    EXPECT_EQ(keys_of(cache), (std::vector<std::string>{"from slot 0", "from slot 5", "from slot 1"}))
        << "lists merge in order";
}

TEST_F(CookCacheTest, AnIndexThatFailsTheHeaderChecksIsReplaced) {
    write_file(kSource, "scene");
    const u32 typehashes[] = {chunk};
    // An index with one record for old.kxt; the damaged copies below are built from it.
    ASSERT_TRUE(cook_cache_record("assets/old.kxt", "cooked/old.kxa", typehashes, 1));
    const std::string good = read_file(kIndex);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"short", good.substr(0, 71)},
        {"another manifest", good},
        {"wrong magic", good},
        {"version 22", good},
        {"size differs", good + "pad!"},
        {"empty", ""},
    };
    ((BlobAssetHeader*)cases[1].bytes.data())->asset_type_hash = fnv1a32_cstr("CookStampManifest3");
    // Changing byte 1 breaks the magic. The other cases name another manifest type or version 22,
    // append 4 bytes so asset_size no longer matches the file size, cut the file one byte short of
    // the 72-byte root, or leave it empty.
    cases[2].bytes[1] = 'k';
    ((BlobAssetHeader*)cases[3].bytes.data())->version = 22;
    for (const Case& c : cases) {
        write_file(kIndex, c.bytes);
        CookCache* cache = open_index();
        // Each damaged index opens with no records.
        EXPECT_EQ(cache->records.count, 0u) << c.what;
        ASSERT_TRUE(cook_cache_record(kSource, kCooked, typehashes, 1)) << c.what;
        // The next record writes a new index holding only kKey; the old.kxt record is not carried
        // over.
        EXPECT_EQ(keys_of(open_index()), std::vector<std::string>{kKey}) << c.what;
    }
}

TEST_F(CookCacheTest, AnIndexWithBadReferencesIsIgnored) {
    write_file(kSource, "scene");
    ASSERT_TRUE(cook_cache_record(kSource, kCooked, nullptr, 0));
    const std::string good = read_file(kIndex);
    struct Case {
        const char* what;
        size_t at;  // offset of the i32 to change
        i32 value;
    } cases[] = {
        {"records past the end", offsetof(CookStampManifest4, records), 1 << 20},
        {"records before the start", offsetof(CookStampManifest4, records), -4096},
        {"key past the end", 72 + offsetof(CookStampRecBlob, key), 1 << 20},
        {"outputs misaligned", 72 + offsetof(CookStampRecBlob, outputs), 0},
        {"records of another type", offsetof(CookStampManifest4, records) + offsetof(BlobArray, typehash), 12345},
        {"inputs of another element size", 72 + offsetof(CookStampRecBlob, inputs) + offsetof(BlobArray, type_size), 16},
    };
    // The stored outputs offset moved by one byte, so that array no longer starts on an aligned
    // boundary.
    cases[3].value = *(const i32*)(good.data() + cases[3].at) + 1;
    for (const Case& c : cases) {
        std::string bytes = good;
        // Each case patches one i32 in a fresh copy of the good index.
        memcpy(&bytes[c.at], &c.value, 4);
        write_file(kIndex, bytes);
        LogCapture log;
        CookCache* cache = open_index();
        EXPECT_EQ(cache->records.count, 0u) << c.what;
        EXPECT_EQ(cook_cache_find(cache, kKey), nullptr) << c.what;
        // All six faults give this one message, and the index is read as holding no records.
        EXPECT_TRUE(log.has("assets", "cook_cache_open: cooked/cook_stamps.index has references outside the file, misaligned or of the wrong type; it is treated as empty"))
            << c.what;
    }
}

TEST_F(CookCacheTest, AFailedWriteIsReportedAndTheOldIndexKept) {
    write_file(kSource, "scene");
    ASSERT_TRUE(cook_cache_record(kSource, kCooked, nullptr, 0));
    const std::string before = read_file(kIndex);

    // Writes fail, as on a full disk.
    {
        // While this object lives, file writes fail: the record call returns false and logs, and
        // the old index stays byte for byte, with no temporary file left.
        FileWritesFail full;
        LogCapture log;
        EXPECT_FALSE(cook_cache_record("assets/new.kxt", "cooked/new.kxa", nullptr, 0));
        EXPECT_TRUE(log.has("assets", "cook_cache_flush: could not write cooked/cook_stamps.index; the previous index is kept"));
    }
    EXPECT_EQ(read_file(kIndex), before);
    EXPECT_EQ(tmp_siblings(kIndex), 0u);

    // A folder that cannot be made (a file stands in its place) fails the same way.
    CookCache* cache = (CookCache*)allocator_alloc(heap.get(), sizeof(CookCache), 16, 1);
    // A plain file named "blocked" keeps "blocked/cooked" from being created.
    write_file("blocked", "a file, not a folder");
    CookCacheConfig config = {"blocked/cooked"};
    cook_cache_open(cache, &config, heap.get(), 1);
    opened.push_back(cache);
    const char* path = "x";
    const u64 hash[] = {1};
    CookInputs inputs = {&path, 1, hash, &path, 1, 0, nullptr, 0};
    cook_cache_add(cache, "k", &inputs, heap.get());
    {
        LogCapture log;
        EXPECT_FALSE(cook_cache_flush(cache));
        EXPECT_TRUE(log.has("assets", "cook_cache_flush: could not write blocked/cooked/cook_stamps.index; the previous index is kept"));
    }
    // The failed flush keeps the queued record.
    EXPECT_TRUE(cache->dirty) << "the records stay to be written by a later flush";

    // Once the way is clear the same cache writes its index.
    fs::remove("blocked");
    // The same cache retries: the folder is now created and the queued record written.
    EXPECT_TRUE(cook_cache_flush(cache));
    EXPECT_TRUE(fs::exists("blocked/cooked/cook_stamps.index"));
    EXPECT_EQ(tmp_siblings("blocked/cooked/cook_stamps.index"), 0u);
}

TEST_F(CookCacheTest, AFlushWithNothingNewWritesNothing) {
    CookCache* cache = open_index();
    // Nothing queued: the flush succeeds without creating an index file.
    EXPECT_TRUE(cook_cache_flush(cache));
    EXPECT_FALSE(fs::exists(kIndex));
    // A zeroed CookCache that was never opened also flushes successfully.
    CookCache closed = {};
    EXPECT_TRUE(cook_cache_flush(&closed)) << "a cache that was never opened has nothing to write";
}

TEST(CookStampTypes, LayoutsArePinned) {
    // These sizes and the offsets below match the layout test above: key at 0, one record of 88
    // bytes, records at 56 in the 72-byte root.
    EXPECT_EQ(CookStampManifest4_type.size, 72u);
    EXPECT_EQ(CookStampRecBlob_type.size, 88u);
    EXPECT_EQ(CookStampInput_type.size, 24u);
    struct Case {
        const TypeDesc* type;
        const char* field;
        u32 offset;
    } cases[] = {
        {&CookStampRecBlob_type, "key", 0},        {&CookStampRecBlob_type, "inputs_hash", 8},
        {&CookStampRecBlob_type, "recorded_at_us", 16}, {&CookStampRecBlob_type, "flags", 24},
        {&CookStampRecBlob_type, "format", 28},     {&CookStampRecBlob_type, "inputs", 32},
        {&CookStampRecBlob_type, "outputs", 48},    {&CookStampRecBlob_type, "typehashes", 64},
        {&CookStampRecBlob_type, "types_hash", 80}, {&CookStampInput_type, "mtime_us", 8},
        {&CookStampInput_type, "size", 16},         {&CookStampManifest4_type, "records", 56},
    };
    for (const Case& c : cases) {
        // Looks each field up by name; if a name repeated, the last match would be checked.
        const FieldDesc* found = nullptr;
        for (u32 i = 0; i < c.type->field_count; ++i)
            if (strcmp(c.type->fields[i].name, c.field) == 0) found = &c.type->fields[i];
        ASSERT_NE(found, nullptr) << c.field;
        EXPECT_EQ(found->offset, c.offset) << c.field;
    }
}

}  // namespace
