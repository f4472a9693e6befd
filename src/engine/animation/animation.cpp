/*
 * Decodes packed animation clips into per-joint poses, blends the clips on a layer, eases clip
 * switches with inertialization, and turns poses into model matrices, skinning matrices and
 * bounds. The validators registered at the end check clip and skeleton blobs; decoding and
 * skinning then index arrays by the counts those checks confirmed. A layer's entries are set by
 * animation_layer. animation_update then advances their time and crossfade weights and returns a
 * LOD decision. animation_evaluate sums weighted samples, normalises them, and applies
 * inertialization using history from animation_layer_ensure_buffers, after which
 * animation_poses_to_matrices builds the matrices. Temporary arrays come from the calling thread's
 * scratch arena inside a TempScope and are released before each function returns.
 */
#include "engine/animation/animation.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "engine/assets/asset_types.h"
#include "engine/assets/model_blob.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Single-precision π and 2π, used to fold rotation angles into the range −π to π.
static const f32 kPi = 3.1415927f;
static const f32 kTwoPi = 6.2831855f;
static const f32 kInv255 = 0.003921569f;  // 1/255 rounded to single precision

// Elements of a blob array after the fatal type checks; null and 0 for an empty array.
static const void* anim_array(const BlobArray* a, const char* type_name, u32 type_size, u32* count) {
    // *count receives the element count; most callers here discard it and index by counts stored
    // in the record instead.
    return blob_ptr_get(a, type_name, type_size, count);
}

// Rest value for joints whose tracks are default: zero translation, identity rotation, unit scale.
static JointPose joint_pose_identity(void) {
    JointPose p;
    p.translation = v3{0.0f, 0.0f, 0.0f};
    p.rotation = quat_identity();
    p.scale = 1.0f;
    return p;
}

// Multiplies every component by w, rotation included, so poses can be summed and later divided by
// the total weight; the rotation is not unit length until it is normalised again.
static JointPose joint_pose_weighted(JointPose p, f32 w) {
    JointPose r;
    r.translation = v3{p.translation.x * w, p.translation.y * w, p.translation.z * w};
    r.rotation = quat{p.rotation.x * w, p.rotation.y * w, p.rotation.z * w, p.rotation.w * w};
    r.scale = p.scale * w;
    return r;
}

static void joint_poses_copy(JointPose* dst, const JointPose* src, u32 n) {
    for (u32 i = 0; i < n; ++i) dst[i] = src[i];
}

// ---------------------------------------------------------------------------------------------
// Load-time checks

struct BlobExtent {
    // Bounds of one blob for the load checks: its first byte, its byte size from the asset header,
    // and the validator name used in log lines.
    const u8* base;
    u64 size;
    const char* func;
};

// Checks one array's element type and that its bytes lie inside the blob; its count goes to *count.
static b32 blob_extent_array(const BlobExtent* x, const BlobArray* a, const char* field, const char* type_name,
                             u32 type_size, u64* count) {
    // Alignment required of the array start: the element size for 1- and 2-byte types, otherwise
    // 4, so 8-byte StringBlob and larger structs only need 4.
    u64 align = type_size < 4 ? type_size : 4;
    *count = 0;
    // An empty array passes whatever its type fields say; *count stays 0 and blob_extent_data
    // returns null for it.
    if (a->size == 0) return 1;
    // The stored type hash and element size must match, and the byte size must be a whole number
    // of elements, so 10 bytes declared as u32 are refused.
    if (a->typehash != fnv1a32_cstr(type_name) || a->type_size != type_size || a->size % type_size != 0) {
        LOG_ERROR("animation", "%: array '%' does not hold % elements of % bytes (typehash %, type_size %, size %)",
                  fa_cstr(x->func), fa_cstr(field), fa_cstr(type_name), fa_u32(type_size), fa_u32(a->typehash),
                  fa_u32(a->type_size), fa_u32(a->size));
        return 0;
    }
    // Offsets are relative to the BlobArray header itself, so the start is the header's distance
    // from the blob base plus the offset; it is signed so an offset pointing before the blob is
    // caught.
    i64 start = (i64)((const u8*)a - x->base) + (i64)a->offset;
    if (start < 0 || (u64)start + a->size > x->size || (u64)(uintptr_t)(x->base + start) % align != 0) {
        LOG_ERROR("animation", "%: array '%' lies outside the blob or is misaligned (offset %, size %, blob % bytes)", fa_cstr(x->func),
                  fa_cstr(field), fa_i64(start), fa_u32(a->size), fa_u64(x->size));
        return 0;
    }
    *count = a->size / type_size;
    return 1;
}

// Fails with a log line when an array's element count differs from the count the clip's other
// fields imply.
static b32 blob_extent_count(const BlobExtent* x, const char* field, u64 count, u64 expected) {
    if (count == expected) return 1;
    LOG_ERROR("animation", "%: array '%' holds % elements, % expected", fa_cstr(x->func), fa_cstr(field), fa_u64(count),
              fa_u64(expected));
    return 0;
}

// Same self-relative addressing as blob_extent_array, meaningful only for an array that function
// accepted.
static const void* blob_extent_data(const BlobArray* a) { return a->size ? (const u8*)a + a->offset : nullptr; }

// Bits per component for a bit-rate code: codes below the raw code are their own width, and the
// raw code stores a full 32-bit float, as in kBitWidth.
static u32 anim_bit_width(u32 code) { return code < ANIM_BIT_RATE_RAW ? code : 32u; }

// Load check for a clip blob: arrays must lie inside the blob with the right types, their lengths
// must agree with the joint count, track classes and segment count, and each segment's packed
// samples must fit in sample_bits. Returns 0 with a logged error at the first failed check.
b32 animation_clip_validate(const AnimationBlobAsset* clip) {
    const char* fn = "animation_clip_validate";
    if (!clip) return 0;
    BlobExtent x = {(const u8*)clip, clip->header.asset_size, fn};
    if (x.size < sizeof(AnimationBlobAsset)) {
        LOG_ERROR("animation", "%: blob of % bytes is smaller than its % byte record", fa_cstr(fn), fa_u64(x.size),
                  fa_u32((u32)sizeof(AnimationBlobAsset)));
        return 0;
    }
    // The negated comparison also rejects NaN, and 3.0e38 is below the float maximum, so infinity
    // fails as well.
    if (!(clip->length >= 0.0f) || clip->length > 3.0e38f) {
        LOG_ERROR("animation", "%: length % is not a finite duration", fa_cstr(fn), fa_f32(clip->length));
        return 0;
    }
    u64 n_class, n_const, n_ranges, n_rates, n_starts, n_stride, n_offset, n_seg_ranges, n_bits, n_names;
    if (!blob_extent_array(&x, &clip->track_class, "track_class", "u8", 1, &n_class) ||
        !blob_extent_array(&x, &clip->constant_values, "constant_values", "f32", 4, &n_const) ||
        !blob_extent_array(&x, &clip->clip_ranges, "clip_ranges", "f32", 4, &n_ranges) ||
        !blob_extent_array(&x, &clip->segment_bit_rate, "segment_bit_rate", "u8", 1, &n_rates) ||
        !blob_extent_array(&x, &clip->segment_starts, "segment_starts", "u32", 4, &n_starts) ||
        !blob_extent_array(&x, &clip->segment_stride, "segment_stride", "u32", 4, &n_stride) ||
        !blob_extent_array(&x, &clip->segment_bit_offset, "segment_bit_offset", "u32", 4, &n_offset) ||
        !blob_extent_array(&x, &clip->segment_ranges, "segment_ranges", "u8", 1, &n_seg_ranges) ||
        !blob_extent_array(&x, &clip->sample_bits, "sample_bits", "u8", 1, &n_bits) ||
        !blob_extent_array(&x, &clip->joint_names, "joint_names", "StringBlob", 8, &n_names)) {
        return 0;
    }
    // Each joint has three track slots in the order translation, rotation, scale.
    if (!blob_extent_count(&x, "track_class", n_class, (u64)clip->joint_count * 3)) return 0;

    const u8* classes = (const u8*)blob_extent_data(&clip->track_class);
    u64 const_values = 0, tracks = 0, comps = 0;
    for (u64 t = 0; t < n_class; ++t) {
        // Slot t % 3 == 2 is scale with one component; translation and rotation have three each,
        // rotation storing only x, y and z.
        u64 cnt = (t % 3 == 2) ? 1 : 3;
        if (classes[t] == ANIM_TRACK_CLASS_DEFAULT) continue;
        if (classes[t] == ANIM_TRACK_CLASS_CONSTANT) {
            const_values += cnt;
        } else {
            tracks += 1;
            comps += cnt;
        }
    }
    // Example: classes {animated, constant, default, default, animated, animated} for two joints
    // give 3 animated tracks, 7 animated components and 3 constant values.
    if (tracks != clip->animated_track_count || comps != clip->animated_comp_count) {
        LOG_ERROR("animation", "%: % animated tracks and % components declared, the track classes give % and %",
                  fa_cstr(fn), fa_u32(clip->animated_track_count), fa_u32(clip->animated_comp_count), fa_u64(tracks),
                  fa_u64(comps));
        return 0;
    }
    // Decode computes the sample position as an f32, so the sample count is bounded to keep every
    // sample reachable.
    if (clip->num_samples > ANIM_SAMPLES_MAX) {
        LOG_ERROR("animation", "%: % samples, at most % (sample positions are single precision)", fa_cstr(fn),
                  fa_u32(clip->num_samples), fa_u32(ANIM_SAMPLES_MAX));
        return 0;
    }
    u64 segs = clip->segment_count;
    // From the counts above: one constant value per constant component, an offset and scale pair
    // per animated component in clip_ranges, one start, stride and bit offset per segment, one
    // bit-rate code per segment and animated track, and a byte pair per segment and animated
    // component.
    if (!blob_extent_count(&x, "constant_values", n_const, const_values) ||
        !blob_extent_count(&x, "clip_ranges", n_ranges, comps * 2) ||
        !blob_extent_count(&x, "segment_starts", n_starts, segs) ||
        !blob_extent_count(&x, "segment_stride", n_stride, segs) ||
        !blob_extent_count(&x, "segment_bit_offset", n_offset, segs) ||
        !blob_extent_count(&x, "segment_bit_rate", n_rates, segs * tracks) ||
        !blob_extent_count(&x, "segment_ranges", n_seg_ranges, segs * comps * 2)) {
        return 0;
    }
    // A clip whose tracks are all default or constant decodes without samples, so the segment
    // checks are skipped.
    if (tracks == 0) return 1;
    if (clip->num_samples == 0 || segs == 0) {
        LOG_ERROR("animation", "%: % animated tracks need samples and segments (% samples, % segments)", fa_cstr(fn),
                  fa_u64(tracks), fa_u32(clip->num_samples), fa_u64(segs));
        return 0;
    }
    const u32* starts = (const u32*)blob_extent_data(&clip->segment_starts);
    const u32* strides = (const u32*)blob_extent_data(&clip->segment_stride);
    const u32* offsets = (const u32*)blob_extent_data(&clip->segment_bit_offset);
    const u8* rates = (const u8*)blob_extent_data(&clip->segment_bit_rate);
    for (u64 g = 0; g < segs; ++g) {
        // Segment 0 must start at sample 0 and starts must strictly increase; segment_of relies on
        // this when it scans for the last start not past a sample.
        b32 ordered = g == 0 ? starts[0] == 0 : starts[g] > starts[g - 1];
        if (!ordered || starts[g] >= clip->num_samples) {
            LOG_ERROR("animation", "%: segment % starts at sample % (% samples; starts begin at 0 and increase)",
                      fa_cstr(fn), fa_u64(g), fa_u32(starts[g]), fa_u32(clip->num_samples));
            return 0;
        }
        u64 stride = 0, a = 0;
        for (u64 t = 0; t < n_class; ++t) {
            // Only animated tracks have a bit-rate code, so a counts them in track order to index
            // rates[g * tracks + a].
            if (classes[t] == ANIM_TRACK_CLASS_DEFAULT || classes[t] == ANIM_TRACK_CLASS_CONSTANT) continue;
            u32 code = rates[g * tracks + a];
            if (code > ANIM_BIT_RATE_RAW) {
                LOG_ERROR("animation", "%: bit-rate code % of segment %, animated track % is above 24", fa_cstr(fn),
                          fa_u32(code), fa_u64(g), fa_u64(a));
                return 0;
            }
            // Example: codes 8, 24 and 4 on a translation, rotation and scale track give 3·8 +
            // 3·32 + 1·4 = 124 bits per sample.
            stride += ((t % 3 == 2) ? 1 : 3) * (u64)anim_bit_width(code);
            a += 1;
        }
        if (stride != strides[g]) {
            LOG_ERROR("animation", "%: segment % has a stride of % bits, its bit rates give %", fa_cstr(fn), fa_u64(g),
                      fa_u32(strides[g]), fa_u64(stride));
            return 0;
        }
        // The last segment runs to num_samples; every other segment ends where the next one
        // begins.
        u64 end = g + 1 < segs ? starts[g + 1] : clip->num_samples;
        // A segment's samples are packed back to back from its bit offset, so its last bit is the
        // offset plus its sample count times its stride.
        u64 last_bit = (u64)offsets[g] + (end - starts[g]) * stride;
        if (last_bit > n_bits * 8) {
            LOG_ERROR("animation", "%: segment % needs % bits of samples, sample_bits holds %", fa_cstr(fn), fa_u64(g),
                      fa_u64(last_bit), fa_u64(n_bits * 8));
            return 0;
        }
    }
    return 1;
}

