/*
 * A registry of render features held in a growable slot array on the RendererState. Features are
 * addressed by handles that pack a slot generation in the upper 16 bits and index + 1 in the lower
 * 16, so handles of a removed feature stop resolving. Registration validates the descriptor,
 * reuses the first free slot and rebuilds the per-phase lists sorted by order, then serial. Each
 * frame, renderer_update_features marks features active from their pipelines' state and ready
 * callback. renderer_refresh_feature_outputs binds the published or default textures to materials,
 * and renderer_run_phase calls the active features' record callbacks in list order. Adding,
 * removing and requiring are asserted outside draw_frame.
 */
#include "engine/rendering/renderer_features.h"

#include <string.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/strings.h"

RendererFeatureSlot* renderer_feature_slot_at(RendererState* r, u32 index) {
    // As the refetch in renderer_remove_feature shows, a slot pointer must not be held across
    // calls that may grow the array.
    if (index >= r->feature_slots.count) return nullptr;
    return DYN_ARRAY_AT(RendererFeatureSlot, &r->feature_slots, index);
}

// Index + 1 keeps handle 0 free to mean none. Example: slot 2 at generation 5 gives 0x00050003.
static RendererFeatureHandle slot_handle(const RendererFeatureSlot* s, u32 index) { return ((u32)s->generation << 16) | (index + 1); }

RendererFeatureHandle renderer_feature_handle_at(RendererState* r, u32 index) {
    RendererFeatureSlot* s = renderer_feature_slot_at(r, index);
    return s && s->in_use ? slot_handle(s, index) : 0;
}

RendererFeatureSlot* renderer_feature_slot(RendererState* r, RendererFeatureHandle handle) {
    if (handle == 0) return nullptr;
    u32 index = (handle & 0xFFFFu) - 1;
    RendererFeatureSlot* s = renderer_feature_slot_at(r, index);
    // Removal bumps the slot's generation, so an old handle fails this check once the slot is
    // reused.
    if (!s || !s->in_use || s->generation != (u16)(handle >> 16)) return nullptr;
    return s;
}

b32 renderer_feature_index_active(RendererState* r, i32 index) {
    // A negative index names no feature and counts as active.
    if (index < 0) return 1;
    RendererFeatureSlot* s = renderer_feature_slot_at(r, (u32)index);
    return s && s->in_use && s->active;
}

// Every list is rebuilt from the slots in index order; insertion from the back keeps each list
// ascending by order, ties in registration (serial) order.
static void rebuild_phase_lists(RendererState* r) {
    for (u32 p = 0; p < RENDERER_PHASE_COUNT; ++p) r->phase_lists[p].count = 0;
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use) continue;
        for (u32 p = 0; p < RENDERER_PHASE_COUNT; ++p) {
            if (!s->record[p]) continue;
            DynArray* list = &r->phase_lists[p];
            // The new index is appended, then shifted left past every entry with a greater order,
            // or an equal order and a later serial. Example: [a order 0, b order 10] plus c order
            // 5 gives [a, c, b].
            dyn_array_append(list, &i, sizeof i);
            u32* items = (u32*)list->data;
            u32 j = list->count - 1;
            for (; j > 0; --j) {
                RendererFeatureSlot* before = renderer_feature_slot_at(r, items[j - 1]);
                if (before->order < s->order || (before->order == s->order && before->serial < s->serial)) break;
                items[j] = items[j - 1];
            }
            items[j] = i;
        }
    }
}

static b32 output_hash_published(RendererState* r, u32 hash) {
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use) continue;
        for (u32 o = 0; o < s->output_count; ++o) {
            // Only hashes are compared, so two names with the same FNV-1a hash count as one
            // output.
            if (s->outputs[o].name_hash == hash) return 1;
        }
    }
    return 0;
}

