// UI font families: the family pool, style resolution over OS faces, and the fallback order.
#include "engine/ui/ui_font_family.h"

#include <string.h>

#include "engine/font/font_runtime.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_fonts.h"

// Weight (u16), italic (u8) and width (u8) fill four bytes ahead of the font handle at offset 8;
// the assertion pins that layout.
static_assert(offsetof(UIFontStyleEntry, font) == 8, "a style entry opens with its four-byte style key");

// Example: weight 700, italic, width 5 gives 0x2BC | 0x10000 | 0x05000000 = 0x050102BC. Italic
// takes bit 16 only, and width is masked to 8 bits.
u32 ui_font_style_make(u32 weight, b32 italic, u32 width) { return (weight & 0xFFFF) | (italic ? 1u : 0u) << 16 | (width & 0xFF) << 24; }

// Built from the entry's normalised fields, so it is the key after resolution, not the key first
// asked for.
u32 ui_font_style_key(const UIFontStyleEntry* e) { return ui_font_style_make(e->weight, e->italic, e->width); }

// ---------------------------------------------------------------------------------------------
// The pool

UIFontFamily* ui_font_family_get(const UISystem* ui, UIFontFamilyHandle family) {
    // The upper 32 bits of a handle are its generation; generation 0 means no family, so handle 0
    // gives null.
    if (!ui || !ui->fonts || (family >> 32) == 0) return nullptr;
    return handle_array_get(&ui->fonts->families, family);
}

UIFontFamily* ui_font_family_at(const UISystem* ui, u32 index, UIFontFamilyHandle* handle) {
    if (!ui || !ui->fonts || index >= ui->fonts->families.capacity) return nullptr;
    const HandleArray<UIFontFamily>* pool = &ui->fonts->families;
    // The handle is built from the slot's current generation, so a stale index still maps to
    // whatever the pool now holds there; the result is null when ui_font_family_get rejects it.
    UIFontFamilyHandle h = (UIFontFamilyHandle)pool->slots[index].generation << 32 | index;
    UIFontFamily* f = ui_font_family_get(ui, h);
    if (f && handle) *handle = h;
    return f;
}

u32 ui_font_family_index(const UISystem* ui, const UIFontFamily* family) {
    // Pointer difference from the records base: the family must be a record of this system's pool.
    return (u32)(family - ui->fonts->families.records);
}

b32 ui_family_slots_reserve(UISystem* ui) {
    HandleArray<UIFontFamily>* pool = &ui->fonts->families;
    // A pool without a maximum is limited to its current capacity.
    u32 limit = pool->max_capacity ? pool->max_capacity : pool->capacity;
    if (pool->count >= limit) {
        LOG_ERROR("ui", "ui: all % font family slots are in use; the family is not loaded", fa_u32(limit));
        return 0;
    }
    // Growth happens only when there is no freed slot to reuse and every allocated slot is taken.
    // The block must stay in place because callers keep UIFontFamily pointers, and styles keep
    // pointers into them.
    if (pool->free_head == HANDLE_ARRAY_NO_SLOT && pool->slots_used >= pool->capacity) {
        void* before = pool->block;
        handle_array_grow(handle_array_view(pool), pool->max_capacity, sizeof(UIFontFamily), &ui->fonts->family_allocator);
        KX_ASSERTF(pool->block == before, "assert triggered: ui: font family slots moved on growth");
    }
    return 1;
}

static UIFontFamilyHandle family_add(UISystem* ui, const UIFontFamily* record) {
    // Returns 0 when the UI system or its font state is missing, or when no slot can be reserved.
    if (!ui || !ui->fonts || !ui_family_slots_reserve(ui)) return 0;
    return handle_array_add(&ui->fonts->families, record);
}

static char* name_copy(UISystem* ui, const char* name) { return str_dup_len(&ui->allocator, name, cstr_len(name)); }

UIFontFamilyHandle ui_load_font_family_os(UISystem* ui, const char* name, const char* cache_folder) {
    UIFontFamily f = {};
    // The name is copied: a caller's buffer may not outlive the family.
    f.current_name = name ? name_copy(ui, name) : nullptr;
    f.cache_folder = cache_folder;
    fixed_string64_set(&f.name, name ? name : "os-system");
    return family_add(ui, &f);
}

