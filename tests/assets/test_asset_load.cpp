// Loading on lanes from files and HTTP: checks of what is read, zstd, dependencies and commits.
#include "asset_test_support.h"

#include <string.h>

#include <chrono>
#include <thread>

#include "engine/animation/animation.h"
#include "engine/assets/asset_validate.h"
#include "lib/blob_builder.h"
#include "os/os_thread.h"

// Builds a blob description with only its name set, so a remote copy and a local copy of the same
// path can be told apart by the name each one holds.
static TestBlobDesc named(const char* name) {
    TestBlobDesc blob_desc;
    blob_desc.name = name;
    return blob_desc;
}

// Each test gets its own WorkFolder and AssetTypes member; they are built before the test body
// runs and destroyed in reverse order after it.
struct AssetLoading : ::testing::Test {
    WorkFolder folder;
    AssetTypes types;
};

// Runs the same test body once for each lane count listed in INSTANTIATE_TEST_SUITE_P below: 1, 2
// and 4.
struct AssetLanes : AssetLoading, ::testing::WithParamInterface<u32> {};

// Sixty valid files and one file with a bad version are queued before any frame runs, so the lanes
// see a queue far longer than one pass takes.
TEST_P(AssetLanes, ValidBlobsBecomeReadyAndAVersionMismatchFails) {
    LaneRig rig(GetParam());
    AssetSystemInitDesc d = asset_bare_desc();
    d.loads_per_lane = 8;  // more files than one pass takes, so lanes refill and share the queue
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);

    // files[i] keeps the exact bytes written for handles[i], so each loaded buffer can be compared
    // byte for byte and the byte counters can be summed.
    std::vector<Bytes> files;
    std::vector<AssetHandle> handles;
    for (u32 i = 0; i < 60; ++i) {
        TestBlobDesc blob_desc;
        blob_desc.name = "blob" + std::to_string(i);
        blob_desc.numbers = {i, i * 2, i * 3};
        blob_desc.items = {{"first", {1, 2}}, {"second", {}}};
        files.push_back(make_test_blob(blob_desc));
        std::string path = "cooked/test/a" + std::to_string(i) + ".kxa";
        write_bytes(path, files.back());
        // The path is given here with its cooked/ root, while b below is given without one; the
        // log line for b shows that both forms end up under cooked/.
        handles.push_back(asset_load(s.system, asset_test_desc(path.c_str())));
    }
    // Version 22 is one below the expected 23 named in the log line, so only the header's version
    // check can reject this file.
    Bytes bad = make_test_blob(TestBlobDesc{});
    ((BlobAssetHeader*)bad.data())->version = 22;
    write_bytes("cooked/test/b.kxa", bad);
    // The capture starts after the sixty good requests, and the only line it must show is the
    // version failure for b.
    LogCapture log;
    AssetHandle b = asset_load(s.system, asset_test_desc("test/b.kxa"));

    rig.frame();  // every disk load finishes within one frame
    for (u32 i = 0; i < files.size(); ++i) {
        ASSERT_EQ(asset_get_state(s.system, handles[i]), (u32)ASSET_STATE_READY) << i;
        // Uncompressed files are held exactly as read: the entry's buffer equals the bytes on
        // disk.
        EXPECT_EQ(entry_bytes(s.system, handles[i]), files[i]) << i;
        const TestBlob* blob = (const TestBlob*)asset_get_blob(s.system, handles[i]);
        String name = blob_string_get(&blob->name);
        EXPECT_EQ(std::string(name.value, name.len), "blob" + std::to_string(i));
    }
    EXPECT_EQ(asset_get_state(s.system, b), (u32)ASSET_STATE_FAILED);
    EXPECT_EQ(asset_get_blob(s.system, b), nullptr);
    EXPECT_TRUE(log.has("assets", "invalid asset: cooked/test/b.kxa. version mismatch. got 22 expected 23"));
    // Both byte counters equal the sum over the sixty good files only, so the rejected file adds
    // nothing to what was loaded or what is held.
    AssetStats stats = asset_system_stats(s.system);
    EXPECT_EQ(stats.loads_in_flight, 0u);
    u64 total = 0;
    for (const Bytes& f : files) total += f.size();
    EXPECT_EQ(stats.bytes_loaded, total);
    EXPECT_EQ(stats.bytes_held, total);
    // rig was declared before s, so s and its system are destroyed first; clearing rig's copy of
    // the pointer leaves rig nothing to reach once the system is gone.
    rig.system = nullptr;
}

// The lane counts for AssetLanes; each value becomes GetParam() in LaneRig.
INSTANTIATE_TEST_SUITE_P(Lanes, AssetLanes, ::testing::Values(1u, 2u, 4u));

