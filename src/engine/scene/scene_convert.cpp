/*
 * Turns cooked chunk data back into live component values while a chunk is spawned.
 * scene_column_component picks or registers the world component for a cooked column and drops
 * columns whose type or layout does not fit. The fill callbacks use spawn_fill_source_row to map
 * each destination row to a source row and copy, then convert fields. Cooked entity references
 * become world entities through spawn_chunk_entity and asset references become dependency handles.
 * Dynamic arrays and owned blobs are copied into the lane's allocator, and handles are cleared.
 * scene_rehome_owned_storage runs later, deferred, to deep-copy owned storage of a run of spawned
 * entities into the component's allocator.
 */
#include "engine/scene/scene_convert.h"

#include <string.h>

#include "engine/assets/type_search.h"
#include "engine/scene/scene_saveable.h"
#include "engine/scene/scene_walk.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Without a log every drop is reported. A hash already in the log is not reported again; once
// SCENE_DROP_LOG_MAX hashes are kept, new ones are reported each time but no longer recorded.
static b32 drop_log_first(SceneDropLog* log, u64 hash) {
    if (!log) return 1;
    for (u32 i = 0; i < log->count; ++i)
        if (log->hashes[i] == hash) return 0;
    if (log->count < SCENE_DROP_LOG_MAX) log->hashes[log->count++] = hash;
    return 1;
}

EcsComponentId scene_column_component(EcsWorld* w, u64 stable_type_hash, u32 data_size, SceneDropLog* log) {
    // Type tables and world components are looked up by the low 32 bits of the cooked hash.
    u32 hash = (u32)stable_type_hash;
    const TypeDesc* type = type_table_get_by_hash(hash);
    EcsComponentId id = ecs_component_find_by_hash(w, hash);
    // A component the world lacks is registered from its reflected type, after the alignment and
    // loadability checks.
    if (!id) {
        if (!type) {
            if (log && drop_log_first(log, stable_type_hash))
                LOG_WARN("scene", "scene load: dropping component hash 0x% of % -- no registered or reflected type",
                         fa_hex(stable_type_hash), fa_cstr(log->asset ? log->asset : "?"));
            return 0;
        }
        if (type->align > ECS_MAX_COMPONENT_ALIGN) {
            LOG_ERROR("scene", "scene load: dropping component % -- alignment % is above %", fa_cstr(type->name),
                      fa_u32(type->align), fa_u32(ECS_MAX_COMPONENT_ALIGN));
            return 0;
        }
        if (!scene_type_loadable(type, "scene load")) return 0;
        id = ecs_component_register(w, type->size, type->align, type->name);
    } else if (type && !scene_type_loadable(type, "scene load")) {
        // A component the world already has is still refused when its reflected type is not
        // loadable; without a reflected type it is kept on its size alone.
        return 0;
    }
    EcsComponentInfo* info = ecs_component_info(w, id);
    u32 size = info ? info->size : 0;
    // The runtime size must equal the cooked per-value size; any difference drops the column,
    // since rows would otherwise be copied with the wrong stride.
    if (size == data_size) return id;
    LOG_ERROR("scene",
              "scene load: dropping component % (runtime size %, cooked size %) -- the cooked layout differs: "
              "re-run the cook, and check for pointer-sized fields",
              fa_cstr(type ? type->name : "?"), fa_u32(size), fa_u32(data_size));
    return 0;
}

EcsEntity spawn_chunk_entity(const SpawnChunkRecord* rec, u32 copy, u64 cooked) {
    // In a cooked reference, 0 is no entity and the external bit selects an entity outside the
    // chunk. Any other value is block and row plus one.
    if (cooked == 0) return 0;
    if (cooked & ENTITY_REF_EXTERNAL_BIT) {
        u64 k = cooked & ~ENTITY_REF_EXTERNAL_BIT;
        // External entities are stored per copy: with 4 externals, copy 2 and index 1 read entry
        // 9. An index past the count gives 0.
        return k < rec->ext_count ? rec->ext_entities[(u64)copy * rec->ext_count + k] : 0;
    }
    // The high word of cooked - 1 is the block and the low word the row: cooked 0x200000005 gives
    // block 2, row 4.
    u64 block = (cooked - 1) >> 32;
    u64 row = (cooked - 1) & 0xFFFFFFFFull;
    if (block >= rec->block_count) return 0;
    // Without per-block counts, rows map straight onto each block's first entity.
    if (!rec->block_counts) return rec->block_first[block] + row;
    if ((i64)block == rec->root_block) {
        // The root row is not spawned in its block: it maps to the copy's parent, and the rows
        // after it in that block move up by one.
        if ((i64)row == rec->root_row) return rec->parent_first + copy;
        if ((i64)row > rec->root_row) row -= 1;
    }
    // Copies of a block lie one after another: block count 3, copy 2 and row 1 give block_first +
    // 7.
    return rec->block_first[block] + (u64)copy * rec->block_counts[block] + row;
}

