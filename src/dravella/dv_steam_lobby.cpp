// Steam lobbies: entering, failing, joining and leaving, the lobby list, admission with the
// password proof, the settings, the race start and the per-frame upkeep that turns a new start
// number into a netcode race.
//
// The lobby's data is outside input: every number is read as an unsigned decimal and checked the
// way a race start from a peer is. The password never leaves this process: the owner publishes only
// "locked"; a member publishes a proof bound to the lobby and to its own Steam id, so a proof copied
// from another member admits nobody, and the slow key derivation makes guessing from a proof
// expensive. The owner publishes its verdicts under "admitted" and "refused".
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_net.h"
#include "dravella/dv_steam.h"
#include "engine/ecs/ecs_entity.h"
#include "lib/log.h"
#include "lib/unicode.h"

namespace {

// PBKDF2 round count for dv_lobby_pass_key; a proof can only match if owner and member derive with
// the same count.
const u32 kPassIterations = 100000;

b32 dv_lobby_ready(const DvSteam* s) { return s && s->state == DV_STEAM_READY; }

// Looks up an ECS resource by name and casts it to T; it gives null when there is no world or no
// such resource, so callers test each pointer.
template <typename T>
T* dv_lobby_res(EcsWorld* w, const char* name) {
    if (!w) return nullptr;
    const i32 id = ecs_resource_find(w, name);
    return id < 0 ? nullptr : (T*)ecs_resource_get(w, id);
}

// A null answer becomes "", so callers can index [0] or strcmp the result without a null check.
const char* dv_lobby_data(DvSteam* s, const char* key) {
    const char* v = s->api.SteamAPI_ISteamMatchmaking_GetLobbyData(s->matchmaking, s->lobby_id, key);
    return v ? v : "";
}

void dv_lobby_write(DvSteam* s, const char* key, const char* value) {
    s->api.SteamAPI_ISteamMatchmaking_SetLobbyData(s->matchmaking, s->lobby_id, key, value);
}

// The whole slice as an unsigned decimal that fits in 64 bits: a number that does not fit is no
// number, never one that wrapped.
b32 dv_lobby_parse_u64_len(const char* p, u32 len, u64* out) {
    if (len == 0) return 0;
    u64 v = 0;
    for (u32 i = 0; i < len; ++i) {
        // Any non-digit, including a sign, space or colon, makes the whole slice no number.
        if (p[i] < '0' || p[i] > '9') return 0;
        const u64 d = (u64)(p[i] - '0');
        // Rejects before v*10+d could pass UINT64_MAX. For "18446744073709551615" the last step
        // has v = 1844674407370955161 and d = 5, which equals the bound, so the text is kept. A
        // last digit 6 lowers the bound to 1844674407370955160, so that text is rejected.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    *out = v;
    return 1;
}

// The whole text as an unsigned decimal that fits in 64 bits.
b32 dv_lobby_parse_u64(const char* text, u64* out) { return text && dv_lobby_parse_u64_len(text, cstr_len(text), out); }

u32 dv_lobby_number_or(const char* text, u32 fallback) {
    u64 v = 0;
    // Falls back on text that is no number and on values above 32 bits: "4294967296" gives
    // fallback, "4294967295" gives itself.
    return dv_lobby_parse_u64(text, &v) && v <= 0xffffffffull ? (u32)v : fallback;
}

// Decimal text of v into out (at least 21 bytes); returns the length.
u32 dv_lobby_decimal(u64 v, char* out) {
    // Digits come out lowest first into tmp and are copied reversed: 407 gives "704" in tmp, "407"
    // in out, n = 3. UINT64_MAX has 20 digits, hence 21 bytes with the terminator. Zero still
    // writes "0" because the loop runs once.
    char tmp[21];
    u32 n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (u32 i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return n;
}

void dv_lobby_write_number(DvSteam* s, const char* key, u64 value) {
    char text[21];
    dv_lobby_decimal(value, text);
    dv_lobby_write(s, key, text);
}

// Lowest byte first, so the salt and the proof message are the same bytes on any host.
void dv_lobby_le64(u64 v, u8* out) {
    for (u32 i = 0; i < 8; ++i) out[i] = (u8)(v >> (8 * i));
}

// A 64-bit xor-and-multiply fingerprint of a proof text. dv_lobby_check_proof keeps it to tell
// whether a member's proof changed, without storing the proof.
u64 dv_lobby_tag(const char* text) {
    u64 h = 0xcbf29ce484222325ull;
    for (const char* p = text; *p; ++p) {
        h ^= (u8)*p;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Only a value starting with '1' counts; a missing key reads as "" and so as unlocked.
b32 dv_lobby_locked(DvSteam* s) { return dv_lobby_data(s, "locked")[0] == '1'; }

b32 dv_lobby_is_invited(const DvSteam* s, SteamId member) {
    // invited_count is clamped to the array size, so the loop never reads past invited.
    const u32 n = s->invited_count < (u32)DV_STEAM_INVITED ? s->invited_count : (u32)DV_STEAM_INVITED;
    for (u32 i = 0; i < n; ++i)
        if (s->invited[i] == member) return 1;
    return 0;
}

}  // namespace

// Searches a space-separated list of "id" or "id:count" words, as published under "admitted" and
// "refused". For "90 76:2" and id 76 it returns 1 with count 2. A word without a colon sets count
// to 0. The first valid entry for id wins, and a null list gives 0.
b32 dv_lobby_list_has(const char* list, SteamId id, u32* count) {
    if (!list) return 0;
    StrTokenizer words;
    str_tokenizer_init(&words, str_from_cstr(list), " ");
    String word;
    while (str_tokenizer_next(&words, &word)) {
        u32 colon = 0;
        while (colon < word.len && word.value[colon] != ':') ++colon;
        u64 v = 0, c = 0;
        // A number that does not fit is no number: its entry names nobody.
        if (!dv_lobby_parse_u64_len(word.value, colon, &v) || v != id) continue;
        // A count that is no number or exceeds 32 bits skips only this word; later words are still
        // searched.
        if (colon < word.len &&
            (!dv_lobby_parse_u64_len(word.value + colon + 1, word.len - colon - 1, &c) || c > 0xFFFFFFFFull))
            continue;
        if (count) *count = (u32)c;
        return 1;
    }
    return 0;
}

namespace {

// The owner's key for the current lobby, derived once from `password`.
b32 dv_lobby_owner_key(DvSteam* s) {
    // The key is cached per lobby id, so the slow derivation runs once per lobby rather than once
    // per checked member. Lobby 0 never counts as cached.
    if (s->pass_key_lobby == s->lobby_id && s->lobby_id != 0) return 1;
    // Without a password there is no key, and every proof check fails.
    if (s->password.len == 0) return 0;
    if (!dv_lobby_pass_key(s->lobby_id, s->password.value, s->password.len, s->pass_key)) return 0;
    s->pass_key_lobby = s->lobby_id;
    return 1;
}

// Finds member's verdict, adding one when make is set. It returns null when nothing is found and
// make is clear, or when the table is full and every slot holds failures.
DvLobbyVerdict* dv_lobby_verdict(DvSteam* s, SteamId member, b32 make) {
    for (u32 i = 0; i < s->verdict_count; ++i)
        if (s->verdicts[i].member == member) return &s->verdicts[i];
    if (!make) return nullptr;
    if (s->verdict_count < DV_LOBBY_VERDICTS) {
        DvLobbyVerdict* v = &s->verdicts[s->verdict_count++];
        memset(v, 0, sizeof *v);
        v->member = member;
        return v;
    }
    // Full: a verdict without failures gives way (it costs one more check); refusals are kept.
    for (u32 i = 0; i < DV_LOBBY_VERDICTS; ++i)
        if (s->verdicts[i].failures == 0) {
            memset(&s->verdicts[i], 0, sizeof s->verdicts[i]);
            s->verdicts[i].member = member;
            return &s->verdicts[i];
        }
    return nullptr;
}

// The owner checks a member's proof; each different wrong proof counts once.
b32 dv_lobby_check_proof(DvSteam* s, SteamId member) {
    const char* proof =
        s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(s->matchmaking, s->lobby_id, member, "pass");
    // A missing or empty proof is refused without touching the verdict table, so it costs no
    // failure.
    if (!proof || !*proof) return 0;
    DvLobbyVerdict* v = dv_lobby_verdict(s, member, 0);
    // After DV_LOBBY_PROOF_TRIES wrong proofs, nothing from this member is derived or compared
    // again.
    if (v && v->failures >= DV_LOBBY_PROOF_TRIES) return 0;
    const u64 tag = dv_lobby_tag(proof);
    // A proof identical to the last one returns the stored result without recomputing. That is why
    // resending one wrong proof adds no second failure.
    if (v && v->proof_tag == tag) return v->admitted;
    if (!dv_lobby_owner_key(s)) return 0;
    char expected[DV_LOBBY_PROOF_CHARS + 1];
    if (!dv_lobby_pass_proof(s->pass_key, s->lobby_id, member, expected)) return 0;
    // Length is checked first, so CRYPTO_memcmp always reads DV_LOBBY_PROOF_CHARS bytes that
    // exist. Its timing does not depend on where the texts differ.
    const b32 match = strlen(proof) == DV_LOBBY_PROOF_CHARS &&
                      CRYPTO_memcmp(proof, expected, DV_LOBBY_PROOF_CHARS) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    v = dv_lobby_verdict(s, member, 1);
    // When no slot can be had, the result is not stored and the member stays refused.
    if (!v) return 0;
    v->proof_tag = tag;
    v->admitted = match ? 1u : 0u;
    if (!match) v->failures += 1;
    return match;
}

// The owner publishes who it admits and who it refused, when that changed.
void dv_lobby_publish_verdicts(DvSteam* s) {
    if (!dv_lobby_locked(s)) return;
    // Each admitted entry is at most 20 digits plus a space; a refused entry adds a colon and the
    // failure count.
    char admitted[DV_STEAM_LOBBY_MEMBERS * 22 + 1];
    char refused[DV_STEAM_LOBBY_MEMBERS * 33 + 1];
    u32 na = 0, nr = 0;
    admitted[0] = refused[0] = 0;
    const u32 members = dv_steam_member_count(s);
    for (u32 m = 0; m < members && m < DV_STEAM_LOBBY_MEMBERS; ++m) {
        const SteamId id =
            s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(s->matchmaking, s->lobby_id, (i32)m);
        // The owner and empty ids appear in neither list.
        if (id == 0 || id == s->own_id) continue;
        // On the owner, dv_lobby_admits checks invitations and proofs, so this once-a-second pass
        // is also where new proofs get checked.
        if (dv_lobby_admits(s, id)) {
            if (na) admitted[na++] = ' ';
            na += dv_lobby_decimal(id, admitted + na);
            continue;
        }
        const DvLobbyVerdict* v = dv_lobby_verdict(s, id, 0);
        // A member with no failures is merely not yet admitted and is listed nowhere.
        if (!v || v->failures == 0) continue;
        if (nr) refused[nr++] = ' ';
        nr += dv_lobby_decimal(id, refused + nr);
        refused[nr++] = ':';
        nr += dv_lobby_decimal(v->failures, refused + nr);
    }
    // Each key is rewritten only when its text changed, so steady verdicts cause no lobby data
    // traffic.
    if (strcmp(dv_lobby_data(s, "admitted"), admitted) != 0) dv_lobby_write(s, "admitted", admitted);
    if (strcmp(dv_lobby_data(s, "refused"), refused) != 0) dv_lobby_write(s, "refused", refused);
}

// A member learns the owner's verdict on it.
void dv_lobby_read_verdict(DvSteam* s) {
    if (!dv_lobby_locked(s)) {
        s->unlocked = 1;
        return;
    }
    // A member stays unlocked only while the owner's "admitted" list names it. wrong_passwords is
    // the count the owner reports for it, or 0 when it is not listed.
    s->unlocked = dv_lobby_list_has(dv_lobby_data(s, "admitted"), s->own_id, nullptr) ? 1u : 0u;
    u32 count = 0;
    s->wrong_passwords = dv_lobby_list_has(dv_lobby_data(s, "refused"), s->own_id, &count) ? count : 0;
}

void dv_lobby_presence(DvSteam* s) {
    // The prefix is 15 characters, so the decimal starts at offset 15; 15 + 20 digits + terminator
    // fits in 40 bytes.
    char connect[40] = "+connect_lobby ";
    dv_lobby_decimal(s->lobby_id, connect + 15);
    s->api.SteamAPI_ISteamFriends_SetRichPresence(s->friends, "connect", connect);
    s->api.SteamAPI_ISteamFriends_SetRichPresence(s->friends, "status",
                                                  s->is_owner ? "Hosting a Vorthane lobby" : "In a Vorthane lobby");
}

}  // namespace

b32 dv_lobby_pass_key(SteamId lobby, const char* text, u32 length, u8 key[64]) {
    // Zeroing first means a failed call leaves no partial key behind.
    memset(key, 0, 64);
    if (!text || length == 0) return 0;
    u8 salt[8];
    // The salt is the lobby id, so one password yields a different key in each lobby.
    dv_lobby_le64(lobby, salt);
    if (PKCS5_PBKDF2_HMAC(text, (int)length, salt, sizeof salt, (int)kPassIterations, EVP_sha512(), 64, key) != 1) {
        LOG_ERROR("dravella", "steam: lobby password key could not be derived (%)", fa_u64(lobby));
        memset(key, 0, 64);
        return 0;
    }
    return 1;
}

b32 dv_lobby_pass_proof(const u8 key[64], SteamId lobby, SteamId member, char out[DV_LOBBY_PROOF_CHARS + 1]) {
    out[0] = 0;
    // The message is the lobby id followed by the member id. A proof therefore holds only for that
    // member in that lobby.
    u8 message[16];
    dv_lobby_le64(lobby, message);
    dv_lobby_le64(member, message + 8);
    u8 mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // Any digest length but 64 counts as failure, since the hex loop reads exactly 64 bytes.
    if (!HMAC(EVP_sha512(), key, 64, message, sizeof message, mac, &mac_len) || mac_len != 64) {
        LOG_ERROR("dravella", "steam: lobby password proof failed (%)", fa_u64(lobby));
        return 0;
    }
    static const char kHex[] = "0123456789abcdef";
    // Each byte becomes two lowercase hex digits, high nibble first: 0x3a gives "3a", so 64 bytes
    // give 128 characters.
    for (u32 i = 0; i < 64; ++i) {
        out[2 * i] = kHex[mac[i] >> 4];
        out[2 * i + 1] = kHex[mac[i] & 0xf];
    }
    out[DV_LOBBY_PROOF_CHARS] = 0;
    OPENSSL_cleanse(mac, sizeof mac);
    return 1;
}

// The member's side: derives the key and its own proof in one call, then wipes the key before
// returning.
b32 dv_lobby_pass_hash(SteamId lobby, SteamId member, const char* text, u32 length,
                       char out[DV_LOBBY_PROOF_CHARS + 1]) {
    out[0] = 0;
    u8 key[64];
    const b32 ok = dv_lobby_pass_key(lobby, text, length, key) && dv_lobby_pass_proof(key, lobby, member, out);
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

void dv_steam_enter_lobby(DvSteam* s, SteamId lobby) {
    if (!dv_lobby_ready(s)) return;
    // State and id are set first because dv_lobby_set_settings writes nothing unless the state is
    // IN, and every write below goes to lobby_id.
    s->lobby_state = DV_STEAM_LOBBY_IN;
    s->lobby_id = lobby;
    s->lobby_call = 0;
    // Ownership is read from Steam rather than assumed from having created the lobby;
    // dv_lobby_upkeep re-reads it every frame.
    s->is_owner = s->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(s->matchmaking, lobby) == s->own_id;
    fixed_string64_set(&s->status, "");
    if (s->is_owner) {
        const DvNetStart settings = s->settings;
        dv_lobby_set_settings(s, &settings);
        dv_lobby_write(s, "game", "vorthane");
        dv_lobby_write(s, "host", s->persona.value);
        // Only "1" or "0" is published; the password itself never reaches lobby data.
        dv_lobby_write(s, "locked", s->password.len ? "1" : "0");
        dv_lobby_write(s, "pilots", "1");
        dv_lobby_write(s, "racing", "0");
        s->api.SteamAPI_ISteamMatchmaking_SetLobbyJoinable(s->matchmaking, lobby, true);
        // Deriving now keeps the first member's proof check from paying for the slow derivation.
        if (s->password.len) dv_lobby_owner_key(s);
    } else {
        // A guest takes the owner's published settings and keeps its own wherever a key is missing
        // or invalid.
        const DvNetStart defaults = s->settings;
        s->settings = dv_lobby_read_settings(s, &defaults);
    }
    dv_lobby_presence(s);
    // The current start number counts as already seen, so a start announced before entry launches
    // nothing here.
    s->start_seen = dv_lobby_number_or(dv_lobby_data(s, "start"), 0);
    s->start_new = 0;
    // A guest entering a racing lobby is marked to join that race as a spectator during upkeep.
    s->join_racing = !s->is_owner && dv_lobby_number_or(dv_lobby_data(s, "racing"), 0) != 0;
    // A guest in a locked lobby stays locked until the owner's verdict names it.
    s->unlocked = s->is_owner || !dv_lobby_locked(s);
    s->wrong_passwords = 0;
    s->api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData(s->matchmaking, lobby, "ready", "0");
    LOG_WARN("dravella", "steam: in lobby % as %", fa_u64(lobby), fa_cstr(s->is_owner ? "host" : "guest"));
}

void dv_steam_lobby_failed(DvSteam* s, const char* text) {
    s->lobby_state = DV_STEAM_LOBBY_NONE;
    s->lobby_call = 0;
    fixed_string64_set(&s->status, text);
    LOG_WARN("dravella", "steam: lobby: %", fa_cstr(text));
}

void dv_steam_create_lobby(DvSteam* s) {
    // A second create while one is pending is ignored; any other lobby is left first.
    if (!dv_lobby_ready(s) || s->lobby_state == DV_STEAM_LOBBY_CREATING) return;
    if (s->lobby_state != DV_STEAM_LOBBY_NONE) dv_steam_leave_lobby(s);
    s->lobby_state = DV_STEAM_LOBBY_CREATING;
    s->lobby_call = s->api.SteamAPI_ISteamMatchmaking_CreateLobby(
        s->matchmaking, s->friends_only ? STEAM_LOBBY_FRIENDS_ONLY : STEAM_LOBBY_PUBLIC, DV_STEAM_LOBBY_MEMBERS);
}

void dv_steam_join_lobby(DvSteam* s, SteamId lobby) {
    LOG_WARN("dravella", "steam: joining lobby %", fa_u64(lobby));
    // Logged before the checks, so ignored requests appear in the log too.
    if (!dv_lobby_ready(s) || lobby == 0) return;
    if (s->lobby_state == DV_STEAM_LOBBY_IN && s->lobby_id == lobby) return;
    dv_steam_leave_lobby(s);
    s->lobby_state = DV_STEAM_LOBBY_JOINING;
    s->lobby_call = s->api.SteamAPI_ISteamMatchmaking_JoinLobby(s->matchmaking, lobby);
}

void dv_steam_leave_lobby(DvSteam* s) {
    if (!dv_lobby_ready(s)) return;
    if (s->lobby_state == DV_STEAM_LOBBY_IN) {
        // Steam is told to leave, and rich presence is cleared, only when a lobby was actually
        // entered.
        s->api.SteamAPI_ISteamMatchmaking_LeaveLobby(s->matchmaking, s->lobby_id);
        s->api.SteamAPI_ISteamFriends_ClearRichPresence(s->friends);
    }
    const DvNetStart settings = s->settings;
    const u32 friends_only = s->friends_only;
    const String64Bytes password = s->password;
    // Every field from lobby_state to the end of DvSteam is wiped. Settings, friends_only and
    // password are saved and restored around the wipe so they survive it. Any field placed after
    // lobby_state is cleared on each leave.
    u8* from = (u8*)&s->lobby_state;
    OPENSSL_cleanse(from, (size_t)((u8*)(s + 1) - from));
    s->settings = settings;
    s->friends_only = friends_only;
    s->password = password;
}

u32 dv_steam_member_count(DvSteam* s) {
    if (!dv_lobby_ready(s) || s->lobby_state != DV_STEAM_LOBBY_IN) return 0;
    const i32 n = s->api.SteamAPI_ISteamMatchmaking_GetNumLobbyMembers(s->matchmaking, s->lobby_id);
    // A negative count from Steam is taken as zero.
    return n > 0 ? (u32)n : 0;
}

b32 dv_lobby_admits(DvSteam* s, SteamId member) {
    // Outside a lobby, or in an unlocked one, everyone is admitted.
    if (!dv_lobby_ready(s) || s->lobby_state != DV_STEAM_LOBBY_IN) return 1;
    if (!dv_lobby_locked(s)) return 1;
    const SteamId owner = s->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(s->matchmaking, s->lobby_id);
    if (member == owner) return 1;
    // A guest has no key, so it goes by the owner's published "admitted" list.
    if (owner != s->own_id) return dv_lobby_list_has(dv_lobby_data(s, "admitted"), member, nullptr);
    // Invited members are admitted by the owner without a proof.
    if (dv_lobby_is_invited(s, member)) return 1;
    return dv_lobby_check_proof(s, member);
}

void dv_steam_request_lobby_list(DvSteam* s) {
    // Only one request runs at a time; while a call is pending this does nothing.
    if (!dv_lobby_ready(s) || s->list_call != 0) return;
    // Filters apply to the RequestLobbyList call that follows, so they are set again before each
    // one.
    s->api.SteamAPI_ISteamMatchmaking_AddRequestLobbyListStringFilter(s->matchmaking, "game", "vorthane",
                                                                      STEAM_LOBBY_COMPARISON_EQUAL);
    s->api.SteamAPI_ISteamMatchmaking_AddRequestLobbyListDistanceFilter(s->matchmaking, STEAM_LOBBY_DISTANCE_WORLDWIDE);
    s->api.SteamAPI_ISteamMatchmaking_AddRequestLobbyListResultCountFilter(s->matchmaking, DV_STEAM_LOBBY_LIST);
    s->list_call = s->api.SteamAPI_ISteamMatchmaking_RequestLobbyList(s->matchmaking);
    s->list_timer = 6.0f;
}

void dv_steam_lobby_list_results(DvSteam* s, u32 count) {
    if (!dv_lobby_ready(s)) return;
    s->lobby_list_count = 0;
    // Results beyond DV_STEAM_LOBBY_LIST are dropped, and zero lobby ids take no entry.
    for (u32 i = 0; i < count && s->lobby_list_count < DV_STEAM_LOBBY_LIST; ++i) {
        const SteamId lobby = s->api.SteamAPI_ISteamMatchmaking_GetLobbyByIndex(s->matchmaking, (i32)i);
        if (lobby == 0) continue;
        auto get = [&](const char* key) {
            const char* v = s->api.SteamAPI_ISteamMatchmaking_GetLobbyData(s->matchmaking, lobby, key);
            return v ? v : "";
        };
        DvLobbyListEntry* e = &s->lobby_list[s->lobby_list_count++];
        memset(e, 0, sizeof *e);
        e->lobby = lobby;
        const char* host = get("host");
        if (!*host) host = "PILOT";
        // Cut to at most 63 bytes without splitting a UTF-8 character.
        fixed_string64_set_len(&e->host, host, utf8_cut(host, cstr_len(host), 63));
        e->pilots = dv_lobby_number_or(get("pilots"), 1);
        // Missing keys show world 0, 3 laps, items 1. The values then pass the same check as a
        // peer's race start, with world 0 as fallback.
        DvNetStart shown = {dv_lobby_number_or(get("world"), 0), dv_lobby_number_or(get("laps"), 3),
                            dv_lobby_number_or(get("items"), 1), 1};
        shown = dv_net_checked_start(&shown, 0);
        e->world = shown.world;
        e->laps = shown.laps;
        e->items = shown.items;
        e->racing = dv_lobby_number_or(get("racing"), 0) != 0;
        e->locked = dv_lobby_number_or(get("locked"), 0) != 0;
    }
}

DvNetStart dv_lobby_read_settings(DvSteam* s, const DvNetStart* defaults) {
    DvNetStart r = *defaults;
    if (!dv_lobby_ready(s) || s->lobby_state != DV_STEAM_LOBBY_IN) return r;
    // A key that is missing or no 32-bit number keeps the default's value.
    r.world = dv_lobby_number_or(dv_lobby_data(s, "world"), defaults->world);
    r.laps = dv_lobby_number_or(dv_lobby_data(s, "laps"), defaults->laps);
    r.items = dv_lobby_number_or(dv_lobby_data(s, "items"), defaults->items);
    r.ai = dv_lobby_number_or(dv_lobby_data(s, "ai"), defaults->ai);
    // The default world is the fallback only when it is itself in range; otherwise world 0 is.
    return dv_net_checked_start(&r, defaults->world < DV_WORLD_COUNT ? defaults->world : 0);
}

void dv_lobby_set_settings(DvSteam* s, const DvNetStart* settings) {
    // The owner's own settings go to every member: they are held to what a member accepts.
    s->settings = dv_net_checked_start(settings, settings->world < DV_WORLD_COUNT ? settings->world : 0);
    if (!dv_lobby_ready(s) || s->lobby_state != DV_STEAM_LOBBY_IN) return;
    if (s->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(s->matchmaking, s->lobby_id) != s->own_id) return;
    dv_lobby_write_number(s, "world", s->settings.world);
    dv_lobby_write_number(s, "laps", s->settings.laps);
    dv_lobby_write_number(s, "items", s->settings.items);
    dv_lobby_write_number(s, "ai", s->settings.ai);
}

void dv_lobby_set_number(DvSteam* s, const char* key, u32 value) {
    if (!dv_lobby_ready(s) || s->lobby_state != DV_STEAM_LOBBY_IN) return;
    dv_lobby_write_number(s, key, value);
}

void dv_lobby_start_race(DvSteam* s) {
    if (!dv_lobby_ready(s) || s->lobby_state != DV_STEAM_LOBBY_IN) return;
    if (s->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(s->matchmaking, s->lobby_id) != s->own_id) return;
    // Seat 0 is the owner, and admitted members fill the rest in ascending id order by insertion.
    // With owner 50 and members 90 then 30, the seats end as 50, 30, 90, and unused seats stay 0.
    SteamId seats[DV_NET_SLOTS] = {};
    seats[0] = s->own_id;
    u32 count = 1;
    const u32 members = dv_steam_member_count(s);
    for (u32 m = 0; m < members && m < DV_NET_SLOTS && count < DV_NET_SLOTS; ++m) {
        const SteamId id =
            s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(s->matchmaking, s->lobby_id, (i32)m);
        if (id == 0 || id == s->own_id || !dv_lobby_admits(s, id)) continue;
        u32 at = count++;
        // Stopping at 1 keeps the owner in seat 0.
        while (at > 1 && seats[at - 1] > id) {
            seats[at] = seats[at - 1];
            --at;
        }
        seats[at] = id;
    }
    for (u32 i = 0; i < DV_NET_SLOTS; ++i) {
        // key[4] holds one digit, so the names slot0 to slot9 cover at most ten slots.
        char key[8] = "slot0";
        key[4] = (char)('0' + i);
        dv_lobby_write_number(s, key, seats[i]);
    }
    // Seats are written before the start number that announces them. Each process seeing start
    // rise above its start_seen then begins that race.
    dv_lobby_write_number(s, "start", (u64)s->start_seen + 1);
}

void dv_lobby_upkeep(EcsWorld* w, DvSteam* s, f32 dt) {
    if (!dv_lobby_ready(s) || s->lobby_state != DV_STEAM_LOBBY_IN) return;
    // new_owner is true only on the frame ownership passes to this process.
    const u32 was_owner = s->is_owner;
    s->is_owner = s->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(s->matchmaking, s->lobby_id) == s->own_id;
    const b32 new_owner = s->is_owner && !was_owner;
    s->upkeep_timer -= dt;
    DvFlow* flow = dv_lobby_res<DvFlow>(w, "DvFlow");
    DvCircuits* circuits = dv_lobby_res<DvCircuits>(w, "DvCircuits");
    const b32 pre_race = flow && flow->state == DV_FLOW_PRE_RACE;
    if (s->is_owner) {
        // The owner refreshes pilots, racing, host and verdicts once a second, not every frame.
        if (s->upkeep_timer <= 0.0f) {
            s->upkeep_timer = 1.0f;
            dv_lobby_write_number(s, "pilots", dv_steam_member_count(s));
            // "racing" is 1 while a lobby flow is past pre-race; guests read it on entry to decide
            // on spectating.
            dv_lobby_write(s, "racing", flow && flow->lobby && !pre_race ? "1" : "0");
            if (new_owner) dv_lobby_write(s, "host", s->persona.value);
            dv_lobby_publish_verdicts(s);
        }
        // In pre-race the owner publishes the circuit picked in DvCircuits whenever it differs. A
        // new owner republishes its settings once.
        if (new_owner || (pre_race && circuits && circuits->pending != s->settings.world)) {
            DvNetStart next = s->settings;
            if (circuits && circuits->pending < DV_WORLD_COUNT) next.world = circuits->pending;
            dv_lobby_set_settings(s, &next);
        }
        if (new_owner) s->unlocked = 1;
    } else {
        const DvNetStart defaults = s->settings;
        s->settings = dv_lobby_read_settings(s, &defaults);
        // Guests mirror the owner's world into the pre-race circuit pick.
        if (pre_race && circuits) circuits->pending = s->settings.world;
        dv_lobby_read_verdict(s);
    }
    const u32 start = dv_lobby_number_or(dv_lobby_data(s, "start"), 0);
    // Only a higher number is a new start; an equal or lower one is ignored.
    if (start > s->start_seen) {
        s->start_seen = start;
        s->start_new = 1;
    }
    if (s->join_racing) {
        // A mid-race joiner waits for pre-race. If no new start has come by then, it spectates the
        // last seen start; otherwise it goes on to begin the new race below.
        if (!pre_race) return;
        if (!s->start_new) {
            s->join_racing = 0;
            dv_net_spectate_race(w, s, s->start_seen);
            dv_net_queue_start(w, &s->settings);
        }
    }
    DvActions* actions = dv_lobby_res<DvActions>(w, "DvActions");
    // In pre-race, confirm is cleared until a new start arrives, so a lobby race begins only from
    // the lobby's start number.
    if (pre_race && !s->start_new && actions) actions->pressed &= ~(u32)DV_ACT_CONFIRM;
    // Consumes start_new, begins the netcode race with its start number, queues the checked
    // settings and resets ready for the next round.
    if (s->start_new && pre_race) {
        s->start_new = 0;
        dv_net_begin_steam_race(w, s, s->start_seen);
        dv_net_queue_start(w, &s->settings);
        s->api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData(s->matchmaking, s->lobby_id, "ready", "0");
        LOG_WARN("dravella", "steam: lobby race: world % / % laps / items % / ai %", fa_u32(s->settings.world),
                 fa_u32(s->settings.laps), fa_u32(s->settings.items), fa_u32(s->settings.ai));
    }
}
