// Editor thumbnails: the service that renders a small picture of every model, material and prefab
// asset for the asset browser, keeps up to 64 of them in GPU targets (least recently used first
// out), and keeps every picture in a disk cache (".kx/thumbnails" below the working directory) so
// that it comes back after a restart, or after its target was reused, without rendering again.
//
// Work happens in three places:
// - the main thread: editor_thumbnails_get (per visible cell) and editor_thumbnails_update (once
//   per browser draw): requests, the stage, subject preparation, target choice, IO hand-off;
// - the renderer feature "editor_thumbnails" (record callback of RENDERER_PHASE_AFTER_SHADOWS, main
//   thread): uploads of pictures read from disk, and the rendering itself;
// - the ECS system "editor_thumbnails_io_system", queued every frame by
//   ecs_editor_register_thumbnails_io: every file read, status query, compression and write, in 16
//   IO slots. It touches nothing but the slots; a slot's state word is the only shared variable
//   (exchange publishes, compare-and-swap claims).
//
// Rules for callers:
// - Everything but editor_thumbnails_io_run, the cache reader and writer and
//   editor_thumbnails_supported is main thread only; create and update assert it.
// - The service lives as long as the process; only the renderer's destroy of the feature releases
//   its GPU objects, after which get and update do nothing.
// - Texture handles returned by get stay valid until the service's next update.
#pragma once
#include <atomic>

#include "engine/gpu/gpu_device.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_view.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_asset.h"
#include "lib/dyn_array.h"
#include "lib/reflect.h"
#include "lib/strings.h"

struct WorldTransform;

struct AssetSystem;
struct EcsWorld;
struct RendererState;
struct ModelBlobAsset;
struct MaterialBlobAsset;
struct TlsfAllocator;
typedef u64 AssetHandle;
typedef u64 RendererMaterialHandle;
typedef u64 RendererModelInstanceHandle;

enum : u32 {
    EDITOR_THUMBNAIL_TARGETS = 64,
    EDITOR_THUMBNAIL_RENDER_SLOTS = 4,
    EDITOR_THUMBNAIL_IO_SLOTS = 16,
    EDITOR_THUMBNAIL_RENDERS_PER_FRAME = 2,
    EDITOR_THUMBNAIL_MIN_SIZE = 16,
    EDITOR_THUMBNAIL_MAX_SIZE = 1024,  // 64 targets and 16 MB slot arenas hold this
    EDITOR_THUMBNAIL_MAX_SUPERSAMPLE = 4,
    EDITOR_THUMBNAIL_LAYER = 2,        // render-layer mask of every subject instance and draw
    EDITOR_THUMBNAIL_FILE_VERSION = 23,
    EDITOR_THUMBNAIL_EMPTY_SLOT = 0xFFFFFFFFu,
};

#define EDITOR_THUMBNAIL_STAGE_PATH "engine/thumbnails/stage.kxt"
#define EDITOR_THUMBNAIL_CACHE_DIR ".kx/thumbnails"

// ---------------------------------------------------------------------------------------------
// Stored records

// The stage: a kxtext source of one record, loaded as an asset.
struct ThumbnailStageBlob {
    BlobAssetHeader header;
    u32 size;            // thumbnail edge in pixels; below 16 reads as 16, above 1024 as 1024
    u32 supersample;     // 0 and 1 are 1, above 4 is 4
    f32 fov_degrees;
    f32 yaw_degrees;
    f32 pitch_degrees;
    f32 padding;         // multiplier on the distance that fits the subject
    v3 key_euler_degrees;
    ColorF32 key_color;
    f32 key_intensity;
    v3 fill_euler_degrees;
    ColorF32 fill_color;
    f32 fill_intensity;
    ColorF32 ambient_color;
    f32 ambient_intensity;
    f32 ev100;
    u32 tonemap;         // the resolve pass's operator (renderer TonemapMode numbers)
    BlobAssetRef material_mesh;  // ModelBlobAsset on which materials are shown
    f32 timeout_seconds;
    u32 settle_frames;
    BlobArray skip_shaders;      // StringBlob shader source paths
};
static_assert(offsetof(ThumbnailStageBlob, size) == 56 && offsetof(ThumbnailStageBlob, tonemap) == 168 &&
                  offsetof(ThumbnailStageBlob, material_mesh) == 176 && offsetof(ThumbnailStageBlob, timeout_seconds) == 200 &&
                  offsetof(ThumbnailStageBlob, skip_shaders) == 208 && sizeof(ThumbnailStageBlob) == 224,
              "ThumbnailStageBlob layout");

