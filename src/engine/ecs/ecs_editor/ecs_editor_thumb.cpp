// The thumbnail service: requests and their key map, the per-update steps, the target pool and
// the render slots' life.
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/editor/editor_thumbnails.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "lib/allocator_tlsf.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "os/os.h"

// Starting capacities of the request list, the key map (a power of two) and each render slot's
// arrays.
enum : u32 {
    THUMB_REQUESTS_INITIAL = 256,
    THUMB_KEY_MAP_INITIAL = 512,
    THUMB_UPLOADS_INITIAL = 16,
    THUMB_INSTANCES_INITIAL = 16,
    THUMB_DRAW_LIST_INITIAL = 64,
};

// The service's own heap reserves 64 MiB and commits 1 MiB up front; each IO slot gets an arena
// that reserves 16 MiB and commits 256 KiB.
static const u64 THUMB_HEAP_RESERVE = 64ull << 20;
static const u64 THUMB_HEAP_COMMIT = 1ull << 20;
static const u64 THUMB_IO_ARENA_RESERVE = 16ull << 20;
static const u64 THUMB_IO_ARENA_COMMIT = 256ull << 10;

// ---------------------------------------------------------------------------------------------
// Resource

// Resource ids cached with their world's id (no world has id 0, so a zeroed cache never matches).
static u64 thumb_resource_cached;

// The cache packs the world id into the high 32 bits and the resource id into the low 32 bits. A
// lookup that finds nothing (0) is not cached, so it is looked up again next time.
static i32 thumb_resource_id(EcsWorld* w) {
    if ((u32)(thumb_resource_cached >> 32) == w->id) return (i32)(u32)thumb_resource_cached;
    i32 id = ecs_resource_find(w, "EcsEditorThumbnails");
    if (id) thumb_resource_cached = (u64)w->id << 32 | (u32)id;
    return id;
}

// With make = 0 this returns null when the resource is not registered. With make = 1 it registers
// a resource the size of one pointer and gives fresh storage a null pointer.
static EditorThumbnails** thumb_resource_slot(EcsWorld* w, b32 make) {
    i32 id = thumb_resource_id(w);
    if (!id) {
        if (!make) return nullptr;
        id = ecs_resource_ensure(w, sizeof(void*), alignof(void*), "EcsEditorThumbnails");
        // Refreshes the cache here, because the lookup above left it unchanged.
        thumb_resource_cached = (u64)w->id << 32 | (u32)id;
    }
    EditorThumbnails** slot = (EditorThumbnails**)ecs_resource_get(w, id);
    if (!slot && make) {
        slot = (EditorThumbnails**)ecs_resource_get_or_alloc(w, id);
        if (slot) *slot = nullptr;
    }
    return slot;
}

void editor_thumbnails_resource_init(EcsWorld* w) {
    // Does nothing when the resource is already registered.
    if (ecs_resource_find(w, "EcsEditorThumbnails")) return;
    thumb_resource_slot(w, 1);
}

EditorThumbnails* editor_thumbnails_service(EcsWorld* w) {
    // Returns null when the world is null, the resource is not registered, or no service was
    // stored.
    EditorThumbnails** slot = w ? thumb_resource_slot(w, 0) : nullptr;
    return slot ? *slot : nullptr;
}