UIFontFamilyHandle ui_load_font_family(UISystem* ui, const char* const* names, u32 count, const char* cache_folder) {
    // Names past the eighth are dropped. Null entries are skipped, so name_count can be lower than
    // count. When every entry is null, the "os-system" family is made instead.
    if (count > UI_FONT_FAMILY_NAMES) count = UI_FONT_FAMILY_NAMES;
    UIFontFamily f = {};
    for (u32 i = 0; i < count; ++i)
        if (names[i]) f.names[f.name_count++] = name_copy(ui, names[i]);
    if (f.name_count == 0) return ui_load_font_family_os(ui, nullptr, cache_folder);
    // current_name starts at the first name; ui_family_resolve may move it to a later name or to
    // null when the family is first used.
    f.current_name = f.names[0];
    f.cache_folder = cache_folder;
    fixed_string64_set(&f.name, f.names[0]);
    return family_add(ui, &f);
}

UIFontFamilyHandle ui_load_font_family_mono(UISystem* ui, const char* cache_folder) {
    UIFontFamily f = {};
    fixed_string64_set(&f.name, "os-mono");
    // No current_name: with monospace set, a nameless request asks for the platform's monospace
    // face.
    f.monospace = 1;
    f.cache_folder = cache_folder;
    return family_add(ui, &f);
}

UIFontFamilyHandle ui_system_font_family(UISystem* ui) {
    if (!ui || !ui->fonts) return 0;
    UIFontState* s = ui->fonts;
    if (!s->system_family_created) {
        s->system_family = ui_load_font_family_os(ui, nullptr, nullptr);
        // The flag stays 0 after a failed creation, so the next call tries again.
        s->system_family_created = s->system_family != 0;
    }
    return s->system_family;
}

// ---------------------------------------------------------------------------------------------
// Styles

// A code point as log lines show it: upper-case hexadecimal, at least four digits.
struct CodepointText {
    char text[12];
};
// Digits are collected lowest first, padded to four, then reversed. Examples: 0x41 gives "0041"
// and 0x1F600 gives "1F600". At most 8 digits are written into the zeroed 12-byte buffer, so the
// text stays terminated.
static CodepointText codepoint_text(u32 cp) {
    CodepointText t = {};
    char digits[8];
    u32 n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[cp & 15];
        cp >>= 4;
    } while (cp && n < 8);
    while (n < 4) digits[n++] = '0';
    for (u32 i = 0; i < n; ++i) t.text[i] = digits[n - 1 - i];
    return t;
}

static const char* shown_name(const char* name) { return name ? name : "<system>"; }

static OsFontDesc style_request(const char* name, u32 weight, u32 italic, u32 width, u32 monospace) {
    OsFontDesc d = {};
    d.family = name;
    d.weight = (u16)weight;
    d.italic = italic;
    // Width class 5 is sent as stretch 0; weights of 600 and above also set the bold flag.
    d.stretch = (u8)(width == 5 ? 0 : width);
    d.bold = weight >= 600;
    d.monospace = monospace;
    return d;
}

// Opens the face of a request with a runtime font arena for it; null (nothing kept) when it fails.
static OsFont* open_face(const OsFontDesc* desc, Arena** arena) {
    *arena = font_runtime_arena_create();
    // When a face is returned, the caller owns both face and arena. On failure the arena is
    // destroyed here and *arena is set back to null.
    OsFont* face = *arena ? os_font_open_system(desc) : nullptr;
    if (!face && *arena) {
        arena_destroy(*arena);
        *arena = nullptr;
    }
    return face;
}

static const char* family_cache_folder(const UISystem* ui, const UIFontFamily* f) {
    // Only a null family folder defers to the UI system's folder. An empty family folder, or an
    // empty system folder, gives null.
    if (f->cache_folder) return f->cache_folder[0] ? f->cache_folder : nullptr;
    return ui->font_cache_dir[0] ? ui->font_cache_dir : nullptr;
}

