// The editor's dock: the five panels' places on a 1280 x 720 framebuffer, the views shown one at a
// time and raised when they turn visible, the CONSOLE over the log capture, and views without a
// theme.
#include "editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_dock.h"
#include "engine/ui/ui_panels.h"
#include "lib/log.h"

namespace {

struct DockRig : EditorRigTest {
    // Looks up a panel by id in the editor's own panel set.
    UIPanel* panel(u32 id) { return ui_panels_find(rig.editor->panels, id); }
    UIPanel* view(i32 v) {
        EcsEditor* e = rig.editor;
        // Maps a view to its panel; any value other than ASSETS or CONSOLE falls to the STATS
        // panel.
        return panel(v == ECS_EDITOR_VIEW_ASSETS ? e->assets_panel_id : v == ECS_EDITOR_VIEW_CONSOLE ? e->console_panel_id : e->stats_panel_id);
    }
    // The highest z among open panels; closed panels are skipped, so a hidden view does not count.
    u16 top_z() {
        u16 z = 0;
        UIPanels* p = rig.editor->panels;
        for (u32 i = 0; i < p->panel_count; ++i)
            if (p->panels[i].open && p->panels[i].z > z) z = p->panels[i].z;
        return z;
    }
};

struct DockNoAssets : DockRig {
    // The rig opens without an asset system.
    EditorRigOptions open_options() override {
        EditorRigOptions o;
        o.assets = false;
        return o;
    }
};

}  // namespace

TEST_F(DockRig, FivePanelsStandWhereTheyBelongOnA1280By720Framebuffer) {
    EcsEditor* e = rig.editor;
    ASSERT_NE(e->panels, nullptr);
    struct Want {
        u32 id;
        const char* title;
        const char* name;
        f32 x, y, w, h;
    };
    const Want wants[] = {
        {e->hierarchy_panel->panel_id, "HIERARCHY", "EditorHierarchyPanel", 12, 12, 340, 540},
        {e->inspector_panel->panel_id, "INSPECTOR", "EditorInspectorPanel", 928, 12, 340, 540},
        {e->assets_panel_id, "ASSETS", "EcsEditorDefault", 220, 190, 840, 440},
        {e->console_panel_id, "CONSOLE", "EcsEditorDefault", 190, 330, 900, 300},
        {e->stats_panel_id, "STATS", "EcsEditorDefault", 340, 210, 600, 420},
    };
    // At creation and after a frame's layout alike.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Want& w : wants) {
            SCOPED_TRACE(w.title);
            UIPanel* p = panel(w.id);
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p->title, w.title);
            EXPECT_STREQ(p->name, w.name);
            // The four size limits must add up to zero, as they do when none is set.
            EXPECT_EQ(p->min_width + p->min_height + p->max_width + p->max_height, 0.0f);
            EXPECT_EQ(p->x, w.x);
            EXPECT_EQ(p->y, w.y);
            EXPECT_EQ(p->width, w.w);
            EXPECT_EQ(p->height, w.h);
        }
        // Runs a frame between passes, so the second pass checks positions after layout.
        rig.frame();
    }
    // The side panels show; the views start hidden.
    EXPECT_TRUE(panel(e->hierarchy_panel->panel_id)->open);
    EXPECT_TRUE(panel(e->inspector_panel->panel_id)->open);
    for (i32 v = 0; v < ECS_EDITOR_VIEW_COUNT; ++v) EXPECT_FALSE(view(v)->open) << v;
    // The side panels' records keep the panel as added.
    EXPECT_EQ(e->hierarchy_panel->anchor, (u32)UI_PANEL_TOP_LEFT);
    EXPECT_EQ(e->inspector_panel->anchor, (u32)UI_PANEL_TOP_RIGHT);
    EXPECT_EQ(e->hierarchy_panel->query, e->hierarchy_query);
}

TEST_F(DockRig, SidePanelHeightFollowsTheDescriptor) {
    rig.close();
    // The rig is reopened without an editor, so the editor can be created from an edited
    // descriptor.
    rig.open([] {
        EditorRigOptions o;
        o.create = false;
        return o;
    }());
    EcsEditorDesc d = rig.desc();
    d.side_panel_size = 400;
    rig.create(&d);
    EXPECT_EQ(panel(rig.editor->hierarchy_panel->panel_id)->height, 400.0f);
    EXPECT_EQ(panel(rig.editor->inspector_panel->panel_id)->height, 400.0f);
    // The width stays 340, so the inspector keeps x 928; the setting changes only the height.
    EXPECT_EQ(panel(rig.editor->inspector_panel->panel_id)->x, 928.0f);
}

