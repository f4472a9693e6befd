// Blendshapes on the GPU stand-in: set layout (offset tables and delta records), sharing per mesh
// blob, instances and their weight ranges, deferred release of set data, and the target streams.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/rendering/models/blendshapes.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_tlsf.h"
#include "lib/lane_test_harness.h"
#include "lib/rans_encode.h"
#include "mesh_test_support.h"

namespace {

struct TargetSubmeshDesc {
    u32 submesh;
    std::vector<u16> indices;
    std::vector<v3> deltas;
    u32 count_override = ~0u;  // an affected_vertex_count other than the streams'
    bool corrupt = false;      // streams that do not parse
};
typedef std::vector<TargetSubmeshDesc> TargetDesc;

const v3 k_delta_min = {-1, -2, -4};
const v3 k_delta_extent = {2, 4, 8};

// A MeshBlobAsset image laid out by hand: the record, its submeshes (only vertex_count is set),
// its targets, their submesh entries and streams.
struct MeshImage {
    std::vector<u8> bytes;
    std::vector<u64> words;
    u32 alloc(u32 size) {
        u32 at = (u32)((bytes.size() + 7) & ~(size_t)7);
        bytes.resize(at + size, 0);
        return at;
    }
    void array(u32 field, u32 target, u32 size, const char* type, u32 type_size) {
        BlobArray a = {};
        a.offset = size ? (i32)target - (i32)field : 0;
        a.size = size;
        a.type_size = type_size;
        a.typehash = fnv1a32_cstr(type);
        memcpy(bytes.data() + field, &a, sizeof a);
    }
    u32 stream(const ByteBuffer& b) {
        u32 at = alloc(b.size);
        memcpy(bytes.data() + at, b.data, b.size);
        return at;
    }
    const MeshBlobAsset* mesh() {
        words.assign(bytes.size() / 8 + 1, 0);
        memcpy(words.data(), bytes.data(), bytes.size());
        return (const MeshBlobAsset*)words.data();
    }
};

MeshImage mesh_image(const std::vector<u32>& vertex_counts, const std::vector<TargetDesc>& targets) {
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    MeshImage m;
    const u32 root = m.alloc(sizeof(MeshBlobAsset));
    const u32 subs = m.alloc((u32)(vertex_counts.size() * sizeof(SubMeshBlobAsset)));
    for (size_t i = 0; i < vertex_counts.size(); ++i) {
        SubMeshBlobAsset s = {};
        s.vertex_count = vertex_counts[i];
        memcpy(m.bytes.data() + subs + i * sizeof s, &s, sizeof s);
    }
    m.array(root + offsetof(MeshBlobAsset, submeshes), subs, (u32)(vertex_counts.size() * sizeof(SubMeshBlobAsset)),
            "SubMeshBlobAsset", sizeof(SubMeshBlobAsset));
    const u32 targets_at = m.alloc((u32)(targets.size() * sizeof(BlendshapeTarget)));
    m.array(root + offsetof(MeshBlobAsset, blendshape_targets), targets_at, (u32)(targets.size() * sizeof(BlendshapeTarget)),
            "BlendshapeTarget", sizeof(BlendshapeTarget));
    for (size_t t = 0; t < targets.size(); ++t) {
        const u32 entries = m.alloc((u32)(targets[t].size() * sizeof(BlendshapeTargetSubmesh)));
        m.array(targets_at + (u32)(t * sizeof(BlendshapeTarget)) + offsetof(BlendshapeTarget, submeshes), entries,
                (u32)(targets[t].size() * sizeof(BlendshapeTargetSubmesh)), "BlendshapeTargetSubmesh",
                sizeof(BlendshapeTargetSubmesh));
        for (size_t k = 0; k < targets[t].size(); ++k) {
            const TargetSubmeshDesc& want = targets[t][k];
            const u32 at = entries + (u32)(k * sizeof(BlendshapeTargetSubmesh));
            BlendshapeTargetSubmesh e = {};
            e.submesh_index = want.submesh;
            e.affected_vertex_count = want.count_override != ~0u ? want.count_override : (u32)want.indices.size();
            e.delta_min = k_delta_min;
            e.delta_extent = k_delta_extent;
            memcpy(m.bytes.data() + at, &e, sizeof e);
            ByteBuffer ib, db;
            byte_buffer_init(&ib, &a, 0);
            byte_buffer_init(&db, &a, 0);
            blendshape_target_submesh_encode(&ib, &db, want.indices.data(), want.deltas.data(), (u32)want.indices.size(),
                                              k_delta_min, k_delta_extent, &a);
            if (want.corrupt) ib.data[0] = db.data[0] = 0x0B;  // table log 11
            const u32 is = m.stream(ib), ds = m.stream(db);
            m.array(at + offsetof(BlendshapeTargetSubmesh, compressed_indices), is, ib.size, "u8", 1);
            m.array(at + offsetof(BlendshapeTargetSubmesh, compressed_deltas), ds, db.size, "u8", 1);
        }
    }
    arena_destroy(arena);
    return m;
}

// The value a delta component takes after the 12-bit round trip.
f32 requantised_delta(f32 d, f32 min, f32 extent) {
    i32 s = (i32)mesh_quantise((d - min) / extent, 12) - 2048;
    return ((f32)s * (1.0f / 4095.0f) + 2048.0f / 4095.0f) * extent + min;
}

struct Blendshapes : ::testing::Test {
    GpuDevice* d = nullptr;
    TlsfAllocator* heap = nullptr;
    Allocator alloc = {};
    GpuBuffer standby = 0;
    void SetUp() override {
        d = gpu_test_start(1, 1);
        ASSERT_NE(d, nullptr);
        heap = tlsf_create(KX_MB(64), KX_KB(64));
        allocator_from_tlsf(&alloc, heap);
        GpuBufferDesc b = {};
        b.type = GPU_BUFFER_STORAGE;
        b.size = 16;
        b.stride = 4;
        b.label = "standby";
        standby = gpu_make_buffer(&b);
    }
    void TearDown() override {
        tlsf_destroy(heap);
        EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    }
    BlendshapeSystem* system(u32 max_targets = 0) {
        BlendshapeSystemDesc desc = {};
        desc.max_targets = max_targets;
        desc.max_vertices = 1024;
        desc.max_deltas = 4096;
        return blendshape_system_create(&alloc, &desc, standby);
    }
    static const u32* data_words(BlendshapeSystem* s) { return (const u32*)gpu_staged_buffer_mapped_ptr(&s->data); }
};

v3 delta(f32 x) { return v3{x, -x, 0.5f * x}; }

}  // namespace

