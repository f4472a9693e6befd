#include "dravella/dv_cup.h"

#include <string.h>

#include "lib/random.h"

void dv_cup_setup(DvCupTable* t, u32 first_world, u32 world_count, u64 seed) {
    memset(t, 0, sizeof *t);
    t->active = 1;
    t->seed = seed;
    Rng rng;
    rng_init(&rng, (u32)seed);
    const u32 n = world_count ? world_count : 1;
    const u32 f = first_world % n;
    if (n < 2) {
        for (u32 i = 0; i < DV_CUP_HEATS; ++i) t->worlds[i] = f;
    } else {
        // The other worlds, the first one taken out, in a shuffled order.
        u32 d[64];
        const u32 m = n < 64 ? n : 64;
        for (u32 i = 0; i < m; ++i) d[i] = i;
        if (f < m) d[f] = d[m - 1];
        for (u32 e = m - 1; e >= 2; --e) {
            const u32 r = rng_next_u32(&rng) % e;
            const u32 x = d[e - 1];
            d[e - 1] = d[r];
            d[r] = x;
        }
        t->worlds[0] = f;
        for (u32 i = 1; i < DV_CUP_HEATS; ++i) t->worlds[i] = d[(i - 1) % (m - 1)];
    }
    // Neighbouring heats never share a rule; the first heat is always classic.
    t->rules[0] = 0;
    for (u32 i = 1; i < DV_CUP_HEATS; ++i) {
        u32 rule = rng_next_u32(&rng) % 5 + 1;
        if (rule == t->rules[i - 1]) rule = rule % 5 + 1;
        t->rules[i] = rule;
    }
}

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
