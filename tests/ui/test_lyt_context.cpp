// Ids and the id table, the context and its memory, element closing, and declarations.
#include "ui/lyt_test_support.h"

#include <cmath>

// Pins the hash values so any change to the hashing shows. The offset carries the index given to
// ui_idi, and the empty string hashes to id 1 and base 1.
TEST(LytIds, KnownHashes) {
    struct Case {
        Lyt_ElementId id;
        u32 expect_id, expect_offset, expect_base;
    } cases[] = {
        {ui_id("abc"), 0x3d0b40a1u, 0, 0xed131f5cu},
        {ui_idi("abc", 1), 0xbf584670u, 1, 0x5d61e2a9u},
        {Lyt__HashString(lit(""), 0, 0), 1, 0, 1},
        {Lyt__HashString(lit("Lyt__RootContainer"), 0, 0), 0x3d6c3a84u, 0, Lyt__HashString(lit("Lyt__RootContainer"), 0, 0).baseId},
        // Bytes of 0x80 and above enter as signed values (an independent reference computation).
        {ui_id("\xC3\xA9"), 0x3072965fu, 0, ui_id("\xC3\xA9").baseId},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.id.id, c.expect_id);
        EXPECT_EQ(c.id.offset, c.expect_offset);
        EXPECT_EQ(c.id.baseId, c.expect_base);
    }
    // This is the id the next test expects for the first anonymous child of a parent whose id is
    // 0.
    EXPECT_EQ(Lyt__HashNumber(0 + 0 + 48), 0x6e3c5c6cu);
}

// Elements are stored in the order they are opened: index 0 is the root, 1 the parent and 2 its
// leaf.
TEST_F(LytFixture, AnonymousFirstChildOfIdlessParent) {
    Lyt_BeginLayout();
    Lyt__OpenElement();
    Lyt_ElementDeclaration parent = box(50, 50);
    Lyt__ConfigureOpenElement(parent);  // anonymous: first child of the root
    Lyt_LayoutElement* p = Lyt__GetOpenLayoutElement(ctx);
    p->id = 0;  // an element without an id: its first anonymous child hashes (0, 0)
    // The parent's id is zeroed between configuring it and opening this child.
    leaf(box(10, 10));
    EXPECT_EQ(ctx->layoutElements.internalArray[2].id, 0x6e3c5c6cu);
    close();
    Lyt_EndLayout();
}

// An id declared once in each of several layouts is not a duplicate. Only layout 2, with three
// declarations, reports, once for each of its two extras.
TEST_F(LytFixture, DuplicateIdsReportedOncePerExtraDeclaration) {
    for (int layout = 0; layout < 3; ++layout) {
        Lyt_BeginLayout();
        Lyt_ElementDeclaration d = box(10, 10);
        d.id = ui_id("dup");
        leaf(d);
        if (layout == 2) {
            leaf(d);
            leaf(d);
        }
        Lyt_EndLayout();
        // errors is never cleared here, so the count after layout 2 is 2 only because layouts 0
        // and 1 reported nothing.
        EXPECT_EQ(count_errors(LYT_ERROR_TYPE_DUPLICATE_ID), layout == 2 ? 2 : 0);
    }
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].text, "Lyt: an element with this id was already declared in this layout.");
    EXPECT_EQ(errors[0].id, ui_id("dup").id);
    EXPECT_EQ(errors[0].otherId, ui_id("dup").id);
    // Queries see the first declaration.
    EXPECT_EQ(Lyt_GetElementData(ui_id("dup")).boundingBox.x, 0);
}

// The id table tries the entry after the last one registered before the id's chain. Declared
// out of their first order, y then x then y again: the third declaration finds y's entry that way
// and is still reported as a duplicate; queries see the first declaration.
TEST_F(LytFixture, DuplicateFoundAfterTheLastRegisteredEntryIsReported) {
    for (int layout = 0; layout < 2; ++layout) {
        Lyt_BeginLayout();
        Lyt_ElementDeclaration x = box(10, 10), y = box(20, 10);
        x.id = ui_id("x");
        y.id = ui_id("y");
        if (layout == 0) {
            leaf(x);
            leaf(y);
        } else {
            leaf(y);
            leaf(x);
            leaf(y);
        }
        Lyt_EndLayout();
        // Layout 0 declares each id once; in layout 1 the second y is the only duplicate.
        EXPECT_EQ(count_errors(LYT_ERROR_TYPE_DUPLICATE_ID), layout == 1 ? 1 : 0);
    }
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().id, ui_id("y").id);
    // In layout 1 y, which is 20 wide, comes first at x 0, so x sits at 20; the third declaration
    // would sit at 30.
    EXPECT_EQ(Lyt_GetElementData(ui_id("y")).boundingBox.x, 0);
    EXPECT_EQ(Lyt_GetElementData(ui_id("x")).boundingBox.x, 20);
}

