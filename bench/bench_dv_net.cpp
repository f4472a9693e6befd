// Receiving the host's full snapshot (8 entries, 424 bytes) on a guest, as every guest does 30
// times a second: dv_net_parse with its source, race, role and value checks. The peer is a plain
// loop copying the same entries into the same slot records. The ratio is the parse's time over
// the loop's; the target is at most 3.
#include <benchmark/benchmark.h>
#include <string.h>

#include "bench_common.h"
#include "dravella/dv_net.h"

namespace {

struct BenchNetSnapshot {
    u8 bytes[8 + 52 * DV_NET_SLOTS];
    DvNet net;
};

BenchNetSnapshot* bench_net_snapshot(void) {
    static BenchNetSnapshot s;
    static bool made = false;
    if (made) return &s;
    made = true;
    const DvNetMsgHeader h = {DV_NET_MSG_SNAPSHOT, 0, DV_NET_SLOTS, 0, 7};
    memcpy(s.bytes, &h, sizeof h);
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) {
        DvNetSnapshot e = {};
        e.slot = i;
        e.flags = i & 3;
        e.position[0] = 120.0f + 3.5f * (f32)i;
        e.position[1] = 14.25f;
        e.position[2] = -310.0f + 7.0f * (f32)i;
        e.rotation[1] = 0.28f;
        e.rotation[3] = 0.96f;
        e.velocity[0] = 41.0f;
        e.velocity[2] = -12.5f;
        e.throttle = 0.8f;
        memcpy(s.bytes + 8 + 52 * i, &e, sizeof e);
    }
    memset(&s.net, 0, sizeof s.net);
    s.net.mode = DV_NET_LOOPBACK;
    s.net.own_slot = 3;
    s.net.race_id = 7;
    s.net.welcomed = 1;
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) s.net.slots[i].active = 1;
    return &s;
}

void BM_NetParseSnapshot(benchmark::State& state) {
    BenchNetSnapshot* s = bench_net_snapshot();
    BenchWall wall;
    for (auto _ : state) {
        dv_net_parse(nullptr, &s->net, s->bytes, sizeof s->bytes, 0, DV_NET_HOST_PORT);
        benchmark::DoNotOptimize(s->net.slots[7].position[0]);
        benchmark::ClobberMemory();
    }
    const double seconds = wall.seconds_per_iteration(state);
    if (s->net.slots[7].has_snapshot != 1 || s->net.slots[3].has_snapshot != 0) state.SkipWithError("wrong slots moved");
    bench_ratio(state, "net/parse_snapshot", BENCH_OURS, seconds);
}

void BM_NetCopySnapshotPeer(benchmark::State& state) {
    BenchNetSnapshot* s = bench_net_snapshot();
    static DvNetSlot slots[DV_NET_SLOTS];
    BenchWall wall;
    for (auto _ : state) {
        const u8* p = s->bytes + 8;
        for (u32 i = 0; i < DV_NET_SLOTS; ++i, p += 52) {
            DvNetSnapshot e;
            memcpy(&e, p, sizeof e);
            DvNetSlot* d = &slots[e.slot & 7];
            d->has_snapshot = 1;
            memcpy(d->position, e.position, sizeof e.position);
            memcpy(d->rotation, e.rotation, sizeof e.rotation);
            memcpy(d->velocity, e.velocity, sizeof e.velocity);
            d->throttle = e.throttle;
            d->flags = e.flags;
            d->silence = 0.0f;
        }
        benchmark::DoNotOptimize(slots[7].position[0]);
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "net/parse_snapshot", BENCH_PEER, wall.seconds_per_iteration(state));
}

BENCHMARK(BM_NetCopySnapshotPeer)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_NetParseSnapshot)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace
