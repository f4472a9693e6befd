// The command prompt: the editor's keyboard entry point at the bottom centre of the screen, with
// its suggestion list above it, the bar it replaces while open and the notice of the last run.
//
// - The prompt is collapsed (the bar shows) or open (a text field, a selection chip, the view
//   buttons and Send). Typed text is matched against suggestion sources ("Commands", "Entities",
//   later "Assets"); Enter, Send or a click runs the highlighted row, and the last row, "Run",
//   runs the typed text as a command line. A run's result shows as the notice above the bar.
// - The chip shows the prompt's scope: the selection. Dismissing it scopes the prompt to the
//   scene: commands then get an empty target list (EditorCommandTargets with count 0), which
//   differs from no list at all (the commands fall back to the selection).
// - editor_prompt_frame does everything once a frame: state, key handling, animation, drawing of
//   the bar, the prompt, the list and the notice (in that order). Pointer tests use the previous
//   frame's layout. The field keeps keyboard focus under the fixed id EDITOR_PROMPT_FOCUS_ID.
//
// Rules for callers: main lane, inside the editor's UI frame (and inside command handlers that run
// on it). The state lives in the editor record and is never freed; the suggestion list keeps its
// storage. Texts of a frame live in the UI's frame memory.
#pragma once
#include "engine/editor/editor.h"
#include "engine/kx_command_registry.h"
#include "engine/ui/ui_text_field.h"

struct EditorSuggestion;
struct EditorPromptOutcome;
struct EditorTheme;
struct InputSystem;
struct UISystem;

enum : u32 { EDITOR_PROMPT_FOCUS_ID = 0x9e3779b1u };
enum {
    EDITOR_PROMPT_TEXT_BYTES = 128,
    EDITOR_PROMPT_FIRST_ROWS = 16,
    EDITOR_PROMPT_VIEW_NONE = -1,
};

// The list of entities a command acts on, handed to kx_command_execute as the request's `data`.
struct EditorCommandTargets {
    const u64* ids;  // EcsEntity ids
    u32 count;
};

// The suggestion rows of the current query.
struct EditorSuggestList {
    u32 capacity;
    u32 count;
    u32 limit;  // 0: none
    EditorSuggestion* items;
    Allocator* allocator;
};

// Adds suggestions for the query (bytes with length) to the list; at most `limit` are kept.
typedef void EditorSuggestGatherFn(void* user, const char* query, u32 length, u32 limit, EditorSuggestList* list);
// Carries out a chosen row; targets may be null (no list).
typedef void EditorSuggestAcceptFn(EditorPromptOutcome* out, void* user, const EditorSuggestion* suggestion,
                                   const EditorCommandTargets* targets);

struct EditorSuggestSource {
    const char* name;  // the group header, shown upper-cased
    u32 limit;
    EditorSuggestGatherFn* gather;
    EditorSuggestAcceptFn* accept;
    void* user;
};

struct EditorBarView {
    const char* label;
    const char* icon;
};

// The selection as the prompt shows it; name, icon and colour only for exactly one entity.
struct EditorPromptSelection {
    const u64* ids;
    u32 count;
    u32 version;
    const char* name;  // may be null
    const char* icon;  // may be null
    Lyt_Color colour;  // alpha 0: the theme's icon colour
};

// The bar height's animation between 66 (collapsed) and 118 (open) pixels.
struct EditorPromptHeight {
    f32 from, to, current, elapsed, duration;
};

struct EditorPromptState {
    UITextField text_field;  // 128-byte buffer, no maximum
    u32 open;
    u32 focus_request;  // take focus at the next frame step
    i32 active_view;    // the view above the bar (0 ASSETS, 1 CONSOLE, 2 STATS), -1 none
    EditorSuggestList suggestions;
    u64 query_key;  // FNV-1a 64 of the trimmed query XOR its length
    u32 query_key_valid;
    i32 highlight;  // 0..count-1 the suggestions, count the "Run" row
    u32 notice;
    KxCommandResult notice_result;
    u32 chip_cleared;
    u32 selection_version;
    EditorAnimToggle bar_toggle, prompt_toggle, list_toggle, notice_toggle;
    EditorPromptHeight height;
    EditorTooltip tooltip;
};

