#include "engine/physics/physics_step_solve.h"

#include <math.h>
#include <string.h>

#include "engine/physics/physics_contact_batch.h"
#include "engine/physics/physics_contact_cache.h"
#include "engine/physics/physics_overflow.h"
#include "engine/physics/physics_wheel_stage.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_wait.h"

void physics_contact_softness(const PhysicsSettings* settings, f32 h, SoftCoefficients* contact,
                              SoftCoefficients* static_partner) {
    const f32 f = fminf(settings->contact_hertz, 0.125f / h);
    physics_soft_coefficients(contact, f, settings->contact_damping_ratio, h);
    physics_soft_coefficients(static_partner, 2.0f * f, settings->contact_damping_ratio, h);
}

void physics_anti_roll_stage(const SolverStepContext* ctx) {
    for (i32 i = 0; i < ctx->anti_roll_bar_count; ++i) {
        const AntiRollBarRow* bar = &ctx->anti_roll_bars[i];
        physics_anti_roll_apply(&ctx->wheels[bar->wheel_a].contact, &ctx->wheels[bar->wheel_b].contact, bar->stiffness,
                                ctx->h);
    }
}

namespace {

enum ContactPass { ContactPass_WarmStart, ContactPass_Solve, ContactPass_Restitution };

// What one lane of the solver's scope needs for its passes.
struct SolveLane {
    ConstraintGraph* graph;
    ContactBatchSet* batches;
    SolverStepContext ctx;
    u32 lane;
    u32 lanes;
    u32 pass;   // the next phase, kept in step on every lane
    u32 block;  // the next claim block
};

}  // namespace

// A phase of the solve on the lanes of its scope: its items come in runs, each run [first, first +
// count) cut into one share per lane (at most 16), each share claimed `chunk` items at a time
// from its own cursor (a claim block: one per run, every lane counting them alike). A lane works through its own
// share first, then helps with the others', and leaves once every item is done. Nothing else
// holds a lane back: a lane that comes late (still being woken from the previous phase, or held up
// by the machine) finds the items taken or the phase finished and goes on, where a barrier would
// keep every lane waiting for it. The shares follow the items' order (bodies, or the batches of a
// colour in the layer's order), so a lane keeps meeting the same region's bodies from phase to
// phase. run(begin, end) must not depend on which lane runs it.
template <typename Run>
static void physics_solve_claim(SolveLane* s, u32 phase, u32 total, i32 first, u32 count, u32 chunk, Run run) {
    ContactBatchSet* bs = s->batches;
    const u32 block = s->block++;
    KX_ASSERTF((i32)phase < bs->phase_count && (i32)block < bs->block_count,
               "assert triggered: physics_step_solve: phase % of %, claim block % of %", fa_u32(phase),
               fa_i32(bs->phase_count), fa_u32(block), fa_i32(bs->block_count));
    if (count == 0) return;
    PhysicsPhaseDone* ph = &bs->phases[phase];
    if (__atomic_load_n(&ph->done, __ATOMIC_ACQUIRE) == total) return;
    const u32 shares = (u32)bs->share_count;
    u32 finished = 0;
    for (u32 r = 0; r < shares; ++r) {
        const u32 owner = (s->lane + r) % shares;
        const u64 range = lane_range(owner, shares, count);
        const u32 begin_share = (u32)range, share = (u32)(range >> 32) - begin_share;
        volatile u32* cursor = &bs->cursors[block * shares + owner].value;
        while (share > 0 && __atomic_load_n(cursor, __ATOMIC_RELAXED) < share) {
            const u32 begin = __atomic_fetch_add(cursor, chunk, __ATOMIC_RELAXED);
            if (begin >= share) break;
            const u32 end = KX_MIN(share, begin + chunk);
            run(first + (i32)(begin_share + begin), first + (i32)(begin_share + end));
            finished += end - begin;
        }
    }
    // The lane that finishes the phase's last item wakes the lanes waiting for it.
    if (finished && __atomic_add_fetch(&ph->done, finished, __ATOMIC_ACQ_REL) == total &&
        __atomic_load_n(&ph->waiters, __ATOMIC_SEQ_CST) != 0)
        os_wake_on_address_all(&ph->done);
}

