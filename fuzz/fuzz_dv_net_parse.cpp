// Race messages as peers send them, to a loopback host, a guest or a spectator in a race.
// Input: one byte choosing the receiver (bit 0..1: 0 host, 1 guest, 2 spectator; bit 2: the
// sources claim the sender's slot, else random ones), then messages as a 2-byte length, a source
// byte and the bytes. Must hold after every message: the message counts once when it has 8 bytes
// or more; a message from a source that holds no slot changes nothing else; the own slot, the
// results and every stored pose stay in range (slots below 8, flags 0 or 1, finite values within
// the pose limits, the counts at most 8); a guest's finish is never confirmed by anyone but the
// host; the host's own pod is never moved by a peer.
#include <math.h>
#include <string.h>

#include "dravella/dv_net.h"
#include "fuzz_support.h"

static void fuzz_race(DvNet* net, u32 role) {
    memset(net, 0, sizeof *net);
    net->mode = role == 2 ? DV_NET_STEAM : DV_NET_LOOPBACK;
    net->host = role == 0;
    net->own_slot = role == 1 ? 2 : 0;
    net->spectating = role == 2;
    net->race_id = 5;
    net->host_port = DV_NET_HOST_PORT;
    net->pilot_count = 4;
    net->welcomed = role == 1;
    for (u32 i = 0; i < 4; ++i) {
        net->slots[i].active = 1;
        net->slots[i].port = (u16)(i == 0 ? 27600u : 40000u + i);
        net->slots[i].steam_id = 7000 + i;
        net->slots[i].rotation[3] = 1.0f;
    }
    dv_net_update_remote(net);
}

static void fuzz_check_state(const DvNet* net) {
    FUZZ_CHECK(net->own_slot < DV_NET_SLOTS, "the own slot names a slot");
    FUZZ_CHECK(net->result_count <= DV_NET_SLOTS, "at most 8 results");
    for (u32 i = 0; i < net->result_count; ++i) {
        const DvNetResult* r = &net->results[i];
        FUZZ_CHECK(r->slot < DV_NET_SLOTS && r->finished <= 1, "results name slots and finish flags");
        FUZZ_CHECK(isfinite(r->time) && isfinite(r->progress), "result values are finite");
    }
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) {
        const DvNetSlot* s = &net->slots[i];
        if (s->finished) FUZZ_CHECK(isfinite(s->finish_time) && s->finish_time > 0.0f, "finish times are real");
        if (!s->has_snapshot) continue;
        for (u32 k = 0; k < 3; ++k) {
            FUZZ_CHECK(isfinite(s->position[k]) && fabsf(s->position[k]) <= 1e6f, "positions within the world");
            FUZZ_CHECK(isfinite(s->velocity[k]) && fabsf(s->velocity[k]) <= 1e4f, "velocities within reason");
        }
        f32 q2 = 0.0f;
        for (u32 k = 0; k < 4; ++k) {
            FUZZ_CHECK(isfinite(s->rotation[k]), "rotations are finite");
            q2 += s->rotation[k] * s->rotation[k];
        }
        FUZZ_CHECK(q2 > 0.0f, "a stored rotation is never zero");
        FUZZ_CHECK(isfinite(s->throttle), "throttle is finite");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1) return 0;
    const u32 role = data[0] & 3;
    if (role == 3) return 0;
    const b32 honest = (data[0] & 4) != 0;
    DvNet net;
    fuzz_race(&net, role);
    size_t at = 1;
    while (at + 3 <= size) {
        u32 len = (u32)data[at] | ((u32)data[at + 1] << 8);
        const u8 source_byte = data[at + 2];
        at += 3;
        if (len > size - at) len = (u32)(size - at);
        const u8* msg = data + at;
        at += len;
        u32 source = source_byte % 9;  // 8: a source that holds no slot
        if (honest && len >= 2) source = msg[1] < 8 ? msg[1] : 8;
        const u16 port = source < 8 ? net.slots[source].port : (u16)(50000 + source_byte);

        DvNet before;
        memcpy(&before, &net, sizeof net);
        dv_net_parse(nullptr, &net, msg, len, source, source == 8 ? 0 : port);
        FUZZ_CHECK(net.received_count == before.received_count + (len >= 8 ? 1u : 0u), "a message counts once");
        if (source == 8) {
            before.received_count = net.received_count;
            FUZZ_CHECK(memcmp(&before, &net, sizeof net) == 0, "a source without a slot changes nothing");
        }
        if (role == 1 && source != 0)
            FUZZ_CHECK(net.finish_confirmed == before.finish_confirmed, "only the host confirms a finish");
        if (role == 0)
            FUZZ_CHECK(memcmp(&net.slots[0], &before.slots[0], sizeof net.slots[0]) == 0, "nobody moves the host's pod");
        fuzz_check_state(&net);
    }
    return 0;
}
