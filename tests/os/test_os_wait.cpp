/*
 * Checks the address wait in three ways. A word that already differs from the expected value
 * returns true at once. An unchanged word returns false after its timeout, rounded up to whole
 * milliseconds. One wake-all releases every thread waiting on the word.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
        // For the 0 case the lower bound is -100 µs, so only the upper limit, half a second of
        // scheduling slack, is really tested.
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
        // The store comes before the wake, so a thread that had not yet started waiting still sees
        // 1 and returns true without sleeping.
        __atomic_store_n(&word, 1u, __ATOMIC_SEQ_CST);
        os_wake_on_address_all(&word);
        for (std::thread& t : sleepers) t.join();
    }
}

}  // namespace
