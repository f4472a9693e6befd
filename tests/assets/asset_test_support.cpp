/*
 * Builds blob images and working folders for asset tests, drives lanes frame by frame, and serves
 * HTTP over loopback. The blob helpers lay out reflected records with a BlobBuilder on the calling
 * thread's scratch arena, stamp magic and version, and copy the finished image into a byte vector.
 * LaneRig makes the calling thread lane 0 and runs the other lanes on threads. All lanes meet
 * three times each frame, and lane 0 alone resolves dependencies and updates the catalog index
 * between the last two meetings. The loopback server accepts connections on a polling thread and
 * answers each one on a detached thread from a file map held under a mutex. It records every
 * requested path.
 */
#include "asset_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine/animation/animation.h"
#include "engine/assets/asset_catalog.h"
#include "engine/rendering/materials/renderer_material_hooks.h"
#include "lib/allocator_tlsf.h"
#include "lib/blob_builder.h"
#include "os/os_file_read_async.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_thread.h"

// The field lists tell the blob check where each struct's strings, arrays and asset reference sit.
// Because items are of kind FIELD_KIND_STRUCT, each TestItem inside a TestBlob is walked too.
static const FieldDesc TestItem_fields[] = {
    REFLECT_BLOB_STRING(TestItem, label),
    REFLECT_BLOB_ARRAY(TestItem, values, u32, FIELD_KIND_U32),
};
REFLECT_TYPE(TestItem, TestItem_fields);