// A cooked asset reference holds its dependency index in the handle's low word; the reference
// may lie at 4-byte alignment (inside a record packed to 4), so its handle is read and written as
// bytes.
static void spawn_asset_ref_at(u8* ref, const SpawnChunkRecord* rec) {
    u64 handle;
    memcpy(&handle, ref + offsetof(BlobAssetRef, handle), 8);
    u32 index = (u32)handle;
    // A dependency index past dep_count gives handle 0.
    handle = index < rec->dep_count ? rec->deps[index] : 0;
    memcpy(ref + offsetof(BlobAssetRef, handle), &handle, 8);
}

void spawn_chunk_asset_ref(BlobAssetRef* ref, void* chunk_record) {
    spawn_asset_ref_at((u8*)ref, (const SpawnChunkRecord*)chunk_record);
}

static void convert_type(const SpawnChunkRecord* rec, u32 copy, const TypeDesc* type, const u8* s, u8* d, Allocator* a,
                         TypePath* path);

static void convert_values(const SpawnChunkRecord* rec, u32 copy, const FieldDesc* f, const u8* s, u8* d, u32 n,
                           Allocator* a, TypePath* path) {
    // Asset references are rewritten in the destination, which already holds the copied bytes,
    // while entity references are read from the source. Typed elements without fields are left as
    // copied.
    if (f->elem_kind == FIELD_KIND_ASSET_REF) {
        for (u32 i = 0; i < n; ++i) spawn_asset_ref_at(d + (u64)i * sizeof(BlobAssetRef), rec);
    } else if (f->elem_kind == FIELD_KIND_ENTITY_REF) {
        for (u32 i = 0; i < n; ++i) {
            u64 v;
            memcpy(&v, s + (u64)i * 8, 8);
            v = spawn_chunk_entity(rec, copy, v);
            memcpy(d + (u64)i * 8, &v, 8);
        }
    } else if (f->type && f->type->field_count) {
        u32 size = f->type->size;
        for (u32 i = 0; i < n; ++i) {
            memcpy(d + (u64)i * size, s + (u64)i * size, size);
            convert_type(rec, copy, f->type, s + (u64)i * size, d + (u64)i * size, a, path);
        }
    }
}