// Offset tables then records; a vertex touched by three targets has three consecutive records in
// target order; a submesh no target touches has offset -1; a submesh index beyond the mesh and
// vertex indices at or above the vertex count are skipped.
TEST_F(Blendshapes, SetLayout) {
    std::vector<TargetDesc> targets = {
        {{0, {1, 3}, {delta(0.1f), delta(0.2f)}}, {9, {0}, {delta(0.3f)}}},
        {{1, {0, 2}, {delta(0.4f), delta(0.5f)}}, {0, {3, 40}, {delta(0.6f), delta(0.7f)}}},
        {{0, {3, 4}, {delta(0.8f), delta(0.9f)}}},
    };
    MeshImage img = mesh_image({5, 4, 6}, targets);
    BlendshapeSystem* s = system();
    EXPECT_EQ(blendshape_data_buffer(s), standby);
    EXPECT_EQ(blendshape_weights_buffer(s), standby);
    LaneLogLines log;
    u32 offsets[3] = {7, 7, 7};
    const u64 set = blendshape_set_create(s, img.mesh(), offsets);
    ASSERT_NE(set, 0u);
    EXPECT_EQ((u32)(set >> 32) & 1, 1u);  // a live generation
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(blendshape_data_buffer(s), s->data.device);
    EXPECT_NE(blendshape_weights_buffer(s), standby);
    const u32 A = offsets[0];
    EXPECT_EQ(offsets[1], A + 6);
    EXPECT_EQ(offsets[2], 0xFFFFFFFFu);
    const u32* w = data_words(s);
    // Submesh 0: vertex 1 one record (t0), vertex 3 three (t0, t1, t2), vertex 4 one (t2).
    const u32 records = A + 6 + 5;
    const u32 table0[6] = {records, records, records + 4, records + 4, records + 16, records + 20};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(w[A + i], table0[i]) << i;
    const u32 r1 = records + 20;  // submesh 1: vertices 0 and 2, one record each (t1)
    const u32 table1[5] = {r1, r1 + 4, r1 + 4, r1 + 8, r1 + 8};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(w[A + 6 + i], table1[i]) << i;
    struct Record {
        u32 at, target;
        f32 x;
    } expected[] = {
        {records, 0, 0.1f}, {records + 4, 0, 0.2f}, {records + 8, 1, 0.6f}, {records + 12, 2, 0.8f},
        {records + 16, 2, 0.9f}, {r1, 1, 0.4f}, {r1 + 4, 1, 0.5f},
    };
    for (const Record& r : expected) {
        EXPECT_EQ(w[r.at], r.target) << r.at;
        f32 xyz[3];
        memcpy(xyz, w + r.at + 1, 12);
        EXPECT_EQ(xyz[0], requantised_delta(r.x, k_delta_min.x, k_delta_extent.x)) << r.at;
        EXPECT_EQ(xyz[1], requantised_delta(-r.x, k_delta_min.y, k_delta_extent.y)) << r.at;
        EXPECT_EQ(xyz[2], requantised_delta(0.5f * r.x, k_delta_min.z, k_delta_extent.z)) << r.at;
    }
    // The whole range is dirty for the next flush.
    ASSERT_GE(s->data.dirty_count, 1u);
    EXPECT_LE(s->data.dirty[0].first, A);
    EXPECT_GE(s->data.dirty[s->data.dirty_count - 1].end, r1 + 8);

    // The same mesh blob again: the same set and offsets, nothing allocated.
    u32 again[3] = {};
    const u64 free_words = oa_storage_report(s->data.offsets) & 0xFFFFFFFF;
    EXPECT_EQ(blendshape_set_create(s, img.mesh(), again), set);
    EXPECT_EQ(std::vector<u32>(again, again + 3), std::vector<u32>(offsets, offsets + 3));
    EXPECT_EQ(oa_storage_report(s->data.offsets) & 0xFFFFFFFF, free_words);
}