// One damaged copy of a valid blob per case; every case must fail and log its own reason after the
// common "invalid asset" prefix.
TEST_F(AssetLoading, HeaderFaultsFailTheAsset) {
    LaneRig rig(2);
    // A null description gives the system its defaults, where the other tests start from
    // asset_bare_desc().
    ScopedSystem s(nullptr);
    rig.system = s.system;
    register_test_type(s.system);
    Bytes good = make_test_blob(TestBlobDesc{});
    // message holds the reason that follows the path in the log line; type is the type name the
    // request asks for.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::string message;  // after "invalid asset: cooked/test/<name>.kxa. "
        const char* type;
    } cases[] = {
        {"short", [](Bytes& b) { b.resize(40); }, "buffer len (40)< sizeof(BlobAssetHeader) (56)", "TestBlob"},
        {"magic", [](Bytes& b) { b[1] = 'X'; },
         "magic mismatch. got " + std::to_string(BLOB_ASSET_MAGIC ^ ((u64)('K' ^ 'X') << 8)) + " expected " +
             std::to_string(BLOB_ASSET_MAGIC),
         "TestBlob"},
        {"version", [](Bytes& b) { ((BlobAssetHeader*)b.data())->version = 22; }, "version mismatch. got 22 expected 23", "TestBlob"},
        {"size", [](Bytes& b) { ((BlobAssetHeader*)b.data())->asset_size += 1; },
         "size mismatch. got " + std::to_string(good.size() + 1) + " expected " + std::to_string(good.size()), "TestBlob"},
        {"type", [](Bytes&) {}, "type mismatch. got TestBlob expected AnimationBlobAsset", "AnimationBlobAsset"},
        {"unknowntype", [](Bytes&) {}, "type mismatch. got TestBlob expected 0x" + [] {
             // Formats the hash of the unregistered name in lowercase hex with no leading zeros,
             // the form the log uses for a type it cannot name.
             char h[16];
             snprintf(h, sizeof h, "%x", fnv1a32_cstr("NoSuchType"));
             return std::string(h);
         }(),
         "NoSuchType"},
    };
    LogCapture log;
    std::vector<AssetHandle> handles;
    for (Case& c : cases) {
        Bytes b = good;
        c.damage(b);
        std::string path = std::string("cooked/test/") + c.name + ".kxa";
        // The AnimationBlobAsset case is written zstd-compressed under a .zst suffix, where the
        // loader looks for that type (see CompressedTypesAreReadFromZst); every other case is
        // written plain.
        write_bytes(path + (strcmp(c.type, "AnimationBlobAsset") == 0 ? ".zst" : ""),
                    strcmp(c.type, "AnimationBlobAsset") == 0 ? zstd_bytes(b) : b);
        handles.push_back(asset_load(s.system, AssetLoadDesc{path.c_str(), nullptr, c.type, nullptr}));
    }
    rig.settle();
    // handles[i] was pushed in case order, so cases[i] names the damage that handles[i] must fail
    // on.
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_EQ(asset_get_state(s.system, handles[i]), (u32)ASSET_STATE_FAILED) << cases[i].name;
        std::string message = std::string("invalid asset: cooked/test/") + cases[i].name + ".kxa. " + cases[i].message;
        EXPECT_TRUE(log.has("assets", message)) << message;
    }
    EXPECT_EQ(asset_system_stats(s.system).bytes_held, 0u) << "failed loads keep nothing";
    rig.system = nullptr;
}