// Load check for a model skeleton: joint, name, order and skin bind arrays must be in bounds,
// names NUL-terminated inside the blob, parent and bind joint indices in range, and joint_order a
// permutation that lists every parent before its children.
b32 animation_skeleton_validate(const ModelBlobAsset* model) {
    const char* fn = "animation_skeleton_validate";
    if (!model) return 0;
    BlobExtent x = {(const u8*)model, model->header.asset_size, fn};
    if (x.size < sizeof(ModelBlobAsset)) {
        LOG_ERROR("animation", "%: blob of % bytes is smaller than its % byte record", fa_cstr(fn), fa_u64(x.size),
                  fa_u32((u32)sizeof(ModelBlobAsset)));
        return 0;
    }
    u64 n_joints, n_names, n_order, n_binds;
    if (!blob_extent_array(&x, &model->joints, "joints", "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &n_joints) ||
        !blob_extent_array(&x, &model->joint_names, "joint_names", "StringBlob", 8, &n_names) ||
        !blob_extent_array(&x, &model->joint_order, "joint_order", "u32", 4, &n_order) ||
        !blob_extent_array(&x, &model->skin_binds, "skin_binds", "SkinBindBlobAsset", MODEL_SKIN_BIND_BLOB_SIZE,
                           &n_binds)) {
        return 0;
    }
    if (!blob_extent_count(&x, "joint_names", n_names, n_joints) ||
        !blob_extent_count(&x, "joint_order", n_order, n_joints)) {
        return 0;
    }
    const JointBlobAsset* joints = (const JointBlobAsset*)blob_extent_data(&model->joints);
    const StringBlob* names = (const StringBlob*)blob_extent_data(&model->joint_names);
    const u32* order = (const u32*)blob_extent_data(&model->joint_order);
    const SkinBindBlobAsset* binds = (const SkinBindBlobAsset*)blob_extent_data(&model->skin_binds);
    u32 J = (u32)n_joints;

    for (u32 j = 0; j < J; ++j) {
        const StringBlob* s = &names[j];
        i64 start = (i64)((const u8*)s - x.base) + (i64)s->offset;
        // An empty name needs no bytes; otherwise the name and its terminator must lie before the
        // blob end, which the strict comparison on start + len provides.
        b32 inside = s->len == 0 || (start >= 0 && (u64)start + s->len < x.size);
        if (!inside || (s->len != 0 && x.base[start + s->len] != 0)) {
            LOG_ERROR("animation", "%: name of joint % is not a NUL-terminated text inside the blob", fa_cstr(fn),
                      fa_u32(j));
            return 0;
        }
        i32 p = joints[j].parent_index;
        // −1 marks a root and a joint may not be its own parent; longer parent cycles cannot be
        // ordered parent-first, so the joint_order pass below rejects them.
        if (p < -1 || p >= (i32)J || p == (i32)j) {
            LOG_ERROR("animation", "%: joint % has parent index %, joints are 0 to %", fa_cstr(fn), fa_u32(j), fa_i32(p),
                      fa_i64((i64)J - 1));
            return 0;
        }
    }
    for (u64 b = 0; b < n_binds; ++b) {
        if (binds[b].joint >= J) {
            LOG_ERROR("animation", "%: skin bind % names joint %, the model has % joints", fa_cstr(fn), fa_u64(b),
                      fa_u32(binds[b].joint), fa_u32(J));
            return 0;
        }
    }

    // position[w] = the place of joint w in joint_order; a parent must come first.
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator scratch;
    allocator_from_arena(&scratch, scope.arena);
    // KX_MAX keeps the allocation non-empty for a skeleton with no joints.
    u32* position = (u32*)allocator_alloc(&scratch, (u64)KX_MAX(J, 1u) * sizeof(u32), 16, 0);
    // 0xFFFFFFFF marks a joint not yet seen in joint_order.
    for (u32 j = 0; j < J; ++j) position[j] = 0xFFFFFFFFu;
    b32 ok = 1;
    for (u32 i = 0; i < J && ok; ++i) {
        u32 w = order[i];
        // A repeat shows up as a position already set; J entries with no repeats and none out of
        // range make the order a permutation.
        if (w >= J || position[w] != 0xFFFFFFFFu) {
            LOG_ERROR("animation", "%: joint_order[%] = % is out of range or repeated (% joints)", fa_cstr(fn), fa_u32(i),
                      fa_u32(w), fa_u32(J));
            ok = 0;
            break;
        }
        i32 p = joints[w].parent_index;
        // The parent must already have a position, meaning it appears earlier in the order;
        // animation_poses_to_matrices reads M[p] on that basis.
        if (p >= 0 && position[p] == 0xFFFFFFFFu) {
            LOG_ERROR("animation", "%: joint_order lists joint % before its parent %", fa_cstr(fn), fa_u32(w), fa_i32(p));
            ok = 0;
        }
        position[w] = i;
    }
    // Releases the scratch position array on every path; ok carries the result out.
    temp_end(&scope);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Clip decoding and sampling

struct ClipArrays {
    // Typed views of a clip's blob arrays, read once per decode; sample_bytes is the only count
    // kept, for the end-of-stream guard in read_bits.
    const u8* track_class;
    const f32* constant_values;
    const f32* clip_ranges;
    const u8* segment_bit_rate;
    const u32* segment_starts;
    const u32* segment_stride;
    const u32* segment_bit_offset;
    const u8* segment_ranges;
    const u8* sample_bits;
    u32 sample_bytes;
};

// The other counts are thrown away because decode indexes by the record's joint, track, component
// and segment counts.
static void clip_arrays_read(const AnimationBlobAsset* A, ClipArrays* c) {
    u32 n;
    c->track_class = (const u8*)anim_array(&A->track_class, "u8", 1, &n);
    c->constant_values = (const f32*)anim_array(&A->constant_values, "f32", 4, &n);
    c->clip_ranges = (const f32*)anim_array(&A->clip_ranges, "f32", 4, &n);
    c->segment_bit_rate = (const u8*)anim_array(&A->segment_bit_rate, "u8", 1, &n);
    c->segment_starts = (const u32*)anim_array(&A->segment_starts, "u32", 4, &n);
    c->segment_stride = (const u32*)anim_array(&A->segment_stride, "u32", 4, &n);
    c->segment_bit_offset = (const u32*)anim_array(&A->segment_bit_offset, "u32", 4, &n);
    c->segment_ranges = (const u8*)anim_array(&A->segment_ranges, "u8", 1, &n);
    c->sample_bits = (const u8*)anim_array(&A->sample_bits, "u8", 1, &c->sample_bytes);
}

// Bit widths by bit-rate code: codes 0 to 23 are their own width, code 24 is a raw f32.
static const u8 kBitWidth[25] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 32};

// r = 1 / (2^b − 1) per bit-rate code, 0 for code 0 (and for the raw code, which has no range).
static constexpr f32 bit_rate_scale(u32 code) {
    // Example: code 8 gives 1/255, so the largest 8-bit value 255 maps to 1.0.
    return code > 0 && code < ANIM_BIT_RATE_RAW ? 1.0f / (f32)((1u << code) - 1u) : 0.0f;
}
// Evaluated at compile time, so dequantize multiplies by a table entry instead of dividing per
// component.
static constexpr f32 kBitScale[25] = {
    bit_rate_scale(0),  bit_rate_scale(1),  bit_rate_scale(2),  bit_rate_scale(3),  bit_rate_scale(4),
    bit_rate_scale(5),  bit_rate_scale(6),  bit_rate_scale(7),  bit_rate_scale(8),  bit_rate_scale(9),
    bit_rate_scale(10), bit_rate_scale(11), bit_rate_scale(12), bit_rate_scale(13), bit_rate_scale(14),
    bit_rate_scale(15), bit_rate_scale(16), bit_rate_scale(17), bit_rate_scale(18), bit_rate_scale(19),
    bit_rate_scale(20), bit_rate_scale(21), bit_rate_scale(22), bit_rate_scale(23), bit_rate_scale(24),
};

// The b-bit value (1 <= b <= 32) at bit position p, most significant bit first. Near the end of
// the stream the word is assembled byte by byte so that nothing past the array is read.
static u32 read_bits(const u8* bits, u32 size, u64 p, u32 b) {
    u64 byte = p >> 3;
    u64 word;
    // Fast path: eight bytes loaded and byte-swapped so that, on a little-endian host, the
    // stream's first byte becomes the word's top byte.
    if (byte + 8 <= size) {
        memcpy(&word, bits + byte, 8);
        word = __builtin_bswap64(word);
    } else {
        word = 0;
        // Bytes past the end of the array read as zero.
        for (u64 i = 0; i < 8; ++i) word = (word << 8) | (byte + i < size ? bits[byte + i] : 0u);
    }
    // Shifting left by p & 7 drops the bits before p in the first byte, then the right shift keeps
    // the top b bits. Example: p = 13, b = 5 starts at byte 1, drops its top 5 bits and returns
    // stream bits 13 to 17.
    return (u32)((word << (p & 7)) >> (64 - b));
}

// Two-level decode: q/(2^b − 1) in [0, 1] is placed inside the segment's range (start and extent
// in steps of 1/255), and that value is mapped through the clip's offset and scale. The raw code
// reinterprets the 32 bits as the float itself.
static f32 dequantize(u32 q, u32 code, const u8* seg_range, const f32* clip_range) {
    if (code == ANIM_BIT_RATE_RAW) {
        f32 f;
        memcpy(&f, &q, 4);
        return f;
    }
    // Example: code 8, q = 128, segment bytes {0, 255} give v ≈ 0.502; a clip range of {−2, 4}
    // then yields about 0.008.
    f32 v = ((f32)seg_range[1] * kInv255) * ((f32)q * kBitScale[code]) + (f32)seg_range[0] * kInv255;
    return v * clip_range[1] + clip_range[0];
}

// Linear scan for the last segment starting at or before the sample; starts increase, so the scan
// stops at the first start beyond it.
static u32 segment_of(const AnimationBlobAsset* A, const ClipArrays* c, u32 sample) {
    u32 g0 = 0;
    for (u32 g = 1; g < A->segment_count && c->segment_starts[g] <= sample; ++g) g0 = g;
    return g0;
}

// Rotations store x, y and z of a unit quaternion and rebuild w as the non-negative root; fabsf
// stops rounding that pushes the sum past 1 from giving NaN.
static f32 rotation_w(f32 x, f32 y, f32 z) { return sqrtf(fabsf(1.0f - x * x - y * y - z * z)); }

// Decodes the clip at state->time into the first min(clip joints, joint_count) entries of out,
// each already multiplied by state->weight. Default tracks keep the rest value, constant tracks
// read constant_values in order, and animated tracks read two samples and interpolate between
// them.
void animation_decode_clip(AnimationState* state, JointPose* out, u32 joint_count) {
    if (!state || !state->animation) return;
    const AnimationBlobAsset* A = state->animation;
    ClipArrays c;
    clip_arrays_read(A, &c);

    u32 m = A->num_samples;
    u32 i0 = 0, i1 = 0;
    f32 frac = 0.0f, nf = -0.0f;
    // With one sample or zero length, i0 = i1 = 0 and frac = 0, so the first sample is shown.
    if (m > 1 && A->length > 0.0f) {
        // Looping clips also interpolate from the last sample back to the first, so they span m
        // intervals; others span m − 1. Example: m = 10, length 2 s, time 1 s, not looping: pos =
        // 4.5, ip = 4, samples 4 and 5 at frac 0.5.
        f32 N = A->loop_wrap ? (f32)m : (f32)(m - 1);
        f32 pos = state->time / A->length * N;
        pos = fminf(fmaxf(pos, 0.0f), N);
        // N rounds up for counts beyond 2^24 (the load check refuses them): the integer part is
        // taken in 64 bits and kept below m, so the conversion never leaves the u32 range.
        u64 whole = (u64)pos;
        u32 ip = (u32)KX_MIN(whole, (u64)(A->loop_wrap ? m : m - 1));
        frac = pos - (f32)ip;
        // nf equals −frac; it becomes the second rotation weight when the two rotations lie in
        // opposite hemispheres.
        nf = (f32)ip - pos;
        // Looping example: m = 10 and time 1.9 of 2 s give pos 9.5, so samples 9 and 0 blend; time
        // equal to the length gives ip 10, which wraps to sample 0.
        if (A->loop_wrap) {
            i0 = ip % m;
            i1 = (i0 + 1) % m;
        } else {
            i0 = ip;
            // At the end of a non-looping clip both samples are the last one.
            i1 = i0 + 1 < m ? i0 + 1 : i0;
        }
    }

    u32 g0 = 0, g1 = 0;
    u64 b0 = 0, b1 = 0;
    // A sample's bit position is its segment's bit offset plus its index within the segment times
    // that segment's stride; the two samples may fall in different segments with different bit
    // rates.
    if (A->animated_track_count > 0) {
        g0 = segment_of(A, &c, i0);
        g1 = segment_of(A, &c, i1);
        b0 = (u64)c.segment_bit_offset[g0] + (u64)(i0 - c.segment_starts[g0]) * c.segment_stride[g0];
        b1 = (u64)c.segment_bit_offset[g1] + (u64)(i1 - c.segment_starts[g1]) * c.segment_stride[g1];
    }
    // o0 and o1 advance through one sample's tracks, a counts animated tracks, comp animated
    // components and k constant values, all in joint and slot order, matching the layout the
    // validator checked.
    u64 o0 = 0, o1 = 0;
    u32 a = 0, comp = 0, k = 0;
    u32 tracks = A->animated_track_count, comps = A->animated_comp_count;
    // Joints past either count are not written.
    u32 jn = KX_MIN(A->joint_count, joint_count);
    f32 w = state->weight;

    for (u32 j = 0; j < jn; ++j) {
        JointPose p = joint_pose_identity();
        for (u32 kind = 0; kind < 3; ++kind) {
            u32 cnt = kind == 2 ? 1 : 3;
            u8 cls = c.track_class[3 * j + kind];
            if (cls == ANIM_TRACK_CLASS_DEFAULT) continue;
            if (cls == ANIM_TRACK_CLASS_CONSTANT) {
                const f32* v = c.constant_values + k;
                if (kind == 0) p.translation = v3{v[0], v[1], v[2]};
                if (kind == 1) p.rotation = quat{v[0], v[1], v[2], rotation_w(v[0], v[1], v[2])};
                if (kind == 2) p.scale = v[0];
                k += cnt;
                continue;
            }
            // KX_MIN keeps the lookups within the 25-entry tables.
            u32 r0 = KX_MIN((u32)c.segment_bit_rate[g0 * tracks + a], (u32)ANIM_BIT_RATE_RAW);
            u32 r1 = KX_MIN((u32)c.segment_bit_rate[g1 * tracks + a], (u32)ANIM_BIT_RATE_RAW);
            u32 w0 = kBitWidth[r0], w1 = kBitWidth[r1];
            f32 lo[3], hi[3];
            for (u32 e = 0; e < cnt; ++e) {
                // A width of 0 stores no bits, so the value is the segment range start alone.
                u32 q0 = w0 ? read_bits(c.sample_bits, c.sample_bytes, b0 + o0 + (u64)e * w0, w0) : 0u;
                u32 q1 = w1 ? read_bits(c.sample_bits, c.sample_bytes, b1 + o1 + (u64)e * w1, w1) : 0u;
                // clip_ranges holds one pair per animated component; segment_ranges repeats that
                // layout for each segment.
                const f32* cr = c.clip_ranges + 2 * (comp + e);
                lo[e] = dequantize(q0, r0, c.segment_ranges + 2 * ((u64)g0 * comps + comp + e), cr);
                hi[e] = dequantize(q1, r1, c.segment_ranges + 2 * ((u64)g1 * comps + comp + e), cr);
            }
            if (kind == 0) {
                p.translation = v3{fmaf(frac, hi[0] - lo[0], lo[0]), fmaf(frac, hi[1] - lo[1], lo[1]),
                                   fmaf(frac, hi[2] - lo[2], lo[2])};
            } else if (kind == 2) {
                p.scale = lo[0] + (hi[0] - lo[0]) * frac;
            } else {
                f32 lo_sq = lo[0] * lo[0] + lo[1] * lo[1] + lo[2] * lo[2];
                f32 hi_sq = hi[0] * hi[0] + hi[1] * hi[1] + hi[2] * hi[2];
                quat ra = {lo[0], lo[1], lo[2], sqrtf(fabsf(1.0f - lo_sq))};
                quat rb = {hi[0], hi[1], hi[2], sqrtf(fabsf(1.0f - hi_sq))};
                // d is the full four-component dot product of the rebuilt quaternions; when it is
                // negative the second one is weighted by −frac so the blend follows the shorter
                // arc, and normalising the sum gives a normalised lerp.
                f32 d = lo[0] * hi[0] + lo[1] * hi[1] + lo[2] * hi[2] + sqrtf(fabsf((1.0f - hi_sq) * (1.0f - lo_sq)));
                f32 ta = 1.0f - frac;
                f32 tb = d >= 0.0f ? frac : nf;
                quat r = {ra.x * ta + rb.x * tb, ra.y * ta + rb.y * tb, ra.z * ta + rb.z * tb, ra.w * ta + rb.w * tb};
                p.rotation = quat_normalize_or_identity(r);
            }
            // Each sample's offset advances by its own width, since the two segments may use
            // different codes.
            o0 += (u64)cnt * w0;
            o1 += (u64)cnt * w1;
            comp += cnt;
            a += 1;
        }
        out[j] = joint_pose_weighted(p, w);
    }
}

// Scratch poses for one sampling call, from the calling thread's first scratch arena.
static JointPose* scratch_poses(TempScope* scope, u32 count) {
    temp_begin(scope, tctx_scratch(nullptr));
    Allocator a;
    allocator_from_arena(&a, scope->arena);
    return (JointPose*)allocator_alloc(&a, (u64)count * sizeof(JointPose), 16, 1);
}

// Without a remap, clip joints map one to one onto out. With one, the clip decodes into scratch
// and out[i] takes clip joint source_joint[i]; a negative or out-of-range source takes the remap
// default, weighted like a decoded pose.
void animation_sample_state(AnimationState* state, JointPose* out, u32 joint_count) {
    if (!state || !state->animation) return;
    const AnimationRemap* remap = state->remap;
    if (!remap) {
        animation_decode_clip(state, out, joint_count);
        return;
    }
    u32 c = state->animation->joint_count;
    TempScope scope;
    JointPose* clip_poses = scratch_poses(&scope, c);
    animation_decode_clip(state, clip_poses, c);
    // Outputs past remap->count are not written.
    u32 n = KX_MIN(remap->count, joint_count);
    for (u32 i = 0; i < n; ++i) {
        i32 s = remap->source_joint[i];
        if (s >= 0 && (u32)s < c) {
            out[i] = clip_poses[s];
        } else {
            out[i] = joint_pose_weighted(remap->defaults[i], state->weight);
        }
    }
    temp_end(&scope);
}

// Adds one state's weighted sample to the accumulator. The first contributing state writes
// straight into acc->poses; later ones decode into scratch and are summed, each rotation flipped
// into the running sum's hemisphere so two signs of the same rotation do not cancel. Zero,
// negative or NaN weights add nothing.
void animation_accumulate(AnimationAccumulator* acc, AnimationState* state) {
    if (!acc || !acc->poses || !state || !state->animation || !(state->weight > 0.0f)) return;
    if (!acc->any) {
        animation_sample_state(state, acc->poses, acc->joint_count);
        acc->any = 1;
    } else {
        TempScope scope;
        JointPose* sample = scratch_poses(&scope, acc->joint_count);
        animation_sample_state(state, sample, acc->joint_count);
        for (u32 i = 0; i < acc->joint_count; ++i) {
            JointPose* d = &acc->poses[i];
            JointPose s = sample[i];
            d->translation = v3_add(d->translation, s.translation);
            if (quat_dot(d->rotation, s.rotation) < 0.0f) s.rotation = quat_neg(s.rotation);
            d->rotation = quat{d->rotation.x + s.rotation.x, d->rotation.y + s.rotation.y, d->rotation.z + s.rotation.z,
                               d->rotation.w + s.rotation.w};
            d->scale += s.scale;
        }
        temp_end(&scope);
    }
    // Example: weights 0.25 and 0.75 with x translations 4 and 8 accumulate 1 + 6 = 7 with total
    // 1.0; animation_evaluate divides by the total.
    acc->total_weight += state->weight;
}

// ---------------------------------------------------------------------------------------------
// Level of detail

AnimationLodResult animation_lod_decide(const AnimationUpdateParams* params, u16 lod_shift, u8* lod_skipped) {
    // Picks an update interval from the LOD metric and reports whether this frame evaluates,
    // interpolates or keeps the last pose. lod_shift staggers which frame of the interval
    // evaluates; *lod_skipped counts frames since the last evaluation and stops at 255.
    AnimationLodResult r = {};
    const AnimationLodBands* bands = params->lod_bands;
    if (!bands) {
        r.evaluate = 1;
        r.pose_changed = 1;
        return r;
    }
    f32 m = params->lod_metric;
    u32 interval;
    // Thresholds are tried from band 0 down and the first one the metric exceeds picks the
    // interval; a zero, negative or NaN metric uses interval_no_metric.
    if (m > 0.0f) {
        if (m > bands->thresholds[0]) {
            interval = bands->intervals[0];
        } else if (m > bands->thresholds[1]) {
            interval = bands->intervals[1];
        } else if (m > bands->thresholds[2]) {
            interval = bands->intervals[2];
        } else {
            interval = bands->intervals[3];
        }
    } else {
        interval = bands->interval_no_metric;
    }
    // An interval of 0 is treated as 1, so every frame evaluates.
    u32 n = interval ? interval : 1;
    // Example: interval 4 and shift 1: frame 7 gives 8 % 4 = 0 and evaluates; frame 8 then skips
    // with lod_skipped 1.
    if ((u32)(params->frame + (u32)lod_shift) % n == 0) {
        *lod_skipped = 0;
        r.evaluate = 1;
        r.pose_changed = 1;
        return r;
    }
    if (*lod_skipped != 255) *lod_skipped += 1;
    // Short intervals interpolate toward the next evaluation: interval 4 with one skipped frame
    // gives fraction 0.25. Longer ones return with every flag clear, leaving the pose as it was.
    if (n < bands->interpolate_below) {
        r.fraction = (f32)*lod_skipped / (f32)n;
        r.interpolate = 1;
        r.pose_changed = 1;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Inertialization

InertializationCurve inertialization_curve(f32 x, f32 v, f32 t_req) {
    // Builds a quintic offset curve that starts at x with velocity v and reaches zero at t1. It
    // works on the mirrored positive offset X with sign s, and velocity pointing away from zero is
    // dropped. With velocity toward zero, t1 = min(5X/|V|, t_req). Example: X = 0.5, V = −10,
    // t_req = 0.3 give t1 = 0.25 and f = −2.5.
    InertializationCurve c = {};
    // A zero or NaN offset, or a non-positive request time, returns the all-zero curve, whose t1
    // of 0 makes its value always 0.
    if (!(fabsf(x) > 0.0f) || !(t_req > 0.0f)) return c;
    f32 s = x > 0.0f ? 1.0f : -1.0f;
    f32 X = fabsf(x);
    f32 V = fminf(s * v, 0.0f);
    f32 t1 = t_req;
    if (V < 0.0f) {
        t1 = fminf((-5.0f / V) * X, t_req);
        if (!(t1 > 0.0f)) return c;
    }
    f32 f = t1 * V;
    f32 t2 = t1 * t1, t3 = t2 * t1, t4 = t3 * t1, t5 = t4 * t1;
    // Both coefficient sets bring value, slope and second derivative to zero at t1. This set
    // starts with zero acceleration (a2 = 0); the other starts with acceleration 2·a2 = (−8f −
    // 20X)/t1². Which applies depends on whether t_req exceeds twice t1.
    if (t_req > 2.0f * t1) {
        c.a5 = (-3.0f * f - 6.0f * X) * s / t5;
        c.a4 = (8.0f * f + 15.0f * X) * s / t4;
        c.a3 = (-6.0f * f - 10.0f * X) * s / t3;
        c.a2 = 0.0f;
    } else {
        c.a5 = (f + 4.0f * X) * s / t5;
        c.a4 = (-4.0f * f - 15.0f * X) * s / t4;
        c.a3 = (6.0f * f + 20.0f * X) * s / t3;
        c.a2 = (-4.0f * f - 10.0f * X) * s / t2;
    }
    c.vel = V * s;
    c.x0 = X * s;
    c.t1 = t1;
    return c;
}

// Value of the curve τ seconds after the switch; at or after t1, and for NaN τ, the offset is 0.
f32 inertialization_curve_value(const InertializationCurve* c, f32 tau) {
    if (!(tau < c->t1)) return 0.0f;
    f32 t2 = tau * tau, t3 = t2 * tau, t4 = t3 * tau, t5 = t4 * tau;
    return c->a5 * t5 + c->a4 * t4 + c->a3 * t3 + c->a2 * t2 + c->vel * tau + c->x0;
}

// Folds by one turn at most; the angles passed here lie within −2π to 2π, so one fold lands in −π
// to π.
static f32 wrap_pi(f32 a) {
    if (a > kPi) return a - kTwoPi;
    if (a < -kPi) return a + kTwoPi;
    return a;
}

// Writes one curve into lane `lane` of the joint's structure-of-arrays coefficients, the layout
// curves_at loads four at a time.
static void curve_store(InertializationJoint* j, u32 lane, const InertializationCurve* c) {
    j->a5[lane] = c->a5;
    j->a4[lane] = c->a4;
    j->a3[lane] = c->a3;
    j->a2[lane] = c->a2;
    j->vel[lane] = c->vel;
    j->x0[lane] = c->x0;
    j->t1[lane] = c->t1;
}

// Reads one lane back as a scalar curve, the counterpart of curve_store.
InertializationCurve inertialization_joint_curve(const InertializationJoint* j, u32 which) {
    InertializationCurve c = {j->a5[which], j->a4[which], j->a3[which], j->a2[which],
                              j->vel[which], j->x0[which], j->t1[which]};
    return c;
}

// Starts the three offset curves of one joint from the target pose T, the last output L and the
// output before it P. The rotation offset is L relative to T as axis and angle, and its velocity
// is the change of P's angle about that axis over one frame. The position offset is a distance
// along the direction from T to L; scale is a plain difference.
void inertialization_begin_joint(InertializationJoint* J, JointPose T, JointPose L, JointPose P, f32 rate, f32 t_req) {
    quat q = quat_normalize_or_identity(quat_mul(L.rotation, quat_conj(T.rotation)));
    v3 qv = {q.x, q.y, q.z};
    f32 s = v3_length(qv);
    f32 angle = 2.0f * atan2f(s, q.w);
    // A near-zero rotation has no usable axis, so the axis is set to zero.
    v3 axis = s >= 1.1920929e-7f ? v3_scale(qv, 1.0f / s) : v3{0.0f, 0.0f, 0.0f};
    // Keeps the shorter way round: an angle above π becomes 2π minus it about the negated axis.
    if (angle > kPi) {
        axis = v3_neg(axis);
        angle = kTwoPi - angle;
    }
    quat p = quat_normalize_or_identity(quat_mul(P.rotation, quat_conj(T.rotation)));
    // b is P's offset angle about the same axis, so angle − b is the angle change over the last
    // frame.
    f32 b = wrap_pi(2.0f * atan2f(v3_dot(axis, v3{p.x, p.y, p.z}), p.w));
    f32 v_rot = wrap_pi(angle - b) * rate;
    InertializationCurve rot = inertialization_curve(angle, v_rot, t_req);

    v3 D = v3_sub(L.translation, T.translation);
    f32 x = v3_length(D);
    v3 dir = x > 1e-9f ? v3_scale(D, 1.0f / x) : v3{0.0f, 0.0f, 0.0f};
    // P's offset is projected onto the same direction; the velocity is the change in distance over
    // one frame times rate.
    f32 v_pos = (x - v3_dot(v3_sub(P.translation, T.translation), dir)) * rate;
    InertializationCurve pos = inertialization_curve(x, v_pos, t_req);

    InertializationCurve scl = inertialization_curve(L.scale - T.scale, (L.scale - P.scale) * rate, t_req);

    // Clears the fourth lane as well, so its t1 of 0 masks it out in curves_at.
    memset(J, 0, sizeof(*J));
    curve_store(J, INERTIALIZATION_ROTATION, &rot);
    curve_store(J, INERTIALIZATION_POSITION, &pos);
    curve_store(J, INERTIALIZATION_SCALE, &scl);
    J->axis = axis;
    J->dir = dir;
}

// The three curves at τ in lanes 0 to 2, in the same operation order as the scalar form.
static __m128 curves_at(const InertializationJoint* j, f32 tau) {
    __m128 t = _mm_set1_ps(tau);
    __m128 t2 = _mm_mul_ps(t, t);
    __m128 t3 = _mm_mul_ps(t2, t);
    __m128 t4 = _mm_mul_ps(t3, t);
    __m128 t5 = _mm_mul_ps(t4, t);
    __m128 v = _mm_mul_ps(_mm_loadu_ps(j->a5), t5);
    v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(j->a4), t4));
    v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(j->a3), t3));
    v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(j->a2), t2));
    v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(j->vel), t));
    v = _mm_add_ps(v, _mm_loadu_ps(j->x0));
    // Lanes with τ at or past their t1 are zeroed, the same rule as inertialization_curve_value.
    return _mm_and_ps(v, _mm_cmplt_ps(t, _mm_loadu_ps(j->t1)));
}

