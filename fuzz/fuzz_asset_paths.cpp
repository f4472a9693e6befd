// Request and dependency paths through the path rules, the resolution and every path hook.
// Must hold: a normalised path passes the rules and normalises to itself; a resolved path lies
// under "cooked/", "assets/" or "shaders/"; whatever a hook makes of it, a mapped path that passes
// the rules still lies under a root once normalised (no way out through the hooks); a request
// asset_load accepts is stored under a root with a path that passes the rules.
#include <string.h>

#include <string>

#include "engine/assets/asset_cook.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/materials/renderer_material_hooks.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

// A root folder itself or a path inside one.
static b32 under_root(const char* p) {
    static const char* const roots[] = {"cooked", "assets", "shaders"};
    for (const char* r : roots) {
        size_t n = strlen(r);
        if (strncmp(p, r, n) == 0 && (p[n] == 0 || p[n] == '/')) return 1;
    }
    return 0;
}

static AssetSystem* fuzz_system(void) {
    static AssetSystem* system = nullptr;
    if (system) return system;
    fuzz_work_folder();
    AssetSystemInitDesc desc = {};
    desc.heap_reserve = KX_MB(64);
    desc.lane_heap_reserve = KX_MB(16);
    desc.skip_builtin = 1;
    system = asset_system_create(&desc);
    renderer_register_shader_paths(system);  // as the renderer registers it
    return system;
}

static void check_mapped(const char* mapped, Allocator* a) {
    if (!asset_path_is_safe(mapped)) return;  // the loader refuses it
    char* n = asset_path_normalize(mapped, a);
    FUZZ_CHECK(n && under_root(n), "a mapped path that passes the rules stays under a root");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 2048) return 0;
    AssetSystem* system = fuzz_system();
    std::string path((const char*)data, size);
    path = path.substr(0, path.find('\0'));
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator a;
    allocator_from_arena(&a, scope.arena);

    char* n = asset_path_normalize(path.c_str(), &a);
    if (n) {
        FUZZ_CHECK(asset_path_is_safe(path.c_str()), "only a safe path normalises");
        FUZZ_CHECK(asset_path_is_safe(n), "a normalised path passes the rules");
        char* twice = asset_path_normalize(n, &a);
        FUZZ_CHECK(twice && strcmp(twice, n) == 0, "normalising is idempotent");
        for (u32 http = 0; http < 2; ++http) {
            u32 probed = 0;
            char* r = asset_resolve_path(n, http, &probed, &a);
            FUZZ_CHECK(r && under_root(r), "a resolved path lies under a root");
            check_mapped(asset_map_path(system, r, &a), &a);
            check_mapped(asset_cook_path_text(r, &a), &a);
            check_mapped(asset_cook_path_model(r, &a), &a);
            check_mapped(asset_cook_path_file(r, &a), &a);
        }
    }
    AssetHandle h = asset_load(system, AssetLoadDesc{path.c_str(), nullptr, nullptr, nullptr});
    if (h) {
        const char* stored = asset_get_path(system, h);
        FUZZ_CHECK(stored && asset_path_is_safe(stored), "a stored request path passes the rules");
        char* sn = asset_path_normalize(stored, &a);
        FUZZ_CHECK(sn && under_root(sn), "a stored request path lies under a root");
        asset_release(system, h);
    }
    temp_end(&scope);
    // Released requests stay in the load queue until a load step compacts it.
    static u32 runs = 0;
    if (++runs % 1024 == 0) asset_system_update(system, 0);
    return 0;
}