UIFontStyleEntry* ui_family_resolve(UISystem* ui, UIFontFamily* f, u32 key) {
    u32 weight = key & 0xFFFF;
    if (weight == 0) weight = 400;
    // Weights round to the nearest hundred, then clamp to 100..900. Examples: 0 becomes 400, 650
    // becomes 700, 30 rounds to 0 then clamps to 100, and 1000 clamps to 900. Width 0 becomes 5
    // and widths above 9 become 9.
    weight = (weight + 50) / 100 * 100;
    weight = KX_MIN(KX_MAX(weight, 100u), 900u);
    u32 italic = (key >> 16 & 0xFF) ? 1 : 0;
    u32 width = key >> 24;
    if (width == 0) width = 5;
    if (width > 9) width = 9;
    // Keys that normalise alike share one cache entry.
    for (u32 i = 0; i < f->style_count; ++i) {
        UIFontStyleEntry* e = &f->styles[i];
        if (e->weight == weight && e->italic == italic && e->width == width) return e;
    }
    // There is no eviction: once 16 styles are cached, any new style fails.
    if (f->style_count >= UI_FONT_FAMILY_STYLES) {
        LOG_ERROR("ui", "ui_family_resolve: os-backed family style cache full");
        return nullptr;
    }
    OsFontDesc desc = style_request(f->current_name, weight, italic, width, f->monospace);
    Arena* arena = nullptr;
    OsFont* face = open_face(&desc, &arena);
    // The name is settled once, on the first style resolved for a family that has names. The first
    // attempt uses names[0]. Then names[1..] are tried in turn, and finally null, which asks for
    // the platform's face. Example: names {A, B}, A fails and B opens, so chosen is 1. If
    // everything fails, the loop ends at i = 3 and chosen is clamped to 2 (name_count). Later
    // styles use current_name only.
    if (f->name_count > 0 && !f->announced) {
        u32 i = 0;
        if (!face) {
            for (i = 1; i <= f->name_count; ++i) {
                f->current_name = i < f->name_count ? f->names[i] : nullptr;
                desc.family = f->current_name;
                face = open_face(&desc, &arena);
                if (face) break;
            }
            if (i > f->name_count) i = f->name_count;
        }
        f->chosen = i;
        f->announced = 1;
        LOG_INFO("ui", "ui font-family: using %", fa_cstr(shown_name(f->current_name)));
    }
    // Nothing is cached on failure, so a later call for the same style tries again.
    if (!face) {
        LOG_ERROR("ui", "ui_family_resolve: os_font_open_system failed for family %", fa_cstr(shown_name(f->current_name)));
        return nullptr;
    }
    // ui_font_from_os_face takes the face and its arena, and may return the slot of an identical
    // face that is already open. Generation 0 in the handle means no slot was made.
    UIFontHandle handle = ui_font_from_os_face(ui, face, arena, family_cache_folder(ui, f));
    if ((handle >> 32) == 0) return nullptr;
    // An entry is appended only once a font exists, so failures leave style_count unchanged.
    UIFontStyleEntry* e = &f->styles[f->style_count++];
    *e = UIFontStyleEntry{};
    e->weight = (u16)weight;
    e->italic = (u8)italic;
    e->width = (u8)width;
    e->font = handle;
    return e;
}

UIFontStyleEntry* ui_family_style(UISystem* ui, UIFontFamily* family, u32 key) { return ui_family_resolve(ui, family, key); }

UIFontHandle ui_family_font(UISystem* ui, UIFontFamilyHandle family, u32 key) {
    UIFontFamily* f = ui_font_family_get(ui, family);
    if (!f) return 0;
    UIFontStyleEntry* e = ui_family_resolve(ui, f, key);
    if (!e) return 0;
    UIFontSlot* slot = ui_font_slot(ui, e->font);
    // A slot shared by several styles or families keeps the first family and style that claimed
    // it.
    if (slot && (slot->family >> 32) == 0) {
        slot->family = family;
        slot->style = ui_font_style_key(e);
    }
    return e->font;
}

// ---------------------------------------------------------------------------------------------
// Fallback

u32 ui_fallback_later_names(const UIFontFamily* f) {
    // R counts the names after the chosen one, and is 0 until the name is settled. Examples with
    // names {A, B, C}: chosen 0 gives R = 2; chosen 3 (nothing opened) gives R = 0.
    return f->announced && f->name_count > f->chosen + 1 ? f->name_count - f->chosen - 1 : 0;
}

static u64 slot_face_hash(const UISystem* ui, UIFontHandle h) {
    const UIFontSlot* slot = ui_font_slot(ui, h);
    return slot ? slot->face_hash : 0;
}

b32 ui_fallback_has_face(const UISystem* ui, const UIFontStyleEntry* e, u64 hash) {
    // Hash 0 stands for an unknown face and never matches.
    if (hash == 0) return 0;
    if (slot_face_hash(ui, e->font) == hash) return 1;
    for (u32 i = 0; i < e->fallback_count; ++i)
        if (slot_face_hash(ui, e->fallbacks[i].font) == hash) return 1;
    return 0;
}