TEST_F(LytFixture, CompactionKeepsIdsMissingOnceAndDropsThoseMissingTwice) {
    // This shrinks the id table so that a few layouts fill it. The fillers appear in every layout,
    // A only in the first.
    make(16, 64);
    auto layout = [](bool with_a) {
        Lyt_BeginLayout();
        if (with_a) {
            Lyt_ElementDeclaration a = box(10, 10);
            a.id = ui_id("A");
            leaf(a);
        }
        for (u32 i = 0; i < 11; ++i) {
            Lyt_ElementDeclaration f = box(1, 1);
            f.id = ui_idi("filler", i);
            leaf(f);
        }
        Lyt_EndLayout();
    };
    layout(true);   // table: root, A, 11 fillers = 13 >= 16 - 4
    layout(false);  // A missing once
    layout(false);  // compaction at its start keeps A
    // One layout without A is not enough to drop it.
    EXPECT_TRUE(Lyt_GetElementData(ui_id("A")).found);
    layout(false);  // compaction at its start drops A (missing from two layouts)
    EXPECT_FALSE(Lyt_GetElementData(ui_id("A")).found);
    // Fillers, present in every layout, survive both compactions.
    EXPECT_TRUE(Lyt_GetElementData(ui_idi("filler", 3)).found);
}

// Sixty-four shifts place the block at every offset within a 64-byte stride, and the context must
// still fit and align inside exactly the minimum size. The 128 spare bytes keep shift + size
// inside raw.
TEST(LytContext, InitializesAtAnyAddressOnExactlyMinMemorySize) {
    Lyt_SetCurrentContext(nullptr);
    Lyt_SetMaxElementCount(256);
    u32 size = Lyt_MinMemorySize();
    std::vector<char> raw(size + 128);
    int arena_errors = 0;
    // The lambda captures nothing, so it converts to the handler's function pointer; userData
    // points at arena_errors.
    auto handler = [](Lyt_ErrorData e) {
        if (e.errorType == LYT_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED) ++*(int*)e.userData;
    };
    for (u32 shift = 0; shift < 64; ++shift) {
        Lyt_SetCurrentContext(nullptr);
        Lyt_Context* c = Lyt_Initialize(Lyt_Arena{0, size, raw.data() + shift}, {100, 100}, {handler, &arena_errors});
        ASSERT_NE(c, nullptr);
        EXPECT_EQ((uintptr_t)c % 64, 0u);
        EXPECT_EQ((uintptr_t)c->layoutElements.internalArray % 64, 0u);
        EXPECT_EQ((uintptr_t)c->treeNodeVisited.internalArray % 64, 0u);
        // Every allocation, alignment padding included, ends inside the given size.
        EXPECT_LE(c->internalArena.nextAllocation, (u64)size);
    }
    EXPECT_EQ(arena_errors, 0);
    Lyt_SetCurrentContext(nullptr);
    // Half the size still yields a context but reports arena overflow.
    Lyt_Context* small = Lyt_Initialize(Lyt_Arena{0, size / 2, raw.data()}, {100, 100}, {handler, &arena_errors});
    EXPECT_NE(small, nullptr);
    EXPECT_GT(arena_errors, 0);
    Lyt_SetCurrentContext(nullptr);
    // A 16-byte arena gives nullptr; the empty handler means nothing is counted.
    EXPECT_EQ(Lyt_Initialize(Lyt_Arena{0, 16, raw.data()}, {100, 100}, {}), nullptr);
    // Not a fixture test, so it restores the defaults itself.
    Lyt_SetMaxElementCount(8192);
    Lyt_SetMaxMeasureTextCacheWordCount(16384);
}

