/*
 * Drives DLSS super resolution through a swappable NGX function table on the D3D12 device. A table
 * that fails every call stays installed until gpu_ngx_set_api supplies another, and every entry
 * point calls through whichever table is current. Start-up runs the library's init and capability
 * query once per device, either on a loader thread started early or synchronously on the first
 * readiness query, and an atomic state on the device tracks which. An upscaler owns an NGX
 * feature, its parameter block and an output texture. Evaluation records onto the frame's command
 * list, and destruction defers the feature's release for several frames.
 */
#include "engine/gpu/gpu_ngx.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_texture.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/unicode.h"
#include "os/os_files.h"
#include "os/os_thread.h"

// ngx_state moves from NOT_BEGUN to LOADING while the loader thread runs, and to OVER once
// start-up has finished or the caller has taken it over.
enum : u32 {
    GPU_NGX_NOT_BEGUN = 0,
    GPU_NGX_LOADING = 1,
    GPU_NGX_OVER = 2,
    GPU_VENDOR_NVIDIA = 0x10DE,
    GPU_NGX_PATH_BYTES = 1024,
};

// ---------------------------------------------------------------------------------------------
// The program's table: no NGX library is shipped, so every operation fails.

static NgxResult ngx_none_init(const char*, u32, const char*, const u16*, ID3D12Device*, const NgxFeatureInfo*, u32) {
    return NGX_RESULT_FAIL;
}
// These stubs clear the out-pointer as well as failing, so callers that check the pointer see
// null.
static NgxResult ngx_none_out(NgxParameters** out) {
    if (out) *out = nullptr;
    return NGX_RESULT_FAIL;
}
static NgxResult ngx_none_parameters(NgxParameters*) { return NGX_RESULT_FAIL; }
static NgxResult ngx_none_create(ID3D12GraphicsCommandList*, u32, NgxParameters*, NgxFeature** out) {
    if (out) *out = nullptr;
    return NGX_RESULT_FAIL;
}
static NgxResult ngx_none_evaluate(ID3D12GraphicsCommandList*, NgxFeature*, NgxParameters*, void*) { return NGX_RESULT_FAIL; }
static NgxResult ngx_none_release(NgxFeature*) { return NGX_RESULT_FAIL; }
static NgxResult ngx_none_shutdown(ID3D12Device*) { return NGX_RESULT_FAIL; }
static void ngx_none_set_ui(NgxParameters*, const char*, u32) {}
static void ngx_none_set_i(NgxParameters*, const char*, i32) {}
static void ngx_none_set_f(NgxParameters*, const char*, f32) {}
static void ngx_none_set_resource(NgxParameters*, const char*, ID3D12Resource*) {}
static NgxResult ngx_none_get_ui(NgxParameters*, const char*, u32*) { return NGX_RESULT_FAIL; }
static NgxResult ngx_none_get_i(NgxParameters*, const char*, i32*) { return NGX_RESULT_FAIL; }
static NgxResult ngx_none_get_pointer(NgxParameters*, const char*, void**) { return NGX_RESULT_FAIL; }

// Positional initializer: the entries must follow NgxApi's field order, and ngx_none_out fills
// both out-pointer getter slots.
static const NgxApi ngx_unavailable = {
    ngx_none_init,   ngx_none_out,       ngx_none_out,       ngx_none_parameters,   ngx_none_create,
    ngx_none_evaluate, ngx_none_release, ngx_none_shutdown,  ngx_none_set_ui,       ngx_none_set_i,
    ngx_none_set_f,  ngx_none_set_resource, ngx_none_get_ui, ngx_none_get_i,        ngx_none_get_pointer,
};

static const NgxApi* ngx_api = &ngx_unavailable;

// A null argument restores the failing table, so ngx_api is never null. Start-up runs only once
// per device, so a table set after it does not rerun init.
void gpu_ngx_set_api(const NgxApi* api) { ngx_api = api ? api : &ngx_unavailable; }
const NgxApi* gpu_ngx_api(void) { return ngx_api; }

// ---------------------------------------------------------------------------------------------
// Start-up

