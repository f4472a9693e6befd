/*
 * Keeps world transforms and parent-child lists in step for entities with LocalTransform and
 * EcsParent. Each flush, ecs_transform_run enqueues seven systems in a fixed order. First, an
 * entity with a local but no world transform gets a copy of it. Three collect systems then record
 * new, changed and dropped parents as ParentChange records in per-task buckets of the
 * ParentChangeCollector resource, and one apply system replays them into each parent's
 * EcsChildren, deferring the install of first lists. Finally roots walk their subtrees and
 * parented entities are recomputed from their parent's world, while the collector's pool backs
 * every children array and the EcsChildren destructor returns arrays to it.
 */
#include "engine/ecs/transform/ecs_transform.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"

// ---------------------------------------------------------------------------------------------
// Reflection

static const FieldDesc kTransformFields[] = {
    REFLECT_FIELD(LocalTransform, position, FIELD_KIND_VEC3),
    REFLECT_FIELD(LocalTransform, rotation, FIELD_KIND_VEC4),
    REFLECT_FIELD(LocalTransform, scale, FIELD_KIND_VEC3),
};
static const FieldDesc kParentFields[] = {REFLECT_FIELD(EcsParent, parent, FIELD_KIND_ENTITY_REF)};
static const FieldDesc kPreviousParentFields[] = {REFLECT_FIELD(EcsPreviousParent, parent, FIELD_KIND_ENTITY_REF)};
static const FieldDesc kCopyTagFields[] = {REFLECT_FIELD(CopyParentWorldTransformTag, value, FIELD_KIND_U8)};
static const FieldDesc kBoneFields[] = {REFLECT_FIELD(EcsBoneAttachment, bone_index, FIELD_KIND_U32)};
// LocalTransform, WorldTransform and ParentToWorldTransform share kTransformFields and are copied
// into one another with memcpy (the ensure-world system, the parent-to-world writes), so their
// field offsets must agree.
static_assert(offsetof(WorldTransform, scale) == offsetof(LocalTransform, scale) &&
                  offsetof(ParentToWorldTransform, scale) == offsetof(LocalTransform, scale),
              "the three transforms share one layout");

REFLECT_TYPE(LocalTransform, kTransformFields);
REFLECT_TYPE(WorldTransform, kTransformFields);
REFLECT_TYPE(ParentToWorldTransform, kTransformFields);
REFLECT_TYPE(EcsParent, kParentFields);
REFLECT_TYPE(EcsPreviousParent, kPreviousParentFields);
REFLECT_TYPE(CopyParentWorldTransformTag, kCopyTagFields);
REFLECT_TYPE(EcsBoneAttachment, kBoneFields);

// The module's reflected types, sized by ECS_TRANSFORM_TYPE_COUNT, which must cover all seven
// entries.
const TypeDesc* const ecs_transform_type_list[ECS_TRANSFORM_TYPE_COUNT] = {
    &LocalTransform_type, &WorldTransform_type,          &ParentToWorldTransform_type, &EcsParent_type,
    &EcsPreviousParent_type, &CopyParentWorldTransformTag_type, &EcsBoneAttachment_type,
};

// ---------------------------------------------------------------------------------------------
// Composition

static void transform_matrix(mat4* out, v3 t, quat q, v3 s) {
    // k = 2 / |q|², so a quaternion of any non-zero length yields a pure rotation without
    // normalising first; a zero quaternion gives k = 0, hence the identity rotation with only
    // scale and translation left.
    f32 d = quat_dot(q, q);
    f32 k = d > 0.0f ? 2.0f / d : 0.0f;
    f32 xx = q.x * q.x * k, yy = q.y * q.y * k, zz = q.z * q.z * k;
    f32 xy = q.x * q.y * k, xz = q.x * q.z * k, yz = q.y * q.z * k;
    f32 wx = q.w * q.x * k, wy = q.w * q.y * k, wz = q.w * q.z * k;
    f32* m = out->m;
    // Column-major: each of the first three columns is a rotated basis axis times its scale
    // component, and column 3 is the translation. Example: q = (0, 0, 0, 1) and s = (2, 3, 4) give
    // the diagonal 2, 3, 4.
    m[0] = (1.0f - (yy + zz)) * s.x, m[1] = (xy + wz) * s.x, m[2] = (xz - wy) * s.x, m[3] = 0.0f;
    m[4] = (xy - wz) * s.y, m[5] = (1.0f - (xx + zz)) * s.y, m[6] = (yz + wx) * s.y, m[7] = 0.0f;
    m[8] = (xz + wy) * s.z, m[9] = (yz - wx) * s.z, m[10] = (1.0f - (xx + yy)) * s.z, m[11] = 0.0f;
    m[12] = t.x, m[13] = t.y, m[14] = t.z, m[15] = 1.0f;
}

static void transform_mul(mat4* out, const mat4* a, const mat4* b) {
    // Column-major product out = a * b; the result is built in a local first, so out may be the
    // same matrix as a or b.
    mat4 r;
    for (u32 c = 0; c < 4; ++c)
        for (u32 row = 0; row < 4; ++row)
            r.m[4 * c + row] = a->m[row] * b->m[4 * c] + a->m[4 + row] * b->m[4 * c + 1] + a->m[8 + row] * b->m[4 * c + 2] +
                               a->m[12 + row] * b->m[4 * c + 3];
    *out = r;
}

