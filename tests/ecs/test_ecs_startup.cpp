// The engine's start-up hooks: the lazily created compute pipelines' state opens and closes once.
#include "engine/host/engine_hooks.h"

#include <gtest/gtest.h>

namespace {

TEST(EcsStartup, LazyComputePipelinesOpenOnceAndCloseOnce) {
    const LazyComputePipelines* s = lazy_compute_pipelines_state();
    lazy_compute_pipelines_shutdown();  // without init: nothing happens
    EXPECT_EQ(s->initialized, 0u);
    EXPECT_EQ(s->locks[0], nullptr);

    lazy_compute_pipelines_init();
    ASSERT_EQ(s->initialized, 1u);
    OsMutex* first[2] = {s->locks[0], s->locks[1]};
    EXPECT_NE(first[0], nullptr);
    EXPECT_NE(first[1], nullptr);
    EXPECT_NE(first[0], first[1]);
    lazy_compute_pipelines_init();  // a second init keeps the locks it made
    EXPECT_EQ(s->locks[0], first[0]);
    EXPECT_EQ(s->locks[1], first[1]);

    lazy_compute_pipelines_shutdown();
    EXPECT_EQ(s->initialized, 0u);
    EXPECT_EQ(s->locks[0], nullptr);
    EXPECT_EQ(s->locks[1], nullptr);
    for (u64 p : s->pipelines) EXPECT_EQ(p, 0u);
    lazy_compute_pipelines_shutdown();  // a second shutdown does nothing
    EXPECT_EQ(s->initialized, 0u);
}

}  // namespace
