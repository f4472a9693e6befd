#include "engine/host/kx_engine.h"

#include <math.h>
#include <string.h>

#include "app/app_config.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/host/engine_hooks.h"
#include "engine/host/kx_entry.h"
#include "engine/host/kx_frame_pacer.h"
#include "engine/host/kx_message_pump.h"
#include "engine/host/kx_perf_stats.h"
#include "engine/host/kx_reports.h"
#include "engine/host/kx_services.h"
#include "engine/host/kx_window.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_field.h"
#include "engine/ui/ui_title_bar.h"
#include "lib/format.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/reflect.h"
#include "os/os.h"
#include "os/os_cpu_topology.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_wait.h"

enum {
    KX_SCRATCH_DEFAULT_RESERVE = 67108864,  // 64 MiB
    KX_SCRATCH_COMMIT_STEP = 65536,
    KX_WATCHDOG_DEFAULT_S = 10,
    KX_SCRATCH_NAME_BYTES = 16,
    KX_LANE_SLEEP_SLICE_US = 1000000,
};
static const u64 KX_LANE_LONG_GAP_NS = 1000000;  // 1 ms: well above a busy frame's hand-over

static KxHostState kx_host;
static KxApp kx_app;
static LanePlan kx_plan;

// The lanes meet at the all-lane barrier.
static LaneBarrier kx_all_lane_barrier;
// Raised by the main lane as it reaches the frame-start barrier of a frame the lanes run with it
// (and once more to release the lanes at shutdown); lanes sleep on it between such frames, counted
// in the second word.
static volatile u32 kx_lanes_called;
static volatile u32 kx_lanes_called_sleepers;
// os_now_ns of the latest call: written before the call, read by the lanes after the frame-start
// barrier that follows it (and before the next call, which waits for them at the next barrier).
static volatile u64 kx_lanes_called_ns;
// Copied from `running` once per frame; the lanes test it. 1 at load.
static volatile u32 kx_lane_run = 1;

static LaneScopeTable kx_scope_table;
static ThreadContext kx_slot_context[KX_MAX_LANES];
static ThreadContext* kx_slot_context_ptr[KX_MAX_LANES];
static OsThread* kx_slot_thread[KX_MAX_LANES];
static char kx_slot_scratch_names[KX_MAX_LANES][2][KX_SCRATCH_NAME_BYTES];

// KxApp.time as a running sum in double precision: a single-precision sum loses milliseconds
// after hours. The f32 field is stored from it every frame.
static f64 kx_time_total;

