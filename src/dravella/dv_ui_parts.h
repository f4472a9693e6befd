// Engine parts: the catalogue of the thirteen engine parts a pod can carry, and the arithmetic that
// turns a career build (two engines, workshop tiers, pilot) into the six multipliers the race uses.
//
// Pure computation: no state, no allocation; callable from any thread. Part ids outside 1..12 read
// as the VECTOR (id 0). The six multipliers always come in the order thrust, steering, heat,
// cooling, top speed, grip; 1.0 is the VECTOR's baseline.
#pragma once
#include "lib/base.h"

struct DvCareerSave;

enum { DV_ENGINE_PART_COUNT = 13 };

struct DvEnginePart {
    const char* name;      // in capitals, "LANCER"
    const char* blurb;     // its strength
    const char* drawback;  // its weakness or remark
    u32 price;             // licence price in credits; 0 for the two starting parts
    f32 thrust, steering, heat, cooling, top_speed, grip;
};

struct DvEngineStats {
    f32 thrust, steering, heat, cooling, top_speed, grip;
};

// Fills *out with the catalogue entry of `part` and returns out.
DvEnginePart* dv_engine_part_info(DvEnginePart* out, u32 part);
// The multipliers of one part on world `world`, on the road (off_road 0) or off it.
DvEngineStats* dv_engine_part_stats(DvEngineStats* out, u32 part, u32 world, u32 off_road);
// The multipliers of a whole career build (`left`, `right`, `levels`, `pilot` of the save); the
// workshop tiers count as at most 3.
DvEngineStats* dv_engine_build_stats(DvEngineStats* out, const DvCareerSave* save, u32 world, u32 off_road);
