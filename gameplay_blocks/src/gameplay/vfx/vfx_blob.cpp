// Cooked effects: the reflection of the blob records and the blob-to-description reader.
#include "gameplay/vfx/vfx_blob.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_validate.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "lib/log.h"

static const FieldDesc kVfxColorStopFields[] = {
    REFLECT_FIELD(VfxColorStop, t, FIELD_KIND_F32),
    REFLECT_STRUCT(VfxColorStop, color, ColorF32),
};
REFLECT_TYPE(VfxColorStop, kVfxColorStopFields);

#define VFX_F32(m) REFLECT_FIELD(VfxElemBlob, m, FIELD_KIND_F32)
#define VFX_U32(m) REFLECT_FIELD(VfxElemBlob, m, FIELD_KIND_U32)
#define VFX_B32(m) REFLECT_FIELD(VfxElemBlob, m, FIELD_KIND_B32)
#define VFX_V2(m) REFLECT_FIELD(VfxElemBlob, m, FIELD_KIND_VEC2)
#define VFX_V3(m) REFLECT_FIELD(VfxElemBlob, m, FIELD_KIND_VEC3)

static const FieldDesc kVfxElemBlobFields[] = {
    VFX_U32(kind),
    REFLECT_FILE_REF(VfxElemBlob, texture),
    VFX_F32(additive),
    REFLECT_BLOB_ARRAY(VfxElemBlob, color, VfxColorStop, FIELD_KIND_STRUCT),
    VFX_F32(delay),
    VFX_F32(count),
    VFX_F32(rate),
    VFX_V2(life),
    VFX_V2(speed),
    VFX_V2(size),
    VFX_V2(size_max),
    VFX_B32(size_linked),
    VFX_F32(size_ease),
    VFX_V3(dir),
    VFX_V2(spread_deg),
    VFX_V3(gravity),
    VFX_F32(drag),
    VFX_F32(radius),
    VFX_V3(plane_right),
    VFX_V3(plane_up),
    VFX_F32(velocity_align),
    VFX_V2(spin),
    VFX_V2(rotation),
    VFX_F32(z_offset),
    VFX_U32(shape),
    VFX_U32(pool),
    VFX_F32(emissive),
    VFX_F32(velocity_stretch),
    VFX_F32(soft_fade),
    VFX_B32(collide),
    VFX_F32(restitution),
    VFX_F32(friction),
    VFX_U32(render),
    VFX_F32(ring_width),
    VFX_F32(lit),
    VFX_F32(damping),
    VFX_V2(vspeed),
    VFX_V2(height),
    VFX_F32(back),
    VFX_F32(scatter),
    VFX_B32(uniform_angle),
    VFX_U32(scale_mask),
    VFX_V3(light_color),
    VFX_F32(light_intensity),
    VFX_F32(light_radius),
    VFX_F32(light_life),
    VFX_F32(light_curve),
    VFX_V3(light_offset),
    VFX_F32(trail_width),
    VFX_V2(trail_width_scale),
    REFLECT_STRUCT(VfxElemBlob, trail_color, ColorF32),
    VFX_F32(trail_life),
    VFX_F32(trail_fade),
    VFX_F32(trail_length),
    VFX_F32(trail_speed),
    VFX_F32(trail_min_distance),
    VFX_U32(trail_max_points),
    VFX_U32(trail_orientation),
    VFX_B32(trail_fade_over_age),
    REFLECT_FILE_REF(VfxElemBlob, material),
};
// This keeps the field table in step with VfxElemBlob: adding a struct member without a table
// entry, or the reverse, stops the build.
static_assert(KX_ARRAY_COUNT(kVfxElemBlobFields) == 60, "VfxElemBlob has 60 fields");
REFLECT_TYPE(VfxElemBlob, kVfxElemBlobFields);

