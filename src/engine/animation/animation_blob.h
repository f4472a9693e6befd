// Cooked animation records: the clip ("AnimationBlobAsset") and the skeleton records a model blob
// holds (JointBlobAsset, SkinBindBlobAsset). Data only: the asset system, the cooker and the
// animation runtime all read these; the checks and the decoder live in animation.h.
#pragma once
#include "lib/blob_asset.h"
#include "lib/vec_math.h"

// One joint of a cooked skeleton (element of ModelBlobAsset.joints).
struct JointBlobAsset {
    mat4 inverse_bind_matrix;  // model space to the joint's bind space
    i32 parent_index;          // -1 for a root
    BlobArray children;        // u32 child indices; not read here
    f32 bound_radius;          // in units of the joint's accumulated scale
};
static_assert(sizeof(JointBlobAsset) == 88 && alignof(JointBlobAsset) == 4, "JointBlobAsset is 88 bytes");
static_assert(offsetof(JointBlobAsset, parent_index) == 64 && offsetof(JointBlobAsset, children) == 68 &&
                  offsetof(JointBlobAsset, bound_radius) == 84,
              "JointBlobAsset layout");

// An extra skinning matrix driven by a joint (element of ModelBlobAsset.skin_binds).
struct SkinBindBlobAsset {
    mat4 inverse_bind_matrix;
    u32 joint;
    f32 bound_radius;
};
static_assert(sizeof(SkinBindBlobAsset) == 72 && alignof(SkinBindBlobAsset) == 4, "SkinBindBlobAsset is 72 bytes");
static_assert(offsetof(SkinBindBlobAsset, joint) == 64 && offsetof(SkinBindBlobAsset, bound_radius) == 68,
              "SkinBindBlobAsset layout");

// Class of one track of a clip; any stored value other than 0 and 1 reads as ANIMATED.
enum AnimTrackClass {
    ANIM_TRACK_CLASS_DEFAULT = 0,   // translation 0, rotation identity, scale 1
    ANIM_TRACK_CLASS_CONSTANT = 1,  // one value for the whole clip, in constant_values
    ANIM_TRACK_CLASS_ANIMATED = 2,  // bit-packed samples
};
enum { ANIM_BIT_RATE_RAW = 24 };  // 32 bits holding the f32 itself
// The most samples a clip may hold: sample positions are computed in single precision, which holds
// every integer up to 2^24 exactly.
enum { ANIM_SAMPLES_MAX = 1 << 24 };

// A compressed clip (blob asset "AnimationBlobAsset"). Joint j owns tracks 3j (translation, 3
// components), 3j + 1 (rotation x, y, z; w rebuilt as sqrt|1 - x² - y² - z²|) and 3j + 2 (scale,
// 1 component). CONSTANT tracks take their values from constant_values in track order; ANIMATED
// tracks are numbered in track order, and so are their components. Samples are split into
// segments, each with its own bit rate per animated track and sub-range per animated component.
// sample_bits is one stream, most significant bit of each byte first.
struct AnimationBlobAsset {
    BlobAssetHeader header;
    f32 length;       // seconds
    f32 sample_rate;  // stored only
    u32 joint_count;
    u32 num_samples;
    u32 animated_track_count;
    u32 animated_comp_count;
    u32 segment_count;
    u32 loop_wrap;                 // 1: the interval after the last sample leads back to sample 0
    BlobArray track_class;         // u8, joint_count × 3
    BlobArray constant_values;     // f32
    BlobArray clip_ranges;         // f32 (min, extent) per animated component
    BlobArray segment_bit_rate;    // u8 per (segment, animated track)
    BlobArray segment_starts;      // u32 first sample of each segment
    BlobArray segment_stride;      // u32 bits per sample in each segment
    BlobArray segment_bit_offset;  // u32 bit of each segment's first sample
    BlobArray segment_ranges;      // u8 (min, extent) per (segment, animated component)
    BlobArray sample_bits;         // u8
    BlobArray joint_names;         // StringBlob; not read by the decoder
};
static_assert(sizeof(AnimationBlobAsset) == 248 && alignof(AnimationBlobAsset) == 8, "AnimationBlobAsset is 248 bytes");
static_assert(offsetof(AnimationBlobAsset, length) == 56 && offsetof(AnimationBlobAsset, loop_wrap) == 84 &&
                  offsetof(AnimationBlobAsset, track_class) == 88 && offsetof(AnimationBlobAsset, segment_ranges) == 200 &&
                  offsetof(AnimationBlobAsset, sample_bits) == 216 && offsetof(AnimationBlobAsset, joint_names) == 232,
              "AnimationBlobAsset layout");

REFLECT_DECLARE(JointBlobAsset);
REFLECT_DECLARE(SkinBindBlobAsset);
REFLECT_DECLARE(AnimationBlobAsset);
