/*
 * Advances the solver's bodies and colours a step's constraints. Per-step working states hold
 * velocities and the motion since the step began; they are prepared from the body records,
 * integrated per substep over given ranges, then written back as center_start + delta_position and
 * delta_rotation ⊗ orientation_start. A step without constraints integrates the body records in
 * place instead. The graph build walks the set's headers with one bit set per colour over a single
 * index space (awake bodies, then kinematic bodies): first the contacts, then, after clearing the
 * bits, the joints. Each list is then sorted stably by colour, and the batch layout sizes batches
 * of four from the contact colour starts.
 */
#include "engine/physics/physics_solver.h"

#include "engine/physics/physics_contact_batch.h"
#include "engine/physics/physics_finish.h"

#include <string.h>

#include "lib/log.h"
#include "lib/vec_math.h"

// The orientation update is q + ½h·q ⊗ (ω, 0), with ω applied on the right as a body-frame rate,
// followed by normalisation. Example: identity q, ω = (0,0,2), h = 0.5 gives n = (0,0,0.5,1),
// about 53.1° around z, where the exact rotation is 57.3°.
PhysicsPose physics_pose_integrate(PhysicsPose* pose, v3 linear_velocity, v3 angular_velocity, f32 h) {
    PhysicsPose r;
    r.center = v3_add(pose->center, v3_scale(linear_velocity, h));
    const quat q = pose->orientation;
    const v3 o = v3_scale(angular_velocity, 0.5f * h);
    const v3 u = {q.x, q.y, q.z};
    const v3 c = v3_cross(u, o);
    quat n;
    n.x = q.x + q.w * o.x + c.x;
    n.y = q.y + q.w * o.y + c.y;
    n.z = q.z + q.w * o.z + c.z;
    n.w = q.w - v3_dot(u, o);
    r.orientation = quat_normalize_or_identity(n);
    *pose = r;
    return r;
}

// A zero delta and an identity delta rotation make finalize reproduce the start pose for a body
// the solver never moves.
static inline void physics_state_init(SolverBodyState* s, v3 linear, v3 angular) {
    s->linear_velocity = linear;
    s->angular_velocity = angular;
    s->delta_position = v3{0.0f, 0.0f, 0.0f};
    s->delta_rotation = quat_identity();
}

void physics_states_prepare(SolverBodyState* states, const SolverBodyData* bodies, i32 body_count,
                            SolverBodyState* kinematic_states, const KinematicBodyData* kinematics,
                            i32 kinematic_count, u32 lane, u32 lanes) {
    i32 b, e;
    physics_finish_slice(body_count, lane, lanes, &b, &e);
    for (i32 i = b; i < e; ++i) physics_state_init(&states[i], bodies[i].linear_velocity, bodies[i].angular_velocity);
    physics_finish_slice(kinematic_count, lane, lanes, &b, &e);
    for (i32 i = b; i < e; ++i)
        physics_state_init(&kinematic_states[i], kinematics[i].linear_velocity, kinematics[i].angular_velocity);
}

// Damping is implicit, v / (1 + h·c), so it never flips the sign however large h·c gets. Example:
// h = 1/60 and c = 0.6 give a factor of 1/1.01. Damping still applies on the first substep; only
// gravity is skipped there.
static inline void physics_velocity_step(v3* linear, v3* angular, const SolverBodyData* body, f32 h, b32 first) {
    const f32 lin = 1.0f / (1.0f + h * body->linear_damping);
    const f32 ang = 1.0f / (1.0f + h * body->angular_damping);
    const v3 a = first ? v3{0.0f, 0.0f, 0.0f} : v3_scale(body->gravity, h);
    *linear = v3_add(v3_scale(*linear, lin), a);
    *angular = v3_scale(*angular, ang);
}

void physics_states_integrate_velocities(SolverBodyState* states, const SolverBodyData* bodies, i32 begin, i32 end,
                                         f32 h, b32 first_substep) {
    for (i32 i = begin; i < end; ++i)
        physics_velocity_step(&states[i].linear_velocity, &states[i].angular_velocity, &bodies[i], h, first_substep);
}

// conj(q) / |q|², or zero when |q|² is not positive.
static inline quat physics_quat_inverse(quat q) {
    // The test !(d > 0) also catches a NaN dot product, which then yields the zero quaternion.
    f32 d = quat_dot(q, q);
    if (!(d > 0.0f)) return quat{0.0f, 0.0f, 0.0f, 0.0f};
    f32 inv = 1.0f / d;
    return quat{-q.x * inv, -q.y * inv, -q.z * inv, q.w * inv};
}