// Back once all `total` items of the phase are done.
static void physics_solve_wait(SolveLane* s, u32 phase, u32 total) {
    PhysicsPhaseDone* ph = &s->batches->phases[phase];
    u32 seen = __atomic_load_n(&ph->done, __ATOMIC_ACQUIRE);
    while (seen != total)
        seen = lane_wait_changed(&ph->done, seen, &ph->waiters, "a phase of the rigid-body solve", nullptr, 0);
}

// One phase of items [first, first + count) (see physics_solve_claim).
template <typename Run>
static void physics_solve_phase(SolveLane* s, i32 first, u32 count, u32 chunk, Run run) {
    const u32 p = s->pass++;
    physics_solve_claim(s, p, count, first, count, chunk, run);
    if (count > 0) physics_solve_wait(s, p, count);
}

// Batches per claim of a colour's share: a few, so that a late lane's share is soon taken over.
static u32 physics_batch_chunk(u32 batches, u32 shares) { return KX_MAX(1u, KX_MIN(8u, batches / (8 * shares))); }

// One phase per colour (empty colours included, so every lane counts phases alike), then the
// overflow contacts in order as one item.
static void physics_contact_pass(SolveLane* s, ContactPass kind) {
    ContactBatchSet* bs = s->batches;
    SolverStepContext* ctx = &s->ctx;
    for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
        const i32 first = bs->batch_colour_start[c];
        const u32 count = (u32)(bs->batch_colour_start[c + 1] - first);
        physics_solve_phase(s, first, count, physics_batch_chunk(count, (u32)bs->share_count), [&](i32 b, i32 e) {
            switch (kind) {
                case ContactPass_WarmStart:
                    physics_contact_batches_warm_start(bs->batches, b, e, bs->states, bs->kinematic_states);
                    break;
                case ContactPass_Solve:
                    physics_contact_batches_solve(bs->batches, b, e, bs->states, bs->kinematic_states,
                                                  ctx->contact_max_bias_velocity, ctx->inv_h, ctx->use_bias);
                    break;
                case ContactPass_Restitution:
                    physics_contact_batches_restitution(bs->batches, b, e, bs->states, bs->kinematic_states,
                                                        ctx->restitution_threshold);
                    break;
            }
        });
    }
    const ConstraintGraph* g = s->graph;
    const i32 overflow = g->contact_colour_start[PHYSICS_COLOUR_OVERFLOW];
    physics_solve_phase(s, 0, g->contact_count > overflow ? 1u : 0u, 1, [&](i32, i32) {
        for (i32 i = overflow; i < g->contact_count; ++i) {
            switch (kind) {
                case ContactPass_WarmStart: physics_overflow_contact_warm_start(&g->contacts[i], ctx); break;
                case ContactPass_Solve: physics_overflow_entry_solve(&g->contacts[i], ctx); break;
                case ContactPass_Restitution: physics_overflow_contact_restitution(&g->contacts[i], ctx); break;
            }
        }
    });
}

