// UI font families: a family of installed faces asked for by weight, slant and width, and the
// fallback order for code points a font lacks.
//
// A family holds up to eight family names in preference order. The first style resolved settles
// the name once: the first name the OS can open (or, when none can, the platform's face) becomes
// the family's current name, logged as "ui font-family: using %". Each style (weight 100..900 in
// steps of 100, italic, width class 1..9) opens one OS face and turns it into a runtime font slot,
// kept in the family's style cache (16 styles at most); styles whose faces are the same face share
// one slot. Two built-in families exist: "os-system" (the platform's user-interface face, also the
// UI system family that ends every fallback order) and "os-mono" (the platform's monospace face).
//
// Fallback for a code point missing from a style's font, in order: fonts already opened for the
// family's later names, the next later names (opened lazily, each at most once, 8 kept per style),
// the platform's face for the code point (asked once per family, width, italic, weight and code
// point, failures included), then the UI system family.
//
// Rules for callers:
// - Main thread only. Families are never destroyed; their records never move.
// - Style key: weight in bits 0..15 (0 means 400), italic in bits 16..23 (non-zero: italic), width
//   class in bits 24..31 (0 means 5).
// - Names given to ui_load_font_family and ui_load_font_family_os are copied into the UI system's
//   arena; callers' strings need not outlive the call. A cache folder given is kept, not copied.
// - Log lines use the category "ui".
#pragma once
#include "engine/ui/ui_fonts.h"
#include "lib/strings.h"

struct UIFontContext;
struct MsdfGlyph;

enum {
    UI_FONT_FAMILY_NAMES = 8,
    UI_FONT_FAMILY_STYLES = 16,
    UI_FONT_STYLE_FALLBACKS = 8,
    UI_FONT_FAMILY_SLOTS_MAX_DEFAULT = 1024,
};

// A fallback font kept by a style, and the candidate it was opened for.
struct UIFontFallback {
    UIFontHandle font;
    u8 candidate;
};

struct UIFontStyleEntry {
    u16 weight;  // 100..900 in steps of 100
    u8 italic;   // 0 or 1
    u8 width;    // width class 1..9, 5 normal
    UIFontHandle font;
    u32 fallback_count;
    UIFontFallback fallbacks[UI_FONT_STYLE_FALLBACKS];
    u8 next_candidate;
};

struct UIFontFamily {
    String64Bytes name;        // the first name given, "os-system" or "os-mono"
    u32 style_count;
    UIFontStyleEntry styles[UI_FONT_FAMILY_STYLES];
    const char* current_name;  // the name used in OS requests; null: the platform's face
    u32 monospace;             // "os-mono": a request without a name asks for the monospace face
    const char* cache_folder;  // null or "": the UI system's folder
    u32 name_count;
    char* names[UI_FONT_FAMILY_NAMES];
    u32 chosen;     // index in names of the name that opened (name_count when none did)
    u32 announced;  // 1 once chosen is settled
};

// The first four bytes of an entry as a style key.
u32 ui_font_style_key(const UIFontStyleEntry* entry);
// weight | italic << 16 | width << 24
u32 ui_font_style_make(u32 weight, b32 italic, u32 width);

// Up to 8 names in preference order (more are ignored); count 0 gives the "os-system" family.
UIFontFamilyHandle ui_load_font_family(UISystem* ui, const char* const* names, u32 count, const char* cache_folder);
// A family of one name, or the "os-system" family when name is null.
UIFontFamilyHandle ui_load_font_family_os(UISystem* ui, const char* name, const char* cache_folder);
UIFontFamilyHandle ui_load_font_family_mono(UISystem* ui, const char* cache_folder);
// The UI system family ("os-system"), created on first need and kept; 0 when it cannot be made.
UIFontFamilyHandle ui_system_font_family(UISystem* ui);

UIFontFamily* ui_font_family_get(const UISystem* ui, UIFontFamilyHandle family);
// The family at a slot index at its current generation, with its handle; null when none.
UIFontFamily* ui_font_family_at(const UISystem* ui, u32 index, UIFontFamilyHandle* handle);
u32 ui_font_family_index(const UISystem* ui, const UIFontFamily* family);

// The font of a family style; 0 when the family or style cannot be resolved.
UIFontHandle ui_family_font(UISystem* ui, UIFontFamilyHandle family, u32 style_key);
UIFontStyleEntry* ui_family_style(UISystem* ui, UIFontFamily* family, u32 style_key);
UIFontStyleEntry* ui_family_resolve(UISystem* ui, UIFontFamily* family, u32 style_key);
b32 ui_family_slots_reserve(UISystem* ui);

// The glyph of cp in the context's fallback order, with its font slot index in *out_slot; null
// (and the primary slot) when no font of the order has it.
const MsdfGlyph* ui_font_glyph_fallback(UISystem* ui, const UIFontContext* ctx, u32 cp, u32* out_slot);

// The steps of the fallback order (open to tests).
const MsdfGlyph* ui_fallback_find_kept(UISystem* ui, UIFontStyleEntry* entry, u32 cp, u32 lo, u32 hi, u32* out_slot);
const MsdfGlyph* ui_fallback_open_next(UISystem* ui, const UIFontContext* ctx, u32 cp, u32 limit, u32* out_slot);
u32 ui_fallback_open_candidate(UISystem* ui, const UIFontContext* ctx, u32 candidate, UIFontHandle* out);
b32 ui_fallback_has_face(const UISystem* ui, const UIFontStyleEntry* entry, u64 face_hash);
const MsdfGlyph* ui_fallback_platform_face(UISystem* ui, const UIFontContext* ctx, u32 cp, u32* out_slot);
// The number of later names a family's fallback order tries (R).
u32 ui_fallback_later_names(const UIFontFamily* family);