static const FieldDesc TestBlob_fields[] = {
    REFLECT_BLOB_HEADER(TestBlob, header),
    REFLECT_BLOB_STRING(TestBlob, name),
    REFLECT_BLOB_ARRAY(TestBlob, numbers, u32, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(TestBlob, items, TestItem, FIELD_KIND_STRUCT),
    REFLECT_ASSET_REF(TestBlob, other, TestBlob),
};
REFLECT_TYPE(TestBlob, TestBlob_fields);

// ---------------------------------------------------------------------------------------------
// Blobs

static Bytes finish_blob(BlobBuilder* b, BlobAssetHeader* header, const char* type_name) {
    header->magic = BLOB_ASSET_MAGIC;
    header->version = BLOB_ASSET_VERSION;
    ArenaAllocator out;
    u32 size = 0;
    // `out` is local to this call, so the image is copied into an owned vector instead of being
    // returned as a pointer. The builder is closed only after the copy.
    u8* image = (u8*)blob_builder_finish(b, header, type_name, &size, out.get());
    Bytes bytes(image, image + size);
    blob_builder_close(b);
    return bytes;
}

static void header_deps(BlobBuilder* b, BlobAssetHeader* header, const std::vector<std::string>& deps) {
    // With no dependencies, no array is reserved and the header's dependencies field is left as
    // the root allocation made it.
    if (deps.empty()) return;
    // The array of string slots is reserved first, and then each path is written into its own
    // slot.
    StringBlob* paths = (StringBlob*)blob_builder_array(b, &header->dependencies, (u32)deps.size(), &StringBlob_type, 8);
    for (size_t i = 0; i < deps.size(); ++i) blob_builder_string(b, &paths[i], deps[i].data(), (u32)deps[i].size());
}

static Arena* builder_arena() {
    // Builders draw from the calling thread's scratch arena, so these helpers need that thread's
    // context installed.
    Arena* a = tctx_scratch(nullptr);
    return a;
}

Bytes make_test_blob(const TestBlobDesc& blob_desc) {
    BlobBuilder b;
    blob_builder_open(&b, builder_arena(), 0);
    // The root is the first allocation, and every later string and array is linked from its
    // fields.
    TestBlob* root = (TestBlob*)blob_builder_alloc(&b, sizeof(TestBlob), 8, nullptr);
    blob_builder_string(&b, &root->name, blob_desc.name.data(), (u32)blob_desc.name.size());
    // An empty vector skips the array call. Each number is copied as 4 bytes, so {1, 2, 3} copies
    // 12 bytes.
    if (!blob_desc.numbers.empty()) {
        u32* n = (u32*)blob_builder_array(&b, &root->numbers, (u32)blob_desc.numbers.size(), &u32_type, 4);
        memcpy(n, blob_desc.numbers.data(), blob_desc.numbers.size() * 4);
    }
    if (!blob_desc.items.empty()) {
        // The item array is reserved before any label or values, so each item's strings and arrays
        // are filled in through items[i] once the array exists.
        TestItem* items = (TestItem*)blob_builder_array(&b, &root->items, (u32)blob_desc.items.size(), &TestItem_type, 8);
        for (size_t i = 0; i < blob_desc.items.size(); ++i) {
            const TestItemDesc& s = blob_desc.items[i];
            blob_builder_string(&b, &items[i].label, s.label.data(), (u32)s.label.size());
            if (!s.values.empty()) {
                u32* v = (u32*)blob_builder_array(&b, &items[i].values, (u32)s.values.size(), &u32_type, 4);
                memcpy(v, s.values.data(), s.values.size() * 4);
            }
        }
    }
    // A reference records the target path together with TestBlob's size and type hash. Its handle
    // is set later by test_finish from dependency handle 0.
    if (!blob_desc.other.empty()) {
        blob_builder_string(&b, &root->other.path, blob_desc.other.data(), (u32)blob_desc.other.size());
        root->other.type_size = sizeof(TestBlob);
        root->other.typehash = type_hash(&TestBlob_type);
    }
    // The header's dependency paths are written last. The image is then finished under the desc's
    // type name, which tests can change.
    header_deps(&b, &root->header, blob_desc.deps);
    return finish_blob(&b, &root->header, blob_desc.type_name);
}

Bytes make_header_blob(const char* type_name, const std::vector<std::string>& deps, u32 payload) {
    BlobBuilder b;
    blob_builder_open(&b, builder_arena(), 0);
    // The root takes `payload` bytes beyond the header. For example, payload 16 makes it
    // sizeof(BlobAssetHeader) + 16 bytes.
    BlobAssetHeader* root = (BlobAssetHeader*)blob_builder_alloc(&b, sizeof(BlobAssetHeader) + payload, 8, nullptr);
    header_deps(&b, root, deps);
    return finish_blob(&b, root, type_name);
}

Bytes make_catalog(const std::vector<std::pair<std::string, std::string>>& entries) {
    BlobBuilder b;
    blob_builder_open(&b, builder_arena(), 0);
    AssetCatalogBlob* root = (AssetCatalogBlob*)blob_builder_alloc(&b, sizeof(AssetCatalogBlob), 8, nullptr);
    AssetCatalogEntryBlob* e =
        (AssetCatalogEntryBlob*)blob_builder_array(&b, &root->entries, (u32)entries.size(), &AssetCatalogEntryBlob_type, 8);
    for (size_t i = 0; i < entries.size(); ++i) {
        blob_builder_string(&b, &e[i].path, entries[i].first.data(), (u32)entries[i].first.size());
        blob_builder_string(&b, &e[i].source_path, entries[i].second.data(), (u32)entries[i].second.size());
        // Every catalog entry is typed as TestBlob with the same FNV-1a hash that
        // register_test_type registers.
        e[i].type_id = fnv1a32_cstr("TestBlob");
    }
    return finish_blob(&b, &root->header, "AssetCatalogBlob");
}

Bytes zstd_bytes(const Bytes& plain) {
    ArenaAllocator a;
    u32 size = 0;
    // This compresses at level 3 into a local arena. A failed compress is reported through
    // EXPECT_NE and yields an empty vector, so the test carries on.
    u8* out = (u8*)asset_zstd_compress(plain.data(), (u32)plain.size(), 3, a.get(), &size);
    EXPECT_NE(out, nullptr);
    return out ? Bytes(out, out + size) : Bytes();
}

// ---------------------------------------------------------------------------------------------
// Files

void write_bytes(const std::string& path, const Bytes& bytes) {
    std::filesystem::path p(path);
    // Parent folders are created first; a bare file name has no parent and skips this step.
    // Opening with trunc replaces any existing file.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // The extra parentheses keep this from parsing as a function declaration. A file that can't be
    // opened reads as an empty vector.
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

Bytes entry_bytes(AssetSystem* system, AssetHandle handle) {
    const AssetEntry* e = asset_get_entry(system, handle);
    // An unknown handle and an entry without a buffer both give an empty vector.
    if (!e || !e->buffer) return Bytes();
    return Bytes((const u8*)e->buffer, (const u8*)e->buffer + e->size);
}

WorkFolder::WorkFolder() {
    const char* base = getenv("TMPDIR");
    // TMPDIR is used when it is set and not empty; otherwise /tmp. mkdtemp rewrites the six Xs in
    // place, so it needs the writable, null-terminated copy built below.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kx_assets_test_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
    // The previous directory is saved before switching, so the destructor can restore it.
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

WorkFolder::~WorkFolder() {
    std::error_code ec;
    // The error_code overloads keep the destructor from throwing. The folder is removed only if
    // mkdtemp made one.
    std::filesystem::current_path(previous, ec);
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// ---------------------------------------------------------------------------------------------
// Lanes

static const u64 k_scratch_reserve = KX_MB(512);

// Barrier labels. Each worker and lane 0 in frame() meet at these three in the same order.
static const char k_frame_start[] = "asset test frame start";
static const char k_loaded[] = "asset test load steps done";
static const char k_committed[] = "asset test commit done";

// The caller's context is saved, and the calling thread becomes lane 0. Lanes 1..n-1 get their own
// threads.
LaneRig::LaneRig(u32 lane_count) : lanes(lane_count) {
    previous = tctx_get();
    tctx_create(&main_context, 0, lanes, &barrier, nullptr, k_scratch_reserve, 0);
    tctx_install(&main_context);
    for (u32 lane = 1; lane < lanes; ++lane) {
        // Each worker creates and installs its own context on the shared barrier before entering
        // the frame loop.
        threads.emplace_back([this, lane] {
            ThreadContext context;
            tctx_create(&context, lane, lanes, &barrier, nullptr, k_scratch_reserve, 0);
            tctx_install(&context);
            for (;;) {
                meet(k_frame_start);
                // quit is checked only after the frame-start meeting. The destructor sets it
                // before meeting there, so every worker released by that meeting sees it and
                // leaves.
                if (quit) break;
                asset_system_update(system, lane);
                meet(k_loaded);
                // Workers wait through the commit meeting while lane 0 resolves dependencies and
                // updates the index.
                meet(k_committed);
                tctx_reset_scratch();
            }
            // The context is uninstalled before its two temp arenas are destroyed.
            tctx_install(nullptr);
            arena_destroy(context.temp[0]);
            arena_destroy(context.temp[1]);
        });
    }
}

LaneRig::~LaneRig() {
    // Lane 0 meets only once here, which matches the single meeting each worker makes before it
    // breaks out.
    quit = true;
    meet(k_frame_start);
    for (std::thread& t : threads) t.join();
    // Puts back the context that was installed before the rig.
    tctx_install(previous);
    arena_destroy(main_context.temp[0]);
    arena_destroy(main_context.temp[1]);
}

void LaneRig::frame() {
    meet(k_frame_start);
    // Lane 0 does its share of the load step alongside the workers.
    asset_system_update(system, 0);
    meet(k_loaded);
    // Only lane 0 runs between the second and third meetings, and it passes the lane count to
    // dependency resolution.
    asset_resolve_deps(system, lanes);
    asset_catalog_index_update(system);
    meet(k_committed);
    tctx_reset_scratch();
}

u32 count_state(AssetSystem* system, u32 state) {
    u32 n = 0;
    // The entries are scanned under the system lock.
    mutex_lock(system->lock);
    for (u32 i = 0; i < system->entries.count; ++i) n += system->entries.records[i].state == state;
    mutex_unlock(system->lock);
    return n;
}

// Frames are counted from 1, so the result is the number of frames run. Settling on the third
// frame returns 3. Running out also returns max_frames, the same as settling on the last frame.
u32 LaneRig::settle(u32 max_frames) {
    for (u32 i = 1; i <= max_frames; ++i) {
        frame();
        if (count_state(system, ASSET_STATE_QUEUED) + count_state(system, ASSET_STATE_LOADING) +
                count_state(system, ASSET_STATE_WAITING) ==
            0)
            return i;
        // The 1 ms pause between frames gives HTTP requests and async reads time to progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return max_frames;
}

AssetTypes::AssetTypes() {
    // The `scope` member is constructed before this body runs, so these registrations happen
    // inside it. The table is registered and then finalized.
    static const TypeDesc* const table[] = {&TestItem_type, &TestBlob_type, &AssetCatalogBlob_type, &AssetCatalogEntryBlob_type,
                                            &AnimationBlobAsset_type};
    type_table_register(table, (u32)KX_ARRAY_COUNT(table));
    type_table_finalize();
}

// Set by register_test_type and read by test_finish; when it is null, names are not recorded.
static std::vector<std::string>* g_finished;

static void* test_finish(AssetFinishContext* c) {
    TestBlob* blob = (TestBlob*)c->blob;
    // Only the first dependency handle is kept, in `other.handle`. The blob pointer is returned
    // unchanged.
    if (c->dependency_count) blob->other.handle = c->dependency_handles[0];
    if (g_finished) {
        String name = blob_string_get(&blob->name);
        // The name is copied by its length into the caller's vector.
        g_finished->push_back(std::string(name.value, name.len));
    }
    return c->blob;
}

void register_test_type(AssetSystem* system, std::vector<std::string>* finished) {
    g_finished = finished;
    // The hooks hold the TestBlob type id, the finish hook, the header-dependency lister and a
    // zero last field.
    AssetTypeHooks hooks = {fnv1a32_cstr("TestBlob"), test_finish, blob_header_list_dependencies, 0};
    asset_register_type(system, &hooks);
}

// ---------------------------------------------------------------------------------------------
// HTTP

LoopbackHttpServer::LoopbackHttpServer() {
    // Port 0 asks the kernel for an ephemeral port, which getsockname reads back. If bind or
    // listen fails, port stays 0 and no serving thread starts.
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, (sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 64) != 0) return;
    socklen_t len = sizeof addr;
    getsockname(listener, (sockaddr*)&addr, &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop = true;
    // held_released is set so held answers stop waiting. Because answers run on detached threads,
    // `active` is polled down to zero before the listener closes.
    held_released = true;
    if (thread.joinable()) thread.join();
    while (active > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (listener >= 0) close(listener);
}

// Paths are keyed without a leading slash because answer() strips it from the request line.
std::string LoopbackHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

void LoopbackHttpServer::put(const std::string& path, const Bytes& bytes) {
    std::lock_guard<std::mutex> g(mutex);
    files[path] = bytes;
}

u32 LoopbackHttpServer::request_count(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex);
    u32 n = 0;
    // Counts every request for the path, including ones answered 404 and repeats.
    for (const std::string& p : requested) n += p == path;
    return n;
}

void LoopbackHttpServer::serve() {
    while (!stop) {
        pollfd p = {listener, POLLIN, 0};
        // The 20 ms poll lets the loop notice `stop` even when no client connects.
        if (poll(&p, 1, 20) <= 0) continue;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // `active` is raised before the thread detaches, so the destructor waits for this answer.
        active += 1;
        std::thread([this, fd] { answer(fd); }).detach();
    }
}

void LoopbackHttpServer::answer(int fd) {
    std::string head;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads until the blank line ending the head, 64 KiB, the peer closing, or the 10 s deadline,
    // polling in 50 ms steps.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, (size_t)n);
    }
    std::string path;
    size_t sp = head.find(' ');
    size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
    // For "GET /a/b HTTP/1.1", sp is 3 and sp2 is 8, so substr(5, 3) gives "a/b" without the
    // slash. A request line with no second space leaves the path empty.
    if (sp2 != std::string::npos) path = head.substr(sp + 2, sp2 - sp - 2);
    Bytes body;
    int status = 404;
    bool hold = false;
    {
        std::lock_guard<std::mutex> g(mutex);
        requested.push_back(path);
        auto it = files.find(path);
        if (it != files.end()) {
            status = 200;
            body = it->second;
        } else if (path.rfind("cooked/status/", 0) == 0) {
            status = atoi(path.c_str() + 14);
        }
        // A response is held only when the path matches an entry in `held` exactly.
        for (const std::string& h : held) hold |= h == path;
    }
    // Waits at most 1000 × 10 ms, which is 10 s.
    for (int i = 0; hold && !held_released && i < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
    reply.append((const char*)body.data(), body.size());
    size_t sent = 0;
    while (sent < reply.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    close(fd);
    // The count drops only after the socket is closed.
    active -= 1;
}

void drop_system(AssetSystem* system) {
    if (!system) return;
    // For each lane, any HTTP request or file read still held by a slot is released, then the
    // lane's heap lock and TLSF heap are destroyed.
    for (u32 l = 0; l < system->lane_count; ++l) {
        AssetLaneState* lane = &system->lanes[l];
        for (u32 i = 0; i < lane->slot_count; ++i) {
            if (lane->slots[i].request) os_http_release(lane->slots[i].request);
            if (lane->slots[i].read) os_read_release(lane->slots[i].read);
        }
        mutex_destroy(lane->heap_state.lock);
        tlsf_destroy(lane->heap_state.tlsf);
    }
    // The lock pointer is read into a local first, so the mutex is destroyed without reading
    // `system` after the system heap is gone.
    OsMutex* lock = system->lock;
    tlsf_destroy(system->heap_state.tlsf);
    mutex_destroy(lock);
}

void register_area_asset_hooks(AssetSystem* system, const AssetSystemInitDesc* desc) {
    // A null desc registers everything. skip_builtin drops the animation checks and renderer
    // hooks, and skip_path_hooks drops the shader paths on its own.
    if (!desc || !desc->skip_builtin) {
        animation_register_asset_checks(system);
        renderer_register_asset_hooks(system);
    }
    if (!desc || !desc->skip_path_hooks) renderer_register_shader_paths(system);
}
