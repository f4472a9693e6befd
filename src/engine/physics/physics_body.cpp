/*
 * Builds the per-step solver records for dynamic and kinematic bodies and decides which bodies
 * sleep. A collider's mass spread per unit mass comes from physics_collider_unit_inertia;
 * physics_body_mass_frame scales and rotates it into world space; the two prepare functions add
 * velocities, impulses, the swept box, its grid bucket and a rotation margin. physics_sleep_pass
 * advances stillness timers, groups awake bodies into islands by union-find over the constraint
 * headers, and sleeps an island only when all its awake members are ready. It then serves wake
 * requests, which physics_body_touch leaves and physics_body_wake resolves by waking a whole
 * island and updating the sleeping set.
 */
#include "engine/physics/physics_body.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_sleeping_set.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

static const f32 kPi = 3.1415927f;

// Vectors closer than 0.999999 in dot product give identity; otherwise the normalised (u x v, 1 +
// u.v) is the rotation by the angle between them. Example: u = x, v = y gives (0,0,1,1),
// normalised a quarter turn about z.
quat physics_quat_from_to(v3 u, v3 v) {
    f32 d = v3_dot(u, v);
    if (d >= 0.999999f) return quat_identity();
    // Opposite vectors have no unique axis: any axis perpendicular to u works. Crossing with x
    // fails when u lies along x, so z is the fallback. The half angle of pi/2 makes a half turn (s
    // = 1, w near 0).
    if (d <= -0.999999f) {
        v3 axis = v3_cross(v3{1, 0, 0}, u);
        if (v3_length_sq(axis) < 1e-6f) axis = v3_cross(v3{0, 0, 1}, u);
        axis = v3_normalize_or_zero(axis);
        const f32 half = 1.5707964f;
        f32 s = sinf(half);
        return quat{axis.x * s, axis.y * s, axis.z * s, cosf(half)};
    }
    v3 c = v3_cross(u, v);
    return quat_normalize_or_identity(quat{c.x, c.y, c.z, 1.0f + d});
}

v3 physics_quat_inverse_rotate(quat q, v3 v) {
    quat n = quat_normalize_or_zero(q);
    return quat_rotate(quat_conj(n), v);
}

v3 physics_body_point_velocity(v3 linear_velocity, v3 angular_velocity, v3 center, quat orientation, v3 point) {
    return v3_add(linear_velocity, v3_cross(quat_rotate(orientation, angular_velocity), v3_sub(point, center)));
}

// Solid-box moments per unit mass from half extents h, e.g. h = (1,1,1) gives 2/3 on every axis.
static v3 physics_box_unit_moments(v3 h) {
    return v3{(h.y * h.y + h.z * h.z) / 3.0f, (h.x * h.x + h.z * h.z) / 3.0f, (h.x * h.x + h.y * h.y) / 3.0f};
}

// Writes the centroid and returns the largest squared vertex distance from it; both the inertia
// and the rotation radius use it.
static f32 physics_triangle_spread(const TriangleCollider* t, v3* centroid) {
    *centroid = v3_scale(v3_add(v3_add(t->point_a, t->point_b), t->point_c), 1.0f / 3.0f);
    f32 q = v3_length_sq(v3_sub(t->point_a, *centroid));
    q = fmaxf(q, v3_length_sq(v3_sub(t->point_b, *centroid)));
    return fmaxf(q, v3_length_sq(v3_sub(t->point_c, *centroid)));
}

