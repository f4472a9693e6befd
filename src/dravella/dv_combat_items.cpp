/*
 * Runs combat items from pickup to use. dv_combat_pickup rolls items from the kItems weights by
 * race position into the pod's four-slot hand. dv_item_use spends one slot: it chooses a target
 * with item_target, then changes the pod directly, places mines or fields in DvCombat, or spawns
 * projectiles that dv_projectiles_update flies later. Player presses (dv_combat_use_buttons) and
 * AI timing (dv_combat_use_ai) both go through dv_item_use, which removes the slot only on
 * success. Per-step helpers run the tether hook, twin-cannon bursts, heat vents and seeker
 * warnings, and all randomness draws from combat->rng.
 */
#include "dravella/dv_combat_items.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_car_ai.h"
#include "dravella/dv_flow.h"
#include "engine/ecs/ecs_table.h"

namespace {

// There is one row per item index. weight holds the pickup weights per position group, and sound
// is the event pushed when the item is used.
struct DvItemInfo {
    const char* name;
    u32 weight[3];  // position groups: leading, middle, trailing
    u32 sound;
};

// Row 0 is the empty slot. Its weights are zero, so it is never rolled, and dv_item_name maps
// out-of-range items to it.
const DvItemInfo kItems[DV_ITEM_KINDS + 1] = {
    {"FIND A SUPPLY DRONE", {0, 0, 0}, 0},
    {"ION PULSE", {7, 22, 22}, DV_COMBAT_SOUND_ION_PULSE},
    {"SCRAP MINES x3", {23, 8, 8}, DV_COMBAT_SOUND_DROP},
    {"BOOST CELL", {12, 12, 24}, DV_COMBAT_SOUND_BOOST},
    {"COOLANT BURST", {23, 12, 12}, DV_COMBAT_SOUND_COOLANT},
    {"FLUX SHIELD", {24, 10, 10}, DV_COMBAT_SOUND_SHIELD},
    {"TETHER HOOK", {3, 12, 12}, DV_COMBAT_SOUND_HOOK_THROWN},
    {"GRAV WELL", {5, 9, 9}, DV_COMBAT_SOUND_DROP},
    {"DUST BOMB", {3, 10, 10}, DV_COMBAT_SOUND_DUST_BOMB},
    {"LEADER SEEKER", {0, 0, 3}, DV_COMBAT_SOUND_BOOST},
    {"FREEZE BOMB", {18, 10, 10}, DV_COMBAT_SOUND_FREEZE_BOMB},
    {"LASER CANNON", {10, 24, 24}, DV_COMBAT_SOUND_CANNON},
    {"TWIN CANNON x5", {14, 24, 24}, DV_COMBAT_SOUND_CANNON},
};

// Pickup: second-roll chances (leading places, the rest), the drone's return, s.
const f32 kSecondRollLead = 0.1f, kSecondRollTrail = 0.3f;
// Seconds until a taken drone offers items again; the wait is shorter under scrap rain.
const f32 kDroneRespawn = 5.0f, kDroneRespawnScrapRain = 2.5f;
// How long the pickup notice and the full-hand notice show, in seconds.
const f32 kPickupNotice = 3.5f, kFullNotice = 1.5f;
// Targets: the nemesis reach, the reach ahead, m.
const f32 kNemesisReach = 300.0f, kAheadReach = 240.0f;
// Projectile items.
const f32 kMuzzleAhead = 7.0f, kPulseSpeed = 260.0f, kSeekerLife = 15.0f, kProjectileLife = 6.0f;
// The laser spawns 8 m ahead and flies at 850 m/s for 0.65 s, about 550 m. Its auto-aim takes a
// racer 8..350 m away whose direction has a cosine of at least 0.985 with the heading.
const f32 kLaserAhead = 8.0f, kLaserSpeed = 850.0f, kLaserLife = 0.65f, kLaserMin = 8.0f, kLaserMax = 350.0f,
          kLaserCone = 0.985f;
// Twin-cannon shots leave 5.5 m ahead, 1.4 m to one side and 0.5 m up, at 340 m/s plus the car's
// velocity, and live 0.85 s. Shots are 0.12 s apart, and other racers' shots are heard within 120
// m of the player.
const f32 kCannonAhead = 5.5f, kCannonSide = 1.4f, kCannonUp = 0.5f, kCannonSpeed = 340.0f, kCannonLife = 0.85f,
          kCannonMin = 4.0f, kCannonMax = 260.0f, kCannonCone = 0.94f, kCannonCooldown = 0.12f,
          kCannonHearing = 120.0f;
// Tether values: hook reach, pull duration, break distance, pull acceleration along the car's own
// heading, final kick in m/s, and turbo time after the pull.
const f32 kHookReach = 100.0f, kHookTime = 1.5f, kTetherBreak = 150.0f, kTetherPull = 28.0f, kTetherKick = 18.0f,
          kTetherTurbo = 2.5f;
const f32 kDustReach = 450.0f;
// The heat_dump window after a vent or coolant burst, during which seekers are refused; the vent
// cooldown; and the seeker warning distance.
const f32 kHeatDump = 0.3f, kVentCooldown = 3.0f, kSeekerWarning = 28.0f;
const f32 kItemVolume = 0.65f, kDeniedVolume = 0.35f;

f32 dist3(const f32 a[3], const f32 b[3]) {
    const f32 x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return sqrtf(x * x + y * y + z * z);
}

// The car's right: (forward.z, 0, -forward.x).
void right_of(const DvCar* car, f32 out[3]) {
    out[0] = car->forward[2];
    out[1] = 0.0f;
    out[2] = -car->forward[0];
}

b32 racer_live(const DvStandings* standings, u32 i) {
    // A slot counts only when it holds an entity and has not finished.
    return standings->entries[i].entity != 0 && !standings->entries[i].finished;
}

b32 racer_lookup(EcsWorld* w, EcsEntity e, DvCar** car, DvPod** pod, DvCarEvents** events) {
    // The outputs are written only past this check, and the result is 1 only when all three
    // components exist.
    if (!w || !e) return 0;
    *car = (DvCar*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCar));
    *pod = (DvPod*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPod));
    *events = (DvCarEvents*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCarEvents));
    return *car && *pod && *events;
}