// Adds the decayed offsets to a pose: the rotation as an axis-angle quaternion multiplied in front
// of the pose's rotation, the translation along the stored direction, and the scale added
// directly.
void inertialization_apply_joint(const InertializationJoint* J, JointPose* pose, f32 tau) {
    f32 v[4];
    _mm_storeu_ps(v, curves_at(J, tau));
    f32 r = v[INERTIALIZATION_ROTATION], d = v[INERTIALIZATION_POSITION], k = v[INERTIALIZATION_SCALE];
    v3 axis = v3_normalize_or_zero(J->axis);
    f32 sh = sinf(r * 0.5f);
    quat o = {axis.x * sh, axis.y * sh, axis.z * sh, cosf(r * 0.5f)};
    pose->rotation = quat_mul(o, pose->rotation);
    pose->translation = v3_add(pose->translation, v3_scale(J->dir, d));
    pose->scale += k;
}

// True while any of the three curves has not reached its end time.
static b32 inertialization_joint_running(const InertializationJoint* j, f32 time) {
    return j->t1[INERTIALIZATION_ROTATION] > time || j->t1[INERTIALIZATION_POSITION] > time ||
           j->t1[INERTIALIZATION_SCALE] > time;
}

// Runs after blending on the normalised target array of n joints (history_joint_count == n).
static void inertialization_step(EcsAnimationLayer* L, JointPose* A, u32 n) {
    // The first evaluation only records history: two identical frames give zero velocity to a
    // later switch.
    if (!L->history_primed) {
        joint_poses_copy(L->history_prev, A, n);
        joint_poses_copy(L->history_last, A, n);
        L->history_primed = 1;
        return;
    }
    // Frame time, falling back to 1/60 s until a delta is known.
    f32 d = L->dt > 0.0f ? L->dt : 0.016666668f;
    if (L->inertialization_pending) {
        // The history frames are one frame apart, so rate is one over the previous frame's delta.
        f32 rate = L->prev_dt > 0.0f ? 1.0f / L->prev_dt : 60.0f;
        // The curves run one frame longer than the requested blend because the first application
        // already happens at τ = d.
        f32 t_req = d + L->pending_blend;
        for (u32 j = 0; j < n; ++j) {
            inertialization_begin_joint(&L->curves[j], A[j], L->history_last[j], L->history_prev[j], rate, t_req);
        }
        L->inertialization_active = 1;
        L->inertialization_time = d;
        L->inertialization_pending = 0;
    }
    if (L->inertialization_active) {
        b32 running = 0;
        for (u32 j = 0; j < n; ++j) {
            inertialization_apply_joint(&L->curves[j], &A[j], L->inertialization_time);
            running = running || inertialization_joint_running(&L->curves[j], L->inertialization_time);
        }
        // Application stops once every joint's curves have ended.
        L->inertialization_active = running;
    }
    // Swaps the two history buffers instead of copying, then overwrites the older one with this
    // frame's final output, so L and P in inertialization_begin_joint are the last two poses
    // actually produced.
    JointPose* t = L->history_prev;
    L->history_prev = L->history_last;
    L->history_last = t;
    joint_poses_copy(L->history_last, A, n);
    L->inertialization_time += d;
}

