// The editor's commands: the table and its handlers.
#include "engine/ecs/ecs_editor/ecs_editor_commands.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_camera.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_prefab.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_editor/ecs_editor_stage.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/host/kx_perf_stats.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_modes.h"
#include "engine/scene/scene_save.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/undo.h"

// Adjacent string literals join, so each row's icon is this shared two-byte prefix followed by the
// one byte the row passes in.
#define CMD_ICON(b) "\xEE\x80" b

// Key codes for the table's shortcut columns. A row that binds no key holds 0 there, and
// editor_command_shortcut_packed turns a 0 key into 0 whatever the modifiers.
enum : u16 {
    KEY_D = 3, KEY_E = 4, KEY_F = 5, KEY_H = 7, KEY_N = 13, KEY_R = 17, KEY_S = 18, KEY_W = 22, KEY_X = 23, KEY_Z = 25,
    KEY_SPACE = 52, KEY_DELETE = 57, KEY_SLASH = 81,
};
// Undo and redo share KEY_Z and differ only by these masks: Ctrl alone undoes, Ctrl with Shift
// redoes.
enum : u8 { MOD_CTRL = KX_MOD_CTRL, MOD_CTRL_SHIFT = KX_MOD_CTRL | KX_MOD_SHIFT };

// Declared ahead so the table below can name each handler before its body appears.
static void cmd_gizmo_move(KxCommandContext* ctx, void* user);
static void cmd_gizmo_rotate(KxCommandContext* ctx, void* user);
static void cmd_gizmo_scale(KxCommandContext* ctx, void* user);
static void cmd_space_world(KxCommandContext* ctx, void* user);
static void cmd_space_local(KxCommandContext* ctx, void* user);
static void cmd_space_toggle(KxCommandContext* ctx, void* user);
static void cmd_render_mode(KxCommandContext* ctx, void* user);
static void cmd_undo(KxCommandContext* ctx, void* user);
static void cmd_redo(KxCommandContext* ctx, void* user);
static void cmd_entity_create(KxCommandContext* ctx, void* user);
static void cmd_entity_duplicate(KxCommandContext* ctx, void* user);
static void cmd_entity_delete(KxCommandContext* ctx, void* user);
static void cmd_entity_toggle_visible(KxCommandContext* ctx, void* user);
static void cmd_entity_rename(KxCommandContext* ctx, void* user);
static void cmd_scene_save(KxCommandContext* ctx, void* user);
static void cmd_prefab_create(KxCommandContext* ctx, void* user);
static void cmd_prefab_apply(KxCommandContext* ctx, void* user);
static void cmd_prefab_revert(KxCommandContext* ctx, void* user);
static void cmd_prefab_revert_part(KxCommandContext* ctx, void* user);
static void cmd_prefab_open(KxCommandContext* ctx, void* user);
static void cmd_prefab_save(KxCommandContext* ctx, void* user);
static void cmd_prefab_close(KxCommandContext* ctx, void* user);
static void cmd_select_children(KxCommandContext* ctx, void* user);
static void cmd_select_none(KxCommandContext* ctx, void* user);
static void cmd_view_frame(KxCommandContext* ctx, void* user);
static void cmd_prompt_open(KxCommandContext* ctx, void* user);
static void cmd_prompt_close(KxCommandContext* ctx, void* user);
static void cmd_view_toggle(KxCommandContext* ctx, void* user);
static void cmd_stats_dump(KxCommandContext* ctx, void* user);
static void cmd_select(KxCommandContext* ctx, void* user);