struct EditorThumbnailInputBlob {
    StringBlob path;
    u64 size;
    i64 mtime_us;
};
static_assert(sizeof(EditorThumbnailInputBlob) == 24 && offsetof(EditorThumbnailInputBlob, mtime_us) == 16,
              "EditorThumbnailInputBlob layout");

// A cache file's root.
struct EditorThumbnailBlob {
    BlobAssetHeader header;
    StringBlob asset;
    u64 stage_hash;
    u32 size;
    u32 pixels_len;  // size x size x 4
    BlobArray inputs;  // EditorThumbnailInputBlob
    BlobArray pixels;  // u8: one zstd frame
};
static_assert(offsetof(EditorThumbnailBlob, asset) == 56 && offsetof(EditorThumbnailBlob, stage_hash) == 64 &&
                  offsetof(EditorThumbnailBlob, size) == 72 && offsetof(EditorThumbnailBlob, pixels_len) == 76 &&
                  offsetof(EditorThumbnailBlob, inputs) == 80 && offsetof(EditorThumbnailBlob, pixels) == 96 &&
                  sizeof(EditorThumbnailBlob) == 112,
              "EditorThumbnailBlob layout");

REFLECT_DECLARE(ThumbnailStageBlob);
REFLECT_DECLARE(EditorThumbnailInputBlob);
REFLECT_DECLARE(EditorThumbnailBlob);
// The reflected records above, for the program's type table.
const TypeDesc* const* editor_thumbnails_types(u32* out_count);

// ---------------------------------------------------------------------------------------------
// The service

enum EditorThumbnailKind : u32 { EDITOR_THUMBNAIL_MODEL = 0, EDITOR_THUMBNAIL_MATERIAL = 1, EDITOR_THUMBNAIL_PREFAB = 2 };

enum EditorThumbnailState : u32 {
    EDITOR_THUMBNAIL_NEW = 0,
    EDITOR_THUMBNAIL_CHECK_CACHE = 1,
    EDITOR_THUMBNAIL_NEEDS_RENDER = 2,
    EDITOR_THUMBNAIL_RENDERING = 3,
    EDITOR_THUMBNAIL_READY = 4,
    EDITOR_THUMBNAIL_FAILED = 5,
};

enum EditorThumbnailIoKind : u32 { EDITOR_THUMBNAIL_IO_READ = 0, EDITOR_THUMBNAIL_IO_STAT = 1, EDITOR_THUMBNAIL_IO_WRITE = 2 };

enum EditorThumbnailIoState : u32 {
    EDITOR_THUMBNAIL_IO_FREE = 0,
    EDITOR_THUMBNAIL_IO_SUBMITTED = 1,
    EDITOR_THUMBNAIL_IO_WORKING = 2,
    EDITOR_THUMBNAIL_IO_DONE = 3,
};

// A file a picture depends on. `asset` and `version` are 0 for inputs adopted from a cache file.
struct EditorThumbnailInput {
    char* path;  // the file the asset system reads (".zst" appended for compressed entries)
    u64 size;
    i64 mtime_us;
    AssetHandle asset;
    u32 version;
};

