// The Party Cup: heats over several worlds with points per place.
//
// This is the module's first form: the cup's scoring system with its access list and an empty
// body; the cup comes later.
#pragma once
#include "lib/base.h"

struct EcsIter;

void dv_cup_score(EcsIter* it);
