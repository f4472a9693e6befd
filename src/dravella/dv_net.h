// Race netcode: message kinds, pose snapshots, time-outs and results between the pilots of an
// online race, over Steam networking messages or the loopback UDP test transport.
//
// This is the module's first form: the singleton `DvNet` (mode 0, off) and the per-frame step;
// online races come later.
#pragma once
#include "lib/base.h"

struct EcsWorld;

// The latest pose snapshot of a racer slot as received from its pilot.
struct DvNetSnapshot {
    u32 present;  // a snapshot was received
    u32 valid;
    f32 position[3];
    f32 rotation[4];  // x, y, z, w
    f32 velocity[3];
    u32 engine;  // engine word
    f32 age;     // seconds since it was taken
    u32 flags;   // bit 0 boosting, bit 1 drifting
};

// A racer slot of an online race.
struct DvNetSlot {
    u32 connected;
    u32 dropped;
    char name[64];  // NUL-terminated
    DvNetSnapshot latest;
};

struct DvNet {
    u32 mode;  // 0 off, 1 Steam messages, 2 loopback UDP
    u32 host;
    u32 own_slot;  // from the peers: a value above 7 names no slot
    u32 race_id;   // 0: no race
    DvNetSlot slots[8];
};

void dv_net_init(EcsWorld* w);
void dv_net_system(EcsWorld* w, f32 dt);
