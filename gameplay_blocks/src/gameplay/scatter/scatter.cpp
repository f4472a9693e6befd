/*
 * Places scattered meshes and colliders in fields kept in one ECS resource, ScatterState, whose
 * arena holds the field array and each field's per-species tables. A static field is built once
 * from a placement list into rendered rows and static collider bodies. An endless field owns a
 * pool of pre-spawned rows per species, refilled around a focus cell from a fill hook and
 * procedural scatter. Each frame the systems run in table order: the camera position is recorded,
 * the tick decides per field whether to recull or refill, cull and pool systems flip visibility
 * and move pooled transforms, and the clear systems delete dirty fields' entities before their
 * dirty flags drop. scatter_init must come before every other call.
 */
#include "gameplay/scatter/scatter.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics/physics_shapes.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

// Stands for "no distance limit". Squared it is 1e30, still finite in f32. Unsquared as a near
// bound with a far bound of 0, no squared distance can satisfy near <= d2 < far, so the range is
// never visible.
static const f32 kUnlimited = 1e15f;

// ---------------------------------------------------------------------------------------------
// State and fields

static void scatter_release(ScatterState* s) {
    // The endless states and the field array live in s->arena, so the fields' own arenas must be
    // destroyed while that arena still exists; the null arena marks a state that was never made or
    // was already released.
    if (!s->arena) return;
    for (u32 i = 0; i < s->field_count; ++i) {
        ScatterEndless* e = s->fields[i].endless_state;
        if (!e) continue;
        arena_destroy(e->fill_arena);
        arena_destroy(e->scratch_arena);
    }
    arena_destroy(s->arena);
    s->arena = nullptr;
}

// Destroy callback of the ECS resource, so the world frees the arenas when it drops ScatterState.
static void scatter_state_destroy(EcsWorld* w, void* data) {
    (void)w;
    scatter_release((ScatterState*)data);
}

// Main thread only. Ensures the resource, frees any earlier arenas, then allocates a fresh array
// of SCATTER_MAX_FIELDS fields from a new state arena.
void scatter_init(EcsWorld* w) {
    KX_ASSERT(is_main_thread());
    const i32 id = ecs_resource_ensure(w, sizeof(ScatterState), alignof(ScatterState), "ScatterState");
    ScatterState* s = (ScatterState*)ecs_resource_get_or_alloc(w, id);
    // A second init starts over: the fields made before are forgotten with their arenas.
    scatter_release(s);
    // Zeroing after the release clears field_count and the camera state, so indices from before
    // the second init are no longer valid.
    memset(s, 0, sizeof *s);
    s->arena = arena_create_tagged(KX_MB(2), KX_KB(64), __FILE__, __LINE__);
    allocator_from_arena(&s->allocator, s->arena);
    // The array is sized once for the maximum, so field pointers stay put while fields are added.
    s->fields = (ScatterField*)allocator_alloc(&s->allocator, sizeof(ScatterField) * SCATTER_MAX_FIELDS, 16, 1);
    ecs_resource_set_destroy(w, id, scatter_state_destroy);
}

// A resource id of 0 counts as not found; the assert also rejects a resource whose field array was
// never allocated.
ScatterState* scatter_state_get(EcsWorld* w) {
    const i32 id = ecs_resource_find(w, "ScatterState");
    ScatterState* s = id ? (ScatterState*)ecs_resource_get(w, id) : nullptr;
    KX_ASSERTF(s && s->fields, "scatter: call scatter_init first");
    return s;
}

ScatterField* scatter_field_get(ScatterState* s, u32 index) {
    KX_ASSERTF(index < s->field_count, "scatter: field % was never created", fa_u32(index));
    return &s->fields[index];
}

void scatter_field_mark_dirty(ScatterState* s, u32 index) { scatter_field_get(s, index)->dirty = 1; }

// A request of 0 or more is used directly, capped at 3 (a request of 5 gives 3). A negative
// request follows the renderer: quality 1 gives level 1, while quality 4 or more, or no renderer,
// gives level 2.
i32 scatter_quality_level(const RendererState* r, i32 request) {
    if (request >= 0) return request < 3 ? request : 3;
    const u32 level = r ? renderer_get_quality(r) : 4;
    return level >= 4 ? 2 : (i32)level;
}

static f32 scatter_sq(f32 v) { return v * v; }

// Fills two squared-distance windows per species, index 2s for LOD 0 and 2s + 1 for LOD 1, from
// the level's distances widened by the field margin. Example: d0 50, overlap 5, margin 2, d1 120
// gives LOD 0 [0, 2704) and LOD 1 [1849, 14884), so both show between 43 and 52 metres.
void scatter_species_lod_distances(ScatterField* f, i32 level) {
    const f32 m = f->distance_margin;
    for (u32 s = 0; s < f->species_count; ++s) {
        const ScatterSpecies* sp = &f->species[s];
        const f32 d0 = sp->lod0_distance[level];
        const f32 d1 = sp->lod1_distance[level];
        f->near_sq[2 * s] = 0.0f;
        f->far_sq[2 * s] = d0 > 0.0f ? scatter_sq(d0 + m) : scatter_sq(kUnlimited);
        // A species with a single level gets an empty LOD 1 window (near 1e15, far 0), so no LOD 1
        // row of it ever shows.
        if (sp->lod_count < 2) {
            f->near_sq[2 * s + 1] = kUnlimited;
            f->far_sq[2 * s + 1] = 0.0f;
        } else {
            // The start is clamped at 0 because an overlap plus margin larger than d0 would give a
            // negative distance whose square would wrongly push the start outward.
            const f32 start = d0 - sp->lod_overlap - m;
            f->near_sq[2 * s + 1] = scatter_sq(start > 0.0f ? start : 0.0f);
            f->far_sq[2 * s + 1] = d1 > 0.0f ? scatter_sq(d1 + m) : scatter_sq(kUnlimited);
        }
    }
    f->level = level;
    // New windows only reach the rows on the next cull, so the field is flagged for a refresh the
    // tick will act on.
    f->refresh_pending = 1;
}

static u32 scatter_or_one(u32 v) { return v ? v : 1; }