// With no context current, the element capacity set here goes to the next context, whose word
// capacity comes out at twice it: 300 gives 600.
TEST(LytContext, CapacitiesAreInherited) {
    Lyt_SetCurrentContext(nullptr);
    Lyt_SetMaxElementCount(300);
    // Setting a capacity does not create a context.
    EXPECT_EQ(Lyt_GetCurrentContext(), nullptr);
    std::vector<char> a(Lyt_MinMemorySize()), b;
    Lyt_Context* first = Lyt_Initialize(Lyt_Arena{0, a.size(), a.data()}, {10, 10}, {});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->maxElementCount, 300);
    EXPECT_EQ(first->maxMeasureTextCacheWordCount, 600);
    Lyt_SetMaxMeasureTextCacheWordCount(1000);  // a current context: only its own word capacity
    b.resize(Lyt_MinMemorySize());
    Lyt_Context* second = Lyt_Initialize(Lyt_Arena{0, b.size(), b.data()}, {10, 10}, {});
    ASSERT_NE(second, nullptr);
    // second takes first's 300 elements, first being current, together with the 1000 words just
    // set.
    EXPECT_EQ(second->maxElementCount, 300);
    EXPECT_EQ(second->maxMeasureTextCacheWordCount, 1000);
    // Lyt_Initialize makes the new context current.
    EXPECT_EQ(Lyt_GetCurrentContext(), second);
    Lyt_SetCurrentContext(nullptr);
    Lyt_SetMaxElementCount(8192);
    Lyt_SetMaxMeasureTextCacheWordCount(16384);
}

// Closes an element of direction `dir` with padding 8 + 8, three 10-wide children and gap 4.
static Lyt_LayoutElement* close_row(u32 dir, Lyt_Context* ctx) {
    Lyt_ElementDeclaration d = {};
    d.padding = {8, 8, 0, 0};
    d.childGap = 4;
    d.layoutDirection = dir;
    open(d);
    // The element just opened is last in the array. Its index is kept because the pointer is taken
    // only after the children are added.
    i32 index = ctx->layoutElements.length - 1;
    for (int i = 0; i < 3; ++i) leaf(box(10, 10 + i));
    close();
    return &ctx->layoutElements.internalArray[index];
}

TEST_F(LytFixture, CloseTimeSizes) {
    Lyt_BeginLayout();
    Lyt_LayoutElement* row = close_row(LYT_LEFT_TO_RIGHT, ctx);
    // Width is 8 + 10 + 4 + 10 + 4 + 10 + 8 = 54.
    EXPECT_EQ(row->dimensions.width, 54);
    // The children are 10, 11 and 12 high and there is no vertical padding, so the tallest child
    // sets the height.
    EXPECT_EQ(row->dimensions.height, 12);
    EXPECT_EQ(row->minDimensions.width, 54);
    Lyt_LayoutElement* wrap = close_row(LYT_LEFT_TO_RIGHT_WRAP, ctx);
    // A wrapping row still sums its children's widths at close; only its minimum differs.
    EXPECT_EQ(wrap->dimensions.width, 54);
    EXPECT_EQ(wrap->minDimensions.width, 26);  // widest child minimum + 16

    Lyt_ElementDeclaration column = {};
    column.layoutDirection = LYT_TOP_TO_BOTTOM;
    column.padding = {0, 0, 5, 5};
    open(column);
    // The pointer is taken while the column is open, before close() fills in its sizes.
    Lyt_LayoutElement* col = Lyt__GetOpenLayoutElement(ctx);
    close();
    // With no children, the height is just the padding, 5 + 5.
    EXPECT_EQ(col->dimensions.height, 10);
    EXPECT_EQ(col->dimensions.width, 0);
    EXPECT_EQ(col->layoutConfig->sizing.width.max, 3.4028235e38f);  // max 0 means unbounded

    Lyt_ElementDeclaration pct = {};
    pct.sizing.width = percent(0.5f);
    open(pct);
    Lyt_LayoutElement* p = Lyt__GetOpenLayoutElement(ctx);
    leaf(box(40, 10));
    close();
    // A percent width stays 0 at close, even with a 40-wide child.
    EXPECT_EQ(p->dimensions.width, 0);
    Lyt_EndLayout();
}

