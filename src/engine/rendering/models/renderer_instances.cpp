/*
 * Keeps the submesh instance pool: a handle array of CPU records, side arrays indexed by the
 * handle's slot, and a 64-byte GPU draw record at the same slot index of the draw data buffer.
 * Creation takes, in order, a bone palette, a draw template, the handle slot, a material
 * reference, a transform record and the draw record. Destruction gives all of them back before
 * freeing the slot. Setters edit the CPU record or the draw record and mark the draw record dirty.
 * Any change that could alter static shadow casting reports the old and new world bounds to the
 * invalidation callback under a mutex. renderer_instances_init must run before the other calls,
 * which read r->instances.
 */
#include "engine/rendering/models/renderer_instances.h"

#include <string.h>

#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/offset_allocator.h"
#include "lib/thread_context.h"
#include "os/os_thread.h"

// The size in words of one transform record. Records are allocated, and the transform buffer is
// grown, in these units.
enum : u32 { TRANSFORM_RECORD_WORDS = 12 };

static RendererInstanceState* inst(RendererState* r) { return r->instances; }
// The slot is the low 32 bits of a handle. renderer_submesh_instance_refresh_material rebuilds
// handles as generation << 32 | slot.
static inline u32 handle_slot(u64 h) { return (u32)h; }

void renderer_instances_init(RendererState* r) {
    Allocator* a = &r->allocator;
    RendererInstanceState* s = (RendererInstanceState*)allocator_alloc(a, sizeof(RendererInstanceState), 16, 1);
    // A zero limit means 8192.
    u32 n = r->limits.max_submesh_instances ? r->limits.max_submesh_instances : 8192;
    // The array starts with room for at most 256 instances and may grow up to n.
    handle_array_init(&s->submesh_instances, n < 256 ? n : 256, n, a);
    s->slot_capacity = n;
    // The side arrays are sized for all n slots up front, so any slot the handle array hands out
    // can index them.
    s->previous_transforms = (WorldTransform*)allocator_alloc(a, (u64)n * sizeof(WorldTransform), 16, 1);
    s->local_bounds = (aabb*)allocator_alloc(a, (u64)n * sizeof(aabb), 16, 1);
    s->infos = (RendererSubmeshInstanceInfo*)allocator_alloc(a, (u64)n * sizeof(RendererSubmeshInstanceInfo), 16, 1);
    s->transform_allocations = (u64*)allocator_alloc(a, (u64)n * sizeof(u64), 16, 1);
    // There is one bit per slot, rounded up to whole u64s: n = 8192 needs 128 words and n = 100
    // needs 2.
    s->projection_override_bits = (u64*)allocator_alloc(a, ((u64)n + 63) / 64 * sizeof(u64), 16, 1);
    s->shadow_invalidate_lock = mutex_create();
    r->instances = s;
}

void renderer_instances_shutdown(RendererState* r) {
    // Only the mutex is destroyed here; the arrays came from r->allocator.
    if (r->instances && r->instances->shadow_invalidate_lock) mutex_destroy(r->instances->shadow_invalidate_lock);
}

void renderer_set_shadow_invalidation(RendererState* r, RendererShadowBoundsFn fn, void* user) {
    inst(r)->shadow_invalidate = fn;
    inst(r)->shadow_invalidate_user = user;
}

void renderer_shadow_invalidate(RendererState* r, aabb bounds) {
    // Without a callback this does nothing. With one, the lock serialises calls that come from
    // different threads.
    RendererInstanceState* s = inst(r);
    if (!s->shadow_invalidate) return;
    mutex_lock(s->shadow_invalidate_lock);
    s->shadow_invalidate(s->shadow_invalidate_user, bounds);
    mutex_unlock(s->shadow_invalidate_lock);
}

// ---------------------------------------------------------------------------------------------
// Helpers

static const u8 k_static_caster = SUBMESH_INSTANCE_STATIC_SHADOW | SUBMESH_INSTANCE_CASTS_SHADOW;

