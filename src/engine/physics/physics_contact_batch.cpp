/*
 * Prepares and solves contacts four at a time in SIMD lanes: each ContactBatch holds up to four
 * contacts of one graph colour, with per-lane body indices, kinds, basis, material and soft
 * coefficients, plus four point slots. physics_contact_batches_prepare fills batches from the
 * graph and body data, and warm_start applies the stored impulses. solve runs the normal rows and,
 * in passes without bias, friction; restitution adds bounce, and store copies the impulses back
 * into each ContactStreamData. Every pass gathers the lanes' bodies into wide registers, applies
 * impulses there and scatters the velocities back. Empty lanes read no bodies and carry zero
 * masses, so they stay inert.
 */
#include "engine/physics/physics_contact_batch.h"

#include <string.h>

#include "lib/vec_math.h"

// Turns four per-lane vectors into one register per component, lane k holding v[k]; wide_quat does
// the same for quaternions, and lane_v3 reads lane k back.
static inline f32x4_v3 wide_v3(const v3 v[4]) {
    return f32x4_v3{f32x4_make(v[0].x, v[1].x, v[2].x, v[3].x), f32x4_make(v[0].y, v[1].y, v[2].y, v[3].y),
                    f32x4_make(v[0].z, v[1].z, v[2].z, v[3].z)};
}

static inline f32x4_quat wide_quat(const quat q[4]) {
    return f32x4_quat{f32x4_make(q[0].x, q[1].x, q[2].x, q[3].x), f32x4_make(q[0].y, q[1].y, q[2].y, q[3].y),
                      f32x4_make(q[0].z, q[1].z, q[2].z, q[3].z), f32x4_make(q[0].w, q[1].w, q[2].w, q[3].w)};
}

static inline v3 lane_v3(f32x4_v3 v, int k) { return v3{f32x4_lane(v.x, k), f32x4_lane(v.y, k), f32x4_lane(v.z, k)}; }

static inline f32x4 wide_f32(const f32 v[4]) { return f32x4_load(v); }

void physics_wide_gather_bodies(PhysicsWideBodies* out, const ContactBatch* batch, const SolverBodyState* states,
                                const SolverBodyState* kinematic_states) {
    // Empty lanes and a static partner keep zero velocities and motion with identity rotation, so
    // they add nothing to row velocities or separations; a kinematic partner is read from
    // kinematic_states through the same body_b field as a dynamic one.
    v3 la[4], wa[4], lb[4], wb[4], pa[4], pb[4];
    quat qa[4], qb[4];
    const v3 zero = {0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        la[k] = wa[k] = lb[k] = wb[k] = pa[k] = pb[k] = zero;
        qa[k] = qb[k] = quat_identity();
        const u8 kind = batch->kind[k];
        if (kind == PHYSICS_BATCH_EMPTY_KIND) continue;
        const SolverBodyState* a = &states[batch->body_a[k]];
        la[k] = a->linear_velocity;
        wa[k] = a->angular_velocity;
        pa[k] = a->delta_position;
        qa[k] = a->delta_rotation;
        const SolverBodyState* b = nullptr;
        if (kind == ConstraintKind_ContactDynamic)
            b = &states[batch->body_b[k]];
        else if (kind == ConstraintKind_ContactKinematic)
            b = &kinematic_states[batch->body_b[k]];
        if (b) {
            lb[k] = b->linear_velocity;
            wb[k] = b->angular_velocity;
            pb[k] = b->delta_position;
            qb[k] = b->delta_rotation;
        }
    }
    out->linear_a = wide_v3(la);
    out->angular_a = wide_v3(wa);
    out->linear_b = wide_v3(lb);
    out->angular_b = wide_v3(wb);
    out->delta_position_a = wide_v3(pa);
    out->delta_position_b = wide_v3(pb);
    out->delta_rotation_a = wide_quat(qa);
    out->delta_rotation_b = wide_quat(qb);
}

