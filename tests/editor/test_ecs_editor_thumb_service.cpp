// The thumbnail service on the editor rig: asking, cache reads through the IO slots and their
// system, uploads, the target pool, the stage, and the service's life with the renderer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/gpu/gpu_readback.h"
#include "lib/kxtext.h"
#include "os/os_files.h"

namespace {

// The three supported asset types are keyed by a 32-bit FNV-1a hash of the type name, held in a
// u64 as editor_thumbnails_get expects; get() below falls back to kServiceModel when given type 0.
const u64 kServiceModel = fnv1a32_cstr("ModelBlobAsset");
const u64 kServiceMaterial = fnv1a32_cstr("MaterialBlobAsset");
const u64 kServicePrefab = fnv1a32_cstr("PrefabBlobAsset");

// Builds a complete stage source with only size and supersample filled in and `extra` appended
// after the material mesh line, so each test can add un-hashed or hashed keys; snprintf truncates
// rather than overflows if `extra` pushes the text past 2048 bytes.
std::string service_stage_text(u32 size, u32 supersample, const char* extra = "") {
    char text[2048];
    snprintf(text, sizeof text,
             "type ThumbnailStageBlob\nversion 1\n---\nsize %u\nsupersample %u\nfov_degrees 30\nyaw_degrees 35\n"
             "pitch_degrees 25\npadding 1.1\nkey_euler_degrees 0 90 0\nkey_color\n  r 1\n  g 1\n  b 1\n  a 1\n"
             "key_intensity 3\nfill_euler_degrees 90 0 0\nfill_color\n  r 0.5\n  g 0.5\n  b 0.5\n  a 1\n"
             "fill_intensity 1\nambient_color\n  r 0.2\n  g 0.2\n  b 0.2\n  a 1\nambient_intensity 1\nev100 0\n"
             "tonemap 8\nmaterial_mesh \"cooked/models/ball.kxa\" 248 2534193087\n%s",
             size, supersample, extra);
    return text;
}

// Each test starts with a 100-byte crate.kxa on disk, a service ensured for the rig's world, and a
// 16-pixel, supersample-1 stage with a 30 second time-out and no settle frames; most tests call
// editor_thumbnails_update once first so that stage is applied.
struct ThumbService : EditorRigTest {
    EditorThumbnails* t = nullptr;
    AssetHandle stage = 0;

    void SetUp() override {
        EditorRigTest::SetUp();
        ASSERT_TRUE(os_make_dirs("cooked/models"));
        // crate.kxa is the single input write_cache records, and its size of 100 is what a later
        // input status check reads back.
        put("cooked/models/crate.kxa", std::vector<u8>(100, 1));
        t = editor_thumbnails_ensure(rig.world, rig.assets, rig.renderer);
        ASSERT_NE(t, nullptr);
        set_stage(service_stage_text(16, 1, "timeout_seconds 30\nsettle_frames 0\n"));
    }

    static void put(const std::string& path, const std::vector<u8>& bytes) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    // The blob is built in the rig's arena and then copied into the asset system's heap, which is
    // where the memory passed to asset_add_memory and asset_replace_blob comes from.
    void* cooked(const std::string& text, u32* size) {
        Allocator a;
        allocator_from_arena(&a, rig.arena);
        void* blob = kxtext_to_blob(String{text.data(), (u32)text.size()}, &ThumbnailStageBlob_type, size, &a);
        EXPECT_NE(blob, nullptr);
        void* copy = allocator_alloc(&rig.assets->heap, *size, 16, 0);
        memcpy(copy, blob, *size);
        return copy;
    }
    // The stage asset from text: added on first use, its blob replaced afterwards (a new version).
    void set_stage(const std::string& text) {
        u32 size = 0;
        void* blob = cooked(text, &size);
        // A stage handle of 0 means the asset has not been added yet.
        if (!stage) stage = asset_add_memory(rig.assets, EDITOR_THUMBNAIL_STAGE_PATH, blob, size, "ThumbnailStageBlob");
        else asset_replace_blob(rig.assets, stage, blob, size);
        ASSERT_TRUE(asset_is_ready(rig.assets, stage));
    }

