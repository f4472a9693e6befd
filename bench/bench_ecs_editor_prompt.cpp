// The prompt's "Commands" suggestions over a large registry.
//
// 2000 extra commands (names "bench.group<g>.command<i>", help texts of a few words) are registered;
// each iteration refreshes the suggestions for a two-word query that matches none of them, so the
// gather walks the whole registry twice (prefix, then words in the name or the help text). The
// peer is a plain loop over the same names and help texts making the same case-folded tests.
// Ratio = refresh / plain loop; it should stay within 1.5.
#include <string.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "engine/ecs/ecs_editor/ecs_editor_prompt.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "lib/allocator_arena_native.h"

namespace {

enum { BENCH_COMMANDS = 2000 };

// Words separated by a tab: a space would make the query an invocation of its first word.
const char k_query[] = "widget\tquartz";

void bench_noop(KxCommandContext*, void*) {}

struct BenchRegistry {
    std::vector<std::string> names, helps;
};

BenchRegistry* bench_registry() {
    static BenchRegistry* r;
    if (r) return r;
    r = new BenchRegistry();
    static const char* const k_words[] = {"move", "the", "selected", "entity", "to", "layer", "scale", "tool"};
    r->names.reserve(BENCH_COMMANDS);
    r->helps.reserve(BENCH_COMMANDS);
    for (u32 i = 0; i < BENCH_COMMANDS; ++i) {
        r->names.push_back("bench.group" + std::to_string(i / 50) + ".command" + std::to_string(i));
        std::string help;
        for (u32 w = 0; w < 6; ++w) help += std::string(w ? " " : "") + k_words[(i + w * 3) % 8];
        r->helps.push_back(help);
    }
    for (u32 i = 0; i < BENCH_COMMANDS; ++i) {
        KxCommandDesc d = {};
        d.name = r->names[i].c_str();
        d.help = r->helps[i].c_str();
        d.fn = bench_noop;
        kx_command_register_desc(&d);
    }
    return r;
}

// The peer's tests, written plainly.
u8 fold(u8 c) { return c >= 'A' && c <= 'Z' ? (u8)(c + 32) : c; }

bool contains(const char* hay, size_t hay_len, const char* needle, size_t n) {
    for (size_t i = 0; i + n <= hay_len; ++i) {
        size_t k = 0;
        while (k < n && fold((u8)hay[i + k]) == fold((u8)needle[k])) ++k;
        if (k == n) return true;
    }
    return false;
}

bool words_in(const char* q, size_t qn, const char* text, size_t tn) {
    for (size_t i = 0; i < qn;) {
        while (i < qn && (q[i] == ' ' || (q[i] >= 9 && q[i] <= 13))) ++i;
        size_t s = i;
        while (i < qn && !(q[i] == ' ' || (q[i] >= 9 && q[i] <= 13))) ++i;
        if (i > s && !contains(text, tn, q + s, i - s)) return false;
    }
    return true;
}

void BM_EditorPromptRefreshSuggestions(benchmark::State& state) {
    BenchLaneGroup* g = bench_lanes(1);
    ThreadContext* before = bench_lanes_install_main(g);
    bench_registry();
    static Allocator a;
    allocator_from_arena(&a, arena_create(KX_MB(4), 0));
    EditorPromptState prompt;
    editor_prompt_init(&prompt, &a);
    EditorSuggestSource source;
    editor_command_suggest_source(&source);
    EditorPromptFrame frame = {};
    frame.prompt = &prompt;
    frame.sources = &source;
    frame.source_count = 1;
    const u32 length = (u32)strlen(k_query);
    BenchWall wall;
    for (auto _ : state) {
        prompt.query_key_valid = 0;
        editor_prompt_refresh_suggestions(&prompt, &frame, k_query, length);
        benchmark::DoNotOptimize(prompt.suggestions.count);
    }
    bench_ratio(state, "editor prompt suggestions, 2000 commands", BENCH_OURS, wall.seconds_per_iteration(state));
    tctx_install(before);
}
BENCHMARK(BM_EditorPromptRefreshSuggestions)->UseRealTime();

void BM_EditorPromptRefreshSuggestionsPeer(benchmark::State& state) {
    BenchRegistry* r = bench_registry();
    const size_t qn = strlen(k_query);
    BenchWall wall;
    for (auto _ : state) {
        u32 found = 0;
        for (size_t i = 0; i < r->names.size(); ++i) {
            const std::string& n = r->names[i];
            if (n.size() >= qn && contains(n.c_str(), qn, k_query, qn)) ++found;
        }
        for (size_t i = 0; i < r->names.size(); ++i) {
            const std::string& n = r->names[i];
            const std::string& h = r->helps[i];
            if (words_in(k_query, qn, n.c_str(), strlen(n.c_str())) || words_in(k_query, qn, h.c_str(), strlen(h.c_str())))
                ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    bench_ratio(state, "editor prompt suggestions, 2000 commands", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_EditorPromptRefreshSuggestionsPeer)->UseRealTime();

}  // namespace
