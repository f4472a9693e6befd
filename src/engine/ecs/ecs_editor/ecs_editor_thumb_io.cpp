// Thumbnail IO: the 16 slots through which the main thread hands disk work to the IO system, the
// system itself, the collection of its results and the upload of pictures read from disk.
//
// A slot's state word is the only variable both sides touch. The main thread writes the slot's
// fields only while it reads FREE (claim) or DONE (collection, upload) and publishes with an
// exchange; the IO system takes SUBMITTED slots by compare-and-swap and publishes DONE with an
// exchange. Several lanes may run the system at once: a lost compare-and-swap skips the slot.
#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/editor/editor_thumbnails.h"
#include "engine/gpu/gpu_readback.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

// The acquire load pairs with the acq_rel exchange in thumb_io_publish, so every slot field
// written before a slot was published is visible to the side that reads the new state.
static u32 thumb_io_state(EditorThumbnailIoSlot* s) { return s->state.load(std::memory_order_acquire); }

static void thumb_io_publish(EditorThumbnailIoSlot* s, u32 state) { s->state.exchange(state, std::memory_order_acq_rel); }

// Copies a string into the slot's arena, so the IO side works only from the slot's own copies. The
// copy stays valid until the next claim resets that arena.
static char* thumb_arena_copy(Arena* a, const char* s) {
    const u64 n = strlen(s);
    char* out = (char*)arena_alloc(a, n + 1, 1, 0);
    memcpy(out, s, n + 1);
    return out;
}

// Takes the first slot that reads FREE, resets its arena and fills it from the request. It
// snapshots the stage hash and size so collection can tell whether a cache read still matches the
// stage. The slot stays FREE until the caller publishes SUBMITTED, and only the request's io_slot
// marks it as taken. Returns -1 when no slot is free.
i32 editor_thumbnails_io_claim(EditorThumbnails* t, u32 kind, u32 request) {
    for (u32 i = 0; i < EDITOR_THUMBNAIL_IO_SLOTS; ++i) {
        EditorThumbnailIoSlot* s = &t->io_slots[i];
        if (thumb_io_state(s) != EDITOR_THUMBNAIL_IO_FREE) continue;
        EditorThumbnailRequest* q = editor_thumbnails_request(t, request);
        arena_reset(s->arena);
        s->kind = kind;
        s->request = request;
        s->stage_hash = t->stage_hash;
        s->size = t->size;
        s->inputs = nullptr;
        s->input_count = 0;
        s->pixels = nullptr;
        s->ok = 0;
        s->asset_path = thumb_arena_copy(s->arena, q->path);
        char path[64];
        editor_thumbnails_cache_path(q->key, path, sizeof path);
        s->cache_path = thumb_arena_copy(s->arena, path);
        q->io_slot = (i32)i;
        return (i32)i;
    }
    return -1;
}

// The request's inputs are copied into the slot's arena. A STAT job overwrites the copied size and
// mtime_us with what it finds on disk.
void editor_thumbnails_io_copy_inputs(EditorThumbnailIoSlot* slot, const EditorThumbnailRequest* request) {
    slot->input_count = request->input_count;
    slot->inputs = request->input_count
                       ? (EditorThumbnailInput*)arena_alloc(slot->arena, sizeof(EditorThumbnailInput) * request->input_count, 8, 1)
                       : nullptr;
    for (u32 i = 0; i < request->input_count; ++i) {
        slot->inputs[i].path = thumb_arena_copy(slot->arena, request->inputs[i].path);
        slot->inputs[i].size = request->inputs[i].size;
        slot->inputs[i].mtime_us = request->inputs[i].mtime_us;
    }
}