static void gpu_ngx_log(const char* message, i32, i32) { LOG_INFO("gpu", "ngx: %", fa_cstr(message ? message : "")); }

// Runs while the device has no path, so at most once once a path is made; if the allocation fails
// the path stays null and the next call tries again. It prefers an app data folder named "ngx".
// Failing that, it trims the executable path back to its last separator and keeps the separator,
// so "C:\game\bin\game.exe" becomes "C:\game\bin\".
static void gpu_ngx_prepare_data_path(GpuDevice* d) {
    if (d->ngx_data_path) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    char* path = (char*)arena_alloc(scratch, GPU_NGX_PATH_BYTES, 1, 1);
    u32 len = os_app_data_dir("ngx", path, GPU_NGX_PATH_BYTES);
    if (len == 0) {
        len = os_exe_path(path, GPU_NGX_PATH_BYTES);
        while (len > 0 && path[len - 1] != '/' && path[len - 1] != '\\') --len;
    }
    // The UTF-16 units are counted with a null buffer first, then the text is converted into a
    // buffer with spare units beyond that count.
    const u32 units = utf8_to_utf16(path, len, nullptr, 0);
    d->ngx_data_path = (u16*)allocator_alloc(&d->allocator, (u64)(units + 2) * sizeof(u16), 16, 1);
    if (d->ngx_data_path) utf8_to_utf16(path, len, d->ngx_data_path, units + 1);
    temp_end(&scope);
}

b32 gpu_ngx_init(void) {
    GpuDevice* d = gpu_device();
    // Marked done before any library call, so every later call returns the stored result, even
    // after a failure partway through.
    if (d->ngx_init_done) return d->ngx_available;
    d->ngx_init_done = 1;
    // Other vendors never reach the library, and ngx_available stays 0.
    if (d->vendor_id != GPU_VENDOR_NVIDIA) return 0;
    const NgxApi* api = ngx_api;
    NgxFeatureInfo info = {};
    info.log_callback = gpu_ngx_log;
    info.minimum_logging_level = 0;
    NgxResult r = api->init_project_id("c4e8d4c0-2b5c-5b5d-2b0f-4b7e6e4d8d1b", NGX_ENGINE_CUSTOM, "0.5.0", d->ngx_data_path,
                                       d->device, &info, NGX_SDK_VERSION);
    if (ngx_failed(r)) {
        LOG_WARN("gpu", "ngx: init failed (%)", fa_u32(r));
        return 0;
    }
    NgxParameters* caps = nullptr;
    r = api->get_capability_parameters(&caps);
    if (ngx_failed(r) || !caps) {
        LOG_WARN("gpu", "ngx: capability parameters unavailable (%)", fa_u32(r));
        api->shutdown(d->device);
        return 0;
    }
    // Kept on the device while the feature is available, so optimal-settings queries can reuse it.
    d->ngx_capabilities = caps;
    i32 available = 0;
    // A failed query counts as unavailable.
    if (ngx_failed(api->get_i(caps, "SuperSampling.Available", &available))) available = 0;
    if (available) {
        d->ngx_available = 1;
        LOG_INFO("gpu", "ngx: DLSS super resolution available");
        return 1;
    }
    i32 needs_driver = 0;
    u32 major = 0, minor = 0;
    // Unread values default to 0, so the warning then prints a minimum of 0.0.
    if (ngx_failed(api->get_i(caps, "SuperSampling.NeedsUpdatedDriver", &needs_driver))) needs_driver = 0;
    if (ngx_failed(api->get_ui(caps, "SuperSampling.MinDriverVersionMajor", &major))) major = 0;
    if (ngx_failed(api->get_ui(caps, "SuperSampling.MinDriverVersionMinor", &minor))) minor = 0;
    if (needs_driver)
        LOG_WARN("gpu", "ngx: DLSS needs a newer driver (minimum %.%)", fa_u32(major), fa_u32(minor));
    else
        LOG_WARN("gpu", "ngx: DLSS not available on this device");
    // When unavailable, the capability block is destroyed and the library shut down, so nothing
    // stays held.
    api->destroy_parameters(caps);
    d->ngx_capabilities = nullptr;
    api->shutdown(d->device);
    return 0;
}