static inline u32 kx_load(const volatile u32* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
static inline void kx_store(volatile u32* w, u32 v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }

KxHostState* kx_host_state(void) { return &kx_host; }

static KxLaneTeamState kx_team;
static LaneBarrier kx_solo_barrier;  // the barrier of a frame run on the main lane alone

void kx_set_lane_teams(u32 mode) {
    memset(&kx_team, 0, sizeof kx_team);
    kx_team.mode = mode;
}
static KxLanesRejoinFn* kx_lanes_rejoin_fn;
static u32 kx_last_team;  // of the latest frame run; 0 before the first
void kx_set_lanes_rejoin(KxLanesRejoinFn* fn) { kx_lanes_rejoin_fn = fn; }
u32 kx_frame_team(void) { return kx_last_team ? kx_last_team : kx_plan.lane_count; }
u64 kx_solo_frames(void) { return kx_team.solo_frames; }

// Frames are measured in windows; every so many windows one window tries the other team, and the
// team whose latest window was quicker by a tenth or more runs the frames that follow (one lane
// wins ties: it costs no other core). A probe that changes nothing doubles the windows to the
// next one, up to a limit.
enum { KX_TEAM_WINDOW = 32, KX_TEAM_PROBE_EVERY_MIN = 8, KX_TEAM_PROBE_EVERY_MAX = 64 };
static const u64 KX_TEAM_SMALL_NS = 1000000;  // a one-lane frame under this stays on one lane

u32 kx_lane_team_next(KxLaneTeamState* s, u32 lanes) {
    s->frame += 1;
    if (lanes <= 1 || s->mode == KX_LANE_TEAMS_ALL) {
        s->team = lanes;
    } else if (s->mode == KX_LANE_TEAMS_ALTERNATE) {
        s->team = (s->frame >> 1) & 1 ? 1 : lanes;
    } else if (s->team == 0) {
        // Start on every lane, and try one lane after the first window.
        s->team = lanes;
        s->windows_left = 1;
        s->probe_every = KX_TEAM_PROBE_EVERY_MIN;
    }
    if (s->team == 1) s->solo_frames += 1;
    return s->team;
}

void kx_lane_team_done(KxLaneTeamState* s, u32 lanes, u32 team, u64 ns) {
    if (s->mode != KX_LANE_TEAMS_FOLLOW_WORK || lanes <= 1) return;
    s->ns += ns;
    if (++s->frames < KX_TEAM_WINDOW) return;
    const u64 mean = s->ns / s->frames;
    s->frames = 0;
    s->ns = 0;
    if (team == 1) s->solo_ns = mean;
    else s->all_ns = mean;
    if (s->probing) {
        s->probing = 0;
        const u32 before = team == 1 ? lanes : 1;
        s->team = s->all_ns * 10 < s->solo_ns * 9 ? lanes : 1;
        s->probe_every = s->team == before ? KX_MIN(s->probe_every * 2, (u32)KX_TEAM_PROBE_EVERY_MAX)
                                           : (u32)KX_TEAM_PROBE_EVERY_MIN;
        s->windows_left = s->probe_every;
        return;
    }
    if (team == 1 && mean < KX_TEAM_SMALL_NS) return;
    if (--s->windows_left != 0) return;
    s->probing = 1;
    s->team = team == 1 ? lanes : 1;
}

static KxGameShutdownFn* kx_game_shutdown_fn;
void kx_set_game_shutdown(KxGameShutdownFn* fn) { kx_game_shutdown_fn = fn; }
KxGameShutdownFn* kx_game_shutdown(void) { return kx_game_shutdown_fn; }
const LanePlan* kx_lane_plan(void) { return &kx_plan; }
u32 kx_lane_run_flag(void) { return kx_load(&kx_lane_run); }

// Calls the lanes to the frame-start barrier: wakes those asleep until the next frame.
static void kx_lanes_call(void) {
    __atomic_store_n(&kx_lanes_called_ns, os_now_ns(), __ATOMIC_RELAXED);
    __atomic_fetch_add(&kx_lanes_called, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&kx_lanes_called_sleepers, __ATOMIC_SEQ_CST) != 0) os_wake_on_address_all(&kx_lanes_called);
}

void kx_lanes_release(void) {
    if (!kx_load(&kx_lane_run)) return;
    kx_store(&kx_lane_run, 0);
    kx_lanes_call();  // lanes asleep until the next frame go to the barrier and find the flag clear
    lane_barrier_wait_all(&kx_all_lane_barrier, kx_plan.lane_count);
}

f32 kx_dpr_cap(f32 device_scale, u32 width, u32 height) {
    f32 r = device_scale;
    if (kx_host.max_dpr > 0.0f) r = KX_MIN(kx_host.max_dpr, r);
    if (kx_host.max_pixels != 0) {
        const f32 area = (f32)width * (f32)height;
        const f32 max_pixels = (f32)kx_host.max_pixels;
        if (area > 0.0f && area * r * r > max_pixels) r = sqrtf(max_pixels / area);
    }
    return r;
}

void kx_set_max_pixels(u32 count) {
    kx_host.max_pixels = count;
    kx_store(&kx_host.dpr_dirty, 1);
}

void kx_console_ctrl_quit(u32 ctrl_type) {
    (void)ctrl_type;
    kx_store(&kx_host.quit_requested, 1);
}

KxDisplayMetrics* kx_display_metrics(KxDisplayMetrics* out) {
    out->width = kx_app.width;
    out->height = kx_app.height;
    out->dpr = kx_app.dpr;
    out->device_scale = kx_host.device_scale;
    out->inset_top = kx_app.inset_top;
    out->inset_left = kx_app.inset_left;
    out->inset_bottom = kx_app.inset_bottom;
    out->inset_right = kx_app.inset_right;
    return out;
}

KxWindowMetrics* kx_window_metrics(KxWindowMetrics* out) {
    out->inset_top = kx_app.inset_top;
    out->inset_left = kx_app.inset_left;
    out->inset_bottom = kx_app.inset_bottom;
    out->inset_right = kx_app.inset_right;
    return out;
}

