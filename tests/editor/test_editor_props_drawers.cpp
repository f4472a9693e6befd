// The row drawer registry (replacement, layouts, name-hash matches, growth and its limit) and the
// vector and quaternion cells.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "editor/editor_props_test_support.h"
#include "test_support.h"

namespace {

// Each row drawer below bumps g_row_calls and the value drawer bumps g_value_calls; a test zeroes
// both just before drawing, so the counts show which drawer the value cell picked.
int g_row_calls = 0, g_value_calls = 0;
// row_a and row_b behave alike and differ only by address, which is how a test sees which drawer
// an entry kept after a replacement.
void row_a(EditorRowCtx*) { ++g_row_calls; }
void row_b(EditorRowCtx*) { ++g_row_calls; }
void value_a(EditorRowCtx*) { ++g_value_calls; }

// Two calls with one name give two separate descriptors carrying the same reflect_name_hash, the
// case the name-hash lookup relies on.
TypeDesc make_type(const char* name) { return TypeDesc{name, 4, 4, 0, 1, nullptr, reflect_name_hash(name), nullptr}; }

struct Registry : ::testing::Test {
    Arena* arena = nullptr;
    Allocator a = {};
    EditorRowDrawerRegistry r = {};
    void SetUp() override {
        arena = arena_create(KX_MB(1), 0);
        allocator_from_arena(&a, arena);
        // With 0 and 0 the registry grows on demand (nine entries give capacity 16), while the
        // limited registry in the growth test passes 2 and 3 and stops at 3 entries.
        editor_row_drawers_init(&r, &a, 0, 0);
    }
    void TearDown() override { arena_destroy(arena); }
};

}  // namespace

TEST_F(Registry, SettingATypeTwiceKeepsOneEntryWithTheNewDrawersAndItsLayout) {
    TypeDesc t = make_type("PropsVec");
    EditorRowLayout layout = {};
    u64 user1[2] = {1, 2}, user2[2] = {3, 4};
    editor_row_drawers_set(&r, &t, row_a, value_a, user1);
    editor_row_drawers_set_layout(&r, &t, &layout);
    // A second set for the same type overwrites the row drawer, value drawer and user data in
    // place, a null value drawer included, without adding an entry.
    editor_row_drawers_set(&r, &t, row_b, nullptr, user2);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.entries[0].row_drawer, row_b);
    EXPECT_EQ(r.entries[0].value_drawer, nullptr);
    EXPECT_EQ(r.entries[0].user[0], 3u);
    EXPECT_EQ(editor_row_drawers_layout(&r, &t), &layout);
    // A layout set on a type with drawers keeps the drawers.
    EditorRowLayout other = {};
    editor_row_drawers_set_layout(&r, &t, &other);
    EXPECT_EQ(r.entries[0].row_drawer, row_b);
    EXPECT_EQ(editor_row_drawers_layout(&r, &t), &other);
    // Nulls do nothing.
    editor_row_drawers_set(&r, nullptr, row_a, value_a, nullptr);
    // A null row drawer makes the call do nothing, even when a value drawer is given.
    editor_row_drawers_set(&r, &t, nullptr, value_a, nullptr);
    editor_row_drawers_set_layout(nullptr, &t, &layout);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(editor_row_drawers_layout(nullptr, &t), nullptr);
    EXPECT_EQ(editor_row_drawers_layout(&r, nullptr), nullptr);
}

TEST_F(Registry, ASameNamedTypeOfAnotherTableMatchesByNameHash) {
    TypeDesc engine = make_type("PropsQuat");
    TypeDesc game = make_type("PropsQuat");
    TypeDesc unrelated = make_type("PropsOther");
    editor_row_drawers_set(&r, &engine, row_a, value_a, nullptr);
    const EditorRowDrawerEntry* e = editor_row_drawers_find(&r, &game);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, &engine);
    EXPECT_EQ(editor_row_drawers_find(&r, &unrelated), nullptr);
    FieldDesc f = reflect_with_type(reflect_field("q", FIELD_KIND_STRUCT, 0, 4), &game);
    // Because the lookup succeeds by name hash, a struct field typed with the game descriptor is
    // still classed as drawer-drawn.
    EXPECT_EQ(editor_rows_value_class(&f, &r), (u32)EDITOR_CLASS_DRAWER);
}