// The registration checks in order; false after logging the refusal.
static b32 feature_desc_valid(RendererState* r, const RendererFeatureDesc* d, u32* output_count) {
    u32 len = cstr_len(d->name);
    if (len == 0) {
        LOG_ERROR("rendering", "renderer_add_feature: name is required");
        return 0;
    }
    if (len > RENDERER_FEATURE_NAME_MAX) {
        LOG_ERROR("rendering", "renderer_add_feature: name % exceeds % chars", fa_cstr(d->name), fa_u32(RENDERER_FEATURE_NAME_MAX));
        return 0;
    }
    if (renderer_find_feature(r, d->name)) {
        LOG_ERROR("rendering", "renderer_add_feature: feature % already registered", fa_cstr(d->name));
        return 0;
    }
    // A normals reader needs a pre-pass that writes normals.
    if ((d->flags & RENDERER_FEATURE_READS_NORMALS) && !r->prepass_normals) {
        LOG_ERROR("rendering", "renderer_add_feature: feature % reads NORMALS but the depth pre-pass writes none (init with prepass_normals)",
                  fa_cstr(d->name));
        return 0;
    }
    if (d->lighting_slots & ~(u32)RENDERER_LIGHTING_SLOTS_VALID) {
        LOG_ERROR("rendering", "renderer_add_feature: feature % provides invalid lighting slots %", fa_cstr(d->name), fa_u32(d->lighting_slots));
        return 0;
    }
    // Each lighting slot bit may have one provider; the first overlapping feature is named in the
    // log.
    for (u32 i = 0; i < r->feature_slots.count && d->lighting_slots; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        u32 overlap = s->in_use ? s->lighting_slots & d->lighting_slots : 0;
        if (overlap) {
            LOG_ERROR("rendering", "renderer_add_feature: feature % provides lighting slots % already provided by %", fa_cstr(d->name),
                      fa_u32(overlap), fa_cstr(s->name));
            return 0;
        }
    }
    u32 n = 0;
    while (n < RENDERER_FEATURE_MAX_OUTPUTS && d->outputs[n].name) ++n;
    for (u32 o = 0; o < n; ++o) {
        u32 olen = cstr_len(d->outputs[o].name);
        if (olen == 0 || olen > RENDERER_FEATURE_NAME_MAX) {
            LOG_ERROR("rendering", "renderer_add_feature: feature % output name must be 1..% chars", fa_cstr(d->name),
                      fa_u32(RENDERER_FEATURE_NAME_MAX));
            return 0;
        }
        u32 hash = fnv1a32_cstr(d->outputs[o].name);
        b32 taken = output_hash_published(r, hash);
        // Earlier outputs of the same descriptor also count as taken.
        for (u32 e = 0; e < o && !taken; ++e) taken = fnv1a32_cstr(d->outputs[e].name) == hash;
        if (taken) {
            LOG_ERROR("rendering", "renderer_add_feature: output % of feature % is already published", fa_cstr(d->outputs[o].name),
                      fa_cstr(d->name));
            return 0;
        }
    }
    *output_count = n;
    return 1;
}

static u32 take_slot(RendererState* r) {
    // The lowest free slot is reused; a new zeroed slot is appended only when none is free.
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        if (!renderer_feature_slot_at(r, i)->in_use) return i;
    }
    u32 index = r->feature_slots.count;
    KX_ASSERTF(index < RENDERER_FEATURE_MAX_SLOTS, "assert triggered: renderer: feature registry full (%)", fa_u32(RENDERER_FEATURE_MAX_SLOTS));
    RendererFeatureSlot fresh = {};
    dyn_array_append(&r->feature_slots, &fresh, sizeof fresh);
    return index;
}

RendererFeatureHandle renderer_add_feature(RendererState* r, const RendererFeatureDesc* d) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_add_feature: must not be called during draw_frame");
    u32 output_count = 0;
    if (!feature_desc_valid(r, d, &output_count)) return 0;
    u32 index = take_slot(r);
    RendererFeatureSlot* s = renderer_feature_slot_at(r, index);
    // The generation survives the memset, so handles of the slot's previous occupant stay invalid.
    u16 generation = s->generation;
    memset(s, 0, sizeof *s);
    s->generation = generation;
    str_copy_trunc(s->name, sizeof s->name, d->name, cstr_len(d->name));
    s->user = d->user;
    memcpy(s->record, d->record, sizeof s->record);
    memcpy(s->want, d->want, sizeof s->want);
    s->prepare = d->prepare;
    s->resize = d->resize;
    s->history_reset = d->history_reset;
    s->destroy = d->destroy;
    s->quality = d->quality;
    s->ready = d->ready;
    s->flags = d->flags;
    s->order = d->order;
    s->layer_mask = d->layer_mask;
    s->static_shadow = d->static_shadow;
    s->lighting_slots = d->lighting_slots;
    s->output_count = output_count;
    for (u32 o = 0; o < output_count; ++o) {
        RendererFeatureOutput* out = &s->outputs[o];
        str_copy_trunc(out->name, sizeof out->name, d->outputs[o].name, cstr_len(d->outputs[o].name));
        out->name_hash = fnv1a32_cstr(d->outputs[o].name);
        out->texture_kind = d->outputs[o].texture_kind;
        out->default_texture = d->outputs[o].default_texture;
    }
    // The quality callback is queued for renderer_call_pending_quality only while a quality level
    // is set.
    s->quality_pending = d->quality && r->quality_level != RENDERER_QUALITY_NONE;
    // Serials rise with each registration and break ties between equal orders in the phase lists.
    s->serial = r->feature_next_serial++;
    s->in_use = 1;
    r->feature_live_count++;
    // Rebuilt after in_use is set, so the new slot is included.
    rebuild_phase_lists(r);
    // 0 is returned only on refusal.
    return slot_handle(s, index);
}

