// Solver core against peers in the same run: 10,000 coloured box-on-ground contacts of four
// points through the four-wide batches and through the scalar manifold solve contact by contact
// (one substep: warm start, two biased iterations, relax; time per contact), and the colouring
// plus batch layout of 20,000 headers against a plain loop that counts the same headers by kind
// (the peer only walks the headers; the ratio is what colouring costs over one walk). One `ratio`
// per pair.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "engine/physics/physics_contact_batch.h"
#include "engine/physics/physics_rows.h"
#include "lib/allocator_arena_native.h"
#include "lib/vec_math.h"

namespace {

// Each contact owns four points, four normal impulses, eight tangent impulses (two per point),
// four totals and four rows. Each record points into its slice of these vectors, so they must not
// be resized after set-up. `states0` is the prepared start; `states` is the working copy that is
// reset every iteration.
struct SolverScene {
    Arena* arena;
    Allocator alloc;
    ConstraintSet set;
    std::vector<SolverBodyData> bodies;
    std::vector<ContactStreamData> records;
    std::vector<ManifoldPoint> points;
    std::vector<f32> normal, tangent, total;
    std::vector<ContactPointRow> rows;
    std::vector<SolverBodyState> states0, states;
    ConstraintGraph graph;
    ContactBatchSet batches;
    SoftCoefficients soft;
    // 240 is the inverse of the 1/240 substep handed to `physics_soft_coefficients`.
    f32 inv_h = 240.0f;
};

// Built on the first call and cached, so both box benchmarks time the same contacts, batches and
// starting states.
SolverScene* box_scene() {
    static SolverScene* s = nullptr;
    if (s) return s;
    const int n = 10000;
    s = new SolverScene();
    s->arena = arena_create(KX_GB(1), KX_MB(1));
    allocator_from_arena(&s->alloc, s->arena);
    physics_constraint_set_init(&s->set, 1, &s->alloc);
    physics_soft_coefficients(&s->soft, 60.0f, 10.0f, 1.0f / 240.0f);
    s->bodies.resize(n);
    s->records.resize(n);
    s->points.resize(4 * n);
    // Normal impulses start at 0.1, so the warm start applies a non-zero push; tangent and total
    // impulses start at zero.
    s->normal.assign(4 * n, 0.1f);
    s->tangent.assign(8 * n, 0.0f);
    s->total.assign(4 * n, 0.0f);
    s->rows.resize(4 * n);
    for (int i = 0; i < n; ++i) {
        SolverBodyData* b = &s->bodies[i];
        memset(b, 0, sizeof(*b));
        // 100 bodies per row, 2 apart: i = 250 gives x = 100, z = 4.
        const f32 x = 2.0f * (f32)(i % 100), z = 2.0f * (f32)(i / 100);
        // The contact points below sit at y = 0 with a separation of -0.001 each.
        b->center = b->center_start = v3{x, 0.499f, z};
        b->orientation = b->orientation_start = quat_identity();
        // Every body falls at 0.08, with x speeds from 0 to 0.06 in steps of 0.01 by i % 7.
        b->linear_velocity = v3{0.01f * (f32)(i % 7), -0.08f, 0.0f};
        b->inverse_mass = 1.0f;
        b->inverse_inertia = v3{6.0f, 6.0f, 6.0f};
        ContactStreamData* r = &s->records[i];
        memset(r, 0, sizeof(*r));
        r->body_a = i;
        // -1 marks the ground side; the scalar peer mirrors it with a body of zero inverse mass
        // and no state.
        r->body_b = -1;
        r->normal = v3{0, 1, 0};
        r->friction = 0.6f;
        r->point_count = 4;
        r->points = &s->points[4 * i];
        r->normal_impulse = &s->normal[4 * i];
        r->tangent_impulse = &s->tangent[8 * i];
        r->total_normal_impulse = &s->total[4 * i];
        r->rows = &s->rows[4 * i];
        r->row_count = 4;
        int k = 0;
        for (f32 dx : {-0.5f, 0.5f})
            for (f32 dz : {-0.5f, 0.5f}) r->points[k++] = ManifoldPoint{v3{x + dx, 0.0f, z + dz}, -0.001f, (u16)k};
        physics_contact_row_init(r, r->normal);
        // Rows are made from the normal first, then prepared against the bodies.
        physics_contact_prepare(r, 0, s->bodies.data(), nullptr, r->points, 4);
        ConstraintHeader* h = physics_constraint_push(&s->set, 0, i, 1, -1, 0, 0, 8, 0, nullptr);
        h->kind = ConstraintKind_ContactStatic;
        h->color = 255;
        h->data = r;
    }
    // The graph, the batch layout and the batch preparation are all done once here, so the timed
    // loop holds only the warm start and the solve passes.
    s->graph = physics_constraint_graph_build(&s->set, n, 0, &s->alloc);
    s->batches = physics_contact_batch_layout(&s->graph, &s->alloc);
    physics_contact_batches_prepare(&s->batches, &s->graph, s->bodies.data(), nullptr, &s->soft, &s->soft, 0,
                                    s->batches.batch_count);
    s->states0.resize(n);
    physics_states_prepare(s->states0.data(), s->bodies.data(), n, nullptr, nullptr, 0, 0, 1);
    s->states = s->states0;
    return s;
}

void BM_SolverBatchesBoxOnGround(benchmark::State& st) {
    SolverScene* s = box_scene();
    const i32 n = s->batches.batch_count;
    BenchWall wall;
    for (auto _ : st) {
        // Restores the starting velocities and poses, so every iteration solves from the same
        // state.
        memcpy(s->states.data(), s->states0.data(), sizeof(SolverBodyState) * s->states.size());
        physics_contact_batches_warm_start(s->batches.batches, 0, n, s->states.data(), nullptr);
        // Two passes with the flag set, then one with it cleared: the two biased iterations and
        // the relax pass.
        physics_contact_batches_solve(s->batches.batches, 0, n, s->states.data(), nullptr, 3.0f, s->inv_h, 1);
        physics_contact_batches_solve(s->batches.batches, 0, n, s->states.data(), nullptr, 3.0f, s->inv_h, 1);
        physics_contact_batches_solve(s->batches.batches, 0, n, s->states.data(), nullptr, 3.0f, s->inv_h, 0);
        benchmark::DoNotOptimize(s->states.data());
    }
    // Items are contacts, so the reported rate is per contact.
    st.SetItemsProcessed(st.iterations() * (int64_t)s->records.size());
    st.counters["contacts"] = (double)s->records.size();
    bench_ratio(st, "solver_box_on_ground", BENCH_OURS, wall.seconds_per_iteration(st));
}
BENCHMARK(BM_SolverBatchesBoxOnGround)->Unit(benchmark::kMicrosecond);

// The same substep contact by contact: a warm start over every record, then three passes of
// `physics_manifold_solve_soft` over all records.
void BM_SolverScalarBoxOnGround(benchmark::State& st) {
    SolverScene* s = box_scene();
    const v3 zero = {0, 0, 0};
    BenchWall wall;
    for (auto _ : st) {
        memcpy(s->states.data(), s->states0.data(), sizeof(SolverBodyState) * s->states.size());
        for (size_t i = 0; i < s->records.size(); ++i) {  // warm start
            ContactStreamData* r = &s->records[i];
            SolverBodyState* a = &s->states[r->body_a];
            // Body A's view uses inverse mass 1 and inertia 6, the values the scene gives every
            // body. `physics_body_view_store` writes its velocities back into `a`.
            PhysicsBodyView va = {a->linear_velocity, a->angular_velocity, zero, quat_identity(), 1.0f, {6, 6, 6}, a};
            PhysicsBodyView vb = {zero, zero, zero, quat_identity(), 0.0f, zero, nullptr};
            for (i32 p = 0; p < r->point_count; ++p) {
                const ContactPointRow* row = &r->rows[p];
                // The warm-start impulse is added to the point's running total before it is
                // applied.
                r->total_normal_impulse[p] += r->normal_impulse[p];
                physics_row_apply(&va, &vb, r->normal, row->normal_ang_a, row->normal_ang_b, r->normal_impulse[p]);
                physics_row_apply(&va, &vb, r->tangent1, row->tangent1_ang_a, row->tangent1_ang_b,
                                  r->tangent_impulse[2 * p]);
                physics_row_apply(&va, &vb, r->tangent2, row->tangent2_ang_a, row->tangent2_ang_b,
                                  r->tangent_impulse[2 * p + 1]);
            }
            physics_body_view_store(&va);
        }
        // `pass < 2` is true for passes 0 and 1 and false for pass 2, the same biased, biased,
        // relax order as the batch path.
        for (int pass = 0; pass < 3; ++pass) {
            for (size_t i = 0; i < s->records.size(); ++i) {
                ContactStreamData* r = &s->records[i];
                SolverBodyState* a = &s->states[r->body_a];
                // A fresh static partner for each contact, with zero inverse mass and inertia.
                SolverBodyState b = {zero, zero, zero, quat_identity()};
                physics_manifold_solve_soft(a, 1.0f, v3{6, 6, 6}, &b, 0.0f, zero, a->delta_position, a->delta_rotation,
                                            zero, quat_identity(), r->rows, r->row_count, r->normal_impulse,
                                            r->tangent_impulse, r->total_normal_impulse, r, &s->soft, 3.0f, s->inv_h,
                                            pass < 2, 0);
            }
        }
        benchmark::DoNotOptimize(s->states.data());
    }
    st.SetItemsProcessed(st.iterations() * (int64_t)s->records.size());
    bench_ratio(st, "solver_box_on_ground", BENCH_PEER, wall.seconds_per_iteration(st));
}
BENCHMARK(BM_SolverScalarBoxOnGround)->Unit(benchmark::kMicrosecond);

// The set lives in `arena` for the whole run; graphs and layouts go to `scratch`, which is reset
// each iteration, so repeated builds do not grow memory.
struct HeaderScene {
    Arena* arena;  // the set
    Allocator alloc;
    Arena* scratch;  // reset every iteration
    Allocator scratch_alloc;
    ConstraintSet set;
    std::vector<ContactStreamData> records;
};

// 20,000 headers over 8,000 bodies. The generator is a fixed-seed linear congruential one, so
// every run gets the same headers. Every third header (i % 3 == 0) is static; the others pair body
// a with a body 1 to 50 ahead, wrapping at 8,000. For example, a = 7990 with offset 20 gives b =
// (7990 + 21) % 8000 = 11.
HeaderScene* header_scene() {
    static HeaderScene* s = nullptr;
    if (s) return s;
    s = new HeaderScene();
    s->arena = arena_create(KX_GB(1), KX_MB(1));
    allocator_from_arena(&s->alloc, s->arena);
    s->scratch = arena_create(KX_GB(1), KX_MB(1));
    allocator_from_arena(&s->scratch_alloc, s->scratch);
    physics_constraint_set_init(&s->set, 1, &s->alloc);
    const int n = 20000, bodies = 8000;
    s->records.resize(n);
    u32 seed = 12345;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const i32 a = (i32)((seed >> 8) % bodies);
        const b32 pair = (i % 3) != 0;
        const i32 b = pair ? (a + 1 + (i32)((seed >> 20) % 50)) % bodies : -1;
        ContactStreamData* r = &s->records[i];
        memset(r, 0, sizeof(*r));
        r->body_a = a;
        r->body_b = b;
        r->point_count = 4;
        r->row_count = 4;  // overflow rows are not re-made
        r->rows = (ContactPointRow*)r;  // any non-null pointer
        ConstraintHeader* h = physics_constraint_push(&s->set, 0, a, 1, b, pair, 0, 8, 0, nullptr);
        h->kind = pair ? ConstraintKind_ContactDynamic : ConstraintKind_ContactStatic;
        h->color = 255;
        h->data = r;
    }
    return s;
}

