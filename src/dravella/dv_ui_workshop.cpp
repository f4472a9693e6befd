// The workshop, contracts and badge cabinet pages (filled in by their own change).
#include "dravella/dv_ui_garage.h"

void dv_ui_workshop(EcsWorld*, DvUi*, const InputSystem*, b32, b32) {}
void dv_ui_contracts(EcsWorld*, DvUi*, const InputSystem*, b32) {}
void dv_ui_badge_cabinet(EcsWorld*, DvUi*, const InputSystem*, b32) {}