// name, fn, user, help, icon, key, mods, second key, mods, flags, undo
const KxCommandDesc editor_command_table[EDITOR_COMMAND_COUNT] = {
    {"gizmo.move", cmd_gizmo_move, nullptr, "move tool", CMD_ICON("\x95"), KEY_W, 0, 0, 0, 0, nullptr},
    {"gizmo.rotate", cmd_gizmo_rotate, nullptr, "rotate tool", CMD_ICON("\x9B"), KEY_E, 0, 0, 0, 0, nullptr},
    {"gizmo.scale", cmd_gizmo_scale, nullptr, "scale tool", CMD_ICON("\x9C"), KEY_R, 0, 0, 0, 0, nullptr},
    {"space.world", cmd_space_world, nullptr, "transform in world space", CMD_ICON("\xA9"), 0, 0, 0, 0, 0, nullptr},
    {"space.local", cmd_space_local, nullptr, "transform in local space", CMD_ICON("\x90"), 0, 0, 0, 0, 0, nullptr},
    {"space.toggle", cmd_space_toggle, nullptr, "switch world and local space", CMD_ICON("\xA9"), KEY_X, 0, 0, 0, 0,
     nullptr},
    {"render.mode", cmd_render_mode, nullptr, "view mode: lit, unlit, wireframe, normals, overdraw or lod",
     CMD_ICON("\x8F"), 0, 0, 0, 0, 0, nullptr},
    {"edit.undo", cmd_undo, nullptr, "undo the last step", nullptr, KEY_Z, MOD_CTRL, 0, 0, 0, nullptr},
    {"edit.redo", cmd_redo, nullptr, "redo the next step", nullptr, KEY_Z, MOD_CTRL_SHIFT, 0, 0, 0, nullptr},
    {"entity.create", cmd_entity_create, nullptr, "create an empty entity beside the selection", CMD_ICON("\x89"), KEY_N,
     MOD_CTRL_SHIFT, 0, 0, KX_CMD_UNDOABLE, nullptr},
    {"entity.duplicate", cmd_entity_duplicate, nullptr, "duplicate selection in place", CMD_ICON("\x99"), KEY_D,
     MOD_CTRL, 0, 0, KX_CMD_UNDOABLE, nullptr},
    {"entity.delete", cmd_entity_delete, nullptr, "delete the selection and its children", CMD_ICON("\x85"), KEY_DELETE,
     0, 0, 0, KX_CMD_UNDOABLE, nullptr},
    {"entity.toggle_visible", cmd_entity_toggle_visible, nullptr, "hide or show the selection", CMD_ICON("\x8A"), KEY_H,
     0, 0, 0, KX_CMD_UNDOABLE, nullptr},
    {"entity.rename", cmd_entity_rename, nullptr, "rename the selected entity", CMD_ICON("\x89"), 0, 0, 0, 0,
     KX_CMD_UNDOABLE, nullptr},
    {"scene.save", cmd_scene_save, nullptr, "save the scene", CMD_ICON("\x84"), KEY_S, MOD_CTRL, 0, 0, 0, nullptr},
    {"prefab.create", cmd_prefab_create, nullptr,
     "save the selection as a prefab and make it an instance; args: path (assets/....kxt)", CMD_ICON("\x99"), 0, 0, 0, 0,
     KX_CMD_UNDOABLE, nullptr},
    {"prefab.apply", cmd_prefab_apply, nullptr, "push overrides back to the prefab: every instance updates",
     CMD_ICON("\x99"), 0, 0, 0, 0, 0, nullptr},
    {"prefab.revert", cmd_prefab_revert, nullptr, "put the selected instance back to its prefab", CMD_ICON("\x99"), 0, 0,
     0, 0, KX_CMD_UNDOABLE, nullptr},
    {"prefab.revert_part", cmd_prefab_revert_part, nullptr,
     "put the selected part back to its prefab; args: a component type to revert only it", CMD_ICON("\x9A"), 0, 0, 0, 0,
     KX_CMD_UNDOABLE, nullptr},
    {"prefab.open", cmd_prefab_open, nullptr, "edit a prefab in place of the scene; args: path (cooked/....kxa)",
     CMD_ICON("\x99"), 0, 0, 0, 0, 0, nullptr},
    {"prefab.save", cmd_prefab_save, nullptr, "save the open prefab: every instance updates", CMD_ICON("\x84"), 0, 0, 0,
     0, 0, nullptr},
    {"prefab.close", cmd_prefab_close, nullptr, "leave the prefab, back to the scene", CMD_ICON("\x85"), 0, 0, 0, 0, 0,
     nullptr},
    {"select.children", cmd_select_children, nullptr, "select every child of the selection", CMD_ICON("\x9E"), 0, 0, 0,
     0, KX_CMD_UNDOABLE, nullptr},
    {"select.none", cmd_select_none, nullptr, "clear the selection", CMD_ICON("\x9E"), 0, 0, 0, 0, KX_CMD_UNDOABLE,
     nullptr},
    {"view.frame", cmd_view_frame, nullptr, "frame the selection", CMD_ICON("\x82"), KEY_F, 0, 0, 0, 0, nullptr},
    {"prompt.open", cmd_prompt_open, nullptr, "open the command prompt", CMD_ICON("\x87"), KEY_SPACE, 0, KEY_SLASH, 0, 0,
     nullptr},
    {"prompt.close", cmd_prompt_close, nullptr, "collapse the command prompt", CMD_ICON("\x86"), 0, 0, 0, 0, 0, nullptr},
    {"view.toggle", cmd_view_toggle, nullptr, "open or close a view above the bar: stats, console", CMD_ICON("\x88"), 0,
     0, 0, 0, 0, nullptr},
    {"stats.dump", cmd_stats_dump, nullptr, "log the frame snapshot, the gpu counters and the renderer's frame stats",
     CMD_ICON("\xA1"), 0, 0, 0, 0, 0, nullptr},
    {"select", cmd_select, nullptr, nullptr, nullptr, 0, 0, 0, 0, KX_CMD_HIDDEN, nullptr},
};

