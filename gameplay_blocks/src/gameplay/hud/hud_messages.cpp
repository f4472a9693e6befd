#include "gameplay/hud/hud_messages.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "lib/log.h"

HudMessages* hud_msg_init(EcsWorld* w, const HudMsgChannelSettings* settings) {
    const i32 id = ecs_resource_ensure(w, sizeof(HudMessages), alignof(HudMessages), "HudMessages");
    HudMessages* m = (HudMessages*)ecs_resource_get_or_alloc(w, id);
    memset(m, 0, sizeof *m);
    if (settings) memcpy(m->settings, settings, sizeof m->settings);
    return m;
}

void hud_msg_schedule(EcsWorld* w) { (void)w; }

void hud_msg_push(EcsWorld* w, const HudMessage* message) {
    KX_ASSERTF(message->channel < HUD_MSG_CHANNELS && message->kind < HUD_MSG_KINDS,
               "assert triggered: hud_msg_push: channel or kind out of range");
    HudMsgRequest r = {};
    r.op = HUD_MSG_OP_PUSH;
    r.channel = message->channel;
    r.message = *message;
    if (r.message.title_len > HUD_MSG_TITLE_BYTES) r.message.title_len = HUD_MSG_TITLE_BYTES;
    if (r.message.subtitle_len > HUD_MSG_SUBTITLE_BYTES) r.message.subtitle_len = HUD_MSG_SUBTITLE_BYTES;
    if (r.message.badge_len > HUD_MSG_BADGE_BYTES) r.message.badge_len = HUD_MSG_BADGE_BYTES;
    const EcsEntity e = ecs_entity_new(w);
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, HudMsgRequest), &r);
}
