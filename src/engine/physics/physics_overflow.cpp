/*
 * Solves contacts entry by entry, outside the coloured batches, and runs joints for the solver. It
 * also carries joint impulses between steps through the pair cache. OverflowBodies gives B a zero
 * inverse mass unless B is dynamic, so warm start, the soft solve and restitution move only
 * movable bodies. physics_joint_solve_stage splits each colour's joints over the lanes with a
 * barrier after each colour, then runs the remaining joints on lane 0. Joint impulses are loaded
 * from entries of the previous frame or frozen ones, and stored per entity pair and kind word.
 */
#include "engine/physics/physics_overflow.h"

#include <math.h>
#include <string.h>

#include "engine/physics/physics_joint_records.h"
#include "lib/lanes.h"

// --- Overflow contacts ----------------------------------------------------------------------------

// The two bodies of an overflow contact. B is the awake body (kind 2), a private copy of the
// kinematic body's state (kind 1) or a body at rest (kind 0); only kind 2 writes B back.
struct OverflowBodies {
    PhysicsBodyView a;
    PhysicsBodyView b;
    // For kind 1 this is a copy of the kinematic state, so anything the solve writes to it is
    // dropped.
    SolverBodyState b_copy;  // kinds 0 and 1
    // Points at b_copy except for kind 2, where it is the body's own state.
    SolverBodyState* b_state;
    // Set only for a kinematic partner, from its body data, and passed on to the soft solve.
    b32 anchored;
};

// A is always a dynamic body read from states. The memset leaves B with zero velocities, zero
// inverse mass and inertia and no state pointer. For kinds 0 and 1 B keeps these, so B takes no
// impulse. Kind 1 copies only the kinematic velocities, so A still reacts to B's motion.
static void physics_overflow_bodies(OverflowBodies* out, const ConstraintHeader* h, const ContactStreamData* r,
                                    const SolverStepContext* ctx) {
    memset(out, 0, sizeof(*out));
    SolverBodyState* sa = &ctx->states[r->body_a];
    const SolverBodyData* ba = &ctx->bodies[r->body_a];
    out->a = PhysicsBodyView{sa->linear_velocity, sa->angular_velocity, {0, 0, 0}, quat_identity(), ba->inverse_mass,
                             ba->inverse_inertia, sa};
    out->b_copy = SolverBodyState{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, quat_identity()};
    out->b_state = &out->b_copy;
    out->b.rotation = quat_identity();
    if (h->kind == ConstraintKind_ContactDynamic) {
        SolverBodyState* sb = &ctx->states[r->body_b];
        const SolverBodyData* bb = &ctx->bodies[r->body_b];
        out->b = PhysicsBodyView{sb->linear_velocity, sb->angular_velocity, {0, 0, 0}, quat_identity(), bb->inverse_mass,
                                 bb->inverse_inertia, sb};
        out->b_state = sb;
    } else if (h->kind == ConstraintKind_ContactKinematic) {
        out->b_copy = ctx->kinematic_states[r->body_b];
        out->b.linear_velocity = out->b_copy.linear_velocity;
        out->b.angular_velocity = out->b_copy.angular_velocity;
        out->anchored = ctx->kinematic_bodies[r->body_b].anchored;
    }
}

