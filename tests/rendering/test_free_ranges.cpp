// The particle pool's free-range list: releases merge with touching ranges and lower the mark,
// takes use first fit, and the list keeps its order through growth.
#include <gtest/gtest.h>

#include <vector>

#include "engine/rendering/features/particles/particle_system.h"
#include "lib/allocator_tlsf.h"
#include "test_support.h"

namespace free_ranges_test {

struct Pool {
    TlsfAllocator* heap = tlsf_create(KX_MB(1), KX_KB(16));
    Allocator alloc = {};
    ParticleMaterial m = {};
    Pool(u32 top, std::vector<FreeRange> ranges) {
        allocator_from_tlsf(&alloc, heap);
        particle_material_init(&m, &alloc, 0);
        m.pool_top = top;
        for (FreeRange r : ranges) dyn_array_append(&m.free_ranges, &r, sizeof r);
    }
    ~Pool() { tlsf_destroy(heap); }
    std::vector<FreeRange> list() const {
        const FreeRange* r = (const FreeRange*)m.free_ranges.data;
        return std::vector<FreeRange>(r, r + m.free_ranges.count);
    }
};

std::string text(const std::vector<FreeRange>& v) {
    std::string s;
    for (FreeRange r : v) s += "[" + std::to_string(r.offset) + "+" + std::to_string(r.count) + "]";
    return s;
}

TEST(FreeRanges, ReleaseMergesAndTrims) {
    struct Case {
        const char* name;
        u32 top;
        std::vector<FreeRange> before;
        FreeRange released;
        u32 top_after;
        std::vector<FreeRange> after;
    } cases[] = {
        {"empty list, reaches the top", 100, {}, {60, 40}, 60, {}},
        {"empty list, below the top", 100, {}, {10, 20}, 100, {{10, 20}}},
        {"fills the gap between two", 100, {{0, 10}, {30, 10}}, {10, 20}, 100, {{0, 40}}},
        {"touches only the next", 100, {{0, 10}, {30, 10}}, {20, 10}, 100, {{0, 10}, {20, 20}}},
        {"touches only the previous", 100, {{0, 10}, {30, 10}}, {10, 5}, 100, {{0, 15}, {30, 10}}},
        {"merges with the last and reaches the top", 100, {{0, 10}, {70, 10}}, {80, 20}, 70, {{0, 10}}},
        {"below every range, touching none", 100, {{20, 10}, {40, 10}}, {5, 5}, 100, {{5, 5}, {20, 10}, {40, 10}}},
        {"between two, touching none", 100, {{0, 10}, {40, 10}}, {20, 5}, 100, {{0, 10}, {20, 5}, {40, 10}}},
    };
    for (const Case& c : cases) {
        Pool p(c.top, c.before);
        particle_pool_release_range(&p.m, c.released.offset, c.released.count);
        EXPECT_EQ(p.m.pool_top, c.top_after) << c.name;
        EXPECT_EQ(text(p.list()), text(c.after)) << c.name;
    }
}

TEST(FreeRanges, NinthRangeGrowsTheArrayInOrder) {
    Pool p(1000, {});
    EXPECT_EQ(p.m.free_ranges.capacity, 8u);
    // Every other block of ten is released, back to front, so each insert goes to the front.
    for (i32 i = 8; i >= 0; --i) particle_pool_release_range(&p.m, (u32)i * 20, 10);
    EXPECT_EQ(p.m.free_ranges.capacity, 16u);
    std::vector<FreeRange> l = p.list();
    ASSERT_EQ(l.size(), 9u);
    for (u32 i = 0; i < 9; ++i) EXPECT_EQ(l[i].offset, i * 20) << i;
}

TEST(FreeRanges, TakeUsesFirstFitThenTheTop) {
    Pool p(100, {{0, 5}, {10, 8}, {30, 20}});
    u32 at = 0;
    ASSERT_TRUE(particle_pool_take_range(&p.m, 8, &at));  // exactly the second range: it goes
    EXPECT_EQ(at, 10u);
    EXPECT_EQ(text(p.list()), "[0+5][30+20]");
    ASSERT_TRUE(particle_pool_take_range(&p.m, 6, &at));  // shrinks the third from its front
    EXPECT_EQ(at, 30u);
    EXPECT_EQ(text(p.list()), "[0+5][36+14]");
    ASSERT_TRUE(particle_pool_take_range(&p.m, 15, &at));  // no range fits: at the mark
    EXPECT_EQ(at, 100u);
    EXPECT_EQ(p.m.pool_top, 115u);

    p.m.pool_capacity = 120;
    EXPECT_TRUE(particle_pool_has_room(&p.m, 14));   // a free range
    EXPECT_TRUE(particle_pool_has_room(&p.m, 5));
    EXPECT_FALSE(particle_pool_has_room(&p.m, 15));  // neither the mark nor a range
    EXPECT_FALSE(particle_pool_take_range(&p.m, 15, &at));
    EXPECT_EQ(p.m.pool_top, 115u);
    EXPECT_EQ(text(p.list()), "[0+5][36+14]");
}

TEST(FreeRanges, TakeAndReleaseRoundTripsToAnEmptyPool) {
    Pool p(0, {});
    p.m.pool_capacity = 64;
    u32 a = 0, b = 0, c = 0;
    ASSERT_TRUE(particle_pool_take_range(&p.m, 10, &a));
    ASSERT_TRUE(particle_pool_take_range(&p.m, 20, &b));
    ASSERT_TRUE(particle_pool_take_range(&p.m, 30, &c));
    particle_pool_release_range(&p.m, b, 20);
    particle_pool_release_range(&p.m, a, 10);
    EXPECT_EQ(text(p.list()), "[0+30]");
    particle_pool_release_range(&p.m, c, 30);
    EXPECT_EQ(p.m.pool_top, 0u);
    EXPECT_TRUE(p.list().empty());
}

TEST(FreeRanges, TakenRangeCheck) {
    Pool p(100, {{10, 10}, {50, 10}});
    struct Case { u32 offset, count; bool taken; } cases[] = {
        {0, 10, true}, {20, 30, true}, {90, 10, true},
        {0, 0, false},    // empty
        {5, 10, false},   // overlaps [10, 20)
        {55, 2, false},   // inside a free range
        {95, 10, false},  // reaches above the mark
        {100, 1, false},
        {0xFFFFFFF0u, 0x20, false},
    };
    for (const Case& c : cases) EXPECT_EQ(particle_pool_range_is_taken(&p.m, c.offset, c.count) != 0, c.taken) << c.offset << "+" << c.count;
}

// A release that needs a new entry in a full list that cannot grow is refused with a log line and
// changes nothing; releases that merge need no entry and still go through.
void* refuse_realloc(void*, void*, u64, b32) { return nullptr; }

TEST(FreeRanges, ReleaseIntoAListThatCannotGrowIsRefused) {
    const std::vector<FreeRange> full = {{0, 5}, {10, 5}, {20, 5}, {30, 5}, {40, 5}, {50, 5}, {60, 5}, {70, 5}};
    struct Case {
        const char* name;
        void (*block_growth)(Pool*);
    } cases[] = {
        {"at its limit", [](Pool* p) { p->m.free_ranges.limit = 8; }},
        {"the allocator has no memory", [](Pool* p) {
             p->alloc.realloc = refuse_realloc;
             p->m.free_ranges.allocator = &p->alloc;
         }},
    };
    for (const Case& c : cases) {
        Pool p(100, full);
        ASSERT_EQ(p.m.free_ranges.capacity, 8u);
        c.block_growth(&p);
        const void* items = p.m.free_ranges.data;
        LogCapture log;
        EXPECT_FALSE(particle_pool_release_range(&p.m, 85, 5)) << c.name;  // touches nothing: needs a ninth entry
        EXPECT_TRUE(log.has("rendering", "particle_pool_release_range: the free list cannot grow past 8 ranges; range 85 + 5 stays taken")) << c.name;
        EXPECT_EQ(text(p.list()), text(full)) << c.name;
        EXPECT_EQ(p.m.free_ranges.data, items) << c.name;
        EXPECT_EQ(p.m.free_ranges.capacity, 8u) << c.name;
        EXPECT_EQ(p.m.pool_top, 100u) << c.name;
        EXPECT_TRUE(particle_pool_range_is_taken(&p.m, 85, 5)) << c.name;

        EXPECT_TRUE(particle_pool_release_range(&p.m, 5, 5)) << c.name;   // joins two: the list shrinks
        EXPECT_TRUE(particle_pool_release_range(&p.m, 85, 5)) << c.name;  // now there is room
        EXPECT_EQ(text(p.list()), "[0+15][20+5][30+5][40+5][50+5][60+5][70+5][85+5]") << c.name;
        EXPECT_TRUE(particle_pool_release_range(&p.m, 90, 10)) << c.name;  // touches the last and the mark
        EXPECT_EQ(p.m.pool_top, 85u) << c.name;
    }
}

#if defined(KX_CHECKS) && KX_CHECKS
TEST(FreeRangesDeathTest, ReleaseOfAFreeRangeIsFatalWithChecks) {
    Pool p(100, {{10, 10}});
    EXPECT_DEATH(particle_pool_release_range(&p.m, 12, 4), rx("assert triggered: particle_pool_release_range: range 12 + 4 is not taken (pool_top 100)"));
    EXPECT_DEATH(particle_pool_release_range(&p.m, 95, 10), "is not taken");
}
#endif

}  // namespace free_ranges_test