// Names a slot's two scratch arenas "t<slot> temp[0]" and "t<slot> temp[1]", also for the memory
// tracker when it follows them.
static void kx_name_scratch(u32 slot) {
    ThreadContext* t = &kx_slot_context[slot];
    for (u32 i = 0; i < 2; ++i) {
        char* name = kx_slot_scratch_names[slot][i];
        KX_FORMAT_ARGS(args, fa_u32(slot), fa_u32(i));
        format_text(name, KX_SCRATCH_NAME_BYTES, "t% temp[%]", &args, nullptr);
        Arena* a = t->temp[i];
        if (!a) continue;
        a->name = name;
        if (a->tracked) memory_tracker_set_owner(a->tracker_id, a, name);
    }
}

// Between two frames the main lane presents (and waits for the display) or sleeps out a headless
// frame, or runs frames on its own (see kx_team_next), while the other lanes wait for its call.
// Spinning before sleeping pays when frames follow each other closely but burns every lane's core
// at every display refresh when they do not. So a lane whose last gap between frames was long
// sleeps at once until the main lane calls the lanes; after a short gap it spins a little first.
// The gap is measured to the main lane's call, not to the lane's own wake-up, so that a lane slow
// to wake on a busy machine does not take frames that follow each other closely for spaced ones.
// `calls` is the call count the lane has seen; no watchdog counts here, as the main lane may run
// any number of frames alone.
static void kx_lane_wait_for_call(u32 calls, b32 long_gap) {
    static const char* const label = "the host's next frame";
    if (!long_gap) {
        (void)lane_wait_changed(&kx_lanes_called, calls, &kx_lanes_called_sleepers, label, &kx_lanes_called, calls);
        return;
    }
    TctxWatchRecord* r = tctx_watch_record(tctx_get()->slot);
    __atomic_store_n(&r->wait_label, label, __ATOMIC_RELAXED);
    __atomic_store_n(&r->wait_generation, calls, __ATOMIC_RELAXED);
    __atomic_store_n(&r->wait_address, (const volatile u32*)&kx_lanes_called, __ATOMIC_RELEASE);
    __atomic_fetch_add(&kx_lanes_called_sleepers, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&kx_lanes_called, __ATOMIC_SEQ_CST) == calls)
        (void)os_wait_on_address(&kx_lanes_called, calls, KX_LANE_SLEEP_SLICE_US);
    __atomic_fetch_sub(&kx_lanes_called_sleepers, 1, __ATOMIC_SEQ_CST);
}

// The lanes' frame loop; the main lane's half is kx_frame.
void kx_lane_thread_main(void* slot_context) {
    ThreadContext* t = *(ThreadContext**)slot_context;
    tctx_install(t);
    (void)os_thread_set_priority(0);
    lane_placement_apply(&kx_plan, t->slot);
    const u32 lanes = kx_plan.lane_count;

    lane_barrier_wait_all(&kx_all_lane_barrier, lanes);
    dravella_init(&kx_app);
    tctx_reset_scratch();
    lane_barrier_wait_all(&kx_all_lane_barrier, lanes);

    // The main lane calls the lanes once for each frame they run with it (and once more at
    // shutdown), and waits for them at the frame-start barrier before it can call again.
    u32 calls = 0;
    b32 long_gap = 0;
    for (;;) {
        const u64 gap_start = os_now_ns();
        kx_lane_wait_for_call(calls, long_gap);
        calls += 1;
        lane_barrier_frame_start(&kx_all_lane_barrier, lanes, &kx_lanes_called, calls - 1);
        const u64 called = __atomic_load_n(&kx_lanes_called_ns, __ATOMIC_RELAXED);
        long_gap = called > gap_start && called - gap_start >= KX_LANE_LONG_GAP_NS;
        if (!kx_load(&kx_lane_run)) break;
        dravella_frame(&kx_app);
        tctx_reset_scratch();
        lane_barrier_wait_all(&kx_all_lane_barrier, lanes);
    }
}

void kx_task_thread_main(void* slot_context) {
    ThreadContext* t = *(ThreadContext**)slot_context;
    tctx_install(t);
    (void)os_thread_set_priority(0);
    lane_placement_apply(&kx_plan, t->slot);
    (void)lane_worker_loop();
}

