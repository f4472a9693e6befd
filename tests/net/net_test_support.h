// Builders of race messages and small netcode records for the net tests.
#pragma once
#include <string.h>

#include <vector>

#include "dravella/dv_net.h"

// Builds a message from the first 8 bytes of a DvNetMsgHeader followed by payload_size bytes
// copied from payload. kind, sender, a and b are truncated to u8, so values above 255 wrap.
// Nothing checks that a or b agrees with the payload, so tests can also build inconsistent
// messages.
inline std::vector<u8> net_msg(u32 kind, u32 sender, u32 a, u32 b, u32 race, const void* payload = nullptr,
                               u32 payload_size = 0) {
    std::vector<u8> m(8 + payload_size);
    DvNetMsgHeader h = {(u8)kind, (u8)sender, (u8)a, (u8)b, race};
    memcpy(m.data(), &h, 8);
    if (payload_size) memcpy(m.data() + 8, payload, payload_size);
    return m;
}

// Besides x, the snapshot gets rotation[3] = 1, a velocity of 3 in component 2 and a throttle of
// 0.75. Those fields are non-zero, so a round trip that drops them shows up in a comparison.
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

// Header byte a carries the entry count; the payload is the entries' raw bytes.
inline std::vector<u8> net_snapshot_msg(u32 sender, u32 race, const std::vector<DvNetSnapshot>& entries) {
    return net_msg(DV_NET_MSG_SNAPSHOT, sender, (u32)entries.size(), 0, race, entries.data(),
                   (u32)(entries.size() * sizeof(DvNetSnapshot)));
}

// arg_a and called go into header bytes a and b, and the entries follow as raw bytes.
inline std::vector<u8> net_results_msg(u32 sender, u32 race, u32 arg_a, u32 called,
                                       const std::vector<DvNetResult>& entries) {
    return net_msg(DV_NET_MSG_RESULTS, sender, arg_a, called, race, entries.data(),
                   (u32)(entries.size() * sizeof(DvNetResult)));
}

// A loopback race in progress as one process sees it: slots 0 to pilots - 1 active, pilot k on
// port 40000 + k (the host on 27600).
inline void net_race(DvNet* net, b32 host, u32 own_slot, u32 race, u32 pilots = 3) {
    // The memset leaves every slot from pilots upward inactive. A client starts with welcomed set
    // and the host does not. Slot 0 always gets the host port, whichever slot is own_slot.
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
        // Names run PILOT 1, PILOT 2 and so on; '1' + i is a digit only up to i = 8.
        const char name[] = {'P', 'I', 'L', 'O', 'T', ' ', (char)('1' + i), 0};
        fixed_string64_set(&net->slots[i].name, name);
        net->slots[i].port = (u16)(i == 0 ? (u32)DV_NET_HOST_PORT : 40000 + i);
    }
    dv_net_update_remote(net);
}

// Parses with a null world, from source_slot, and port 0 unless one is given.
inline void net_parse(DvNet* net, const std::vector<u8>& m, u32 source_slot, u16 port = 0) {
    dv_net_parse(nullptr, net, m.data(), (u32)m.size(), source_slot, port);
}

// ---- A bare game world for the netcode: the singletons it reads and writes, and pods ----

#include <deque>

#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/input_state.h"
#include "gameplay/world_ui/world_ui.h"

// Registers the resource by name if needed and returns its storage. It allocates and zero-fills
// only when no storage exists yet, so a resource already filled, such as DvNet after
// dv_net_register, keeps its contents.
template <typename T>
T* net_singleton(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
    T* p = (T*)ecs_resource_get(w, id);
    if (!p) {
        p = (T*)ecs_resource_get_or_alloc(w, id);
        memset((void*)p, 0, sizeof(T));
    }
    return p;
}

template <typename T>
T* net_comp(EcsWorld* w, EcsEntity e, const char* name) {
    return (T*)ecs_get(w, e, ecs_component_register(w, (u32)sizeof(T), (u32)alignof(T), name));
}

// A world with DvNet (a copy of net), the flow and its neighbours, and eight pods in the standings.
struct NetWorld {
    EcsWorld* w = nullptr;
    DvNet* net = nullptr;
    DvFlow* flow = nullptr;
    DvActions* actions = nullptr;
    DvPlayer* player = nullptr;
    DvStandings* standings = nullptr;
    InputSystem* input = nullptr;
    DvCircuits* circuits = nullptr;
    DvCombat* combat = nullptr;
    EcsEntity pods[8] = {};

