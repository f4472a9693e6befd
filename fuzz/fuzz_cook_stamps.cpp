// The cook stamp index ("<folder>/cook_stamps.index") read by cook_cache_open. Must hold: a
// hostile index opens as some set of records (or none) without a fatal stop; every record it
// yields is found by its key; recording one more stamp and reopening keeps every key that was
// there, with its content hash, and adds the new one.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/cook_cache.h"
#include "fuzz_support.h"
#include "fuzz_types.h"
#include "lib/allocator_arena_native.h"
#include "os/os_files.h"

struct Seen {
    std::string key;
    u64 hash;
};

static std::vector<Seen> open_and_list(const char* folder, CookCache* cache, Arena** arena_out) {
    Arena* arena = arena_create(KX_MB(512), 0);
    static Allocator a;
    allocator_from_arena(&a, arena);
    CookCacheConfig config = {folder};
    cook_cache_open(cache, &config, &a, 1);
    std::vector<Seen> seen;
    for (u32 i = 0; i < cache->records.count; ++i) {
        const CookStampRecord* r = &cache->records.items[i];
        std::string key(r->key.value ? r->key.value : "", r->key.len);
        if (strlen(key.c_str()) != key.size()) continue;  // a NUL inside: no text names this key
        const CookStampRecord* found = cook_cache_find(cache, key.c_str());
        FUZZ_CHECK(found != nullptr, "every record is found by its key");
        seen.push_back(Seen{key, found->inputs_hash});
    }
    *arena_out = arena;
    return seen;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_register_types();
    if (size > 1 << 20) return 0;
    std::string folder = std::string(fuzz_work_folder()) + "/stamps";
    os_make_dirs(folder.c_str());
    std::string index = folder + "/cook_stamps.index";
    FILE* f = fopen(index.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "the index can be written");
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    CookCache cache;
    Arena* arena = nullptr;
    std::vector<Seen> before = open_and_list(folder.c_str(), &cache, &arena);
    // One more stamp, recorded with a known content hash so no input file is read.
    const char* input = "assets/fuzz/scene.kxt";
    const char* output = "cooked/fuzz/scene.kxa";
    u64 known = 0x1234;
    u32 typehash = fnv1a32_cstr("FuzzBlob");
    CookInputs inputs = {&input, 1, &known, &output, 1, 0, &typehash, 1};
    Arena* work = arena_create(KX_MB(64), 0);
    Allocator w;
    allocator_from_arena(&w, work);
    const char* new_key = "cooked/cook_deps/fuzz/scene.kxt.d";
    cook_cache_add(&cache, new_key, &inputs, &w);
    b32 flushed = cook_cache_flush(&cache);
    cook_cache_close(&cache);
    arena_destroy(arena);
    arena_destroy(work);
    if (!flushed) return 0;

    CookCache again;
    std::vector<Seen> after = open_and_list(folder.c_str(), &again, &arena);
    for (const Seen& s : before) {
        if (s.key == new_key) continue;
        const CookStampRecord* r = cook_cache_find(&again, s.key.c_str());
        FUZZ_CHECK(r != nullptr, "a recording keeps the keys that were there");
        FUZZ_CHECK(r->inputs_hash == s.hash, "a recording keeps the stamps that were there");
    }
    FUZZ_CHECK(cook_cache_find(&again, new_key) != nullptr, "a recorded key is there after reopening");
    cook_cache_close(&again);
    arena_destroy(arena);
    return 0;
}