TEST_F(Blendshapes, SetsWithoutData) {
    BlendshapeSystem* s = system();
    MeshImage none = mesh_image({4}, {});
    u32 offsets[1] = {7};
    EXPECT_EQ(blendshape_set_create(s, none.mesh(), offsets), 0u);
    EXPECT_EQ(offsets[0], 7u);
    EXPECT_FALSE(s->created);
    // Targets that touch no vertex: a set with no data range, whose release frees nothing.
    MeshImage untouched = mesh_image({4, 2}, {{{0, {4, 9}, {delta(0), delta(0)}}}, {{5, {0}, {delta(0)}}}});
    u32 two[2] = {};
    const u64 set = blendshape_set_create(s, untouched.mesh(), two);
    ASSERT_NE(set, 0u);
    EXPECT_EQ(two[0], 0xFFFFFFFFu);
    EXPECT_EQ(two[1], 0xFFFFFFFFu);
    EXPECT_EQ(handle_array_get(&s->sets, set)->data_token, 0xFFFFFFFFu);
    blendshape_set_release(s, set);
    EXPECT_EQ(s->retired_count, 0u);
    EXPECT_EQ(handle_array_get(&s->sets, set), nullptr);
    blendshape_set_release(s, set);  // stale: nothing
}

// More affected vertices than the submesh has is refused before anything is sized by it; a stream
// that does not parse decodes as vertex 0 with mid-range deltas.
TEST_F(Blendshapes, HostileTargetSubmeshes) {
    std::vector<TargetDesc> targets = {
        {{0, {1}, {delta(0.25f)}, 100000}},
        {{0, {2, 3}, {delta(0.5f), delta(0.5f)}, ~0u, true}},
    };
    MeshImage img = mesh_image({5}, targets);
    BlendshapeSystem* s = system();
    LaneLogLines log;
    u32 offsets[1];
    ASSERT_NE(blendshape_set_create(s, img.mesh(), offsets), 0u);
    EXPECT_TRUE(log.has_text("blendshape_set_create: target 0 names 100000 vertices of submesh 0 (5 vertices); skipped"));
    const u32* w = data_words(s);
    const u32 records = offsets[0] + 6;
    EXPECT_EQ(w[offsets[0]], records);
    EXPECT_EQ(w[offsets[0] + 1], records + 8);  // both corrupt entries landed on vertex 0
    EXPECT_EQ(w[records], 1u);
    f32 x;
    memcpy(&x, w + records + 1, 4);
    EXPECT_EQ(x, (2048.0f / 4095.0f) * k_delta_extent.x + k_delta_min.x);

    // Deltas beyond what the data buffer could hold are skipped before they are decoded.
    BlendshapeSystemDesc small = {};
    small.max_vertices = 40;
    small.max_deltas = 2;  // 48 words
    BlendshapeSystem* tight = blendshape_system_create(&alloc, &small, standby);
    MeshImage big = mesh_image({20}, {{{0, {7}, {delta(0.2f)}}}, {{0, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12}, std::vector<v3>(12, delta(0.1f))}}});
    ASSERT_NE(blendshape_set_create(tight, big.mesh(), offsets), 0u);
    EXPECT_TRUE(log.has_text("blendshape_set_create: target 1 on submesh 0: the deltas exceed the data buffer (48 words); skipped"));
    EXPECT_EQ(data_words(tight)[offsets[0] + 7], offsets[0] + 21);  // one record, for vertex 7
    EXPECT_EQ(data_words(tight)[offsets[0] + 21], 0u);               // of target 0
}

