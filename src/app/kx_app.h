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

// The host's input snapshot and the rest of its fields join the record with the host.
struct KxApp {
    f32 dt;      // time step of the current frame in seconds
    f32 time;    // sum of all finished frames' dt
    u32 frame;   // finished frames
    u32 width;   // client size in logical units (pixels at 96 DPI)
    u32 height;
    f32 dpr;     // device pixel ratio; the framebuffer is width x dpr by height x dpr pixels
    KxEngineSystemRegistry systems;
};

// The published record, or null before the host made it and after shutdown.
KxApp* kx_app_get(void);
void kx_app_set(KxApp* app);

// Enters a system under its name hash; a hash already present gets the new pointer. A 65th distinct
// name is fatal: the registry is sized for the engine's own systems.
void kx_app_register_system(KxApp* app, u32 name_hash, void* pointer);
