// World UI: screen-space labels that belong to things in the 3D world (nametags, pop-ups, prompts,
// pins). Each is an entity with a `WorldUi` (what kind, where, how it fades and stacks) and a
// `WorldUiLabel` (texts, colour, fill bar).
//
// Every frame the block's systems project the elements to the screen (world_ui_project_system),
// clamp off-screen ones to the screen edge, test occlusion with any-hit rays spread over frames,
// pick the one prompt the player can act on, fade elements in and out and push overlapping labels
// of one stack group apart (world_ui_consolidate_system). The results sit in each element's
// `WorldUiScreen`; world_ui_draw declares them in the UI (world_ui_draw.h). Occlusion runs while
// the settings ask for it and the "EcsPhysicsWorld" singleton has its data.
//
// Rules for callers:
// - world_ui_init once per world on the main lane, before the first world_ui_schedule (which is
//   fatal without it).
// - world_ui_schedule every frame on every lane after the camera systems are queued; only the main
//   lane registers and queues. The systems run at the next flush: the view, projection and
//   stacking of a frame are done when that flush returns.
// - world_ui_spawn from any lane; in deferred mode the components arrive at the next flush.
// - Screen positions are in the display's logical units, y down: the view takes the client size of
//   the published KxApp (what kx_display_metrics reports), and only while a camera exists.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/reflect.h"
#include "lib/strings.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct EcsWorld;
typedef u64 EcsEntity;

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
    void* physics;  // the PhysicsWorld of occlusion rays, or null; resolved every frame
    u32 frame;
    u32 valid;      // 1 once a camera was seen
};

// Added to every element; recomputed every frame except alpha, stack_offset, occluded (between
// tests) and tested, which carry over.
struct WorldUiScreen {
    f32 x, y;           // pixels, y down
    f32 distance;       // to the camera
    f32 edge_angle;     // radians, the direction from the screen centre
    f32 alpha;          // the fade, 0..1
    f32 stack_offset;   // pixels, 0 or negative (upward)
    u32 in_front;
    u32 on_screen;
    u32 clamped;
    u32 occluded;
    u32 visible;
    u32 tested;         // occlusion tested once
    u32 prompt_active;
    u32 prompt_pressed;
};
static_assert(sizeof(WorldUiScreen) == 56, "WorldUiScreen is 14 words");

// Optional, for pop-ups: the entity is deleted once age reaches lifetime.
struct WorldUiPopup {
    f32 age, lifetime;      // seconds
    f32 rise;               // world units the anchor climbs over the lifetime
    f32 travel_x, travel_y; // pixels the text moves after popping in
    f32 start_x, start_y;   // pixels of offset at the start of popping in
    f32 in_fraction;        // part of the lifetime spent popping in
    f32 fade_fraction;      // part of the lifetime after which it fades out
    f32 start_scale;
};
static_assert(sizeof(WorldUiPopup) == 40, "WorldUiPopup is ten floats");

// A tag on the entity whose position decides which prompts are in range.
struct WorldUiInteractor {
    u8 unused;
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
// Sets WorldUi (a copy of ui), WorldUiLabel (a copy of label, its bar hidden until fill drops) and a
// zeroed WorldUiScreen on the entity.
void world_ui_spawn(EcsWorld* w, EcsEntity e, const WorldUi* ui, const WorldUiLabel* label);