// Writes back only velocities, and only for A and a dynamic B: a kinematic partner's state is
// read-only here and a static one has none, and the gathered delta motion used for separations is
// never written back.
void physics_wide_scatter_bodies(const ContactBatch* batch, const PhysicsWideBodies* block, SolverBodyState* states) {
    for (int k = 0; k < 4; ++k) {
        const u8 kind = batch->kind[k];
        if (kind == PHYSICS_BATCH_EMPTY_KIND) continue;
        SolverBodyState* a = &states[batch->body_a[k]];
        a->linear_velocity = lane_v3(block->linear_a, k);
        a->angular_velocity = lane_v3(block->angular_a, k);
        if (kind == ConstraintKind_ContactDynamic) {
            SolverBodyState* b = &states[batch->body_b[k]];
            b->linear_velocity = lane_v3(block->linear_b, k);
            b->angular_velocity = lane_v3(block->angular_b, k);
        }
    }
}

void physics_wide_contact_point_masses(const ContactBatch* batch, const PhysicsWideLaneBodies* lanes, f32x4_v3 d,
                                       f32x4_v3 anchor_a, f32x4_v3 anchor_b, f32x4 live, f32x4_v3* ang_a,
                                       f32x4_v3* ang_b, f32x4* mass) {
    *ang_a = f32x4_quat_rotate(lanes->conj_a, f32x4_v3_cross(anchor_a, d));
    *ang_b = f32x4_quat_rotate(lanes->conj_b, f32x4_v3_cross(d, anchor_b));
    const f32x4_v3 a = *ang_a, b = *ang_b;
    const f32x4_v3 ia = batch->inv_inertia_a, ib = batch->inv_inertia_b;
    f32x4 k = lanes->inverse_mass_sum;
    k = f32x4_add(k, f32x4_mul(f32x4_mul(a.x, a.x), ia.x));
    k = f32x4_add(k, f32x4_mul(f32x4_mul(b.x, b.x), ib.x));
    k = f32x4_add(k, f32x4_mul(f32x4_mul(a.y, a.y), ia.y));
    k = f32x4_add(k, f32x4_mul(f32x4_mul(b.y, b.y), ib.y));
    k = f32x4_add(k, f32x4_mul(f32x4_mul(a.z, a.z), ia.z));
    k = f32x4_add(k, f32x4_mul(f32x4_mul(b.z, b.z), ib.z));
    // Lanes that are dead or have K = 0 divide by 1 instead of 0 and get mass 0, so they produce
    // no impulse; e.g. a dead lane with K = 0 gets safe_k 1 and mass 0.
    const f32x4 usable = f32x4_and(f32x4_neq(live, f32x4_zero()), f32x4_neq(k, f32x4_zero()));
    const f32x4 safe_k = f32x4_select(usable, k, f32x4_splat(1.0f));
    *mass = f32x4_select(usable, f32x4_div(f32x4_splat(1.0f), safe_k), f32x4_zero());
}