TEST_F(DockRig, OneViewShowsAtATimeAndIsRaisedWhenItTurnsVisible) {
    EcsEditor* e = rig.editor;
    // -1 closes every view. CONSOLE comes back last, to check that it is raised again when it
    // turns visible once more.
    const i32 order[] = {ECS_EDITOR_VIEW_CONSOLE, ECS_EDITOR_VIEW_STATS, ECS_EDITOR_VIEW_ASSETS, -1, ECS_EDITOR_VIEW_CONSOLE};
    for (i32 active : order) {
        SCOPED_TRACE(active);
        // The user brings a side panel to the front in between.
        ui_panels_focus(e->panels, e->hierarchy_panel->panel_id);
        e->prompt.active_view = active;
        rig.frame();
        // Exactly the active view is open.
        for (i32 v = 0; v < ECS_EDITOR_VIEW_COUNT; ++v) EXPECT_EQ((bool)view(v)->open, v == active) << v;
        if (active >= 0) EXPECT_EQ(view(active)->z, top_z());
    }
    // Staying visible does not raise it again over a panel clicked since.
    ui_panels_focus(e->panels, e->hierarchy_panel->panel_id);
    rig.frame();
    EXPECT_LT(view(ECS_EDITOR_VIEW_CONSOLE)->z, panel(e->hierarchy_panel->panel_id)->z);
}

TEST_F(DockNoAssets, AssetsNeverShowsWithoutAnAssetSystem) {
    rig.editor->prompt.active_view = ECS_EDITOR_VIEW_ASSETS;
    rig.frame();
    rig.frame();
    // Two frames give the dock time to act, and the view still stays closed, with no ASSETS
    // element declared in the layout.
    EXPECT_FALSE(view(ECS_EDITOR_VIEW_ASSETS)->open);
    EXPECT_FALSE(Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 6, "ASSETS"}, 0, 0)).found);
}

TEST_F(DockRig, TheConsoleViewShowsTheCapturedLog) {
    rig.editor->prompt.active_view = ECS_EDITOR_VIEW_CONSOLE;
    // The line is logged before the frames, so the console's capture holds it.
    LOG_INFO("ecs_editor", "dock test line");
    rig.frame();
    rig.frame();
    Lyt_ElementData root = Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 7, "CONSOLE"}, 0, 0));
    ASSERT_TRUE(root.found);
    // The console's root element matches the CONSOLE rect: x 190, width 900.
    EXPECT_EQ(root.boundingBox.x, 190.0f);
    EXPECT_EQ(root.boundingBox.width, 900.0f);
    EXPECT_TRUE(Lyt_GetElementData(ui_id("ConsoleLog")).found);
    EXPECT_GE(rig.editor->console.shown.count, 1u);
}

TEST_F(DockRig, WithoutAThemeTheViewsDrawNothingAndLog) {
    i32 id = ecs_resource_find(rig.world, "EditorTheme");
    void* theme = ecs_resource_get(rig.world, id);
    struct View {
        i32 view;
        const char* title;
    };
    const View views[] = {{ECS_EDITOR_VIEW_ASSETS, "ASSETS"}, {ECS_EDITOR_VIEW_CONSOLE, "CONSOLE"}, {ECS_EDITOR_VIEW_STATS, "STATS"}};
    for (const View& v : views) {
        SCOPED_TRACE(v.title);
        rig.editor->prompt.active_view = v.view;
        ecs_resource_set(rig.world, id, nullptr);
        // The log count before the frames, so the check needs a new line from these frames.
        int before = rig.logged("editor panel: no EditorTheme resource (editor_core_init)");
        rig.frame();
        rig.frame();
        EXPECT_GT(rig.logged("editor panel: no EditorTheme resource (editor_core_init)"), before);
        Lyt_String title = {1, (i32)strlen(v.title), v.title};
        // The theme is restored before the check and before the next view; the check reads the
        // layout of the last themeless frame.
        ecs_resource_set(rig.world, id, theme);
        // Its chrome was not declared in the themeless frames.
        EXPECT_FALSE(Lyt_GetElementData(Lyt__HashString(title, 0, 0)).found);
    }
}

TEST_F(DockRig, AHostPanelJoinsTheHierarchyAsATab) {
    EcsEditor* e = rig.editor;
    UIPanelDesc d = {};
    d.title = "TRACK";
    d.width = 200;
    d.height = 200;
    u32 track = ui_panels_add(e->panels, &d);
    ASSERT_NE(track, 0u);
    // Groups the hierarchy with the new panel as tabs.
    u32 group = ui_panels_group(e->panels, e->hierarchy_panel->panel_id, track);
    ASSERT_NE(group, 0u);
    // Selecting tab 1 brings the TRACK panel forward in the hierarchy's place, at x 12 and width
    // 340, and hides the hierarchy.
    ui_panels_group_select(e->panels, group, 1);
    rig.frame();
    EXPECT_EQ(panel(track)->x, 12.0f);
    EXPECT_EQ(panel(track)->width, 340.0f);
    EXPECT_FALSE(ui_panels_visible(e->panels, panel(e->hierarchy_panel->panel_id)));
}

TEST_F(DockRig, WithNothingSelectedTheInspectorShowsNoSelection) {
    // Scans the last frame's render commands for a text command equal to s, building each string
    // from its chars and its length.
    auto shows = [&](const std::string& s) {
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT &&
                s == std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length))
                return true;
        return false;
    };
    rig.frame();
    rig.frame();
    // Nothing is selected, so the inspector draws its "No selection" text alongside the panel
    // titles.
    EXPECT_EQ(rig.editor->core.selection.count, 0u);
    EXPECT_TRUE(shows("No selection"));
    EXPECT_TRUE(shows("INSPECTOR"));
    EXPECT_TRUE(shows("HIERARCHY"));
}
