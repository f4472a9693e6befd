/*
 * Writes each contact's final impulses, its colour and, for freshly built manifolds, a compact
 * copy of its points into the pair cache entry keyed by its body pair. physics_contact_cache_store
 * turns a contact record into up to PHYSICS_CACHED_IMPULSES impulses and an optional manifold
 * snapshot taken against the bodies' start poses. It then writes straight into the entry the
 * contact already points at, or goes through physics_pair_cache_store, which overwrites an
 * existing key or stages a new entry. The two write-back functions only split the contacts among
 * lanes: one by constraint groups, the other by shares of each colour of a built graph.
 */
#include "engine/physics/physics_contact_cache.h"

#include <string.h>

#include "engine/physics/physics_finish.h"
#include "engine/physics/physics_solver.h"

// The manifold fields of an entry: rotation_a to the end.
static const u64 kManifoldOffset = offsetof(ContactCacheEntry, rotation_a);
// Every field from rotation_a to the end of the struct counts as manifold and is copied as one
// block, so the manifold fields must stay declared after rotation_a.
static const u64 kManifoldBytes = sizeof(ContactCacheEntry) - offsetof(ContactCacheEntry, rotation_a);

// Impulses, frame and colour into an entry; the manifold too when one was built.
static void physics_contact_entry_write(ContactCacheEntry* e, const PairCache* cache, const CachedImpulse* impulses,
                                        u32 count, const ContactCacheEntry* manifold, u32 colour) {
    // physics_contact_cache_entry accepts an entry only when frame + 1 equals the cache frame (or
    // it is frozen), so this stamp makes the entry count for the next step.
    e->frame = cache->frame;
    // Cleared so that a rewritten entry ages by its frame again instead of counting in every step.
    e->frozen = 0;
    e->impulse_count = count;
    // All slots are zeroed first so that slots past `count` hold no impulses from an older write.
    memset(e->impulses, 0, sizeof(e->impulses));
    memcpy(e->impulses, impulses, sizeof(CachedImpulse) * count);
    // With a null manifold the entry's stored points stay as they were, so a reused (not fresh)
    // contact keeps the last narrow-phase snapshot.
    if (manifold) memcpy((u8*)e + kManifoldOffset, (const u8*)manifold + kManifoldOffset, kManifoldBytes);
    // Written after the manifold copy, so the new colour wins even if the field lies inside the
    // copied range.
    e->color = colour;
}

void physics_pair_cache_store(PairCache* cache, u64 id_a, u64 id_b, const CachedImpulse* impulses, u32 count,
                              const ContactCacheEntry* manifold, u32 colour) {
    count = KX_MIN(count, (u32)PHYSICS_CACHED_IMPULSES);
    PairCacheContactKey key = {id_a, id_b};
    // An existing key is overwritten in place; only a missing key builds a zeroed entry and stages
    // it.
    ContactCacheEntry* found = (ContactCacheEntry*)pair_cache_find(cache, &key);
    if (found) {
        physics_contact_entry_write(found, cache, impulses, count, manifold, colour);
        return;
    }
    ContactCacheEntry e;
    // Zeroed so that a new entry with no manifold has point_count 0 and no stale bytes.
    memset(&e, 0, sizeof(e));
    e.id_a = id_a;
    e.id_b = id_b;
    physics_contact_entry_write(&e, cache, impulses, count, manifold, colour);
    pair_cache_stage(cache, &e);
}