    // Because 0 selects the model type here, a direct call is needed to test type 0.
    GpuTexture get(const char* path, u64 type = 0) { return editor_thumbnails_get(t, str_from_cstr(path), type ? type : kServiceModel); }
    EditorThumbnailRequest* request(const char* path) {
        // Lookup needs both the 64-bit path hash and the path bytes; a result below 0 means the
        // path was never asked for.
        const i32 i = editor_thumbnails_find(t, fnv1a64(path, strlen(path)), path, (u32)strlen(path));
        return i < 0 ? nullptr : editor_thumbnails_request(t, (u32)i);
    }
    u32 slots_in(u32 state) {
        u32 n = 0;
        // The slot states are atomics written by the IO system, so they are read with load().
        for (EditorThumbnailIoSlot& s : t->io_slots) n += s.state.load() == state;
        return n;
    }
    // The renderer's record callback runs the upload inside a GPU frame.
    void upload() {
        // An earlier step may have left a frame open; it is closed so the upload gets a frame of
        // its own.
        if (gpu_device()->frame_open) gpu_end_frame();
        gpu_begin_frame();
        editor_thumbnails_upload(t);
        gpu_end_frame();
    }

    // A cache file for `asset` as the IO system writes it, for the current stage and size, whose
    // one input is cooked/models/crate.kxa.
    std::vector<u8> write_cache(const char* asset, u8 seed) {
        // A slot filled by hand with just the fields the cache writer reads, so the file matches
        // the service's current stage hash and size.
        EditorThumbnailIoSlot s = {};
        s.arena = arena_create(KX_MB(16), KX_KB(256));
        char path[64];
        editor_thumbnails_cache_path(fnv1a64(asset, strlen(asset)), path, sizeof path);
        s.cache_path = path;
        s.asset_path = (char*)asset;
        s.stage_hash = t->stage_hash;
        s.size = t->size;
        // One RGBA8 texel per pixel: at size 16 that is 16 × 16 × 4 = 1024 bytes, byte i being
        // (seed + i) wrapped at 256.
        std::vector<u8> px((size_t)t->size * t->size * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = (u8)(seed + i);
        s.pixels = px.data();
        // Recording the file's current size and modification time lets a later read find the input
        // unchanged.
        OsFileInfo info = os_file_info("cooked/models/crate.kxa");
        EditorThumbnailInput in = {(char*)"cooked/models/crate.kxa", info.size, (i64)info.modified, 0, 0};
        s.inputs = &in;
        s.input_count = 1;
        editor_thumbnails_write_cache(&s);
        EXPECT_EQ(s.ok, 1u);
        arena_destroy(s.arena);
        return px;
    }
    // The texels of a thumbnail target, read back through the GPU layer.
    std::vector<u8> texels(i32 target) {
        // The read is queued inside one frame, but its result may only arrive after later frames,
        // so up to eight empty frames are run until gpu_read_render_target_result succeeds.
        const GpuRenderTarget rt = t->targets[target].render_target;
        if (gpu_device()->frame_open) gpu_end_frame();
        gpu_begin_frame();
        GpuReadRegion whole = {};
        gpu_queue_render_target_read(rt, &whole);
        gpu_end_frame();
        std::vector<u8> out((size_t)t->size * t->size * 4);
        u32 w = 0, h = 0;
        for (int i = 0; i < 8 && !gpu_read_render_target_result(rt, out.data(), out.size(), &w, &h); ++i) {
            gpu_begin_frame();
            gpu_end_frame();
        }
        // If no result ever arrived, w is still 0 and this check fails.
        EXPECT_EQ(w, t->size);
        return out;
    }
};

}  // namespace

TEST_F(ThumbService, OnlyModelsMaterialsAndPrefabs) {
    EXPECT_TRUE(editor_thumbnails_supported(kServiceModel));
    EXPECT_TRUE(editor_thumbnails_supported(kServiceMaterial));
    EXPECT_TRUE(editor_thumbnails_supported(kServicePrefab));
    EXPECT_FALSE(editor_thumbnails_supported(fnv1a32_cstr("TextureBlobAsset")));
    EXPECT_FALSE(editor_thumbnails_supported(0));
    // An unsupported type yields a texture with no bits.
    EXPECT_EQ(gpu_texture_bits(get("cooked/textures/wood.kxa", fnv1a32_cstr("TextureBlobAsset"))), 0u);
    EXPECT_EQ(editor_thumbnails_request_count(t), 0u) << "an unsupported ask records nothing";
    get("cooked/materials/rock.kxa", kServiceMaterial);
    get("cooked/prefabs/door.kxa", kServicePrefab);
    EXPECT_EQ(request("cooked/materials/rock.kxa")->kind, (u32)EDITOR_THUMBNAIL_MATERIAL);
    EXPECT_EQ(request("cooked/prefabs/door.kxa")->kind, (u32)EDITOR_THUMBNAIL_PREFAB);
    EXPECT_EQ(request("cooked/materials/rock.kxa")->key, 0x03EFC058D060E5C7ull);
    // The same world gets the same service.
    EXPECT_EQ(editor_thumbnails_ensure(rig.world, rig.assets, rig.renderer), t);
    EXPECT_EQ(editor_thumbnails_ensure(nullptr, rig.assets, rig.renderer), nullptr);
    EXPECT_EQ(editor_thumbnails_ensure(rig.world, nullptr, rig.renderer), nullptr);
    EXPECT_EQ(editor_thumbnails_ensure(rig.world, rig.assets, nullptr), nullptr);
}

// The full cache path in order: ask, update submits a read into a slot, io_run does the read, the
// next update collects it, and only the upload makes the picture visible.
TEST_F(ThumbService, AFileInTheCacheShowsAfterReadCollectionAndUpload) {
    editor_thumbnails_update(t);  // applies the stage
    // The cache file is written after the stage is applied, so it carries the stage hash the
    // service will compare against.
    const std::vector<u8> px = write_cache("cooked/models/crate.kxa", 5);
    EXPECT_EQ(gpu_texture_bits(get("cooked/models/crate.kxa")), 0u) << "the first ask has no picture";
    EXPECT_EQ(request("cooked/models/crate.kxa")->state, (u32)EDITOR_THUMBNAIL_CHECK_CACHE);
    editor_thumbnails_update(t);
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_SUBMITTED), 1u);
    editor_thumbnails_io_run(t);
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_DONE), 1u);
    EXPECT_EQ(gpu_texture_bits(get("cooked/models/crate.kxa")), 0u);
    editor_thumbnails_update(t);
    EditorThumbnailRequest* q = request("cooked/models/crate.kxa");
    EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_READY);
    // After a cache hit the inputs are taken from the file, and input_state reaches 3 without a
    // separate status check.
    EXPECT_EQ(q->input_state, 3u);
    ASSERT_EQ(q->input_count, 1u);
    EXPECT_STREQ(q->inputs[0].path, "cooked/models/crate.kxa");
    EXPECT_EQ(gpu_texture_bits(get("cooked/models/crate.kxa")), 0u) << "not before the upload";
    EXPECT_TRUE(editor_thumbnails_has_work(t));
    upload();
    EXPECT_FALSE(editor_thumbnails_has_work(t));
    // Once uploaded, the slot holding the pixels is released, so all 16 slots are free again.
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_FREE), 16u);
    const GpuTexture tex = get("cooked/models/crate.kxa");
    EXPECT_NE(gpu_texture_bits(tex), 0u);
    // The returned texture is the render target's own texture, and its texels equal the bytes
    // write_cache generated.
    EXPECT_EQ(gpu_texture_bits(tex), gpu_texture_bits(gpu_get_render_target_texture(t->targets[q->target].render_target, 0)));
    EXPECT_EQ(texels(q->target), px) << "the uploaded picture is the file's";
}