// Aim along `forward`, or at the nearest live racer other than `racer` in [min, max) m whose
// direction lies within the cone, led by `rel_velocity`(its velocity minus `own_velocity`) over
// the flight time at `speed`.
void aim_ahead(const DvStandings* standings, u32 racer, const DvCar* car, const f32 own_velocity[3], f32 min, f32 max,
               f32 cone, f32 speed, f32 aim[3]) {
    // The aim falls back to the heading when no racer qualifies.
    memcpy(aim, car->forward, 3 * sizeof(f32));
    f32 best = max;
    i32 found = -1;
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        if (i == racer || !racer_live(standings, i)) continue;
        const f32* p = standings->entries[i].position;
        const f32 d[3] = {p[0] - car->position[0], p[1] - car->position[1], p[2] - car->position[2]};
        const f32 l = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // best starts at max, so the range is [min, max) and each later candidate must be nearer
        // than the last. The negated tests also drop NaN distances.
        if (!(l >= min) || !(l < best)) continue;
        // Dividing by l turns the dot product into the cosine between the heading and the target
        // direction.
        if ((d[0] * car->forward[0] + d[1] * car->forward[1] + d[2] * car->forward[2]) / l < cone) continue;
        best = l;
        found = (i32)i;
    }
    if (found < 0) return;
    const f32* p = standings->entries[found].position;
    const f32* v = standings->entries[found].velocity;
    f32 a[3];
    // The lead time is distance over shot speed. Example: a laser aimed at a racer 170 m away
    // moving 50 m/s sideways relative to the shooter leads by 0.2 s, shifting the aim by 10 m. The
    // cannon passes the car's velocity as own_velocity because its shot inherits that velocity;
    // the laser passes zero.
    for (u32 k = 0; k < 3; ++k) a[k] = p[k] - car->position[k] + (v[k] - own_velocity[k]) * best / speed;
    const f32 l = sqrtf(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    if (l > 0.0f)
        for (u32 k = 0; k < 3; ++k) aim[k] = a[k] / l;
}

