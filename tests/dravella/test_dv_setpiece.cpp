// Set-pieces and turbo pads: placement on every world's circuit, the reshaping by kind, the clear
// test and the window maximum, the earlier of two equal candidates, the short loop, and the pads.
#include <float.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "dravella/dv_setpiece.h"
#include "dv_track_fixture.h"
#include "lib/format.h"

namespace {

template <typename... A>
std::string dv_text(const char* fmt, A... args) {
    KX_FORMAT_ARGS(list, args...);
    char buf[256];
    format_text_simple(buf, sizeof buf, fmt, &list);
    return buf;
}

bool starts_with(const char* text, const std::string& prefix) { return strncmp(text, prefix.c_str(), prefix.size()) == 0; }

u32 count_prefixed(const LogCapture& log, const std::string& prefix) {
    u32 n = 0;
    for (u32 i = 0; i < log.count; ++i) n += starts_with(log.messages[i], prefix);
    return n;
}

f32 setpiece_lap_gap(f32 a, f32 b, f32 L) {
    f32 d = fmodf(fabsf(a - b), L);
    return d > 0.5f * L ? L - d : d;
}

// A track laid by hand: `n` samples `spacing` apart at the given positions, heights 0, tangents
// along +x, no slope, curvature or bank; the checkpoints given as lap distances.
struct HandTrack {
    std::vector<f32> x, y, z, tx, tz, slope, curvature, bank;
    std::vector<DvTrackCheckpoint> checkpoints;
    DvTrack t = {};
    HandTrack(u32 n, f32 spacing, const std::function<void(u32, f32*, f32*)>& place, std::vector<f32> gates = {}) {
        x.resize(n), y.assign(n, 0.0f), z.resize(n), tx.assign(n, 1.0f), tz.assign(n, 0.0f);
        slope.assign(n, 0.0f), curvature.assign(n, 0.0f), bank.assign(n, 0.0f);
        for (u32 i = 0; i < n; ++i) place(i, &x[i], &z[i]);
        for (f32 d : gates) {
            DvTrackCheckpoint c = {};
            c.lap_distance = d;
            checkpoints.push_back(c);
        }
        t.lap_length = spacing * (f32)n;
        t.spacing = spacing;
        t.half_width = 18.0f;
        t.count = n;
        t.x = x.data(), t.y = y.data(), t.z = z.data();
        t.tangent_x = tx.data(), t.tangent_z = tz.data();
        t.slope = slope.data(), t.curvature = curvature.data(), t.bank = bank.data();
        t.checkpoints = checkpoints.data();
        t.checkpoint_count = (u32)checkpoints.size();
        t.turbo_count = 1;
        t.turbo_distance[0] = 0.06f * t.lap_length;
        t.config.bank_factor = 4.0f;
        t.config.max_bank = 0.06f;
    }
    HandTrack(const HandTrack&) = delete;
    HandTrack(HandTrack&&) = default;
    // One shortcut over lap distances [start, end] with 9 records far off the road (z = 1000).
    std::vector<DvTrackSample> records;
    void shortcut(f32 start, f32 end) {
        records.assign(9, DvTrackSample{});
        for (DvTrackSample& r : records) r.x = 3100.0f, r.z = 1000.0f;
        DvTrackShortcut& s = t.shortcuts[0];
        s.start = start, s.end = end, s.first = 0, s.last = 8, s.half_width = 18.0f;
        s.samples = records.data();
        t.shortcut_count = 1;
    }
    // A shortcut far along the lap whose record `i` lies at (x, z).
    void shortcut_record(u32 i, f32 x, f32 z) {
        shortcut(3100.0f, 3116.0f);
        records[i].x = x, records[i].z = z;
    }
    // A straight road along +x from the origin.
    static HandTrack straight(u32 n, f32 spacing, std::vector<f32> gates = {}) {
        return HandTrack(n, spacing, [spacing](u32 i, f32* px, f32* pz) { *px = spacing * (f32)i, *pz = 0.0f; }, gates);
    }
};

// Each world's table: kind and length of every entry, in placement order.
struct WorldRow {
    std::vector<u32> kinds;
    std::vector<f32> lengths;
};
const WorldRow kRows[7] = {
    {{0, 1, 2, 0, 5, 0, 0, 0}, {0, 200, 340, 0, 0, 0, 0, 0}},
    {{0, 1, 2, 3, 5, 0, 0}, {0, 170, 300, 40, 0, 0, 0}},
    {{0, 1, 2, 0, 5, 1, 0}, {0, 190, 280, 0, 0, 160, 0}},
    {{0, 2, 3, 4, 5, 0, 3}, {0, 320, 46, 180, 0, 0, 36}},
    {{0, 2, 3, 5, 0, 0}, {0, 300, 42, 0, 0, 0}},
    {{1, 0, 4, 5, 1, 0}, {200, 0, 200, 0, 180, 0}},
    {{0, 2, 3, 5, 0, 0}, {0, 300, 44, 0, 0, 0}},
};

f32 before_margin(u32 k) { return k == 3 ? 95.0f : k == 0 ? 75.0f : 55.0f; }
f32 after_margin(u32 k) { return k == 0 ? 65.0f : 55.0f; }

}  // namespace