// One pass over the requests that have no slot yet. A failed claim ends the pass, because no later
// request could get a slot either. The read-back buffer holds size*size RGBA8 pixels: a size of
// 128 gives 65536 bytes. A size of 0 still gets 4 bytes.
void editor_thumbnails_io_schedule(EditorThumbnails* t) {
    const u64 pixels_len = (u64)t->size * t->size * 4;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    u8* readback = (u8*)arena_alloc(scratch, pixels_len ? pixels_len : 4, 16, 0);
    for (u32 r = 0; r < t->requests.count; ++r) {
        EditorThumbnailRequest* q = editor_thumbnails_request(t, r);
        if (q->io_slot >= 0) continue;
        // The cache is read only for requests asked for this frame or the one before it.
        if (q->state == EDITOR_THUMBNAIL_CHECK_CACHE && q->last_requested + 1 >= t->frame) {
            const i32 s = editor_thumbnails_io_claim(t, EDITOR_THUMBNAIL_IO_READ, r);
            if (s < 0) break;
            thumb_io_publish(&t->io_slots[s], EDITOR_THUMBNAIL_IO_SUBMITTED);
        } else if (q->input_state == 1) {
            const i32 s = editor_thumbnails_io_claim(t, EDITOR_THUMBNAIL_IO_STAT, r);
            if (s < 0) break;
            editor_thumbnails_io_copy_inputs(&t->io_slots[s], q);
            // Input state 2 marks a stat job in flight until collection sets the state to 3 or 0.
            q->input_state = 2;
            thumb_io_publish(&t->io_slots[s], EDITOR_THUMBNAIL_IO_SUBMITTED);
        } else if (q->needs_write && q->input_state == 3 && q->target >= 0) {
            // The slot is claimed before the read-back is taken: a result taken without a slot to
            // write it would be lost, since the GPU hands each finished read out once per queue.
            const i32 s = editor_thumbnails_io_claim(t, EDITOR_THUMBNAIL_IO_WRITE, r);
            if (s < 0) break;
            EditorThumbnailIoSlot* slot = &t->io_slots[s];
            u32 w = 0, h = 0;
            const GpuRenderTarget rt = t->targets[q->target].render_target;
            if (!gpu_read_render_target_result(rt, readback, pixels_len, &w, &h)) {
                q->io_slot = -1;  // not finished yet: the slot stays free, a later update writes it
                continue;
            }
            // The read-back has now been taken, so the write is not retried. A picture whose edge
            // differs from the current size was rendered before a stage change and is dropped.
            q->needs_write = 0;
            if (w != t->size || h != t->size) {
                q->io_slot = -1;
                continue;
            }
            slot->pixels = (u8*)arena_alloc(slot->arena, pixels_len, 16, 0);
            memcpy(slot->pixels, readback, pixels_len);
            editor_thumbnails_io_copy_inputs(slot, q);
            thumb_io_publish(slot, EDITOR_THUMBNAIL_IO_SUBMITTED);
        }
    }
    temp_end(&scope);
}

// Any input that no longer exists leaves ok at 0. Inputs before it may already carry fresh values.
static void thumb_io_stat(EditorThumbnailIoSlot* s) {
    s->ok = 0;
    for (u32 i = 0; i < s->input_count; ++i) {
        OsFileInfo info = os_file_info(s->inputs[i].path);
        if (!info.exists) return;
        s->inputs[i].size = info.size;
        s->inputs[i].mtime_us = (i64)info.modified;
    }
    s->ok = 1;
}

// Runs on the IO lanes. The compare-and-swap from SUBMITTED to WORKING lets exactly one lane run
// each job, and publishing DONE hands the slot back to the main thread.
void editor_thumbnails_io_run(EditorThumbnails* t) {
    for (u32 i = 0; i < EDITOR_THUMBNAIL_IO_SLOTS; ++i) {
        EditorThumbnailIoSlot* s = &t->io_slots[i];
        u32 expected = EDITOR_THUMBNAIL_IO_SUBMITTED;
        if (thumb_io_state(s) != expected) continue;
        if (!s->state.compare_exchange_strong(expected, EDITOR_THUMBNAIL_IO_WORKING, std::memory_order_acq_rel)) continue;
        switch (s->kind) {
        case EDITOR_THUMBNAIL_IO_READ: editor_thumbnails_read_cache(s); break;
        case EDITOR_THUMBNAIL_IO_STAT: thumb_io_stat(s); break;
        case EDITOR_THUMBNAIL_IO_WRITE: editor_thumbnails_write_cache(s); break;
        default: s->ok = 0; break;
        }
        thumb_io_publish(s, EDITOR_THUMBNAIL_IO_DONE);
    }
}

// The request's io_slot is unlinked before FREE is published, because a claim may reuse the slot
// as soon as it reads FREE.
static void thumb_io_free(EditorThumbnails* t, u32 index) {
    EditorThumbnailIoSlot* s = &t->io_slots[index];
    editor_thumbnails_request(t, s->request)->io_slot = -1;
    thumb_io_publish(s, EDITOR_THUMBNAIL_IO_FREE);
}

static char* thumb_heap_copy(Allocator* a, const char* s) {
    const u64 n = strlen(s);
    char* out = (char*)allocator_alloc(a, n + 1, 1, 0);
    memcpy(out, s, n + 1);
    return out;
}

// Releases the request's heap-owned input paths and array and leaves the request with no inputs.
static void thumb_free_inputs(EditorThumbnails* t, EditorThumbnailRequest* q) {
    for (u32 i = 0; i < q->input_count; ++i) allocator_free(&t->heap, q->inputs[i].path);
    if (q->inputs) allocator_free(&t->heap, q->inputs);
    q->inputs = nullptr;
    q->input_count = 0;
}

