// The editor's log capture and console view.
//
// Sink: every lane writes LINES_PER_LANE log lines into the capture (each lane on its own ring),
// then lane 0 drains them into the history. The peer does the same copies into one ring guarded
// by a std::mutex and drains it under the same lock. Ratio = capture / mutex ring on 1, 4 and 8
// lanes; the capture should win from 4 lanes on.
//
// View: one frame of editor_console_view at the end of a log of 4096 kept lines against the same
// frame over 100 lines. The list declares only the rows in sight, so the ratio should stay within
// 1.2.
#include <mutex>
#include <string>
#include <vector>

#include "bench_common.h"
#include "engine/editor/editor_console.h"
#include "engine/input_state.h"
#include "lib/allocator_arena_native.h"
#include "os/os.h"

namespace {

enum { LINES_PER_LANE = 500, PEER_RING_BYTES = 9 * EDITOR_LOG_RING_BYTES };

const char* const k_category = "bench";
const char* const k_file = "bench_editor_console.cpp";
const char* const k_message = "asset cooked: textures/rock_albedo_01 in 3.2 ms";

Allocator bench_allocator(u64 bytes) {
    Allocator a;
    allocator_from_arena(&a, arena_create(bytes, 0));
    return a;
}

// ---------------------------------------------------------------------------------------------
// Sink

struct CaptureRun {
    EditorLogCapture* capture;
    u32 message_length;
};

// One capture for every lane count, made under the 8-lane group's main context so that each lane
// has a ring of its own. It is taken off the logger at once: the benchmark feeds it directly.
EditorLogCapture* bench_capture() {
    static EditorLogCapture* capture;
    if (!capture) {
        BenchLaneGroup* g = bench_lanes(8);
        ThreadContext* before = bench_lanes_install_main(g);
        static Allocator a = bench_allocator(KX_MB(32));
        capture = editor_log_capture_open(&a);
        log_set_sink(nullptr, nullptr);
        tctx_install(before);
    }
    return capture;
}

void capture_lane(void* user, u32, u32) {
    CaptureRun* run = (CaptureRun*)user;
    LogRecord r = {LOG_INFO, k_category, k_file, 42, k_message, run->message_length};
    for (u32 i = 0; i < LINES_PER_LANE; ++i) {
        r.line = i;
        editor_log_capture_sink(&r, run->capture);
    }
}

void BM_EditorLogCaptureSink(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    CaptureRun run = {bench_capture(), (u32)strlen(k_message)};
    BenchLaneGroup* g = bench_lanes(lanes);
    u64 before_dropped = run.capture->dropped_reported;
    BenchWall wall;
    for (auto _ : state) {
        bench_lanes_run(g, capture_lane, &run);
        ThreadContext* before = bench_lanes_install_main(g);
        editor_log_capture_drain(run.capture);
        tctx_install(before);
    }
    const std::string key = "editor log sink, lanes " + std::to_string(lanes);
    bench_ratio(state, key.c_str(), BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["dropped"] = (double)(run.capture->dropped_reported - before_dropped);
}

// The peer: one ring for all threads behind one mutex, the same record layout and copies, and a
// drain into the same kind of history under the same lock.
struct MutexRing {
    std::mutex lock;
    std::vector<u8> ring = std::vector<u8>(PEER_RING_BYTES);
    u64 head = 0, tail = 0, dropped = 0, seq = 0;
    std::vector<char> text = std::vector<char>(EDITOR_LOG_TEXT_BYTES);
    std::vector<EditorLogLineEntry> lines = std::vector<EditorLogLineEntry>(EDITOR_LOG_HISTORY_LINES);
    u64 text_pos = 0, number = 1;
};

MutexRing& mutex_ring() {
    static MutexRing* r = new MutexRing();
    return *r;
}

void mutex_ring_write(MutexRing* m, const LogRecord* r) {
    u32 chan = (u32)strnlen(r->category, EDITOR_LOG_CHANNEL_NAME_MAX);
    u32 file = (u32)strnlen(r->file, EDITOR_LOG_FILE_MAX);
    u32 msg = KX_MIN(r->length, (u32)EDITOR_LOG_MESSAGE_MAX);
    u32 size = (32 + chan + file + msg + 7u) & ~7u;
    u64 time_ms = os_wall_clock_ms();
    std::lock_guard<std::mutex> hold(m->lock);
    u64 o = m->head % PEER_RING_BYTES;
    u64 gap = o + size > PEER_RING_BYTES ? PEER_RING_BYTES - o : 0;
    if (m->head + gap + size - m->tail > PEER_RING_BYTES) {
        m->dropped++;
        return;
    }
    if (gap) memcpy(&m->ring[o], &gap, 4);
    u8* p = &m->ring[(m->head + gap) % PEER_RING_BYTES];
    m->head += gap + size;
    u64 seq = ++m->seq;
    u16 lens[2] = {(u16)file, (u16)msg};
    memcpy(p + 32, r->category, chan);
    memcpy(p + 32 + chan, r->file, file);
    memcpy(p + 32 + chan + file, r->message, msg);
    memcpy(p + 4, lens, 4);
    memcpy(p + 8, &seq, 8);
    memcpy(p + 16, &time_ms, 8);
    memcpy(p + 24, &r->line, 4);
    p[31] = (u8)chan;
    u32 word = size | 1;
    memcpy(p, &word, 4);
}

void mutex_ring_drain(MutexRing* m) {
    std::lock_guard<std::mutex> hold(m->lock);
    while (m->tail < m->head) {
        u8* p = &m->ring[m->tail % PEER_RING_BYTES];
        u32 word;
        memcpy(&word, p, 4);
        u32 size = word & ~3u;
        if ((word & 3u) == 3u || (word & 1u) == 0) {  // a gap word (written without flags here)
            m->tail += PEER_RING_BYTES - m->tail % PEER_RING_BYTES;
            continue;
        }
        u16 lens[2];
        memcpy(lens, p + 4, 4);
        u32 chan = p[31];
        u32 n = lens[0] + lens[1];
        if (m->text_pos % EDITOR_LOG_TEXT_BYTES + n > EDITOR_LOG_TEXT_BYTES)
            m->text_pos = (m->text_pos / EDITOR_LOG_TEXT_BYTES + 1) * EDITOR_LOG_TEXT_BYTES;
        EditorLogLineEntry* e = &m->lines[m->number % EDITOR_LOG_HISTORY_LINES];
        e->number = m->number++;
        memcpy(&e->time_ms, p + 16, 8);
        memcpy(&e->line, p + 24, 4);
        e->text_pos = m->text_pos;
        e->file_length = lens[0];
        e->message_length = lens[1];
        memcpy(&m->text[m->text_pos % EDITOR_LOG_TEXT_BYTES], p + 32 + chan, n);
        m->text_pos += n;
        memset(p, 0, size);
        m->tail += size;
    }
}

void mutex_lane(void* user, u32, u32) {
    MutexRing* m = (MutexRing*)user;
    LogRecord r = {LOG_INFO, k_category, k_file, 42, k_message, (u32)strlen(k_message)};
    for (u32 i = 0; i < LINES_PER_LANE; ++i) {
        r.line = i;
        mutex_ring_write(m, &r);
    }
}

void BM_MutexRingSink(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    MutexRing* m = &mutex_ring();
    BenchLaneGroup* g = bench_lanes(lanes);
    u64 before_dropped = m->dropped;
    BenchWall wall;
    for (auto _ : state) {
        bench_lanes_run(g, mutex_lane, m);
        mutex_ring_drain(m);
    }
    const std::string key = "editor log sink, lanes " + std::to_string(lanes);
    bench_ratio(state, key.c_str(), BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["dropped"] = (double)(m->dropped - before_dropped);
}

// ---------------------------------------------------------------------------------------------
// View

Lyt_TextMeasurement* console_measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text, Lyt_TextElementConfig*, void*) {
    *out = {7.0f * (f32)text->length, 16, 12};
    return out;
}

struct ConsoleBench {
    std::vector<char> block;
    Lyt_Context* layout = nullptr;
    ThreadContext ctx = {};
    EditorTheme theme = [] {
        EditorTheme t;
        editor_theme_default(&t, nullptr);
        return t;
    }();
    InputSystem input = {};
    EditorConsole small = {}, large = {};

    void fill(EditorConsole* c, u32 lines) {
        for (u32 i = 0; i < lines; ++i) {
            std::string m = "line " + std::to_string(i) + " of the log, with some words to filter";
            LogRecord r = {(i32)(i % 4), i % 3 ? "render" : "assets", "editor.cpp", i, m.c_str(), (u32)m.size()};
            editor_log_capture_sink(&r, c->capture);
            if (i % 256 == 255) editor_log_capture_drain(c->capture);
        }
        editor_log_capture_drain(c->capture);
    }
    void make(EditorConsole* c, u32 lines) {
        Allocator a = bench_allocator(KX_MB(8));
        editor_log_capture_create(c, &a);
        log_set_sink(nullptr, nullptr);
        c->theme = &theme;
        c->input = &input;
        fill(c, lines);
    }
    ConsoleBench() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        ThreadContext* before = tctx_get();
        tctx_install(&ctx);
        make(&small, 100);
        make(&large, 5000);  // 4096 kept
        tctx_install(before);
    }
};

ConsoleBench& console_bench() {
    static ConsoleBench* b = new ConsoleBench();
    return *b;
}

void console_frame(ConsoleBench& b, EditorConsole* c) {
    TempScope scope;
    temp_begin(&scope, b.ctx.temp[0]);
    Lyt_BeginLayout();
    Lyt__OpenElement();
    Lyt_ElementDeclaration root = {};
    root.id = ui_id("ConsoleBenchRoot");
    root.sizing.width = {1280, 1280, LYT_SIZING_FIXED};
    root.sizing.height = {720, 720, LYT_SIZING_FIXED};
    root.layoutDirection = LYT_TOP_TO_BOTTOM;
    Lyt__ConfigureOpenElement(root);
    editor_console_view(c);
    Lyt__CloseElement();
    Lyt_RenderCommandArray cmds = Lyt_EndLayout();
    benchmark::DoNotOptimize(cmds.length);
    temp_end(&scope);
}

void BM_EditorConsoleView(benchmark::State& state) {
    ConsoleBench& b = console_bench();
    EditorConsole* c = state.range(0) == 100 ? &b.small : &b.large;
    ThreadContext* before = tctx_get();
    tctx_install(&b.ctx);
    // A layout context of its own, current only while this benchmark runs.
    Lyt_SetCurrentContext(nullptr);
    Lyt_SetMaxElementCount(8192);
    b.block.assign(Lyt_MinMemorySize(), 0);
    b.layout = Lyt_Initialize(Lyt_Arena{0, b.block.size(), b.block.data()}, {1280, 720}, {});
    Lyt_SetMeasureTextFunction(console_measure, nullptr);
    for (int i = 0; i < 3; ++i) console_frame(b, c);  // laid out once, at the end of the list
    BenchWall wall;
    for (auto _ : state) console_frame(b, c);
    double seconds = wall.seconds_per_iteration(state);
    state.counters["shown"] = (double)c->shown.count;
    bench_ratio(state, "editor console view 4096 / 100 lines", state.range(0) == 100 ? BENCH_PEER : BENCH_OURS, seconds);
    Lyt_SetMeasureTextFunction(nullptr, nullptr);
    Lyt_SetCurrentContext(nullptr);
    tctx_install(before);
}

}  // namespace

BENCHMARK(BM_MutexRingSink)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_EditorLogCaptureSink)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_EditorConsoleView)->Arg(100)->Arg(4096)->UseRealTime();