static void history_free(EcsAnimationLayer* L) {
    if (L->history_last) allocator_free(L->allocator, L->history_last);
    if (L->history_prev) allocator_free(L->allocator, L->history_prev);
    if (L->curves) allocator_free(L->allocator, L->curves);
    L->history_last = nullptr;
    L->history_prev = nullptr;
    L->curves = nullptr;
    L->history_joint_count = 0;
}

// Sizes the history and curve arrays for n joints. An unchanged size keeps them; the size that
// last failed returns without retrying, so an exhausted pool logs once per size instead of every
// frame. A new allocation unprimes the history and drops any pending or running inertialization.
void animation_layer_ensure_buffers(EcsAnimationLayer* layers, u32 n) {
    if (!layers || !layers->allocator) return;
    if (n == layers->history_joint_count || n == layers->history_failed_count) return;
    history_free(layers);
    Allocator* a = layers->allocator;
    layers->history_last = (JointPose*)allocator_alloc(a, (u64)n * sizeof(JointPose), 16, 1);
    layers->history_prev = (JointPose*)allocator_alloc(a, (u64)n * sizeof(JointPose), 16, 1);
    layers->curves = (InertializationJoint*)allocator_alloc(a, (u64)n * sizeof(InertializationJoint), 16, 1);
    if (layers->history_last && layers->history_prev && layers->curves) {
        layers->history_joint_count = n;
        layers->history_failed_count = 0;
        layers->history_primed = 0;
        layers->inertialization_active = 0;
        layers->inertialization_pending = 0;
        return;
    }
    LOG_ERROR("animation", "animation: layer history pool exhausted at % joints (raise bridge_alloc_reserved)", fa_u32(n));
    // A partial allocation is released, leaving the three arrays all present or all null.
    history_free(layers);
    layers->history_failed_count = n;
}