// Blocks the feature owned return to the renderer's defaults; those without defaults go (the last
// entry takes the place).
static void release_owned_blocks(RendererState* r, i32 index) {
    u32 i = 0;
    while (i < r->uniform_blocks.count) {
        RendererUniformBlock* b = DYN_ARRAY_AT(RendererUniformBlock, &r->uniform_blocks, i);
        if (b->owner != index) {
            ++i;
            continue;
        }
        if (b->default_data) {
            memcpy(b->data, b->default_data, b->size);
            b->owner = -1;
            ++i;
            continue;
        }
        *b = *DYN_ARRAY_AT(RendererUniformBlock, &r->uniform_blocks, r->uniform_blocks.count - 1);
        r->uniform_blocks.count--;
    }
}

void renderer_remove_feature(RendererState* r, RendererFeatureHandle handle) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_remove_feature: must not be called during draw_frame");
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    if (!s) return;
    i32 index = (i32)(handle & 0xFFFFu) - 1;
    // Cleared before destroy runs, so lookups by this handle or name inside the callback no longer
    // find the feature.
    s->in_use = 0;
    // Roles held through this handle are dropped: the main light, the jitter source (with the LOD
    // bias recomputed) and the shadow provider with its views and state.
    if (r->main_light_source == handle) r->main_light_source = 0;
    if (r->jitter_source == handle) {
        r->jitter_source = 0;
        renderer_update_lod_bias(r);
    }
    if (r->shadow_provider == handle) {
        r->shadow_provider = 0;
        r->shadow_view_count = 0;
        if (r->frame->shadow_provider.invalidate_bounds) renderer_set_shadow_invalidation(r, nullptr, nullptr);
        memset(&r->frame->shadow_provider, 0, sizeof r->frame->shadow_provider);
    }
    if (s->destroy) s->destroy(r, s->user);
    s = renderer_feature_slot_at(r, (u32)index);  // the callback may have grown the slot array
    release_owned_blocks(r, index);
    r->lighting_dirty = 1;
    // Bumped after destroy, so any handle to this slot now fails renderer_feature_slot even after
    // reuse.
    s->generation++;
    r->feature_live_count--;
    rebuild_phase_lists(r);
}

void renderer_remove_all_features(RendererState* r) {
    // Removal leaves the slot in the array, so indices stay stable; count is reread on each pass.
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (s->in_use) renderer_remove_feature(r, slot_handle(s, i));
    }
}

RendererFeatureHandle renderer_find_feature(RendererState* r, const char* name) {
    u32 len = cstr_len(name);
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        // Returns the first in-use slot whose name matches exactly, length included.
        if (s->in_use && str_equal_len(s->name, cstr_len(s->name), name, len)) return slot_handle(s, i);
    }
    return 0;
}

void* renderer_feature_user_data(RendererState* r, RendererFeatureHandle handle) {
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    return s ? s->user : nullptr;
}

void renderer_feature_publish(RendererState* r, RendererFeatureHandle handle, const char* output, u64 texture) {
    KX_ASSERTF(!r->in_draw_frame || r->recording_feature >= 0,
               "assert triggered: renderer_feature_publish: during draw_frame only from a record fn");
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    if (!s) return;
    u32 hash = fnv1a32_cstr(output);
    for (u32 o = 0; o < s->output_count; ++o) {
        // Stored only; the texture reaches materials at the next renderer_refresh_feature_outputs.
        if (s->outputs[o].name_hash == hash) {
            s->outputs[o].published = texture;
            return;
        }
    }
    LOG_ERROR("rendering", "renderer_feature_publish: feature % declares no output %", fa_cstr(s->name), fa_cstr(output));
}