static void gpu_ngx_thread(void*) {
    gpu_ngx_init();
    // Stored after init returns, so a reader that sees OVER also sees what init wrote.
    __atomic_exchange_n(&gpu_device()->ngx_state, (u32)GPU_NGX_OVER, __ATOMIC_SEQ_CST);
}

// Returns early once start-up has been done or begun. The data path is prepared here, before the
// thread exists, so the worker only reads it.
void gpu_temporal_upscaler_start(void) {
    GpuDevice* d = gpu_device();
    if (d->ngx_init_done || __atomic_load_n(&d->ngx_state, __ATOMIC_SEQ_CST) != GPU_NGX_NOT_BEGUN) return;
    if (d->vendor_id != GPU_VENDOR_NVIDIA) {
        d->ngx_init_done = 1;
        return;
    }
    gpu_ngx_prepare_data_path(d);
    // LOADING is stored before the thread starts. Stored afterwards, it could overwrite the OVER a
    // fast thread writes, and loading would then report true after the work was done.
    __atomic_store_n(&d->ngx_state, (u32)GPU_NGX_LOADING, __ATOMIC_SEQ_CST);
    d->ngx_thread = os_thread_create(gpu_ngx_thread, nullptr);
    if (!d->ngx_thread) {
        // No thread to run it on: start-up runs on the first readiness query instead.
        __atomic_store_n(&d->ngx_state, (u32)GPU_NGX_NOT_BEGUN, __ATOMIC_SEQ_CST);
        return;
    }
    os_thread_set_name(d->ngx_thread, "ngx-load");
}

// True only from a successful thread start until the thread or a readiness query stores OVER.
b32 gpu_temporal_upscaler_loading(void) {
    return __atomic_load_n(&gpu_device()->ngx_state, __ATOMIC_SEQ_CST) == GPU_NGX_LOADING;
}

b32 gpu_temporal_upscaler_ready(void) {
    GpuDevice* d = gpu_device();
    // LOADING: the caller blocks in the join until start-up finishes. OVER with a thread still
    // recorded: the thread finished by itself and is joined to reclaim it.
    switch (__atomic_load_n(&d->ngx_state, __ATOMIC_SEQ_CST)) {
        case GPU_NGX_LOADING:
            os_thread_join(d->ngx_thread, 0);
            d->ngx_thread = nullptr;
            __atomic_store_n(&d->ngx_state, (u32)GPU_NGX_OVER, __ATOMIC_SEQ_CST);
            return d->ngx_available;
        case GPU_NGX_OVER:
            if (d->ngx_thread) {  // over on its own: the thread has ended or is ending
                os_thread_join(d->ngx_thread, 0);
                d->ngx_thread = nullptr;
            }
            return d->ngx_available;
        // NOT_BEGUN: no thread ran, so start-up runs here on the caller's thread. For other
        // vendors gpu_ngx_init returns the stored 0 at once, because start-up already marked it
        // done.
        default:
            gpu_ngx_prepare_data_path(d);
            __atomic_store_n(&d->ngx_state, (u32)GPU_NGX_OVER, __ATOMIC_SEQ_CST);
            return gpu_ngx_init();
    }
}

// ---------------------------------------------------------------------------------------------
// Upscalers

i32 gpu_ngx_quality_value(u32 mode) {
    switch (mode) {
        case 0: return 5;  // DLAA
        case 1: return 2;  // max quality
        case 3: return 0;  // max performance
        case 4: return 3;  // ultra performance
        default: return 1;  // balanced
    }
}