// Registers every row from a local copy so the table itself stays const. Each copy's user becomes
// the editor, which is why every handler casts user back to EcsEditor. Undoable rows are bound to
// the history current at this call, and that history is remembered in commands_undo so
// ecs_editor_commands_sync can notice a later change and register again.
void editor_register_commands(EcsEditor* e) {
    UndoHistory* undo = e->core.undo;
    for (u32 i = 0; i < EDITOR_COMMAND_COUNT; ++i) {
        KxCommandDesc d = editor_command_table[i];
        // The handlers read the editor only through this pointer; none of them reaches it any
        // other way.
        d.user = e;
        if (d.flags & KX_CMD_UNDOABLE) {
            // Without a history an undoable row would be refused; it then runs without undo.
            if (undo) d.undo = undo;
            else d.flags &= ~(u32)KX_CMD_UNDOABLE;
        }
        kx_command_register_desc(&d);
    }
    // Recorded even when null, so a history that appears later differs from it and triggers a new
    // registration.
    e->commands_undo = undo;
}

// Packs a key and its modifiers into one value: the key keeps the low bits, and Shift, Alt and
// Ctrl add 0x10000, 0x20000 and 0x40000. For example, redo's KEY_Z (25) with Ctrl and Shift gives
// 25 | 0x10000 | 0x40000 = 0x50019. A key of 0 gives 0 whatever the modifiers, so no shortcut is
// ever packed with modifiers alone.
u32 editor_command_shortcut_packed(u32 key, u32 mods) {
    if (!key) return 0;
    return key | ((mods & KX_MOD_SHIFT) ? 0x10000u : 0u) | ((mods & KX_MOD_ALT) ? 0x20000u : 0u) |
           ((mods & KX_MOD_CTRL) ? 0x40000u : 0u);
}

// Builds "verb N entity" or "verb N entities" by filling the % marks in order. The suffix "y" is
// chosen only when count is 1, so 3 gives "deleted 3 entities", and 0 gives "duplicated 0
// entities".
void editor_command_reply_count(KxCommandContext* ctx, const char* verb, u32 count) {
    KX_FORMAT_ARGS(args, fa_cstr(verb), fa_u32(count), fa_cstr(count == 1 ? "y" : "ies"));
    char text[KX_COMMAND_MESSAGE_BYTES];
    format_text_simple(text, sizeof text, "% % entit%", &args);
    kx_command_set_message(ctx, text);
}

// ---------------------------------------------------------------------------------------------
// Targets

struct CmdTargets {
    // Not owned: it points either at the request's list or at the editor's live selection, and it
    // is valid only while that source is unchanged.
    const EcsEntity* ids;
    u32 count;
    b32 scoped;  // the request carried a list
};

// A request whose data is set carries an EditorCommandTargets list, and that list wins over the
// selection even when it is empty. This is how view.frame sees a scoped request with no ids.
static CmdTargets cmd_targets(KxCommandContext* ctx, EcsEditor* e) {
    const EditorCommandTargets* list = (const EditorCommandTargets*)ctx->data;
    if (list) return CmdTargets{list->ids, list->count, 1};
    return CmdTargets{e->core.selection.ids, e->core.selection.count, 0};
}

// The targets, or a failure with the reason when there are none.
static b32 cmd_need_targets(KxCommandContext* ctx, const CmdTargets* t) {
    // Only a zero count fails. The reason depends on the source: a scoped empty list means the
    // prompt targets the scene, otherwise nothing is selected.
    if (t->count) return 1;
    kx_command_fail(ctx, t->scoped ? "the prompt is scoped to the scene, not an entity" : "nothing selected");
    return 0;
}

// Looks up a world resource by name. An id of 0 means no resource of that name exists, and the
// caller then gets null.
static void* cmd_resource(EcsWorld* w, const char* name) {
    i32 id = ecs_resource_find(w, name);
    return id ? ecs_resource_get(w, id) : nullptr;
}

// Opens a temporary scope on the thread's scratch arena and returns an allocator over it. The
// caller must close the scope with temp_end, and anything allocated here is invalid after that.
static Allocator cmd_scratch(TempScope* scope) {
    Arena* arena = tctx_scratch(nullptr);
    temp_begin(scope, arena);
    Allocator a;
    allocator_from_arena(&a, arena);
    return a;
}

// ---------------------------------------------------------------------------------------------
// Tools and view modes

static void cmd_gizmo_move(KxCommandContext*, void* user) { ((EcsEditor*)user)->gizmo.tool = EDITOR_GIZMO_MOVE; }
static void cmd_gizmo_rotate(KxCommandContext*, void* user) { ((EcsEditor*)user)->gizmo.tool = EDITOR_GIZMO_ROTATE; }
static void cmd_gizmo_scale(KxCommandContext*, void* user) { ((EcsEditor*)user)->gizmo.tool = EDITOR_GIZMO_SCALE; }
static void cmd_space_world(KxCommandContext*, void* user) { ((EcsEditor*)user)->gizmo.world_space = 1; }
static void cmd_space_local(KxCommandContext*, void* user) { ((EcsEditor*)user)->gizmo.world_space = 0; }
// Any nonzero world_space becomes 0, and 0 becomes 1.
static void cmd_space_toggle(KxCommandContext*, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    e->gizmo.world_space = e->gizmo.world_space ? 0 : 1;
}

