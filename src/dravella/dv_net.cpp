/*
 * Runs online races with one host and several guests, each known by a slot, over a loopback UDP
 * socket (or an injected link) or over Steam messages. In loopback, a guest's HELLO earns a slot
 * and a WELCOME, and the host's START queues race settings that dv_net_apply_start writes into the
 * flow; over Steam, dv_net_begin_steam_race takes the slots from lobby data. dv_net_system runs
 * each frame: it receives and parses messages, drops silent peers, holds the countdown until GO,
 * reports finishes, builds and sends results, broadcasts 30 Hz pose snapshots and labels pods.
 * Every race-scoped message must carry the current race id and a sender byte that matches its
 * transport source. Standings entry 0 holds the local pod, so dv_net_slot_entry swaps slot 0 and
 * the own slot whenever standings are indexed.
 */
#include "dravella/dv_net.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_ui.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/host/kx_entry.h"
#include "engine/input_state.h"
#include "gameplay/world_ui/world_ui.h"
#include "lib/format.h"
#include "lib/log.h"
#include "lib/unicode.h"
#include "os/os_udp.h"

namespace {

// Snapshot interval: 30 sends per second.
constexpr f32 kSnapshotStep = 1.0f / 30.0f;
// Seconds without any message before a peer is marked dropped.
constexpr f32 kDropSilence = 5.0f;
// Longest the host waits at the countdown for LOADED before sending GO anyway.
constexpr f32 kHoldLimit = 20.0f;
// Seconds after the first finish before the host calls the race without the remaining pilots.
constexpr f32 kCallLimit = 45.0f;
// Per-frame receive caps, so a queue of incoming messages cannot stretch a single frame.
constexpr u32 kMaxDatagrams = 256;
constexpr u32 kMaxSteamMessages = 64;
// Key indices read by the follow view to cycle through pilots.
constexpr u32 kKeyLeft = 50;
constexpr u32 kKeyRight = 51;
// Poses beyond these are no pose a pod can have: such a snapshot entry is dropped.
constexpr f32 kMaxPosition = 1e6f;
constexpr f32 kMaxVelocity = 1e4f;

// Returns null with no world or an unregistered resource, where the lookup gives a negative id.
template <typename T>
T* dv_net_res(EcsWorld* w, const char* name) {
    if (!w) return nullptr;
    const i32 id = ecs_resource_find(w, name);
    return id < 0 ? nullptr : (T*)ecs_resource_get(w, id);
}

// Registers the component type by size, alignment and name (or finds it if already registered) on
// every call; a zero entity gives null.
template <typename T>
T* dv_net_comp(EcsWorld* w, EcsEntity e, const char* name) {
    if (!w || !e) return nullptr;
    return (T*)ecs_get(w, e, ecs_component_register(w, (u32)sizeof(T), (u32)alignof(T), name));
}

// Reads through memcpy because payload fields sit at arbitrary offsets in the receive buffer.
u32 dv_rd_u32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
f32 dv_rd_f32(const u8* p) {
    f32 v;
    memcpy(&v, p, 4);
    return v;
}

// Every field but the race id is truncated to a byte. Each caller writes its payload at offset 8,
// so the header fills the first 8 bytes.
void dv_net_header(u8* out, u32 kind, u32 sender, u32 a, u32 b, u32 race) {
    DvNetMsgHeader h = {(u8)kind, (u8)sender, (u8)a, (u8)b, race};
    memcpy(out, &h, sizeof h);
}

// Names are one-based: slot 0 becomes "PILOT 1".
void dv_net_slot_name(DvNetSlot* s, u32 slot) {
    char text[16];
    FormatArg args[] = {fa_u32(slot + 1)};
    FormatArgList list = {args, 1};
    format_text_simple(text, sizeof text, "PILOT %", &list);
    fixed_string64_set(&s->name, text);
}

// A slot taken by a pilot: active, not dropped, with the name "PILOT n" and everything else zero.
void dv_net_fill_slot(DvNetSlot* s, u32 slot) {
    memset(s, 0, sizeof *s);
    s->active = 1;
    dv_net_slot_name(s, slot);
}

b32 dv_finite(f32 v) { return isfinite(v) != 0; }

// Accepts digits only; any other character, an empty string or null leave ok false and return 0.
// Values past 2^32 − 1 saturate there, e.g. "99999999999" gives 4294967295.
u32 dv_net_parse_count(const char* text, b32* ok) {
    u64 v = 0;
    *ok = 0;
    if (!text || !*text) return 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (u64)(*p - '0');
        if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    }
    *ok = 1;
    return (u32)v;
}

// ---- Transport ----

void dv_net_send_port(DvNet* net, u16 port, const void* msg, u32 size) {
    // An injected link takes precedence over the socket and is given this side's own port as the
    // source.
    if (net->link) {
        net->link->send(net->link->user, net->link->port, port, msg, size);
        return;
    }
    if (net->socket) os_udp_send(net->socket, "127.0.0.1", port, msg, size);
}

u16 dv_net_local_port(const DvNet* net) {
    if (net->link) return net->link->port;
    return net->socket ? os_udp_local_port(net->socket) : 0;
}

// Clearing start_applied lets dv_net_apply_start run again for this start.
void dv_net_queue_start_on(DvNet* net, const DvNetStart* start) {
    net->start_pending = 1;
    net->start_applied = 0;
    net->start = *start;
}

u32 dv_net_current_world(EcsWorld* w) {
    const DvCircuits* c = dv_net_res<DvCircuits>(w, "DvCircuits");
    // Uses the pending world (the one the next race loads), or 0 without circuits.
    return c ? c->pending : 0;
}

// ---- Receive ----

void dv_net_on_hello(DvNet* net, const u8* payload, u16 source_port) {
    const u32 port = dv_rd_u32(payload);
    // The port a hello names is where the welcome goes: it must be the port the hello came from,
    // so nobody can take another pilot's slot or aim welcomes at a third party.
    if (port == 0 || port > 65535 || port != source_port) return;
    // A guest that repeats its hello gets its existing slot back, so a resent hello never takes a
    // second slot.
    u32 slot = DV_NET_NO_SLOT;
    for (u32 i = 1; i < DV_NET_SLOTS; ++i) {
        if (net->slots[i].active && net->slots[i].port == port) {
            slot = i;
            break;
        }
    }
    if (slot == DV_NET_NO_SLOT) {
        // Free slots run from 1 to pilot_count − 1. With pilot_count 3 only slots 1 and 2 can be
        // given out, and a third guest gets no reply.
        for (u32 i = 1; i + 1 <= net->pilot_count && i < DV_NET_SLOTS; ++i) {
            if (net->slots[i].active) continue;
            dv_net_fill_slot(&net->slots[i], i);
            net->slots[i].port = (u16)port;
            slot = i;
            LOG_WARN("dravella", "net: loopback guest on port % takes slot %", fa_u32(port), fa_u32(i));
            break;
        }
    }
    if (slot == DV_NET_NO_SLOT) return;
    u8 msg[8];
    // WELCOME carries the slot in arg_a and the pilot count in arg_b.
    dv_net_header(msg, DV_NET_MSG_WELCOME, 0, slot, net->pilot_count, 0);
    dv_net_send_port(net, (u16)port, msg, sizeof msg);
}