// Used when no frame is open. It records the creation into a one-off direct list and submits the
// pending buffer batch ahead of it on the queue. It then signals a fresh fence value and waits, so
// the list and allocator can be given back at once. It returns 0 only when no list could be made;
// a failed creation is reported through *result.
static b32 gpu_ngx_create_outside_frame(GpuDevice* d, NgxParameters* p, NgxFeature** feature, NgxResult* result) {
    ID3D12CommandAllocator* a = d3d12_acquire_allocator(D3D12_COMMAND_LIST_TYPE_DIRECT);
    if (!a) return 0;
    ID3D12GraphicsCommandList* list = nullptr;
    const HRESULT hr = d->device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, a, nullptr,
                                                    IID_ID3D12GraphicsCommandList, (void**)&list);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("ngx: CreateCommandList failed"), fa_u32((u32)hr));
        d3d12_return_allocator(a, D3D12_COMMAND_LIST_TYPE_DIRECT);
        return 0;
    }
    *result = ngx_api->create_feature(list, NGX_FEATURE_SUPER_SAMPLING, p, feature);
    list->Close();
    d3d12_submit_buffer_batch(nullptr);
    ID3D12CommandList* lists[] = {list};
    d->queue->ExecuteCommandLists(1, lists);
    d->fence_value += 1;
    d->queue->Signal(d->frame_fence, d->fence_value);
    gpu_wait_fence(d->fence_value);
    list->Release();
    d3d12_return_allocator(a, D3D12_COMMAND_LIST_TYPE_DIRECT);
    return 1;
}

GpuTemporalUpscaler gpu_make_temporal_upscaler(const GpuTemporalUpscalerDesc* desc) {
    // May block while the loader thread finishes.
    if (!gpu_temporal_upscaler_ready()) return 0;
    GpuDevice* d = gpu_device();
    const NgxApi* api = ngx_api;
    NgxParameters* p = nullptr;
    NgxResult r = api->allocate_parameters(&p);
    if (ngx_failed(r) || !p) {
        LOG_WARN("gpu", "ngx: AllocateParameters failed (%)", fa_u32(r));
        return 0;
    }
    api->set_ui(p, "CreationNodeMask", 1);
    api->set_ui(p, "VisibilityNodeMask", 1);
    api->set_ui(p, "Width", desc->render_width);
    api->set_ui(p, "Height", desc->render_height);
    api->set_ui(p, "OutWidth", desc->output_width);
    api->set_ui(p, "OutHeight", desc->output_height);
    // Equal render and output sizes use quality 5, the value mode 0 maps to; any scaling uses 1,
    // as for 1920x1080 into 3840x2160.
    const b32 native = desc->render_width == desc->output_width && desc->render_height == desc->output_height;
    api->set_i(p, "PerfQualityValue", native ? 5 : 1);
    api->set_i(p, "DLSS.Feature.Create.Flags", desc->depth_inverted ? 0x4B : 0x43);
    // The upscaler owns this output texture at the output size, and any later failure here
    // destroys it.
    const GpuTexture output = d3d12_make_storage_texture_2d(desc->output_width, desc->output_height, desc->output_format, 1);
    if (gpu_texture_bits(output) == 0) {
        LOG_WARN("gpu", "ngx: DLSS output texture creation failed");
        api->destroy_parameters(p);
        return 0;
    }
    NgxFeature* feature = nullptr;
    b32 made = 1;
    // Inside a frame the feature is created on the frame's list; outside one, a one-off list is
    // submitted and waited on.
    if (d->frame_open)
        r = api->create_feature(d->cmd, NGX_FEATURE_SUPER_SAMPLING, p, &feature);
    else
        made = gpu_ngx_create_outside_frame(d, p, &feature, &r);
    if (!made || ngx_failed(r) || !feature) {
        // When creation was never attempted, the one-off path has already logged the list failure,
        // or nothing is logged because no command allocator was free.
        if (made) LOG_WARN("gpu", "ngx: CreateFeature failed (%)", fa_u32(r));
        d3d12_destroy_texture(output);
        api->destroy_parameters(p);
        return 0;
    }
    // The parameter block is kept and reused by every evaluation of this upscaler.
    GpuTemporalUpscalerRecord u = {feature, p, output, desc->render_width, desc->render_height, desc->mv_scale_x,
                                   desc->mv_scale_y};
    return handle_array_add(&d->upscalers, &u);
}

static GpuTextureRecord* gpu_ngx_input(GpuTexture t) {
    GpuTextureRecord* r = handle_array_get(&gpu_device()->textures, gpu_texture_bits(t));
    // Each input must be a live texture with a resource, and this is checked only by assertion.
    KX_ASSERTF(r && r->resource, "assert triggered: gpu_temporal_upscale: invalid input texture handle%", fa_cstr(""));
    return r;
}

