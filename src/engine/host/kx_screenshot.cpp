/*
 * Takes a screenshot in two steps spread over frames. A request stores the path and sets
 * screenshot_requested. Before the present, the back buffer is copied into a readback buffer and
 * the flag moves to screenshot_busy. After the present, once the frame fence passes, the pixels
 * are packed to RGB, encoded as PNG by stb_image_write in a private arena, and written. kx_shot
 * and the two host flags are the shared state, so only one picture is in flight at a time, and
 * every failure goes through kx_shot_drop, which clears both flags.
 */
#include "engine/host/kx_screenshot.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_device.h"
#include "engine/host/kx_engine.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "os/os_files.h"

// The encoder's memory: a bump arena, reset after each picture. stb's buffers only grow, and a
// growing buffer is usually the arena's last block, which grows in place.
static Arena* kx_shot_arena;

// Sizes of zero become 1, so the arena is never asked for an empty block; alignment 16 serves any
// buffer stb stores.
static void* kx_shot_alloc(size_t size) { return arena_alloc(kx_shot_arena, size ? size : 1, 16, 0); }
static void* kx_shot_realloc(void* p, size_t size) { return arena_realloc(kx_shot_arena, p, size ? size : 1, 0); }

#define STBIW_MALLOC(size) kx_shot_alloc(size)
#define STBIW_REALLOC(p, size) kx_shot_realloc(p, size)
// Freeing does nothing: memory comes back only when the arena is reset after each picture.
#define STBIW_FREE(p) ((void)(p))
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
// The header's other writers (BMP, TGA, JPEG, HDR) stay unused in this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// The picture in flight and the request's path.
struct KxShot {
    // A copy of the requested path with its terminator; the request refuses paths that would not
    // fit.
    char path[KX_SCREENSHOT_PATH_BYTES];
    ID3D12Resource* readback;  // kept and reused while large enough
    u64 capacity;
    u64 fence;  // frame fence value after which the copy is done
    // The pitch is the row stride in the readback (width*4 rounded up to the pitch alignment),
    // which the unpacking loop steps by.
    u32 width, height, pitch;
};
static KxShot kx_shot;

u32 kx_screenshot_request(const char* path) {
    KxHostState* host = kx_host_state();
    // One request at a time: another one while a picture is pending or in flight is refused
    // without a log line.
    if (host->screenshot_busy || host->screenshot_requested) return 0;
    const u64 length = path ? strlen(path) : 0;
    // Paths of 1 to 255 characters fit in the 256-byte buffer with their terminator, so a
    // 256-character path is refused.
    if (length == 0 || length >= KX_SCREENSHOT_PATH_BYTES) {
        LOG_ERROR("entrypoint", "kx_screenshot: a picture path of % characters is refused (1 to %)", fa_u64(length),
                  fa_u32(KX_SCREENSHOT_PATH_BYTES - 1));
        return 0;
    }
    // length+1 bytes so the terminator comes along.
    memcpy(kx_shot.path, path, length + 1);
    host->screenshot_requested = 1;
    return 1;
}

u32 kx_screenshot_pending(void) {
    const KxHostState* host = kx_host_state();
    return (host->screenshot_busy || host->screenshot_requested) ? 1u : 0u;
}

// Clearing both flags makes the dropped request stop counting as pending, so a new one can be
// taken.
static void kx_shot_drop(const char* why) {
    KxHostState* host = kx_host_state();
    LOG_ERROR("entrypoint", "kx_screenshot: '%' not taken: %", fa_cstr(kx_shot.path), fa_cstr(why));
    host->screenshot_requested = 0;
    host->screenshot_busy = 0;
}

// The readback buffer for `size` bytes; false when it cannot be made.
static b32 kx_shot_readback(GpuDevice* d, u64 size) {
    // A buffer at least as large is reused as is. A smaller one is released and replaced by one of
    // exactly `size` bytes.
    if (kx_shot.readback && kx_shot.capacity >= size) return 1;
    if (kx_shot.readback) kx_shot.readback->Release();
    kx_shot.readback = nullptr;
    kx_shot.capacity = 0;
    const D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_READBACK, 0, 0, 0, 0};
    const D3D12_RESOURCE_DESC bd = gpu_buffer_desc(size, D3D12_RESOURCE_FLAG_NONE);
    // Created in COPY_DEST, the state the copy writes into; on failure the capacity stays 0, so
    // the next request tries again.
    if (FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                  IID_ID3D12Resource, (void**)&kx_shot.readback))) {
        kx_shot.readback = nullptr;
        return 0;
    }
    kx_shot.capacity = size;
    return 1;
}

