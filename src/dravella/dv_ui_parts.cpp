/*
 * Holds the engine part catalogue and turns parts into driving factors. `dv_engine_part_stats`
 * takes one part's six factors and applies the world's rules, then the off-road penalties.
 * `dv_engine_build_stats` combines the left and right parts of a save with its three upgrade tiers
 * and then the pilot's bonus. Any part number outside the catalogue falls back to VECTOR
 * everywhere.
 */
#include "dravella/dv_ui_parts.h"

#include "dravella/dv_career.h"

// These values match the catalogue rows, so the world rules can single out a specialist by its
// index.
enum {
    DV_PART_VECTOR = 0,
    DV_PART_LANCER = 1,
    DV_PART_DUNE_HAULER = 2,
    DV_PART_CRYO_FIN = 3,
    DV_PART_REED_GHOST = 4,
    DV_PART_ARC_COIL = 5,
};

// World ids as the switch below reads them; any other value takes no world rule.
enum {
    DV_WORLD_KESH_DUNES = 0,
    DV_WORLD_NIVAL_RIDGE = 1,
    DV_WORLD_VERDANT_BASIN = 2,
    DV_WORLD_CINDER_RUN = 3,
    DV_WORLD_IRON_REACH = 4,
    DV_WORLD_LUMEN_MARSH = 5,
    DV_WORLD_ZEPHYR_RUINS = 6,
};

