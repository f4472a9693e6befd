// Track configs as a scene file or the editor hands them over: control points, spacing, widths,
// bank values, checkpoints, jumps, sections and the terrain grid's sizes, followed by query
// positions. Each number is two bytes: 0xFFFF takes the next four bytes as a raw float (any bit
// pattern: NaN, infinities, denormals), any other value is a signed count of quarter metres.
// What must hold: a config that validates builds a track whose every sample, checkpoint and
// shortcut record is finite, with at least 8 samples and a positive lap; and every query on it at
// a position within 1000 km gives finite results on the roads it names.
#include <float.h>
#include <math.h>
#include <string.h>

#include "dravella/dv_track.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"

namespace {

// Bytes 0x06 0x00 give 6 quarter metres, 1.5; bytes 0xFE 0xFF give -2, so -0.5; 0xFF 0xFF reads
// the next four bytes as a raw float. Once the input is exhausted every number is 0.
f32 next_f32(FuzzReader* r) {
    u16 v = (u16)(fuzz_u8(r) | (fuzz_u8(r) << 8));
    if (v != 0xFFFF) return (f32)(i16)v * 0.25f;
    u32 bits = fuzz_u32(r);
    f32 f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Count and capacity are both set, so the config sees exactly count elements; a count of zero
// leaves data null.
DynArray array_of(Allocator* a, u32 count, u32 elem_size) {
    DynArray d = {};
    d.count = d.capacity = count;
    d.data = count ? allocator_alloc(a, (u64)count * elem_size, 16, 1) : nullptr;
    return d;
}

// Used for track samples, shortcut records and query results alike; any NaN or infinity among
// these ten fields fails it.
bool finite_sample(const DvTrackSample& s) {
    const f32 v[] = {s.x, s.y, s.z, s.tangent_x, s.tangent_z, s.side_x, s.side_z, s.slope, s.bank, s.curvature};
    for (f32 x : v)
        if (!isfinite(x)) return false;
    return true;
}

bool finite_hit(const DvRouteHit& h) {
    const f32 v[] = {h.lap_distance, h.lap_fraction, h.lateral, h.distance, h.height, h.tangent_x, h.tangent_z};
    for (f32 x : v)
        if (!isfinite(x)) return false;
    return true;
}

void check_track(const DvTrack* t) {
    FUZZ_CHECK(t->count >= 8 && t->lap_length > 0.0f && isfinite(t->lap_length) && t->spacing > 0.0f, "a built lap");
    for (u32 i = 0; i < t->count; ++i) {
        const f32 v[] = {t->x[i], t->y[i], t->z[i], t->tangent_x[i], t->tangent_z[i], t->slope[i], t->curvature[i], t->bank[i]};
        for (f32 x : v) FUZZ_CHECK(isfinite(x), "every sample is finite");
    }
    for (u32 i = 0; i < t->checkpoint_count; ++i) {
        const DvTrackCheckpoint& c = t->checkpoints[i];
        FUZZ_CHECK(isfinite(c.x) && isfinite(c.y) && isfinite(c.z) && c.lap_distance >= 0.0f && c.lap_distance < t->lap_length,
                   "a checkpoint lies on the lap");
    }
    for (u32 k = 0; k < t->shortcut_count; ++k) {
        const DvTrackShortcut& s = t->shortcuts[k];
        FUZZ_CHECK(s.first <= s.last && s.last < t->count && isfinite(s.length), "a shortcut inside the lap");
        // FUZZ_CHECK aborts when first > last, so last - first cannot wrap here.
        for (u32 r = 0; r <= s.last - s.first; ++r) FUZZ_CHECK(finite_sample(s.samples[r]), "every shortcut record is finite");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Arena* arena = nullptr;
    fuzz_init();
    if (!arena) arena = arena_create(KX_GB(1), 0);
    arena_reset(arena);
    Allocator a;
    allocator_from_arena(&a, arena);
    FuzzReader r = {data, size, 0};

    DvTrackConfig c = {};
    fixed_string64_set(&c.name, "fuzz");
    // Up to 255 points; x and z are scaled by 16, so a step is 4 m and the plain range is about
    // ±131 km, while raw floats reach any value.
    u32 points = fuzz_u8(&r);
    c.points = array_of(&a, points, sizeof(v3));
    for (u32 i = 0; i < points; ++i) {
        v3* p = &((v3*)c.points.data)[i];
        p->x = 16.0f * next_f32(&r);
        p->y = next_f32(&r);
        p->z = 16.0f * next_f32(&r);
    }
    c.sample_spacing = next_f32(&r);
    c.road_width = next_f32(&r);
    c.bank_factor = next_f32(&r);
    c.max_bank = next_f32(&r);
    c.start_offset = next_f32(&r);
    c.shortcuts = fuzz_u8(&r) & 1;
    // Counts are kept small by the modulo: at most 19 checkpoints, 7 jumps and 7 sections.
    u32 checkpoints = fuzz_u8(&r) % 20;
    c.checkpoints = array_of(&a, checkpoints, sizeof(f32));
    // Positions along the track are the read value times 0.01, so 100 reads as 1.
    for (u32 i = 0; i < checkpoints; ++i) ((f32*)c.checkpoints.data)[i] = next_f32(&r) * 0.01f;
    u32 jumps = fuzz_u8(&r) % 8;
    c.jumps = array_of(&a, jumps, sizeof(DvTrackJump));
    for (u32 i = 0; i < jumps; ++i) {
        DvTrackJump* j = &((DvTrackJump*)c.jumps.data)[i];
        j->at = next_f32(&r) * 0.01f;
        j->height = next_f32(&r);
        j->rise = next_f32(&r);
        j->fall = next_f32(&r);
        j->dip = next_f32(&r);
        j->dip_length = next_f32(&r);
    }
    u32 sections = fuzz_u8(&r) % 8;
    c.sections = array_of(&a, sections, sizeof(DvTrackSection));
    for (u32 i = 0; i < sections; ++i) {
        DvTrackSection* s = &((DvTrackSection*)c.sections.data)[i];
        s->at = next_f32(&r) * 0.01f;
        s->floor = next_f32(&r);
        s->wall = next_f32(&r);
        s->fill = next_f32(&r);
    }

    DvTerrainConfig t = {};
    t.size = next_f32(&r);
    t.cell = next_f32(&r);
    t.backdrop_extent = next_f32(&r);
    t.backdrop_cell = next_f32(&r);
    // The shaping factors stay fixed at 1, so only the grid's sizes come from the input.
    t.dunes_scale = t.warp_scale = t.terrace_step = t.terrace_sharpness = t.section_blend = t.berm_width = 1.0f;

    // A config the validator refuses is never built; the checks below run only on accepted ones.
    if (!dv_track_config_validate(&c, &t)) return 0;
    // A size of 2049 m with a cell of 1 m is the largest ratio allowed.
    FUZZ_CHECK(t.size / t.cell <= 2049.0f, "the playable grid fits its limit");
    DvTrack track;
    dv_track_build(&track, &c, &a);
    check_track(&track);

    // The remaining bytes are queries of three numbers and a two-byte hint, at least eight bytes
    // each; a short tail reads as zeros.
    while (r.at < r.size) {
        // Scaled by 64, so a plain step is 16 m; positions beyond 1e6 in either axis, or not
        // finite, are skipped rather than checked.
        f32 x = 64.0f * next_f32(&r), z = 64.0f * next_f32(&r), d = 64.0f * next_f32(&r);
        // The hint is signed, so it can be negative or past the sample count.
        i32 hint = (i32)(i16)(fuzz_u8(&r) | (fuzz_u8(&r) << 8));
        if (!isfinite(x) || !isfinite(z) || !isfinite(d) || fabsf(x) > 1e6f || fabsf(z) > 1e6f || fabsf(d) > 1e6f) continue;
        FUZZ_CHECK(finite_sample(dv_track_sample(&track, d)), "a main-road sample is finite");
        // Routes 0 to 3 are asked even when the track has fewer shortcuts; a shortcut hit may then
        // report FLT_MAX as its distance instead of finite fields.
        for (u32 route = 0; route <= 3; ++route) {
            FUZZ_CHECK(finite_sample(dv_route_sample(&track, d, route)), "a route sample is finite");
            DvRouteHit h = dv_shortcut_nearest(&track, x, z, hint, route);
            FUZZ_CHECK(h.distance == FLT_MAX || finite_hit(h), "a shortcut hit is finite or names nothing searched");
        }
        DvRouteHit best = dv_route_nearest(&track, x, z, hint);
        FUZZ_CHECK(finite_hit(best) && best.route <= track.shortcut_count, "the nearest route is finite");
        FUZZ_CHECK(best.lap_distance >= 0.0f && best.lap_distance <= track.lap_length, "the nearest route lies on the lap");
        // A hint of -1 is passed here.
        DvRouteHit main = dv_track_nearest(&track, x, z, -1);
        FUZZ_CHECK(finite_hit(main) && main.sample < track.count, "the nearest main-road point is finite");
        DvTrackSectionValues s = dv_track_section_at(&track, d);
        FUZZ_CHECK(isfinite(s.floor) && isfinite(s.wall) && isfinite(s.fill), "section values are finite");
        FUZZ_CHECK(isfinite(dv_track_floor_half_width(&track, d)), "the floor half width is finite");
    }
    return 0;
}
