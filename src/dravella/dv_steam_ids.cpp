// The texts around Steam ids: the lobby id in a connect text, and the short tag logs show in place
// of an id. Apart from the rest of the module so that readers of these texts need nothing else.
#include "dravella/dv_steam.h"

SteamId dv_steam_parse_lobby_id(const char* text) {
    if (!text) return 0;
    const char* p = text;
    for (const char* c = text; *c; ++c)
        if (*c == ' ' || *c == '\t') p = c + 1;
    if (*p < '0' || *p > '9') return 0;
    u64 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const u64 digit = (u64)(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

void dv_steam_id_tag(SteamId id, char out[9]) {
    // FNV-1a over the id's bytes, folded to 32 bits: enough to tell two players apart in a log,
    // never enough to recover the id.
    u64 h = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < 8; ++i) {
        h ^= (id >> (8 * i)) & 0xffu;
        h *= 0x100000001b3ull;
    }
    const u32 tag = (u32)(h ^ (h >> 32));
    static const char kHex[] = "0123456789abcdef";
    for (u32 i = 0; i < 8; ++i) out[i] = kHex[(tag >> (28 - 4 * i)) & 0xfu];
    out[8] = 0;
}
