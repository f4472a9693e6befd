// HUD messages: three independent channels of short announcements (a banner, a toast, a hint
// line). A channel shows one message at a time: it fades it in, keeps it for its duration, fades
// it out and then shows the next one from its queue of eight, ordered by priority. A message with
// an id updates itself in place when pushed again; a channel can be dismissed. In replace mode a
// new message takes the channel at once and empties its queue.
//
// Pushes and dismissals travel as request entities (`HudMsgRequest`), so any system on any lane may
// make them; hud_msg_request_system applies them and hud_msg_tick_system ages the channels, both
// single-threaded over the `HudMessages` singleton, once a frame.
//
// Rules for callers:
// - hud_msg_init once per world on the main lane at game init, before the first hud_msg_schedule.
// - hud_msg_push and hud_msg_dismiss from any lane: inside a flush (or a deferred scope) the request
//   is recorded in the lane's command buffer and applied at its end; it is seen by the next run of
//   hud_msg_request_system. A channel above 2 or a kind above 3 is a caller's error (fatal).
// - Texts are UTF-8 bytes, not NUL-terminated; lengths above the fields' sizes are cut at push.
// - Nothing but these systems and hud_msg_init writes `HudMessages`; readers (drawing) read it on
//   the main lane between flushes.
// - Log lines use the category "hud".
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct EcsIter;

enum {
    HUD_MSG_CHANNELS = 3,
    HUD_MSG_KINDS = 4,
    HUD_MSG_QUEUE = 8,
    HUD_MSG_DELAYED = 8,
    HUD_MSG_TITLE_BYTES = 256,
    HUD_MSG_SUBTITLE_BYTES = 128,
    HUD_MSG_BADGE_BYTES = 32,
};

enum HudMsgState : u32 { HUD_MSG_EMPTY = 0, HUD_MSG_FADING_IN = 1, HUD_MSG_SHOWING = 2, HUD_MSG_FADING_OUT = 3 };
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

struct HudMsgDelayed {
    HudMessage message;
    f32 delay;  // seconds left
};

struct HudMsgChannel {
    HudMessage current;
    u32 state;  // HudMsgState
    f32 alpha;  // fade progress 0 to 1
    f32 shown;  // seconds spent showing
    u32 serial; // +1 each time a message starts being shown
    HudMessage queue[HUD_MSG_QUEUE];  // higher priority first, equal ones in arrival order
    u32 queue_count;
    HudMsgDelayed delayed[HUD_MSG_DELAYED];  // in arrival order
    u32 delayed_count;
};

struct HudMessages {
    HudMsgChannelSettings settings[HUD_MSG_CHANNELS];
    HudMsgChannel channels[HUD_MSG_CHANNELS];
};

struct HudMsgRequest {
    u32 op;       // HudMsgOp
    u32 channel;
    HudMessage message;  // zero for a dismiss
};

// What hud_msg_current reports of a channel.
struct HudMsgCurrent {
    const HudMessage* message;
    u32 state;
    f32 alpha;
    u32 serial;
    u32 reserved;  // 0
};

// Makes (or finds) "HudMessages", zeroes it and copies the three channel settings when given.
HudMessages* hud_msg_init(EcsWorld* w, const HudMsgChannelSettings* settings);
// Any lane. Fatal ("hud_msg_push: channel or kind out of range") for a channel above 2 or a kind
// above 3.
void hud_msg_push(EcsWorld* w, const HudMessage* message);
// Any lane. Empties the channel's queue and delayed list and fades out what it shows. Fatal for a
// channel above 2.
void hud_msg_dismiss(EcsWorld* w, u32 channel);
// Every lane, every frame: the main lane registers the two systems once per world and queues them.
void hud_msg_schedule(EcsWorld* w);
// False when the channel is empty (or not a channel); else fills `out` and returns true.
bool hud_msg_current(const HudMessages* messages, u32 channel, HudMsgCurrent* out);

// The channel rules, open to tests and to callers that hold the singleton outside a flush.
void hud_msg_enqueue(HudMessages* m, const HudMessage* message);
void hud_msg_age(HudMessages* m, u32 channel, f32 dt);
// Dismisses a channel at once (what a dismiss request does).
void hud_msg_apply_dismiss(HudMessages* m, u32 channel);

// The systems.
void hud_msg_request_system(EcsIter* it);
void hud_msg_tick_system(EcsIter* it);