struct DvSetpieceTest : DvTrackTest {
    // World w's circuit as track selection configures it.
    DvTrack selected_track(u32 w) {
        DvWorldInfo info;
        dv_world_info(&info, w);
        std::vector<DvTrackSection> sections;
        for (u32 j = 0; j < 6; ++j)
            sections.push_back({(f32)j / 6.0f, 12.0f * (f32)(j % 3) + 0.5f * (info.road_width_base + 10.0f) + 18.0f,
                                w == 1 ? 1.5f : 2.2f, 0.55f});
        DvTrackConfig c = track_config(info.name, dv_test_selected_points(w), {0, 0.12f, 0.43f, 0.57f, 0.88f, 0.95f}, sections);
        c.road_width = info.road_width_base + 10.0f;
        c.max_bank = w == 1 ? 0.08f : 0.06f;
        DvTrack t;
        dv_track_build(&t, &c, &alloc);
        return t;
    }
};

// Every world's circuit: each table entry is placed on a clear stretch or skipped with its
// warning, logged with its span and level, the road stays unbanked over the shortcuts, and the
// pads keep their distances.
TEST_F(DvSetpieceTest, EveryWorldPlacesItsTableOnClearStretches) {
    for (u32 w = 0; w < 7; ++w) {
        SCOPED_TRACE(w);
        DvTrack t = selected_track(w);
        LogCapture log;
        dv_setpiece_place(&t, w);
        const f32 L = t.lap_length;
        EXPECT_EQ(t.world, w);

        // Placed entries follow the table's order; the others each left one warning.
        const WorldRow& row = kRows[w];
        u32 next = 0, warned = 0;
        for (u32 i = 0; i < t.setpiece_count; ++i) {
            const DvSetpiece& p = t.setpieces[i];
            while (next < row.kinds.size() && row.kinds[next] != p.kind) ++next;
            ASSERT_LT(next, row.kinds.size()) << "set-piece " << i << " is out of the table's order";
            EXPECT_FLOAT_EQ(p.end - p.start, row.lengths[next]) << i;
            ++next;
            EXPECT_TRUE(log.has("dravella", dv_text("set-piece %: % - % m (level %)", fa_u32(p.kind), fa_f32(p.start),
                                                    fa_f32(p.end), fa_f32(p.level))))
                << i;
            EXPECT_EQ(p.lift, 0.0f);
            // The window with its margins kept clear of the lap's ends, the gates and the other pieces.
            f32 a = p.start - before_margin(p.kind), b = p.end + after_margin(p.kind);
            EXPECT_GE(a, 160.0f) << i;
            EXPECT_LE(b, L - 160.0f) << i;
            for (u32 g = 0; g < t.checkpoint_count; ++g) {
                f32 d = t.checkpoints[g].lap_distance;
                EXPECT_FALSE(a - 70.0f < d && d < b + 70.0f) << i << " gate " << g;
            }
            for (u32 j = 0; j < i; ++j) {
                const DvSetpiece& q = t.setpieces[j];
                bool apart = a >= q.end + after_margin(q.kind) + 80.0f || b <= q.start - before_margin(q.kind) - 80.0f;
                EXPECT_TRUE(apart) << i << " against " << j;
            }
            for (u32 k = 0; k < t.shortcut_count; ++k)
                EXPECT_TRUE(b <= t.shortcuts[k].start - 40.0f || a >= t.shortcuts[k].end + 40.0f) << i;
        }
        for (u32 e = 0; e < row.kinds.size(); ++e) {
            const f32 at[7][8] = {{0.17f, 0.27f, 0.38f, 0.5f, 0.58f, 0.66f, 0.8f, 0.92f}, {0.17f, 0.27f, 0.38f, 0.5f, 0.6f, 0.7f, 0.88f},
                                  {0.17f, 0.27f, 0.4f, 0.52f, 0.6f, 0.68f, 0.86f},     {0.17f, 0.3f, 0.46f, 0.64f, 0.55f, 0.78f, 0.9f},
                                  {0.17f, 0.32f, 0.48f, 0.58f, 0.66f, 0.86f},          {0.18f, 0.32f, 0.46f, 0.58f, 0.66f, 0.86f},
                                  {0.17f, 0.32f, 0.48f, 0.58f, 0.66f, 0.86f}};
            warned += log.has("dravella", dv_text("set-piece %: no clear stretch near lap % (circuit %)", fa_u32(row.kinds[e]),
                                                  fa_f32(at[w][e]), fa_u32(w)));
        }
        EXPECT_EQ(t.setpiece_count + warned, (u32)row.kinds.size());
        EXPECT_GE(t.setpiece_count, 4u) << "a full circuit has room for most of its table";
        u32 sheets = 0;
        for (u32 i = 0; i < t.setpiece_count; ++i) sheets += t.setpieces[i].kind == 3 || t.setpieces[i].kind == 4;
        EXPECT_EQ(count_prefixed(log, "set-piece 3: road under the sheet clears the last-lap melt by ") +
                      count_prefixed(log, "set-piece 4: road under the sheet clears the last-lap melt by "),
                  sheets);

        // Slopes follow the reshaped heights.
        for (u32 i = 0; i < t.count; ++i) {
            f32 want = (t.y[(i + 1) % t.count] - t.y[(i + t.count - 1) % t.count]) * 0.5f / t.spacing;
            ASSERT_EQ(t.slope[i], want) << i;
        }
        // The main road is level wherever a shortcut leaves and rejoins it.
        ASSERT_EQ(t.shortcut_count, 2u);
        for (u32 k = 0; k < 2; ++k)
            for (u32 j = t.shortcuts[k].first; j <= t.shortcuts[k].last; ++j) ASSERT_EQ(t.bank[j % t.count], 0.0f) << j;

        // Pads: the first at 6 % of the lap; the others at corner exits, 450 m from every other
        // pad, off the set-pieces and the shortcuts, each at a gentler corner than the one before.
        ASSERT_GE(t.turbo_count, 1u);
        ASSERT_LE(t.turbo_count, 4u);
        EXPECT_FLOAT_EQ(t.turbo_distance[0], 0.06f * L);
        EXPECT_EQ(t.turbo_offset[0], 0.0f);
        f32 radius = 0.0f;
        for (u32 i = 1; i < t.turbo_count; ++i) {
            f32 e = t.turbo_distance[i];
            EXPECT_TRUE(e >= 300.0f && e <= L - 200.0f) << i;
            for (u32 j = 0; j < t.turbo_count; ++j) {
                if (j != i) {
                    EXPECT_GE(setpiece_lap_gap(e, t.turbo_distance[j], L), 450.0f) << i << " against " << j;
                }
            }
            EXPECT_EQ(dv_track_setpiece_at(&t, e, 60.0f), nullptr) << i;
            for (u32 k = 0; k < 2; ++k)
                EXPECT_FALSE(e > t.shortcuts[k].start - 60.0f && e < t.shortcuts[k].end + 60.0f) << i;
            EXPECT_EQ(fabsf(t.turbo_offset[i]), t.half_width - 9.0f) << i;
            std::string prefix = dv_text("turbo pad %: corner exit at % m (lap %), radius ", fa_u32(i), fa_f32(e), fa_f32(e / L));
            const char* line = nullptr;
            for (u32 m = 0; m < log.count; ++m)
                if (starts_with(log.messages[m], prefix)) line = log.messages[m];
            ASSERT_NE(line, nullptr) << prefix;
            f32 r = strtof(line + prefix.size(), nullptr);
            EXPECT_LE(r, 420.0f + 1e-3f) << i;
            EXPECT_GT(r, radius) << "pad " << i << " sits at a gentler corner than pad " << i - 1;
            radius = r;
        }
        EXPECT_EQ(count_prefixed(log, "turbo pad "), t.turbo_count - 1);
    }
}