// The glyph of cp in the font of h when that slot has an index.
static const MsdfGlyph* glyph_in(UISystem* ui, UIFontHandle h, u32 cp, u32* out_slot) {
    const UIFontSlot* slot = ui_font_slot(ui, h);
    if (!slot || !slot->index) return nullptr;
    const MsdfGlyph* g = ui_font_find_glyph(slot->index, cp);
    // *out_slot receives the handle's low 32 bits, which is the slot index, and only when the
    // glyph is found.
    if (g) *out_slot = (u32)h;
    return g;
}

const MsdfGlyph* ui_fallback_find_kept(UISystem* ui, UIFontStyleEntry* e, u32 cp, u32 lo, u32 hi, u32* out_slot) {
    for (u32 i = 0; i < e->fallback_count; ++i) {
        // Candidates 0..R-1 are later family names and candidate R is the UI system family, so
        // [lo, hi) picks one of the two groups.
        if (e->fallbacks[i].candidate < lo || e->fallbacks[i].candidate >= hi) continue;
        const MsdfGlyph* g = glyph_in(ui, e->fallbacks[i].font, cp, out_slot);
        if (g) return g;
    }
    return nullptr;
}

u32 ui_fallback_open_candidate(UISystem* ui, const UIFontContext* ctx, u32 i, UIFontHandle* out) {
    const UIFontFamily* f = ctx->family;
    const UIFontStyleEntry* e = ctx->style;
    *out = 0;
    if (i < ui_fallback_later_names(f)) {
        // Candidate i opens the family name i places after the chosen one, with the style's
        // weight, slant and width, and never as monospace.
        OsFontDesc desc = style_request(f->names[f->chosen + 1 + i], e->weight, e->italic, e->width, 0);
        Arena* arena = nullptr;
        OsFont* face = open_face(&desc, &arena);
        if (!face) return 1;
        // A face already kept by this style is closed and its arena freed, so one face is not kept
        // twice.
        if (ui_fallback_has_face(ui, e, os_font_hash(face))) {
            os_font_close(face);
            arena_destroy(arena);
            return 1;
        }
        *out = ui_font_from_os_face(ui, face, arena, family_cache_folder(ui, f));
        return (*out >> 32) ? 0 : 1;
    }
    // Any candidate at or past R asks the UI system family for the same style key. This is refused
    // when the context's own family is the system family.
    UIFontFamilyHandle system = ui_system_font_family(ui);
    UIFontFamily* sf = ui_font_family_get(ui, system);
    if (!sf || system == ctx->family_handle) return 1;
    UIFontStyleEntry* se = ui_family_style(ui, sf, ui_font_style_key(e));
    if (!se || (se->font >> 32) == 0) return 1;
    *out = se->font;
    return 0;
}

// True when h is the style's primary font or a kept fallback, or the same face as one of them.
static b32 already_kept(const UISystem* ui, const UIFontStyleEntry* e, UIFontHandle h) {
    if (h == e->font) return 1;
    for (u32 i = 0; i < e->fallback_count; ++i)
        if (e->fallbacks[i].font == h) return 1;
    // Also compares face hashes, because different handles can hold the same face.
    return ui_fallback_has_face(ui, e, slot_face_hash(ui, h));
}

const MsdfGlyph* ui_fallback_open_next(UISystem* ui, const UIFontContext* ctx, u32 cp, u32 limit, u32* out_slot) {
    UIFontStyleEntry* e = ctx->style;
    const UIFontFamily* f = ctx->family;
    // next_candidate lives in the style entry and advances even when opening fails, so each
    // candidate is opened at most once per style across all code points. Example with R = 2: a
    // call with limit R tries candidates 0 and 1; a later call with limit R + 1 tries only
    // candidate 2.
    while (e->next_candidate < limit) {
        if (e->fallback_count >= UI_FONT_STYLE_FALLBACKS) {
            LOG_WARN("ui", "ui font fallback: % keeps % fallback fonts at most; the rest of its order is not opened",
                     fa_cstr(f->name.value), fa_u32(UI_FONT_STYLE_FALLBACKS));
            // Jumping past R also stops the system-family candidate from being opened later.
            e->next_candidate = (u8)(ui_fallback_later_names(f) + 1);
            return nullptr;
        }
        u64 start = os_now_ns();
        u32 candidate = e->next_candidate;
        UIFontHandle h = 0;
        u32 r = ui_fallback_open_candidate(ui, ctx, candidate, &h);
        e->next_candidate += 1;
        const UIFontSlot* slot = r == 0 ? ui_font_slot(ui, h) : nullptr;
        // Skipped when nothing opened, when the font has no index, or when the same font or face
        // is already kept.
        if (!slot || !slot->index || already_kept(ui, e, h)) continue;
        // A font is kept even when it lacks cp, so later lookups of other code points find it with
        // ui_fallback_find_kept.
        e->fallbacks[e->fallback_count++] = UIFontFallback{h, (u8)candidate};
        CodepointText cp_text = codepoint_text(cp);
        LOG_INFO("ui", "ui font fallback: % opened fallback % (candidate %) for U+% in % ms", fa_cstr(f->name.value),
                 fa_u32(e->fallback_count), fa_u32(candidate), fa_cstr(cp_text.text), fa_f64(os_ns_to_ms(os_time_diff_ns(os_now_ns(), start))));
        const MsdfGlyph* g = glyph_in(ui, h, cp, out_slot);
        if (g) return g;
    }
    return nullptr;
}

