// HUD messages: channels of short messages (banners, toasts) that the game pushes as request
// entities and the block queues, replaces, ages and fades.
//
// This is the block's early form: the channel settings held by the `HudMessages` singleton and
// pushes recorded as `HudMsgRequest` entities. Queues, fades and the request and tick systems come
// later; until then hud_msg_schedule queues nothing.
//
// Rules for callers: hud_msg_init once per world on the main lane at game init.
#pragma once
#include "lib/base.h"

struct EcsWorld;

enum {
    HUD_MSG_CHANNELS = 3,
    HUD_MSG_KINDS = 4,
    HUD_MSG_TITLE_BYTES = 256,
    HUD_MSG_SUBTITLE_BYTES = 128,
    HUD_MSG_BADGE_BYTES = 32,
};

enum HudMsgOp : u32 { HUD_MSG_OP_PUSH = 0, HUD_MSG_OP_DISMISS = 1 };

struct HudMessage {
    u32 channel;  // 0 to 2
    u32 title_len;
    char title[HUD_MSG_TITLE_BYTES];  // lines separated by "\n"
    u32 subtitle_len;                 // 0: no subtitle
    char subtitle[HUD_MSG_SUBTITLE_BYTES];
    u32 badge_len;                    // 0: no badge
    char badge[HUD_MSG_BADGE_BYTES];
    u32 kind;      // 0 to 3: the kind's text styles when drawing
    i32 priority;  // higher goes first in the queue and interrupts lower
    f32 duration;  // seconds shown before fading out; 0 or less: until replaced or dismissed
    f32 delay;     // seconds before the message enters its channel; 0 or less: at once
    u32 id;        // non-zero: pushing the same id again updates the message in place
};
static_assert(sizeof(HudMessage) == 452, "HudMessage is 452 bytes");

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
struct HudMsgRequest {
    u32 op;       // HudMsgOp
    u32 channel;
    HudMessage message;  // zero for a dismiss
};

// Any lane: records the push as a request entity (inside a flush, in the lane's command buffer).
// Fatal ("hud_msg_push: channel or kind out of range") for a channel above 2 or a kind above 3.
void hud_msg_push(EcsWorld* w, const HudMessage* message);
// Every lane, every frame.
void hud_msg_schedule(EcsWorld* w);
