// Race netcode: the state `DvNet` of an online race between up to eight pilots, the packed race
// messages they exchange, the per-frame driver, the pods driven by received snapshots and the
// follow view of a pilot who has finished or only watches.
//
// Three modes: off (every race is local), Steam (the pilots of a lobby over Steam networking
// messages) and loopback (a test race between processes over UDP on 127.0.0.1, chosen with
// "--net-host <pilots>" or "--net-join"). Slot 0 is always the host; standings entry k and slot s
// correspond by swapping the own slot with 0 (dv_net_slot_entry).
//
// Messages are outside input. Every message is tied to the transport source it came from (the
// sender's UDP port or Steam id, resolved to a slot by dv_net_source_slot): a message whose
// `sender` byte differs from its source is dropped, a guest listens only to the host, and the host
// takes poses, loaded and finish reports only from active, undropped guests. Non-finite or absurd
// values are dropped rather than applied.
//
// Rules for callers: everything runs on the main lane inside the game frame. dv_net_init once at
// game init; dv_net_system once a frame before the fixed steps; dv_net_correct_remote_pod from
// the pod step for every racer whose remote pod record is present. Log lines use the category
// "dravella" and begin "net: ".
#pragma once
#include "dravella/dv_steam.h"
#include "lib/base.h"
#include "lib/strings.h"

struct EcsWorld;
struct OsUdpSocket;
struct DvCar;
struct DvPod;
struct DvCarPose;
struct DvRemotePod;

enum DvNetMode { DV_NET_OFF = 0, DV_NET_STEAM = 1, DV_NET_LOOPBACK = 2 };

enum DvNetMsgKind {
    DV_NET_MSG_SNAPSHOT = 1,
    DV_NET_MSG_LOADED = 2,
    DV_NET_MSG_GO = 3,
    DV_NET_MSG_HELLO = 4,
    DV_NET_MSG_WELCOME = 5,
    DV_NET_MSG_START = 6,
    DV_NET_MSG_FINISH_TIME = 7,
    DV_NET_MSG_RESULTS = 8,
    DV_NET_MSG_NEXT_RACE = 9,
};

enum {
    DV_NET_SLOTS = 8,
    DV_NET_HOST_PORT = 27600,
    DV_NET_NO_SLOT = 8,  // a transport source that holds no slot
    DV_NET_SNAP_BOOSTING = 0x1,
    DV_NET_SNAP_DRIFTING = 0x2,
    DV_NET_MAX_MESSAGE = 2048,
};

// Every message opens with this header; multi-byte fields are little-endian on the wire.
struct DvNetMsgHeader {
    u8 kind;    // DvNetMsgKind
    u8 sender;  // the sending pilot's slot
    u8 arg_a;
    u8 arg_b;
    u32 race_id;  // 0 only in hello and welcome
};
static_assert(sizeof(DvNetMsgHeader) == 8, "the message header is 8 bytes");

// One pod's pose in a snapshot message.
struct DvNetSnapshot {
    u32 slot;
    u32 flags;  // DV_NET_SNAP_*
    f32 position[3];
    f32 rotation[4];  // x, y, z, w
    f32 velocity[3];
    f32 throttle;
};
static_assert(sizeof(DvNetSnapshot) == 52, "a snapshot entry is 52 bytes");

// One line of the finish order.
struct DvNetResult {
    u32 slot;
    u32 finished;  // 0 or 1
    f32 time;      // race seconds of a finished pilot
    f32 progress;
};
static_assert(sizeof(DvNetResult) == 16, "a result entry is 16 bytes");

struct DvNetSlot {
    u32 active;
    u32 remote;  // the pod follows received snapshots
    u32 dropped;
    u64 steam_id;
    u16 port;  // loopback: the pilot's UDP port
    String64Bytes name;
    u32 has_snapshot;
    f32 position[3];
    f32 rotation[4];
    f32 velocity[3];
    f32 throttle;
    u32 flags;
    f32 silence;  // seconds since the last snapshot (on the host also loaded message)
    u32 loaded;
    u32 finished;
    f32 finish_time;
};

// A transport for tests: two worlds in one process exchange messages through it instead of
// sockets. send may drop a message (a lossy link); recv returns the next message's size (0: none)
// and the sender's port, which stands for the transport source as a UDP port would.
struct DvNetLink {
    void* user;
    void (*send)(void* user, u16 from_port, u16 to_port, const void* data, u32 size);
    u32 (*recv)(void* user, u16 own_port, void* buffer, u32 capacity, u16* from_port);
    u16 port;  // the port this world stands on
};