void dv_net_on_welcome(DvNet* net, const DvNetMsgHeader* h) {
    // An out-of-range slot or fewer than two pilots is ignored, and the guest keeps sending
    // hellos.
    if (h->arg_a >= DV_NET_SLOTS || h->arg_b < 2) return;
    net->welcomed = 1;
    net->own_slot = h->arg_a;
    // Slots 0..n−1 are filled, with the count capped at DV_NET_SLOTS.
    const u32 n = h->arg_b < (u32)DV_NET_SLOTS ? (u32)h->arg_b : (u32)DV_NET_SLOTS;
    for (u32 i = 0; i < n; ++i) dv_net_fill_slot(&net->slots[i], i);
    LOG_WARN("dravella", "net: loopback slot %", fa_u32(net->own_slot));
}

// Each 16-byte record holds slot, finished flag, time and progress, in DvNetResult order. A bad
// slot, a flag other than 0 or 1, or a non-finite float rejects the whole message.
b32 dv_net_results_sane(const u8* p, u32 n) {
    for (u32 i = 0; i < n; ++i, p += 16) {
        const u32 finished = dv_rd_u32(p + 4);
        if (dv_rd_u32(p) >= DV_NET_SLOTS || finished > 1) return 0;
        if (!dv_finite(dv_rd_f32(p + 8)) || !dv_finite(dv_rd_f32(p + 12))) return 0;
    }
    return 1;
}

// Comparisons with NaN are false, so each bound also refuses NaN and the infinities.
b32 dv_net_snapshot_sane(const DvNetSnapshot* s) {
    // Every field is checked even after one fails; the bitwise AND only collects the result.
    u32 ok = 1;
    for (u32 k = 0; k < 3; ++k) {
        ok &= fabsf(s->position[k]) <= kMaxPosition;
        ok &= fabsf(s->velocity[k]) <= kMaxVelocity;
    }
    for (u32 k = 0; k < 4; ++k) ok &= fabsf(s->rotation[k]) <= FLT_MAX;
    ok &= fabsf(s->throttle) <= FLT_MAX;
    return ok;
}

void dv_net_on_snapshot(DvNet* net, const DvNetMsgHeader* h, const u8* payload, u32 payload_size) {
    // Records are 52 bytes; the count is the smaller of what the payload holds and what arg_a
    // claims.
    u32 n = payload_size / 52;
    if (n > h->arg_a) n = h->arg_a;
    for (u32 i = 0; i < n; ++i) {
        DvNetSnapshot s;
        memcpy(&s, payload + 52 * i, sizeof s);
        if (s.slot >= DV_NET_SLOTS) continue;
        // A pilot ignores echoes of its own pod unless spectating, when it has no pod of its own.
        if (s.slot == net->own_slot && !net->spectating) continue;
        // The host takes only each guest's own pod from that guest, so one guest cannot move
        // another's pod.
        if (net->host && s.slot != h->sender) continue;
        if (!dv_net_snapshot_sane(&s)) continue;
        DvNetSlot* slot = &net->slots[s.slot];
        const f32 q2 = s.rotation[0] * s.rotation[0] + s.rotation[1] * s.rotation[1] +
                       s.rotation[2] * s.rotation[2] + s.rotation[3] * s.rotation[3];
        // A non-zero quaternion is stored exactly as sent, without normalising.
        if (q2 > 0.0f) {
            memcpy(slot->rotation, s.rotation, sizeof s.rotation);
        } else if (!slot->has_snapshot) {
            // A zero rotation names no orientation: the pod keeps its own (upright before any).
            const f32 identity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            memcpy(slot->rotation, identity, sizeof identity);
        }
        slot->has_snapshot = 1;
        memcpy(slot->position, s.position, sizeof s.position);
        memcpy(slot->velocity, s.velocity, sizeof s.velocity);
        slot->throttle = s.throttle;
        slot->flags = s.flags;
        slot->silence = 0.0f;
    }
    // Any snapshot message, even one with no usable entries, counts as a sign of life from its
    // sender.
    net->slots[h->sender].silence = 0.0f;
}

}  // namespace

// ---- Start-up ----

u32 dv_net_slot_entry(const DvNet* net, u32 slot) {
    // Slot 0 and the own slot swap places; e.g. with own_slot 2, slot 0 ↔ entry 2, slot 2 ↔ entry
    // 0, slot 1 ↔ entry 1. The mapping is its own inverse.
    if (slot == 0) return net->own_slot;
    if (slot == net->own_slot) return 0;
    return slot;
}

u32 dv_net_source_slot(const DvNet* net, u16 port, u64 steam_id) {
    // Loopback identifies peers by UDP port. A guest only recognises the host's port, as slot 0,
    // and the host matches the port stored at hello time. Port 0 never matches.
    if (net->mode == DV_NET_LOOPBACK) {
        if (port == 0) return DV_NET_NO_SLOT;
        if (!net->host) return port == net->host_port ? 0u : (u32)DV_NET_NO_SLOT;
        for (u32 i = 1; i < DV_NET_SLOTS; ++i)
            if (net->slots[i].active && net->slots[i].port == port) return i;
        return DV_NET_NO_SLOT;
    }
    if (net->mode == DV_NET_STEAM && steam_id != 0) {
        // Steam matches the sender id against the lobby slots; the own slot only counts while
        // spectating.
        for (u32 i = 0; i < DV_NET_SLOTS; ++i)
            if (net->slots[i].active && net->slots[i].steam_id == steam_id && (net->spectating || i != net->own_slot))
                return i;
    }
    return DV_NET_NO_SLOT;
}

void dv_net_prepare(DvNet* net, u16 host_port, DvNetLink* link) {
    // Starts from all zero, which leaves networking off unless a command-line flag asks for it.
    memset(net, 0, sizeof *net);
    net->host_port = host_port;
    const char* count = os_get_arg("--net-host");
    const b32 join = os_has_arg("--net-join");
    if (!count && !join) return;
    if (count) {
        b32 ok = 0;
        u32 n = dv_net_parse_count(count, &ok);
        // An unparsable count hosts two pilots, and any count is then clamped to 2..8.
        if (!ok) n = 2;
        net->host = 1;
        net->pilot_count = n < 2 ? 2 : n > 8 ? 8 : n;
    }
    net->link = link;
    if (!link) {
        // The host binds the known port so guests can reach it. A guest binds port 0, leaving the
        // choice to the system, and reports its actual port in its hello.
        net->socket = os_udp_open("127.0.0.1", net->host ? host_port : (u16)0, 0);
        if (!net->socket) {
            LOG_ERROR("dravella", "net: loopback socket failed");
            // On failure networking stays off, but the host port survives the reset.
            const u16 keep = net->host_port;
            memset(net, 0, sizeof *net);
            net->host_port = keep;
            return;
        }
    }
    net->mode = DV_NET_LOOPBACK;
    // Slot 0 is the host on both sides; a guest's own slot is filled when the welcome arrives.
    dv_net_fill_slot(&net->slots[0], 0);
    if (net->host) net->slots[0].port = host_port;
    LOG_WARN("dravella", "net: loopback % on port %", fa_cstr(net->host ? "host" : "guest"),
             fa_u32(dv_net_local_port(net)));
}

