/*
 * Turns a pair found by the pair passes into a contact record in the calling lane's constraint
 * set. physics_contact_pair first tries to rebuild last step's manifold from the pair cache when a
 * cache entry with points exists; otherwise it widens the collision margin by how far the bodies
 * moved, runs the collision core and builds the manifold. physics_contact_stream_add then picks
 * the group, pushes a ConstraintHeader and a zeroed ContactStreamData with its per-point arrays,
 * and seeds warm-start impulses and colour from the cache entry. Group numbering, sleep queries,
 * bounding radii and margins are small helpers used along the way.
 */
#include "engine/physics/physics_contact_pair.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "lib/hash.h"
#include "lib/log.h"

// All groups start at 0, which is the whole answer for a single-cell layer.
ContactGroupChoice physics_contact_group(i32 index_a, i32 bucket_a, i32 index_b, i32 bucket_b, i32 task, i32 cells) {
    ContactGroupChoice g = {0, 0, 0, index_a, index_b};
    if (cells == 1) return g;
    const i32 s = cells;
    auto group = [&](i32 x) {
        // Bucket s is the overflow bucket (group 2s + task); a cell bucket x maps to 3x, 3x + 1 or
        // 3x + 2 by task range. Example with s = 4 and bucket 2: task 0 gives 6, task 5 gives 7,
        // task 9 gives 8.
        if (x == s) return 2 * s + task;
        return 3 * x + (task >= s + 1 ? 1 : 0) + (task >= 2 * s + 1 ? 1 : 0);
    };
    g.group_a = group(bucket_a);
    g.group_b = group(bucket_b);
    // Example: s = 4, task 3 gives cross group 19.
    g.cross = 4 * s + task;
    return g;
}

b32 physics_body_is_sleeping(const RigidBodySleep* sleep, i32 body) {
    // A null sleep array means no body sleeps.
    return sleep && sleep[body].sleeping != 0;
}

i32 physics_pair_sleep_state(const RigidBodySleep* sleep, i32 a, i32 b) {
    b32 sa = physics_body_is_sleeping(sleep, a), sb = physics_body_is_sleeping(sleep, b);
    if (sa && sb) return 1;
    if (sa) return 2;
    if (sb) return 3;
    return 0;
}

b32 physics_kinematic_is_moving(v3 linear_velocity, v3 angular_velocity, const PhysicsSettings* settings) {
    f32 lin = settings->sleep_linear_velocity, ang = settings->sleep_angular_velocity;
    // Squared lengths are compared against squared thresholds, avoiding a square root. Example:
    // threshold 0.1 and velocity (0.05, 0.09, 0) give 0.0106 > 0.01, so the body is moving.
    return v3_length_sq(linear_velocity) > lin * lin || v3_length_sq(angular_velocity) > ang * ang;
}

// An upper bound on the distance from the body origin to any point of the shape. Example: a box
// centred at (3, 0, 0) with half size (1, 2, 2) gives (3 + 3) * scale; types not listed get
// FLT_MAX.
f32 physics_collider_bounding_radius(const Collider* c, f32 scale) {
    switch (c->type) {
        case ColliderType_Sphere: return (v3_length(c->sphere.center) + c->sphere.radius) * scale;
        case ColliderType_Capsule:
            return (fmaxf(v3_length(c->capsule.point_a), v3_length(c->capsule.point_b)) + c->capsule.radius) * scale;
        case ColliderType_Box: return (v3_length(c->box.center) + v3_length(c->box.half_size)) * scale;
        case ColliderType_Triangle:
            return fmaxf(v3_length(c->triangle.point_a), fmaxf(v3_length(c->triangle.point_b), v3_length(c->triangle.point_c))) *
                   scale;
        default: return FLT_MAX;
    }
}

f32 physics_pair_margin(v3 displacement_a, f32 margin_a, v3 displacement_b, f32 margin_b) {
    // The relative displacement of the two bodies plus both margins: the gap at which contact is
    // still searched for.
    return v3_length(v3_sub(displacement_a, displacement_b)) + margin_a + margin_b;
}

// A static partner does not move, so only A's displacement and margin count, plus a fixed 0.005.
f32 physics_static_margin(v3 displacement_a, f32 margin_a) { return v3_length(displacement_a) + margin_a + 0.005f; }