// ---------------------------------------------------------------------------------------------
// Layers

enum { ANIMATION_LAYER_INITIAL_CAPACITY = 16 };

// Zeroes the layer, sets both allocators and reserves 16 entries; if that fails, capacity stays 0
// and layer_reserve allocates when the first clip starts.
EcsAnimationLayer* animation_layers_init(EcsAnimationLayer* layers, Allocator* a) {
    memset(layers, 0, sizeof(*layers));
    layers->allocator = a;
    layers->entry_allocator = a;
    layers->entries =
        (AnimationState*)allocator_alloc(a, ANIMATION_LAYER_INITIAL_CAPACITY * sizeof(AnimationState), 16, 1);
    if (layers->entries) {
        layers->capacity = ANIMATION_LAYER_INITIAL_CAPACITY;
    } else {
        LOG_ERROR("animation", "animation_layers_init: no room for % entries; the entry array grows on first use",
                  fa_u32(ANIMATION_LAYER_INITIAL_CAPACITY));
    }
    return layers;
}

// Frees history, curves and entries and zeroes the layer, leaving no allocator, so later calls
// allocate nothing until animation_layers_init runs again.
void animation_layer_buffers_free(EcsAnimationLayer* layers) {
    if (!layers || !layers->allocator) return;
    history_free(layers);
    if (layers->entries) allocator_free(layers->allocator, layers->entries);
    memset(layers, 0, sizeof(*layers));
}

