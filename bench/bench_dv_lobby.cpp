// The lobby password key, derived once per lobby and password on the owner and on every member
// that types one: dv_lobby_pass_key (PBKDF2-HMAC-SHA-512, lobby id as salt, 100,000 rounds). It
// is slow on purpose; the figure to read is its time, and the ratio against the peer, the same
// derivation called straight on the crypto library, shows the wrapper adds nothing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>

#include "bench_common.h"
#include "dravella/dv_steam.h"

namespace {

const SteamId kBenchLobby = 109775241058543776ull;
const char kBenchPassword[] = "correct horse battery";
// The rounds dv_lobby_pass_key uses; the keys are compared below, so a change there shows here.
const int kBenchPassRounds = 100000;

void bench_lobby_peer_key(u8 key[64]) {
    u8 salt[8];
    for (u32 i = 0; i < 8; ++i) salt[i] = (u8)(kBenchLobby >> (8 * i));
    PKCS5_PBKDF2_HMAC(kBenchPassword, (int)strlen(kBenchPassword), salt, sizeof salt, kBenchPassRounds,
                      EVP_sha512(), 64, key);
}

void BM_LobbyPassKeyPeer(benchmark::State& state) {
    u8 key[64];
    BenchWall wall;
    for (auto _ : state) {
        bench_lobby_peer_key(key);
        benchmark::DoNotOptimize(key[0]);
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "lobby/pass_key", BENCH_PEER, wall.seconds_per_iteration(state));
}

void BM_LobbyPassKey(benchmark::State& state) {
    u8 key[64];
    BenchWall wall;
    for (auto _ : state) {
        dv_lobby_pass_key(kBenchLobby, kBenchPassword, (u32)strlen(kBenchPassword), key);
        benchmark::DoNotOptimize(key[0]);
        benchmark::ClobberMemory();
    }
    const double seconds = wall.seconds_per_iteration(state);
    u8 peer[64];
    bench_lobby_peer_key(peer);
    if (memcmp(key, peer, sizeof key) != 0) state.SkipWithError("the key differs from the peer's derivation");
    bench_ratio(state, "lobby/pass_key", BENCH_OURS, seconds);
}

BENCHMARK(BM_LobbyPassKeyPeer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LobbyPassKey)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
