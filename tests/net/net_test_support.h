// Builders of race messages and small netcode records for the net tests.
#pragma once
#include <string.h>

#include <vector>

#include "dravella/dv_net.h"

inline std::vector<u8> net_msg(u32 kind, u32 sender, u32 a, u32 b, u32 race, const void* payload = nullptr,
                               u32 payload_size = 0) {
    std::vector<u8> m(8 + payload_size);
    DvNetMsgHeader h = {(u8)kind, (u8)sender, (u8)a, (u8)b, race};
    memcpy(m.data(), &h, 8);
    if (payload_size) memcpy(m.data() + 8, payload, payload_size);
    return m;
}

inline DvNetSnapshot net_snap(u32 slot, f32 x, u32 flags = 0) {
    DvNetSnapshot s = {};
    s.slot = slot;
    s.flags = flags;
    s.position[0] = x;
    s.rotation[3] = 1.0f;
    s.velocity[2] = 3.0f;
    s.throttle = 0.75f;
    return s;
}

inline std::vector<u8> net_snapshot_msg(u32 sender, u32 race, const std::vector<DvNetSnapshot>& entries) {
    return net_msg(DV_NET_MSG_SNAPSHOT, sender, (u32)entries.size(), 0, race, entries.data(),
                   (u32)(entries.size() * sizeof(DvNetSnapshot)));
}

inline std::vector<u8> net_results_msg(u32 sender, u32 race, u32 arg_a, u32 called,
                                       const std::vector<DvNetResult>& entries) {
    return net_msg(DV_NET_MSG_RESULTS, sender, arg_a, called, race, entries.data(),
                   (u32)(entries.size() * sizeof(DvNetResult)));
}

// A loopback race in progress as one process sees it: slots 0 to pilots - 1 active, pilot k on
// port 40000 + k (the host on 27600).
inline void net_race(DvNet* net, b32 host, u32 own_slot, u32 race, u32 pilots = 3) {
    memset(net, 0, sizeof *net);
    net->mode = DV_NET_LOOPBACK;
    net->host = host;
    net->own_slot = own_slot;
    net->race_id = race;
    net->host_port = DV_NET_HOST_PORT;
    net->pilot_count = pilots;
    net->welcomed = host ? 0 : 1;
    for (u32 i = 0; i < pilots; ++i) {
        net->slots[i].active = 1;
        net->slots[i].port = (u16)(i == 0 ? (u32)DV_NET_HOST_PORT : 40000 + i);
    }
    dv_net_update_remote(net);
}

inline void net_parse(DvNet* net, const std::vector<u8>& m, u32 source_slot, u16 port = 0) {
    dv_net_parse(nullptr, net, m.data(), (u32)m.size(), source_slot, port);
}
