/*
 * Builds, in plain memory, the blob images the animation runtime loads in tests, plus an allocator
 * that can be made to fail. Each image lives in a TestBlob. The root record is pushed first, so it
 * sits at offset 0. Every array is appended after it through set_array or set_string, which store
 * the offset relative to the field. finish writes the header last, once the size is known.
 * encode_clip turns a ClipDesc into that layout by splitting tracks into constant values and
 * quantized, bit-packed samples; build_model does the same for a skeleton, and TestHeap plugs
 * three malloc-based hooks into an Allocator.
 */
#include "anim_test_blobs.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "lib/hash.h"

// The storage is zero-filled and has 16 spare bytes, so rounding base up to the next 16-byte
// boundary still leaves capacity bytes behind it. Pushes with null data rely on that zero fill.
TestBlob::TestBlob(u64 bytes) : storage(new u8[bytes + 16]()), capacity(bytes) {
    base = (u8*)(((uintptr_t)storage.get() + 15) & ~(uintptr_t)15);
}

void* TestBlob::push(const void* data, u64 bytes, u64 align) {
    // Rounds the cursor up to align, which must be a power of two: with used 13 and align 16, the
    // record lands at 16. Running past capacity aborts rather than returning null.
    used = (used + align - 1) & ~(align - 1);
    if (used + bytes > capacity) abort();
    u8* p = base + used;
    if (data && bytes) memcpy(p, data, bytes);
    used += bytes;
    return p;
}

// Records of 4 bytes or more start on 16 bytes and smaller ones on 4. size is in bytes, so 3 f32
// give 12. An empty array still gets its type size and hash but keeps offset 0 and size 0.
void TestBlob::set_array(BlobArray* field, const void* data, u64 count, u32 type_size, const char* type_name) {
    field->type_size = type_size;
    field->typehash = fnv1a32_cstr(type_name);
    field->size = (u32)(count * type_size);
    field->offset = 0;
    if (count == 0) return;
    void* p = push(data, count * type_size, type_size >= 4 ? 16 : 4);
    // The offset is taken relative to the field's own address, so the field must already be the
    // copy inside this image, not a local one.
    blob_set_offset(&field->offset, p);
}

// len excludes the terminator, but len + 1 bytes are stored so the text ends with a zero inside
// the blob. An empty string keeps offset 0 and pushes nothing.
void TestBlob::set_string(StringBlob* field, const char* text) {
    u32 len = (u32)strlen(text);
    field->len = len;
    field->offset = 0;
    if (len == 0) return;
    void* p = push(text, len + 1, 4);
    blob_set_offset(&field->offset, p);
}

// Call this after the last push. It pads the image to 16 bytes, so asset_size is a multiple of 16,
// and writes the header at base, where the root record must begin with BlobAssetHeader.
void TestBlob::finish(const char* type_name) {
    BlobAssetHeader* h = (BlobAssetHeader*)base;
    used = (used + 15) & ~(u64)15;
    h->magic = BLOB_ASSET_MAGIC;
    h->asset_size = used;
    h->asset_type_hash = fnv1a32_cstr(type_name);
    h->version = BLOB_ASSET_VERSION;
}

// ---------------------------------------------------------------------------------------------
// Clip encoder

static u32 track_components(u32 t) { return t % 3 == 2 ? 1 : 3; }
// Codes 0 to 23 are the bit width per component; 24 and above mean a raw 32-bit float. Scale
// tracks (t % 3 == 2) have one component. Translation and rotation have three, and rotation keeps
// only x, y, z.
static u32 code_bits(u32 code) { return code < 24 ? code : 32; }

// Appends bit fields most significant bit first, filling each byte from its top bit and growing
// the vector on demand. Only the low width bits of value are written: put(5, 3) at bit 0 followed
// by put(1, 1) gives the byte 0xB0.
struct BitWriter {
    std::vector<u8> bytes;
    u64 bit = 0;
    void put(u32 value, u32 width) {
        for (u32 i = 0; i < width; ++i) {
            u64 pos = bit + i;
            if (pos / 8 >= bytes.size()) bytes.resize(pos / 8 + 1, 0);
            if ((value >> (width - 1 - i)) & 1u) bytes[pos / 8] |= (u8)(0x80u >> (pos % 8));
        }
        bit += width;
    }
};