// The checks run in this order: a renderer must exist, the name must be known, and the renderer
// must support the mode. Each failure gives its own reason. Only a successful switch replies with
// the mode's name.
static void cmd_render_mode(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    RendererState* r = (RendererState*)cmd_resource(e->world, "RendererState");
    if (!r) {
        kx_command_fail(ctx, "no renderer");
        return;
    }
    const u32 mode = renderer_view_mode_from_name(ctx->args);
    // A name that matches no mode comes back as a value at or past RENDERER_VIEW_MODE_COUNT.
    if (mode >= RENDERER_VIEW_MODE_COUNT) {
        kx_command_fail(ctx, "unknown mode (lit, unlit, wireframe, normals, overdraw, lod)");
        return;
    }
    if (!renderer_view_mode_supported(r, mode)) {
        kx_command_fail(ctx, "needs the renderer's view modes (RendererInitDesc.view_modes)");
        return;
    }
    // When the switch itself is refused, the command returns with no message and no failure.
    if (!renderer_set_view_mode(r, mode)) return;
    KX_FORMAT_ARGS(args, fa_cstr(renderer_view_mode_name(mode)));
    char text[64];
    format_text_simple(text, sizeof text, "view: %", &args);
    kx_command_set_message(ctx, text);
}

// Asking first lets an empty history report "nothing to undo" instead of doing nothing silently.
static void cmd_undo(KxCommandContext* ctx, void* user) {
    UndoHistory* h = ((EcsEditor*)user)->core.undo;
    if (!undo_can_undo(h)) {
        kx_command_fail(ctx, "nothing to undo");
        return;
    }
    undo_undo(h);
}

// Same pattern as undo: the failure reason comes from the redo check, before any step is taken.
static void cmd_redo(KxCommandContext* ctx, void* user) {
    UndoHistory* h = ((EcsEditor*)user)->core.undo;
    if (!undo_can_redo(h)) {
        kx_command_fail(ctx, "nothing to redo");
        return;
    }
    undo_redo(h);
}

// ---------------------------------------------------------------------------------------------
// Entities

static void cmd_entity_create(KxCommandContext* ctx, void* user) {
    // The new entity becomes a sibling of the first target: it gets that target's parent, or
    // parent 0 when the target has no EcsParent or there are no targets at all.
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    EditorEntityCreateDesc d = {};
    // An empty argument passes a null name rather than an empty one.
    d.name = ctx->args[0] ? ctx->args : nullptr;
    if (t.count) {
        const EcsParent* p = (const EcsParent*)ecs_get(e->world, t.ids[0], ECS_COMPONENT_REGISTER(e->world, EcsParent));
        d.parent = p ? p->parent : 0;
    }
    // editor_entity_create's false result is reported as the editor having no scene system.
    if (!editor_entity_create(&e->core, &d)) kx_command_fail(ctx, "the editor has no scene system");
}

static void cmd_entity_duplicate(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    // Without a scene the command still replies, with a count of 0, rather than failing.
    if (!editor_require_scene(&e->core, "editor_entity_duplicate")) {
        editor_command_reply_count(ctx, "duplicated", 0);
        return;
    }
    // While a prefab stage is open, the whole command is refused if any target resolves to the
    // stage root. The extra test on stage_root keeps a root of 0 from matching a target that
    // resolves to 0.
    if (e->core.stage_open) {
        for (u32 i = 0; i < t.count; ++i) {
            if (editor_entity_resolve(e->world, t.ids[i]) == e->core.stage_root && e->core.stage_root) {
                LOG_ERROR("ecs_editor", "editor_entity_duplicate: the prefab stage's root has no place for a copy");
                editor_command_reply_count(ctx, "duplicated", 0);
                return;
            }
        }
    }
    // The selection may be the list itself, and duplicating replaces it: work on a copy.
    TempScope scope;
    // The scratch copy lives only until temp_end below, so the duplicate call must finish with it
    // before the scope closes.
    Allocator a = cmd_scratch(&scope);
    EcsEntity* ids = (EcsEntity*)allocator_alloc(&a, sizeof(EcsEntity) * t.count, 8, 0);
    memcpy(ids, t.ids, sizeof(EcsEntity) * t.count);
    // made counts the copies actually created, so the reply can say fewer than were asked for.
    u32 made = editor_entity_duplicate_list(&e->core, ids, t.count, nullptr, 0, nullptr);
    temp_end(&scope);
    editor_command_reply_count(ctx, "duplicated", made);
}

