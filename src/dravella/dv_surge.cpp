/*
 * Builds, raises and tears down the surge sheets, and drives the stage that the beast and the
 * banner follow. dv_surge_update runs once a frame: it releases everything when the track build it
 * was made for has changed, waits until the arena of the current build is ready, then builds once,
 * derives the stage from the leader's progress, counts down the banner delay, steps the beast,
 * eases every set-piece's lift toward its stage target and moves each sheet instance to level plus
 * lift. Each sheet is a grid that follows the route, made through the mesh builder in a scratch
 * arena and kept as one submesh and one instance per set-piece. In world 0 a kind-1 sheet gets
 * three quicksand pits that shape its height and its colour blend. Offline, the same pass applies
 * the developer switches to the first two pods of the standings.
 */
#include "dravella/dv_surge.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_arena.h"
#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_net.h"
#include "dravella/dv_track.h"
#include "dravella/dravella.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "gameplay/hud/hud_messages.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/transform.h"

// Arena material slots of the sheets.
enum { DV_SURGE_SLOT_GLOW = 10, DV_SURGE_SLOT_FLUID = 11 };

// Seconds between a stage rise and its banner. dv_surge_beast_step keeps the beast still while
// banner_timer is above 0, so the beast starts leaping only once the banner has shown.
static const f32 kBannerDelay = 3.4f;
// Rate of the lift's exponential approach, per second: each frame covers 1 - exp(-0.45 dt) of the
// remaining gap, about 0.75% at dt = 1/60, so half of the gap closes in about 1.5 s.
static const f32 kRiseRate = 0.45f;

// Looks up a singleton resource by name; null when the world has none, which every caller below
// checks.
template <typename T>
static T* dv_surge_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id < 0 ? nullptr : (T*)ecs_resource_get(w, id);
}

// ---------------------------------------------------------------------------------------------
// Quicksand pits

f32 dv_surge_nearest_pit(const f32 pits[3][2], f32 x, f32 z, f32* angle) {
    // Returns the distance from (x, z) to the nearest of the three pits and, in `angle`, the
    // direction from that pit to the point. Pit 0 is taken unless it is 1e9 or more away; a later
    // pit only when strictly nearer, so a tie keeps the earlier pit.
    f32 best = 1e9f, dx_best = 0.0f, dz_best = 0.0f;
    for (u32 i = 0; i < 3; ++i) {
        const f32 dx = x - pits[i][0], dz = z - pits[i][1];
        const f32 d2 = dx * dx + dz * dz;
        const b32 take = i == 0 ? d2 < 1e18f : d2 < best * best;
        if (take) {
            best = sqrtf(d2);
            dx_best = dx;
            dz_best = dz;
        }
    }
    if (angle) *angle = atan2f(dz_best, dx_best);
    return best;
}

// Height offset of the quicksand: a faint ripple of at most ±0.05, a spiral swirl of amplitude
// 0.22 that turns with the angle round the nearest pit and fades over 26 m, and a dip of -0.9 at
// the pit's centre that fades over 11 m (about -0.33 at 11 m out).
f32 dv_surge_pit_height(const f32 pits[3][2], f32 x, f32 z) {
    f32 a = 0.0f;
    const f32 d = dv_surge_nearest_pit(pits, x, z, &a);
    return 0.05f * sinf(0.17f * z + 0.31f * x) * sinf(0.11f * x - 0.27f * z) + 0.22f * sinf(0.55f * d - 2.0f * a) * expf(-d / 26.0f) -
           0.9f * expf(-d / 11.0f);
}