PhysicsUnitInertia* physics_collider_unit_inertia(PhysicsUnitInertia* out, const Collider* c) {
    *out = PhysicsUnitInertia{{0, 0, 0}, {0, 0, 0}, quat_identity()};
    switch (c->type) {
        case ColliderType_Sphere: {
            f32 m = 0.4f * c->sphere.radius * c->sphere.radius;
            *out = PhysicsUnitInertia{c->sphere.center, {m, m, m}, quat_identity()};
        } break;
        case ColliderType_Capsule: {
            const CapsuleCollider* k = &c->capsule;
            f32 r = k->radius;
            v3 seg = v3_sub(k->point_b, k->point_a);
            f32 l2 = v3_length_sq(seg);
            out->center = v3_scale(v3_add(k->point_a, k->point_b), 0.5f);
            // Coinciding endpoints are treated as a sphere, with the frame left identity; this
            // also keeps the division by l below from seeing zero.
            if (l2 < 1e-14f) {
                f32 m = 0.4f * r * r;
                out->moments = v3{m, m, m};
                break;
            }
            f32 l = sqrtf(l2);
            f32 vs = 4.1887903f * r * r * r;
            f32 vc = kPi * r * r * l;
            // ws and wc split the unit mass between the end caps and the cylinder in proportion to
            // the volumes vs and vc.
            f32 ws = vs / (vs + vc), wc = vc / (vs + vc);
            f32 axial = (0.4f * ws + 0.5f * wc) * r * r;
            f32 across = ws * (0.375f * r * l + 0.4f * r * r + l2 / 4.0f) + wc * (l2 / 12.0f + r * r / 4.0f);
            // The local y axis is the capsule axis, so the axial moment goes in y and the frame
            // turns local y onto the segment direction; e.g. a segment along x gives a quarter
            // turn about z.
            out->moments = v3{across, axial, across};
            out->frame = physics_quat_from_to(v3{0, 1, 0}, v3_scale(seg, 1.0f / l));
        } break;
        case ColliderType_Box:
            out->center = c->box.center;
            out->moments = physics_box_unit_moments(c->box.half_size);
            break;
        case ColliderType_Triangle: {
            f32 q = physics_triangle_spread(&c->triangle, &out->center);
            out->moments = v3{0.4f * q, 0.4f * q, 0.4f * q};
        } break;
        // A mesh is approximated by the solid box of its bounds.
        case ColliderType_TriMesh:
            if (c->trimesh) {
                out->center = v3_scale(v3_add(c->trimesh->bounds_min, c->trimesh->bounds_max), 0.5f);
                out->moments =
                    physics_box_unit_moments(v3_scale(v3_sub(c->trimesh->bounds_max, c->trimesh->bounds_min), 0.5f));
            }
            break;
        default:  // terrain and unknown kinds: the origin, no rotational inertia
            break;
    }
    return out;
}

// The farthest a surface point sits from the centre, for the rotation margin: half the segment for
// a capsule, the half diagonal for a box or mesh bounds, the farthest vertex for a triangle;
// spheres and other kinds give 0.
f32 physics_collider_rotation_radius(const Collider* c) {
    switch (c->type) {
        case ColliderType_Capsule: return 0.5f * v3_length(v3_sub(c->capsule.point_b, c->capsule.point_a));
        case ColliderType_Box: return v3_length(c->box.half_size);
        case ColliderType_Triangle: {
            v3 centroid;
            return sqrtf(physics_triangle_spread(&c->triangle, &centroid));
        }
        case ColliderType_TriMesh:
            return c->trimesh ? 0.5f * v3_length(v3_sub(c->trimesh->bounds_max, c->trimesh->bounds_min)) : 0.0f;
        default: return 0.0f;
    }
}

PhysicsMassFrame* physics_body_mass_frame(PhysicsMassFrame* out, quat rotation, f32 scale, const PhysicsUnitInertia* unit,
                                          v3 position, f32 inverse_mass) {
    // The unit centre is scaled, then turned by the body rotation, then offset by the position.
    out->center = v3_add(position, quat_rotate(rotation, v3_scale(unit->center, scale)));
    out->orientation = quat_mul(rotation, unit->frame);
    out->inverse_mass = inverse_mass;
    out->inverse_inertia = v3{0, 0, 0};
    // A zero inverse mass keeps the inverse inertia zero as well, so the body cannot turn.
    if (inverse_mass == 0.0f) return out;
    // Moments per unit mass grow with length squared. Example: inverse_mass 0.5, scale 2, moment
    // 2/3 gives per_scale 0.125 and an inverse moment of 0.1875.
    f32 per_scale = inverse_mass / (scale * scale);
    const f32* m = &unit->moments.x;
    f32* inv = &out->inverse_inertia.x;
    // An axis with no moment keeps a zero inverse instead of dividing by zero.
    for (int i = 0; i < 3; ++i) inv[i] = m[i] > 0.0f ? per_scale / m[i] : 0.0f;
    return out;
}