void gpu_temporal_upscale(GpuTemporalUpscaler upscaler, const GpuTemporalUpscaleInputs* in) {
    GpuDevice* d = gpu_device();
    GpuTemporalUpscalerRecord* u = handle_array_get(&d->upscalers, upscaler);
    KX_ASSERTF(u != nullptr, "assert triggered: gpu_temporal_upscale: invalid upscaler handle%", fa_cstr(""));
    KX_ASSERTF(d->frame_open, "assert triggered: gpu_temporal_upscale: must be called in a frame%", fa_cstr(""));
    // A halted submission skips the whole evaluation, transitions included.
    if (d->submission_halted) return;
    GpuTextureRecord* color = gpu_ngx_input(in->color);
    GpuTextureRecord* depth = gpu_ngx_input(in->depth);
    GpuTextureRecord* motion = gpu_ngx_input(in->motion_vectors);
    GpuTextureRecord* output = gpu_ngx_input(u->output);
    // The inputs move to non-pixel shader resource state and the output to unordered access before
    // the evaluation is recorded, so the resource states match what it reads and writes.
    d3d12_texture_transition(color, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, GPU_USAGE_SHADER_READ);
    d3d12_texture_transition(depth, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, GPU_USAGE_SHADER_READ);
    d3d12_texture_transition(motion, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, GPU_USAGE_SHADER_READ);
    d3d12_texture_transition(output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, GPU_USAGE_SHADER_WRITE);
    const NgxApi* api = ngx_api;
    NgxParameters* p = u->parameters;
    api->set_resource(p, "Color", color->resource);
    api->set_resource(p, "Depth", depth->resource);
    api->set_resource(p, "MotionVectors", motion->resource);
    api->set_resource(p, "Output", output->resource);
    api->set_f(p, "Jitter.Offset.X", in->jitter_x);
    // The vertical jitter is passed negated.
    api->set_f(p, "Jitter.Offset.Y", -in->jitter_y);
    api->set_f(p, "MV.Scale.X", u->mv_scale_x);
    api->set_f(p, "MV.Scale.Y", u->mv_scale_y);
    api->set_i(p, "Reset", in->reset ? 1 : 0);
    api->set_ui(p, "DLSS.Render.Subrect.Dimensions.Width", u->render_width);
    api->set_ui(p, "DLSS.Render.Subrect.Dimensions.Height", u->render_height);
    // A non-positive pre-exposure falls back to 1.0, so 0 gives 1.0.
    api->set_f(p, "DLSS.Pre.Exposure", in->pre_exposure > 0.0f ? in->pre_exposure : 1.0f);
    api->set_f(p, "DLSS.Exposure.Scale", 1.0f);
    const NgxResult r = api->evaluate_feature(d->cmd, u->feature, p, nullptr);
    // A failed evaluation is only logged, and the state reset below still runs.
    if (ngx_failed(r)) LOG_ERROR("gpu", "ngx: EvaluateFeature failed (%)", fa_u32(r));
    // NGX leaves its own state on the list: nothing bound before holds any more.
    d->current_pipeline = 0;
    d->current_compute_pipeline = 0;
    d->pipeline_ready = 0;
    d->compute_ready = 0;
    d->compute_uav_count = 0;
    d->compute_image_count = 0;
    d->dispatches_since_bind = 0;
    // The engine's shader-visible heap is bound again so that later draws and dispatches resolve
    // descriptors against it.
    ID3D12DescriptorHeap* heaps[] = {d->shader_heap};
    d->cmd->SetDescriptorHeaps(1, heaps);
}

GpuTexture gpu_temporal_upscaler_value(GpuTemporalUpscaler upscaler) {
    const GpuTemporalUpscalerRecord* u = handle_array_get(&gpu_device()->upscalers, upscaler);
    // An unknown handle yields the zero texture.
    return u ? u->output : GpuTexture{0, 0};
}

// Frees the feature before its parameter block.
static void gpu_ngx_release(const GpuNgxRelease* e) {
    ngx_api->release_feature(e->feature);
    ngx_api->destroy_parameters(e->parameters);
}