// Colours and lays out the same set from scratch each iteration. The 8,000 given here must match
// the body count used to make the headers.
void BM_SolverColourAndLayout20k(benchmark::State& st) {
    HeaderScene* s = header_scene();
    BenchWall wall;
    for (auto _ : st) {
        arena_reset(s->scratch);
        ConstraintGraph g = physics_constraint_graph_build(&s->set, 8000, 0, &s->scratch_alloc);
        ContactBatchSet b = physics_contact_batch_layout(&g, &s->scratch_alloc);
        benchmark::DoNotOptimize(b.batch_count);
    }
    st.SetItemsProcessed(st.iterations() * 20000);
    bench_ratio(st, "colour_and_layout", BENCH_OURS, wall.seconds_per_iteration(st));
}
BENCHMARK(BM_SolverColourAndLayout20k)->Unit(benchmark::kMicrosecond);

// The peer only walks the stored headers. Each chunk's used bytes divided by the header size gives
// its count, and `kind & 7` keeps every index inside `counts[8]`.
void BM_SolverHeaderCountLoop20k(benchmark::State& st) {
    HeaderScene* s = header_scene();
    BenchWall wall;
    for (auto _ : st) {
        i32 counts[8] = {};
        for (i32 g = 0; g < s->set.group_count; ++g) {
            const ChunkList* list = &s->set.constraints[g].headers;
            for (u32 ch = 0; ch < list->count; ++ch) {
                const ConstraintHeader* h = (const ConstraintHeader*)list->chunks[ch].memory;
                const u32 k = list->chunks[ch].used / sizeof(ConstraintHeader);
                for (u32 i = 0; i < k; ++i) counts[h[i].kind & 7] += 1;
            }
        }
        benchmark::DoNotOptimize(counts);
    }
    st.SetItemsProcessed(st.iterations() * 20000);
    bench_ratio(st, "colour_and_layout", BENCH_PEER, wall.seconds_per_iteration(st));
}
BENCHMARK(BM_SolverHeaderCountLoop20k)->Unit(benchmark::kMicrosecond);

}  // namespace
