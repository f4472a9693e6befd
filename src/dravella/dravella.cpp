/*
 * Sets up and runs the game on the engine's entity world. Registration publishes the reflected
 * types. Init, on the main thread only, creates the game arena, the world, the renderer, the scene
 * and every module's singletons. Each frame, every lane runs the same sequence of deferred
 * flushes, fixed race steps and variable-rate schedules. Only the main lane queues the game's
 * systems, using indices from a system table kept in enum order and a registry rebuilt whenever
 * the world id changes. Each lane keeps its own cache of singleton ids, and two lane barriers
 * split each frame into main-lane setup, shared systems and drawing.
 */
#include "dravella/dravella.h"

#include <string.h>

#include "dravella/dv_arena.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_audio_bank.h"
#include "dravella/dv_game_audio.h"
#include "dravella/dv_music.h"
#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_editor_commands.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_gates.h"
#include "dravella/dv_look.h"
#include "dravella/dv_net.h"
#include "dravella/dv_props.h"
#include "dravella/dv_scenery.h"
#include "dravella/dv_sky.h"
#include "dravella/dv_steam.h"
#include "dravella/dv_style.h"
#include "dravella/dv_surge.h"
#include "dravella/dv_trailer.h"
#include "dravella/dv_trial.h"
#include "dravella/dv_ui.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/input/ecs_input.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/editor/editor_thumbnails.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "engine/host/kx_perf_stats.h"
#include "engine/input_state.h"
#include "engine/physics/physics_clock.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_immediate.h"
#include "engine/rendering/renderer_size.h"
#include "engine/scene/scene_load.h"
#include "engine/ui/ui_fonts.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gameplay/hud/hud_messages.h"
#include "gameplay/scatter/scatter.h"
#include "gameplay/vfx/vfx_blob.h"
#include "gameplay/world_ui/world_ui.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/transform.h"

// ---------------------------------------------------------------------------------------------
// Reflected types of this module and the game's type table

static const FieldDesc kDayNightCycleFields[] = {
    REFLECT_FIELD(DayNightCycle, time_of_day, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, day_length, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, paused, FIELD_KIND_B32),
    REFLECT_FIELD(DayNightCycle, latitude_deg, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, day_of_year, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, north_yaw_deg, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, moon_phase, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, night_exposure, FIELD_KIND_F32),
    REFLECT_ASSET_REF(DayNightCycle, palette, DayNightPalette),
    REFLECT_FIELD(DayNightCycle, light_step_deg, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, no_shadows, FIELD_KIND_B32),
    REFLECT_FIELD(DayNightCycle, physical_sun_illuminance, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, physical_moon_illuminance, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, physical_stars_luminance, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightCycle, moon_declination_fixed, FIELD_KIND_B32),
    REFLECT_FIELD(DayNightCycle, moon_declination_deg, FIELD_KIND_F32),
    reflect_no_save(REFLECT_FIELD(DayNightCycle, day, FIELD_KIND_U32)),
};
// Every field of the cycle is reflected for editing; `day` is the only one wrapped in
// reflect_no_save.
REFLECT_TYPE(DayNightCycle, kDayNightCycleFields);