static void convert_field(const SpawnChunkRecord* rec, u32 copy, const TypeDesc* owner, const FieldDesc* f, const u8* s,
                          u8* d, Allocator* a, TypePath* path) {
    const u8* sp = s + f->offset;
    u8* dp = d + f->offset;
    switch (f->kind) {
        case FIELD_KIND_ARRAY: {
            if (!f->is_dynamic_array) return;
            BlobArray cooked;
            memcpy(&cooked, sp, sizeof cooked);
            u32 n = 0, elem = cooked.type_size;
            if (cooked.size) {
                // A zero type size with a non-zero total leaves the whole total as remainder, so
                // the assertion fails before any division.
                u32 rem = elem ? cooked.size % elem : cooked.size;
                KX_ASSERTF(rem == 0,
                           "assert triggered: BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %",
                           fa_u32(cooked.size), fa_u32(elem), fa_u32(rem));
                // 24 bytes of 8-byte elements give 3.
                n = cooked.size / elem;
            }
            DynArray out = {};
            // The live array is exactly full (capacity equals count) and owned by `a`. An empty
            // cooked array leaves data null and needs no allocator.
            out.capacity = n;
            out.count = n;
            out.allocator = a;
            if (n) {
                // Asset references in cooked data may sit at 4-byte alignment and entity
                // references at 8; others use their type's alignment, or 1 if it has none.
                u32 align = f->elem_kind == FIELD_KIND_ASSET_REF   ? 4
                            : f->elem_kind == FIELD_KIND_ENTITY_REF ? 8
                            : f->type && f->type->align            ? f->type->align
                                                                    : 1;
                KX_ASSERTF(a != nullptr, "assert triggered: spawn_convert_field: %.% needs an allocator", fa_cstr(owner ? owner->name : "?"),
                           fa_cstr(f->name));
                out.data = allocator_alloc(a, (u64)n * elem, align, 1);
                // The cooked offset is relative to the field itself.
                const u8* src = sp + cooked.offset;
                memcpy(out.data, src, (u64)n * elem);
                convert_values(rec, copy, f, src, (u8*)out.data, n, a, path);
            }
            memcpy(dp, &out, sizeof out);
            return;
        }
        case FIELD_KIND_FIXED_ARRAY: {
            u32 n = (u32)f->capacity;
            if (f->items_offset) {
                u32 c;
                memcpy(&c, sp, 4);
                n = KX_MIN(n, c);
            }
            // Fixed arrays are converted in place in the destination, with the same clamped count
            // as the writer uses.
            convert_values(rec, copy, f, sp + f->items_offset, dp + f->items_offset, n, a, path);
            return;
        }
        case FIELD_KIND_STRUCT: {
            if (!f->is_pointer) {
                if (f->type) convert_type(rec, copy, f->type, sp, dp, a, path);
                return;
            }
            i32 off;
            // An owned blob is stored as a 4-byte offset from the field; 0 means no blob and
            // leaves a null pointer.
            memcpy(&off, sp, 4);
            void* ptr = nullptr;
            if (off) {
                const u8* blob = sp + off;
                u64 size;
                memcpy(&size, blob + offsetof(BlobAssetHeader, asset_size), 8);
                KX_ASSERTF(a != nullptr, "assert triggered: spawn_convert_field: %.% needs an allocator",
                           fa_cstr(owner ? owner->name : "?"), fa_cstr(f->name));
                // The blob is copied whole, sized by its header, into 16-aligned storage from `a`;
                // its asset references are then mapped to this chunk's dependencies.
                ptr = allocator_alloc(a, size, 16, 1);
                memcpy(ptr, blob, size);
                blob_walk_asset_refs(f->type, ptr, spawn_chunk_asset_ref, (void*)rec);
            }
            memcpy(dp, &ptr, sizeof ptr);
            return;
        }
        case FIELD_KIND_ENTITY_REF: {
            u64 v;
            memcpy(&v, sp, 8);
            v = spawn_chunk_entity(rec, copy, v);
            memcpy(dp, &v, 8);
            return;
        }
        case FIELD_KIND_HANDLE: memset(dp, 0, f->size); return;
        case FIELD_KIND_UNION: {
            // The active variant is chosen from the owning record `s`; when there is none, the
            // bytes stay as copied.
            const UnionVariant* m = blob_union_member(owner, f, s);
            if (!m) return;
            if (m->kind == FIELD_KIND_ASSET_REF) {
                spawn_asset_ref_at(dp, rec);
            } else if (m->kind == FIELD_KIND_STRUCT && m->type) {
                memcpy(dp, sp, m->type->size);
                convert_type(rec, copy, m->type, sp, dp, a, path);
            }
            return;
        }
        case FIELD_KIND_ASSET_REF: spawn_asset_ref_at(dp, rec); return;
        default: return;
    }
}

static void convert_type(const SpawnChunkRecord* rec, u32 copy, const TypeDesc* type, const u8* s, u8* d, Allocator* a,
                         TypePath* path) {
    // A type that type_path_enter refuses is left as copied.
    if (!type_path_enter(path, type)) return;
    for (u32 i = 0; i < type->field_count; ++i) convert_field(rec, copy, type, &type->fields[i], s, d, a, path);
    type_path_leave(path);
}

void spawn_convert_field(const SpawnChunkRecord* rec, u32 copy, const TypeDesc* owner, const FieldDesc* f,
                         const void* source, void* dest, Allocator* a) {
    TypePath path;
    path.depth = 0;
    // The owner is entered first, so the path holds the same chain as when convert_type walks the
    // whole value.
    if (owner) type_path_enter(&path, owner);
    convert_field(rec, copy, owner, f, (const u8*)source, (u8*)dest, a, &path);
}

void spawn_convert_values(const SpawnChunkRecord* rec, u32 copy, const FieldDesc* f, const void* source, void* dest,
                          u32 count, Allocator* a) {
    TypePath path;
    path.depth = 0;
    convert_values(rec, copy, f, (const u8*)source, (u8*)dest, count, a, &path);
}

void component_copy_from_blob(const SpawnChunkRecord* rec, u32 copy, const TypeDesc* type, const void* cooked,
                              void* dest, Allocator* a) {
    // The cooked value is copied whole and then converted in place; `dest` must hold type->size
    // bytes.
    memcpy(dest, cooked, type->size);
    TypePath path;
    path.depth = 0;
    convert_type(rec, copy, type, (const u8*)cooked, (u8*)dest, a, &path);
}

u32 spawn_fill_source_row(const SpawnFillContext* f, u32 k, u32* out_copy) {
    // A fixed row repeats one source row for every destination, and k becomes the copy: 5
    // destinations read fixed_row as copies 0 to 4.
    if (f->fixed_row != -1) {
        *out_copy = k;
        return (u32)f->fixed_row;
    }
    // Without a skipped row or per-block counts, destination k is source row k of copy 0.
    if (f->skip_row == -1 && !f->chunk->block_counts) {
        *out_copy = 0;
        return k;
    }
    // Otherwise the destinations go copy by copy, `rows` at a time, stepping over skip_row: rows
    // 3, skip_row 1 and k 5 give copy 1 and source row 3.
    u32 rows = f->rows ? f->rows : 1;
    *out_copy = k / rows;
    u32 r = k % rows;
    if (f->skip_row != -1 && r >= (u32)f->skip_row) r += 1;
    return r;
}