EditorThumbnails* editor_thumbnails_ensure(EcsWorld* w, AssetSystem* assets, RendererState* renderer) {
    if (!w || !assets || !renderer) return nullptr;
    EditorThumbnails* existing = editor_thumbnails_service(w);
    if (existing) return existing;
    // If creation fails, null is stored, so a later call tries to create the service again.
    EditorThumbnails* t = editor_thumbnails_create(assets, renderer);
    EditorThumbnails** slot = thumb_resource_slot(w, 1);
    if (slot) *slot = t;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Creation

// The resolve pipeline's description: a full-screen triangle with one uniform block, the HDR
// colour and depth textures and a nearest sampler the shader does not sample through.
static void thumb_resolve_desc(GpuPipelineDesc* d) {
    const u32 formats[1] = {GPU_TEXTURE_FORMAT_RGBA8_SRGB};
    builtin_fullscreen_desc(d, "editor_thumbnail_resolve", formats, 1);
    builtin_graphics_uniform(d, "EditorThumbnailResolve", 16);
    builtin_graphics_texture(d, "hdr_color", 0);
    builtin_graphics_texture(d, "hdr_depth", 1);
    builtin_graphics_sampler(d, GPU_SAMPLER_NEAREST);
    d->no_depth = 1;
    d->depth_test = 0;
    d->depth_write = 0;
    d->cull_mode = GPU_CULL_NONE;
}

// The service struct and every array it owns come from one TLSF heap created here.
EditorThumbnails* editor_thumbnails_create(AssetSystem* assets, RendererState* renderer) {
    KX_ASSERT(is_main_thread());
    TlsfAllocator* tlsf = tlsf_create_tagged(THUMB_HEAP_RESERVE, THUMB_HEAP_COMMIT, __FILE__, __LINE__);
    if (!tlsf) {
        LOG_ERROR("editor", "editor thumbnail: the service's heap could not be reserved");
        return nullptr;
    }
    EditorThumbnails* t = (EditorThumbnails*)tlsf_alloc(tlsf, sizeof(EditorThumbnails), 64, 1);
    t->tlsf = tlsf;
    allocator_from_tlsf(&t->heap, tlsf);
    t->assets = assets;
    t->renderer = renderer;
    // Starts from the current replacement count, so asset changes made before creation never mark
    // a picture stale.
    t->replacements_seen = (u32)assets->change_count;
    dyn_array_init(&t->requests, &t->heap, THUMB_REQUESTS_INITIAL, sizeof(EditorThumbnailRequest), 0);
    t->key_map_size = THUMB_KEY_MAP_INITIAL;
    // The key map holds size pairs of (slot hash, request index); find and place wrap with size −
    // 1, so size must stay a power of two.
    t->key_map = (u32*)allocator_alloc(&t->heap, sizeof(u32) * 2 * t->key_map_size, 8, 0);
    // find and place treat a pair as free when its index word equals EDITOR_THUMBNAIL_EMPTY_SLOT,
    // so this fill has to produce that value in every pair.
    memset(t->key_map, 0xFF, sizeof(u32) * 2 * t->key_map_size);
    dyn_array_init(&t->uploads, &t->heap, THUMB_UPLOADS_INITIAL, sizeof(u32), 0);
    for (EditorThumbnailRenderSlot& s : t->render_slots) {
        // A render slot with request −1 is free; a target with owner −1 has no request.
        s.request = -1;
        dyn_array_init(&s.instances, &t->heap, THUMB_INSTANCES_INITIAL, sizeof(u64), 0);
        dyn_array_init(&s.draw_list, &t->heap, THUMB_DRAW_LIST_INITIAL, sizeof(u64), 0);
    }
    for (EditorThumbnailTarget& target : t->targets) target.owner = -1;
    for (EditorThumbnailIoSlot& s : t->io_slots) {
        s.state.store(EDITOR_THUMBNAIL_IO_FREE);
        s.arena = arena_create_tagged(THUMB_IO_ARENA_RESERVE, THUMB_IO_ARENA_COMMIT, __FILE__, __LINE__);
    }
    GpuPipelineDesc d;
    thumb_resolve_desc(&d);
    t->resolve_pipeline = gpu_make_pipeline(&d);

    // Records after the shadow phase only when has_work says so; destroy frees the GPU objects
    // when the renderer drops the feature.
    RendererFeatureDesc f = {};
    f.name = "editor_thumbnails";
    f.user = t;
    f.record[RENDERER_PHASE_AFTER_SHADOWS] = editor_thumbnails_record;
    f.want[RENDERER_PHASE_AFTER_SHADOWS] = editor_thumbnails_has_work;
    f.destroy = editor_thumbnails_feature_destroy;
    t->feature = renderer_add_feature(renderer, &f);
    return t;
}

b32 editor_thumbnails_has_work(void* user) {
    const EditorThumbnails* t = (const EditorThumbnails*)user;
    // There is work when uploads are queued or a slot is prepared but not yet rendered.
    if (t->uploads.count) return 1;
    for (const EditorThumbnailRenderSlot& s : t->render_slots)
        if (s.request >= 0 && s.prepared && !s.rendered) return 1;
    return 0;
}

void editor_thumbnails_feature_destroy(RendererState* r, void* user) {
    (void)r;
    EditorThumbnails* t = (EditorThumbnails*)user;
    for (u32 i = 0; i < t->target_count; ++i) {
        gpu_destroy_render_target(t->targets[i].render_target);
        t->targets[i].render_target = 0;
    }
    t->target_count = 0;
    if (t->hdr_target) gpu_destroy_render_target(t->hdr_target);
    t->hdr_target = 0;
    if (t->resolve_pipeline.gen) gpu_destroy_pipeline(t->resolve_pipeline);
    t->resolve_pipeline = GpuPipeline{};
    // With the renderer cleared, get returns empty textures, update returns at once, and
    // slot_release no longer destroys model instances.
    t->renderer = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Requests and the key map

b32 editor_thumbnails_supported(u64 type_hash) {
    // The 32-bit FNV-1a hash of each supported type name is compared against the 64-bit type hash.
    return type_hash == fnv1a32_cstr("ModelBlobAsset") || type_hash == fnv1a32_cstr("MaterialBlobAsset") ||
           type_hash == fnv1a32_cstr("PrefabBlobAsset");
}

EditorThumbnailRequest* editor_thumbnails_request(const EditorThumbnails* t, u32 index) {
    return DYN_ARRAY_AT(EditorThumbnailRequest, &t->requests, index);
}

u32 editor_thumbnails_request_count(const EditorThumbnails* t) { return t->requests.count; }

u32 editor_thumbnails_slot_hash(u64 key) {
    u32 h = (u32)key;
    // Starts from the low 32 bits and folds in each of the four high bytes with an FNV-style
    // multiply by 16777619.
    for (u32 b = 4; b < 8; ++b) h = (h ^ (u32)((key >> (8 * b)) & 0xFF)) * 16777619u;
    return h;
}

// A request matches by key and by its stored path: two paths of one key are two requests.
static b32 thumb_request_is(const EditorThumbnailRequest* q, u64 key, const char* path, u32 path_len) {
    return q->key == key && strlen(q->path) == path_len && memcmp(q->path, path, path_len) == 0;
}

// Linear probing from hash & mask until a free pair is reached. The stored hash is compared first,
// so most mismatches never load the request. Insertion keeps the table at least twice the request
// count, so a free pair always exists and the loop ends.
i32 editor_thumbnails_find(const EditorThumbnails* t, u64 key, const char* path, u32 path_len) {
    const u32 h = editor_thumbnails_slot_hash(key);
    const u32 mask = t->key_map_size - 1;
    for (u32 i = h & mask;; i = (i + 1) & mask) {
        const u32* pair = t->key_map + 2 * i;
        if (pair[1] == EDITOR_THUMBNAIL_EMPTY_SLOT) return -1;
        if (pair[0] == h && thumb_request_is(editor_thumbnails_request(t, pair[1]), key, path, path_len)) return (i32)pair[1];
    }
}

static void thumb_map_place(u32* map, u32 size, u32 h, u32 index) {
    const u32 mask = size - 1;
    u32 i = h & mask;
    while (map[2 * i + 1] != EDITOR_THUMBNAIL_EMPTY_SLOT) i = (i + 1) & mask;
    map[2 * i] = h;
    map[2 * i + 1] = index;
}

// Inserts a request index that is not in the map yet; doubles the table while it is too full.
static void thumb_map_insert(EditorThumbnails* t, u32 index) {
    const u32 h = editor_thumbnails_slot_hash(editor_thumbnails_request(t, index)->key);
    // `index` is the newest request, so the requests counted are index + 1 (the table keeps room
    // for twice the number of requests, the new one included).
    while ((u64)t->key_map_size < 2ull * (index + 1)) {
        const u32 size = t->key_map_size * 2;
        u32* map = (u32*)allocator_alloc(&t->heap, sizeof(u32) * 2 * size, 8, 0);
        memset(map, 0xFF, sizeof(u32) * 2 * size);
        for (u32 i = 0; i < t->key_map_size; ++i)
            if (t->key_map[2 * i + 1] != EDITOR_THUMBNAIL_EMPTY_SLOT) thumb_map_place(map, size, t->key_map[2 * i], t->key_map[2 * i + 1]);
        allocator_free(&t->heap, t->key_map);
        t->key_map = map;
        t->key_map_size = size;
    }
    thumb_map_place(t->key_map, t->key_map_size, h, index);
}

static char* thumb_copy(Allocator* a, const char* s, u32 len) {
    char* out = (char*)allocator_alloc(a, len + 1, 1, 0);
    memcpy(out, s, len);
    out[len] = 0;
    return out;
}

GpuTexture editor_thumbnails_get(EditorThumbnails* t, String path, u64 type_hash) {
    if (!t || !t->renderer || !editor_thumbnails_supported(type_hash) || !path.value) return GpuTexture{};
    // The key is the path's 64-bit FNV-1a hash; find still compares the path text itself.
    const u64 key = fnv1a64(path.value, path.len);
    i32 index = editor_thumbnails_find(t, key, path.value, (u32)path.len);
    if (index < 0) {
        EditorThumbnailRequest q = {};
        q.key = key;
        q.path = thumb_copy(&t->heap, path.value, (u32)path.len);
        q.kind = type_hash == fnv1a32_cstr("ModelBlobAsset")      ? EDITOR_THUMBNAIL_MODEL
                 : type_hash == fnv1a32_cstr("MaterialBlobAsset") ? EDITOR_THUMBNAIL_MATERIAL
                                                                   : EDITOR_THUMBNAIL_PREFAB;
        q.state = EDITOR_THUMBNAIL_NEW;
        q.target = -1;
        q.io_slot = -1;
        index = (i32)t->requests.count;
        dyn_array_append(&t->requests, &q, sizeof q);
        thumb_map_insert(t, (u32)index);
    }
    EditorThumbnailRequest* q = editor_thumbnails_request(t, (u32)index);
    // Stamps the request with this frame; the render picker and target eviction only favour
    // requests asked this frame or the one before.
    q->last_requested = t->frame;
    // The first request moves NEW to CHECK_CACHE, as does a request that lost its target (sent
    // back to NEW). A stale ready picture is queued for a new render.
    if (q->state == EDITOR_THUMBNAIL_NEW) q->state = EDITOR_THUMBNAIL_CHECK_CACHE;
    else if (q->state == EDITOR_THUMBNAIL_READY && q->stale) q->state = EDITOR_THUMBNAIL_NEEDS_RENDER;
    // Returns a texture only while the request still holds a target with pixels, and marks that
    // target as used this frame.
    if (q->has_pixels && q->target >= 0) {
        EditorThumbnailTarget* target = &t->targets[q->target];
        target->last_used = t->frame;
        return gpu_get_render_target_texture(target->render_target, 0);
    }
    return GpuTexture{};
}

// ---------------------------------------------------------------------------------------------
// Targets and render slots

i32 editor_thumbnails_acquire_target(EditorThumbnails* t, u32 request) {
    EditorThumbnailRequest* q = editor_thumbnails_request(t, request);
    if (q->target >= 0) return q->target;
    i32 chosen = -1;
    if (t->target_count < EDITOR_THUMBNAIL_TARGETS) {
        GpuRenderTargetDesc d = {};
        d.label = "editor thumbnail";
        d.width = d.height = t->size;
        d.color_attachment_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
        d.sample_count = 1;
        d.mip_levels = 1;
        GpuRenderTarget rt = gpu_make_render_target(&d);
        // If target creation fails, the request gets no target and the pool does not grow.
        if (!rt) return -1;
        chosen = (i32)t->target_count++;
        t->targets[chosen].render_target = rt;
        t->targets[chosen].owner = -1;
    } else {
        for (u32 i = 0; i < t->target_count; ++i) {
            const EditorThumbnailTarget* e = &t->targets[i];
            // Targets used this frame or the previous one are kept. At frame 10, a target with
            // last_used 9 is skipped and one with last_used 8 may be taken.
            if (e->last_used + 1 >= t->frame) continue;
            if (e->owner >= 0) {
                const EditorThumbnailRequest* o = editor_thumbnails_request(t, (u32)e->owner);
                // Never takes a target whose owner is rendering, waiting to be written, or holding
                // an IO slot.
                if (o->state == EDITOR_THUMBNAIL_RENDERING || o->needs_write || o->io_slot >= 0) continue;
            }
            if (chosen < 0 || e->last_used < t->targets[chosen].last_used) chosen = (i32)i;
        }
        if (chosen < 0) return -1;
    }
    EditorThumbnailTarget* e = &t->targets[chosen];
    if (e->owner >= 0) {
        EditorThumbnailRequest* o = editor_thumbnails_request(t, (u32)e->owner);
        o->target = -1;
        o->has_pixels = 0;
        // The old owner loses its pixels. A ready request goes back to NEW, so its next get starts
        // again at the cache check.
        if (o->state == EDITOR_THUMBNAIL_READY) o->state = EDITOR_THUMBNAIL_NEW;
    }
    e->owner = (i32)request;
    e->last_used = t->frame;
    q->target = chosen;
    return chosen;
}

void editor_thumbnails_slot_release(EditorThumbnails* t, EditorThumbnailRenderSlot* slot) {
    if (t->renderer) {
        // Model instances are destroyed only while the renderer is still alive; the arrays are
        // emptied either way.
        for (u32 i = 0; i < slot->instances.count; ++i)
            renderer_destroy_model_instance(t->renderer, *DYN_ARRAY_AT(u64, &slot->instances, i));
    }
    slot->instances.count = 0;
    slot->draw_list.count = 0;
    // Drops the asset reference that update took when it assigned the slot.
    if (slot->asset) asset_release(t->assets, slot->asset);
    slot->asset = 0;
    slot->prepared = slot->rendered = slot->settle = 0;
    slot->request = -1;
}

void editor_thumbnails_fail(EditorThumbnails* t, EditorThumbnailRenderSlot* slot, const char* reason) {
    // The slot must hold a request, since its index is read here before the slot is released.
    EditorThumbnailRequest* q = editor_thumbnails_request(t, (u32)slot->request);
    LOG_WARN("editor", "editor thumbnail: % (%)", fa_cstr(q->path), fa_cstr(reason));
    q->state = EDITOR_THUMBNAIL_FAILED;
    q->stale = 0;
    editor_thumbnails_slot_release(t, slot);
}

// ---------------------------------------------------------------------------------------------
// The update

// Marks ready pictures stale whose inputs were replaced since the last look.
static void thumb_staleness_check(EditorThumbnails* t) {
    // Looks at the requests only when the asset system's change count has moved since the last
    // check.
    const u32 count = (u32)t->assets->change_count;
    if (count == t->replacements_seen) return;
    t->replacements_seen = count;
    for (u32 r = 0; r < t->requests.count; ++r) {
        EditorThumbnailRequest* q = editor_thumbnails_request(t, r);
        if (q->state != EDITOR_THUMBNAIL_READY || q->stale) continue;
        for (u32 i = 0; i < q->input_count && !q->stale; ++i) {
            const EditorThumbnailInput* in = &q->inputs[i];
            AssetHandle h = asset_get_handle_by_path(t->assets, in->path);
            // Inputs whose path no longer resolves are skipped.
            if (!h) continue;
            // If the path now resolves to another handle, the recorded version is treated as 0 and
            // compared against that handle's version.
            const u32 recorded = h == in->asset ? in->version : 0;
            if (asset_get_version(t->assets, h) != recorded) q->stale = 1;
        }
    }
}

// Asset type names indexed by the request's kind; update maps any kind of 3 or more to the last
// entry.
static const char* const k_kind_types[3] = {"ModelBlobAsset", "MaterialBlobAsset", "PrefabBlobAsset"};

// The most recently asked request waiting for a render, without an IO slot; -1 for none.
static i32 thumb_pick_render(const EditorThumbnails* t) {
    i32 best = -1;
    u64 best_frame = 0;
    for (u32 r = 0; r < t->requests.count; ++r) {
        const EditorThumbnailRequest* q = editor_thumbnails_request(t, r);
        // Skips requests not asked for this frame or the previous one, so pictures no longer drawn
        // stop claiming render slots.
        if (q->state != EDITOR_THUMBNAIL_NEEDS_RENDER || q->io_slot >= 0 || q->last_requested + 1 < t->frame) continue;
        if (best < 0 || q->last_requested > best_frame) best = (i32)r, best_frame = q->last_requested;
    }
    return best;
}

void editor_thumbnails_update(EditorThumbnails* t) {
    if (!t || !t->renderer) return;
    KX_ASSERT(is_main_thread());
    // The frame counter drives every last_used and last_requested comparison.
    t->frame += 1;
    // Nothing else advances while the stage step returns false.
    if (!editor_thumbnails_stage_update(t)) return;
    thumb_staleness_check(t);
    editor_thumbnails_io_collect(t);
    const ThumbnailStageBlob* stage = (const ThumbnailStageBlob*)asset_get_blob(t->assets, t->stage);
    for (EditorThumbnailRenderSlot& s : t->render_slots) {
        if (s.request < 0) continue;
        // A rendered slot completes its request: the picture becomes ready and fresh, and the slot
        // is freed.
        if (s.rendered) {
            EditorThumbnailRequest* q = editor_thumbnails_request(t, (u32)s.request);
            q->state = EDITOR_THUMBNAIL_READY;
            q->stale = 0;
            editor_thumbnails_slot_release(t, &s);
        } else if (!s.prepared) {
            editor_thumbnails_prepare(t, stage, &s);
        } else if ((f64)os_time_diff_ns(os_now_ns(), s.started) / 1e9 > (f64)stage->timeout_seconds) {
            editor_thumbnails_fail(t, &s, "its pipelines did not compile in time");
        }
    }
    for (EditorThumbnailRenderSlot& s : t->render_slots) {
        if (s.request >= 0) continue;
        const i32 r = thumb_pick_render(t);
        // Stops at the first free slot that finds no candidate or no target, leaving the remaining
        // slots free this update.
        if (r < 0 || editor_thumbnails_acquire_target(t, (u32)r) < 0) break;
        EditorThumbnailRequest* q = editor_thumbnails_request(t, (u32)r);
        // The RENDERING state also protects the new target from eviction until the render ends.
        q->state = EDITOR_THUMBNAIL_RENDERING;
        q->needs_write = 0;
        s.request = r;
        s.started = os_now_ns();
        AssetLoadDesc d = {};
        d.path = q->path;
        d.type_name = k_kind_types[q->kind < 3 ? q->kind : 2];
        // The slot keeps this reference until slot_release gives it back.
        s.asset = asset_load(t->assets, d);
    }
    editor_thumbnails_io_schedule(t);
}
