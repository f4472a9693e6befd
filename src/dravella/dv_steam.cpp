/*
 * Loads the Steam flat API at run time and wraps its networking messages. dv_steam_load builds a
 * zeroed DvSteam locally: unless "--no-steam" is given, it finds and loads the library, resolves
 * every flat function by name into the api table and starts Steam. It then joins any lobby named
 * by "+connect_lobby". The finished record is copied into the DvSteam singleton on every path. The
 * message wrappers check for the ready state before touching the api.
 */
#include "dravella/dv_steam.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/host/kx_entry.h"
#include "lib/log.h"
#include "os/os_desktop.h"
#include "os/os_files.h"

// X-macro expansion of STEAM_FLAT_FUNCTIONS into their names; the order must match DvSteamApi's
// pointer fields, since dv_steam_resolve fills slot i from name i.
static const char* const kSteamSymbols[STEAM_FLAT_FUNCTION_COUNT] = {
#define STEAM_FLAT_NAME(name) #name,
    STEAM_FLAT_FUNCTIONS(STEAM_FLAT_NAME)
#undef STEAM_FLAT_NAME
};

// The library's path below the executable's folder: the "steam" subfolder when it holds the
// library, else the executable's folder itself; null when neither has it.
static const char* dv_steam_library_name(void) {
    static const char* const kNames[2] = {"steam/steam_api64.dll", "steam_api64.dll"};
    char path[1024];
    const u32 len = os_exe_path(path, sizeof(path));
    u32 folder = len;
    while (folder > 0 && path[folder - 1] != '/') --folder;
    if (folder == 0) return nullptr;
    for (const char* name : kNames) {
        const u32 name_len = (u32)strlen(name);
        // A candidate that would not fit in the 1024-byte buffer with its NUL is skipped.
        if (folder + name_len + 1 > sizeof(path)) continue;
        memcpy(path + folder, name, name_len + 1);
        if (os_file_exists(path)) return name;
    }
    return nullptr;
}

b32 dv_steam_resolve(OsDynlib* library, DvSteamApi* api) {
    // The api record is written as an array of pointers, so it must hold only function pointers,
    // in table order.
    void** slots = (void**)api;
    b32 all = 1;
    for (u32 i = 0; i < STEAM_FLAT_FUNCTION_COUNT; ++i) {
        slots[i] = os_dynlib_symbol(library, kSteamSymbols[i]);
        // A missing symbol is logged and the loop goes on, so one run names every missing
        // function.
        if (!slots[i]) {
            LOG_ERROR("dravella", "steam: missing symbol %", fa_cstr(kSteamSymbols[i]));
            all = 0;
        }
    }
    return all;
}

// Starts Steam on a library whose symbols all resolved: the state becomes failed or ready.
static void dv_steam_start(DvSteam* s) {
    char error[STEAM_ERR_MSG_BYTES];
    memset(error, 0, sizeof(error));
    const i32 code = s->api.SteamAPI_InitFlat(error);
    if (code != STEAM_INIT_OK) {
        // The last byte is forced to NUL so the log stays inside the buffer even if the library
        // filled it.
        error[sizeof(error) - 1] = 0;
        LOG_WARN("dravella", "steam: init failed (%): %, playing offline", fa_i32(code), fa_cstr(error));
        s->state = DV_STEAM_FAILED;
        return;
    }
    s->state = DV_STEAM_READY;
    s->api.SteamAPI_ManualDispatch_Init();
    s->pipe = s->api.SteamAPI_GetHSteamPipe();
    s->friends = s->api.SteamAPI_SteamFriends_v018();
    s->user = s->api.SteamAPI_SteamUser_v023();
    s->matchmaking = s->api.SteamAPI_SteamMatchmaking_v009();
    s->net_messages = s->api.SteamAPI_SteamNetworkingMessages_SteamAPI_v002();
    s->own_id = s->api.SteamAPI_ISteamUser_GetSteamID(s->user);
    const char* persona = s->api.SteamAPI_ISteamFriends_GetPersonaName(s->friends);
    fixed_string256_set_cstr(&s->persona, persona ? persona : "");
    char tag[9];
    // Only a hash tag of the user's id reaches the log.
    dv_steam_id_tag(s->own_id, tag);
    LOG_WARN("dravella", "steam: ready as % (%)", fa_cstr(s->persona.value), fa_cstr(tag));
}

