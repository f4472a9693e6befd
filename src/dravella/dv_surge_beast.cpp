// The surge's beast: four part meshes (two body segments, the ring of teeth and the face plate),
// 32 drawn instances (30 body segments, the teeth and the face following the head), a leap cycle
// of 8 s in the first stage and 5 s in the second, and the pushes and strikes on the pods it meets.
#include <math.h>
#include <string.h>

#include "dravella/dv_arena.h"
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_surge.h"
#include "dravella/dv_track.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/log.h"
#include "lib/transform.h"

// π, for the tooth ring's spacing.
static const f32 kDvSurgeBeastPi = 3.14159265f;
// The leap fills the first 4.2 s of each cycle (8 s in stage 1, 5 s in stage 2); after it nothing
// is posed, so nothing is drawn, pushed or struck until the cycle wraps.
static const f32 kLeapLength = 4.2f;  // seconds of a leap within its cycle

DvSurgeBeastStyle dv_surge_beast_style(u32 world) {
    static const DvSurgeBeastStyle kStyles[DV_WORLD_COUNT] = {
        {{0xD3A877, 0x5A3A26, 0xF2E6C8, 0x1A0C0A}, {3, 3, 3, 3}, "Something stirs beneath the dunes"},
        {{0xDFEEF5, 0x3FA8D8, 0xCFE8FF, 0x0A1A2A}, {3, 4, 3, 3}, "Something moves under the ice"},
        {{0x4A3A24, 0x5F7A2E, 0xD8CFA0, 0x140C06}, {9, 6, 3, 3}, "The old roots are waking"},
        {{0x2A1D18, 0xFF5A1A, 0x3A2A22, 0xFF5A1A}, {0, 10, 0, 10}, "A magma serpent wakes"},
        {{0x5A5E62, 0xFFB34F, 0xC8CCD0, 0xFF8A2A}, {2, 5, 2, 10}, "The drill-wyrm breaks loose"},
        {{0x2F4A2C, 0x7CFF4A, 0xD6D2A8, 0x0A1408}, {3, 10, 3, 3}, "Something swims in the bog"},
        {{0x3A2458, 0xB04DFF, 0xE8D8FF, 0xB04DFF}, {3, 4, 3, 10}, "The hive has woken"},
    };
    // A world out of range falls back to world 0's style.
    return kStyles[world < DV_WORLD_COUNT ? world : 0];
}

// ---------------------------------------------------------------------------------------------
// Meshes

static void dv_beast_sphere(PgMesh* m, Arena* arena, u32 width, u32 height, u32 vertices, u32 indices) {
    // `vertices` and `indices` are the capacities reserved for the unit sphere.
    pg_mesh_init(m, arena, vertices, indices);
    PgSphereDesc d = {};
    d.radius = 1.0f;
    d.width_segments = width;
    d.height_segments = height;
    pg_mesh_add_sphere(m, &d);
}

// `slot` is the builder slot, so each part ends in its own result slot and submesh; the geometry
// is already shaped, hence the identity transform.
static void dv_beast_add(MeshBuilder* b, u32 slot, u32 rgb, f32 shade_bottom, const PgMesh* m) {
    MeshBuilderPrim prim = {};
    prim.slot = slot;
    prim.color = mesh_builder_color_srgb(rgb);
    prim.shade_bottom = shade_bottom;
    prim.shade_top = 1.0f;
    const mat4 identity = mat4_identity();
    mesh_builder_add_pg(b, &prim, &identity, m);
}

