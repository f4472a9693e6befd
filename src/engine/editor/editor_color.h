// Editor colours: the arithmetic shared by the colour picker and the colour rows.
//
// The editor keeps colours sRGB-encoded with channels nominally in 0..1; nothing here converts
// between sRGB and linear except the screen sample's undoing of the display grade. Bytes of a
// channel are trunc(clamp(c, 0, 1) * 255 + 0.5); the value itself is never clamped by showing it.
// Also here: the built-in library of named colours (six constant groups, scanned in order; the
// browser searches its names with editor_search_matches) and the picker's number-cell and
// alpha-track rules.
//
// Rules for callers: pure functions, any thread; texts returned as String views either point into
// constant tables or into the calling thread's temporary arena (valid until it is reset).
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/strings.h"

struct UITextField;

struct ColorLibraryEntry {
    const char* name;
    u32 rgb24;  // 0xRRGGBB
};

struct ColorLibraryGroup {
    const char* name;
    const ColorLibraryEntry* entries;
    u32 entry_count;
};

enum { EDITOR_COLOR_GROUPS = 6, EDITOR_COLOR_PALETTE = 7 };

// Hue in [0, 1) (0 for greys), saturation and value.
void editor_rgb_to_hsv(f32 r, f32 g, f32 b, f32* h, f32* s, f32* v);
// Writes r, g, b from hue, saturation and value; nothing is clamped; hue 1 gives red.
void editor_color_hsv_to_rgb(f32 h, f32 s, f32 v, f32* r, f32* g, f32* b);
// HSV of (r, g, b), keeping `keep_h` when the new saturation is below 0.001 (greys keep the hue
// the user last chose).
void editor_color_rgb_to_hsv_keep(f32 r, f32 g, f32 b, f32 keep_h, f32* h, f32* s, f32* v);

u32 editor_color_byte(f32 c);
u32 editor_color_rgb24(const ColorF32* c);
// "#RRGGBB" of rgb24 into out (7 bytes, no NUL).
void editor_color_hex7(u32 rgb24, char out[7]);

// "#RRGGBB" of the colour in the thread's temporary arena (alpha is not part of it).
String editor_color_to_hex(const ColorF32* c);
// Parses an optional "#" and exactly six hexadecimal digits into r, g, b (alpha kept); anything
// else changes nothing and returns 0.
b32 editor_color_parse_hex(const char* text, u32 length, ColorF32* c);
// The hex cell's commit: the field's text through editor_color_parse_hex.
void editor_hex_to_color(UITextField* field, ColorF32* c);
// "0".."9", "A".."F", "a".."f" and "#".
b32 editor_hex_char_ok(u32 cp);

// The library, in its order.
const ColorLibraryGroup* editor_color_library(void);
// The first library entry of this rgb24 (groups and entries in order), else null.
const ColorLibraryEntry* editor_color_library_find(u32 rgb24);
// The header's name of a colour: its library name or "Custom".
const char* editor_color_name(u32 rgb24);
// The palette's seven colours ("Cliffside").
const u32* editor_color_palette(void);

// Turns a displayed pixel (sRGB-encoded) back into a colour value before the display grade and
// the exposure (an exposure of 0 or below counts as 0.000001). The result is not clamped.
void editor_color_sample_to_value(const f32 sample[3], f32 exposure, f32 out[3]);

// Columns of the alpha track's checkerboard for a track of this width (0 when not laid out).
u32 editor_color_alpha_columns(f32 track_width);
// The slider number cell's typed text: a float after white space and an optional sign, divided by
// range (when above 0) and clamped to 0..1. Returns 0 and leaves *out when the text is no number.
b32 editor_color_parse_slider(const char* text, u32 length, f32 range, f32* out);
// The number cell's filter: '-', '.' and '0'..'9'.
b32 editor_color_picker_num_filter(u32 cp);