void dv_net_register(EcsWorld* w, const DvNet* net) {
    // The record is copied by value into the resource, so later changes must go through the
    // resource.
    const i32 id = ecs_resource_ensure(w, sizeof(DvNet), alignof(DvNet), "DvNet");
    memcpy(ecs_resource_get_or_alloc(w, id), net, sizeof(DvNet));
}

void dv_net_init(EcsWorld* w) {
    DvNet net;
    dv_net_prepare(&net, DV_NET_HOST_PORT, nullptr);
    dv_net_register(w, &net);
}

// ---- Messages ----

void dv_net_parse(EcsWorld* w, DvNet* net, const void* data, u32 size, u32 source_slot, u16 source_port) {
    // Messages shorter than the header are dropped without being counted.
    if (!data || size < sizeof(DvNetMsgHeader)) return;
    net->received_count += 1;
    const u8* bytes = (const u8*)data;
    DvNetMsgHeader h;
    memcpy(&h, bytes, sizeof h);
    const u8* payload = bytes + sizeof h;
    const u32 payload_size = size - (u32)sizeof h;

    if (net->mode == DV_NET_LOOPBACK) {
        // Loopback handshake messages are handled before the race checks, since they arrive while
        // race_id is still 0.
        if (h.kind == DV_NET_MSG_HELLO && net->host && payload_size >= 20) {
            dv_net_on_hello(net, payload, source_port);
            return;
        }
        if (h.kind == DV_NET_MSG_WELCOME && !net->host && !net->welcomed) {
            if (source_slot == 0) dv_net_on_welcome(net, &h);
            return;
        }
        // START is taken once: only after a welcome and while no race is set, so the host's
        // repeated copies are ignored.
        if (h.kind == DV_NET_MSG_START && !net->host && net->welcomed && net->race_id == 0 && payload_size >= 20) {
            if (source_slot != 0 || h.race_id == 0) return;
            net->race_id = h.race_id;
            dv_net_update_remote(net);
            DvNetStart start;
            // The start settings follow a 4-byte field at payload offset 0 (message offset 12) and
            // are range-checked before queueing.
            memcpy(&start, payload + 4, sizeof start);
            start = dv_net_checked_start(&start, dv_net_current_world(w));
            dv_net_queue_start_on(net, &start);
            return;
        }
    }

    // Every other message needs a live race, a matching race id and an in-range sender.
    if (net->race_id == 0 || h.race_id != net->race_id || h.sender >= DV_NET_SLOTS) return;
    // The sender byte must name the slot the transport source holds.
    if (h.sender != source_slot) return;
    if (net->host) {
        const DvNetSlot* from = &net->slots[h.sender];
        // The host accepts only active, undropped guests and never a claimed slot 0; guests accept
        // only the host.
        if (h.sender == 0 || !from->active || from->dropped) return;
    } else if (h.sender != 0) {
        return;
    }

    switch (h.kind) {
        case DV_NET_MSG_NEXT_RACE:
            if (!net->host && payload_size >= 20) {
                DvNetStart start;
                memcpy(&start, payload + 4, sizeof start);
                start = dv_net_checked_start(&start, dv_net_current_world(w));
                // The first payload word is the next race id, and arg_b says whether to race
                // again.
                dv_net_apply_next_race(w, net, h.arg_b != 0, dv_rd_u32(payload), &start);
            }
            break;
        case DV_NET_MSG_FINISH_TIME:
            if (net->host && payload_size >= 4) {
                DvNetSlot* s = &net->slots[h.sender];
                // Repeats, NaN, the infinities, zero and negative times are refused; e.g. a guest
                // resending 92.4 after being recorded changes nothing.
                const f32 t = dv_rd_f32(payload);
                // A finish counts once, with a time a race can have.
                if (s->finished || !dv_finite(t) || !(t > 0.0f)) break;
                s->finish_time = t;
                s->finished = 1;
            }
            break;
        case DV_NET_MSG_RESULTS:
            if (!net->host) {
                u32 n = payload_size / 16;
                if (n > DV_NET_SLOTS) n = DV_NET_SLOTS;
                // The count is the least of what the payload holds, the slot count and arg_a.
                if (n > h.arg_a) n = h.arg_a;
                if (!dv_net_results_sane(payload, n)) break;
                memcpy(net->results, payload, 16 * (size_t)n);
                net->result_count = n;
                net->race_called = h.arg_b != 0;
                // Finding its own slot marked finished stops the guest's FINISH_TIME resends.
                for (u32 i = 0; i < n; ++i)
                    if (net->results[i].slot == net->own_slot && net->results[i].finished) net->finish_confirmed = 1;
            }
            break;
        case DV_NET_MSG_LOADED:
            // A LOADED message also resets the sender's silence, so the sender is not dropped
            // during the hold.
            if (net->host) {
                net->slots[h.sender].loaded = 1;
                net->slots[h.sender].silence = 0.0f;
            }
            break;
        case DV_NET_MSG_GO:
            if (!net->host) net->go = 1;
            break;
        case DV_NET_MSG_SNAPSHOT:
            dv_net_on_snapshot(net, &h, payload, payload_size);
            break;
        default:
            break;
    }
}

// E.g. {world 9, laps 0, items 5, ai 3} with current world 2 becomes {2, 3, 1, 1}.
DvNetStart dv_net_checked_start(const DvNetStart* start, u32 current_world) {
    DvNetStart s = *start;
    if (s.world >= 7) s.world = current_world;
    if (s.laps < 1 || s.laps > 9) s.laps = 3;
    s.items = s.items != 0 ? 1u : 0u;
    if (s.ai > 2) s.ai = 1;
    return s;
}

// ---- Protocol steps ----

void dv_net_loopback_lobby(EcsWorld* w, DvNet* net, f32 dt) {
    // A guest sends HELLO every 0.5 s until welcomed, with its local port at byte 8.
    if (!net->host) {
        net->hello_timer -= dt;
        if (net->welcomed || net->hello_timer > 0.0f) return;
        net->hello_timer = 0.5f;
        u8 msg[28] = {};
        dv_net_header(msg, DV_NET_MSG_HELLO, 0, 0, 0, 0);
        const u32 port = dv_net_local_port(net);
        memcpy(msg + 8, &port, 4);
        dv_net_send_port(net, net->host_port, msg, sizeof msg);
        return;
    }
    // The host starts once, when every pilot slot is filled and the flow sits in pre-race.
    if (net->start_sent) return;
    u32 count = 0;
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) count += net->slots[i].active ? 1 : 0;
    const DvFlow* flow = dv_net_res<DvFlow>(w, "DvFlow");
    if (count < net->pilot_count || !flow || flow->state != DV_FLOW_PRE_RACE) return;
    net->start_sent = 1;
    net->race_id = 1;
    // Defaults are the pending world, 3 laps, items on and ai 1; --net-laps can override the laps,
    // and then the whole start is range-checked.
    DvNetStart start = {dv_net_current_world(w), 3, 1, 1};
    b32 ok = 0;
    const u32 laps = dv_net_parse_count(os_get_arg("--net-laps"), &ok);
    if (ok) start.laps = laps;
    start = dv_net_checked_start(&start, start.world);
    u8 msg[28] = {};
    dv_net_header(msg, DV_NET_MSG_START, 0, 0, 0, net->race_id);
    // The start goes at byte 12, after the header and a 4-byte field, matching the guest's read at
    // payload + 4.
    memcpy(msg + 12, &start, sizeof start);
    // Sent three times; a guest applies only the first copy it accepts.
    for (u32 k = 0; k < 3; ++k) dv_net_broadcast(net, nullptr, msg, sizeof msg, 1);
    dv_net_update_remote(net);
    // The host queues the same start for itself, so both sides enter the race with equal settings.
    dv_net_queue_start_on(net, &start);
    LOG_WARN("dravella", "net: loopback race starts with % pilots", fa_u32(count));
}