// A TestBlob with references everywhere, then one fault written into its bytes per case.
TEST_F(AssetLoading, BlobsAreCheckedAgainstTheirReflection) {
    // One intact blob and fifteen damaged copies of it; each copy must fail with the first reason
    // the reflection check finds.
    LaneRig rig(1);
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    TestBlobDesc blob_desc;
    blob_desc.name = "checked";
    blob_desc.numbers = {1, 2, 3};
    blob_desc.items = {{"one", {10, 11}}, {"two", {12}}};
    blob_desc.other = "test/other.kxa";
    blob_desc.deps = {"test/dep.kxa"};
    // The blob carries a string, an array of numbers, items that hold their own strings and
    // arrays, an asset reference and one dependency, so every kind of reference can be damaged.
    const Bytes good = make_test_blob(blob_desc);
    write_bytes("cooked/test/dep.kxa", make_test_blob(TestBlobDesc{}));
    const TestBlob* g = (const TestBlob*)good.data();
    // A BlobArray offset counts from the address of the array field itself, not from the start of
    // the blob, so the items start at &g->items plus its offset.
    const TestItem* items = (const TestItem*)((const u8*)&g->items + g->items.offset);
    // Stored as a byte position rather than a pointer, because every case damages a fresh copy of
    // good and the items sit at the same position in each copy.
    const u32 items_at = (u32)((const u8*)items - good.data());
    auto blob_of = [](Bytes& b) { return (TestBlob*)b.data(); };
    auto item_of = [items_at](Bytes& b, u32 i) { return (TestItem*)(b.data() + items_at) + i; };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* reason;  // null: the blob passes
    } cases[] = {
        {"intact", [](Bytes&) {}, nullptr},
        {"numbers_outside", [&](Bytes& b) { blob_of(b)->numbers.offset += (i32)b.size(); }, "array 'numbers' lies outside the blob"},
        {"numbers_before", [&](Bytes& b) { blob_of(b)->numbers.offset = -200; }, "array 'numbers' lies outside the blob"},
        {"numbers_too_long", [&](Bytes& b) { blob_of(b)->numbers.size = (u32)b.size(); }, "array 'numbers' lies outside the blob"},
        {"numbers_partial", [&](Bytes& b) { blob_of(b)->numbers.size = 10; }, "array 'numbers' of 10 bytes is not a whole number of 4 byte elements"},
        {"numbers_type", [&](Bytes& b) { blob_of(b)->numbers.typehash = fnv1a32_cstr("f32"); }, "array 'numbers' holds an unknown type (size 4), expected u32 (size 4)"},
        {"numbers_size", [&](Bytes& b) { blob_of(b)->numbers.type_size = 2; }, "array 'numbers' holds an unknown type (size 2), expected u32 (size 4)"},
        {"numbers_misaligned", [&](Bytes& b) { blob_of(b)->numbers.offset += 1; blob_of(b)->numbers.size = 4; }, "array 'numbers' starts at offset"},
        {"items_type", [&](Bytes& b) { blob_of(b)->items.typehash = fnv1a32_cstr("TestBlob"); }, "array 'items' holds TestBlob (size 24), expected TestItem (size 24)"},
        {"name_unterminated", [&](Bytes& b) {
             // Overwrites the terminator byte at position len with 'x', so the string runs on with
             // no terminator where one must be.
             StringBlob* n = &blob_of(b)->name;
             ((u8*)n + n->offset)[n->len] = 'x';
         }, "string 'name' lies outside the blob or is not terminated"},
        {"name_outside", [&](Bytes& b) { blob_of(b)->name.offset = (i32)b.size(); }, "string 'name' lies outside the blob or is not terminated"},
        {"other_outside", [&](Bytes& b) { blob_of(b)->other.path.offset = -1000; }, "string 'other' lies outside the blob or is not terminated"},
        {"item_label", [&](Bytes& b) { item_of(b, 1)->label.len = 1000; }, "string 'label' lies outside the blob or is not terminated"},
        {"item_values", [&](Bytes& b) { item_of(b, 0)->values.size = 4000; }, "array 'values' lies outside the blob"},
        {"deps_outside", [&](Bytes& b) { blob_of(b)->header.dependencies.offset = 1 << 20; }, "array 'dependencies' lies outside the blob"},
        {"deps_type", [&](Bytes& b) { blob_of(b)->header.dependencies.typehash = 7; }, "array 'dependencies' holds an unknown type (size 8), expected StringBlob (size 8)"},
        {"values_type", [&](Bytes& b) {
             // Points item 0's values array back at byte 0 of the blob, claiming 96 bytes, that is
             // four 24-byte TestItem records; the range is in bounds and divides evenly, so only
             // the element type can fail.
             TestItem* it = item_of(b, 0);
             // The field's offset is made minus its own position in the blob, so field address
             // plus offset lands on byte 0.
             it->values.offset = (i32)(0 - (i64)((u8*)&it->values - b.data()));
             it->values.size = 24 * 4;
             it->values.type_size = 24;
             it->values.typehash = fnv1a32_cstr("TestItem");
         }, "array 'values' holds TestItem (size 24), expected u32 (size 4)"},
    };
    // All cases are queued first and settled together, so the log holds every case's lines and
    // each must be picked out by its path prefix.
    LogCapture log;
    std::vector<AssetHandle> handles;
    for (Case& c : cases) {
        Bytes b = good;
        c.damage(b);
        std::string path = std::string("cooked/test/") + c.name + ".kxa";
        write_bytes(path, b);
        handles.push_back(asset_load(s.system, asset_test_desc(path.c_str())));
    }
    rig.settle();
    for (size_t i = 0; i < handles.size(); ++i) {
        const Case& c = cases[i];
        std::string prefix = std::string("invalid asset: cooked/test/") + c.name + ".kxa. ";
        bool logged = false;
        // Any "invalid asset" line for this path counts, whatever its reason, so the intact case
        // proves no check complained about it at all.
        for (u32 l = 0; l < log.count; ++l) logged |= strncmp(log.messages[l], prefix.c_str(), prefix.size()) == 0;
        if (!c.reason) {
            EXPECT_EQ(asset_get_state(s.system, handles[i]), (u32)ASSET_STATE_READY) << c.name;
            EXPECT_FALSE(logged) << c.name;
            continue;
        }
        EXPECT_EQ(asset_get_state(s.system, handles[i]), (u32)ASSET_STATE_FAILED) << c.name;
        std::string expected = prefix + c.reason;
        bool found = false;
        // A prefix match, because some reasons are given only in part: numbers_misaligned stops at
        // "starts at offset" and leaves out the numbers.
        for (u32 l = 0; l < log.count; ++l) found |= strncmp(log.messages[l], expected.c_str(), expected.size()) == 0;
        EXPECT_TRUE(found) << expected;
    }
    rig.system = nullptr;
}

// Offsets that overlap or loop back are followed a bounded number of times.
TEST(AssetValidate, CyclicRecordsEndTheWalk) {
    // A record type whose children array holds records of the same type, so a child offset can
    // point back at its parent.
    struct Node {
        BlobAssetHeader header;
        BlobArray children;  // Node records
    };
    // Static so the element type pointer handed to reflect_elements stays valid; node_type itself
    // is filled in on the next lines.
    static TypeDesc node_type;
    static FieldDesc node_fields[2];
    node_fields[0] = REFLECT_BLOB_HEADER(Node, header);
    // The children field's element type is node_type itself, so a walk of children enters the same
    // record type again.
    node_fields[1] = reflect_blob_array(reflect_elements(REFLECT_FIELD(Node, children, FIELD_KIND_ARRAY), &node_type, FIELD_KIND_STRUCT, 0, 0));
    node_type = TypeDesc{"CycleNode", sizeof(Node), alignof(Node), 2, 1, node_fields, reflect_name_hash("CycleNode"), nullptr};
    // Two records' worth of zeroed bytes aligned to 16; asset_size claims all of it, while only
    // the first record is filled in.
    alignas(16) u8 blob[sizeof(Node) * 2] = {};
    Node* n = (Node*)blob;
    n->header.magic = BLOB_ASSET_MAGIC;
    n->header.asset_size = sizeof blob;
    // Minus the field's own position brings the offset back to the record's start, so children
    // names the root; size of one Node makes that a single child.
    n->children.offset = -(i32)offsetof(Node, children);  // the root is its own child
    n->children.size = sizeof(Node);
    n->children.type_size = sizeof(Node);
    n->children.typehash = fnv1a32_cstr("CycleNode");
    char reason[ASSET_VALIDATE_REASON_BYTES];
    EXPECT_FALSE(asset_blob_validate(blob, sizeof blob, &node_type, reason, sizeof reason));
    EXPECT_STREQ(reason, "array 'children' is reached through overlapping or cyclic offsets");
    // With no bytes in children there is nothing to follow, so the same record passes.
    n->children.size = 0;
    EXPECT_TRUE(asset_blob_validate(blob, sizeof blob, &node_type, reason, sizeof reason));
    // Passing 60 bytes, fewer than the 72 of one CycleNode, fails on size before any field is
    // read.
    EXPECT_FALSE(asset_blob_validate(blob, 60, &node_type, reason, sizeof reason));
    EXPECT_STREQ(reason, "blob of 60 bytes is smaller than its CycleNode record (72 bytes)");
}

