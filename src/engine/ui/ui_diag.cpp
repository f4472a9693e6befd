// UI error handler and id diagnostics.
#include "engine/ui/ui_diag.h"

#include <string.h>

#include "engine/ui/ui_system.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// The slot table starts at 64 slots for 32 ids, so the half-full rule in ui_id_set_add first
// doubles it at the 33rd id (33 * 2 = 66 > 64), the same add at which the id array doubles.
enum { UI_ID_SET_SLOTS = 64, UI_ID_SET_IDS = 32 };
// A slot with every bit set is unused and ends each probe chain.
static const u64 UI_ID_SLOT_EMPTY = ~0ull;

// Takes a fresh slot array from the arena (the old one simply stays in the arena), empties it,
// then reinserts every id by linear probing from id mod slot_count, with its position in the high
// 32 bits; for example, id 70 in 64 slots tries slot 6, then 7, 8 and so on.
static void id_set_rebuild(UIIdSet* set, Arena* arena, u32 slot_count) {
    set->slots = (u64*)arena_alloc(arena, (u64)slot_count * sizeof(u64), 16, 0);
    set->slot_count = slot_count;
    for (u32 i = 0; i < slot_count; ++i) set->slots[i] = UI_ID_SLOT_EMPTY;
    for (u32 p = 0; p < set->count; ++p) {
        u32 s = set->ids[p] % slot_count;
        while (set->slots[s] != UI_ID_SLOT_EMPTY) s = (s + 1) % slot_count;
        set->slots[s] = ((u64)p << 32) | set->ids[p];
    }
}

void ui_id_set_init(UIIdSet* set, Arena* arena) {
    set->count = 0;
    set->capacity = UI_ID_SET_IDS;
    set->ids = (u32*)arena_alloc(arena, UI_ID_SET_IDS * sizeof(u32), 16, 1);
    id_set_rebuild(set, arena, UI_ID_SET_SLOTS);
}

// A lookup walks from id mod slot_count until it finds the id or an empty slot; the walk ends only
// because the half-full rule keeps an empty slot. A set with no slots contains nothing.
b32 ui_id_set_contains(const UIIdSet* set, u32 id) {
    if (!set->slot_count) return 0;
    u32 s = id % set->slot_count;
    while (set->slots[s] != UI_ID_SLOT_EMPTY) {
        // Only the low 32 bits hold the id; the position in the high bits plays no part in
        // matching.
        if ((u32)set->slots[s] == id) return 1;
        s = (s + 1) % set->slot_count;
    }
    return 0;
}

// A duplicate returns 0 and changes nothing; a new id goes to the end of ids, and the slot table
// either grows or takes the id directly.
b32 ui_id_set_add(UIIdSet* set, Arena* arena, u32 id) {
    if (ui_id_set_contains(set, id)) return 0;
    // The id array doubles by copying into a new arena block; the old block stays allocated.
    if (set->count == set->capacity) {
        u32* ids = (u32*)arena_alloc(arena, (u64)set->capacity * 2 * sizeof(u32), 16, 1);
        memcpy(ids, set->ids, (u64)set->count * sizeof(u32));
        set->ids = ids;
        set->capacity *= 2;
    }
    set->ids[set->count++] = id;
    // The sum is taken in 64 bits. A rebuild also places the new id because it is already in ids;
    // otherwise only the new id is probed in at position count - 1.
    if ((u64)set->count * 2 > set->slot_count) {
        id_set_rebuild(set, arena, set->slot_count * 2);
    } else {
        u32 s = id % set->slot_count;
        while (set->slots[s] != UI_ID_SLOT_EMPTY) s = (s + 1) % set->slot_count;
        set->slots[s] = ((u64)(set->count - 1) << 32) | id;
    }
    return 1;
}