TEST_F(Blendshapes, InstancesAndWeights) {
    MeshImage img = mesh_image({4}, {{{0, {0}, {delta(0)}}}, {{0, {1}, {delta(0)}}}, {{0, {2}, {delta(0)}}}});
    BlendshapeSystem* s = system(8);
    u32 offsets[1];
    const u64 set = blendshape_set_create(s, img.mesh(), offsets);
    EXPECT_EQ(blendshape_instance_create(s, 0), 0u);
    EXPECT_EQ(blendshape_instance_create(s, set + (2ull << 32)), 0u);  // another generation
    // Garbage where the weights go: creation zeroes its range in both halves, in every frame copy.
    for (u32 slot = 0; slot < GPU_FRAME_SLOTS; ++slot)
        for (u32 i = 0; i < 16; ++i) ((f32*)s->weights.copy_ptrs[slot])[i] = 9.0f;
    const u64 a = blendshape_instance_create(s, set);
    const u64 b = blendshape_instance_create(s, set);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    const BlendshapeInstance ia = *handle_array_get(&s->instances, a);
    const BlendshapeInstance ib = *handle_array_get(&s->instances, b);
    EXPECT_EQ(ia.target_count, 3u);
    EXPECT_EQ(ia.weights_offset, ia.weights_offset_again);
    EXPECT_TRUE(ia.weights_offset + 3 <= ib.weights_offset || ib.weights_offset + 3 <= ia.weights_offset);
    for (u32 slot = 0; slot < GPU_FRAME_SLOTS; ++slot) {
        const f32* copy = (const f32*)s->weights.copy_ptrs[slot];
        for (const BlendshapeInstance& i : {ia, ib})
            for (u32 t = 0; t < 3; ++t) {
                EXPECT_EQ(copy[i.weights_offset + t], 0.0f);
                EXPECT_EQ(copy[8 + i.weights_offset + t], 0.0f);
            }
    }
    // 8 weights per half hold two instances of 3 targets, not three.
    EXPECT_DEATH(blendshape_instance_create(s, set), rx("assert triggered: blendshapes: weights pool overflow (bump max_targets)"));
    blendshape_instance_release(s, a);
    EXPECT_EQ(handle_array_get(&s->instances, a), nullptr);
    const u64 c = blendshape_instance_create(s, set);
    EXPECT_EQ(handle_array_get(&s->instances, c)->weights_offset, ia.weights_offset);
    blendshape_instance_release(s, a);  // stale: nothing

    // The parity picks the halves.
    blendshape_system_begin_frame(s, 7);
    EXPECT_EQ(blendshape_current_half_base(s), 8u);
    EXPECT_EQ(blendshape_previous_half_base(s), 0u);
    blendshape_system_begin_frame(s, 10);
    EXPECT_EQ(blendshape_current_half_base(s), 0u);
    EXPECT_EQ(blendshape_previous_half_base(s), 8u);
}