void physics_overflow_contact_warm_start(const GraphEntry* entry, const SolverStepContext* ctx) {
    const ConstraintHeader* h = entry->header;
    // Kinds above ContactDynamic are joints, and an entry without data has nothing to warm.
    if (h->kind > ConstraintKind_ContactDynamic || !h->data) return;
    ContactStreamData* r = (ContactStreamData*)h->data;
    OverflowBodies v;
    physics_overflow_bodies(&v, h, r, ctx);
    for (i32 i = 0; i < r->row_count; ++i) {
        const ContactPointRow* row = &r->rows[i];
        // The warm-start impulse counts toward the row's total, so a row pushed only by it still
        // has a nonzero total for restitution.
        if (r->total_normal_impulse) r->total_normal_impulse[i] += r->normal_impulse[i];
        const f32 lambda = r->normal_impulse[i];
        if (lambda != 0.0f) physics_row_apply(&v.a, &v.b, r->normal, row->normal_ang_a, row->normal_ang_b, lambda);
        if (!r->tangent_impulse) continue;
        // Tangent impulses are stored in pairs: 2i and 2i+1 for row i.
        const f32 t1 = r->tangent_impulse[2 * i], t2 = r->tangent_impulse[2 * i + 1];
        if (t1 != 0.0f) physics_row_apply(&v.a, &v.b, r->tangent1, row->tangent1_ang_a, row->tangent1_ang_b, t1);
        if (t2 != 0.0f) physics_row_apply(&v.a, &v.b, r->tangent2, row->tangent2_ang_a, row->tangent2_ang_b, t2);
    }
    physics_body_view_store(&v.a);
    physics_body_view_store(&v.b);  // no state for kinds 0 and 1: nothing is written
}

void physics_overflow_entry_solve(const GraphEntry* entry, const SolverStepContext* ctx) {
    const ConstraintHeader* h = entry->header;
    // Joint kinds start at Position. The third argument is 1 exactly when the step runs without
    // bias.
    if (h->kind >= ConstraintKind_Position) {
        PhysicsJointContext jc;
        physics_joint_context(&jc, ctx, ctx->use_bias == 0);
        physics_constraint_solve(h, &jc);
        return;
    }
    if (!h->data) return;
    ContactStreamData* r = (ContactStreamData*)h->data;
    if (r->row_count <= 0) return;
    OverflowBodies v;
    physics_overflow_bodies(&v, h, r, ctx);
    SolverBodyState* sa = &ctx->states[r->body_a];
    // A contact made without friction or total arrays solves against scratch ones.
    f32 tangent_scratch[2 * PHYSICS_MANIFOLD_CAPACITY] = {};
    f32 total_scratch[PHYSICS_MANIFOLD_CAPACITY] = {};
    // Rows past the manifold capacity are not solved, which keeps indexing within the scratch
    // arrays.
    const i32 rows = KX_MIN(r->row_count, (i32)PHYSICS_MANIFOLD_CAPACITY);
    // Dynamic pairs use contact softness, and kinematic or resting partners use static softness.
    const SoftCoefficients* soft =
        h->kind == ConstraintKind_ContactDynamic ? &ctx->contact_softness : &ctx->static_softness;
    physics_manifold_solve_soft(sa, v.a.inverse_mass, v.a.inverse_inertia, v.b_state, v.b.inverse_mass,
                                v.b.inverse_inertia, sa->delta_position, sa->delta_rotation, v.b_state->delta_position,
                                v.b_state->delta_rotation, r->rows, rows, r->normal_impulse,
                                r->tangent_impulse ? r->tangent_impulse : tangent_scratch,
                                r->total_normal_impulse ? r->total_normal_impulse : total_scratch, r, soft,
                                ctx->contact_max_bias_velocity, ctx->inv_h, ctx->use_bias, v.anchored);
}

void physics_overflow_contact_restitution(const GraphEntry* entry, const SolverStepContext* ctx) {
    const ConstraintHeader* h = entry->header;
    if (h->kind > ConstraintKind_ContactDynamic || !h->data) return;
    ContactStreamData* r = (ContactStreamData*)h->data;
    // Like the batches, only a positive restitution bounces: a negative one would pull the
    // bodies together, and a contact's treatment must not depend on whether it got a colour.
    if (!(r->restitution > 0.0f) || !r->total_normal_impulse) return;
    OverflowBodies v;
    physics_overflow_bodies(&v, h, r, ctx);
    const f32 threshold = ctx->restitution_threshold;
    for (i32 i = 0; i < r->row_count; ++i) {
        const ContactPointRow* row = &r->rows[i];
        // Only rows that approached at least at the threshold speed and took some normal impulse
        // bounce. A NaN velocity fails the compare and the row is skipped.
        if (!(row->relative_velocity <= -threshold) || r->total_normal_impulse[i] == 0.0f) continue;
        const f32 vn = physics_row_velocity(&v.a, &v.b, r->normal, row->normal_ang_a, row->normal_ang_b);
        const f32 old = r->normal_impulse[i];
        // The impulse aims the normal velocity at -restitution times the approach velocity and is
        // clamped so it only pushes. With approach -4, restitution 0.5, vn 0, normal_mass 2 and
        // old 3: next = max(3 - 2*(0 - 2), 0) = 7.
        const f32 next = fmaxf(old - row->normal_mass * (vn + r->restitution * row->relative_velocity), 0.0f);
        r->normal_impulse[i] = next;
        if (next != old) physics_row_apply(&v.a, &v.b, r->normal, row->normal_ang_a, row->normal_ang_b, next - old);
    }
    physics_body_view_store(&v.a);
    physics_body_view_store(&v.b);
}