static v3 physics_body_v3_mul(v3 a, v3 b) { return v3{a.x * b.x, a.y * b.y, a.z * b.z}; }

// Margin, swept box and bucket from the body's box, displacement and angular speed.
void physics_aabb_sweep(f32 out[6], f32 margin, v3 displacement, const f32 box[6]) {
    const f32* d = &displacement.x;
    for (int i = 0; i < 3; ++i) {
        const f32 lo = box[i], hi = box[i + 3];
        // Example: x range [0, 1], displacement -2, margin 0.1 gives [-2.1, 1.1].
        out[i] = fminf(lo, lo + d[i]) - margin;
        out[i + 3] = fmaxf(hi, hi + d[i]) + margin;
    }
}

static i32 physics_body_sweep(const f32 box[6], v3 displacement, f32 margin, const CollisionGrid* grid) {
    f32 swept[6];
    physics_aabb_sweep(swept, margin, displacement, box);
    return collision_layer_cell_of_aabb(swept, grid->origin, grid->cell_size, grid->dims, grid->cell_count);
}

// The surface travel by rotation this step is angular speed times dt times radius, capped at the
// radius. Example: speed 10, dt 0.01, radius 0.5 gives 0.05 + 0.005 = 0.055.
static f32 physics_body_margin(v3 angular_velocity, f32 dt, f32 radius) {
    return fminf(v3_length(angular_velocity) * dt * radius, radius) + 0.005f;
}