// Fills point slot `point` of all four lanes at once, the same way physics_contact_prepare_rows
// does, and loads each live lane's stored impulses as the warm-start values.
void physics_wide_contact_prepare_point(ContactBatch* batch, const PhysicsWideLaneBodies* lanes, i32 point,
                                        i32 lane_count) {
    v3 p[4];
    f32 s[4], live[4], ni[4], t1[4], t2[4];
    for (int k = 0; k < 4; ++k) {
        p[k] = v3{0, 0, 0};
        s[k] = live[k] = ni[k] = t1[k] = t2[k] = 0.0f;
        const ContactStreamData* r = batch->contact_records[k];
        // A lane past lane_count, without a record, or whose contact has no point at this index
        // stays dead: zero position, separation and impulses, which together with the zero masses
        // below keep its impulses at zero through every pass.
        if (k >= lane_count || !r || r->point_count <= point) continue;
        live[k] = 1.0f;
        p[k] = r->points[point].position;
        s[k] = r->points[point].separation;
        ni[k] = r->normal_impulse[point];
        t1[k] = r->tangent_impulse[2 * point];
        t2[k] = r->tangent_impulse[2 * point + 1];
    }
    ContactBatchPoint* slot = &batch->points[point];
    const f32x4 live_v = wide_f32(live), sep = wide_f32(s);
    const f32x4_v3 pos = wide_v3(p), n = batch->normal;
    slot->anchor_a = f32x4_v3_sub(f32x4_v3_add(pos, f32x4_v3_scale(n, sep)), lanes->center_a);
    slot->anchor_b = f32x4_v3_sub(pos, lanes->center_b);
    physics_wide_contact_point_masses(batch, lanes, n, slot->anchor_a, slot->anchor_b, live_v, &slot->normal_ang_a,
                                      &slot->normal_ang_b, &slot->normal_mass);
    physics_wide_contact_point_masses(batch, lanes, batch->tangent1, slot->anchor_a, slot->anchor_b, live_v,
                                      &slot->tangent1_ang_a, &slot->tangent1_ang_b, &slot->tangent1_mass);
    physics_wide_contact_point_masses(batch, lanes, batch->tangent2, slot->anchor_a, slot->anchor_b, live_v,
                                      &slot->tangent2_ang_a, &slot->tangent2_ang_b, &slot->tangent2_mass);
    const f32x4 live_mask = f32x4_neq(live_v, f32x4_zero());
    const f32x4 base = f32x4_sub(sep, f32x4_v3_dot(n, f32x4_v3_sub(slot->anchor_a, slot->anchor_b)));
    // Dead lanes get a zero base; their relative velocity is left unmasked but is only read by
    // restitution, which never takes a point with a zero total.
    slot->base_separation = f32x4_select(live_mask, base, f32x4_zero());
    slot->relative_velocity =
        f32x4_add(f32x4_add(f32x4_v3_dot(n, f32x4_v3_sub(lanes->linear_a, lanes->linear_b)),
                            f32x4_v3_dot(slot->normal_ang_a, lanes->angular_a)),
                  f32x4_v3_dot(slot->normal_ang_b, lanes->angular_b));
    slot->normal_impulse = wide_f32(ni);
    // Restarted at zero at each preparation; warm start and every normal solve add to it, and
    // restitution uses it to tell which points pushed.
    slot->total_normal_impulse = f32x4_zero();
    slot->tangent1_impulse = wide_f32(t1);
    slot->tangent2_impulse = wide_f32(t2);
}

