// The engine's app record and its system registry.
//
// The engine host makes one KxApp at start-up and publishes it with kx_app_set; from then on
// kx_app_get returns it to every module, until the host forgets it (kx_app_set with null) at
// shutdown. Engine systems that other modules look up without a dependency on their owner (the
// renderer under "RendererState") enter themselves in the registry by the FNV-1a 32 hash of their
// name.
//
// Rules for callers: the host publishes and registers on the main thread during start-up, before
// other threads read the record; afterwards readers may scan the registry without a lock.
#pragma once
#include "lib/base.h"

enum { KX_ENGINE_SYSTEM_MAX = 64 };

struct KxEngineSystemEntry {
    u32 name_hash;  // FNV-1a 32 of the system's name
    u32 reserved;
    void* pointer;
};
static_assert(sizeof(KxEngineSystemEntry) == 16, "engine system entry is 16 bytes");

struct KxEngineSystemRegistry {
    KxEngineSystemEntry entries[KX_ENGINE_SYSTEM_MAX];  // the first `count` are in use
    u32 count;
};

// One frame's raw input: the host gathers it between frames and hands a copy to the game.
enum { KX_INPUT_MAX_EVENTS = 20, KX_INPUT_MAX_PADS = 4, KX_KEY_LABEL_COUNT = 83 };

enum KxInputEventKind {
    KX_EVENT_DOWN = 0,         // a: key code
    KX_EVENT_UP = 1,           // a: key code
    KX_EVENT_TOUCH_BEGIN = 2,  // a: touch id, b: x, c: y (f32 bits)
    KX_EVENT_TOUCH_END = 3,
    KX_EVENT_TOUCH_MOVE = 4,
    KX_EVENT_WHEEL = 5,        // a: horizontal notches (f32 bits), b: vertical notches
    KX_EVENT_CHAR = 6,         // a: Unicode code point
    KX_EVENT_TEXT = 7,         // a and b together: pointer to NUL-terminated UTF-8 text; c: cursor
};

struct KxInputEvent {
    u32 kind;  // KxInputEventKind
    u32 a;
    f32 b;
    u32 c;
};
static_assert(sizeof(KxInputEvent) == 16, "KxInputEvent is 16 bytes");

struct KxPadState {
    u32 connected;
    u32 buttons;  // one bit per pad button 0 to 16
    f32 left_x, left_y, right_x, right_y;  // -1 to 1
    f32 left_trigger, right_trigger;       // 0 to 1
};
static_assert(sizeof(KxPadState) == 32, "KxPadState is 32 bytes");

struct KxInputSnapshot {
    f32 mouse_x, mouse_y;    // cursor in the client area, logical units
    f32 mouse_dx, mouse_dy;  // relative motion since the last frame, logical units
    u32 focus_lost;          // 1 in the frame in which the application became inactive
    u32 event_count;         // valid entries of events, 0 to 20
    KxInputEvent events[KX_INPUT_MAX_EVENTS];  // in arrival order
    KxPadState pads[KX_INPUT_MAX_PADS];
};
static_assert(sizeof(KxInputSnapshot) == 472, "KxInputSnapshot is 472 bytes");
static_assert(offsetof(KxInputSnapshot, events) == 24 && offsetof(KxInputSnapshot, pads) == 344,
              "KxInputSnapshot layout");

// What the game's hooks receive. The host writes it on the main thread outside the game frame
// only, so lanes read it without locks.
struct KxApp {
    f32 dt;          // time step of the current frame in seconds
    f32 time;        // sum of all finished frames' dt
    u32 frame;       // number of finished frames
    u32 width;       // client size in logical units (pixels at 96 DPI)
    u32 height;
    f32 dpr;         // device pixel ratio after the cap: the framebuffer is width x dpr by height x dpr
    f32 inset_left;  // insets of the usable client area in logical units
    f32 inset_top;
    f32 inset_right;
    f32 inset_bottom;
    KxInputSnapshot input;  // this frame's input
    void* game_state;       // the game state block
    u64 game_state_size;
    u64 host_context;       // the host value of the init descriptor
    u32 focused;            // the application was active when this frame began
    u32 headless;           // 1 when the run is headless
    const u8* key_labels;   // the keyboard layout's shortcut label table (83 bytes), or null
    KxEngineSystemRegistry systems;
    // Non-zero while the game's frames are not representative (loading, a paused or menu scene):
    // the renderer's quality controller takes no samples from them. Zero (the host's start value)
    // lets every frame count.
    u32 quality_sampling_paused;
};
static_assert(offsetof(KxApp, input) == 40 && offsetof(KxApp, game_state) == 512 &&
                  offsetof(KxApp, host_context) == 528 && offsetof(KxApp, focused) == 536 &&
                  offsetof(KxApp, key_labels) == 544 && offsetof(KxApp, systems) == 552,
              "KxApp layout");

// The window as the host reports it (kx_display_metrics): client size in logical units, the device
// pixel ratio, the device scale and the insets of the usable area. Kept here so that the areas below
// the host can take it through a hook the host sets.
struct KxDisplayMetrics {
    u32 width, height;
    f32 dpr, device_scale;
    f32 inset_top, inset_left, inset_bottom, inset_right;
};

// The published record, or null before the host made it and after shutdown.
KxApp* kx_app_get(void);
void kx_app_set(KxApp* app);

// Enters a system under its name hash; a hash already present gets the new pointer. A 65th distinct
// name is fatal: the registry is sized for the engine's own systems.
void kx_app_register_system(KxApp* app, u32 name_hash, void* pointer);