// Hub errors of the lane's wheels, then the wheel position correction colour by colour.
static void physics_wheel_position_pass(SolveLane* s) {
    const SolverStepContext* ctx = &s->ctx;
    i32 b, e;
    physics_finish_slice(ctx->wheel_count, s->lane, s->lanes, &b, &e);
    for (i32 i = b; i < e; ++i) ctx->wheels[i].hub_error = physics_wheel_hub_error(ctx, &ctx->wheels[i]);
    lane_barrier_all_current();
    const ConstraintGraph* g = s->graph;
    const i32* start = g->joint_colour_start;
    for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
        const i32 n = start[c + 1] - start[c];
        if (n == 0) continue;
        physics_finish_slice(n, s->lane, s->lanes, &b, &e);
        for (i32 i = start[c] + b; i < start[c] + e; ++i)
            if (g->joints[i].header->kind == ConstraintKind_Wheel) physics_wheel_position_stage(ctx, g->joints[i].header);
        lane_barrier_all_current();
    }
    if (g->joint_count > start[PHYSICS_COLOUR_OVERFLOW]) {
        if (s->lane == 0)
            for (i32 i = start[PHYSICS_COLOUR_OVERFLOW]; i < g->joint_count; ++i)
                if (g->joints[i].header->kind == ConstraintKind_Wheel)
                    physics_wheel_position_stage(ctx, g->joints[i].header);
        lane_barrier_all_current();
    }
}

// Main lane: the graph, the batch layout and the solver's per-step arrays.
static void physics_step_graph_build(ConstraintSet* state, i32 body_count, i32 kinematic_count, u32 lanes,
                                     i32 phases, i32 blocks) {
    state->graph = nullptr;
    state->batches = nullptr;
    const u64 start = os_now_ns();
    if (state->constraint_count > 0) {
        Allocator* a = state->allocator;
        ConstraintGraph* graph = (ConstraintGraph*)allocator_alloc(a, sizeof(ConstraintGraph), 16, 1);
        ContactBatchSet* batches = (ContactBatchSet*)allocator_alloc(a, sizeof(ContactBatchSet), 16, 1);
        *graph = physics_constraint_graph_build(state, body_count, kinematic_count, a);
        *batches = physics_contact_batch_layout(graph, a);
        batches->bouncy = 0;
        batches->states =
            (SolverBodyState*)allocator_alloc(a, sizeof(SolverBodyState) * (u64)KX_MAX(body_count, 1), 16, 0);
        batches->phase_count = phases;
        batches->block_count = blocks;
        batches->share_count = (i32)KX_MIN(lanes, 16u);
        batches->phases =
            (PhysicsPhaseDone*)allocator_alloc(a, sizeof(PhysicsPhaseDone) * (u64)phases, alignof(PhysicsPhaseDone), 1);
        batches->cursors = (PhysicsClaimCursor*)allocator_alloc(
            a, sizeof(PhysicsClaimCursor) * (u64)blocks * (u64)batches->share_count, alignof(PhysicsClaimCursor), 1);
        batches->kinematic_states =
            kinematic_count > 0 ? (SolverBodyState*)allocator_alloc(a, sizeof(SolverBodyState) * (u64)kinematic_count, 16, 0)
                                : nullptr;
        state->graph = graph;
        state->batches = batches;
    }
    state->graph_build_ms = (f64)os_time_diff_ns(os_now_ns(), start) / 1e6;
}

