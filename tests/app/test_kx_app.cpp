// The app record's publication and its engine system registry.
#include "app/kx_app.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// The published record is null before any test sets it, and publishing nullptr withdraws it again.
TEST(KxApp, PublishedRecordIsReturnedUntilForgotten) {
    EXPECT_EQ(kx_app_get(), nullptr);
    KxApp app = {};
    kx_app_set(&app);
    EXPECT_EQ(kx_app_get(), &app);
    kx_app_set(nullptr);
    EXPECT_EQ(kx_app_get(), nullptr);
}

// Registering name 7 a second time overwrites its pointer in place. The count stays 2, and the
// entries keep the order of first registration: 7, then 9.
TEST(KxApp, RegisteringANameAgainReplacesItsPointer) {
    KxApp app = {};
    int a = 0, b = 0, c = 0;
    kx_app_register_system(&app, 7, &a);
    kx_app_register_system(&app, 9, &b);
    kx_app_register_system(&app, 7, &c);
    ASSERT_EQ(app.systems.count, 2u);
    EXPECT_EQ(app.systems.entries[0].name_hash, 7u);
    EXPECT_EQ(app.systems.entries[0].pointer, &c);
    EXPECT_EQ(app.systems.entries[1].pointer, &b);
}

TEST(KxAppDeathTest, ASixtyFifthNameIsFatal) {
    KxApp app = {};
    // The names run 1 through 64, so none repeats and every slot gets filled.
    for (u32 i = 0; i < KX_ENGINE_SYSTEM_MAX; ++i) kx_app_register_system(&app, i + 1, &app);
    kx_app_register_system(&app, 1, nullptr);  // a known name still fits
    EXPECT_EQ(app.systems.count, 64u);
    // Only a name that is not yet registered, arriving after all 64 slots are taken, reaches the
    // fatal assert.
    EXPECT_DEATH(kx_app_register_system(&app, 65, &app), rx("assert triggered: engine system registry full (64 slots)"));
}

}  // namespace
