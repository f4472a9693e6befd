/*
 * Prepares contacts one at a time. physics_contact_prepare builds ContactBodyState values for the
 * awake body A and for the partner that the kind names. physics_contact_prepare_rows then fills
 * one ContactPointRow per manifold point: normal and two tangent rows from
 * physics_contact_row_jacobian, plus anchors, the separation base and the approach speed. Body
 * data is only read; only the rows and the contact's tangent pair are written.
 */
#include "engine/physics/physics_contact.h"

#include <math.h>

// Builds t1 perpendicular to n from whichever pair of n's components has the larger squared
// length, so the divisor stays away from zero; t1 and t2 are unit length when n is. Example: n =
// (0, 1, 0) gives xz = 0 < xy = 1, so t1 = (-1, 0, 0) and t2 = n x t1 = (0, 0, 1).
void physics_tangent_basis(v3 n, v3* t1, v3* t2) {
    f32 xz = n.x * n.x + n.z * n.z, xy = n.x * n.x + n.y * n.y;
    if (xz < xy)
        *t1 = v3_scale(v3{-n.y, n.x, 0}, 1.0f / sqrtf(xy));
    else
        *t1 = v3_scale(v3{-n.z, 0, n.x}, 1.0f / sqrtf(xz));
    *t2 = v3_cross(n, *t1);
}

void physics_contact_row_init(ContactStreamData* contact, v3 normal) {
    physics_tangent_basis(normal, &contact->tangent1, &contact->tangent2);
}

// ang_a and ang_b are the row's angular parts moved into each body's principal frame, where the
// inverse inertia is diagonal. So K is the inverse mass sum plus each squared component times that
// axis's inverse inertia; with both anchors zero, K is just inverse_mass_sum.
void physics_contact_row_jacobian(quat conj_a, quat conj_b, v3 direction, v3 anchor_a, v3 anchor_b, v3 inverse_inertia_a,
                                  v3 inverse_inertia_b, f32 inverse_mass_sum, v3* ang_a, v3* ang_b, f32* k) {
    quat qa = quat_normalize_or_zero(conj_a), qb = quat_normalize_or_zero(conj_b);
    *ang_a = quat_rotate(qa, v3_cross(anchor_a, direction));
    *ang_b = quat_rotate(qb, v3_cross(direction, anchor_b));
    const v3 a = *ang_a, b = *ang_b;
    *k = inverse_mass_sum + a.x * a.x * inverse_inertia_a.x + b.x * b.x * inverse_inertia_b.x +
         a.y * a.y * inverse_inertia_a.y + b.y * b.y * inverse_inertia_b.y + a.z * a.z * inverse_inertia_a.z +
         b.z * b.z * inverse_inertia_b.z;
}

static f32 physics_row_mass(f32 k) { return k == 0.0f ? 0.0f : 1.0f / k; }

void physics_contact_prepare_rows(ContactPointRow* rows, i32 count, const ContactBodyState* a, const ContactBodyState* b,
                                  v3 normal, const ManifoldPoint* points, f32 friction, f32 restitution,
                                  ContactStreamData* contact) {
    (void)friction;
    (void)restitution;
    v3 t1, t2;
    physics_tangent_basis(normal, &t1, &t2);
    quat ca = quat_conj(a->orientation), cb = quat_conj(b->orientation);
    f32 mass_sum = a->inverse_mass + b->inverse_mass;
    for (i32 i = 0; i < count; ++i) {
        ContactPointRow* r = &rows[i];
        const ManifoldPoint* p = &points[i];
        // The manifold point lies on B; moving it by the separation along the normal, which points
        // from B towards A, gives the point on A.
        r->anchor_a = v3_sub(v3_add(p->position, v3_scale(normal, p->separation)), a->center);
        r->anchor_b = v3_sub(p->position, b->center);
        f32 k;
        physics_contact_row_jacobian(ca, cb, normal, r->anchor_a, r->anchor_b, a->inverse_inertia, b->inverse_inertia,
                                     mass_sum, &r->normal_ang_a, &r->normal_ang_b, &k);
        r->normal_mass = physics_row_mass(k);
        physics_contact_row_jacobian(ca, cb, t1, r->anchor_a, r->anchor_b, a->inverse_inertia, b->inverse_inertia,
                                     mass_sum, &r->tangent1_ang_a, &r->tangent1_ang_b, &k);
        r->tangent1_mass = physics_row_mass(k);
        physics_contact_row_jacobian(ca, cb, t2, r->anchor_a, r->anchor_b, a->inverse_inertia, b->inverse_inertia,
                                     mass_sum, &r->tangent2_ang_a, &r->tangent2_ang_b, &k);
        r->tangent2_mass = physics_row_mass(k);
        // Chosen so that the solver's separation (the normal part of the anchors' gap plus this
        // base) equals the manifold separation while neither body has moved since preparation.
        r->base_separation = p->separation - v3_dot(normal, v3_sub(r->anchor_a, r->anchor_b));
        r->relative_velocity = v3_dot(normal, v3_sub(a->linear_velocity, b->linear_velocity)) +
                               v3_dot(r->normal_ang_a, a->angular_velocity) + v3_dot(r->normal_ang_b, b->angular_velocity);
    }
    physics_contact_row_init(contact, normal);
}

void physics_contact_prepare(ContactStreamData* contact, i32 kind, const SolverBodyData* bodies,
                             const KinematicBodyData* kinematics, const ManifoldPoint* points, i32 point_count) {
    const SolverBodyData* sa = &bodies[contact->body_a];
    ContactBodyState a = {sa->center, sa->orientation, sa->linear_velocity, sa->angular_velocity, sa->inverse_mass,
                          sa->inverse_inertia};
    // Static partner: origin centre and zero velocities, mass and inertia, so anchor_b is the
    // world point and B takes no impulse; a kinematic partner also keeps zero inverse mass and
    // inertia.
    ContactBodyState b = {{0, 0, 0}, quat_identity(), {0, 0, 0}, {0, 0, 0}, 0.0f, {0, 0, 0}};
    if (kind == ConstraintKind_ContactDynamic) {
        const SolverBodyData* sb = &bodies[contact->body_b];
        b = ContactBodyState{sb->center, sb->orientation, sb->linear_velocity, sb->angular_velocity, sb->inverse_mass,
                             sb->inverse_inertia};
    } else if (kind == ConstraintKind_ContactKinematic) {
        const KinematicBodyData* kb = &kinematics[contact->body_b];
        b = ContactBodyState{kb->center, kb->orientation, kb->linear_velocity, kb->angular_velocity, 0.0f, {0, 0, 0}};
    }
    physics_contact_prepare_rows(contact->rows, point_count, &a, &b, contact->normal, points, contact->friction,
                                 contact->restitution, contact);
}