void renderer_feature_publish_buffer(RendererState* r, RendererFeatureHandle handle, const char* name, u64 buffer) {
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    if (!s) return;
    u32 hash = fnv1a32_cstr(name);
    // Publishing the same name again overwrites the buffer; a new name is appended, up to
    // RENDERER_FEATURE_MAX_BUFFERS.
    for (u32 i = 0; i < s->buffer_count; ++i) {
        if (s->buffers[i].name_hash == hash) {
            s->buffers[i].buffer = buffer;
            return;
        }
    }
    if (s->buffer_count == RENDERER_FEATURE_MAX_BUFFERS) {
        LOG_ERROR("rendering", "renderer_feature_publish_buffer: feature % publishes more than % buffers", fa_cstr(s->name),
                  fa_u32(RENDERER_FEATURE_MAX_BUFFERS));
        return;
    }
    s->buffers[s->buffer_count++] = RendererFeatureBuffer{hash, buffer};
}

u64 renderer_find_published_buffer(RendererState* r, u32 name_hash) {
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use) continue;
        for (u32 b = 0; b < s->buffer_count; ++b) {
            // A buffer counts only with non-zero upper 32 bits. Otherwise a name registered as
            // neutral storage gets the shared neutral block, and any other name gets 0.
            if (s->buffers[b].name_hash == name_hash && s->buffers[b].buffer > 0xFFFFFFFFull) return s->buffers[b].buffer;
        }
    }
    for (u32 i = 0; i < r->neutral_storage_names.count; ++i)
        if (*DYN_ARRAY_AT(u32, &r->neutral_storage_names, i) == name_hash) return r->neutral_storage_block;
    return 0;
}

void renderer_feature_require(RendererState* r, RendererFeatureHandle handle, const GpuPipeline* pipelines, u32 pipeline_count,
                              const u64* compute_pipelines, u32 compute_pipeline_count) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_feature_require: must not be called during draw_frame");
    KX_ASSERTF(pipeline_count <= RENDERER_FEATURE_MAX_PIPELINES && compute_pipeline_count <= RENDERER_FEATURE_MAX_PIPELINES,
               "assert triggered: renderer_feature_require: at most % pipelines of each kind", fa_u32(RENDERER_FEATURE_MAX_PIPELINES));
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    if (!s) return;
    // The caller's arrays are kept by pointer, so they must stay valid while the slot uses them.
    s->pipelines = pipelines;
    s->pipeline_count = pipeline_count;
    s->compute_pipelines = compute_pipelines;
    s->compute_pipeline_count = compute_pipeline_count;
    // Clears a disabled state left by a failed pipeline, so the feature is judged again.
    s->disabled = 0;
}

// 0 pending, 1 ready, 2 failed over every required pipeline.
static u32 required_pipelines_state(const RendererFeatureSlot* s) {
    // FAILED wins over PENDING, which wins over READY; a feature with no required pipelines is
    // ready.
    u32 state = GPU_PIPELINE_READY;
    for (u32 i = 0; i < s->pipeline_count; ++i) {
        u32 p = gpu_pipeline_state(s->pipelines[i]);
        if (p == GPU_PIPELINE_FAILED) return GPU_PIPELINE_FAILED;
        if (p == GPU_PIPELINE_PENDING) state = GPU_PIPELINE_PENDING;
    }
    for (u32 i = 0; i < s->compute_pipeline_count; ++i) {
        u32 p = gpu_compute_pipeline_state(s->compute_pipelines[i]);
        if (p == GPU_PIPELINE_FAILED) return GPU_PIPELINE_FAILED;
        if (p == GPU_PIPELINE_PENDING) state = GPU_PIPELINE_PENDING;
    }
    return state;
}

void renderer_update_features(RendererState* r) {
    memset(r->phase_active_count, 0, sizeof r->phase_active_count);
    r->phase_depth_readers = 0;
    r->static_shadow_count = 0;
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use || s->disabled) continue;
        s->active = 0;
        u32 state = required_pipelines_state(s);
        // Once disabled, the feature is skipped on every call until renderer_feature_require
        // clears the flag.
        if (state == GPU_PIPELINE_FAILED) {
            s->disabled = 1;
            LOG_ERROR("rendering", "renderer: feature % disabled: a required pipeline failed", fa_cstr(s->name));
            continue;
        }
        // Pending pipelines or a false ready callback leave the feature inactive only for this
        // frame.
        if (state == GPU_PIPELINE_PENDING || (s->ready && !s->ready(s->user))) continue;
        s->active = 1;
        for (u32 p = 0; p < RENDERER_PHASE_COUNT; ++p) {
            if (!s->record[p]) continue;
            r->phase_active_count[p]++;
            // One bit per phase that has an active depth reader.
            if (s->flags & RENDERER_FEATURE_READS_DEPTH) r->phase_depth_readers |= 1u << p;
        }
        if (s->static_shadow && s->record[RENDERER_PHASE_SHADOW]) r->static_shadow_count++;
    }
}