void dv_net_countdown_hold(EcsWorld* w, DvNet* net, DvSteam* steam, f32 dt) {
    DvFlow* flow = dv_net_res<DvFlow>(w, "DvFlow");
    if (!flow) return;
    // A change in the flow's race count marks a new race: loaded and finished flags, results, GO
    // and the hold time are reset.
    if (flow->races != net->flow_serial) {
        net->flow_serial = flow->races;
        net->result_count = 0;
        net->race_called = 0;
        net->call_timer = 0.0f;
        net->finish_confirmed = 0;
        for (u32 i = 0; i < DV_NET_SLOTS; ++i) net->slots[i].loaded = net->slots[i].finished = 0;
        net->go = 0;
        net->hold_time = 0.0f;
    }
    // A spectator never waits for GO.
    if (net->spectating) net->go = 1;
    // lobby_hold stops the flow's countdown. It is released outside the countdown and as soon as
    // GO is known.
    if (flow->state != DV_FLOW_COUNTDOWN || net->go) {
        flow->lobby_hold = 0;
        return;
    }
    flow->lobby_hold = 1;
    // The hold time only starts counting once the announcer has finished.
    if (!flow->announcer_done) return;
    net->hold_time += dt;
    if (net->host) {
        b32 all = 1;
        for (u32 i = 1; i < DV_NET_SLOTS; ++i) {
            const DvNetSlot* s = &net->slots[i];
            if (s->active && !s->dropped && !s->loaded) all = 0;
        }
        // GO comes when every active, undropped guest has reported loaded, or after 20 s of
        // holding. go_timer then keeps GO broadcast for 2 s.
        if (all || net->hold_time > kHoldLimit) {
            LOG_WARN("dravella", "net: go (% s held)", fa_f32(net->hold_time));
            net->go = 1;
            net->go_timer = 2.0f;
        }
    } else {
        // A guest repeats LOADED every 0.5 s until GO arrives.
        net->loaded_timer -= dt;
        if (net->loaded_timer <= 0.0f) {
            net->loaded_timer = 0.5f;
            u8 msg[8];
            dv_net_header(msg, DV_NET_MSG_LOADED, net->own_slot, 0, 0, net->race_id);
            dv_net_send_to_slot(net, steam, 0, msg, sizeof msg, 1);
        }
    }
    flow->lobby_hold = net->go == 0;
}

void dv_net_report_finish(EcsWorld* w, DvNet* net, DvSteam* steam, f32 dt) {
    const DvFlow* flow = dv_net_res<DvFlow>(w, "DvFlow");
    const DvPlayer* player = dv_net_res<DvPlayer>(w, "DvPlayer");
    if (!flow || !player || flow->state != DV_FLOW_RESULTS) return;
    // Only a finished pilot who is not spectating reports, and the time is taken from the race
    // clock once.
    if (player->progress.phase != DV_RACE_FINISHED || net->spectating) return;
    DvNetSlot* own = &net->slots[net->own_slot];
    if (!own->finished) {
        own->finished = 1;
        own->finish_time = (f32)player->progress.race_time;
    }
    // The host records its own finish directly; a guest resends once a second until a RESULTS
    // message lists it as finished.
    if (net->host || net->finish_confirmed) return;
    net->finish_timer -= dt;
    if (net->finish_timer > 0.0f) return;
    net->finish_timer = 1.0f;
    u8 msg[12];
    dv_net_header(msg, DV_NET_MSG_FINISH_TIME, net->own_slot, 0, 0, net->race_id);
    memcpy(msg + 8, &own->finish_time, 4);
    dv_net_send_to_slot(net, steam, 0, msg, sizeof msg, 1);
}

void dv_net_host_results(EcsWorld* w, DvNet* net, DvSteam* steam, f32 dt) {
    const DvStandings* st = dv_net_res<DvStandings>(w, "DvStandings");
    if (!st || !net->host) return;
    u32 n = 0;
    b32 all_finished = 1, any_finished = 0;
    for (u32 s = 0; s < DV_NET_SLOTS; ++s) {
        // Standings rows are read through the slot mapping, and slots with no pod entity are left
        // out.
        const DvStandingsEntry* e = &st->entries[dv_net_slot_entry(net, s)];
        if (!e->entity) continue;
        const DvNetSlot* slot = &net->slots[s];
        const b32 connected = slot->active && !slot->dropped;
        const b32 reported = connected && slot->finished;
        // A connected pilot's reported time wins; otherwise the standings' own finish flag and
        // time are used, for instance for AI pods or dropped pilots.
        DvNetResult r = {s, (reported || e->finished) ? 1u : 0u, reported ? slot->finish_time : (f32)e->finish_time,
                         e->progress};
        // Only connected pilots decide whether the race can be called.
        if (connected) {
            all_finished = all_finished && r.finished;
            any_finished = any_finished || r.finished;
        }
        // Insertion sort: finished rows sort by time and come before unfinished rows, which sort
        // by progress; ties keep the earlier slot first. E.g. with [A finished 90 s, B unfinished
        // 0.6], a row finished at 85 s goes in at 0, and one unfinished at 0.7 goes between A and
        // B.
        u32 at = n;
        for (u32 i = 0; i < n; ++i) {
            const DvNetResult* o = &net->results[i];
            const b32 ahead = r.finished ? (!o->finished || r.time < o->time) : (!o->finished && r.progress > o->progress);
            if (ahead) {
                at = i;
                break;
            }
        }
        memmove(&net->results[at + 1], &net->results[at], sizeof(DvNetResult) * (n - at));
        net->results[at] = r;
        n += 1;
    }
    net->result_count = n;
    // The call timer only runs once someone has finished.
    if (any_finished) net->call_timer += dt;
    if (!net->race_called && n > 0 && (all_finished || net->call_timer >= kCallLimit)) {
        net->race_called = 1;
        LOG_WARN("dravella", "net: race called (% s after the first finish)", fa_f32(net->call_timer));
    }
    net->results_timer -= dt;
    if (net->results_timer > 0.0f) return;
    // Results are resent every 0.5 s, slowing to every 1 s once the race is called.
    net->results_timer = net->race_called ? 1.0f : 0.5f;
    u8 msg[8 + 16 * DV_NET_SLOTS];
    dv_net_header(msg, DV_NET_MSG_RESULTS, net->own_slot, n, net->race_called, net->race_id);
    memcpy(msg + 8, net->results, 16 * (size_t)n);
    dv_net_broadcast(net, steam, msg, 8 + 16 * n, 1);
}