// An instance qualifies only when both the static-shadow and casts-shadow bits are set.
static inline b32 static_caster(const RendererSubmeshInstance* i) { return (i->flags & k_static_caster) == k_static_caster; }

RendererDrawData* renderer_submesh_instance_draw_data(RendererState* r, RendererSubmeshInstanceHandle h) {
    // A stale handle gives null; otherwise the record sits at the handle's slot in the mapped
    // buffer.
    if (!handle_array_get(&inst(r)->submesh_instances, h)) return nullptr;
    return (RendererDrawData*)gpu_staged_buffer_mapped_ptr(r->draw_data_buffer) + handle_slot(h);
}

static RendererDrawData* draw_data_at(RendererState* r, u32 slot) {
    return (RendererDrawData*)gpu_staged_buffer_mapped_ptr(r->draw_data_buffer) + slot;
}

static void draw_data_dirty(RendererState* r, u32 slot) { gpu_staged_buffer_mark_dirty(r->draw_data_buffer, slot, 1); }

static RendererDrawTemplateMaterial template_material(const RendererMaterial* m) {
    RendererDrawTemplateMaterial t;
    t.ext_binding_id = m->ext_binding_id;
    t.pipeline_index = m->pipeline_index;
    // MATERIAL_NONE becomes -1 in the template.
    t.shadow_pipeline_index = m->shadow_pipeline_index == MATERIAL_NONE ? -1 : (i32)m->shadow_pipeline_index;
    t.extra_pass_count = m->extra_pass_count;
    return t;
}

// An instance registered with a material is one of its references: the record and its data words
// stay until the last instance leaves, even when the material's owner releases it first.
static void material_register(RendererState* r, RendererMaterialHandle material, u32 slot) {
    renderer_material_add_instance(r, material, slot);
    if (RendererMaterialSlot* s = renderer_material_slot(r, material)) s->ref_count++;
}

static void material_unregister(RendererState* r, u32 slot) {
    RendererMaterialState* m = r->materials;
    // A slot beyond the instance table is treated as having no material (handle 0). The release
    // happens after the slot is removed from the material's instance list.
    RendererMaterialHandle material = slot < m->instance_capacity ? m->instance_material[slot] : 0;
    renderer_material_remove_instance(r, slot);
    if (material) renderer_release_material(r, material);
}

void renderer_palette_write_identity(RendererState* r, u32 base, u32 count) {
    // Each identity entry is 12 floats. A scratch array of count entries is written in one call.
    static const f32 k_identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    f32* m = (f32*)arena_alloc(scratch, (u64)count * sizeof k_identity, 16, 0);
    for (u32 i = 0; i < count; ++i) memcpy(m + 12 * i, k_identity, sizeof k_identity);
    gpu_stream_buffer_write(r->bone_palette, base, m, count);
    // With the gbuffer enabled, the palette has a second copy at base + max_bones, and it gets the
    // same identities.
    if (r->gbuffer_enabled) gpu_stream_buffer_write(r->bone_palette, base + r->limits.max_bones, m, count);
    temp_end(&scope);
}