// The weights of one instance in one half, as every frame copy of the weights buffer holds them
// (the copies must agree).
std::vector<f32> weights_in(const BlendshapeSystem* s, u64 instance, u32 half_base) {
    const BlendshapeInstance* i = handle_array_get(&s->instances, instance);
    const f32* first = (const f32*)s->weights.copy_ptrs[0] + half_base + i->weights_offset;
    std::vector<f32> out(first, first + i->target_count);
    for (u32 slot = 1; slot < GPU_FRAME_SLOTS; ++slot)
        EXPECT_EQ(0, memcmp((const f32*)s->weights.copy_ptrs[slot] + half_base + i->weights_offset, out.data(), out.size() * 4)) << slot;
    return out;
}

// Weights set between frames are the next frame's current weights (its previous ones are the old
// weights: motion), and the frame after that sees them in both halves, so they stay put. A wrong
// count or a stale handle is refused and writes nothing.
TEST_F(Blendshapes, SetWeightsReachTheNextFrameAndSettle) {
    MeshImage img = mesh_image({4}, {{{0, {0}, {delta(0)}}}, {{0, {1}, {delta(0)}}}, {{0, {2}, {delta(0)}}}});
    BlendshapeSystem* s = system(8);
    u32 offsets[1];
    const u64 set = blendshape_set_create(s, img.mesh(), offsets);
    const u64 a = blendshape_instance_create(s, set);
    const u64 b = blendshape_instance_create(s, set);
    const std::vector<f32> zeros = {0, 0, 0}, w1 = {0.25f, 1.0f, -0.5f}, w2 = {0.75f, 0.0f, 0.125f};
    blendshape_system_begin_frame(s, 1);
    {
        LogCapture log;
        const f32 four[4] = {1, 1, 1, 1};
        EXPECT_FALSE(blendshape_instance_set_weights(s, a, four, 4));
        EXPECT_FALSE(blendshape_instance_set_weights(s, a, four, 2));
        EXPECT_TRUE(log.has("rendering", "blendshape_instance_set_weights: 4 weights for 3 targets; nothing set"));
        EXPECT_TRUE(log.has("rendering", "blendshape_instance_set_weights: 2 weights for 3 targets; nothing set"));
        EXPECT_FALSE(blendshape_instance_set_weights(s, a + (1ull << 32), four, 3));
        EXPECT_TRUE(log.has("rendering", "blendshape_instance_set_weights: stale instance handle; nothing set"));
        EXPECT_EQ(weights_in(s, a, 0), zeros);
        EXPECT_EQ(weights_in(s, a, 8), zeros);
    }
    ASSERT_TRUE(blendshape_instance_set_weights(s, a, w1.data(), 3));
    blendshape_system_begin_frame(s, 2);  // the frame the weights were set for
    EXPECT_EQ(weights_in(s, a, blendshape_current_half_base(s)), w1);
    EXPECT_EQ(weights_in(s, a, blendshape_previous_half_base(s)), zeros);
    EXPECT_EQ(weights_in(s, b, blendshape_current_half_base(s)), zeros);  // the neighbour is untouched
    // The uploads put the current half on the device.
    gpu_begin_frame();
    blendshape_system_upload(s);
    gpu_end_frame();
    std::vector<f32> device(3);
    const u32 at = blendshape_current_half_base(s) + handle_array_get(&s->instances, a)->weights_offset;
    ASSERT_TRUE(d3d12_shim_read_bytes(handle_array_get(&d->buffers, s->weights.device)->resource, (u64)at * 4, device.data(), 12));
    EXPECT_EQ(device, w1);

    blendshape_system_begin_frame(s, 3);  // nothing set since: no motion, the weights stay
    EXPECT_EQ(weights_in(s, a, blendshape_current_half_base(s)), w1);
    EXPECT_EQ(weights_in(s, a, blendshape_previous_half_base(s)), w1);
    blendshape_system_begin_frame(s, 4);
    EXPECT_EQ(weights_in(s, a, blendshape_current_half_base(s)), w1);

    // Set twice before one frame: the last set wins; then set again right after that frame.
    ASSERT_TRUE(blendshape_instance_set_weights(s, a, w2.data(), 3));
    ASSERT_TRUE(blendshape_instance_set_weights(s, a, zeros.data(), 3));
    ASSERT_TRUE(blendshape_instance_set_weights(s, a, w2.data(), 3));
    blendshape_system_begin_frame(s, 5);
    EXPECT_EQ(weights_in(s, a, blendshape_current_half_base(s)), w2);
    EXPECT_EQ(weights_in(s, a, blendshape_previous_half_base(s)), w1);
    ASSERT_TRUE(blendshape_instance_set_weights(s, a, w1.data(), 3));
    blendshape_system_begin_frame(s, 6);
    EXPECT_EQ(weights_in(s, a, blendshape_current_half_base(s)), w1);
    EXPECT_EQ(weights_in(s, a, blendshape_previous_half_base(s)), w2);
    blendshape_system_begin_frame(s, 7);
    EXPECT_EQ(weights_in(s, a, blendshape_current_half_base(s)), w1);
    EXPECT_EQ(weights_in(s, a, blendshape_previous_half_base(s)), w1);
    EXPECT_EQ(s->unsettled_count, 0u);

    // An instance released while its halves differ leaves nothing behind for its successor.
    ASSERT_TRUE(blendshape_instance_set_weights(s, a, w2.data(), 3));
    blendshape_instance_release(s, a);
    const u64 c = blendshape_instance_create(s, set);
    blendshape_system_begin_frame(s, 8);
    blendshape_system_begin_frame(s, 9);
    EXPECT_EQ(weights_in(s, c, 0), zeros);
    EXPECT_EQ(weights_in(s, c, 8), zeros);
}