// Every lane must call this. The early return and each skipped colour depend only on graph data,
// so all lanes meet the same barriers. Each barrier makes one colour's writes visible before the
// next colour runs.
void physics_joint_solve_stage(const ConstraintGraph* graph, const SolverStepContext* ctx, u32 lane, u32 lane_count) {
    if (graph->joint_count == 0) return;
    const i32* start = graph->joint_colour_start;
    for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
        const i32 n = start[c + 1] - start[c];
        if (n == 0) continue;
        i32 b, e;
        physics_finish_slice(n, lane, lane_count, &b, &e);
        for (i32 i = start[c] + b; i < start[c] + e; ++i) physics_overflow_entry_solve(&graph->joints[i], ctx);
        lane_barrier_all_current();
    }
    // Joints past the overflow start run in graph order on lane 0 only, while the other lanes wait
    // at the barrier.
    if (graph->joint_count > start[PHYSICS_COLOUR_OVERFLOW]) {
        if (lane == 0)
            for (i32 i = start[PHYSICS_COLOUR_OVERFLOW]; i < graph->joint_count; ++i)
                physics_overflow_entry_solve(&graph->joints[i], ctx);
        lane_barrier_all_current();
    }
}

// --- Joint cache ------------------------------------------------------------------------------------

u32 physics_joint_cache_kind(u8 kind, u32 emitter) { return (u32)kind | (emitter << 8); }

// A hit counts only when it was stored one frame behind the cache or is frozen. With the cache at
// frame 10, an entry of frame 9 is returned, and one of frame 8 only if frozen.
JointCacheEntry* physics_joint_cache_find(const PairCache* cache, u64 entity_a, u64 entity_b, u32 kind_word) {
    if (!cache || !cache->slots) return nullptr;
    PairCacheJointKey key;
    memset(&key, 0, sizeof(key));
    key.id_a = entity_a;
    key.id_b = entity_b;
    key.kind = kind_word;
    JointCacheEntry* e = (JointCacheEntry*)pair_cache_find(cache, &key);
    if (!e) return nullptr;
    return (e->frame + 1 == cache->frame || e->frozen) ? e : nullptr;
}

// The kind goes in the low byte and the emitter above it: kind 3 with emitter 2 gives 0x203.
static u32 physics_joint_key_kind(const ConstraintHeader* h) {
    return physics_joint_cache_kind(h->kind, physics_joint_record_emitter(h));
}