// The target of a use by `racer`: the player when the racer is the nemesis and the player is
// ahead within reach; else the leader (seeker) or the nearest racer ahead within reach. 8: none.
u32 item_target(const DvCombat* combat, const DvStandings* standings, u32 racer, const DvCar* car, u32 item) {
    const DvStandingsEntry* me = &standings->entries[racer];
    const DvStandingsEntry* player = &standings->entries[0];
    // The nemesis rule applies only to AI racers. It returns the player when the player is ahead
    // and within 300 m, which is past the usual 240 m reach.
    if (racer != 0 && racer == combat->nemesis && racer_live(standings, 0) && player->progress > me->progress &&
        dist3(player->position, car->position) <= kNemesisReach)
        return 0;
    u32 target = DV_COMBAT_NO_RACER;
    f32 best = kAheadReach;
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        if (i == racer || !racer_live(standings, i)) continue;
        const DvStandingsEntry* e = &standings->entries[i];
        // A seeker takes the first live other racer of rank 1, whatever its distance or progress.
        // When the user holds rank 1 itself, the result is DV_COMBAT_NO_RACER.
        if (item == DV_ITEM_LEADER_SEEKER) {
            if (e->rank == 1) return i;
            continue;
        }
        // Other items need a racer with strictly more progress. The nearest within 240 m wins, and
        // the lower slot wins a tie.
        if (!(e->progress > me->progress)) continue;
        const f32 d = dist3(e->position, car->position);
        if (d < best) best = d, target = i;
    }
    return target;
}

// The first three free dropped-mine slots, or false when fewer than three are free.
b32 drop_mines(DvCombat* combat, u32 racer, const DvCar* car) {
    // Only slots from DV_COMBAT_COURSE_MINES upward hold dropped mines. All three mines are
    // placed, or none.
    u32 free_slots[3], n = 0;
    for (u32 i = DV_COMBAT_COURSE_MINES; i < DV_COMBAT_MINES && n < 3; ++i)
        if (!combat->mines[i].active) free_slots[n++] = i;
    if (n < 3) return 0;
    f32 right[3];
    right_of(car, right);
    for (u32 k = 0; k < 3; ++k) {
        DvMine* m = &combat->mines[free_slots[k]];
        memset(m, 0, sizeof *m);
        // For k = 0, 1 and 2 the mines sit 9, 12 and 15 m behind, at -5, 0 and +5 m along the
        // right vector, and 1.5 m below the car.
        const f32 back = 9.0f + 3.0f * (f32)k, across = 5.0f * ((f32)k - 1.0f);
        for (u32 c = 0; c < 3; ++c) m->position[c] = car->position[c] - car->forward[c] * back + right[c] * across;
        m->position[1] -= 1.5f;
        m->owner = racer;
        m->active = 1;
    }
    return 1;
}

b32 drop_field(DvCombat* combat, u32 racer, const DvCar* car, u32 kind, f32 time_left) {
    // The first field slot with no time left is filled, 12 m behind the car, with its hit_mask
    // cleared.
    for (u32 i = 0; i < DV_COMBAT_FIELDS; ++i) {
        DvField* f = &combat->fields[i];
        if (f->time_left > 0.0f) continue;
        for (u32 c = 0; c < 3; ++c) f->position[c] = car->position[c] - car->forward[c] * 12.0f;
        f->time_left = time_left;
        f->owner = racer;
        f->kind = kind;
        f->hit_mask = 0;
        return 1;
    }
    return 0;
}