struct EditorPromptFrame {
    EditorPromptState* prompt;
    const EditorTheme* theme;
    const InputSystem* input;  // null: nothing reacts, everything is drawn
    UISystem* ui;
    f32 dt;
    const EditorSuggestSource* sources;
    u32 source_count;
    const EditorPromptSelection* selection;  // null: no summary
    const EditorBarView* views;
    u32 view_count;
    f32 bottom_margin;  // 14
};

// Sets up the record: a 128-byte field, room for 16 suggestions, no view, bar height 66.
void editor_prompt_init(EditorPromptState* prompt, Allocator* allocator);
void editor_prompt_frame(const EditorPromptFrame* frame);
void editor_prompt_open(EditorPromptState* prompt);
void editor_prompt_close(EditorPromptState* prompt);
// True while open and about to take focus or holding it: the key shortcuts stand down.
b32 editor_prompt_wants_keyboard(const EditorPromptState* prompt);
// Runs row `index` of the list (a suggestion's accept), or the typed text as a line for the "Run"
// row (or any index outside the list); nothing for a blank text.
void editor_prompt_submit(EditorPromptState* prompt, const EditorPromptFrame* frame, i32 index);
// The open prompt panel, its selection chip and one view button.
void editor_prompt_draw(const EditorPromptFrame* frame, const EditorAnimToggleResult* toggle);
void editor_prompt_chip_draw(const EditorPromptFrame* frame, const InputSystem* input);
void editor_prompt_view_button(EditorPromptState* prompt, const EditorPromptFrame* frame, const InputSystem* input,
                               u32 index);

// Suggestions: gathers again only when the query's key changed (highlight back to 0).
void editor_prompt_refresh_suggestions(EditorPromptState* prompt, const EditorPromptFrame* frame, const char* query,
                                       u32 length);
// The list and its rows; a clicked row is submitted after the list is drawn.
void editor_suggest_list_draw(EditorPromptState* prompt, const EditorPromptFrame* frame,
                              const EditorAnimToggleResult* toggle);
void editor_suggest_row_draw(EditorPromptState* prompt, const EditorPromptFrame* frame, const InputSystem* input,
                             i32 index, const EditorSuggestion* suggestion, i32* clicked);
// Appends a row to the list (grows it by doubling, 8 when empty); null when it cannot grow.
EditorSuggestion* editor_suggest_list_push(EditorSuggestList* list);
// The FNV-1a 64 key of a query (bytes XOR length).
u64 editor_prompt_query_key(const char* query, u32 length);

// The "Commands" source: registered, not hidden commands by name, prefix first, then by words in
// the name or the help text; an invocation ("name args" or "name: args") offers only that name.
void editor_command_suggestions(void* user, const char* query, u32 length, u32 limit, EditorSuggestList* list);
void editor_command_suggestion_accept(EditorPromptOutcome* out, void* user, const EditorSuggestion* suggestion,
                                      const EditorCommandTargets* targets);
void editor_command_suggestion_add(const KxCommandDesc* command, u32 index, EditorSuggestList* list);
void editor_command_suggest_source(EditorSuggestSource* out);

// The "Entities" source (its user record is an EditorEntitySource: the core and the query of the
// listed entities): entities whose display name holds every word of the query, in hierarchy
// order; choosing one selects it.
struct EditorEntitySource;
void editor_entity_suggestions(void* source, const char* query, u32 length, u32 limit, EditorSuggestList* list);
void editor_entity_suggest_source(EditorSuggestSource* out, EditorEntitySource* source);

// The editor frame's bar and prompt step: the sources ("Commands", "Entities"), the selection
// summary, the three view tabs and a bottom margin of 14.
struct EcsEditor;
void ecs_editor_prompt_step(EcsEditor* editor, const InputSystem* input, UISystem* ui, f32 dt);
