// The market and pilots pages (filled in by their own change).
#include "dravella/dv_ui_garage.h"

void dv_ui_market(EcsWorld*, DvUi*, const InputSystem*, b32, b32) {}
void dv_ui_pilots(EcsWorld*, DvUi*, const InputSystem*, b32) {}
