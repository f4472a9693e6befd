// The career in the running game on 1 and 4 lanes (one engine start each): the file's place under
// LOCALAPPDATA, the "career.status" command, a badge that the screens' purchase qualifies for
// caught by the frame's badge system and saved at the end of the same frame, and a finished race
// paid once by the frame's career update (its access list hands it the singletons it reads).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_ui.h"
#include "dravella_test_support.h"
#include "engine/kx_command_registry.h"
#include "lib/log.h"
#include "os/os_files.h"
#include "test_support.h"

namespace {


std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CareerGame, StatusBadgesAndSaveInTheFrame) {
    for (u32 lanes : {1u, 4u}) {
        DvChild r = dv_run_child(0, [lanes] {
            DV_CHECK(dv_engine_start(lanes));
            dv_remove_camera();
            dv_frames(1, kSixtieth);
            DvCareer* c = dv_get<DvCareer>("DvCareer");
            const std::string path = c->save_path;
            DV_CHECK(path.rfind(std::string(getenv("LOCALAPPDATA")) + "/", 0) == 0);
            DV_CHECK(path.size() > 17 && path.substr(path.size() - 17) == "/career/pilot.kxt");
            DV_CHECK(c->save_unavailable == 0 && c->preserve == 0 && c->dirty == 0);
            DV_CHECK(!os_file_exists(path.c_str()));  // a fresh career is written with its first change

            KxCommandDesc desc = {};
            DV_CHECK(kx_command_find("career.status", &desc));
            DV_CHECK(desc.help && strcmp(desc.help, "show credits, upgrades and the last race reward") == 0);
            log_set_min_level(LOG_INFO);  // the game keeps only warnings after start-up
            KxCommandResult result = {};
            kx_command_execute_line(&result, "career.status", nullptr);
            DV_CHECK(result.found && result.ok);
            DV_CHECK(strcmp(result.message, "career status logged") == 0);
            log_set_min_level(LOG_WARN);

            // The paddock buys a sixth engine licence: GEARHEAD, 250 credits and one toast in this
            // frame, and the file at its end.
            c->save.engines = 0x3F;
            dv_frames(1, kSixtieth);
            DV_CHECK(c->save.badges == 1u << 9);
            // The same frame's badge toast takes the queued badge and shows it.
            DV_CHECK(c->badge_toasts == 0);
            DV_CHECK(dv_get<DvUi>("DvUi")->toast_badge == 10);
            DV_CHECK(c->save.credits == 550);
            DV_CHECK(c->new_badges == 0 && c->reward == 0);
            DV_CHECK(c->dirty == 0 && c->save_unavailable == 0);
            const std::string text = file_text(path);
            DvCareerSave back;
            DV_CHECK(dv_career_parse(String{text.data(), (u32)text.size()}, &back, nullptr));
            DV_CHECK(back.credits == 550 && back.badges == 1u << 9 && back.engines == 0x3F);
            DV_CHECK(tmp_siblings(path) == 0);

            // Nothing changed since: the next frames leave the file alone.
            remove(path.c_str());
            dv_frames(2, kSixtieth);
            DV_CHECK(!os_file_exists(path.c_str()));
            // A race won on world 0 shows its results: the frame's career update pays it once (475 for
            // the win, three stars 600, FIRST FLAG, PODIUM POLISH and FIRST VICTORY 750) and the end
            // of the frame saves it.
            DvFlow* flow = dv_get<DvFlow>("DvFlow");
            DvPlayer* player = dv_get<DvPlayer>("DvPlayer");
            DvStandings* standings = dv_get<DvStandings>("DvStandings");
            flow->state = DV_FLOW_RESULTS;
            flow->races = 5;
            player->present = 1;
            player->progress.phase = DV_RACE_FINISHED;
            for (u32 k = 0; k < DV_MAX_PODS; ++k) standings->entries[k].rank = k + 1;
            standings->entries[0].finish_time = 99.0;
            dv_frames(1, kSixtieth);
            DV_CHECK(c->save.races == 1 && c->save.wins == 1);
            DV_CHECK(c->reward == 1825 && c->save.credits == 550 + 1825);
            DV_CHECK(c->save.records.items[0] == 99.0 && c->new_best == 1 && c->position == 1);
            DV_CHECK(c->save.stars.items[0] == 7 && c->save.badges == ((1u << 9) | 7u));
            dv_frames(2, kSixtieth);
            DV_CHECK(c->save.races == 1 && c->save.credits == 550 + 1825);
            const std::string raced = file_text(path);
            DV_CHECK(dv_career_parse(String{raced.data(), (u32)raced.size()}, &back, nullptr));
            DV_CHECK(back.races == 1 && back.credits == 550 + 1825 && back.records.items[0] == 99.0);
            printf("career lanes %u done\n", lanes);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << lanes << " lanes\n" << r.output;
        EXPECT_TRUE(r.has("career: credits 300 races 0 wins 0 upgrades 0/0/0 reward 0 rank 0 saved 1 preview 0"))
            << r.output;
        EXPECT_TRUE(r.has("AI difficulty: selected MEDIUM / current race MEDIUM")) << r.output;
        EXPECT_TRUE(r.has("build: left VECTOR right VECTOR pilot VEDU thrust 1.00 steering 1.00 heat 1.00 cooling 1.00 "
                          "speed 1.00 grip 1.00")) << r.output;
        EXPECT_TRUE(r.has("contracts: expedition 1 progress 0/0/0 claimed 0 / UI audio ready 1/0/5 plays 0")) << r.output;
        EXPECT_TRUE(r.has("career lanes " + std::to_string(lanes) + " done")) << r.output;
    }
}

}  // namespace
