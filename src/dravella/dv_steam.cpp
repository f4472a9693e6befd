#include "dravella/dv_steam.h"

void dv_steam_load(EcsWorld* w) { (void)w; }
void dv_steam_frame(EcsWorld* w) { (void)w; }
