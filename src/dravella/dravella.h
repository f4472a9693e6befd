// The game's entry points: the four hooks through which the engine host drives Dravella (declared
// with the host, in engine/host/kx_engine.h), the game state block, the singletons the game's init
// makes itself and the frame schedule of every game system.
//
// Rules for callers: only the engine host calls the hooks.
// - dravella_register_types runs once on the main thread before the type tables are finalized.
// - dravella_init runs on every lane between two all-lane barriers; it works on the main lane only
//   and returns at once elsewhere. Every singleton exists when it returns.
// - dravella_frame runs on every lane each frame in lockstep. Registration, queueing and the
//   main-lane steps run on lane 0; flushes, rigid-body steps, module schedules, the effects
//   update and the renderer's frame run on every lane.
// - The program's shutdown (kx_shutdown, through the hook init registers) destroys the world with
//   every singleton and the scene's own worlds; the block and the game arena stay.
#pragma once
#include "dravella/dv_editor.h"
#include "engine/host/kx_engine.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/scene/scene.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "lib/reflect.h"

enum {
    DV_GAME_TYPE_COUNT = 32,
    DV_GAME_ARENA_RESERVE = 16777216,  // 16 MiB
    DV_GAME_ARENA_COMMIT = 1048576,    // 1 MiB
};

// The race's fixed step: every step flushes and steps the rigid bodies with it.
#define DV_FIXED_STEP_DT (1.0f / 120.0f)
// The frame's clear colour (sRGB) and alpha.
#define DV_CLEAR_R 0.37f
#define DV_CLEAR_G 0.62f
#define DV_CLEAR_B 0.86f
#define DV_CLEAR_A 1.0f

// The game state block: zeroed by the engine, owned by it for the life of the process.
struct DvGameState {
    EcsWorld* world;
    Allocator allocator;   // over the game arena
    Scene scene;           // the game's scene ("dravella/canyon.kxt") is loaded into it
    u8 scene_slot;         // slot of the scene's load request
    EcsQuery* camera_query;  // cached query over `Camera` (read); the frame's camera
    u32 camera_cut;          // last cut counter of DvCameraRig the frame has seen
    DvEditorState editor;    // the track editor's state
};

// The game clock, advanced once a frame by dv_clock_system.
struct DvClock {
    f32 dt;    // this frame's seconds, at most 0.1
    f32 time;  // seconds since start
    u32 frames;
};

// Registered for the reflection tools (the editor, the text form, snapshots); no game code reads
// or writes them.
struct DayNightCycle {
    f32 time_of_day;
    f32 day_length;
    b32 paused;
    f32 latitude_deg;
    f32 day_of_year;
    f32 north_yaw_deg;
    f32 moon_phase;
    f32 night_exposure;
    BlobAssetRef palette;  // DayNightPalette
    f32 light_step_deg;
    b32 no_shadows;
    f32 physical_sun_illuminance;
    f32 physical_moon_illuminance;
    f32 physical_stars_luminance;
    b32 moon_declination_fixed;
    f32 moon_declination_deg;
    u32 day;  // run-time state
};

struct DayNightMood {
    f32 sun_elevation;
    ColorF32 light_color;
    f32 light_intensity;
    ColorF32 zenith, horizon, glow, cloud_lit, cloud_shade;
    f32 stars;
    ColorF32 fog;
    ColorF32 ambient;
    f32 ambient_intensity;
    f32 ev100;
};

struct DayNightPalette {
    BlobAssetHeader header;
    BlobArray moods;  // DayNightMood
};

struct TestClock {
    u32 steps;
};

REFLECT_DECLARE(DayNightCycle);
REFLECT_DECLARE(DayNightMood);
REFLECT_DECLARE(DayNightPalette);
REFLECT_DECLARE(TestClock);

// Whether the options keep init's and the frame's info lines: "--verbose-playback" always does; a
// run that plays back a command file ("--commands" with a value) does unless "--quiet-playback" is
// given. Otherwise init raises the minimum log level to WARN.
b32 dravella_keeps_info_lines(void);

// The game's type table in registration order, and its length.
const TypeDesc* const* dv_game_types(u32* out_count);
