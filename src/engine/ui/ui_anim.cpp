// UI animation curves and smoothing.
#include "engine/ui/ui_anim.h"

#include <math.h>

#include "lib/log.h"
#include "lib/memory.h"

void ui_anim_table_init(UIAnimTable* table, Allocator* allocator, u32 capacity) {
    KX_ASSERT(capacity == 0 || is_power_of_two(capacity));
    table->capacity = capacity;
    table->frame = 1;
    table->entries = capacity ? (UIAnimEntry*)allocator_alloc(allocator, (u64)capacity * sizeof(UIAnimEntry), 16, 1) : nullptr;
    for (u32 i = 0; i < capacity; ++i) table->entries[i] = {};
}

void ui_anim_table_tick(UIAnimTable* table) {
    if (!table) return;
    table->frame += 1;
    for (u32 i = 0; i < table->capacity; ++i) {
        UIAnimEntry* e = &table->entries[i];
        if (e->id != 0 && table->frame - e->last_frame > 2) {
            e->id = 0;
            e->value = 0;
        }
    }
}

f32 ui_anim_smooth(UIAnimTable* table, u32 id, f32 target, f32 rate, f32 dt) {
    if (!table || id == 0 || table->capacity == 0) return target;
    u32 mask = table->capacity - 1;
    UIAnimEntry* entry = nullptr;
    for (u32 i = 0; i < table->capacity; ++i) {
        UIAnimEntry* e = &table->entries[((id & mask) + i) & mask];
        if (e->id == id) {
            entry = e;
            break;
        }
        if (e->id == 0) {
            e->id = id;
            e->value = 0;
            entry = e;
            break;
        }
    }
    if (!entry) return target;
    entry->last_frame = table->frame;
    f32 value = entry->value;
    f32 v = value + (target - value) * rate * dt;
    if ((value < target && v > target) || (value > target && v < target)) v = target;
    entry->value = v;
    return v;
}

// The cubic Bezier of an easing as polynomial coefficients in s.
struct UIBezier {
    f32 ax, bx, cx, ay, by, cy;
};

static f32 bezier_x(const UIBezier* b, f32 s) { return ((b->ax * s + b->bx) * s + b->cx) * s; }
static f32 bezier_y(const UIBezier* b, f32 s) { return ((b->ay * s + b->by) * s + b->cy) * s; }
static f32 bezier_dx(const UIBezier* b, f32 s) { return (3.0f * b->ax * s + 2.0f * b->bx) * s + b->cx; }

// The parameter s whose X(s) is t: Newton first, bisection on [0, 1] when Newton leaves the range,
// stalls on a flat slope or does not settle in 8 steps.
static f32 bezier_solve(const UIBezier* b, f32 t) {
    f32 s = t;
    for (u32 i = 0; i < 8; ++i) {
        f32 e = bezier_x(b, s) - t;
        if (fabsf(e) < 1e-6f) {
            if (s >= 0.0f && s <= 1.0f) return s;
            break;
        }
        f32 d = bezier_dx(b, s);
        if (fabsf(d) < 1e-6f) break;
        s = s - e / d;
    }
    f32 lo = 0.0f, hi = 1.0f;
    s = t;
    for (u32 i = 0; i < 32; ++i) {
        f32 x = bezier_x(b, s);
        if (fabsf(x - t) < 1e-6f) return s;
        if (x < t) lo = s;
        else hi = s;
        s = (lo + hi) * 0.5f;
    }
    return s;
}

static f32 ease_cubic(const UIEasing* e, f32 t) {
    if (!(t > 0.0f)) return 0.0f;
    if (t >= 1.0f) return 1.0f;
    UIBezier b;
    b.cx = 3.0f * e->x1;
    b.bx = 3.0f * (e->x2 - e->x1) - b.cx;
    b.ax = 1.0f - b.cx - b.bx;
    b.cy = 3.0f * e->y1;
    b.by = 3.0f * (e->y2 - e->y1) - b.cy;
    b.ay = 1.0f - b.cy - b.by;
    f32 y = bezier_y(&b, bezier_solve(&b, t));
    f32 lo = fminf(fminf(e->y1, e->y2), 0.0f);
    f32 hi = fmaxf(fmaxf(e->y1, e->y2), 1.0f);
    return fminf(fmaxf(y, lo), hi);
}

static f32 ease_steps(const UIEasing* e, f32 t) {
    i64 n = e->steps ? (i64)e->steps : 1;
    i64 jumps = n;
    if (e->step_position == UI_STEP_NONE) jumps = n - 1;
    else if (e->step_position == UI_STEP_BOTH) jumps = n + 1;
    if (jumps < 1) return t >= 1.0f ? 1.0f : 0.0f;
    f32 k = floorf((f32)n * t);
    if (e->step_position == UI_STEP_START || e->step_position == UI_STEP_BOTH) k += 1.0f;
    if (!(k >= 0.0f)) k = 0.0f;
    if (k > (f32)jumps) k = (f32)jumps;
    return k / (f32)jumps;
}

f32 ui_ease(UIEasing easing, f32 t) {
    if (easing.kind == UI_EASE_CUBIC_BEZIER) return ease_cubic(&easing, t);
    if (easing.kind == UI_EASE_STEPS) return ease_steps(&easing, t);
    return t;
}

f32 ui_anim_tween(UITween* tw, f32 target, f32 duration, UIEasing easing, f32 dt) {
    if (!tw->initialized) {
        tw->current = tw->start = tw->end = tw->reverse_start = target;
        tw->shortening = 1.0f;
        tw->progress = 0.0f;
        tw->duration = 0.0f;
        tw->easing = easing;
        tw->active = 0;
        tw->initialized = 1;
        return target;
    }
    if (target == tw->end) {
        if (tw->active && dt > 0.0f) {
            tw->progress = fminf(tw->progress + dt / tw->duration, 1.0f);
            tw->current = tw->start + ui_ease(tw->easing, tw->progress) * (tw->end - tw->start);
            if (tw->progress >= 1.0f) {
                tw->active = 0;
                tw->current = tw->end;
            }
        }
        return tw->current;
    }
    f32 c = tw->current;
    f32 factor = 1.0f;
    if (tw->active && target == tw->reverse_start) {
        factor = ui_ease(tw->easing, tw->progress) * tw->shortening + (1.0f - tw->shortening);
        factor = fminf(fmaxf(factor, 0.0f), 1.0f);
        tw->reverse_start = tw->end;
    } else {
        tw->reverse_start = c;
    }
    tw->progress = 0.0f;
    tw->shortening = factor;
    tw->easing = easing;
    tw->start = c;
    tw->end = target;
    tw->duration = factor * duration;
    tw->active = tw->duration > 0.0f;
    if (tw->active) return c;
    tw->current = target;
    return target;
}

f32 ui_anim_keyframes(f32 t, const UIKeyframe* keys, u32 count) {
    if (!keys || count == 0) return 0.0f;
    if (t <= keys[0].time) return keys[0].value;
    for (u32 i = 1; i < count; ++i) {
        if (t < keys[i].time) {
            const UIKeyframe* a = &keys[i - 1];
            const UIKeyframe* b = &keys[i];
            f32 span = b->time - a->time;
            f32 u = span > 0.0f ? (t - a->time) / span : 1.0f;
            return a->value + ui_ease(a->easing, u) * (b->value - a->value);
        }
    }
    return keys[count - 1].value;
}
