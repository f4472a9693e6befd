/*
 * Runs the main window's file drop target on its own thread and feeds dropped files to the
 * user-files queue. The enter, over and leave handlers turn screen points into logical client
 * units and publish hover state. The drop handler resets the target's arena, stats each path, and
 * hands dense arrays of copied paths, directory flags and sizes to the queue. A replay stores a
 * copied "a|b|c" list through an atomic exchange and posts a message; the thread's loop then
 * resolves each path and drives enter, over and drop at the window centre.
 */
#include "engine/host/kx_drop_target.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/host/kx_window.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "os/os_thread.h"
#include "os/os_user_files.h"

// Written once by the drop thread; readers load with acquire, and the result word is stored after
// the HRESULT.
static u32 kx_drop_hr;
static i32 kx_drop_published;
static char* kx_drop_list;  // the replay list, taken with an atomic exchange

u32 kx_drop_hresult(void) { return __atomic_load_n(&kx_drop_hr, __ATOMIC_ACQUIRE); }
i32 kx_drop_result(void) { return __atomic_load_n(&kx_drop_published, __ATOMIC_ACQUIRE); }
void kx_drop_reset(void) {
    __atomic_store_n(&kx_drop_hr, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&kx_drop_published, 0, __ATOMIC_RELEASE);
}

// Screen pixels to logical client units of the main window.
static void kx_drop_point(i32 sx, i32 sy, f32* x, f32* y) {
    const KxWindowState* ws = kx_window_state();
    os_win_screen_to_client(ws->window, &sx, &sy);
    // A zero or negative scale would divide by zero, so it falls back to 1; with scale 1.5, sx 300
    // becomes 200.
    const f32 scale = ws->device_scale > 0.0f ? ws->device_scale : 1.0f;
    *x = (f32)sx / scale;
    *y = (f32)sy / scale;
}

static u32 kx_drop_query_interface(KxDropTarget* t, u32 iid, void** out) {
    if (iid == KX_IID_IUNKNOWN || iid == KX_IID_IDROPTARGET) {
        *out = t;
        t->vtbl->AddRef(t);
        return 0;
    }
    *out = nullptr;
    return OS_E_NOINTERFACE;
}

static u32 kx_drop_add_ref(KxDropTarget* t) { return __atomic_add_fetch(&t->refs, 1u, __ATOMIC_ACQ_REL); }
// Reaching zero frees nothing, since the target lives on its thread's stack.
static u32 kx_drop_release(KxDropTarget* t) { return __atomic_sub_fetch(&t->refs, 1u, __ATOMIC_ACQ_REL); }

static u32 kx_drop_drag_enter(KxDropTarget* t, const OsDropData* data, u32 key_state, i32 x, i32 y, u32* effect) {
    (void)key_state;
    // Null data or data without files gives a count of 0, so the drag is refused with
    // DROPEFFECT_NONE.
    const u32 count = data && data->has_files ? data->count : 0;
    t->accepting = count > 0;
    f32 lx, ly;
    kx_drop_point(x, y, &lx, &ly);
    os_user_files_set_hover(t->accepting, lx, ly, count);
    *effect = t->accepting ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    return 0;
}

static u32 kx_drop_drag_over(KxDropTarget* t, u32 key_state, i32 x, i32 y, u32* effect) {
    (void)key_state;
    if (t->accepting) {
        f32 lx, ly;
        kx_drop_point(x, y, &lx, &ly);
        // DragOver gets no data, so it keeps the file count published at DragEnter.
        os_user_files_set_hover(1, lx, ly, os_user_files_hover().count);
    }
    *effect = t->accepting ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    return 0;
}

static u32 kx_drop_drag_leave(KxDropTarget* t) {
    t->accepting = 0;
    os_user_files_set_hover(0, 0.0f, 0.0f, 0);
    return 0;
}

