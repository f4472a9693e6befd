#include "dravella/dv_cup.h"

void dv_cup_score(EcsIter* it) { (void)it; }