TEST_F(Registry, SetRowClearsTheValueDrawerSoTheRowDrawerDrawsTheWholeRow) {
    TypeDesc t = make_type("PropsWhole");
    editor_row_drawers_set(&r, &t, row_a, value_a, nullptr);
    editor_row_drawers_set_row(&r, &t, row_b, nullptr);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.entries[0].value_drawer, nullptr);
    EXPECT_EQ(r.entries[0].row_drawer, row_b);
    // The value cell then calls the row drawer.
    g_row_calls = g_value_calls = 0;
    u32 v = 0;
    FieldDesc f = reflect_with_type(reflect_field("w", FIELD_KIND_STRUCT, 0, 4), &t);
    EditorTheme theme;
    editor_theme_default(&theme, nullptr);
    EditorRowCtx c = {};
    c.theme = &theme;
    c.drawers = &r;
    // With no value drawer the value cell hands the whole row to row_b, so the row counter rises
    // and the value counter stays at zero.
    editor_rows_draw_value(&c, &f, &v, 1, 0, nullptr);
    EXPECT_EQ(g_row_calls, 1);
    EXPECT_EQ(g_value_calls, 0);
    // A pointer field whose pointer is null draws nothing.
    void* none = nullptr;
    FieldDesc p = reflect_as_pointer(f);
    // The null pointee stops drawing before any drawer runs, so the row counter stays at 1.
    editor_rows_draw_value(&c, &p, &none, 1, 0, nullptr);
    EXPECT_EQ(g_row_calls, 1);
}

TEST_F(Registry, GrowsByDoublingAndRefusesPastItsLimit) {
    TypeDesc types[12];
    char names[12][16];
    for (int i = 0; i < 12; ++i) {
        snprintf(names[i], sizeof names[i], "PropsT%d", i);
        types[i] = make_type(names[i]);
    }
    // Making room for the ninth entry doubles the capacity past 8 to 16.
    for (int i = 0; i < 9; ++i) editor_row_drawers_set(&r, &types[i], row_a, nullptr, nullptr);
    EXPECT_EQ(r.count, 9u);
    EXPECT_EQ(r.capacity, 16u);

    EditorRowDrawerRegistry limited = {};
    editor_row_drawers_init(&limited, &a, 2, 3);
    LogCapture log;
    // With a limit of 3 the fourth and fifth registrations are refused, each with one log line,
    // and the capacity never passes the limit.
    for (int i = 0; i < 5; ++i) editor_row_drawers_set(&limited, &types[i], row_a, nullptr, nullptr);
    EXPECT_EQ(limited.count, 3u);
    EXPECT_EQ(limited.capacity, 3u);
    EXPECT_EQ(log.count, 2u);  // one line per refused registration
    EXPECT_STREQ(log.categories[0], "editor");
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(limited.entries[i].type, &types[i]);
    // An existing type is still replaced in place when full.
    editor_row_drawers_set(&limited, &types[1], row_b, nullptr, nullptr);
    EXPECT_EQ(limited.entries[1].row_drawer, row_b);
}

TEST(EditorQuat, EulerConversionsAndTheSingularCase) {
    // Quaternions are laid out x, y, z, w (w = 1 for the identity) and Euler angles are in
    // degrees, as the checks below show.
    f32 id[4] = {0, 0, 0, 1}, e[3];
    editor_quat_to_euler(id, e);
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_EQ(e[1], 0.0f);
    EXPECT_EQ(e[2], 0.0f);
    // Y to 90 and back to 0 returns to the identity.
    f32 q[4];
    f32 y90[3] = {0, 90, 0};
    // Y at 90 is the singular case: quat_to_euler returns Z as exactly 0 and keeps in X whatever
    // turn it cannot split.
    editor_euler_to_quat(y90, q);
    editor_quat_to_euler(q, e);
    EXPECT_NEAR(e[1], 90.0f, 1e-3f);
    EXPECT_EQ(e[2], 0.0f);
    f32 back[3] = {e[0], 0, e[2]};
    editor_euler_to_quat(back, q);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(q[i], id[i], 1e-6f);
    EXPECT_NEAR(q[3], 1.0f, 1e-6f);
    // Y at -90 with a turn about x: the whole turn lands in X and rebuilds the same rotation.
    f32 lock[3] = {30, -90, 0};
    editor_euler_to_quat(lock, q);
    // At Y = -90 the X turn of 30 cannot be told apart from a Z turn, so X holds the whole turn
    // and Z is 0.
    editor_quat_to_euler(q, e);
    EXPECT_NEAR(e[1], -90.0f, 1e-3f);
    EXPECT_EQ(e[2], 0.0f);
    f32 q2[4];
    editor_euler_to_quat(e, q2);
    f32 dot = q[0] * q2[0] + q[1] * q2[1] + q[2] * q2[2] + q[3] * q2[3];
    // q and -q are the same rotation, so the round trip is checked by |dot| = 1 rather than per
    // component.
    EXPECT_NEAR(fabsf(dot), 1.0f, 1e-5f);
    // A general rotation round-trips.
    f32 any[3] = {20, 35, -50};
    editor_euler_to_quat(any, q);
    editor_quat_to_euler(q, e);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(e[i], any[i], 1e-3f);
}