TEST_F(ThumbService, AnAskedForgottenCellCausesNoRead) {
    editor_thumbnails_update(t);
    get("cooked/models/crate.kxa");
    editor_thumbnails_update(t);  // asked since the previous update: read
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_SUBMITTED), 1u);
    // The barrel is asked once while every slot is busy, then scrolled away.
    get("cooked/models/barrel.kxa");
    // Forcing every slot to WORKING makes the barrel's update find no free slot.
    for (EditorThumbnailIoSlot& s : t->io_slots) s.state.store(EDITOR_THUMBNAIL_IO_WORKING);
    editor_thumbnails_update(t);
    for (EditorThumbnailIoSlot& s : t->io_slots) s.state.store(EDITOR_THUMBNAIL_IO_FREE);
    // The crate's slot was freed by hand, so its index is cleared to keep it from claiming a slot
    // it no longer holds.
    request("cooked/models/crate.kxa")->io_slot = -1;
    // Two updates with no ask in between: a request waiting for a read is only submitted if it was
    // asked since the previous update.
    editor_thumbnails_update(t);
    editor_thumbnails_update(t);
    EXPECT_EQ(request("cooked/models/barrel.kxa")->state, (u32)EDITOR_THUMBNAIL_CHECK_CACHE);
    EXPECT_EQ(request("cooked/models/barrel.kxa")->io_slot, -1) << "no read until asked again";
    get("cooked/models/barrel.kxa");
    editor_thumbnails_update(t);
    EXPECT_GE(request("cooked/models/barrel.kxa")->io_slot, 0);
}

