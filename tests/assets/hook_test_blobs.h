// Hand-laid blobs for the dependency-hook tests: a byte image grown by offsets, with relative
// strings and arrays written the way the blob builder writes them, finished into 16-byte aligned
// memory that the test owns.
#pragma once
#include "engine/assets/asset_types.h"
#include "lib/blob_asset.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

struct TestBlob {
    std::vector<u8> bytes;
    void* image = nullptr;

    explicit TestBlob(u32 root_size) { bytes.assign(root_size, 0); }
    ~TestBlob() { free(image); }
    TestBlob(const TestBlob&) = delete;
    TestBlob& operator=(const TestBlob&) = delete;

    u32 alloc(u32 size, u32 align = 8) {
        u32 at = (u32)((bytes.size() + align - 1) & ~(size_t)(align - 1));
        bytes.resize(at + size, 0);
        return at;
    }
    template <typename T>
    void put(u32 at, T v) { memcpy(&bytes[at], &v, sizeof v); }
    template <typename T>
    T get_at(const void* blob, u32 at) const {
        T v;
        memcpy(&v, (const u8*)blob + at, sizeof v);
        return v;
    }
    // A StringBlob at `field` naming a fresh copy of `text` (NUL-terminated, padded to 4).
    void string(u32 field, const char* text) {
        u32 len = (u32)strlen(text);
        u32 at = alloc(len + 1, 4);
        memcpy(&bytes[at], text, len);
        put<i32>(field, (i32)(at - field));
        put<u32>(field + 4, len);
    }
    // A BlobArray at `field` over `count` zeroed elements; returns the first element's offset.
    u32 array(u32 field, u32 count, u32 type_size, const char* type_name, u32 align = 8) {
        u32 at = alloc(count * type_size, align);
        put<i32>(field, (i32)(at - field));
        put<u32>(field + 4, count * type_size);
        put<u32>(field + 8, type_size);
        put<u32>(field + 12, fnv1a32_cstr(type_name));
        return at;
    }
    void* finish(const char* type_name) {
        bytes.resize((bytes.size() + 15) & ~(size_t)15, 0);
        BlobAssetHeader h = {};
        h.magic = BLOB_ASSET_MAGIC;
        h.asset_size = bytes.size();
        h.asset_type_hash = fnv1a32_cstr(type_name);
        h.version = BLOB_ASSET_VERSION;
        memcpy(&bytes[0], &h, sizeof h);
        free(image);
        image = aligned_alloc(16, bytes.size());
        memcpy(image, bytes.data(), bytes.size());
        return image;
    }
};

inline std::vector<std::string> dependency_paths(const AssetDependencyList& list) {
    std::vector<std::string> out;
    for (u32 i = 0; i < list.count; ++i) out.push_back(list.items[i].path ? list.items[i].path : "<null>");
    return out;
}

// A finish context over a blob with the given handles.
inline AssetFinishContext finish_context(void* blob, const AssetHandle* handles, u32 count) {
    AssetFinishContext c = {};
    c.blob = blob;
    c.data = blob;
    c.dependency_handles = count ? handles : nullptr;
    c.dependency_count = count;
    return c;
}
