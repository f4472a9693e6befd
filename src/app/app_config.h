// Application configuration: the one constant record the application compiles in and the engine
// host reads at start-up. Every field at zero (or null) selects the engine's default; the shipped
// game's record is all zero.
//
// Rules for callers: the host reads the record through `kx_app_config` during start-up and never
// writes it. A program (or a test) that wants other values points `kx_app_config` at its own record
// before the host starts.
#pragma once
#include "lib/base.h"

struct KxAppConfig {
    const char* title;         // window title; null keeps "KX"
    i32 width;                 // window width in logical pixels; 0 or less keeps 1280
    i32 height;                // window height in logical pixels; 0 or less keeps 720
    i32 vsync;                 // 0 keeps the default (on); 1 on; any other value off
    f32 headless_frame_ms;     // frame time of a headless run; 0 keeps 100 ms
    i32 headless;              // initial run mode: 0 windowed, 1 headless with a GPU, 2 without
    const char* headless_arg;  // an extra flag that selects run mode 2 like "--headless"; null: none
    i32 max_textures;          // texture pool maximum of the GPU layer; 0 keeps its default
    i32 max_buffers;           // buffer pool maximum of the GPU layer; 0 keeps its default
    i32 lanes;                 // requested lane count; 0 means automatic ("--lanes" and KX_LANES come first)
    u32 temp_arena_size;       // reserve in bytes of each of every thread's two scratch arenas; 0 = default
    u32 max_anisotropy;        // sampler anisotropy limit; 0 means 8, larger values are clamped to 16
    u32 frames_in_flight;      // frames in flight of the GPU layer; 0 keeps its default
    i32 frame_pacing;          // 1 selects steady frame pacing; any other value leaves frames unpaced
    i32 reports_off;           // 1 switches the report services off
    f32 max_dpr;               // cap of the device pixel ratio; 0 means no cap
    u32 max_pixels;            // cap of the rendered pixel count; 0 means no cap
};
static_assert(sizeof(KxAppConfig) == 80, "KxAppConfig is 80 bytes");

// The configuration the engine reads; points at the program's all-zero record unless replaced.
extern const KxAppConfig* kx_app_config;