// A ramp's height: 6.5 m rises over 49.5 m out of a 1.4 m dip and falls over 39 m; without a
// height it is 3.0 m in world 1 and 3.6 m elsewhere.
TEST(DvSetpieceShape, RampHeightRiseAndFallByWorld) {
    struct Case { u32 world; f32 height, peak, rise, fall; } cases[] = {
        {0, 6.5f, 6.5f, 49.5f, 39.0f}, {1, 0.0f, 3.0f, 39.0f, 32.0f}, {4, 0.0f, 3.6f, 40.8f, 33.2f}, {1, 4.5f, 4.5f, 43.5f, 35.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        HandTrack h = HandTrack::straight(10000, 0.1f);  // 1 km, samples 0.1 m apart
        h.t.world = c.world;
        DvSetpiece p = {0, 500.0f, 500.0f, 0, 0, c.height, 0, 0};
        dv_setpiece_apply(&h.t, &p);
        auto y = [&](f32 e) { return h.y[(u32)lroundf((500.0f + e) / 0.1f)]; };
        EXPECT_FLOAT_EQ(y(0.0f), c.peak);
        EXPECT_FLOAT_EQ(p.road_height, c.peak);
        EXPECT_EQ(p.level, 0.0f);
        EXPECT_EQ(p.rise, 0.0f);
        // The rise climbs from the bottom of the dip to the crest.
        EXPECT_NEAR(y(-c.rise), -1.4f, 1e-3f);
        for (f32 e = -c.rise; e < -0.05f; e += 0.5f) ASSERT_LT(y(e), y(e + 0.5f)) << e;
        // The fall comes back to the road over `fall` metres; the dip spans the 22 m before the rise.
        EXPECT_GT(y(c.fall - 1.0f), 0.001f);
        EXPECT_EQ(y(c.fall + 0.1f), 0.0f);
        EXPECT_LT(y(-c.rise - 21.0f), 0.0f);
        EXPECT_EQ(y(-c.rise - 22.1f), 0.0f);
    }
}

// A fluid crossing lowers its span 1.7 m below the centre height with 45 m blends; a causeway
// flattens its span at the centre height and only ever raises the road around it; a gap crossing
// gets a take-off lip and keeps its span open.
TEST(DvSetpieceShape, CrossingsCausewaysAndGaps) {
    auto slope = [] {  // 1 km rising 5 %, samples 0.5 m apart
        HandTrack h = HandTrack::straight(2000, 0.5f);
        for (u32 i = 0; i < 2000; ++i) h.y[i] = 0.025f * (f32)i;
        return h;
    };
    auto at = [](const HandTrack& h, f32 d) { return h.y[(u32)lroundf(d / 0.5f)]; };

    HandTrack fluid = slope(), before = slope();
    DvSetpiece p = {1, 400.0f, 600.0f, 0, 0, 0, 0, 0};
    dv_setpiece_apply(&fluid.t, &p);
    EXPECT_FLOAT_EQ(p.road_height, 25.0f);
    EXPECT_FLOAT_EQ(p.level, 24.25f);
    EXPECT_FLOAT_EQ(p.rise, 1.2f);
    for (f32 d = 400.0f; d <= 600.0f; d += 10.0f) EXPECT_FLOAT_EQ(at(fluid, d), 23.3f) << d;
    for (u32 i = 0; i < 2000; ++i) {
        f32 d = 0.5f * (f32)i;
        if (d <= 355.0f || d >= 645.0f) {
            ASSERT_EQ(fluid.y[i], before.y[i]) << d;
        }
    }
    EXPECT_GT(at(fluid, 380.0f), 19.0f);  // half way into the blend
    EXPECT_LT(at(fluid, 380.0f), 23.3f);

    struct Causeway { u32 world; f32 level, rise, bank; } causeways[] = {{0, 10.0f, 11.5f, 22.5f}, {5, 21.0f, 2.4f, 24.4f}};
    for (const Causeway& c : causeways) {
        SCOPED_TRACE(c.world);
        HandTrack road = slope(), flat = slope();
        road.t.world = c.world;
        DvSetpiece q = {4, 400.0f, 600.0f, 0, 0, 0, 0, 0};
        dv_setpiece_apply(&road.t, &q);
        dv_setpiece_flatten(&flat.t, 400.0f, 600.0f, 25.0f, 40.0f);
        EXPECT_FLOAT_EQ(q.road_height, 25.0f);
        EXPECT_FLOAT_EQ(q.level, c.level);
        EXPECT_FLOAT_EQ(q.rise, c.rise);
        for (f32 d = 400.0f; d <= 600.0f; d += 10.0f) EXPECT_FLOAT_EQ(at(road, d), 25.0f) << d;
        // The embankment raises the low road before the span to its height and lowers nothing.
        for (u32 i = 0; i < 2000; ++i) {
            ASSERT_GE(road.y[i], flat.y[i]) << i;
            if (flat.y[i] >= c.bank) {
                ASSERT_EQ(road.y[i], flat.y[i]) << i;
            }
        }
        for (f32 d = 370.0f; d < 400.0f; d += 5.0f) EXPECT_GE(at(road, d), c.bank - 1e-4f) << d;
        EXPECT_EQ(at(road, 320.0f), at(flat, 320.0f)) << "beyond margin and blend";
    }

    auto descent = [] {  // 1 km falling 5 % from 50 m
        HandTrack h = HandTrack::straight(2000, 0.5f);
        for (u32 i = 0; i < 2000; ++i) h.y[i] = 50.0f - 0.025f * (f32)i;
        return h;
    };
    HandTrack gap = descent(), plain = descent();
    gap.t.world = 1;
    DvSetpiece g = {3, 400.0f, 440.0f, 0, 0, 0, 0, 0};
    dv_setpiece_apply(&gap.t, &g);
    EXPECT_FLOAT_EQ(g.road_height, 30.0f);
    EXPECT_FLOAT_EQ(g.level, 28.0f - 22.0f) << "22 m below the lowest road of the span";
    EXPECT_FLOAT_EQ(g.rise, 12.0f);
    EXPECT_FLOAT_EQ(at(gap, 400.0f), 34.8f) << "the lip";
    EXPECT_LT(at(gap, 360.0f) - at(plain, 360.0f), at(gap, 390.0f) - at(plain, 390.0f));
    for (f32 d = 401.0f; d <= 440.0f; d += 1.0f) EXPECT_EQ(at(gap, d), at(plain, d)) << d;
}

// The embankment: weight 1 within the margin, 40 m blends, the gap's own span left open, the road
// never lowered.
TEST(DvSetpieceShape, EmbankmentRaisesAroundTheSpan) {
    struct Case { u32 kind; f32 target, e, want; } cases[] = {
        {3, 5.0f, -4.0f, 5.0f},   {3, 5.0f, 20.0f, 0.0f},  {3, 5.0f, 44.0f, 5.0f},  {3, 5.0f, -28.0f, 2.5f},
        {3, 5.0f, 68.0f, 2.5f},   {3, 5.0f, -48.0f, 0.0f}, {3, 5.0f, 88.0f, 0.0f},  {4, 5.0f, 20.0f, 5.0f},
        {4, -5.0f, -4.0f, 0.0f},  {4, -5.0f, 20.0f, 0.0f},
    };
    for (const Case& c : cases) {
        HandTrack h = HandTrack::straight(1000, 1.0f);
        DvSetpiece p = {c.kind, 400.0f, 440.0f, 0, 0, 0, 0, 0};
        dv_setpiece_embank(&h.t, &p, 8.0f, c.target);
        EXPECT_FLOAT_EQ(h.y[(u32)(400.0f + c.e)], c.want) << c.kind << " " << c.target << " at " << c.e;
    }
}

TEST(DvSetpieceSearch, WindowMaximumWrapsAndTakesMagnitudes) {
    HandTrack h = HandTrack::straight(8, 10.0f);  // a lap of 80 m
    const f32 v[8] = {1, -5, 2, 0, 3, -1, 0, 4};
    struct Case { f32 from, to, want; } cases[] = {
        {0, 0, 1}, {0, 25, 5}, {-10, 5, 4}, {30, 20, 0}, {75, 95, 5}, {40, 45, 3}, {42, 58, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(dv_setpiece_window_max(&h.t, v, c.from, c.to), c.want) << c.from << ".." << c.to;
}

// What keeps a window clear: the lap's ends, gates, pads, placed set-pieces with their margins
// (a length-0 ramp or lair too), shortcuts and their records, and other stretches of road.
TEST(DvSetpieceSearch, ClearWindowRules) {
    struct Case {
        const char* what;
        f32 a, b;
        std::function<void(HandTrack&)> setup;
        bool clear;
    } cases[] = {
        {"open road", 1000, 1100, nullptr, true},
        {"near the start", 150, 300, nullptr, false},
        {"160 m in", 160, 300, nullptr, true},
        {"160 m before the end", 3700, 3840, nullptr, true},
        {"closer to the end", 3700, 3841, nullptr, false},
        {"gate 69 m after", 1000, 1100, [](HandTrack& h) { h.checkpoints[0].lap_distance = 1169; }, false},
        {"gate 70 m after", 1000, 1100, [](HandTrack& h) { h.checkpoints[0].lap_distance = 1170; }, true},
        {"gate 69 m before", 1000, 1100, [](HandTrack& h) { h.checkpoints[0].lap_distance = 931; }, false},
        {"pad 59 m after", 1000, 1100, [](HandTrack& h) { h.t.turbo_distance[0] = 1159; }, false},
        {"pad 60 m after", 1000, 1100, [](HandTrack& h) { h.t.turbo_distance[0] = 1160; }, true},
        {"ramp 155 m on", 1000, 1145, [](HandTrack& h) { h.t.setpieces[0] = {0, 1300, 1300, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1; }, true},
        {"ramp 154 m on", 1000, 1146, [](HandTrack& h) { h.t.setpieces[0] = {0, 1300, 1300, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1; }, false},
        {"ramp 145 m back", 1445, 1500, [](HandTrack& h) { h.t.setpieces[0] = {0, 1300, 1300, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1; }, true},
        {"ramp 144 m back", 1444, 1500, [](HandTrack& h) { h.t.setpieces[0] = {0, 1300, 1300, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1; }, false},
        {"lair 135 m on", 1000, 1165, [](HandTrack& h) { h.t.setpieces[0] = {5, 1300, 1300, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1; }, true},
        {"lair 134 m on", 1000, 1166, [](HandTrack& h) { h.t.setpieces[0] = {5, 1300, 1300, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1; }, false},
        {"crossing past its end", 1000, 1100, [](HandTrack& h) { h.t.setpieces[0] = {1, 700, 900, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1; }, false},
        {"crossing 135 m back", 1035, 1100, [](HandTrack& h) { h.t.setpieces[0] = {1, 700, 900, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1; }, true},
        {"shortcut 40 m on", 1360, 1460, [](HandTrack& h) { h.shortcut(1500, 1700); }, true},
        {"shortcut 30 m on", 1370, 1470, [](HandTrack& h) { h.shortcut(1500, 1700); }, false},
        {"shortcut record 4 beside", 1000, 1100, [](HandTrack& h) { h.shortcut_record(4, 1050, 149); }, false},
        {"shortcut record 4 at 151 m", 1000, 1100, [](HandTrack& h) { h.shortcut_record(4, 1050, 151); }, true},
        {"shortcut record 2 beside", 1000, 1100, [](HandTrack& h) { h.shortcut_record(2, 1050, 149); }, true},
    };
    for (const Case& c : cases) {
        HandTrack h = HandTrack::straight(2000, 2.0f, {3000});
        h.t.turbo_distance[0] = 3500;
        if (c.setup) c.setup(h);
        EXPECT_EQ(dv_setpiece_clear(&h.t, c.a, c.b), c.clear) << c.what;
    }
}

// A hairpin: 1.5 km out along z = 0 and back along z = D. From the middle of the first leg the
// other leg, far along the lap, counts only closer than 230 m.
TEST(DvSetpieceSearch, AnotherStretchCloseByIsNotClear) {
    for (u32 D : {226u, 234u}) {
        u32 side = D / 2, n = 2 * (750 + side);
        HandTrack h(n, 2.0f, [side, n](u32 i, f32* x, f32* z) {
            if (i < 750) *x = 2.0f * (f32)i, *z = 0.0f;
            else if (i < 750 + side) *x = 1500.0f, *z = 2.0f * (f32)(i - 750);
            else if (i < 1500 + side) *x = 1500.0f - 2.0f * (f32)(i - 750 - side), *z = 2.0f * (f32)side;
            else *x = 0.0f, *z = 2.0f * (f32)(n - i);
        });
        EXPECT_EQ(dv_setpiece_clear(&h.t, 600.0f, 700.0f), D > 230) << D;
    }
}

// On an even, straight road every candidate scores 0 and the nearest to the nominal position
// wins; with a gate blocking the middle, the two candidates 140 m either side tie and the earlier
// one stays.
TEST(DvSetpieceSearch, EqualCandidatesKeepTheEarlierStart) {
    struct Case { std::vector<f32> gates; f32 start; } cases[] = {{{}, 680.0f}, {{675.0f}, 540.0f}};
    for (const Case& c : cases) {
        HandTrack h = HandTrack::straight(2000, 2.0f, c.gates);  // 4 km: the first ramp aims at 680 m
        LogCapture log;
        dv_setpiece_place(&h.t, 0);
        ASSERT_GE(h.t.setpiece_count, 1u);
        EXPECT_EQ(h.t.setpieces[0].kind, 0u);
        EXPECT_EQ(h.t.setpieces[0].start, c.start) << c.gates.size();
    }
}

// A short loop has no window 160 m clear of both ends: every entry warns, nothing is placed or
// reshaped, and only the first pad exists. A world outside 1 to 6 uses world 0's table.
TEST_F(DvSetpieceTest, ShortLoopPlacesNothing) {
    const f32 at[7][8] = {{0.17f, 0.27f, 0.38f, 0.5f, 0.58f, 0.66f, 0.8f, 0.92f}, {0.17f, 0.27f, 0.38f, 0.5f, 0.6f, 0.7f, 0.88f},
                          {0.17f, 0.27f, 0.4f, 0.52f, 0.6f, 0.68f, 0.86f},     {0.17f, 0.3f, 0.46f, 0.64f, 0.55f, 0.78f, 0.9f},
                          {0.17f, 0.32f, 0.48f, 0.58f, 0.66f, 0.86f},          {0.18f, 0.32f, 0.46f, 0.58f, 0.66f, 0.86f},
                          {0.17f, 0.32f, 0.48f, 0.58f, 0.66f, 0.86f}};
    DvTrackConfig c = track_config("loop", {{0, 0, 0}, {110, 0, 0}, {110, 5, 110}, {0, 0, 110}});
    for (u32 w : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u}) {
        SCOPED_TRACE(w);
        DvTrack t;
        dv_track_build(&t, &c, &alloc);
        std::vector<f32> heights(t.y, t.y + t.count);
        LogCapture log;
        dv_setpiece_place(&t, w);
        const WorldRow& row = kRows[w < 7 ? w : 0];
        EXPECT_EQ(log.count, (u32)row.kinds.size());
        for (u32 e = 0; e < row.kinds.size(); ++e)
            EXPECT_TRUE(log.has("dravella", dv_text("set-piece %: no clear stretch near lap % (circuit %)", fa_u32(row.kinds[e]),
                                                    fa_f32(at[w < 7 ? w : 0][e]), fa_u32(w))))
                << e;
        EXPECT_EQ(t.world, w);
        EXPECT_EQ(t.setpiece_count, 0u);
        EXPECT_EQ(t.turbo_count, 1u);
        EXPECT_FLOAT_EQ(t.turbo_distance[0], 0.06f * t.lap_length);
        EXPECT_EQ(t.turbo_offset[0], 0.0f);
        EXPECT_EQ(memcmp(heights.data(), t.y, t.count * sizeof(f32)), 0);
    }
}

// Pads at corner exits: the sharpest corner first, then gentler ones; one exit 440 m from a pad
// and one inside a set-piece are refused; a corner wider than 420 m is none. A corner is a
// triangle of curvature 50 m either side of its peak, so its exit (curvature at 35 % of the peak)
// lies 35 m on and the pad 10 m further.
TEST(DvTurboPads, CornerExitsFromSharpestToGentlest) {
    struct Case { bool blocked; std::vector<f32> pads, offsets; } cases[] = {
        {false, {240, 1045, 2545}, {0, -9, 9}},
        {true, {240, 1045}, {0, -9}},
    };
    for (const Case& c : cases) {
        HandTrack h = HandTrack::straight(2000, 2.0f);  // 4 km
        struct Corner { f32 at, peak; } corners[] = {{1000, 0.005f}, {1440, 0.004f}, {2500, -0.003f}, {3300, 0.002f}};
        for (const Corner& k : corners)
            for (u32 i = 0; i < 2000; ++i) h.curvature[i] += k.peak * KX_MAX(0.0f, 1.0f - fabsf(2.0f * (f32)i - k.at) / 50.0f);
        if (c.blocked) h.t.setpieces[0] = {2, 2560, 2700, 0, 0, 0, 0, 0}, h.t.setpiece_count = 1;
        LogCapture log;
        dv_track_turbo_pads(&h.t);
        ASSERT_EQ(h.t.turbo_count, (u32)c.pads.size()) << c.blocked;
        for (u32 i = 0; i < c.pads.size(); ++i) {
            EXPECT_EQ(h.t.turbo_distance[i], c.pads[i]) << i;
            EXPECT_EQ(h.t.turbo_offset[i], c.offsets[i]) << i;
        }
        EXPECT_TRUE(log.has("dravella", dv_text("turbo pad %: corner exit at % m (lap %), radius % m", fa_u32(1), fa_f32(1045.0f),
                                                fa_f32(1045.0f / 4000.0f), fa_f32(1.0f / 0.005f))));
        EXPECT_EQ(log.count, (u32)c.pads.size() - 1);
    }
}