// Works on a scratch copy of the targets for the same reason as duplicate. Without a scene nothing
// is destroyed and the reply says 0 deleted.
static void cmd_entity_delete(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    u32 deleted = 0;
    if (editor_require_scene(&e->core, "editor_entity_destroy")) {
        TempScope scope;
        Allocator a = cmd_scratch(&scope);
        EcsEntity* ids = (EcsEntity*)allocator_alloc(&a, sizeof(EcsEntity) * t.count, 8, 0);
        memcpy(ids, t.ids, sizeof(EcsEntity) * t.count);
        deleted = editor_entity_destroy_list(&e->core, ids, t.count, nullptr);
        temp_end(&scope);
    }
    editor_command_reply_count(ctx, "deleted", deleted);
}

// One visible target is enough to hide them all; otherwise all are shown. An entity without
// EcsVisibility counts as hidden. For example, one visible and one hidden target are both hidden.
// The reply counts every target, not only the ones that changed.
static void cmd_entity_toggle_visible(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    const EcsComponentId vis = ECS_COMPONENT_REGISTER(e->world, EcsVisibility);
    b32 any_visible = 0;
    // The loop stops at the first visible target, because one is enough to decide.
    for (u32 i = 0; i < t.count && !any_visible; ++i) {
        const EcsVisibility* v = (const EcsVisibility*)ecs_get(e->world, editor_entity_resolve(e->world, t.ids[i]), vis);
        any_visible = v && v->visible;
    }
    TempScope scope;
    Allocator a = cmd_scratch(&scope);
    EcsEntity* ids = (EcsEntity*)allocator_alloc(&a, sizeof(EcsEntity) * t.count, 8, 0);
    memcpy(ids, t.ids, sizeof(EcsEntity) * t.count);
    editor_entity_set_visible(&e->core, ids, t.count, any_visible ? 0 : 1);
    temp_end(&scope);
    editor_command_reply_count(ctx, any_visible ? "hid" : "showed", t.count);
}

// Renames only the first target, after resolving it, and a dead entity returns silently. When a
// history exists, the EntityName component is watched as one value through the component
// accessors: a is the world, b the entity and c the component id. The rename then becomes a single
// undo step.
static void cmd_entity_rename(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    if (!ctx->args[0]) {
        kx_command_fail(ctx, "entity.rename needs a name");
        return;
    }
    EcsWorld* w = e->world;
    const EcsEntity entity = editor_entity_resolve(w, t.ids[0]);
    if (!ecs_entity_is_alive(w, entity)) return;
    UndoHistory* h = e->core.undo;
    if (h) {
        UndoTarget target = {};
        target.use_accessor = 1;
        target.ops = &editor_component_accessors;
        target.a = (u64)(uintptr_t)w;
        target.b = entity;
        target.c = ECS_COMPONENT_REGISTER(w, EntityName);
        undo_begin_group(h);
        undo_begin_multi_edit(h);
        // The watch has to be in place before the name is written so the value it records is the
        // old name.
        undo_watch_value(h, &target, (u32)sizeof(EntityName));
    }
    // Cut at 63 bytes on a character boundary: a name never ends in half a character.
    editor_entity_name_set(w, entity, ctx->args, (u32)strlen(ctx->args));
    // Marks the entity changed after its name is written, inside the open undo group.
    editor_entity_mark_changed(w, entity);
    if (h) {
        // The multi-edit and the group are closed in the reverse order they were opened.
        undo_end_multi_edit(h);
        undo_group_end(h);
    }
}

// ---------------------------------------------------------------------------------------------
// Scenes and prefabs

void editor_scene_source_path(const char* asset_path, char* out, u32 capacity) {
    // Maps a cooked asset path to its source path. A leading "cooked/" is dropped and a trailing
    // ".kxa" becomes ".kxt", so "cooked/scenes/a.kxa" gives "scenes/a.kxt". A null path gives "".
    // A copy cut short by capacity keeps its last character, because the rename needs n to equal
    // the full length.
    if (!out || !capacity) return;
    const char* s = asset_path ? asset_path : "";
    if (strncmp(s, "cooked/", 7) == 0) s += 7;
    u32 n = (u32)strlen(s);
    const b32 kxa = n >= 4 && strcmp(s + n - 4, ".kxa") == 0;
    // capacity is at least 1 here, so the terminator always fits.
    if (n + 1 > capacity) n = capacity - 1;
    memcpy(out, s, n);
    out[n] = 0;
    if (kxa && n >= 4 && n == strlen(s)) out[n - 1] = 't';
}

// Declared early so scene.save can hand off to prefab.save while a stage is open.
static void cmd_prefab_save(KxCommandContext* ctx, void* user);

