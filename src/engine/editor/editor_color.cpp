/*
 * Colour helpers for the editor's colour picker: RGB and HSV conversion in the 0..1 range,
 * rounding to 8-bit channels, '#RRGGBB' formatting and parsing, character filters for the picker's
 * text fields, and mapping of a sampled colour to an exposure-scaled value. Named colours sit in
 * constant groups; lookups search them in group order and fall back to "Custom". Nothing is shared
 * between calls except these constant tables, and hex text is built in the thread's temporary
 * arena.
 */
#include "engine/editor/editor_color.h"

#include <math.h>

#include "engine/ui/ui_text_field.h"
#include "lib/allocator_arena_native.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

static const ColorLibraryEntry editor_color_key_light[] = {
    {"Noon Sun", 0xFFF4E2},   {"Golden Hour", 0xFFC97A},  {"Late Amber", 0xE8994A}, {"Overcast Grey", 0xC9CED6},
    {"Blue Hour", 0x8FA8D8},  {"Moonlit Steel", 0x9FB3C8}, {"Firelight", 0xFF8B4A}, {"Sodium Street", 0xFFB347},
};
static const ColorLibraryEntry editor_color_foliage[] = {
    {"Moss Sign Green", 0x4B8529}, {"Fern Shadow", 0x2F5A22}, {"Dry Grass", 0xB6A75B},    {"Sage Dust", 0x8FA37A},
    {"Pine Deep", 0x1F3A24},       {"Spring Shoot", 0x7FC24A}, {"Olive Canopy", 0x6B7A32}, {"Lichen Pale", 0xC3CFA3},
};
static const ColorLibraryEntry editor_color_rock[] = {
    {"Cliff Sandstone", 0xB09A7C}, {"Wet Slate", 0x4A5058}, {"Dry Slate", 0x7C838C},  {"Red Clay", 0xA85C3C},
    {"Chalk White", 0xE4DCCB},     {"Basalt", 0x2E3136},    {"River Silt", 0x8A7A63}, {"Gravel Cool", 0x6E747C},
};
static const ColorLibraryEntry editor_color_character[] = {
    {"Skin Fair", 0xF0C8A8},    {"Skin Mid", 0xC98F65},   {"Skin Deep", 0x7A4A32},
    {"Hair Ash", 0x4A4640},     {"Hair Copper", 0xA5542A}, {"Cloth Indigo", 0x3D476B},
    {"Cloth Rust", 0xB0524C},   {"Cloth Bone", 0xDCD3C0},  {"Leather Tan", 0x9A6B42},
};
static const ColorLibraryEntry editor_color_signal[] = {
    {"Signal Red", 0xC8503C},    {"Signal Amber", 0xD98C33},  {"Signal Green", 0x3F8F5A},
    {"Signal Blue", 0x4A7FA8},   {"Editor Accent", 0x6F74E8}, {"Warn Ochre", 0xC98A2E},
    {"Error Crimson", 0xA5474A}, {"Neutral Ink", 0x15171B},   {"Neutral Paper", 0xDCDEE2},
};
static const ColorLibraryEntry editor_color_atmosphere[] = {
    {"Fog Cool", 0xA8B4BE},   {"Fog Warm", 0xD8C4AC},    {"Dust Haze", 0xC2A98A},  {"Night Teal", 0x1B2733},
    {"Smoke", 0x5A5F66},      {"Ember Glow", 0xFF6A3C},  {"Sky Zenith", 0x3C6FA8}, {"Sky Horizon", 0xB9C9D8},
};

#define EDITOR_COLOR_GROUP(name, entries) {name, entries, (u32)(sizeof(entries) / sizeof(entries[0]))}
static const ColorLibraryGroup editor_color_groups[EDITOR_COLOR_GROUPS] = {
    EDITOR_COLOR_GROUP("Key light", editor_color_key_light),   EDITOR_COLOR_GROUP("Foliage", editor_color_foliage),
    EDITOR_COLOR_GROUP("Rock & ground", editor_color_rock),    EDITOR_COLOR_GROUP("Character", editor_color_character),
    EDITOR_COLOR_GROUP("UI & signal", editor_color_signal),    EDITOR_COLOR_GROUP("Atmosphere", editor_color_atmosphere),
};
#undef EDITOR_COLOR_GROUP

static const u32 editor_color_palette_rgb[EDITOR_COLOR_PALETTE] = {0x4B8529, 0xB09A7C, 0x3D476B, 0xC8503C,
                                                                   0xFFC97A, 0x4A5058, 0x8FA8D8};

static const char editor_hex_digits[] = "0123456789ABCDEF";