struct DvNet {
    u32 mode;  // DvNetMode
    u32 host;
    u32 own_slot;  // always below 8
    u32 race_id;   // 0: no race
    DvNetSlot slots[DV_NET_SLOTS];
    u32 start_pending;
    DvNetStart start;
    u32 start_applied;
    u32 go;
    f32 hold_time;
    f32 snapshot_timer;
    f32 go_timer;
    f32 loaded_timer;
    u32 flow_serial;
    OsUdpSocket* socket;
    u32 pilot_count;  // loopback host: 2 to 8
    u32 welcomed;
    u32 start_sent;
    f32 hello_timer;
    DvNetResult results[DV_NET_SLOTS];
    u32 result_count;
    u32 race_called;
    f32 call_timer;
    f32 results_timer;
    u32 finish_confirmed;
    f32 finish_timer;
    u32 follow_slot;
    u32 spectating;
    u32 spectator_count;
    u64 spectators[8];
    f32 spectator_timer;
    u32 follow_list[DV_NET_SLOTS];
    SteamNetworkingIdentity identity;  // scratch for Steam sends, zeroed before each use
    u32 sent_count;
    u32 received_count;
    DvNetLink* link;  // tests only: replaces the socket when set
    u16 host_port;    // loopback: the host's UDP port (27600 in the game)
};

// Registers `DvNet`; the options "--net-host <pilots>" and "--net-join" choose loopback mode.
void dv_net_init(EcsWorld* w);
// Prepares the record dv_net_init registers from the process's options, the loopback host on
// host_port; opens the loopback socket unless link is given.
void dv_net_prepare(DvNet* net, u16 host_port, DvNetLink* link);
// Registers `DvNet` as a copy of a prepared record.
void dv_net_register(EcsWorld* w, const DvNet* net);
// The per-frame driver.
void dv_net_system(EcsWorld* w, f32 dt);

// The standings entry of a slot and back (the mapping is its own inverse).
u32 dv_net_slot_entry(const DvNet* net, u32 slot);
// The slot a transport source holds: a loopback port or a Steam id; DV_NET_NO_SLOT for none.
u32 dv_net_source_slot(const DvNet* net, u16 port, u64 steam_id);

// Applies one received message. source_slot is what the transport source holds
// (dv_net_source_slot), source_port the loopback sender's UDP port (0 over Steam).
void dv_net_parse(EcsWorld* w, DvNet* net, const void* data, u32 size, u32 source_slot, u16 source_port);

// The protocol steps the driver runs.
void dv_net_loopback_lobby(EcsWorld* w, DvNet* net, f32 dt);
void dv_net_countdown_hold(EcsWorld* w, DvNet* net, DvSteam* steam, f32 dt);
void dv_net_report_finish(EcsWorld* w, DvNet* net, DvSteam* steam, f32 dt);
void dv_net_host_results(EcsWorld* w, DvNet* net, DvSteam* steam, f32 dt);
void dv_net_send_snapshots(EcsWorld* w, DvNet* net, DvSteam* steam);

// Race start and next race.
void dv_net_queue_start(EcsWorld* w, const DvNetStart* start);
void dv_net_apply_start(EcsWorld* w, DvNet* net);
void dv_net_send_next_race(EcsWorld* w, u32 again);
void dv_net_apply_next_race(EcsWorld* w, DvNet* net, u32 again, u32 next_race_id, const DvNetStart* start);
// Race settings from a peer made safe to apply: a world out of range keeps current_world, laps
// outside 1..9 become 3, items become 0 or 1, an AI setting out of range becomes 1.
DvNetStart dv_net_checked_start(const DvNetStart* start, u32 current_world);

// Steam race change-over, called by the lobby upkeep.
void dv_net_begin_steam_race(EcsWorld* w, DvSteam* steam, u32 race_number);
void dv_net_spectate_race(EcsWorld* w, DvSteam* steam, u32 race_number);

void dv_net_update_remote(DvNet* net);

// Transport. Send results are not used.
void dv_net_collect_spectators(DvNet* net, DvSteam* steam, f32 dt);
void dv_net_broadcast(DvNet* net, DvSteam* steam, const void* msg, u32 size, b32 reliable);
void dv_net_send_to_slot(DvNet* net, DvSteam* steam, u32 slot, const void* msg, u32 size, b32 reliable);

// Remote pods and the follow view.
void dv_net_correct_remote_pod(DvCar* car, DvPod* pod, DvCarPose* pose, const DvRemotePod* remote, f32 dt);
void dv_net_follow(EcsWorld* w, DvNet* net);
void dv_net_pod_labels(EcsWorld* w, DvNet* net);
// The name of the pilot the follow view shows, for the screens; null while it is off.
const char* dv_net_follow_name(const DvNet* net);