// Compressed types are looked up as <path>.zst and decoded before the checks run; the four
// requests cover a good clip, a good chunk, a clip that fails its own check and bytes that are no
// zstd frame.
TEST_F(AssetLoading, CompressedTypesAreReadFromZst) {
    LaneRig rig(2);
    ScopedSystem s(nullptr);
    rig.system = s.system;
    // Zero-initialised so every field but the header is zero, and the buffer is aligned to 16.
    alignas(16) AnimationBlobAsset clip = {};
    clip.header.magic = BLOB_ASSET_MAGIC;
    clip.header.version = BLOB_ASSET_VERSION;
    clip.header.asset_size = sizeof clip;
    clip.header.asset_type_hash = fnv1a32_cstr("AnimationBlobAsset");
    Bytes plain((u8*)&clip, (u8*)&clip + sizeof clip);
    write_bytes("cooked/anim/run.kxa.zst", zstd_bytes(plain));
    // A negative clip length passes the header checks but fails the animation clip's own check,
    // which is logged apart from header faults.
    Bytes broken = plain;
    ((AnimationBlobAsset*)broken.data())->length = -1.0f;
    write_bytes("cooked/anim/bad.kxa.zst", zstd_bytes(broken));
    // A hundred bytes of one value are no zstd frame, so this file fails in decoding and never
    // reaches a check.
    write_bytes("cooked/anim/garbage.kxa.zst", Bytes(100, 0x5A));
    Bytes chunk = make_header_blob("EntityChunkBlobAsset", {}, 64);
    write_bytes("cooked/scene/chunk.kxa.zst", zstd_bytes(chunk));

    LogCapture log;
    // The path keeps its cooked/ root here, and the next request uses an assets/ root that maps to
    // cooked/scene/chunk.kxa.
    AssetHandle run = asset_load(s.system, AssetLoadDesc{"cooked/anim/run.kxa", nullptr, "AnimationBlobAsset", nullptr});
    AssetHandle from_assets = asset_load(s.system, AssetLoadDesc{"assets/scene/chunk.kxa", nullptr, "EntityChunkBlobAsset", nullptr});
    AssetHandle bad = asset_load(s.system, AssetLoadDesc{"anim/bad.kxa", nullptr, "AnimationBlobAsset", nullptr});
    AssetHandle garbage = asset_load(s.system, AssetLoadDesc{"anim/garbage.kxa", nullptr, "AnimationBlobAsset", nullptr});
    // The compressed flag is already set when the request returns, before any lane has read the
    // file.
    EXPECT_EQ(asset_get_entry(s.system, run)->compressed, 1u);
    rig.settle();
    EXPECT_EQ(asset_get_state(s.system, run), (u32)ASSET_STATE_READY);
    EXPECT_EQ(entry_bytes(s.system, run), plain);
    EXPECT_EQ(asset_get_state(s.system, from_assets), (u32)ASSET_STATE_READY);
    EXPECT_EQ(entry_bytes(s.system, from_assets), chunk);
    EXPECT_EQ(asset_get_state(s.system, bad), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("assets", "invalid asset: cooked/anim/bad.kxa. animation clip check failed"));
    EXPECT_EQ(asset_get_state(s.system, garbage), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("assets", "zstd decode failed for asset: cooked/anim/garbage.kxa"));
    rig.system = nullptr;
}

// A frame header that declares `content` bytes (single-segment frames carry it in 8 bytes).
static Bytes frame_declaring(u64 content) {
    // Writes a frame header by hand, followed by the declared size low byte first in eight bytes,
    // so a huge size can be declared without building that much data.
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
    for (u32 i = 0; i < 8; ++i) f.push_back((u8)(content >> (8 * i)));
    f.insert(f.end(), {0x01, 0x00, 0x00});  // one empty raw block, last
    return f;
}