static f32 dv_surge_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Blend weight toward the light sand colour, 0 to 1. u ramps from 0 at 6 m from a pit to 1 at 34 m
// (1/28 per metre) and e smooths it, so at 20 m e = 0.5. Far out the weight is a mottled 0.55 to
// 1; near a pit it is the swirl's bands, 0 to 0.35. The normal is not used.
f32 dv_surge_pits_blend(const v3* position, const v3* normal, void* user) {
    (void)normal;
    const f32(*pits)[2] = (const f32(*)[2])user;
    const f32 x = position->x, z = position->z;
    f32 a = 0.0f;
    const f32 d = dv_surge_nearest_pit(pits, x, z, &a);
    const f32 u = dv_surge_clamp((d - 6.0f) * 0.035714287f, 0.0f, 1.0f);
    const f32 e = u * u * (3.0f - 2.0f * u);
    const f32 m = (0.225f * sinf(0.23f * x + 2.0f * sinf(0.19f * z)) * sinf(0.21f * z - 0.07f * x) + 0.775f) * e;
    return dv_surge_clamp(m + (0.5f * sinf(0.55f * d - 2.0f * a) + 0.5f) * (1.0f - e) * 0.35f, 0.0f, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Sheets

// Sheet colours by world: the fluid's (kind 1; kinds 3 and 4 in world 5) and the glow's.
static const u32 kFluidColors[DV_WORLD_COUNT] = {0x47291A, 0x8FCDE6, 0x2F5D4A, 0x3F7F86, 0x4A5A5A, 0x335F64, 0x6A5CC8};
static const u32 kGlowColors[DV_WORLD_COUNT] = {0xFF5A1A, 0x3FD0FF, 0xFF5A1A, 0xFF5A1A, 0xFF8A2A, 0x335F64, 0xB04DFF};
static const u32 kQuicksandLight = 0xD4A76C;

// How far a sheet runs past each end of its set-piece along the route: 45 m for kind 1, 8 m for
// kind 3, 30 m for any other kind.
static f32 dv_surge_margin(u32 kind) { return kind == 1 ? 45.0f : kind == 3 ? 8.0f : 30.0f; }

// Inputs of one sheet's grid; `pits`, when set, points at the caller's local array and is read
// only while that sheet is being made.
struct DvSheetGrid {
    const DvTrack* track;
    f32 from;      // lap distance of row 0
    f32 length;    // along the route
    f32 half;      // across
    f32 amplitude;
    const f32 (*pits)[2];  // null: a waving sheet
};

// Pit sheets take their height from the pits alone and ignore `amplitude`.
static f32 dv_sheet_height(const DvSheetGrid* g, f32 x, f32 z) {
    if (g->pits) return dv_surge_pit_height(g->pits, x, z);
    return sinf(0.07f * x - 0.17f * z) * sinf(0.21f * x + 0.13f * z) * g->amplitude;
}

// The sheet's grid in world x and z, heights relative to the sheet's level.
static void dv_sheet_mesh(PgMesh* m, Arena* arena, const DvSheetGrid* g) {
    // Quicksand cells are 2.5 m so the pits' dips show; other sheets use 6 m cells.
    const f32 cell = g->pits ? 2.5f : 6.0f;
    // c cells across and n rows along, both rounded up: a 90 m wide, 200 m long sheet of 6 m cells
    // gives c = 15 and n = 34, so 35 × 16 = 560 vertices and 6 × 15 × 34 = 3060 indices, the
    // counts reserved next.
    const u32 c = (u32)ceilf(2.0f * g->half / cell), n = (u32)ceilf(g->length / cell);
    pg_mesh_init(m, arena, (n + 1) * (c + 1), 6 * c * n);
    for (u32 i = 0; i <= n; ++i) {
        // Each row sits at a sample of the route, so the grid bends with the track; its columns
        // spread along that sample's side vector.
        const DvTrackSample p = dv_track_sample(g->track, g->from + g->length * (f32)i / (f32)n);
        for (u32 j = 0; j <= c; ++j) {
            const f32 across = 2.0f * g->half * (f32)j / (f32)c - g->half;
            const f32 x = p.x + p.side_x * across, z = p.z + p.side_z * across;
            v3 normal = {0.0f, 1.0f, 0.0f};
            if (g->pits) {
                // Pit normals come from height differences over 1 m in x and in z; waving sheets
                // keep a straight-up normal.
                normal = v3_normalize_or_zero(v3{dv_sheet_height(g, x - 0.5f, z) - dv_sheet_height(g, x + 0.5f, z), 1.0f,
                                                 dv_sheet_height(g, x, z - 0.5f) - dv_sheet_height(g, x, z + 0.5f)});
            }
            const v3 position = {x, dv_sheet_height(g, x, z), z};
            // Texture coordinates come from world x and z and repeat every 20 m.
            pg_mesh_add_vertex(m, &position, &normal, v2{0.05f * x, 0.05f * z});
        }
    }
    for (u32 i = 0; i < n; ++i) {
        for (u32 j = 0; j < c; ++j) {
            // k0 and k1 are neighbours in row i, k2 and k3 the same columns in row i + 1; each
            // cell becomes two triangles sharing the k1–k2 diagonal.
            const u32 k0 = i * (c + 1) + j, k1 = k0 + 1, k2 = k0 + c + 1, k3 = k2 + 1;
            pg_mesh_add_triangle(m, k0, k1, k2);
            pg_mesh_add_triangle(m, k1, k3, k2);
        }
    }
}

// The sheet of set-piece `index`, uploaded and drawn; nothing when its grid has no geometry.
static void dv_surge_sheet(DvSurge* s, RendererState* r, const DvTrack* track, const DvArena* arena, u32 index, u32 world) {
    const DvSetpiece* sp = &track->setpieces[index];
    // Kind 1 is fluid in every world and every kind is fluid in world 5; the rest glow.
    const b32 fluid = sp->kind == 1 || world == 5;
    const f32 margin = dv_surge_margin(sp->kind);
    // u is twice the set-piece's midpoint distance: the section's `floor` is read at 0.5 u, and
    // the half width is that floor plus 35 m plus a wobble of up to ±7 m driven by u.
    const f32 u = sp->start + sp->end;
    const f32 floor = dv_track_section_at(track, 0.5f * u).floor;
    const f32 half = floor + 35.0f + 4.0f * sinf(0.004f * u) + 3.0f * sinf(0.0095f * u);

    f32 pits[3][2];
    // Only world 0's kind-1 sheets are quicksand. Its pits sit at 20%, 50% and 80% of the
    // set-piece, the first and last 0.4 half widths to one side, the middle 0.45 to the other.
    const b32 quicksand = fluid && sp->kind == 1 && world == 0;
    if (quicksand) {
        for (u32 i = 0; i < 3; ++i) {
            const DvTrackSample p = dv_track_sample(track, sp->start + (sp->end - sp->start) * (0.3f * (f32)i + 0.2f));
            const f32 across = (i == 1 ? 0.45f : -0.4f) * track->half_width;
            pits[i][0] = p.x + p.side_x * across;
            pits[i][1] = p.z + p.side_z * across;
        }
    }
    // The grid starts `margin` before the set-piece and ends `margin` after it; fluid waves with
    // amplitude 0.06, glow with 0.5.
    DvSheetGrid g = {track, sp->start - margin, sp->end - sp->start + 2.0f * margin, half, fluid ? 0.06f : 0.5f,
                     quicksand ? (const f32(*)[2])pits : nullptr};

    // The scratch arena holds the builder and the grid; it is destroyed at the end, once the
    // finish call has handed back submesh handles.
    Arena* mesh_arena = arena_create(KX_MB(16), KX_MB(1));
    Allocator allocator;
    allocator_from_arena(&allocator, mesh_arena);
    MeshBuilder b;
    const MeshBuilderDesc desc = {1, PG_MESH_ATTR_COLORS, 0, 0};
    mesh_builder_begin(&b, mesh_arena, &desc);
    PgMesh grid;
    dv_sheet_mesh(&grid, mesh_arena, &g);
    MeshBuilderPrim prim = {};
    prim.color = mesh_builder_color_srgb(fluid ? kFluidColors[world] : kGlowColors[world]);
    prim.shade_bottom = 0.85f;
    prim.shade_top = 1.0f;
    if (quicksand) {
        prim.blend_color = mesh_builder_color_srgb(kQuicksandLight);
        prim.blend_fn = dv_surge_pits_blend;
        // The blend callback gets this function's local pits; both builder calls that can run it
        // return before this function does.
        prim.user = pits;
        prim.shade_bottom = 0.5f;
    }
    const mat4 identity = mat4_identity();
    mesh_builder_add_pg(&b, &prim, &identity, &grid);
    MeshBuilderFinishDesc finish = {};
    finish.renderer = r;
    finish.allocator = &allocator;
    MeshBuilderResult result;
    mesh_builder_finish(&result, &b, &finish);
    // An empty grid leaves neither a sheet nor a record.
    if (result.slots[0].submesh_count > 0) {
        KX_ASSERTF(s->sheet_count < DV_TRACK_MAX_SETPIECES, "assert triggered %", fa_cstr("sg->count < DV_TRACK_MAX_SETPIECES"));
        // One drawn sheet per set-piece: a grid split past the 16-bit limit keeps its first part.
        for (u32 k = 1; k < result.slots[0].submesh_count; ++k) renderer_release_submesh(r, result.slots[0].submeshes[k]);
        // sheet_setpieces remembers the set-piece so dv_surge_update can read its level and lift
        // each frame.
        const u32 k = s->sheet_count++;
        s->sheet_meshes[k] = result.slots[0].submeshes[0];
        s->sheet_setpieces[k] = index;
        SubmeshInstanceDesc inst = {};
        inst.submesh = s->sheet_meshes[k];
        inst.material = arena->materials[fluid ? DV_SURGE_SLOT_FLUID : DV_SURGE_SLOT_GLOW];
        // Heights were built relative to the level and x, z in world space, so only a vertical
        // offset is needed.
        inst.transform = WorldTransform{{0.0f, sp->level, 0.0f}, quat_identity(), {1.0f, 1.0f, 1.0f}};
        s->sheet_instances[k] = renderer_create_submesh_instance(r, &inst);
    }
    arena_destroy(mesh_arena);
}

void dv_surge_build(DvSurge* s, RendererState* r, DvTrack* track, const DvArena* arena, u32 world) {
    // Reset first so the `< 0` test builds the beast for the first lair only; dv_surge_beast_build
    // sets it.
    s->beast_setpiece = -1;
    for (u32 a = 0; a < track->setpiece_count && a < DV_TRACK_MAX_SETPIECES; ++a) {
        const u32 kind = track->setpieces[a].kind;
        if (kind == 5 && s->beast_setpiece < 0) dv_surge_beast_build(s, r, arena, a, world);
        if (kind == 1 || kind == 3 || kind == 4) dv_surge_sheet(s, r, track, arena, a, world);
    }
    // Set last: dv_surge_update builds while this is 0 and releases once it no longer matches the
    // track's build.
    s->build = track->build;
    LOG_INFO("dravella", "surge: % sheets, beast in set-piece %", fa_u32(s->sheet_count), fa_i32(s->beast_setpiece));
}

static void dv_surge_release(DvSurge* s, RendererState* r) {
    // Each instance is destroyed before its submesh is released, and every handle is zeroed.
    for (u32 k = 0; k < s->sheet_count && k < DV_SURGE_SHEETS; ++k) {
        renderer_destroy_submesh_instance(r, s->sheet_instances[k]);
        renderer_release_submesh(r, s->sheet_meshes[k]);
        s->sheet_instances[k] = s->sheet_meshes[k] = 0;
    }
    if (s->beast_setpiece >= 0) dv_surge_beast_release(s, r);
    s->beast_setpiece = -1;
    // build 0 lets the next ready frame build again.
    s->build = 0;
    s->sheet_count = 0;
}

// ---------------------------------------------------------------------------------------------
// Banner

const char* dv_surge_banner_text(const DvTrack* track, u32 world, b32 beast, u32 stage) {
    // With the beast, stages 0 and 1 show the world's wake line and stage 2 the hunting line.
    // Without it, glow kinds 3 and 4 outrank a flood of kind 1: a world 0 track with both shows
    // the lava line, with kind 1 alone the quicksand line.
    if (beast) return stage < 2 ? dv_surge_beast_style(world).wake : "It is hunting: slip under the tail";
    b32 glow = 0, flood = 0;
    for (u32 i = 0; i < track->setpiece_count && i < DV_TRACK_MAX_SETPIECES; ++i) {
        const u32 kind = track->setpieces[i].kind;
        glow |= kind == 3 || kind == 4;
        flood |= kind == 1;
    }
    if (!glow && !flood) return nullptr;
    if (!glow) return world == 0 ? "The quicksand is spreading" : "Floodwater rising";
    return world == 1   ? "The abyss is rising"
           : world == 4 ? "Slag overflow"
           : world == 5 ? "The swamp is rising"
           : world == 6 ? "Plasma surge"
                        : "The lava is rising";
}

void dv_surge_banner(EcsWorld* w, const DvTrack* track, u32 world, b32 beast, u32 stage) {
    const char* text = dv_surge_banner_text(track, world, beast, stage);
    if (!text) return;
    HudMessage m = {};
    m.channel = 0;
    // The title is length-counted: a longer text is cut to the buffer's size and gets no
    // terminator.
    m.title_len = (u32)strlen(text);
    if (m.title_len > sizeof m.title) m.title_len = sizeof m.title;
    memcpy(m.title, text, m.title_len);
    m.kind = 1;
    m.duration = 3.0f;
    hud_msg_push(w, &m);
    LOG_INFO("dravella", "surge: banner '%'", fa_cstr(text));
}

// ---------------------------------------------------------------------------------------------
// The frame

static b32 dv_surge_offline(EcsWorld* w) {
    // A world without DvNet counts as offline, like mode 0.
    const DvNet* net = dv_surge_res<DvNet>(w, "DvNet");
    return !net || net->mode == 0;
}

// The developer switches entity's record, or null; the query is made once per world.
static DvDevSwitches* dv_surge_switches(EcsWorld* w, EcsEntity* entity) {
    // The statics keep the query across frames and rebuild it when the world id changes; that
    // shared state ties this to the main lane, which dv_surge_update asserts.
    static u32 world_id = ~0u;
    static EcsQuery query;
    static const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    if (world_id != w->id) {
        ecs_query_init(&query, w, terms, 1);
        ecs_query_register(&query);
        world_id = w->id;
    }
    EcsIter it;
    ecs_iter_init(&it, &query);
    // Takes the first entity of the first non-empty table; `entity` is written only when one is
    // found.
    while (ecs_iter_next(&it)) {
        if (it.count == 0) continue;
        void* cols[1];
        ecs_iter_columns(&it, terms, 1, cols);
        *entity = it.entities[0];
        return (DvDevSwitches*)cols[0];
    }
    return nullptr;
}

struct DvPodRefs {
    DvCar* car;
    DvPod* pod;
    DvCarEvents* events;
};

static b32 dv_surge_pod(EcsWorld* w, EcsEntity e, DvPodRefs* out) {
    // Entity 0 marks an empty standings entry; a pod needs all three components.
    if (!e) return 0;
    out->car = (DvCar*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCar));
    out->pod = (DvPod*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPod));
    out->events = (DvCarEvents*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCarEvents));
    return out->car && out->pod && out->events;
}