// A released set's range stays reserved while frames in flight may read it and is released by the
// upload pass of the third frame after the release; the uploads put the data on the device.
TEST_F(Blendshapes, ReleasedDataWaitsThreeFrames) {
    MeshImage img = mesh_image({3}, {{{0, {0, 2}, {delta(0.5f), delta(-0.5f)}}}});
    BlendshapeSystem* s = system();
    u32 offsets[1];
    const u64 set = blendshape_set_create(s, img.mesh(), offsets);
    gpu_begin_frame();
    blendshape_system_upload(s);
    gpu_end_frame();
    std::vector<u32> device(4 + 8);
    ASSERT_TRUE(d3d12_shim_read_bytes(handle_array_get(&d->buffers, s->data.device)->resource, (u64)offsets[0] * 4,
                                      device.data(), device.size() * 4));
    EXPECT_EQ(0, memcmp(device.data(), data_words(s) + offsets[0], device.size() * 4));

    const u64 free_before = oa_storage_report(s->data.offsets) & 0xFFFFFFFF;
    const u64 f = gpu_get_frame_index();
    blendshape_set_release(s, set);
    for (u32 step = 0; step < 4; ++step) {
        EXPECT_EQ(gpu_get_frame_index(), f + step);
        gpu_begin_frame();
        blendshape_system_upload(s);
        gpu_end_frame();
        EXPECT_EQ(s->retired_count, step < 3 ? 1u : 0u) << step;
    }
    EXPECT_GT(oa_storage_report(s->data.offsets) & 0xFFFFFFFF, free_before);
}

TEST_F(Blendshapes, TargetStreamsRoundTrip) {
    std::vector<u16> indices = {0, 1, 2, 500, 501, 65535};
    std::vector<v3> deltas;
    for (size_t i = 0; i < indices.size(); ++i) deltas.push_back(v3{-1.0f + 0.37f * (f32)i, 2.0f - 0.5f * (f32)i, 3.9f});
    MeshImage img = mesh_image({65536}, {{{0, indices, deltas}}});
    const BlendshapeTarget* t = (const BlendshapeTarget*)((const u8*)&img.mesh()->blendshape_targets +
                                                          img.mesh()->blendshape_targets.offset);
    const BlendshapeTargetSubmesh* ts =
        (const BlendshapeTargetSubmesh*)((const u8*)&t->submeshes + t->submeshes.offset);
    Arena* arena = arena_create(KX_MB(16), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    BlendshapeDeltas out = blendshape_target_submesh_decode(ts, &a);
    ASSERT_EQ(out.count, indices.size());
    EXPECT_EQ(std::vector<u16>(out.indices, out.indices + out.count), indices);
    for (u32 i = 0; i < out.count; ++i) {
        EXPECT_EQ(out.deltas[i].x, requantised_delta(deltas[i].x, k_delta_min.x, k_delta_extent.x)) << i;
        EXPECT_EQ(out.deltas[i].z, requantised_delta(deltas[i].z, k_delta_min.z, k_delta_extent.z)) << i;
    }
    arena_destroy(arena);
}
