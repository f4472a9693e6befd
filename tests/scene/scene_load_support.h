// Helpers of the load and prefab tests: a temporary working folder, scene blobs, and a scene over
// a real asset system whose chunks and prefabs are registered from memory.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/assets/asset_types.h"
#include "engine/scene/scene_load.h"
#include "scene_test_support.h"

namespace scene_test {

// mkdtemp makes a unique folder under TMPDIR, or /tmp when TMPDIR is unset or empty. The test then
// runs with that folder as its working directory. The destructor goes back to the previous
// directory and deletes the folder tree. Errors are only collected in ec and then ignored.
struct TempFolder {
    std::string path, previous;
    TempFolder() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kx_scene_test_XXXXXX";
        // mkdtemp rewrites the XXXXXX part in place, so it needs a writable, nul-terminated copy
        // of the pattern.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) path = buf.data();
        previous = std::filesystem::current_path().string();
        std::filesystem::current_path(path);
    }
    ~TempFolder() {
        std::error_code ec;
        // Leaves the folder before deleting it, so it is not the current directory while being
        // removed.
        std::filesystem::current_path(previous, ec);
        std::filesystem::remove_all(path, ec);
    }
};

// Creates any missing parent folders first. Binary mode writes the bytes unchanged.
inline void write_file(const std::string& path, const void* data, size_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)data, (std::streamsize)size);
}

// A SceneBlobAsset naming the chunk paths, with `typehash` in every reference.
inline std::vector<u8> scene_blob(const std::vector<std::string>& chunks, u32 typehash = ENTITY_CHUNK_TYPE_HASH) {
    std::optional<LaneTestSolo> solo;  // a lane's scratch arena, also for tests that run without one
    if (!tctx_get()) solo.emplace();
    Arena* scratch = tctx_scratch(scene_test_blob_allocator());
    BlobBuilder bb;
    blob_builder_open(&bb, scratch, 0);
    SceneBlobAsset* s = (SceneBlobAsset*)blob_builder_alloc(&bb, sizeof(SceneBlobAsset), 16, nullptr);
    s->header.magic = BLOB_ASSET_MAGIC;
    s->header.version = BLOB_ASSET_VERSION;
    s->header.dependencies.type_size = 8;
    s->header.dependencies.typehash = 0xb37cae2bu;
    blob_builder_string(&bb, &s->scene_dir, "lvl", 3);
    // Each reference gets its chunk path, a type size of 112 and the given typehash. A different
    // typehash lets a test build references of the wrong type.
    SceneChunkRef* refs = (SceneChunkRef*)blob_builder_array(&bb, &s->chunks, (u32)chunks.size(), &SceneChunkRef_type, 8);
    for (size_t i = 0; i < chunks.size(); ++i) {
        blob_builder_string(&bb, &refs[i].chunk.path, chunks[i].c_str(), (u32)chunks[i].size());
        refs[i].chunk.type_size = 112;
        refs[i].chunk.typehash = typehash;
    }
    u32 size = 0;
    void* blob = blob_builder_finish(&bb, &s->header, "SceneBlobAsset", &size, scene_test_blob_allocator());
    blob_builder_close(&bb);
    // The bytes are copied into the returned vector, so the caller holds its own copy.
    return std::vector<u8>((u8*)blob, (u8*)blob + size);
}

// Builds one block with a TPlain column of 8-byte rows holding (f32 id, u32 id). For example, ids
// {3, 4} give rows {3.0, 3} and {4.0, 4}.
inline FixChunk chunk_of(std::vector<u64> ids) {
    FixChunk c;
    FixBlock b;
    b.ids = ids;
    std::vector<TPlain> rows;
    for (u64 id : ids) rows.push_back({(f32)id, (u32)id});
    b.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, fix_bytes(rows), {}, {}});
    c.blocks.push_back(b);
    return c;
}

// Members are built in order: the temp folder becomes the working directory, then the lane context
// and the heap are set up, all before the constructor body. Built-in assets are skipped, so only
// what a test registers from memory is known to the asset system.
struct LoadFixture {
    TempFolder folder;
    LaneTestSolo solo;
    TestHeap heap;
    AssetSystem* sys;
    EcsWorld* w;
    Scene scene;
    LoadFixture() {
        scene_test_types();
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(64);
        sys = asset_system_create(&d);
        asset_register_blob_types(sys);
        w = scene_test_world();
        scene_init(&scene, w, sys, &heap.a);
    }
    AssetHandle add_chunk(const char* path, const FixBlob& b, const char* type = "EntityChunkBlobAsset") {
        // The blob is copied into memory taken from the asset system's heap, and that copy is what
        // gets registered.
        void* copy = allocator_alloc(&sys->heap, b.size, 16, 0);
        memcpy(copy, b.data, b.size);
        return asset_add_memory(sys, path, copy, b.size, type);
    }
    AssetHandle add_prefab(const char* path, const FixBlob& b) { return add_chunk(path, b, "PrefabBlobAsset"); }
    // Each step stands in for one frame: it updates the assets, resolves dependencies with 1, and
    // then clears the lane's scratch arena.
    void frames(u32 n) {
        for (u32 i = 0; i < n; ++i) {
            asset_system_update(sys, 0);
            asset_resolve_deps(sys, 1);
            tctx_reset_scratch();
        }
    }
    u32 count_plain() {
        EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr("TPlain"));
        // Returns 0 while no TPlain component exists in the world, for example before any chunk
        // has loaded.
        return id ? (u32)ecs_component_count(w, id) : 0;
    }
};

}  // namespace scene_test
using namespace scene_test;