const MsdfGlyph* ui_fallback_platform_face(UISystem* ui, const UIFontContext* ctx, u32 cp, u32* out_slot) {
    const UIFontFamily* f = ctx->family;
    const UIFontStyleEntry* e = ctx->style;
    u64 index = ui_font_family_index(ui, f);
    // Packs family index, width (4 bits), italic (1 bit) and weight (10 bits) above bit 21, with
    // the code point in the low 21 bits, which hold U+10FFFF. Example: index 2, width 5, upright,
    // weight 400 gives ((2*16+5)*2)*1024+400 = 76176, shifted left 21, OR cp.
    u64 key = ((((index * 16 + (e->width & 15)) * 2 + (e->italic & 1)) * 1024 + (e->weight & 1023)) << 21) | cp;
    u64 stored = 0;
    if (!hash_map_u64_get(&ui->fonts->platform_faces, key, &stored)) {
        // A family without a list of names asks with the name it opens faces by (none for the
        // built-in families, whose own names are not installed families).
        const char* name = f->announced && f->chosen < f->name_count ? f->names[f->chosen]
                           : f->name_count ? f->names[0]
                                           : f->current_name;
        OsFontDesc desc = style_request(name, e->weight, e->italic, e->width, 0);
        u64 start = os_now_ns();
        Arena* arena = font_runtime_arena_create();
        // On success the face and its arena pass to ui_font_from_os_face; otherwise the arena is
        // destroyed.
        OsFont* face = arena ? os_font_fallback_for_codepoint(&desc, cp) : nullptr;
        if (face) {
            stored = ui_font_from_os_face(ui, face, arena, family_cache_folder(ui, f));
            CodepointText cp_text = codepoint_text(cp);
            LOG_INFO("ui", "ui font fallback: % opened the platform's face for U+% in % ms", fa_cstr(f->name.value), fa_cstr(cp_text.text),
                     fa_f64(os_ns_to_ms(os_time_diff_ns(os_now_ns(), start))));
        } else if (arena) {
            arena_destroy(arena);
        }
        // Failures are kept too: the platform is asked once per key.
        hash_map_u64_put(&ui->fonts->platform_faces, key, stored);
    }
    // A stored 0, or any handle whose generation is 0, means the platform had no face, so the
    // result is null without a lookup.
    return (stored >> 32) ? glyph_in(ui, stored, cp, out_slot) : nullptr;
}

const MsdfGlyph* ui_font_glyph_fallback(UISystem* ui, const UIFontContext* ctx, u32 cp, u32* out_slot) {
    // The primary slot index is what *out_slot reports when no fallback has the glyph.
    u32 primary = ctx->slot ? ui_font_slot_index(ui, ctx->slot) : 0;
    if (!ctx->style || !ctx->family) {
        *out_slot = primary;
        return nullptr;
    }
    u32 r = ui_fallback_later_names(ctx->family);
    u32 slot = 0;
    // Order: kept later-name fonts [0, R), newly opened later names up to R, the platform's face
    // for cp, the kept system-family font [R, R+1), then opening the system family.
    const MsdfGlyph* g = ui_fallback_find_kept(ui, ctx->style, cp, 0, r, &slot);
    if (!g) g = ui_fallback_open_next(ui, ctx, cp, r, &slot);
    if (!g) g = ui_fallback_platform_face(ui, ctx, cp, &slot);
    if (!g) g = ui_fallback_find_kept(ui, ctx->style, cp, r, r + 1, &slot);
    if (!g) g = ui_fallback_open_next(ui, ctx, cp, r + 1, &slot);
    *out_slot = g ? slot : primary;
    return g;
}