// Tooth i: narrowed toward +z, leaning its tip toward +y, turned into the ring at the head's front.
static void dv_beast_tooth(PgMesh* m, u32 i) {
    // The tooth's width factor bz goes from 1.2 at its base (z = -1) to 0.2 at its tip (z = 1),
    // and its length is 1.1. After the lean of 0.55 rad about x, the turn about z makes the lean
    // point along the ring's tangent; the 14 teeth sit 2π/14 apart on a ring of radius 0.82, 1.05
    // forward, just ahead of the face plate at 0.95.
    const f32 lean = -0.55f, turn = (f32)i * 2.0f * kDvSurgeBeastPi / 14.0f;
    const f32 cl = cosf(lean), sl = sinf(lean), ct = cosf(turn), st = sinf(turn);
    for (u32 k = 0; k < m->positions.count; ++k) {
        const v3 p = m->positions.items[k];
        const f32 bz = 1.2f - fminf(fmaxf(0.5f * p.z + 0.5f, 0.0f), 1.0f);
        v3 q = {0.13f * bz * p.x, 0.13f * bz * p.y, 0.55f * p.z};
        // about x by `lean`: the tip (+z) goes toward +y for a negative angle
        q = v3{q.x, cl * q.y - sl * q.z, sl * q.y + cl * q.z};
        q = v3{ct * q.x - st * q.y, st * q.x + ct * q.y, q.z};
        m->positions.items[k] = v3{q.x + 0.82f * ct, q.y + 0.82f * st, q.z + 1.05f};
    }
}

void dv_surge_beast_build(DvSurge* s, RendererState* r, const DvArena* arena, u32 setpiece, u32 world) {
    const DvSurgeBeastStyle style = dv_surge_beast_style(world);
    Arena* mesh_arena = arena_create(KX_MB(4), KX_MB(1));
    Allocator allocator;
    allocator_from_arena(&allocator, mesh_arena);
    MeshBuilder b;
    // Four builder slots, one per part: 0 and 1 the body segments, 2 the teeth, 3 the face.
    const MeshBuilderDesc desc = {4, PG_MESH_ATTR_COLORS, 0, 0};
    mesh_builder_begin(&b, mesh_arena, &desc);

    for (u32 part = 0; part < 2; ++part) {
        PgMesh m;
        dv_beast_sphere(&m, mesh_arena, 20, 14, 600, 1200);
        for (u32 k = 0; k < m.positions.count; ++k) {
            const v3 p = m.positions.items[k];
            // Part 0 swells by up to 0.18 at its middle and is grooved by dents of up to 0.06;
            // part 1 is ringed by ±0.12 ripples along z around radius 1.08. Normals are recomputed
            // after the reshaping.
            const f32 e = part == 0 ? (1.0f - p.z * p.z) * 0.18f + 1.0f - 0.06f * fabsf(sinf(6.0f * (p.x + p.y)))
                                    : 0.12f * cosf(11.0f * p.z) + 1.08f;
            m.positions.items[k] = v3_scale(p, e);
        }
        pg_mesh_compute_normals(&m, 0);
        dv_beast_add(&b, part, style.colors[part], 0.6f, &m);
    }
    PgMesh teeth;
    // The 14 teeth are appended into one mesh so they form a single part.
    pg_mesh_init(&teeth, mesh_arena, 4000, 8000);
    for (u32 i = 0; i < 14; ++i) {
        PgMesh tooth;
        dv_beast_sphere(&tooth, mesh_arena, 8, 6, 300, 600);
        dv_beast_tooth(&tooth, i);
        pg_mesh_compute_normals(&tooth, 0);
        pg_mesh_append(&teeth, &tooth);
    }
    dv_beast_add(&b, 2, style.colors[2], 0.75f, &teeth);
    PgMesh face;
    dv_beast_sphere(&face, mesh_arena, 20, 10, 600, 1200);
    for (u32 k = 0; k < face.positions.count; ++k) {
        const v3 p = face.positions.items[k];
        // The face plate: a disc of radius 0.8 and half thickness 0.12, centred 0.95 forward.
        face.positions.items[k] = v3{0.8f * p.x, 0.8f * p.y, 0.12f * p.z + 0.95f};
    }
    pg_mesh_compute_normals(&face, 0);
    dv_beast_add(&b, 3, style.colors[3], 0.5f, &face);

    MeshBuilderFinishDesc finish = {};
    finish.renderer = r;
    finish.allocator = &allocator;
    MeshBuilderResult result;
    mesh_builder_finish(&result, &b, &finish);
    // Each part keeps only its first submesh and the rest are released; an empty slot gives handle
    // 0, which dv_surge_beast_release skips.
    for (u32 k = 0; k < DV_SURGE_BEAST_MESHES; ++k) {
        const MeshBuilderSlotResult* slot = &result.slots[k];
        s->beast_meshes[k] = slot->submesh_count ? slot->submeshes[0] : 0;
        for (u32 j = 1; j < slot->submesh_count; ++j) renderer_release_submesh(r, slot->submeshes[j]);
    }
    arena_destroy(mesh_arena);

    for (u32 j = 0; j < DV_SURGE_BEAST_INSTANCES; ++j) {
        // Instances 0 to 29 alternate parts 0 and 1, 30 is the teeth and 31 the face. All start
        // hidden at the origin until dv_surge_beast_step places and shows them.
        const u32 part = j < DV_SURGE_BEAST_SEGMENTS ? j % 2 : j - 28;
        SubmeshInstanceDesc inst = {};
        inst.submesh = s->beast_meshes[part];
        inst.material = arena->materials[style.slots[part] % DV_ARENA_SLOTS];
        inst.transform = WorldTransform{{0.0f, 0.0f, 0.0f}, quat_identity(), {1.0f, 1.0f, 1.0f}};
        s->beast_instances[j] = renderer_create_submesh_instance(r, &inst);
        renderer_set_submesh_instance_visible(r, s->beast_instances[j], 0);
    }
    // Setting this is what makes dv_surge_build skip any later lair.
    s->beast_setpiece = (i32)setpiece;
    s->beast_clock = 0.0f;
}

