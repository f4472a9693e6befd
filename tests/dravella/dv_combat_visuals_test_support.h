// The combat visuals' pool as it is spawned with every model missing and no shield material: the
// (category, index, part) of each entity, all procedural.
#pragma once
#include <vector>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_visuals.h"

inline std::vector<DvCombatVisual> dv_combat_stand_in_pool() {
    std::vector<DvCombatVisual> v;
    auto add = [&](u32 c, u32 i, u32 p) { v.push_back(DvCombatVisual{c, i, p, 0}); };
    for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) {
        add(0, i, 0), add(0, i, 1);
        if (i % 3 == 1)
            for (u32 p = 2; p <= 6; ++p) add(0, i, p);  // the carrier body and its rotors
    }
    for (u32 i = 0; i < DV_COMBAT_MINES; ++i) add(1, i, 0), add(1, i, 1), add(1, i, 2);
    for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i)
        for (u32 p = 0; p <= 3; ++p) add(2, i, p);
    for (u32 i = 0; i < DV_COMBAT_PROJECTILES; ++i) add(3, i, 0), add(3, i, 1), add(3, i, 3);
    for (u32 i = 0; i < DV_COMBAT_FIELDS; ++i)
        for (u32 p = 0; p <= 5; ++p) add(4, i, p);
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) add(5, i, 0), add(5, i, 1), add(5, i, 2), add(5, i, 3);
    for (u32 i = 0; i < DV_MAX_PODS; ++i)
        for (u32 p = 1; p <= 4; ++p) add(6, i, p);
    for (u32 i = 0; i < DV_COMBAT_STREAKS; ++i) add(7, i, 0);
    return v;
}