// A declared size is refused before any allocation if it passes a fixed 1 GiB limit or the arena's
// room; frames that pass that limit but are short, sizeless or not frames at all must still fail.
TEST(AssetZstd, DeclaredContentSizeIsCappedBeforeAllocating) {
    ScratchContext context;
    ArenaAllocator small(KX_MB(1));
    ArenaAllocator big(KX_GB(2));
    // message is a prefix where the limit depends on the arena's room, as in the 4 MiB case
    // against the 1 MiB arena.
    struct Case {
        Bytes frame;
        ArenaAllocator* allocator;
        const char* message;  // null: no message
    } cases[] = {
        {frame_declaring(0x100000000ull), &big, "asset_zstd_decompress: frame declares 4294967296 bytes, at most 1073741824 allowed"},
        {frame_declaring(0xFFFFFFFFull), &big, "asset_zstd_decompress: frame declares 4294967295 bytes, at most 1073741824 allowed"},
        {frame_declaring(KX_MB(4)), &small, "asset_zstd_decompress: frame declares 4194304 bytes, at most "},
        {frame_declaring(64), &small, nullptr},  // fits, but the frame holds no 64 bytes
        {Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00}, &small, nullptr},  // no content size
        {Bytes(40, 7), &small, nullptr},
    };
    // 0xFFFFFFFF fits in a u32 and still passes 1 GiB, so the limit is checked on its own, not
    // only by overflow.
    for (Case& c : cases) {
        LogCapture log;
        // Starting from 123 proves that a failed decode writes 0 to the size, rather than leaving
        // what was there.
        u32 size = 123;
        // Arena use is read before the call so the refused cases can show nothing was taken from
        // the arena.
        u64 used = arena_used(allocator_arena_of(c.allocator->get()));
        EXPECT_EQ(asset_zstd_decompress(c.frame.data(), (u32)c.frame.size(), c.allocator->get(), &size), nullptr);
        EXPECT_EQ(size, 0u);
        if (c.message) {
            ASSERT_EQ(log.count, 1u);
            EXPECT_EQ(strncmp(log.messages[0], c.message, strlen(c.message)), 0) << log.messages[0];
            EXPECT_EQ(arena_used(allocator_arena_of(c.allocator->get())), used) << "nothing allocated";
        }
    }
    // 100000 bytes with long runs compress well, and they decode into the same 1 MiB arena that
    // refused the 4 MiB frame, so the arena limit allows a frame that fits.
    Bytes plain(100000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (u8)(i * 7 / 1000);
    Bytes packed = zstd_bytes(plain);
    u32 size = 0;
    u8* out = (u8*)asset_zstd_decompress(packed.data(), (u32)packed.size(), small.get(), &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + size), plain);
}

// first depends on second and second on third; all three read and commit within one frame, with
// on_ready run dependencies first.
TEST_F(AssetLoading, AChainOfThreeIsReadyInOneCommit) {
    LaneRig rig(2);
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    std::vector<std::string> finished;
    register_test_type(s.system, &finished);
    // Each blob carries a name so the finished list shows the order in which on_ready ran.
    auto blob = [](const char* name, std::vector<std::string> deps) {
        TestBlobDesc blob_desc;
        blob_desc.name = name;
        blob_desc.deps = deps;
        return make_test_blob(blob_desc);
    };
    // A leading slash here and a backslash in the next file are both accepted and map to the same
    // cooked/chain paths.
    write_bytes("cooked/chain/first.kxa", blob("first", {"/chain/second.kxa"}));
    write_bytes("cooked/chain/second.kxa", blob("second", {"chain\\third.kxa"}));
    write_bytes("cooked/chain/third.kxa", blob("third", {}));
    AssetHandle first = asset_load(s.system, asset_test_desc("chain/first.kxa"));
    rig.frame();
    EXPECT_EQ(asset_get_state(s.system, first), (u32)ASSET_STATE_READY);
    // third has no dependencies and is ready first; each dependent follows once its only
    // dependency is ready.
    EXPECT_EQ(finished, (std::vector<std::string>{"third", "second", "first"}));
    const TestBlob* fb = (const TestBlob*)asset_get_blob(s.system, first);
    // The loaded blob's other reference holds a live handle, and that handle names second's file.
    AssetHandle second = fb->other.handle;
    EXPECT_STREQ(asset_get_path(s.system, second), "cooked/chain/second.kxa");
    const AssetEntry* e = asset_get_entry(s.system, first);
    // first counts only its direct dependency; third belongs to second.
    EXPECT_EQ(e->dependency_count, 1u);
    EXPECT_EQ(e->dependencies_ready, 1u);
    EXPECT_EQ(s.system->waiting.count, 0u);
    EXPECT_EQ(s.system->entries.count, 3u);
    rig.system = nullptr;
}

