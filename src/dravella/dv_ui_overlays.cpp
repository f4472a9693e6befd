/*
 * Draws the full-screen dust and lens-water effects as floating UI boxes rebuilt every frame. The
 * dust draws one tinted, blurred haze plus 32 textured puffs, driven by the pod's dust time and
 * age. The lens draws up to 90 drops, each with an optional glint. Every drop's place, size and
 * life come from `dv_ui_lens_drop`, a pure function of its index, wetness, age, speed and screen
 * size. Per-element randomness comes from fractional multiples of fixed constants, so the same
 * index always behaves alike from frame to frame.
 */
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_ui_race.h"
#include "dravella/dv_ui_widgets.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ui/ui_system.h"

// Needed because the texture handle is copied byte for byte into the image word.
static_assert(sizeof(GpuTexture) == sizeof(u64), "a texture handle fills the image word");

static f32 dv_ov_clamp01(f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
static f32 dv_ov_frac(f32 x) { return x - floorf(x); }
// Smoothstep on 0..1: 0.5 maps to 0.5, and 0.25 maps to 0.15625.
static f32 dv_ov_smooth(f32 x) { return x * x * (3.0f - 2.0f * x); }
// The whole part modulo 256: colour channels and alphas are whole numbers 0..255.
static f32 dv_ov_byte(f32 x) {
    // NaN and values beyond ±1e9 give 0 before the integer cast. In range, for example, 300.7
    // becomes 300 and then 44.
    if (!(x > -1e9f && x < 1e9f)) return 0.0f;
    const i64 v = (i64)x;
    return (f32)(u32)(v & 255);
}

static const f32 kTau = 6.2831853f;
static const f32 kRadToDeg = 57.29578f;

// Attaches the box to the root's top-left corner, so `x` and `y` are screen positions of its own
// top-left corner.
static void dv_ov_float(UIWidgetDesc* d, f32 x, f32 y, i16 z) {
    d->floating.attachTo = LYT_ATTACH_TO_ROOT;
    d->floating.attachPoints = Lyt_FloatingAttachPoints{0, 0};
    d->floating.offset = Lyt_Vector2{x, y};
    d->floating.zIndex = z;
    d->floating.pointerCaptureMode = 0;  // captures the pointer
}

static void dv_ov_box(UIWidgetDesc* d, f32 w, f32 h) {
    d->sizing.width = Lyt_SizingAxis{w, w, LYT_SIZING_FIXED};
    d->sizing.height = Lyt_SizingAxis{h, h, LYT_SIZING_FIXED};
}

static void dv_ov_element(const UIWidgetDesc* d) {
    Lyt__OpenElement();
    ui_widget_submit(d);
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// Dust

void dv_ui_dust_haze(f32 t, u32* alpha, f32* blur) {
    // `d` is the time left out of 3 s. Example: at t = 0.8, fin and fout are 1, giving alpha 70
    // and blur 6. At t = 2.875, fin is 0.5, giving alpha 35 and blur 3. At t = 0 or t ≥ 3 both are
    // 0.
    const f32 d = 3.0f - t > 0.0f ? 3.0f - t : 0.0f;
    const f32 fin = dv_ov_clamp01(4.0f * d), fout = dv_ov_clamp01(1.25f * t), fin2 = fin * fin;
    *alpha = (u32)dv_ov_byte((210.0f - 140.0f * fin) * fin2 * fout);
    *blur = (18.0f - 12.0f * fin) * fin2 * fout;
}

void dv_ui_dust_overlay(EcsWorld* w, const DvHudLayout* layout, const DvPod* pod) {
    const f32 W = layout->width, H = layout->height, t = pod->dust_time, age = pod->age;
    const f32 d = 3.0f - t > 0.0f ? 3.0f - t : 0.0f;
    u32 haze_alpha;
    f32 blur;
    dv_ui_dust_haze(t, &haze_alpha, &blur);

    UIWidgetDesc haze = {};
    haze.id = ui_id("DustHaze");
    dv_ov_box(&haze, W, H);
    dv_ov_float(&haze, 0.0f, 0.0f, 48);
    haze.backgroundColor = Lyt_Color{92, 74, 54, (f32)haze_alpha};
    haze.backdrop.blur = blur;
    dv_ov_element(&haze);

    const DvFx* fx = (const DvFx*)ecs_resource_get(w, ecs_resource_find(w, "DvFx"));
    // Half the screen diagonal: puffs start out this far from the centre and are drawn inward as
    // `e` changes.
    const f32 M = sqrtf((W * W + H * H) * 0.25f);
    for (u32 i = 0; i < 32; ++i) {
        // Multiples of 0.618... spread `v` evenly over 0..1 with no repeats between indices.
        const f32 v = dv_ov_frac(0.6180339f * (f32)i);
        // Small puffs are indices 0..4 and, among 20..31, every index with a remainder of 1 mod 3.
        // They get narrower size and alpha ranges.
        const b32 small = i < 5 || (i >= 20 && i % 3 == 1);
        const f32 b = small ? 0.07f * v + 0.592f : 0.147f * v + 0.718f;
        const f32 a = small ? 0.22f * v + 0.132f : 0.462f * v + 0.528f;
        const f32 wf = small ? 0.2f * v + 0.12f : 0.42f * v + 0.48f;
        // The puffs fade out one after another, each 0.015 s later than the previous, as `d` runs
        // down.
        const f32 e = dv_ov_smooth(dv_ov_clamp01((d - 0.015f * (f32)i) * 2.2222223f));
        f32 omega = i < 20 ? 0.09f : 0.22f;
        if (i % 2 == 0) omega = -omega;
        const f32 phi = age * omega + 2.3999631f * (f32)i;
        const f32 p = sinf(0.7f * age + (f32)i), q = cosf(1.7f * (f32)i + 0.55f * age);
        const f32 l = i < 20 ? 0.6f * v + b : 0.22f * v + 0.28f;
        const f32 j = dv_ov_clamp01((t - (1.1f - a)) * 1.4285715f);
        const f32 k = dv_ov_smooth(j) * e;
        // Nearly invisible puffs are skipped, so no element or id is submitted for them this
        // frame.
        if (k <= 0.003f) continue;
        const f32 n = (1.9f - (2.7f - 1.8f * e) * e * e) * wf;
        const f32 cx = cosf(phi) * n * M + W * 0.5f + 0.03f * W * p;
        const f32 cy = sinf(phi) * n * 0.8f * M + H * 0.5f + 0.03f * H * q;
        const f32 o = (e * e * (0.9f - 0.6f * e) + 0.7f) * l * H;
        const f32 side = o * (1.0f + 0.04f * d);
        const f32 half = o * (0.5f + 0.02f * d);
        UIWidgetDesc puff = {};
        puff.id = ui_idi("DustPuff", i);
        dv_ov_box(&puff, side, side);
        dv_ov_float(&puff, cx - half, cy - half, 49);
        if (i % 3 == 0)
            puff.backgroundColor = Lyt_Color{dv_ov_byte(100 + 30 * v), dv_ov_byte(82 + 24.6f * v), dv_ov_byte(61 + 18.3f * v), 0};
        else
            puff.backgroundColor =
                Lyt_Color{dv_ov_byte(170 + 40 * v), dv_ov_byte(139.4f + 32.8f * v), dv_ov_byte(103.7f + 24.4f * v), 0};
        puff.backgroundColor.a = dv_ov_byte((i < 20 ? 215.0f : 255.0f) * k);
        // Without the effects resource the puff keeps the zeroed image word.
        if (fx) memcpy(&puff.image, &fx->smoke_texture, sizeof puff.image);  // the texture handle as the image word
        puff.transform.enabled = 1;
        puff.transform.scale = Lyt_Vector2{1, 1};
        // Even puffs turn one way and odd ones the other, at 14 degrees per second, each from its
        // own starting angle.
        puff.transform.rotation = (i % 2 == 0 ? -14.0f : 14.0f) * age + 47.0f * (f32)i;
        dv_ov_element(&puff);
    }
}

// ---------------------------------------------------------------------------------------------
// Lens

b32 dv_ui_lens_drop(DvLensDrop* out, u32 i, f32 wet, f32 age, f32 speed, f32 W, f32 H) {
    memset(out, 0, sizeof *out);
    // Speed is mapped to 0..1 over 25..110: at 67.5 it is 0.5, and it is 0 at or below 25.
    const f32 s = dv_ov_clamp01((speed - 25.0f) / 85.0f);
    const f32 D = dv_ov_smooth(s);
    const f32 fall = (3.6f - 2.4f * s) * s * s;
    const f32 slide = (0.66f - 0.44f * s) * s * s + 0.08f;
    const f32 stretch = (10.5f - 7.0f * s) * s * s + 0.8f;
    const f32 fi = (f32)i;
    const f32 h = dv_ov_frac(0.6180339f * fi), g = dv_ov_frac(0.7548777f * fi), m = dv_ov_frac(0.5698403f * fi);
    // Wetness gates which indices exist: at wet 0.5 only drops with `g` up to 0.55 pass. At wet 0
    // the life below is 0, so no drop shows.
    if (!(g <= 1.1f * wet)) return 0;
    const f32 o = (0.9f * m + 0.5f + fall) * age + h;
    // `u` is the phase within a drop's cycle and `c` counts cycles, so `A` and `B` pick a new spot
    // every cycle.
    const f32 u = dv_ov_frac(o), c = floorf(o);
    const f32 A = dv_ov_frac(5.71f * g + 0.613f * c);
    const f32 B = dv_ov_frac(0.371f * c + 7.13f * h);
    const f32 ca = cosf(kTau * B), sa = sinf(kTau * B);
    // The run direction blends from straight down (0, 1) when slow toward radial (cos, sin) when
    // fast, then is normalised. Clamping the length at 0.001 keeps the division finite.
    f32 F = ca * D, G = sa * D + 1.0f - D;
    f32 len = sqrtf(F * F + G * G);
    if (len < 0.001f) len = 0.001f;
    F /= len, G /= len;
    const f32 appear = dv_ov_smooth(dv_ov_clamp01(20.0f * u));
    const f32 run = dv_ov_smooth(dv_ov_clamp01((u - 0.25f) * 1.3333334f));
    // The drop appears over the first 5% of a cycle, starts running at a quarter, and fades as
    // run² grows. Lives of 0.02 or less are dropped.
    const f32 L = appear * (1.0f - run * run) * wet;
    if (!(L > 0.02f)) return 0;
    const f32 N = 0.55f * A + 0.38f;
    const f32 O = H * run * (m + 0.5f) * slide;
    const f32 x = (ca * N + 1.0f) * W * 0.5f + O * F;
    const f32 y = sa * N * 0.475f * H + H * 0.5f + O * G;
    const f32 r = (0.028f * m * m * m + 0.006f + 0.006f * h) * H;
    const f32 S = (run * stretch * (h + 0.4f) + 1.0f) * r;
    out->x = x - r * 0.5f;
    out->y = y - S * 0.5f;
    out->width = r;
    out->length = S;
    // A straight-down run, F = 0 and G = 1, gives rotation 0, so the long side of the box stays
    // vertical.
    out->rotation = -atan2f(F, G) * kRadToDeg;
    out->life = L;
    // Only drops wider than 0.9% of the height get a glint, which is at least 2 across.
    out->glint = r > 0.009f * H;
    out->glint_size = 0.22f * r > 2.0f ? 0.22f * r : 2.0f;
    out->glint_x = x - 0.18f * r;
    out->glint_y = y - 0.32f * S;
    return 1;
}

void dv_ui_lens_overlay(const DvHudLayout* layout, const DvPod* pod, f32 speed) {
    // Each drop and its glint use the drop's index in their ids, so skipped drops leave gaps but
    // never shift the others.
    for (u32 i = 0; i < 90; ++i) {
        DvLensDrop drop;
        if (!dv_ui_lens_drop(&drop, i, pod->lens_wet, pod->age, speed, layout->width, layout->height)) continue;
        const f32 L = drop.life, r = drop.width;
        UIWidgetDesc d = {};
        d.id = ui_idi("LensDrop", i);
        dv_ov_box(&d, r, drop.length);
        dv_ov_float(&d, drop.x, drop.y, 49);
        d.cornerRadius = Lyt_CornerRadius{r * 0.5f, r * 0.5f, r * 0.5f, r * 0.5f};
        d.backgroundColor = Lyt_Color{200, 220, 235, dv_ov_byte(22.0f * L)};
        d.border.color = Lyt_Color{255, 255, 255, dv_ov_byte(70.0f * L)};
        d.border.width = Lyt_BorderWidth{1, 1, 1, 1};
        d.backdrop.blur = (0.12f * r + 2.0f) * L;
        d.transform.enabled = 1;
        d.transform.scale = Lyt_Vector2{1, 1};
        d.transform.rotation = drop.rotation;
        dv_ov_element(&d);
        if (!drop.glint) continue;
        const f32 q = drop.glint_size;
        UIWidgetDesc g = {};
        g.id = ui_idi("LensGlint", i);
        dv_ov_box(&g, q, q);
        dv_ov_float(&g, drop.glint_x, drop.glint_y, 49);
        g.cornerRadius = Lyt_CornerRadius{q * 0.5f, q * 0.5f, q * 0.5f, q * 0.5f};
        g.backgroundColor = Lyt_Color{255, 255, 255, dv_ov_byte(200.0f * L)};
        dv_ov_element(&g);
    }
}
