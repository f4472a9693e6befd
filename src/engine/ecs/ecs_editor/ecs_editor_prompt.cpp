// The command prompt: state, frame step, submitting, the open panel and the suggestion list with
// its "Commands" and "Entities" sources.
#include "engine/ecs/ecs_editor/ecs_editor_prompt.h"

#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_bar.h"
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_theme.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_system.h"
#include "lib/format.h"
#include "lib/list_grow.h"
#include "lib/thread_context.h"

#define PROMPT_ICON_ASSETS "\xEE\x80\x80"   // U+E000
#define PROMPT_ICON_FAILED "\xEE\x80\x85"   // U+E005
#define PROMPT_ICON_COLLAPSE "\xEE\x80\x86" // U+E006
#define PROMPT_ICON_COMMAND "\xEE\x80\x87"  // U+E007
#define PROMPT_ICON_ENTITIES "\xEE\x80\x9E" // U+E01E
#define PROMPT_ICON_SEND "\xEE\x80\x9F"     // U+E01F
#define PROMPT_RUN_HINT "\xE2\x86\xB5"      // U+21B5

// The prompt's height while closed; it animates towards PROMPT_OPEN_HEIGHT when opened.
static const f32 PROMPT_BAR_HEIGHT = 66.0f;
static const f32 PROMPT_OPEN_HEIGHT = 118.0f;
// Length of the height animation in seconds.
static const f32 PROMPT_HEIGHT_SECONDS = 0.2f;
// Slide distance handed to every layer's editor_anim_toggle.
static const f32 PROMPT_LAYER_SLIDE = 8.0f;
static const f32 PROMPT_WIDTH = 560.0f;
static const Lyt_Color PROMPT_WHITE = {255, 255, 255, 255};
enum { PROMPT_KEY_UP = 48, PROMPT_KEY_DOWN = 49, PROMPT_MAX_SOURCES = 8 };

// ASCII space plus the control characters 9 to 13 (tab through carriage return).
static b32 prompt_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Returns a view into the same characters: nothing is copied, so the result is valid only as long
// as `s`.
static Lyt_String prompt_trim(Lyt_String s) {
    i32 b = 0, e = s.length;
    while (b < e && prompt_space(s.chars[b])) ++b;
    while (e > b && prompt_space(s.chars[e - 1])) --e;
    return Lyt_String{0, e - b, s.chars + b};
}

// FNV-1a over the bytes with the length xored in at the end; equal keys let
// editor_prompt_refresh_suggestions skip rebuilding the list.
u64 editor_prompt_query_key(const char* query, u32 length) {
    u64 h = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < length; ++i) {
        h ^= (u8)query[i];
        h *= 0x100000001b3ull;
    }
    return h ^ (u64)length;
}

// Keyed on the untrimmed text, so an added trailing space still counts as an edit in prompt_edit.
static u64 prompt_text_key(const EditorPromptState* p) {
    Lyt_String s = ui_text_field_text(&p->text_field);
    return editor_prompt_query_key(s.chars, (u32)s.length);
}

static b32 prompt_focused(const EditorPromptState* p) {
    return ui_text_field_is_focused(&p->text_field, EDITOR_PROMPT_FOCUS_ID);
}

// The same test editor_prompt_frame uses to show the list, for drawing code that has no `listing`
// flag.
static b32 prompt_listing(const EditorPromptState* p) {
    return p->open && prompt_focused(p) && prompt_trim(ui_text_field_text(&p->text_field)).length > 0;
}

// Copies the layer's fade and movement into its element's description.
// A text in the UI's frame memory: what is drawn must outlive edits made later in the frame.
static Lyt_String prompt_frame_text(const char* s, u32 n) {
    // Text drawn with this outlives a later clear of the field in the same frame, as after a
    // submit.
    const char* copy = (const char*)ui_frame_copy(s, n);
    return Lyt_String{0, (i32)n, copy};
}

// ---------------------------------------------------------------------------------------------
// State

void editor_prompt_init(EditorPromptState* p, Allocator* allocator) {
    // Zeroing clears the cache key, toggles, notice and highlight before the fields that need
    // other values are set.
    memset(p, 0, sizeof *p);
    ui_text_field_init(&p->text_field, allocator, EDITOR_PROMPT_TEXT_BYTES);
    p->active_view = EDITOR_PROMPT_VIEW_NONE;
    p->suggestions.allocator = allocator;
    p->suggestions.items =
        (EditorSuggestion*)allocator_alloc(allocator, sizeof(EditorSuggestion) * EDITOR_PROMPT_FIRST_ROWS, 16, 1);
    // If the first block cannot be allocated, capacity stays 0 and editor_suggest_list_push grows
    // the list later.
    p->suggestions.capacity = p->suggestions.items ? EDITOR_PROMPT_FIRST_ROWS : 0;
    // Starts at the bar height with zero duration, so no animation runs until the prompt first
    // opens.
    p->height = EditorPromptHeight{PROMPT_BAR_HEIGHT, PROMPT_BAR_HEIGHT, PROMPT_BAR_HEIGHT, 0.0f, 0.0f};
}

// Focus is claimed in the next editor_prompt_frame, not here.
void editor_prompt_open(EditorPromptState* p) {
    p->open = 1;
    p->focus_request = 1;
}

// Blurs only when this field owns focus, so focus held by another field is left alone.
static void prompt_collapse(EditorPromptState* p) {
    p->open = 0;
    p->focus_request = 0;
    if (prompt_focused(p)) ui_text_field_blur(&p->text_field);
}

void editor_prompt_close(EditorPromptState* p) { prompt_collapse(p); }

