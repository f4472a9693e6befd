#include "gameplay/hud/hud_messages.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

HudMessages* hud_msg_init(EcsWorld* w, const HudMsgChannelSettings* settings) {
    const i32 id = ecs_resource_ensure(w, sizeof(HudMessages), alignof(HudMessages), "HudMessages");
    HudMessages* m = (HudMessages*)ecs_resource_get_or_alloc(w, id);
    memset(m, 0, sizeof *m);
    if (settings) memcpy(m->settings, settings, sizeof m->settings);
    return m;
}

void hud_msg_schedule(EcsWorld* w) { (void)w; }
