#include "dravella/dv_cup.h"

void dv_cup_score(EcsIter* it) { (void)it; }

u32 dv_cup_place(const DvCupTable* t, u32 slot) {
    const u32 s = slot & 7;
    u32 place = 1;
    for (u32 j = 0; j < 8; ++j) {
        if (j == s) continue;
        const b32 ahead = t->points[j] > t->points[s] ||
                          (t->points[j] == t->points[s] && t->heat_place[j] < t->heat_place[s]);
        place += ahead ? 1u : 0u;
    }
    return place;
}