// There are 16 IO slots, so the seventeenth ask waits in CHECK_CACHE with no slot.
TEST_F(ThumbService, SeventeenReadsSubmitSixteen) {
    editor_thumbnails_update(t);
    std::vector<std::string> paths;
    for (int i = 0; i < 17; ++i) paths.push_back("cooked/models/m" + std::to_string(i) + ".kxa");
    for (const std::string& p : paths) get(p.c_str());
    editor_thumbnails_update(t);
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_SUBMITTED), 16u);
    EXPECT_EQ(request(paths[16].c_str())->io_slot, -1);
    EXPECT_EQ(request(paths[16].c_str())->state, (u32)EDITOR_THUMBNAIL_CHECK_CACHE);
    editor_thumbnails_io_run(t);
    // Asking again keeps all seventeen counted as asked since the previous update, so the freed
    // slots can go to the waiting one.
    for (const std::string& p : paths) get(p.c_str());
    editor_thumbnails_update(t);  // sixteen missing files: render; the seventeenth is read now
    EXPECT_GE(request(paths[16].c_str())->io_slot, 0);
    // None of the files exist, so collection moves the first sixteen towards a render and frees
    // their slots in the same update that submits the seventeenth.
    EXPECT_EQ(request(paths[0].c_str())->io_slot, -1);
    EXPECT_NE(request(paths[0].c_str())->state, (u32)EDITOR_THUMBNAIL_CHECK_CACHE);
}

TEST_F(ThumbService, AStageChangeDuringAReadLeadsToARender) {
    editor_thumbnails_update(t);
    // The cache is written under the old stage hash, so it is valid when read but stale once the
    // stage changes.
    write_cache("cooked/models/crate.kxa", 9);
    get("cooked/models/crate.kxa");
    editor_thumbnails_update(t);
    editor_thumbnails_io_run(t);
    const EditorThumbnailIoSlot* slot = &t->io_slots[request("cooked/models/crate.kxa")->io_slot];
    EXPECT_EQ(slot->ok, 1u) << "the file was valid when read";
    const u64 before = t->stage_hash;
    // skip_shaders is part of the stage hash, unlike the time-out and settle frames.
    set_stage(service_stage_text(16, 1, "timeout_seconds 30\nsettle_frames 0\nskip_shaders 1 \"shaders/sky.glsl\"\n"));
    editor_thumbnails_update(t);
    EXPECT_NE(t->stage_hash, before);
    EditorThumbnailRequest* q = request("cooked/models/crate.kxa");
    EXPECT_NE(q->state, (u32)EDITOR_THUMBNAIL_READY);
    EXPECT_FALSE(q->has_pixels);
    // The read result is thrown away on collection: no upload is queued and the slot is let go.
    EXPECT_EQ(t->uploads.count, 0u);
    EXPECT_EQ(q->io_slot, -1);
    // Not asked since: it waits for a render rather than taking a slot.
    EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_NEEDS_RENDER);
    get("cooked/models/crate.kxa");
    editor_thumbnails_update(t);
    // After a fresh ask the waiting render starts on the next update.
    EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_RENDERING);
}

TEST_F(ThumbService, WhileTheStageLoadsFinishedSlotsStayDone) {
    editor_thumbnails_update(t);
    get("cooked/models/crate.kxa");
    editor_thumbnails_update(t);
    editor_thumbnails_io_run(t);
    // The stage is asked for again under a path that does not load yet.
    t->stage = asset_load(rig.assets, AssetLoadDesc{"engine/thumbnails/missing.kxt", nullptr, "ThumbnailStageBlob", nullptr});
    get("cooked/models/crate.kxa");
    editor_thumbnails_update(t);
    // Collection waits for a loaded stage, so the finished read stays DONE and the request stays
    // in CHECK_CACHE.
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_DONE), 1u);
    EXPECT_EQ(request("cooked/models/crate.kxa")->state, (u32)EDITOR_THUMBNAIL_CHECK_CACHE);
}

