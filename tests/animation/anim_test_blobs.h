// Test-only writers of the blobs the animation runtime reads: a compressed clip encoder and a
// model skeleton builder. Blobs are laid out by hand in 16-byte aligned memory, root at offset 0,
// arrays after it, each BlobArray's offset relative to its own field as the format requires.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/animation/animation.h"
#include "engine/assets/model_blob.h"

// One 16-byte aligned blob image; arrays are appended after the root.
struct TestBlob {
    std::unique_ptr<u8[]> storage;
    u8* base = nullptr;
    u64 capacity = 0;
    u64 used = 0;

    explicit TestBlob(u64 bytes);
    void* push(const void* data, u64 bytes, u64 align = 16);
    void set_array(BlobArray* field, const void* data, u64 count, u32 type_size, const char* type_name);
    void set_string(StringBlob* field, const char* text);
    void finish(const char* type_name);  // header magic, version, type hash, asset_size
};

// A clip to encode. Tracks are 3 per joint (translation, rotation, scale) in track order.
struct ClipDesc {
    f32 length = 1.0f;
    u32 num_samples = 0;
    u32 loop_wrap = 0;
    u32 joint_count = 0;
    std::vector<u8> track_class;            // joint_count × 3
    std::vector<std::vector<f32>> values;   // per track: CONSTANT cnt values; ANIMATED num_samples × cnt
    std::vector<u32> segment_starts;        // first sample of each segment (empty: one segment)
    std::vector<std::vector<u8>> bit_rates; // per segment, per animated track (code 0 to 24)
    u32 spare_bits_bytes = 0;               // extra zero bytes after the sample stream
};

struct TestClip {
    std::unique_ptr<TestBlob> blob;
    AnimationBlobAsset* clip() const { return (AnimationBlobAsset*)blob->base; }
};

TestClip encode_clip(const ClipDesc& desc);

// Values as the decoder rebuilds them: rotations are stored as x, y, z with w >= 0.
void clip_desc_set_rotation_samples(ClipDesc* desc, u32 joint, const std::vector<quat>& samples);

// A skeleton: per joint its bind-pose model matrix, parent, name and bound radius.
struct SkeletonDesc {
    std::vector<mat4> bind_model;    // bind-pose model matrix per joint
    std::vector<i32> parents;
    std::vector<std::string> names;
    std::vector<f32> radius;
    std::vector<u32> order;          // empty: 0, 1, 2, ...
    std::vector<SkinBindBlobAsset> binds;
    v3 armature_translation = {0, 0, 0};
    quat armature_rotation = {0, 0, 0, 1};
    f32 armature_scale = 1.0f;
};

struct TestModel {
    std::unique_ptr<TestBlob> blob;
    ModelBlobAsset* model() const { return (ModelBlobAsset*)blob->base; }
};

TestModel build_model(const SkeletonDesc& desc);

// Matrix of translation t, rotation q, uniform scale s (column-major, translation in column 3).
mat4 trs(v3 t, quat q, f32 s);
quat quat_axis_angle(v3 axis, f32 angle);

// A malloc-backed Allocator that can be told to fail: allocations fail once `allocs_left` reaches
// 0 (negative: never), reallocations fail while `fail_realloc` is set. Frees are counted.
struct TestHeap {
    Allocator allocator;
    i32 allocs_left = -1;
    bool fail_realloc = false;
    u32 frees = 0;
    TestHeap();
};