// While a stage is open, Ctrl+S saves the prefab instead. Otherwise only the first in-use slot
// below SCENE_DEFAULT_SLOT that has a file path is saved, to its source path, and the command ends
// after that one slot.
static void cmd_scene_save(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    if (e->core.stage_open) {
        cmd_prefab_save(ctx, user);
        return;
    }
    Scene* scene = e->core.scene;
    if (!scene || !e->assets) {
        kx_command_fail(ctx, "no scene system");
        return;
    }
    for (u32 i = 0; i < scene->slots.count && i < SCENE_DEFAULT_SLOT; ++i) {
        const SceneSlot* slot = DYN_ARRAY_AT(SceneSlot, &scene->slots, i);
        const char* path = slot->in_use && slot->file ? asset_get_path(e->assets, slot->file) : nullptr;
        if (!path || !path[0]) continue;
        char source[256];
        // The loaded asset's cooked path is turned back into the source file to write.
        editor_scene_source_path(path, source, sizeof source);
        if (scene_save(scene, (u8)i, source, 1) == SCENE_SAVE_FAILED) {
            kx_command_fail(ctx, "scene.save failed (see the console)");
            return;
        }
        KX_FORMAT_ARGS(args, fa_cstr(source));
        char text[KX_COMMAND_MESSAGE_BYTES];
        format_text_simple(text, sizeof text, "saved %", &args);
        kx_command_set_message(ctx, text);
        return;
    }
    // Reached only when no slot in range had a file path.
    kx_command_fail(ctx, "no scene is loaded");
}

// Writes "assets/prefabs/<name>.kxt". Characters other than letters, digits, '-' and '_' become
// '_', and a null or empty name becomes "Prefab", so "My Crate!" gives
// "assets/prefabs/My_Crate_.kxt". Each copy stops with one byte left for the terminator, so a long
// name can cut the suffix short.
void editor_prefab_default_path(const char* name, u32 length, char* out, u32 capacity) {
    static const char prefix[] = "assets/prefabs/";
    static const char suffix[] = ".kxt";
    if (!name || !length) {
        name = "Prefab";
        length = 6;
    }
    u32 at = 0;
    for (u32 i = 0; prefix[i] && at + 1 < capacity; ++i) out[at++] = prefix[i];
    for (u32 i = 0; i < length && at + 1 < capacity; ++i) {
        const char c = name[i];
        const b32 keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out[at++] = keep ? c : '_';
    }
    for (u32 i = 0; suffix[i] && at + 1 < capacity; ++i) out[at++] = suffix[i];
    out[at] = 0;
}

// Accepts only paths longer than 11 characters that start with "assets/" and end with ".kxt", then
// defers to asset_path_is_safe. The bare "assets/.kxt" is exactly 11 characters and is refused,
// since it has no name.
b32 editor_prefab_path_allowed(const char* path) {
    if (!path) return 0;
    const u32 n = (u32)strlen(path);
    if (n <= 11 || strncmp(path, "assets/", 7) != 0 || strcmp(path + n - 4, ".kxt") != 0) return 0;
    return asset_path_is_safe(path);
}

// The first target, resolved, is the prefab root. A typed path must pass
// editor_prefab_path_allowed. With no argument, the path is built from the root's EntityName, or
// from "Prefab" when it has none.
static void cmd_prefab_create(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    const EcsEntity root = editor_entity_resolve(e->world, t.ids[0]);
    char path[256];
    if (ctx->args[0]) {
        // A typed path becomes a file written under the project: only assets/....kxt, nothing above.
        if (!editor_prefab_path_allowed(ctx->args)) {
            kx_command_fail(ctx, "prefab.create: the path must be assets/....kxt");
            return;
        }
        u32 n = (u32)strlen(ctx->args);
        // A path of 256 bytes or more is cut to 255 so the terminator fits.
        if (n >= sizeof path) n = sizeof path - 1;
        memcpy(path, ctx->args, n);
        path[n] = 0;
    } else {
        const EntityName* name = (const EntityName*)ecs_get(e->world, root, ECS_COMPONENT_REGISTER(e->world, EntityName));
        editor_prefab_default_path(name ? name->name.value : nullptr, name ? name->name.len : 0, path, sizeof path);
    }
    AssetHandle h = editor_prefab_create(&e->core, root, path);
    // A handle whose upper 32 bits are zero is taken as a failed creation.
    if (!(h >> 32)) {
        kx_command_fail(ctx, "prefab.create failed (see the console)");
        return;
    }
    KX_FORMAT_ARGS(args, fa_cstr(path));
    char text[KX_COMMAND_MESSAGE_BYTES];
    format_text_simple(text, sizeof text, "prefab %", &args);
    kx_command_set_message(ctx, text);
}

// Applies only the first target. Both a missing scene and a failed apply give the same reply. The
// table registers this command without undo.
static void cmd_prefab_apply(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    if (!editor_require_scene(&e->core, "editor_prefab_apply") || !editor_prefab_apply(&e->core, t.ids[0]))
        kx_command_fail(ctx, "prefab.apply needs a prefab instance (see the console)");
}

// Reverts only the first target. Any failure gives the same reply, and the details go to the
// console.
static void cmd_prefab_revert(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    if (!editor_prefab_revert(&e->core, t.ids[0])) kx_command_fail(ctx, "prefab.revert needs a prefab instance (see the console)");
}

