// Trailer pictures.
//
// One picture as the host takes it for the trailer capture: a 1920 x 1080 back buffer of the
// stand-in device read back right before the present, turned into RGB rows, encoded as PNG and
// written to a file; against stbi_write_png alone writing the same pixels to a file. The back
// buffer holds a made-up frame (sky gradient, ground bands, noise and hard edges) so the encoder
// works as it would on a game frame, not on a flat clear. The host's path needs a device with a
// window: when another benchmark's windowless device already serves the run, this one is skipped
// (run it alone with --benchmark_filter=Trailer).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/kx_engine.h"
#include "os/os_window.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

enum { kW = 1920, kH = 1080 };

// RGBA of the made-up frame.
std::vector<u8> trailer_frame(void) {
    std::vector<u8> px((size_t)kW * kH * 4);
    u32 seed = 12345;
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const u32 noise = (seed >> 24) & 7;
            u8* p = &px[((size_t)y * kW + x) * 4];
            if (y < kH / 2) {  // sky
                p[0] = (u8)(90 + y * 80 / (kH / 2) + noise);
                p[1] = (u8)(140 + y * 60 / (kH / 2) + noise);
                p[2] = (u8)(220 - y * 20 / (kH / 2));
            } else {  // ground bands with a road
                const u32 band = ((x / 37) + (y / 23)) & 3;
                const b32 road = x > kW / 2 - (y - kH / 2) && x < kW / 2 + (y - kH / 2);
                p[0] = (u8)(road ? 70 + noise * 3 : 120 + band * 20 + noise * 4);
                p[1] = (u8)(road ? 68 + noise * 3 : 90 + band * 10 + noise * 4);
                p[2] = (u8)(road ? 72 + noise * 3 : 60 + band * 5 + noise * 2);
            }
            p[3] = 255;
        }
    }
    return px;
}

// The device with a window, and the made-up frame in every back buffer; null when a windowless
// device serves the run or something failed.
GpuDevice* trailer_device(void) {
    static GpuDevice* device;
    static bool tried;
    if (tried) return device;
    tried = true;
    // A windowless device that benchmarks before these started (and are done with) is shut down:
    // the picture needs a window's back buffers.
    if (GpuDevice* live = gpu_device()) {
        if (!live->no_window) return device = live;
        gpu_shutdown();
    }
    const std::string folder = bench_temp_folder("trailer");
    if (folder.empty()) return nullptr;
    setenv("LOCALAPPDATA", folder.c_str(), 1);
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    const OsWindow window = os_win_create([](OsWindow, u32, u64, i64) -> i64 { return 0; }, kW, kH);
    GpuInitDesc g = {};
    g.window = window;
    g.width = kW;
    g.height = kH;
    g.frames_in_flight = 3;
    GpuDevice* d = gpu_init(&g);
    if (!d || d->no_window) return nullptr;
    kx_host_state()->gpu_enabled = 1;

    const std::vector<u8> px = trailer_frame();
    const u32 pitch = kW * 4;  // a multiple of 256
    const D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_UPLOAD, 0, 0, 0, 0};
    const D3D12_RESOURCE_DESC bd = gpu_buffer_desc((u64)pitch * kH, D3D12_RESOURCE_FLAG_NONE);
    ID3D12Resource* upload = nullptr;
    if (FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                  IID_ID3D12Resource, (void**)&upload)))
        return nullptr;
    void* mapped = nullptr;
    if (FAILED(upload->Map(0, nullptr, &mapped)) || !mapped) return nullptr;
    memcpy(mapped, px.data(), px.size());
    upload->Unmap(0, nullptr);
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        gpu_begin_frame();
        ID3D12Resource* back = d->back_buffers[d->back_buffer_index].resource;
        D3D12_TEXTURE_COPY_LOCATION dst = {};
        dst.pResource = back;
        dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        D3D12_TEXTURE_COPY_LOCATION src = {};
        src.pResource = upload;
        src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        src.PlacedFootprint = {0, {DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH, 1, pitch}};
        d3d12_barrier_transition(d->cmd, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_DEST);
        d->cmd->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
        d3d12_barrier_transition(d->cmd, back, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PRESENT);
        GpuPassDesc keep = {};
        keep.load_color = 1;
        keep.load_depth = 1;
        gpu_begin_pass(&keep);  // presents the frame
        gpu_end_pass();
        gpu_end_frame();
    }
    gpu_wait_fence(d->fence_value);
    upload->Release();
    device = d;
    return device;
}

std::string picture_path(const char* name) { return std::string(getenv("LOCALAPPDATA")) + "/" + name; }

// The host's picture: a presented frame read back, encoded and written.
void BM_TrailerPicture_Host(benchmark::State& state) {
    GpuDevice* d = trailer_device();
    if (!d) {
        state.SkipWithError("the stand-in device with a window did not start");
        return;
    }
    const std::string path = picture_path("host.png");
    BenchWall wall;
    for (auto _ : state) {
        gpu_begin_frame();
        GpuPassDesc keep = {};
        keep.load_color = 1;
        keep.load_depth = 1;
        gpu_begin_pass(&keep);
        gpu_end_pass();
        if (!kx_screenshot_request(path.c_str())) {
            state.SkipWithError("the request was refused");
            break;
        }
        kx_screenshot_before_present();
        gpu_end_frame();
        kx_screenshot_after_present();
        if (kx_screenshot_pending()) {
            state.SkipWithError("the picture was not written in its frame");
            break;
        }
    }
    bench_ratio(state, "trailer picture", BENCH_OURS, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_TrailerPicture_Host)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: stbi_write_png alone on the same pixels (as RGB, as the host writes them).
void BM_TrailerPicture_StbiWritePng(benchmark::State& state) {
    const std::vector<u8> rgba = trailer_frame();
    std::vector<u8> rgb((size_t)kW * kH * 3);
    for (size_t i = 0, n = (size_t)kW * kH; i < n; ++i) memcpy(&rgb[i * 3], &rgba[i * 4], 3);
    if (!getenv("LOCALAPPDATA")) {
        const std::string folder = bench_temp_folder("trailer");
        if (!folder.empty()) setenv("LOCALAPPDATA", folder.c_str(), 1);
    }
    const std::string path = picture_path("peer.png");
    BenchWall wall;
    for (auto _ : state) {
        if (!stbi_write_png(path.c_str(), kW, kH, 3, rgb.data(), kW * 3)) {
            state.SkipWithError("stbi_write_png failed");
            break;
        }
    }
    bench_ratio(state, "trailer picture", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_TrailerPicture_StbiWritePng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
