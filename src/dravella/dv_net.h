// Race netcode: message kinds, pose snapshots, time-outs and results between the pilots of an
// online race, over Steam networking messages or the loopback UDP test transport.
//
// This is the module's first form: the singleton `DvNet` (mode 0, off) and the per-frame step;
// online races come later.
#pragma once
#include "lib/base.h"

struct EcsWorld;

struct DvNet {
    u32 mode;  // 0 off, 1 Steam messages, 2 loopback UDP
    u32 host;
    u32 own_slot;
    u32 race_id;  // 0: no race
};

void dv_net_init(EcsWorld* w);
void dv_net_system(EcsWorld* w, f32 dt);
