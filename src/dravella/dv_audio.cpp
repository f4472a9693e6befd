#include "dravella/dv_audio.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

void dv_audio_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvAudio), alignof(DvAudio), "DvAudio");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvAudio));
}

void dv_audio_update(EcsWorld* w) { (void)w; }
void dv_audio_schedule(EcsWorld* w) { (void)w; }