void renderer_call_pending_quality(RendererState* r) {
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use || !s->quality_pending) continue;
        // The flag is cleared before the call. Registration sets it only when a quality callback
        // exists.
        s->quality_pending = 0;
        s->quality(r, r->quality_level, s->user);
    }
}

// The default texture for an output of a texture kind while nothing is published.
static u64 default_output_texture(RendererState* r, u32 kind, u32 index) {
    // Array and volume kinds pick from their default sets, and an index above 4 falls back to
    // entry 1. Other kinds map 2 to flat normal, 3 to black, 4 to magenta and anything else to
    // white.
    if (kind == 2 || kind == 3) {
        const u64* set = kind == 2 ? r->default_array_textures : r->default_volume_textures;
        return set[index > 4 ? 1 : index];
    }
    switch (index) {
        case 2: return r->flat_normal_texture;
        case 3: return r->black_texture;
        case 4: return r->magenta_texture;
        default: return r->white_texture;
    }
}

void renderer_refresh_feature_outputs(RendererState* r) {
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use) continue;
        for (u32 o = 0; o < s->output_count; ++o) {
            RendererFeatureOutput* out = &s->outputs[o];
            // A texture counts as published only while the feature is active and the texture has
            // non-zero upper 32 bits. Rebinding happens only when the chosen texture changes.
            b32 published = s->active && (out->published >> 32) != 0;
            u64 bound = published ? out->published : default_output_texture(r, out->texture_kind, out->default_texture);
            if (bound == out->bound) continue;
            out->bound = bound;
            // Materials bind feature outputs by name: every matching texture property follows.
            renderer_rebind_feature_output(r, out->name_hash, out->texture_kind, bound);
        }
    }
}

// Phases that run between passes, outside every pass and GPU profile scope of the frame.
static b32 phase_between_passes(u32 phase) {
    switch (phase) {
        case RENDERER_PHASE_BEFORE_SHADOWS:
        case RENDERER_PHASE_AFTER_SHADOWS:
        case RENDERER_PHASE_AFTER_DEPTH_PREPASS:
        case RENDERER_PHASE_BEFORE_TRANSPARENT:
        case RENDERER_PHASE_BEFORE_RESOLVE:
        case RENDERER_PHASE_AFTER_RESOLVE: return 1;
        default: return 0;
    }
}

void renderer_run_phase(RendererState* r, u32 phase, const RendererRecordContext* context) {
    // A copy keeps the caller's context unchanged while phase and frame are filled in.
    RendererRecordContext copy = *context;
    copy.phase = phase;
    copy.frame = (u32)r->frame_counter;
    DynArray* list = &r->phase_lists[phase];
    // GPU profiling gives each feature a zone of its own: a scope around its work between passes
    // at level 1, a split of the opaque pass while it is zoned, a split of the overlay pass at
    // level 2.
    const b32 scoped = phase_between_passes(phase) && renderer_gpu_profile_level() == 1;
    for (u32 k = 0; k < list->count; ++k) {
        u32 index = ((const u32*)list->data)[k];
        RendererFeatureSlot* s = renderer_feature_slot_at(r, index);
        // Features run in the phase list's order. Each is filtered by active, by layer mask (0
        // matches every layer) and, in the shadow phase, by static_pass.
        if (!s->active) continue;
        if (s->layer_mask && !(s->layer_mask & r->layer_mask)) continue;
        if (phase == RENDERER_PHASE_SHADOW && (u32)s->static_shadow != copy.static_pass) continue;
        // Setting recording_feature lets renderer_feature_publish pass its draw_frame assertion
        // from inside the callback.
        r->recording_feature = (i32)index;
        r->recording_phase = phase;
        // Read once per feature, so each after-resolve feature gets r->post_color as it stands
        // when its turn comes.
        if (phase == RENDERER_PHASE_AFTER_RESOLVE) copy.post_input = r->post_color;
        if (scoped) renderer_feature_scope_begin(renderer_feature_zone_name(r, s));
        if (phase == RENDERER_PHASE_HDR_OPAQUE && r->frame->opaque_zoning) renderer_pass_zone(r, renderer_feature_zone_name(r, s));
        if (phase == RENDERER_PHASE_OVERLAY && r->frame->overlay_zoning) renderer_overlay_zone(r, renderer_feature_zone_name(r, s));
        s->record[phase](r, &copy, s->user);
        if (scoped) renderer_feature_scope_end();
    }
    // Reset afterward, so publishing outside a record callback during draw_frame trips the
    // assertion.
    r->recording_feature = -1;
}