// The full orientation delta_rotation ⊗ start is rebuilt first so that the body-frame angular
// velocity turns the real orientation. The new delta is then recovered by multiplying by start's
// inverse on the right. delta_position stands in for the centre because only the linear offset
// matters.
static inline void physics_state_move(SolverBodyState* s, quat orientation_start, f32 h) {
    PhysicsPose pose = {s->delta_position, quat_mul(s->delta_rotation, orientation_start)};
    physics_pose_integrate(&pose, s->linear_velocity, s->angular_velocity, h);
    s->delta_position = pose.center;
    s->delta_rotation = quat_mul(pose.orientation, physics_quat_inverse(orientation_start));
}

void physics_states_integrate_positions(SolverBodyState* states, const SolverBodyData* bodies, i32 body_count,
                                        SolverBodyState* kinematic_states, const KinematicBodyData* kinematics,
                                        i32 begin, i32 end, f32 h) {
    // The combined range covers indices below body_count as awake bodies and the rest as kinematic
    // bodies. Example: with body_count 5, i = 7 is kinematic body 2.
    for (i32 i = begin; i < end; ++i) {
        if (i < body_count)
            physics_state_move(&states[i], bodies[i].orientation_start, h);
        else
            physics_state_move(&kinematic_states[i - body_count], kinematics[i - body_count].orientation_start, h);
    }
}

void physics_states_finalize(const SolverBodyState* states, SolverBodyData* bodies, i32 body_count,
                             const SolverBodyState* kinematic_states, KinematicBodyData* kinematics, i32 begin,
                             i32 end) {
    for (i32 i = begin; i < end; ++i) {
        if (i < body_count) {
            const SolverBodyState* s = &states[i];
            SolverBodyData* b = &bodies[i];
            b->linear_velocity = s->linear_velocity;
            b->angular_velocity = s->angular_velocity;
            b->center = v3_add(b->center_start, s->delta_position);
            b->orientation = quat_mul(s->delta_rotation, b->orientation_start);
        } else {
            const SolverBodyState* s = &kinematic_states[i - body_count];
            KinematicBodyData* k = &kinematics[i - body_count];
            k->center = v3_add(k->center_start, s->delta_position);
            k->orientation = quat_mul(s->delta_rotation, k->orientation_start);
        }
    }
}

void physics_bodies_integrate_velocities(SolverBodyData* bodies, i32 body_count, f32 h, b32 first_substep, u32 lane,
                                         u32 lanes) {
    i32 b, e;
    // Each lane integrates only its slice, so lanes never write the same record.
    physics_finish_slice(body_count, lane, lanes, &b, &e);
    for (i32 i = b; i < e; ++i)
        physics_velocity_step(&bodies[i].linear_velocity, &bodies[i].angular_velocity, &bodies[i], h, first_substep);
}

void physics_bodies_integrate_positions(SolverBodyData* bodies, i32 body_count, KinematicBodyData* kinematics,
                                        i32 kinematic_count, f32 h, u32 lane, u32 lanes) {
    i32 b, e;
    physics_finish_slice(body_count, lane, lanes, &b, &e);
    for (i32 i = b; i < e; ++i) {
        PhysicsPose pose = {bodies[i].center, bodies[i].orientation};
        physics_pose_integrate(&pose, bodies[i].linear_velocity, bodies[i].angular_velocity, h);
        bodies[i].center = pose.center;
        bodies[i].orientation = pose.orientation;
    }
    physics_finish_slice(kinematic_count, lane, lanes, &b, &e);
    for (i32 i = b; i < e; ++i) {
        PhysicsPose pose = {kinematics[i].center, kinematics[i].orientation};
        physics_pose_integrate(&pose, kinematics[i].linear_velocity, kinematics[i].angular_velocity, h);
        kinematics[i].center = pose.center;
        kinematics[i].orientation = pose.orientation;
    }
}

// --- Colouring ---------------------------------------------------------------------------------

struct PhysicsColourBits {
    u64* words;  // PHYSICS_COLOUR_COUNT runs of `stride` words
    i32 stride;
    i32 limit;  // combined index space size
};

// Indices outside [0, limit) always count as free and are never marked, so such a partner places
// no restriction on any colour.
static inline b32 physics_colour_free(const PhysicsColourBits* b, i32 colour, i32 index) {
    if (index < 0 || index >= b->limit) return 1;
    // The index picks a word (index >> 6) and a bit (index & 63) in the colour's run. Example:
    // index 70 is bit 6 of word 1.
    return (b->words[(i64)colour * b->stride + (index >> 6)] & (1ull << (index & 63))) == 0;
}

static inline void physics_colour_take(PhysicsColourBits* b, i32 colour, i32 index) {
    if (index < 0 || index >= b->limit) return;
    b->words[(i64)colour * b->stride + (index >> 6)] |= 1ull << (index & 63);
}