void dv_net_send_snapshots(EcsWorld* w, DvNet* net, DvSteam* steam) {
    const DvStandings* st = dv_net_res<DvStandings>(w, "DvStandings");
    u8 msg[8 + 52 * DV_NET_SLOTS];
    u32 n = 0;
    for (u32 s = 0; s < DV_NET_SLOTS; ++s) {
        // Guests send only their own pod. The host sends every pod and relays guests' stored
        // snapshots.
        if (!net->host && s != net->own_slot) continue;
        const DvNetSlot* slot = &net->slots[s];
        DvNetSnapshot e = {};
        e.slot = s;
        if (slot->remote) {
            // A relayed pod with nothing received yet is skipped rather than sent with a zero
            // pose.
            if (!slot->has_snapshot) continue;
            e.flags = slot->flags;
            memcpy(e.position, slot->position, sizeof e.position);
            memcpy(e.rotation, slot->rotation, sizeof e.rotation);
            memcpy(e.velocity, slot->velocity, sizeof e.velocity);
            e.throttle = slot->throttle;
        } else {
            if (!st) continue;
            // Local and AI pods are read from the ECS through this slot's standings entry.
            const EcsEntity pod_entity = st->entries[dv_net_slot_entry(net, s)].entity;
            const DvCar* car = dv_net_comp<DvCar>(w, pod_entity, "DvCar");
            const DvPod* pod = dv_net_comp<DvPod>(w, pod_entity, "DvPod");
            if (!car || !pod) continue;
            memcpy(e.position, car->position, sizeof e.position);
            memcpy(e.rotation, car->rotation, sizeof e.rotation);
            memcpy(e.velocity, car->velocity, sizeof e.velocity);
            e.throttle = car->shown_throttle;
            e.flags = (pod->boosting ? (u32)DV_NET_SNAP_BOOSTING : 0u) | (pod->drifting ? (u32)DV_NET_SNAP_DRIFTING : 0u);
        }
        memcpy(msg + 8 + 52 * n, &e, sizeof e);
        n += 1;
    }
    // Nothing is sent when no pod produced an entry.
    if (n == 0) return;
    dv_net_header(msg, DV_NET_MSG_SNAPSHOT, net->own_slot, n, 0, net->race_id);
    // Snapshots go unreliable, unlike the other messages, which pass reliable as 1.
    dv_net_broadcast(net, steam, msg, 8 + 52 * n, 0);
}

// ---- Race start and next race ----

void dv_net_queue_start(EcsWorld* w, const DvNetStart* start) {
    DvNet* net = dv_net_res<DvNet>(w, "DvNet");
    if (net) dv_net_queue_start_on(net, start);
}

void dv_net_apply_start(EcsWorld* w, DvNet* net) {
    if (!net->start_pending) return;
    DvFlow* flow = dv_net_res<DvFlow>(w, "DvFlow");
    if (!flow) return;
    // Outside pre-race, a start already applied is done with, while one not yet applied stays
    // pending until the flow returns to pre-race.
    if (flow->state != DV_FLOW_PRE_RACE) {
        net->start_pending = !net->start_applied;
        return;
    }
    net->start_applied = 1;
    DvCircuits* circuits = dv_net_res<DvCircuits>(w, "DvCircuits");
    if (circuits) circuits->pending = net->start.world;
    DvCombat* combat = dv_net_res<DvCombat>(w, "DvCombat");
    if (combat) combat->items_off = net->start.items == 0;
    // The flow's lobby AI value is the start's ai plus one.
    flow->lobby_ai = net->start.ai + 1;
    flow->lobby_laps = net->start.laps;
    flow->lobby = 1;
    DvActions* actions = dv_net_res<DvActions>(w, "DvActions");
    // Confirm is pressed for the flow, which then sees the settings just written.
    if (actions) actions->pressed |= DV_ACT_CONFIRM;
}

void dv_net_send_next_race(EcsWorld* w, u32 again) {
    DvNet* net = dv_net_res<DvNet>(w, "DvNet");
    if (!net || !net->host || net->race_id == 0 || net->mode == DV_NET_OFF) return;
    DvSteam* steam = dv_net_res<DvSteam>(w, "DvSteam");
    // Over Steam every pilot re-enters through the lobby: the pilots leave this race first, then
    // "race again" raises the lobby's start number.
    const b32 steam_again = net->mode == DV_NET_STEAM && again;
    if (net->mode == DV_NET_STEAM) again = 0;
    // The next race id adds 0x10000, e.g. 1 becomes 65537, so messages still carrying the old id
    // fail the race-id check.
    const u32 next = net->race_id + 0x10000u;
    u8 msg[28];
    dv_net_header(msg, DV_NET_MSG_NEXT_RACE, net->own_slot, 0, again ? 1 : 0, net->race_id);
    memcpy(msg + 8, &next, 4);
    memcpy(msg + 12, &net->start, sizeof net->start);
    // Sent three times and also applied locally at once, so the host does not wait for its own
    // message.
    for (u32 k = 0; k < 3; ++k) dv_net_broadcast(net, steam, msg, sizeof msg, 1);
    const DvNetStart start = net->start;
    dv_net_apply_next_race(w, net, again, next, &start);
    if (steam_again && steam) dv_lobby_start_race(steam);
}

void dv_net_apply_next_race(EcsWorld* w, DvNet* net, u32 again, u32 next_race_id, const DvNetStart* start) {
    DvActions* actions = dv_net_res<DvActions>(w, "DvActions");
    // Restart is pressed and the UI goes to its online page, for both "again" and a new race.
    if (actions) actions->pressed |= DV_ACT_RESTART;
    DvUi* ui = dv_net_res<DvUi>(w, "DvUi");
    if (ui) ui->menu_page = 6;  // the main menu's ONLINE page
    DvFlow* flow = dv_net_res<DvFlow>(w, "DvFlow");
    if (flow) flow->net_follow = 0;
    net->result_count = 0;
    net->race_called = 0;
    net->call_timer = 0.0f;
    net->finish_confirmed = 0;
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) {
        net->slots[i].loaded = 0;
        net->slots[i].finished = 0;
        net->slots[i].has_snapshot = 0;
    }
    net->go = 0;
    // Zeroing flow_serial makes dv_net_countdown_hold reset again on its next pass whenever
    // flow->races is non-zero.
    net->flow_serial = 0;
    LOG_WARN("dravella", "net: host chose %", fa_cstr(again ? "race again" : "a new race"));
    // Racing again keeps the session, with a new id and the same start. Otherwise race id 0 sends
    // dv_net_system back to skipping the race steps.
    if (again) {
        net->race_id = next_race_id;
        dv_net_queue_start_on(net, start);
    } else {
        net->race_id = 0;
    }
}

// ---- Steam race change-over ----