// The descriptions match reading the six floats as thrust, steering, heat, cooling, top speed and
// grip, the order in which the stats below copy them. Rows 6 onward only change looks and carry
// VECTOR's factors.
static const DvEnginePart kDvEngineParts[DV_ENGINE_PART_COUNT] = {
    {"VECTOR", "Predictable on every circuit", "No terrain specialization", 0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {"LANCER", "Fast straights / +10% top speed", "+22% heat / weak loose-surface grip", 500, 1.08f, 0.94f, 1.22f, 0.92f,
     1.10f, 0.88f},
    {"DUNE HAULER", "Loose ground / +15% grip", "-8% top speed / slower steering", 0, 1.06f, 0.94f, 0.96f, 1.02f, 0.92f,
     1.15f},
    {"CRYO FIN", "Ice specialist / -18% heat", "-5% thrust / loses cooling in lava", 650, 0.95f, 1.04f, 0.82f, 1.18f, 1.0f,
     1.04f},
    {"REED GHOST", "Marsh specialist / +10% steering", "-4% top speed / +10% heat", 800, 1.02f, 1.10f, 1.10f, 1.0f, 0.96f,
     1.06f},
    {"ARC COIL", "Crystal specialist / +12% thrust", "+25% heat / -10% grip", 1000, 1.12f, 1.02f, 1.25f, 0.90f, 1.04f,
     0.90f},
    {"TURBOFAN", "Big-intake drum / looks only", "Handles like the VECTOR", 350, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {"NEEDLE", "Twin-barrel jet / looks only", "Handles like the VECTOR", 350, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {"BRUTE", "Armoured rocket block / looks only", "Handles like the VECTOR", 350, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {"HALO", "Ion ring / looks only", "Handles like the VECTOR", 350, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {"BRASSHEART", "Weathered brass turbine / looks only", "Handles like the VECTOR", 450, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
     1.0f},
    {"RUSTBUCKET", "Armoured rust-red drum / looks only", "Handles like the VECTOR", 450, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
     1.0f},
    {"STINGER", "Hazard-striped needle turbine / looks only", "Handles like the VECTOR", 450, 1.0f, 1.0f, 1.0f, 1.0f,
     1.0f, 1.0f},
};

// Example: part 13 or a huge value maps to 0, VECTOR.
static u32 dv_engine_part_id(u32 part) { return part >= 1 && part < DV_ENGINE_PART_COUNT ? part : (u32)DV_PART_VECTOR; }

DvEnginePart* dv_engine_part_info(DvEnginePart* out, u32 part) {
    *out = kDvEngineParts[dv_engine_part_id(part)];
    return out;
}

DvEngineStats* dv_engine_part_stats(DvEngineStats* out, u32 part, u32 world, u32 off_road) {
    const u32 id = dv_engine_part_id(part);
    const DvEnginePart* p = &kDvEngineParts[id];
    // The factors start as the catalogue row, and the world and off-road steps multiply onto them
    // in that order.
    DvEngineStats s = {p->thrust, p->steering, p->heat, p->cooling, p->top_speed, p->grip};
    // "Instead" in the world rules: the specialist's own factor replaces the general one.
    switch (world) {
    // Every part gains 12% cooling here. CRYO FIN gains grip and top speed where the others lose
    // 20% grip.
    case DV_WORLD_NIVAL_RIDGE:
        s.cooling *= 1.12f;
        if (id == DV_PART_CRYO_FIN) {
            s.grip *= 1.04f;
            s.top_speed *= 1.06f;
        } else {
            s.grip *= 0.8f;
        }
        break;
    case DV_WORLD_CINDER_RUN:
        if (id == DV_PART_DUNE_HAULER) {
            // In the lava world DUNE HAULER's heat is cut slightly where every other part's rises
            // 15%. CRYO FIN additionally loses a quarter of its cooling.
            s.heat *= 0.9775f;
        } else {
            s.heat *= 1.15f;
        }
        if (id == DV_PART_CRYO_FIN) s.cooling *= 0.75f;
        break;
    case DV_WORLD_LUMEN_MARSH:
        if (id == DV_PART_REED_GHOST) {
            s.grip *= 1.098f;
            s.thrust *= 1.08f;
        } else {
            s.grip *= 0.9f;
        }
        break;
    case DV_WORLD_ZEPHYR_RUINS:
        if (id == DV_PART_ARC_COIL) {
            s.thrust *= 1.08f;
            s.heat *= 0.9f;
        }
        break;
    case DV_WORLD_KESH_DUNES:
    case DV_WORLD_VERDANT_BASIN:
        if (id == DV_PART_DUNE_HAULER) s.thrust *= 1.05f;
        break;
    case DV_WORLD_IRON_REACH:
        if (id == DV_PART_LANCER) s.cooling *= 1.1f;
        break;
    default:
        break;
    }
    // Off-road, DUNE HAULER loses only 2% thrust and grip. The others lose 12% grip, and thrust by
    // part: REED GHOST 4%, LANCER 18%, the rest 10%. Example: LANCER's thrust becomes 1.08 × 0.82
    // ≈ 0.886.
    if (off_road) {
        if (id == DV_PART_DUNE_HAULER) {
            s.thrust *= 0.98f;
            s.grip *= 0.98f;
        } else {
            s.thrust *= id == DV_PART_REED_GHOST ? 0.96f : id == DV_PART_LANCER ? 0.82f : 0.9f;
            s.grip *= 0.88f;
        }
    }
    *out = s;
    return out;
}

static u32 dv_engine_tier(u32 level) { return level < 3u ? level : 3u; }

DvEngineStats* dv_engine_build_stats(DvEngineStats* out, const DvCareerSave* save, u32 world, u32 off_road) {
    DvEngineStats l, r;
    dv_engine_part_stats(&l, save->left, world, off_road);
    dv_engine_part_stats(&r, save->right, world, off_road);
    // With both tiers at 0, each sum times 0.5 is the average of the two parts.
    const f32 t_sum = l.thrust + r.thrust;
    const f32 s_sum = l.steering + r.steering;
    const f32 h_sum = l.heat + r.heat;
    const f32 c_sum = l.cooling + r.cooling;
    // Tiers run 0..3; an edited save may hold more, and cooling tier 13 would turn heat negative,
    // so the arithmetic takes them clamped (the workshop still shows the stored number).
    const f32 kt = (f32)dv_engine_tier(save->levels.items[0]);
    const f32 kc = (f32)dv_engine_tier(save->levels.items[1]);
    const f32 ks = (f32)dv_engine_tier(save->levels.items[2]);
    DvEngineStats s;
    // Example: two VECTORs at thrust tier 3 give 2 × 3 × 0.03 + 1 = 1.18. At cooling tier 3, heat
    // becomes 1 − 0.24 = 0.76 and cooling becomes 1.3.
    s.thrust = t_sum * kt * 0.03f + t_sum * 0.5f;
    s.steering = s_sum * ks * 0.025f + s_sum * 0.5f;
    s.heat = h_sum * 0.5f - h_sum * kc * 0.04f;
    s.cooling = c_sum * kc * 0.05f + c_sum * 0.5f;
    // Top speed and grip are plain averages that no tier changes.
    s.top_speed = (l.top_speed + r.top_speed) * 0.5f;
    s.grip = (l.grip + r.grip) * 0.5f;
    // Each pilot case recomputes its stats from the same sums and tiers, with both terms scaled by
    // the bonus. For example, 0.54 and 0.027 are 1.08 times the base 0.5 and 0.025.
    switch (save->pilot) {
    case 1:  // NYX: +8% steering / -3% top speed
        s.top_speed = s.top_speed * 0.97f;
        s.steering = s_sum * 0.54f + s_sum * ks * 0.027f;
        break;
    case 2:  // BRAKK: +8% thrust / +8% boost heat
        s.thrust = t_sum * 0.54f + t_sum * kt * 0.0324f;
        s.heat = h_sum * 0.54f - h_sum * kc * 0.0432f;
        break;
    case 3:  // UNIT 7: +15% cooling / -4% thrust
        s.cooling = c_sum * kc * 0.0575f + c_sum * 0.575f;
        s.thrust = t_sum * kt * 0.0288f + t_sum * 0.48f;
        break;
    default:  // VEDU and any other value: balanced
        break;
    }
    *out = s;
    return out;
}