// The game frame's CPU time of the last frame in the history, 0 before the first frame.
static f32 kx_last_frame_cpu_ms(void) {
    PerfHistoryStats s;
    perf_history_stats(&s, 1);
    return s.count ? s.cpu_ms : 0.0f;
}

b32 kx_init(const KxInitDesc* desc) {
    const KxAppConfig* config = kx_app_config;
    os_init();
    kx_host.start_time = os_now_ns();
    kx_frame_pacing_reset(desc->window);
    kx_host.headless = desc->headless;
    kx_host.gpu_enabled = desc->headless != 2;

    kx_register_engine_types();
    dravella_register_types();
    type_table_finalize();

    kx_host.device_scale = desc->dpi_scale;
    kx_host.max_dpr = config->max_dpr > 0.0f ? config->max_dpr : 0.0f;
    kx_host.max_pixels = config->max_pixels;
    const f32 dpr = kx_dpr_cap(desc->dpi_scale, (u32)desc->width, (u32)desc->height);
    kx_host.effective_dpr = dpr;
    if (dpr != desc->dpi_scale) {
        LOG_INFO("entrypoint", "render dpr capped: device % -> % (max_dpr %, max_pixels %)", fa_f32(desc->dpi_scale),
                 fa_f32(dpr), fa_f32(kx_host.max_dpr), fa_u32(kx_host.max_pixels));
    }

    const char* lanes_arg = os_get_arg("--lanes");
    lane_plan_make(&kx_plan, lanes_arg, config->lanes > 0 ? (u32)config->lanes : 0u);
    const u32 lanes = kx_plan.lane_count;
    const u32 threads = kx_plan.thread_count;

    u64 scratch_reserve = config->temp_arena_size;
    if (scratch_reserve == 0) scratch_reserve = desc->temp_arena_size;
    if (scratch_reserve == 0) scratch_reserve = KX_SCRATCH_DEFAULT_RESERVE;

    memset(&kx_app, 0, sizeof kx_app);
    kx_app.width = (u32)desc->width;
    kx_app.height = (u32)desc->height;
    kx_app.dpr = dpr;
    kx_app.inset_left = desc->inset_left;
    kx_app.inset_top = desc->inset_top;
    kx_app.inset_right = desc->inset_right;
    kx_app.inset_bottom = desc->inset_bottom;
    kx_app.host_context = desc->host_context;
    kx_app.focused = 1;
    kx_app.headless = desc->headless != 0;
    kx_app.key_labels = desc->window ? kx_keyboard_labels() : nullptr;
    kx_time_total = 0.0;
    kx_app_set(&kx_app);

    LOG_INFO("entrypoint", "Starting with % lanes of % threads", fa_u32(lanes), fa_u32(threads));

    memset((void*)&kx_all_lane_barrier, 0, sizeof kx_all_lane_barrier);
    lane_watchdog_init(KX_WATCHDOG_DEFAULT_S, 1);

    tctx_create(&kx_slot_context[0], 0, lanes, &kx_all_lane_barrier, &kx_scope_table, scratch_reserve,
                KX_SCRATCH_COMMIT_STEP);
    kx_slot_context[0].slot_count = (u8)threads;
    kx_slot_context_ptr[0] = &kx_slot_context[0];
    tctx_install(&kx_slot_context[0]);
    kx_crash_reports_init(config);

    os_cpu_topology_log(os_cpu_info());
    lane_plan_report(&kx_plan, os_cpu_info());
    lane_placement_apply(&kx_plan, 0);
    kx_name_scratch(0);
    ui_set_display_metrics_hook(kx_display_metrics);
    const UITitleBarHooks title_bar_hooks = {os_titlebar_metrics, os_titlebar_set_regions};
    ui_title_bar_set_hooks(&title_bar_hooks);
    const UITextInputHooks text_input_hooks = {os_text_input_begin, os_text_input_end, os_text_input_active, os_text_input_update};
    ui_text_field_set_input_hooks(&text_input_hooks);
    static const RendererProfileHooks k_renderer_profile = {cpu_profile_scope_begin, cpu_profile_scope_end, gpu_profile_scope_begin,
                                                            gpu_profile_scope_end, gpu_profile_level};
    renderer_set_profile_hooks(&k_renderer_profile);
    renderer_quality_set_frame_cpu_ms_hook(kx_last_frame_cpu_ms);

    if (kx_host.gpu_enabled) {
        GpuInitDesc gpu = {};
        gpu.window = (u64)(uintptr_t)desc->window;
        gpu.host_context = desc->host_context;
        gpu.width = (u32)((f32)desc->width * dpr);
        gpu.height = (u32)((f32)desc->height * dpr);
        gpu.thread_count = threads;
        gpu.vsync = desc->vsync;
        gpu.max_buffers = desc->max_buffers > 0 ? (u32)desc->max_buffers : 0u;
        gpu.max_textures = desc->max_textures > 0 ? (u32)desc->max_textures : 0u;
        gpu.max_anisotropy = config->max_anisotropy == 0 ? 8u : KX_MIN(config->max_anisotropy, 16u);
        gpu.frames_in_flight = config->frames_in_flight;
        gpu_init(&gpu);
        if (!gpu_is_initialized()) {
            LOG_ERROR("entrypoint", "kx_init: no GPU device could be created; exiting");
            return 0;
        }
        gpu_resize_swapchain(gpu.width, gpu.height);
        lazy_compute_pipelines_init();
        lazy_compute_pipelines_state()->destroy = gpu_destroy_compute_pipeline;
    }

    // Task workers meet at the wide-run barrier of the shared scope table, where the lanes join
    // them for every wide run.
    for (u32 s = 1; s < threads; ++s) {
        const b32 is_lane = s < lanes;
        tctx_create(&kx_slot_context[s], s, is_lane ? lanes : threads,
                    is_lane ? &kx_all_lane_barrier : &kx_scope_table.wide.barrier, &kx_scope_table, scratch_reserve,
                    KX_SCRATCH_COMMIT_STEP);
        kx_slot_context[s].slot_count = (u8)threads;
        kx_slot_context_ptr[s] = &kx_slot_context[s];
        kx_name_scratch(s);
        OsThread* th = os_thread_create(is_lane ? kx_lane_thread_main : kx_task_thread_main, &kx_slot_context_ptr[s]);
        if (!th) {
            // The started lanes would wait at the all-lane barrier for this one forever.
            LOG_ERROR("entrypoint", "kx_init: could not start thread %", fa_u32(s));
            return 0;
        }
        kx_slot_thread[s] = th;
        char name[32];
        KX_FORMAT_ARGS(name_args, fa_u32(s));
        format_text(name, sizeof name, "Thread %", &name_args, nullptr);
        os_thread_set_name(th, name);
    }

    kx_store(&kx_host.running, 1);

    const u64 state_size = dravella_state_size();
    void* state = desc->game_state;
    if (!state && state_size != 0) {
        state = os_mem_alloc(state_size);
        if (!state) {
            LOG_ERROR("entrypoint", "kx_init: could not allocate the game state (% bytes)", fa_u64(state_size));
            return 0;
        }
    }
    kx_app.game_state = state;
    kx_app.game_state_size = state_size;

    lane_barrier_wait_all(&kx_all_lane_barrier, lanes);
    dravella_init(&kx_app);
    tctx_reset_scratch();
    lane_wide_reset_temp_arenas();
    lane_barrier_wait_all(&kx_all_lane_barrier, lanes);

    kx_services_start_main();
    kx_progress_open(&kx_host.progress);

    kx_host.focused = 1;
    kx_host.focused_last = 1;
    return 1;
}

