// Least forms of the entry points the other game audio modules provide, so the core links and
// runs on its own: silence, nothing loaded, no gameplay bank. Each module removes its block when
// it brings the real function.
#include "dravella/dv_audio.h"

// Announcer.
void dv_announcer_consolidate(EcsIter* it) { (void)it; }
void dv_announcer_load(EcsWorld* w) { (void)w; }

// Banter.
void dv_banter_consolidate(EcsIter* it) { (void)it; }
void dv_banter_load(EcsWorld* w) { (void)w; }