// A held HTTP load keeps loading busy; a's broken dependency fails meanwhile, but a stays waiting
// and nothing is logged until the held load ends.
TEST_F(AssetLoading, AFailedDependencyIsReportedOnlyWhenLoadingIsIdle) {
    LoopbackHttpServer server;
    // The server holds back its answer for this path until release_held() is called.
    server.held = {"cooked/test/slow.kxa"};
    server.put("cooked/test/slow.kxa", make_test_blob(TestBlobDesc{}));
    LaneRig rig(2);
    AssetSystemInitDesc d = asset_bare_desc();
    std::string base = server.base();
    d.http_base = base.c_str();
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    TestBlobDesc blob_desc;
    blob_desc.deps = {"test/broken.kxa", "test/fine.kxa"};
    write_bytes("cooked/test/a.kxa", make_test_blob(blob_desc));
    write_bytes("cooked/test/fine.kxa", make_test_blob(TestBlobDesc{}));
    Bytes broken = make_test_blob(TestBlobDesc{});
    ((BlobAssetHeader*)broken.data())->version = 22;
    write_bytes("cooked/test/broken.kxa", broken);

    LogCapture log;
    AssetHandle slow = asset_load(s.system, asset_test_desc("test/slow.kxa"));
    AssetHandle a = asset_load(s.system, asset_test_desc("test/a.kxa"));
    const std::string message =
        "dependency failed for asset 'cooked/test/a.kxa' (type='TestBlob', 1/2 deps ready): dep[0]='cooked/test/broken.kxa' "
        "(type='<unknown>')";
    // For five frames the slow load stays in flight, and a stays WAITING even though one of its
    // dependencies has already failed.
    for (u32 i = 0; i < 5; ++i) {
        rig.frame();
        EXPECT_EQ(asset_get_state(s.system, a), (u32)ASSET_STATE_WAITING);
        EXPECT_EQ(asset_get_state(s.system, slow), (u32)ASSET_STATE_LOADING);
    }
    EXPECT_FALSE(log.has("assets", message));
    // Only the held HTTP request is still in flight; every disk load has ended.
    EXPECT_EQ(asset_system_stats(s.system).loads_in_flight, 1u);
    // With the held answer sent, loading can go idle, and only then is a failed and its dependency
    // failure logged, naming the first failed dependency and 1 of 2 ready.
    server.release_held();
    rig.settle();
    EXPECT_EQ(asset_get_state(s.system, slow), (u32)ASSET_STATE_READY);
    EXPECT_EQ(asset_get_state(s.system, a), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("assets", message));
    rig.system = nullptr;
}

// A two-asset cycle reached through top, and an asset that lists itself, both fail within one
// frame instead of waiting forever.
TEST_F(AssetLoading, DependencyCyclesFailInsteadOfWaitingForever) {
    LaneRig rig(2);
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    auto blob = [](std::vector<std::string> deps) {
        TestBlobDesc blob_desc;
        blob_desc.deps = deps;
        return make_test_blob(blob_desc);
    };
    // a and b name each other, and top names a, so top waits on a cycle it is not part of.
    write_bytes("cooked/cycle/a.kxa", blob({"cycle/b.kxa"}));
    write_bytes("cooked/cycle/b.kxa", blob({"cycle/a.kxa"}));
    // The smallest cycle: an asset that lists itself as its own dependency.
    write_bytes("cooked/cycle/self.kxa", blob({"cycle/self.kxa"}));
    write_bytes("cooked/cycle/top.kxa", blob({"cycle/a.kxa"}));
    LogCapture log;
    AssetHandle top = asset_load(s.system, asset_test_desc("cycle/top.kxa"));
    AssetHandle self = asset_load(s.system, asset_test_desc("cycle/self.kxa"));
    // The log names four waiting assets that fail: top, a, b and self.
    rig.frame();
    EXPECT_EQ(asset_get_state(s.system, top), (u32)ASSET_STATE_FAILED);
    EXPECT_EQ(asset_get_state(s.system, self), (u32)ASSET_STATE_FAILED);
    // The cycle gave back its references, so the two entries only the cycle held are gone.
    EXPECT_EQ(count_state(s.system, ASSET_STATE_FAILED), 2u);
    // Only top and self remain, held by this test's requests; a and b were held only by the cycle
    // and were removed once it gave back its references.
    EXPECT_EQ(s.system->entries.count, 2u);
    EXPECT_EQ(s.system->waiting.count, 0u);
    bool named = false;
    for (u32 i = 0; i < log.count; ++i) {
        named |= strstr(log.messages[i], "asset_resolve_deps: dependency cycle through asset 'cooked/cycle/") == log.messages[i] &&
                 strstr(log.messages[i], "(type='TestBlob'); 4 waiting assets fail") != nullptr;
    }
    EXPECT_TRUE(named);
    // Releasing the two requested handles removes the last entries and empties the path map as
    // well.
    asset_release(s.system, top);
    asset_release(s.system, self);
    EXPECT_EQ(s.system->entries.count, 0u);
    EXPECT_EQ(s.system->map_count, 0u);
    rig.system = nullptr;
}

// Every blob lists a fine dependency before one unsafe path, so the whole list must be checked
// before any dependency is requested.
TEST_F(AssetLoading, UnsafeDependencyPathsFailTheBlobThatNamesThem) {
    LaneRig rig(1);
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    // Paths that climb above the root, name a drive or a network share, hold a control byte, or
    // climb out after first going down.
    const char* bad_paths[] = {"../../etc/passwd", "C:/Windows/win.ini", "//server/share/x.kxa", "ok/\x01.kxa", "a/../../b.kxa"};
    LogCapture log;
    std::vector<AssetHandle> handles;
    for (u32 i = 0; i < KX_ARRAY_COUNT(bad_paths); ++i) {
        TestBlobDesc blob_desc;
        // fine/dep.kxa comes first; if dependencies were requested as they were checked, it would
        // be requested before the unsafe path is seen.
        blob_desc.deps = {"fine/dep.kxa", bad_paths[i]};
        std::string path = "cooked/unsafe/" + std::to_string(i) + ".kxa";
        write_bytes(path, make_test_blob(blob_desc));
        handles.push_back(asset_load(s.system, asset_test_desc(path.c_str())));
    }
    rig.settle();
    for (u32 i = 0; i < handles.size(); ++i) {
        EXPECT_EQ(asset_get_state(s.system, handles[i]), (u32)ASSET_STATE_FAILED) << bad_paths[i];
        std::string message = "invalid asset: cooked/unsafe/" + std::to_string(i) + ".kxa. unsafe dependency path: ";
        bool found = false;
        for (u32 l = 0; l < log.count; ++l) found |= strncmp(log.messages[l], message.c_str(), message.size()) == 0;
        EXPECT_TRUE(found) << message;
    }
    // One entry per requested blob and none for fine/dep.kxa, so no refused blob requested even
    // its safe dependency.
    EXPECT_EQ(s.system->entries.count, handles.size()) << "no dependency of a refused blob was requested";
    rig.system = nullptr;
}