void kx_screenshot_before_present(void) {
    KxHostState* host = kx_host_state();
    if (!host->screenshot_requested) return;
    // These three cases can never give a back buffer to read, so the request is dropped instead of
    // left waiting.
    if (!host->gpu_enabled) return kx_shot_drop("no GPU device, so no back buffer to read");
    GpuDevice* d = gpu_device();
    if (d->no_window) return kx_shot_drop("a run without a window has no back buffer to read");
    if (d->submission_halted) return kx_shot_drop("the GPU device stopped");
    ID3D12Resource* back = d->back_buffers[d->back_buffer_index].resource;
    // A frame that presents nothing leaves the request for the next one that does.
    if (!d->frame_open || d->pass_open || !d->backbuffer_drawn || !back) return;

    // Readback rows must start on D3D12_TEXTURE_DATA_PITCH_ALIGNMENT (256): a 1000-pixel-wide
    // frame has 4000 bytes per row, rounded up to a pitch of 4096.
    const u32 pitch = (d->width * 4 + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) & ~(u32)(D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1);
    const u64 size = (u64)pitch * d->height;
    if (size == 0 || !kx_shot_readback(d, size)) return kx_shot_drop("no readback buffer");
    D3D12_TEXTURE_COPY_LOCATION dst = {};
    dst.pResource = kx_shot.readback;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    dst.PlacedFootprint = {0, {DXGI_FORMAT_R8G8B8A8_UNORM, d->width, d->height, 1, pitch}};
    D3D12_TEXTURE_COPY_LOCATION src = {};
    src.pResource = back;
    src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    const D3D12_BOX box = {0, 0, 0, d->width, d->height, 1};
    // The back buffer is in PRESENT here. It moves to COPY_SOURCE for the copy and back to PRESENT
    // so the present that follows finds it in that state.
    d3d12_barrier_transition(d->cmd, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_SOURCE);
    d->cmd->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
    d3d12_barrier_transition(d->cmd, back, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT);
    kx_shot.width = d->width;
    kx_shot.height = d->height;
    kx_shot.pitch = pitch;
    kx_shot.fence = d->fence_value + 1;  // the value gpu_end_frame signals for this frame
    // From here the request is busy instead of requested, so this function ignores it until
    // after_present finishes or drops it.
    host->screenshot_requested = 0;
    host->screenshot_busy = 1;
}

// An arena for one picture of `rgb_bytes`: the rows, the filtered copy, and the compressed stream
// as it doubles (at most 9/8 of the filtered bytes, each doubling a fresh block at worst), plus the
// match finder's tables.
static b32 kx_shot_arena_for(u64 rgb_bytes) {
    // Eight times the RGB size plus 16 MiB: a 1920x1080 picture (6,220,800 RGB bytes) reserves
    // 49,766,400 + 16,777,216 = 66,543,616 bytes.
    const u64 reserve = 8 * rgb_bytes + (16ull << 20);
    // An arena that already reserves enough is only reset; a smaller one is destroyed and made
    // anew at the larger size.
    if (kx_shot_arena && kx_shot_arena->reserved >= reserve) {
        arena_reset(kx_shot_arena);
        return 1;
    }
    if (kx_shot_arena) arena_destroy(kx_shot_arena);
    kx_shot_arena = arena_create(reserve, 1 << 20);
    if (kx_shot_arena) kx_shot_arena->name = "screenshot";
    return kx_shot_arena != nullptr;
}