struct EditorThumbnailRequest {
    u64 key;   // FNV-1a 64 of the path
    char* path;  // owned, NUL-terminated
    u32 kind;    // EditorThumbnailKind
    u32 state;   // EditorThumbnailState
    i32 target;  // pool index, -1 none
    u32 has_pixels;
    u32 stale;
    u64 last_requested;
    EditorThumbnailInput* inputs;  // owned
    u32 input_count;
    u32 input_state;  // 0 unknown, 1 to be checked, 2 being checked, 3 checked
    u32 needs_write;
    i32 io_slot;      // -1 none
};

struct EditorThumbnailTarget {
    GpuRenderTarget render_target;
    i32 owner;  // request index, -1 none
    u64 last_used;
};

struct EditorThumbnailRenderSlot {
    i32 request;  // -1 free
    AssetHandle asset;
    u64 started;  // monotonic nanoseconds
    u32 prepared;
    u32 rendered;
    u32 settle;
    DynArray instances;  // RendererModelInstanceHandle
    DynArray draw_list;  // RendererSubmeshInstanceHandle
    RendererView view;
};

struct EditorThumbnailIoSlot {
    std::atomic<u32> state;  // EditorThumbnailIoState
    u32 kind;                // EditorThumbnailIoKind
    u32 request;
    Arena* arena;            // reset at every claim; everything below lives in it
    char* cache_path;
    char* asset_path;
    u64 stage_hash;
    u32 size;
    EditorThumbnailInput* inputs;
    u32 input_count;
    u8* pixels;  // size x size x 4
    u32 ok;
};

struct EditorThumbnails {
    AssetSystem* assets;
    RendererState* renderer;  // null once the renderer destroyed the feature
    TlsfAllocator* tlsf;
    Allocator heap;
    RendererFeatureHandle feature;
    u64 frame;
    u32 replacements_seen;
    AssetHandle stage;
    AssetHandle material_mesh;
    u32 stage_version;
    u64 stage_hash;
    u32 stage_applied;
    u32 size;
    u32 supersample;
    RendererInstanceLights lighting;
    GpuRenderTarget hdr_target;
    RendererViewPassTarget view_settings;
    GpuPipeline resolve_pipeline;
    u32 resolve_named;  // the stand-in runs the resolve reference for its draws
    DynArray requests;  // EditorThumbnailRequest
    u32* key_map;       // pairs {slot hash, request index}
    u32 key_map_size;   // pairs, a power of two
    EditorThumbnailTarget targets[EDITOR_THUMBNAIL_TARGETS];
    u32 target_count;
    EditorThumbnailRenderSlot render_slots[EDITOR_THUMBNAIL_RENDER_SLOTS];
    EditorThumbnailIoSlot io_slots[EDITOR_THUMBNAIL_IO_SLOTS];
    DynArray uploads;  // u32 IO slot indices
};

void editor_thumbnails_resource_init(EcsWorld* w);
// The world's service, or null while it has none.
EditorThumbnails* editor_thumbnails_service(EcsWorld* w);
// Null when any argument is null; else the world's service, made on first call.
EditorThumbnails* editor_thumbnails_ensure(EcsWorld* w, AssetSystem* assets, RendererState* renderer);
EditorThumbnails* editor_thumbnails_create(AssetSystem* assets, RendererState* renderer);
b32 editor_thumbnails_supported(u64 type_hash);
// The picture of a path, or a zero texture while there is none.
GpuTexture editor_thumbnails_get(EditorThumbnails* t, String path, u64 type_hash);
void editor_thumbnails_update(EditorThumbnails* t);

// Steps of the update and the feature, open to tests.
u32 editor_thumbnails_slot_hash(u64 key);
i32 editor_thumbnails_find(const EditorThumbnails* t, u64 key, const char* path, u32 path_len);
i32 editor_thumbnails_acquire_target(EditorThumbnails* t, u32 request);
void editor_thumbnails_fail(EditorThumbnails* t, EditorThumbnailRenderSlot* slot, const char* reason);
void editor_thumbnails_slot_release(EditorThumbnails* t, EditorThumbnailRenderSlot* slot);
EditorThumbnailRequest* editor_thumbnails_request(const EditorThumbnails* t, u32 index);
u32 editor_thumbnails_request_count(const EditorThumbnails* t);

