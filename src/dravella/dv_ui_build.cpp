// The engine build page (filled in by its own change).
#include "dravella/dv_ui_garage.h"

void dv_ui_engine_build(EcsWorld*, DvUi*, const InputSystem*, b32) {}
