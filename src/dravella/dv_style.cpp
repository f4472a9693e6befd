#include "dravella/dv_style.h"

void dv_style_step(EcsIter* it) { (void)it; }
