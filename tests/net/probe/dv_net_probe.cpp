// dv_net_probe: one pilot of a loopback race, headless. The game's Steam start-up and netcode run
// over an ECS world with the singletons they use and a scripted flow (net_flow_double.h) in place
// of the race; timers run on the virtual step --dt, and frames are paced at eight times real time
// so that processes started together share one virtual clock.
//
// Options: the game's ("--net-host <pilots>", "--net-join", "--net-laps", "--no-steam") and
//   --dt <s>            virtual seconds a frame (1/60)
//   --frames <n>        frames to run (3600)
//   --finish-at <s>     race seconds at which the local pilot finishes (negative: never; 5)
//   --go-silent-at <s>  from this virtual time on the netcode no longer runs (the process keeps on)
//   --exit-at <s>       the process ends at this virtual time, as if it crashed
//   --again             the host chooses "race again" 2 s after it calls the first race
//   --forge             a third party: sends forged messages to the host port and port 40123
//   --trace             a line per change of flow state, race id, go and drops
//   --port <n>          the host's port (27600)
//   --lobby-create <n>  over Steam: creates a lobby, and starts its race once n members are in and
//                       every other member is ready
//   --lobby-join        over Steam: joins the first lobby the lobby list shows and is ready
// At the end it prints "probe: end ..." and a "probe: slot ..." line per slot, and exits 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dravella/dravella.h"
#include "dravella/dv_steam.h"
#include "engine/host/kx_entry.h"
#include "net/net_flow_double.h"
#include "net/net_test_support.h"
#include "os/os_udp.h"

static f64 probe_num(const char* flag, f64 fallback) {
    const char* v = os_get_arg(flag);
    return v ? atof(v) : fallback;
}

// Frame i starts at the epoch plus i eighths of its virtual time, whatever the frames cost. The
// epoch is KX_NET_EPOCH (seconds of the real-time clock, which every process shares) when set, so
// that processes started together share one virtual clock however long each took to start; else
// the process start.
static void probe_pace(u32 frame, f32 dt) {
    static f64 epoch = -1.0;
    static clockid_t clock = CLOCK_MONOTONIC;
    if (epoch < 0.0) {
        const char* e = getenv("KX_NET_EPOCH");
        timespec now;
        if (e && atof(e) > 0.0) {
            clock = CLOCK_REALTIME;
            epoch = atof(e);
        } else {
            clock_gettime(clock, &now);
            epoch = (f64)now.tv_sec + (f64)now.tv_nsec * 1e-9;
        }
    }
    const f64 at = epoch + (f64)frame * (f64)dt / 8.0;
    timespec ts;
    ts.tv_sec = (time_t)at;
    ts.tv_nsec = (long)((at - (f64)ts.tv_sec) * 1e9);
    clock_nanosleep(clock, TIMER_ABSTIME, &ts, nullptr);
}

// Sends, from a port of its own, a snapshot and a finish in slot 1's name, results and a go in the
// host's name, and a hello naming port 40001, to the host's port and to 40001.
static void probe_forge(u16 host_port, u32 race) {
    OsUdpSocket* s = os_udp_open("127.0.0.1", 0, 0);
    if (!s) return;
    const f32 t = 1.0f;
    DvNetSnapshot fake = net_snap(1, 999.0f);
    DvNetSnapshot fake_host = net_snap(0, 999.0f);
    u8 hello[20] = {0x41, 0x9C};
    const std::vector<std::vector<u8>> msgs = {
        net_snapshot_msg(1, race, {fake}), net_msg(DV_NET_MSG_FINISH_TIME, 1, 0, 0, race, &t, 4),
        net_snapshot_msg(0, race, {fake_host}), net_results_msg(0, race, 1, 1, {{1, 1, 1.0f, 0.0f}}),
        net_msg(DV_NET_MSG_HELLO, 0, 0, 0, 0, hello, 20)};
    for (const auto& m : msgs) {
        os_udp_send(s, "127.0.0.1", host_port, m.data(), (u32)m.size());
        os_udp_send(s, "127.0.0.1", 40001, m.data(), (u32)m.size());
    }
}