// A blob of an unregistered type loads as read with its header's hash; raw loads skip blob checks,
// an empty file becomes ready with size 0, and a missing file fails.
TEST_F(AssetLoading, UnregisteredTypesAndRawFilesLoadAsRead) {
    LaneRig rig(1);
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    // A header-only blob of a type with no registered checks, padded to 24 bytes of payload.
    Bytes blob = make_header_blob("SomeOtherBlob", {}, 24);
    Bytes text = {'h', 'e', 'l', 'l', 'o'};
    write_bytes("cooked/misc/other.kxa", blob);
    write_bytes("cooked/misc/notes.txt", text);
    write_bytes("cooked/misc/empty.bin", {});
    // No type name is given, yet the entry's typehash comes from the file's header.
    AssetHandle other = asset_load(s.system, AssetLoadDesc{"misc/other.kxa", nullptr, nullptr, nullptr});
    AssetHandle notes = asset_load_raw(s.system, AssetLoadDesc{"misc/notes.txt", nullptr, nullptr, nullptr});
    // A zero-byte file still becomes ready; only a read error fails a raw load.
    AssetHandle empty = asset_load_raw(s.system, AssetLoadDesc{"misc/empty.bin", nullptr, nullptr, nullptr});
    AssetHandle missing = asset_load_raw(s.system, AssetLoadDesc{"misc/missing.bin", nullptr, nullptr, nullptr});
    // The capture starts after the requests but before settling, where the read error for the
    // missing file is logged.
    LogCapture log;
    rig.settle();
    EXPECT_EQ(asset_get_state(s.system, other), (u32)ASSET_STATE_READY);
    EXPECT_EQ(entry_bytes(s.system, other), blob);
    // The typehash is the FNV-1a hash of the name written in the header.
    EXPECT_EQ(asset_get_entry(s.system, other)->typehash, fnv1a32_cstr("SomeOtherBlob"));
    EXPECT_EQ(asset_get_state(s.system, notes), (u32)ASSET_STATE_READY);
    // For a raw load the blob pointer is the entry's buffer itself.
    EXPECT_EQ(asset_get_blob(s.system, notes), asset_get_entry(s.system, notes)->buffer);
    EXPECT_EQ(entry_bytes(s.system, notes), text);
    EXPECT_EQ(asset_get_state(s.system, empty), (u32)ASSET_STATE_READY);
    EXPECT_EQ(asset_get_entry(s.system, empty)->size, 0u);
    EXPECT_EQ(asset_get_state(s.system, missing), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("assets", "file read error for asset: cooked/misc/missing.bin"));
    rig.system = nullptr;
}

// Records each on_ready call's handle, user pointer and thread, in call order.
struct ReadyCalls {
    std::vector<AssetHandle> handles;
    std::vector<void*> users;
    std::vector<std::thread::id> threads;
};

// info->user points at a ReadyCalls* rather than at the record, so two requests can pass different
// user values that still share one record.
static void on_ready_record(const AssetReadyInfo* info) {
    ReadyCalls* calls = *(ReadyCalls**)info->user;
    calls->handles.push_back(info->handle);
    calls->users.push_back(info->user);
    calls->threads.push_back(std::this_thread::get_id());
}

// Two requests for one path share one entry; only the request that created it is called back at
// commit, and a request made once the entry is ready is called back at once.
TEST_F(AssetLoading, OnReadyRunsForTheFirstRequestOrAtOnceWhenReady) {
    LaneRig rig(2);
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    write_bytes("cooked/cb/a.kxa", make_test_blob(TestBlobDesc{}));
    ReadyCalls calls;
    // Two pointers to the same record, so their addresses tell which request's callback ran.
    ReadyCalls* first_user = &calls;
    ReadyCalls* second_user = &calls;
    AssetHandle h = asset_load(s.system, AssetLoadDesc{"cb/a.kxa", on_ready_record, "TestBlob", &first_user});
    // The second request for the same path returns the same handle and adds a reference instead of
    // creating an entry.
    EXPECT_EQ(asset_load(s.system, AssetLoadDesc{"cb/a.kxa", on_ready_record, "TestBlob", &second_user}), h);
    EXPECT_EQ(asset_get_entry(s.system, h)->ref_count, 2u);
    rig.settle();
    // Only the first request's callback ran, even though both requests passed one.
    ASSERT_EQ(calls.handles.size(), 1u) << "only the request that created the entry is called back";
    EXPECT_EQ(calls.users[0], (void*)&first_user);
    EXPECT_EQ(calls.threads[0], std::this_thread::get_id()) << "on the commit's thread";
    // The entry is ready now, so the callback runs inside asset_load, before it returns.
    EXPECT_EQ(asset_load(s.system, AssetLoadDesc{"cb/a.kxa", on_ready_record, "TestBlob", &second_user}), h);
    ASSERT_EQ(calls.handles.size(), 2u) << "a ready entry calls back at once";
    EXPECT_EQ(calls.users[1], (void*)&second_user);
    rig.system = nullptr;
}

// ---------------------------------------------------------------------------------------------
// HTTP