// Calls fn(group, header) for every header of the set in group, block, header order.
template <typename Fn>
static void physics_for_each_header(ConstraintSet* set, Fn fn) {
    for (i32 g = 0; g < set->group_count; ++g) {
        const ChunkList* list = &set->constraints[g].headers;
        for (u32 ch = 0; ch < list->count; ++ch) {
            ConstraintHeader* h = (ConstraintHeader*)list->chunks[ch].memory;
            u32 n = list->chunks[ch].used / sizeof(ConstraintHeader);
            for (u32 k = 0; k < n; ++k) fn(g, &h[k]);
        }
    }
}

// A static contact marks only body_a and uses colours 10 down to 1; other contacts mark both
// bodies in colours 0..7. The colour already in the header is tried first, so a contact keeps its
// colour while it stays free.
static i32 physics_colour_contact(PhysicsColourBits* bits, ConstraintHeader* h, i32 body_count) {
    const i32 a = h->body_a;
    if (h->kind == ConstraintKind_ContactStatic) {
        if (h->color >= 8 && h->color <= 10 && physics_colour_free(bits, h->color, a)) {
            physics_colour_take(bits, h->color, a);
            return h->color;
        }
        for (i32 c = 10; c >= 1; --c) {
            if (physics_colour_free(bits, c, a)) {
                physics_colour_take(bits, c, a);
                return c;
            }
        }
        return PHYSICS_COLOUR_OVERFLOW;
    }
    i32 b = h->body_b;
    if (h->kind == ConstraintKind_ContactKinematic) {
        const ContactStreamData* r = (const ContactStreamData*)h->data;
        // A kinematic partner is shifted past the awake bodies into the same index space.
        b = body_count + r->body_b;
    }
    if (h->color <= 7 && physics_colour_free(bits, h->color, a) && physics_colour_free(bits, h->color, b)) {
        physics_colour_take(bits, h->color, a);
        physics_colour_take(bits, h->color, b);
        return h->color;
    }
    for (i32 c = 0; c <= 7; ++c) {
        if (physics_colour_free(bits, c, a) && physics_colour_free(bits, c, b)) {
            physics_colour_take(bits, c, a);
            physics_colour_take(bits, c, b);
            return c;
        }
    }
    return PHYSICS_COLOUR_OVERFLOW;
}

// Joints scan every colour from 0 upward, do not try a previous colour and do not write a colour
// into their header.
static i32 physics_colour_joint(PhysicsColourBits* bits, const ConstraintHeader* h) {
    for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
        if (physics_colour_free(bits, c, h->body_a) && physics_colour_free(bits, c, h->body_b)) {
            physics_colour_take(bits, c, h->body_a);
            physics_colour_take(bits, c, h->body_b);
            return c;
        }
    }
    return PHYSICS_COLOUR_OVERFLOW;
}

// Counting placement: entries[count] with colours[count] into out by colour, keeping order.
static void physics_place_by_colour(const GraphEntry* entries, const u8* colours, i32 count, GraphEntry* out,
                                    i32 starts[PHYSICS_COLOUR_STARTS]) {
    // There are twelve counts (colours 0..11, overflow included), and starts[12] ends up equal to
    // count. Example: colours {2,0,2,11} give starts[1] = 1, starts[3..11] = 3 and starts[12] = 4,
    // with output order entry1, entry0, entry2, entry3.
    i32 counts[PHYSICS_COLOUR_STARTS - 1] = {};
    for (i32 i = 0; i < count; ++i) counts[colours[i]] += 1;
    starts[0] = 0;
    for (i32 c = 0; c < PHYSICS_COLOUR_STARTS - 1; ++c) starts[c + 1] = starts[c] + counts[c];
    i32 cursor[PHYSICS_COLOUR_STARTS - 1];
    for (i32 c = 0; c < PHYSICS_COLOUR_STARTS - 1; ++c) cursor[c] = starts[c];
    for (i32 i = 0; i < count; ++i) out[cursor[colours[i]]++] = entries[i];
}