u32 animation_layer_count(const EcsAnimationLayer* layers) { return layers ? layers->count : 0; }

// Grows the entry array to at least `needed` entries; on failure the old entries stay as they were.
static b32 layer_reserve(EcsAnimationLayer* L, u32 needed) {
    if (needed <= L->capacity) return 1;
    // Doubles from the current capacity, or from 8 when there is none: capacity 16 needing 17
    // grows to 32.
    u32 cap = L->capacity ? L->capacity * 2 : 8;
    while (cap < needed) cap *= 2;
    Allocator* a = L->entry_allocator;
    u64 bytes = (u64)cap * sizeof(AnimationState);
    AnimationState* grown = nullptr;
    // Reallocating keeps the existing entries if the array moves.
    if (a) grown = (AnimationState*)(L->entries ? allocator_realloc(a, L->entries, bytes, 1) : allocator_alloc(a, bytes, 16, 1));
    if (!grown) {
        LOG_ERROR("animation", "animation_layer: growing the entry array to % entries failed; % entries kept, clip not started",
                  fa_u32(cap), fa_u32(L->count));
        return 0;
    }
    L->entries = grown;
    L->capacity = cap;
    return 1;
}

static AnimationState animation_entry(AnimationBlobAsset* clip, f32 time, f32 speed, f32 weight, b32 loop) {
    AnimationState e = {};
    e.animation = clip;
    e.time = time;
    e.speed = speed;
    e.weight = weight;
    e.loop = loop;
    return e;
}

// Starts a clip on the layer. A crossfade onto a non-empty layer with a positive blend appends the
// clip at weight 0 for animation_update to fade in. Every other case replaces all entries with the
// clip at weight 1; an inertialize request on a non-empty layer with primed history arms a blend
// that inertialization_step picks up at the next evaluation.
void animation_layer(EcsAnimationLayer* layers, AnimationBlobAsset* clip, AnimationTransition kind, f32 blend, f32 speed,
                     b32 loop, f32 start_time) {
    if (!layers || !clip) return;
    // The start time is clamped to the clip, and a zero-length clip starts at 0.
    f32 start = clip->length > 0.0f ? fminf(fmaxf(start_time, 0.0f), clip->length) : 0.0f;

    if (layers->count > 0 && blend > 0.0f && kind == ANIMATION_TRANSITION_CROSSFADE) {
        if (!layer_reserve(layers, layers->count + 1)) return;
        layers->entries[layers->count] = animation_entry(clip, start, speed, 0.0f, loop);
        layers->fade_index = layers->count;
        layers->count += 1;
        layers->fade_duration = blend;
        layers->fade_elapsed = 0.0f;
        layers->fading = 1;
        // A crossfade replaces any inertialization pending or in progress.
        layers->inertialization_pending = 0;
        layers->inertialization_active = 0;
        return;
    }

    u32 old_count = layers->count;
    layers->count = 0;
    // Only an entry array that was never allocated needs reserving here; the replace path reuses
    // slot 0.
    if (layers->capacity == 0 && !layer_reserve(layers, 8)) return;
    layers->entries[0] = animation_entry(clip, start, speed, 1.0f, loop);
    layers->count = 1;
    layers->fading = 0;
    layers->settled_index = 0;
    if (old_count > 0 && blend > 0.0f && kind == ANIMATION_TRANSITION_INERTIALIZE) {
        // Without primed history there is no previous output to blend from, so the switch snaps.
        if (layers->history_primed) {
            layers->pending_blend = blend;
            layers->inertialization_pending = 1;
            return;
        }
        LOG_WARN("animation",
                 "animation_layer: INERTIALIZE requested but history not ready (call animation_layer_ensure_buffers, then "
                 "evaluate at least once); snapping instead");
    }
    layers->inertialization_pending = 0;
    layers->pending_blend = 0.0f;
    layers->inertialization_active = 0;
}

// Replaces the layer's clips with one starting at time 0, inertializing over blend seconds.
void animation_layer_inertialize(EcsAnimationLayer* layers, AnimationBlobAsset* clip, f32 blend, f32 speed, b32 loop) {
    animation_layer(layers, clip, ANIMATION_TRANSITION_INERTIALIZE, blend, speed, loop, 0.0f);
}

// Swap-removes entry i by moving the last entry into its slot; settled_index and fade_index follow
// the entry they named if that entry was the one moved.
static void layer_remove(EcsAnimationLayer* L, u32 i) {
    u32 last = L->count - 1;
    if (i != last) L->entries[i] = L->entries[last];
    L->count = last;
    if (L->settled_index == last) L->settled_index = i;
    if (L->fading && L->fade_index == last) L->fade_index = i;
}

// Advances one layer by params->dt: updates crossfade weights, drops faded-out entries, moves each
// clip's time, records frame deltas for inertialization and returns the LOD decision.
AnimationLodResult animation_update(EcsAnimationLayer* layers, const AnimationUpdateParams* params) {
    AnimationLodResult none = {};
    if (!layers || !params || layers->count == 0) return none;
    f32 dt = params->dt;
    AnimationState* e = layers->entries;

    if (layers->fading) {
        layers->fade_elapsed += dt;
        f32 w = 1.0f;
        // Example: a 0.4 s fade at 0.1 s elapsed gives the incoming entry 0.25, and the others are
        // rescaled to share 0.75 with their ratios kept.
        if (layers->fade_duration > 0.0f) w = fminf(fmaxf(layers->fade_elapsed / layers->fade_duration, 0.0f), 1.0f);
        e[layers->fade_index].weight = w;
        f32 sum = 0.0f;
        for (u32 i = 0; i < layers->count; ++i) {
            if (i != layers->fade_index) sum += e[i].weight;
        }
        if (sum > 0.0f) {
            f32 scale = (1.0f - w) / sum;
            for (u32 i = 0; i < layers->count; ++i) {
                if (i != layers->fade_index) e[i].weight *= scale;
            }
        }
        // Entries other than the incoming and the settled one also lose 10% per update, and drop
        // to 0 below 0.01 so they can be removed.
        for (u32 i = 0; i < layers->count; ++i) {
            if (i == layers->fade_index || i == layers->settled_index) continue;
            e[i].weight *= 0.9f;
            if (e[i].weight < 0.01f) e[i].weight = 0.0f;
        }
        // When the fade completes, the incoming entry becomes the settled one.
        if (!(layers->fade_elapsed < layers->fade_duration)) {
            layers->settled_index = layers->fade_index;
            layers->fading = 0;
        }
    }

    // Walks downward, so swap-removal only moves entries already visited; the settled entry and
    // the entry fading in are never removed here.
    for (u32 i = layers->count; i-- > 0;) {
        if (i == layers->settled_index || (layers->fading && i == layers->fade_index)) continue;
        if (e[i].weight < 0.01f) layer_remove(layers, i);
    }

    for (u32 i = 0; i < layers->count; ++i) {
        AnimationState* s = &e[i];
        // A zero or NaN weight freezes the clip's time; negative weights still advance.
        if (!s->animation || !(s->weight > 0.0f || s->weight < 0.0f)) continue;
        f32 len = s->animation->length;
        f32 t = s->time + dt * s->speed;
        if (s->loop && len > 0.0f) {
            // fmodf keeps the sign of t, so reverse play is shifted up by one length: length 2 and
            // t = −0.5 give 1.5.
            t = fmodf(t, len);
            if (t < 0.0f) t += len;
        } else {
            t = fminf(fmaxf(t, 0.0f), len);
        }
        s->time = t;
    }

    // prev_dt is the previous frame's delta, or this one on the first update.
    layers->prev_dt = layers->dt > 0.0f ? layers->dt : dt;
    layers->dt = dt;
    return animation_lod_decide(params, layers->lod_shift, &layers->lod_skipped);
}

// Blends the layer into pose. With both LOD buffers present, the previous next is moved to
// lod_prev_joints, the new sample goes to lod_next_joints and joints receives lod_prev_joints;
// otherwise the sample goes straight to joints.
void animation_evaluate(EcsAnimationLayer* layers, AnimationPose* pose) {
    if (!layers || !pose || !pose->joints || layers->count == 0) return;
    u32 n = pose->joint_count;
    b32 pair = pose->lod_prev_joints && pose->lod_next_joints;
    // Once primed, the old next becomes prev before it is overwritten.
    if (pair && layers->lod_primed) joint_poses_copy(pose->lod_prev_joints, pose->lod_next_joints, n);
    JointPose* target = pair ? pose->lod_next_joints : pose->joints;

    AnimationAccumulator acc = {target, n, 0.0f, 0};
    for (u32 i = 0; i < layers->count; ++i) animation_accumulate(&acc, &layers->entries[i]);
    // No entry had positive weight, so the target keeps its old contents.
    if (!acc.any) return;

    // Dividing the weighted sums by the total weight gives their weighted average; rotations only
    // need normalising, which the division would not change.
    f32 inv = acc.total_weight > 0.0f ? 1.0f / acc.total_weight : 1.0f;
    for (u32 i = 0; i < n; ++i) {
        JointPose* p = &target[i];
        p->translation = v3_scale(p->translation, inv);
        p->scale *= inv;
        p->rotation = quat_normalize_or_identity(p->rotation);
    }
    // Inertialization runs only when animation_layer_ensure_buffers sized the history for exactly
    // this joint count.
    if (layers->history_joint_count == n) inertialization_step(layers, target, n);
    if (pair) {
        // On the first evaluation prev and next both hold the new sample, so there is nothing to
        // interpolate from yet.
        if (!layers->lod_primed) {
            joint_poses_copy(pose->lod_prev_joints, pose->lod_next_joints, n);
            layers->lod_primed = 1;
        }
        joint_poses_copy(pose->joints, pose->lod_prev_joints, n);
    }
}