// ---------------------------------------------------------------------------------------------
// IO

i32 editor_thumbnails_io_claim(EditorThumbnails* t, u32 kind, u32 request);
void editor_thumbnails_io_copy_inputs(EditorThumbnailIoSlot* slot, const EditorThumbnailRequest* request);
void editor_thumbnails_io_schedule(EditorThumbnails* t);
void editor_thumbnails_io_collect(EditorThumbnails* t);
// Works every submitted slot; any thread, any number of callers at once.
void editor_thumbnails_io_run(EditorThumbnails* t);
void editor_thumbnails_upload(EditorThumbnails* t);
// Every lane, every frame; registers and queues the IO system on the main lane while a service exists.
void ecs_editor_register_thumbnails_io(EcsWorld* w);

// ---------------------------------------------------------------------------------------------
// Cache files

// "<dir>/<key in lower-case hex, no leading zeros>.kxa" into out; the length, 0 when it does not fit.
u32 editor_thumbnails_cache_path(u64 key, char* out, u32 cap);
// Read and validate the slot's cache file: ok, inputs and pixels into the slot (its arena).
void editor_thumbnails_read_cache(EditorThumbnailIoSlot* slot);
// Compress and write the slot's picture with its inputs: ok.
void editor_thumbnails_write_cache(EditorThumbnailIoSlot* slot);
// The checks of a loaded file against the expected path, stage hash and size; inputs' statuses are
// the caller's. 1 when every offset, length and descriptor holds.
b32 editor_thumbnails_cache_check(const u8* file, u64 file_size, const char* asset_path, u32 asset_path_len,
                                  u64 stage_hash, u32 size);
u64 editor_thumbnails_stage_hash(const ThumbnailStageBlob* stage);

// ---------------------------------------------------------------------------------------------
// Stage and rendering

b32 editor_thumbnails_stage_update(EditorThumbnails* t);
RendererInstanceLight editor_thumbnails_light(v3 euler_degrees, ColorF32 color, f32 intensity);
void editor_thumbnails_prepare(EditorThumbnails* t, const ThumbnailStageBlob* stage, EditorThumbnailRenderSlot* slot);
// Instantiates the model asset for the slot at the transform on render layer 2 and appends the
// instance to the slot's list; 0 (nothing appended) when the renderer has no model for the asset.
RendererModelInstanceHandle editor_thumbnails_spawn_model(EditorThumbnails* t, EditorThumbnailRenderSlot* slot, AssetHandle model,
                                                          const WorldTransform* transform);
// Spawns the slot's prefab: every visible model part at its world transform, then each part's
// material and hidden submesh on the model its EcsSubMesh names (or its own). False when the
// prefab does not flatten.
b32 editor_thumbnails_spawn_prefab(EditorThumbnails* t, EditorThumbnailRenderSlot* slot);
b32 editor_thumbnails_frame_subject(EditorThumbnails* t, const ThumbnailStageBlob* stage, EditorThumbnailRenderSlot* slot);
void editor_thumbnails_collect_inputs(EditorThumbnails* t, EditorThumbnailRequest* request, const AssetHandle* roots,
                                      u32 root_count);
// The renderer material of a material asset, made on demand; 0 while the asset is not resident.
RendererMaterialHandle editor_thumbnails_material(EditorThumbnails* t, AssetHandle material);
// Maps a flat submesh index (meshes in order) onto a mesh and a submesh; 0 past the last mesh.
b32 model_blob_submesh_locate(const ModelBlobAsset* model, u32 slot, u32* out_mesh, u32* out_submesh);
b32 editor_thumbnails_skip_shader(AssetSystem* assets, const ThumbnailStageBlob* stage, const MaterialBlobAsset* material);
// Feature callbacks.
void editor_thumbnails_record(RendererState* r, const RendererRecordContext* context, void* user);
b32 editor_thumbnails_has_work(void* user);
void editor_thumbnails_feature_destroy(RendererState* r, void* user);