// Packs each batch in [first, end) from the graph's contacts. Lane data goes into the batch, while
// body centres, conjugate orientations, velocities and mass sums go into a local
// PhysicsWideLaneBodies used only to prepare the points.
void physics_contact_batches_prepare(ContactBatchSet* set, const ConstraintGraph* graph, const SolverBodyData* bodies,
                                     const KinematicBodyData* kinematic_bodies, const SoftCoefficients* contact_softness,
                                     const SoftCoefficients* static_softness, i32 first, i32 end) {
    for (i32 bi = first; bi < end; ++bi) {
        ContactBatch* batch = &set->batches[bi];
        const i32 c = physics_contact_batch_colour(set, bi);
        // A colour's contacts are contiguous and its batches take them four at a time. Example:
        // colour start 100, next colour start 110, the colour's first batch 5 and bi 7 give d =
        // 100 + 4 * 2 = 108 and m = min(110 - 108, 4) = 2, so lanes 2 and 3 stay empty.
        const i32 d = graph->contact_colour_start[c] + 4 * (bi - set->batch_colour_start[c]);
        const i32 m = KX_MIN(graph->contact_colour_start[c + 1] - d, 4);
        v3 n[4], ta[4], tb[4], ca[4], cb[4], la[4], wa[4], lb[4], wb[4], ia[4], ib[4];
        quat qa[4], qb[4];
        f32 fr[4], re[4], br[4], ms[4], is[4], ma[4], mb[4], an[4], msum[4];
        for (int k = 0; k < 4; ++k) {
            n[k] = ta[k] = tb[k] = ca[k] = cb[k] = la[k] = wa[k] = lb[k] = wb[k] = ia[k] = ib[k] = v3{0, 0, 0};
            qa[k] = qb[k] = quat_identity();
            fr[k] = re[k] = br[k] = ms[k] = is[k] = ma[k] = mb[k] = an[k] = msum[k] = 0.0f;
            batch->contact_records[k] = nullptr;
            batch->body_a[k] = 0;
            batch->body_b[k] = 0;
            batch->kind[k] = PHYSICS_BATCH_EMPTY_KIND;
            // Every lane is reset first, so lanes at or beyond m keep the empty kind, a null
            // record and zero data.
            if (k >= m) continue;
            const ConstraintHeader* h = graph->contacts[d + k].header;
            ContactStreamData* r = (ContactStreamData*)h->data;
            batch->contact_records[k] = r;
            batch->body_a[k] = r->body_a;
            batch->body_b[k] = r->body_b;
            batch->kind[k] = h->kind;
            n[k] = r->normal;
            physics_tangent_basis(r->normal, &ta[k], &tb[k]);
            const SolverBodyData* a = &bodies[r->body_a];
            ca[k] = a->center;
            qa[k] = quat_normalize_or_zero(quat_conj(a->orientation));
            la[k] = a->linear_velocity;
            wa[k] = a->angular_velocity;
            ma[k] = a->inverse_mass;
            ia[k] = a->inverse_inertia;
            if (h->kind == ConstraintKind_ContactDynamic) {
                const SolverBodyData* b = &bodies[r->body_b];
                cb[k] = b->center;
                qb[k] = quat_normalize_or_zero(quat_conj(b->orientation));
                lb[k] = b->linear_velocity;
                wb[k] = b->angular_velocity;
                mb[k] = b->inverse_mass;
                ib[k] = b->inverse_inertia;
            } else if (h->kind == ConstraintKind_ContactKinematic) {
                const KinematicBodyData* b = &kinematic_bodies[r->body_b];
                cb[k] = b->center;
                qb[k] = quat_normalize_or_zero(quat_conj(b->orientation));
                lb[k] = b->linear_velocity;
                wb[k] = b->angular_velocity;
                // A kinematic partner keeps zero inverse mass and inertia; only its anchored flag
                // is kept, for the friction rows.
                an[k] = b->anchored ? 1.0f : 0.0f;
            }
            msum[k] = ma[k] + mb[k];
            fr[k] = r->friction;
            re[k] = r->restitution;
            // Contacts between two dynamic bodies use contact_softness; static and kinematic
            // partners use static_softness.
            const SoftCoefficients* soft = h->kind == ConstraintKind_ContactDynamic ? contact_softness : static_softness;
            br[k] = soft->bias_rate;
            ms[k] = soft->mass_scale;
            is[k] = soft->impulse_scale;
        }
        batch->normal = wide_v3(n);
        batch->tangent1 = wide_v3(ta);
        batch->tangent2 = wide_v3(tb);
        batch->friction = wide_f32(fr);
        batch->restitution = wide_f32(re);
        batch->bias_rate = wide_f32(br);
        batch->mass_scale = wide_f32(ms);
        batch->impulse_scale = wide_f32(is);
        batch->inv_mass_a = wide_f32(ma);
        batch->inv_mass_b = wide_f32(mb);
        batch->inv_inertia_a = wide_v3(ia);
        batch->inv_inertia_b = wide_v3(ib);
        batch->anchored = wide_f32(an);
        PhysicsWideLaneBodies lanes;
        lanes.center_a = wide_v3(ca);
        lanes.center_b = wide_v3(cb);
        lanes.conj_a = wide_quat(qa);
        lanes.conj_b = wide_quat(qb);
        lanes.linear_a = wide_v3(la);
        lanes.angular_a = wide_v3(wa);
        lanes.linear_b = wide_v3(lb);
        lanes.angular_b = wide_v3(wb);
        lanes.inverse_mass_sum = wide_f32(msum);
        for (i32 p = 0; p < 4; ++p) physics_wide_contact_prepare_point(batch, &lanes, p, m);
    }
}

// Applies impulse p along direction d with the row's angular parts to both bodies of the lanes.
static inline void wide_apply(const ContactBatch* b, PhysicsWideBodies* w, f32x4_v3 d, f32x4_v3 ang_a, f32x4_v3 ang_b,
                              f32x4 p) {
    // Moves A along +d and B along -d by p times each inverse mass. Both angular updates add,
    // because ang_b was built from d x anchor_b, which already carries B's sign. Static and
    // kinematic partners have zero inverse mass and inertia, so only A changes.
    w->linear_a = f32x4_v3_add(w->linear_a, f32x4_v3_scale(d, f32x4_mul(p, b->inv_mass_a)));
    w->angular_a = f32x4_v3_add(w->angular_a, f32x4_v3_scale(f32x4_v3_mul(ang_a, b->inv_inertia_a), p));
    w->linear_b = f32x4_v3_sub(w->linear_b, f32x4_v3_scale(d, f32x4_mul(p, b->inv_mass_b)));
    w->angular_b = f32x4_v3_add(w->angular_b, f32x4_v3_scale(f32x4_v3_mul(ang_b, b->inv_inertia_b), p));
}

