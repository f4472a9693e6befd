// The engine build page's pure parts: pilot names, the stat as printed and the equip rule. The
// page itself (dv_ui_engine_build) is declared with the other garage pages in dv_ui_garage.h.
#pragma once
#include "lib/base.h"

struct DvCareer;

// Pilot 0 "VEDU" / "HUMAN", 1 "NYX" / "VEYRA", 2 "BRAKK" / "KORR", 3 "UNIT 7" / "SYNTHETIC"; any
// other value reads as VEDU.
const char* dv_ui_build_pilot_name(u32 pilot);
const char* dv_ui_build_pilot_origin(u32 pilot);
// A multiplier as the page prints it: value x 100 to the nearest unsigned integer, halves away
// from zero (1.0 prints 100); negative values and NaN print 0.
u32 dv_ui_build_stat(f32 value);
// Fits `part` on `side` (0 left, 1 right) when the licence is owned and the part is not already
// there; marks the career dirty. Returns whether the build changed.
b32 dv_ui_build_equip(DvCareer* career, u32 side, u32 part);