void dv_steam_load(EcsWorld* w) {
    DvSteam prepared;
    // Zeroed so a skipped or failed load leaves state DV_STEAM_OFF with no library and no api.
    memset(&prepared, 0, sizeof(prepared));
    DvSteam* s = &prepared;
    if (!os_has_arg("--no-steam")) {
        const char* name = dv_steam_library_name();
        s->library = name ? os_dynlib_load(name) : nullptr;
        if (!s->library) {
            LOG_WARN("dravella", "steam: % not found, playing offline", fa_cstr("steam_api64.dll"));
        } else if (!dv_steam_resolve(s->library, &s->api)) {
            os_dynlib_unload(s->library);
            s->library = nullptr;
            // Cleared so no pointer into the unloaded library stays in the record.
            memset(&s->api, 0, sizeof(s->api));
        } else {
            dv_steam_start(s);
        }
    }
    if (s->state == DV_STEAM_READY) {
        // "+connect_lobby" carries the same text the game publishes as its "connect" presence.
        const char* connect = os_get_arg("+connect_lobby");
        const SteamId lobby = dv_steam_parse_lobby_id(connect);
        if (lobby != 0) dv_steam_join_lobby(s, lobby);
    }
    const i32 id = ecs_resource_ensure(w, sizeof(DvSteam), alignof(DvSteam), "DvSteam");
    // The whole record, including any lobby join started above, is copied into the singleton.
    memcpy(ecs_resource_get_or_alloc(w, id), s, sizeof(DvSteam));
}

b32 dv_steam_send_message(DvSteam* s, SteamId to, const void* data, u32 size, b32 reliable) {
    if (!s || s->state != DV_STEAM_READY || !data || size == 0) return 0;
    SteamNetworkingIdentity identity;
    memset(&identity, 0, sizeof(identity));
    s->api.SteamAPI_SteamNetworkingIdentity_SetSteamID64(&identity, to);
    const i32 flags = reliable ? DV_STEAM_SEND_RELIABLE : DV_STEAM_SEND_UNRELIABLE;
    return s->api.SteamAPI_ISteamNetworkingMessages_SendMessageToUser(s->net_messages, &identity, data, size, flags,
                                                                       DV_STEAM_MESSAGE_CHANNEL) == STEAM_RESULT_OK;
}

u32 dv_steam_receive_messages(DvSteam* s, SteamNetworkingMessage** out, u32 max) {
    if (!s || s->state != DV_STEAM_READY || !out || max == 0) return 0;
    const i32 n = s->api.SteamAPI_ISteamNetworkingMessages_ReceiveMessagesOnChannel(s->net_messages,
                                                                                   DV_STEAM_MESSAGE_CHANNEL, out,
                                                                                   (i32)max);
    // A negative count gives 0, and a count over max is cut to max.
    return n > 0 ? ((u32)n < max ? (u32)n : max) : 0;
}

void dv_steam_release_message(DvSteam* s, SteamNetworkingMessage* m) {
    if (s && s->state == DV_STEAM_READY && m) s->api.SteamAPI_SteamNetworkingMessage_t_Release(m);
}

SteamId dv_steam_message_sender(const SteamNetworkingMessage* m) {
    // 0 for any sender whose identity is not a Steam id.
    if (!m || m->peer.type != STEAM_IDENTITY_STEAM_ID) return 0;
    return m->peer.steam_id64;
}