TEST_F(ThumbService, SixtyFifthWaitsAndALostPictureComesBackFromTheCache) {
    editor_thumbnails_update(t);
    std::vector<std::string> paths;
    for (int i = 0; i < 65; ++i) paths.push_back("cooked/models/m" + std::to_string(i) + ".kxa");
    for (const std::string& p : paths) get(p.c_str());
    // Requests are indexed in ask order, and each of the first 64 gets the target of the same
    // number; the pool holds 64.
    for (u32 i = 0; i < 64; ++i) ASSERT_EQ(editor_thumbnails_acquire_target(t, i), (i32)i);
    EXPECT_EQ(t->target_count, 64u);
    EXPECT_EQ(editor_thumbnails_acquire_target(t, 64), -1) << "all 64 are in use this update";
    for (u32 i = 0; i < 64; ++i) {
        EditorThumbnailRequest* q = editor_thumbnails_request(t, i);
        q->state = EDITOR_THUMBNAIL_READY;
        q->has_pixels = 1;
    }
    // One update later every target is still in use from the previous update, so none can be
    // taken.
    t->frame += 1;
    EXPECT_EQ(editor_thumbnails_acquire_target(t, 64), -1) << "used in the previous update";
    // Pictures 1..63 are used again; picture 0 goes a whole update without use.
    t->frame += 1;
    for (u32 i = 1; i < 64; ++i) t->targets[i].last_used = t->frame;
    // Target 0 is the only one not used in the last update and is taken from request 0 for request
    // 64.
    EXPECT_EQ(editor_thumbnails_acquire_target(t, 64), 0);
    EditorThumbnailRequest* lost = editor_thumbnails_request(t, 0);
    EXPECT_EQ(lost->state, (u32)EDITOR_THUMBNAIL_NEW);
    EXPECT_EQ(lost->target, -1);
    EXPECT_EQ(lost->has_pixels, 0u);
    EXPECT_EQ(t->targets[0].owner, 64);
    // Its next ask reads the file again, without a render.
    get(paths[0].c_str());
    // A request that lost its picture goes back to NEW, so asking again starts with a cache read
    // instead of a render.
    EXPECT_EQ(lost->state, (u32)EDITOR_THUMBNAIL_CHECK_CACHE);
    // A target whose owner renders, waits for a write or holds an IO slot is not taken.
    t->frame += 2;
    editor_thumbnails_request(t, 64)->needs_write = 1;
    for (u32 i = 1; i < 64; ++i) editor_thumbnails_request(t, i)->state = EDITOR_THUMBNAIL_RENDERING;
    EXPECT_EQ(editor_thumbnails_acquire_target(t, 0), -1);
}

TEST_F(ThumbService, TwoPathsOfOneKeyAreTwoRequests) {
    get("cooked/models/crate.kxa");
    // 23 is the length of "cooked/models/crate.kxa".
    const u64 key = fnv1a64("cooked/models/crate.kxa", 23);
    EXPECT_GE(editor_thumbnails_find(t, key, "cooked/models/crate.kxa", 23), 0);
    // Find compares the path bytes and length, not just the key, so a colliding key with a
    // different path or a shorter prefix finds nothing.
    EXPECT_EQ(editor_thumbnails_find(t, key, "cooked/models/other.kxa", 23), -1) << "another path is another request";
    EXPECT_EQ(editor_thumbnails_find(t, key, "cooked/models/crate", 19), -1);
}

TEST_F(ThumbService, TheKeyMapGrowsAndFindsEveryRequest) {
    std::vector<std::string> paths;
    for (int i = 0; i < 700; ++i) paths.push_back("cooked/models/n" + std::to_string(i) + ".kxa");
    for (const std::string& p : paths) get(p.c_str());
    EXPECT_EQ(editor_thumbnails_request_count(t), 700u);
    // With 700 requests the map must have grown to at least 2 × 701 = 1402 entries.
    EXPECT_GE(t->key_map_size, 2u * 701u);
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& p = paths[i];
        // Each request is found at the index of its ask.
        EXPECT_EQ(editor_thumbnails_find(t, fnv1a64(p.data(), p.size()), p.data(), (u32)p.size()), (i32)i);
    }
    get(paths[3].c_str());
    EXPECT_EQ(editor_thumbnails_request_count(t), 700u) << "asking again adds nothing";
}