ConstraintGraph physics_constraint_graph_build(ConstraintSet* set, i32 body_count, i32 kinematic_count,
                                               Allocator* allocator) {
    ConstraintGraph g;
    memset(&g, 0, sizeof(g));
    i32 total = 0, joint_total = 0;
    physics_for_each_header(set, [&](i32, ConstraintHeader* h) {
        total += 1;
        // Kinds at or after ConstraintKind_Position are joints; every earlier kind is a contact.
        if (h->kind >= ConstraintKind_Position) joint_total += 1;
    });
    // With no header, nothing is allocated and the all-zero graph is returned.
    if (total == 0) return g;
    const i32 contact_total = total - joint_total;

    PhysicsColourBits bits;
    bits.limit = body_count + kinematic_count;
    // The stride is at least one word even when there are no bodies, so indexing the runs stays
    // inside the allocation.
    bits.stride = (KX_MAX(bits.limit, 1) + 63) / 64;
    const u64 bit_bytes = sizeof(u64) * (u64)bits.stride * PHYSICS_COLOUR_COUNT;
    // Every bit must start clear so that every colour begins free for every body.
    bits.words = (u64*)allocator_alloc(allocator, bit_bytes, alignof(u64), 1);

    // Scratch: entries in walk order with their colours.
    const i32 scratch_count = KX_MAX(contact_total, joint_total);
    GraphEntry* walk = (GraphEntry*)allocator_alloc(allocator, sizeof(GraphEntry) * (u64)KX_MAX(scratch_count, 1),
                                                    alignof(GraphEntry), 0);
    // The walk and colour scratch arrays are sized for the larger of the two walks, because the
    // contact and joint walks reuse them.
    u8* colours = (u8*)allocator_alloc(allocator, (u64)KX_MAX(scratch_count, 1), 1, 0);

    i32 n = 0;
    physics_for_each_header(set, [&](i32 group, ConstraintHeader* h) {
        if (h->kind >= ConstraintKind_Position) return;
        i32 c = physics_colour_contact(&bits, h, body_count);
        // The colour is written back into the header so that the next build tries it first.
        h->color = (u16)c;
        walk[n] = GraphEntry{set, group, 0, h};
        colours[n] = (u8)c;
        n += 1;
    });
    g.contact_count = contact_total;
    g.contacts = (GraphEntry*)allocator_alloc(allocator, sizeof(GraphEntry) * (u64)KX_MAX(contact_total, 1),
                                              alignof(GraphEntry), 0);
    physics_place_by_colour(walk, colours, n, g.contacts, g.contact_colour_start);

    // Overflow contacts are solved one at a time rather than in batches, so each gets its own rows
    // of row_count = point_count. Data that is null or already has rows is left alone.
    for (i32 i = g.contact_colour_start[PHYSICS_COLOUR_OVERFLOW]; i < g.contact_count; ++i) {
        ContactStreamData* r = (ContactStreamData*)g.contacts[i].header->data;
        if (!r || r->rows) continue;
        r->rows = (ContactPointRow*)allocator_alloc(allocator, sizeof(ContactPointRow) * (u64)KX_MAX(r->point_count, 1),
                                                    alignof(ContactPointRow), 0);
        r->row_count = r->point_count;
    }

    if (joint_total > 0) {
        // Joints are coloured apart from contacts, so every colour starts free again.
        memset(bits.words, 0, bit_bytes);
        n = 0;
        physics_for_each_header(set, [&](i32 group, ConstraintHeader* h) {
            if (h->kind < ConstraintKind_Position) return;
            walk[n] = GraphEntry{set, group, 0, h};
            colours[n] = (u8)physics_colour_joint(&bits, h);
            n += 1;
        });
        g.joint_count = joint_total;
        g.joints = (GraphEntry*)allocator_alloc(allocator, sizeof(GraphEntry) * (u64)joint_total, alignof(GraphEntry), 0);
        physics_place_by_colour(walk, colours, n, g.joints, g.joint_colour_start);
    }
    return g;
}

// Each contact colour gets ceil(n/4) batches; for example, 9 contacts make 3. Overflow contacts
// get no batches, so starts 11 and 12 both equal the total.
ContactBatchSet physics_contact_batch_layout(const ConstraintGraph* graph, Allocator* allocator) {
    ContactBatchSet s;
    memset(&s, 0, sizeof(s));
    const i32* cs = graph->contact_colour_start;
    i32 total = 0;
    for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
        s.batch_colour_start[c] = total;
        total += (cs[c + 1] - cs[c] + 3) / 4;
    }
    s.batch_colour_start[PHYSICS_COLOUR_COUNT] = total;
    s.batch_colour_start[PHYSICS_COLOUR_COUNT + 1] = total;
    s.batch_count = total;
    // With no batches, the pointer stays null from the memset and every start is zero.
    if (total == 0) {
        memset(s.batch_colour_start, 0, sizeof(s.batch_colour_start));
        return s;
    }
    s.batches = (ContactBatch*)allocator_alloc(allocator, sizeof(ContactBatch) * (u64)total, alignof(ContactBatch), 0);
    return s;
}

// A linear scan keeps the last k whose start is at or below batch. Empty colours share a start, so
// the later one wins. Example: with starts 0, 2, 2, 5, batch 2 gives colour 2. Any batch at or
// beyond the total gives 10.
i32 physics_contact_batch_colour(const ContactBatchSet* set, i32 batch) {
    i32 c = 0;
    for (i32 k = 1; k < PHYSICS_COLOUR_COUNT; ++k)
        if (set->batch_colour_start[k] <= batch) c = k;
    return c;
}