SolverBodyData* physics_body_prepare(SolverBodyData* out, const Collider* c, v3 position, quat rotation, f32 scale,
                                     const v3 velocities[2], f32 inverse_mass, f32 friction, f32 restitution,
                                     v3 gravity, f32 linear_damping, f32 angular_damping, f32 dt, i32 substep_count,
                                     const PhysicsImpulseRequest* impulses, i32 impulse_count, const CollisionGrid* grid,
                                     const RigidBodyMassProperties* mass_override) {
    // Zeroes every field the code below does not write.
    memset(out, 0, sizeof(*out));
    f32 box[6];
    physics_collider_aabb(box, c, position, rotation, scale);
    out->radius = physics_collider_rotation_radius(c) * scale;
    // The override's centre and inverse inertia are taken as given, without the scaling the
    // collider path applies.
    if (mass_override) {
        out->center = v3_add(position, quat_rotate(rotation, mass_override->center_of_mass));
        out->orientation = quat_mul(rotation, mass_override->inertia_rotation);
        out->inverse_inertia = inverse_mass != 0.0f ? mass_override->inverse_inertia : v3{0, 0, 0};
    } else {
        PhysicsUnitInertia unit;
        PhysicsMassFrame frame;
        physics_body_mass_frame(&frame, rotation, scale, physics_collider_unit_inertia(&unit, c), position, inverse_mass);
        out->center = frame.center;
        out->orientation = frame.orientation;
        out->inverse_inertia = frame.inverse_inertia;
    }
    out->inverse_mass = inverse_mass;
    // Only one substep of gravity goes into the velocity up front; a substep count below 2 counts
    // as 1.
    f32 h = dt / (f32)(substep_count > 1 ? substep_count : 1);
    out->linear_velocity = v3_add(velocities[0], v3_scale(gravity, h));
    out->angular_velocity = velocities[1];
    // Linear and AtPoint impulses change the velocity by vector times inverse mass. AtPoint and
    // Angular give a world torque, turned into the principal frame and multiplied by the principal
    // inverse inertia to match angular_velocity's frame. Other kinds stop at continue. The mass
    // frame must come first because the centre and inverse inertia are read here.
    for (i32 i = 0; i < impulse_count; ++i) {
        const PhysicsImpulseRequest* r = &impulses[i];
        if (r->kind == PhysicsImpulse_Linear || r->kind == PhysicsImpulse_AtPoint)
            out->linear_velocity = v3_add(out->linear_velocity, v3_scale(r->vector, inverse_mass));
        v3 torque;
        if (r->kind == PhysicsImpulse_AtPoint)
            torque = v3_cross(v3_sub(r->point, out->center), r->vector);
        else if (r->kind == PhysicsImpulse_Angular)
            torque = v3_scale(r->point, r->vector.x);
        else
            continue;
        v3 local = physics_quat_inverse_rotate(out->orientation, torque);
        out->angular_velocity = v3_add(out->angular_velocity, physics_body_v3_mul(out->inverse_inertia, local));
    }
    // The step's predicted motion: the velocity with the rest of the step's gravity added.
    // Example: dt = 1/60 with 4 substeps adds gravity for 3/240 s more.
    out->displacement = v3_scale(v3_add(out->linear_velocity, v3_scale(gravity, dt - h)), dt);
    out->margin = physics_body_margin(out->angular_velocity, dt, out->radius);
    out->bucket = physics_body_sweep(box, out->displacement, out->margin, grid);
    // Copies of the prepared pose and velocities, kept apart from the live fields.
    out->center_start = out->center;
    out->orientation_start = out->orientation;
    out->linear_velocity_start = out->linear_velocity;
    out->angular_velocity_start = out->angular_velocity;
    out->gravity = gravity;
    out->friction = friction;
    out->restitution = restitution;
    out->linear_damping = linear_damping;
    out->angular_damping = angular_damping;
    return out;
}

KinematicBodyData* physics_kinematic_prepare(KinematicBodyData* out, const Collider* c, v3 position, quat rotation,
                                             f32 scale, v3 previous_position, quat previous_rotation, f32 dt,
                                             const CollisionGrid* grid) {
    memset(out, 0, sizeof(*out));
    f32 box[6];
    physics_collider_aabb(box, c, position, rotation, scale);
    f32 radius = physics_collider_rotation_radius(c) * scale;
    PhysicsUnitInertia unit;
    PhysicsMassFrame frame;
    // Zero inverse mass: only the centre and orientation of the frame are used.
    physics_body_mass_frame(&frame, rotation, scale, physics_collider_unit_inertia(&unit, c), position, 0.0f);
    out->center = frame.center;
    out->orientation = frame.orientation;
    // A dt of zero or less gives s = 0, so both velocities come out zero.
    f32 s = dt > 0.0f ? 1.0f / dt : 0.0f;
    out->linear_velocity = v3_scale(v3_sub(position, previous_position), s);
    f32 len2 = quat_dot(previous_rotation, previous_rotation);
    // The inverse is the conjugate over the squared length, so an unnormalised previous rotation
    // still inverts; a zero one yields zero.
    quat inverse = len2 > 0.0f ? quat{-previous_rotation.x / len2, -previous_rotation.y / len2,
                                      -previous_rotation.z / len2, previous_rotation.w / len2}
                               : quat{0, 0, 0, 0};
    quat q = quat_mul(rotation, inverse);
    // Negating when w < 0 picks the short way round; the clamp keeps acos in range against
    // rounding. Example: a quarter turn about z over dt = 0.5 gives angle pi/2, axis z, world
    // speed pi.
    if (q.w < 0.0f) q = quat_neg(q);
    f32 w = fminf(fmaxf(q.w, -1.0f), 1.0f);
    f32 angle = 2.0f * acosf(w);
    f32 n = sqrtf(fmaxf(1.0f - q.w * q.w, 0.0f));
    // With no rotation the axis is arbitrary, and the angle near 0 makes its choice harmless.
    v3 axis = n < 1e-6f ? v3{1, 0, 0} : v3_scale(v3{q.x, q.y, q.z}, 1.0f / n);
    out->angular_velocity = physics_quat_inverse_rotate(out->orientation, v3_scale(axis, angle * s));
    out->displacement = v3_scale(out->linear_velocity, dt);
    out->margin = physics_body_margin(out->angular_velocity, dt, radius);
    out->bucket = physics_body_sweep(box, out->displacement, out->margin, grid);
    out->center_start = out->center;
    out->orientation_start = out->orientation;
    return out;
}