void gpu_destroy_temporal_upscaler(GpuTemporalUpscaler upscaler) {
    GpuDevice* d = gpu_device();
    GpuTemporalUpscalerRecord* u = handle_array_get(&d->upscalers, upscaler);
    if (!u) return;
    // When the ring is full, the pending buffer batch is submitted and the CPU waits for the
    // latest fence value. Every queued feature is then released at once to make room.
    if (d->ngx_release_count == GPU_NGX_RELEASE_RING) {
        d3d12_submit_buffer_batch(nullptr);
        gpu_wait_fence(d->fence_value);
        for (u32 i = 0; i < d->ngx_release_count; ++i) gpu_ngx_release(&d->ngx_release_ring[i]);
        d->ngx_release_count = 0;
    }
    // The feature and parameters may still be in use by frames in flight, so they are queued with
    // the current frame index. The output texture and the handle go now.
    d->ngx_release_ring[d->ngx_release_count++] = GpuNgxRelease{u->feature, u->parameters, d->frame_index};
    const GpuTexture output = u->output;
    d3d12_destroy_texture(output);
    handle_array_remove(&d->upscalers, upscaler);
}

void d3d12_ngx_release_old(void) {
    GpuDevice* d = gpu_device();
    for (u32 i = 0; i < d->ngx_release_count;) {
        // An entry queued at frame 10 is released from frame index 14 on. The swap-remove moves
        // the last entry into slot i without advancing, so that entry is checked too.
        if (d->ngx_release_ring[i].frame + 3 < d->frame_index) {
            gpu_ngx_release(&d->ngx_release_ring[i]);
            d->ngx_release_ring[i] = d->ngx_release_ring[--d->ngx_release_count];
        } else {
            ++i;
        }
    }
}

// Writes this query's inputs into the shared capability block from start-up and reads the answers
// back from it; out is written only on success.
b32 gpu_temporal_upscaler_optimal_settings(u32 mode, u32 width, u32 height, GpuTemporalUpscalerSettings* out) {
    if (!gpu_temporal_upscaler_ready()) return 0;
    GpuDevice* d = gpu_device();
    const NgxApi* api = ngx_api;
    NgxParameters* caps = d->ngx_capabilities;
    void* pointer = nullptr;
    if (!caps || ngx_failed(api->get_void_pointer(caps, "DLSSOptimalSettingsCallback", &pointer)) || !pointer) return 0;
    api->set_ui(caps, "Width", width);
    api->set_ui(caps, "Height", height);
    api->set_i(caps, "PerfQualityValue", gpu_ngx_quality_value(mode));
    api->set_i(caps, "RTXValue", 0);
    NgxOptimalSettingsCallback callback;
    // The callback arrives as a data pointer and is copied bitwise into the function pointer type.
    memcpy(&callback, &pointer, sizeof callback);
    if (ngx_failed(callback(caps))) return 0;
    u32 w = 0, h = 0;
    if (ngx_failed(api->get_ui(caps, "OutWidth", &w))) w = 0;
    if (ngx_failed(api->get_ui(caps, "OutHeight", &h))) h = 0;
    // A zero optimal width or height counts as failure.
    if (w == 0 || h == 0) return 0;
    GpuTemporalUpscalerSettings s = {w, h, 0, 0, 0, 0};
    const char* names[4] = {"DLSS.Get.Dynamic.Min.Render.Width", "DLSS.Get.Dynamic.Min.Render.Height",
                            "DLSS.Get.Dynamic.Max.Render.Width", "DLSS.Get.Dynamic.Max.Render.Height"};
    u32* fields[4] = {&s.min_width, &s.min_height, &s.max_width, &s.max_height};
    // Each min or max that cannot be read, or reads 0, falls back to the optimal size: even
    // indices take the width and odd ones the height. So a missing minimum width with an optimal
    // width of 1280 gives 1280.
    for (u32 i = 0; i < 4; ++i) {
        if (ngx_failed(api->get_ui(caps, names[i], fields[i]))) *fields[i] = 0;
        if (*fields[i] == 0) *fields[i] = (i % 2 == 0) ? w : h;
    }
    *out = s;
    return 1;
}