b32 fire_homing(DvCombat* combat, u32 racer, const DvCar* car, u32 target, u32 kind) {
    f32 p[3], v[3];
    for (u32 c = 0; c < 3; ++c) {
        // The projectile launches 7 m ahead at 260 m/s along the heading, and dv_projectile_home
        // steers it from then on.
        p[c] = car->position[c] + car->forward[c] * kMuzzleAhead;
        v[c] = car->forward[c] * kPulseSpeed;
    }
    return dv_combat_spawn_projectile(combat, racer, target, kind, p, v) != nullptr;
}

void dust_bomb(EcsWorld* w, DvCombat* combat, const DvStandings* standings, u32 racer, const DvCar* car) {
    (void)combat;
    // Hits every live racer that is ahead in progress and within 450 m. Each landed hit is
    // credited to the user the same way dv_hit_credit does it.
    const f32 progress = standings->entries[racer].progress;
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        if (i == racer || !racer_live(standings, i)) continue;
        const DvStandingsEntry* e = &standings->entries[i];
        if (!(e->progress > progress) || !(dist3(e->position, car->position) <= kDustReach)) continue;
        DvCar* vcar;
        DvPod* vpod;
        DvCarEvents* vevents;
        if (!racer_lookup(w, e->entity, &vcar, &vpod, &vevents)) continue;
        // The amount is 0 and the source is the user's car. A refused hit credits nothing.
        if (!dv_combat_hit_pod(vcar, vpod, vevents, car->position, 0.0f, DV_ITEM_DUST_BOMB)) continue;
        vpod->hit_by = racer;
        vpod->hit_serial += 1;
        vpod->hit_wreck = vpod->crash_left > 0.0f;
    }
}

void remove_slot(DvPod* pod, u32 slot) {
    // Items above the slot shift down by one and slot 3 is emptied. Example: [A, B, C, D] minus
    // slot 1 becomes [A, C, D, none]. item_age restarts at 0.
    for (u32 s = slot; s + 1 < 4; ++s) pod->items[s] = pod->items[s + 1];
    pod->items[3] = DV_ITEM_NONE;
    pod->item_count -= 1;
    pod->item_age = 0.0f;
}

void deny(DvCombat* combat, const DvCar* car) {
    // The denied sound is credited to racer 0; only the player path calls this.
    dv_combat_push_event(combat, car->position, kDeniedVolume, DV_COMBAT_SOUND_DENIED, 0);
}

}  // namespace

// An out-of-range item reads row 0's name.
const char* dv_item_name(u32 item) { return kItems[item <= DV_ITEM_KINDS ? item : 0].name; }

u32 dv_item_pickup_weight(u32 item, u32 position) {
    if (item == DV_ITEM_NONE || item > DV_ITEM_KINDS) return 0;
    // BOOST CELL and LEADER SEEKER keep their leading weight through the middle places.
    const b32 late = item == DV_ITEM_BOOST_CELL || item == DV_ITEM_LEADER_SEEKER;
    // Example: ION PULSE weighs 7 at positions up to 3 and 22 from 4 on. BOOST CELL weighs 12
    // through position 5 and 24 from position 6.
    const u32 group = late ? (position <= 5 ? 0 : 2) : (position < 4 ? 0 : position < 6 ? 1 : 2);
    return kItems[item].weight[group];
}