// Keeps 16 bytes of headroom beyond the request, matching the 16-byte alignment of the three
// arrays.
static b32 kx_drop_fits(Arena* a, u64 bytes) { return a->position + bytes + 16 <= a->reserved; }

static u32 kx_drop_drop(KxDropTarget* t, const OsDropData* data, u32 key_state, i32 x, i32 y, u32* effect) {
    (void)key_state;
    t->accepting = 0;
    os_user_files_set_hover(0, 0.0f, 0.0f, 0);
    *effect = DROPEFFECT_NONE;
    if (!data || !data->has_files || !t->arena) return 0;
    Arena* a = t->arena;
    // Discards the previous drop's paths; the queue has already copied them.
    arena_reset(a);
    const u32 n = data->count;
    // At least one slot, so the arrays never have size zero.
    const u32 room = n ? n : 1;
    // Three files need 3 * (8 + 4 + 8) + 64 = 124 bytes with 8-byte pointers.
    if (!kx_drop_fits(a, (u64)room * (sizeof(char*) + sizeof(u32) + sizeof(u64)) + 64)) {
        LOG_WARN("entrypoint", "drop target: % files do not fit the drop's memory; drop refused", fa_u32(n));
        return 0;
    }
    const char** paths = (const char**)arena_alloc(a, sizeof(char*) * room, 16, 1);
    u32* dirs = (u32*)arena_alloc(a, sizeof(u32) * room, 16, 1);
    u64* sizes = (u64*)arena_alloc(a, sizeof(u64) * room, 16, 1);
    // Skipped entries leave no gap, so the three arrays stay dense and kept never exceeds n.
    u32 kept = 0;
    for (u32 j = 0; j < n; ++j) {
        const char* p = data->paths[j];
        const u32 len = p ? (u32)strlen(p) : 0;
        if (len == 0) continue;
        struct stat st;
        if (stat(p, &st) != 0) continue;  // vanished between drag and drop
        // Paths come from outside: a drop larger than the arena keeps what fits.
        if (!kx_drop_fits(a, (u64)len + 1)) {
            // n - j counts the current path as skipped.
            LOG_WARN("entrypoint", "drop target: paths exceed % bytes; % of % files skipped",
                     fa_u32(KX_DROP_ARENA_RESERVE), fa_u32(n - j), fa_u32(n));
            break;
        }
        char* copy = (char*)arena_alloc(a, (u64)len + 1, 1, 0);
        memcpy(copy, p, (size_t)len + 1);
        const b32 dir = S_ISDIR(st.st_mode);
        paths[kept] = copy;
        dirs[kept] = dir ? 1u : 0u;
        sizes[kept] = dir ? 0u : (u64)st.st_size;
        ++kept;
    }
    f32 lx, ly;
    kx_drop_point(x, y, &lx, &ly);
    // The effect becomes COPY only when the queue reports a nonzero result.
    if (kept && os_user_files_drop(OS_USER_FILES_SOURCE_WINDOW, lx, ly, paths, dirs, sizes, kept) != 0)
        *effect = DROPEFFECT_COPY;
    return 0;
}

// Entries must follow the slot order of KxDropTargetVtbl.
static const KxDropTargetVtbl kx_drop_vtbl = {kx_drop_query_interface, kx_drop_add_ref,   kx_drop_release,
                                              kx_drop_drag_enter,      kx_drop_drag_over, kx_drop_drag_leave,
                                              kx_drop_drop};

void kx_drop_target_init(KxDropTarget* t, u64 arena_reserve) {
    t->vtbl = &kx_drop_vtbl;
    t->refs = 1;
    t->accepting = 0;
    // A reserve of 0 leaves no arena; Drop then returns early and the thread skips registration.
    t->arena = arena_reserve ? arena_create_tagged(arena_reserve, KX_DROP_ARENA_COMMIT, __FILE__, (u32)__LINE__) : nullptr;
}