int main(int argc, char** argv) {
    os_set_args(argc, argv);
    const f32 dt = (f32)probe_num("--dt", 1.0 / 60.0);
    const u32 frames = (u32)probe_num("--frames", 3600);
    const f32 silent_at = (f32)probe_num("--go-silent-at", -1.0);
    const f32 exit_at = (f32)probe_num("--exit-at", -1.0);
    const u16 port = (u16)probe_num("--port", DV_NET_HOST_PORT);
    const bool trace = os_has_arg("--trace");
    const bool again = os_has_arg("--again");

    if (os_has_arg("--forge")) {
        for (u32 i = 0; i < frames; ++i) {
            probe_pace(i, dt);
            if (i % 30 == 0) probe_forge(port, 1);
        }
        printf("probe: forger done\n");
        return 0;
    }

    DvNet prepared;
    dv_net_prepare(&prepared, port, nullptr);
    NetWorld world(prepared);
    dv_steam_load(world.w);
    world.flow->state = DV_FLOW_PRE_RACE;
    NetFlowDouble flow;
    flow.finish_at = (f32)probe_num("--finish-at", 5.0);
    DvClock* clock = net_singleton<DvClock>(world.w, "DvClock");
    DvSteam* steam = net_singleton<DvSteam>(world.w, "DvSteam");
    const u32 lobby_pilots = (u32)probe_num("--lobby-create", 0);
    const bool lobby_join = os_has_arg("--lobby-join");
    u32 lobby_started = 0, lobby_ready = 0;
    if (lobby_pilots) dv_steam_create_lobby(steam);
    // The pods stand still on the grid: a pose is all a snapshot needs.
    f32 t = 0.0f, called_at = -1.0f;
    u32 last_state = ~0u, last_race = ~0u, last_go = ~0u, last_dropped = 0, again_sent = 0;
    for (u32 i = 0; i < frames; ++i) {
        probe_pace(i, dt);
        if (exit_at >= 0.0f && t >= exit_at) {
            printf("probe: exit at %.2f\n", t);
            fflush(stdout);
            _Exit(0);
        }
        clock->dt = dt;
        dv_steam_frame(world.w);
        if (lobby_join && steam->lobby_state == DV_STEAM_LOBBY_NONE && steam->lobby_list_count > 0)
            dv_steam_join_lobby(steam, steam->lobby_list[0].lobby);
        if (lobby_join && steam->lobby_state == DV_STEAM_LOBBY_IN && !lobby_ready) {
            lobby_ready = 1;
            steam->api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData(steam->matchmaking, steam->lobby_id, "ready", "1");
            printf("probe: in lobby as guest\n");
        }
        if (lobby_pilots && !lobby_started && steam->lobby_state == DV_STEAM_LOBBY_IN &&
            dv_steam_member_count(steam) >= lobby_pilots) {
            u32 ready = 0;
            for (u32 m = 0; m < dv_steam_member_count(steam); ++m) {
                const SteamId id = steam->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(
                    steam->matchmaking, steam->lobby_id, (i32)m);
                const char* r = steam->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(steam->matchmaking,
                                                                                        steam->lobby_id, id, "ready");
                ready += id != steam->own_id && r && r[0] == '1';
            }
            if (ready + 1 >= lobby_pilots) {
                lobby_started = 1;
                dv_lobby_start_race(steam);
                printf("probe: lobby race started with %u\n", ready + 1);
            }
        }
        if (silent_at < 0.0f || t < silent_at) dv_net_system(world.w, dt);
        net_flow_step(&flow, world.flow, world.actions, world.player, dt);
        DvNet* net = world.net;
        if (net->host && net->race_called && called_at < 0.0f) called_at = t;
        if (again && !again_sent && called_at >= 0.0f && t >= called_at + 2.0f) {
            again_sent = 1;
            dv_net_send_next_race(world.w, 1);
        }
        u32 dropped = 0;
        for (u32 s = 0; s < DV_NET_SLOTS; ++s) dropped |= net->slots[s].dropped ? 1u << s : 0u;
        if (trace && (world.flow->state != last_state || net->race_id != last_race || net->go != last_go ||
                      dropped != last_dropped)) {
            printf("trace: t=%.2f state=%u race=%u go=%u dropped=%#x\n", t, world.flow->state, net->race_id, net->go,
                   dropped);
        }
        last_state = world.flow->state;
        last_race = net->race_id;
        last_go = net->go;
        last_dropped = dropped;
        t += dt;
    }
    const DvNet* net = world.net;
    printf("probe: end t=%.2f mode=%u host=%u slot=%u race=%u state=%u go=%u called=%u confirmed=%u results=%u\n", t,
           net->mode, net->host, net->own_slot, net->race_id, world.flow->state, net->go, net->race_called,
           net->finish_confirmed, net->result_count);
    for (u32 s = 0; s < DV_NET_SLOTS; ++s) {
        const DvNetSlot* slot = &net->slots[s];
        printf("probe: slot %u active=%u dropped=%u snapshot=%u finished=%u x=%.1f\n", s, slot->active, slot->dropped,
               slot->has_snapshot, slot->finished, slot->position[0]);
    }
    fflush(stdout);
    return 0;
}