TEST_F(ThumbService, ARenderedPictureIsWrittenOnceItsReadBackFinished) {
    editor_thumbnails_update(t);
    get("cooked/models/crate.kxa");
    EditorThumbnailRequest* q = request("cooked/models/crate.kxa");
    const u32 index = (u32)(q - editor_thumbnails_request(t, 0));
    // As a render leaves it: a target, the inputs checked, a write pending, no read-back yet.
    q->state = EDITOR_THUMBNAIL_READY;
    ASSERT_GE(editor_thumbnails_acquire_target(t, index), 0);
    q->has_pixels = 1;
    q->needs_write = 1;
    q->input_state = 1;
    // The input array and its path come from the service heap, zeroed; the path takes 24 bytes
    // with its terminating zero.
    q->inputs = (EditorThumbnailInput*)allocator_alloc(&t->heap, sizeof(EditorThumbnailInput), 8, 1);
    q->inputs[0].path = (char*)allocator_alloc(&t->heap, 24, 1, 1);
    memcpy(q->inputs[0].path, "cooked/models/crate.kxa", 24);
    q->input_count = 1;
    editor_thumbnails_update(t);  // the status check
    // The update submits the status check (input_state 2); io_run and the next update complete it
    // (input_state 3) with crate.kxa's size of 100 filled in.
    EXPECT_EQ(q->input_state, 2u);
    editor_thumbnails_io_run(t);
    editor_thumbnails_update(t);
    EXPECT_EQ(q->input_state, 3u);
    EXPECT_EQ(q->inputs[0].size, 100u);
    // Without a finished read-back the write has nothing to save, so it stays pending and takes no
    // slot.
    EXPECT_EQ(q->needs_write, 1u) << "no read-back has finished: skipped";
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_FREE), 16u);
    std::vector<u8> px = texels(q->target);  // queues and finishes a read of the target
    // With the read-back finished, the update hands its pixels to a slot for writing and clears
    // needs_write; io_run writes, and the next update frees the slot.
    editor_thumbnails_update(t);
    EXPECT_EQ(q->needs_write, 0u);
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_SUBMITTED), 1u);
    editor_thumbnails_io_run(t);
    editor_thumbnails_update(t);
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_FREE), 16u);
    char path[64];
    editor_thumbnails_cache_path(q->key, path, sizeof path);
    // The cache file appears at the path derived from the request's key, and no failure was
    // logged.
    EXPECT_TRUE(os_file_info(path).exists);
    EXPECT_EQ(rig.logged("editor thumbnail: the cache file for cooked/models/crate.kxa was not written"), 0);
}

TEST_F(ThumbService, AFailedWriteIsLogged) {
    editor_thumbnails_update(t);
    get("cooked/models/crate.kxa");
    EditorThumbnailRequest* q = request("cooked/models/crate.kxa");
    const u32 index = (u32)(q - editor_thumbnails_request(t, 0));
    q->state = EDITOR_THUMBNAIL_READY;
    ASSERT_GE(editor_thumbnails_acquire_target(t, index), 0);
    q->needs_write = 1;
    // input_state 3 means the inputs are already checked, so the update goes straight to the
    // write.
    q->input_state = 3;
    texels(q->target);
    ASSERT_EQ(system("rm -rf .kx && touch .kx"), 0);  // no folder can be made
    editor_thumbnails_update(t);
    editor_thumbnails_io_run(t);
    editor_thumbnails_update(t);
    // The failed write is logged once, naming the asset path, and the request gives up its slot.
    EXPECT_EQ(rig.logged("editor thumbnail: the cache file for cooked/models/crate.kxa was not written"), 1);
    EXPECT_EQ(q->io_slot, -1);
}

TEST_F(ThumbService, WithNoFreeSlotAWriteKeepsItsPictureForLater) {
    editor_thumbnails_update(t);
    get("cooked/models/crate.kxa");
    EditorThumbnailRequest* q = request("cooked/models/crate.kxa");
    const u32 index = (u32)(q - editor_thumbnails_request(t, 0));
    q->state = EDITOR_THUMBNAIL_READY;
    ASSERT_GE(editor_thumbnails_acquire_target(t, index), 0);
    q->needs_write = 1;
    q->input_state = 3;
    texels(q->target);
    // Every slot busy: the read-back stays with the GPU layer and needs_write stays set.
    for (EditorThumbnailIoSlot& s : t->io_slots) s.state.store(EDITOR_THUMBNAIL_IO_WORKING);
    editor_thumbnails_update(t);
    EXPECT_EQ(q->needs_write, 1u);
    for (EditorThumbnailIoSlot& s : t->io_slots) s.state.store(EDITOR_THUMBNAIL_IO_FREE);
    editor_thumbnails_update(t);
    EXPECT_EQ(q->needs_write, 0u);
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_SUBMITTED), 1u);
    // Once a slot is free the kept read-back is handed over: the write is submitted with pixels
    // attached.
    EXPECT_NE(t->io_slots[q->io_slot].pixels, nullptr);
}

