// The paddock's frame (filled in by its own change).
#include "dravella/dv_ui_garage.h"

void dv_ui_garage(EcsWorld*, DvUi*, const DvHudLayout*, const InputSystem*, f32, f32, f32, b32) {}