static b32 kx_shot_encode_and_write(const char* path, const u8* rgb, u32 width, u32 height) {
    int size = 0;
    // The stride is width*3 because rows are tightly packed, and 3 components make an opaque RGB
    // PNG.
    unsigned char* png = stbi_write_png_to_mem(rgb, (int)(width * 3), (int)width, (int)height, 3, &size);
    if (!png || size <= 0) {
        LOG_ERROR("entrypoint", "kx_screenshot: could not encode '%' (% x % pixels)", fa_cstr(path), fa_u32(width),
                  fa_u32(height));
        return 0;
    }
    // The PNG lives in the arena, which the callers reset after this returns.
    return os_write_file(path, png, (u64)size);
}

b32 kx_screenshot_write_png(const char* path, const u8* rgb, u32 width, u32 height) {
    const u64 bytes = (u64)width * height * 3;
    // Each side is capped at 32768 pixels, which keeps the byte count and the int casts handed to
    // the encoder in range.
    if (width == 0 || height == 0 || width > 32768 || height > 32768 || !kx_shot_arena_for(bytes)) {
        LOG_ERROR("entrypoint", "kx_screenshot: no room to encode '%' (% x % pixels)", fa_cstr(path), fa_u32(width),
                  fa_u32(height));
        return 0;
    }
    const b32 ok = kx_shot_encode_and_write(path, rgb, width, height);
    // Reset whether or not the write succeeded, so the next picture starts from an empty arena.
    arena_reset(kx_shot_arena);
    return ok;
}

void kx_screenshot_after_present(void) {
    KxHostState* host = kx_host_state();
    if (!host->screenshot_busy) return;
    GpuDevice* d = gpu_device();
    // Checked before the fence, so a stopped device drops the picture instead of leaving it busy.
    if (d->submission_halted) return kx_shot_drop("the GPU device stopped");
    // The copy is not done yet: the picture stays busy and is checked again after the next
    // present.
    if (d->frame_fence->GetCompletedValue() < kx_shot.fence) return;

    const u32 w = kx_shot.width, h = kx_shot.height;
    const u64 rgb_bytes = (u64)w * h * 3;
    // Only the picture's rows are read: pitch times height bytes.
    const D3D12_RANGE read = {0, (u64)kx_shot.pitch * h};
    void* mapped = nullptr;
    if (!kx_shot_arena_for(rgb_bytes)) return kx_shot_drop("no room to encode the picture");
    // The arena is prepared before mapping, so a failure there leaves nothing mapped.
    if (FAILED(kx_shot.readback->Map(0, &read, &mapped)) || !mapped) return kx_shot_drop("the readback could not be mapped");
    // The back buffer's alpha says nothing about the picture: the file is opaque RGB.
    u8* rgb = (u8*)arena_alloc(kx_shot_arena, rgb_bytes, 16, 0);
    // Each source row starts at a pitch offset and is written tightly at width*3; the fourth byte
    // of each pixel is skipped.
    for (u32 y = 0; y < h; ++y) {
        const u8* from = (const u8*)mapped + (u64)y * kx_shot.pitch;
        u8* to = rgb + (u64)y * w * 3;
        for (u32 x = 0; x < w; ++x) {
            to[3 * x + 0] = from[4 * x + 0];
            to[3 * x + 1] = from[4 * x + 1];
            to[3 * x + 2] = from[4 * x + 2];
        }
    }
    // An empty written range tells D3D12 that the CPU wrote nothing to the buffer.
    const D3D12_RANGE none = {0, 0};
    kx_shot.readback->Unmap(0, &none);
    // The result of the write is not checked: busy clears either way, so pending drops once the
    // attempt is over.
    kx_shot_encode_and_write(kx_shot.path, rgb, w, h);
    arena_reset(kx_shot_arena);
    host->screenshot_busy = 0;
}

// Releases the readback buffer and the arena and clears both flags, so any picture in flight is
// forgotten.
void kx_screenshot_release(void) {
    if (kx_shot.readback) kx_shot.readback->Release();
    kx_shot.readback = nullptr;
    kx_shot.capacity = 0;
    if (kx_shot_arena) arena_destroy(kx_shot_arena);
    kx_shot_arena = nullptr;
    KxHostState* host = kx_host_state();
    host->screenshot_busy = 0;
    host->screenshot_requested = 0;
}
