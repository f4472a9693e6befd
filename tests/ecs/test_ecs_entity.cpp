/*
 * Tests the world's entity ids and its resource store. An id keeps its index in the low 32 bits
 * and its generation in the high 32. Fresh indices start at 385, and deleted ones come back last
 * deleted first with the next generation. Reserve and make_alive both move the counter that fresh
 * ids come from. Resources get ids from 1 and keep their records in chunks of 32 behind a name
 * index, zeroed on first allocation, and owned and lane allocators are built from the same world.
 */
#include <string.h>

#include "ecs_test_support.h"

// Generation 1 in the high half; OR-ed with an index it gives the id that index gets when it is
// first recycled.
static const EcsEntity kGen1 = 1ull << 32;

TEST(EcsEntity, IdsAreIssuedFrom385AndRecycledWithTheNextGeneration) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsEntity a = ecs_entity_new(w);
    EXPECT_EQ(a, 385u);
    ecs_entity_delete(w, a);
    EXPECT_FALSE(ecs_entity_is_alive(w, a));
    EcsEntity b = ecs_entity_new(w);
    EXPECT_EQ(b, kGen1 | 385);
    EXPECT_TRUE(ecs_entity_is_alive(w, b));
    EXPECT_FALSE(ecs_entity_is_alive(w, a));
    EXPECT_EQ(ecs_entity_record(w, a), nullptr);
    EXPECT_NE(ecs_entity_record(w, b), nullptr);
}

TEST(EcsEntity, DeadIndicesComeBackLastDeletedFirst) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsEntity a = ecs_entity_new(w), b = ecs_entity_new(w), c = ecs_entity_new(w);
    ecs_entity_delete(w, a);
    ecs_entity_delete(w, b);
    EcsEntity first = ecs_entity_new(w), second = ecs_entity_new(w);
    EXPECT_EQ(first, kGen1 | ecs_entity_index(b));
    EXPECT_EQ(second, kGen1 | ecs_entity_index(a));
    EXPECT_TRUE(ecs_entity_is_alive(w, c));
    // a, b and c took 385 to 387, so once both dead indices are reused the next fresh one is 388.
    EXPECT_EQ(ecs_entity_new(w), 388u);  // no dead id left: a fresh index
}

TEST(EcsEntity, DeletingTwiceOrANeverIssuedIdChangesNothing) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsEntity a = ecs_entity_new(w), b = ecs_entity_new(w);
    ecs_entity_delete(w, a);
    // Snapshot after the first delete; the repeat delete, an index never issued and 0 must all
    // leave both counts alone.
    i32 alive_end = w->alive_end, count = w->dense_count;
    ecs_entity_delete(w, a);
    ecs_entity_delete(w, 5000);
    ecs_entity_delete(w, 0);
    EXPECT_EQ(w->alive_end, alive_end);
    EXPECT_EQ(w->dense_count, count);
    EXPECT_TRUE(ecs_entity_is_alive(w, b));
    EXPECT_EQ(ecs_entity_new(w), kGen1 | ecs_entity_index(a));
}

// Reserving 0 ids returns the next index without taking it, so 385 comes back twice; reserving 10
// takes 385 to 394, none of them alive, and the next new id is 395.
TEST(EcsEntity, ReserveTakesFreshIndicesFromTheCounter) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EXPECT_EQ(ecs_entity_reserve(w, 0), 385u);
    EXPECT_EQ(ecs_entity_reserve(w, 0), 385u);
    EXPECT_EQ(ecs_entity_reserve(w, 10), 385u);
    EXPECT_FALSE(ecs_entity_is_alive(w, 385));
    EXPECT_EQ(ecs_entity_new(w), 395u);
}

TEST(EcsEntity, MakeAliveFarAwayGrowsThePageTableToThatPage) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EXPECT_EQ(w->page_capacity, 16);
    // Index 100 * 1024 + 7 with generation 3 must need 101 pages, up from 16.
    EcsEntity far = (3ull << 32) | (100u * 1024 + 7);
    EcsEntityRecord* r = ecs_entity_make_alive(w, far);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(w->page_capacity, 101);
    EXPECT_EQ(w->page_count, 101);
    EXPECT_TRUE(ecs_entity_is_alive(w, far));
    EXPECT_FALSE(ecs_entity_is_alive(w, 100u * 1024 + 7));  // another generation
    EXPECT_EQ(ecs_entity_make_alive(w, far), r);             // alive already: unchanged
    // The counter moved past the index, so fresh ids never collide with it.
    EXPECT_EQ(ecs_entity_new(w), 100u * 1024 + 8);
}