// Hue comes out in 0..1, one sixth per sector. Example: (1, 0.5, 0) has max 1 and min 0, so s = 1,
// v = 1 and h = 0.5 / 6 ≈ 0.083. Greys give h = 0 and s = 0.
void editor_rgb_to_hsv(f32 r, f32 g, f32 b, f32* h, f32* s, f32* v) {
    f32 mx = r > g ? (r > b ? r : b) : (g > b ? g : b);
    f32 mn = r < g ? (r < b ? r : b) : (g < b ? g : b);
    f32 d = mx - mn;
    *v = mx;
    *s = mx > 0.0f ? d / mx : 0.0f;
    if (!(d > 0.0f)) {
        *h = 0.0f;
        return;
    }
    f32 k;
    // With red largest and blue above green, 6 is added so the hue wraps to the top of the range
    // instead of going negative.
    if (mx == r) k = (g - b) / d + (g < b ? 6.0f : 0.0f);
    else if (mx == g) k = (b - r) / d + 2.0f;
    else k = (r - g) / d + 4.0f;
    *h = k * 0.16666667f;
}

// Expects h in 0..1; q is the chroma, x the middle channel before m is added. Example: h ≈ 0.083,
// s = 1, v = 1 gives k = 0.5, x = 0.5 and (1, 0.5, 0), the inverse of the case above.
void editor_color_hsv_to_rgb(f32 h, f32 s, f32 v, f32* r, f32* g, f32* b) {
    f32 q = s * v;
    f32 k = 6.0f * h;
    f32 x = q * (1.0f - fabsf(fmodf(k, 2.0f) - 1.0f));
    f32 m = v - q;
    f32 c[3];
    if (k < 1.0f) c[0] = q, c[1] = x, c[2] = 0.0f;
    else if (k < 2.0f) c[0] = x, c[1] = q, c[2] = 0.0f;
    else if (k < 3.0f) c[0] = 0.0f, c[1] = q, c[2] = x;
    else if (k < 4.0f) c[0] = 0.0f, c[1] = x, c[2] = q;
    else if (k < 5.0f) c[0] = x, c[1] = 0.0f, c[2] = q;
    else c[0] = q, c[1] = 0.0f, c[2] = x;
    *r = c[0] + m;
    *g = c[1] + m;
    *b = c[2] + m;
}

void editor_color_rgb_to_hsv_keep(f32 r, f32 g, f32 b, f32 keep_h, f32* h, f32* s, f32* v) {
    editor_rgb_to_hsv(r, g, b, h, s, v);
    // Near-greys have no defined hue; keeping the caller's hue stops it jumping to 0 when
    // saturation reaches zero.
    if (*s < 0.001f) *h = keep_h;
}

u32 editor_color_byte(f32 c) {
    // NaN compares false both ways and lands on 0.
    f32 x = c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;
    // Rounds to the nearest byte; 0.5 gives 128 and 1.2 gives 255.
    return (u32)(x * 255.0f + 0.5f);
}

u32 editor_color_rgb24(const ColorF32* c) {
    return editor_color_byte(c->r) << 16 | editor_color_byte(c->g) << 8 | editor_color_byte(c->b);
}

// Writes exactly seven characters with no terminating NUL, high nibble first in uppercase;
// 0x12AB3C gives "#12AB3C".
void editor_color_hex7(u32 rgb24, char out[7]) {
    out[0] = '#';
    for (u32 i = 0; i < 6; ++i) out[1 + i] = editor_hex_digits[(rgb24 >> (20 - 4 * i)) & 15];
}

String editor_color_to_hex(const ColorF32* c) {
    ThreadContext* t = tctx_get();
    Allocator temp;
    // The text is allocated in the thread's first temporary arena, or the fallback arena when
    // there is none, and belongs to that arena.
    allocator_from_arena(&temp, t && t->temp[0] ? t->temp[0] : tctx_fallback_arena());
    StringBuilder sb;
    sb_create(&sb, 8, &temp);
    char hex[7];
    editor_color_hex7(editor_color_rgb24(c), hex);
    sb_append(&sb, hex, 7);
    return String{sb.buf, (u32)sb.len};
}

static i32 editor_hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

b32 editor_color_parse_hex(const char* text, u32 length, ColorF32* c) {
    if (!text || !c) return 0;
    // Accepts an optional '#' and then exactly six hex digits of either case; the colour is
    // written only after all six pass, so a failed parse leaves it unchanged. Example: "#FF8000"
    // gives 1, about 0.502 and 0.
    if (length > 0 && text[0] == '#') ++text, --length;
    if (length != 6) return 0;
    u32 bytes[3];
    for (u32 i = 0; i < 3; ++i) {
        i32 hi = editor_hex_value(text[2 * i]), lo = editor_hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        bytes[i] = (u32)(hi * 16 + lo);
    }
    c->r = (f32)bytes[0] * 0.003921569f;
    c->g = (f32)bytes[1] * 0.003921569f;
    c->b = (f32)bytes[2] * 0.003921569f;
    return 1;
}