// 8190 leaves fit under the default 8192 elements; one more trips the capacity, and the whole
// layout is replaced by one error text command.
TEST_F(LytFixture, ElementCapacityVoidsTheLayout) {
    for (int extra = 0; extra < 2; ++extra) {
        errors.clear();
        Lyt_BeginLayout();
        for (int i = 0; i < 8190 + extra; ++i) leaf(box(1, 1));
        Lyt_RenderCommandArray out = Lyt_EndLayout();
        if (!extra) {
            EXPECT_EQ(count_errors(LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), 0);
            continue;
        }
        ASSERT_EQ(out.length, 1);
        const Lyt_RenderCommand& cmd = out.internalArray[0];
        EXPECT_EQ(cmd.commandType, LYT_RENDER_COMMAND_TYPE_TEXT);
        EXPECT_EQ(std::string(cmd.renderData.text.stringContents.chars, (size_t)cmd.renderData.text.stringContents.length),
                  "Lyt: layout element count exceeded Lyt__maxElementCount");
        EXPECT_EQ(cmd.boundingBox.x, 800 * 0.5f - 236);
        // The message sits at mid-height: 300 of 600.
        EXPECT_EQ(cmd.boundingBox.y, 300);
        EXPECT_EQ(cmd.renderData.text.textColor.r, 255);
        EXPECT_EQ(cmd.renderData.text.textColor.g, 0);
        EXPECT_EQ(cmd.renderData.text.fontSize, 16);
        EXPECT_EQ(cmd.opacity, 1);
        // Exactly one capacity error, since errors is cleared at the start of each pass.
        EXPECT_EQ(count_errors(LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), 1);
    }
}