ContactCacheEntry* physics_contact_cache_entry(const PairCache* cache, u64 id_a, u64 id_b) {
    if (!cache || !cache->slots) return nullptr;
    PairCacheContactKey key = {id_a, id_b};
    ContactCacheEntry* e = (ContactCacheEntry*)pair_cache_find(cache, &key);
    if (!e) return nullptr;
    // Entries older than the previous step are ignored unless frozen, so stale impulses and
    // colours never seed a contact.
    return (e->frame + 1 == cache->frame || e->frozen) ? e : nullptr;
}

static void* physics_contact_push(ChunkList* list, u32 size, u32 align) {
    void* p = chunk_list_push(list, size, align);
    KX_ASSERT(p != nullptr);
    // Every pushed block is zeroed, so fields this code does not set read as 0 or null.
    memset(p, 0, size);
    return p;
}

ContactStreamData* physics_contact_stream_add(ConstraintSet* set, const ContactGroupChoice* group, i32 kind, i32 index_a,
                                              i32 index_b, v3 normal, const ManifoldPoint* points, i32 point_count,
                                              f32 restitution, f32 friction, const PairCache* cache, u64 key_a,
                                              u64 key_b, i32 fresh) {
    static const u32 kTypeHash = fnv1a32_cstr("ContactStreamData");
    // Same-group pairs and pairs with a kinematic or static partner stay in A's group; two awake
    // bodies in different groups go to the cross group.
    i32 g = (group->group_a == group->group_b || kind != ConstraintKind_ContactDynamic) ? group->group_a : group->cross;
    KX_ASSERTF(g >= 0 && g < set->group_count, "assert triggered: physics_contact_stream_add: group % of % groups",
               fa_i32(g), fa_i32(set->group_count));
    // Records which kind of group was used.
    if (g == group->cross)
        set->cross_used = 1;
    else
        set->local_used = 1;
    set->constraint_count += 1;
    ConstraintGroup* lists = &set->constraints[g];
    ConstraintHeader* h = (ConstraintHeader*)chunk_list_push(&lists->headers, sizeof(ConstraintHeader), 8);
    KX_ASSERT(h != nullptr);
    h->body_a = index_a;
    h->body_b = kind == ConstraintKind_ContactDynamic ? index_b : -1;
    h->data = nullptr;
    h->type_hash = kTypeHash;
    // 255 marks an uncoloured contact; a cache entry's colour replaces it below.
    h->color = 255;
    h->kind = 0;
    // Only a dynamic partner sets the B-dynamic flag.
    h->flags = (u8)(CONSTRAINT_FLAG_A_DYNAMIC | CONSTRAINT_FLAG_ALWAYS |
                    (kind == ConstraintKind_ContactDynamic ? CONSTRAINT_FLAG_B_DYNAMIC : 0) |
                    (kTypeHash == 0 ? CONSTRAINT_FLAG_NO_TYPE : 0));
    ContactStreamData* c = (ContactStreamData*)physics_contact_push(&lists->records, sizeof(ContactStreamData), 8);
    h->data = c;
    c->fresh = fresh;
    if (point_count > 0) {
        u32 n = (u32)point_count;
        // The four per-point arrays share point_count as their length and start zeroed, so points
        // without a cached match warm-start from zero.
        c->normal_impulse = (f32*)physics_contact_push(&lists->records, 4 * n, 4);
        c->feature_id = (u16*)physics_contact_push(&lists->records, 2 * n, 2);
        c->tangent_impulse = (f32*)physics_contact_push(&lists->records, 8 * n, 4);
        c->total_normal_impulse = (f32*)physics_contact_push(&lists->records, 4 * n, 4);
        c->normal_impulse_count = c->feature_id_count = c->tangent_impulse_count = c->total_normal_impulse_count =
            point_count;
        for (i32 i = 0; i < point_count; ++i) c->feature_id[i] = points[i].feature_id;
    }
    c->body_a = index_a;
    // The header drops B for both kinematic and static partners, while the record keeps the
    // kinematic index and drops only the static one.
    c->body_b = kind == ConstraintKind_ContactStatic ? -1 : index_b;
    c->id_a = key_a;
    c->id_b = key_b;
    ContactCacheEntry* entry = physics_contact_cache_entry(cache, key_a, key_b);
    c->cache_entry = entry;
    if (entry) {
        h->color = (u16)entry->color;
        u32 cached = KX_MIN(entry->impulse_count, (u32)PHYSICS_CACHED_IMPULSES);
        // Each point takes the impulses of the first cached impulse with its feature id. Example:
        // points with ids 7 and 9 against cached ids 9 and 4 give point 0 zero impulses and point
        // 1 the impulses cached for id 9.
        for (i32 i = 0; i < point_count; ++i)
            for (u32 k = 0; k < cached; ++k) {
                if (entry->impulses[k].feature_id != points[i].feature_id) continue;
                c->normal_impulse[i] = entry->impulses[k].normal_impulse;
                c->tangent_impulse[2 * i] = entry->impulses[k].tangent_impulse[0];
                c->tangent_impulse[2 * i + 1] = entry->impulses[k].tangent_impulse[1];
                break;
            }
    }
    h->kind = (u8)kind;
    c->normal = normal;
    c->friction = fmaxf(friction, 0.0f);  // a negative (or NaN) coefficient becomes 0
    c->restitution = fmaxf(restitution, 0.0f);
    if (point_count > 0) {
        // The points are copied into the lane's record storage, so the caller's manifold may be
        // temporary.
        c->points = (ManifoldPoint*)physics_contact_push(&lists->records, sizeof(ManifoldPoint) * (u32)point_count, 4);
        memcpy(c->points, points, sizeof(ManifoldPoint) * (u32)point_count);
    }
    c->point_count = point_count;
    return c;
}