void dv_surge_beast_release(DvSurge* s, RendererState* r) {
    for (u32 j = 0; j < DV_SURGE_BEAST_INSTANCES; ++j) {
        if (s->beast_instances[j]) renderer_destroy_submesh_instance(r, s->beast_instances[j]);
        s->beast_instances[j] = 0;
    }
    for (u32 k = 0; k < DV_SURGE_BEAST_MESHES; ++k) {
        if (s->beast_meshes[k]) renderer_release_submesh(r, s->beast_meshes[k]);
        s->beast_meshes[k] = 0;
    }
    s->beast_setpiece = -1;
}

// ---------------------------------------------------------------------------------------------
// Pose and cycle

// The rotation whose +z is `f` with world up: +x along up x f, +y = f x x.
static quat dv_beast_look(v3 f) {
    // Builds an orthonormal frame from f and world up; for a vertical f the cross product vanishes
    // and +x falls back to world x. The branches turn the frame into a quaternion from whichever
    // of the trace or a diagonal term is largest, which keeps t away from 0.
    const v3 z = v3_normalize_or_zero(f);
    v3 x = v3_normalize_or_zero(v3_cross(v3{0.0f, 1.0f, 0.0f}, z));
    if (v3_length_sq(x) == 0.0f) x = v3{1.0f, 0.0f, 0.0f};
    const v3 y = v3_cross(z, x);
    // The matrix with columns x, y, z to a unit quaternion.
    const f32 m00 = x.x, m11 = y.y, m22 = z.z, trace = m00 + m11 + m22;
    quat q;
    if (trace > 0.0f) {
        const f32 t = sqrtf(trace + 1.0f) * 2.0f;
        q = quat{(y.z - z.y) / t, (z.x - x.z) / t, (x.y - y.x) / t, 0.25f * t};
    } else if (m00 > m11 && m00 > m22) {
        const f32 t = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
        q = quat{0.25f * t, (y.x + x.y) / t, (z.x + x.z) / t, (y.z - z.y) / t};
    } else if (m11 > m22) {
        const f32 t = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
        q = quat{(y.x + x.y) / t, 0.25f * t, (z.y + y.z) / t, (z.x - x.z) / t};
    } else {
        const f32 t = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
        q = quat{(z.x + x.z) / t, (z.y + y.z) / t, 0.25f * t, (x.y - y.x) / t};
    }
    return quat_normalize_or_identity(q);
}