b32 kx_drop_replay(const char* paths) {
    const size_t len = strlen(paths);
    char* copy = (char*)malloc(len + 1);
    if (!copy) return 0;
    memcpy(copy, paths, len + 1);
    // An unconsumed earlier list is replaced and freed, so only the latest list is replayed.
    char* old = __atomic_exchange_n(&kx_drop_list, copy, __ATOMIC_ACQ_REL);
    free(old);
    // The copy stays queued even if posting fails.
    return os_win_post_thread_message(KX_DROP_REPLAY_MESSAGE);
}

void drop_files_ole(KxDropTarget* t) {
    char* list = __atomic_exchange_n(&kx_drop_list, (char*)nullptr, __ATOMIC_ACQ_REL);
    if (!list) return;
    u32 count = 1;
    // One more item than bars: "a|b|c" gives 3, and an empty list gives 1.
    for (const char* c = list; *c; ++c) count += *c == '|';
    char** usable = (char**)calloc(count, sizeof(char*));
    u32 n = 0;
    char* item = list;
    // If calloc fails, the loop never runs, n stays 0 and the error below is logged.
    for (u32 i = 0; i < count && usable; ++i) {
        char* bar = strchr(item, '|');
        if (bar) *bar = 0;
        // The shell resolves a path to an item only when it names something that exists.
        char* full = item[0] ? realpath(item, nullptr) : nullptr;
        // realpath with a null buffer returns an allocated string, freed at the end; empty items
        // and items that cannot be resolved are dropped.
        if (full) usable[n++] = full;
        // For the last item, with no bar, this moves to the terminator.
        item = bar ? bar + 1 : item + strlen(item);
    }
    free(list);
    if (n == 0) {
        LOG_ERROR("entrypoint", "drop_files_ole: no shell data object for the paths (hr %)", fa_hex(OS_E_INVALIDARG));
    } else {
        OsDropData data = {1, (const char* const*)usable, n};
        const OsWindow w = kx_window_state()->window;
        OsRect client = {};
        os_win_get_client_rect(w, &client);
        // The centre of an 800 by 600 client area is (400, 300), turned into screen coordinates
        // because the handlers expect them.
        i32 x = client.right / 2, y = client.bottom / 2;
        os_win_client_to_screen(w, &x, &y);
        u32 effect = DROPEFFECT_COPY;
        // Follows a real drag: enter sets accepting, over updates hover, and drop clears it and
        // queues the paths.
        t->vtbl->DragEnter(t, &data, MK_LBUTTON, x, y, &effect);
        effect = DROPEFFECT_COPY;
        t->vtbl->DragOver(t, MK_LBUTTON, x, y, &effect);
        t->vtbl->Drop(t, &data, 0, x, y, &effect);
    }
    for (u32 i = 0; i < n; ++i) free(usable[i]);
    free(usable);
}

void kx_drop_thread_main(void* window_arg) {
    const OsWindow window = (OsWindow)(uintptr_t)window_arg;
    os_thread_set_current_name("Drop Target");
    KxDropTarget target;
    kx_drop_target_init(&target, KX_DROP_ARENA_RESERVE);
    // Without an arena, registration is skipped and the failure is published.
    const u32 hr = target.arena ? os_win_register_drag_drop(window) : OS_E_FAIL;
    __atomic_store_n(&kx_drop_hr, hr, __ATOMIC_RELEASE);
    // Stored last, so a reader that sees 1 or -1 also sees the HRESULT.
    __atomic_exchange_n(&kx_drop_published, hr == 0 ? 1 : -1, __ATOMIC_ACQ_REL);
    if (hr == 0) {
        OsMsg msg;
        // Runs until the thread's message call returns 0 or less; only a registered window is
        // revoked.
        while (os_win_get_thread_message(&msg) > 0)
            if (msg.message == KX_DROP_REPLAY_MESSAGE) drop_files_ole(&target);
        os_win_revoke_drag_drop(window);
    }
    if (target.arena) arena_destroy(target.arena);
}
