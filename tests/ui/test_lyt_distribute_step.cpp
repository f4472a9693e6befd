// Shrink rounds take their step once the largest child is known: smaller children declared before
// a huge one must not set the step to their own gap (a pixel a round).
#include "ui/lyt_test_support.h"

// A 500-high column: two fit rows (37 and 36 high) and then a grow body that clips its content,
// as a scrolled panel body does, holding content far taller than the column.
TEST_F(LytFixture, AHugeBodyAfterSmallerRowsShrinksToTheRoomLeft) {
    // At 1e8 a pixel is below the float's resolution: a step of one pixel would be lost and the
    // shrink would end at once with the body still 1e8 high; the rounding of the large steps
    // leaves a few pixels.
    struct Case {
        f32 huge, tolerance;
    };
    const Case cases[] = {{2.4e5f, 0.05f}, {1.0e8f, 16.0f}};
    for (const Case& c : cases) {
        const f32 huge = c.huge;
        SCOPED_TRACE(huge);
        Lyt_BeginLayout();
        Lyt_ElementDeclaration column = box(300, 500);
        column.layoutDirection = LYT_TOP_TO_BOTTOM;
        open(column);
        for (f32 h : {37.0f, 36.0f}) {
            Lyt_ElementDeclaration row = {};
            open(row);
            leaf(box(10, h));
            close();
        }
        Lyt_ElementDeclaration body = {};
        body.id = ui_id("body");
        body.sizing.height = grow();
        body.clip.vertical = 1;
        open(body);
        leaf(box(10, huge));
        close();
        close();
        Lyt_EndLayout();
        EXPECT_NEAR(Lyt_GetElementData(ui_id("body")).boundingBox.height, 500.0f - 37.0f - 36.0f, c.tolerance);
    }
}
