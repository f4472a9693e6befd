// libFuzzer target of the KTX texture loaders on the Direct3D 12 stand-in: any file makes a texture
// or is refused, without reading outside it, through gpu_make_texture (a 2D texture of the first
// face) and gpu_make_cubemap_ktx (six faces). What loads is destroyed again and the frames retire it.
#include <stdlib.h>
#include <string.h>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "lib/log.h"
#include "lib/thread_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        log_set_min_level(LOG_ERROR + 1);
        static ThreadContext lane;
        tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&lane);
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        GpuInitDesc desc = {};
        desc.frames_in_flight = 3;
        if (!gpu_init(&desc)) abort();
    }
    if (size > 0xFFFFFFFFu) return 0;
    // A copy of exactly `size` bytes, so that a read past the file is caught.
    u8* file = (u8*)malloc(size ? size : 1);
    if (size) memcpy(file, data, size);
    GpuTextureDesc desc = {};
    desc.data = file;
    desc.data_size = (u32)size;
    desc.data_type = GPU_TEXTURE_DATA_ENCODED;
    gpu_destroy_texture(gpu_make_texture(&desc));
    gpu_destroy_texture(gpu_make_cubemap_ktx(file, (u32)size));
    gpu_begin_frame();
    gpu_end_frame();
    free(file);
    return 0;
}
