// Scatter fields: static fields of placed instances (rocks, plants, props) built into drawable
// rows with optional static colliders, their levels of detail and culling.
//
// This is the block's first form: the per-frame schedule entry the game frame calls. Fields, rows
// and their systems come later; until then scatter_schedule queues nothing.
#pragma once
#include "lib/base.h"

struct EcsWorld;

// Every lane, every frame.
void scatter_schedule(EcsWorld* w);
