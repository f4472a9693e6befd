// Helpers of the asset system's tests: a fresh working folder per test (asset paths are relative
// to it), lanes driven frame by frame on threads of the test, blobs of a reflected test type, and a
// loopback HTTP server.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_system.h"
#include "lib/lanes.h"
#include "lib/reflect_test_support.h"
#include "test_support.h"

// A record with every kind of relative reference the blob check walks.
struct TestItem {
    StringBlob label;
    BlobArray values;  // u32
};
static_assert(sizeof(TestItem) == 24, "TestItem is 24 bytes");

struct TestBlob {
    BlobAssetHeader header;
    StringBlob name;
    BlobArray numbers;  // u32
    BlobArray items;    // TestItem
    BlobAssetRef other;
};
static_assert(sizeof(TestBlob) == 120, "TestBlob is 120 bytes");

REFLECT_DECLARE(TestItem);
REFLECT_DECLARE(TestBlob);

typedef std::vector<u8> Bytes;

struct TestItemDesc {
    std::string label;
    std::vector<u32> values;
};

struct TestBlobDesc {
    std::string name = "test";
    std::vector<u32> numbers;
    std::vector<TestItemDesc> items;
    std::string other;               // path of the reference; empty for none
    std::vector<std::string> deps;   // the header's dependency paths
    const char* type_name = "TestBlob";
};

Bytes make_test_blob(const TestBlobDesc& blob_desc);
// A blob that is a header (with dependency strings) followed by `payload` zero bytes.
Bytes make_header_blob(const char* type_name, const std::vector<std::string>& deps = {}, u32 payload = 0);
Bytes make_catalog(const std::vector<std::pair<std::string, std::string>>& path_and_source);
Bytes zstd_bytes(const Bytes& plain);

void write_bytes(const std::string& path, const Bytes& bytes);  // folders made as needed
Bytes read_bytes(const std::string& path);
bool file_exists(const std::string& path);
Bytes entry_bytes(AssetSystem* system, AssetHandle handle);

// A fresh folder that is the working directory for the test's lifetime.
struct WorkFolder {
    std::string path;
    std::string previous;
    WorkFolder();
    ~WorkFolder();
};

// Threads of lanes 1..n-1 (lane 0 is the calling thread), each with its own ThreadContext on one
// shared LaneBarrier, kept for the rig's life. frame() runs one frame: every lane's load step at
// once, then the commit and the index step on lane 0, then every lane resets its scratch arenas.
struct LaneRig {
    u32 lanes;
    AssetSystem* system = nullptr;
    ThreadContext main_context = {};
    ThreadContext* previous = nullptr;
    std::vector<std::thread> threads;
    LaneBarrier barrier = {};
    std::atomic<bool> quit{false};
    explicit LaneRig(u32 lane_count);
    ~LaneRig();
    void frame();
    void meet(const char* label) { lane_barrier_wait(&barrier, lanes, label, nullptr, 0); }
    // Frames until no entry is queued, loading or waiting, or until `max_frames`; returns the count.
    u32 settle(u32 max_frames = 2000);
};

// The type registry for a test: the test types, the catalog and animation clips.
struct AssetTypes {
    RegistryScope scope;
    AssetTypes();
};

// Registers TestBlob with the header-dependency hook and a finish hook that stores handle 0 into
// `other.handle` and appends the blob's name to `finished` (when not null).
void register_test_type(AssetSystem* system, std::vector<std::string>* finished = nullptr);

u32 count_state(AssetSystem* system, u32 state);

// A plain-socket HTTP/1.1 server on 127.0.0.1 with an ephemeral port. Paths it knows get 200
// and the bytes; "cooked/status/<n>/..." paths get that status; others 404. Every response closes the
// connection. Responses to paths listed in `held` wait until release_held() (at most 10 s).
struct LoopbackHttpServer {
    int listener = -1;
    u16 port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> held_released{false};
    std::atomic<int> active{0};
    std::mutex mutex;
    std::map<std::string, Bytes> files;
    std::vector<std::string> held;
    std::vector<std::string> requested;
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    std::string base() const;  // "http://127.0.0.1:<port>/"
    void put(const std::string& path, const Bytes& bytes);
    void release_held() { held_released = true; }
    u32 request_count(const std::string& path);
    void serve();
    void answer(int fd);
};

// Gives back what a system took from the OS layer (its locks, heaps and any HTTP request still in
// flight), so that a test process creating many systems does not run out of OS records. The
// engine itself never tears a system down.
void drop_system(AssetSystem* system);

// What the engine's areas register when they start (the clip and skeleton checks, the material
// hooks and the shader paths), each unless `desc` skips the built-in types or path hooks.
void register_area_asset_hooks(AssetSystem* system, const AssetSystemInitDesc* desc);

// A system on the calling thread's context with what the areas register, dropped at the end of
// the scope.
struct ScopedSystem {
    AssetSystem* system;
    explicit ScopedSystem(const AssetSystemInitDesc* desc) : system(asset_system_create(desc)) {
        register_area_asset_hooks(system, desc);
    }
    ~ScopedSystem() { drop_system(system); }
    ScopedSystem(const ScopedSystem&) = delete;
    ScopedSystem& operator=(const ScopedSystem&) = delete;
};

// A system without the built-in asset types: each test registers the types it loads.
inline AssetSystemInitDesc asset_bare_desc(void) {
    AssetSystemInitDesc d = {};
    d.skip_builtin = 1;
    return d;
}

// A load of `path` as a TestBlob, with no parent and no callback.
inline AssetLoadDesc asset_test_desc(const char* path) { return AssetLoadDesc{path, nullptr, "TestBlob", nullptr}; }