// Path halving: each visited node is pointed at its grandparent, shortening later searches.
static i32 physics_island_root(i32* parent, i32 i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

static void physics_island_join(i32* parent, i32 a, i32 b) {
    i32 ra = physics_island_root(parent, a), rb = physics_island_root(parent, b);
    if (ra != rb) parent[ra] = rb;
}

static void physics_island_join_constraints(i32* parent, i32 awake_count, const ConstraintSet* set) {
    for (i32 g = 0; g < set->group_count; ++g) {
        const ChunkList* list = &set->constraints[g].headers;
        for (u32 ch = 0; ch < list->count; ++ch) {
            const ConstraintHeader* h = (const ConstraintHeader*)list->chunks[ch].memory;
            u32 n = list->chunks[ch].used / sizeof(ConstraintHeader);
            for (u32 k = 0; k < n; ++k) {
                // Only links between two dynamic bodies join islands: dynamic contacts, and the
                // Position through Wheel kinds when B is dynamic. The first two i32 of the data
                // are read as awake indices, and a pair with either index outside [0, awake_count)
                // is skipped.
                b32 joins = h[k].kind == ConstraintKind_ContactDynamic ||
                            (h[k].kind >= ConstraintKind_Position && h[k].kind <= ConstraintKind_Wheel &&
                             (h[k].flags & CONSTRAINT_FLAG_B_DYNAMIC));
                if (!joins || !h[k].data) continue;
                i32 pair[2];
                memcpy(pair, h[k].data, sizeof(pair));
                if (pair[0] < 0 || pair[1] < 0 || pair[0] >= awake_count || pair[1] >= awake_count) continue;
                physics_island_join(parent, pair[0], pair[1]);
            }
        }
    }
}

void physics_sleep_pass(RigidBodySleep* sleep, SolverBodyData* bodies, i32 awake_count, const i32* awake_list,
                        i32 body_count, const ConstraintSet* constraints, const PhysicsSettings* settings,
                        i32* next_island, f32 dt, PhysicsSleepingSet* set) {
    // Squared thresholds let the checks skip square roots.
    f32 lin2 = settings->sleep_linear_velocity * settings->sleep_linear_velocity;
    f32 ang2 = settings->sleep_angular_velocity * settings->sleep_angular_velocity;
    i32 ready = 0;
    // bodies is indexed by awake index and sleep by body index through awake_list. A timer grows
    // by dt only while both speeds stay under the limits and resets otherwise.
    for (i32 j = 0; j < awake_count; ++j) {
        RigidBodySleep* s = &sleep[awake_list[j]];
        if (s->sleeping) continue;
        b32 still = v3_length_sq(bodies[j].linear_velocity) < lin2 && v3_length_sq(bodies[j].angular_velocity) < ang2;
        s->timer = still ? s->timer + dt : 0.0f;
        if (s->timer >= settings->sleep_time) ++ready;
    }
    // With no body ready, no island can qualify, so the union-find work is skipped.
    if (ready > 0) {
        // Scratch arrays sized by awake_count, released by temp_end after the pass.
        Arena* arena = tctx_scratch(nullptr);
        TempScope scope;
        temp_begin(&scope, arena);
        i32* parent = (i32*)arena_alloc(arena, sizeof(i32) * (u64)awake_count, 4, 0);
        f32* least = (f32*)arena_alloc(arena, sizeof(f32) * (u64)awake_count, 4, 0);
        i32* island = (i32*)arena_alloc(arena, sizeof(i32) * (u64)awake_count, 4, 0);
        for (i32 j = 0; j < awake_count; ++j) {
            parent[j] = j;
            least[j] = INFINITY;
            island[j] = 0;
        }
        if (constraints) physics_island_join_constraints(parent, awake_count, constraints);
        // Each island keeps its least timer, so one moving member holds the whole island awake.
        // Example: timers 0.6 and 0.3 with sleep_time 0.5 give 0.3, and neither sleeps. Already
        // sleeping members are skipped.
        for (i32 j = 0; j < awake_count; ++j) {
            const RigidBodySleep* s = &sleep[awake_list[j]];
            if (s->sleeping) continue;
            i32 r = physics_island_root(parent, j);
            least[r] = fminf(least[r], s->timer);
        }
        for (i32 j = 0; j < awake_count; ++j) {
            RigidBodySleep* s = &sleep[awake_list[j]];
            if (s->sleeping) continue;
            i32 r = physics_island_root(parent, j);
            // The negated compare also keeps an island awake when the timer is NaN.
            if (!(least[r] >= settings->sleep_time)) continue;
            // Island ids are taken from next_island once per root, pre-incremented; 0 marks a root
            // with no id yet.
            if (island[r] == 0) island[r] = ++*next_island;
            s->sleeping = 1;
            s->island = island[r];
            bodies[j].linear_velocity = v3{0, 0, 0};
            bodies[j].angular_velocity = v3{0, 0, 0};
            if (set) {
                // pending_sleepers counts slept bodies that still hold a slot in the awake set;
                // physics_body_wake lowers it when such a body wakes.
                set->slept_count += 1;
                set->pending_sleepers += 1;
            }
        }
        temp_end(&scope);
    }
    // Requests are served after sleeping, so a touch wakes even an island put to sleep moments
    // before. The flag is cleared first.
    for (i32 b = 0; b < body_count; ++b) {
        if (!sleep[b].wake_request) continue;
        sleep[b].wake_request = 0;
        physics_body_wake(sleep, body_count, b, set);
    }
}

void physics_body_wake(RigidBodySleep* sleep, i32 body_count, i32 body, PhysicsSleepingSet* set) {
    // A touched awake body only restarts its timer and must stay still for a full sleep_time
    // again.
    if (!sleep[body].sleeping) {
        sleep[body].timer = 0.0f;
        return;
    }
    i32 island = sleep[body].island;
    // Every body with the same island id is scanned, sleeping or not.
    for (i32 i = 0; i < body_count; ++i) {
        RigidBodySleep* s = &sleep[i];
        if (!s->sleeping || s->island != island) continue;
        s->sleeping = 0;
        s->wake_request = 0;
        s->timer = 0.0f;
        if (!set) continue;
        // Woken indices past the capacity are not recorded.
        if (set->woken_count < set->capacity) set->woken[set->woken_count++] = i;
        // slot_of of -1 means the body has no awake slot, so it is appended and counted in
        // woken_sleepers.
        if (set->slot_of[i] == -1) {
            set->slot_of[i] = set->awake_count;
            set->awake[set->awake_count++] = i;
            set->woken_sleepers += 1;
        } else {
            set->pending_sleepers -= 1;
        }
    }
}

void physics_body_touch(RigidBodySleep* sleep, i32 body) {
    // Relaxed atomics let any lane touch a body at once; only a sleeping body gets a request,
    // which the next sleep pass serves.
    if (std::atomic_ref<b32>(sleep[body].sleeping).load(std::memory_order_relaxed))
        std::atomic_ref<b32>(sleep[body].wake_request).store(1, std::memory_order_relaxed);
}