// ---------------------------------------------------------------------------------------------
// Skinning and bind poses

mat4 animation_pose_matrix(v3 t, quat q, f32 k) {
    // Column-major matrix of translation t, rotation q and uniform scale k, with columns starting
    // at 0, 4 and 8 and translation at 12. s = 2/len is the usual factor 2 for a unit quaternion,
    // and a zero quaternion gives a pure scale by k.
    f32 len = quat_length(q);
    f32 s = len > 0.0f ? 2.0f / len : 0.0f;
    f32 x = q.x, y = q.y, z = q.z, w = q.w;
    mat4 r;
    r.m[0] = (1.0f - s * (y * y + z * z)) * k;
    r.m[1] = s * (x * y + w * z) * k;
    r.m[2] = s * (x * z - w * y) * k;
    r.m[3] = 0.0f;
    r.m[4] = s * (x * y - w * z) * k;
    r.m[5] = (1.0f - s * (x * x + z * z)) * k;
    r.m[6] = s * (y * z + w * x) * k;
    r.m[7] = 0.0f;
    r.m[8] = s * (x * z + w * y) * k;
    r.m[9] = s * (y * z - w * x) * k;
    r.m[10] = (1.0f - s * (x * x + y * y)) * k;
    r.m[11] = 0.0f;
    r.m[12] = t.x;
    r.m[13] = t.y;
    r.m[14] = t.z;
    r.m[15] = 1.0f;
    return r;
}

// out = a × b, column by column on four-wide vectors (same sums as the scalar product).
static void mat4_mul_sse(const f32* a, const f32* b, __m128 out[4]) {
    // a's columns are loaded once; column c of the product is their sum weighted by the entries of
    // b's column c.
    __m128 c0 = _mm_loadu_ps(a), c1 = _mm_loadu_ps(a + 4), c2 = _mm_loadu_ps(a + 8), c3 = _mm_loadu_ps(a + 12);
    for (u32 c = 0; c < 4; ++c) {
        const f32* bc = b + 4 * c;
        __m128 r = _mm_mul_ps(c0, _mm_set1_ps(bc[0]));
        r = _mm_add_ps(r, _mm_mul_ps(c1, _mm_set1_ps(bc[1])));
        r = _mm_add_ps(r, _mm_mul_ps(c2, _mm_set1_ps(bc[2])));
        r = _mm_add_ps(r, _mm_mul_ps(c3, _mm_set1_ps(bc[3])));
        out[c] = r;
    }
}

// The first three rows of model × inverse_bind, row by row.
static void skin_matrix_store(SkinMatrix* out, const mat4* model, const mat4* inverse_bind) {
    __m128 k[4];
    mat4_mul_sse(model->m, inverse_bind->m, k);
    // Transposing turns the column-major product into rows; SkinMatrix receives three rows of four
    // and the fourth row is not stored.
    _MM_TRANSPOSE4_PS(k[0], k[1], k[2], k[3]);
    _mm_storeu_ps(out->m, k[0]);
    _mm_storeu_ps(out->m + 4, k[1]);
    _mm_storeu_ps(out->m + 8, k[2]);
}

// Running axis-aligned box around joint spheres; any stays 0 until the first sphere sets both
// corners.
struct BoundsAcc {
    f32 lo[3], hi[3];
    b32 any;
};

// Grows the box by a sphere of radius r centred on the matrix's translation column.
static void bounds_add(BoundsAcc* b, const mat4* m, f32 r) {
    const f32* c = m->m + 12;
    for (u32 i = 0; i < 3; ++i) {
        f32 lo = c[i] - r, hi = c[i] + r;
        if (!b->any || lo < b->lo[i]) b->lo[i] = lo;
        if (!b->any || hi > b->hi[i]) b->hi[i] = hi;
    }
    b->any = 1;
}

// Walks joints in joint_order so each parent's model matrix exists before its children's,
// composing the parent (or the armature for roots) with the local pose. Writes model matrices when
// requested, one skin matrix per joint followed by one per skin bind, and, when bounds is set, a
// box around every joint and bind sphere scaled by the accumulated uniform scale.
void animation_poses_to_matrices(AnimationPose* pose, const ModelBlobAsset* model) {
    u32 J, B, order_count;
    const JointBlobAsset* joints = (const JointBlobAsset*)anim_array(&model->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &J);
    const u32* order = (const u32*)anim_array(&model->joint_order, "u32", 4, &order_count);
    const SkinBindBlobAsset* binds =
        (const SkinBindBlobAsset*)anim_array(&model->skin_binds, "SkinBindBlobAsset", MODEL_SKIN_BIND_BLOB_SIZE, &B);
    KX_ASSERTF((u64)J + B <= pose->skin_matrix_count,
               "assert triggered: animation_poses_to_matrices: % skinning matrices needed (% joints + % skin binds), pose "
               "holds %: size them by model_skin_matrix_count",
               fa_u64((u64)J + B), fa_u32(J), fa_u32(B), fa_u32(pose->skin_matrix_count));
    KX_ASSERTF(J <= pose->joint_count || J == 0,
               "assert triggered: animation_poses_to_matrices: the model has % joints, pose holds %", fa_u32(J),
               fa_u32(pose->joint_count));

    mat4 A = animation_pose_matrix(model->armature_translation, model->armature_rotation, model->armature_scale);
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator scratch;
    allocator_from_arena(&scratch, scope.arena);
    mat4* M = (mat4*)allocator_alloc(&scratch, (u64)KX_MAX(J, 1u) * sizeof(mat4), 16, 1);
    // S[w] is the product of scales from the armature down to joint w, used to scale bound radii.
    f32* S = pose->bounds ? (f32*)allocator_alloc(&scratch, (u64)KX_MAX(J, 1u) * sizeof(f32), 16, 1) : nullptr;
    // Non-temporal stores need 16-byte alignment, so unaligned output uses ordinary stores.
    b32 streaming = pose->model_matrices && ((uintptr_t)pose->model_matrices & 15) == 0;
    BoundsAcc box = {};

    // Only the first min(J, order_count) order entries are walked.
    u32 steps = KX_MIN(J, order_count);
    for (u32 i = 0; i < steps; ++i) {
        u32 w = order[i];
        i32 p = joints[w].parent_index;
        b32 has_parent = p >= 0 && (u32)p < J;
        // Roots, and joints whose parent index is out of range, hang off the armature matrix.
        const mat4* P = has_parent ? &M[p] : &A;
        const JointPose* jp = &pose->joints[w];
        mat4 local = animation_pose_matrix(jp->translation, jp->rotation, jp->scale);
        __m128 col[4];
        mat4_mul_sse(P->m, local.m, col);
        for (u32 c = 0; c < 4; ++c) _mm_store_ps(M[w].m + 4 * c, col[c]);
        if (pose->model_matrices) {
            f32* dst = pose->model_matrices[w].m;
            for (u32 c = 0; c < 4; ++c) {
                if (streaming) {
                    _mm_stream_ps(dst + 4 * c, col[c]);
                } else {
                    _mm_storeu_ps(dst + 4 * c, col[c]);
                }
            }
        }
        skin_matrix_store(&pose->skin_matrices[w], &M[w], &joints[w].inverse_bind_matrix);
        if (S) {
            S[w] = (has_parent ? S[p] : model->armature_scale) * jp->scale;
            bounds_add(&box, &M[w], S[w] * joints[w].bound_radius);
        }
    }
    for (u32 b = 0; b < B; ++b) {
        u32 j = binds[b].joint;
        // Skin bind b goes to slot J + b, after all joint slots, and reuses its joint's model
        // matrix.
        skin_matrix_store(&pose->skin_matrices[J + b], &M[j], &binds[b].inverse_bind_matrix);
        if (S) bounds_add(&box, &M[j], S[j] * binds[b].bound_radius);
    }
    // Bounds are left untouched when no sphere was added.
    if (pose->bounds && box.any) {
        for (u32 i = 0; i < 3; ++i) {
            pose->bounds[i] = box.lo[i];
            pose->bounds[3 + i] = box.hi[i];
        }
    }
    temp_end(&scope);
    // sfence orders the streamed matrix stores before any later stores.
    if (streaming) _mm_sfence();
}