static inline f32x4 wide_row_velocity(f32x4_v3 dv, f32x4_v3 d, f32x4_v3 ang_a, f32x4_v3 wa, f32x4_v3 ang_b,
                                      f32x4_v3 wb) {
    // The Jacobian times the velocities: the relative linear velocity along d plus each angular
    // row against that body's principal-frame angular velocity; positive when A moves away from B
    // along d.
    return f32x4_add(f32x4_add(f32x4_v3_dot(dv, d), f32x4_v3_dot(ang_a, wa)), f32x4_v3_dot(ang_b, wb));
}

// Reapplies the impulses loaded by physics_wide_contact_prepare_point for each batch in [first,
// end); dead point slots carry zero impulses and change nothing.
void physics_contact_batches_warm_start(ContactBatch* batches, i32 first, i32 end, SolverBodyState* states,
                                        const SolverBodyState* kinematic_states) {
    for (i32 bi = first; bi < end; ++bi) {
        ContactBatch* b = &batches[bi];
        PhysicsWideBodies w;
        physics_wide_gather_bodies(&w, b, states, kinematic_states);
        for (int p = 0; p < 4; ++p) {
            ContactBatchPoint* s = &b->points[p];
            // Counts the warm-start normal impulse into the total, which preparation reset to
            // zero.
            s->total_normal_impulse = f32x4_add(s->total_normal_impulse, s->normal_impulse);
            wide_apply(b, &w, b->normal, s->normal_ang_a, s->normal_ang_b, s->normal_impulse);
            wide_apply(b, &w, b->tangent1, s->tangent1_ang_a, s->tangent1_ang_b, s->tangent1_impulse);
            wide_apply(b, &w, b->tangent2, s->tangent2_ang_a, s->tangent2_ang_b, s->tangent2_impulse);
        }
        physics_wide_scatter_bodies(b, &w, states);
    }
}

