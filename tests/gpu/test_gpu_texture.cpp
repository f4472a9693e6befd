// Texture creation on the stand-in: resources placed or committed, initial copies, views, upload
// tracking and the landing at the frame begin. Texel bytes are checked in the stand-in.
#include <string.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_texture_upload.h"
#include "lib/thread_context.h"
#include "gpu_test_support.h"

namespace {

// Each test starts its own device through gpu_test_start and reads the texture records straight
// out of that device's handle array, so the checks below see the fields the engine keeps rather
// than only the public queries.
struct GpuTextureTest : ::testing::Test {
    GpuDevice* d = nullptr;
    void SetUp() override {
        d = gpu_test_start(1, 1);
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override {
        gpu_set_fence_deadline_ms_for_tests(0);
        EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    }
    // Looks up the record by the handle's packed bits. The tests treat a null result as "no
    // texture was made" for refused or invalid handles.
    GpuTextureRecord* rec(GpuTexture t) { return handle_array_get(&d->textures, gpu_texture_bits(t)); }
    // Counts the trace lines that equal the given text exactly. Tests clear the trace first so
    // that only the calls issued by the code under test are counted.
    static u32 traced(const std::string& line) {
        u32 n = 0;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
            if (line == d3d12_shim_trace(i)) ++n;
        return n;
    }
};

TEST_F(GpuTextureTest, WithoutPixelsATextureIsReadyAtOnce) {
    const u32 copies = d3d12_shim_texture_copy_count();
    const GpuTexture t = gpu_make_texture_from_pixels(64, 32, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    ASSERT_NE(rec(t), nullptr);
    // With no pixels there is nothing to copy, so no copy fence value is attached and the texture
    // counts as ready at once.
    EXPECT_EQ(rec(t)->upload_fence, 0u);
    EXPECT_EQ(rec(t)->state, (u32)D3D12_RESOURCE_STATE_COMMON);
    EXPECT_EQ(rec(t)->mip_count, 1u);
    EXPECT_EQ(rec(t)->layer_count, 1u);
    EXPECT_EQ(rec(t)->heap_alloc.heap_class, 1u);  // small: placed in a heap of 4 KiB units
    ID3D12Resource* viewed = nullptr;
    u32 format = 0;
    EXPECT_EQ(d3d12_shim_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE{rec(t)->srv_cpu}, &viewed, &format), 3u);
    EXPECT_EQ(viewed, rec(t)->resource);
    EXPECT_EQ(format, (u32)DXGI_FORMAT_R8G8B8A8_UNORM);
    gpu_begin_frame();
    gpu_end_frame();
    // The frame must not issue any texture copy for a texture made without data.
    EXPECT_EQ(d3d12_shim_texture_copy_count(), copies);
}

TEST_F(GpuTextureTest, PixelsArriveAndTheTextureLandsAtTheNextFrameBegin) {
    const u64 head = d->upload_ring.head;
    const u8 pixel[4] = {1, 2, 3, 4};
    const GpuTexture one = gpu_make_texture_from_pixels(1, 1, pixel, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(d->upload_ring.head - head, 256u);  // one row of 4 bytes at pitch 256
    ASSERT_NE(rec(one), nullptr);
    // The fence value is the next one the open copy batch will signal, one past the last value
    // submitted.
    EXPECT_EQ(rec(one)->upload_fence, d->copy_fence_value + 1);

    std::vector<u8> pixels(5 * 3 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (u8)(i * 3 + 1);
    const GpuTexture t = gpu_make_texture_from_pixels(5, 3, pixels.data(), DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
    // The trace is cleared after both textures are made, so the barrier count below covers only
    // what the frame begin records.
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    EXPECT_EQ(rec(t)->upload_fence, 0u);
    EXPECT_EQ(rec(t)->state, 0xC0u);
    EXPECT_EQ(rec(t)->states[0], 0xC0u);
    EXPECT_EQ(rec(t)->last_usage, 1u);
    gpu_end_frame();
    // The first texture (one) and t both land here, so their two transitions are batched into a
    // single ResourceBarrier call rather than two.
    EXPECT_EQ(traced("ResourceBarrier 2"), 1u);  // both landings in one call at the start of the list
    std::vector<u8> got(pixels.size());
    ASSERT_TRUE(d3d12_shim_read_subresource(rec(t)->resource, 0, got.data(), got.size()));
    EXPECT_EQ(got, pixels);
}

TEST_F(GpuTextureTest, HalfFloatsTruncate) {
    struct Case {
        f32 value;
        u16 half;
    } cases[] = {
        {1.0f, 0x3C00},     {-2.5f, 0xC100},   {1e-6f, 0x0000},   {65536.0f, 0x7C00}, {1e30f, 0x7C00},
        {NAN, 0x7C00},      {-NAN, 0xFC00},    {1.0f + 1.0f / 1024 + 1.0f / 4096, 0x3C01},
        {65520.0f, 0x7BFF}, {-0.0f, 0x8000},
    };
    // Conversion truncates rather than rounds. 65520 lies halfway between the largest half, 65504
    // (0x7BFF), and 65536; rounding to nearest even would give infinity (0x7C00), but truncation
    // keeps 0x7BFF. Out-of-range values and NaN become infinity with their sign kept (NaN gives
    // 0x7C00, -NaN gives 0xFC00). 1e-6 comes out as 0.
    for (const Case& c : cases) EXPECT_EQ(gpu_float_to_half(c.value), c.half) << c.value;

    const f32 values[8] = {1.0f, -2.5f, 0.0f, 65536.0f, 0.5f, 2.0f, 1e-6f, 1.0f};
    const GpuTexture t = gpu_make_texture_rgba_float(2, 1, values, 0);
    gpu_begin_frame();
    gpu_end_frame();
    u16 got[8];
    ASSERT_TRUE(d3d12_shim_read_subresource(rec(t)->resource, 0, got, sizeof got));
    // These are the same conversions applied per channel of the two pixels. 0.5 gives 0x3800, 2.0
    // gives 0x4000, and 65536 saturates to infinity.
    const u16 want[8] = {0x3C00, 0xC100, 0, 0x7C00, 0x3800, 0x4000, 0, 0x3C00};
    EXPECT_EQ(memcmp(got, want, sizeof got), 0);
    // A non-zero last argument keeps full 32-bit floats instead of converting them to halves.
    const GpuTexture full = gpu_make_texture_rgba_float(2, 1, values, 1);
    EXPECT_EQ(rec(full)->resource->GetDesc().Format, DXGI_FORMAT_R32G32B32A32_FLOAT);
    // The 65535 value checks that R16 data is copied unchanged, with no conversion.
    const u16 r16[6] = {1, 2, 3, 4, 5, 65535};
    const GpuTexture r = gpu_make_texture_r16(3, 2, r16);
    gpu_begin_frame();
    gpu_end_frame();
    u16 back[6];
    ASSERT_TRUE(d3d12_shim_read_subresource(rec(r)->resource, 0, back, sizeof back));
    EXPECT_EQ(memcmp(back, r16, sizeof back), 0);
}

TEST_F(GpuTextureTest, PixelsMustBeFourBytesAndTargetCopiesTakeTheTargetsFormat) {
    LogCapture log;
    const u8 pixels[16] = {};
    EXPECT_EQ(gpu_texture_bits(gpu_make_texture_from_pixels(2, 2, pixels, DXGI_FORMAT_R8_UNORM)), 0u);
    // The log reports the rejected format by its numeric DXGI value.
    EXPECT_TRUE(log.has("gpu", "gpu_make_texture_from_pixels: format 61 has no 4-byte pixels"));
    EXPECT_EQ(gpu_texture_bits(gpu_make_texture_r16(2, 2, nullptr)), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_make_texture_r16: no data"));

    // Render target handle 0 takes the sRGB RGBA8 format.
    const GpuTexture swap = gpu_make_target_copy_texture(0, 16, 16);
    EXPECT_EQ(rec(swap)->resource->GetDesc().Format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
    const GpuTexture color = gpu_make_texture_from_pixels(8, 8, nullptr, DXGI_FORMAT_R16G16B16A16_FLOAT);
    // These records are added straight into the handle array with no resources behind them. Only
    // the colour texture and the depth-only flag matter to gpu_make_target_copy_texture.
    GpuRenderTargetRecord rt = {};
    rt.color_textures[0] = color;
    rt.color_attachment_count = 1;
    const GpuRenderTarget with_color = handle_array_add(&d->render_targets, &rt);
    GpuRenderTargetRecord depth_only = {};
    depth_only.depth_only = 1;
    const GpuRenderTarget without = handle_array_add(&d->render_targets, &depth_only);
    EXPECT_EQ(rec(gpu_make_target_copy_texture(with_color, 8, 8))->resource->GetDesc().Format,
              DXGI_FORMAT_R16G16B16A16_FLOAT);
    // A depth-only target has no colour format to copy, so it is refused in the same way as an
    // invalid handle.
    EXPECT_EQ(gpu_texture_bits(gpu_make_target_copy_texture(without, 8, 8)), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_make_target_copy_texture: invalid or depth-only render target"));
}

TEST_F(GpuTextureTest, LargeTexturesAreCommittedAndTrackedSmallOnesSitInHeaps) {
    const u64 before = gpu_memory_allocated_bytes();
    const GpuTexture small = gpu_make_texture_from_pixels(256, 256, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(rec(small)->heap_alloc.heap_class, 2u);  // 256 KiB: 64 KiB units
    // The 256 KiB texture is placed in a heap of 64 KiB units. The 64 MiB rise is the new heap
    // itself; placing a texture in it adds nothing more to the tracker.
    EXPECT_EQ(gpu_memory_allocated_bytes() - before, 64ull << 20);  // only the new heap is tracked
    const GpuTexture big = gpu_make_texture_from_pixels(4096, 4096, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(rec(big)->heap_alloc.heap_class, 0u);
    // 4096 × 4096 × 4 bytes is 64 MiB, which gets a committed resource (heap class 0), tracked on
    // its own as a second 64 MiB.
    EXPECT_EQ(gpu_memory_allocated_bytes() - before, (64ull << 20) + (64ull << 20));
    const GpuMemoryTracker* t = gpu_memory_tracker();
    bool listed = false;
    // The loop keeps the label of the last record whose owner is the big texture's resource.
    for (u32 i = 0; i < t->record_count; ++i)
        if (t->records[i].owner == rec(big)->resource) listed = std::string(t->records[i].label) == "texture";
    EXPECT_TRUE(listed);
}

// 512 pending uploads in the open copy batch, each for a handle that names no texture.
static void fill_pending(GpuDevice* d) {
    // Each pass reopens the upload list if needed, takes 256 staging bytes and registers them
    // against a handle that no texture owns. This fills the pending list without making any
    // textures.
    for (u32 i = 0; i < 512; ++i) {
        ASSERT_NE(d3d12_upload_list_open(), nullptr);
        GpuStagingAlloc s = {};
        ASSERT_TRUE(d3d12_upload_staging_alloc(256, &s, GPU_STAGING_TEXTURE));
        d3d12_upload_track(GpuTexture{1000 + i, 77}, &s);
    }
    // 512 is the size of the pending list. These tests rely on it never holding more.
    ASSERT_EQ(d->pending_upload_count, 512u);
}

TEST_F(GpuTextureTest, The513thPendingUploadSubmitsAndRetires) {
    fill_pending(d);
    const u64 submitted = d->copy_fence_value;
    const u8 pixel[4] = {};
    // The 513th upload finds the list full. It submits the batch, which raises the copy fence by
    // one, waits for it and retires every entry, so only the new upload remains.
    gpu_make_texture_from_pixels(1, 1, pixel, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(d->copy_fence_value, submitted + 1);
    EXPECT_EQ(d->pending_upload_count, 1u);
}

TEST_F(GpuTextureTest, AHungCopyQueueTakesTheDeadlinePathAndTheListStaysBounded) {
    fill_pending(d);
    gpu_set_fence_deadline_ms_for_tests(5);
    // Holding the fence below the next value makes the wait in the 513th upload run into the 5 ms
    // deadline.
    d3d12_shim_hold_fence(d->copy_fence, d->copy_fence_value + 1);
    LogCapture log;
    const u8 pixel[4] = {};
    gpu_make_texture_from_pixels(1, 1, pixel, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_TRUE(gpu_log_has_prefix(log, "d3d12: gpu wait deadline (5 ms): fence"));
    EXPECT_TRUE(log.has("gpu", "D3D12: device lost: copy fence wait deadline exceeded. halting gpu submission."));
    EXPECT_TRUE(gpu_device_lost());
    // After the timeout the device is marked lost. One entry is dropped to make room for the new
    // one, so the count stays at 512.
    EXPECT_EQ(d->pending_upload_count, 512u);  // the oldest went; the list never passes 512
    // The fence is released so that tear-down can complete its waits.
    d3d12_shim_release_fence(d->copy_fence);
}

// ---------------------------------------------------------------------------------------------
// Queries, copies, destruction and texture transitions

TEST_F(GpuTextureTest, ReadinessKindsAndDescriptions) {
    const u8 pixel[4] = {9, 9, 9, 9};
    const GpuTexture pending = gpu_make_texture_from_pixels(1, 1, pixel, DXGI_FORMAT_R8G8B8A8_UNORM);
    const GpuTexture empty = gpu_make_texture_from_pixels(4, 2, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    // A texture with pixels is not ready until its copy lands at a frame begin, while one without
    // pixels is ready at once. The null handle is never ready.
    EXPECT_FALSE(gpu_texture_is_ready(pending));
    EXPECT_TRUE(gpu_texture_is_ready(empty));
    EXPECT_FALSE(gpu_texture_is_ready(GpuTexture{0, 0}));
    gpu_begin_frame();
    EXPECT_TRUE(gpu_texture_is_ready(pending));
    gpu_end_frame();

    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_desc(empty, &info));
    EXPECT_EQ(info.width, 4u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_EQ(info.mip_count, 1u);
    EXPECT_EQ(info.layer_count, 1u);
    EXPECT_FALSE(gpu_get_texture_desc(GpuTexture{0, 0}, &info));
    EXPECT_EQ(gpu_get_bindless_index(empty), rec(empty)->srv_slot);
    // Index 0 is what an invalid handle returns.
    EXPECT_EQ(gpu_get_bindless_index(GpuTexture{0, 0}), 0u);

    // The kind tests 3D, then the array flag, then six layers.
    struct Case {
        // The record's fields are changed directly to reach each kind without making new textures.
        // The order matters: six layers with the array flag set is a 2D array, not a cube.
        b32 is_3d, is_array;
        u32 layers;
        u32 kind;
    } cases[] = {{0, 0, 1, GPU_TEXTURE_KIND_2D}, {0, 1, 6, GPU_TEXTURE_KIND_2D_ARRAY}, {0, 0, 6, GPU_TEXTURE_KIND_CUBE},
                 {1, 0, 1, GPU_TEXTURE_KIND_3D}};
    GpuTextureRecord* r = rec(empty);
    for (const Case& c : cases) {
        r->is_3d = c.is_3d;
        r->is_array = c.is_array;
        r->layer_count = c.layers;
        EXPECT_EQ(gpu_get_texture_kind(empty), c.kind) << c.kind;
    }
    // The fields are restored to a plain 2D texture so that both SRV-index queries below take
    // their refusal path and log.
    r->is_3d = r->is_array = 0;
    r->layer_count = 1;
    LogCapture log;
    EXPECT_EQ(gpu_get_texture_3d_srv_index(empty), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_get_texture_3d_srv_index: not a 3D texture"));
    EXPECT_EQ(gpu_get_texture_array_srv_index(empty), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_get_texture_array_srv_index: not a 2D-array texture"));
}

TEST_F(GpuTextureTest, DestroyingAPendingTextureHandsItsResourceToTheCopy) {
    const u8 pixel[4] = {1, 2, 3, 4};
    const GpuTexture t = gpu_make_texture_from_pixels(1, 1, pixel, DXGI_FORMAT_R8G8B8A8_UNORM);
    ID3D12Resource* resource = rec(t)->resource;
    const u32 live = d3d12_shim_live_objects();
    gpu_destroy_texture(t);
    ASSERT_EQ(d->pending_upload_count, 1u);
    // A destroyed texture whose upload is still pending passes its resource to the pending entry.
    // The copy can still write into it, and it is only released when the entry retires.
    EXPECT_EQ(d->pending_uploads[0].handed_resource, resource);
    EXPECT_EQ(d3d12_shim_live_objects(), live);  // still alive for the copy
    LogCapture log;
    // The handle is already freed, so a second destroy is only logged.
    gpu_destroy_texture(t);
    EXPECT_TRUE(log.has("gpu", "gpu_destroy_texture: invalid texture handle"));
    gpu_begin_frame();  // the copy has completed: the entry retires and releases the resource
    gpu_end_frame();
    EXPECT_EQ(d->pending_upload_count, 0u);
    EXPECT_LT(d3d12_shim_live_objects(), live);
}

// The fixture's device may already hold slots, so the loop requests as many textures as there are
// slots to reach a full pool.
TEST_F(GpuTextureTest, AFullBindlessPoolIsReclaimedBeforeTheFatalStop) {
    std::vector<GpuTexture> all;
    for (u32 i = 0; i < GPU_BINDLESS_SLOTS; ++i) all.push_back(gpu_make_texture_from_pixels(1, 1, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM));
    // Destroyed textures' slots are not reusable at once. The next request finds the pool full and
    // reclaims them before giving up.
    for (u32 i = 0; i < 4; ++i) gpu_destroy_texture(all[i]);
    const GpuTexture more = gpu_make_texture_from_pixels(1, 1, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    ASSERT_NE(rec(more), nullptr);
    EXPECT_LT(rec(more)->srv_slot, 4u);
    // These three and the one before take all four reclaimed slots, so the next request finds none
    // and the process stops.
    for (u32 i = 0; i < 3; ++i) gpu_make_texture_from_pixels(1, 1, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_DEATH(gpu_make_texture_from_pixels(1, 1, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM),
                 rx("gpu descriptor pool exhausted (slot leak)"));
}

TEST_F(GpuTextureTest, CopiesMoveTheWholeTexture) {
    std::vector<u8> pixels(8 * 8 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (u8)(i ^ 0x5A);
    const GpuTexture src = gpu_make_texture_from_pixels(8, 8, pixels.data(), DXGI_FORMAT_R8G8B8A8_UNORM);
    const GpuTexture dst = gpu_make_texture_from_pixels(8, 8, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    gpu_begin_frame();
    // Copies are recorded inside a frame. The invalid source is refused with a log, and the
    // earlier valid copy still runs.
    gpu_copy_texture(dst, src);
    LogCapture log;
    gpu_copy_texture(dst, GpuTexture{0, 0});
    EXPECT_TRUE(log.has("gpu", "gpu_copy_texture: invalid texture handle"));
    gpu_end_frame();
    std::vector<u8> got(pixels.size());
    ASSERT_TRUE(d3d12_shim_read_subresource(rec(dst)->resource, 0, got.data(), got.size()));
    EXPECT_EQ(got, pixels);
    // The copy leaves the source in COPY_SOURCE and records the destination's last usage as
    // COPY_DST.
    EXPECT_EQ(rec(src)->state, (u32)D3D12_RESOURCE_STATE_COPY_SOURCE);
    EXPECT_EQ(rec(dst)->last_usage, (u32)GPU_USAGE_COPY_DST);
}

// A texture of three mips made straight from a resource, for the transition cases.
static GpuTexture three_mips(GpuDevice* d) {
    // The resource and its state tracking are built by hand, with three mips and one layer,
    // bypassing the gpu_make_* paths. This gives a texture whose mips can be moved into different
    // states.
    D3D12_RESOURCE_DESC rd = {};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = 16;
    rd.Height = 16;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = 3;
    rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    rd.SampleDesc.Count = 1;
    GpuTextureRecord t = {};
    t.width = t.height = 16;
    t.resource = d3d12_create_texture_resource(&rd, D3D12_RESOURCE_STATE_COMMON, &t.heap_alloc);
    d3d12_texture_state_init(&t, 3, 1, D3D12_RESOURCE_STATE_COMMON, 0);
    const u64 bits = handle_array_add(&d->textures, &t);
    // handle_array_add returns the index in the low 32 bits and the generation in the high 32
    // bits. This is the same packing the upload's texture field is split with below.
    return GpuTexture{(u32)bits, (u32)(bits >> 32)};
}

TEST_F(GpuTextureTest, TextureTransitionsFollowTheSubresources) {
    const GpuTexture t = three_mips(d);
    // Outside a frame: two subresources of one texture are kept apart and flushed in two calls.
    gpu_texture_transition_subresource(t, 0, 1, GPU_USAGE_COPY_DST);
    gpu_texture_transition_subresource(t, 1, 1, GPU_USAGE_COPY_DST);
    EXPECT_EQ(d->pending_barriers.count, 2u);
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    gpu_end_frame();
    // The two pending barriers are flushed as two separate calls of one barrier each.
    EXPECT_EQ(traced("ResourceBarrier 1"), 2u);
    // Mips differ (COPY_DEST, COPY_DEST, COMMON): one barrier per differing subresource.
    gpu_begin_frame();
    d3d12_shim_clear_trace();
    gpu_texture_transition(t, GPU_USAGE_SHADER_READ);
    gpu_end_frame();
    // All three mips differ from the shader-read state, so three single-barrier calls are traced.
    EXPECT_EQ(traced("ResourceBarrier 1"), 3u);
    // They agree now: one all-subresource barrier; an unmapped kind does nothing.
    gpu_begin_frame();
    d3d12_shim_clear_trace();
    gpu_texture_transition(t, GPU_USAGE_COPY_SRC);
    // INDIRECT_ARGS maps to no texture state, so this call adds no barrier.
    gpu_texture_transition(t, GPU_USAGE_INDIRECT_ARGS);
    gpu_end_frame();
    EXPECT_EQ(traced("ResourceBarrier 1"), 1u);
    EXPECT_EQ(rec(t)->state, (u32)D3D12_RESOURCE_STATE_COPY_SOURCE);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(rec(t)->states[i], (u32)D3D12_RESOURCE_STATE_COPY_SOURCE);
}

// ---------------------------------------------------------------------------------------------
// Streamed uploads

static GpuTextureMipsDesc mips_desc(u32 kind, u32 w, u32 h, u32 depth_or_layers, u32 mips, const char* label) {
    // The format is always RGBA8, four bytes per texel. The byte counts in the streamed-upload
    // tests follow from that.
    GpuTextureMipsDesc m = {};
    m.kind = kind;
    m.format = GPU_TEXTURE_FORMAT_RGBA8;
    m.width = w;
    m.height = h;
    m.depth_or_layers = depth_or_layers;
    m.mip_count = mips;
    m.label = label;
    return m;
}

TEST_F(GpuTextureTest, AChainMustHaveExactlyItsBytes) {
    // A 64 × 64 × 64 volume at four bytes per texel needs exactly 1048576 bytes. One byte short is
    // refused and the byte counts are logged.
    GpuTextureMipsDesc m = mips_desc(GPU_TEXTURE_KIND_3D, 64, 64, 64, 1, "volume");
    std::vector<u8> data(1048576);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (u8)(i * 7 + (i >> 12));
    m.data = data.data();
    // The check requires an exact size, so a short buffer is refused; a longer one would need the
    // same match.
    m.data_size = 1048575;
    LogCapture log;
    EXPECT_EQ(gpu_texture_bits(gpu_make_texture_mips(&m)), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_make_texture_mips: 'volume' has 1048575 bytes, expected 1048576"));
    m.data_size = 1048576;
    const GpuTexture t = gpu_make_texture_mips(&m);
    ASSERT_NE(rec(t), nullptr);
    EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_KIND_3D);
    EXPECT_EQ(gpu_get_texture_3d_srv_index(t), rec(t)->srv_slot);
    gpu_begin_frame();
    gpu_end_frame();
    std::vector<u8> got(data.size());
    ASSERT_TRUE(d3d12_shim_read_subresource(rec(t)->resource, 0, got.data(), got.size()));
    EXPECT_EQ(got, data);
}

TEST_F(GpuTextureTest, RegionsFollowTheChainLayout) {
    // The upload's staging records come from a scratch arena scope. The scope is only ended after
    // both uploads have been closed.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    GpuTextureMipsDesc array = mips_desc(GPU_TEXTURE_KIND_2D_ARRAY, 8, 8, 4, 3, "array");
    GpuTextureUpload* up = d3d12_texture_upload_begin(&array, &a);
    ASSERT_NE(up, nullptr);
    // Four layers times three mips gives 12 regions, indexed as mip + 3 × layer.
    EXPECT_EQ(up->region_count, 12u);
    // The source data is laid out mip by mip. All four 8 × 8 layers of mip 0 come first (256 bytes
    // each), then the 4 × 4 layers of mip 1 (64 bytes each). Layer 2 of mip 1 therefore starts at
    // 1024 + 128 = 1152.
    EXPECT_EQ(up->regions[1 + 3 * 2].source_offset, 4u * 256 + 2 * 64);  // layer 2 of mip 1
    EXPECT_EQ(up->regions[1 + 3 * 2].source_row_pitch, 16u);
    // A mip 0 row is 32 bytes, but staging rows are padded to the 256-byte row pitch.
    EXPECT_EQ(up->regions[0].staging_row_pitch, 256u);
    // Each region's staging start is aligned to 512 bytes.
    EXPECT_EQ(up->regions[1].staging_offset % 512, 0u);
    std::vector<u8> data(gpu_texture_desc_bytes(&array));
    for (size_t i = 0; i < data.size(); ++i) data[i] = (u8)(i * 5 + 1);
    d3d12_texture_upload_copy(up, data.data());
    gpu_texture_upload_end(up);
    // The upload's texture field holds the packed handle bits.
    const GpuTexture t = GpuTexture{(u32)up->texture, (u32)(up->texture >> 32)};
    EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_KIND_2D_ARRAY);
    // The upload was already ended, so ending it again is a fatal assert.
    EXPECT_DEATH(gpu_texture_upload_end(up), rx("assert triggered: gpu_texture_upload_end: no open upload for this texture"));

    GpuTextureMipsDesc volume = mips_desc(GPU_TEXTURE_KIND_3D, 4, 4, 2, 3, nullptr);
    GpuTextureUpload* v = d3d12_texture_upload_begin(&volume, &a);
    ASSERT_NE(v, nullptr);
    // The volume's depth halves down to a floor of one. Mip 0 is 4 × 4 × 2 (128 bytes), mip 1 is 2
    // × 2 × 1 (16 bytes) and mip 2 is 1 × 1 × 1 (4 bytes). Mip 2 therefore starts at 144, and the
    // whole chain is 148 bytes.
    EXPECT_EQ(v->regions[2].source_offset, 144u);
    EXPECT_EQ(v->regions[2].depth, 1u);
    EXPECT_EQ(v->regions[0].depth, 2u);
    const GpuTexture vt = GpuTexture{(u32)v->texture, (u32)(v->texture >> 32)};
    // A texture with an upload that was begun but not ended cannot be destroyed, so this is a
    // fatal assert.
    EXPECT_DEATH(gpu_destroy_texture(vt), rx("assert triggered: gpu_destroy_texture: the texture's upload was begun and never ended"));
    std::vector<u8> vdata(148, 3);
    d3d12_texture_upload_copy(v, vdata.data());
    gpu_texture_upload_end(v);
    temp_end(&scope);

    gpu_begin_frame();
    gpu_end_frame();
    EXPECT_TRUE(gpu_texture_is_ready(t));
    std::vector<u8> got(64);
    // Subresource 7 is layer 2 of mip 1. Its 64 bytes must equal the source bytes at offset 1152.
    ASSERT_TRUE(d3d12_shim_read_subresource(rec(t)->resource, 1 + 3 * 2, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 4 * 256 + 2 * 64));
}

TEST_F(GpuTextureTest, CubesAreRefusedAndAMissingCopyListLeavesAReadyTexture) {
    LogCapture log;
    GpuTextureMipsDesc cube = mips_desc(GPU_TEXTURE_KIND_CUBE, 4, 4, 6, 1, nullptr);
    std::vector<u8> data(gpu_texture_desc_bytes(&cube));
    cube.data = data.data();
    cube.data_size = data.size();
    // This path refuses cubes; only storage textures are made as cubes.
    EXPECT_EQ(gpu_texture_bits(gpu_make_texture_mips(&cube)), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_texture_upload_begin: '(unnamed)' asks for a cube, which only storage textures are"));

    GpuTextureMipsDesc flat = mips_desc(GPU_TEXTURE_KIND_2D, 4, 4, 1, 1, "flat");
    std::vector<u8> pixels(64, 1);
    flat.data = pixels.data();
    flat.data_size = pixels.size();
    // Failing the allocator leaves the upload without a copy list. The texture is still made and
    // counts as ready, with undefined contents, and no upload remains open.
    d3d12_shim_fail_call("ID3D12Device::CreateCommandAllocator", 1, E_FAIL);
    const GpuTexture t = gpu_make_texture_mips(&flat);
    ASSERT_NE(rec(t), nullptr);
    EXPECT_TRUE(gpu_texture_is_ready(t));
    EXPECT_TRUE(log.has("gpu", "gpu_texture_upload_end: no copy list; the texture keeps undefined contents"));
    EXPECT_EQ(d->open_upload_count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Storage textures

static GpuTexture storage(u32 kind, u32 w, u32 h, u32 depth, u32 mips) {
    // The format is always RGBA16F. A depth of 0 and a mip count of 0 are accepted (see the mip
    // and cube cases below).
    GpuStorageTextureDesc s = {};
    s.kind = kind;
    s.format = GPU_TEXTURE_FORMAT_RGBA16F;
    s.width = w;
    s.height = h;
    s.depth = depth;
    s.mip_count = mips;
    return gpu_make_storage_texture(&s);
}

TEST_F(GpuTextureTest, StorageTextureKindsDepthsAndMips) {
    LogCapture log;
    // The log shows the 2D-array kind by its value, 1.
    EXPECT_EQ(gpu_texture_bits(storage(GPU_TEXTURE_KIND_2D_ARRAY, 8, 8, 0, 1)), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_make_storage_texture: kind 1 is not a storage kind"));
    // A depth of 2048 is accepted and 2049 is refused.
    EXPECT_NE(rec(storage(GPU_TEXTURE_KIND_3D, 1, 1, 2048, 1)), nullptr);
    EXPECT_EQ(gpu_texture_bits(storage(GPU_TEXTURE_KIND_3D, 1, 1, 2049, 1)), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_make_storage_texture: depth 2049 exceeds the 2048 limit"));
    // 16 mips pass the cap (the API then refuses a chain longer than the size allows); 17 do not.
    storage(GPU_TEXTURE_KIND_3D, 16384, 1, 1, 16);
    EXPECT_FALSE(log.has("gpu", "gpu_make_storage_texture: 16 mips exceeds the 16 cap"));
    d3d12_shim_clear_errors();
    for (u32 kind : {GPU_TEXTURE_KIND_3D, GPU_TEXTURE_KIND_2D, GPU_TEXTURE_KIND_CUBE}) {
        log.count = 0;
        // The mip cap is checked for every storage kind.
        EXPECT_EQ(gpu_texture_bits(storage(kind, 16, 16, 1, 17)), 0u) << kind;
        EXPECT_TRUE(log.has("gpu", "gpu_make_storage_texture: 17 mips exceeds the 16 cap")) << kind;
    }
    // A mip count of 0 becomes one mip. Storage textures need no upload, so they are ready at once
    // and start in UNORDERED_ACCESS.
    const GpuTexture one = storage(GPU_TEXTURE_KIND_2D, 8, 8, 0, 0);
    EXPECT_EQ(rec(one)->mip_count, 1u);
    EXPECT_TRUE(gpu_texture_is_ready(one));
    EXPECT_EQ(rec(one)->state, (u32)D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    // A cube always gets six layers, even when height and depth are 0.
    const GpuTexture cube = storage(GPU_TEXTURE_KIND_CUBE, 16, 0, 0, 2);
    EXPECT_EQ(gpu_get_texture_kind(cube), (u32)GPU_TEXTURE_KIND_CUBE);
    EXPECT_EQ(rec(cube)->layer_count, 6u);
    const GpuTexture volume = storage(GPU_TEXTURE_KIND_3D, 8, 8, 8, 1);
    EXPECT_EQ(gpu_get_texture_3d_srv_index(volume), gpu_get_bindless_index(volume));
}

TEST_F(GpuTextureTest, AStorageTextureHoldsAUavPerMipUntilItsFrameIsDone) {
    const u64 cpu_free = d->cpu_slots.free_count, cpu_next = d->cpu_slots.next;
    // 256 down to 1 is nine mips, and each mip gets its own UAV taken from the CPU slot pool.
    const GpuTexture t = storage(GPU_TEXTURE_KIND_2D, 256, 256, 0, 9);
    ASSERT_NE(rec(t), nullptr);
    EXPECT_EQ(rec(t)->uav_count, 9u);
    EXPECT_EQ(d->cpu_slots.next - cpu_next, 9u);
    for (u32 i = 0; i < 9; ++i) {
        ID3D12Resource* viewed = nullptr;
        EXPECT_EQ(d3d12_shim_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE{rec(t)->uav_cpu_handles[i]}, &viewed, nullptr), 4u);
        EXPECT_EQ(viewed, rec(t)->resource);
    }
    const u64 bindless_free = d->bindless_slots.free_count;
    gpu_begin_frame();
    gpu_destroy_texture(t);
    gpu_end_frame();
    // Destroying the texture inside the frame defers freeing its slots, since that frame may still
    // be using them on the GPU.
    EXPECT_EQ(d->cpu_slots.free_count, cpu_free);  // held while the frame may run
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    // After GPU_FRAME_SLOTS more frames the nine CPU slots and the one bindless slot are returned.
    EXPECT_EQ(d->cpu_slots.free_count, cpu_free + 9);
    EXPECT_EQ(d->bindless_slots.free_count, bindless_free + 1);
}

// ---------------------------------------------------------------------------------------------
// Region updates

TEST_F(GpuTextureTest, RegionUpdatesWriteMipZeroAndLeaveEverySubresourceReadable) {
    const GpuTexture t = three_mips(d);
    // Mip 1 is moved away from the others first, so that the update has to deal with mips in
    // different states.
    gpu_texture_transition_subresource(t, 1, 1, GPU_USAGE_COPY_SRC);  // mips in different states
    std::vector<u8> pixels(10 * 10 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (u8)(i + 3);
    gpu_begin_frame();
    gpu_update_texture_region(t, 0, 0, 10, 10, pixels.data());
    const GpuReleaseList* l = &d->release_lists[d->frame_slot];
    ASSERT_GT(l->count, 0u);
    // The staging buffer for the 10 × 10 update is ten rows at the 256-byte pitch, 2560 bytes. It
    // is the last entry on this frame slot's release list, so it lives until the frame is done.
    EXPECT_EQ(((ID3D12Resource*)l->entries[l->count - 1].object)->GetDesc().Width, 2560u);  // 10 rows at pitch 256
    gpu_end_frame();
    // Every mip, including the two the update never wrote, ends in the same readable state as a
    // landed upload.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(rec(t)->states[i], 0xC0u) << i;
    EXPECT_EQ(rec(t)->state, 0xC0u);
    std::vector<u8> mip0(16 * 16 * 4);
    ASSERT_TRUE(d3d12_shim_read_subresource(rec(t)->resource, 0, mip0.data(), mip0.size()));
    for (u32 row = 0; row < 10; ++row)
        EXPECT_EQ(memcmp(mip0.data() + row * 64, pixels.data() + row * 40, 40), 0) << row;
}

TEST_F(GpuTextureTest, RegionUpdatesRefuseWhatDoesNotFit) {
    const GpuTexture t = gpu_make_texture_from_pixels(16, 16, nullptr, DXGI_FORMAT_R8G8B8A8_UNORM);
    std::vector<u8> pixels(16 * 16 * 4, 1);
    LogCapture log;
    // A zero-sized region returns before any other check, so it logs nothing, not even the frame
    // check.
    gpu_update_texture_region(t, 0, 0, 0, 5, pixels.data());  // silent, even outside a frame
    EXPECT_EQ(log.count, 0u);
    gpu_begin_frame();
    // 6 + 10 = 16 reaches the edge exactly and passes, while 7 + 10 = 17 is refused.
    gpu_update_texture_region(t, 6, 0, 10, 16, pixels.data());  // ends at the edge
    gpu_update_texture_region(t, 7, 1, 10, 15, pixels.data());
    // In 32 bits, 0xFFFFFFF0 + 32 would wrap to 16 and equal the width. The log below shows the
    // region is refused anyway.
    gpu_update_texture_region(t, 0xFFFFFFF0u, 0, 32, 1, pixels.data());  // no 32-bit wrap-around
    gpu_update_texture_region(t, 0, 0, 1, 1, nullptr);
    // A call from another thread is refused with a log.
    std::thread other([&] { gpu_update_texture_region(t, 0, 0, 1, 1, pixels.data()); });
    other.join();
    gpu_end_frame();
    EXPECT_TRUE(log.has("gpu", "gpu_update_texture_region: region 7,1 10x15 out of bounds 16x16"));
    EXPECT_TRUE(log.has("gpu", "gpu_update_texture_region: region 4294967280,0 32x1 out of bounds 16x16"));
    EXPECT_TRUE(log.has("gpu", "gpu_update_texture_region: no pixels"));
    EXPECT_TRUE(log.has("gpu", "gpu_update_texture_region can only be called from the main thread"));
    // Exactly the four refusals are logged; the region that ends at the edge logs nothing.
    EXPECT_EQ(log.count, 4u);
    // A region outside a frame that passes the size checks is refused by the frame check.
    gpu_update_texture_region(t, 0, 0, 1, 1, pixels.data());
    EXPECT_TRUE(log.has("gpu", "gpu_update_texture_region: must be called inside a frame, outside a render pass"));
}

}  // namespace