// Decomposes a matrix of uniform scale into a pose: the first column's length is the scale, a
// mirroring matrix gets a negative scale, and the rotation comes from the trace rule.
static JointPose pose_from_matrix(const mat4* L) {
    const f32* m = L->m;
    JointPose out;
    out.translation = v3{m[12], m[13], m[14]};
    v3 c0 = {m[0], m[1], m[2]}, c1 = {m[4], m[5], m[6]}, c2 = {m[8], m[9], m[10]};
    f32 sx = v3_length(c0);
    c0 = v3_normalize_or_zero(c0);
    c1 = v3_normalize_or_zero(c1);
    c2 = v3_normalize_or_zero(c2);
    out.scale = sx;
    // A negative triple product means the columns form a left-handed basis; negating all three
    // makes a rotation and the sign moves to the scale.
    if (v3_dot(v3_cross(c0, c1), c2) < 0.0f) {
        out.scale = -sx;
        c0 = v3_neg(c0);
        c1 = v3_neg(c1);
        c2 = v3_neg(c2);
    }
    quat q;
    f32 tr = c0.x + c1.y + c2.z;
    // The trace branch is used when the trace is non-negative; otherwise the largest diagonal
    // entry picks which component comes from the square root, which keeps r away from zero.
    if (tr >= 0.0f) {
        f32 r = sqrtf(tr + 1.0f);
        f32 f = 0.5f / r;
        q = quat{(c1.z - c2.y) * f, (c2.x - c0.z) * f, (c0.y - c1.x) * f, r / 2.0f};
    } else if (c0.x >= c1.y && c0.x >= c2.z) {
        f32 r = sqrtf(1.0f + c0.x - c1.y - c2.z);
        f32 f = 0.5f / r;
        q = quat{r / 2.0f, (c1.x + c0.y) * f, (c0.z + c2.x) * f, (c1.z - c2.y) * f};
    } else if (c1.y >= c2.z) {
        f32 r = sqrtf(1.0f + c1.y - c0.x - c2.z);
        f32 f = 0.5f / r;
        q = quat{(c1.x + c0.y) * f, r / 2.0f, (c2.y + c1.z) * f, (c2.x - c0.z) * f};
    } else {
        f32 r = sqrtf(1.0f + c2.z - c0.x - c1.y);
        f32 f = 0.5f / r;
        q = quat{(c0.z + c2.x) * f, (c2.y + c1.z) * f, r / 2.0f, (c0.y - c1.x) * f};
    }
    out.rotation = q;
    return out;
}

// Rebuilds the bind pose in parent-local form: a joint's model matrix is the inverse of its
// inverse bind matrix, and its local transform is the parent's model matrix (the armature's for
// roots) inverted and multiplied by it, then decomposed into a pose. Only the first count joints
// are converted.
void skeleton_joint_transforms(const ModelBlobAsset* model, JointPose* out, u32 count) {
    if (!model || !out) return;
    u32 J;
    const JointBlobAsset* joints = (const JointBlobAsset*)anim_array(&model->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &J);
    KX_ASSERT(count <= J);
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator scratch;
    allocator_from_arena(&scratch, scope.arena);
    mat4* W = (mat4*)allocator_alloc(&scratch, (u64)KX_MAX(count, 1u) * sizeof(mat4), 16, 1);
    // All model matrices are formed before any local one, so parents may come after their children
    // in index order.
    for (u32 i = 0; i < count; ++i) W[i] = mat4_inverse(&joints[i].inverse_bind_matrix);
    mat4 A = animation_pose_matrix(model->armature_translation, model->armature_rotation, model->armature_scale);
    for (u32 i = 0; i < count; ++i) {
        i32 p = joints[i].parent_index;
        // A parent index at or past count is treated as a root.
        const mat4* P = p >= 0 && (u32)p < count ? &W[p] : &A;
        mat4 inv = mat4_inverse(P);
        mat4 L = mat4_mul(&inv, &W[i]);
        out[i] = pose_from_matrix(&L);
    }
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Reflected types

static const FieldDesc JointPose_fields[] = {
    REFLECT_FIELD(JointPose, translation, FIELD_KIND_VEC3),
    REFLECT_FIELD(JointPose, rotation, FIELD_KIND_VEC4),
    REFLECT_FIELD(JointPose, scale, FIELD_KIND_F32),
};
// REFLECT_TYPE defines JointPose_type from these fields; animation_type_list collects it.
REFLECT_TYPE(JointPose, JointPose_fields);

// children is listed as a blob array of u32, the self-relative kind of array the load checks
// examine.
static const FieldDesc JointBlobAsset_fields[] = {
    REFLECT_FIELD(JointBlobAsset, inverse_bind_matrix, FIELD_KIND_MAT4),
    REFLECT_FIELD(JointBlobAsset, parent_index, FIELD_KIND_I32),
    REFLECT_BLOB_ARRAY(JointBlobAsset, children, u32, FIELD_KIND_U32),
    REFLECT_FIELD(JointBlobAsset, bound_radius, FIELD_KIND_F32),
};
REFLECT_TYPE(JointBlobAsset, JointBlobAsset_fields);

static const FieldDesc SkinBindBlobAsset_fields[] = {
    REFLECT_FIELD(SkinBindBlobAsset, inverse_bind_matrix, FIELD_KIND_MAT4),
    REFLECT_FIELD(SkinBindBlobAsset, joint, FIELD_KIND_U32),
    REFLECT_FIELD(SkinBindBlobAsset, bound_radius, FIELD_KIND_F32),
};
REFLECT_TYPE(SkinBindBlobAsset, SkinBindBlobAsset_fields);

// Lists the clip record from its header through the packed sample arrays and joint names.
static const FieldDesc AnimationBlobAsset_fields[] = {
    REFLECT_BLOB_HEADER(AnimationBlobAsset, header),
    REFLECT_FIELD(AnimationBlobAsset, length, FIELD_KIND_F32),
    REFLECT_FIELD(AnimationBlobAsset, sample_rate, FIELD_KIND_F32),
    REFLECT_FIELD(AnimationBlobAsset, joint_count, FIELD_KIND_U32),
    REFLECT_FIELD(AnimationBlobAsset, num_samples, FIELD_KIND_U32),
    REFLECT_FIELD(AnimationBlobAsset, animated_track_count, FIELD_KIND_U32),
    REFLECT_FIELD(AnimationBlobAsset, animated_comp_count, FIELD_KIND_U32),
    REFLECT_FIELD(AnimationBlobAsset, segment_count, FIELD_KIND_U32),
    REFLECT_FIELD(AnimationBlobAsset, loop_wrap, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, track_class, u8, FIELD_KIND_U8),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, constant_values, f32, FIELD_KIND_F32),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, clip_ranges, f32, FIELD_KIND_F32),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, segment_bit_rate, u8, FIELD_KIND_U8),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, segment_starts, u32, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, segment_stride, u32, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, segment_bit_offset, u32, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, segment_ranges, u8, FIELD_KIND_U8),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, sample_bits, u8, FIELD_KIND_U8),
    REFLECT_BLOB_ARRAY(AnimationBlobAsset, joint_names, StringBlob, FIELD_KIND_STRING),
};
REFLECT_TYPE(AnimationBlobAsset, AnimationBlobAsset_fields);

static const FieldDesc AnimationState_fields[] = {
    REFLECT_STRUCT_PTR(AnimationState, animation, AnimationBlobAsset),
    REFLECT_FIELD(AnimationState, time, FIELD_KIND_F32),
    REFLECT_FIELD(AnimationState, speed, FIELD_KIND_F32),
    REFLECT_FIELD(AnimationState, weight, FIELD_KIND_F32),
    REFLECT_FIELD(AnimationState, loop, FIELD_KIND_B32),
    REFLECT_FIELD(AnimationState, remap, FIELD_KIND_UNKNOWN),
    REFLECT_FIELD(AnimationState, lod_shift, FIELD_KIND_U16),
    REFLECT_FIELD(AnimationState, lod_skipped, FIELD_KIND_U8),
    REFLECT_FIELD(AnimationState, lod_primed, FIELD_KIND_B32),
};
// AnimationState holds pointers, so its layout differs between 64-bit and wasm32 and it is marked
// as not portable.
REFLECT_TYPE_NOT_PORTABLE(AnimationState, AnimationState_fields, "animation: pointer (8 bytes on 64-bit, 4 on wasm32)");

static const FieldDesc JointMaskEntry_fields[] = {
    REFLECT_BLOB_STRING(JointMaskEntry, joint),
    REFLECT_FIELD(JointMaskEntry, weight, FIELD_KIND_F32),
    REFLECT_FIELD(JointMaskEntry, recursive, FIELD_KIND_B32),
};
REFLECT_TYPE(JointMaskEntry, JointMaskEntry_fields);

static const FieldDesc JointMaskBlobAsset_fields[] = {
    REFLECT_BLOB_HEADER(JointMaskBlobAsset, header),
    REFLECT_BLOB_STRING(JointMaskBlobAsset, name),
    REFLECT_FIELD(JointMaskBlobAsset, default_weight, FIELD_KIND_F32),
    REFLECT_BLOB_ARRAY(JointMaskBlobAsset, entries, JointMaskEntry, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(JointMaskBlobAsset, JointMaskBlobAsset_fields);

// The seven reflected types of this file in a fixed order, ANIMATION_TYPE_COUNT entries.
const TypeDesc* const animation_type_list[ANIMATION_TYPE_COUNT] = {
    &JointPose_type,     &JointBlobAsset_type, &SkinBindBlobAsset_type,  &AnimationBlobAsset_type,
    &AnimationState_type, &JointMaskEntry_type, &JointMaskBlobAsset_type,
};

// ---------------------------------------------------------------------------------------------
// Registration with the asset system

static b32 animation_check_clip(const void* blob) { return animation_clip_validate((const AnimationBlobAsset*)blob); }
// Adapters from the asset system's untyped check signature to the typed validators.
static b32 animation_check_skeleton(const void* blob) { return animation_skeleton_validate((const ModelBlobAsset*)blob); }

// Registers the clip and skeleton validators, each keyed by the FNV-1a hash of its blob type name;
// only the clip check carries a reflected type.
void animation_register_asset_checks(AssetSystem* system) {
    const AssetTypeCheck clip = {fnv1a32_cstr("AnimationBlobAsset"), animation_check_clip, "animation clip", &AnimationBlobAsset_type};
    const AssetTypeCheck skeleton = {fnv1a32_cstr("ModelBlobAsset"), animation_check_skeleton, "skeleton", nullptr};
    asset_register_type_check(system, &clip);
    asset_register_type_check(system, &skeleton);
}