TEST_F(LytFixture, DeclarationEdgeCases) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration m = box(100, 20);
    m.id = ui_id("margin");
    m.margin = {4, 6, 0, 0};
    leaf(m);
    Lyt_LayoutElement* me = element_of(ui_id("margin"));
    // The margin is folded into the padding and the minimum width, 100 + 4 + 6 = 110. The box
    // itself stays 100 wide at x 4, as checked after the layout.
    EXPECT_EQ(me->layoutConfig->sizing.width.min, 110);
    EXPECT_EQ(me->layoutConfig->padding.left, 4);
    EXPECT_EQ(me->layoutConfig->padding.right, 6);

    for (u8 overlay = 0; overlay < 2; ++overlay) {
        Lyt_ElementDeclaration b = box(50, 50);
        b.id = ui_idi("border", overlay);
        b.padding = {8, 8, 8, 8};
        b.border.width = {2, 2, 2, 2};
        b.border.overlay = overlay;
        leaf(b);
        // Without overlay the border width adds to the padding, 8 + 2 = 10; an overlay border
        // leaves it at 8.
        EXPECT_EQ(element_of(b.id)->layoutConfig->padding.top, overlay ? 8 : 10);
    }
    Lyt_ElementDeclaration colour_only = box(5, 5);
    colour_only.id = ui_id("colour only");
    colour_only.border.color = {255, 0, 0, 255};
    leaf(colour_only);
    // A colour with zero widths gives no border config.
    EXPECT_FALSE(Lyt__ElementHasConfig(element_of(colour_only.id), LYT__CONFIG_BORDER));

    Lyt_ElementDeclaration pct = {};
    pct.sizing.width = percent(1.5f);
    pct.sizing.height = percent(1.5f);
    leaf(pct);
    // One error for the element, even though both axes exceed 1.
    EXPECT_EQ(count_errors(LYT_ERROR_TYPE_PERCENTAGE_OVER_1), 1);

    // Two points are too few, so that element gets no path. Twelve points, with only the first
    // eight fractions set, leave one node of eight points, which is checked after the layout.
    Lyt_ClipPath two = {}, twelve = {};
    two.pointCount = 2;
    twelve.pointCount = 12;
    // x alternates 0, 1; y is 0 for the first four points and 1 for the next four.
    for (int i = 0; i < 8; ++i) twelve.fractions[i] = {i % 2 ? 1.0f : 0.0f, i / 4 ? 1.0f : 0.0f};
    Lyt_ElementDeclaration p2 = box(10, 10), p12 = box(10, 10);
    p2.id = ui_id("p2");
    p2.clipPath = &two;
    p12.id = ui_id("p12");
    p12.clipPath = &twelve;
    leaf(p2);
    leaf(p12);
    EXPECT_EQ(element_of(p2.id)->clipPath, nullptr);

    // Opacity 0.5 on a container, 0.5 on the floating child's container, z-index raised.
    Lyt_ElementDeclaration outer = {};
    outer.opacity = {1, 0.5f};
    open(outer);
    Lyt_ElementDeclaration layer = box(10, 10);
    layer.floating.attachTo = LYT_ATTACH_TO_PARENT;
    layer.floating.zIndex = 5;
    layer.opacity = {1, 0.5f};
    open(layer);
    // A z-0 child and a z-7 child of the layer, each floating on its own.
    for (i16 z : {0, 7}) {
        Lyt_ElementDeclaration inner = box(5, 5);
        inner.floating.attachTo = LYT_ATTACH_TO_PARENT;
        inner.floating.zIndex = z;
        leaf(inner);
    }
    close();
    close();
    Lyt_EndLayout();

    i32 nodes = 0;
    Lyt__ClipPathNode* n = Lyt_GetClipPathNodes(&nodes);
    ASSERT_EQ(nodes, 1);
    EXPECT_EQ(n[0].pointCount, 8u);
    EXPECT_EQ(Lyt_GetElementData(ui_id("margin")).boundingBox.width, 100);
    EXPECT_EQ(Lyt_GetElementData(ui_id("margin")).boundingBox.x, 4);

    // Roots are sorted by z-index: root 0, the layer (5), its z-0 child raised to 5, the 7.
    ASSERT_EQ(Lyt_GetRootCount(), 4);
    Lyt__LayoutElementTreeRoot* roots = ctx->layoutElementTreeRoots.internalArray;
    EXPECT_EQ(roots[1].zIndex, 5);
    EXPECT_FLOAT_EQ(roots[1].opacity, 0.5f);
    EXPECT_EQ(roots[2].zIndex, 5);
    // The raised child's opacity is 0.5 x 0.5.
    EXPECT_FLOAT_EQ(roots[2].opacity, 0.25f);
    EXPECT_EQ(roots[3].zIndex, 7);
    // Anonymous floating layers are numbered by the roots before them.
    EXPECT_NE(Lyt_GetRootElementId(2), Lyt_GetRootElementId(3));
    // The root's id is the hash of "Lyt__RootContainer" pinned in KnownHashes.
    EXPECT_EQ(Lyt_GetRootElementId(0), 0x3d6c3a84u);
    // An index past the 4 roots gives 0.
    EXPECT_EQ(Lyt_GetRootElementId(9), 0u);
}

// An out-of-range index returns a zeroed command rather than nullptr and reports an internal
// error; the dereference below relies on that.
TEST_F(LytFixture, RenderCommandOutOfRangeIsReportedAndZero) {
    Lyt_BeginLayout();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    EXPECT_EQ(out.length, 0);  // a bare root emits nothing
    Lyt_RenderCommand* cmd = Lyt_GetRenderCommand(&out, 3);
    EXPECT_EQ(cmd->commandType, 0);
    EXPECT_EQ(count_errors(LYT_ERROR_TYPE_INTERNAL_ERROR), 1);
}

// The extra closes go past the root. Each is reported as an internal error, the layout emits
// nothing, and the run goes on.
TEST_F(LytFixture, UnbalancedClosesAreReportedNotFatal) {
    Lyt_BeginLayout();
    leaf(box(10, 10));
    close();
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    EXPECT_EQ(out.length, 0);
    EXPECT_GE(count_errors(LYT_ERROR_TYPE_INTERNAL_ERROR), 1);
    errors.clear();
    Lyt_BeginLayout();  // the next layout is whole again
    Lyt_ElementDeclaration d = box(10, 10);
    d.backgroundColor = {1, 2, 3, 255};
    leaf(d);
    // One background rectangle and no errors: nothing from the broken layout carries over.
    EXPECT_EQ(Lyt_EndLayout().length, 1);
    EXPECT_TRUE(errors.empty());
}
