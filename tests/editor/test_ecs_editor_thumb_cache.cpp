// Thumbnail cache files: names and keys, the written layout, reading back, and every file that
// must be refused (a changed input, another stage, size or asset, a damaged or oversized file).
// The stage hash and the shipped stage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "lib/kxtext.h"
#include "test_support.h"
#include "os/os_files.h"

namespace {

// Reads the whole file through the rig's helper; the refusal loop uses it to take a file's bytes
// before changing them.
std::vector<u8> file_bytes(const std::string& path) { return EditorRig::read_file(path); }

// Creates or truncates the file and writes the bytes. An empty vector leaves an empty file, and a
// failed open ends the calling test through ASSERT_NE's early return.
void file_put(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A slot of the IO system's kind, with its own arena, outside any service.
struct Slot {
    // The slot handed to the cache read and write calls. Its arena is made in the constructor and
    // freed in the destructor, so whatever a read places through it lives only as long as this
    // Slot.
    EditorThumbnailIoSlot s = {};
    std::vector<EditorThumbnailInput> inputs;
    std::vector<std::string> input_paths;
    // The arena's first size is 16 MB. The oversized-file case measures against it: half of it is
    // 8 MB.
    Slot() { s.arena = arena_create(KX_MB(16), KX_KB(256)); }
    ~Slot() { arena_destroy(s.arena); }
    // The cache path is built from the FNV-1a 64 key of the asset path. It points into one
    // function-static buffer that every Slot shares, so each set call rewrites the path of any
    // Slot that still points there.
    void set(const char* asset, u64 stage_hash, u32 size) {
        static char cache[64];
        editor_thumbnails_cache_path(fnv1a64(asset, strlen(asset)), cache, sizeof cache);
        s.cache_path = cache;
        s.asset_path = (char*)asset;
        s.stage_hash = stage_hash;
        s.size = size;
    }
    // push_back may move the strings in input_paths, so every input's path is re-pointed after
    // each add. inputs may move too, so s.inputs and the count are set again. Size and modified
    // time are taken from the file at this moment.
    void add_input(const std::string& path) {
        input_paths.push_back(path);
        OsFileInfo info = os_file_info(path.c_str());
        inputs.push_back(EditorThumbnailInput{nullptr, info.size, (i64)info.modified, 0, 0});
        for (size_t i = 0; i < inputs.size(); ++i) inputs[i].path = (char*)input_paths[i].c_str();
        s.inputs = inputs.data();
        s.input_count = (u32)inputs.size();
    }
};

// Builds size × size × 4 bytes in a pattern fixed by the seed; size 16 gives 1024 bytes. Seeds 3
// and 40 give different bytes, so the failed-write test could tell a replaced file from the old
// one.
std::vector<u8> picture(u32 size, u8 seed) {
    std::vector<u8> p((size_t)size * size * 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = (u8)(seed + i * 7 + (i >> 5));
    return p;
}

struct CacheTest : ::testing::Test {
    std::string previous, dir;
    // Each test runs in a fresh /tmp folder made current with chdir, so the relative "cooked/..."
    // and ".kx/thumbnails/..." paths land there. The crate file holds 100 bytes and the wood file
    // 40, the sizes the layout, read and refusal cases rely on.
    void SetUp() override {
        char cwd[4096];
        previous = getcwd(cwd, sizeof cwd) ? cwd : ".";
        char pattern[] = "/tmp/kx_thumb_cache_XXXXXX";
        dir = mkdtemp(pattern);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_TRUE(os_make_dirs("cooked/models"));
        file_put("cooked/models/crate.kxa", std::vector<u8>(100, 1));
        ASSERT_TRUE(os_make_dirs("cooked/textures"));
        file_put("cooked/textures/wood.kxa.zst", std::vector<u8>(40, 2));
    }
    void TearDown() override {
        // The old working directory is restored before the folder is removed, so the rm never runs
        // on the current directory.
        EXPECT_EQ(chdir(previous.c_str()), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Writes the crate's picture (size 16, stage 77) with its two inputs; the file's path.
    std::string write_crate(std::vector<u8>* pixels_out = nullptr, u32 size = 16, u64 stage = 77) {
        // Writes through a local Slot. The path is copied into the returned std::string before the
        // Slot and its static-buffer path go out of use.
        Slot w;
        w.set("cooked/models/crate.kxa", stage, size);
        w.add_input("cooked/models/crate.kxa");
        w.add_input("cooked/textures/wood.kxa.zst");
        std::vector<u8> px = picture(size, 3);
        w.s.pixels = px.data();
        editor_thumbnails_write_cache(&w.s);
        EXPECT_EQ(w.s.ok, 1u);
        if (pixels_out) *pixels_out = px;
        return w.s.cache_path;
    }
    // Reads with the given size, stage and asset path, but always from the crate's file. A
    // different asset path is then refused by comparing the path stored in the file, not by a
    // missing file. Returns the slot's ok flag, 1 when the file is accepted.
    u32 read_crate(u32 size = 16, u64 stage = 77, const char* asset = "cooked/models/crate.kxa") {
        Slot r;
        r.set(asset, stage, size);
        char cache[64];
        // 23 is the length of "cooked/models/crate.kxa".
        editor_thumbnails_cache_path(fnv1a64("cooked/models/crate.kxa", 23), cache, sizeof cache);
        r.s.cache_path = cache;  // the crate's file, also when another asset asks
        editor_thumbnails_read_cache(&r.s);
        return r.s.ok;
    }
};

}  // namespace

// The key is the FNV-1a 64 hash of the path. The file name is that key in lowercase hex without
// leading zeros: rock's key gives 15 digits, key 5 gives "5". The return is the name's length, 15
// + 16 + 4 = 35 for the crate.
TEST(ThumbCacheNames, KeysFileNamesAndSlotHashes) {
    struct Case {
        const char* path;
        u64 key;
        const char* file;
    };
    const Case cases[] = {
        {"cooked/materials/rock.kxa", 0x03EFC058D060E5C7ull, ".kx/thumbnails/3efc058d060e5c7.kxa"},
        {"cooked/models/crate.kxa", 0x2b0b56a169a4f6fbull, ".kx/thumbnails/2b0b56a169a4f6fb.kxa"},
    };
    for (const Case& c : cases) {
        const u64 key = fnv1a64(c.path, strlen(c.path));
        EXPECT_EQ(key, c.key) << c.path;
        char out[64];
        EXPECT_EQ(editor_thumbnails_cache_path(key, out, sizeof out), strlen(c.file));
        EXPECT_STREQ(out, c.file);
    }
    EXPECT_EQ(editor_thumbnails_slot_hash(0x2b0b56a169a4f6fbull), 0x9DB018F6u);
    char out[64];
    editor_thumbnails_cache_path(0x5, out, sizeof out);
    EXPECT_STREQ(out, ".kx/thumbnails/5.kxa");
    // The crate's 35 characters plus the terminator cannot fit in 20 bytes, and the call reports
    // that with 0.
    EXPECT_EQ(editor_thumbnails_cache_path(0x2b0b56a169a4f6fbull, out, 20), 0u);  // does not fit
}

// Checks the raw file field by field: the header, the picture size and byte count, the stage hash,
// the asset path, the input records and the compressed frame.
TEST_F(CacheTest, WrittenFileHasThePinnedLayout) {
    std::vector<u8> px;
    const std::string path = write_crate(&px);
    EXPECT_EQ(path, ".kx/thumbnails/2b0b56a169a4f6fb.kxa");
    // A successful write leaves no temporary sibling beside the file.
    EXPECT_EQ(tmp_siblings(path), 0u);
    std::vector<u8> f = file_bytes(path);
    ASSERT_GE(f.size(), 112u);
    const EditorThumbnailBlob* root = (const EditorThumbnailBlob*)f.data();
    EXPECT_EQ(root->header.magic, BLOB_ASSET_MAGIC);
    EXPECT_EQ(root->header.asset_type_hash, 0x0BD07F07ull);
    EXPECT_EQ(root->header.version, 23u);
    // asset_size must equal the whole file's length.
    EXPECT_EQ(root->header.asset_size, f.size());
    EXPECT_EQ(root->size, 16u);
    EXPECT_EQ(root->pixels_len, 16u * 16u * 4u);
    EXPECT_EQ(root->stage_hash, 77u);
    // Blob fields keep offsets relative to their own address, so the asset string starts at
    // &root->asset plus its offset.
    EXPECT_EQ(std::string((const char*)&root->asset + root->asset.offset, root->asset.len), "cooked/models/crate.kxa");
    EXPECT_EQ(root->inputs.typehash, 0x5D808AABu);
    EXPECT_EQ(root->inputs.type_size, 24u);
    // Two inputs of 24 bytes each make 48.
    EXPECT_EQ(root->inputs.size, 48u);
    // The records must start at a multiple of 8 counted from the file's first byte.
    EXPECT_EQ(((u64)(&root->inputs) - (u64)f.data() + root->inputs.offset) % 8, 0u);
    const EditorThumbnailInputBlob* in = (const EditorThumbnailInputBlob*)((const u8*)&root->inputs + root->inputs.offset);
    // in[1] is the second input added, the wood texture, whose size SetUp made 40.
    EXPECT_EQ(std::string((const char*)&in[1].path + in[1].path.offset), "cooked/textures/wood.kxa.zst");
    EXPECT_EQ(in[1].size, 40u);
    EXPECT_EQ(root->pixels.typehash, 0x0B42B2F8u);
    EXPECT_EQ(root->pixels.type_size, 1u);
    // The frame is the last part and decodes to the pixels.
    const u8* frame = (const u8*)&root->pixels + root->pixels.offset;
    // The frame ends exactly at the file's end, so nothing follows it.
    EXPECT_EQ(frame + root->pixels.size, f.data() + f.size());
    std::vector<u8> back(px.size());
    // Decoding into a buffer of the picture's length must yield exactly those 1024 bytes, equal to
    // what was written.
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), frame, root->pixels.size), px.size());
    EXPECT_EQ(back, px);
}

// A read with the writer's size, stage and path returns the written pixels and the recorded
// inputs, with size and time as they were taken at write time.
TEST_F(CacheTest, ReadGivesThePixelsAndTheInputs) {
    std::vector<u8> px;
    write_crate(&px);
    Slot r;
    r.set("cooked/models/crate.kxa", 77, 16);
    editor_thumbnails_read_cache(&r.s);
    ASSERT_EQ(r.s.ok, 1u);
    ASSERT_NE(r.s.pixels, nullptr);
    EXPECT_EQ(std::vector<u8>(r.s.pixels, r.s.pixels + px.size()), px);
    ASSERT_EQ(r.s.input_count, 2u);
    EXPECT_STREQ(r.s.inputs[0].path, "cooked/models/crate.kxa");
    EXPECT_EQ(r.s.inputs[0].size, 100u);
    // The stored time equals the file's modified time cast to i64, as add_input recorded it.
    EXPECT_EQ(r.s.inputs[0].mtime_us, (i64)os_file_info("cooked/models/crate.kxa").modified);
    // The file is also a blob asset the asset system reads as EditorThumbnailBlob.
    editor_rig_types();
    std::vector<u8> f = file_bytes(".kx/thumbnails/2b0b56a169a4f6fb.kxa");
    // Adds the same bytes as a memory asset under the EditorThumbnailBlob type, so the cache file
    // must also pass the asset system's own loading.
    AssetSystemInitDesc ad = {};
    ad.skip_path_hooks = 1;
    ad.heap_reserve = KX_MB(16);
    ad.lane_heap_reserve = KX_MB(16);
    AssetSystem* assets = asset_system_create(&ad);
    void* copy = allocator_alloc(&assets->heap, f.size(), 16, 0);  // the system's heap owns added blobs
    memcpy(copy, f.data(), f.size());
    AssetHandle h = asset_add_memory(assets, "thumb.kxa", copy, (u32)f.size(), "EditorThumbnailBlob");
    EXPECT_TRUE(asset_is_ready(assets, h));
    EXPECT_EQ(asset_get_state(assets, h), 4u);
    EXPECT_EQ(((const EditorThumbnailBlob*)asset_get_blob(assets, h))->size, 16u);
    // Only the handle is given back; the copy was placed on the system's heap.
    asset_release(assets, h);
}

// A write with no inputs, so input_count 0, still makes a file that reads back, here under stage
// 9.
TEST_F(CacheTest, WithoutInputsTheFileStillReads) {
    Slot w;
    w.set("cooked/models/crate.kxa", 9, 16);
    std::vector<u8> px = picture(16, 1);
    w.s.pixels = px.data();
    editor_thumbnails_write_cache(&w.s);
    ASSERT_EQ(w.s.ok, 1u);
    EXPECT_EQ(read_crate(16, 9), 1u);
}

// Each case changes the world or the file after a valid write; the read must refuse it.
TEST_F(CacheTest, RefusedFiles) {
    const std::string file = ".kx/thumbnails/2b0b56a169a4f6fb.kxa";
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;  // on the file's bytes (written back)
        // The read that must be refused. Most cases use plain; the rest ask with another stage,
        // size or asset path against an unchanged file.
        std::function<u32(CacheTest*)> read;
    };
    // Reads with the writer's own size 16, stage 77 and the crate's path, so only the case's
    // change can make it fail.
    auto plain = [](CacheTest* t) { return t->read_crate(); };
    // Views the byte vector's start as the blob. The pointer goes stale whenever the vector
    // reallocates, so it is taken anew on each use.
    auto root = [](std::vector<u8>& f) { return (EditorThumbnailBlob*)f.data(); };
    // The cases change the world (an input touched, resized or removed), the request, or one part
    // of the file: header, asset string, input array, pixel array, frame, total size, or the
    // file's presence.
    const Case cases[] = {
        {"a touched input", [](std::vector<u8>&) { os_set_file_time("cooked/textures/wood.kxa.zst", os_file_info("cooked/textures/wood.kxa.zst").modified + 1000000); }, plain},
        {"an input of another size", [](std::vector<u8>&) { file_put("cooked/models/crate.kxa", std::vector<u8>(101, 1)); }, plain},
        {"a removed input", [](std::vector<u8>&) { unlink("cooked/textures/wood.kxa.zst"); }, plain},
        {"another stage hash", nullptr, [](CacheTest* t) { return t->read_crate(16, 78); }},
        {"size 16 read at 24", nullptr, [](CacheTest* t) { return t->read_crate(24, 77); }},
        {"another asset path of the same length", nullptr, [](CacheTest* t) { return t->read_crate(16, 77, "cooked/models/crate.kxb"); }},
        {"another asset path, a prefix", nullptr, [](CacheTest* t) { return t->read_crate(16, 77, "cooked/models/crate"); }},
        {"a truncated file", [](std::vector<u8>& f) { f.resize(f.size() - 5); }, plain},
        {"asset_size beyond the file", [&](std::vector<u8>& f) { root(f)->header.asset_size += 8; }, plain},
        {"another version", [&](std::vector<u8>& f) { root(f)->header.version = 22; }, plain},
        {"another type", [&](std::vector<u8>& f) { root(f)->header.asset_type_hash = 1; }, plain},
        {"a bad magic", [&](std::vector<u8>& f) { root(f)->header.magic ^= 1; }, plain},
        {"pixels_len not size squared times 4", [&](std::vector<u8>& f) { root(f)->pixels_len = 1; }, plain},
        {"the asset string outside the file", [&](std::vector<u8>& f) { root(f)->asset.offset = 1 << 20; }, plain},
        {"the asset string before the file", [&](std::vector<u8>& f) { root(f)->asset.offset = -100; }, plain},
        {"the asset string without its NUL", [&](std::vector<u8>& f) { ((u8*)&root(f)->asset + root(f)->asset.offset)[23] = 'x'; }, plain},
        {"inputs of another element type", [&](std::vector<u8>& f) { root(f)->inputs.typehash ^= 1; }, plain},
        {"inputs of another element size", [&](std::vector<u8>& f) { root(f)->inputs.type_size = 16; }, plain},
        {"inputs not whole records", [&](std::vector<u8>& f) { root(f)->inputs.size = 30; }, plain},
        {"inputs outside the file", [&](std::vector<u8>& f) { root(f)->inputs.offset = 0x7FFFFF00; }, plain},
        {"inputs misaligned", [&](std::vector<u8>& f) { root(f)->inputs.offset += 4; }, plain},
        {"an input path outside the file", [&](std::vector<u8>& f) {
             // Input records sit at the inputs field's address plus its offset. The second
             // record's path is stretched to 1 MB, past the file's end.
             EditorThumbnailInputBlob* in = (EditorThumbnailInputBlob*)((u8*)&root(f)->inputs + root(f)->inputs.offset);
             in[1].path.len = 1 << 20;
         }, plain},
        {"pixels of another element type", [&](std::vector<u8>& f) { root(f)->pixels.typehash = 0; }, plain},
        {"pixels of another element size", [&](std::vector<u8>& f) { root(f)->pixels.type_size = 4; }, plain},
        {"pixels running past the file", [&](std::vector<u8>& f) { root(f)->pixels.size += 1; }, plain},
        {"a frame that states another size", [&](std::vector<u8>& f) {
             // Replace the frame (the file's last part) with one of 16 x 16 x 4 + 4 bytes.
             EditorThumbnailBlob* r = root(f);
             // The frame's byte offset in the file: the pixels field's position plus its relative
             // offset.
             const size_t at = (size_t)((u8*)&r->pixels - f.data()) + r->pixels.offset;
             // The replacement decodes to 16 × 16 × 4 + 4 = 1028 bytes, four more than a size-16
             // picture holds. The buffer is first sized to zstd's worst-case bound.
             std::vector<u8> other(16 * 16 * 4 + 4, 9), frame(ZSTD_compressBound(other.size()));
             // ZSTD_compress returns the frame's length, which trims the buffer.
             frame.resize(ZSTD_compress(frame.data(), frame.size(), other.data(), other.size(), 3));
             // Cutting at the frame's start drops the old frame, since it is the file's last part.
             f.resize(at);
             f.insert(f.end(), frame.begin(), frame.end());
             // The insert may have moved the bytes, so the root is taken again before writing
             // through it.
             r = root(f);
             // pixels.size and asset_size are set to match the new frame and file, so only the
             // decoded length is wrong.
             r->pixels.size = (u32)frame.size();
             r->header.asset_size = f.size();
         }, plain},
        {"a frame that does not decode", [&](std::vector<u8>& f) { f[f.size() - 2] ^= 0xFF; f[f.size() - 6] ^= 0xFF; }, plain},
        {"a file above half the slot's arena", [](std::vector<u8>& f) { f.resize(KX_MB(8) + 1); }, plain},
        {"no file", [&](std::vector<u8>& f) { f.clear(); unlink(".kx/thumbnails/2b0b56a169a4f6fb.kxa"); }, plain},
    };
    for (const Case& c : cases) {
        // Each case starts from the inputs as SetUp made them, because earlier cases resize, touch
        // or delete them. A fresh write follows.
        file_put("cooked/models/crate.kxa", std::vector<u8>(100, 1));
        file_put("cooked/textures/wood.kxa.zst", std::vector<u8>(40, 2));
        write_crate();
        // A good read first shows that the refusal below comes from this case's change alone.
        ASSERT_EQ(read_crate(), 1u) << "the untouched file reads: " << c.what;
        // Cases without damage leave the file as written. A case that empties the bytes has
        // deleted the file, so nothing is written back.
        if (c.damage) {
            std::vector<u8> f = file_bytes(file);
            c.damage(f);
            if (!f.empty()) file_put(file, f);
        }
        EXPECT_EQ(c.read(this), 0u) << c.what;
    }
}