TEST(EcsEntity, MakeAliveRevivesADeadIndexWithTheGivenGeneration) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsEntity a = ecs_entity_new(w), b = ecs_entity_new(w);
    ecs_entity_delete(w, a);
    // Revives a's index at generation 7 without touching b.
    ecs_entity_make_alive(w, (7ull << 32) | ecs_entity_index(a));
    EXPECT_TRUE(ecs_entity_is_alive(w, (7ull << 32) | ecs_entity_index(a)));
    EXPECT_TRUE(ecs_entity_is_alive(w, b));
    EXPECT_EQ(w->alive_end, 3);
}

TEST(EcsEntity, WorldIdsAreNeverZeroAndDifferSoCachedIdsNeverMatchAnotherWorld) {
    LaneTestSolo solo;
    EcsWorld* a = ecs_test_world();
    EcsWorld* b = ecs_test_world();
    EXPECT_NE(a->id, 0u);
    EXPECT_NE(b->id, 0u);
    EXPECT_NE(a->id, b->id);
    u64 cache = 0;  // zero-initialised cache: its high half names no world
    EXPECT_NE((u32)(cache >> 32), a->id);
    // A cache packs the world id above the component id, so a value filled for world a never
    // matches b.
    cache = ((u64)a->id << 32) | ECS_COMPONENT_REGISTER(a, Position);
    EXPECT_NE((u32)(cache >> 32), b->id);
}

// ---------------------------------------------------------------------------------------------
// Resources

TEST(EcsResource, IdsStartAtOneAndZeroIsNone) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    // Find returns 0 for an unknown name and the first ensure gets id 1; id 0 or an id never
    // issued gives null from get and get_or_alloc, and set on such an id does nothing.
    EXPECT_EQ(ecs_resource_find(w, "InputSystem"), 0);
    EXPECT_EQ(ecs_resource_ensure(w, 64, 16, "InputSystem"), 1);
    EXPECT_EQ(ecs_resource_get(w, 0), nullptr);
    EXPECT_EQ(ecs_resource_get(w, 2), nullptr);
    ecs_resource_set(w, 0, w);  // ignored
    ecs_resource_set(w, 9, w);
    EXPECT_EQ(ecs_resource_get_or_alloc(w, 0), nullptr);
    EXPECT_EQ(ecs_resource_get_or_alloc(w, 5), nullptr);
}

TEST(EcsResource, EnsureAllocatesOnceZeroed) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    // Ensure allocates 100 zeroed bytes at 16-byte alignment; asking again with the same or a
    // smaller size returns the same id and memory, keeps the bytes written and takes no more
    // arena.
    i32 id = ecs_resource_ensure(w, 100, 16, "State");
    u8* data = (u8*)ecs_resource_get(w, id);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ((uintptr_t)data % 16, 0u);
    for (u32 i = 0; i < 100; ++i) ASSERT_EQ(data[i], 0);
    memset(data, 0xAB, 100);
    u64 used = arena_used(w->arena);
    EXPECT_EQ(ecs_resource_ensure(w, 100, 16, "State"), id);
    EXPECT_EQ(ecs_resource_ensure(w, 10, 16, "State"), id);
    EXPECT_EQ(ecs_resource_get(w, id), data);
    EXPECT_EQ(arena_used(w->arena), used);
    EXPECT_EQ(data[0], 0xAB);
}

TEST(EcsResource, RegisteredWithoutStorageUntilSet) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    // A registered resource has no size, so it has no storage until set points it at the caller's
    // variable.
    i32 id = ecs_resource_register(w, "AppMemory");
    EXPECT_EQ(id, 1);
    EXPECT_EQ(ecs_resource_get(w, id), nullptr);
    EXPECT_EQ(ecs_resource_get_or_alloc(w, id), nullptr);  // no size: nothing to allocate
    EXPECT_EQ(ecs_resource_register(w, "AppMemory"), id);
    int app = 5;
    ecs_resource_set(w, id, &app);
    EXPECT_EQ(ecs_resource_get(w, id), &app);
}