static WorldTransform transform_from_matrix(const mat4* w) {
    WorldTransform out;
    const f32* m = w->m;
    out.position = v3{m[12], m[13], m[14]};
    // Scale is the length of each basis column; a zero-length column gives scale 0 and a zero axis
    // rather than a division by zero.
    v3 cols[3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    f32 len[3];
    for (u32 i = 0; i < 3; ++i) {
        len[i] = v3_length(cols[i]);
        cols[i] = len[i] > 0.0f ? v3_scale(cols[i], 1.0f / len[i]) : v3{0, 0, 0};
    }
    // A negative determinant means the matrix mirrors; negating all three scales and axes turns
    // the axes back into a proper rotation. Example: scale (-1, 1, 1) with no rotation decomposes
    // to scale (-1, -1, -1) and a half turn about x.
    f32 det = v3_dot(v3{m[0], m[1], m[2]}, v3_cross(v3{m[4], m[5], m[6]}, v3{m[8], m[9], m[10]}));
    if (det < 0.0f) {
        for (u32 i = 0; i < 3; ++i) len[i] = -len[i], cols[i] = v3_neg(cols[i]);
    }
    out.scale = v3{len[0], len[1], len[2]};
    // r_rc: row r of column c of the normalised rotation.
    f32 r00 = cols[0].x, r10 = cols[0].y, r20 = cols[0].z;
    f32 r01 = cols[1].x, r11 = cols[1].y, r21 = cols[1].z;
    f32 r02 = cols[2].x, r12 = cols[2].y, r22 = cols[2].z;
    // Rotation matrix to quaternion {x, y, z, w}: with a non-negative trace, w is built from the
    // trace; otherwise the branch follows the largest diagonal entry, which keeps the square root
    // and the divisor s away from zero.
    f32 t = r00 + r11 + r22;
    quat q;
    if (t >= 0.0f) {
        f32 r = sqrtf(t + 1.0f), s = 0.5f / r;
        q = quat{(r21 - r12) * s, (r02 - r20) * s, (r10 - r01) * s, r * 0.5f};
    } else if (r00 >= r11 && r00 >= r22) {
        f32 r = sqrtf(1.0f + 2.0f * r00 - t), s = 0.5f / r;
        q = quat{r * 0.5f, (r01 + r10) * s, (r02 + r20) * s, (r21 - r12) * s};
    } else if (r11 >= r22) {
        f32 r = sqrtf(1.0f + 2.0f * r11 - t), s = 0.5f / r;
        q = quat{(r01 + r10) * s, r * 0.5f, (r12 + r21) * s, (r02 - r20) * s};
    } else {
        f32 r = sqrtf(1.0f + 2.0f * r22 - t), s = 0.5f / r;
        q = quat{(r02 + r20) * s, (r12 + r21) * s, r * 0.5f, (r10 - r01) * s};
    }
    out.rotation = q;
    return out;
}

WorldTransform transform_compose(b32 copy, const EcsBoneAttachment* bone, const WorldTransform* p,
                                 const EcsSkinnedModel* model, const LocalTransform* l) {
    // A copy-tagged child takes its parent's world unchanged, ignoring its own local transform.
    if (copy) return *p;
    // Bone path: parent world × the bone's model-space joint matrix × local, decomposed back into
    // a transform. It is taken only when the parent's model has joint matrices and the index is in
    // range; otherwise the child hangs from the parent itself.
    if (bone && model && model->joint_matrices && bone->bone_index < model->joint_count) {
        mat4 mp, ml, pb, wm;
        transform_matrix(&mp, p->position, p->rotation, p->scale);
        transform_matrix(&ml, l->position, l->rotation, l->scale);
        transform_mul(&pb, &mp, &model->joint_matrices[bone->bone_index]);
        transform_mul(&wm, &pb, &ml);
        return transform_from_matrix(&wm);
    }
    WorldTransform out;
    // Fast path: position = parent position + the normalised parent rotation applied to (parent
    // scale × local position, per axis), using v' = 2(u·v)u + (w² − u·u)v + 2w(u×v).
    quat q = quat_normalize_or_zero(p->rotation);
    v3 u = v3{q.x, q.y, q.z};
    v3 v = v3{p->scale.x * l->position.x, p->scale.y * l->position.y, p->scale.z * l->position.z};
    v3 rotated = v3_add(v3_add(v3_scale(u, 2.0f * v3_dot(u, v)), v3_scale(v, q.w * q.w - v3_dot(u, u))),
                        v3_scale(v3_cross(u, v), 2.0f * q.w));
    out.position = v3_add(p->position, rotated);
    // The rotation is the quaternion product with the parent's quaternion as stored, and the scale
    // is the per-axis product. Example: a parent at (1, 0, 0) with scale (2, 2, 2) and no
    // rotation, and a local position of (0, 1, 0) with scale 1, give position (1, 2, 0) and scale
    // 2.
    out.rotation = quat_mul(p->rotation, l->rotation);
    out.scale = v3{p->scale.x * l->scale.x, p->scale.y * l->scale.y, p->scale.z * l->scale.z};
    return out;
}

// ---------------------------------------------------------------------------------------------
// Walks

void transform_walk_init(TransformWalk* walk, EcsWorld* w, const ParentChangeCollector* c) {
    walk->world = w;
    walk->ids = c->ids;
    // No table is cached yet, so the first child fills the column cache; depth 0 is an empty path.
    walk->table = nullptr;
    walk->depth = 0;
}

// On the path already (a parent cycle) or too deep: logged once and not followed.
static b32 transform_walk_enter(TransformWalk* walk, EcsEntity e) {
    // Scans the current root-to-entity path linearly: a repeat means the EcsParent links loop
    // back. On success the caller must decrement depth once the subtree is done.
    b32 cycle = 0;
    for (u32 i = 0; i < walk->depth; ++i)
        if (walk->path[i] == e) cycle = 1;
    if (cycle || walk->depth == ECS_TRANSFORM_MAX_DEPTH) {
        LOG_ERROR("ecs", "ecs_transform: entity % %; its subtree is left uncomputed", fa_u64(e),
                  fa_cstr(cycle ? "is its own ancestor (an EcsParent cycle)" : "lies deeper than 1024 levels"));
        return 0;
    }
    walk->path[walk->depth++] = e;
    return 1;
}

static void transform_walk_table(TransformWalk* walk, EcsTable* t) {
    // Column indices and the copy flag are cached per table, so consecutive children in the same
    // table skip the lookups.
    if (walk->table == t) return;
    walk->table = t;
    static const u32 kLooked[] = {TC_LOCAL, TC_WORLD, TC_PARENT_TO_WORLD, TC_CHILDREN, TC_BONE, TC_SKINNED};
    for (u32 k : kLooked) walk->columns[k] = ecs_table_column_index(t, walk->ids[k]);
    walk->copy = ecs_table_has_id(t, walk->ids[TC_COPY_TAG]);
    // World and parent-to-world columns of the whole table are marked changed when the walk
    // switches to it, as the walk writes them through row pointers rather than through an ecs
    // setter.
    ecs_table_mark_changed(walk->world, t, walk->columns[TC_WORLD]);
    ecs_table_mark_changed(walk->world, t, walk->columns[TC_PARENT_TO_WORLD]);
}

void transform_propagate_children(TransformWalk* walk, const WorldTransform* parent, const EcsSkinnedModel* parent_model,
                                  const EcsChildren* children) {
    for (u32 i = 0; i < children->count; ++i) {
        EcsEntity child = children->entities[i];
        EcsEntityRecord* r = ecs_entity_record(walk->world, child);
        // An entity with no table, or whose table lacks LocalTransform or WorldTransform, goes
        // through the ecs_get path. That path marks its world changed if present and stops when
        // either component is missing.
        if (!r || !r->table) {
            transform_propagate_entity(walk, child, parent, parent_model);
            continue;
        }
        EcsTable* t = r->table;
        // Recomputes the cache whenever this child's table differs from the last one seen. After
        // recursing into grandchildren the cache may belong to another table, which is why it is
        // checked again for every child.
        transform_walk_table(walk, t);
        if (walk->columns[TC_LOCAL] < 0 || walk->columns[TC_WORLD] < 0) {
            transform_propagate_entity(walk, child, parent, parent_model);
            continue;
        }
        if (!transform_walk_enter(walk, child)) continue;
        u32 row = r->row;
        // ParentToWorldTransform holds the parent's world exactly as used for this child.
        if (walk->columns[TC_PARENT_TO_WORLD] >= 0)
            memcpy(ecs_table_row_ptr(t, row, walk->columns[TC_PARENT_TO_WORLD]), parent, sizeof(WorldTransform));
        // A bone attachment is consulted only when the parent carries a skinned model.
        const EcsBoneAttachment* bone = parent_model && walk->columns[TC_BONE] >= 0
                                            ? (const EcsBoneAttachment*)ecs_table_row_ptr(t, row, walk->columns[TC_BONE])
                                            : nullptr;
        const LocalTransform* local = (const LocalTransform*)ecs_table_row_ptr(t, row, walk->columns[TC_LOCAL]);
        WorldTransform* world = (WorldTransform*)ecs_table_row_ptr(t, row, walk->columns[TC_WORLD]);
        *world = transform_compose(walk->copy, bone, parent, parent_model, local);
        if (walk->columns[TC_CHILDREN] >= 0) {
            const EcsSkinnedModel* model =
                walk->columns[TC_SKINNED] >= 0 ? (const EcsSkinnedModel*)ecs_table_row_ptr(t, row, walk->columns[TC_SKINNED]) : nullptr;
            const EcsChildren* grandchildren = (const EcsChildren*)ecs_table_row_ptr(t, row, walk->columns[TC_CHILDREN]);
            // Descendants receive a copy of the child's world rather than a pointer into its table
            // row.
            WorldTransform copy = *world;
            transform_propagate_children(walk, &copy, model, grandchildren);
        }
        // Pops the child pushed by transform_walk_enter.
        walk->depth--;
    }
}

void transform_propagate_entity(TransformWalk* walk, EcsEntity child, const WorldTransform* parent,
                                const EcsSkinnedModel* parent_model) {
    EcsWorld* w = walk->world;
    const EcsComponentId* ids = walk->ids;
    const LocalTransform* local = (const LocalTransform*)ecs_get(w, child, ids[TC_LOCAL]);
    WorldTransform* world = (WorldTransform*)ecs_get(w, child, ids[TC_WORLD]);
    // Marked changed before the early return, so an entity that has a world but no local still
    // counts as changed.
    if (world) ecs_mark_changed(w, child, ids[TC_WORLD]);
    if (!local || !world) return;
    if (!transform_walk_enter(walk, child)) return;
    ParentToWorldTransform* p2w = (ParentToWorldTransform*)ecs_get(w, child, ids[TC_PARENT_TO_WORLD]);
    if (p2w) {
        ecs_mark_changed(w, child, ids[TC_PARENT_TO_WORLD]);
        memcpy(p2w, parent, sizeof(*p2w));
    }
    // Same rules as the table path, with each component fetched by id instead of by cached column.
    b32 copy = ecs_has(w, child, ids[TC_COPY_TAG]);
    const EcsBoneAttachment* bone = parent_model ? (const EcsBoneAttachment*)ecs_get(w, child, ids[TC_BONE]) : nullptr;
    *world = transform_compose(copy, bone, parent, parent_model, local);
    const EcsChildren* children = (const EcsChildren*)ecs_get(w, child, ids[TC_CHILDREN]);
    if (children) {
        WorldTransform copy_of_world = *world;
        transform_propagate_children(walk, &copy_of_world, (const EcsSkinnedModel*)ecs_get(w, child, ids[TC_SKINNED]),
                                     children);
    }
    walk->depth--;
}

// ---------------------------------------------------------------------------------------------
// Parent-change buckets

static ParentChangeCollector* transform_collector(EcsIter* it) {
    // Every term list that uses this ends with the collector singleton, so it is the last
    // singleton of the iterator.
    return (ParentChangeCollector*)it->singletons[it->singleton_count - 1];
}

ChunkList* transform_collect_bucket(ParentChangeCollector* c, EcsWorld* w, u32 task, u32 bucket) {
    KX_ASSERTF(task < c->lane_count, "assert triggered: ecs_transform: task % of % collect tasks", fa_u32(task),
               fa_u64(c->lane_count));
    // One bucket per task and kind: 0 holds new children, 1 reparents, 2 orphans.
    u32 i = task * ECS_TRANSFORM_BUCKETS + bucket;
    // A serial other than the current flush's marks a bucket left from an earlier flush or reset
    // by the apply system; it is started afresh.
    if (c->bucket_serials[i] != w->flush_serial) {
        // First write in this flush: the blocks come from the writing lane's frame memory.
        ThreadContext* t = tctx_get();
        // The allocator is chosen by the writing thread's slot, not the task index, and wraps that
        // thread's scratch arena, so the blocks last as long as that frame memory.
        u32 slot = t ? t->slot : 0;
        allocator_from_arena(&c->lane_allocs[slot], tctx_scratch(nullptr));
        // Each block holds records_per_block records.
        chunk_list_init(&c->buckets[i], (u32)(sizeof(ParentChange) * (u32)c->records_per_block), &c->lane_allocs[slot]);
        c->bucket_serials[i] = w->flush_serial;
    }
    return &c->buckets[i];
}

// Record count across all blocks, used only in the exhaustion message.
static u64 transform_bucket_records(const ChunkList* b) {
    u64 n = 0;
    for (u32 i = 0; i < b->count; ++i) n += b->chunks[i].used / sizeof(ParentChange);
    return n;
}

void transform_parent_change_push(ParentChangeCollector*, ChunkList* bucket, const ParentChange* record) {
    // Before a push that needs a new block, checks that the arena can hold it. The estimate is the
    // block size rounded up to 16, plus, when the block table is full, a table of double capacity
    // (4 from 0) at 16 bytes per entry plus 16. Example: a full table of 4 needs 16 × 8 + 16 = 144
    // extra bytes; a null arena counts as unlimited.
    if (!chunk_list_fits(bucket, sizeof(ParentChange), 8)) {
        Arena* arena = allocator_arena_of(bucket->allocator);
        u64 need = align_up(bucket->chunk_size, 16);
        if (bucket->count == bucket->capacity) need += 16 * (bucket->capacity ? bucket->capacity * 2 : 4) + 16;
        u64 free_bytes = arena ? arena_remaining(arena) : ~0ull;
        KX_ASSERTF(free_bytes >= need,
                   "assert triggered: ecs_transform: frame memory exhausted after % parent changes in one bucket this "
                   "flush (raise KxEngineConfig.temp_heap_size, % free)",
                   fa_u64(transform_bucket_records(bucket)), fa_u64(free_bytes));
    }
    ParentChange* slot = (ParentChange*)chunk_list_push(bucket, sizeof(ParentChange), 8);
    *slot = *record;
}

// ---------------------------------------------------------------------------------------------
// The parent table

static u32 transform_parent_hash(EcsEntity parent) { return (u32)((parent * 0x9E3779B97F4A7C15ull) >> 32); }

// Sizes the open-addressing index to a power of two at least twice the record count (16 minimum),
// so it stays at most half full. Example: 20 records give 16, 32, then 64 slots. Slots of all ones
// are empty.
static void parent_table_init(ParentTable* t, Allocator* a, u32 records) {
    memset(t, 0, sizeof(*t));
    t->allocator = a;
    u32 capacity = 16;
    while (capacity < 2 * records) capacity *= 2;
    t->index_capacity = capacity;
    t->index = (u64*)allocator_alloc(a, sizeof(u64) * capacity, 16, 0);
    memset(t->index, 0xff, sizeof(u64) * capacity);
    t->capacity = KX_MAX(records, 16u);
    t->entries = (ParentEntry*)allocator_alloc(a, sizeof(ParentEntry) * t->capacity, 16, 0);
}

// Linear probing; a slot packs the entry index in the high word and the hash in the low word. It
// needs a free slot, which the half-full rule provides.
static void parent_index_put(u64* index, u32 capacity, u32 hash, u32 entry) {
    for (u32 s = hash & (capacity - 1);; s = (s + 1) & (capacity - 1))
        if (index[s] == ~0ull) {
            index[s] = ((u64)entry << 32) | hash;
            return;
        }
}

// Find-or-insert by parent, comparing the stored hash before touching the entry. A returned
// pointer stays valid only until the next insert, which may move the entries array.
static ParentEntry* parent_table_get(ParentTable* t, EcsWorld* w, EcsComponentId children_id, EcsEntity parent) {
    u32 hash = transform_parent_hash(parent);
    for (u32 s = hash & (t->index_capacity - 1); t->index[s] != ~0ull; s = (s + 1) & (t->index_capacity - 1)) {
        if ((u32)t->index[s] != hash) continue;
        ParentEntry* e = &t->entries[t->index[s] >> 32];
        if (e->parent == parent) return e;
    }
    // Doubles and rehashes every entry before an insert would fill more than half the index. Old
    // arrays are not freed here, as the table's allocator is arena-backed in every use.
    if (t->index_capacity < 2 * (t->count + 1)) {
        u32 capacity = t->index_capacity * 2;
        u64* index = (u64*)allocator_alloc(t->allocator, sizeof(u64) * capacity, 16, 0);
        memset(index, 0xff, sizeof(u64) * capacity);
        for (u32 i = 0; i < t->count; ++i) parent_index_put(index, capacity, transform_parent_hash(t->entries[i].parent), i);
        t->index = index;
        t->index_capacity = capacity;
    }
    if (t->count == t->capacity) {
        u32 capacity = t->capacity * 2;
        ParentEntry* entries = (ParentEntry*)allocator_alloc(t->allocator, sizeof(ParentEntry) * capacity, 16, 0);
        memcpy(entries, t->entries, sizeof(ParentEntry) * t->count);
        t->entries = entries;
        t->capacity = capacity;
    }
    ParentEntry* e = &t->entries[t->count];
    e->parent = parent;
    e->adds = 0;
    // A parent that already has EcsChildren is edited in place and marked changed now. Null means
    // it has no list yet and needs a new one if it gains children.
    e->children = (EcsChildren*)ecs_get(w, parent, children_id);
    if (e->children) ecs_mark_changed(w, parent, children_id);
    parent_index_put(t->index, t->index_capacity, hash, t->count++);
    return e;
}

// No bounds check: transform_children_resize must already have made room for every add.
static void children_append(EcsChildren* c, EcsEntity child) { c->entities[c->count++] = child; }

// Swap-removes the first match, so the order of children is not kept; an absent child is ignored.
static void children_drop(EcsChildren* c, EcsEntity child) {
    for (u32 i = 0; i < c->count; ++i)
        if (c->entities[i] == child) {
            c->entities[i] = c->entities[--c->count];
            return;
        }
}

static ParentChangeCollector* transform_collector_of(EcsWorld* w) {
    return (ParentChangeCollector*)ecs_resource_get(w, ecs_resource_find(w, "ParentChangeCollector"));
}

// Grows a list in the children pool to hold at least `need` entries: twice the capacity (4 from
// 0), doubled until it fits.
static void transform_children_grow(ParentChangeCollector* c, EcsChildren* ch, u32 need) {
    // Example: capacity 0 and need 9 grow to 4, then 8, then 16.
    if (ch->capacity >= need) return;
    u32 capacity = ch->capacity ? ch->capacity * 2 : 4;
    while (capacity < need) capacity *= 2;
    EcsEntity* grown = (EcsEntity*)allocator_realloc(&c->children_alloc, ch->entities, sizeof(EcsEntity) * capacity, 0);
    KX_ASSERTF(grown != nullptr,
               "assert triggered: ecs_transform: children pool exhausted sizing a parent for % children (raise "
               "EcsWorldInitDesc.bridge_alloc_reserved)",
               fa_u32(capacity));
    ch->entities = grown;
    ch->capacity = capacity;
}

// Prepares storage before any append: existing lists grow to count + adds. A parent without
// EcsChildren that gains children gets an array of exactly `adds` entries and an EcsChildren in
// out_values, with the parent in out_parents at the same index. The entry's children then points
// there, so the append pass fills it, and the caller installs these lists later. Returns how many
// lists were made.
u32 transform_children_resize(ParentChangeCollector* c, ParentTable* table, Allocator* scratch, EcsEntity** out_parents,
                              EcsChildren** out_values) {
    u32 fresh = 0;
    for (u32 i = 0; i < table->count; ++i)
        if (!table->entries[i].children && table->entries[i].adds) ++fresh;
    *out_parents = fresh ? (EcsEntity*)allocator_alloc(scratch, sizeof(EcsEntity) * fresh, 16, 0) : nullptr;
    *out_values = fresh ? (EcsChildren*)allocator_alloc(scratch, sizeof(EcsChildren) * fresh, 16, 1) : nullptr;
    u32 made = 0;
    for (u32 i = 0; i < table->count; ++i) {
        ParentEntry* e = &table->entries[i];
        if (e->children) {
            transform_children_grow(c, e->children, e->children->count + e->adds);
        } else if (e->adds) {
            EcsEntity* array = (EcsEntity*)allocator_alloc(&c->children_alloc, sizeof(EcsEntity) * e->adds, 16, 0);
            KX_ASSERTF(array != nullptr,
                       "assert triggered: ecs_transform: children pool exhausted sizing a parent for % children (raise "
                       "EcsWorldInitDesc.bridge_alloc_reserved)",
                       fa_u32(e->adds));
            EcsChildren* v = &(*out_values)[made];
            v->capacity = e->adds;
            v->count = 0;
            v->entities = array;
            (*out_parents)[made] = e->parent;
            e->children = v;
            ++made;
        }
    }
    return made;
}

// The argument of a children install: the count, then the parents, then their new lists.
struct ChildrenInstall {
    // The 16-byte header, pad_ included, keeps the parents that follow it 16-byte aligned within
    // the block.
    u64 count;
    u64 pad_;
};

// Gives parents the lists made for them. It runs when the commands are applied, and by then a
// parent may have got a list from another lane's commands of the same flush (the apply step and a
// spawned block's link both hand out first lists): such a list is kept and the new entries are
// appended to it, so the outcome does not depend on which lane applies first and no array is
// dropped. Lists of parents that died meanwhile go back to the pool.
static void transform_children_install(EcsWorld* w, void* arg) {
    // Payload layout: the header, then count parents, then count EcsChildren values.
    ChildrenInstall* head = (ChildrenInstall*)arg;
    EcsEntity* parents = (EcsEntity*)(head + 1);
    EcsChildren* values = (EcsChildren*)(parents + head->count);
    ParentChangeCollector* c = transform_collector_of(w);
    const EcsComponentId id = c->ids[TC_CHILDREN];
    u32 fresh = 0;
    for (u64 i = 0; i < head->count; ++i) {
        EcsChildren* v = &values[i];
        // A dead parent's new array goes back to the pool.
        if (!ecs_entity_is_alive(w, parents[i])) {
            allocator_free(&c->children_alloc, v->entities);
            continue;
        }
        EcsChildren* have = (EcsChildren*)ecs_get(w, parents[i], id);
        // Parents without the component are compacted to the front of the payload (fresh never
        // passes i) for a single block set at the end.
        if (!have) {
            parents[fresh] = parents[i];
            values[fresh++] = *v;
        } else if (!have->entities) {
            *have = *v;
            ecs_mark_changed(w, parents[i], id);
        } else {
            // An existing list keeps its array: it grows, the new entries are appended and the new
            // array is freed.
            transform_children_grow(c, have, have->count + v->count);
            memcpy(have->entities + have->count, v->entities, sizeof(EcsEntity) * v->count);
            have->count += v->count;
            allocator_free(&c->children_alloc, v->entities);
            ecs_mark_changed(w, parents[i], id);
        }
    }
    if (!fresh) return;
    // Adds EcsChildren with the prepared lists to every parent that lacked it.
    EcsSetBlockColumn column = {id, values};
    EcsSetBlockDesc d = {parents, fresh, &column, 1};
    ecs_set_block(w, &d);
}

static void transform_set_children(EcsWorld* w, Allocator* scratch, const EcsEntity* parents, const EcsChildren* values,
                                   u32 count) {
    if (!count) return;
    // Packs parents and lists into one scratch block, header first, and defers
    // transform_children_install to the command apply. The block must fit the u32 size the
    // deferred call takes.
    u64 bytes = sizeof(ChildrenInstall) + (sizeof(EcsEntity) + sizeof(EcsChildren)) * (u64)count;
    KX_ASSERTF(bytes <= 0xFFFFFFFFull, "assert triggered: ecs_transform: % new children lists in one step", fa_u32(count));
    ChildrenInstall* head = (ChildrenInstall*)allocator_alloc(scratch, bytes, 16, 0);
    head->count = count;
    head->pad_ = 0;
    memcpy(head + 1, parents, sizeof(EcsEntity) * count);
    memcpy((EcsEntity*)(head + 1) + count, values, sizeof(EcsChildren) * count);
    ecs_defer_call(w, transform_children_install, head, (u32)bytes);
}

// ---------------------------------------------------------------------------------------------
// Systems

static const EcsTerm kEnsureTerms[] = {ECS_TERM(LocalTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                       ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_NOT)};
static const EcsTerm kNewChildrenTerms[] = {ECS_TERM(EcsParent, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                            ECS_TERM(EcsPreviousParent, ECS_ACCESS_READ, ECS_TERM_NOT),
                                            ECS_SINGLETON_TERM("ParentChangeCollector", ECS_ACCESS_READ_WRITE)};
static const EcsTerm kReparentTerms[] = {ECS_TERM(EcsParent, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                         ECS_TERM(EcsPreviousParent, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                         ECS_SINGLETON_TERM("ParentChangeCollector", ECS_ACCESS_READ_WRITE)};
static const EcsTerm kOrphanTerms[] = {ECS_TERM(EcsPreviousParent, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                       ECS_TERM(EcsParent, ECS_ACCESS_READ, ECS_TERM_NOT),
                                       ECS_SINGLETON_TERM("ParentChangeCollector", ECS_ACCESS_READ_WRITE)};
static const EcsTerm kApplyTerms[] = {ECS_SINGLETON_TERM("ParentChangeCollector", ECS_ACCESS_READ_WRITE)};
static const EcsTerm kHierarchyTerms[] = {
    ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(EcsChildren, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(EcsParent, ECS_ACCESS_READ, ECS_TERM_NOT),
    ECS_TERM(WorldTransform, ECS_ACCESS_EXTERN_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(ParentToWorldTransform, ECS_ACCESS_EXTERN_WRITE, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("ParentChangeCollector", ECS_ACCESS_READ)};
static const EcsTerm kLocalPropagateTerms[] = {
    ECS_TERM(LocalTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(EcsParent, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, ECS_ACCESS_EXTERN_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(ParentToWorldTransform, ECS_ACCESS_EXTERN_WRITE, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("ParentChangeCollector", ECS_ACCESS_READ)};

// Gives each entity with a LocalTransform but no WorldTransform a WorldTransform equal to its
// local, copied byte for byte thanks to the shared layout.
void transform_ensure_world_system(EcsIter* it) {
    if (!it->count) return;
    const LocalTransform* local = (const LocalTransform*)ecs_iter_column(it, 0);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    WorldTransform* worlds = (WorldTransform*)arena_alloc(scratch, sizeof(WorldTransform) * it->count, 16, 0);
    memcpy(worlds, local, sizeof(WorldTransform) * it->count);
    EcsSetBlockColumn column = {ECS_COMPONENT_REGISTER(it->world, WorldTransform), worlds};
    EcsSetBlockDesc d = {it->entities, it->count, &column, 1};
    // One block set for the whole chunk; the scratch rows are rolled back after it.
    ecs_set_block(it->world, &d);
    temp_end(&scope);
}

// The thread's second temp arena, or the fallback arena when there is no thread context.
static Arena* transform_second_scratch(void) {
    ThreadContext* t = tctx_get();
    return t ? t->temp[1] : tctx_fallback_arena();
}

// For each new child (EcsParent, no EcsPreviousParent), records an add to its parent in bucket 0.
// It also sets EcsPreviousParent to that parent and ParentToWorldTransform to identity, which
// stops it matching this system again.
void transform_collect_new_children_system(EcsIter* it) {
    if (!it->count) return;
    ParentChangeCollector* c = transform_collector(it);
    ChunkList* bucket = transform_collect_bucket(c, it->world, it->task_index, 0);
    const EcsParent* parents = (const EcsParent*)ecs_iter_column(it, 0);
    Arena* scratch = transform_second_scratch();
    TempScope scope;
    temp_begin(&scope, scratch);
    EcsEntity* ids = (EcsEntity*)arena_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
    ParentToWorldTransform* identity = (ParentToWorldTransform*)arena_alloc(scratch, sizeof(ParentToWorldTransform) * it->count, 16, 0);
    for (u32 i = 0; i < it->count; ++i) {
        ids[i] = parents[i].parent;
        identity[i] = ParentToWorldTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
        // Kind 0 appends the child to the parent's list, kind 1 drops it.
        ParentChange r = {parents[i].parent, it->entities[i], 0};
        transform_parent_change_push(c, bucket, &r);
    }
    EcsSetBlockColumn columns[] = {{c->ids[TC_PREVIOUS_PARENT], ids}, {c->ids[TC_PARENT_TO_WORLD], identity}};
    EcsSetBlockDesc d = {it->entities, it->count, columns, 2};
    ecs_set_block(it->world, &d);
    temp_end(&scope);
}

void transform_collect_reparent_system(EcsIter* it) {
    // Runs only on changed chunks; an entity whose parent equals its recorded previous parent is
    // skipped.
    if (!it->count || !ecs_iter_changed(it)) return;
    ParentChangeCollector* c = transform_collector(it);
    ChunkList* bucket = transform_collect_bucket(c, it->world, it->task_index, 1);
    const EcsParent* parents = (const EcsParent*)ecs_iter_column(it, 0);
    const EcsPreviousParent* previous = (const EcsPreviousParent*)ecs_iter_column(it, 1);
    Arena* scratch = transform_second_scratch();
    TempScope scope;
    temp_begin(&scope, scratch);
    EcsEntity* children = (EcsEntity*)arena_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
    EcsEntity* next = (EcsEntity*)arena_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
    u32 moved = 0;
    for (u32 i = 0; i < it->count; ++i) {
        if (parents[i].parent == previous[i].parent) continue;
        // A move is a drop from the old parent followed by an add to the new one, pushed in that
        // order into bucket 1. EcsPreviousParent is then updated for moved entities only. Example:
        // a move from A to B records (A, e, 1) then (B, e, 0).
        ParentChange out = {previous[i].parent, it->entities[i], 1};
        ParentChange in = {parents[i].parent, it->entities[i], 0};
        transform_parent_change_push(c, bucket, &out);
        transform_parent_change_push(c, bucket, &in);
        children[moved] = it->entities[i];
        next[moved++] = parents[i].parent;
    }
    if (moved) {
        EcsSetBlockColumn column = {c->ids[TC_PREVIOUS_PARENT], next};
        EcsSetBlockDesc d = {children, moved, &column, 1};
        ecs_set_block(it->world, &d);
    }
    temp_end(&scope);
}

// An entity whose EcsParent is gone but whose EcsPreviousParent remains is dropped from its old
// parent's list in bucket 2. Its EcsPreviousParent is then removed, so it is not reported again.
void transform_collect_orphan_system(EcsIter* it) {
    if (!it->count) return;
    ParentChangeCollector* c = transform_collector(it);
    ChunkList* bucket = transform_collect_bucket(c, it->world, it->task_index, 2);
    const EcsPreviousParent* previous = (const EcsPreviousParent*)ecs_iter_column(it, 0);
    for (u32 i = 0; i < it->count; ++i) {
        ParentChange r = {previous[i].parent, it->entities[i], 1};
        transform_parent_change_push(c, bucket, &r);
        ecs_remove(it->world, it->entities[i], c->ids[TC_PREVIOUS_PARENT]);
    }
}

// Visits every record of the flush's buckets, task by task, bucket by bucket, in push order.
template <typename Fn>
static void transform_each_record(EcsWorld* w, ParentChangeCollector* c, Fn fn) {
    // Visits only buckets written in the current flush (matching serial); within a task, the kinds
    // come in order 0, 1, 2.
    for (u32 i = 0; i < (u32)c->lane_count * ECS_TRANSFORM_BUCKETS; ++i) {
        if (c->bucket_serials[i] != w->flush_serial) continue;
        const ChunkList* b = &c->buckets[i];
        for (u32 k = 0; k < b->count; ++k) {
            const ParentChange* r = (const ParentChange*)b->chunks[k].memory;
            for (u32 n = 0; n < b->chunks[k].used / sizeof(ParentChange); ++n) fn(&r[n]);
        }
    }
}

void transform_apply_parent_changes_system(EcsIter* it) {
    EcsWorld* w = it->world;
    ParentChangeCollector* c = transform_collector(it);
    u32 records = 0;
    // A counting pass sizes the parent table; a flush with no records does nothing.
    transform_each_record(w, c, [&](const ParentChange*) { ++records; });
    if (!records) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    ParentTable table;
    parent_table_init(&table, &temp, records);
    // First pass: one entry per live parent, counting adds. Records whose parent or child has died
    // are ignored, and drops still create an entry so the second pass can find the parent's list.
    transform_each_record(w, c, [&](const ParentChange* r) {
        if (!ecs_entity_is_alive(w, r->parent) || !ecs_entity_is_alive(w, r->child)) return;
        ParentEntry* e = parent_table_get(&table, w, c->ids[TC_CHILDREN], r->parent);
        if (r->kind == 0) e->adds++;
    });
    EcsEntity* parents;
    EcsChildren* values;
    // Every list is sized before any append, so children_append never overflows.
    u32 fresh = transform_children_resize(c, &table, &temp, &parents, &values);
    // The second pass replays records in the same order, so a drop followed by an add of the same
    // child leaves it only in the new list. Parents with neither a list nor adds are skipped.
    transform_each_record(w, c, [&](const ParentChange* r) {
        if (!ecs_entity_is_alive(w, r->parent) || !ecs_entity_is_alive(w, r->child)) return;
        ParentEntry* e = parent_table_get(&table, w, c->ids[TC_CHILDREN], r->parent);
        if (!e->children) return;
        if (r->kind == 0) children_append(e->children, r->child);
        else children_drop(e->children, r->child);
    });
    // Zeroing the serials makes later walks in this flush skip these buckets and makes the next
    // push start a fresh block list.
    for (u32 i = 0; i < (u32)c->lane_count * ECS_TRANSFORM_BUCKETS; ++i) c->bucket_serials[i] = 0;
    // New lists reach their parents only when the deferred call runs at command apply.
    transform_set_children(w, &temp, parents, values, fresh);
    temp_end(&scope);
}

void transform_hierarchy_system(EcsIter* it) {
    // For each root (WorldTransform and EcsChildren, no EcsParent) in a changed chunk, walks its
    // subtree through the table fast path. The root starts the path, so a cycle leading back to it
    // is caught.
    if (!it->count || !ecs_iter_changed(it)) return;
    ParentChangeCollector* c = transform_collector(it);
    Arena* scratch = transform_second_scratch();
    TempScope scope;
    temp_begin(&scope, scratch);
    TransformWalk* walk = (TransformWalk*)arena_alloc(scratch, sizeof(TransformWalk), 16, 0);
    transform_walk_init(walk, it->world, c);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 0);
    const EcsChildren* children = (const EcsChildren*)ecs_iter_column(it, 1);
    // When the root's table has a skinned model, it is passed down so bone-attached children
    // follow its joints.
    i32 skinned = ecs_table_column_index(it->table, c->ids[TC_SKINNED]);
    for (u32 i = 0; i < it->count; ++i) {
        const EcsSkinnedModel* model =
            skinned >= 0 ? (const EcsSkinnedModel*)ecs_table_row_ptr(it->table, it->first_row + i, skinned) : nullptr;
        walk->depth = 0;
        walk->path[walk->depth++] = it->entities[i];
        transform_propagate_children(walk, &worlds[i], model, &children[i]);
    }
    temp_end(&scope);
}

void transform_local_propagate_system(EcsIter* it) {
    // For each parented entity in a changed chunk, recomputes it and its subtree from the parent's
    // current WorldTransform through ecs_get. This covers children edited without their root
    // changing; entities whose parent has no world are skipped.
    if (!it->count || !ecs_iter_changed(it)) return;
    EcsWorld* w = it->world;
    ParentChangeCollector* c = transform_collector(it);
    Arena* scratch = transform_second_scratch();
    TempScope scope;
    temp_begin(&scope, scratch);
    TransformWalk* walk = (TransformWalk*)arena_alloc(scratch, sizeof(TransformWalk), 16, 0);
    transform_walk_init(walk, w, c);
    const EcsParent* parents = (const EcsParent*)ecs_iter_column(it, 1);
    for (u32 i = 0; i < it->count; ++i) {
        const WorldTransform* parent = (const WorldTransform*)ecs_get(w, parents[i].parent, c->ids[TC_WORLD]);
        if (!parent) continue;
        // The walk receives a copy of the parent's world and starts with an empty path.
        WorldTransform copy = *parent;
        walk->depth = 0;
        transform_propagate_entity(walk, it->entities[i], &copy,
                                   (const EcsSkinnedModel*)ecs_get(w, parents[i].parent, c->ids[TC_SKINNED]));
    }
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Module

static void transform_children_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    ParentChangeCollector* c = transform_collector_of(w);
    // Without the collector there is no pool to free into, and the rows are left untouched.
    if (!c) return;
    EcsChildren* children = (EcsChildren*)first;
    for (u32 i = 0; i < count; ++i) {
        // Arrays go back to the children pool and the rows are zeroed, so a second destruction
        // frees nothing.
        if (children[i].entities) allocator_free(&c->children_alloc, children[i].entities);
        children[i].entities = nullptr;
        children[i].capacity = children[i].count = 0;
    }
}

// Sets up the ParentChangeCollector: a bucket and a serial per lane and kind, and lane allocators
// indexed by thread slot, sized for the larger of the thread and world lane counts. It also sets
// up an 8 MiB children pool owned by the resource and the ids of every component the walks look
// up. A null or 0 records_per_block takes ECS_TRANSFORM_RECORDS_PER_BLOCK.
void ecs_transform_init(EcsWorld* w, const i32* records_per_block) {
    EcsComponentId children = ECS_COMPONENT_REGISTER(w, EcsChildren);
    ecs_component_set_dtor(w, children, transform_children_dtor);
    i32 id = ecs_resource_ensure(w, sizeof(ParentChangeCollector), alignof(ParentChangeCollector), "ParentChangeCollector");
    ParentChangeCollector* c = (ParentChangeCollector*)ecs_resource_get_or_alloc(w, id);
    ThreadContext* t = tctx_get();
    // Without a thread context there is one lane.
    u32 lanes = t ? t->lane_count : 1;
    c->lane_count = lanes;
    c->records_per_block = records_per_block && *records_per_block ? *records_per_block : ECS_TRANSFORM_RECORDS_PER_BLOCK;
    c->buckets = (ChunkList*)allocator_alloc(&w->allocator, sizeof(ChunkList) * lanes * ECS_TRANSFORM_BUCKETS, 16, 1);
    c->bucket_serials = (u32*)allocator_alloc(&w->allocator, sizeof(u32) * lanes * ECS_TRANSFORM_BUCKETS, 16, 1);
    c->lane_allocs = (Allocator*)allocator_alloc(&w->allocator, sizeof(Allocator) * KX_MAX(lanes, w->lane_count), 16, 1);
    ecs_owned_allocator(&c->children_alloc, w, (u32)id, KX_MB(8));
    c->ids[TC_LOCAL] = ECS_COMPONENT_REGISTER(w, LocalTransform);
    c->ids[TC_WORLD] = ECS_COMPONENT_REGISTER(w, WorldTransform);
    c->ids[TC_PARENT_TO_WORLD] = ECS_COMPONENT_REGISTER(w, ParentToWorldTransform);
    c->ids[TC_CHILDREN] = children;
    c->ids[TC_BONE] = ECS_COMPONENT_REGISTER(w, EcsBoneAttachment);
    c->ids[TC_COPY_TAG] = ECS_COMPONENT_REGISTER(w, CopyParentWorldTransformTag);
    c->ids[TC_SKINNED] = ECS_COMPONENT_REGISTER(w, EcsSkinnedModel);
    c->ids[TC_PARENT] = ECS_COMPONENT_REGISTER(w, EcsParent);
    c->ids[TC_PREVIOUS_PARENT] = ECS_COMPONENT_REGISTER(w, EcsPreviousParent);
}

// A row of kTransformSystems: body, term list and length, scheduling mode and name.
struct TransformSystemDesc {
    EcsSystemFn body;
    const EcsTerm* terms;
    i32 count;
    i32 mode;
    const char* name;
};

// Systems are enqueued in table order: ensure world, the three collect systems, apply, roots, then
// parented entities. Apply must follow the collectors, and the walks must follow apply.
static const TransformSystemDesc kTransformSystems[ECS_TRANSFORM_SYSTEMS] = {
    {transform_ensure_world_system, kEnsureTerms, 2, ECS_MODE_WIDE, "transform_ensure_world_system"},
    {transform_collect_new_children_system, kNewChildrenTerms, 3, ECS_MODE_WIDE, "transform_collect_new_children_system"},
    {transform_collect_reparent_system, kReparentTerms, 3, ECS_MODE_WIDE, "transform_collect_reparent_system"},
    {transform_collect_orphan_system, kOrphanTerms, 3, ECS_MODE_WIDE, "transform_collect_orphan_system"},
    {transform_apply_parent_changes_system, kApplyTerms, 1, ECS_MODE_SINGLE, "transform_apply_parent_changes_system"},
    {transform_hierarchy_system, kHierarchyTerms, 6, ECS_MODE_CLAIMED, "transform_hierarchy_system"},
    {transform_local_propagate_system, kLocalPropagateTerms, 5, ECS_MODE_SINGLE, "transform_local_propagate_system"},
};

void ecs_transform_run(EcsWorld* w) {
    // Registers and enqueues only on the main thread, or on a thread with no context.
    if (!is_main_thread() && tctx_get()) return;
    static u64 cached[ECS_TRANSFORM_SYSTEMS];
    for (u32 i = 0; i < ECS_TRANSFORM_SYSTEMS; ++i) {
        // Each cached word holds the world id in the high 32 bits and the system index in the low
        // 32. The cache is shared by all worlds, so switching worlds registers the systems again.
        if ((u32)(cached[i] >> 32) != w->id) {
            const TransformSystemDesc* d = &kTransformSystems[i];
            EcsSystem* s = ecs_system_register(w, d->body, d->terms, d->count, d->mode, 0, d->name);
            cached[i] = ((u64)w->id << 32) | s->index;
        }
        ecs_system_enqueue(w, (u32)cached[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Outside the flush

u32 ecs_children_remove(EcsWorld* w, EcsEntity parent, EcsEntity child) {
    // Outside the flush: drops the child from the parent's list at once and marks it changed.
    // Returns the count left, or 0 when the parent has no list; without the collector the id comes
    // from registration.
    ParentChangeCollector* c = transform_collector_of(w);
    EcsComponentId id = c ? c->ids[TC_CHILDREN] : ECS_COMPONENT_REGISTER(w, EcsChildren);
    EcsChildren* children = (EcsChildren*)ecs_get(w, parent, id);
    if (!children) return 0;
    ecs_mark_changed(w, parent, id);
    children_drop(children, child);
    return children->count;
}

// A contiguous range of spawned ids: first to first + count − 1.
struct TransformLinkArgs {
    EcsEntity first;
    u64 count;
};

// Deferred body of ecs_transform_link_spawned. It counts each spawned entity's live parent, sizes
// the lists, appends the entities and installs first lists, as the apply system does for records.
static void transform_link_spawned_now(EcsWorld* w, void* arg) {
    const TransformLinkArgs* a = (const TransformLinkArgs*)arg;
    ParentChangeCollector* c = transform_collector_of(w);
    if (!c) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    ParentTable table;
    parent_table_init(&table, &temp, (u32)a->count);
    EcsEntity* parent_of = (EcsEntity*)arena_alloc(scratch, sizeof(EcsEntity) * a->count, 16, 1);
    EcsEntityRecord* first = ecs_entity_record(w, a->first);
    i32 column = first && first->table ? ecs_table_column_index(first->table, c->ids[TC_PARENT]) : -1;
    // Fast path: when the first entity's table has EcsParent and rows for the whole range, each
    // row is read directly after checking it holds the expected entity; otherwise ecs_get is used.
    b32 fast = column >= 0 && (u64)first->table->rows >= first->row + a->count;
    for (u64 i = 0; i < a->count; ++i) {
        EcsEntity e = a->first + i;
        const EcsParent* p = nullptr;
        if (fast && first->table->entities[first->row + i] == e)
            p = (const EcsParent*)ecs_table_row_ptr(first->table, first->row + (u32)i, column);
        else
            p = (const EcsParent*)ecs_get(w, e, c->ids[TC_PARENT]);
        // With no EcsParent or a dead parent, parent_of stays 0, which the append pass skips.
        if (!p || !ecs_entity_is_alive(w, p->parent)) continue;
        parent_of[i] = p->parent;
        parent_table_get(&table, w, c->ids[TC_CHILDREN], p->parent)->adds++;
    }
    EcsEntity* parents;
    EcsChildren* values;
    u32 fresh = transform_children_resize(c, &table, &temp, &parents, &values);
    for (u64 i = 0; i < a->count; ++i) {
        if (!parent_of[i]) continue;
        // Looked up again, since entries may have moved after the first pass.
        ParentEntry* e = parent_table_get(&table, w, c->ids[TC_CHILDREN], parent_of[i]);
        if (e->children) children_append(e->children, a->first + i);
    }
    transform_set_children(w, &temp, parents, values, fresh);
    temp_end(&scope);
}

// Does nothing for count 0; otherwise the linking runs when commands are applied.
void ecs_transform_link_spawned(EcsWorld* w, EcsEntity first, u32 count) {
    if (!count) return;
    TransformLinkArgs args = {first, count};
    ecs_defer_call(w, transform_link_spawned_now, &args, sizeof(args));
}