namespace {

SteamId dv_net_lobby_slot_id(DvSteam* steam, u32 slot) {
    // Lobby keys are "slot" followed by one digit, built from the slot number.
    char key[8] = "slot0";
    key[4] = (char)('0' + slot);
    const char* v = steam->api.SteamAPI_ISteamMatchmaking_GetLobbyData(steam->matchmaking, steam->lobby_id, key);
    // Missing or empty lobby data reads as no pilot.
    return v && *v ? dv_steam_parse_lobby_id(v) : 0;
}

void dv_net_steam_slot(DvNet* net, DvSteam* steam, u32 slot, SteamId id) {
    DvNetSlot* s = &net->slots[slot];
    memset(s, 0, sizeof *s);
    s->active = 1;
    s->steam_id = id;
    const char* name = nullptr;
    if (id == steam->own_id) name = steam->persona.value;
    else name = steam->api.SteamAPI_ISteamFriends_GetFriendPersonaName(steam->friends, id);
    // Names fall back to "PILOT" when empty and are cut by utf8_cut to at most 63 bytes.
    if (!name || !*name) name = "PILOT";
    fixed_string64_set_len(&s->name, name, utf8_cut(name, cstr_len(name), 63));
}

b32 dv_net_steam_usable(const DvSteam* steam) { return steam && steam->state == DV_STEAM_READY; }

}  // namespace

void dv_net_begin_steam_race(EcsWorld* w, DvSteam* steam, u32 race_number) {
    DvNet* net = dv_net_res<DvNet>(w, "DvNet");
    if (!net || !dv_net_steam_usable(steam)) return;
    SteamId ids[DV_NET_SLOTS] = {};
    u32 count = 0;
    b32 in_race = 0;
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) {
        const SteamId id = dv_net_lobby_slot_id(steam, i);
        // Slots are read in order and reading stops at the first empty one, so the pilots fill
        // slots from 0 upward.
        if (id == 0) break;
        ids[count++] = id;
        in_race = in_race || id == steam->own_id;
    }
    // A member not listed as a pilot watches instead of racing.
    if (!in_race) {
        dv_net_spectate_race(w, steam, race_number);
        return;
    }
    const SteamId owner = steam->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(steam->matchmaking, steam->lobby_id);
    DvNetLink* link = net->link;
    const u16 host_port = net->host_port;
    // The record is rebuilt from zero for each race, keeping only the link and the host port.
    memset(net, 0, sizeof *net);
    net->link = link;
    net->host_port = host_port;
    net->mode = DV_NET_STEAM;
    // The lobby owner is the host.
    net->host = owner == steam->own_id;
    net->race_id = race_number;
    for (u32 j = 0; j < count; ++j) {
        dv_net_steam_slot(net, steam, j, ids[j]);
        if (ids[j] == steam->own_id) net->own_slot = j;
    }
    dv_net_update_remote(net);
    LOG_WARN("dravella", "net: steam race % / slot % of % / %", fa_u32(race_number), fa_u32(net->own_slot),
             fa_u32(count), fa_cstr(net->host ? "host" : "guest"));
}

void dv_net_spectate_race(EcsWorld* w, DvSteam* steam, u32 race_number) {
    DvNet* net = dv_net_res<DvNet>(w, "DvNet");
    if (!net || !dv_net_steam_usable(steam)) return;
    DvNetLink* link = net->link;
    const u16 host_port = net->host_port;
    memset(net, 0, sizeof *net);
    net->link = link;
    net->host_port = host_port;
    net->mode = DV_NET_STEAM;
    net->race_id = race_number;
    // Spectators start already released from the countdown hold, and every slot is remote to them.
    net->go = 1;
    net->spectating = 1;
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) {
        const SteamId id = dv_net_lobby_slot_id(steam, i);
        if (id != 0) dv_net_steam_slot(net, steam, i, id);
    }
    dv_net_update_remote(net);
    LOG_WARN("dravella", "net: spectating race %", fa_u32(race_number));
}

void dv_net_update_remote(DvNet* net) {
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) {
        const DvNetSlot* s = &net->slots[i];
        // For spectators every slot is remote. Otherwise the own slot is local; a guest treats all
        // other slots as remote, while the host treats only connected guests as remote and keeps
        // unfilled or dropped slots local.
        const b32 remote = net->spectating || (i != net->own_slot && (!net->host || (s->active && !s->dropped)));
        net->slots[i].remote = remote ? 1 : 0;
    }
}

// ---- Transport ----

void dv_net_send_to_slot(DvNet* net, DvSteam* steam, u32 slot, const void* msg, u32 size, b32 reliable) {
    if (slot >= DV_NET_SLOTS) return;
    net->sent_count += 1;
    if (net->mode == DV_NET_STEAM) {
        memset(&net->identity, 0, sizeof net->identity);
        // While Steam is not ready, sends are skipped, though sent_count still counts them.
        if (dv_net_steam_usable(steam)) dv_steam_send_message(steam, net->slots[slot].steam_id, msg, size, reliable);
        return;
    }
    if (net->mode != DV_NET_LOOPBACK) return;
    // A guest reaches the host through host_port; other slots use the port stored when their hello
    // arrived. A port of 0 sends nothing.
    const u16 port = (!net->host && slot == 0) ? net->host_port : net->slots[slot].port;
    if (port) dv_net_send_port(net, port, msg, size);
}

void dv_net_broadcast(DvNet* net, DvSteam* steam, const void* msg, u32 size, b32 reliable) {
    // Guests only ever send to the host.
    if (!net->host) {
        dv_net_send_to_slot(net, steam, 0, msg, size, reliable);
        return;
    }
    for (u32 i = 1; i < DV_NET_SLOTS; ++i)
        if (net->slots[i].active && !net->slots[i].dropped) dv_net_send_to_slot(net, steam, i, msg, size, reliable);
    if (net->mode != DV_NET_STEAM || !dv_net_steam_usable(steam)) return;
    // Over Steam, up to 8 spectators also get every host broadcast.
    for (u32 i = 0; i < net->spectator_count && i < 8; ++i)
        dv_steam_send_message(steam, net->spectators[i], msg, size, reliable);
}

void dv_net_collect_spectators(DvNet* net, DvSteam* steam, f32 dt) {
    net->spectator_timer -= dt;
    // The timer counts down even when not hosting. The spectator list is rebuilt once a second.
    if (!net->host || net->mode != DV_NET_STEAM || net->spectator_timer > 0.0f) return;
    net->spectator_timer = 1.0f;
    if (!dv_net_steam_usable(steam)) return;
    net->spectator_count = 0;
    const i32 members = (i32)dv_steam_member_count(steam);
    for (i32 m = 0; m < members && net->spectator_count < 8; ++m) {
        const SteamId id =
            steam->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(steam->matchmaking, steam->lobby_id, m);
        b32 pilot = 0;
        for (u32 i = 0; i < DV_NET_SLOTS; ++i) pilot = pilot || (net->slots[i].active && net->slots[i].steam_id == id);
        // Lobby members who hold no pilot slot and whom the lobby admits become spectators.
        if (!pilot && id != 0 && dv_lobby_admits(steam, id)) net->spectators[net->spectator_count++] = id;
    }
}

// ---- The per-frame driver ----

