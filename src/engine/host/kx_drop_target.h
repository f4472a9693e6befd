// The file drop target: files dragged onto the main window reach the engine through a target that
// lives on its own "Drop Target" thread with its own message loop, so a drag never waits on the
// main thread. While files hover, the target publishes the hover state; on a drop it resolves every
// path with its size and a directory flag and hands the batch, at the drop position in logical
// client units, to the OS layer's user-files queue. The same thread can replay a drop from a list
// of paths ("a|b|c", message 0x8001).
//
// Rules for callers:
// - The entry point starts kx_drop_thread_main with the main window and ends it with a posted
//   WM_QUIT; the thread is the only caller of the target's operations.
// - The thread publishes the registration HRESULT, then the result word (1 registered, -1 failed)
//   last; the main loop reads them once.
// - The target's arena holds one drop's paths and is reset at the next; the queue copies them.
#pragma once
#include "lib/base.h"
#include "os/os_window.h"

struct Arena;

enum { KX_DROP_REPLAY_MESSAGE = 0x8001, KX_DROP_ARENA_RESERVE = 16u << 20, KX_DROP_ARENA_COMMIT = 64u << 10 };
enum { DROPEFFECT_NONE = 0, DROPEFFECT_COPY = 1, MK_LBUTTON = 1 };
enum { KX_IID_IUNKNOWN = 1, KX_IID_IDROPTARGET = 2 };

struct KxDropTarget;
// The target's interface table in slot order.
struct KxDropTargetVtbl {
    u32 (*QueryInterface)(KxDropTarget* t, u32 iid, void** out);
    u32 (*AddRef)(KxDropTarget* t);
    u32 (*Release)(KxDropTarget* t);
    u32 (*DragEnter)(KxDropTarget* t, const OsDropData* data, u32 key_state, i32 x, i32 y, u32* effect);
    u32 (*DragOver)(KxDropTarget* t, u32 key_state, i32 x, i32 y, u32* effect);
    u32 (*DragLeave)(KxDropTarget* t);
    u32 (*Drop)(KxDropTarget* t, const OsDropData* data, u32 key_state, i32 x, i32 y, u32* effect);
};

struct KxDropTarget {
    const KxDropTargetVtbl* vtbl;
    u32 refs;       // starts at 1; the target lives on its thread's stack and is never freed
    u32 accepting;  // the current drag carries files
    Arena* arena;   // one drop's paths
};

// A target with count 1, not accepting; arena_reserve 0 leaves it without an arena (the thread
// creates one of 16 MiB).
void kx_drop_target_init(KxDropTarget* t, u64 arena_reserve);
void kx_drop_thread_main(void* window);  // argument: the OsWindow, cast
// Replays the queued path list as a drop on the window's centre.
void drop_files_ole(KxDropTarget* t);
// Queues a replay list (copied) and posts 0x8001 to the drop thread.
b32 kx_drop_replay(const char* paths);
// The published words: registration HRESULT and result (0 pending, 1 registered, -1 failed).
u32 kx_drop_hresult(void);
i32 kx_drop_result(void);
void kx_drop_reset(void);