// A failed write reports ok 0 and leaves the earlier file byte for byte, with no temporary file
// beside it.
TEST_F(CacheTest, AFailedWriteKeepsTheOldFile) {
    std::vector<u8> px;
    write_crate(&px);
    const std::vector<u8> before = file_bytes(".kx/thumbnails/2b0b56a169a4f6fb.kxa");
    Slot w;
    // Stage 78 and seed 40 differ from the first write, so any partial replacement would show in
    // the bytes.
    w.set("cooked/models/crate.kxa", 78, 16);
    std::vector<u8> other = picture(16, 40);
    w.s.pixels = other.data();
    {
        FileWritesFail full;  // as on a full disk
        editor_thumbnails_write_cache(&w.s);
    }
    EXPECT_EQ(w.s.ok, 0u);
    EXPECT_EQ(file_bytes(".kx/thumbnails/2b0b56a169a4f6fb.kxa"), before);
    EXPECT_EQ(tmp_siblings(".kx/thumbnails/2b0b56a169a4f6fb.kxa"), 0u);
    // No folder can be made where a file is.
    ASSERT_EQ(system("rm -rf .kx && touch .kx"), 0);
    editor_thumbnails_write_cache(&w.s);
    EXPECT_EQ(w.s.ok, 0u);
}

// ---------------------------------------------------------------------------------------------
// The stage hash and the shipped stage