// One normal pass for each batch in [first, end), then, only when use_bias is off, one friction
// pass. use_bias picks the soft, position-correcting rows; without it, penetrating points get a
// plain velocity solve and friction runs against the batch's updated normal impulses.
void physics_contact_batches_solve(ContactBatch* batches, i32 first, i32 end, SolverBodyState* states,
                                   const SolverBodyState* kinematic_states, f32 contact_max_bias_velocity, f32 inv_h,
                                   b32 use_bias) {
    const f32x4 zero = f32x4_zero(), one = f32x4_splat(1.0f);
    const f32x4 inv_h4 = f32x4_splat(inv_h), max_bias = f32x4_splat(-contact_max_bias_velocity);
    for (i32 bi = first; bi < end; ++bi) {
        ContactBatch* b = &batches[bi];
        PhysicsWideBodies w;
        physics_wide_gather_bodies(&w, b, states, kinematic_states);
        const f32x4_v3 n = b->normal;
        const f32x4_quat qa = f32x4_quat_normalize_or_identity(w.delta_rotation_a);
        const f32x4_quat qb = f32x4_quat_normalize_or_identity(w.delta_rotation_b);
        for (int p = 0; p < 4; ++p) {
            ContactBatchPoint* s = &b->points[p];
            const f32x4_v3 pa = f32x4_v3_add(w.delta_position_a, f32x4_quat_rotate(qa, s->anchor_a));
            const f32x4_v3 pb = f32x4_v3_add(w.delta_position_b, f32x4_quat_rotate(qb, s->anchor_b));
            // Current separation: each anchor is moved by its body's delta position and rotation
            // since preparation, plus the base, so it equals the manifold separation while nothing
            // has moved.
            const f32x4 sep = f32x4_add(f32x4_v3_dot(n, f32x4_v3_sub(pa, pb)), s->base_separation);
            // Separated points get bias sep / h with full mass and no impulse scaling, which lets
            // the bodies close the gap within one step but no further.
            const f32x4 apart = f32x4_gt(sep, zero);
            f32x4 bias = f32x4_mul(sep, inv_h4), mass_scale = one, impulse_scale = zero;
            if (use_bias) {
                // Penetrating points with bias use bias_rate * mass_scale * sep, clamped from
                // below: bias_rate 30, mass_scale 0.8 and sep -0.1 give -2.4, while sep -0.2 gives
                // -4.8, clamped to -3 when contact_max_bias_velocity is 3.
                const f32x4 soft_bias = f32x4_max(f32x4_mul(f32x4_mul(b->bias_rate, b->mass_scale), sep), max_bias);
                bias = f32x4_select(apart, bias, soft_bias);
                mass_scale = f32x4_select(apart, one, b->mass_scale);
                impulse_scale = f32x4_select(apart, zero, b->impulse_scale);
            } else {
                bias = f32x4_select(apart, bias, zero);
            }
            const f32x4 vn = wide_row_velocity(f32x4_v3_sub(w.linear_a, w.linear_b), n, s->normal_ang_a, w.angular_a,
                                               s->normal_ang_b, w.angular_b);
            const f32x4 old = s->normal_impulse;
            // The accumulated impulse is clamped to zero or more, so a contact only pushes; only
            // the change from the old value is applied and added to the total.
            const f32x4 next = f32x4_max(
                f32x4_sub(f32x4_sub(old, f32x4_mul(s->normal_mass, f32x4_add(f32x4_mul(mass_scale, vn), bias))),
                          f32x4_mul(impulse_scale, old)),
                zero);
            const f32x4 delta = f32x4_sub(next, old);
            s->normal_impulse = next;
            s->total_normal_impulse = f32x4_add(s->total_normal_impulse, delta);
            wide_apply(b, &w, n, s->normal_ang_a, s->normal_ang_b, delta);
        }
        if (!use_bias) {
            // For an anchored kinematic partner, B's velocities are masked to zero in the friction
            // rows, so friction acts as if that partner were still.
            const f32x4 moving = f32x4_eq(b->anchored, zero);
            for (int p = 0; p < 4; ++p) {
                ContactBatchPoint* s = &b->points[p];
                const f32x4_v3 vb = {f32x4_and(moving, w.linear_b.x), f32x4_and(moving, w.linear_b.y),
                                     f32x4_and(moving, w.linear_b.z)};
                const f32x4_v3 wb = {f32x4_and(moving, w.angular_b.x), f32x4_and(moving, w.angular_b.y),
                                     f32x4_and(moving, w.angular_b.z)};
                const f32x4_v3 dv = f32x4_v3_sub(w.linear_a, vb);
                const f32x4 vt1 =
                    wide_row_velocity(dv, b->tangent1, s->tangent1_ang_a, w.angular_a, s->tangent1_ang_b, wb);
                const f32x4 vt2 =
                    wide_row_velocity(dv, b->tangent2, s->tangent2_ang_a, w.angular_a, s->tangent2_ang_b, wb);
                const f32x4 old1 = s->tangent1_impulse, old2 = s->tangent2_impulse;
                f32x4 t1 = f32x4_sub(old1, f32x4_mul(s->tangent1_mass, vt1));
                f32x4 t2 = f32x4_sub(old2, f32x4_mul(s->tangent2_mass, vt2));
                // Coulomb cone on the accumulated tangent pair: if its length exceeds friction
                // times the normal impulse, it is scaled down onto the circle. Example: friction
                // 0.5 and normal impulse 2 give limit 1; t1 = 3, t2 = 4 has length 5, so scale 0.2
                // gives 0.6 and 0.8.
                const f32x4 limit = f32x4_mul(b->friction, s->normal_impulse);
                const f32x4 len_sq = f32x4_add(f32x4_mul(t1, t1), f32x4_mul(t2, t2));
                const f32x4 over = f32x4_lt(f32x4_mul(limit, limit), len_sq);
                // The 1e-30 floor only keeps lanes that are not over from dividing by zero; any
                // lane that is over has len_sq above limit squared.
                const f32x4 scale =
                    f32x4_select(over, f32x4_div(limit, f32x4_sqrt(f32x4_max(len_sq, f32x4_splat(1e-30f)))), one);
                t1 = f32x4_select(over, f32x4_mul(t1, scale), t1);
                t2 = f32x4_select(over, f32x4_mul(t2, scale), t2);
                s->tangent1_impulse = t1;
                s->tangent2_impulse = t2;
                wide_apply(b, &w, b->tangent1, s->tangent1_ang_a, s->tangent1_ang_b, f32x4_sub(t1, old1));
                wide_apply(b, &w, b->tangent2, s->tangent2_ang_a, s->tangent2_ang_b, f32x4_sub(t2, old2));
            }
        }
        physics_wide_scatter_bodies(b, &w, states);
    }
}

