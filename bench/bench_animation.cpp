// Sampling a 60-joint compressed clip and building its skinning matrices, against the obvious
// peers in the same run: sampling the same clip stored as plain f32 samples, and the same matrix
// products done one scalar 4x4 product at a time. Each pair has one `ratio` (the project's time
// per call over the peer's); joints_per_us is kept for scale.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "engine/animation/animation.h"
#include "engine/assets/model_blob.h"
#include "lib/hash.h"
#include "lib/thread_context.h"

namespace {

// kBits has to stay 16, because the quantizer below always scales by 65535 and writes exactly
// kBits bits per value.
const u32 kJoints = 60, kSamples = 64, kBits = 16;

// A bump allocator over one vector whose capacity is fixed at construction. Every push starts on a
// 16-byte boundary of an aligned base, and pointers handed out stay valid because the vector never
// grows.
struct Blob {
    std::vector<u8> storage;
    u8* base;
    u64 used = 0;
    // The 16 extra bytes leave room to round the data pointer up. For example, data at 0x1008
    // gives base 0x1010, and the requested bytes still fit after it.
    explicit Blob(u64 bytes) : storage(bytes + 16) { base = (u8*)(((uintptr_t)storage.data() + 15) & ~(uintptr_t)15); }
    void* push(const void* data, u64 bytes) {
        // Rounds the cursor up before each push; used 5 becomes 16 and used 32 stays 32.
        used = (used + 15) & ~(u64)15;
        // A null data pointer only reserves space, so callers must clear it themselves (both
        // makers memset their header).
        if (data) memcpy(base + used, data, bytes);
        void* p = base + used;
        used += bytes;
        return p;
    }
    // size is stored in bytes, not elements.
    void array(BlobArray* a, const void* data, u64 count, u32 type_size, const char* type) {
        a->size = (u32)(count * type_size);
        a->type_size = type_size;
        a->typehash = fnv1a32_cstr(type);
        // The offset is measured from the BlobArray field itself, not from base, so the blob still
        // reads correctly wherever it ends up. A zero count pushes nothing and stores offset 0.
        a->offset = count ? (i32)((u8*)push(data, count * type_size) - (u8*)a) : 0;
    }
};

// Joint j's value of component e of track k at sample s: smooth, different per joint.
f32 curve(u32 j, u32 k, u32 e, u32 s) {
    // Maps samples 0..63 onto one full period, so the curve at sample 64 would equal sample 0;
    // this matches loop_wrap and the wrap of i1 in sample_raw.
    f32 t = (f32)s / (f32)kSamples * 6.2831853f;
    // Track 0 is translation, with y raised by 0.1. Track 2 is a single scale component near 1.
    if (k == 1) return 0.3f * sinf(t + 0.1f * (f32)(j + e));  // rotation x, y, z
    if (k == 2) return 1.0f + 0.05f * sinf(t + (f32)j);
    return (e == 1 ? 0.1f : 0.0f) + 0.02f * sinf(t * (f32)(e + 1) + (f32)j);
}

// Gives 3 + 3 + 1 = 7 components per joint, which is the per-joint stride sample_raw assumes.
u32 comps(u32 k) { return k == 2 ? 1 : 3; }

// Every track animated at 16 bits in one segment; the clip range of a component is its own.
Blob* make_clip(std::vector<f32>* raw) {
    // classes and rates hold one entry per track (three per joint); seg_ranges gets one pair per
    // component in the loop below.
    std::vector<u8> classes(kJoints * 3, ANIM_TRACK_CLASS_ANIMATED), rates(kJoints * 3, (u8)kBits), seg_ranges;
    std::vector<f32> ranges;
    u32 comp_count = 0, stride = 0;
    for (u32 j = 0; j < kJoints; ++j) {
        for (u32 k = 0; k < 3; ++k) {
            for (u32 e = 0; e < comps(k); ++e) {
                f32 lo = 1e30f, hi = -1e30f;
                for (u32 s = 0; s < kSamples; ++s) {
                    lo = fminf(lo, curve(j, k, e, s));
                    hi = fmaxf(hi, curve(j, k, e, s));
                }
                // Each component stores its minimum and its extent, so a decoded value is min +
                // q/65535 * extent.
                ranges.push_back(lo);
                ranges.push_back(hi - lo);
                // Every component gets the same 0, 255 pair.
                seg_ranges.push_back(0);
                seg_ranges.push_back(255);
                ++comp_count;
                // The stride is the bit count of one sample: 60 joints * 7 components * 16 bits =
                // 6720 bits, or 840 bytes.
                stride += kBits;
            }
        }
    }
    // 6720 * 64 / 8 = 53760 bytes, plus 8 bytes of zero padding at the end.
    std::vector<u8> bits((u64)stride * kSamples / 8 + 8, 0);
    // Stored sample-major with 420 floats per sample, the same layout sample_raw reads.
    raw->assign((u64)kSamples * comp_count, 0.0f);
    u64 bit = 0;
    for (u32 s = 0; s < kSamples; ++s) {
        u32 c = 0;
        for (u32 j = 0; j < kJoints; ++j) {
            for (u32 k = 0; k < 3; ++k) {
                for (u32 e = 0; e < comps(k); ++e, ++c) {
                    f32 v = curve(j, k, e, s);
                    (*raw)[(u64)s * comp_count + c] = v;
                    // A component that never changes has extent 0 and is encoded as 0 instead of
                    // being divided by zero.
                    f32 n = ranges[2 * c + 1] > 0 ? (v - ranges[2 * c]) / ranges[2 * c + 1] : 0.0f;
                    // lrintf uses the default round-to-nearest-even, so n = 0.5 gives 32767.5,
                    // which becomes 32768.
                    u32 q = (u32)lrintf(n * 65535.0f);
                    // Bits are written most significant first and packed back to back with no byte
                    // alignment: stream bit 0 is 0x80 of byte 0, and bit 9 is 0x40 of byte 1.
                    for (u32 b = 0; b < kBits; ++b, ++bit) {
                        if ((q >> (kBits - 1 - b)) & 1u) bits[bit / 8] |= (u8)(0x80u >> (bit % 8));
                    }
                }
            }
        }
    }
    Blob* blob = new Blob(1 << 20);
    // The header is pushed first so it sits at base, which the Fixture casts directly to the
    // asset.
    AnimationBlobAsset* A = (AnimationBlobAsset*)blob->push(nullptr, sizeof(AnimationBlobAsset));
    memset(A, 0, sizeof(*A));
    // The clip is 2 seconds long, the same period used by Fixture::advance and sample_raw.
    A->length = 2.0f;
    A->joint_count = kJoints;
    A->num_samples = kSamples;
    // 180 tracks carrying 420 components in total.
    A->animated_track_count = kJoints * 3;
    A->animated_comp_count = comp_count;
    A->segment_count = 1;
    A->loop_wrap = 1;
    // The single segment starts at sample 0 and at bit 0.
    u32 zero = 0;
    blob->array(&A->track_class, classes.data(), classes.size(), 1, "u8");
    blob->array(&A->clip_ranges, ranges.data(), ranges.size(), 4, "f32");
    blob->array(&A->segment_bit_rate, rates.data(), rates.size(), 1, "u8");
    blob->array(&A->segment_starts, &zero, 1, 4, "u32");
    blob->array(&A->segment_stride, &stride, 1, 4, "u32");
    blob->array(&A->segment_bit_offset, &zero, 1, 4, "u32");
    blob->array(&A->segment_ranges, seg_ranges.data(), seg_ranges.size(), 1, "u8");
    blob->array(&A->sample_bits, bits.data(), bits.size(), 1, "u8");
    // The recorded asset size is everything pushed, rounded up to 16 bytes.
    A->header.asset_size = (blob->used + 15) & ~(u64)15;
    return blob;
}

// A chain-and-branches skeleton: joint j hangs off joint (j - 1) / 2, bind poses 0.1 apart.
Blob* make_model() {
    std::vector<JointBlobAsset> joints(kJoints);
    std::vector<u32> order(kJoints);
    for (u32 j = 0; j < kJoints; ++j) {
        memset(&joints[j], 0, sizeof(JointBlobAsset));
        joints[j].inverse_bind_matrix = mat4_identity();
        // In this column-major layout, index 13 is the y translation, so joint j's inverse bind
        // moves it down by 0.1 * j.
        joints[j].inverse_bind_matrix.m[13] = -0.1f * (f32)j;
        // Joints 1 and 2 hang off 0, and 3 and 4 hang off 1. A parent always has a lower index, so
        // a single forward pass sees each parent before its children.
        joints[j].parent_index = j == 0 ? -1 : (i32)((j - 1) / 2);
        joints[j].bound_radius = 0.05f;
        order[j] = j;
    }
    Blob* blob = new Blob(1 << 20);
    ModelBlobAsset* m = (ModelBlobAsset*)blob->push(nullptr, sizeof(ModelBlobAsset));
    memset(m, 0, sizeof(*m));
    m->armature_rotation = quat_identity();
    m->armature_scale = 1.0f;
    blob->array(&m->joints, joints.data(), kJoints, sizeof(JointBlobAsset), "JointBlobAsset");
    blob->array(&m->joint_order, order.data(), kJoints, 4, "u32");
    std::vector<StringBlob> names(kJoints);
    blob->array(&m->joint_names, names.data(), kJoints, sizeof(StringBlob), "StringBlob");
    // The names were copied into the blob, so the entries are edited in place through their
    // self-relative offset, not through the local vector.
    StringBlob* stored = (StringBlob*)((u8*)&m->joint_names + m->joint_names.offset);
    for (u32 j = 0; j < kJoints; ++j) {
        // Two digits cover j < 60. All 8 bytes are pushed, including the terminator and the
        // padding.
        char text[8] = {'j', (char)('0' + j / 10), (char)('0' + j % 10), 0};
        stored[j].len = 3;
        // Each string's offset is relative to its own StringBlob entry.
        stored[j].offset = (i32)((u8*)blob->push(text, 8) - (u8*)&stored[j]);
    }
    m->header.asset_size = (blob->used + 15) & ~(u64)15;
    return blob;
}

// One instance is shared by every benchmark, so the clip time and the pose buffers carry over from
// one benchmark to the next.
struct Fixture {
    ThreadContext ctx;
    Blob* clip_blob;
    Blob* model_blob;
    std::vector<f32> raw;
    AnimationState state = {};
    std::vector<JointPose> poses = std::vector<JointPose>(kJoints);
    std::vector<SkinMatrix> skin = std::vector<SkinMatrix>(kJoints);
    AnimationPose pose = {};
    Fixture() {
        // The thread context is created and installed before the clip and model are built and
        // validated.
        tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(64), 0);
        tctx_install(&ctx);
        clip_blob = make_clip(&raw);
        model_blob = make_model();
        state.animation = (AnimationBlobAsset*)clip_blob->base;
        state.weight = 1.0f;
        state.loop = 1;
        pose.joint_count = kJoints;
        pose.joints = poses.data();
        pose.skin_matrices = skin.data();
        pose.skin_matrix_count = kJoints;
        // Aborts if either asset fails validation, so no benchmark ever times a rejected clip or
        // skeleton.
        if (!animation_clip_validate(state.animation) || !animation_skeleton_validate(model())) abort();
    }
    const ModelBlobAsset* model() const { return (const ModelBlobAsset*)model_blob->base; }
    // A step of 0.0137 s is not a multiple of the 0.03125 s sample spacing, so the interpolation
    // fraction keeps changing from one iteration to the next.
    void advance(f32 dt) { state.time = fmodf(state.time + dt, 2.0f); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void set_rate(benchmark::State& st, const BenchWall& wall, const char* key, BenchRole role) {
    // The ours and peer halves of a pair share the same key and become one ratio.
    bench_ratio(st, key, role, wall.seconds_per_iteration(st));
    // kIsRate divides by elapsed seconds, so iterations * 60 * 1e-6 per second gives joints per
    // microsecond.
    st.counters["joints_per_us"] = benchmark::Counter((f64)st.iterations() * kJoints * 1e-6, benchmark::Counter::kIsRate);
}

// The peer of the decoder: the same samples as plain f32 (7 per joint: translation, rotation x, y,
// z, scale), linear per value and nlerp per rotation.
void sample_raw(const std::vector<f32>& raw, f32 time, JointPose* out) {
    const u32 per_sample = kJoints * 7;
    // For example, time 1.99 gives pos 63.68, so i0 is 63, i1 wraps to 0, and frac is 0.68.
    f32 pos = time / 2.0f * (f32)kSamples;
    u32 i0 = (u32)pos % kSamples, i1 = (i0 + 1) % kSamples;
    f32 frac = pos - floorf(pos);
    const f32* a = raw.data() + (u64)i0 * per_sample;
    const f32* b = raw.data() + (u64)i1 * per_sample;
    for (u32 j = 0; j < kJoints; ++j, a += 7, b += 7) {
        JointPose p;
        p.translation = v3{a[0] + frac * (b[0] - a[0]), a[1] + frac * (b[1] - a[1]), a[2] + frac * (b[2] - a[2])};
        // w is rebuilt as the non-negative root of a unit quaternion. fabsf keeps a slightly
        // negative remainder from rounding out of sqrtf.
        quat qa = {a[3], a[4], a[5], sqrtf(fabsf(1 - a[3] * a[3] - a[4] * a[4] - a[5] * a[5]))};
        quat qb = {b[3], b[4], b[5], sqrtf(fabsf(1 - b[3] * b[3] - b[4] * b[4] - b[5] * b[5]))};
        // When the dot product is negative, b's weight is negated so the blend takes the shorter
        // arc.
        f32 s = quat_dot(qa, qb) >= 0 ? frac : -frac;
        p.rotation = quat_normalize_or_identity(
            quat{qa.x * (1 - frac) + qb.x * s, qa.y * (1 - frac) + qb.y * s, qa.z * (1 - frac) + qb.z * s, qa.w * (1 - frac) + qb.w * s});
        p.scale = a[6] + (b[6] - a[6]) * frac;
        out[j] = p;
    }
}

// The peer of the skinning pass: one scalar 4x4 product per joint and per skinning matrix.
void skin_scalar(const ModelBlobAsset* model, const JointPose* poses, SkinMatrix* skin, mat4* scratch) {
    const JointBlobAsset* joints = (const JointBlobAsset*)((const u8*)&model->joints + model->joints.offset);
    mat4 A = animation_pose_matrix(model->armature_translation, model->armature_rotation, model->armature_scale);
    for (u32 j = 0; j < kJoints; ++j) {
        mat4 local = animation_pose_matrix(poses[j].translation, poses[j].rotation, poses[j].scale);
        i32 p = joints[j].parent_index;
        // The parent was filled earlier in this pass because parent indices are lower. The root
        // joint uses the armature matrix as its parent.
        scratch[j] = mat4_mul(p >= 0 ? &scratch[p] : &A, &local);
        mat4 k = mat4_mul(&scratch[j], &joints[j].inverse_bind_matrix);
        // Copies the top three rows of the column-major product into a row-major 3x4 matrix and
        // drops the constant last row.
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 4; ++c) skin[j].m[4 * r + c] = k.m[4 * c + r];
    }
}

void BM_DecodeClip60(benchmark::State& st) {
    Fixture& f = fixture();
    BenchWall wall;
    for (auto _ : st) {
        f.advance(0.0137f);
        animation_decode_clip(&f.state, f.poses.data(), kJoints);
        benchmark::DoNotOptimize(f.poses.data());
    }
    set_rate(st, wall, "animation/decode_clip_60", BENCH_OURS);
}

void BM_PeerRawClipLerp60(benchmark::State& st) {
    Fixture& f = fixture();
    BenchWall wall;
    for (auto _ : st) {
        f.advance(0.0137f);
        sample_raw(f.raw, f.state.time, f.poses.data());
        benchmark::DoNotOptimize(f.poses.data());
    }
    set_rate(st, wall, "animation/decode_clip_60", BENCH_PEER);
}

void BM_SkinMatrices60(benchmark::State& st) {
    Fixture& f = fixture();
    // The poses are decoded once outside the loop, so only the matrix work is timed.
    animation_decode_clip(&f.state, f.poses.data(), kJoints);
    BenchWall wall;
    for (auto _ : st) {
        animation_poses_to_matrices(&f.pose, f.model());
        benchmark::DoNotOptimize(f.skin.data());
    }
    set_rate(st, wall, "animation/skin_matrices_60", BENCH_OURS);
}

void BM_PeerSkinScalar60(benchmark::State& st) {
    Fixture& f = fixture();
    animation_decode_clip(&f.state, f.poses.data(), kJoints);
    std::vector<mat4> scratch(kJoints);
    BenchWall wall;
    for (auto _ : st) {
        skin_scalar(f.model(), f.poses.data(), f.skin.data(), scratch.data());
        benchmark::DoNotOptimize(f.skin.data());
    }
    set_rate(st, wall, "animation/skin_matrices_60", BENCH_PEER);
}

void BM_SampleAndSkin60(benchmark::State& st) {
    Fixture& f = fixture();
    BenchWall wall;
    for (auto _ : st) {
        f.advance(0.0137f);
        animation_decode_clip(&f.state, f.poses.data(), kJoints);
        animation_poses_to_matrices(&f.pose, f.model());
        benchmark::DoNotOptimize(f.skin.data());
    }
    set_rate(st, wall, "animation/sample_and_skin_60", BENCH_OURS);
}

void BM_PeerSampleAndSkinRaw60(benchmark::State& st) {
    Fixture& f = fixture();
    std::vector<mat4> scratch(kJoints);
    BenchWall wall;
    for (auto _ : st) {
        f.advance(0.0137f);
        sample_raw(f.raw, f.state.time, f.poses.data());
        skin_scalar(f.model(), f.poses.data(), f.skin.data(), scratch.data());
        benchmark::DoNotOptimize(f.skin.data());
    }
    set_rate(st, wall, "animation/sample_and_skin_60", BENCH_PEER);
}

}  // namespace

// Real time is used to match the wall clock that BenchWall measures.
BENCHMARK(BM_DecodeClip60)->UseRealTime();
BENCHMARK(BM_PeerRawClipLerp60)->UseRealTime();
BENCHMARK(BM_SkinMatrices60)->UseRealTime();
BENCHMARK(BM_PeerSkinScalar60)->UseRealTime();
BENCHMARK(BM_SampleAndSkin60)->UseRealTime();
BENCHMARK(BM_PeerSampleAndSkinRaw60)->UseRealTime();
