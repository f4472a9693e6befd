// The grudge across races: the nemesis a player did not beat is carried by the career into the
// combat set-up of the next race, and a settled one is not (a bare world with a built track).
#include <gtest/gtest.h>
#include <string.h>

#include "dravella/dv_career.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dv_track_fixture.h"
#include "engine/ecs/ecs_entity.h"

namespace {

struct CareerNemesis : DvTrackTest {
    EcsWorld* w = nullptr;
    template <typename T>
    T* resource(const char* name) {
        T* p = (T*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(T), alignof(T), name));
        memset((void*)p, 0, sizeof(T));
        return p;
    }
    void SetUp() override {
        DvTrackTest::SetUp();
        w = ecs_world_create_default();
        DvTrack* track = resource<DvTrack>("DvTrack");
        const DvTrackConfig c = track_config("Nemesis", dv_test_selected_points(0));
        ASSERT_TRUE(dv_track_build(track, &c, &alloc));
        track->build = 3;
        resource<DvFlow>("DvFlow");
        resource<DvCombat>("DvCombat");
        resource<DvCareer>("DvCareer");
    }
    void TearDown() override {
        ecs_world_destroy(w);
        DvTrackTest::TearDown();
    }
};

TEST_F(CareerNemesis, TheNextRaceStartsWithTheCarriedNemesis) {
    DvFlow* flow = (DvFlow*)ecs_resource_get(w, ecs_resource_find(w, "DvFlow"));
    DvCombat* combat = (DvCombat*)ecs_resource_get(w, ecs_resource_find(w, "DvCombat"));
    DvCareer* career = (DvCareer*)ecs_resource_get(w, ecs_resource_find(w, "DvCareer"));
    struct Case {
        u32 carried;
    };
    const Case cases[] = {{5}, {0}, {2}};
    u32 race = 0;
    for (const Case& c : cases) {
        career->carried_nemesis = c.carried;
        flow->state = DV_FLOW_COUNTDOWN;
        flow->races = ++race;
        dv_combat_setup_layout(w);
        EXPECT_EQ(combat->races_seen, race);
        EXPECT_EQ(combat->carried_nemesis, c.carried);
    }
}

}  // namespace