TEST_F(PropsFixture, DrawingAQuaternionRowNeverWritesIt) {
    // Left unnormalised so that any normalising done while drawing would change the bytes compared
    // below.
    f32 q[4] = {0.1f, 0.2f, 0.3f, 0.9f};  // not normalised on purpose
    f32 before[4];
    memcpy(before, q, sizeof q);
    FieldDesc f = reflect_field("rot", FIELD_KIND_VEC4, 0, 16);
    for (int i = 0; i < 3; ++i)
        frame([&] {
            EditorRowCtx c = ctx();
            c.field = &f;
            c.value = q;
            c.id_str = lit("quat");
            editor_rows_quat_row(&c);
        });
    EXPECT_EQ(memcmp(q, before, sizeof q), 0);
    EXPECT_EQ(result.changed, 0u);
    EXPECT_FALSE(texts("rot").empty());
    EXPECT_EQ(widgets.euler_key, 0u);
}

TEST_F(PropsFixture, WhileAnAngleIsActiveTheCachedAnglesAreShown) {
    f32 q[4] = {0, 0, 0, 1};
    FieldDesc f = reflect_field("rot", FIELD_KIND_VEC4, 0, 16);
    u32 r = Lyt__HashString(lit("quat"), 0, 0).id;
    // The X field is being dragged past 180: the cache holds 190 and the row shows it.
    widgets.euler_key = r;
    // 190 lies outside the range quat_to_euler returns; once the cache is dropped, X re-derives as
    // 190 - 360 = -170.
    widgets.euler[0] = 190.0f;
    widgets.euler[1] = widgets.euler[2] = 0.0f;
    // With this drag id set and the mouse held, the row counts as being dragged, so it shows the
    // cached angles instead of re-deriving them from q.
    widgets.drag_id = Lyt__HashString(lit("nb"), 1, r).id;
    in.keys[KX_KEY_MOUSE_LEFT].down = 1;  // the drag goes on, the pointer still
    f32 rebuilt[4];
    editor_euler_to_quat(widgets.euler, rebuilt);
    memcpy(q, rebuilt, sizeof q);
    frame([&] {
        EditorRowCtx c = ctx();
        c.field = &f;
        c.value = q;
        c.id_str = lit("quat");
        editor_rows_quat(&c);
    });
    EXPECT_FALSE(texts("190").empty());
    EXPECT_EQ(widgets.euler_key, r);
    // The drag ended: the next frame re-derives the angles and empties the cache.
    release();
    frame([&] {
        EditorRowCtx c = ctx();
        c.field = &f;
        c.value = q;
        c.id_str = lit("quat");
        editor_rows_quat(&c);
    });
    EXPECT_EQ(widgets.euler_key, 0u);
    frame([&] {
        EditorRowCtx c = ctx();
        c.field = &f;
        c.value = q;
        c.id_str = lit("quat");
        editor_rows_quat(&c);
    });
    EXPECT_FALSE(texts("-170").empty());
}

TEST_F(PropsFixture, VectorsShowOneNumberPerComponent) {
    f32 v[3] = {1.5f, -2.0f, 0.25f};
    FieldDesc f = reflect_field("pos", FIELD_KIND_VEC3, 0, 12);
    frame([&] {
        EditorRowCtx c = ctx();
        UIWidgetDesc d = {};
        d.id = ui_id("cell");
        d.sizing.width = Lyt_SizingAxis{0, 0, LYT_SIZING_GROW};
        Lyt__OpenElement();
        ui_widget_submit(&d);
        editor_rows_draw_value(&c, &f, v, 3, 0, nullptr);
        Lyt__CloseElement();
    });
    // Each component gets its own number without trailing zeros, so -2.0 shows as "-2".
    for (const char* s : {"1.5", "-2", "0.25"}) EXPECT_FALSE(texts(s).empty()) << s;
}