TEST_F(ThumbService, StageSizesAreClamped) {
    struct Case {
        u32 size, supersample, want_size, want_supersample;
    };
    // Each case is {given size, given supersample, size used, supersample used}: size is raised to
    // at least 16 and capped at 1024, supersample is raised to at least 1 and capped at 4.
    const Case cases[] = {{8, 0, 16, 1}, {16, 9, 16, 4}, {32, 1, 32, 1}, {64, 3, 64, 3}, {4096, 2, 1024, 2}};
    for (const Case& c : cases) {
        set_stage(service_stage_text(c.size, c.supersample, "timeout_seconds 30\n"));
        editor_thumbnails_update(t);
        EXPECT_EQ(t->size, c.want_size) << c.size;
        EXPECT_EQ(t->supersample, c.want_supersample) << c.supersample;
        const u64 hdr = gpu_get_render_target_size(t->hdr_target, 0);
        // The u64 from gpu_get_render_target_size is reinterpreted as an f32 and expected to equal
        // size times supersample, for example 64 × 3 = 192.
        EXPECT_EQ((u32)*(const f32*)&hdr, c.want_size * c.want_supersample);
    }
    // Only the over-large size is logged, and only once.
    EXPECT_EQ(rig.logged("editor thumbnail: the stage's size 4096 is above 1024; 1024 is used"), 1);
}

TEST_F(ThumbService, AStageEditOfItsHashMarksReadyStaleAndRetriesFailed) {
    editor_thumbnails_update(t);
    get("cooked/models/a.kxa");
    get("cooked/models/b.kxa");
    request("cooked/models/a.kxa")->state = EDITOR_THUMBNAIL_READY;
    request("cooked/models/b.kxa")->state = EDITOR_THUMBNAIL_FAILED;
    // Time-out and settle frames are not hashed: nothing changes.
    set_stage(service_stage_text(16, 1, "timeout_seconds 99\nsettle_frames 5\n"));
    editor_thumbnails_update(t);
    EXPECT_EQ(request("cooked/models/a.kxa")->stale, 0u);
    EXPECT_EQ(request("cooked/models/b.kxa")->state, (u32)EDITOR_THUMBNAIL_FAILED);
    // A size change drops every target and changes the hash.
    ASSERT_GE(editor_thumbnails_acquire_target(t, 0), 0);
    request("cooked/models/a.kxa")->has_pixels = 1;
    set_stage(service_stage_text(32, 1, "timeout_seconds 99\n"));
    editor_thumbnails_update(t);
    EXPECT_EQ(t->target_count, 0u);
    EXPECT_EQ(request("cooked/models/a.kxa")->stale, 1u);
    EXPECT_EQ(request("cooked/models/a.kxa")->target, -1);
    EXPECT_EQ(request("cooked/models/a.kxa")->has_pixels, 0u);
    // A size change marks the ready picture stale and clears its target and pixels, and resets the
    // failed request to NEW so it is tried again.
    EXPECT_EQ(request("cooked/models/b.kxa")->state, (u32)EDITOR_THUMBNAIL_NEW);
    get("cooked/models/a.kxa");
    // A stale picture skips the cache and waits for a render when asked.
    EXPECT_EQ(request("cooked/models/a.kxa")->state, (u32)EDITOR_THUMBNAIL_NEEDS_RENDER);
}

TEST_F(ThumbService, AfterTheFeatureIsDestroyedNothingHappens) {
    editor_thumbnails_update(t);
    get("cooked/models/crate.kxa");
    // Removing the feature clears the service's renderer, after which update leaves the frame
    // counter untouched.
    renderer_remove_feature(rig.renderer, t->feature);
    EXPECT_EQ(t->renderer, nullptr);
    const u64 frame = t->frame;
    editor_thumbnails_update(t);
    EXPECT_EQ(t->frame, frame);
    EXPECT_EQ(gpu_texture_bits(get("cooked/models/crate.kxa")), 0u);
    EXPECT_EQ(gpu_texture_bits(get("cooked/models/new.kxa")), 0u);
    // Asks still return empty textures, and a new path is not even recorded.
    EXPECT_EQ(request("cooked/models/new.kxa"), nullptr);
}

TEST(ThumbServiceThreads, CreateAndUpdateOffTheMainThreadAreFatal) {
    // The threadsafe style runs each death statement in a fresh process, which suits statements
    // that start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread th([] { editor_thumbnails_create(nullptr, nullptr); });
            th.join();
        },
        "is_main_thread\\(\\)");
    static EditorThumbnails fake;
    // The static fake only needs a non-null renderer, pointed at itself.
    fake.renderer = (RendererState*)&fake;
    EXPECT_DEATH(
        {
            std::thread th([] { editor_thumbnails_update(&fake); });
            th.join();
        },
        "is_main_thread\\(\\)");
}

