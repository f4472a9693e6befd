// Steam access resolved at run time: lobbies, friends, invites, rich presence and networking
// messages. The game plays offline when the platform is unavailable.
//
// This is the module's first form: the set-up and the per-frame step. The Steam library is not
// looked for yet, so the game plays offline.
#pragma once
#include "lib/base.h"

struct EcsWorld;

void dv_steam_load(EcsWorld* w);
void dv_steam_frame(EcsWorld* w);