    // dv_net_register runs before net_singleton<DvNet>, so the zero-fill applies to DvNet only if
    // registration left no storage. Pod i gets a car at x = 10 * i and a race time of i seconds,
    // and becomes standings entry i, which car, pod and label index by.
    explicit NetWorld(const DvNet& n) {
        w = ecs_world_create_default();
        dv_net_register(w, &n);
        net = net_singleton<DvNet>(w, "DvNet");
        flow = net_singleton<DvFlow>(w, "DvFlow");
        actions = net_singleton<DvActions>(w, "DvActions");
        player = net_singleton<DvPlayer>(w, "DvPlayer");
        standings = net_singleton<DvStandings>(w, "DvStandings");
        input = net_singleton<InputSystem>(w, "InputSystem");
        circuits = net_singleton<DvCircuits>(w, "DvCircuits");
        combat = net_singleton<DvCombat>(w, "DvCombat");
        for (u32 i = 0; i < 8; ++i) {
            pods[i] = ecs_entity_new(w);
            DvCar car = {};
            car.position[0] = 10.0f * (f32)i;
            car.rotation[3] = 1.0f;
            DvPod pod = {};
            DvCarPose pose = {};
            DvRaceProgress progress = {};
            progress.race_time = (f64)i;
            WorldUiLabel label = {};
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCar), &car);
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvPod), &pod);
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCarPose), &pose);
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvRaceProgress), &progress);
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, WorldUiLabel), &label);
            standings->entries[i].entity = pods[i];
        }
    }
    // Copies are deleted because each NetWorld destroys its w; a copy would destroy the same world
    // twice.
    ~NetWorld() { ecs_world_destroy(w); }
    NetWorld(const NetWorld&) = delete;
    NetWorld& operator=(const NetWorld&) = delete;
    DvCar* car(u32 entry) { return net_comp<DvCar>(w, pods[entry], "DvCar"); }
    DvPod* pod(u32 entry) { return net_comp<DvPod>(w, pods[entry], "DvPod"); }
    WorldUiLabel* label(u32 entry) { return net_comp<WorldUiLabel>(w, pods[entry], "WorldUiLabel"); }
};

// An in-memory datagram link between worlds: each world stands on a port; a send to a port queues
// the message there, and a deterministic pattern drops every n-th message when lossy.
struct NetWire {
    struct Msg {
        u16 from, to;
        std::vector<u8> data;
    };
    std::deque<Msg> queue;
    u32 drop_every = 0;  // 0: nothing is lost
    u32 sent = 0;
    std::vector<Msg> log;  // every message sent, lost or not
    // sent and log are updated before the drop check, so with drop_every 3 the 3rd, 6th, 9th and
    // later messages are logged but never queued.
    static void send(void* user, u16 from, u16 to, const void* data, u32 size) {
        NetWire* wire = (NetWire*)user;
        Msg m{from, to, std::vector<u8>((const u8*)data, (const u8*)data + size)};
        wire->log.push_back(m);
        wire->sent += 1;
        if (wire->drop_every && wire->sent % wire->drop_every == 0) return;
        wire->queue.push_back(m);
    }
    // Takes the oldest queued message addressed to own, removes it and sets *from to its sender;
    // messages for other ports keep their order. A message larger than capacity is removed and
    // returns 0, the same as an empty queue, though *from still names its sender.
    static u32 recv(void* user, u16 own, void* buffer, u32 capacity, u16* from) {
        NetWire* wire = (NetWire*)user;
        for (auto it = wire->queue.begin(); it != wire->queue.end(); ++it) {
            if (it->to != own) continue;
            const u32 n = (u32)it->data.size();
            *from = it->from;
            if (n > capacity) {
                wire->queue.erase(it);
                return 0;
            }
            memcpy(buffer, it->data.data(), n);
            wire->queue.erase(it);
            return n;
        }
        *from = 0;
        return 0;
    }
    DvNetLink link(u16 port) { return DvNetLink{this, &NetWire::send, &NetWire::recv, port}; }
    // Counts logged messages, lost ones included, whose first byte, the header kind, equals kind;
    // empty messages are skipped.
    u32 count(u32 kind) const {
        u32 n = 0;
        for (const Msg& m : log) n += !m.data.empty() && m.data[0] == kind ? 1 : 0;
        return n;
    }
};