// The IO system as the frame runs it: registered and queued on the main lane, run by the flush.
TEST_F(ThumbService, TheIoSystemRunsInTheFlush) {
    editor_thumbnails_update(t);
    write_cache("cooked/models/crate.kxa", 1);
    get("cooked/models/crate.kxa");
    get("cooked/models/none.kxa");
    editor_thumbnails_update(t);
    // The crate has a cache file and none.kxa has none, so both are submitted.
    ASSERT_EQ(slots_in(EDITOR_THUMBNAIL_IO_SUBMITTED), 2u);
    ecs_editor_register_thumbnails_io(rig.world);
    // The second registration must not add a second system, which would run the slots twice.
    ecs_editor_register_thumbnails_io(rig.world);  // once per world
    ecs_flush_dt(rig.world, 0.0f);
    EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_DONE), 2u);
    EXPECT_EQ(t->io_slots[request("cooked/models/crate.kxa")->io_slot].ok, 1u);
    // The read without a file is done but not ok.
    EXPECT_EQ(t->io_slots[request("cooked/models/none.kxa")->io_slot].ok, 0u);
}

// Several lanes run the system at once: every submitted slot is worked exactly once and the
// results equal a one-lane run.
TEST_F(ThumbService, FourLanesWorkEachSlotOnceWithTheSameResults) {
    editor_thumbnails_update(t);
    std::vector<std::string> paths;
    for (int i = 0; i < 16; ++i) {
        paths.push_back("cooked/models/m" + std::to_string(i) + ".kxa");
        // i % 3 == 0 for i = 0, 3, 6, 9, 12 and 15, so six of the sixteen paths have cache files,
        // each seeded with its index.
        if (i % 3 == 0) write_cache(paths.back().c_str(), (u8)i);
    }
    std::vector<u32> results[2];
    for (u32 lanes : {1u, 4u}) {
        for (const std::string& p : paths) {
            EditorThumbnailRequest* q = request(p.c_str());
            // In the first round nothing has been asked yet, so request returns nullptr; in the
            // second, resetting to NEW makes the next ask start a cache read again.
            if (q) q->state = EDITOR_THUMBNAIL_NEW;
            get(p.c_str());
        }
        editor_thumbnails_update(t);
        ASSERT_EQ(slots_in(EDITOR_THUMBNAIL_IO_SUBMITTED), 16u);
        std::vector<std::thread> threads;
        // All lanes call io_run on the same slots at once, so each slot must be claimed by exactly
        // one of them.
        for (u32 l = 0; l < lanes; ++l) threads.emplace_back([this] { editor_thumbnails_io_run(t); });
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(slots_in(EDITOR_THUMBNAIL_IO_DONE), 16u);
        // Index 0 holds the one-lane run, index 1 the four-lane run; for each path it records ok
        // and, on a hit, texel byte 7, which is seed + 7.
        std::vector<u32>& r = results[lanes == 4];
        for (const std::string& p : paths) {
            const EditorThumbnailIoSlot* s = &t->io_slots[request(p.c_str())->io_slot];
            r.push_back(s->ok);
            r.push_back(s->ok ? s->pixels[7] : 0);
        }
        // Collect without targets taken: reads with files wait in done slots, the rest free.
        for (EditorThumbnailIoSlot& s : t->io_slots) {
            // Slots are released by hand so the second round starts with all 16 free and no
            // request holding one.
            editor_thumbnails_request(t, s.request)->io_slot = -1;
            s.state.store(EDITOR_THUMBNAIL_IO_FREE);
        }
    }
    EXPECT_EQ(results[0], results[1]);
    u32 valid = 0;
    for (size_t i = 0; i < results[0].size(); i += 2) valid += results[0][i];
    EXPECT_EQ(valid, 6u);
}

TEST(ThumbLight, EulerAnglesToDirections) {
    struct Case {
        v3 euler, want;
    };
    const Case cases[] = {
        {{0, 0, 0}, {0, 0, 1}},
        {{0, 90, 0}, {1, 0, 0}},
        {{90, 0, 0}, {0, -1, 0}},
        {{0, 0, 90}, {0, 0, 1}},  // a roll leaves the axis
    };
    for (const Case& c : cases) {
        // The alpha of the colour is not checked; rgb and intensity pass through unchanged.
        RendererInstanceLight l = editor_thumbnails_light(c.euler, ColorF32{0.5f, 0.25f, 1.0f, 0.0f}, 3.0f);
        EXPECT_NEAR(l.direction.x, c.want.x, 1e-6f);
        EXPECT_NEAR(l.direction.y, c.want.y, 1e-6f);
        EXPECT_NEAR(l.direction.z, c.want.z, 1e-6f);
        EXPECT_EQ(l.color.x, 0.5f);
        EXPECT_EQ(l.color.y, 0.25f);
        EXPECT_EQ(l.color.z, 1.0f);
        EXPECT_EQ(l.intensity, 3.0f);
    }
}