TEST(EcsResource, GetOrAllocFillsARecordThatHasASize) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    // Added with no data but a size of 48, so the first get_or_alloc allocates it zeroed and later
    // calls return the same block.
    i32 id = ecs_resource_add(w, nullptr, 48, "Lazy");
    u8* data = (u8*)ecs_resource_get_or_alloc(w, id);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ((uintptr_t)data % 16, 0u);
    for (u32 i = 0; i < 48; ++i) ASSERT_EQ(data[i], 0);
    EXPECT_EQ(ecs_resource_get_or_alloc(w, id), data);
}

TEST(EcsResource, ChunksOf32KeepIdsWorkingAsTheStoreGrows) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    static char names[200][16];
    for (i32 i = 0; i < 200; ++i) {
        snprintf(names[i], sizeof names[i], "Res%d", i);
        ASSERT_EQ(ecs_resource_ensure(w, 8, 8, names[i]), i + 1);
        *(i32*)ecs_resource_get(w, i + 1) = i;
    }
    // 200 ids fill 7 chunks of 32, held in a chunk table of 8; id 33 is the first slot of the
    // second chunk because ids start at 1.
    EXPECT_EQ(w->resource_chunk_capacity, 8u);
    EXPECT_EQ(ecs_resource_record(w, 33), &w->resource_chunks[1][0]);
    EXPECT_EQ(ecs_resource_find(w, "Res32"), 33);
    for (i32 i = 0; i < 200; ++i) ASSERT_EQ(*(i32*)ecs_resource_get(w, i + 1), i);
    // The name index grew with the store: every name is found, an unknown one is not.
    for (i32 i = 0; i < 200; ++i) ASSERT_EQ(ecs_resource_find(w, names[i]), i + 1) << names[i];
    EXPECT_EQ(ecs_resource_find(w, "Res200"), 0);
}

TEST(EcsResource, NamesWithOneHashStayApart) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    // "Comp1178020" and "Comp595378" share the FNV-1a 32 hash 0x0ec1a00f.
    i32 a = ecs_resource_ensure(w, 4, 4, "Comp1178020");
    i32 b = ecs_resource_ensure(w, 4, 4, "Comp595378");
    // Equal hashes must not merge the two: ensure gives each its own id and find tells them apart
    // by name.
    EXPECT_NE(a, b);
    EXPECT_EQ(ecs_resource_find(w, "Comp595378"), b);
    EXPECT_EQ(ecs_resource_find(w, "Comp1178020"), a);
}

TEST(EcsResource, OwnedAllocatorsReserveAtLeastTheWorldsFloor) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world(0, KX_MB(8));
    i32 id = ecs_resource_ensure(w, 16, 16, "Bridge");
    Allocator small, large;
    ecs_owned_allocator(&small, w, (u32)id, KX_MB(1));
    ecs_owned_allocator(&large, w, (u32)id, KX_MB(16));
    // The world's floor is 8 MB here: a 1 MB request still reserves about 8 MB (no more than 64 KB
    // under it and below 9 MB), while a 16 MB request gets about 16 MB.
    EXPECT_GE(small.capacity(small.user), KX_MB(8) - KX_KB(64));
    EXPECT_LT(small.capacity(small.user), KX_MB(9));
    EXPECT_GE(large.capacity(large.user), KX_MB(16) - KX_KB(64));
    void* p = allocator_alloc(&small, 1000, 16, 1);
    ASSERT_NE(p, nullptr);
    p = allocator_realloc(&small, p, 5000, 0);
    ASSERT_NE(p, nullptr);
    allocator_free(&small, p);
}

TEST(EcsResource, LaneAllocatorIsTheLanesCommandBuffer) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    Allocator* a = ecs_lane_allocator(w);
    // In a solo run the lane allocator allocates from lane 0's buffer arena.
    EXPECT_EQ(allocator_arena_of(a), w->lanes[0].buffer_arena);
}

TEST(EcsResourceDeathTest, EnsureAskingMoreThanTheRecordHoldsIsFatal) {
    EcsWorld* w = ecs_test_world();
    ecs_resource_ensure(w, 32, 16, "State");
    // Ensure on an existing name with a larger size than its record holds is fatal, and the
    // message names both sizes.
    EXPECT_DEATH(ecs_resource_ensure(w, 64, 16, "State"),
                 rx("assert triggered: ecs_resource_ensure: 'State' asks 64 bytes, the resource holds 32"));
}