namespace {

void dv_net_receive(EcsWorld* w, DvNet* net, DvSteam* steam) {
    if (net->mode == DV_NET_LOOPBACK) {
        u8 buffer[DV_NET_MAX_MESSAGE];
        // At most 256 datagrams are read per frame; a size of 0 means the queue is empty.
        for (u32 k = 0; k < kMaxDatagrams; ++k) {
            u16 port = 0;
            u32 size = 0;
            if (net->link) size = net->link->recv(net->link->user, net->link->port, buffer, sizeof buffer, &port);
            else if (net->socket) size = os_udp_recv(net->socket, buffer, sizeof buffer, nullptr, 0, &port);
            if (size == 0) break;
            // The transport port is resolved to a slot so dv_net_parse can check the sender byte
            // against it.
            dv_net_parse(w, net, buffer, size, dv_net_source_slot(net, port, 0), port);
        }
        return;
    }
    if (net->mode != DV_NET_STEAM || !dv_net_steam_usable(steam)) return;
    SteamNetworkingMessage* msgs[kMaxSteamMessages];
    const u32 n = dv_steam_receive_messages(steam, msgs, kMaxSteamMessages);
    for (u32 i = 0; i < n; ++i) {
        SteamNetworkingMessage* m = msgs[i];
        if (m->data && m->size > 0) {
            const u32 source = dv_net_source_slot(net, 0, dv_steam_message_sender(m));
            dv_net_parse(w, net, m->data, (u32)m->size, source, 0);
        }
        // Each message is released after parsing, whether or not it carried data.
        dv_steam_release_message(steam, m);
    }
}

}  // namespace

void dv_net_system(EcsWorld* w, f32 dt) {
    DvNet* net = dv_net_res<DvNet>(w, "DvNet");
    DvFlow* flow = dv_net_res<DvFlow>(w, "DvFlow");
    if (!net) return;
    // With networking off only the labels are refreshed, and the countdown is never held.
    if (net->mode == DV_NET_OFF) {
        if (flow) flow->lobby_hold = 0;
        dv_net_pod_labels(w, net);
        return;
    }
    DvSteam* steam = dv_net_res<DvSteam>(w, "DvSteam");
    dv_net_receive(w, net, steam);
    if (net->mode == DV_NET_LOOPBACK) dv_net_loopback_lobby(w, net, dt);
    dv_net_apply_start(w, net);
    // The race steps run only with a live race and the flow in lobby mode; otherwise the hold is
    // released.
    if (net->race_id == 0 || !flow || !flow->lobby) {
        if (flow) flow->lobby_hold = 0;
        dv_net_pod_labels(w, net);
        return;
    }
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) {
        DvNetSlot* s = &net->slots[i];
        s->silence += dt;
        // Every slot's silence grows each frame and incoming messages reset it; after 5 s an
        // active peer is dropped. Guests only watch the host, and the own slot is never dropped.
        if (!s->active || s->dropped || i == net->own_slot || s->silence < kDropSilence) continue;
        if (!net->host && i != 0) continue;
        s->dropped = 1;
        LOG_WARN("dravella", "net: % dropped", fa_cstr(s->name.value));
    }
    // With the host gone, a guest treats no slot as remote.
    if (!net->host && net->slots[0].dropped) {
        for (u32 i = 0; i < DV_NET_SLOTS; ++i) net->slots[i].remote = 0;
    } else {
        dv_net_update_remote(net);
    }
    dv_net_collect_spectators(net, steam, dt);
    dv_net_countdown_hold(w, net, steam, dt);
    if (flow->state == DV_FLOW_RACING || flow->state == DV_FLOW_PAUSED || flow->state == DV_FLOW_RESULTS) {
        DvActions* actions = dv_net_res<DvActions>(w, "DvActions");
        // Back and confirm presses are cleared while the race is running, paused or showing
        // results.
        if (actions) actions->pressed &= ~(u32)(DV_ACT_BACK | DV_ACT_CONFIRM);
        dv_net_report_finish(w, net, steam, dt);
        if (net->host) dv_net_host_results(w, net, steam, dt);
    }
    dv_net_follow(w, net);
    // GO is resent every frame for 2 s after the host sets it.
    if (net->host && net->go && net->go_timer > 0.0f) {
        net->go_timer -= dt;
        u8 msg[8];
        dv_net_header(msg, DV_NET_MSG_GO, net->own_slot, 0, 0, net->race_id);
        dv_net_broadcast(net, steam, msg, sizeof msg, 1);
    }
    net->snapshot_timer -= dt;
    if (net->snapshot_timer <= 0.0f) {
        // The timer keeps the 30 Hz cadence by carrying the leftover time. If it fell more than a
        // step behind it resets to 0, so a slow frame does not trigger a burst. E.g. at dt 1/60 it
        // sends every other frame; at dt 0.05 it sends every frame.
        net->snapshot_timer = net->snapshot_timer < -kSnapshotStep ? 0.0f : net->snapshot_timer + kSnapshotStep;
        dv_net_send_snapshots(w, net, steam);
    }
    dv_net_pod_labels(w, net);
}

// ---- Remote pods ----

void dv_net_correct_remote_pod(DvCar* car, DvPod* pod, DvCarPose* pose, const DvRemotePod* remote, f32 dt) {
    // A remote pod is never benched, ghosted, held or AI-driven, and its previous pose is set to
    // where it starts this frame.
    pod->benched = 0;
    pod->ghost_live = 0;
    memcpy(car->prev_position, car->position, sizeof car->position);
    memcpy(car->prev_rotation, car->rotation, sizeof car->rotation);
    car->held = 0;
    car->ai_driven = 0;
    pod->age += dt;
    if (!remote->valid) return;

    // The received pose is extrapolated by its age, capped at 0.25 s, so an old snapshot cannot
    // push the pod far ahead.
    const f32 e = remote->age < 0.25f ? remote->age : 0.25f;
    f32 target[3];
    for (u32 k = 0; k < 3; ++k) target[k] = remote->position[k] + remote->velocity[k] * e;
    f32 d2 = 0.0f;
    for (u32 k = 0; k < 3; ++k) d2 += (target[k] - car->position[k]) * (target[k] - car->position[k]);
    // A pod more than 25 units away from the target (625 = 25²) snaps straight to it, previous
    // pose included.
    if (d2 > 625.0f) {
        memcpy(car->position, target, sizeof target);
        memcpy(car->prev_position, target, sizeof target);
        memcpy(car->rotation, remote->rotation, sizeof car->rotation);
        memcpy(car->prev_rotation, remote->rotation, sizeof car->rotation);
    } else {
        // Otherwise the pod moves by its velocity and then closes 1 − e^(−10·dt) of the gap to the
        // target, about 15% at dt 1/60.
        const f32 k_pos = 1.0f - expf(-10.0f * dt);
        for (u32 k = 0; k < 3; ++k) {
            const f32 p = car->position[k] + remote->velocity[k] * dt;
            car->position[k] = p + (target[k] - p) * k_pos;
        }
        // Rotation slerps toward the received quaternion, keeping weight s = e^(−16·dt) on the
        // current one, about 0.77 at 60 Hz.
        const f32 s = expf(-16.0f * dt);
        f32 cur[4];
        memcpy(cur, car->rotation, sizeof cur);
        const f32* q = remote->rotation;
        f32 d = cur[0] * q[0] + cur[1] * q[1] + cur[2] * q[2] + cur[3] * q[3];
        // An |d| of 1 or more leaves the rotation unchanged; for unit quaternions that means they
        // already agree.
        if (fabsf(d) < 1.0f) {
            // Negating the current quaternion takes the shorter way round, since q and −q are the
            // same rotation.
            if (d < 0.0f) {
                for (u32 k = 0; k < 4; ++k) cur[k] = -cur[k];
                d = -d;
            }
            const f32 sin_t = sqrtf(1.0f - d * d);
            // Nearly equal rotations blend linearly, which avoids dividing by a sine close to
            // zero.
            if (sin_t < 0.001f) {
                for (u32 k = 0; k < 4; ++k) car->rotation[k] = cur[k] * s + q[k] * (1.0f - s);
            } else {
                const f32 t = acosf(d);
                const f32 a = sinf(s * t), b = sinf((1.0f - s) * t);
                for (u32 k = 0; k < 4; ++k) car->rotation[k] = (cur[k] * a + q[k] * b) / sin_t;
            }
        }
    }

    memcpy(car->velocity, remote->velocity, sizeof car->velocity);
    const f32* v = car->velocity;
    car->speed = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const f32* r = car->rotation;
    const f32 len2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3];
    f32 x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
    // A zero rotation gives a zero forward vector and zero forward speed.
    if (len2 > 0.0f) {
        const f32 inv = 1.0f / sqrtf(len2);
        x = r[0] * inv;
        y = r[1] * inv;
        z = r[2] * inv;
        w = r[3] * inv;
    }
    // The normalised quaternion's local +Z axis serves as the pod's forward vector, and the yaw
    // below is its heading about Y.
    car->forward[0] = 2.0f * (x * z + w * y);
    car->forward[1] = 2.0f * (y * z - w * x);
    car->forward[2] = w * w - x * x - y * y + z * z;
    car->forward_speed = car->forward[0] * v[0] + car->forward[1] * v[1] + car->forward[2] * v[2];
    car->throttle = remote->throttle;
    car->shown_throttle = remote->throttle;
    pod->boosting = (remote->flags & DV_NET_SNAP_BOOSTING) ? 1 : 0;
    pod->drifting = (remote->flags & DV_NET_SNAP_DRIFTING) ? 1 : 0;
    pod->yaw = atan2f(car->forward[0], car->forward[2]);
    memcpy(pose->position, car->position, sizeof pose->position);
    memcpy(pose->rotation, car->rotation, sizeof pose->rotation);
}

