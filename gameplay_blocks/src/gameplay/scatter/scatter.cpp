#include "gameplay/scatter/scatter.h"

void scatter_schedule(EcsWorld* w) { (void)w; }