namespace {

// Cooks stage text into a ThumbnailStageBlob and returns a copy of its bytes, or an empty vector
// when cooking fails. The function-static arena is made once and never reset, so every call adds
// to it.
std::vector<u8> cook_stage(const std::string& text) {
    editor_rig_types();
    static Arena* arena = arena_create(KX_MB(16), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    u32 size = 0;
    void* blob = kxtext_to_blob(String{text.data(), (u32)text.size()}, &ThumbnailStageBlob_type, &size, &a);
    EXPECT_NE(blob, nullptr);
    return blob ? std::vector<u8>((u8*)blob, (u8*)blob + size) : std::vector<u8>();
}

// The reference stage in text form. The hash tests change one line of it at a time.
const char* const k_stage_text =
    "type ThumbnailStageBlob\nversion 1\n---\nsize 64\nsupersample 2\nfov_degrees 30\nyaw_degrees 35\npitch_degrees 25\n"
    "padding 1.1\nkey_euler_degrees -50 35 0\nkey_color\n  r 1\n  g 1\n  b 1\n  a 1\nkey_intensity 3\n"
    "fill_euler_degrees 0 0 0\nfill_color\n  r 0.5\n  g 0.5\n  b 0.5\n  a 1\nfill_intensity 1\nambient_color\n  r 0.2\n"
    "  g 0.2\n  b 0.2\n  a 1\nambient_intensity 1\nev100 0\ntonemap 8\n"
    "material_mesh \"cooked/models/ball.kxa\" 248 2534193087\ntimeout_seconds 5\nsettle_frames 1\n"
    "skip_shaders 1 \"shaders/sky.glsl\"\n";

// Replaces the first occurrence of line; the EXPECT reports a line the text lacks.
std::string stage_with(const std::string& line, const std::string& replacement) {
    std::string s = k_stage_text;
    size_t at = s.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    return s.replace(at, line.size(), replacement);
}

// Returns 0 for a failed cook, which is why the base hash is checked to be nonzero.
u64 stage_hash_of(const std::string& text) {
    std::vector<u8> blob = cook_stage(text);
    return blob.empty() ? 0 : editor_thumbnails_stage_hash((const ThumbnailStageBlob*)blob.data());
}

}  // namespace

// timeout_seconds and settle_frames leave the hash unchanged. Size, supersample, yaw, ambient
// intensity, tonemap, mesh path, shader path and dropping the shader list each change it.
TEST(ThumbStageHash, HashedFieldsChangeItTimeoutAndSettleDoNot) {
    const u64 base = stage_hash_of(k_stage_text);
    EXPECT_NE(base, 0u);
    EXPECT_EQ(stage_hash_of(stage_with("timeout_seconds 5", "timeout_seconds 60")), base);
    EXPECT_EQ(stage_hash_of(stage_with("settle_frames 1", "settle_frames 9")), base);
    const std::pair<const char*, const char*> changes[] = {
        {"size 64", "size 96"},
        {"supersample 2", "supersample 3"},
        {"yaw_degrees 35", "yaw_degrees 36"},
        {"ambient_intensity 1", "ambient_intensity 2"},
        {"tonemap 8", "tonemap 2"},
        {"cooked/models/ball.kxa", "cooked/models/cube.kxa"},
        {"skip_shaders 1 \"shaders/sky.glsl\"", "skip_shaders 1 \"shaders/skz.glsl\""},
        {"skip_shaders 1 \"shaders/sky.glsl\"", "skip_shaders 0"},
    };
    for (const auto& c : changes) EXPECT_NE(stage_hash_of(stage_with(c.first, c.second)), base) << c.second;
}

// Recomputes the hash by hand. Take FNV-1a 64 of 116 bytes from the size field, xor the hash of
// the 22-byte mesh path, and multiply by the FNV-1a 64 prime. Do the same with the 16-byte shader
// path. Finally xor 1, the number on the skip_shaders line, and multiply by the prime.
TEST(ThumbStageHash, FollowsTheFoldOfItsParts) {
    std::vector<u8> blob = cook_stage(k_stage_text);
    ASSERT_FALSE(blob.empty());
    const ThumbnailStageBlob* s = (const ThumbnailStageBlob*)blob.data();
    const u64 p = 0x100000001b3ull;
    u64 h = (fnv1a64(&s->size, 116) ^ fnv1a64("cooked/models/ball.kxa", 22)) * p;
    h = (h ^ fnv1a64("shaders/sky.glsl", 16)) * p;
    EXPECT_EQ(editor_thumbnails_stage_hash(s), (h ^ 1) * p);
}

// The stage file in the binary directory must carry the stage type's hash and an asset_size equal
// to its length. It must also have a size from 16 to 1024, a positive field of view and timeout,
// and a mesh path.
TEST(ThumbStage, TheShippedStageIsACookedStage) {
    editor_rig_types();
    std::vector<u8> f = EditorRig::read_file(EditorRig::binary_dir() + "/cooked/engine/thumbnails/stage.kxa");
    ASSERT_GE(f.size(), sizeof(ThumbnailStageBlob));
    const ThumbnailStageBlob* s = (const ThumbnailStageBlob*)f.data();
    EXPECT_EQ(s->header.asset_type_hash, (u64)fnv1a32_cstr("ThumbnailStageBlob"));
    EXPECT_EQ(s->header.asset_size, f.size());
    EXPECT_GE(s->size, 16u);
    EXPECT_LE(s->size, 1024u);
    EXPECT_GT(s->fov_degrees, 0.0f);
    EXPECT_GT(s->timeout_seconds, 0.0f);
    EXPECT_GT(s->material_mesh.path.len, 0u);
}
