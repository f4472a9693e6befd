#include "engine/assets/entity_cook.h"

#include <string.h>

#include "lib/log.h"

void entity_cook_context_init(EntityCookContext* ctx, BlobBuilder* builder, Allocator* temp, const EntityCookSid* sids,
                              u32 sid_count) {
    memset(ctx, 0, sizeof *ctx);
    ctx->builder = builder;
    hash_index_init(&ctx->sid_map, temp, hash_map_slots_for(sid_count), sizeof(EntityCookSid), hash_u64, hash_eq_ptr, sids);
    for (u32 i = 0; i < sid_count; ++i)
        if (hash_index_find(&ctx->sid_map, &sids[i].stable_id) == HASH_MAP_NONE)
            hash_index_put(&ctx->sid_map, &sids[i].stable_id, i);
    hash_map_init(&ctx->external_sids, temp, hash_map_slots_for(0), sizeof(u64), hash_u64, hash_eq_ptr);
    hash_map_init(&ctx->dep_paths, temp, hash_map_slots_for(0), sizeof(HashBytesKey), hash_bytes, hash_eq_bytes);
}

u64 cook_encode_entity_ref(EntityCookContext* ctx, u64 stable_id) {
    if (stable_id == 0) return 0;
    u32 i = hash_index_find(&ctx->sid_map, &stable_id);
    if (i != HASH_MAP_NONE) return ((const EntityCookSid*)ctx->sid_map.entries)[i].encoded;
    u32 index = hash_map_intern(&ctx->external_sids, &stable_id, &stable_id, nullptr);
    return (1ull << 63) | index;
}

void cook_intern_asset_ref(EntityCookContext* ctx, const BlobAssetRef* src_ref, BlobAssetRef* dst_ref) {
    u32 index = HASH_MAP_NONE;
    if (src_ref->path.len) {
        HashBytesKey key = {(const u8*)&src_ref->path + src_ref->path.offset, src_ref->path.len};
        index = hash_map_intern(&ctx->dep_paths, &key, &key, nullptr);
    }
    memset(&dst_ref->path, 0, sizeof dst_ref->path);
    dst_ref->handle = index;
}

void cook_intern_asset_ref_cb(BlobAssetRef* ref, void* ctx) { cook_intern_asset_ref((EntityCookContext*)ctx, ref, ref); }

static void rewrite_struct(EntityCookContext* ctx, const TypeDesc* n, const u8* s, u8* d) {
    memcpy(d, s, n->size);
    for (u32 i = 0; i < n->field_count; ++i) cook_rewrite_field(ctx, n, &n->fields[i], s, d);
}

void cook_rewrite_elements(EntityCookContext* ctx, const FieldDesc* f, const void* src_elements, void* dst_elements,
                           u32 count) {
    const u8* src = (const u8*)src_elements;
    u8* dst = (u8*)dst_elements;
    if (f->elem_kind == FIELD_KIND_ASSET_REF) {
        for (u32 i = 0; i < count; ++i)
            cook_intern_asset_ref(ctx, (const BlobAssetRef*)(src + 24ull * i), (BlobAssetRef*)(dst + 24ull * i));
        return;
    }
    if (f->elem_kind == FIELD_KIND_ENTITY_REF) {
        for (u32 i = 0; i < count; ++i) {
            u64 k;
            memcpy(&k, src + 8ull * i, 8);
            u64 e = cook_encode_entity_ref(ctx, k);
            memcpy(dst + 8ull * i, &e, 8);
        }
        return;
    }
    const TypeDesc* n = f->type;
    if (!n || n->field_count == 0) return;
    for (u32 i = 0; i < count; ++i) rewrite_struct(ctx, n, src + (u64)n->size * i, dst + (u64)n->size * i);
}

void cook_rewrite_field(EntityCookContext* ctx, const TypeDesc* type, const FieldDesc* f, const void* src_value,
                        void* dst_value) {
    const u8* s = (const u8*)src_value + f->offset;
    u8* d = (u8*)dst_value + f->offset;
    switch (f->kind) {
        case FIELD_KIND_ARRAY: {
            BlobArray a;
            memcpy(&a, s, sizeof a);
            if (a.size == 0) {
                memset(d, 0, sizeof(BlobArray));
                return;
            }
            u32 rem = a.type_size ? a.size % a.type_size : a.size;
            KX_ASSERTF(rem == 0, "assert triggered: BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %",
                       fa_u32(a.size), fa_u32(a.type_size), fa_u32(rem));
            u32 count = a.size / a.type_size;
            u32 align = f->elem_kind == FIELD_KIND_ASSET_REF  ? 4
                        : f->elem_kind == FIELD_KIND_ENTITY_REF ? 8
                        : f->type                               ? f->type->align
                                                                : 1;
            u8* out = (u8*)blob_builder_alloc(ctx->builder, count * a.type_size, align, nullptr);
            BlobArray* da = (BlobArray*)d;
            blob_builder_set_ptr(ctx->builder, &da->offset, out);
            da->size = count * a.type_size;
            da->type_size = a.type_size;
            da->typehash = a.typehash;
            const u8* elements = s + a.offset;
            memcpy(out, elements, da->size);
            cook_rewrite_elements(ctx, f, elements, out, count);
            return;
        }
        case FIELD_KIND_FIXED_ARRAY: {
            u32 count = (u32)f->capacity;
            if (f->items_offset) {
                u32 n;
                memcpy(&n, s, 4);
                count = KX_MIN(count, n);
            }
            cook_rewrite_elements(ctx, f, s + f->items_offset, d + f->items_offset, count);
            return;
        }
        case FIELD_KIND_STRUCT: {
            if (f->is_pointer) {
                i32 off;
                memcpy(&off, s, 4);
                memset(d, 0, 4);
                if (off == 0 || !f->type) return;
                const BlobAssetHeader* h = (const BlobAssetHeader*)(s + off);
                u32 n = (u32)h->asset_size;
                u8* copy = (u8*)blob_builder_alloc(ctx->builder, n, 16, nullptr);
                blob_builder_set_ptr(ctx->builder, (i32*)d, copy);
                memcpy(copy, h, n);
                blob_walk_asset_refs(f->type, copy, cook_intern_asset_ref_cb, ctx);
                return;
            }
            if (f->type) rewrite_struct(ctx, f->type, s, d);
            return;
        }
        case FIELD_KIND_ENTITY_REF: {
            u64 k;
            memcpy(&k, s, 8);
            u64 e = cook_encode_entity_ref(ctx, k);
            memcpy(d, &e, 8);
            return;
        }
        case FIELD_KIND_HANDLE: memset(d, 0, f->size); return;
        case FIELD_KIND_UNION: {
            const UnionVariant* m = blob_union_member(type, f, src_value);
            if (!m) return;
            if (m->kind == FIELD_KIND_STRUCT && m->type) rewrite_struct(ctx, m->type, s, d);
            else if (m->kind == FIELD_KIND_ASSET_REF) cook_intern_asset_ref(ctx, (const BlobAssetRef*)s, (BlobAssetRef*)d);
            return;
        }
        case FIELD_KIND_ASSET_REF: cook_intern_asset_ref(ctx, (const BlobAssetRef*)s, (BlobAssetRef*)d); return;
        default: return;
    }
}
