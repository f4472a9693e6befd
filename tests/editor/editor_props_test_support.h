// The editor fixture with a thread context, whose first temporary arena holds the row lists of
// the property rows (the fallback arena of a thread without one is too small for them).
#pragma once
#include "editor/editor_test_support.h"
#include "engine/editor/editor_props.h"
#include "lib/thread_context.h"

struct PropsFixture : EditorFixture {
    ThreadContext context = {};
    EditorCollapseSet collapsed = {};

    void SetUp() override {
        EditorFixture::SetUp();
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(16), 0));
    }
    void TearDown() override {
        tctx_install(nullptr);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
        EditorFixture::TearDown();
    }
    // A draw's rows without declaring them; the temporary arena is rewound first.
    EditorRowList* build(EditorRowsDesc d) {
        arena_reset(context.temp[0]);
        if (!d.theme) d.theme = &theme;
        if (!d.collapsed) d.collapsed = &collapsed;
        if (!d.widgets) d.widgets = &widgets;
        static EditorRowsDraw draw;
        return editor_rows_build(&draw, &d);
    }
};