// ---- Follow view ----

void dv_net_follow(EcsWorld* w, DvNet* net) {
    DvFlow* flow = dv_net_res<DvFlow>(w, "DvFlow");
    const DvStandings* st = dv_net_res<DvStandings>(w, "DvStandings");
    if (!flow) return;
    const b32 was_on = flow->net_follow != 0;
    flow->net_follow = 0;
    // The follow view only runs during results or while spectating.
    if (flow->state != DV_FLOW_RESULTS && !net->spectating) return;
    if (!st) return;

    u32 candidates[DV_NET_SLOTS];
    u32 m = 0;
    // Once results exist, only unfinished pilots are followed; before results arrive, every slot
    // is a candidate.
    if (net->result_count > 0) {
        for (u32 i = 0; i < net->result_count && i < DV_NET_SLOTS; ++i)
            if (!net->results[i].finished && net->results[i].slot < DV_NET_SLOTS) candidates[m++] = net->results[i].slot;
    } else {
        for (u32 s = 0; s < DV_NET_SLOTS; ++s) candidates[m++] = s;
    }
    u32 count = 0;
    i32 current = -1, first_human = -1;
    for (u32 i = 0; i < m; ++i) {
        const u32 s = candidates[i];
        // The own pod is skipped unless spectating, and so are slots without a pod entity.
        if (s == net->own_slot && !net->spectating) continue;
        if (!st->entries[dv_net_slot_entry(net, s)].entity) continue;
        if (s == net->follow_slot && current < 0) current = (i32)count;
        if (first_human < 0 && net->slots[s].active && !net->slots[s].dropped) first_human = (i32)count;
        net->follow_list[count++] = s;
    }
    if (count == 0) return;
    // Stays on the slot already followed, else picks the first connected human, else the first
    // candidate.
    i32 choice = current >= 0 ? current : (first_human >= 0 ? first_human : 0);
    const InputSystem* in = dv_net_res<InputSystem>(w, "InputSystem");
    // Right and left step through the list and wrap around; e.g. with 3 candidates, left from 0
    // gives 2.
    if (in && in->keys[kKeyRight].pressed) choice = (choice + 1) % (i32)count;
    else if (in && in->keys[kKeyLeft].pressed) choice = (choice + (i32)count - 1) % (i32)count;
    const u32 chosen = net->follow_list[choice];
    // A camera cut is counted when following starts or when the target changes.
    if (!was_on || chosen != net->follow_slot) flow->camera_cuts += 1;
    net->follow_slot = chosen;

    const EcsEntity e = st->entries[dv_net_slot_entry(net, chosen)].entity;
    const DvCarPose* pose = dv_net_comp<DvCarPose>(w, e, "DvCarPose");
    const DvCar* car = dv_net_comp<DvCar>(w, e, "DvCar");
    const DvRaceProgress* progress = dv_net_comp<DvRaceProgress>(w, e, "DvRaceProgress");
    if (!pose || !car || !progress) return;
    DvPlayer* f = &flow->followed;
    // The followed pod is copied into the flow's followed record, in the same layout as the player
    // record.
    memset(f, 0, sizeof *f);
    f->present = 1;
    f->entity = e;
    memcpy(f->position, pose->position, sizeof f->position);
    memcpy(f->rotation, pose->rotation, sizeof f->rotation);
    f->car = *car;
    f->progress = *progress;
    flow->net_follow = 1;
}

const char* dv_net_follow_name(const DvNet* net) {
    if (net->follow_slot >= DV_NET_SLOTS) return nullptr;
    const DvNetSlot* s = &net->slots[net->follow_slot];
    // Inactive slots fall back to the call sign.
    if (s->active) return s->name.value;
    return dv_pilot_call_sign(net->follow_slot);
}

void dv_net_pod_labels(EcsWorld* w, DvNet* net) {
    const DvStandings* st = dv_net_res<DvStandings>(w, "DvStandings");
    if (!st) return;
    const u64 label_id = ECS_COMPONENT_REGISTER(w, WorldUiLabel);
    const b32 online = net->mode != DV_NET_OFF && net->race_id != 0;
    // Entry 0 is the local pod and gets no label here.
    for (u32 k = 1; k < DV_NET_SLOTS; ++k) {
        const EcsEntity e = st->entries[k].entity;
        if (!e) continue;
        WorldUiLabel* label = (WorldUiLabel*)ecs_get(w, e, label_id);
        if (!label) continue;
        // Online, each standings entry maps to its slot through the same swap.
        const u32 slot = online ? dv_net_slot_entry(net, k) : k;
        const b32 human = online && net->slots[slot].active && !net->slots[slot].dropped;
        // Human names are cut to 63 bytes for the label.
        if (human) fixed_string64_set_len(&label->text, net->slots[slot].name.value, net->slots[slot].name.len > 63 ? 63 : net->slots[slot].name.len);
        else fixed_string64_set(&label->text, dv_pilot_call_sign(slot));
        fixed_string64_set(&label->sub, human ? "PILOT" : "AI");
        label->color = human ? ColorF32{1.0f, 0.65f, 0.19f, 1.0f} : ColorF32{0.8f, 0.85f, 0.9f, 1.0f};
        ecs_mark_changed(w, e, label_id);
    }
}