// Reconstructs how the id was made: an empty string gives the hex id; a match of the plain string
// hash gives ui_id; a match of the hash with the id's offset and the fixed seed gives ui_idi;
// anything else is shown as parent-scoped with its offset.
const char* ui_id_describe(Lyt_ElementId id, Allocator* allocator) {
    String out = {};
    Lyt_String s = id.stringId;
    if (s.length <= 0) {
        KX_FORMAT_ARGS(args, fa_hex(id.id));
        sb_printf_alloc(&out, allocator, "<anonymous 0x%>", &args);
    } else if (Lyt__HashString(s, 0, 0).id == id.id) {
        KX_FORMAT_ARGS(args, fa_str(s.chars, (u32)s.length));
        sb_printf_alloc(&out, allocator, "ui_id(\"%\")", &args);
    } else if (Lyt__HashString(s, id.offset, 0x9e3779b9u).id == id.id) {
        KX_FORMAT_ARGS(args, fa_str(s.chars, (u32)s.length), fa_u32(id.offset));
        sb_printf_alloc(&out, allocator, "ui_idi(\"%\", %)", &args);
    } else {
        KX_FORMAT_ARGS(args, fa_str(s.chars, (u32)s.length), fa_u32(id.offset));
        sb_printf_alloc(&out, allocator, "\"%\"[%] (parent-scoped)", &args);
    }
    return out.value;
}

void ui_check_ids(UISystem* ui, const Lyt_ErrorData* error) {
    u32 a = error->elementId.id;
    // With a UI system, adding the id first means a later report for the same id returns here, so
    // each id is logged once for the system's life; with null every report logs.
    if (ui && !ui_id_set_add(&ui->reported_ids, ui->arena, a)) return;
    // Both descriptions come from thread scratch and are released by temp_end after logging.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    const char* d1 = ui_id_describe(error->elementId, &temp);
    const char* d2 = ui_id_describe(error->otherElementId, &temp);
    // The suffix stays empty without a file; an other file alone is not shown.
    char suffix[512] = "";
    if (error->file && error->otherFile) {
        KX_FORMAT_ARGS(args, fa_cstr(error->file), fa_i32(error->line), fa_cstr(error->otherFile), fa_i32(error->otherLine));
        format_text(suffix, sizeof suffix, " at %:%, first at %:%", &args, nullptr);
    } else if (error->file) {
        KX_FORMAT_ARGS(args, fa_cstr(error->file), fa_i32(error->line));
        format_text(suffix, sizeof suffix, " at %:%", &args, nullptr);
    }
    // Equal descriptions mean the same name was declared twice; different ones mean two names
    // share one hash.
    if (strcmp(d1, d2) == 0) {
        LOG_ERROR("ui",
                  "ui: duplicate id 0x% % declared twice in one frame%; the second is hit-tested and scrolled as the "
                  "first, give it a distinct name or index",
                  fa_hex(a), fa_cstr(d1), fa_cstr(suffix));
    } else {
        LOG_ERROR("ui", "ui: id hash collision 0x%: % and % hash to the same id%; rename one", fa_hex(a), fa_cstr(d1),
                  fa_cstr(d2), fa_cstr(suffix));
    }
    temp_end(&scope);
}

void ui_lyt_error(Lyt_ErrorData error) {
    UISystem* ui = (UISystem*)error.userData;
    if (error.errorType == LYT_ERROR_TYPE_DUPLICATE_ID) {
        ui_check_ids(ui, &error);
        return;
    }
    if (error.errorType == LYT_ERROR_TYPE_SKEW_CLAMPED) {
        // Skews use their own set, so a skew warning never suppresses a duplicate report for the
        // same element id, or the other way round.
        if (ui && !ui_id_set_add(&ui->skew_ids, ui->arena, error.elementId.id)) return;
        Arena* scratch = tctx_scratch(nullptr);
        TempScope scope;
        temp_begin(&scope, scratch);
        Allocator temp;
        allocator_from_arena(&temp, scratch);
        LOG_WARN("ui", "ui: % declares a skew of 90 degrees or more; clamped to %", fa_cstr(ui_id_describe(error.elementId, &temp)),
                 fa_f32(89.9f));
        temp_end(&scope);
        return;
    }
    // A negative text length is passed as 0.
    LOG_ERROR("ui", "lyt: type=% text=%", fa_u32(error.errorType),
              fa_str(error.errorText.chars, (u32)(error.errorText.length > 0 ? error.errorText.length : 0)));
}