static void scatter_endless_setup(EcsWorld* w, RendererState* r, ScatterState* s, u32 index, const ScatterFieldDesc* d);

// Main thread only. Copies the description into a new field, derives its LOD windows at the
// current quality and, for an endless field, builds its pools. Returns the field index, which
// every later call uses.
u32 scatter_field_create(EcsWorld* w, RendererState* r, const ScatterFieldDesc* d) {
    KX_ASSERT(is_main_thread());
    ScatterState* s = scatter_state_get(w);
    KX_ASSERTF(s->field_count < SCATTER_MAX_FIELDS, "scatter: more than % fields", fa_u32(SCATTER_MAX_FIELDS));
    KX_ASSERTF(d->species && d->species_count >= 1 && d->species_count <= SCATTER_MAX_SPECIES, "scatter: % species",
               fa_u32(d->species_count));
    // The index is claimed before endless setup, which reads the field through s->fields[index].
    const u32 index = s->field_count++;
    ScatterField* f = &s->fields[index];
    memset(f, 0, sizeof *f);
    f->created = 1;
    f->endless = d->endless;
    f->follow_camera = d->follow_camera;
    f->quality = d->quality;
    f->distance_margin = d->distance_margin;
    // A zero or negative interval or distance takes the defaults, 0.4 seconds and 10 metres.
    f->refresh_interval = d->refresh_interval > 0.0f ? d->refresh_interval : 0.4f;
    f->refresh_distance = d->refresh_distance > 0.0f ? d->refresh_distance : 10.0f;
    // -1 means no level yet; the LOD call below replaces it straight away.
    f->level = -1;
    f->refresh_pending = 1;
    f->species_count = d->species_count;
    f->species = (ScatterSpecies*)allocator_alloc(&s->allocator, sizeof(ScatterSpecies) * d->species_count, 16, 1);
    f->near_sq = (f32*)allocator_alloc(&s->allocator, sizeof(f32) * 2 * d->species_count, 16, 1);
    f->far_sq = (f32*)allocator_alloc(&s->allocator, sizeof(f32) * 2 * d->species_count, 16, 1);
    for (u32 i = 0; i < d->species_count; ++i) {
        const ScatterSpeciesDesc* src = &d->species[i];
        ScatterSpecies* sp = &f->species[i];
        sp->variant_columns = scatter_or_one(src->variant_columns);
        sp->variant_rows = scatter_or_one(src->variant_rows);
        sp->lod_count = scatter_or_one(src->lod_count);
        KX_ASSERTF(sp->lod_count <= SCATTER_MAX_LODS, "scatter: species % has % LODs, the limit is %", fa_u32(i),
                   fa_u32(sp->lod_count), fa_u32(SCATTER_MAX_LODS));
        memcpy(sp->lod0_distance, src->lod0_distance, sizeof sp->lod0_distance);
        memcpy(sp->lod1_distance, src->lod1_distance, sizeof sp->lod1_distance);
        sp->lod_overlap = src->lod_overlap;
        memcpy(sp->density_scale, src->density_scale, sizeof sp->density_scale);
        sp->collider_kind = src->collider_kind;
        memcpy(sp->collider_offset, src->collider_offset, sizeof sp->collider_offset);
        sp->collider_radius = src->collider_radius;
        sp->collider_height = src->collider_height;
        memcpy(sp->collider_half_size, src->collider_half_size, sizeof sp->collider_half_size);
    }
    // The windows are set before the early return so static and endless fields both start with
    // valid near and far tables.
    scatter_species_lod_distances(f, scatter_quality_level(r, f->quality));
    if (!f->endless) return index;
    KX_ASSERTF(d->cell_size > 0.0f && d->radius_cells >= 1 && d->pg_species && d->pool_sizes,
               "scatter: an endless field needs a cell size, a radius, pg species and pool sizes");
    // Setup copies the procedural species and pool sizes into the field's own fill arena, so the
    // description need not outlive this call.
    scatter_endless_setup(w, r, s, index, d);
    return index;
}