void physics_step_solve(SolverBodyData* bodies, i32 body_count, KinematicBodyData* kinematic_bodies, i32 kinematic_count,
                        ConstraintSet* state, const PhysicsSettings* settings, f32 dt, PairCache* pair_cache) {
    ThreadContext* t = tctx_get();
    KX_ASSERTF(t != nullptr, "assert triggered: %", fa_cstr("physics_step_solve: runs on lanes"));
    const u32 lane = t->lane, lanes = KX_MAX((u32)t->lane_count, 1u);
    const i32 n_iter = KX_MAX(settings->iteration_count, 1);
    const i32 n_sub = KX_MAX(settings->substep_count, 1);
    const f32 h = dt / (f32)n_sub;
    SoftCoefficients contact_soft, static_soft;
    physics_contact_softness(settings, h, &contact_soft, &static_soft);

    // Phases: the preparation (a claim block per colour, one for the overflow contacts and two for
    // the states); per substep the velocities, the positions and the contact passes (warm start,
    // the iterations, relax) of a phase per colour and one for the overflow; then restitution.
    const i32 phases = 1 + n_sub * (2 + (PHYSICS_COLOUR_COUNT + 1) * (n_iter + 2)) + PHYSICS_COLOUR_COUNT + 1;
    const i32 blocks = phases + PHYSICS_COLOUR_COUNT + 2;
    if (lane == 0) physics_step_graph_build(state, body_count, kinematic_count, lanes, phases, blocks);
    lane_barrier_all(t);

    if (!state->graph) {
        for (i32 s = 0; s < n_sub; ++s) {
            physics_bodies_integrate_velocities(bodies, body_count, h, s == 0, lane, lanes);
            physics_bodies_integrate_positions(bodies, body_count, kinematic_bodies, kinematic_count, h, lane, lanes);
        }
        lane_barrier_all(t);
        return;
    }

    ConstraintGraph* graph = state->graph;
    ContactBatchSet* batches = state->batches;
    const i32 k = settings->solver_lanes >= 1
                      ? settings->solver_lanes
                      : ((state->constraint_count < 256 || lanes < 5) ? 4 : (i32)lanes - 1);
    if (!lane_scope_begin_n(k)) return;
    i32 b, e;

    SolveLane s;
    memset(&s, 0, sizeof(s));
    s.graph = graph;
    s.batches = batches;
    s.lane = lane;
    s.lanes = lane_count();
    SolverStepContext* ctx = &s.ctx;
    ctx->bodies = bodies;
    ctx->kinematic_bodies = kinematic_bodies;
    ctx->states = batches->states;
    ctx->kinematic_states = batches->kinematic_states;
    ctx->contact_softness = contact_soft;
    ctx->static_softness = static_soft;
    ctx->contact_max_bias_velocity = settings->contact_max_bias_velocity;
    ctx->h = h;
    ctx->inv_h = 1.0f / h;
    ctx->inv_dt = 1.0f / dt;
    ctx->restitution_threshold = settings->restitution_threshold;
    ctx->use_bias = 0;
    ctx->wheels = state->wheels;
    ctx->wheel_count = state->wheel_count;
    ctx->anti_roll_bars = state->anti_roll_bars;
    ctx->anti_roll_bar_count = state->anti_roll_bar_count;
    ctx->wheel_world = state->wheel_world;

    if (state->joint_cache && graph->joint_count > 0) {
        physics_joint_cache_load(graph, state->joint_cache, s.lane, s.lanes);
        lane_barrier_all_current();
    }

    // The preparation as one phase: the batches colour by colour, the overflow contacts and the
    // states. A step without restitution skips its pass.
    const i32 overflow = graph->contact_colour_start[PHYSICS_COLOUR_OVERFLOW];
    const u32 overflow_count = (u32)(graph->contact_count - overflow);
    const u32 prepare_total = (u32)(batches->batch_count + body_count + kinematic_count) + overflow_count;
    const u32 prepare = s.pass++;
    for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
        const i32 first = batches->batch_colour_start[c];
        const u32 count = (u32)(batches->batch_colour_start[c + 1] - first);
        physics_solve_claim(&s, prepare, prepare_total, first, count, physics_batch_chunk(count, (u32)batches->share_count),
                            [&](i32 b, i32 e) {
                                physics_contact_batches_prepare(batches, graph, bodies, kinematic_bodies, &contact_soft,
                                                                &static_soft, b, e);
                                b32 bouncy = 0;
                                for (i32 i = b; i < e && !bouncy; ++i)
                                    bouncy = f32x4_any(f32x4_gt(batches->batches[i].restitution, f32x4_zero()));
                                if (bouncy) __atomic_store_n(&batches->bouncy, 1, __ATOMIC_RELAXED);
                            });
    }
    physics_solve_claim(&s, prepare, prepare_total, overflow, overflow_count, 8, [&](i32 b, i32 e) {
        for (i32 i = b; i < e; ++i) {
            const ConstraintHeader* hd = graph->contacts[i].header;
            ContactStreamData* r = (ContactStreamData*)hd->data;
            if (r) physics_contact_prepare(r, hd->kind, bodies, kinematic_bodies, r->points, r->point_count);
            if (r && r->restitution > 0.0f) __atomic_store_n(&batches->bouncy, 1, __ATOMIC_RELAXED);
        }
    });
    physics_solve_claim(&s, prepare, prepare_total, 0, (u32)body_count, 64, [&](i32 b, i32 e) {
        physics_states_prepare(batches->states + b, bodies + b, e - b, nullptr, nullptr, 0, 0, 1);
    });
    physics_solve_claim(&s, prepare, prepare_total, 0, (u32)kinematic_count, 64, [&](i32 b, i32 e) {
        physics_states_prepare(nullptr, nullptr, 0, batches->kinematic_states + b, kinematic_bodies + b, e - b, 0, 1);
    });
    if (prepare_total > 0) physics_solve_wait(&s, prepare, prepare_total);

    const i32 combined = body_count + kinematic_count;
    const u32 kBodyChunk = 64;
    for (i32 sub = 0; sub < n_sub; ++sub) {
        if (ctx->wheel_count >= 1) {
            physics_finish_slice(ctx->wheel_count, s.lane, s.lanes, &b, &e);
            physics_wheels_recast_stage(ctx, b, e);
            lane_barrier_all_current();
            if (s.lane == 0) physics_anti_roll_stage(ctx);
            lane_barrier_all_current();
            physics_wheels_prepare_stage(ctx, b, e, sub == 0);
            lane_barrier_all_current();
        }
        physics_solve_phase(&s, 0, (u32)body_count, kBodyChunk, [&](i32 begin, i32 end) {
            physics_states_integrate_velocities(ctx->states, bodies, begin, end, h, sub == 0);
        });

        physics_contact_pass(&s, ContactPass_WarmStart);
        physics_joint_warm_start_stage(graph, ctx, s.lane, s.lanes);

        ctx->use_bias = 1;
        for (i32 it = 0; it < n_iter; ++it) {
            physics_contact_pass(&s, ContactPass_Solve);
            physics_joint_solve_stage(graph, ctx, s.lane, s.lanes);
        }

        physics_solve_phase(&s, 0, (u32)combined, kBodyChunk, [&](i32 begin, i32 end) {
            physics_states_integrate_positions(ctx->states, bodies, body_count, ctx->kinematic_states, kinematic_bodies,
                                               begin, end, h);
        });

        if (ctx->wheel_count >= 1)
            for (int twice = 0; twice < 2; ++twice) physics_wheel_position_pass(&s);

        ctx->use_bias = 0;
        physics_contact_pass(&s, ContactPass_Solve);
        physics_joint_solve_stage(graph, ctx, s.lane, s.lanes);
    }

    if (__atomic_load_n(&batches->bouncy, __ATOMIC_RELAXED)) physics_contact_pass(&s, ContactPass_Restitution);
    // The stores are cut by lane; every phase before them is finished on every lane.

    physics_colour_shares(batches->batch_colour_start, PHYSICS_COLOUR_COUNT, s.lane, s.lanes,
                          [&](i32 first, i32 end) { physics_contact_batches_store(batches->batches, first, end); });
    physics_finish_slice(combined, s.lane, s.lanes, &b, &e);
    physics_states_finalize(ctx->states, bodies, body_count, ctx->kinematic_states, kinematic_bodies, b, e);
    lane_barrier_all_current();

    // Every contact of the set is in the graph once; sharing the graph's list rather than the
    // set's groups keeps the lanes even when the contacts crowd into a few groups.
    physics_pair_cache_write_back_graph(graph, pair_cache, bodies, kinematic_bodies, s.lane, s.lanes);
    if (state->joint_cache) physics_joint_cache_store_stage(graph, state->joint_cache, s.lane, s.lanes);
    lane_scope_end();
}