TEST_F(AssetLoading, HttpFetchesMissingFilesAndKeepsThemOnDisk) {
    // Files missing on disk are fetched over HTTP and stored at their local path as received,
    // while files already on disk are read from disk and never requested.
    LoopbackHttpServer server;
    Bytes remote = make_test_blob(TestBlobDesc{});
    Bytes packed_chunk = zstd_bytes(make_header_blob("EntityChunkBlobAsset", {}, 16));
    server.put("cooked/net/h.kxa", remote);
    server.put("cooked/net/chunk.kxa.zst", packed_chunk);
    server.put("cooked/net/garbage.kxa.zst", Bytes(64, 1));
    LaneRig rig(2);
    // A zero description rather than asset_bare_desc(), with only http_base set.
    AssetSystemInitDesc d = {};
    std::string base = server.base();
    d.http_base = base.c_str();
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    Bytes local = make_test_blob(named("local"));
    write_bytes("cooked/net/local.kxa", local);

    LogCapture log;
    AssetHandle h = asset_load(s.system, asset_test_desc("net/h.kxa"));
    AssetHandle chunk = asset_load(s.system, AssetLoadDesc{"net/chunk.kxa", nullptr, "EntityChunkBlobAsset", nullptr});
    AssetHandle on_disk = asset_load(s.system, asset_test_desc("net/local.kxa"));
    AssetHandle missing = asset_load(s.system, asset_test_desc("net/missing.kxa"));
    // A request for a server path that answers with an error status fails the same way as a
    // missing file.
    AssetHandle error = asset_load(s.system, asset_test_desc("status/500/x.kxa"));
    AssetHandle garbage = asset_load(s.system, AssetLoadDesc{"net/garbage.kxa", nullptr, "EntityChunkBlobAsset", nullptr});
    rig.settle();
    EXPECT_EQ(asset_get_state(s.system, h), (u32)ASSET_STATE_READY);
    EXPECT_EQ(entry_bytes(s.system, h), remote);
    EXPECT_EQ(read_bytes("cooked/net/h.kxa"), remote) << "the fetched file is stored at its local path";
    // No temporary files are left beside the stored file once it has been written.
    EXPECT_EQ(tmp_siblings("cooked/net/h.kxa"), 0u);
    EXPECT_EQ(asset_get_state(s.system, chunk), (u32)ASSET_STATE_READY);
    EXPECT_EQ(read_bytes("cooked/net/chunk.kxa.zst"), packed_chunk) << "stored as received";
    EXPECT_EQ(asset_get_state(s.system, on_disk), (u32)ASSET_STATE_READY);
    EXPECT_EQ(entry_bytes(s.system, on_disk), local);
    EXPECT_EQ(server.request_count("cooked/net/local.kxa"), 0u) << "files on disk are not fetched";
    EXPECT_EQ(asset_get_state(s.system, missing), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("assets", "http load failed for asset: cooked/net/missing.kxa"));
    // A failed fetch leaves no file behind at its local path.
    EXPECT_FALSE(file_exists("cooked/net/missing.kxa"));
    EXPECT_EQ(asset_get_state(s.system, error), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("assets", "http load failed for asset: cooked/status/500/x.kxa"));
    EXPECT_EQ(asset_get_state(s.system, garbage), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("assets", "http load failed for asset: cooked/net/garbage.kxa"));

    // The next start finds the stored file on disk.
    asset_release(s.system, h);
    // The count before reloading shows the reload makes no new request for h.
    u32 before = server.request_count("cooked/net/h.kxa");
    h = asset_load(s.system, asset_test_desc("net/h.kxa"));
    rig.settle();
    EXPECT_EQ(asset_get_state(s.system, h), (u32)ASSET_STATE_READY);
    EXPECT_EQ(server.request_count("cooked/net/h.kxa"), before);
    rig.system = nullptr;
}

// With http_always set every request is fetched, even for files on disk, and nothing fetched is
// written to disk.
TEST_F(AssetLoading, HttpAlwaysFetchesEveryFileAndWritesNothing) {
    LoopbackHttpServer server;
    Bytes remote = make_test_blob(named("remote"));
    server.put("cooked/net/a.kxa", remote);
    server.put("cooked/net/b.kxa", remote);
    LaneRig rig(2);
    AssetSystemInitDesc d = asset_bare_desc();
    std::string base = server.base();
    d.http_base = base.c_str();
    // Turns on fetching for every file regardless of what is on disk.
    d.http_always = 1;
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    // A local copy with another name, so reading it instead of the remote bytes would show in the
    // entry.
    write_bytes("cooked/net/a.kxa", make_test_blob(named("local")));
    // The assets/ root maps to the same cooked/net/a.kxa path as the local file.
    AssetHandle a = asset_load(s.system, asset_test_desc("assets/net/a.kxa"));
    AssetHandle b = asset_load(s.system, asset_test_desc("net/b.kxa"));
    EXPECT_STREQ(asset_get_path(s.system, a), "cooked/net/a.kxa");
    rig.settle();
    EXPECT_EQ(entry_bytes(s.system, a), remote) << "fetched although the file exists";
    EXPECT_EQ(entry_bytes(s.system, b), remote);
    EXPECT_EQ(server.request_count("cooked/net/a.kxa"), 1u);
    // b was fetched but not stored.
    EXPECT_FALSE(file_exists("cooked/net/b.kxa"));
    // The local a still holds its own bytes; the remote copy was not written over it.
    EXPECT_NE(read_bytes("cooked/net/a.kxa"), remote);
    rig.system = nullptr;
}