u32 dv_item_roll(Rng* rng, u32 position) {
    u32 sum = 0;
    for (u32 item = 1; item <= DV_ITEM_KINDS; ++item) sum += dv_item_pickup_weight(item, position);
    // The loop walks the items, subtracting weights until one weight exceeds what remains of x.
    // Example: at position 1 the weights sum to 142. An x of 35 passes ION PULSE (7) and SCRAP
    // MINES (23), leaving 5, and lands on BOOST CELL (12).
    f32 x = rng_range(rng, 0.0f, (f32)sum);
    for (u32 item = 1; item <= DV_ITEM_KINDS; ++item) {
        const f32 weight = (f32)dv_item_pickup_weight(item, position);
        if (weight > x) return item;
        x -= weight;
    }
    // This line is reached only when no weight exceeds the remaining x, for example when every
    // weight is zero.
    return DV_ITEM_COOLANT_BURST;
}

DvProjectile* dv_combat_spawn_projectile(DvCombat* combat, u32 owner, u32 target, u32 kind, const f32 position[3],
                                         const f32 velocity[3]) {
    // Takes the first free slot in index order and returns null when every slot is in flight. The
    // life set here is a default; the laser and cannon callers overwrite it.
    for (u32 i = 0; i < DV_COMBAT_PROJECTILES; ++i) {
        DvProjectile* p = &combat->projectiles[i];
        if (p->life > 0.0f) continue;
        memcpy(p->position, position, sizeof p->position);
        memcpy(p->velocity, velocity, sizeof p->velocity);
        p->owner = owner;
        p->target = target;
        p->kind = kind;
        p->life = kind == DV_PROJ_LEADER_SEEKER ? kSeekerLife : kProjectileLife;
        return p;
    }
    return nullptr;
}

void dv_combat_pickup(DvCombat* combat, const DvStandings* standings, u32 racer, DvPod* pod, DvCarEvents* events,
                      u32 drone) {
    // A full hand takes nothing and shows the full notice, and the drone's respawn timer is left
    // alone.
    if (pod->item_count >= 4) {
        pod->supply_full_notice = kFullNotice;
        return;
    }
    const u32 rank = racer < DV_MAX_PODS ? standings->entries[racer].rank : 0;
    const u32 place = racer < DV_MAX_PODS ? combat->cup_place[racer] : 0;
    // The worse of race rank and cup place chooses the weight group, so a pod leading the race but
    // trailing in the cup rolls as a trailer.
    const u32 p = place > rank ? place : rank;
    const u32 item = dv_item_roll(&combat->rng, p);
    pod->last_pickup = item;
    pod->items[pod->item_count++] = item;
    const f32 u = rng_range(&combat->rng, 0.0f, 1.0f);
    // A second item comes with a 10 % chance below position 5 and a 30 % chance from 5 on. It is
    // dropped if the first item filled the hand.
    if (u < (p < 5 ? kSecondRollLead : kSecondRollTrail)) {
        const u32 second = dv_item_roll(&combat->rng, p);
        if (pod->item_count < 4) pod->items[pod->item_count++] = second;
    }
    pod->pickup_notice = kPickupNotice;
    pod->supply_full_notice = 0.0f;
    // A negative age delays AI use: dv_combat_use_ai waits until item_age passes its item delay
    // plus 2.5 s, which adds another 0.6..2.2 s here.
    pod->item_age = -rng_range(&combat->rng, 0.6f, 2.2f);
    // A drone index at or past DV_COMBAT_DRONES skips the respawn timer.
    if (drone < DV_COMBAT_DRONES)
        combat->drones[drone].respawn = combat->cup_rule == DV_CUP_RULE_SCRAP_RAIN ? kDroneRespawnScrapRain : kDroneRespawn;
    events->pickups += 1;
    combat->pickups += 1;
}