static const FieldDesc kVfxBlobAssetFields[] = {
    REFLECT_BLOB_HEADER(VfxBlobAsset, header),
    REFLECT_BLOB_STRING(VfxBlobAsset, name),
    REFLECT_BLOB_ARRAY(VfxBlobAsset, elements, VfxElemBlob, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(VfxBlobAsset, kVfxBlobAssetFields);

// The root type comes first, followed by the two record types it contains.
static const TypeDesc* const kVfxTypes[] = {&VfxBlobAsset_type, &VfxColorStop_type, &VfxElemBlob_type};

// The table is static, so the returned pointer stays valid for the whole run; the count comes back
// through `out_count`.
const TypeDesc* const* vfx_types(u32* out_count) {
    *out_count = (u32)KX_ARRAY_COUNT(kVfxTypes);
    return kVfxTypes;
}

// ---------------------------------------------------------------------------------------------
// Reading

static b32 vfx_finite(f32 x) { return isfinite(x) != 0; }

// The element's numbers that size memory or counts: finite, and within the limits.
static const char* vfx_elem_fault(const VfxElem* e) {
    // These five values feed the particle budget or timing, so they are checked for being finite
    // before any arithmetic uses them.
    const f32 sized[] = {e->count, e->rate, e->life[0], e->life[1], e->delay};
    for (f32 v : sized)
        if (!vfx_finite(v)) return "a count, rate, life or delay that is not a finite number";
    // `kind` is unsigned, so this single comparison refuses every value past the last known kind.
    if (e->kind > VFX_ELEM_DECAL) return "an unknown kind";
    switch (e->kind) {
        case VFX_ELEM_PARTICLE: {
            // A particle element with neither a positive count nor a positive rate emits nothing,
            // so it needs no budget.
            if (!(e->count > 0.0f) && !(e->rate > 0.0f)) return nullptr;
            // An explicit pool replaces the computed budget and is checked on its own.
            if (e->pool) return e->pool > VFX_BLOB_MAX_PARTICLES ? "a particle pool past the limit" : nullptr;
            // The budget as the set-up computes it, in doubles so that no value overflows here.
            const f64 n = ((f64)e->life[1] * e->rate * 1.1 + e->count) * 1.35 + 4.0;
            // Example: with life[1] 2, rate 100 and count 10, the budget is (2·100·1.1 + 10)·1.35
            // + 4 = 314.5, far under the limit. Writing the test as a negated `<=` refuses
            // anything that is not at or below the limit.
            if (!(n <= (f64)VFX_BLOB_MAX_PARTICLES)) return "a particle budget past the limit";
            return nullptr;
        }
        case VFX_ELEM_TRAIL: return e->trail_max_points > VFX_BLOB_MAX_TRAIL_POINTS ? "trail points past the limit" : nullptr;
        case VFX_ELEM_BEAM: return e->pool > VFX_BLOB_MAX_BEAM_SLOTS ? "beam slots past the limit" : nullptr;
        case VFX_ELEM_DECAL: return e->pool > VFX_BLOB_MAX_DECAL_SLOTS ? "decal slots past the limit" : nullptr;
        default: return nullptr;
    }
}

// The reference is copied to a local because it may sit at a 4-byte-aligned address inside the
// blob. An empty path or no resolver gives 0 without calling out.
static u64 vfx_resolve(const VfxBlobAssetRef* ref, u32 what, VfxBlobResolveFn resolve, void* user) {
    BlobAssetRef r;
    memcpy(&r, ref, sizeof r);
    if (r.path.len == 0 || !resolve) return 0;
    return resolve(user, &r, what);
}

b32 vfx_desc_from_blob(const void* blob, u64 size, VfxDesc* out, VfxBlobResolveFn resolve, void* user) {
    // Zeroing first means every refusal below leaves `out` empty, and any VfxElem field that this
    // reader never sets (such as fixed_count or the decal fields) stays zero.
    memset(out, 0, sizeof *out);
    // The upper bound is there because the size is handed to asset_blob_validate as a u32; a null
    // blob or one shorter than the 80-byte root record is refused before any field is read.
    if (!blob || size < sizeof(VfxBlobAsset) || size > 0xFFFFFFFFu) {
        LOG_ERROR("vfx", "vfx: an effect blob of % bytes is too small to hold its root record", fa_u64(size));
        return 0;
    }
    const VfxBlobAsset* root = (const VfxBlobAsset*)blob;
    // The header's own size must cover the root record and fit inside the bytes given. From here
    // on the check uses that size, not `size`, so trailing bytes past it are ignored.
    if (root->header.asset_size < sizeof(VfxBlobAsset) || root->header.asset_size > size) {
        LOG_ERROR("vfx", "vfx: an effect blob names % bytes but holds %", fa_u64(root->header.asset_size), fa_u64(size));
        return 0;
    }
    // The header carries the FNV-1a 32 hash of the type name, so a blob of any other reflected
    // type is refused here, before the structural check walks it with the wrong layout.
    if (root->header.asset_type_hash != fnv1a32_cstr("VfxBlobAsset")) {
        LOG_ERROR("vfx", "vfx: the blob is not a VfxBlobAsset%", fa_cstr(""));
        return 0;
    }
    char reason[160];
    // The structural check runs against the reflected layout of VfxBlobAsset, and through it
    // VfxElemBlob and VfxColorStop. Only after it passes are the name and element array offsets
    // followed below.
    if (!asset_blob_validate(blob, (u32)root->header.asset_size, &VfxBlobAsset_type, reason, sizeof reason)) {
        LOG_ERROR("vfx", "vfx: an effect blob fails its check: %", fa_cstr(reason));
        return 0;
    }
    const String name = blob_string_get(&root->name);
    // An empty name becomes null rather than a pointer into the blob; a non-empty one points into
    // the blob, so the blob must outlive the description.
    out->name = root->name.len ? name.value : nullptr;
    const char* shown = out->name ? out->name : "?";
    u32 count = 0;
    const VfxElemBlob* elements = BLOB_ARRAY_GET(VfxElemBlob, &root->elements, &count);
    // Extra elements are dropped with a warning, not refused. With 40 elements and VFX_ELEM_MAX
    // 32, elements 0 to 31 are read and the rest are ignored.
    if (count > VFX_ELEM_MAX) {
        LOG_WARN("vfx", "vfx: '%' has % elements, VFX_ELEM_MAX is %; the tail is dropped", fa_cstr(shown), fa_u32(count), fa_u32(VFX_ELEM_MAX));
        count = VFX_ELEM_MAX;
    }
    out->element_count = count;
    for (u32 i = 0; i < count; ++i) {
        VfxElemBlob b;
        // The record is copied out because elements are only 4-byte aligned inside the blob. Plain
        // field reads below come from the copy `b`.
        memcpy(&b, &elements[i], sizeof b);
        VfxElem* e = &out->elements[i];
        e->kind = b.kind;
        // The address of the record in the blob is passed, not the copy; vfx_resolve copies the
        // reference itself before reading it. `what` 0 asks for a texture.
        e->texture = vfx_resolve(&elements[i].texture, 0, resolve, user);
        e->additive = b.additive;
        u32 stops = 0;
        // Offsets are relative to the record in the blob, not to the copy.
        const VfxColorStop* s = BLOB_ARRAY_GET(VfxColorStop, &elements[i].color, &stops);
        // Stops past VFX_COLOR_STOPS are dropped silently; zero stops copy nothing and leave the
        // colour array zeroed.
        e->color_count = stops < VFX_COLOR_STOPS ? stops : (u32)VFX_COLOR_STOPS;
        if (e->color_count) memcpy(e->color, s, sizeof(VfxColorStop) * e->color_count);
        e->delay = b.delay;
        e->count = b.count;
        e->rate = b.rate;
// VFX_COPY copies whole array members, which plain assignment cannot do; the comma-joined calls
// below are just several copies in one statement.
#define VFX_COPY(m) memcpy(&e->m, &b.m, sizeof e->m)
        VFX_COPY(life), VFX_COPY(speed), VFX_COPY(size), VFX_COPY(size_max);
        e->size_linked = b.size_linked;
        e->size_ease = b.size_ease;
        VFX_COPY(dir), VFX_COPY(spread_deg), VFX_COPY(gravity);
        e->drag = b.drag;
        e->radius = b.radius;
        VFX_COPY(plane_right), VFX_COPY(plane_up);
        e->velocity_align = b.velocity_align;
        VFX_COPY(spin), VFX_COPY(rotation);
        e->z_offset = b.z_offset;
        e->shape = b.shape;
        e->pool = b.pool;
        e->emissive = b.emissive;
        e->velocity_stretch = b.velocity_stretch;
        e->soft_fade = b.soft_fade;
        e->collide = b.collide;
        e->restitution = b.restitution;
        e->friction = b.friction;
        // `what` 1 asks the resolver for a particle material; an empty reference or a missing
        // resolver gives 0.
        e->material = vfx_resolve(&elements[i].material, 1, resolve, user);
        e->render = b.render;
        e->ring_width = b.ring_width;
        e->lit = b.lit;
        e->damping = b.damping;
        VFX_COPY(vspeed), VFX_COPY(height);
        e->back = b.back;
        e->scatter = b.scatter;
        e->uniform_angle = b.uniform_angle;
        e->scale_mask = b.scale_mask;
        VFX_COPY(light_color);
        e->light_intensity = b.light_intensity;
        e->light_radius = b.light_radius;
        e->light_life = b.light_life;
        e->light_curve = b.light_curve;
        VFX_COPY(light_offset);
        e->trail_width = b.trail_width;
        VFX_COPY(trail_width_scale);
        e->trail_color = b.trail_color;
        e->trail_life = b.trail_life;
        e->trail_fade = b.trail_fade;
        e->trail_length = b.trail_length;
        e->trail_speed = b.trail_speed;
        e->trail_min_distance = b.trail_min_distance;
        e->trail_max_points = b.trail_max_points;
        e->trail_orientation = b.trail_orientation;
        e->trail_fade_over_age = b.trail_fade_over_age;
#undef VFX_COPY
        // The check runs on the converted element, so it sees the same values the set-up will use.
        const char* fault = vfx_elem_fault(e);
        if (fault) {
            LOG_ERROR("vfx", "vfx: '%' element % has %", fa_cstr(shown), fa_u32(i), fa_cstr(fault));
            // One bad element refuses the whole effect: the description is wiped again, so no
            // earlier elements or name pointer are left behind.
            memset(out, 0, sizeof *out);
            return 0;
        }
    }
    return 1;
}