i32 physics_contact_pair(ConstraintSet* set, const ContactGroupChoice* group, const SolverBodyData* bodies,
                         const KinematicBodyData* kinematics, i32 kind, i32 index_a, i32 index_b, const PosedCollider* a,
                         const PosedCollider* b, f32 restitution, f32 friction, const PairCache* cache, u64 key_a,
                         u64 key_b) {
    const SolverBodyData* ba = &bodies[index_a];
    ContactManifold m;
    // Reuse is tried only when there is a cache with a positive tolerance and a current entry that
    // stored points.
    if (cache && cache->reuse_tolerance > 0.0f) {
        ContactCacheEntry* entry = physics_contact_cache_entry(cache, key_a, key_b);
        if (entry && entry->point_count > 0) {
            // The radius passed on is the larger of the two shapes' bounds; a static partner
            // contributes only A's radius and an identity pose at the origin.
            f32 radius = physics_collider_bounding_radius(a->collider, a->scale);
            PhysicsPose pa = {ba->center, ba->orientation};
            PhysicsPose pb = {{0, 0, 0}, quat_identity()};
            if (kind == ConstraintKind_ContactDynamic) {
                radius = fmaxf(radius, physics_collider_bounding_radius(b->collider, b->scale));
                pb = PhysicsPose{bodies[index_b].center, bodies[index_b].orientation};
            } else if (kind == ConstraintKind_ContactKinematic) {
                radius = fmaxf(radius, physics_collider_bounding_radius(b->collider, b->scale));
                pb = PhysicsPose{kinematics[index_b].center, kinematics[index_b].orientation};
            }
            // A reused manifold is added with fresh 0, so the write-back later keeps the entry's
            // stored points instead of replacing them.
            if (physics_manifold_reuse(entry, cache->reuse_tolerance, &pa, &pb, radius, &m)) {
                physics_contact_stream_add(set, group, kind, index_a, index_b, m.normal, m.points, (i32)m.point_count,
                                           restitution, friction, cache, key_a, key_b, 0);
                return 1;
            }
        }
    }
    f32 margin;
    // The margin depends on the partner kind: dynamic and kinematic partners add their own
    // displacement and margin, and a static one uses the fixed extra.
    if (kind == ConstraintKind_ContactDynamic)
        margin = physics_pair_margin(ba->displacement, ba->margin, bodies[index_b].displacement, bodies[index_b].margin);
    else if (kind == ConstraintKind_ContactKinematic)
        margin = physics_pair_margin(ba->displacement, ba->margin, kinematics[index_b].displacement,
                                     kinematics[index_b].margin);
    else
        margin = physics_static_margin(ba->displacement, ba->margin);
    PhysicsContact core;
    if (!physics_contact_core(a->collider, a->pos, a->rot, a->scale, b->collider, b->pos, b->rot, b->scale, margin, &core))
        return 0;
    physics_manifold_build(&m, a->collider, a->pos, a->rot, a->scale, b->collider, b->pos, b->rot, b->scale, &core);
    // A core contact whose manifold ends up empty also adds nothing.
    if (m.point_count == 0) return 0;
    physics_contact_stream_add(set, group, kind, index_a, index_b, m.normal, m.points, (i32)m.point_count, restitution,
                               friction, cache, key_a, key_b, 1);
    return 1;
}
