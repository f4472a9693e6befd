// Circuits: the seven worlds, their built-in layouts and track selection.
//
// Each world (0 KESH DUNES to 6 ZEPHYR RUINS) has a descriptor (dv_world_info) and one built-in
// circuit of 16 control points. The track entity carries a `DvTrackConfig` and a
// `DvTerrainConfig` (dv_world.h); selection (dv_track_select, every frame on the main lane)
// rewrites both for the requested world, always deriving from deep copies of the prefab's own
// configs taken at the first selection, so switching worlds never compounds. The world pipeline
// sees the changed components and rebuilds the track and the terrain.
//
// Rules for callers:
// - dv_circuits_init, dv_track_select and dv_circuits_band_texture run on the main lane, outside
//   ECS flushes; dv_world_info and dv_track_layout_point are pure and run anywhere.
// - `DvCircuits.requested` is the world to load (written by the race flow's selection, any value:
//   it is taken mod 7); `pending` is the menu choice; `current` the world whose configs are applied.
// - The arrays of a live `DvTrackConfig` belong to the component's allocator; selection grows the
//   points and checkpoints through it when they lack room, and refuses (one ERROR line per
//   request) when the component has no allocator.
#pragma once
#include "dravella/dv_world.h"
#include "engine/gpu/gpu_device.h"
#include "lib/strings.h"

enum { DV_WORLD_COUNT = 7, DV_LAYOUT_POINTS = 16, DV_SELECT_CHECKPOINTS = 6, DV_BAND_TEXELS = 64 };

struct DvWorldInfo {
    const char* name;     // in capitals
    const char* tagline;  // one line describing the circuit
    u32 sand_color;       // 0xRRGGBB, sRGB
    u32 sand_dark_color;
    u32 road_color;
    u32 rock_color;    // source of the band texture
    u32 accent_color;  // vegetation and crystal props
    f32 elevation;     // metres, shown in the selection log line
    f32 road_width_base;  // the track's road width is this plus 10
};

// Fills `out` for world `id` (row 0 for an id outside 1 to 6) and returns it.
DvWorldInfo* dv_world_info(DvWorldInfo* out, u32 id);
// Point (index mod 16) of world (world mod 7)'s built-in circuit, metres, y up.
v3* dv_track_layout_point(v3* out, u32 world, u32 index);

struct DvTrackJump {
    f32 at;          // lap fraction of the crest
    f32 height;      // metres
    f32 rise;        // metres of lap before the crest
    f32 fall;        // metres after it
    f32 dip;         // metres
    f32 dip_length;  // metres
};

struct DvTrackSection {
    f32 at;     // lap fraction where the values hold; entries in increasing `at`
    f32 floor;  // base of the canyon floor half width, metres
    f32 wall;
    f32 fill;
};

struct DvTrackConfig {
    String64Bytes name;
    f32 road_width;      // full width; the built track's half width is half of it
    f32 bank_factor;     // bank per unit of curvature
    f32 max_bank;        // limit of the bank
    f32 sample_spacing;  // target spacing of the resampled centre line, metres
    f32 start_offset;    // lap distance of the start line
    b32 shortcuts;       // whether the build lays shortcuts
    DynArray points;       // v3 control points of the closed centre line, in driving order
    DynArray jumps;        // DvTrackJump
    DynArray sections;     // DvTrackSection
    DynArray checkpoints;  // f32 lap fractions 0 to 1
};
static_assert(sizeof(DvTrackConfig) == 224 && offsetof(DvTrackConfig, points) == 96, "DvTrackConfig layout");

REFLECT_DECLARE(DvTrackJump);
REFLECT_DECLARE(DvTrackSection);
REFLECT_DECLARE(DvTrackConfig);

struct DvCircuits {
    Allocator allocator;  // the game allocator; holds the base copies' arrays
    DvTrackConfig base_track;      // the prefab's own track config, copied at the first selection
    DvTerrainConfig base_terrain;  // the prefab's own terrain config, copied at the same time
    u32 current;     // world whose configs are applied, 0 to 6
    u32 requested;   // world to load
    u32 pending;     // world chosen in the menus
    u32 base_taken;  // 1 once the base copies exist
    u32 selected;    // 1 once a selection has been applied
    GpuTexture band_textures[DV_WORLD_COUNT];  // made on first use
    u32 refused;  // world + 1 of a selection refused for want of room; 0 when none
};

// Creates (or finds) `DvCircuits`, copies the allocator into it and zeroes everything else.
DvCircuits* dv_circuits_init(EcsWorld* w, const Allocator* game_allocator);

// Copies every scalar of `src` into `dst` and gives each of the four arrays a fresh buffer of
// exactly `count` elements from `a` (capacity = count); the copies are owned by no one, so the
// component destructor never frees them.
void dv_track_config_copy(DvTrackConfig* dst, const DvTrackConfig* src, Allocator* a);
// The component destructor: frees the arrays that the component's allocator owns, then zeroes
// every array record.
void dv_track_config_dtor(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* world);

// The selection step: applies world `requested` mod 7 to the track entity's configs when it is not
// applied yet. Waits silently while `DvWorldLoad` names no track entity, a config is missing or the
// track config has no points.
void dv_track_select(EcsWorld* w);

// The 64 RGBA8 texels of world `id`'s band: the rock colour times a gentle ripple, alpha 255.
void dv_circuits_band_texels(u8 out[DV_BAND_TEXELS * 4], u32 id);
// The band texture of the current world, made on first use (recording thread); a zero handle
// when `DvCircuits` does not exist or the GPU refused the texture.
GpuTexture dv_circuits_band_texture(EcsWorld* w);