// A typed component name is looked up by its fnv1a32 hash, and an unknown name fails before
// anything is reverted. With no argument, component 0 is passed, which the table's help describes
// as reverting the whole part.
static void cmd_prefab_revert_part(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    EcsComponentId component = 0;
    if (ctx->args[0]) {
        component = ecs_component_find_by_hash(e->world, fnv1a32_cstr(ctx->args));
        if (!component) {
            kx_command_fail(ctx, "prefab.revert_part: no component of that type");
            return;
        }
    }
    if (!editor_prefab_revert_part(&e->core, t.ids[0], component))
        kx_command_fail(ctx, "prefab.revert_part needs a prefab entity (see the console)");
}

// The path is checked only for being non-empty here; ecs_editor_prefab_open reports every other
// failure.
static void cmd_prefab_open(KxCommandContext* ctx, void* user) {
    if (!ctx->args[0]) {
        kx_command_fail(ctx, "prefab.open needs a prefab path (cooked/....kxa)");
        return;
    }
    if (!ecs_editor_prefab_open((EcsEditor*)user, ctx->args)) kx_command_fail(ctx, "prefab.open failed (see the console)");
}

// Also reached from scene.save while a stage is open, so both commands share this reply.
static void cmd_prefab_save(KxCommandContext* ctx, void* user) {
    if (!editor_prefab_stage_save(&((EcsEditor*)user)->core))
        kx_command_fail(ctx, "prefab.save needs an open prefab stage (see the console)");
}

// The unsaved state is read before the close, and when it is set the close still goes ahead: the
// edits are discarded, with a warning in the log.
static void cmd_prefab_close(KxCommandContext* ctx, void* user) {
    EditorCore* core = &((EcsEditor*)user)->core;
    if (!core->stage_open) {
        kx_command_fail(ctx, "no prefab stage is open");
        return;
    }
    const b32 unsaved = editor_prefab_stage_unsaved(core);
    if (unsaved) LOG_WARN("ecs_editor", "prefab stage closed with unsaved edits");
    editor_prefab_stage_close(core);
    // Dropping edits is said in the reply too, not only in the log.
    if (unsaved) kx_command_set_message(ctx, "prefab stage closed; unsaved edits discarded");
}

// ---------------------------------------------------------------------------------------------
// Selection, framing, prompt and views

static void cmd_select_children(KxCommandContext* ctx, void* user) {
    // The targets' subtrees are collected into scratch memory, and the selection becomes the whole
    // collected set. sub.all.items is valid only until temp_end, so the selection is set before
    // the scope closes.
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    if (!cmd_need_targets(ctx, &t)) return;
    TempScope scope;
    Allocator a = cmd_scratch(&scope);
    EditorSubtrees sub = {};
    editor_collect_subtrees(&e->core, t.ids, t.count, &a, &sub);
    editor_selection_set(&e->core, sub.all.items, sub.all.count);
    const u32 n = sub.all.count;
    temp_end(&scope);
    editor_command_reply_count(ctx, "selected", n);
}

// Clears the selection by setting it to an empty list.
static void cmd_select_none(KxCommandContext*, void* user) { editor_selection_set(&((EcsEditor*)user)->core, nullptr, 0); }

// Listing commands search the stage's entities while a prefab stage is open, and the scene
// hierarchy otherwise.
static EcsQuery* cmd_listing_query(EcsEditor* e) { return e->core.stage_open ? e->stage_query : e->hierarchy_query; }

// A scoped request with an empty list frames every entity of the current listing query. An
// unscoped request with nothing selected fails. Framing passes a null renderer, so the world's
// RendererState is used. Only a negative result, no camera, is reported; a result of 0 is not a
// failure.
static void cmd_view_frame(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    CmdTargets t = cmd_targets(ctx, e);
    TempScope scope;
    Allocator a = cmd_scratch(&scope);
    if (t.scoped && !t.count) {
        EcsQuery* q = cmd_listing_query(e);
        const i32 n = q ? ecs_query_count(q) : 0;
        // The buffer is sized to the query's count, and filling stops at that count, so a query
        // that returns more entities while iterating cannot overrun it.
        EcsEntity* ids = n > 0 ? (EcsEntity*)allocator_alloc(&a, sizeof(EcsEntity) * (u32)n, 8, 0) : nullptr;
        u32 count = 0;
        EcsIter it;
        if (ids) {
            ecs_iter_init(&it, q);
            while (ecs_iter_next(&it))
                for (u32 r = 0; r < it.count && count < (u32)n; ++r) ids[count++] = it.entities[r];
        }
        t.ids = ids;
        t.count = count;
    }
    // The scratch scope is closed on both the failure path and the framing path.
    if (!cmd_need_targets(ctx, &t)) {
        temp_end(&scope);
        return;
    }
    if (ecs_editor_frame_entities(e, nullptr, t.ids, t.count) < 0) kx_command_fail(ctx, "no camera");
    temp_end(&scope);
}