// Turns a procedural instance into a placement, choosing the variant column from random[0] and the
// row from random[1]. A null grid or a zero count means a single column or row, which always picks
// variant 0.
ScatterPlacement* scatter_species_variant(ScatterPlacement* out, const PgScatterInstance* p, const ScatterVariantGrid* grid) {
    const u32 columns = grid && grid->columns ? grid->columns : 1;
    const u32 rows = grid && grid->rows ? grid->rows : 1;
    memset(out, 0, sizeof *out);
    out->species = p->species;
    memcpy(out->position, &p->position, sizeof out->position);
    memcpy(out->rotation, &p->rotation, sizeof out->rotation);
    memcpy(out->scale, &p->scale, sizeof out->scale);
    // Example: 4 columns and random 0.6 give floor(2.4) = 2. A random of exactly 1.0 would give 4,
    // so the cap keeps it at column 3.
    if (columns > 1) {
        const u32 c = (u32)floorf((f32)columns * p->random[0]);
        out->variant_column = c < columns - 1 ? c : columns - 1;
    }
    if (rows > 1) {
        const u32 c = (u32)floorf((f32)rows * p->random[1]);
        out->variant_row = c < rows - 1 ? c : rows - 1;
    }
    memcpy(out->randoms, p->random, sizeof out->randoms);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Static build

// The mesh list of a placement's variant and level, or null when the species has no mesh table.
static const ScatterMeshList* scatter_mesh_entry(const ScatterSpeciesDesc* d, u32 column, u32 row, u32 lod) {
    if (!d->meshes) return nullptr;
    const u32 rows = scatter_or_one(d->variant_rows);
    const u32 lods = scatter_or_one(d->lod_count);
    // Variants are stored column by column with levels innermost. Example: 2 rows and 3 levels put
    // column 1, row 0, level 2 at 3 * (2 * 1 + 0) + 2 = 8.
    return &d->meshes[lods * (rows * column + row) + lod];
}

// Whether a placement names a species and a variant the tables hold.
static b32 scatter_placement_fits(const ScatterField* f, const ScatterSpeciesDesc* species, const ScatterPlacement* p) {
    // The level is not checked here because every caller loops only up to the species' lod_count.
    if (p->species >= f->species_count) return 0;
    const ScatterSpeciesDesc* d = &species[p->species];
    return p->variant_column < scatter_or_one(d->variant_columns) && p->variant_row < scatter_or_one(d->variant_rows);
}

// Column data for one spawn of rows. count is set by the counting pass, and next is the write
// cursor of the main pass, which must end equal to count.
struct ScatterBatch {
    u32 count;
    u32 next;
    WorldTransform* transforms;
    EcsSubMeshInstance* instances;
    EcsVisibility* visibilities;
    ScatterRow* rows;
    EcsMaterialInstance* materials;  // tinted batch only
};

// An empty batch keeps null arrays, and scatter_row_create then spawns nothing for it.
static void scatter_batch_alloc(ScatterBatch* b, Allocator* a, b32 tinted) {
    if (!b->count) return;
    b->transforms = (WorldTransform*)allocator_alloc(a, sizeof(WorldTransform) * b->count, 16, 0);
    b->instances = (EcsSubMeshInstance*)allocator_alloc(a, sizeof(EcsSubMeshInstance) * b->count, 16, 0);
    b->visibilities = (EcsVisibility*)allocator_alloc(a, sizeof(EcsVisibility) * b->count, 16, 1);
    b->rows = (ScatterRow*)allocator_alloc(a, sizeof(ScatterRow) * b->count, 16, 0);
    if (tinted) b->materials = (EcsMaterialInstance*)allocator_alloc(a, sizeof(EcsMaterialInstance) * b->count, 16, 0);
}

static void scatter_row_create(EcsWorld* w, const ScatterBatch* b) {
    if (!b->count) return;
    // The column order has no meaning to the spawn, but the material column is added only for the
    // tinted batch, which alone allocates it.
    EcsSpawnColumn cols[5] = {};
    cols[0].component = ECS_COMPONENT_REGISTER(w, WorldTransform);
    cols[0].data = b->transforms;
    cols[1].component = ECS_COMPONENT_REGISTER(w, EcsSubMeshInstance);
    cols[1].data = b->instances;
    cols[2].component = ECS_COMPONENT_REGISTER(w, EcsVisibility);
    cols[2].data = b->visibilities;
    cols[3].component = ECS_COMPONENT_REGISTER(w, ScatterRow);
    cols[3].data = b->rows;
    u32 n = 4;
    if (b->materials) {
        cols[4].component = ECS_COMPONENT_REGISTER(w, EcsMaterialInstance);
        cols[4].data = b->materials;
        n = 5;
    }
    EcsSpawnDesc d = {};
    d.count = b->count;
    d.columns = cols;
    d.column_count = n;
    ecs_spawn(w, &d);
}

static void scatter_copy3(v3* out, const f32* in) { *out = v3{in[0], in[1], in[2]}; }

// The static collision body of a placement: its override unscaled, or the species' collider scaled.
static void scatter_collider_body(ColliderBody* out, const ScatterSpecies* sp, const ScatterPlacement* p) {
    u32 kind;
    f32 offset[3], radius, height, half[3];
    // An override is taken as authored, in world units, while the species collider is scaled by
    // the placement scale below.
    if (p->collider_override) {
        kind = p->collider_override;
        memcpy(offset, p->collider_offset, sizeof offset);
        radius = p->collider_radius;
        height = p->collider_height;
        memcpy(half, p->collider_half_size, sizeof half);
    } else {
        kind = sp->collider_kind;
        const f32* sc = p->scale;
        for (u32 k = 0; k < 3; ++k) {
            offset[k] = sp->collider_offset[k] * sc[k];
            half[k] = sp->collider_half_size[k] * sc[k];
        }
        // The radius follows the larger horizontal scale. Example: scale (2, 1, 3) with radius 0.5
        // gives 1.5.
        radius = sp->collider_radius * (sc[0] > sc[2] ? sc[0] : sc[2]);
        height = sp->collider_height * sc[1];
    }
    memset(out, 0, sizeof *out);
    out->pos = v3{p->position[0] + offset[0], p->position[1] + offset[1], p->position[2] + offset[2]};
    out->rot = quat{0.0f, 0.0f, 0.0f, 1.0f};
    out->scale = 1.0f;
    // Kind 1 is a capsule, 2 a sphere and 3 a box; any other kind falls back to a sphere. The body
    // scale stays 1 because the sizes are already scaled.
    switch (kind) {
        case 1: {
            // The capsule's second point sits height - radius above the base and is clamped at 0.
            // Example: height 3, radius 0.5 puts it at 2.5, while height 0.4 with radius 0.5
            // collapses it onto the base.
            const f32 top = height - radius;
            out->collider.type = ColliderType_Capsule;
            out->collider.capsule.radius = radius;
            out->collider.capsule.point_b = v3{0.0f, top > 0.0f ? top : 0.0f, 0.0f};
        } break;
        case 2:
            out->collider.type = ColliderType_Sphere;
            out->collider.sphere.radius = radius;
            break;
        case 3:
            out->collider.type = ColliderType_Box;
            scatter_copy3(&out->collider.box.half_size, half);
            // Only the box takes the placement rotation; capsules and spheres keep the identity
            // rotation, so capsules always stand upright.
            out->rot = quat{p->rotation[0], p->rotation[1], p->rotation[2], p->rotation[3]};
            break;
        // Reached only with a nonzero unknown kind; the collider was zeroed above, so its radius
        // is 0.
        default:
            out->collider.type = ColliderType_Sphere;
            break;
    }
}

// Builds a static field in two passes over the placements. The first counts render rows per batch
// and collider bodies so every array is allocated once at its exact size; the second fills those
// arrays. Both batches and the bodies are then spawned as entities tagged with the field index.
void scatter_field_build(EcsWorld* w, RendererState* r, u32 index, const ScatterSpeciesDesc* species,
                         const ScatterPlacement* placements, u32 count) {
    KX_ASSERT(is_main_thread());
    ScatterState* s = scatter_state_get(w);
    ScatterField* f = scatter_field_get(s, index);
    KX_ASSERTF(!f->endless, "scatter: field % is endless", fa_u32(index));
    Allocator* a = ecs_lane_allocator(w);

    // Counting pass. A placement outside the given tables would index past them: it is skipped.
    ScatterBatch batches[2] = {};  // plain, tinted
    u32 bodies = 0, skipped = 0;
    const ScatterPlacement* first_skipped = nullptr;
    for (u32 i = 0; i < count; ++i) {
        const ScatterPlacement* p = &placements[i];
        // A skipped placement is only counted here; the warning below names the first one so the
        // bad data can be found.
        if (!scatter_placement_fits(f, species, p)) {
            if (!skipped++) first_skipped = p;
            continue;
        }
        const ScatterSpeciesDesc* d = &species[p->species];
        // Species with a tint property go to the tinted batch, since only those rows carry their
        // own material column.
        ScatterBatch* b = &batches[d->tint_property ? 1 : 0];
        for (u32 l = 0; l < f->species[p->species].lod_count; ++l) {
            const ScatterMeshList* m = scatter_mesh_entry(d, p->variant_column, p->variant_row, l);
            b->count += m ? m->count : 0;
        }
        if (p->collider_override || f->species[p->species].collider_kind) ++bodies;
    }
    if (skipped) {
        LOG_WARN("scatter", "scatter: field % skips % placements outside its tables, the first of species % variant (%, %)",
                 fa_u32(index), fa_u32(skipped), fa_u32(first_skipped->species), fa_u32(first_skipped->variant_column),
                 fa_u32(first_skipped->variant_row));
    }
    // Allocation waits for the counting pass because both batches need their final size.
    scatter_batch_alloc(&batches[0], a, 0);
    scatter_batch_alloc(&batches[1], a, 1);
    ColliderBody* body_rows = bodies ? (ColliderBody*)allocator_alloc(a, sizeof(ColliderBody) * bodies, 16, 0) : nullptr;
    u32 body_next = 0;

    // Main pass: levels outer, submeshes inner; every row starts hidden until the next cull.
    for (u32 i = 0; i < count; ++i) {
        const ScatterPlacement* p = &placements[i];
        // This pass must skip and batch placements exactly as the counting pass did, or b->next
        // would run past the counted rows.
        if (!scatter_placement_fits(f, species, p)) continue;
        const ScatterSpeciesDesc* d = &species[p->species];
        const ScatterSpecies* sp = &f->species[p->species];
        ScatterBatch* b = &batches[d->tint_property ? 1 : 0];
        WorldTransform t;
        scatter_copy3(&t.position, p->position);
        t.rotation = quat{p->rotation[0], p->rotation[1], p->rotation[2], p->rotation[3]};
        scatter_copy3(&t.scale, p->scale);
        for (u32 l = 0; l < sp->lod_count; ++l) {
            const ScatterMeshList* m = scatter_mesh_entry(d, p->variant_column, p->variant_row, l);
            for (u32 k = 0; m && k < m->count; ++k) {
                const ScatterSubmesh* sub = &m->submeshes[k];
                const u32 row = b->next++;
                RendererMaterialHandle material = sub->material;
                // Each tinted row gets a cloned material so setting its tint leaves the shared
                // material and other placements untouched.
                if (d->tint_property) {
                    material = renderer_clone_material(r, sub->material);
                    material_set_vec4(r, material, d->tint_property, p->tint);
                    b->materials[row].material = material;
                }
                SubmeshInstanceDesc desc = {};
                desc.submesh = sub->submesh;
                desc.material = material;
                desc.transform = t;
                desc.casts_shadow = sub->casts_shadow;
                desc.static_shadow = sub->instance_flags;
                b->transforms[row] = t;
                b->instances[row].instance = renderer_create_submesh_instance(r, &desc);
                // Rows start hidden, so nothing shows until the cull that refresh_pending
                // triggers.
                b->visibilities[row] = EcsVisibility{0, (b32)sub->casts_shadow, 0};
                // The row keeps the planar position (x, z) and the window key, species and level,
                // that the cull system reads.
                b->rows[row] = ScatterRow{p->position[0], p->position[2], index, p->species, l};
            }
        }
        // The body count from the counting pass guarantees body_next stays within body_rows.
        if (p->collider_override || sp->collider_kind) scatter_collider_body(&body_rows[body_next++], sp, p);
    }
    scatter_row_create(w, &batches[0]);
    scatter_row_create(w, &batches[1]);
    if (bodies) {
        // Broadcast gives every body the same empty StaticBody value from this single instance.
        const StaticBody shared = {};
        // Every body is tagged with the field index so the collision clear can delete them when
        // the field is marked dirty.
        const ScatterCollision mark = {index};
        ScatterCollision* marks = (ScatterCollision*)allocator_alloc(a, sizeof(ScatterCollision) * bodies, 16, 0);
        for (u32 i = 0; i < bodies; ++i) marks[i] = mark;
        EcsSpawnColumn cols[3] = {};
        cols[0].component = ECS_COMPONENT_REGISTER(w, ColliderBody);
        cols[0].data = body_rows;
        cols[1].component = ECS_COMPONENT_REGISTER(w, StaticBody);
        cols[1].data = &shared;
        cols[1].broadcast = 1;
        cols[2].component = ECS_COMPONENT_REGISTER(w, ScatterCollision);
        cols[2].data = marks;
        EcsSpawnDesc sd = {};
        sd.count = bodies;
        sd.columns = cols;
        sd.column_count = 3;
        ecs_spawn(w, &sd);
    }
    // row_count adds up, so a second build on the same field adds rows rather than replacing them.
    f->row_count += batches[0].count + batches[1].count;
    f->refresh_pending = 1;
}

// ---------------------------------------------------------------------------------------------
// Endless fields

static void scatter_endless_setup(EcsWorld* w, RendererState* r, ScatterState* s, u32 index, const ScatterFieldDesc* d) {
    // Gives an endless field two arenas: the fill arena keeps its copies of species data, pool
    // sizes, group offsets and placements for the field's lifetime, and the scratch arena is reset
    // at the start of every fill.
    ScatterField* f = &s->fields[index];
    ScatterEndless* e = (ScatterEndless*)allocator_alloc(&s->allocator, sizeof(ScatterEndless), 16, 1);
    f->endless_state = e;
    e->fill_arena = arena_create_tagged(KX_MB(2), KX_KB(64), __FILE__, __LINE__);
    allocator_from_arena(&e->fill_allocator, e->fill_arena);
    e->scratch_arena = arena_create_tagged(KX_MB(8), KX_KB(256), __FILE__, __LINE__);
    allocator_from_arena(&e->scratch_allocator, e->scratch_arena);
    e->cell_size = d->cell_size;
    e->radius_cells = d->radius_cells;
    e->seed = d->seed;
    e->height_fn = d->height_fn;
    e->normal_fn = d->normal_fn;
    e->fn_user = d->fn_user;
    e->fill_hook = d->fill_hook;
    e->fill_user = d->fill_user;
    const u32 n = d->species_count;
    e->pg_species = (PgScatterSpecies*)allocator_alloc(&e->fill_allocator, sizeof(PgScatterSpecies) * n, 16, 0);
    memcpy(e->pg_species, d->pg_species, sizeof(PgScatterSpecies) * n);
    e->pool_sizes = (u32*)allocator_alloc(&e->fill_allocator, sizeof(u32) * n, 16, 0);
    memcpy(e->pool_sizes, d->pool_sizes, sizeof(u32) * n);
    // One more offset than species, so species s owns placements offsets[s] to offsets[s + 1].
    e->offsets = (u32*)allocator_alloc(&e->fill_allocator, sizeof(u32) * (n + 1), 16, 1);
    u64 total = 0;
    for (u32 i = 0; i < n; ++i) total += d->pool_sizes[i];
    // Placements are sized to the sum of all pools, the most a fill can keep, and to at least one
    // entry when every pool is empty.
    e->placements = (ScatterPlacement*)allocator_alloc(&e->fill_allocator, sizeof(ScatterPlacement) * (total ? total : 1), 16, 1);
    scatter_pool_create(w, r, index, f, e, d->species);
}

void scatter_pool_create(EcsWorld* w, RendererState* r, u32 index, ScatterField* f, ScatterEndless* e,
                         const ScatterSpeciesDesc* species) {
    // Each pool slot spawns one row per submesh of the species' first variant at level 0; species
    // without a mesh table get no rows. Example: a pool of 50 with 3 submeshes adds 150 rows.
    u32 total = 0;
    for (u32 s = 0; s < f->species_count; ++s) {
        const ScatterMeshList* m = scatter_mesh_entry(&species[s], 0, 0, 0);
        total += e->pool_sizes[s] * (m ? m->count : 0);
    }
    // Nothing is spawned or allocated when no species has rows.
    if (!total) return;
    // The column arrays come from the thread's scratch arena and are released by temp_end once the
    // spawn has run.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    WorldTransform* transforms = (WorldTransform*)allocator_alloc(&temp, sizeof(WorldTransform) * total, 16, 0);
    EcsSubMeshInstance* instances = (EcsSubMeshInstance*)allocator_alloc(&temp, sizeof(EcsSubMeshInstance) * total, 16, 0);
    EcsVisibility* visibilities = (EcsVisibility*)allocator_alloc(&temp, sizeof(EcsVisibility) * total, 16, 1);
    ScatterPoolSlot* slots = (ScatterPoolSlot*)allocator_alloc(&temp, sizeof(ScatterPoolSlot) * total, 16, 0);
    // Pool rows start at the origin and hidden; the pool system moves and shows them after a fill.
    const WorldTransform identity = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    u32 row = 0;
    for (u32 s = 0; s < f->species_count; ++s) {
        const ScatterMeshList* m = scatter_mesh_entry(&species[s], 0, 0, 0);
        if (!m) continue;
        for (u32 k = 0; k < e->pool_sizes[s]; ++k) {
            for (u32 j = 0; j < m->count; ++j) {
                const ScatterSubmesh* sub = &m->submeshes[j];
                SubmeshInstanceDesc desc = {};
                desc.submesh = sub->submesh;
                desc.material = sub->material;
                desc.transform = identity;
                desc.casts_shadow = sub->casts_shadow;
                desc.static_shadow = sub->instance_flags;
                transforms[row] = identity;
                instances[row].instance = renderer_create_submesh_instance(r, &desc);
                visibilities[row] = EcsVisibility{0, (b32)sub->casts_shadow, 0};
                // The slot records its field, species and slot number within the species group,
                // and a seen generation of 0.
                slots[row] = ScatterPoolSlot{index, s, k, 0};
                ++row;
            }
        }
    }
    EcsSpawnColumn cols[4] = {};
    cols[0].component = ECS_COMPONENT_REGISTER(w, WorldTransform);
    cols[0].data = transforms;
    cols[1].component = ECS_COMPONENT_REGISTER(w, EcsSubMeshInstance);
    cols[1].data = instances;
    cols[2].component = ECS_COMPONENT_REGISTER(w, EcsVisibility);
    cols[2].data = visibilities;
    cols[3].component = ECS_COMPONENT_REGISTER(w, ScatterPoolSlot);
    cols[3].data = slots;
    EcsSpawnDesc d = {};
    d.count = total;
    d.columns = cols;
    d.column_count = 4;
    ecs_spawn(w, &d);
    temp_end(&scope);
}

// Refills an endless field around cell (cx, cz): hook placements first, then procedural scatter,
// grouped by species and cut to each pool. Raising the generation at the end is what tells the
// pool system to move its slots.
void scatter_endless_fill(ScatterField* f, i32 cx, i32 cz) {
    ScatterEndless* e = f->endless_state;
    const u64 start = os_now_ns();
    // Resetting drops the previous fill's grid, buffers and results; only the placements copied
    // into the fill arena persist.
    arena_reset(e->scratch_arena);
    Allocator* a = &e->scratch_allocator;
    const f32 c = e->cell_size;
    const f32 rc = (f32)e->radius_cells;
    // The region covers cells cx - radius to cx + radius. Example: cell size 16, radius 2, cx 3
    // give x from (3.5 - 2.5) * 16 = 16 to (2 + 1 + 3) * 16 = 96, five cells.
    const f32 region[4] = {((f32)cx + 0.5f) * c - (rc + 0.5f) * c, ((f32)cz + 0.5f) * c - (rc + 0.5f) * c,
                           (rc + 1.0f + (f32)cx) * c, (rc + 1.0f + (f32)cz) * c};
    PgScatterGrid* grid = pg_scatter_grid_create(a, v2{region[0], region[1]}, v2{region[2], region[3]}, 8.0f);

    ScatterFillContext ctx = {};
    ctx.endless = e;
    ctx.grid = grid;
    ctx.capacity = SCATTER_FILL_CAPACITY;
    ctx.buffer = (ScatterPlacement*)allocator_alloc(a, sizeof(ScatterPlacement) * ctx.capacity, 16, 1);
    ctx.allocator = a;
    // The hook may add authored placements to ctx.buffer, up to its capacity, before procedural
    // scatter runs on the same grid.
    if (e->fill_hook) e->fill_hook(e->fill_user, region, &ctx);

    const u32 n = f->species_count;
    // A field with no level yet uses level 2.
    const i32 level = f->level >= 0 ? f->level : 2;
    PgScatterSpecies* sp = (PgScatterSpecies*)allocator_alloc(a, sizeof(PgScatterSpecies) * n, 16, 0);
    memcpy(sp, e->pg_species, sizeof(PgScatterSpecies) * n);
    for (u32 s = 0; s < n; ++s) {
        const f32* ds = f->species[s].density_scale;
        // An all-zero density table leaves the species unscaled; otherwise density is multiplied
        // by the entry of the current level, so an entry of 0 removes the species at that level.
        if (ds[0] != 0.0f || ds[1] != 0.0f || ds[2] != 0.0f || ds[3] != 0.0f) sp[s].density *= ds[level];
    }
    PgScatterDesc pd = {};
    pd.region_min = v2{region[0], region[1]};
    pd.region_max = v2{region[2], region[3]};
    pd.seed = e->seed;
    pd.species = sp;
    pd.species_count = n;
    pd.height_fn = e->height_fn;
    pd.normal_fn = e->normal_fn;
    pd.user = e->fn_user;
    pd.grid = grid;
    PgScatterResult result = {};
    pg_scatter_species(&pd, a, &result);

    // Group sizes: the hook's and the procedural placements of each species, cut to its pool.
    u32* wanted = (u32*)allocator_alloc(a, sizeof(u32) * n, 16, 1);
    // Hook placements with a species index outside the field are neither counted nor kept.
    for (u32 i = 0; i < ctx.count; ++i)
        if (ctx.buffer[i].species < n) ++wanted[ctx.buffer[i].species];
    u32* next = (u32*)allocator_alloc(a, sizeof(u32) * n, 16, 0);
    e->offsets[0] = 0;
    for (u32 s = 0; s < n; ++s) {
        wanted[s] += result.species_start[s + 1] - result.species_start[s];
        // A group larger than its pool is cut, not grown; the warning reports how many placements
        // were lost.
        if (wanted[s] > e->pool_sizes[s]) {
            LOG_WARN("scatter", "scatter: endless species % wants % placements, its pool holds %", fa_u32(s), fa_u32(wanted[s]),
                     fa_u32(e->pool_sizes[s]));
        }
        // Offsets are a running sum of the cut sizes. Example: pool 10, 3 hook and 12 procedural
        // placements give a group of 10, holding all 3 hook placements and the first 7 procedural
        // ones.
        e->offsets[s + 1] = e->offsets[s] + (wanted[s] < e->pool_sizes[s] ? wanted[s] : e->pool_sizes[s]);
        next[s] = e->offsets[s];
    }
    // Hook placements are copied first, so when a pool overflows it is procedural ones that are
    // dropped.
    for (u32 i = 0; i < ctx.count; ++i) {
        const u32 s = ctx.buffer[i].species;
        if (s < n && next[s] < e->offsets[s + 1]) e->placements[next[s]++] = ctx.buffer[i];
    }
    for (u32 i = 0; i < result.count; ++i) {
        const PgScatterInstance* in = &result.instances[i];
        const u32 s = in->species;
        if (s >= n || next[s] >= e->offsets[s + 1]) continue;
        ScatterPlacement* p = &e->placements[next[s]++];
        memset(p, 0, sizeof *p);
        p->species = s;
        memcpy(p->position, &in->position, sizeof p->position);
        memcpy(p->rotation, &in->rotation, sizeof p->rotation);
        memcpy(p->scale, &in->scale, sizeof p->scale);
        memcpy(p->randoms, in->random, sizeof p->randoms);
    }
    // Every slot whose seen generation differs is rewritten by the pool system on its next run.
    ++e->generation;
    ++e->fill_count;
    e->valid = 1;
    e->cell_x = cx;
    e->cell_z = cz;
    // The fill time is kept in microseconds, together with the largest seen.
    e->last_fill_us = (f32)((f64)(os_now_ns() - start) / 1000.0);
    if (e->last_fill_us > e->max_fill_us) e->max_fill_us = e->last_fill_us;
}

// ---------------------------------------------------------------------------------------------
// Systems

static const EcsTerm kCameraTerms[] = {ECS_TERM(Camera, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                       ECS_SINGLETON_TERM("ScatterState", ECS_ACCESS_READ_WRITE)};
// Term order fixes the column order ecs_iter_columns returns and the order of the change flags;
// the tick's RendererState term may be left out at registration, see scatter_schedule.
static const EcsTerm kScatterTickTerms[] = {ECS_SINGLETON_TERM("ScatterState", ECS_ACCESS_READ_WRITE),
                                     ECS_SINGLETON_TERM("RendererState", ECS_ACCESS_READ)};
static const EcsTerm kCullTerms[] = {ECS_TERM(ScatterRow, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                     ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                     ECS_SINGLETON_TERM("ScatterState", ECS_ACCESS_READ)};
static const EcsTerm kPoolTerms[] = {ECS_TERM(ScatterPoolSlot, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                     ECS_TERM(WorldTransform, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                     ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                     ECS_SINGLETON_TERM("ScatterState", ECS_ACCESS_READ)};
static const EcsTerm kRowClearTerms[] = {ECS_TERM(ScatterRow, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                         ECS_SINGLETON_TERM("ScatterState", ECS_ACCESS_READ)};
static const EcsTerm kCollisionClearTerms[] = {ECS_TERM(ScatterCollision, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                               ECS_SINGLETON_TERM("ScatterState", ECS_ACCESS_READ)};
static const EcsTerm kDoneTerms[] = {ECS_SINGLETON_TERM("ScatterState", ECS_ACCESS_READ_WRITE)};

// Copies the first camera's position into the state for fields that follow the camera.
void scatter_camera_system(EcsIter* it) {
    void* cols[2];
    ecs_iter_columns(it, kCameraTerms, 2, cols);
    const Camera* cameras = (const Camera*)cols[0];
    ScatterState* s = (ScatterState*)cols[1];
    if (!cameras || !s || !it->count) return;
    // camera_valid keeps a following field from taking a focus before any camera was seen.
    memcpy(s->camera_position, &cameras[0].pos, sizeof s->camera_position);
    s->camera_valid = 1;
}

// Decides per field whether this frame recomputes LOD windows, refills an endless field or recalls
// a static one. The cull system acts only on fields whose cull_now this tick sets.
void scatter_tick_system(EcsIter* it) {
    ScatterState* s = (ScatterState*)it->singletons[0];
    // With a single term registered there is no renderer, and the quality level falls back to its
    // default.
    const RendererState* r = it->singleton_count > 1 ? (const RendererState*)it->singletons[1] : nullptr;
    if (!s || !s->fields) return;
    for (u32 i = 0; i < s->field_count; ++i) {
        ScatterField* f = &s->fields[i];
        if (!f->created) continue;
        // Cleared every frame so a cull runs once per refresh, not on every following frame.
        f->cull_now = 0;
        const i32 level = scatter_quality_level(r, f->quality);
        // A quality change rebuilds the windows and sets refresh_pending, so the change is acted
        // on in this same pass.
        if (level != f->level) scatter_species_lod_distances(f, level);
        if (f->follow_camera && s->camera_valid) {
            memcpy(f->focus, s->camera_position, sizeof f->focus);
            f->has_focus = 1;
        }
        if (!f->has_focus) continue;
        if (f->endless) {
            ScatterEndless* e = f->endless_state;
            // floorf puts negative positions in the right cell. Example: cell size 16 and x -0.5
            // give cell -1, where truncation would give 0.
            const i32 cx = (i32)floorf(f->focus[0] / e->cell_size);
            const i32 cz = (i32)floorf(f->focus[2] / e->cell_size);
            // Refills on the first run, on a cell change or after a refresh request such as a
            // quality change; moving within a cell does nothing.
            if (!e->valid || cx != e->cell_x || cz != e->cell_z || f->refresh_pending) {
                scatter_endless_fill(f, cx, cz);
                f->refresh_pending = 0;
            }
            continue;
        }
        // The timer counts down by the frame time and is reset to the interval at each refresh.
        f->refresh_timer -= it->dt;
        const f32 dx = f->focus[0] - f->reference[0], dy = f->focus[1] - f->reference[1], dz = f->focus[2] - f->reference[2];
        // Movement is measured in 3D from the last reference. Example: a refresh distance of 10
        // and a move of (6, 0, 8) give 100 >= 100, so the field refreshes.
        const b32 moved = dx * dx + dy * dy + dz * dz >= f->refresh_distance * f->refresh_distance;
        // A refresh happens when one is pending, on the first run, when the timer has run out or
        // after a large enough move.
        if (!f->refresh_pending && f->has_reference && f->refresh_timer > 0.0f && !moved) continue;
        f->refresh_timer = f->refresh_interval;
        memcpy(f->reference, f->focus, sizeof f->reference);
        // The cull centre keeps only x and z; the cull ignores height.
        f->cull_centre[0] = f->focus[0];
        f->cull_centre[1] = f->focus[2];
        f->has_reference = 1;
        f->refresh_pending = 0;
        f->cull_now = 1;
    }
}

// For every row of a field flagged this tick, shows the row exactly when its planar squared
// distance to the cull centre falls in its species and level window.
void scatter_cull_system(EcsIter* it) {
    void* cols[3];
    ecs_iter_columns(it, kCullTerms, 3, cols);
    const ScatterRow* rows = (const ScatterRow*)cols[0];
    EcsVisibility* vis = (EcsVisibility*)cols[1];
    const ScatterState* s = (const ScatterState*)cols[2];
    if (!rows || !vis || !s || !s->fields) return;
    u32 changed = 0;
    for (u32 i = 0; i < it->count; ++i) {
        const ScatterRow* row = &rows[i];
        if (row->field >= s->field_count) continue;
        const ScatterField* f = &s->fields[row->field];
        if (!f->cull_now) continue;
        const f32 dx = row->x - f->cull_centre[0], dz = row->z - f->cull_centre[1];
        const f32 d2 = dx * dx + dz * dz;
        const u32 k = 2 * row->species + row->lod;
        // The far bound is exclusive, so a window of [0, 0) never shows.
        const b32 visible = f->near_sq[k] <= d2 && d2 < f->far_sq[k];
        if (vis[i].visible != visible) {
            vis[i].visible = visible;
            changed = 1;
        }
    }
    // Only the visibility column is reported changed, and only when some row actually flipped.
    const u32 flags[3] = {0, changed, 0};
    ecs_iter_mark_changed(it, kCullTerms, 3, flags);
}

// Moves pooled rows onto the placements of their species group after a fill: slot k takes the
// group's k-th placement and shows, slots beyond the group's size hide.
void scatter_pool_system(EcsIter* it) {
    void* cols[4];
    ecs_iter_columns(it, kPoolTerms, 4, cols);
    ScatterPoolSlot* slots = (ScatterPoolSlot*)cols[0];
    WorldTransform* transforms = (WorldTransform*)cols[1];
    EcsVisibility* vis = (EcsVisibility*)cols[2];
    const ScatterState* s = (const ScatterState*)cols[3];
    if (!slots || !transforms || !vis || !s || !s->fields) return;
    u32 slot_changed = 0, moved = 0, flipped = 0;
    for (u32 i = 0; i < it->count; ++i) {
        ScatterPoolSlot* slot = &slots[i];
        if (slot->field >= s->field_count) continue;
        const ScatterEndless* e = s->fields[slot->field].endless_state;
        // Each slot is rewritten once per fill; later frames skip it until the generation moves
        // again.
        if (!e || slot->seen_generation == e->generation) continue;
        const u32 n = e->offsets[slot->species + 1] - e->offsets[slot->species];
        b32 visible = 0;
        // The slot number is compared with this fill's group size, so a smaller fill hides the
        // extra rows of the pool.
        if (slot->slot < n) {
            const ScatterPlacement* p = &e->placements[e->offsets[slot->species] + slot->slot];
            WorldTransform* t = &transforms[i];
            scatter_copy3(&t->position, p->position);
            t->rotation = quat{p->rotation[0], p->rotation[1], p->rotation[2], p->rotation[3]};
            scatter_copy3(&t->scale, p->scale);
            moved = 1;
            visible = 1;
        }
        if (vis[i].visible != visible) {
            vis[i].visible = visible;
            flipped = 1;
        }
        // The generation is recorded for hidden slots too, so they are not revisited every frame.
        slot->seen_generation = e->generation;
        slot_changed = 1;
    }
    // Each column is reported changed only if this run wrote to it; the singleton column never is.
    const u32 flags[4] = {slot_changed, moved, flipped, 0};
    ecs_iter_mark_changed(it, kPoolTerms, 4, flags);
}

// False for a missing state or an index outside the field count, so rows of unknown fields are
// never deleted.
static b32 scatter_field_dirty(const ScatterState* s, u32 field) {
    return s && s->fields && field < s->field_count && s->fields[field].dirty;
}

// Deletes the render rows of dirty fields; pooled endless rows carry no ScatterRow and are not
// touched.
void scatter_row_clear_system(EcsIter* it) {
    void* cols[2];
    ecs_iter_columns(it, kRowClearTerms, 2, cols);
    const ScatterRow* rows = (const ScatterRow*)cols[0];
    const ScatterState* s = (const ScatterState*)cols[1];
    if (!rows) return;
    for (u32 i = 0; i < it->count; ++i)
        if (scatter_field_dirty(s, rows[i].field)) ecs_entity_delete(it->world, it->entities[i]);
}

// Deletes the collider bodies of dirty fields through their ScatterCollision tag.
void scatter_collision_clear_system(EcsIter* it) {
    void* cols[2];
    ecs_iter_columns(it, kCollisionClearTerms, 2, cols);
    const ScatterCollision* marks = (const ScatterCollision*)cols[0];
    const ScatterState* s = (const ScatterState*)cols[1];
    if (!marks) return;
    for (u32 i = 0; i < it->count; ++i)
        if (scatter_field_dirty(s, marks[i].field)) ecs_entity_delete(it->world, it->entities[i]);
}

// Runs after both clears in the table, so flags drop only once the rows and bodies are gone.
// row_count returns to 0 for a later build.
void scatter_clear_done_system(EcsIter* it) {
    ScatterState* s = (ScatterState*)it->singletons[0];
    if (!s || !s->fields) return;
    for (u32 i = 0; i < s->field_count; ++i) {
        ScatterField* f = &s->fields[i];
        if (!f->dirty) continue;
        f->dirty = 0;
        f->row_count = 0;
    }
}

// One system of the table: the function, its name, its terms and term count, and how it is
// scheduled.
struct ScatterSystemDef {
    EcsSystemFn body;
    const char* name;
    const EcsTerm* terms;
    i32 term_count;
    i32 mode;
};

enum { SCATTER_SYSTEM_COUNT = 7 };

// The table order is the order in which scatter_schedule enqueues the systems each frame, and the
// tick, cull and clear logic depends on it.
static const ScatterSystemDef kScatterSystems[SCATTER_SYSTEM_COUNT] = {
    {scatter_camera_system, "scatter_camera_system", kCameraTerms, 2, ECS_MODE_SINGLE},
    {scatter_tick_system, "scatter_tick_system", kScatterTickTerms, 2, ECS_MODE_SINGLE},
    {scatter_cull_system, "scatter_cull_system", kCullTerms, 3, ECS_MODE_WIDE},
    {scatter_pool_system, "scatter_pool_system", kPoolTerms, 4, ECS_MODE_WIDE},
    {scatter_row_clear_system, "scatter_row_clear_system", kRowClearTerms, 2, ECS_MODE_WIDE},
    {scatter_collision_clear_system, "scatter_collision_clear_system", kCollisionClearTerms, 2, ECS_MODE_WIDE},
    {scatter_clear_done_system, "scatter_clear_done_system", kDoneTerms, 1, ECS_MODE_SINGLE},
};

// Registration indices, each kept with the world id.
static u64 g_scatter_systems[SCATTER_SYSTEM_COUNT];

// Called every frame on the main thread, elsewhere it does nothing. Registers each system once per
// world and enqueues all seven in table order.
void scatter_schedule(EcsWorld* w) {
    if (!is_main_thread()) return;
    for (i32 i = 0; i < SCATTER_SYSTEM_COUNT; ++i) {
        const ScatterSystemDef* def = &kScatterSystems[i];
        u64* cached = &g_scatter_systems[i];
        // The upper 32 bits hold the world id and the lower the system index, so a new world id
        // causes registration again.
        if ((u32)(*cached >> 32) != w->id) {
            i32 count = def->term_count;
            // Without a renderer (headless worlds) the tick runs on the default level: a term naming a
            // missing singleton would keep it from running at all.
            if (def->body == scatter_tick_system && !ecs_resource_find(w, "RendererState")) count = 1;
            EcsSystem* sys = ecs_system_register(w, def->body, def->terms, count, def->mode, 0, def->name);
            *cached = (u64)w->id << 32 | sys->index;
        }
        // The low 32 bits of the cached value are the registered index.
        ecs_system_enqueue(w, (u32)*cached);
    }
}
