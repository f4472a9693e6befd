// A scripted stand-in for the race flow, enough for the netcode: a confirm in pre-race starts the
// countdown, the announcer is done after `intro` seconds, the countdown runs 3 s once nobody holds
// it, the local pilot finishes at `finish_at` race seconds, and back-to-front-end returns to
// pre-race. It runs after dv_net_system in a frame, as the real flow does.
#pragma once
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"

struct NetFlowDouble {
    f32 finish_at = 5.0f;  // race seconds; negative: never finishes
    f32 intro = 0.5f;      // seconds of the countdown before it is ready (the announcer)
    f32 intro_left = 0.0f;
    f32 countdown_left = 0.0f;
    f64 race_clock = 0.0;
};

inline void net_flow_step(NetFlowDouble* d, DvFlow* flow, DvActions* actions, DvPlayer* player, f32 dt) {
    const u32 pressed = actions->pressed;
    actions->pressed = 0;
    if (pressed & DV_ACT_RESTART) {
        flow->state = DV_FLOW_PRE_RACE;
        flow->races += 1;
        flow->lobby = 0;
        memset(&player->progress, 0, sizeof player->progress);
        return;
    }
    switch (flow->state) {
        case DV_FLOW_LOADING:
            flow->state = DV_FLOW_PRE_RACE;
            break;
        case DV_FLOW_PRE_RACE:
            if (pressed & DV_ACT_CONFIRM) {
                flow->state = DV_FLOW_COUNTDOWN;
                flow->races += 1;
                flow->camera_cuts += 2;
                flow->laps = flow->lobby && flow->lobby_laps ? flow->lobby_laps : 3;
                flow->announcer_done = 0;
                d->intro_left = d->intro;
                d->countdown_left = 3.0f;
                d->race_clock = 0.0;
                memset(&player->progress, 0, sizeof player->progress);
                player->progress.phase = DV_RACE_COUNTDOWN;
            }
            break;
        case DV_FLOW_COUNTDOWN:
            d->intro_left -= dt;
            if (d->intro_left <= 0.0f) flow->announcer_done = 1;
            if (!flow->announcer_done || flow->lobby_hold) break;
            d->countdown_left -= dt;
            if (d->countdown_left <= 0.0f) {
                flow->state = DV_FLOW_RACING;
                player->progress.phase = DV_RACE_RACING;
            }
            break;
        case DV_FLOW_RACING:
            d->race_clock += dt;
            player->progress.race_time = d->race_clock;
            if (d->finish_at >= 0.0f && d->race_clock >= d->finish_at) {
                player->progress.phase = DV_RACE_FINISHED;
                flow->state = DV_FLOW_RESULTS;
            }
            break;
        default:
            break;
    }
}
