// Track build, validation and route queries.
#include <float.h>

#include <string>

#include "dv_track_fixture.h"

// ---------------------------------------------------------------------------------------------
// The square track: 8 samples 10 m apart around a 20 m square, y rising 0..7, each sample's
// tangent the direction it was reached from.

struct SquareTrack {
    // The x/z pairs trace the square: samples 0..2 run along z = 0, samples 3..4 run up x = 20,
    // samples 5..6 run back along z = 20, and sample 7 runs down x = 0, so the last 10 m close
    // from sample 7 back onto sample 0.
    f32 x[8] = {0, 10, 20, 20, 20, 10, 0, 0};
    // Height equals the sample index, so an interpolated height reads straight off the lap
    // distance: at 15 m it is 1.5.
    f32 y[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    f32 z[8] = {0, 0, 0, 10, 20, 20, 20, 10};
    f32 tx[8] = {0, 1, 1, 0, 0, -1, -1, 0};
    // Sample 0 points along -z because it is reached from sample 7 at (0, 10).
    f32 tz[8] = {-1, 0, 0, 1, 1, 0, 0, -1};
    // One zero array serves slope, curvature and bank, which these queries carry through but never
    // need non-zero.
    f32 zeros[8] = {};
    // Entries are (at, floor, wall, fill) with at as a lap fraction: the second begins at 0.5,
    // which is 40 m on this 80 m lap.
    DvTrackSection sections[2] = {{0.0f, 10.0f, 1.0f, 0.5f}, {0.5f, 20.0f, 2.0f, 1.0f}};
    // The track only points at the arrays above, so it must not be used after this struct is gone.
    DvTrack t = {};
    // Sets just the fields the query functions read; lap_length matches count times spacing, 8 *
    // 10.
    SquareTrack() {
        t.lap_length = 80.0f;
        t.spacing = 10.0f;
        t.count = 8;
        t.x = x;
        t.y = y;
        t.z = z;
        t.tangent_x = tx;
        t.tangent_z = tz;
        t.slope = zeros;
        t.curvature = zeros;
        t.bank = zeros;
    }
    // Points the config at the first n entries of the section table; n = 0 gives the no-section
    // defaults again.
    void with_sections(u32 n) {
        t.config.sections.data = sections;
        t.config.sections.count = n;
        t.config.sections.capacity = n;
    }
};

// An all-zero track has count 0 and null arrays, and every query must still answer with an empty
// result.
TEST(DvTrackQuery, AnUnbuiltTrackAnswersEmpty) {
    DvTrack t = {};  // the singleton before the first world build
    // Route 1 would be the first shortcut; with none built it too must come back as the all-zero
    // sample.
    DvTrackSample s = dv_track_sample(&t, 12.0f), r = dv_route_sample(&t, 12.0f, 1), zero = {};
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
    // Both with no hint (-1) and with a hint past the zero samples, the search reports route 0 at
    // FLT_MAX, the value meaning nothing was found.
    for (i32 hint : {-1, 4}) {
        DvRouteHit h = dv_route_nearest(&t, 3.0f, 4.0f, hint);
        EXPECT_EQ(h.route, 0u);
        EXPECT_EQ(h.distance, FLT_MAX);
        EXPECT_EQ(h.lap_distance, 0.0f);
    }
    // With no sections the floor falls back to 14, and with no setpieces both setpiece lookups
    // return null.
    EXPECT_EQ(dv_track_section_at(&t, 5.0f).floor, 14.0f);
    EXPECT_EQ(dv_track_setpiece_at(&t, 5.0f, 10.0f), nullptr);
    EXPECT_EQ(dv_track_setpiece_near(&t, 5.0f, 0.0f, 0.0f), nullptr);
}

TEST(DvTrackQuery, SampleInterpolatesAndWraps) {
    SquareTrack sq;
    // Each case is linear interpolation between neighbours: 15 m is halfway from sample 1 (10,1,0)
    // to sample 2 (20,2,0), giving (15, 1.5, 0); 85 m wraps to 5 m, halfway from sample 0 to 1; 35
    // m is halfway from sample 3 to 4, so z = 15.
    struct Case { f32 d; f32 x, y, z; } cases[] = {
        {15.0f, 15.0f, 1.5f, 0.0f}, {85.0f, 5.0f, 0.5f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {35.0f, 20.0f, 3.5f, 15.0f},
    };
    for (const Case& c : cases) {
        DvTrackSample s = dv_track_sample(&sq.t, c.d);
        EXPECT_FLOAT_EQ(s.x, c.x) << c.d;
        EXPECT_FLOAT_EQ(s.y, c.y) << c.d;
        EXPECT_FLOAT_EQ(s.z, c.z) << c.d;
    }
    // Either side of the start line: -1 is L - 1, L is 0.
    DvTrackSample a = dv_track_sample(&sq.t, -1.0f), b = dv_track_sample(&sq.t, 79.0f);
    // memcmp compares every field, so the wrap must reproduce the sample bit for bit, not merely
    // within float tolerance.
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    DvTrackSample c = dv_track_sample(&sq.t, 80.0f), d = dv_track_sample(&sq.t, 0.0f);
    EXPECT_EQ(memcmp(&c, &d, sizeof c), 0);
    // Between a +x and a +z tangent the tangent is the normalised blend, the side vector its left.
    DvTrackSample e = dv_track_sample(&sq.t, 25.0f);
    EXPECT_NEAR(e.tangent_x, sqrtf(0.5f), 1e-6f);
    EXPECT_NEAR(e.tangent_z, sqrtf(0.5f), 1e-6f);
    // The side vector is (-tangent_z, tangent_x), a quarter turn to the left of the tangent.
    EXPECT_FLOAT_EQ(e.side_x, -e.tangent_z);
    EXPECT_FLOAT_EQ(e.side_z, e.tangent_x);
}

TEST(DvTrackQuery, NearestProjectsOntoTheCloserSegment) {
    SquareTrack sq;
    // Worked cases: (12,-3) projects onto the segment from sample 1 to 2 at x = 12, giving lap 12,
    // height 1.2 and distance 3, and the side vector (0,1) gives lateral -3. (23,14) lands at z =
    // 14 between samples 3 and 4 (lap 34), where side (-1,0) gives lateral -3. (-2,5) is equally
    // far from samples 7 and 0 and projects onto the closing segment at 75 m.
    struct Case { f32 x, z; i32 hint; u32 sample; f32 lap, lateral, height, distance; } cases[] = {
        {12, -3, -1, 1, 12.0f, -3.0f, 1.2f, 3.0f},
        {12, -3, 1, 1, 12.0f, -3.0f, 1.2f, 3.0f},
        {12, -3, 5, 1, 12.0f, -3.0f, 1.2f, 3.0f},  // the hint window covers the whole loop
        {23, 14, -1, 3, 34.0f, -3.0f, 3.4f, 3.0f},
        {-2, 5, -1, 0, 75.0f, -2.0f, 3.5f, 2.0f},   // samples 7 and 0 tie: the first stays; the closing segment
    };
    for (const Case& c : cases) {
        // The sample field names the nearest sample, which is 0 for the tie, while lap distance,
        // height and lateral come from the projection onto a segment beside it.
        DvRouteHit h = dv_track_nearest(&sq.t, c.x, c.z, c.hint);
        EXPECT_EQ(h.route, 0u);
        EXPECT_EQ(h.sample, c.sample) << c.x << "," << c.z;
        EXPECT_NEAR(h.lap_distance, c.lap, 1e-4f) << c.x << "," << c.z;
        // lap_fraction is lap_distance divided by the 80 m lap.
        EXPECT_NEAR(h.lap_fraction, c.lap / 80.0f, 1e-6f);
        EXPECT_NEAR(h.lateral, c.lateral, 1e-4f) << c.x << "," << c.z;
        EXPECT_NEAR(h.height, c.height, 1e-5f) << c.x << "," << c.z;
        EXPECT_NEAR(h.distance, c.distance, 1e-5f) << c.x << "," << c.z;
    }
}

TEST(DvTrackQuery, SectionsBlendAcrossTheLap) {
    SquareTrack sq;
    // With no sections the defaults floor 14, wall 1.2 and fill 0.6 hold at any lap distance.
    DvTrackSectionValues none = dv_track_section_at(&sq.t, 33.0f);
    EXPECT_FLOAT_EQ(none.floor, 14.0f);
    EXPECT_FLOAT_EQ(none.wall, 1.2f);
    EXPECT_FLOAT_EQ(none.fill, 0.6f);
    // At distance 0 both sine terms vanish, so the half width is floor + 5 = 19.
    EXPECT_FLOAT_EQ(dv_track_floor_half_width(&sq.t, 0.0f), 19.0f);

    sq.with_sections(2);
    // 20 m is halfway between the entries at 0 m and 40 m; 60 m is halfway between 40 m and the
    // first entry again at 80 m, so the blend wraps round the lap and both give 15, 1.5 and 0.75.
    for (f32 d : {20.0f, 60.0f}) {
        DvTrackSectionValues v = dv_track_section_at(&sq.t, d);
        EXPECT_FLOAT_EQ(v.floor, 15.0f) << d;
        EXPECT_FLOAT_EQ(v.wall, 1.5f) << d;
        EXPECT_FLOAT_EQ(v.fill, 0.75f) << d;
    }
    // At an entry its own values hold.
    EXPECT_FLOAT_EQ(dv_track_section_at(&sq.t, 40.0f).floor, 20.0f);
    EXPECT_FLOAT_EQ(dv_track_section_at(&sq.t, 0.0f).floor, 10.0f);
    // The half width swings about the floor value with the lap distance, unwrapped.
    f32 d = 100.0f;
    EXPECT_FLOAT_EQ(dv_track_floor_half_width(&sq.t, d),
                    dv_track_section_at(&sq.t, d).floor + 5.0f + 4.0f * sinf(0.008f * d) + 3.0f * sinf(0.019f * d));

    // A single section has nothing to blend toward, so its values hold all round the lap, up to
    // just short of the wrap.
    sq.with_sections(1);
    for (f32 at : {0.0f, 17.0f, 55.0f, 79.9f}) {
        DvTrackSectionValues v = dv_track_section_at(&sq.t, at);
        EXPECT_FLOAT_EQ(v.floor, 10.0f) << at;
        EXPECT_FLOAT_EQ(v.wall, 1.0f) << at;
        EXPECT_FLOAT_EQ(v.fill, 0.5f) << at;
    }
}

TEST(DvTrackQuery, SetpiecesByLapDistance) {
    SquareTrack sq;
    // Setpieces are (kind, start, end, ...) in lap metres; the crossing ends at 85 m, past the 80
    // m lap, so it covers 75..80 and 0..5.
    sq.t.setpiece_count = 4;
    sq.t.setpieces[0] = DvSetpiece{0, 10.0f, 20.0f, 0, 0, 0, 0, 0};  // a ramp
    sq.t.setpieces[1] = DvSetpiece{3, 75.0f, 85.0f, 0, 0, 0, 0, 0};  // a gap crossing over the start line
    sq.t.setpieces[2] = DvSetpiece{2, 40.0f, 50.0f, 0, 0, 0, 0, 0};  // a canyon passage
    sq.t.setpieces[3] = DvSetpiece{5, 60.0f, 65.0f, 0, 0, 0, 0, 0};  // a beast lair
    // Ends are inclusive: 10 and 20 hit the ramp, 9.99 and 20.01 miss, and a 1 m margin widens it
    // enough to catch 9. 2 m finds the crossing through its wrapped span; 30 m lies in no span.
    struct Case { f32 d, margin; i32 expect; } at_cases[] = {
        {10.0f, 0.0f, 0}, {20.0f, 0.0f, 0}, {9.99f, 0.0f, -1}, {20.01f, 0.0f, -1}, {9.0f, 1.0f, 0},
        {76.0f, 0.0f, 1}, {2.0f, 0.0f, 1}, {45.0f, 0.0f, 2}, {30.0f, 0.0f, -1},
    };
    for (const Case& c : at_cases) {
        const DvSetpiece* p = dv_track_setpiece_at(&sq.t, c.d, c.margin);
        // Pointer difference turns the found setpiece into its index, and null becomes -1.
        EXPECT_EQ(p ? (i32)(p - sq.t.setpieces) : -1, c.expect) << c.d;
    }
    // Only fluid crossings, gap crossings and causeways count as near; the crossing is found on
    // both sides of the start line, at a point beside the road.
    EXPECT_EQ(dv_track_setpiece_near(&sq.t, 78.0f, 0.0f, 10.0f), &sq.t.setpieces[1]);
    // The crossing starts at 75 m, and 75 - 66 = 9 m.
    EXPECT_EQ(dv_track_setpiece_near(&sq.t, 66.0f, 0.0f, 20.0f), nullptr);  // 9 m before it: past the 8 m margin
    EXPECT_EQ(dv_track_setpiece_near(&sq.t, 3.0f, 3.0f, -5.0f), &sq.t.setpieces[1]);
    // 15 m, 45 m and 62 m each lie inside a setpiece span, but a ramp, a canyon passage and a
    // beast lair are not kinds that count as near.
    EXPECT_EQ(dv_track_setpiece_near(&sq.t, 15.0f, 15.0f, 0.0f), nullptr);
    EXPECT_EQ(dv_track_setpiece_near(&sq.t, 45.0f, 20.0f, 15.0f), nullptr);
    EXPECT_EQ(dv_track_setpiece_near(&sq.t, 62.0f, 2.0f, 20.0f), nullptr);
    // Too far to the side: outside the floor half width plus 30 m.
    EXPECT_EQ(dv_track_setpiece_near(&sq.t, 78.0f, -200.0f, 10.0f), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Build steps

TEST(DvTrackBuild, BoxFilterWrapsAround) {
    // Each output is the mean of the 2h+1 inputs centred on it, with indices wrapping: 9 at h = 1
    // spreads as 3 over indices 2..4; 3 at index 0 lands as 1 on 7, 0 and 1; h = 0 copies; 5 at h
    // = 2 gives 1 on 6, 7, 0, 1 and 2.
    struct Case { std::vector<f32> src; u32 h; std::vector<f32> dst; } cases[] = {
        {{0, 0, 0, 9, 0, 0, 0, 0}, 1, {0, 0, 3, 3, 3, 0, 0, 0}},
        {{3, 0, 0, 0, 0, 0, 0, 0}, 1, {1, 1, 0, 0, 0, 0, 0, 1}},
        {{8, 0, 0, 0, 0, 0, 0, 0}, 0, {8, 0, 0, 0, 0, 0, 0, 0}},
        {{5, 0, 0, 0, 0, 0, 0, 0}, 2, {1, 1, 1, 0, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        // Prefilled with -1, so any output the filter fails to write shows up as a mismatch.
        std::vector<f32> dst(c.src.size(), -1.0f);
        dv_track_box_filter(c.src.data(), dst.data(), (u32)c.src.size(), c.h);
        EXPECT_EQ(dst, c.dst) << "h " << c.h;
    }
}

TEST_F(DvTrackTest, BuiltInLayoutBuildsAnEvenClosedLine) {
    LogCapture log;
    DvTrackConfig c = track_config("NIVAL RIDGE", dv_test_selected_points(1), {0, 0.12f, 0.43f, 0.57f, 0.88f, 0.95f});
    DvTrack t;
    dv_track_build(&t, &c, &alloc);
    EXPECT_GT(t.lap_length, 5000.0f);
    // The sample count is the lap length over a 2 m target spacing, rounded, so spacing = lap /
    // count lands within a hair of 2 m.
    EXPECT_EQ(t.count, (u32)lround(t.lap_length / 2.0));
    EXPECT_FLOAT_EQ(t.spacing, t.lap_length / (f32)t.count);
    // Fixed outputs for this config: half width 18, start offset 5, and build and seed both 0.
    EXPECT_FLOAT_EQ(t.half_width, 18.0f);
    EXPECT_FLOAT_EQ(t.start_offset, 5.0f);
    EXPECT_EQ(t.build, 0u);
    EXPECT_EQ(t.seed, 0u);
    // The spacing lands just below 2 m: the curvature derivative reaches 2 samples, the curvature
    // filter 3 and the bank filter 6 samples each side.
    EXPECT_EQ(lroundf(3.0f / t.spacing), 2);
    EXPECT_EQ(lroundf(6.0f / t.spacing), 3);
    EXPECT_EQ(lroundf(12.0f / t.spacing), 6);
    // Sample 0 is the first control point; consecutive samples lie one spacing apart (chords of a
    // gentle curve), the last one too from sample 0.
    EXPECT_FLOAT_EQ(t.x[0], -896.0f);
    EXPECT_FLOAT_EQ(t.z[0], -888.0f);
    // j wraps to 0 for the last sample, so the closing chord is checked too; every sample must
    // also have a unit tangent, a bank within 0.08 and finite slope and curvature.
    for (u32 i = 0; i < t.count; ++i) {
        u32 j = (i + 1) % t.count;
        f32 d = sqrtf((t.x[j] - t.x[i]) * (t.x[j] - t.x[i]) + (t.y[j] - t.y[i]) * (t.y[j] - t.y[i]) +
                      (t.z[j] - t.z[i]) * (t.z[j] - t.z[i]));
        ASSERT_NEAR(d, t.spacing, 0.01f) << i;
        ASSERT_NEAR(t.tangent_x[i] * t.tangent_x[i] + t.tangent_z[i] * t.tangent_z[i], 1.0f, 1e-5f) << i;
        ASSERT_LE(fabsf(t.bank[i]), 0.08f + 1e-6f) << i;
        ASSERT_TRUE(isfinite(t.slope[i]) && isfinite(t.curvature[i])) << i;
    }
    // The track keeps its own copy of the config, from the build allocator.
    EXPECT_NE(t.config.points.data, c.points.data);
    EXPECT_EQ(memcmp(t.config.points.data, c.points.data, 16 * sizeof(v3)), 0);
    EXPECT_EQ(t.config.points.allocator, nullptr);

    ASSERT_EQ(t.checkpoint_count, 6u);
    for (u32 i = 0; i < 6; ++i) {
        const f32 f[] = {0, 0.12f, 0.43f, 0.57f, 0.88f, 0.95f};
        DvTrackSample s = dv_track_sample(&t, t.checkpoints[i].lap_distance);
        EXPECT_EQ(t.checkpoints[i].index, i);
        // The double fmodf maps fraction times lap into [0, lap), so both a negative value and a
        // full lap would wrap.
        EXPECT_FLOAT_EQ(t.checkpoints[i].lap_distance, fmodf(fmodf(t.lap_length * f[i], t.lap_length) + t.lap_length, t.lap_length));
        // Each gate stores the position and side vector of the sample at its lap distance,
        // compared exactly.
        EXPECT_EQ(t.checkpoints[i].x, s.x);
        EXPECT_EQ(t.checkpoints[i].side_z, s.side_z);
    }

    // Two shortcuts, each logged with its length against the main road's.
    ASSERT_EQ(t.shortcut_count, 2u);
    // Counts messages that start with "shortcut " and mention " m main road"; each shortcut number
    // must then have its own line.
    u32 logged = 0;
    for (u32 i = 0; i < log.count; ++i)
        if (std::string(log.messages[i]).rfind("shortcut ", 0) == 0 && strstr(log.messages[i], " m main road")) ++logged;
    EXPECT_EQ(logged, 2u);
    for (u32 k = 0; k < 2; ++k) {
        const DvTrackShortcut& s = t.shortcuts[k];
        std::string line = "shortcut " + std::to_string(k + 1) + ": ";
        bool found = false;
        for (u32 i = 0; i < log.count; ++i) found = found || std::string(log.messages[i]).rfind(line, 0) == 0;
        EXPECT_TRUE(found) << line;
        EXPECT_FLOAT_EQ(s.half_width, 18.0f);
        // start and end are the span's first and last sample indices times the spacing, and the
        // span covers about 13% of the lap, give or take one spacing.
        EXPECT_FLOAT_EQ(s.start, (f32)s.first * t.spacing);
        EXPECT_FLOAT_EQ(s.end, (f32)s.last * t.spacing);
        EXPECT_NEAR(s.end - s.start, 0.13f * t.lap_length, t.spacing);
        EXPECT_GT(s.length, 0.0f);
        u32 n = s.last - s.first;
        // The heights meet the main road at both ends and stand 6 m above the blended base midway.
        EXPECT_FLOAT_EQ(s.samples[0].y, t.y[s.first]);
        EXPECT_FLOAT_EQ(s.samples[n].y, t.y[s.last]);
        EXPECT_NEAR(s.samples[0].x, t.x[s.first], 1e-2f);
        EXPECT_NEAR(s.samples[n].z, t.z[s.last], 1e-2f);
        DvTrackSample A = dv_track_sample(&t, s.start), B = dv_track_sample(&t, s.end);
        for (u32 r = 0; r <= n; ++r) {
            f32 u = (f32)r / (f32)n;
            // The base blends A.y into B.y by u*u*(3-2u), which is 0 at u = 0, 0.5 at u = 0.5 and
            // 1 at u = 1; the 6 m check runs only when n is even, since it needs r*2 == n.
            f32 base = A.y + u * u * (3 - 2 * u) * (B.y - A.y);
            if (r * 2 == n) {
                EXPECT_NEAR(s.samples[r].y - base, 6.0f, 1e-3f);
            }
            // Both the shortcut's records and the main road over the same sample range carry zero
            // bank.
            ASSERT_EQ(s.samples[r].bank, 0.0f);
            ASSERT_EQ(t.bank[s.first + r], 0.0f) << "the main road is level where a shortcut leaves it";
        }
    }
}

TEST_F(DvTrackTest, WithoutShortcutsTheMainRoadKeepsItsBank) {
    LogCapture log;
    DvTrackConfig c = track_config("T", dv_test_selected_points(0));
    // Builds the same layout with shortcuts off and then on; with them off nothing is logged.
    c.shortcuts = 0;
    DvTrack plain;
    dv_track_build(&plain, &c, &alloc);
    EXPECT_EQ(plain.shortcut_count, 0u);
    EXPECT_EQ(log.count, 0u);
    c.shortcuts = 1;
    DvTrack cut;
    dv_track_build(&cut, &c, &alloc);
    ASSERT_EQ(cut.shortcut_count, 2u);
    u32 banked = 0;
    // Counts banked main-road samples inside shortcut 1's span in the plain build, which shows the
    // levelling in the shortcut build has something to remove.
    for (u32 i = cut.shortcuts[0].first; i <= cut.shortcuts[0].last; ++i) banked += plain.bank[i] != 0.0f;
    EXPECT_GT(banked, 0u);
    // Outside both spans the bank must match bit for bit, so the levelling touches only the spans.
    for (u32 i = 0; i < plain.count; ++i) {
        bool in_cut = (i >= cut.shortcuts[0].first && i <= cut.shortcuts[0].last) ||
                      (i >= cut.shortcuts[1].first && i <= cut.shortcuts[1].last);
        if (!in_cut) {
            ASSERT_EQ(plain.bank[i], cut.bank[i]) << i;
        }
    }
}

TEST_F(DvTrackTest, ShortLoopKeepsEightSamples) {
    // Four points 2 m apart give a lap under 16 m, which 2 m spacing would cut into fewer than 8
    // samples; the count stays at 8 and the spacing shrinks to lap / 8.
    DvTrackConfig c = track_config("tiny", {{0, 0, 0}, {2, 0, 0}, {2, 0, 2}, {0, 0, 2}}, {1.0f, 0.25f});
    DvTrack t;
    dv_track_build(&t, &c, &alloc);
    EXPECT_LT(t.lap_length, 8 * 2.0f);
    EXPECT_EQ(t.count, 8u);
    EXPECT_FLOAT_EQ(t.spacing, t.lap_length / 8.0f);
    // A checkpoint at fraction 1 lies on the start line.
    EXPECT_EQ(t.checkpoints[0].lap_distance, 0.0f);
    EXPECT_FLOAT_EQ(t.checkpoints[1].lap_distance, 0.25f * t.lap_length);
    for (u32 i = 0; i < 8; ++i) ASSERT_TRUE(isfinite(t.curvature[i]) && isfinite(t.bank[i]));
}

TEST_F(DvTrackTest, JumpAtTheStartShapesBothSides) {
    // The checks below read 5 as the crest height, 20 m as the ramp, 30 m as the reach on either
    // side and 1.5 as the dip depth.
    DvTrackJump jump = {0.0f, 5.0f, 20.0f, 30.0f, 1.5f, 10.0f};
    DvTrackConfig flat = track_config("J", dv_test_selected_points(4));
    flat.shortcuts = 0;
    DvTrackConfig jumped = track_config("J", dv_test_selected_points(4), {0.0f}, {}, {jump});
    jumped.shortcuts = 0;
    DvTrack a, b;
    dv_track_build(&a, &flat, &alloc);
    dv_track_build(&b, &jumped, &alloc);
    ASSERT_EQ(a.count, b.count);
    u32 n = a.count;
    // The crest sits on sample 0; the ramp rises over the 20 m before it, the dip lies before that.
    EXPECT_FLOAT_EQ(b.y[0] - a.y[0], 5.0f);
    for (u32 i = 0; i < n; ++i) {
        // e is the signed distance from sample 0, folded into (-L/2, L/2], so samples just before
        // the start line are negative.
        f32 e = (f32)i * a.spacing;
        if (e > 0.5f * a.lap_length) e -= a.lap_length;
        f32 dh = b.y[i] - a.y[i];
        // Beyond ±30 m nothing changes; after the crest the raise stays below 5; within 20 m
        // before it the change lies in (-1.5, 5]; from 20 to 30 m before it the road only dips, by
        // at most 1.5.
        if (e <= -30.0f || e >= 30.0f) ASSERT_EQ(dh, 0.0f) << i;
        else if (e > 0.0f) ASSERT_TRUE(dh >= 0.0f && dh < 5.0f) << i;
        else if (e > -20.0f) ASSERT_TRUE(dh > -1.5f && dh <= 5.0f) << i;
        else ASSERT_TRUE(dh <= 0.0f && dh >= -1.5f) << i;
    }
    // Samples n-2 and 2 straddle the start line, so the shape reaches across the wrap on both
    // sides.
    EXPECT_GT(b.y[n - 2] - a.y[n - 2], 0.0f);
    EXPECT_GT(b.y[2] - a.y[2], 0.0f);
}

// The start search keeps the first of equal scores; a later candidate wins only when strictly
// better. A straight run of 100 samples 1 m apart gives every candidate the same score unless the
// samples at 17 and 30 m are laid on top of each other.
TEST_F(DvTrackTest, ShortcutStartSearchKeepsTheFirstOfEqualScores) {
    // Expected first samples are 14 and 60 on the straight run, and 17 for the first shortcut once
    // sample 30 is folded onto 17; each span runs 13 samples, 0.13 of the 100-sample lap.
    struct Case { bool fold; u32 first0, first1; } cases[] = {{false, 14, 60}, {true, 17, 60}};
    for (const Case& c : cases) {
        // A straight run along +x with unit tangents, a steady rise in y and a constant bank of
        // 0.05.
        std::vector<f32> x(100), y(100), z(100, 0.0f), tx(100, 1.0f), tz(100, 0.0f), zeros(100, 0.0f), bank(100, 0.05f);
        for (u32 i = 0; i < 100; ++i) x[i] = (f32)i, y[i] = 0.1f * (f32)i;
        // Puts sample 30 over sample 17 in x and z (z is 0 throughout), though their heights
        // differ.
        if (c.fold) x[30] = 17.0f;
        DvTrack t = {};
        t.lap_length = 100.0f;
        t.spacing = 1.0f;
        t.count = 100;
        t.x = x.data();
        t.y = y.data();
        t.z = z.data();
        t.tangent_x = tx.data();
        t.tangent_z = tz.data();
        t.slope = zeros.data();
        t.curvature = zeros.data();
        t.bank = bank.data();
        // Only the shortcut step runs here, on the hand-built track rather than a full build.
        dv_track_shortcuts_build(&t, &alloc);
        ASSERT_EQ(t.shortcut_count, 2u);
        EXPECT_EQ(t.shortcuts[0].first, c.first0) << c.fold;
        EXPECT_EQ(t.shortcuts[1].first, c.first1) << c.fold;
        EXPECT_EQ(t.shortcuts[0].last, c.first0 + 13) << c.fold;
    }
}

TEST_F(DvTrackTest, MoreThanSixteenCheckpointsIsABrokenInvariant) {
    std::vector<f32> many(17, 0.5f);
    DvTrackConfig c = track_config("T", dv_test_selected_points(0), many);
    DvTrack t;
    // Seventeen checkpoints trip an assertion inside the build rather than an error return; the
    // death test matches the assert text.
    EXPECT_DEATH(dv_track_build(&t, &c, &alloc), rx("assert triggered: dv_track_build: more gates than DV_TRACK_MAX_CHECKPOINTS"));
}

// ---------------------------------------------------------------------------------------------
// Routes on a built layout

struct DvRouteTest : DvTrackTest {
    // Rebuilt in SetUp for every test, so a test may edit its shortcuts without affecting the
    // others.
    DvTrack t = {};
    void SetUp() override {
        DvTrackTest::SetUp();
        DvTrackConfig c = track_config("KESH DUNES", dv_test_selected_points(0));
        dv_track_build(&t, &c, &alloc);
        // Routes 1 and 2 exist only because this layout yields two shortcuts.
        ASSERT_EQ(t.shortcut_count, 2u);
    }
    // A point `off` metres beside record r of shortcut k.
    v2 beside_shortcut(u32 k, u32 r, f32 off) {
        const DvTrackSample& s = t.shortcuts[k].samples[r];
        // v2.y holds the z coordinate, matching the (x, z) arguments of the nearest searches.
        return v2{s.x + off * s.side_x, s.z + off * s.side_z};
    }
};

TEST_F(DvRouteTest, RouteSampleOutsideAShortcutIsTheMainRoad) {
    const DvTrackShortcut& s = t.shortcuts[0];
    // Route 1 before and after its span, routes 0 and 3 (one past the two shortcuts) even
    // mid-span, and route 1 inside shortcut 2's span all fall back to the main road.
    struct Case { f32 d; u32 route; } cases[] = {
        {s.start - 5.0f, 1}, {s.end + 5.0f, 1}, {0.5f * (s.start + s.end), 3}, {0.5f * (s.start + s.end), 0},
        {t.shortcuts[1].start + 10.0f, 1},
    };
    for (const Case& c : cases) {
        DvTrackSample a = dv_route_sample(&t, c.d, c.route), b = dv_track_sample(&t, c.d);
        EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << c.d << " route " << c.route;
    }
    // Inside the span the route follows the shortcut's records.
    u32 mid = (s.last - s.first) / 2;
    // Record mid of the shortcut lines up with main-road sample first + mid, which sits at that
    // index times the spacing.
    DvTrackSample in = dv_route_sample(&t, (f32)(s.first + mid) * t.spacing, 1);
    EXPECT_NEAR(in.x, s.samples[mid].x, 1e-2f);
    EXPECT_NEAR(in.y, s.samples[mid].y, 1e-2f);
    EXPECT_EQ(in.bank, 0.0f);
    EXPECT_TRUE(dv_finite_sample(in));
}

TEST_F(DvRouteTest, NearestPicksTheCloserRoad) {
    for (u32 k = 0; k < 2; ++k) {
        const DvTrackShortcut& s = t.shortcuts[k];
        u32 mid = (s.last - s.first) / 2;
        v2 p = beside_shortcut(k, mid, 2.0f);
        DvRouteHit main = dv_track_nearest(&t, p.x, p.y, -1);
        // Unless the shortcut stands more than 5 m from the main road here, a 2 m offset could not
        // tell the routes apart.
        ASSERT_GT(main.distance, 5.0f) << "shortcut " << k + 1 << " runs apart from the main road midway";
        // Both a full search and one hinted at the matching main-road sample must find the
        // shortcut.
        for (i32 hint : {-1, (i32)(s.first + mid)}) {
            DvRouteHit h = dv_route_nearest(&t, p.x, p.y, hint);
            // Route numbers are the shortcut index plus 1.
            EXPECT_EQ(h.route, k + 1) << hint;
            EXPECT_NEAR(h.distance, 2.0f, 0.05f);
            EXPECT_NEAR(fabsf(h.lateral), 2.0f, 0.05f);
            EXPECT_GE(h.lap_distance, s.start);
            EXPECT_LE(h.lap_distance, s.end);
            EXPECT_GE(h.sample, s.first);
            EXPECT_LT(h.sample, s.last);
        }
    }
    // On the main road, away from both spans.
    u32 i = (t.shortcuts[0].last + t.shortcuts[1].first) / 2;
    DvRouteHit h = dv_route_nearest(&t, t.x[i] + 1.0f, t.z[i], -1);
    EXPECT_EQ(h.route, 0u);
    EXPECT_LE(h.distance, 1.0f);
}

TEST_F(DvRouteTest, AtEqualDistanceTheMainRoadWins) {
    // Lay shortcut 1 onto the main road's own samples: every distance ties.
    DvTrackShortcut& s = t.shortcuts[0];
    // Only x and z are overwritten, which is all the nearest search measures.
    for (u32 j = s.first; j <= s.last; ++j) {
        s.samples[j - s.first].x = t.x[j];
        s.samples[j - s.first].z = t.z[j];
    }
    u32 i = (s.first + s.last) / 2;
    // A point 3 m along the left side vector (-tz, tx); both routes are equally far from it, so
    // route 0 winning shows that ties favour the main road.
    DvRouteHit h = dv_route_nearest(&t, t.x[i] + 3.0f * -t.tangent_z[i], t.z[i] + 3.0f * t.tangent_x[i], -1);
    EXPECT_EQ(h.route, 0u);
}

TEST_F(DvRouteTest, StaleHintsCostASearchNotAWrongRoad) {
    u32 i = t.count / 2;
    f32 x = t.x[i] + 4.0f, z = t.z[i] - 3.0f;
    DvRouteHit fresh = dv_route_nearest(&t, x, z, -1);
    // With i = count/2 the first hint equals count when count is even, which is out of range; the
    // second is its wrap, half a lap away; the third is right. Each must give the full-search
    // result bit for bit.
    for (i32 hint : {(i32)(i + t.count / 2), (i32)((i + t.count / 2) % t.count), (i32)i}) {
        DvRouteHit h = dv_route_nearest(&t, x, z, hint);
        EXPECT_EQ(memcmp(&h, &fresh, sizeof h), 0) << hint;
    }
    // A hinted shortcut search whose window misses the shortcut reports nothing searched.
    const DvTrackShortcut& s = t.shortcuts[0];
    // A hint half a lap past the shortcut's end keeps the hinted window off its span; the result
    // is route 1 at FLT_MAX with zeroed lap distance and sample.
    DvRouteHit none = dv_shortcut_nearest(&t, x, z, (i32)((s.last + t.count / 2) % t.count), 1);
    EXPECT_EQ(none.route, 1u);
    EXPECT_EQ(none.distance, FLT_MAX);
    EXPECT_EQ(none.lap_distance, 0.0f);
    EXPECT_EQ(none.sample, 0u);
    // Route 0 or one past the shortcuts is the main road's search.
    DvRouteHit a = dv_shortcut_nearest(&t, x, z, -1, 0), b = dv_shortcut_nearest(&t, x, z, -1, 3),
               c = dv_track_nearest(&t, x, z, -1);
    EXPECT_EQ(memcmp(&a, &c, sizeof a), 0);
    EXPECT_EQ(memcmp(&b, &c, sizeof b), 0);
}

TEST_F(DvRouteTest, HintedAndFullSearchesAgreeNearTheRoad) {
    // Stepping by 97 spreads the checks round the lap; each point sits 7 m to the left, and both
    // searches must agree exactly on sample and lap distance.
    for (u32 i = 0; i < t.count; i += 97) {
        f32 x = t.x[i] + 7.0f * -t.tangent_z[i], z = t.z[i] + 7.0f * t.tangent_x[i];
        DvRouteHit full = dv_track_nearest(&t, x, z, -1);
        DvRouteHit hinted = dv_track_nearest(&t, x, z, (i32)i);
        EXPECT_EQ(full.sample, hinted.sample) << i;
        EXPECT_EQ(full.lap_distance, hinted.lap_distance) << i;
        EXPECT_NEAR(full.distance, 7.0f, 0.1f) << i;
        // A lateral of +7 confirms that the side vector points left of travel.
        EXPECT_NEAR(full.lateral, 7.0f, 0.1f) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Validation

TEST_F(DvTrackTest, ValidationRefusesEachBadField) {
    // Each case pairs the reason expected in the log with a function that spoils one field; the
    // null reason is the unspoiled pair and must pass. Making the sixteenth point equal to the
    // first also counts as two equal in a row, since the loop closes.
    struct Case {
        const char* reason;
        void (*spoil)(DvTrackConfig*, DvTerrainConfig*);
    } cases[] = {
        {nullptr, [](DvTrackConfig*, DvTerrainConfig*) {}},
        {"points (at least 4)", [](DvTrackConfig* c, DvTerrainConfig*) { c->points.count = 3; }},
        {"points (two in a row are equal)", [](DvTrackConfig* c, DvTerrainConfig*) { ((v3*)c->points.data)[5] = ((v3*)c->points.data)[4]; }},
        {"points (two in a row are equal)", [](DvTrackConfig* c, DvTerrainConfig*) { ((v3*)c->points.data)[15] = ((v3*)c->points.data)[0]; }},
        {"points (coordinates within 100 km)", [](DvTrackConfig* c, DvTerrainConfig*) { ((v3*)c->points.data)[2].y = NAN; }},
        {"points (coordinates within 100 km)", [](DvTrackConfig* c, DvTerrainConfig*) { ((v3*)c->points.data)[2].x = 2e5f; }},
        {"sample_spacing", [](DvTrackConfig* c, DvTerrainConfig*) { c->sample_spacing = 0.0f; }},
        {"sample_spacing", [](DvTrackConfig* c, DvTerrainConfig*) { c->sample_spacing = NAN; }},
        {"sample_spacing (more than 65536 samples a lap)", [](DvTrackConfig* c, DvTerrainConfig*) { c->sample_spacing = 0.1f; }},
        {"road_width", [](DvTrackConfig* c, DvTerrainConfig*) { c->road_width = -2.0f; }},
        {"checkpoints (1..16)", [](DvTrackConfig* c, DvTerrainConfig*) { c->checkpoints.count = 0; }},
        {"checkpoints (1..16)", [](DvTrackConfig* c, DvTerrainConfig*) { c->checkpoints.count = 17; }},
        {"terrain size/cell", [](DvTrackConfig*, DvTerrainConfig* t) { t->size = 0.0f; }},
        {"terrain size/cell", [](DvTrackConfig*, DvTerrainConfig* t) { t->cell = -1.0f; }},
        {"terrain size/cell", [](DvTrackConfig*, DvTerrainConfig* t) { t->cell = 0.4f; }},  // 2501 points a side
        {"terrain backdrop_cell/backdrop_extent", [](DvTrackConfig*, DvTerrainConfig* t) { t->backdrop_cell = 0.0f; }},
        {"terrain backdrop_cell/backdrop_extent", [](DvTrackConfig*, DvTerrainConfig* t) { t->backdrop_extent = 500.0f; }},
        {"terrain backdrop_cell/backdrop_extent", [](DvTrackConfig*, DvTerrainConfig* t) { t->backdrop_cell = 1.0f; }},
        {"plateau polygon (at least 3 points)", [](DvTrackConfig*, DvTerrainConfig* t) { ((DvTerrainPlateau*)t->plateaus.data)->polygon.count = 2; }},
        {"terrain dunes_scale", [](DvTrackConfig*, DvTerrainConfig* t) { t->dunes_scale = 0.0f; }},
        {"terrain warp_scale", [](DvTrackConfig*, DvTerrainConfig* t) { t->warp_scale = -1.0f; }},
        {"terrain terrace_step", [](DvTrackConfig*, DvTerrainConfig* t) { t->terrace_step = 0.0f; }},
        {"terrain terrace_sharpness", [](DvTrackConfig*, DvTerrainConfig* t) { t->terrace_sharpness = 0.0f; }},
        {"terrain section_blend", [](DvTrackConfig*, DvTerrainConfig* t) { t->section_blend = 0.0f; }},
        {"terrain berm_width", [](DvTrackConfig*, DvTerrainConfig* t) { t->berm_width = NAN; }},
        {"checkpoints (fractions 0 to 1)", [](DvTrackConfig* c, DvTerrainConfig*) { ((f32*)c->checkpoints.data)[1] = 1.5f; }},
        {"bank_factor", [](DvTrackConfig* c, DvTerrainConfig*) { c->bank_factor = INFINITY; }},
        {"max_bank", [](DvTrackConfig* c, DvTerrainConfig*) { c->max_bank = NAN; }},
        {"max_bank", [](DvTrackConfig* c, DvTerrainConfig*) { c->max_bank = -3e38f; }},  // a clamp the wrong way round
        {"start_offset", [](DvTrackConfig* c, DvTerrainConfig*) { c->start_offset = NAN; }},
        {"jumps (at 0 to 1, values within 100 km)", [](DvTrackConfig* c, DvTerrainConfig*) { ((DvTrackJump*)c->jumps.data)->rise = INFINITY; }},
        {"sections (at 0 to 1, values within 100 km)", [](DvTrackConfig* c, DvTerrainConfig*) { ((DvTrackSection*)c->sections.data)[1].at = 2.0f; }},
    };
    // The first failing check decides: order matters, so each case spoils one field of a good pair.
    for (const Case& c : cases) {
        // A fresh 4 MB arena per case keeps arrays made for one case away from the next; it is
        // destroyed at the end of each pass.
        Arena* scratch = arena_create(KX_MB(4), 0);
        Allocator a;
        allocator_from_arena(&a, scratch);
        // The good pair includes two sections, a jump and two checkpoints, so the spoilers that
        // index into those arrays have entries to change.
        DvTrackConfig track = track_config("T", dv_test_selected_points(2), {0.0f, 0.5f},
                                           {{0, 20, 2, 0.5f}, {0.5f, 30, 2, 0.5f}}, {{0.5f, 4, 20, 30, 1, 10}});
        std::vector<f32> many(17, 0.5f);
        // Both checkpoint-count cases get a 17-entry array first, so setting the count to 17 stays
        // inside the data.
        if (c.reason && strcmp(c.reason, "checkpoints (1..16)") == 0) track.checkpoints = dv_test_array(&a, many);
        DvTerrainConfig terrain = terrain_config(&a);
        c.spoil(&track, &terrain);
        LogCapture log;
        // Validation returns 1 when the pair passes and 0 when it fails.
        EXPECT_EQ(dv_track_config_validate(&track, &terrain), c.reason ? 0 : 1) << (c.reason ? c.reason : "good");
        if (c.reason) {
            ASSERT_EQ(log.count, 1u) << c.reason;
            EXPECT_STREQ(log.categories[0], "dravella");
            // The single message names the track and exactly one reason under the dravella
            // category, and says the previous build remains.
            EXPECT_EQ(std::string(log.messages[0]), std::string("track 'T': bad ") + c.reason + "; the world keeps its last build");
        } else {
            EXPECT_EQ(log.count, 0u);
        }
        arena_destroy(scratch);
    }
}

TEST_F(DvTrackTest, ValidationStopsAtTheFirstFailure) {
    // Three points and a zero road width are both bad, but only the points failure is logged,
    // since that check comes first.
    DvTrackConfig track = track_config("Two Faults", {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}});
    track.road_width = 0.0f;
    DvTerrainConfig terrain = terrain_config();
    LogCapture log;
    EXPECT_EQ(dv_track_config_validate(&track, &terrain), 0);
    ASSERT_EQ(log.count, 1u);
    EXPECT_STREQ(log.messages[0], "track 'Two Faults': bad points (at least 4); the world keeps its last build");
}
