// The announcer and the racer radio in the running game (one engine start): no line files exist
// here, so both give up their clips with one warning each and stay silent; the console commands
// set the fields the systems serve and refuse what is out of range.
#include <string.h>

#include <string>

#include "dravella/dv_announcer.h"
#include "dravella/dv_banter.h"
#include "dravella_test_support.h"
#include "engine/kx_command_registry.h"
#include "lib/log.h"

namespace {


u32 occurrences(const std::string& text, const std::string& part) {
    u32 n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n += 1;
    return n;
}

bool dv_run_command(const char* line, const char* message) {
    KxCommandResult result = {};
    kx_command_execute_line(&result, line, nullptr);
    return result.found && strcmp(result.message, message) == 0;
}

TEST(AnnouncerGame, ClipsGiveUpAndCommandsQueue) {
    DvChild r = dv_run_child(0, [] {
        DV_CHECK(dv_engine_start(1));
        dv_remove_camera();
        DvAudio* audio = dv_get<DvAudio>("DvAudio");
        DvBanter* banter = dv_get<DvBanter>("DvBanter");
        for (u32 f = 0; f < 600 && !(audio->announcer.failed && banter->failed); ++f) dv_frames(1, kSixtieth);
        DV_CHECK(audio->announcer.failed && !audio->announcer.ready);
        DV_CHECK(banter->failed && !banter->ready);

        KxCommandDesc desc = {};
        DV_CHECK(kx_command_find("announcer.cue", &desc));
        DV_CHECK(strcmp(desc.help, "audition intro (1), final lap (2), or finish (3), queued without overlap") == 0);
        DV_CHECK(kx_command_find("banter.cue", &desc));
        DV_CHECK(strcmp(desc.help, "audition alien radio line 1..12 during a race") == 0);
        DV_CHECK(kx_command_find("announcer.status", &desc));

        const u32 serial = audio->announcer.audition_serial;
        DV_CHECK(dv_run_command("announcer.cue 2", "announcer line queued"));
        DV_CHECK(audio->announcer.audition_line == 2 && audio->announcer.audition_serial == serial + 1);
        DV_CHECK(dv_run_command("announcer.cue 4", "usage: announcer.cue <1 intro | 2 final lap | 3 victory>"));
        DV_CHECK(dv_run_command("announcer.cue", "usage: announcer.cue <1 intro | 2 final lap | 3 victory>"));
        DV_CHECK(audio->announcer.audition_line == 2 && audio->announcer.audition_serial == serial + 1);
        DV_CHECK(dv_run_command("banter.cue 12", "radio line queued"));
        DV_CHECK(banter->request == 12);
        DV_CHECK(dv_run_command("banter.cue 0", "usage: banter.cue <1..12> during a race"));
        DV_CHECK(banter->request == 12);
        DV_CHECK(dv_run_command("announcer.status", "announcer telemetry logged"));
        // Silent clips: the request is taken and nothing is spoken.
        dv_frames(2, kSixtieth);
        DV_CHECK(audio->announcer.plays == 0 && !audio->announcer.speaking);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(occurrences(r.output, "Announcer clip unavailable: intro"), 1u) << r.output;
    EXPECT_EQ(occurrences(r.output, "Announcer clip unavailable:"), 1u) << "one line for the run";
    EXPECT_EQ(occurrences(r.output, "Racer radio clip unavailable; captions remain enabled"), 1u) << r.output;
}

}  // namespace