// Each lane copies cached impulses into the joints of its own slice, and joints with no usable
// entry are left as they are. Any other kind in the checked range falls to the default case and is
// read as Rotation3 data.
void physics_joint_cache_load(const ConstraintGraph* graph, const PairCache* cache, u32 lane, u32 lane_count) {
    i32 b, e;
    physics_finish_slice(graph->joint_count, lane, lane_count, &b, &e);
    for (i32 i = b; i < e; ++i) {
        const ConstraintHeader* h = graph->joints[i].header;
        if (h->kind < ConstraintKind_Position || h->kind > ConstraintKind_Rotation3 || !h->data) continue;
        const JointRecordHead* head = (const JointRecordHead*)h->data;
        const JointCacheEntry* c = physics_joint_cache_find(cache, head->entity_a, head->entity_b, physics_joint_key_kind(h));
        if (!c) continue;
        switch (h->kind) {
            case ConstraintKind_Position: {
                PositionConstraintData* r = (PositionConstraintData*)h->data;
                r->impulse = v3{c->position_impulse[0], c->position_impulse[1], c->position_impulse[2]};
            } break;
            case ConstraintKind_Rotation1: {
                Rotation1ConstraintData* r = (Rotation1ConstraintData*)h->data;
                r->impulse = c->rotation1_impulses[0];
                r->lower_impulse = c->rotation1_impulses[1];
                r->upper_impulse = c->rotation1_impulses[2];
                r->motor_impulse = c->rotation1_impulses[3];
            } break;
            case ConstraintKind_Rotation2: {
                Rotation2ConstraintData* r = (Rotation2ConstraintData*)h->data;
                r->impulse1 = c->rotation2_impulses[0];
                r->impulse2 = c->rotation2_impulses[1];
                r->cone_impulse = c->rotation2_impulses[2];
            } break;
            default: {
                Rotation3ConstraintData* r = (Rotation3ConstraintData*)h->data;
                r->impulse = v3{c->rotation3_impulse[0], c->rotation3_impulse[1], c->rotation3_impulse[2]};
            } break;
        }
    }
}

// The entry is zeroed, so the other kinds' fields read 0, and stamped with the cache's current
// frame, which find accepts once the frame has advanced by one. An existing entry is overwritten
// whole in place; a new one is staged.
void physics_joint_cache_store(PairCache* cache, const ConstraintHeader* h) {
    if (h->kind < ConstraintKind_Position || h->kind > ConstraintKind_Rotation3 || !h->data) return;
    const JointRecordHead* head = (const JointRecordHead*)h->data;
    JointCacheEntry entry;
    memset(&entry, 0, sizeof(entry));
    entry.entity_a = head->entity_a;
    entry.entity_b = head->entity_b;
    entry.kind = physics_joint_key_kind(h);
    switch (h->kind) {
        case ConstraintKind_Position: {
            const PositionConstraintData* r = (const PositionConstraintData*)h->data;
            entry.position_impulse[0] = r->impulse.x;
            entry.position_impulse[1] = r->impulse.y;
            entry.position_impulse[2] = r->impulse.z;
        } break;
        case ConstraintKind_Rotation1: {
            const Rotation1ConstraintData* r = (const Rotation1ConstraintData*)h->data;
            entry.rotation1_impulses[0] = r->impulse;
            entry.rotation1_impulses[1] = r->lower_impulse;
            entry.rotation1_impulses[2] = r->upper_impulse;
            entry.rotation1_impulses[3] = r->motor_impulse;
        } break;
        case ConstraintKind_Rotation2: {
            const Rotation2ConstraintData* r = (const Rotation2ConstraintData*)h->data;
            entry.rotation2_impulses[0] = r->impulse1;
            entry.rotation2_impulses[1] = r->impulse2;
            entry.rotation2_impulses[2] = r->cone_impulse;
        } break;
        default: {
            const Rotation3ConstraintData* r = (const Rotation3ConstraintData*)h->data;
            entry.rotation3_impulse[0] = r->impulse.x;
            entry.rotation3_impulse[1] = r->impulse.y;
            entry.rotation3_impulse[2] = r->impulse.z;
        } break;
    }
    entry.frame = cache->frame;
    PairCacheJointKey key;
    memset(&key, 0, sizeof(key));
    key.id_a = entry.entity_a;
    key.id_b = entry.entity_b;
    key.kind = entry.kind;
    void* found = pair_cache_find(cache, &key);
    if (found)
        memcpy(found, &entry, sizeof(entry));
    else
        pair_cache_stage(cache, &entry);
}

// Each lane stores the joints of its own slice.
void physics_joint_cache_store_stage(const ConstraintGraph* graph, PairCache* cache, u32 lane, u32 lane_count) {
    i32 b, e;
    physics_finish_slice(graph->joint_count, lane, lane_count, &b, &e);
    for (i32 i = b; i < e; ++i) physics_joint_cache_store(cache, graph->joints[i].header);
}