static Allocator* fill_allocator(const SpawnFillContext* f) {
    // Null when the fill has no allocators, so deep fields must not need one.
    if (!f->allocators) return nullptr;
    ThreadContext* t = tctx_get();
    // Each lane takes the entry of its thread context slot; a thread without a context uses entry
    // 0.
    return &f->allocators[t ? t->slot : 0];
}

void spawn_fill_convert(void* context, void* dest, const void* source, u32 k0, u32 m, EcsEntity) {
    const SpawnFillContext* f = (const SpawnFillContext*)context;
    Allocator* a = fill_allocator(f);
    const u8* src = (const u8*)source;
    u8* dst = (u8*)dest;
    u32 size = f->size;
    // Plain means that destination i is source row k0 + i of copy 0, so the whole run is one copy.
    b32 plain = f->fixed_row == -1 && f->skip_row == -1 && !f->chunk->block_counts;
    if (plain && !(f->flags & COLUMN_FLAG_DEEP)) {
        memcpy(dst, src + (u64)k0 * size, (u64)m * size);
        if (f->flags & COLUMN_FLAG_ASSET_REFS)
            for (u32 i = 0; i < m; ++i) blob_walk_asset_refs(f->type, dst + (u64)i * size, spawn_chunk_asset_ref, f->chunk);
        return;
    }
    for (u32 i = 0; i < m; ++i) {
        u32 copy;
        u32 row = spawn_fill_source_row(f, k0 + i, &copy);
        const u8* s = src + (u64)row * size;
        u8* d = dst + (u64)i * size;
        // Deep columns are converted value by value with the row's copy index, so entity
        // references resolve into the right copy.
        if ((f->flags & COLUMN_FLAG_DEEP) && f->type) {
            component_copy_from_blob(f->chunk, copy, f->type, s, d, a);
        } else {
            memcpy(d, s, size);
            if (f->flags && f->type) blob_walk_asset_refs(f->type, d, spawn_chunk_asset_ref, f->chunk);
        }
    }
}

void spawn_fill_entity_ref(void* context, void* dest, const void* source, u32 k0, u32 m, EcsEntity) {
    const SpawnFillContext* f = (const SpawnFillContext*)context;
    const u8* src = (const u8*)source;
    u8* dst = (u8*)dest;
    // Each value is an 8-byte reference at the start of a row of f->size bytes, mapped into the
    // copy its row belongs to.
    for (u32 i = 0; i < m; ++i) {
        u32 copy;
        u32 row = spawn_fill_source_row(f, k0 + i, &copy);
        u64 v;
        memcpy(&v, src + (u64)row * f->size, 8);
        v = spawn_chunk_entity(f->chunk, copy, v);
        memcpy(dst + (u64)i * f->size, &v, 8);
    }
}

void scene_rehome_owned_storage(EcsWorld* w, void* arg) {
    const SceneRehomeArg* r = (const SceneRehomeArg*)arg;
    EcsComponentInfo* info = ecs_component_info(w, r->component);
    const TypeDesc* type = ecs_component_type(w, r->component);
    // A component without info or a reflected type is left alone.
    if (!info || !type) return;
    if (!info->allocator) {
        if (kEcsChecks)
            LOG_WARN("scene",
                     "scene load: component % owns a DynArray or blob and has no allocator (ecs_component_set_allocator), "
                     "so its loaded storage lives only as long as the scene",
                     fa_cstr(type->name));
        return;
    }
    EcsEntityRecord* rec = ecs_entity_record(w, r->first);
    // The run is taken to start at the first entity's table row; an entity without a table ends
    // the call.
    if (!rec || !rec->table) return;
    EcsTable* t = rec->table;
    i32 column = ecs_table_column_index(t, r->component);
    // The whole run must fit within that table's rows, and the table must have the column.
    if (column < 0 || (u64)t->rows < (u64)rec->row + r->count) return;
    for (u32 i = 0; i < r->count; ++i) {
        // A row that no longer holds entity first + i is skipped, so entities moved since the
        // spawn are not touched.
        if (t->entities[rec->row + i] != r->first + i) continue;
        // The value's owned storage is copied into the component's allocator, in place in the row.
        reflect_deep_copy_value(type, ecs_table_row_ptr(t, rec->row + i, column), info->allocator);
    }
}