static const FieldDesc kDayNightMoodFields[] = {
    REFLECT_FIELD(DayNightMood, sun_elevation, FIELD_KIND_F32),
    REFLECT_STRUCT(DayNightMood, light_color, ColorF32),
    REFLECT_FIELD(DayNightMood, light_intensity, FIELD_KIND_F32),
    REFLECT_STRUCT(DayNightMood, zenith, ColorF32),
    REFLECT_STRUCT(DayNightMood, horizon, ColorF32),
    REFLECT_STRUCT(DayNightMood, glow, ColorF32),
    REFLECT_STRUCT(DayNightMood, cloud_lit, ColorF32),
    REFLECT_STRUCT(DayNightMood, cloud_shade, ColorF32),
    REFLECT_FIELD(DayNightMood, stars, FIELD_KIND_F32),
    REFLECT_STRUCT(DayNightMood, fog, ColorF32),
    REFLECT_STRUCT(DayNightMood, ambient, ColorF32),
    REFLECT_FIELD(DayNightMood, ambient_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(DayNightMood, ev100, FIELD_KIND_F32),
};
REFLECT_TYPE(DayNightMood, kDayNightMoodFields);

// A palette is a blob: its header, then an array of DayNightMood structs. For that reason
// DayNightMood_type is also listed in the game's type table below.
static const FieldDesc kDayNightPaletteFields[] = {
    REFLECT_BLOB_HEADER(DayNightPalette, header),
    REFLECT_BLOB_ARRAY(DayNightPalette, moods, DayNightMood, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(DayNightPalette, kDayNightPaletteFields);

static const FieldDesc kTestClockFields[] = {REFLECT_FIELD(TestClock, steps, FIELD_KIND_U32)};
REFLECT_TYPE(TestClock, kTestClockFields);

// The game's own reflected types. The same array is registered by dravella_register_types and
// returned by dv_game_types, so adding a type here covers both.
static const TypeDesc* const kGameTypes[] = {
    &CameraFirstPerson_type,
    &CameraFollow_type,
    &CameraOrbit_type,
    &CameraShake_type,
    &CameraShakeTuning_type,
    &CharacterOneWay_type,
    &CharacterSurface_type,
    &CharacterTuning_type,
    &DvAudioBankAsset_type,
    &DvAudioBankEntry_type,
    &DvCareerSave_type,
    &DvDevSwitches_type,
    &DvGate_type,
    &DvGhostSample_type,
    &DvGhostSave_type,
    &DvPod_type,
    &DvTerrainButte_type,
    &DvTerrainConfig_type,
    &DvTerrainPlateau_type,
    &DvTrackConfig_type,
    &DvTrackJump_type,
    &DvTrackSection_type,
    &DvWreckPart_type,
    &DayNightCycle_type,
    &DayNightMood_type,
    &DayNightPalette_type,
    &SurfaceGui_type,
    &SurfaceGuiText_type,
    &TestClock_type,
    &WorldUi_type,
    &WorldUiLabel_type,
    &WorldUiPrompt_type,
};

// Returns the static table itself, so the pointer stays valid for the whole program. out_count
// must not be null, because it is written unconditionally.
const TypeDesc* const* dv_game_types(u32* out_count) {
    *out_count = (u32)KX_ARRAY_COUNT(kGameTypes);
    return kGameTypes;
}

// The VFX block's cooked effect records go in a table of their own, ahead of the game's.
void dravella_register_types(void) {
    u32 vfx_count = 0;
    const TypeDesc* const* vfx = vfx_types(&vfx_count);
    type_table_register(vfx, vfx_count);
    // The editor thumbnails' types are registered second, between the VFX table and the game's.
    u32 thumbnail_count = 0;
    const TypeDesc* const* thumbnails = editor_thumbnails_types(&thumbnail_count);
    type_table_register(thumbnails, thumbnail_count);
    type_table_register(kGameTypes, (u32)KX_ARRAY_COUNT(kGameTypes));
}

// The init and frame code casts app->game_state to DvGameState, so the block the host provides
// there must be at least this many bytes.
u64 dravella_state_size(void) { return sizeof(DvGameState); }

// ---------------------------------------------------------------------------------------------
// Init

template <typename T>
static T* dravella_singleton_zeroed(EcsWorld* w, const char* name) {
    // The resource is ensured by name, size and alignment, then zeroed on every call. A second
    // call with a name that already exists therefore wipes that singleton instead of keeping its
    // contents.
    const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
    T* p = (T*)ecs_resource_get_or_alloc(w, id);
    memset((void*)p, 0, sizeof(T));
    return p;
}

// A query cached in its world; it lives as long as the world, in the given allocator.
static EcsQuery* dv_cached_query(EcsWorld* w, Allocator* a, const EcsTerm* terms, i32 count) {
    // The query struct comes from the given allocator, and nothing here frees it.
    // ecs_query_register follows ecs_query_init so that the world tracks the query for its whole
    // life.
    EcsQuery* q = (EcsQuery*)allocator_alloc(a, sizeof(EcsQuery), 16, true);
    ecs_query_init(q, w, terms, count);
    ecs_query_register(q);
    return q;
}

// Info lines are kept when --verbose-playback is set, or when --commands is given without
// --quiet-playback. For example, "--commands x" keeps them, "--commands x --quiet-playback" drops
// them, and "--verbose-playback --quiet-playback" still keeps them.
b32 dravella_keeps_info_lines(void) {
    if (os_has_arg("--verbose-playback")) return 1;
    return os_get_arg("--commands") != nullptr && !os_has_arg("--quiet-playback");
}

static RendererState* dv_init_renderer(EcsWorld* w) {
    // The flare and god-ray params are static because desc hands the renderer their addresses.
    // Static storage keeps those pointers valid after this function returns.
    static LensFlareParams flare;
    // The lens flare is taken from the first look preset.
    dv_look_lens_flare(&flare, &dv_look_presets[0]);
    static GodRaysParams rays;
    god_rays_params_default(&rays);
    rays.intensity = 0.35f;
    rays.samples = 24;
    rays.falloff_radius = 1.0f;
    rays.sky_distance = 3300.0f;
    rays.luma_min = 0.4f;
    rays.luma_max = 3.0f;

    RendererInitDesc desc = {};
    desc.shadows_enabled = 1;
    desc.bloom_enabled = 1;
    desc.dof_enabled = 1;
    desc.lens_flare_enabled = 1;
    desc.lens_flare = &flare;
    desc.god_rays_enabled = 1;
    desc.god_rays = &rays;
    desc.fog_enabled = 1;
    desc.water_enabled = 1;
    desc.gtao_enabled = 1;
    desc.gtao.radius = 2.0f;
    desc.gbuffer_enabled = 1;
    desc.depth_prepass = 1;
    desc.view_modes = 0;
    desc.target_fps = 120.0f;
    // Room for the scene, the pods, the props and the effects.
    desc.vertex_buffer_size = 160ull << 20;
    desc.index_buffer_size = 24ull << 20;
    desc.material_buffer_bytes = 524288;
    desc.instance_submesh_capacity = 16;
    desc.max_submeshes = 16384;
    // The landmarks: up to 2400 model instances, each drawing two or three levels of detail. The
    // props' tinted rows each clone a material: up to about 3300 in the largest world at density 1.
    desc.max_submesh_instances = 16384;
    desc.max_model_instances = 4096;
    desc.max_materials = 8192;
    RendererState* r = ecs_renderer_init(w, &desc);

    // The water starts from the defaults and is then calmed. The loop stops at whichever is
    // smaller, wave_count or the waves array's length, so a wave_count above the array size cannot
    // index past it. Each amplitude drops to 12 percent; for example, an amplitude of 1.0 becomes
    // 0.12.
    WaterParams water;
    water_params_default(&water);
    for (u32 i = 0; i < water.wave_count && i < KX_ARRAY_COUNT(water.waves); ++i) water.waves[i].amplitude *= 0.12f;
    water.steepness = 0.3f;
    water.detail_tile *= 2.0f;
    water.detail_strength *= 0.35f;
    water.reflection_distance = 250.0f;
    renderer_set_water(r, &water);
    return r;
}

static void dv_init_trial(EcsWorld* w, Allocator* a) {
    // The singleton is zeroed first, so every trial field not set below starts at zero.
    DvTrial* trial = dravella_singleton_zeroed<DvTrial>(w, "DvTrial");
    // Two buffers of DV_GHOST_SAMPLES samples each, from the game allocator, so they last as long
    // as the game arena.
    trial->rec = (DvGhostSample*)allocator_alloc(a, DV_GHOST_SAMPLES * sizeof(DvGhostSample), 16, true);
    trial->ghost = (DvGhostSample*)allocator_alloc(a, DV_GHOST_SAMPLES * sizeof(DvGhostSample), 16, true);
    // best_lap is set to -1.0 instead of the 0 the clearing left there.
    trial->best_lap = -1.0;
    trial->duel_players = 2;
}

// The program's end (the host's game shutdown hook): the game's world goes with everything it
// holds, then the scene's template world and slots. The renderer and the device are still there
// while the world's destructors give back their instances. The game arena stays: the renderer
// features the game added (the sky) keep their records in it until the renderer's shutdown.
static void dravella_shutdown(KxApp* app) {
    // A missing state or an already-destroyed world makes this a no-op. Because world is nulled
    // after destruction, a second call returns early.
    DvGameState* g = (DvGameState*)app->game_state;
    if (!g || !g->world) return;
    ecs_world_destroy(g->world);
    g->world = nullptr;
    // The scene is shut down after the world is destroyed, following the order the comment above
    // gives.
    scene_shutdown(&g->scene);
}

// The host's hook for lanes that join a frame after frames the main lane ran alone: the fixed-step
// clock is the game's one per-lane copy.
static void dravella_lanes_rejoin(KxApp* app) {
    DvGameState* g = (DvGameState*)app->game_state;
    if (!g || !g->world) return;
    // The clock is looked up by name on every call. An id of 0 is treated as "not found", and in
    // that case nothing is shared.
    const i32 id = ecs_resource_find(g->world, "DvPhysicsClock");
    PhysicsClock* clock = id ? (PhysicsClock*)ecs_resource_get(g->world, id) : nullptr;
    if (clock) physics_clock_share_main(clock);
}

void dravella_init(KxApp* app) {
    // Init runs only on the main thread; other lanes return at once and leave all setup to it.
    if (!is_main_thread()) return;
    DvGameState* g = (DvGameState*)app->game_state;

    // Unless info lines are kept, only warnings and worse are logged.
    if (!dravella_keeps_info_lines()) log_set_min_level(LOG_WARN);

    // The arena is reserved and committed with the game's sizes. If the reservation fails, the
    // assert stops init before anything uses the allocator.
    Arena* arena = arena_create_tagged(DV_GAME_ARENA_RESERVE, DV_GAME_ARENA_COMMIT, __FILE__, __LINE__);
    KX_ASSERTF(arena != nullptr, "assert triggered: dravella_init: the game arena could not be reserved%", fa_cstr(""));
    allocator_from_arena(&g->allocator, arena);
    Allocator* a = &g->allocator;

    // The shutdown and rejoin hooks are installed right after g->world is set, so both can find
    // the world through game_state from this point on.
    EcsWorld* w = ecs_world_create_default();
    g->world = w;
    kx_set_game_shutdown(dravella_shutdown);
    kx_set_lanes_rejoin(dravella_lanes_rejoin);
    // The developer commands first, so that the console lists them in table order; the modules
    // below register some of the same names, and the second call after the editor's init makes
    // the table's handlers and help texts stand.
    dv_editor_commands_register(&g->editor);
    // The app pointer itself is stored as the AppMemory resource.
    ecs_resource_set(w, ecs_resource_register(w, "AppMemory"), app);

    ecs_input_init(w);
    AssetSystemInitDesc assets_desc = {};
    // The asset system reserves 512 MiB of heap and allows 8 loads per lane.
    assets_desc.heap_reserve = 512ull << 20;
    assets_desc.loads_per_lane = 8;
    AssetSystem* assets = ecs_asset_init(w, &assets_desc);

    // The returned renderer pointer is not kept here. The frame looks it up again as the
    // RendererState resource.
    dv_init_renderer(w);
    ecs_transform_init(w, nullptr);

    // The scene needs the asset system created above and the game allocator.
    scene_init(&g->scene, w, assets, a);
    // The level load is only started here; nothing in init waits for it to finish.
    g->scene_slot = scene_load_async(&g->scene, "dravella/canyon.kxt");

    static const EcsTerm kCameraTerms[] = {ECS_TERM(Camera, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    // This cached query is what the frame uses to fetch the single Camera for drawing and the
    // editor.
    g->camera_query = dv_cached_query(w, a, kCameraTerms, 1);

    // DvClock and DvEditor exist as zeroed singletons before any module init that might read them.
    dravella_singleton_zeroed<DvClock>(w, "DvClock");
    dravella_singleton_zeroed<DvEditor>(w, "DvEditor");

    dv_world_init(w);
    dv_circuits_init(w, a);
    dv_career_load(w, a);
    // The trial goes after the circuits and the career are loaded, and uses the same game
    // allocator.
    dv_init_trial(w, a);

    dv_fx_init(w);
    dv_sky_init(w, a);
    dv_flow_init(w, a);
    camera_rig_init(w);
    dv_camera_create(w);
    dv_pod_assets_load(w, a);
    dv_combat_assets_load(w);
    dv_props_init(w);
    dv_arena_materials_load(w);

    // DvSurge is created zeroed here, between the arena materials and the scenery.
    dravella_singleton_zeroed<DvSurge>(w, "DvSurge");

    dv_scenery_init(w);
    dv_gates_init(w);
    dv_ui_init(w, a);

    // One initializer per channel for three channels. Any channels beyond three that
    // HUD_MSG_CHANNELS allows are zero-filled by aggregate initialization.
    static const HudMsgChannelSettings kChannels[HUD_MSG_CHANNELS] = {
        {1, 0.3f, 0.3f, 0},
        {1, 0.25f, 0.25f, 0},
        {1, 0.6f, 0.6f, 0},
    };
    hud_msg_init(w, kChannels);

    dv_audio_init(w);
    dv_music_register_commands(w);
    dv_game_audio_register_commands(w);
    dv_trailer_init(w);
    dv_steam_load(w);
    dv_net_init(w);

    // The world UI is initialized with all-default (zeroed) settings.
    const WorldUiSettings world_ui = {};
    world_ui_init(w, &world_ui);

    // DvUi may be missing. In that case the editor is initialized with a null UI.
    DvUi* ui = (DvUi*)ecs_resource_get(w, ecs_resource_find(w, "DvUi"));
    dv_editor_init(&g->editor, w, &g->scene, ui ? ui->ui : nullptr, a, app);
    dv_editor_commands_register(&g->editor);

    LOG_INFO("dravella", "dravella initialized");
}

// ---------------------------------------------------------------------------------------------
// The frame's systems

#define R ECS_ACCESS_READ
// These shorthands only exist for the term tables below and are undefined right after, so the one-
// and two-letter names do not reach the rest of the file.
#define RW ECS_ACCESS_READ_WRITE
#define TAG ECS_ACCESS_NONE
#define LR ECS_ACCESS_EXTERN_READ
#define LRW ECS_ACCESS_EXTERN_READ_WRITE
#define C(T, access) ECS_TERM(T, access, ECS_TERM_REQUIRED)
#define ABSENT(T) ECS_TERM(T, ECS_ACCESS_NONE, ECS_TERM_NOT)
#define S(name, access) ECS_SINGLETON_TERM(name, access)

// Each table lists component terms (C) and named singleton terms (S) with their access. ABSENT
// terms match only entities lacking that component; for example, kFxAttachTerms matches player
// cars that have no DvCarFx yet.
static const EcsTerm kClockTerms[] = {S("DvClock", RW)};
static const EcsTerm kFlowSelectionTerms[] = {S("DvFlow", RW), S("DvCircuits", RW), S("DvCareer", R)};
static const EcsTerm kFlowSlowmoTerms[] = {S("DvFlow", RW), S("DvStandings", R)};
static const EcsTerm kFlowTerms[] = {C(DvDevSwitches, R), S("DvFlow", RW), S("DvSettings", RW), S("DvActions", RW),
                                     S("DvClock", R),     S("DvPlayer", R), S("DvTrack", R),      S("DvWorldLoad", R)};
static const EcsTerm kRaceRequestTerms[] = {C(DvRaceProgress, RW), C(WorldTransform, R), S("DvFlow", R), S("DvTrack", R)};
static const EcsTerm kCarRequestsTerms[] = {S("DvCarRequests", RW), S("DvFlow", R),     S("DvActions", R), S("DvLook", R),
                                            S("DvCareer", R),       S("DvCircuits", R), S("DvNet", R)};
static const EcsTerm kPodStepTerms[] = {C(DvCar, RW),           C(DvPod, RW),           C(DvCarEvents, RW),
                                        C(WorldTransform, RW),  S("DvStandings", R),    S("DvCarRequests", R),
                                        S("DvHeightfield", R),  S("DvTrack", R)};
static const EcsTerm kTrialSeatsTerms[] = {C(DvCar, RW), C(DvPod, RW), C(WorldTransform, RW), S("DvTrial", R)};
static const EcsTerm kStandingsCollectTerms[] = {C(DvCar, R), C(DvPod, R), C(DvRaceProgress, R), C(DvStyle, R),
                                                 S("DvStandings", RW), S("DvTrack", R)};
static const EcsTerm kPodContactsTerms[] = {C(DvPlayerTag, TAG), S("DvStandings", R), C(DvCar, RW), C(DvPod, LRW),
                                           C(DvCarEvents, LRW), C(WorldTransform, LRW)};
static const EcsTerm kPodEnvironmentTerms[] = {C(DvCar, RW), C(DvPod, RW), C(DvCarEvents, RW), C(WorldTransform, RW),
                                               S("EcsRigidBodyWorld", R), S("DvTrack", R)};
static const EcsTerm kCombatStepTerms[] = {C(DvCar, RW),       C(DvPod, LRW),  C(DvCarEvents, LRW),       S("DvCombat", RW),
                                           S("DvStandings", R), S("DvFlow", R), S("DvActions", R), S("EcsRigidBodyWorld", R)};
static const EcsTerm kStyleStepTerms[] = {C(DvStyle, RW),        C(DvPod, RW),        C(DvCar, R),   C(DvCarEvents, R),
                                          C(DvRaceProgress, R), S("DvStandings", R), S("DvFlow", R)};
static const EcsTerm kRaceStepTerms[] = {C(DvRaceProgress, RW), C(DvCar, R), C(WorldTransform, R), C(DvPod, R),
                                         S("DvTrack", R),       S("DvFlow", R)};
static const EcsTerm kTrialRecordTerms[] = {C(DvCar, R),           C(DvPod, R),       C(DvRaceProgress, R), S("DvTrial", RW),
                                            S("DvCareer", RW),     S("DvCarRequests", R), S("DvTrack", R), S("DvCircuits", R)};
static const EcsTerm kStandingsRankTerms[] = {S("DvStandings", RW)};
static const EcsTerm kCombatVisualsTerms[] = {C(DvCombatVisual, R), C(WorldTransform, RW), S("DvCombat", R),      S("DvStandings", R),
                                              C(DvPod, LR),         C(DvCarPose, LR),      S("DvPhysicsClock", R)};
static const EcsTerm kCombatModelVisibilityTerms[] = {C(DvCombatModel, TAG), C(DvCombatVisual, R), C(WorldTransform, R),
                                                      C(EcsVisibility, RW),  S("DvStandings", R),  S("DvFlow", R)};
static const EcsTerm kFxAttachTerms[] = {C(DvPlayerTag, TAG), C(DvCar, R), ABSENT(DvCarFx)};
static const EcsTerm kExhaustAttachTerms[] = {C(DvPod, R), ABSENT(DvPodExhaust)};
static const EcsTerm kExhaustFeedTerms[] = {C(DvCar, R),         C(DvPod, R),       C(DvCarPose, R),   C(DvPodExhaust, RW),
                                            S("DvFx", RW),       S("DvStandings", R), C(DvCarEvents, R), S("VfxRequests", R)};
static const EcsTerm kFxConsolidateTerms[] = {C(DvCar, R),          C(DvCarEvents, R),    C(DvCarFx, RW), C(WorldTransform, R),
                                              S("DvFx", RW),        S("VfxRequests", R),  S("DvClock", R)};
static const EcsTerm kSceneryVisibilityTerms[] = {C(DvSceneryProp, R), C(WorldTransform, R), C(EcsVisibility, RW), S("DvLook", R)};
static const EcsTerm kCareerBadgesTerms[] = {S("DvCareer", RW)};
static const EcsTerm kCareerUpdateTerms[] = {S("DvCareer", RW),   S("DvFlow", R),     S("DvPlayer", R), S("DvStandings", R),
                                             S("DvSettings", R),  S("DvCircuits", R), S("DvCombat", R)};
static const EcsTerm kCupScoreTerms[] = {S("DvFlow", RW), S("DvCareer", RW), S("DvStandings", R), S("DvCombat", R)};
static const EcsTerm kArenaRequestTerms[] = {S("DvArena", RW), S("DvWorldLoad", R), S("ScatterState", RW)};
static const EcsTerm kPropsRequestTerms[] = {S("DvProps", RW), S("DvWorldLoad", R), S("ScatterState", RW)};
static const EcsTerm kGatesRequestTerms[] = {S("DvGates", RW), S("DvWorldLoad", R)};
static const EcsTerm kGatesClearTerms[] = {C(DvGate, R), S("DvGates", R)};
static const EcsTerm kGatesTerms[] = {S("DvPlayer", R), S("DvFlow", R), S("DvGates", RW), S("RendererState", RW)};
static const EcsTerm kPilotPoseTerms[] = {C(DvPilot, RW), C(EcsSkinnedModel, RW), C(EcsModelRef, R), S("AssetSystem", R),
                                          C(DvCar, LR),   C(DvPod, LR),           S("DvPodAssets", R), S("DvFlow", R)};

#undef R
#undef RW
#undef TAG
#undef LR
#undef LRW
#undef C
#undef ABSENT
#undef S

// The enum is the index into kFrameSystems and into the registry's system_index. The table is
// positional, so both must keep the same order; otherwise dv_queue would enqueue a different
// system than its id names.
enum DvFrameSystemId {
    DV_SYS_CLOCK,
    DV_SYS_FLOW_SELECTION,
    DV_SYS_FLOW_SLOWMO,
    DV_SYS_FLOW,
    DV_SYS_RACE_REQUEST,
    DV_SYS_CAR_REQUESTS,
    DV_SYS_POD_STEP,
    DV_SYS_TRIAL_SEATS,
    DV_SYS_STANDINGS_COLLECT,
    DV_SYS_POD_CONTACTS,
    DV_SYS_POD_ENVIRONMENT,
    DV_SYS_COMBAT_STEP,
    DV_SYS_STYLE_STEP,
    DV_SYS_RACE_STEP,
    DV_SYS_TRIAL_RECORD,
    DV_SYS_STANDINGS_RANK,
    DV_SYS_COMBAT_VISUALS,
    DV_SYS_COMBAT_MODEL_VISIBILITY,
    DV_SYS_FX_ATTACH,
    DV_SYS_EXHAUST_ATTACH,
    DV_SYS_EXHAUST_FEED,
    DV_SYS_FX_CONSOLIDATE,
    DV_SYS_LOOK_CAR,
    DV_SYS_LOOK_CAMERA,
    DV_SYS_LOOK_CONSOLIDATE,
    DV_SYS_LOOK_SUN,
    DV_SYS_LOOK_POST,
    DV_SYS_SCENERY_VISIBILITY,
    DV_SYS_CAREER_BADGES,
    DV_SYS_CAREER_UPDATE,
    DV_SYS_CUP_SCORE,
    DV_SYS_ARENA_REQUEST,
    DV_SYS_PROPS_REQUEST,
    DV_SYS_GATES_REQUEST,
    DV_SYS_GATES_CLEAR,
    DV_SYS_GATES,
    DV_SYS_PILOT_POSE,
    DV_SYS_COUNT,
};

// One row per frame system: the body, its term array and count, the mode passed on to
// ecs_system_register, and a name string.
struct DvFrameSystem {
    EcsSystemFn body;
    const EcsTerm* terms;
    i32 term_count;
    i32 mode;
    const char* name;
};

// KX_ARRAY_COUNT needs a real array, so every terms argument, the dv_look_* ones included, must be
// an array visible here, not a pointer. The name is the stringified function name.
#define DV_SYSTEM(fn, terms, mode) {fn, terms, (i32)KX_ARRAY_COUNT(terms), mode, #fn}
static const DvFrameSystem kFrameSystems[DV_SYS_COUNT] = {
    DV_SYSTEM(dv_clock_system, kClockTerms, 1),
    DV_SYSTEM(dv_flow_selection_system, kFlowSelectionTerms, 1),
    DV_SYSTEM(dv_flow_slowmo_system, kFlowSlowmoTerms, 1),
    DV_SYSTEM(dv_flow_system, kFlowTerms, 1),
    DV_SYSTEM(dv_race_request_system, kRaceRequestTerms, 0),
    DV_SYSTEM(dv_car_requests_system, kCarRequestsTerms, 1),
    DV_SYSTEM(dv_pod_step, kPodStepTerms, 0),
    DV_SYSTEM(dv_trial_seats, kTrialSeatsTerms, 0),
    DV_SYSTEM(dv_standings_collect, kStandingsCollectTerms, 1),
    DV_SYSTEM(dv_pod_contacts, kPodContactsTerms, 1),
    DV_SYSTEM(dv_pod_environment, kPodEnvironmentTerms, 0),
    DV_SYSTEM(dv_combat_step, kCombatStepTerms, 1),
    DV_SYSTEM(dv_style_step, kStyleStepTerms, 0),
    DV_SYSTEM(dv_race_step, kRaceStepTerms, 0),
    DV_SYSTEM(dv_trial_record, kTrialRecordTerms, 1),
    DV_SYSTEM(dv_standings_rank, kStandingsRankTerms, 1),
    DV_SYSTEM(dv_combat_visuals, kCombatVisualsTerms, 0),
    DV_SYSTEM(dv_combat_model_visibility, kCombatModelVisibilityTerms, 0),
    DV_SYSTEM(dv_fx_attach_system, kFxAttachTerms, 0),
    DV_SYSTEM(dv_exhaust_attach, kExhaustAttachTerms, 0),
    DV_SYSTEM(dv_exhaust_feed, kExhaustFeedTerms, 1),
    DV_SYSTEM(dv_fx_consolidate, kFxConsolidateTerms, 1),
    DV_SYSTEM(dv_look_car_system, dv_look_car_terms, 1),
    DV_SYSTEM(dv_look_camera_system, dv_look_camera_terms, 1),
    DV_SYSTEM(dv_look_consolidate, dv_look_consolidate_terms, 1),
    DV_SYSTEM(dv_look_sun_system, dv_look_sun_terms, 0),
    DV_SYSTEM(dv_look_post_system, dv_look_post_terms, 0),
    DV_SYSTEM(dv_scenery_visibility, kSceneryVisibilityTerms, 0),
    DV_SYSTEM(dv_career_badges, kCareerBadgesTerms, 1),
    DV_SYSTEM(dv_career_update, kCareerUpdateTerms, 1),
    DV_SYSTEM(dv_cup_score, kCupScoreTerms, 1),
    DV_SYSTEM(dv_arena_request_system, kArenaRequestTerms, 1),
    DV_SYSTEM(dv_props_request_system, kPropsRequestTerms, 1),
    DV_SYSTEM(dv_gates_request_system, kGatesRequestTerms, 1),
    DV_SYSTEM(dv_gates_clear_system, kGatesClearTerms, 0),
    DV_SYSTEM(dv_gates_system, kGatesTerms, 1),
    DV_SYSTEM(dv_pilot_pose, kPilotPoseTerms, 0),
};
#undef DV_SYSTEM

// Registrations and the main lane's queries, made once per world; main lane only. The queries
// live as long as the world, in the game allocator.
struct DvFrameRegistry {
    // The id of the world these registrations belong to. Any other world id makes
    // dv_frame_registry_for register everything again.
    u32 world_id;
    // The world's system index for each DvFrameSystemId, in enum order.
    u32 system_index[DV_SYS_COUNT];
    EcsQuery* rig_bind_query;  // Camera (read) without DvCameraRig
    EcsQuery* rig_query;       // DvCameraRig (read)
    EcsComponentId rig_component;
    // The singletons of the main lane's steps.
    i32 input, hud, career, actions, editor, renderer, combat, audio, touch, flow;
};
// There is one registry for the whole program. Only the main lane builds or reads it.
static DvFrameRegistry dv_frame_registry;

// The singletons every lane reads, cached per lane with the world id.
struct DvLaneIds {
    // The id of the world these cached ids were looked up in. A different world makes the lane
    // look them up again.
    u32 world_id;
    i32 ui, flow, physics_clock, trailer, clock, renderer;
    EcsComponentId camera;
};
// One entry per lane, indexed by the thread context's lane, or 0 when there is no context.
static DvLaneIds dv_lane_ids[KX_MAX_LANES];

// Returns the cached registry while the world id matches. Otherwise it registers every frame
// system in table order, builds the two camera-rig queries and finds the main lane's singletons.
// world_id is stamped last, so the registry only counts as built once every field has been filled.
static DvFrameRegistry* dv_frame_registry_for(DvGameState* g) {
    EcsWorld* w = g->world;
    DvFrameRegistry* reg = &dv_frame_registry;
    if (reg->world_id == w->id) return reg;
    for (u32 i = 0; i < DV_SYS_COUNT; ++i) {
        const DvFrameSystem* s = &kFrameSystems[i];
        // Only the index of the returned system is kept; queuing later goes through that index.
        reg->system_index[i] = ecs_system_register(w, s->body, s->terms, s->term_count, s->mode, 0, s->name)->index;
    }
    static const EcsTerm kRigBindTerms[] = {ECS_TERM(Camera, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                            ECS_TERM(DvCameraRig, ECS_ACCESS_NONE, ECS_TERM_NOT)};
    reg->rig_bind_query = dv_cached_query(w, &g->allocator, kRigBindTerms, 2);
    static const EcsTerm kRigTerms[] = {ECS_TERM(DvCameraRig, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    reg->rig_query = dv_cached_query(w, &g->allocator, kRigTerms, 1);
    // The rig component id is kept for ecs_query_get_singleton in dv_frame_camera_cut.
    reg->rig_component = ECS_COMPONENT_REGISTER(w, DvCameraRig);
    reg->input = ecs_resource_find(w, "InputSystem");
    reg->hud = ecs_resource_find(w, "DvHud");
    reg->career = ecs_resource_find(w, "DvCareer");
    reg->actions = ecs_resource_find(w, "DvActions");
    reg->editor = ecs_resource_find(w, "DvEditor");
    reg->renderer = ecs_resource_find(w, "RendererState");
    reg->combat = ecs_resource_find(w, "DvCombat");
    reg->audio = ecs_resource_find(w, "DvAudio");
    reg->touch = ecs_resource_find(w, "DvTouch");
    reg->flow = ecs_resource_find(w, "DvFlow");
    reg->world_id = w->id;
    return reg;
}

static const DvLaneIds* dv_lane_ids_for(EcsWorld* w) {
    // Each lane fills and reads only its own entry, picked by its lane index.
    ThreadContext* t = tctx_get();
    DvLaneIds* ids = &dv_lane_ids[t ? t->lane : 0];
    if (ids->world_id == w->id) return ids;
    ids->ui = ecs_resource_find(w, "DvUi");
    ids->flow = ecs_resource_find(w, "DvFlow");
    ids->physics_clock = ecs_resource_find(w, "DvPhysicsClock");
    ids->trailer = ecs_resource_find(w, "DvTrailer");
    ids->clock = ecs_resource_find(w, "DvClock");
    ids->renderer = ecs_resource_find(w, "RendererState");
    ids->camera = ECS_COMPONENT_REGISTER(w, Camera);
    ids->world_id = w->id;
    return ids;
}

// Queues by the world's system index, so reg must have been built for this same world.
static void dv_queue(EcsWorld* w, const DvFrameRegistry* reg, DvFrameSystemId id) {
    ecs_system_enqueue(w, reg->system_index[id]);
}

template <typename T>
static T* dravella_res(EcsWorld* w, i32 id) {
    return (T*)ecs_resource_get(w, id);
}

// ---------------------------------------------------------------------------------------------
// The frame

// Binds the rig to the first camera of the first non-empty table that has none yet.
static void dv_frame_bind_camera_rig(DvGameState* g, DvFrameRegistry* reg) {
    // The query matches cameras that have no DvCameraRig.
    EcsWorld* w = g->world;
    EcsIter it;
    ecs_iter_init(&it, reg->rig_bind_query);
    EcsEntity camera = 0;
    // The loop stops at the first table with at least one entity. Empty tables are skipped.
    while (!camera && ecs_iter_next(&it)) {
        if (it.count > 0) camera = it.entities[0];
    }
    // When no unrigged camera exists, the frame skips binding; this runs every frame.
    if (!camera) return;
    const DvFlow* flow = dravella_res<DvFlow>(w, reg->flow);
    // A dev seed of 0 is replaced by 1, so the rig never receives 0. A seed of 42 is passed
    // through unchanged.
    const u32 seed = flow->dev.seed != 0 ? flow->dev.seed : 1u;
    dv_camera_rig_bind(w, camera, seed, &g->allocator);
    LOG_INFO("dravella", "camera rig bound");
}

// Main lane: track selection, world stages, input, camera rig, spawns, hazards, audio, capture,
// online play.
static void dv_frame_setup(KxApp* app, DvGameState* g, DvFrameRegistry* reg) {
    EcsWorld* w = g->world;
    // Track selection and the world update run before input, so any world change happens before
    // this frame's input is mapped.
    dv_track_select(w);
    dv_world_update(w);
    InputSystem* input = dravella_res<InputSystem>(w, reg->input);
    input_update(input, &app->input, app->time);
    // The editor's hotkeys see the input just updated for this frame.
    dv_editor_hotkeys(&g->editor, input);

    const DvHud* hud = dravella_res<DvHud>(w, reg->hud);
    // The HUD counts as idle only when menu_mode, pre_race and paused are all zero.
    const b32 hud_idle = hud->menu_mode == 0 && hud->pre_race == 0 && hud->paused == 0;

    DvActions* actions = dravella_res<DvActions>(w, reg->actions);
    // The career save's flag is copied into the actions every frame as exactly 0 or 1.
    actions->advanced_controls = dravella_res<DvCareer>(w, reg->career)->save.advanced_controls ? 1u : 0u;

    const DvEditor* editor = dravella_res<DvEditor>(w, reg->editor);
    // Input becomes actions only when the editor is closed or previewing. With the editor open,
    // the actions keep what they held before.
    if (!editor->open || editor->previewing) {
        const DvCombat* combat = dravella_res<DvCombat>(w, reg->combat);
        const DvAudio* audio = dravella_res<DvAudio>(w, reg->audio);
        // The audio is ready once its bank has settled (mapped, or failed with the fallback in
        // place): the engine stream only starts once a race world shows, so it cannot gate the start.
        const b32 audio_ready = audio->stream_started || audio->bank_mapped || audio->bank_failed;
        // Play counts as ready only when all four hold: render pipelines built, combat spawned,
        // audio settled and pod assets loaded.
        const b32 ready = renderer_pipelines_ready(dravella_res<RendererState>(w, reg->renderer)) && combat->spawned &&
                          audio_ready && dv_pod_assets_ready(w);
        dv_input_map(actions, dravella_res<DvTouch>(w, reg->touch), input, &app->input, ready, hud_idle, app->dt);
    }

    dv_frame_bind_camera_rig(g, reg);

    // The spawns and per-frame module updates run on the main lane only, before the barrier the
    // other lanes wait at.
    dv_grid_spawn(w, &g->allocator);
    dv_combat_setup(w, &g->allocator);
    dv_scenery_update(w);
    dv_sky_bodies_update(w);
    dv_surge_update(w);
    dv_audio_update(w);
    dv_trailer_update(w, app->dt);
    dv_steam_frame(w);
    dv_net_system(w, app->dt);
}

// Every lane: the race's fixed steps. Each lane advances its own accumulator with the same time
// step, so every lane runs the same number of steps without asking another.
static void dv_frame_race_steps(EcsWorld* w, const DvLaneIds* ids, const DvFrameRegistry* reg, b32 main) {
    // Each lane reads the shared flow but resets only its own accumulator slot, picked by the
    // thread context's slot, or 0 without a context.
    const DvFlow* flow = (const DvFlow*)ecs_resource_get(w, ids->flow);
    PhysicsClock* clock = (PhysicsClock*)ecs_resource_get(w, ids->physics_clock);
    if (flow->clock_reset || flow->ff_steps) {
        ThreadContext* t = tctx_get();
        clock->accumulator[t ? t->slot : 0] = 0.0f;
    }
    // The clock's cap bounds what it owes; the fast-forward steps come on top.
    const u32 n = flow->ff_steps + (u32)physics_clock_advance(clock, flow->sim_dt);
    for (u32 i = 0; i < n; ++i) {
        // Only the main lane queues the nine step systems, once per step. Every lane then flushes
        // and steps the rigid bodies, so all lanes go through n iterations.
        if (main) {
            dv_queue(w, reg, DV_SYS_POD_STEP);
            dv_queue(w, reg, DV_SYS_TRIAL_SEATS);
            dv_queue(w, reg, DV_SYS_STANDINGS_COLLECT);
            dv_queue(w, reg, DV_SYS_POD_CONTACTS);
            dv_queue(w, reg, DV_SYS_POD_ENVIRONMENT);
            dv_queue(w, reg, DV_SYS_COMBAT_STEP);
            dv_queue(w, reg, DV_SYS_STYLE_STEP);
            dv_queue(w, reg, DV_SYS_RACE_STEP);
            dv_queue(w, reg, DV_SYS_TRIAL_RECORD);
        }
        // The flush runs the queued systems with the fixed step, then the rigid bodies advance by
        // that same step.
        ecs_flush_dt(w, DV_FIXED_STEP_DT);
        ecs_rigidbody_step(w, DV_FIXED_STEP_DT);
    }
}

// Every lane: the variable-rate systems; the main lane queues, every lane runs the schedules.
static void dv_frame_variable_rate(EcsWorld* w, const DvFrameRegistry* reg, b32 main) {
    // Standings are collected again here, after the fixed steps, and then ranked.
    if (main) {
        dv_queue(w, reg, DV_SYS_STANDINGS_COLLECT);
        dv_queue(w, reg, DV_SYS_STANDINGS_RANK);
    }
    // Main-lane queues are interleaved with the module schedules that every lane runs. The
    // position of each queue relative to those schedules sets the order the systems run in.
    dv_pod_schedule(w);
    if (main) {
        dv_queue(w, reg, DV_SYS_COMBAT_VISUALS);
        dv_queue(w, reg, DV_SYS_COMBAT_MODEL_VISIBILITY);
        dv_queue(w, reg, DV_SYS_FX_ATTACH);
        dv_queue(w, reg, DV_SYS_EXHAUST_ATTACH);
        dv_queue(w, reg, DV_SYS_EXHAUST_FEED);
        dv_queue(w, reg, DV_SYS_FX_CONSOLIDATE);
        dv_queue(w, reg, DV_SYS_LOOK_CAR);
        dv_queue(w, reg, DV_SYS_LOOK_CAMERA);
        dv_queue(w, reg, DV_SYS_LOOK_CONSOLIDATE);
        dv_queue(w, reg, DV_SYS_LOOK_SUN);
        dv_queue(w, reg, DV_SYS_LOOK_POST);
        dv_queue(w, reg, DV_SYS_SCENERY_VISIBILITY);
    }
    ecs_transform_run(w);
    dv_flow_schedule(w);
    if (main) {
        dv_queue(w, reg, DV_SYS_CAREER_BADGES);
        dv_queue(w, reg, DV_SYS_CAREER_UPDATE);
        dv_queue(w, reg, DV_SYS_CUP_SCORE);
    }
    hud_msg_schedule(w);
    // The camera rig writes the camera's pose itself: only the matrices are brought up to date.
    const u32 skip_sync = 1;
    // skip_sync is passed by address as the camera pass's argument.
    ecs_camera_run(w, &skip_sync);
    world_ui_schedule(w);
    dv_world_schedule(w);
    if (main) {
        dv_queue(w, reg, DV_SYS_ARENA_REQUEST);
        dv_queue(w, reg, DV_SYS_PROPS_REQUEST);
    }
    scatter_schedule(w);
    if (main) {
        dv_queue(w, reg, DV_SYS_GATES_REQUEST);
        dv_queue(w, reg, DV_SYS_GATES_CLEAR);
        dv_queue(w, reg, DV_SYS_GATES);
    }
    // The pilot pose is queued between the renderer's two system passes.
    ecs_renderer_systems_first(w);
    if (main) dv_queue(w, reg, DV_SYS_PILOT_POSE);
    ecs_renderer_systems_second(w);
    dv_audio_schedule(w);
}

// Main lane: a changed cut counter of the camera rig resets the renderer's temporal history.
static void dv_frame_camera_cut(DvGameState* g, DvFrameRegistry* reg) {
    // The rig may be absent, in which case nothing happens.
    const DvCameraRig* rig = (const DvCameraRig*)ecs_query_get_singleton(reg->rig_query, reg->rig_component);
    // A cut only counts when the counter differs from the last value seen. A rig count going from
    // 4 to 5 triggers one cut, and the next frame with 5 triggers none.
    if (!rig || rig->cut_count == g->camera_cut) return;
    g->camera_cut = rig->cut_count;
    renderer_camera_cut(dravella_res<RendererState>(g->world, reg->renderer));
}

// Every lane runs this frame. reg is built and used only on the main lane and is null on the
// others. Every function below that takes reg dereferences it only when main is set.
void dravella_frame(KxApp* app) {
    DvGameState* g = (DvGameState*)app->game_state;
    EcsWorld* w = g->world;
    const b32 main = is_main_thread();
    const DvLaneIds* ids = dv_lane_ids_for(w);

    // The per-frame perf stats open here and close at the very end, in perf_stats_frame.
    perf_stats_begin_frame();
    const DvUi* ui = (const DvUi*)ecs_resource_get(w, ids->ui);
    // Each lane that finds the UI renders its pending fonts first.
    if (ui && ui->ui) ui_fonts_render_pending(ui->ui);

    DvFrameRegistry* reg = main ? dv_frame_registry_for(g) : nullptr;
    if (main) dv_frame_setup(app, g, reg);

    // The other lanes wait here until the main lane's setup, including input, spawns and module
    // updates, has finished.
    lane_barrier_all(tctx_get());
    // All the flushes below run inside this one deferred block, which closes after the
    // variable-rate systems.
    ecs_defer_begin(w);

    ecs_asset_run(w);
    if (main) dv_queue(w, reg, DV_SYS_CLOCK);
    ecs_editor_register_thumbnails_io(w);
    if (main) {
        dv_queue(w, reg, DV_SYS_FLOW_SELECTION);
        dv_queue(w, reg, DV_SYS_FLOW_SLOWMO);
        dv_queue(w, reg, DV_SYS_FLOW);
        dv_queue(w, reg, DV_SYS_RACE_REQUEST);
        dv_queue(w, reg, DV_SYS_CAR_REQUESTS);
    }
    const DvTrailer* trailer = (const DvTrailer*)ecs_resource_get(w, ids->trailer);
    // This first flush runs the clock, flow, race-request and car-request systems with the
    // trailer's step_dt, before any fixed step.
    ecs_flush_dt(w, trailer->step_dt);

    dv_frame_race_steps(w, ids, reg, main);

    dv_frame_variable_rate(w, reg, main);
    const DvClock* clock = (const DvClock*)ecs_resource_get(w, ids->clock);
    // The variable-rate systems are flushed with the game clock's dt, not the fixed step.
    ecs_flush_dt(w, clock->dt);
    ecs_defer_end(w);

    // After the deferred block, the main lane handles camera cuts, saves, trial and look updates.
    if (main) {
        dv_frame_camera_cut(g, reg);
        dv_career_save(w);
        dv_trial_update(w);
        dv_look_update(w);
    }

    // The camera comes from the query cached at init and may be null.
    Camera* camera = (Camera*)ecs_query_get_singleton(g->camera_query, ids->camera);

    // The game UI is drawn only when the editor update returns 0.
    if (main && dv_editor_update(&g->editor, ui ? ui->ui : nullptr, camera, app) == 0) dv_ui_frame(w);

    // A second barrier keeps the lanes together before the effects update and drawing.
    lane_barrier_all(tctx_get());
    dv_fx_update(w, camera);

    // With a camera, the frame is drawn from its view. Without one, the renderer still runs a
    // frame that has no view.
    if (camera) {
        RendererDrawDesc frame = {};
        frame.view = camera;
        frame.clear_color[0] = DV_CLEAR_R;
        frame.clear_color[1] = DV_CLEAR_G;
        frame.clear_color[2] = DV_CLEAR_B;
        frame.clear_alpha = DV_CLEAR_A;
        // The frame's time comes from the flow's race clock.
        frame.time = ((const DvFlow*)ecs_resource_get(w, ids->flow))->race_clock;
        renderer_draw_frame((RendererState*)ecs_resource_get(w, ids->renderer), &frame);
    } else {
        renderer_frame_without_view((RendererState*)ecs_resource_get(w, ids->renderer));
    }

    perf_stats_frame();
}