// The switches that act on the first two pods of the standings, each used once.
static void dv_surge_pod_switches(EcsWorld* w, DvDevSwitches* dev, EcsEntity dev_entity, const DvStandings* standings) {
    const EcsComponentId dev_id = ECS_COMPONENT_REGISTER(w, DvDevSwitches);
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod), car_id = ECS_COMPONENT_REGISTER(w, DvCar);
    DvPodRefs first = {}, second = {};
    // Without standings neither pod exists and none of these switches act.
    const EcsEntity e1 = standings ? standings->entries[0].entity : 0, e2 = standings ? standings->entries[1].entity : 0;
    const b32 has1 = dv_surge_pod(w, e1, &first), has2 = dv_surge_pod(w, e2, &second);
    if (dev->damage > 0.0f && has1) {
        // Each side loses `damage` but is floored at 0.05, so this switch never takes a side to 0.
        first.pod->left_health = fmaxf(first.pod->left_health - dev->damage, 0.05f);
        first.pod->right_health = fmaxf(first.pod->right_health - dev->damage, 0.05f);
        // Each switch is cleared once applied, so it acts in one frame only; both entities are
        // marked changed because both were written.
        dev->damage = 0.0f;
        ecs_mark_changed(w, e1, pod_id);
        ecs_mark_changed(w, dev_entity, dev_id);
    }
    if (dev->dust > 0.0f && has1) {
        first.pod->dust_time = dev->dust;
        dev->dust = 0.0f;
        ecs_mark_changed(w, e1, pod_id);
        ecs_mark_changed(w, dev_entity, dev_id);
    }
    if (dev->tangle > 0.0f && has1 && has2) {
        // The second pod is set beside the first, across its heading, at 1 - tangle: tangle 0.4
        // puts it 0.6 to the side, tangle 1 on the same spot.
        const f32 off = 1.0f - dev->tangle;
        const DvCar* a = first.car;
        DvCar* b = second.car;
        b->position[0] = a->position[0] - off * a->forward[2];
        b->position[1] = a->position[1];
        b->position[2] = a->position[2] + off * a->forward[0];
        // prev_position is matched so swept tests see no travel from the old spot; horizontal
        // speed is dropped, vertical speed kept.
        memcpy(b->prev_position, b->position, sizeof b->position);
        b->velocity[0] = b->velocity[2] = 0.0f;
        second.pod->yaw = first.pod->yaw + 1.5707964f;
        dev->tangle = 0.0f;
        ecs_mark_changed(w, e2, car_id);
        ecs_mark_changed(w, e2, pod_id);
        ecs_mark_changed(w, dev_entity, dev_id);
    }
}

