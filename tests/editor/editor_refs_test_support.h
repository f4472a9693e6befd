// The asset side of the reference picker tests: an asset system holding a catalogue made by hand
// (so that its entries can be damaged) and ready assets added from memory.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "engine/editor/editor_refs.h"
#include "lib/allocator_arena_native.h"
#include "lib/allocator_tlsf.h"
#include "lib/hash.h"
#include "os/os_thread.h"

inline String refs_view(const char* s) { return String{s, (u32)strlen(s)}; }
inline std::string refs_str(String s) { return std::string(s.value ? s.value : "", s.len); }

// A temporary arena of the test's own (a thread's fallback arena is too small for long lists).
struct TempArena {
    Arena* arena = arena_create(KX_MB(4), 0);
    Allocator a;
    TempArena() { allocator_from_arena(&a, arena); }
    ~TempArena() { arena_destroy(arena); }
};

struct Entry {
    const char* path;
    const char* type;
};

// The bytes of a catalogue blob listing these entries in order (a null type leaves the entry's
// type 0); the size is a multiple of 16.
inline std::vector<u8> refs_catalog_bytes(const std::vector<Entry>& entries) {
    u32 n = (u32)entries.size(), strings = 0;
    for (const Entry& e : entries) strings += (u32)strlen(e.path) + 1;
    u32 size = ((u32)sizeof(AssetCatalogBlob) + n * (u32)sizeof(AssetCatalogEntryBlob) + strings + 15u) & ~15u;
    std::vector<u8> b(size, 0);
    AssetCatalogBlob* c = (AssetCatalogBlob*)b.data();
    c->header.magic = BLOB_ASSET_MAGIC;
    c->header.asset_size = size;
    c->header.asset_type_hash = fnv1a32_cstr("AssetCatalogBlob");
    c->header.version = BLOB_ASSET_VERSION;
    c->header.dependencies.type_size = sizeof(StringBlob);
    c->header.dependencies.typehash = fnv1a32_cstr("StringBlob");
    AssetCatalogEntryBlob* rec = (AssetCatalogEntryBlob*)(b.data() + sizeof(AssetCatalogBlob));
    c->entries.offset = (i32)((u8*)rec - (u8*)&c->entries);
    c->entries.size = n * (u32)sizeof(AssetCatalogEntryBlob);
    c->entries.type_size = sizeof(AssetCatalogEntryBlob);
    c->entries.typehash = fnv1a32_cstr("AssetCatalogEntryBlob");
    char* s = (char*)(rec + n);
    for (u32 i = 0; i < n; ++i) {
        u32 len = (u32)strlen(entries[i].path);
        memcpy(s, entries[i].path, len + 1);
        rec[i].path.offset = (i32)(s - (char*)&rec[i].path);
        rec[i].path.len = len;
        rec[i].type_id = entries[i].type ? fnv1a32_cstr(entries[i].type) : 0;
        s += len + 1;
    }
    return b;
}
inline std::vector<u8> refs_catalog_bytes(const std::vector<const char*>& paths) {
    std::vector<Entry> entries;
    for (const char* p : paths) entries.push_back(Entry{p, nullptr});
    return refs_catalog_bytes(entries);
}

// A whole file's bytes ("" when it cannot be read).
inline std::string refs_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An asset system with a hand-made catalogue and ready assets added from memory.
struct RefsAssets {
    AssetSystem* system = nullptr;
    TempArena temp;

    void open() {
        AssetSystemInitDesc d = {};
        d.heap_reserve = KX_MB(16);
        d.lane_heap_reserve = KX_MB(4);
        d.heap_commit = KX_MB(1);
        d.skip_builtin = 1;
        d.skip_path_hooks = 1;
        system = asset_system_create(&d);
        EXPECT_NE(system, nullptr);
    }
    void close() {
        for (u32 l = 0; l < system->lane_count; ++l) {
            mutex_destroy(system->lanes[l].heap_state.lock);
            tlsf_destroy(system->lanes[l].heap_state.tlsf);
        }
        OsMutex* lock = system->lock;
        tlsf_destroy(system->heap_state.tlsf);
        mutex_destroy(lock);
    }
    // A catalogue blob of these entries, installed as the system's catalogue.
    AssetCatalogBlob* install_catalog(const std::vector<Entry>& entries) {
        std::vector<u8> bytes = refs_catalog_bytes(entries);
        u32 size = (u32)bytes.size();
        u8* b = (u8*)allocator_alloc(&system->heap, size, 16, 1);
        memcpy(b, bytes.data(), size);
        system->catalog = asset_add_memory(system, "catalog.kxa", b, size, "AssetCatalogBlob");
        EXPECT_NE(system->catalog, 0u);
        return (AssetCatalogBlob*)asset_get_blob(system, system->catalog);
    }
    AssetHandle add_ready(const char* path, const char* type) {
        BlobAssetHeader* h = (BlobAssetHeader*)allocator_alloc(&system->heap, sizeof(BlobAssetHeader), 16, 1);
        h->magic = BLOB_ASSET_MAGIC;
        h->asset_size = sizeof(BlobAssetHeader);
        h->asset_type_hash = fnv1a32_cstr(type);
        h->version = BLOB_ASSET_VERSION;
        h->dependencies.type_size = sizeof(StringBlob);
        h->dependencies.typehash = fnv1a32_cstr("StringBlob");
        return asset_add_memory(system, path, h, sizeof(BlobAssetHeader), type);
    }
    std::vector<std::string> names(const char* type, const char* search) {
        EditorAssetMatches m;
        EXPECT_TRUE(editor_asset_ref_collect(system, fnv1a32_cstr(type), refs_view(search), &temp.a, &m));
        std::vector<std::string> out;
        for (u32 i = 0; i < m.count; ++i) out.push_back(refs_str(editor_asset_display_name(refs_view(m.paths[i]))));
        return out;
    }
};

