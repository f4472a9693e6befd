// HUD messages: channels of short messages (banners, toasts) that the game pushes as request
// entities and the block queues, replaces, ages and fades.
//
// This is the block's first form: the channel settings held by the `HudMessages` singleton.
// Queues, fades and the request and tick systems come later; until then
// hud_msg_schedule queues nothing.
//
// Rules for callers: hud_msg_init once per world on the main lane at game init.
#pragma once
#include "lib/base.h"

struct EcsWorld;

enum { HUD_MSG_CHANNELS = 3 };

struct HudMsgChannelSettings {
    u32 replace;   // 1: a new message replaces the shown one and empties the queue
    f32 fade_in;   // seconds; 0 or less: none
    f32 fade_out;  // seconds; 0 or less: none
    u32 restart;   // in replace mode, a new message always fades in from transparent
};
static_assert(sizeof(HudMsgChannelSettings) == 16, "HudMsgChannelSettings is four words");

struct HudMessages {
    HudMsgChannelSettings settings[HUD_MSG_CHANNELS];
};

// Makes (or finds) "HudMessages", zeroes it and copies the three channel settings when given.
HudMessages* hud_msg_init(EcsWorld* w, const HudMsgChannelSettings* settings);
// Every lane, every frame.
void hud_msg_schedule(EcsWorld* w);