// A valid cache read: the request takes the file's inputs and waits for the upload.
static b32 thumb_adopt(EditorThumbnails* t, u32 index) {
    EditorThumbnailIoSlot* s = &t->io_slots[index];
    if (editor_thumbnails_acquire_target(t, s->request) < 0) return 0;
    EditorThumbnailRequest* q = editor_thumbnails_request(t, s->request);
    thumb_free_inputs(t, q);
    if (s->input_count) {
        q->inputs = (EditorThumbnailInput*)allocator_alloc(&t->heap, sizeof(EditorThumbnailInput) * s->input_count, 8, 1);
        for (u32 i = 0; i < s->input_count; ++i) {
            q->inputs[i].path = thumb_heap_copy(&t->heap, s->inputs[i].path);
            q->inputs[i].size = s->inputs[i].size;
            q->inputs[i].mtime_us = s->inputs[i].mtime_us;
        }
    }
    q->input_count = s->input_count;
    q->state = EDITOR_THUMBNAIL_READY;
    q->stale = 0;
    q->input_state = 3;
    dyn_array_append(&t->uploads, &index, sizeof index);
    return 1;
}

// An adopted read stays done until the renderer's next record uploads it.
static b32 thumb_upload_queued(const EditorThumbnails* t, u32 index) {
    for (u32 u = 0; u < t->uploads.count; ++u)
        if (*DYN_ARRAY_AT(u32, &t->uploads, u) == index) return 1;
    return 0;
}

// Main-thread side of each finished job. A good READ whose hash and size snapshot match the
// current stage is adopted, and any other READ sends the request to rendering. A STAT result is
// taken only when the input count is unchanged, since the inputs may have been collected again
// meanwhile. A failed stat clears the inputs state and the pending write. A WRITE is only reported
// on failure. Every branch except an adopted or queued read frees the slot.
void editor_thumbnails_io_collect(EditorThumbnails* t) {
    for (u32 i = 0; i < EDITOR_THUMBNAIL_IO_SLOTS; ++i) {
        EditorThumbnailIoSlot* s = &t->io_slots[i];
        if (thumb_io_state(s) != EDITOR_THUMBNAIL_IO_DONE) continue;
        EditorThumbnailRequest* q = editor_thumbnails_request(t, s->request);
        if (s->kind == EDITOR_THUMBNAIL_IO_READ) {
            if (thumb_upload_queued(t, i)) continue;
            if (s->ok && s->stage_hash == t->stage_hash && s->size == t->size) {
                thumb_adopt(t, i);  // without a target the slot stays done for the next update
                continue;
            }
            q->state = EDITOR_THUMBNAIL_NEEDS_RENDER;
        } else if (s->kind == EDITOR_THUMBNAIL_IO_STAT) {
            if (s->ok && s->input_count == q->input_count) {
                for (u32 k = 0; k < q->input_count; ++k) {
                    q->inputs[k].size = s->inputs[k].size;
                    q->inputs[k].mtime_us = s->inputs[k].mtime_us;
                }
                q->input_state = 3;
            } else {
                q->needs_write = 0;
                q->input_state = 0;
            }
        } else if (!s->ok) {
            LOG_WARN("editor", "editor thumbnail: the cache file for % was not written", fa_cstr(q->path));
        }
        thumb_io_free(t, i);
    }
}

// Runs from the renderer's record callback, so pictures read from disk reach their targets on the
// GPU timeline. Each queued slot is freed after its upload, whether or not the request still has a
// target.
void editor_thumbnails_upload(EditorThumbnails* t) {
    for (u32 u = 0; u < t->uploads.count; ++u) {
        const u32 index = *DYN_ARRAY_AT(u32, &t->uploads, u);
        EditorThumbnailIoSlot* s = &t->io_slots[index];
        EditorThumbnailRequest* q = editor_thumbnails_request(t, s->request);
        if (q->target >= 0 && s->pixels) {
            const GpuTexture tex = gpu_get_render_target_texture(t->targets[q->target].render_target, 0);
            gpu_update_texture_region(tex, 0, 0, s->size, s->size, s->pixels);
            q->has_pixels = 1;
        }
        thumb_io_free(t, index);
    }
    t->uploads.count = 0;
}

// ---------------------------------------------------------------------------------------------
// The system

static void editor_thumbnails_io_system(EcsIter* it) {
    // The singleton term points at the stored EditorThumbnails pointer, which may be null before
    // the service exists.
    EditorThumbnails* const* slot = (EditorThumbnails* const*)it->singletons[0];
    if (slot && *slot) editor_thumbnails_io_run(*slot);
}

void ecs_editor_register_thumbnails_io(EcsWorld* w) {
    // Registration happens only on the main thread and only when the thumbnail service exists.
    if (!editor_thumbnails_service(w) || !is_main_thread()) return;
    // The system is registered once per world and enqueued on every call. For example, world id 3
    // with system index 7 is cached as 0x0000000300000007.
    static u64 cached;  // world id << 32 | system index
    static const EcsTerm k_terms[] = {ECS_SINGLETON_TERM("EcsEditorThumbnails", ECS_ACCESS_READ)};
    if ((u32)(cached >> 32) != w->id) {
        EcsSystem* s = ecs_system_register(w, editor_thumbnails_io_system, k_terms, 1, ECS_MODE_WIDE, 0,
                                           "editor_thumbnails_io_system");
        cached = (u64)w->id << 32 | s->index;
    }
    ecs_system_enqueue(w, (u32)cached);
}