void editor_hex_to_color(UITextField* field, ColorF32* c) {
    if (!field) return;
    Lyt_String t = ui_text_field_text(field);
    // A negative length passes as 0, which fails the parse and leaves the colour as it was.
    editor_color_parse_hex(t.chars, t.length > 0 ? (u32)t.length : 0, c);
}

b32 editor_hex_char_ok(u32 cp) {
    // Judges one character at a time, so '#' passes anywhere; the parse decides whether the whole
    // text is valid.
    return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'F') || (cp >= 'a' && cp <= 'f') || cp == '#';
}

const ColorLibraryGroup* editor_color_library(void) { return editor_color_groups; }

// The first entry with the exact 24-bit value wins; null means no named match.
const ColorLibraryEntry* editor_color_library_find(u32 rgb24) {
    for (u32 g = 0; g < EDITOR_COLOR_GROUPS; ++g) {
        for (u32 i = 0; i < editor_color_groups[g].entry_count; ++i) {
            if (editor_color_groups[g].entries[i].rgb24 == rgb24) return &editor_color_groups[g].entries[i];
        }
    }
    return nullptr;
}

const char* editor_color_name(u32 rgb24) {
    const ColorLibraryEntry* e = editor_color_library_find(rgb24);
    return e ? e->name : "Custom";
}

const u32* editor_color_palette(void) { return editor_color_palette_rgb; }

void editor_color_sample_to_value(const f32 sample[3], f32 exposure, f32 out[3]) {
    f32 c[3];
    for (u32 i = 0; i < 3; ++i) {
        f32 x = sample[i];
        // Decodes each channel from sRGB to linear with the standard sRGB curve.
        c[i] = x > 0.04045f ? powf(x * 0.94786733f + 0.052132703f, 2.4f) : x * 0.07739938f;
    }
    f32 mx = fmaxf(c[0], fmaxf(c[1], c[2]));
    // At a maximum of exactly 0.76, f is 0.76 and k is 1, so the remapping starts as the identity
    // and joins the unchanged range without a step.
    if (mx >= 0.76f) {
        f32 f = 0.0576f / fmaxf(1.0f - mx, 0.0001f) + 0.52f;
        f32 k = (f - mx) * 0.15f + 1.0f;
        f32 t = mx - mx / k;
        for (u32 i = 0; i < 3; ++i) c[i] = (c[i] - t) * k * (f / mx);
    }
    f32 mn = fminf(c[0], fminf(c[1], c[2]));
    // The same lift goes on every channel: 0 for a minimum of 0, 0.04 at a minimum of 0.04,
    // matching the constant branch, and -mn for a negative minimum, which raises that channel to
    // 0.
    f32 toe = mn >= 0.04f ? 0.04f : 0.4f * sqrtf(fmaxf(mn, 0.0f)) - mn;
    // Exposure is floored so zero or negative values cannot divide by zero before the sRGB
    // re-encode.
    f32 e = fmaxf(exposure, 0.000001f);
    for (u32 i = 0; i < 3; ++i) {
        f32 x = (c[i] + toe) / e;
        out[i] = x > 0.0031308f ? powf(x, 0.41666666f) * 1.055f - 0.055f : 12.92f * x;
    }
}

u32 editor_color_alpha_columns(f32 track_width) {
    // One column per 5 pixels after 16 are taken off; 116 gives 20, and 16 or less gives 0.
    f32 n = (track_width - 16.0f) * 0.2f;
    return n > 0.0f ? (u32)n : 0u;
}

b32 editor_color_parse_slider(const char* text, u32 length, f32 range, f32* out) {
    char buf[32];
    str_copy_trunc(buf, sizeof buf, text ? text : "", text ? length : 0);
    f32 x = 0.0f;
    if (!str_parse_float(buf, &x)) return 0;
    // A positive range maps the typed number into 0..1; 128 with range 255 gives about 0.502. The
    // result is clamped, and *out is untouched when parsing fails.
    if (range > 0.0f) x /= range;
    *out = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
    return 1;
}

// Judges single characters, so '-' and '.' pass anywhere; the parse decides validity.
b32 editor_color_picker_num_filter(u32 cp) { return cp == '-' || cp == '.' || (cp >= '0' && cp <= '9'); }
