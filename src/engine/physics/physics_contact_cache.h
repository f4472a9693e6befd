// Contact write-back to the pair cache: after the last substep every contact of the step hands its
// final impulses, its colour and, when its points came from this step's narrow phase, a compact
// copy of its manifold to its entry in the world's contact cache. The next step warm-starts the
// contact's points from the impulses by feature id, tries the colour first, and may rebuild the
// points from the cached manifold without the narrow phase.
//
// Rules for callers:
// - physics_pair_cache_write_back runs on every solver lane; lanes take disjoint groups of the
//   set, each contact owns its entry (the key is the pair), so direct writes never collide; new
//   keys go to the calling slot's staging buffer, and a full buffer drops the contact's data for
//   the step (counted in the cache's `dropped`).
// - A contact rebuilt from the cache (not fresh) or with more than four points writes impulses and
//   colour but leaves its entry's manifold as it was; a new entry then gets none (point_count 0).
#pragma once
#include "engine/physics/physics_contact.h"
#include "engine/physics/physics_pair_cache.h"

void physics_pair_cache_write_back(const ConstraintSet* set, PairCache* cache, const SolverBodyData* bodies,
                                   const KinematicBodyData* kinematic_bodies, u32 lane, u32 lane_count);
// The same stores shared by the contacts of a built graph instead of by groups: each lane takes
// its share of every colour's contacts (physics_colour_shares), so a step whose contacts crowd
// into one group (bodies that all straddle a cell boundary land in the overflow bucket's group)
// still spreads the work, and a lane writes the entries of the region its pair passes meet next.
void physics_pair_cache_write_back_graph(const ConstraintGraph* graph, PairCache* cache, const SolverBodyData* bodies,
                                         const KinematicBodyData* kinematic_bodies, u32 lane, u32 lane_count);
// One contact header (kinds 0 to 2; other kinds are skipped).
void physics_contact_cache_store(const ConstraintHeader* header, PairCache* cache, const SolverBodyData* bodies,
                                 const KinematicBodyData* kinematic_bodies);
// The map store of a contact that holds no entry: overwrites the key's entry when the map has it,
// else stages a new one. manifold may be null (the new entry's manifold stays zero).
void physics_pair_cache_store(PairCache* cache, u64 id_a, u64 id_b, const CachedImpulse* impulses, u32 count,
                              const ContactCacheEntry* manifold, u32 colour);
