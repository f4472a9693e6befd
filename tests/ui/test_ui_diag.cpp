// Id diagnostics: duplicate and colliding ids named as the programmer wrote them, once per UI
// system; clamped skews once per element; other layout errors every time.
#include "lib/format.h"
#include "lib/thread_context.h"
#include "ui_test_support.h"

namespace {

// Lower-case hex with no padding or prefix, the form the diagnostics print.
std::string hex(u32 v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

std::string duplicate_line(const char* name) {
    return "ui: duplicate id 0x" + hex(ui_id(name).id) + " ui_id(\"" + name +
           "\") declared twice in one frame; the second is hit-tested and scrolled as the first, give it a distinct "
           "name or index";
}

// The description lives in the arena, so it is copied into the std::string before the arena is
// destroyed.
std::string describe(Lyt_ElementId id) {
    Arena* a = arena_create(KX_MB(1), 0);
    Allocator al;
    allocator_from_arena(&al, a);
    std::string s = ui_id_describe(id, &al);
    arena_destroy(a);
    return s;
}

// The text is pointed to, not copied, so it must outlive the result. user carries the UI system,
// which lets a duplicate be reported once per system.
Lyt_ErrorData error_of(u32 type, const char* text, Lyt_ElementId a = {}, Lyt_ElementId b = {}, void* user = nullptr) {
    Lyt_ErrorData e = {};
    e.errorType = type;
    e.errorText = Lyt_String{1, (i32)strlen(text), text};
    e.elementId = a;
    e.otherElementId = b;
    e.userData = user;
    return e;
}

}  // namespace

using UIDiagTest = UIFixture;

TEST(UIDiag, DescriptionsShowTheConventionThatMadeTheId) {
    Lyt_ElementId parent = ui_id("panel");
    // Hashes "item" with index 3, seeded by the parent's id, the way a parent-scoped child id is
    // made.
    Lyt_ElementId scoped = Lyt__HashString(Lyt_String{1, 4, "item"}, 3, parent.id);
    // No string is kept, so the description can show only the hash.
    Lyt_ElementId anonymous = {0x1234abcd, 0, 0, Lyt_String{}};
    struct Case {
        Lyt_ElementId id;
        std::string want;
    } cases[] = {
        {ui_id("x"), "ui_id(\"x\")"},
        {ui_idi("row", 3), "ui_idi(\"row\", 3)"},
        {scoped, "\"item\"[3] (parent-scoped)"},
        {anonymous, "<anonymous 0x1234abcd>"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(c.id), c.want);
}

TEST(UIDiag, IdSetGrowsAndRemembers) {
    Arena* a = arena_create(KX_MB(4), 0);
    UIIdSet set;
    ui_id_set_init(&set, a);
    for (u32 i = 0; i < 1000; ++i) EXPECT_TRUE(ui_id_set_add(&set, a, i * 64 + 1));  // one home slot mod 64
    // Adding any id again is refused. With all 1000 ids in one home slot, probing and growth reach
    // at least 2048 slots, and ids keeps insertion order.
    for (u32 i = 0; i < 1000; ++i) EXPECT_FALSE(ui_id_set_add(&set, a, i * 64 + 1));
    EXPECT_EQ(set.count, 1000u);
    EXPECT_GE(set.slot_count, 2048u);
    EXPECT_FALSE(ui_id_set_contains(&set, 2));
    for (u32 i = 0; i < 1000; ++i) EXPECT_EQ(set.ids[i], i * 64 + 1);
    arena_destroy(a);
}

// The same duplicate in three frames gives one line, because the system remembers ids it has
// already reported.
TEST_F(UIDiagTest, DuplicateIdIsReportedOnceForTheLifeOfTheSystem) {
    make();
    LogCapture log;
    for (int frame = 0; frame < 3; ++frame) {
        begin();
        ui_leaf(ui_box_widget(ui_id("x"), 10, 10));
        ui_leaf(ui_box_widget(ui_id("x"), 10, 10));
        ui_end_frame(ui);
    }
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(log_count(log, "ui", duplicate_line("x")), 1);
}

TEST_F(UIDiagTest, CollisionNamesBothDeclarationsLaterFirst) {
    // Asserted first so that a change to the hash fails here, not as a missing log line.
    ASSERT_EQ(ui_id("c4lg").id, ui_id("c450").id);  // two names, one hash
    make();
    LogCapture log;
    begin();
    ui_leaf(ui_box_widget(ui_id("c4lg"), 10, 10));
    ui_leaf(ui_box_widget(ui_id("c450"), 10, 10));
    ui_end_frame(ui);
    // The later declaration, c450, is named first.
    std::string want = "ui: id hash collision 0x" + hex(ui_id("c450").id) +
                       ": ui_id(\"c450\") and ui_id(\"c4lg\") hash to the same id; rename one";
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(log_count(log, "ui", want), 1) << log.messages[0];
}

TEST_F(UIDiagTest, AnonymousSideOfACollision) {
    make();
    LogCapture log;
    Lyt_ElementId named = ui_id("x");
    Lyt_ElementId anonymous = {named.id, 0, 0, Lyt_String{}};
    // The anonymous id is the reported element and the named one is the other, with the UI system
    // as user data.
    Lyt_ErrorData e = error_of(LYT_ERROR_TYPE_DUPLICATE_ID, "dup", anonymous, named, ui);
    ui_check_ids(ui, &e);
    std::string want = "ui: id hash collision 0x" + hex(named.id) + ": <anonymous 0x" + hex(named.id) +
                       "> and ui_id(\"x\") hash to the same id; rename one";
    EXPECT_EQ(log_count(log, "ui", want), 1);
}

TEST_F(UIDiagTest, SourceLocationsJoinTheLine) {
    make();
    LogCapture log;
    Lyt_ErrorData e = error_of(LYT_ERROR_TYPE_DUPLICATE_ID, "dup", ui_id("y"), ui_id("y"), nullptr);
    e.file = "a.cpp";
    e.line = 12;
    ui_lyt_error(e);
    // With the other declaration's location, the line also tells where the first one was.
    e.otherFile = "b.cpp";
    e.otherLine = 3;
    ui_lyt_error(e);  // without a UI system nothing is deduplicated
    std::string head = "ui: duplicate id 0x" + hex(ui_id("y").id) + " ui_id(\"y\") declared twice in one frame";
    std::string tail = "; the second is hit-tested and scrolled as the first, give it a distinct name or index";
    EXPECT_EQ(log_count(log, "ui", head + " at a.cpp:12" + tail), 1);
    EXPECT_EQ(log_count(log, "ui", head + " at a.cpp:12, first at b.cpp:3" + tail), 1);
}

TEST_F(UIDiagTest, ClampedSkewWarnsOncePerElement) {
    make();
    LogCapture log;
    for (int frame = 0; frame < 2; ++frame) {
        begin();
        UIWidgetDesc w = ui_box_widget(ui_id("skewed"), 10, 10);
        w.transform.enabled = 1;
        // 95 degrees is clamped to 89.9 in both frames, but the warning comes only in the first.
        w.transform.skew_x = 95;
        ui_leaf(w);
        ui_end_frame(ui);
    }
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(log_count(log, "ui", "ui: ui_id(\"skewed\") declares a skew of 90 degrees or more; clamped to 89.9"), 1);
}

TEST_F(UIDiagTest, OtherErrorsAreLoggedEveryTime) {
    make();
    LogCapture log;
    const u32 kinds[] = {LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED, LYT_ERROR_TYPE_FLOATING_CONTAINER_PARENT_NOT_FOUND,
                         LYT_ERROR_TYPE_PERCENTAGE_OVER_1, LYT_ERROR_TYPE_INTERNAL_ERROR};
    // Each kind logs twice with its numeric type and its text, with no deduplication.
    for (u32 k : kinds) {
        ui_lyt_error(error_of(k, "some text", {}, {}, ui));
        ui_lyt_error(error_of(k, "some text", {}, {}, ui));
        EXPECT_EQ(log_count(log, "ui", "lyt: type=" + std::to_string(k) + " text=some text"), 2) << k;
    }
}
