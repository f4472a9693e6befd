// kxtext floats of small magnitude: nine decimals carry a float only down to about 0.1, so the
// writer takes more decimals, then the scientific form, and every finite value reads back equal.
#include <gtest/gtest.h>
#include <float.h>
#include <math.h>
#include <string.h>

#include <string>

#include "lib/kxtext.h"
#include "lib/string_builder.h"
#include "reflect_test_support.h"

// A namespace of its own: the unity batches share file scope, and these helper types keep the
// names their reflected descriptions print.
namespace kxtext_floats_test {
namespace {

struct Pair {
    f32 single;
    f64 wide;
};
const FieldDesc kPairFields[] = {
    REFLECT_FIELD(Pair, single, FIELD_KIND_F32),
    REFLECT_FIELD(Pair, wide, FIELD_KIND_F64),
};
REFLECT_TYPE(Pair, kPairFields);

}  // namespace

TEST(KxtextFloats, SmallMagnitudesReadBackEqual) {
    ArenaAllocator heap;
    const Pair cases[] = {
        {0.0108060455f, 0.0108060455},
        {-0.00832293648f, -0.001234567890123456},
        {1.17549435e-38f, 2.2250738585072014e-308},
        {1.4e-45f, 4.9e-324},
        {-3.5e-20f, -1e-300},
        {123.456f, 61.25},
        {FLT_MAX, DBL_MAX},
        {0.0f, 0.0},
    };
    for (const Pair& c : cases) {
        StringBuilder sb;
        sb_create(&sb, 0, heap.get());
        ASSERT_TRUE(kxtext_write(&sb, &Pair_type, &c, 1));
        Pair back = {};
        ASSERT_TRUE(kxtext_read(String{sb.buf, (u32)sb.len}, &Pair_type, &back, nullptr, nullptr));
        EXPECT_EQ(back.single, c.single) << sb.buf;
        EXPECT_EQ(back.wide, c.wide) << sb.buf;
    }
    // What the fixed form always carried keeps its text.
    StringBuilder sb;
    sb_create(&sb, 0, heap.get());
    const Pair plain = {0.5f, 61.25};
    ASSERT_TRUE(kxtext_write(&sb, &Pair_type, &plain, 1));
    EXPECT_NE(std::string(sb.buf, sb.len).find("single 0.500000\nwide 61.250000\n"), std::string::npos) << sb.buf;
}

}  // namespace kxtext_floats_test