// A pending focus request counts, so keyboard input is held back on the frame the prompt opens.
b32 editor_prompt_wants_keyboard(const EditorPromptState* p) {
    return p && p->open && (p->focus_request || prompt_focused(p));
}

// Returns null when the list is at its limit or cannot grow. The new row is zeroed, so null icon,
// zero colour alpha and empty hint pick the defaults in editor_suggest_row_draw.
EditorSuggestion* editor_suggest_list_push(EditorSuggestList* list) {
    if (!list_grow_one((void**)&list->items, &list->capacity, list->count, list->limit, sizeof(EditorSuggestion),
                       list->allocator, 0))
        return nullptr;
    EditorSuggestion* s = &list->items[list->count++];
    memset(s, 0, sizeof *s);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Suggestions

void editor_prompt_refresh_suggestions(EditorPromptState* p, const EditorPromptFrame* frame, const char* query,
                                       u32 length) {
    // Each source appends its rows after the previous one's, is cut to its own limit and has its
    // rows tagged with its index. Rows of one source are therefore contiguous, which the grouping
    // in editor_suggest_list_draw relies on. Example: limits 4 and 3 give rows 0 to 3 for source 0
    // and 4 to 6 for source 1.
    const u64 key = editor_prompt_query_key(query, length);
    if (p->query_key_valid && p->query_key == key) return;
    p->query_key = key;
    p->query_key_valid = 1;
    // A new query resets the highlight to the first row.
    p->highlight = 0;
    p->suggestions.count = 0;
    // The key is still cached, so an empty query stays an empty list without further calls.
    if (!length || !frame) return;
    for (u32 i = 0; i < frame->source_count; ++i) {
        const EditorSuggestSource* src = &frame->sources[i];
        const u32 before = p->suggestions.count;
        if (src->gather) src->gather(src->user, query, length, src->limit, &p->suggestions);
        // Guards against a gather that pushes more than the `limit` it was passed.
        if (p->suggestions.count > before + src->limit) p->suggestions.count = before + src->limit;
        for (u32 r = before; r < p->suggestions.count; ++r) p->suggestions.items[r].source = i;
    }
}

// ASCII-only case folding; other bytes, including UTF-8 sequences, compare exactly.
static u8 prompt_fold(u8 c) { return c >= 'A' && c <= 'Z' ? (u8)(c + 32) : c; }

static b32 prompt_fold_equal(const char* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (prompt_fold((u8)a[i]) != prompt_fold((u8)b[i])) return 0;
    return 1;
}

// Tests each start position on the first byte, then on the remaining n - 1. Example: "Point Light"
// contains "LIG" at index 6.
static b32 prompt_fold_contains(const char* hay, u32 hay_len, const char* needle, u32 n) {
    if (n == 0) return 1;
    if (n > hay_len) return 0;
    const u8 first = prompt_fold((u8)needle[0]);
    for (u32 i = 0; i + n <= hay_len; ++i)
        if (prompt_fold((u8)hay[i]) == first && prompt_fold_equal(hay + i + 1, needle + 1, n - 1)) return 1;
    return 0;
}

// Every whitespace-separated word of the query occurs in the text (case-folded).
static b32 prompt_words_in(const char* query, u32 length, const char* text, u32 text_len) {
    u32 i = 0;
    while (i < length) {
        while (i < length && prompt_space(query[i])) ++i;
        u32 start = i;
        while (i < length && !prompt_space(query[i])) ++i;
        if (i > start && !prompt_fold_contains(text, text_len, query + start, i - start)) return 0;
    }
    return 1;
}

// A null text is copied as an empty string.
static void prompt_copy(char* dst, u32* dst_len, u32 capacity, const char* text) {
    const char* s = text ? text : "";
    editor_utf8_copy(dst, dst_len, capacity, s, (u32)strlen(s));
}

// The shortcut key is packed with modifier bits (shift 0x10000, alt 0x20000, ctrl 0x40000) for
// kx_command_shortcut_text. Its text lives in scratch memory and is copied into the row's hint
// before temp_end. `item` holds the command index, which the second pass uses to skip duplicates.
void editor_command_suggestion_add(const KxCommandDesc* c, u32 index, EditorSuggestList* list) {
    EditorSuggestion* s = editor_suggest_list_push(list);
    if (!s) return;
    prompt_copy(s->label, &s->label_len, sizeof s->label, c->name);
    prompt_copy(s->detail, &s->detail_len, sizeof s->detail, c->help);
    if (c->key) {
        u32 packed = c->key | ((c->key_mods & KX_MOD_SHIFT) ? 0x10000u : 0u) | ((c->key_mods & KX_MOD_ALT) ? 0x20000u : 0u) |
                     ((c->key_mods & KX_MOD_CTRL) ? 0x40000u : 0u);
        TempScope scope;
        Arena* scratch = tctx_scratch(nullptr);
        temp_begin(&scope, scratch);
        Allocator sa;
        allocator_from_arena(&sa, scratch);
        String text = kx_command_shortcut_text(packed, &sa);
        editor_utf8_copy(s->hint, &s->hint_len, sizeof s->hint, text.value ? text.value : "", text.len);
        temp_end(&scope);
    }
    s->icon = c->icon && c->icon[0] ? c->icon : PROMPT_ICON_COMMAND;
    s->mono = 1;
    s->item = index;
}

// Whether rows from..to-1 stand for the command `item` (pass 2 skips what pass 1 took).
static b32 prompt_list_has_item(const EditorSuggestList* list, u32 from, u32 to, u64 item) {
    for (u32 i = from; i < to; ++i)
        if (list->items[i].item == item) return 1;
    return 0;
}

// `p` is the length of the first word, up to a space or colon. If the query has such a separator,
// only a command whose whole name equals that word (case-folded) is offered, with the rest as its
// arguments. Example: "spawn: cube" gives p = 5, a = 7 and args "cube". Otherwise prefix matches
// are listed first, then word matches, within `limit` rows counted from `first`.
void editor_command_suggestions(void* user, const char* query, u32 length, u32 limit, EditorSuggestList* list) {
    (void)user;
    const u32 first = list->count;
    const u32 total = kx_command_count();
    u32 p = 0;
    while (p < length && query[p] != ' ' && query[p] != ':') ++p;
    KxCommandDesc c;
    if (p < length) {
        u32 a = p + 1;
        while (a < length && prompt_space(query[a])) ++a;
        for (u32 i = 0; i < total; ++i) {
            if (!kx_command_get(i, &c) || (c.flags & KX_CMD_HIDDEN) || !c.name) continue;
            if (strlen(c.name) != p || !prompt_fold_equal(c.name, query, p)) continue;
            u32 before = list->count;
            editor_command_suggestion_add(&c, i, list);
            if (list->count > before) {
                EditorSuggestion* s = &list->items[before];
                editor_utf8_copy(s->args, &s->args_len, sizeof s->args, query + a, length - a);
            }
            // Only the first visible command with that name is offered.
            return;
        }
        // A typed name that matches no command yields no rows at all, not partial matches.
        return;
    }
    for (u32 i = 0; i < total && list->count - first < limit; ++i) {
        if (!kx_command_get(i, &c) || (c.flags & KX_CMD_HIDDEN) || !c.name) continue;
        const u32 n = (u32)strlen(c.name);
        if (n >= length && prompt_fold_equal(c.name, query, length)) editor_command_suggestion_add(&c, i, list);
    }
    // Rows from `first` to `prefixed` are the prefix matches that the second pass must not add
    // again.
    const u32 prefixed = list->count;
    for (u32 i = 0; i < total && list->count - first < limit; ++i) {
        if (!kx_command_get(i, &c) || (c.flags & KX_CMD_HIDDEN) || !c.name) continue;
        if (prompt_list_has_item(list, first, prefixed, i)) continue;
        const u32 n = (u32)strlen(c.name);
        b32 take = prompt_words_in(query, length, c.name, n);
        // The help text is searched only when the name does not match.
        if (!take && c.help) take = prompt_words_in(query, length, c.help, (u32)strlen(c.help));
        if (take) editor_command_suggestion_add(&c, i, list);
    }
}

// Runs the command by its label with the row's argument text; `targets` travels as the request's
// data. `collapse` stays 0, so the prompt remains open and shows the result as a notice.
void editor_command_suggestion_accept(EditorPromptOutcome* out, void* user, const EditorSuggestion* s,
                                      const EditorCommandTargets* targets) {
    (void)user;
    memset(out, 0, sizeof *out);
    KxCommandRequest r = {};
    r.name = s->label;
    r.args = s->args;
    r.data = (void*)targets;
    kx_command_execute(&out->result, &r);
    out->notice = 1;
}

void editor_command_suggest_source(EditorSuggestSource* out) {
    memset(out, 0, sizeof *out);
    out->name = "Commands";
    // At most four command rows per query.
    out->limit = 4;
    out->gather = editor_command_suggestions;
    out->accept = editor_command_suggestion_accept;
}

// The kind's glyph as a text that outlives the list: the kinds table's own copy, or the default
// kinds' glyphs (the kind record itself is a copy on the caller's stack).
static const char* prompt_kind_icon(const EditorCore* core, const EditorEntityKind* kind) {
    for (u32 i = 0; i < core->kinds.count; ++i)
        if (strncmp(core->kinds.kinds[i].icon, kind->icon, sizeof kind->icon) == 0) return core->kinds.kinds[i].icon;
    static const char* const k_defaults[] = {"\xEE\x80\x89", "\xEE\x80\x8C"};  // U+E009, U+E00C
    for (const char* d : k_defaults)
        if (strncmp(d, kind->icon, sizeof kind->icon) == 0) return d;
    return PROMPT_ICON_COMMAND;
}

// Builds the hierarchy model of the source's query in scratch memory and flattens it with the
// search marks. Rows whose own display name fails the filter are then skipped. Names and details
// are copied into the row's fixed arrays because all scratch memory is released at temp_end. At
// most `limit` rows are added.
void editor_entity_suggestions(void* source, const char* query, u32 length, u32 limit, EditorSuggestList* list) {
    const EditorEntitySource* src = (const EditorEntitySource*)source;
    if (!src || !src->core || !src->query || !length) return;
    EcsWorld* w = src->core->world;
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    EditorHierarchyModel model = editor_hierarchy_build(w, src->query, &sa);
    String filter = {query, length};
    u8* marks = editor_hierarchy_search_marks(w, &model, filter, &sa);
    EditorHierarchyRowList rows = {};
    rows.allocator = &sa;
    editor_hierarchy_flatten(w, 0, 0, model.pairs, model.pair_count, nullptr, &model, marks, &sa, &rows);
    u32 made = 0;
    for (u32 i = 0; i < rows.count && made < limit; ++i) {
        const EcsEntity e = rows.items[i].entity;
        String name = editor_entity_display_name(w, e, &sa);
        if (!editor_search_matches(filter, name)) continue;
        EditorSuggestion* s = editor_suggest_list_push(list);
        if (!s) break;
        editor_utf8_copy(s->label, &s->label_len, sizeof s->label, name.value, name.len);
        // Uses the model's parent first and the EcsParent component when the model has none.
        EcsEntity parent = editor_hierarchy_parent(w, &model, e);
        if (!parent) {
            EcsComponentId pid = ECS_COMPONENT_REGISTER(w, EcsParent);
            const EcsParent* ep = (const EcsParent*)ecs_get(w, e, pid);
            parent = ep ? ep->parent : 0;
        }
        if (parent && ecs_entity_is_alive(w, parent)) {
            String pname = editor_entity_display_name(w, parent, &sa);
            KX_FORMAT_ARGS(args, fa_str(pname.value, pname.len));
            // Eight bytes longer than the row's detail so the "in " prefix fits; prompt_copy then
            // fits the text into s->detail.
            char detail[EDITOR_SUGGESTION_TEXT_BYTES + 8];
            format_text_simple(detail, sizeof detail, "in %", &args);
            prompt_copy(s->detail, &s->detail_len, sizeof s->detail, detail);
        } else {
            prompt_copy(s->detail, &s->detail_len, sizeof s->detail, "entity");
        }
        // The children flag comes from the flattened row, so the kind can tell parents apart.
        EditorEntityKind kind = editor_entity_kind_of(w, e, rows.items[i].has_children ? 1 : 0);
        s->icon = prompt_kind_icon(src->core, &kind);
        s->colour = kind.color;
        s->item = e;
        ++made;
    }
    temp_end(&scope);
}

// Entity rows ignore the command targets.
static void prompt_entity_accept(EditorPromptOutcome* out, void* user, const EditorSuggestion* s,
                                 const EditorCommandTargets* targets) {
    (void)targets;
    editor_entity_suggestion_accept(out, user, s);
}

// `source` is kept as a pointer, so it must live as long as the frame that uses this source;
// ecs_editor_prompt_step keeps it on its own stack for that frame.
void editor_entity_suggest_source(EditorSuggestSource* out, EditorEntitySource* source) {
    memset(out, 0, sizeof *out);
    out->name = "Entities";
    out->limit = 3;
    out->gather = editor_entity_suggestions;
    out->accept = prompt_entity_accept;
    out->user = source;
}

// ---------------------------------------------------------------------------------------------
// Submitting

void editor_prompt_submit(EditorPromptState* p, const EditorPromptFrame* frame, i32 index) {
    Lyt_String text = prompt_trim(ui_text_field_text(&p->text_field));
    if (text.length <= 0) return;
    EditorCommandTargets list = {};
    const EditorCommandTargets* targets = nullptr;
    if (p->chip_cleared) {
        targets = &list;
    } else if (frame && frame->selection && frame->selection->count) {
        list.ids = frame->selection->ids;
        list.count = frame->selection->count;
        targets = &list;
    }
    EditorPromptOutcome outcome = {};
    if (index >= 0 && (u32)index < p->suggestions.count) {
        EditorSuggestion row = p->suggestions.items[index];
        const EditorSuggestSource* src =
            frame && row.source < frame->source_count ? &frame->sources[row.source] : nullptr;
        if (src && src->accept) src->accept(&outcome, src->user, &row, targets);
    } else {
        TempScope scope;
        Arena* scratch = tctx_scratch(nullptr);
        temp_begin(&scope, scratch);
        // The command line is copied with a terminating zero, since the field's text is a
        // length-bounded view.
        char* line = (char*)arena_alloc(scratch, (u64)text.length + 1, 1, 0);
        memcpy(line, text.chars, (u64)text.length);
        line[text.length] = 0;
        kx_command_execute_line(&outcome.result, line, (void*)targets);
        temp_end(&scope);
        outcome.notice = 1;
    }
    ui_text_field_set_text(&p->text_field, "", 0);
    // Clearing the key makes the next refresh rebuild the list even if a later query has the same
    // key.
    p->query_key_valid = 0;
    p->suggestions.count = 0;
    p->notice = outcome.notice;
    // Without a notice, the previous result is kept but hidden.
    if (outcome.notice) p->notice_result = outcome.result;
    if (outcome.collapse) prompt_collapse(p);
}

// ---------------------------------------------------------------------------------------------
// Frame step

static void prompt_height_step(EditorPromptHeight* h, b32 open, f32 dt) {
    const f32 target = open ? PROMPT_OPEN_HEIGHT : PROMPT_BAR_HEIGHT;
    if (target != h->to) {
        h->from = h->current;
        h->to = target;
        h->elapsed = 0.0f;
        h->duration = PROMPT_HEIGHT_SECONDS;
    }
    if (h->elapsed < h->duration) {
        h->elapsed = h->elapsed + dt < h->duration ? h->elapsed + dt : h->duration;
        h->current = h->from + (h->to - h->from) * editor_ease_bezier(h->elapsed / h->duration);
    } else {
        h->current = h->to;
    }
}

// Any change to the text hides the last command's notice.
static void prompt_edit(EditorPromptState* p, const EditorPromptFrame* f) {
    const u64 before = prompt_text_key(p);
    ui_text_field_keys(&p->text_field, f->ui, f->input, nullptr, 0, f->dt);
    if (prompt_text_key(p) != before) p->notice = 0;
}

// A press on the input row while unfocused claims focus and takes keys in the same frame. A press
// on the panel or list keeps editing, a press anywhere else blurs the field, and with no press a
// focused field just edits.
static void prompt_focus_and_edit(EditorPromptState* p, const EditorPromptFrame* f) {
    if (p->focus_request) {
        // The key that opened the prompt is not typed: the field's keys wait for the next frame.
        p->focus_request = 0;
        ui_text_field_focus_claim(&p->text_field, f->ui, EDITOR_PROMPT_FOCUS_ID);
        return;
    }
    if (!f->input) return;
    const b32 focused = prompt_focused(p);
    const b32 pressed = f->input->keys[EDITOR_KEY_MOUSE_LEFT].pressed != 0;
    if (pressed && Lyt_PointerOver(ui_id("EditorPromptInput")) && !focused) {
        ui_text_field_focus_claim(&p->text_field, f->ui, EDITOR_PROMPT_FOCUS_ID);
        prompt_edit(p, f);
    } else if (pressed && (Lyt_PointerOver(ui_id("EditorPrompt")) || Lyt_PointerOver(ui_id("EditorSuggest")))) {
        if (focused) prompt_edit(p, f);
    } else if (pressed) {
        if (focused) ui_text_field_blur(&p->text_field);
    } else if (focused) {
        prompt_edit(p, f);
    }
}

// Suggestions are refreshed before the arrow keys, so the highlight moves within the current list.
// Down stops at `count`, the "Run" row; up stops at 0. Example: with 3 rows and highlight 2, down
// gives 3 and stays 3.
static void prompt_keys(EditorPromptState* p, const EditorPromptFrame* f) {
    Lyt_String q = prompt_trim(ui_text_field_text(&p->text_field));
    editor_prompt_refresh_suggestions(p, f, q.chars, (u32)q.length);
    if (!f->input) return;
    const InputButton* k = f->input->keys;
    const i32 count = (i32)p->suggestions.count;
    if (k[PROMPT_KEY_DOWN].pressed) p->highlight = p->highlight + 1 < count ? p->highlight + 1 : count;
    if (k[PROMPT_KEY_UP].pressed) p->highlight = p->highlight - 1 > 0 ? p->highlight - 1 : 0;
    // Enter on the "Run" row (highlight == count) runs the typed line itself.
    if (k[EDITOR_KEY_ENTER].pressed) editor_prompt_submit(p, f, p->highlight);
    if (k[EDITOR_KEY_ESCAPE].pressed) prompt_collapse(p);
}

// Order matters: focus and typing first, then keys, then `listing` is computed again, because
// Enter may have cleared the text and Escape may have closed the prompt. The second refresh is
// cheap when the query key is unchanged.
void editor_prompt_frame(const EditorPromptFrame* f) {
    EditorPromptState* p = f->prompt;
    const u32 version = f->selection ? f->selection->version : 0;
    // A changed selection brings the target chip back after it was cleared.
    if (version != p->selection_version) {
        p->selection_version = version;
        p->chip_cleared = 0;
    }
    // Drops an active view whose index no longer exists in this frame's views.
    if (p->active_view >= 0 && (u32)p->active_view >= f->view_count) p->active_view = EDITOR_PROMPT_VIEW_NONE;

    if (p->open) prompt_focus_and_edit(p, f);
    if (p->open && prompt_focused(p)) prompt_keys(p, f);
    b32 listing = 0;
    if (p->open && prompt_focused(p)) {
        Lyt_String q = prompt_trim(ui_text_field_text(&p->text_field));
        if (q.length > 0) {
            listing = 1;
            editor_prompt_refresh_suggestions(p, f, q.chars, (u32)q.length);
        }
    }
    // Keeps the highlight within 0 to `count` after the list shrank.
    if (p->highlight < 0) p->highlight = 0;
    if (p->highlight > (i32)p->suggestions.count) p->highlight = (i32)p->suggestions.count;
    prompt_height_step(&p->height, p->open, f->dt);

    // The bar shows while closed and the panel while open; both slide in and out through their own
    // toggles.
    EditorAnimToggleResult bar = editor_anim_toggle(&p->bar_toggle, p->open ? 0u : 1u, PROMPT_LAYER_SLIDE, f->dt);
    if (bar.visible) editor_bar_draw(f, &bar);
    EditorAnimToggleResult open = editor_anim_toggle(&p->prompt_toggle, p->open, PROMPT_LAYER_SLIDE, f->dt);
    if (open.visible) editor_prompt_draw(f, &open);
    EditorAnimToggleResult list = editor_anim_toggle(&p->list_toggle, listing, PROMPT_LAYER_SLIDE, f->dt);
    if (list.visible) editor_suggest_list_draw(p, f, &list);
    EditorAnimToggleResult notice =
        editor_anim_toggle(&p->notice_toggle, p->notice && !listing ? 1u : 0u, PROMPT_LAYER_SLIDE, f->dt);
    if (notice.visible) editor_notice_draw(f, &notice, p->height.current);
}

// ---------------------------------------------------------------------------------------------
// The open prompt

static UIWidgetDesc prompt_floating(Lyt_ElementId id, f32 raise, i16 z) {
    UIWidgetDesc d = editor_desc(id);
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    d.floating.attachPoints = Lyt_FloatingAttachPoints{5, 5};  // centre-bottom to centre-bottom
    d.floating.offset = Lyt_Vector2{0, -raise};
    d.floating.zIndex = z;
    return d;
}

// Shows the single selected entity's name and kind icon, or "N selected" for several. A left click
// on the clear button sets chip_cleared, which hides the chip and makes submitted commands get an
// empty target list until the selection changes.
void editor_prompt_chip_draw(const EditorPromptFrame* f, const InputSystem* input) {
    EditorPromptState* p = f->prompt;
    const EditorTheme* t = f->theme;
    const EditorPromptSelection* sel = f->selection;
    const b32 one = sel->count == 1;
    char label[64];
    if (one && sel->name && sel->name[0]) {
        u32 n = 0;
        prompt_copy(label, &n, sizeof label, sel->name);
    } else {
        KX_FORMAT_ARGS(args, fa_u32(sel->count));
        format_text_simple(label, sizeof label, "% selected", &args);
    }
    const char* icon = one && sel->icon && sel->icon[0] ? sel->icon : PROMPT_ICON_ENTITIES;
    // A kind colour with zero alpha falls back to the theme colour.
    const Lyt_Color icon_colour = one && sel->colour.a > 0.0f ? sel->colour : t->palette2[15];

    UIWidgetDesc chip = editor_desc(ui_id("EditorPromptChip"));
    chip.sizing.height = editor_fixed(26);
    chip.padding = Lyt_Padding{9, 4, 0, 0};
    chip.childGap = 6;
    chip.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    chip.layoutDirection = LYT_LEFT_TO_RIGHT;
    chip.backgroundColor = t->palette2[26];
    editor_radius(&chip, 7);
    editor_open(&chip);
    editor_text(prompt_frame_text(icon, (u32)strlen(icon)), t->icon_font, 12, 0, icon_colour);
    editor_text(prompt_frame_text(label, (u32)strlen(label)), t->font_ui, 11.5f, 0, t->palette2[13]);
    Lyt_ElementId clear_id = ui_id("EditorPromptChipClear");
    const b32 hovered = Lyt_PointerOver(clear_id);
    UIWidgetDesc clear = editor_desc(clear_id);
    clear.sizing.width = editor_fixed(16);
    clear.sizing.height = editor_fixed(16);
    clear.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    if (hovered) clear.backgroundColor = t->palette2[12];
    editor_radius(&clear, 3);
    editor_open(&clear);
    editor_text(editor_lit(PROMPT_ICON_FAILED), t->icon_font, 8, 0, hovered ? PROMPT_WHITE : t->palette[28]);
    Lyt__CloseElement();
    Lyt__CloseElement();
    if (input && hovered && input->keys[EDITOR_KEY_MOUSE_LEFT].pressed) p->chip_cleared = 1;
}

// A press on the active view turns it off; a press on another makes that one active.
void editor_prompt_view_button(EditorPromptState* p, const EditorPromptFrame* f, const InputSystem* input, u32 i) {
    const EditorTheme* t = f->theme;
    Lyt_ElementId id = ui_idi("EditorPromptView", i);
    const b32 active = p->active_view == (i32)i;
    const b32 hovered = Lyt_PointerOver(id);
    UIWidgetDesc d = editor_desc(id);
    d.sizing.height = editor_fixed(26);
    d.padding = Lyt_Padding{8, 8, 0, 0};
    d.childGap = 6;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_radius(&d, 7);
    if (active) d.backgroundColor = t->palette2[9];
    const Lyt_Color ink = active ? t->palette2[10] : hovered ? PROMPT_WHITE : t->palette2[14];
    editor_open(&d);
    const b32 pressed = input && ui_button_state(input).pressed;
    const EditorBarView* v = &f->views[i];
    editor_text(editor_str(v->icon), t->icon_font, 13, 0, ink);
    editor_text(editor_str(v->label), t->font_ui, 11.5f, 0, ink);
    Lyt__CloseElement();
    if (pressed) p->active_view = active ? EDITOR_PROMPT_VIEW_NONE : (i32)i;
}

// Input is passed on only while the toggle is on, so clicks during the fade-out are ignored. Send
// and collapse are applied after the panel's elements are closed.
void editor_prompt_draw(const EditorPromptFrame* f, const EditorAnimToggleResult* toggle) {
    EditorPromptState* p = f->prompt;
    const EditorTheme* t = f->theme;
    if (!t) return;
    const InputSystem* input = toggle && toggle->on ? f->input : nullptr;
    const b32 listing = prompt_listing(p);
    const b32 focused = prompt_focused(p);

    UIWidgetDesc panel = prompt_floating(ui_id("EditorPrompt"), f->bottom_margin, 21);
    panel.sizing.width = editor_fixed(PROMPT_WIDTH);
    panel.layoutDirection = LYT_TOP_TO_BOTTOM;
    panel.backgroundColor = t->palette2[0];
    editor_radius(&panel, 14);
    editor_border(&panel, listing ? t->palette2[28] : t->palette2[1], 1);
    panel.shadows[0] = t->shadows[4];
    editor_anim_toggle_style(&panel, toggle);
    editor_open(&panel);

    UIWidgetDesc row = editor_desc(ui_id("EditorPromptInput"));
    row.sizing.width = editor_grow();
    row.sizing.height = editor_fixed(48);
    row.padding = Lyt_Padding{14, 10, 0, 0};
    row.childGap = 10;
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_open(&row);
    editor_text(editor_lit(PROMPT_ICON_COMMAND), t->icon_font, 15, 0, t->palette[28]);

    Lyt_ElementId field_id = ui_id("EditorPromptField");
    UIWidgetDesc field = editor_desc(field_id);
    field.sizing.width = editor_grow();
    field.sizing.height = editor_grow();
    field.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    editor_open(&field);
    Lyt_String text = ui_text_field_text(&p->text_field);
    editor_text(prompt_frame_text(text.chars, (u32)text.length), t->font_ui, 13, 0, t->palette2[30]);
    // The editing overlay needs the field's box, which is zero when no element data is found.
    if (focused) {
        Lyt_ElementData box = Lyt_GetElementData(field_id);
        editor_text_edit(t, f->ui, &p->text_field, field_id.id, box.found ? box.boundingBox.width : 0.0f,
                         box.found ? box.boundingBox.x : 0.0f, t->font_ui, 13);
    }
    Lyt__CloseElement();

    Lyt_ElementId collapse_id = ui_id("EditorPromptCollapse");
    const b32 hovered = Lyt_PointerOver(collapse_id);
    UIWidgetDesc collapse = editor_desc(collapse_id);
    collapse.sizing.width = editor_fixed(26);
    collapse.sizing.height = editor_fixed(26);
    collapse.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    if (hovered) collapse.backgroundColor = t->palette2[26];
    editor_radius(&collapse, 5);
    editor_open(&collapse);
    const b32 collapse_pressed = input && ui_button_state(input).pressed;
    editor_text(editor_lit(PROMPT_ICON_COLLAPSE), t->icon_font, 12, 0, hovered ? t->palette[26] : t->palette[28]);
    Lyt__CloseElement();
    editor_tooltip(&p->tooltip, t, collapse_id, "Collapse", f->dt);
    Lyt__CloseElement();

    UIWidgetDesc sep = editor_desc(ui_id("EditorPromptSeparator"));
    sep.sizing.width = editor_grow();
    sep.padding = Lyt_Padding{12, 12, 0, 0};
    editor_open(&sep);
    UIWidgetDesc line = editor_desc(Lyt_ElementId{});
    line.sizing.width = editor_grow();
    line.sizing.height = editor_fixed(1);
    line.backgroundColor = t->palette2[12];
    editor_open(&line);
    Lyt__CloseElement();
    Lyt__CloseElement();

    UIWidgetDesc lower = editor_desc(ui_id("EditorPromptLower"));
    lower.sizing.width = editor_grow();
    lower.sizing.height = editor_fixed(44);
    lower.padding = Lyt_Padding{8, 8, 0, 0};
    lower.childGap = 4;
    lower.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    lower.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_open(&lower);
    if (f->selection && f->selection->count && !p->chip_cleared) {
        editor_prompt_chip_draw(f, input);
        editor_vertical_divider(t, 18, 3);
    }
    for (u32 i = 0; i < f->view_count; ++i) editor_prompt_view_button(p, f, input, i);
    UIWidgetDesc spacer = editor_desc(Lyt_ElementId{});
    spacer.sizing.width = editor_grow();
    editor_open(&spacer);
    Lyt__CloseElement();

    const b32 has_text = prompt_trim(text).length > 0;
    Lyt_ElementId send_id = ui_id("EditorPromptSend");
    UIWidgetDesc send = editor_desc(send_id);
    send.sizing.width = editor_fixed(32);
    send.sizing.height = editor_fixed(32);
    send.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    send.backgroundColor = has_text ? t->palette2[19] : t->palette2[27];
    editor_radius(&send, 16);
    // The send button reacts only when there is text, matching its dimmed colour otherwise.
    const b32 send_pressed = has_text && input && input->keys[EDITOR_KEY_MOUSE_LEFT].pressed && Lyt_PointerOver(send_id);
    editor_open(&send);
    editor_text(editor_lit(PROMPT_ICON_SEND), t->icon_font, 13, 0, has_text ? PROMPT_WHITE : t->palette2[17]);
    Lyt__CloseElement();
    Lyt__CloseElement();
    Lyt__CloseElement();

    // Sending uses the highlighted row, as Enter does.
    if (send_pressed) editor_prompt_submit(p, f, p->highlight);
    if (collapse_pressed) prompt_collapse(p);
}

// ---------------------------------------------------------------------------------------------
// The suggestion list

void editor_suggest_row_draw(EditorPromptState* p, const EditorPromptFrame* f, const InputSystem* input, i32 i,
                             const EditorSuggestion* s, i32* clicked) {
    const EditorTheme* t = f->theme;
    Lyt_ElementId id = ui_idi("EditorSuggestRow", (u32)i);
    if (input && Lyt_PointerOver(id)) {
        if (input->keys[EDITOR_KEY_MOUSE_LEFT].pressed) {
            p->highlight = i;
            *clicked = i;
        }
        if (input->mouse_dx != 0.0f || input->mouse_dy != 0.0f) p->highlight = i;
    }
    const b32 lit = p->highlight == i;
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_grow();
    // The "Run" row is taller than suggestion rows.
    d.sizing.height = editor_fixed(s ? 28.0f : 32.0f);
    d.padding = Lyt_Padding{12, 12, 0, 0};
    d.childGap = 9;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    if (lit) d.backgroundColor = t->palette2[29];
    editor_open(&d);
    const char* icon = s && s->icon ? s->icon : PROMPT_ICON_COMMAND;
    const Lyt_Color icon_colour = s && s->colour.a > 0.0f ? s->colour : lit ? t->palette[26] : t->palette2[15];
    editor_text(editor_str(icon), t->icon_font, 14, 0, icon_colour);
    if (s) editor_text(Lyt_String{0, (i32)s->label_len, s->label}, s->mono ? t->font_mono : t->font_ui, 12, 0, t->palette[26]);
    else editor_text(editor_lit("Run"), t->font_ui, 12, 0, t->palette[26]);
    UIWidgetDesc detail = editor_desc(Lyt_ElementId{});
    detail.sizing.width = editor_grow();
    editor_open(&detail);
    if (s) {
        editor_text(Lyt_String{0, (i32)s->detail_len, s->detail}, t->font_ui, 11, 0, t->palette2[16]);
    } else {
        Lyt_String q = prompt_trim(ui_text_field_text(&p->text_field));
        editor_text(prompt_frame_text(q.chars, (u32)q.length), t->font_mono, 12, 0, t->palette2[13]);
    }
    Lyt__CloseElement();
    if (s && s->hint_len) editor_text(Lyt_String{0, (i32)s->hint_len, s->hint}, t->font_mono, 10, 0, t->palette[28]);
    else if (!s && lit) editor_text(editor_lit(PROMPT_RUN_HINT), t->font_mono, 10, 0, t->palette[28]);
    Lyt__CloseElement();
}

// Rows are grouped by source under an upper-cased header, one group per run of equal source
// indices, and the "Run" row always follows at index `count`.
void editor_suggest_list_draw(EditorPromptState* p, const EditorPromptFrame* f, const EditorAnimToggleResult* toggle) {
    const EditorTheme* t = f->theme;
    if (!t) return;
    const InputSystem* input = toggle && toggle->on ? f->input : nullptr;
    UIWidgetDesc list = prompt_floating(ui_id("EditorSuggest"), PROMPT_OPEN_HEIGHT, 20);
    list.sizing.width = editor_fixed(PROMPT_WIDTH);
    list.layoutDirection = LYT_TOP_TO_BOTTOM;
    list.clip.vertical = 1;
    list.clip.horizontal = 1;
    list.backgroundColor = t->palette2[4];
    editor_radius(&list, 10);
    editor_border(&list, t->palette2[5], 1);
    list.shadows[0] = t->shadows[5];
    editor_anim_toggle_style(&list, toggle);
    editor_open(&list);

    // The rows are copied: a click submits after drawing, which empties the list.
    const u32 count = p->suggestions.count;
    EditorSuggestion* rows = count ? (EditorSuggestion*)ui_frame_copy(p->suggestions.items, sizeof(EditorSuggestion) * count)
                                   : nullptr;
    // When the copy hands back the list's own storage, no suggestion rows are drawn; the "Run" row
    // still is.
    if (count && rows == p->suggestions.items) rows = nullptr;
    i32 clicked = -1;
    for (u32 i = 0; i < count && rows;) {
        const u32 source = rows[i].source;
        UIWidgetDesc group = editor_desc(ui_idi("EditorSuggestGroup", source));
        group.sizing.width = editor_grow();
        group.padding = Lyt_Padding{0, 0, 4, 4};
        group.layoutDirection = LYT_TOP_TO_BOTTOM;
        editor_open(&group);
        const char* name = source < f->source_count && f->sources[source].name ? f->sources[source].name : "";
        u32 n = (u32)strlen(name);
        // Without frame memory the header stays empty but the group's rows still draw.
        char* upper = (char*)ui_frame_alloc(n + 1);
        UIWidgetDesc header = editor_desc(Lyt_ElementId{});
        header.padding = Lyt_Padding{12, 12, 4, 2};
        editor_open(&header);
        if (upper) {
            for (u32 c = 0; c < n; ++c) upper[c] = (char)(name[c] >= 'a' && name[c] <= 'z' ? name[c] - 32 : name[c]);
            editor_text(Lyt_String{0, (i32)n, upper}, t->font_ui, 9, 0, t->palette2[16]);
        }
        Lyt__CloseElement();
        for (; i < count && rows[i].source == source; ++i) editor_suggest_row_draw(p, f, input, (i32)i, &rows[i], &clicked);
        Lyt__CloseElement();
    }
    editor_suggest_row_draw(p, f, input, (i32)count, nullptr, &clicked);
    Lyt__CloseElement();
    // Submitting only after the list is closed keeps the layout complete before the list is
    // emptied.
    if (clicked >= 0) editor_prompt_submit(p, f, clicked);
}

// ---------------------------------------------------------------------------------------------
// The editor's step

static const EditorBarView k_prompt_views[3] = {
    {"Assets", PROMPT_ICON_ASSETS},
    {"Console", "\xEE\x80\x88"},  // U+E008
    {"Stats", "\xEE\x80\xA1"},    // U+E021
};

// Builds this frame's sources in order: commands, entities (from the prefab stage's query while a
// stage is open), then assets when an asset source exists. The frame record points at locals, so
// it is used only within this call.
void ecs_editor_prompt_step(EcsEditor* e, const InputSystem* input, UISystem* ui, f32 dt) {
    EcsWorld* w = e->world;
    EditorCore* core = &e->core;
    EditorEntitySource entities = {core, core->stage_open ? e->stage_query : e->hierarchy_query};
    EditorSuggestSource sources[3];
    editor_command_suggest_source(&sources[0]);
    editor_entity_suggest_source(&sources[1], &entities);
    u32 source_count = 2;
    if (e->assets) editor_asset_suggest_source(&sources[source_count++], &e->asset_source);

    EditorPromptSelection sel = {};
    sel.ids = core->selection.ids;
    sel.count = core->selection.count;
    sel.version = (u32)core->selection.version;
    // For exactly one selected entity, the name and kind icon are copied into UI frame memory
    // because the scratch scope ends before drawing.
    if (sel.count == 1) {
        TempScope scope;
        Arena* scratch = tctx_scratch(nullptr);
        temp_begin(&scope, scratch);
        Allocator sa;
        allocator_from_arena(&sa, scratch);
        String name = editor_entity_display_name(w, sel.ids[0], &sa);
        // An empty name is passed as null, which makes the chip show "1 selected".
        sel.name = name.len ? (const char*)ui_frame_copy(name.value, name.len) : nullptr;
        temp_end(&scope);
        const EcsChildren* children =
            (const EcsChildren*)ecs_get(w, sel.ids[0], ECS_COMPONENT_REGISTER(w, EcsChildren));
        EditorEntityKind kind = editor_entity_kind_of(w, sel.ids[0], children && children->count ? 1 : 0);
        sel.icon = (const char*)ui_frame_copy(kind.icon, (u32)strnlen(kind.icon, sizeof kind.icon));
        sel.colour = kind.color;
    }
    EditorPromptFrame f = {};
    f.prompt = &e->prompt;
    f.theme = &core->theme;
    f.input = input;
    f.ui = ui;
    f.dt = dt;
    f.sources = sources;
    f.source_count = source_count;
    f.selection = &sel;
    f.views = k_prompt_views;
    // Must match the length of k_prompt_views.
    f.view_count = 3;
    f.bottom_margin = 14.0f;
    editor_prompt_frame(&f);
}