void physics_contact_cache_store(const ConstraintHeader* h, PairCache* cache, const SolverBodyData* bodies,
                                 const KinematicBodyData* kinematic_bodies) {
    // Only the contact kinds (0 to 2) carry a ContactStreamData; other kinds and records without
    // data are skipped.
    if (h->kind > ConstraintKind_ContactDynamic || !h->data) return;
    const ContactStreamData* c = (const ContactStreamData*)h->data;
    // feature_id_count is clamped to 0..PHYSICS_CACHED_IMPULSES, so a negative count stores
    // nothing and extra points are dropped.
    const u32 n = (u32)KX_MIN(KX_MAX(c->feature_id_count, 0), (i32)PHYSICS_CACHED_IMPULSES);
    CachedImpulse impulses[PHYSICS_CACHED_IMPULSES];
    memset(impulses, 0, sizeof(impulses));
    for (u32 i = 0; i < n; ++i) {
        impulses[i].feature_id = c->feature_id[i];
        // A missing impulse array stores zeros instead of reading through null.
        impulses[i].normal_impulse = c->normal_impulse ? c->normal_impulse[i] : 0.0f;
        if (c->tangent_impulse) {
            // Tangent impulses are interleaved, two per point: point i uses slots 2i and 2i + 1.
            impulses[i].tangent_impulse[0] = c->tangent_impulse[2 * i];
            impulses[i].tangent_impulse[1] = c->tangent_impulse[2 * i + 1];
        }
    }
    ContactCacheEntry manifold;
    const ContactCacheEntry* built = nullptr;
    // A snapshot is built only from this step's narrow phase, with no more points than the entry
    // holds and a point array to read; otherwise `built` stays null and the entry's manifold is
    // left alone.
    if (c->fresh && n <= PHYSICS_CACHED_POINTS && c->points) {
        memset(&manifold, 0, sizeof(manifold));
        const SolverBodyData* a = &bodies[c->body_a];
        // A static partner has no body: B is taken at the origin with identity rotation.
        v3 center_b = {0, 0, 0};
        quat rotation_b = quat_identity();
        if (h->kind == ConstraintKind_ContactDynamic) {
            center_b = bodies[c->body_b].center_start;
            rotation_b = bodies[c->body_b].orientation_start;
        } else if (h->kind == ConstraintKind_ContactKinematic) {
            center_b = kinematic_bodies[c->body_b].center_start;
            rotation_b = kinematic_bodies[c->body_b].orientation_start;
        }
        manifold.rotation_a = a->orientation_start;
        manifold.rotation_b = rotation_b;
        // B's start centre relative to A's, turned into A's start frame by the conjugate of A's
        // orientation.
        manifold.relative_position =
            quat_rotate(quat_conj(quat_normalize_or_zero(a->orientation_start)), v3_sub(center_b, a->center_start));
        manifold.normal = c->normal;
        // Points written are bounded by both the impulse count and point_count, and a negative
        // point_count writes none.
        const u32 points = KX_MIN(n, (u32)KX_MAX(c->point_count, 0));
        for (u32 i = 0; i < points; ++i) {
            const ManifoldPoint* p = &c->points[i];
            // The snapshot counts as touching when any point has negative separation.
            if (p->separation < 0.0f) manifold.touching = 1;
            CachedPoint* q = &manifold.points[i];
            // A's point is the contact position moved along the normal by the separation; both
            // offsets are in world axes, measured from each body's start centre.
            q->local_a = v3_sub(v3_add(p->position, v3_scale(c->normal, p->separation)), a->center_start);
            q->local_b = v3_sub(p->position, center_b);
            q->separation = p->separation;
            q->feature_id = p->feature_id;
        }
        manifold.point_count = (u8)n;
        built = &manifold;
    }
    // A contact that found its entry when it was formed writes through that pointer without a map
    // lookup.
    if (c->cache_entry) {
        physics_contact_entry_write(c->cache_entry, cache, impulses, n, built, h->color);
        return;
    }
    physics_pair_cache_store(cache, c->id_a, c->id_b, impulses, n, built, h->color);
}

void physics_pair_cache_write_back(const ConstraintSet* set, PairCache* cache, const SolverBodyData* bodies,
                                   const KinematicBodyData* kinematic_bodies, u32 lane, u32 lane_count) {
    i32 first, end;
    // physics_finish_slice hands this lane a disjoint range of groups, so no two lanes store the
    // same contact.
    physics_finish_slice(set->group_count, lane, lane_count, &first, &end);
    for (i32 g = first; g < end; ++g) {
        const ChunkList* list = &set->constraints[g].headers;
        for (u32 ch = 0; ch < list->count; ++ch) {
            const ConstraintHeader* h = (const ConstraintHeader*)list->chunks[ch].memory;
            // Headers are packed back to back in each chunk; the count comes from the chunk's used
            // bytes.
            const u32 count = list->chunks[ch].used / sizeof(ConstraintHeader);
            for (u32 k = 0; k < count; ++k)
                if (h[k].kind <= ConstraintKind_ContactDynamic) physics_contact_cache_store(&h[k], cache, bodies, kinematic_bodies);
        }
    }
}

void physics_pair_cache_write_back_graph(const ConstraintGraph* graph, PairCache* cache, const SolverBodyData* bodies,
                                         const KinematicBodyData* kinematic_bodies, u32 lane, u32 lane_count) {
    // contact_colour_start holds PHYSICS_COLOUR_COUNT + 1 boundaries, one range per colour; the
    // lambda receives this lane's share of each range.
    physics_colour_shares(graph->contact_colour_start, PHYSICS_COLOUR_COUNT + 1, lane, lane_count, [&](i32 first, i32 end) {
        for (i32 i = first; i < end; ++i) physics_contact_cache_store(graph->contacts[i].header, cache, bodies, kinematic_bodies);
    });
}