// Writes rotation samples to track 3 * joint + 1 as x, y, z, replacing what the track held. A
// quaternion with w < 0 is first negated (the same rotation), so the decoder can rebuild w as the
// non-negative root.
void clip_desc_set_rotation_samples(ClipDesc* desc, u32 joint, const std::vector<quat>& samples) {
    std::vector<f32>& v = desc->values[3 * joint + 1];
    v.clear();
    for (quat q : samples) {
        if (q.w < 0) q = quat{-q.x, -q.y, -q.z, -q.w};
        v.push_back(q.x);
        v.push_back(q.y);
        v.push_back(q.z);
    }
}

// Requires values to hold each CONSTANT track's values and each other non-DEFAULT track's
// num_samples × components values. bit_rates needs one row per segment with one code per animated
// track. Constants are concatenated in track order; DEFAULT tracks add nothing to any array.
TestClip encode_clip(const ClipDesc& s) {
    const u32 tracks_total = s.joint_count * 3;
    std::vector<u32> animated;  // track index of each animated track
    std::vector<f32> constants;
    for (u32 t = 0; t < tracks_total; ++t) {
        u8 cls = s.track_class[t];
        if (cls == ANIM_TRACK_CLASS_CONSTANT) {
            constants.insert(constants.end(), s.values[t].begin(), s.values[t].end());
        } else if (cls != ANIM_TRACK_CLASS_DEFAULT) {
            animated.push_back(t);
        }
    }
    // Without explicit segments, one segment starts at 0. A clip with no animated tracks and no
    // explicit segments gets none at all, so segment_count is 0.
    std::vector<u32> starts = s.segment_starts.empty() ? std::vector<u32>{0} : s.segment_starts;
    if (animated.empty() && s.segment_starts.empty()) starts.clear();
    const u32 segs = (u32)starts.size();
    u32 comps = 0;
    for (u32 t : animated) comps += track_components(t);

    // Clip range per component over all samples.
    std::vector<f32> clip_ranges;
    // Each animated component's clip range is stored as (min, extent) over every sample.
    // comp_track and comp_elem map the flat component index back to its track and element for the
    // loops below.
    std::vector<u32> comp_track, comp_elem;
    for (u32 t : animated) {
        for (u32 e = 0; e < track_components(t); ++e) {
            f32 lo = INFINITY, hi = -INFINITY;
            for (u32 i = 0; i < s.num_samples; ++i) {
                f32 v = s.values[t][i * track_components(t) + e];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            clip_ranges.push_back(lo);
            clip_ranges.push_back(hi - lo);
            comp_track.push_back(t);
            comp_elem.push_back(e);
        }
    }

    std::vector<u8> rates, seg_ranges;
    std::vector<u32> strides, bit_offsets;
    BitWriter w;
    for (u32 g = 0; g < segs; ++g) {
        // Segment g covers samples from its start up to the next start; the last segment runs to
        // num_samples. stride is the bits per sample in the segment: codes 10 and 12 on two
        // three-component tracks give 3 × 10 + 3 × 12 = 66.
        u32 first = starts[g], end = g + 1 < segs ? starts[g + 1] : s.num_samples;
        u32 stride = 0;
        for (u32 a = 0; a < animated.size(); ++a) {
            u8 code = s.bit_rates[g][a];
            rates.push_back(code);
            stride += track_components(animated[a]) * code_bits(code);
        }
        // Segment sub-range bytes: the segment's values inside [seg_min, seg_min + seg_extent]/255.
        std::vector<u8> seg_min(comps), seg_ext(comps);
        for (u32 c = 0; c < comps; ++c) {
            u32 t = comp_track[c], e = comp_elem[c];
            f32 cmin = clip_ranges[2 * c], cext = clip_ranges[2 * c + 1];
            f32 lo = INFINITY, hi = -INFINITY;
            for (u32 i = first; i < end; ++i) {
                f32 v = s.values[t][i * track_components(t) + e];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            // Each segment's sub-range is two bytes on the clip range's 0..255 scale. The min is
            // floored and the max ceiled, so the bytes enclose every value: clip range 1..3 and a
            // segment holding only 3 give min 255, extent 0. A clip extent of 0 maps every value
            // to 0.
            f32 nlo = cext > 0 ? (lo - cmin) / cext : 0.0f, nhi = cext > 0 ? (hi - cmin) / cext : 0.0f;
            int mn = std::clamp((int)floorf(nlo * 255.0f), 0, 255);
            int mx = std::clamp((int)ceilf(nhi * 255.0f), mn, 255);
            seg_min[c] = (u8)mn;
            seg_ext[c] = (u8)(mx - mn);
            seg_ranges.push_back(seg_min[c]);
            seg_ranges.push_back(seg_ext[c]);
        }
        strides.push_back(stride);
        // The segment's data starts at the current bit position. Samples follow in order of
        // sample, then animated track, then component.
        bit_offsets.push_back((u32)w.bit);
        for (u32 i = first; i < end; ++i) {
            u32 c = 0;
            for (u32 a = 0; a < animated.size(); ++a) {
                u32 t = animated[a];
                u32 code = s.bit_rates[g][a];
                u32 bits = code_bits(code);
                for (u32 e = 0; e < track_components(t); ++e, ++c) {
                    f32 v = s.values[t][i * track_components(t) + e];
                    // Code 24 writes the float's own bits and ignores both ranges.
                    if (code == 24) {
                        u32 raw;
                        memcpy(&raw, &v, 4);
                        w.put(raw, 32);
                    } else if (bits > 0) {
                        f32 cmin = clip_ranges[2 * c], cext = clip_ranges[2 * c + 1];
                        f32 n = cext > 0 ? (v - cmin) / cext : 0.0f;
                        f32 in_seg = seg_ext[c] ? (n - seg_min[c] / 255.0f) / (seg_ext[c] / 255.0f) : 0.0f;
                        u32 maxq = (1u << bits) - 1u;
                        f32 q = roundf(std::clamp(in_seg, 0.0f, 1.0f) * (f32)maxq);
                        w.put((u32)q, bits);
                    }
                }
            }
        }
    }
    std::vector<u8> bits = w.bytes;
    // Spare zero bytes give the stream slack after its last value.
    bits.resize(bits.size() + s.spare_bits_bytes, 0);

    TestClip out;
    // Each clip gets one MiB, and push aborts if the arrays need more. The root is the first push,
    // which puts it at offset 0, where finish writes the header.
    out.blob.reset(new TestBlob(1 << 20));
    TestBlob* b = out.blob.get();
    AnimationBlobAsset* A = (AnimationBlobAsset*)b->push(nullptr, sizeof(AnimationBlobAsset));
    A->length = s.length;
    // Samples are spread evenly over length: 5 samples over 1 second give 4 per second. A single
    // sample, or a length of 0 or less, gives 0.
    A->sample_rate = s.num_samples > 1 && s.length > 0 ? (f32)(s.num_samples - 1) / s.length : 0.0f;
    A->joint_count = s.joint_count;
    A->num_samples = s.num_samples;
    A->animated_track_count = (u32)animated.size();
    A->animated_comp_count = comps;
    A->segment_count = segs;
    A->loop_wrap = s.loop_wrap;
    b->set_array(&A->track_class, s.track_class.data(), s.track_class.size(), 1, "u8");
    b->set_array(&A->constant_values, constants.data(), constants.size(), 4, "f32");
    b->set_array(&A->clip_ranges, clip_ranges.data(), clip_ranges.size(), 4, "f32");
    b->set_array(&A->segment_bit_rate, rates.data(), rates.size(), 1, "u8");
    b->set_array(&A->segment_starts, starts.data(), starts.size(), 4, "u32");
    b->set_array(&A->segment_stride, strides.data(), strides.size(), 4, "u32");
    b->set_array(&A->segment_bit_offset, bit_offsets.data(), bit_offsets.size(), 4, "u32");
    b->set_array(&A->segment_ranges, seg_ranges.data(), seg_ranges.size(), 1, "u8");
    b->set_array(&A->sample_bits, bits.data(), bits.size(), 1, "u8");
    // Joint names stay an empty array typed as StringBlob.
    b->set_array(&A->joint_names, nullptr, 0, 8, "StringBlob");
    b->finish("AnimationBlobAsset");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Models

mat4 trs(v3 t, quat q, f32 s) { return animation_pose_matrix(t, q, s); }

// Uses the half-angle form with the axis normalized first and the angle in radians. A zero axis
// yields (0, 0, 0, cos(angle / 2)).
quat quat_axis_angle(v3 axis, f32 angle) {
    v3 n = v3_normalize_or_zero(axis);
    f32 sh = sinf(angle * 0.5f);
    return quat{n.x * sh, n.y * sh, n.z * sh, cosf(angle * 0.5f)};
}

TestModel build_model(const SkeletonDesc& s) {
    TestModel out;
    out.blob.reset(new TestBlob(1 << 20));
    TestBlob* b = out.blob.get();
    ModelBlobAsset* m = (ModelBlobAsset*)b->push(nullptr, sizeof(ModelBlobAsset));
    m->armature_translation = s.armature_translation;
    m->armature_rotation = s.armature_rotation;
    m->armature_scale = s.armature_scale;
    m->armature_transform = trs(s.armature_translation, s.armature_rotation, s.armature_scale);
    // The joint count is bind_model's size. parents must have at least that many entries; radius
    // may be shorter, and missing radii are 0.
    u32 n = (u32)s.bind_model.size();
    std::vector<JointBlobAsset> joints(n);
    for (u32 i = 0; i < n; ++i) {
        // Zeroing leaves each joint's children array empty with offset 0; only its element type
        // and size are filled in below.
        memset(&joints[i], 0, sizeof(JointBlobAsset));
        joints[i].inverse_bind_matrix = mat4_inverse(&s.bind_model[i]);
        joints[i].parent_index = s.parents[i];
        joints[i].bound_radius = i < s.radius.size() ? s.radius[i] : 0.0f;
        joints[i].children.typehash = fnv1a32_cstr("u32");
        joints[i].children.type_size = 4;
    }
    b->set_array(&m->joints, joints.data(), n, sizeof(JointBlobAsset), "JointBlobAsset");
    std::vector<StringBlob> names(s.names.size());
    // Names are pushed first as zeroed records, then found in the blob and filled there.
    // set_string stores offsets relative to the field it is given, so it must get the stored copy,
    // not the local vector's.
    b->set_array(&m->joint_names, names.data(), names.size(), sizeof(StringBlob), "StringBlob");
    StringBlob* stored = names.empty() ? nullptr : (StringBlob*)((u8*)&m->joint_names + m->joint_names.offset);
    for (u32 i = 0; i < names.size(); ++i) b->set_string(&stored[i], s.names[i].c_str());
    std::vector<u32> order = s.order;
    // An empty order becomes the identity order 0, 1, ..., n - 1.
    if (order.empty()) {
        for (u32 i = 0; i < n; ++i) order.push_back(i);
    }
    b->set_array(&m->joint_order, order.data(), order.size(), 4, "u32");
    b->set_array(&m->skin_binds, s.binds.data(), s.binds.size(), sizeof(SkinBindBlobAsset), "SkinBindBlobAsset");
    // Meshes and nodes are empty arrays with element size 108.
    b->set_array(&m->meshes, nullptr, 0, 108, "MeshBlobAsset");
    b->set_array(&m->nodes, nullptr, 0, 108, "ModelNodeBlobAsset");
    b->finish("ModelBlobAsset");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Allocators and log capture

#include <stdlib.h>


static void* test_heap_alloc(void* user, u64 size, u64 align, b32 zero) {
    TestHeap* h = (TestHeap*)user;
    // An allocs_left of 0 fails every allocation. A positive count is spent one per allocation,
    // and a negative one never runs out. Reallocation does not touch it.
    if (h->allocs_left == 0) return nullptr;
    if (h->allocs_left > 0) h->allocs_left -= 1;
    // Alignment is raised to at least 16 and the size rounded up to a multiple of 16; size 0 asks
    // for 16 bytes. Only the requested size is zeroed.
    void* p = aligned_alloc(align < 16 ? 16 : align, size ? (size + 15) & ~(u64)15 : 16);
    if (p && zero) memset(p, 0, size);
    return p;
}
static void* test_heap_realloc(void* user, void* ptr, u64 size, b32 zero) {
    TestHeap* h = (TestHeap*)user;
    // While fail_realloc is set, every reallocation fails and the old block stays with the caller.
    if (h->fail_realloc) return nullptr;
    void* p = realloc(ptr, size);
    (void)zero;  // callers write every entry they use
    return p;
}
static void test_heap_free(void* user, void* ptr) {
    ((TestHeap*)user)->frees += 1;
    free(ptr);
}

TestHeap::TestHeap() {
    memset(&allocator, 0, sizeof(allocator));
    allocator.alloc = test_heap_alloc;
    allocator.realloc = test_heap_realloc;
    allocator.free = test_heap_free;
    // user points at this TestHeap, so the hooks update this object's counters; a copied
    // TestHeap's allocator still points at the original.
    allocator.user = this;
}