b32 dv_surge_beast_pose(const DvSurge* s, const DvTrack* track, u32 i, WorldTransform* out, f32* radius) {
    const f32 c = s->beast_clock;
    if (c >= kLeapLength || s->beast_setpiece < 0) return 0;
    // u advances 1.7 over the 4.2 s leap, from -0.35 to 1.35 for the head; each later segment lags
    // 0.036 in u, about 0.09 s. A segment shows while u is in (-0.35, 1.35), so the tail, i = 29,
    // appears only from about 2.6 s.
    const f32 u = 0.40476194f * c - 0.35f - 0.036f * (f32)i;
    if (!(u > -0.35f && u < 1.35f)) return 0;
    // theta is π u. The body follows an arc through the set-piece's start sample: at u = 0 it is
    // at +h, 4 m below the sample, at u = 0.5 directly above it at a - 4, at u = 1 at -h. h
    // reaches 30 m past the half width across and 26 m along the route.
    const f32 theta = 1.2715971f * c - 1.0995574f - 0.11309733f * (f32)i;
    const DvTrackSample p = dv_track_sample(track, track->setpieces[s->beast_setpiece].start);
    const f32 w = track->half_width;
    // Stage 1 arcs up to 26 m above the sample; stage 2 only to 6.5 m, low enough to meet pods.
    const f32 a = s->stage < 2 ? 30.0f : 10.5f;
    const f32 hx = (30.0f + w) * p.side_x + 26.0f * p.tangent_x, hz = (30.0f + w) * p.side_z + 26.0f * p.tangent_z;
    const f32 ct = cosf(theta), st = sinf(theta);
    out->position = v3{p.x + ct * hx, p.y + a * st - 4.0f, p.z + ct * hz};
    // The facing is the arc's derivative in theta, so each segment points along its travel.
    out->rotation = dv_beast_look(v3{-st * hx, a * ct, -st * hz});
    // Radius 9 for the head, then from 8 shrinking by about 0.147 per segment to about 3.75 at the
    // tail; even segments are stretched to 1.15 r along their axis, odd ones squeezed to 0.7 r.
    const f32 r = i == 0 ? 9.0f : 8.0f - 0.14666668f * (f32)i;
    out->scale = v3{r, r, ((i & 1) ? 0.7f : 1.15f) * r};
    if (radius) *radius = r;
    return 1;
}

void dv_surge_beast_step(EcsWorld* w, DvSurge* s, RendererState* r, const DvTrack* track, f32 dt) {
    // The clock runs only from stage 1 on and once the banner has shown; otherwise it is held at
    // 0.
    const b32 active = s->stage >= 1 && s->banner_timer <= 0.0f;
    const f32 clock = active ? fmodf(s->beast_clock + dt, s->stage < 2 ? 8.0f : 5.0f) : 0.0f;
    // A wrap, seen as the clock going back, clears the strike marks, so each pod can be struck
    // once per leap.
    if (clock < s->beast_clock) s->beast_hits = 0;
    s->beast_clock = clock;
    b32 head = 0;
    for (u32 i = 0; i < DV_SURGE_BEAST_SEGMENTS; ++i) {
        WorldTransform t;
        const b32 visible = active && dv_surge_beast_pose(s, track, i, &t, nullptr);
        renderer_set_submesh_instance_visible(r, s->beast_instances[i], visible);
        if (!visible) continue;
        renderer_set_submesh_instance_transform(r, s->beast_instances[i], &t);
        if (i == 0) {
            head = 1;
            // The teeth and face are modelled in the head's frame, so they take its transform and
            // show only when it does.
            renderer_set_submesh_instance_transform(r, s->beast_instances[30], &t);
            renderer_set_submesh_instance_transform(r, s->beast_instances[31], &t);
        }
    }
    renderer_set_submesh_instance_visible(r, s->beast_instances[30], head);
    renderer_set_submesh_instance_visible(r, s->beast_instances[31], head);
    const i32 standings_id = ecs_resource_find(w, "DvStandings");
    // Strikes are checked every frame; the strike function does its own gating.
    if (standings_id >= 0) dv_surge_beast_strike(w, s, track, (const DvStandings*)ecs_resource_get(w, standings_id));
}

