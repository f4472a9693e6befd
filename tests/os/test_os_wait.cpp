#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "os/os_env.h"
#include "os/os_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(OsWaitOnAddress, ReturnsAtOnceWhenTheWordDiffers) {
    u32 word = 3;
    auto start = Clock::now();
    EXPECT_TRUE(os_wait_on_address(&word, 2, 5000000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(OsWaitOnAddress, TimesOutInWholeMilliseconds) {
    struct Case {
        u64 timeout_us;
        u32 min_ms;
    } cases[] = {{0, 0}, {500, 1}, {20000, 20}};
    for (const Case& c : cases) {
        u32 word = 0;
        auto start = Clock::now();
        EXPECT_FALSE(os_wait_on_address(&word, 0, c.timeout_us));
        auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        EXPECT_GE(waited, (long)c.min_ms * 1000 - 100) << c.timeout_us;
        EXPECT_LT(waited, (long)c.min_ms * 1000 + 500000) << c.timeout_us;
    }
}

TEST(OsWaitOnAddress, WakesEverySleeper) {
    for (int round = 0; round < 20; ++round) {
        u32 word = 0;
        std::thread sleepers[3];
        for (std::thread& t : sleepers)
            t = std::thread([&word] {
                auto start = Clock::now();
                EXPECT_TRUE(os_wait_on_address(&word, 0, 10000000));
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        __atomic_store_n(&word, 1u, __ATOMIC_SEQ_CST);
        os_wake_on_address_all(&word);
        for (std::thread& t : sleepers) t.join();
    }
}

TEST(OsGetEnv, ValueMustFitWithItsTerminator) {
    setenv("KX_TEST_ENV_VALUE", "abcd", 1);
    setenv("KX_TEST_ENV_EMPTY", "", 1);
    unsetenv("KX_TEST_ENV_MISSING");
    struct Case {
        const char* name;
        u32 capacity;
        u32 length;
        const char* text;
    } cases[] = {
        {"KX_TEST_ENV_VALUE", 5, 4, "abcd"},
        {"KX_TEST_ENV_VALUE", 4, 0, ""},  // exactly capacity bytes do not fit
        {"KX_TEST_ENV_EMPTY", 8, 0, ""},
        {"KX_TEST_ENV_MISSING", 8, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(os_get_env(c.name, buf, c.capacity), c.length) << c.name << " in " << c.capacity;
        EXPECT_STREQ(buf, c.text) << c.name << " in " << c.capacity;
    }
}

}  // namespace