// Adds bounce to batches in [first, end), driving the normal velocity of each qualifying point
// towards -restitution times its approach speed at preparation.
void physics_contact_batches_restitution(ContactBatch* batches, i32 first, i32 end, SolverBodyState* states,
                                         const SolverBodyState* kinematic_states, f32 restitution_threshold) {
    const f32x4 zero = f32x4_zero(), threshold = f32x4_splat(-restitution_threshold);
    for (i32 bi = first; bi < end; ++bi) {
        ContactBatch* b = &batches[bi];
        // A batch without restitution changes nothing: its bodies are not gathered at all.
        const f32x4 bouncy = f32x4_gt(b->restitution, zero);
        if (!f32x4_any(bouncy)) continue;
        PhysicsWideBodies w;
        physics_wide_gather_bodies(&w, b, states, kinematic_states);
        for (int p = 0; p < 4; ++p) {
            ContactBatchPoint* s = &b->points[p];
            // A point bounces only when its lane has restitution, its preparation speed is at or
            // below -restitution_threshold (approaching at least that fast), and it pushed during
            // the step (nonzero total normal impulse); dead slots have a zero total and never
            // take.
            const f32x4 takes = f32x4_and(f32x4_and(bouncy, f32x4_le(s->relative_velocity, threshold)),
                                          f32x4_neq(s->total_normal_impulse, zero));
            if (!f32x4_any(takes)) continue;
            const f32x4 vn = wide_row_velocity(f32x4_v3_sub(w.linear_a, w.linear_b), b->normal, s->normal_ang_a,
                                               w.angular_a, s->normal_ang_b, w.angular_b);
            const f32x4 old = s->normal_impulse;
            // Example: relative_velocity -4 and restitution 0.5 give a target vn of +2; the
            // impulse is still clamped at zero.
            const f32x4 next = f32x4_max(
                f32x4_sub(old, f32x4_mul(s->normal_mass, f32x4_add(vn, f32x4_mul(b->restitution, s->relative_velocity)))),
                zero);
            // Lanes that do not take apply nothing and keep their old impulse; the total is not
            // updated here.
            const f32x4 delta = f32x4_and(takes, f32x4_sub(next, old));
            s->normal_impulse = f32x4_select(takes, next, old);
            wide_apply(b, &w, b->normal, s->normal_ang_a, s->normal_ang_b, delta);
        }
        physics_wide_scatter_bodies(b, &w, states);
    }
}

// Copies each live lane's accumulated impulses back to its ContactStreamData arrays, the same
// arrays physics_wide_contact_prepare_point reads as warm-start values. A batch has four point
// slots, so at most four points per contact are written.
void physics_contact_batches_store(const ContactBatch* batches, i32 first, i32 end) {
    for (i32 bi = first; bi < end; ++bi) {
        const ContactBatch* b = &batches[bi];
        for (int k = 0; k < 4; ++k) {
            if (b->kind[k] == PHYSICS_BATCH_EMPTY_KIND) continue;
            ContactStreamData* r = b->contact_records[k];
            const i32 count = KX_MIN(r->point_count, 4);
            for (i32 p = 0; p < count; ++p) {
                const ContactBatchPoint* s = &b->points[p];
                r->normal_impulse[p] = f32x4_lane(s->normal_impulse, k);
                r->total_normal_impulse[p] = f32x4_lane(s->total_normal_impulse, k);
                r->tangent_impulse[2 * p] = f32x4_lane(s->tangent1_impulse, k);
                r->tangent_impulse[2 * p + 1] = f32x4_lane(s->tangent2_impulse, k);
            }
        }
    }
}