b32 dv_item_use(EcsWorld* w, DvCombat* combat, const DvStandings* standings, u32 racer, DvCar* car, DvPod* pod,
                u32 slot) {
    // Every refusal returns 0 before anything changes, so a caller can deny the use or try another
    // slot.
    if (combat->items_off || combat->trial || racer >= DV_MAX_PODS) return 0;
    if (slot >= 4 || slot >= pod->item_count) return 0;
    const u32 item = pod->items[slot];
    if (item == DV_ITEM_NONE || item > DV_ITEM_KINDS) return 0;

    const u32 target = item_target(combat, standings, racer, car, item);
    const b32 targeted = item == DV_ITEM_ION_PULSE || item == DV_ITEM_TETHER_HOOK || item == DV_ITEM_LEADER_SEEKER;
    // Only targeted items need a racer; the other items ignore target.
    if (targeted && target >= DV_MAX_PODS) return 0;

    switch (item) {
        case DV_ITEM_ION_PULSE:
            if (!fire_homing(combat, racer, car, target, DV_PROJ_ION_PULSE)) return 0;
            break;
        case DV_ITEM_SCRAP_MINES:
            if (!drop_mines(combat, racer, car)) return 0;
            break;
        case DV_ITEM_BOOST_CELL:
            pod->turbo = 3.0f;
            pod->boosting = 0;
            pod->boost_charge = 0.0f;
            // Adds 22 m/s along the heading at once, on top of 3 s of turbo, and cancels boost
            // charging.
            for (u32 c = 0; c < 3; ++c) car->velocity[c] += car->forward[c] * 22.0f;
            break;
        case DV_ITEM_COOLANT_BURST:
            pod->ion_left = pod->ion_right = 0.0f;
            pod->freeze_time = pod->stall = pod->heat = 0.0f;
            // The 0.3 repair to damage and engine health is skipped while the pod is wrecked, but
            // the ion, freeze, stall and heat clears above still happen.
            if (!(pod->crash_left > 0.0f)) {
                pod->damage = fmaxf(pod->damage - 0.3f, 0.0f);
                pod->left_health = fminf(pod->left_health + 0.3f, 1.0f);
                pod->right_health = fminf(pod->right_health + 0.3f, 1.0f);
            }
            pod->heat_dump = kHeatDump;
            break;
        case DV_ITEM_FLUX_SHIELD:
            pod->shield = 1;
            break;
        case DV_ITEM_TETHER_HOOK:
            // Hook reach is checked at use; beyond 100 m the item stays in the hand. hook_target
            // is stored plus one so that 0 means no hook, and dv_combat_tether accepts
            // 1..DV_MAX_PODS.
            if (dist3(standings->entries[target].position, car->position) > kHookReach) return 0;
            pod->hook_time = kHookTime;
            pod->hook_target = target + 1;
            break;
        case DV_ITEM_GRAV_WELL:
            if (!drop_field(combat, racer, car, DV_ITEM_GRAV_WELL, 7.0f)) return 0;
            break;
        case DV_ITEM_DUST_BOMB:
            dust_bomb(w, combat, standings, racer, car);
            break;
        case DV_ITEM_LEADER_SEEKER:
            if (!fire_homing(combat, racer, car, target, DV_PROJ_LEADER_SEEKER)) return 0;
            break;
        case DV_ITEM_FREEZE_BOMB:
            if (!drop_field(combat, racer, car, DV_ITEM_FREEZE_BOMB, 5.0f)) return 0;
            break;
        case DV_ITEM_LASER_CANNON: {
            f32 aim[3], p[3], v[3];
            const f32 still[3] = {0, 0, 0};
            aim_ahead(standings, racer, car, still, kLaserMin, kLaserMax, kLaserCone, kLaserSpeed, aim);
            for (u32 c = 0; c < 3; ++c) {
                p[c] = car->position[c] + car->forward[c] * kLaserAhead;
                v[c] = aim[c] * kLaserSpeed;
            }
            DvProjectile* shot = dv_combat_spawn_projectile(combat, racer, DV_COMBAT_NO_RACER, DV_PROJ_LASER_SHOT, p, v);
            if (!shot) return 0;
            // Overrides the default projectile life.
            shot->life = kLaserLife;
            break;
        }
        case DV_ITEM_TWIN_CANNON:
            // Bursts stack: each use adds five shots, which dv_twin_cannon_fire spends.
            pod->cannon_burst += 5;
            break;
        default:
            return 0;
    }

    // Runs only after a successful effect. Coolant adds a pickup cue, and the hook adds a cue at
    // its target.
    dv_combat_push_event(combat, car->position, kItemVolume, kItems[item].sound, racer);
    if (item == DV_ITEM_COOLANT_BURST)
        dv_combat_push_event(combat, car->position, 0.25f, DV_COMBAT_SOUND_PICKUP, racer);
    else if (item == DV_ITEM_TETHER_HOOK)
        dv_combat_push_event(combat, standings->entries[target].position, 0.45f, DV_COMBAT_SOUND_HOOK_TARGET, target);
    // The slot is removed last, after its item has been read for the sounds.
    remove_slot(pod, slot);
    combat->uses += 1;
    return 1;
}