// ---------------------------------------------------------------------------------------------
// Strikes

void dv_surge_beast_strike(EcsWorld* w, DvSurge* s, const DvTrack* track, const DvStandings* standings) {
    // The same gate as the pose and the step: stage 1 or more, banner shown, inside the leap.
    if (s->stage < 1 || s->banner_timer > 0.0f || s->beast_clock >= kLeapLength || !standings) return;
    const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar), pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    const EcsComponentId events_id = ECS_COMPONENT_REGISTER(w, DvCarEvents);
    for (u32 entry = 0; entry < DV_MAX_PODS; ++entry) {
        const DvStandingsEntry* e = &standings->entries[entry];
        // Empty and finished entries are skipped; a crashed pod (crash_left above 0) is skipped
        // below after being marked changed.
        if (!e->entity || e->finished) continue;
        DvCar* car = (DvCar*)ecs_get(w, e->entity, car_id);
        DvPod* pod = (DvPod*)ecs_get(w, e->entity, pod_id);
        DvCarEvents* events = (DvCarEvents*)ecs_get(w, e->entity, events_id);
        if (!car || !pod || !events) continue;
        ecs_mark_changed(w, e->entity, car_id);
        ecs_mark_changed(w, e->entity, pod_id);
        ecs_mark_changed(w, e->entity, events_id);
        if (pod->crash_left > 0.0f) continue;
        // The pod's racer slot is fixed for the race; the standings entry is not.
        const u32 slot = pod->rival < DV_MAX_PODS ? pod->rival : entry;
        for (u32 i = 0; i < DV_SURGE_BEAST_SEGMENTS; ++i) {
            WorldTransform t;
            f32 r = 0.0f;
            if (!dv_surge_beast_pose(s, track, i, &t, &r)) continue;
            const f32 S[3] = {t.position.x, t.position.y, t.position.z};
            // The point of the pod's last step nearest to the segment's centre.
            f32 step[3], from[3];
            f32 len2 = 0.0f, along = 0.0f;
            for (u32 k = 0; k < 3; ++k) {
                from[k] = car->prev_position[k];
                step[k] = car->position[k] - car->prev_position[k];
                len2 += step[k] * step[k];
                along += (S[k] - from[k]) * step[k];
            }
            // q is the fraction of the step nearest the centre, clamped to the step; a pod that
            // did not move uses prev_position. A 10 m step along x with the centre 4 m ahead and 3
            // m aside gives along = 40, len2 = 100, q = 0.4 and d2 = 9.
            const f32 q = len2 > 0.0f ? fminf(fmaxf(along / len2, 0.0f), 1.0f) : 0.0f;
            f32 d2 = 0.0f;
            for (u32 k = 0; k < 3; ++k) {
                const f32 d = from[k] + q * step[k] - S[k];
                d2 += d * d;
            }
            // Every posed segment, in either stage, is handed to dv_combat_push_out with 0.9 r;
            // this is the whole effect in stage 1.
            dv_combat_push_out(car, pod, events, S, 0.9f * r);
            // A strike needs stage 2, the swept path within r + 1.5 of the centre, and no earlier
            // strike on this slot in the leap.
            if (s->stage < 2 || d2 > (r + 1.5f) * (r + 1.5f) || (s->beast_hits >> slot & 1u)) continue;
            // The mark is set before the hit is tried, so a hit that dv_combat_hit_pod refuses
            // still uses up the pod's strike for this leap.
            s->beast_hits |= 1u << slot;
            if (dv_combat_hit_pod(car, pod, events, S, 0.25f, DV_HIT_KNOCKBACK)) {
                // A landed strike also adds 16 m/s upward; the log names the standings entry, not
                // the slot.
                car->velocity[1] += 16.0f;
                s->beast_hit_count += 1;
                LOG_INFO("dravella", "surge: beast struck pod % (% hits)", fa_u32(entry), fa_u32(s->beast_hit_count));
            }
        }
    }
}
