// World UI: screen-space labels that belong to things in the 3D world (nametags, pop-ups, prompts,
// pins). Each is an entity with a `WorldUi` (what kind, where, how it fades and stacks) and a
// `WorldUiLabel` (texts, colour, fill bar).
//
// This is the block's first form: the reflected components with their type descriptors, the two
// singletons and world_ui_init. Projection, occlusion, prompts, fades and stacking arrive with the
// block later; until then world_ui_schedule queues nothing.
//
// Rules for callers: world_ui_init once per world on the main lane, before the first
// world_ui_schedule (which is fatal without it).
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/reflect.h"
#include "lib/strings.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct EcsWorld;

enum WorldUiKind {
    WORLD_UI_NAMETAG = 0,
    WORLD_UI_POPUP = 1,
    WORLD_UI_PROMPT = 2,
    WORLD_UI_PIN = 3,
    WORLD_UI_KIND_COUNT = 4,
};

enum WorldUiFillMode {
    WORLD_UI_FILL_NONE = 0,
    WORLD_UI_FILL_ALWAYS = 1,
    WORLD_UI_FILL_ON_HIT = 2,
};

enum SurfaceFace {
    FACE_TOP = 0,
    FACE_BOTTOM = 1,
    FACE_FRONT = 2,
    FACE_BACK = 3,
    FACE_LEFT = 4,
    FACE_RIGHT = 5,
};

struct WorldUi {
    u32 kind;  // WorldUiKind
    v3 offset;
    b32 screen_anchored;
    v2 screen_frac;
    v2 screen_px;
    f32 max_distance;  // 0 or less: no limit
    b32 occlude;
    b32 clamp_edge;
    f32 edge_margin;
    f32 fade_s;       // 0 or less: instant
    u32 stack_group;  // 0: no stacking
    v2 stack_size;
    f32 stack_relax;
};

struct WorldUiLabel {
    String64Bytes text;
    String64Bytes sub;
    ColorF32 color;
    f32 fill;        // 0..1
    u32 fill_mode;   // WorldUiFillMode
    f32 fill_hold;
    f32 fill_age;
    f32 fill_prev;
};

struct WorldUiPrompt {
    u32 key;    // one of the input state's 83 keys
    f32 range;  // 0 or less: 10 m
    b32 enabled;
};

// Declared for the reflection tools; no system of the block reads them.
struct SurfaceGui {
    u32 face;  // SurfaceFace
    f32 pixels_per_stud;
    f32 face_w_studs;
    f32 face_h_studs;
    b32 always_on_top;
    ColorF32 clear_color;
};
struct SurfaceGuiText {
    String64Bytes text;
    ColorF32 text_color;
    b32 text_scaled;
};

struct WorldUiSettings {
    u32 occlude;          // the occluder system runs only when non-zero
    u32 physics_index;    // physics world handle, index half
    u32 physics_generation;  // 0: the default world of EcsPhysicsWorld
    u32 occlusion_period;    // frames; 3 when given 0
    f32 occlusion_margin;    // metres; 0.02 when given 0 or less
};

struct WorldUiView {
    mat4 view_proj;
    v3 camera_position;
    f32 width, height;
    void* physics;  // the physics world of occlusion rays, or null
    u32 frame;
    u32 valid;      // 1 once a camera was seen
};

REFLECT_DECLARE(WorldUi);
REFLECT_DECLARE(WorldUiLabel);
REFLECT_DECLARE(WorldUiPrompt);
REFLECT_DECLARE(SurfaceGui);
REFLECT_DECLARE(SurfaceGuiText);

// Ensures "WorldUiSettings" and "WorldUiView", copies the settings (null: all zero) with their
// defaults applied, zeroes the view and returns it.
WorldUiView* world_ui_init(EcsWorld* w, const WorldUiSettings* settings);
// Every lane, every frame; fatal when world_ui_init was not called for the world.
void world_ui_schedule(EcsWorld* w);