void dv_combat_use_buttons(EcsWorld* w, DvCombat* combat, const DvStandings* standings, const DvActions* actions,
                           const u32 prev_slot_presses[4], u32 prev_item_presses, DvCar* car, DvPod* pod) {
    // Slots are handled highest first. Removing a slot shifts only the slots above it, so a press
    // on a lower slot still finds its own item. A change in a press counter, not its value, marks
    // a press.
    for (u32 s = 4; s-- > 0;) {
        if (actions->slot_presses[s] == prev_slot_presses[s]) continue;
        if (!dv_item_use(w, combat, standings, 0, car, pod, s)) deny(combat, car);
    }
    if (actions->item_presses == prev_item_presses) return;
    // The general item button uses the first slot that works and denies only when none does.
    for (u32 s = 0; s < 4; ++s)
        if (dv_item_use(w, combat, standings, 0, car, pod, s)) return;
    deny(combat, car);
}

void dv_combat_use_ai(EcsWorld* w, DvCombat* combat, const DvStandings* standings, u32 ai_level, u32 racer, DvCar* car,
                      DvPod* pod) {
    DvAiDifficulty profile;
    dv_ai_difficulty_info(&profile, ai_level);
    // The AI waits until item_age is above its difficulty's delay plus 2.5 s.
    if (pod->item_count == 0 || !(pod->item_age > profile.item_delay + 2.5f)) return;
    // A full hand held too long empties slot 0 whatever it holds; when that item cannot be used
    // now (no target, nothing free), the usual choice below still runs so the hand never jams.
    if (pod->item_count == 4 && pod->item_age > 6.0f && dv_item_use(w, combat, standings, racer, car, pod, 0)) return;
    for (u32 s = 0; s < pod->item_count && s < 4; ++s) {
        if (!dv_ai_item_allowed(&profile, car, pod, pod->items[s])) continue;
        if (dv_item_use(w, combat, standings, racer, car, pod, s)) return;
    }
}

void dv_combat_heat_dump(DvCar* car, DvPod* pod, b32 requested) {
    (void)car;
    // A vent clears heat, opens the 0.3 s heat_dump window that refuses seekers, starts a 3 s
    // cooldown and cancels boost charging.
    if (!requested || pod->vent_cooldown > 0.0f) return;
    pod->heat = 0.0f;
    pod->heat_dump = kHeatDump;
    pod->vent_cooldown = kVentCooldown;
    pod->boosting = 0;
    pod->boost_charge = 0.0f;
}

b32 dv_combat_seeker_near(const DvCombat* combat, u32 racer, const DvCar* car) {
    for (u32 i = 0; i < DV_COMBAT_PROJECTILES; ++i) {
        const DvProjectile* p = &combat->projectiles[i];
        // Warns only about live seekers aimed at this racer and within 28 m.
        if (p->life > 0.0f && p->kind == DV_PROJ_LEADER_SEEKER && p->target == racer &&
            dist3(p->position, car->position) <= kSeekerWarning)
            return 1;
    }
    return 0;
}