void dv_surge_update(EcsWorld* w) {
    KX_ASSERT(is_main_thread());
    DvSurge* s = dv_surge_res<DvSurge>(w, "DvSurge");
    DvTrack* track = dv_surge_res<DvTrack>(w, "DvTrack");
    RendererState* r = dv_surge_res<RendererState>(w, "RendererState");
    if (!s || !track || !r) return;
    // A stale build is released before anything else, so a new track never shows old sheets or the
    // old beast.
    if (s->build != 0 && s->build != track->build) dv_surge_release(s, r);

    const DvArena* arena = dv_surge_res<DvArena>(w, "DvArena");
    // Until the arena of this build is ready (state 1) nothing below runs, so stage, banner and
    // lifts hold.
    if (track->build == 0 || !arena || arena->build != track->build || arena->state != 1) return;
    const DvCircuits* circuits = dv_surge_res<DvCircuits>(w, "DvCircuits");
    const u32 world = circuits ? circuits->current % DV_WORLD_COUNT : 0;
    if (s->build == 0) dv_surge_build(s, r, track, arena, world);

    const DvStandings* standings = dv_surge_res<DvStandings>(w, "DvStandings");
    f32 leader = 0.0f;
    // The leader's progress is the largest progress of any entry.
    for (u32 i = 0; standings && i < DV_MAX_PODS; ++i) leader = fmaxf(leader, standings->entries[i].progress);
    const DvFlow* flow = dv_surge_res<DvFlow>(w, "DvFlow");
    const u32 state = flow ? flow->state : 0;
    const b32 racing = state == DV_FLOW_RACING || state == DV_FLOW_PAUSED || state == DV_FLOW_RESULTS;
    u32 stage = 0;
    // Whole laps of the leader, capped at 2: with a 1200 m lap, 1500 m gives 1 and 3700 m gives 2.
    // Outside racing, paused and results the stage is 0.
    if (racing && track->lap_length > 0.0f) stage = (u32)fminf(floorf(leader / track->lap_length), 2.0f);

    if (racing) {
        EcsEntity dev_entity = 0;
        DvDevSwitches* dev = dv_surge_switches(w, &dev_entity);
        if (dev) {
            // The surge switch raises the stage to at least its value, capped at 2, online as
            // well; the pod switches need an offline race.
            if (dev->surge) stage = stage > (dev->surge < 2 ? dev->surge : 2) ? stage : (dev->surge < 2 ? dev->surge : 2);
            if (dv_surge_offline(w)) dv_surge_pod_switches(w, dev, dev_entity, standings);
        }
    }
    // Only a rise restarts the delay; a second rise within 3.4 s restarts it again, so one banner
    // shows, for the newer stage. A drop, such as back to 0 after a race, shows nothing.
    if (stage > s->stage) {
        LOG_INFO("dravella", "surge: stage % (leader % m)", fa_u32(stage), fa_f32(leader));
        s->banner_timer = kBannerDelay;
    }
    s->stage = stage;

    const DvClock* clock = dv_surge_res<DvClock>(w, "DvClock");
    // Without a clock dt is 0, and the banner timer, beast and lifts hold.
    const f32 dt = clock ? clock->dt : 0.0f;
    if (s->banner_timer > 0.0f) {
        s->banner_timer -= dt;
        // The banner fires once, in the frame the timer crosses 0; the beast step below runs after
        // it, so the beast becomes active in that same frame.
        if (s->banner_timer <= 0.0f) dv_surge_banner(w, track, world, s->beast_setpiece >= 0, s->stage);
    }
    if (s->beast_setpiece >= 0) dv_surge_beast_step(w, s, r, track, dt);

    for (u32 i = 0; i < track->setpiece_count && i < DV_TRACK_MAX_SETPIECES; ++i) {
        DvSetpiece* sp = &track->setpieces[i];
        // The target is none, half or all of the rise for stages 0, 1 and 2.
        const f32 target = (f32)s->stage * sp->rise * 0.5f;
        // A rise eases in; a lower target is taken at once, so a race's return to stage 0 drops
        // every sheet immediately.
        if (target >= sp->lift) sp->lift += (1.0f - expf(-kRiseRate * dt)) * (target - sp->lift);
        else sp->lift = target;
    }
    for (u32 k = 0; k < s->sheet_count && k < DV_SURGE_SHEETS; ++k) {
        const DvSetpiece* sp = &track->setpieces[s->sheet_setpieces[k]];
        const WorldTransform t = {{0.0f, sp->level + sp->lift, 0.0f}, quat_identity(), {1.0f, 1.0f, 1.0f}};
        renderer_set_submesh_instance_transform(r, s->sheet_instances[k], &t);
    }
}
