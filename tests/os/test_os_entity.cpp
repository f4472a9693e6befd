#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <vector>

#include "os/os_entity.h"

namespace {

// The pool is process-wide, so these checks run in a fresh process of their own.
int exhaust_and_recycle() {
    std::vector<OsEntity*> taken;
    for (;;) {
        OsEntity* e = os_entity_alloc(OS_ENTITY_MUTEX);
        if (!e) break;
        taken.push_back(e);
    }
    if (taken.size() != OS_ENTITY_POOL_SIZE) return 1;
    for (size_t i = 1; i < taken.size(); ++i)
        if (taken[i] != taken[i - 1] + 1) return 2;  // handed out in index order
    if (os_entity_alloc(OS_ENTITY_THREAD) != nullptr) return 3;

    OsEntity* a = taken[10];
    OsEntity* b = taken[500];
    memset(a->state, 0xCD, sizeof(a->state));
    a->kind = OS_ENTITY_FREE;
    os_entity_free(a);
    if (os_entity_alloc(OS_ENTITY_SEMAPHORE) != a) return 4;  // exactly the freed record

    a->kind = OS_ENTITY_FREE;
    os_entity_free(a);
    b->kind = OS_ENTITY_FREE;
    os_entity_free(b);
    OsEntity* first = os_entity_alloc(OS_ENTITY_THREAD);
    OsEntity* second = os_entity_alloc(OS_ENTITY_FILE_READ);
    if (first != b || second != a) return 5;  // last freed, first reused
    if (second->kind != OS_ENTITY_FILE_READ || second->next_free != nullptr) return 6;
    for (u8 byte : second->state)
        if (byte != 0) return 7;  // all zero apart from the kind
    if (os_entity_alloc(OS_ENTITY_THREAD) != nullptr) return 8;
    return 0;
}

}  // namespace

TEST(OsEntityPoolDeathTest, ExhaustionAndRecycling) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(exhaust_and_recycle()), testing::ExitedWithCode(0), "");
}