void dv_combat_tether(DvCombat* combat, u32 racer, DvCar* car, DvPod* pod, const DvCar* target_car,
                      const DvPod* target_pod, f32 dt) {
    // A hook_target of 0 means no hook.
    if (!(pod->hook_time > 0.0f) || pod->hook_target < 1 || pod->hook_target > DV_MAX_PODS) return;
    if (!target_car || !target_pod) {  // the hooked racer left the race: let go quietly
        pod->hook_time = 0.0f;
        return;
    }
    // A collision cooldown on either pod, or a gap beyond 150 m, breaks the tether early. This
    // counts as a counter and gives no kick.
    if (pod->collision_cooldown > 0.0f || target_pod->collision_cooldown > 0.0f ||
        dist3(car->position, target_car->position) > kTetherBreak) {
        pod->hook_time = 0.0f;
        combat->counters += 1;
        dv_combat_push_event(combat, car->position, 0.4f, DV_COMBAT_SOUND_TETHER_END, racer);
        return;
    }
    pod->hook_time -= dt;
    // The pull runs along the car's own heading, not toward the target: 28 m/s² over 1.5 s adds
    // about 42 m/s.
    for (u32 c = 0; c < 3; ++c) car->velocity[c] += car->forward[c] * kTetherPull * dt;
    if (pod->hook_time > 0.0f) return;
    // When the hook time runs out, the car gets 2.5 s of turbo and an 18 m/s kick.
    pod->hook_time = 0.0f;
    pod->turbo = kTetherTurbo;
    for (u32 c = 0; c < 3; ++c) car->velocity[c] += car->forward[c] * kTetherKick;
    dv_combat_push_event(combat, car->position, 0.6f, DV_COMBAT_SOUND_TETHER_END, racer);
}

void dv_twin_cannon_fire(DvCombat* combat, const DvStandings* standings, u32 racer, DvCar* car, DvPod* pod, f32 dt) {
    // The cooldown drains even when no burst is queued.
    pod->cannon_cooldown = fmaxf(pod->cannon_cooldown - dt, 0.0f);
    if (pod->cannon_burst == 0 || pod->cannon_cooldown > 0.0f) return;
    f32 aim[3];
    aim_ahead(standings, racer, car, car->velocity, kCannonMin, kCannonMax, kCannonCone, kCannonSpeed, aim);
    f32 right[3], p[3], v[3];
    right_of(car, right);
    // cannon_side 0 fires from the -1.4 m side, and the side alternates after each spawned shot.
    const f32 s = pod->cannon_side == 0 ? -kCannonSide : kCannonSide;
    for (u32 c = 0; c < 3; ++c) {
        p[c] = car->position[c] + car->forward[c] * kCannonAhead + right[c] * s;
        v[c] = aim[c] * kCannonSpeed + car->velocity[c];
    }
    p[1] += kCannonUp;
    DvProjectile* shot = dv_combat_spawn_projectile(combat, racer, DV_COMBAT_NO_RACER, DV_PROJ_TWIN_CANNON, p, v);
    if (!shot) return;  // every slot in flight: the burst waits
    shot->life = kCannonLife;
    pod->cannon_burst -= 1;
    pod->cannon_side = pod->cannon_side == 0 ? 1 : 0;
    pod->cannon_shots += 1;
    pod->cannon_cooldown = kCannonCooldown;
    // The player's own shots are always heard at 0.3; other racers' shots are heard at 0.15, and
    // only within 120 m of the player.
    if (racer == 0)
        dv_combat_push_event(combat, p, 0.3f, DV_COMBAT_SOUND_CANNON, racer);
    else if (standings->entries[0].entity && dist3(standings->entries[0].position, car->position) <= kCannonHearing)
        dv_combat_push_event(combat, p, 0.15f, DV_COMBAT_SOUND_CANNON, racer);
}