// A lost GPU device ends the run after this frame, through the normal shutdown.
static void kx_device_lost_stop(void) {
    if (!kx_load(&kx_host.running)) return;
    LOG_ERROR("entrypoint", "gpu device lost — shutting down. see gpu device-lost log above");
    kx_store(&kx_host.running, 0);
}

void kx_frame(f32 dt) {
    if (!kx_load(&kx_lane_run)) return;

    if (kx_load(&kx_host.dpr_dirty)) {
        kx_store(&kx_host.dpr_dirty, 0);
        const f32 r = kx_dpr_cap(kx_host.device_scale, kx_app.width, kx_app.height);
        if (r != kx_host.effective_dpr) {
            kx_host.effective_dpr = r;
            kx_app.dpr = r;
            if (kx_host.gpu_enabled)
                gpu_resize_swapchain((u32)((f32)kx_app.width * r), (u32)((f32)kx_app.height * r));
        }
    }

    kx_services_tick();

    const u32 quit = kx_load(&kx_host.quit_requested);

    kx_app.dt = dt;
    kx_app.input = kx_host.live_input;
    kx_app.focused = kx_host.focused;

    kx_app.input.focus_lost = (kx_host.focused_last && !kx_host.focused) ? 1u : 0u;
    kx_host.focused_last = kx_host.focused;
    if (!kx_host.focused) {
        for (u32 i = 0; i < KX_INPUT_MAX_PADS; ++i) {
            const u32 connected = kx_app.input.pads[i].connected;
            memset(&kx_app.input.pads[i], 0, sizeof kx_app.input.pads[i]);
            kx_app.input.pads[i].connected = connected;
        }
    }

    kx_host.live_input.event_count = 0;
    kx_host.live_input.mouse_dx = 0.0f;
    kx_host.live_input.mouse_dy = 0.0f;
    const b32 gpu = kx_host.gpu_enabled;
    if (gpu) gpu_begin_frame();
    // A device found lost while the frame began ends the run on this frame. The lanes learn it
    // from the run flag at the frame-start barrier, so they leave together with the main lane: a
    // lane that went on into the frame while the main lane shut down would miss the release.
    if (gpu && gpu_device_lost()) kx_device_lost_stop();
    kx_store(&kx_lane_run, kx_load(&kx_host.running));

    const u32 lanes = kx_plan.lane_count;
    const u64 team_start = os_now_ns();
    const u32 team = kx_load(&kx_lane_run) ? kx_lane_team_next(&kx_team, lanes) : lanes;
    if (team > 1) {
        if (kx_last_team == 1 && kx_lanes_rejoin_fn) kx_lanes_rejoin_fn(&kx_app);
        kx_lanes_call();
        lane_barrier_wait_all(&kx_all_lane_barrier, lanes);
    }
    kx_last_team = team;
    if (!kx_load(&kx_lane_run)) {
        if (gpu) gpu_end_frame();
        return;
    }

    // Alone, the main lane's context holds one lane and no task workers for the frame, so every
    // barrier, lane scope, flush and wide run in it involves the main lane only.
    ThreadContext* t = tctx_get();
    const u8 lane_count_before = t->lane_count, slot_count_before = t->slot_count;
    LaneBarrier* barrier_before = t->barrier;
    if (team == 1 && lanes > 1) {
        t->lane_count = 1;
        t->slot_count = 1;
        t->barrier = &kx_solo_barrier;
    }
    const u64 game_start = os_now_ns();
    dravella_frame(&kx_app);
    const f32 game_ms = (f32)os_ns_to_ms(os_time_diff_ns(os_now_ns(), game_start));
    tctx_reset_scratch();
    t->lane_count = lane_count_before;
    t->slot_count = slot_count_before;
    t->barrier = barrier_before;

    lane_wide_reset_temp_arenas();
    if (team > 1) lane_barrier_wait_all(&kx_all_lane_barrier, lanes);
    kx_lane_team_done(&kx_team, lanes, team, os_time_diff_ns(os_now_ns(), team_start));

    // A screenshot reads the back buffer right before it is presented, and is written once the GPU
    // has finished the frame.
    kx_screenshot_before_present();
    if (gpu) {
        gpu_end_frame();
        kx_screenshot_after_present();
        if (gpu_device_lost()) kx_device_lost_stop();
        if (kx_host.headless == 0 && kx_app_config->frame_pacing == 1) kx_frame_pacing();
    }

    perf_history_push(dt * 1000.0f, game_ms, gpu ? (f32)gpu_frame_ms() : 0.0f);
    kx_host.frames_done += 1;
    if (kx_host.frames_done == 1) {
        const u64 ms = (u64)os_ns_to_ms(os_time_diff_ns(os_now_ns(), kx_host.start_time));
        kx_progress_send(&kx_host.progress, 6, ms, 0, 1, 1, "first_frame");
    }

    kx_app.frame += 1;
    kx_time_total += (f64)dt;
    kx_app.time = (f32)kx_time_total;

    if (quit) kx_store(&kx_host.running, 0);
}