static u64 transform_record_alloc(RendererState* r) {
    u64 a = oa_alloc(r->transform_allocator, TRANSFORM_RECORD_WORDS);
    KX_ASSERTF(a != OA_NO_SPACE, "assert triggered: renderer: transform pool overflow (bump max_transform_records)");
    // The buffer grows to cover the end of the record. Example: offset 24 needs a count of 36.
    gpu_stream_buffer_ensure_count(r->transforms, (u32)a + TRANSFORM_RECORD_WORDS);
    return a;
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

RendererSubmeshInstanceHandle renderer_create_submesh_instance(RendererState* r, const SubmeshInstanceDesc* desc) {
    return renderer_instantiate_submesh(r, desc, nullptr);
}

RendererSubmeshInstanceHandle renderer_instantiate_submesh(RendererState* r, const SubmeshInstanceDesc* desc,
                                                           const u64* shared_transform) {
    RendererInstanceState* s = inst(r);
    const RendererSubmesh* submesh = renderer_submesh_data(r, desc->submesh);
    KX_ASSERTF(submesh, "assert triggered: instantiate: invalid submesh handle");
    KX_ASSERTF(!(desc->bone_count > 0 && desc->bone_palette),
               "assert triggered: instantiate: an instance owns its palette or borrows one, not both");
    // A material handle with zero upper 32 bits counts as unset, and the submesh's own material is
    // used instead.
    RendererMaterialHandle material = (desc->material >> 32) ? desc->material : submesh->material;
    // The slot is checked first, so the shader lookup only runs for a live handle.
    const RendererMaterial* mat = renderer_material_slot(r, material) ? renderer_material_shader(r, material) : nullptr;
    KX_ASSERTF(mat, "assert triggered: instantiate: no valid material");
    const GeometryPoolEntry geometry = submesh->geometry;

    RendererSubmeshInstance rec = {};
    rec.transform = renderer_transform_or_identity(&desc->transform);
    rec.flags = SUBMESH_INSTANCE_VISIBLE | SUBMESH_INSTANCE_TRANSFORM_DIRTY;
    // Shadow flags are set only when the renderer has shadows enabled.
    if (r->shadows_enabled && desc->casts_shadow) rec.flags |= SUBMESH_INSTANCE_CASTS_SHADOW;
    if (r->shadows_enabled && desc->static_shadow) rec.flags |= SUBMESH_INSTANCE_STATIC_SHADOW;
    if (shared_transform) rec.flags |= SUBMESH_INSTANCE_SHARES_TRANSFORM;
    if (renderer_material_pipeline_info(r, material).is_transparent) rec.flags |= SUBMESH_INSTANCE_TRANSPARENT;
    // The local box comes from the description, or else from the geometry's quantisation box.
    aabb local = desc->bounds ? *desc->bounds : aabb{geometry.bounds_min, geometry.bounds_max};
    // The base is that of a borrowed palette, or -1. An owned palette replaces it below.
    i32 bone_base = desc->bone_palette ? (i32)*desc->bone_palette : -1;
    u32 palette_node = 0;
    if (desc->bone_count > 0) {
        u64 a = oa_alloc(r->bone_palette_allocator, desc->bone_count);
        KX_ASSERTF(a != OA_NO_SPACE, "assert triggered: renderer: bone palette overflow (bump max_bones)");
        // The offset allocator's result carries the offset in the low 32 bits and the node in the
        // high 32. The node is stored in infos so that destruction can rebuild the same u64 for
        // oa_free.
        bone_base = (i32)(u32)a;
        palette_node = (u32)(a >> 32);
        renderer_palette_write_identity(r, (u32)bone_base, desc->bone_count);
    }
    rec.world_bounds = renderer_transform_bounds(&local, &rec.transform);
    RendererDrawTemplateMaterial tm = template_material(mat);
    // The template is keyed by the material and the geometry's index range in the pool.
    rec.draw_template = renderer_draw_template_acquire(r, material, &tm, geometry.indices.offset, geometry.index_count);
    KX_ASSERTF(handle_array_can_add(&s->submesh_instances),
               "assert triggered: renderer: submesh instance count exceeds max_submesh_instances");
    // All pass bits and the low four cascade bits are set. A zero layer mask becomes 1.
    rec.pass_mask = 255;
    rec.cascade_mask = 15;
    rec.layer_mask = desc->layer_mask ? desc->layer_mask : 1;
    RendererSubmeshInstanceHandle h = handle_array_add(&s->submesh_instances, &rec);
    // Only a static caster's area needs invalidation when it appears.
    if (static_caster(&rec)) renderer_shadow_invalidate(r, rec.world_bounds);

    u32 slot = handle_slot(h);
    // The previous transform starts equal to the current one.
    s->previous_transforms[slot] = rec.transform;
    s->local_bounds[slot] = local;
    s->infos[slot] = RendererSubmeshInstanceInfo{desc->submesh, bone_base, desc->bone_count, palette_node, desc->sort_priority};
    material_register(r, material, slot);
    // A shared transform record belongs to the caller. The SHARES_TRANSFORM flag keeps destruction
    // from freeing it.
    s->transform_allocations[slot] = shared_transform ? *shared_transform : transform_record_alloc(r);

    // The draw buffer grows to hold index slot before the record is written there.
    KX_ASSERTF(gpu_staged_buffer_ensure_count(r->draw_data_buffer, slot + 1),
               "assert triggered: renderer: draw data buffer cannot hold slot %", fa_u32(slot));
    *draw_data_at(r, slot) = renderer_draw_data_make(&geometry, mat->buffer_view.first, bone_base,
                                                     (u32)s->transform_allocations[slot]);
    draw_data_dirty(r, slot);
    return h;
}

void renderer_destroy_submesh_instance(RendererState* r, RendererSubmeshInstanceHandle h) {
    RendererInstanceState* s = inst(r);
    RendererSubmeshInstance* i = handle_array_get(&s->submesh_instances, h);
    if (!i) return;
    u32 slot = handle_slot(h);
    // A hidden caster has nothing left in the static shadows to invalidate.
    if (static_caster(i) && (i->flags & SUBMESH_INSTANCE_VISIBLE)) renderer_shadow_invalidate(r, i->world_bounds);
    if (!(i->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM)) oa_free(r->transform_allocator, s->transform_allocations[slot]);
    RendererSubmeshInstanceInfo* info = &s->infos[slot];
    // The allocator handle is rebuilt as node << 32 | offset, exactly as it was split at creation.
    if (info->bone_count > 0) oa_free(r->bone_palette_allocator, ((u64)info->palette_node << 32) | (u32)info->bone_base);
    renderer_draw_template_release(r, i->draw_template);
    material_unregister(r, slot);
    // The override bit, the count and the record flag are all cleared, so the slot's next occupant
    // starts without the override.
    u64 bit = 1ull << (slot & 63);
    if (s->projection_override_bits[slot / 64] & bit) {
        s->projection_override_bits[slot / 64] &= ~bit;
        s->projection_override_count--;
        draw_data_at(r, slot)->packed_flags &= ~(u32)RENDERER_DRAW_PROJECTION_OVERRIDE;
        draw_data_dirty(r, slot);
    }
    // The slot is freed last, after every resource indexed by it has been returned.
    handle_array_remove(&s->submesh_instances, h);
}

// ---------------------------------------------------------------------------------------------
// Setters

void renderer_set_submesh_instance_transform(RendererState* r, RendererSubmeshInstanceHandle h, const WorldTransform* t) {
    RendererInstanceState* s = inst(r);
    RendererSubmeshInstance* i = handle_array_get(&s->submesh_instances, h);
    // Comparison is bytewise, so an identical transform costs nothing. The new value is stored as
    // given, not passed through renderer_transform_or_identity.
    if (!i || memcmp(&i->transform, t, sizeof *t) == 0) return;
    // The old bounds are invalidated before the update and the new ones after it, because a moving
    // caster leaves one area and enters another.
    if (static_caster(i)) renderer_shadow_invalidate(r, i->world_bounds);
    i->transform = *t;
    i->world_bounds = renderer_transform_bounds(&s->local_bounds[handle_slot(h)], t);
    if (static_caster(i)) renderer_shadow_invalidate(r, i->world_bounds);
    i->flags |= SUBMESH_INSTANCE_TRANSFORM_DIRTY;
}

void renderer_set_submesh_instance_visible(RendererState* r, RendererSubmeshInstanceHandle h, b32 visible) {
    RendererSubmeshInstance* i = handle_array_get(&inst(r)->submesh_instances, h);
    if (!i) return;
    b32 was = (i->flags & SUBMESH_INSTANCE_VISIBLE) != 0;
    // Invalidation happens only on an actual change of visibility.
    if (was != (visible != 0) && static_caster(i)) renderer_shadow_invalidate(r, i->world_bounds);
    if (visible) i->flags |= SUBMESH_INSTANCE_VISIBLE;
    else i->flags &= (u8)~SUBMESH_INSTANCE_VISIBLE;
}

void renderer_set_submesh_instance_layer(RendererState* r, RendererSubmeshInstanceHandle h, u8 layer_mask) {
    RendererSubmeshInstance* i = handle_array_get(&inst(r)->submesh_instances, h);
    if (!i || i->layer_mask == layer_mask) return;
    // Only a change in a bit that is set in the renderer's layer mask invalidates.
    if (((i->layer_mask ^ layer_mask) & r->layer_mask) && static_caster(i)) renderer_shadow_invalidate(r, i->world_bounds);
    i->layer_mask = layer_mask;
}

void renderer_set_submesh_instance_casts_shadow(RendererState* r, RendererSubmeshInstanceHandle h, b32 casts) {
    RendererSubmeshInstance* i = handle_array_get(&inst(r)->submesh_instances, h);
    if (!i) return;
    u8 old = i->flags;
    // With shadows disabled the bit can only be cleared.
    if (r->shadows_enabled && casts) i->flags |= SUBMESH_INSTANCE_CASTS_SHADOW;
    else i->flags &= (u8)~SUBMESH_INSTANCE_CASTS_SHADOW;
    // A change matters for static shadows only when the instance is static.
    if (((old ^ i->flags) & SUBMESH_INSTANCE_CASTS_SHADOW) && (i->flags & SUBMESH_INSTANCE_STATIC_SHADOW))
        renderer_shadow_invalidate(r, i->world_bounds);
}

void renderer_set_submesh_instance_static_shadow(RendererState* r, RendererSubmeshInstanceHandle h, b32 is_static) {
    RendererSubmeshInstance* i = handle_array_get(&inst(r)->submesh_instances, h);
    if (!i) return;
    u8 old = i->flags;
    if (r->shadows_enabled && is_static) i->flags |= SUBMESH_INSTANCE_STATIC_SHADOW;
    else i->flags &= (u8)~SUBMESH_INSTANCE_STATIC_SHADOW;
    if (!((old ^ i->flags) & SUBMESH_INSTANCE_STATIC_SHADOW)) return;
    // The static cache is reset whenever the static bit changes. Bounds are invalidated only if
    // the instance casts.
    i->static_cache = 0;
    if (i->flags & SUBMESH_INSTANCE_CASTS_SHADOW) renderer_shadow_invalidate(r, i->world_bounds);
}

void renderer_set_submesh_instance_sort_priority(RendererState* r, RendererSubmeshInstanceHandle h, i16 priority) {
    if (!handle_array_get(&inst(r)->submesh_instances, h)) return;
    inst(r)->infos[handle_slot(h)].sort_priority = priority;
}

void renderer_set_submesh_instance_material(RendererState* r, RendererSubmeshInstanceHandle h, RendererMaterialHandle material) {
    RendererInstanceState* s = inst(r);
    RendererSubmeshInstance* i = handle_array_get(&s->submesh_instances, h);
    const RendererMaterial* mat = renderer_material_slot(r, material) ? renderer_material_shader(r, material) : nullptr;
    if (!i || !mat) return;
    const RendererDrawTemplate* old = renderer_draw_template(r, i->draw_template);
    if (!old) return;
    // The index range is kept from the old template; only the material part changes.
    u32 first_index = old->first_index, index_count = old->index_count;
    RendererDrawTemplateMaterial tm = template_material(mat);
    // The new template is acquired before the old one is released.
    u16 next = renderer_draw_template_acquire(r, material, &tm, first_index, index_count);
    renderer_draw_template_release(r, i->draw_template);
    i->draw_template = next;
    u32 slot = handle_slot(h);
    // Registration is redone only for a different material, so setting the same material does not
    // add a second reference. The shader is read again after registration.
    if (r->materials->instance_material[slot] != material) {
        material_unregister(r, slot);
        material_register(r, material, slot);
        mat = renderer_material_shader(r, material);
    }
    if (renderer_material_pipeline_info(r, material).is_transparent) i->flags |= SUBMESH_INSTANCE_TRANSPARENT;
    else i->flags &= (u8)~SUBMESH_INSTANCE_TRANSPARENT;
    draw_data_at(r, slot)->material_slot = mat->buffer_view.first;
    draw_data_dirty(r, slot);
}

void renderer_set_submesh_instance_projection_override(RendererState* r, RendererSubmeshInstanceHandle h, b32 on) {
    RendererInstanceState* s = inst(r);
    if (!handle_array_get(&s->submesh_instances, h)) return;
    u32 slot = handle_slot(h);
    u64 bit = 1ull << (slot & 63);
    b32 set = (s->projection_override_bits[slot / 64] & bit) != 0;
    // An unchanged state returns early, which keeps projection_override_count equal to the number
    // of set bits.
    if (set == (on != 0)) return;
    s->projection_override_bits[slot / 64] ^= bit;
    RendererDrawData* d = draw_data_at(r, slot);
    if (on) {
        s->projection_override_count++;
        d->packed_flags |= RENDERER_DRAW_PROJECTION_OVERRIDE;
    } else {
        s->projection_override_count--;
        d->packed_flags &= ~(u32)RENDERER_DRAW_PROJECTION_OVERRIDE;
    }
    draw_data_dirty(r, slot);
}

void renderer_submesh_instance_refresh_material(RendererState* r, u32 slot) {
    RendererInstanceState* s = inst(r);
    // Slots never handed out are ignored.
    if (slot >= s->submesh_instances.slots_used) return;
    // The handle is rebuilt with the slot's current generation, and the null check below covers a
    // slot that holds no live instance.
    RendererSubmeshInstanceHandle h = ((u64)s->submesh_instances.slots[slot].generation << 32) | slot;
    RendererSubmeshInstance* i = handle_array_get(&s->submesh_instances, h);
    RendererMaterialHandle material = r->materials->instance_material[slot];
    const RendererMaterial* mat = renderer_material_shader(r, material);
    // RENDERER_NO_DRAW_TEMPLATE is passed when there is no instance, so old stays null and the
    // early return applies.
    const RendererDrawTemplate* old = renderer_draw_template(r, i ? (u32)i->draw_template : (u32)RENDERER_NO_DRAW_TEMPLATE);
    if (!i || !mat || !old) return;
    RendererDrawTemplateMaterial tm = template_material(mat);
    u16 next = renderer_draw_template_acquire(r, material, &tm, old->first_index, old->index_count);
    renderer_draw_template_release(r, i->draw_template);
    i->draw_template = next;
    if (renderer_material_pipeline_info(r, material).is_transparent) i->flags |= SUBMESH_INSTANCE_TRANSPARENT;
    else i->flags &= (u8)~SUBMESH_INSTANCE_TRANSPARENT;
    draw_data_at(r, slot)->material_slot = mat->buffer_view.first;
    draw_data_dirty(r, slot);
}

// ---------------------------------------------------------------------------------------------
// Lookups

RendererSubmeshInstance* renderer_submesh_instance_data(RendererState* r, RendererSubmeshInstanceHandle h) {
    // This returns null before renderer_instances_init has run.
    return r->instances ? handle_array_get(&r->instances->submesh_instances, h) : nullptr;
}

RendererSubmeshInstanceInfo* renderer_submesh_instance_slot(RendererState* r, RendererSubmeshInstanceHandle h) {
    if (!renderer_submesh_instance_data(r, h)) return nullptr;
    return &r->instances->infos[handle_slot(h)];
}