static void cmd_prompt_open(KxCommandContext*, void* user) { editor_prompt_open(&((EcsEditor*)user)->prompt); }
static void cmd_prompt_close(KxCommandContext*, void* user) { editor_prompt_close(&((EcsEditor*)user)->prompt); }

// Compares two strings ignoring ASCII case. Both must end together, so "stats" matches "Stats" but
// "stat" does not.
static b32 cmd_equal_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
        if (x != y) return 0;
    }
    return *a == *b;
}

// A view's index in k_views is the value stored in active_view. Naming the view that is already
// open closes it. The names match in any case, and an unknown name fails.
static void cmd_view_toggle(KxCommandContext* ctx, void* user) {
    static const char* const k_views[] = {"Assets", "Console", "Stats"};
    EditorPromptState* p = &((EcsEditor*)user)->prompt;
    for (i32 v = 0; v < 3; ++v) {
        if (!cmd_equal_nocase(ctx->args, k_views[v])) continue;
        p->active_view = p->active_view == v ? EDITOR_PROMPT_VIEW_NONE : v;
        return;
    }
    kx_command_fail(ctx, "unknown view (stats, console)");
}

// Logs the frame history, the gpu counters and, when present, the renderer's stats and the asset
// system's stats, in that order. Visible and shadow draws are counted in index words, so dividing
// by 3 gives the triangle counts in the message.
static void cmd_stats_dump(KxCommandContext*, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    PerfHistoryStats perf = {};
    perf_history_stats(&perf, 0);
    LOG_INFO("ecs_editor", "stats: frame avg % ms p99 % ms fps % cpu % ms gpu % ms over % frames", fa_f32(perf.frame_ms),
             fa_f32(perf.frame_ms_p99), fa_f32(perf.fps), fa_f32(perf.cpu_ms), fa_f32(perf.gpu_ms), fa_u32(perf.count));
    GpuFrameStats gpu = {};
    gpu_frame_stats_get(&gpu);
    LOG_INFO("ecs_editor", "stats: gpu draws % indirect % triangles % pipelines %", fa_u32(gpu.draw_calls),
             fa_u32(gpu.indirect_draws), fa_u64(gpu.triangles), fa_u32(gpu.pipelines));
    RendererState* r = (RendererState*)cmd_resource(e->world, "RendererState");
    if (r) {
        const RendererStats* s = renderer_stats(r);
        LOG_INFO("ecs_editor",
                 "stats: renderer instances % visible index words % (% triangles) shadow index words % (% triangles) "
                 "transparent % buckets %",
                 fa_u32(s->submesh_instances), fa_u32(s->visible_draws), fa_u32(s->visible_draws / 3),
                 fa_u32(s->shadow_draws), fa_u32(s->shadow_draws / 3), fa_u32(s->transparent_draws),
                 fa_u32(s->draw_buckets));
    }
    if (e->assets) {
        AssetStats a = asset_system_stats(e->assets);
        LOG_INFO("ecs_editor", "stats: assets in flight % loaded % resident %", fa_u32(a.loads_in_flight),
                 fa_bytes(a.bytes_loaded), fa_bytes(a.bytes_held));
    }
}

// Hidden command: it selects the first entity in listing order whose name equals the argument byte
// for byte. The comparison is case-sensitive and the lengths must match, and only that one entity
// is selected.
static void cmd_select(KxCommandContext* ctx, void* user) {
    EcsEditor* e = (EcsEditor*)user;
    EcsWorld* w = e->world;
    const EcsComponentId name_id = ECS_COMPONENT_REGISTER(w, EntityName);
    const u32 n = (u32)strlen(ctx->args);
    EcsQuery* q = cmd_listing_query(e);
    EcsIter it;
    if (q) {
        ecs_iter_init(&it, q);
        while (ecs_iter_next(&it)) {
            for (u32 r = 0; r < it.count; ++r) {
                const EntityName* name = (const EntityName*)ecs_get(w, it.entities[r], name_id);
                if (!name || name->name.len != n || memcmp(name->name.value, ctx->args, n) != 0) continue;
                EcsEntity found = it.entities[r];
                editor_selection_set(&e->core, &found, 1);
                return;
            }
        }
    }
    kx_command_fail(ctx, "no entity with that name");
}

// ---------------------------------------------------------------------------------------------
// The editor's steps

void ecs_editor_commands_create(EcsEditor* e) {
    // Sets up the toolbar, the prompt and zeroed stats, then registers the commands against the
    // history current at this point.
    editor_toolbar_init(&e->toolbar);
    editor_prompt_init(&e->prompt, e->core.allocator);
    memset(&e->stats, 0, sizeof e->stats);
    editor_register_commands(e);
}

void ecs_editor_commands_sync(EcsEditor* e) {
    // Registers again whenever the editor's history pointer has changed since the last
    // registration. Undoable rows are then bound to the new history, or run without undo when it
    // is null.
    if (e->core.undo != e->commands_undo) editor_register_commands(e);
}
