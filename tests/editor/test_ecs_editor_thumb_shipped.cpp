// The thumbnail data the repository ships: the stage's cooked file is its source cooked, the
// material mesh it names ships too and is a closed sphere, and a material renders on that stage
// instead of waiting for a mesh that never comes.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "editor_rig.h"
#include "engine/assets/asset_cook.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/mesh_stream.h"
#include "engine/rendering/renderer_frame.h"
#include "lib/kxtext.h"
#include "lib/lane_test_harness.h"

namespace {

// The repository's folder, from this file's place in it (tests/editor/).
std::string repository_dir() {
    // __FILE__ may be relative to the build folder, so it is made absolute first; three cuts then
    // drop the file name, editor and tests, turning /src/repo/tests/editor/x.cpp into /src/repo.
    std::string f = __FILE__;
    if (f[0] != '/') f = EditorRig::binary_dir() + "/" + f;
    f = f.substr(0, f.rfind('/'));  // tests/editor
    f = f.substr(0, f.rfind('/'));  // tests
    return f.substr(0, f.rfind('/'));
}

// The two cooked shipped files copied into each rig's cooked folder.
const char* const kShipped[] = {"engine/thumbnails/stage.kxa", "engine/thumbnails/material_ball.kxa"};

}  // namespace

TEST(ThumbShipped, TheStageFileIsItsSourceCooked) {
    editor_rig_types();
    const std::vector<u8> text = EditorRig::read_file(repository_dir() + "/data/assets/engine/thumbnails/stage.kxt");
    ASSERT_FALSE(text.empty()) << repository_dir();
    Arena* arena = arena_create(KX_MB(4), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    u32 size = 0;
    // The stage is cooked afresh from its source text in a scratch arena.
    const u8* cooked = (const u8*)kxtext_to_blob(String{(const char*)text.data(), (u32)text.size()}, &ThumbnailStageBlob_type, &size, &a);
    ASSERT_NE(cooked, nullptr);
    // The bytes are copied out before the arena that holds them is destroyed.
    const std::vector<u8> fresh(cooked, cooked + size);
    arena_destroy(arena);
    // The repository's cooked file, and its copy beside the test binary.
    EXPECT_EQ(EditorRig::read_file(repository_dir() + "/data/cooked/engine/thumbnails/stage.kxa"), fresh);
    EXPECT_EQ(EditorRig::read_file(EditorRig::binary_dir() + "/cooked/engine/thumbnails/stage.kxa"), fresh);
    const ThumbnailStageBlob* stage = (const ThumbnailStageBlob*)fresh.data();
    // The mesh path is a relative string: its offset counts from the path field's own address.
    EXPECT_EQ(std::string((const char*)&stage->material_mesh.path + stage->material_mesh.path.offset, stage->material_mesh.path.len),
              "engine/thumbnails/material_ball.kxa");
    EXPECT_EQ(stage->material_mesh.typehash, fnv1a32_cstr("ModelBlobAsset"));
}

namespace {

// The editor rig with the shipped thumbnail files in its cooked folder and a service on them.
struct ThumbShippedRig : EditorRigTest {
    EditorThumbnails* t = nullptr;

    void SetUp() override {
        EditorRigTest::SetUp();
        // Each shipped file is read from beside the test binary and written into the rig.
        for (const char* f : kShipped) {
            const std::vector<u8> bytes = EditorRig::read_file(EditorRig::binary_dir() + "/cooked/" + f);
            ASSERT_FALSE(bytes.empty()) << f;
            rig.write(f, bytes);
        }
        // As the engine starts its asset system: a ".kxt" source is read from its cooked file.
        asset_register_cook_hooks(rig.assets, ".kxt", asset_cook_path_text);
        t = editor_thumbnails_ensure(rig.world, rig.assets, rig.renderer);
        ASSERT_NE(t, nullptr);
        // Up to 500 rounds of update, asset update and dependency resolution, with a 200 µs pause
        // each, until the stage is applied and its material mesh is ready.
        for (u32 i = 0; i < 500 && !(t->stage_applied && asset_is_ready(rig.assets, t->material_mesh)); ++i) {
            editor_thumbnails_update(t);
            asset_system_update(rig.assets, 0);
            asset_resolve_deps(rig.assets, 1);
            usleep(200);
        }
    }
};

}  // namespace

TEST_F(ThumbShippedRig, TheStagesMaterialMeshLoadsAsAClosedSphere) {
    ASSERT_EQ(t->stage_applied, 1u);
    ASSERT_NE(t->material_mesh, 0u);
    ASSERT_TRUE(asset_is_ready(rig.assets, t->material_mesh)) << "state " << asset_get_state(rig.assets, t->material_mesh);
    EXPECT_STREQ(asset_get_path(rig.assets, t->material_mesh), "cooked/engine/thumbnails/material_ball.kxa");
    const ModelBlobAsset* model = (const ModelBlobAsset*)asset_get_blob(rig.assets, t->material_mesh);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->header.asset_type_hash, (u64)fnv1a32_cstr("ModelBlobAsset"));
    u32 meshes = 0;
    const MeshBlobAsset* mesh = BLOB_ARRAY_GET(MeshBlobAsset, &model->meshes, &meshes);
    ASSERT_GE(meshes, 1u);
    u32 submeshes = 0;
    const SubMeshBlobAsset* sub = BLOB_ARRAY_GET(SubMeshBlobAsset, &mesh[0].submeshes, &submeshes);
    ASSERT_GE(submeshes, 1u);
    // Both indices start at 9, so a locate call that wrote nothing would fail the checks below.
    u32 mesh_index = 9, submesh_index = 9;
    ASSERT_TRUE(model_blob_submesh_locate(model, 0, &mesh_index, &submesh_index));
    EXPECT_EQ(mesh_index, 0u);
    EXPECT_EQ(submesh_index, 0u);

    // The decoded geometry: every vertex on the sphere of radius 0.5 with its outward normal, uvs
    // inside [0, 1], every triangle facing outwards (counter-clockwise seen from outside).
    Arena* arena = arena_create(KX_MB(16), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    MeshStreamAttributes v = {};
    mesh_stream_decode_attributes(&v, &sub[0], &a);
    ASSERT_EQ(v.status, (u32)MESH_STREAM_OK) << mesh_stream_status_text(v.status);
    ASSERT_GT(v.vertex_count, 100u);
    ASSERT_GT(v.index_count, 300u);
    ASSERT_NE(v.uv0, nullptr);
    for (u32 i = 0; i < v.vertex_count; ++i) {
        const v3 p = v.positions[i];
        const f32 r = sqrtf(p.x * p.x + p.y * p.y + p.z * p.z);
        // Each vertex must lie within 0.002 of radius 0.5, and its normal must point outwards, its
        // dot with the unit position above 0.99.
        ASSERT_NEAR(r, 0.5f, 0.002f) << i;
        const v3 n = v.normals[i];
        ASSERT_GT((n.x * p.x + n.y * p.y + n.z * p.z) / r, 0.99f) << i;
        // uvs may stray from [0, 1] by at most 1e-4.
        ASSERT_GE(v.uv0[i].x, -1e-4f) << i;
        ASSERT_LE(v.uv0[i].x, 1.0f + 1e-4f) << i;
        ASSERT_GE(v.uv0[i].y, -1e-4f) << i;
        ASSERT_LE(v.uv0[i].y, 1.0f + 1e-4f) << i;
    }
    // For each whole triangle, the cross product of its edges dotted with its centroid is positive
    // only if the face points away from the sphere's centre; a trailing partial triangle is not
    // checked.
    for (u32 k = 0; k + 2 < v.index_count; k += 3) {
        const v3 p0 = v.positions[v.indices[k]], p1 = v.positions[v.indices[k + 1]], p2 = v.positions[v.indices[k + 2]];
        const v3 e1 = v3_sub(p1, p0), e2 = v3_sub(p2, p0);
        const v3 face = v3_cross(e1, e2);
        const v3 centre = v3_scale(v3_add(v3_add(p0, p1), p2), 1.0f / 3.0f);
        ASSERT_GT(v3_dot(face, centre), 0.0f) << "triangle " << k / 3;
    }
    arena_destroy(arena);
}

namespace {

// A material asset whose renderer material the test provides (the renderer's standard one, cloned).
std::vector<u8> material_blob(const char* shader) {
    // Only the shader path and the header are filled in; every other field is left as
    // blob_builder_alloc gives it.
    Arena* scratch = arena_create(KX_MB(1), 0);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
    blob_builder_string(&b, &m->shader_source.path, shader, (u32)strlen(shader));
    m->shader_source.type_size = 1;
    m->shader_source.typehash = fnv1a32_cstr("u8");
    m->header.magic = BLOB_ASSET_MAGIC;
    m->header.version = BLOB_ASSET_VERSION;
    m->header.asset_type_hash = fnv1a32_cstr("MaterialBlobAsset");
    // asset_size is set after the shader string was added, so it covers the whole image.
    m->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    // The image is copied out before the builder is closed and the scratch arena destroyed.
    std::vector<u8> bytes(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return bytes;
}

void shipped_renderer_frame(EditorRig& rig) {
    // The thread's barrier and scope table are swapped for a static one-lane harness for
    // renderer_draw_frame and put back afterwards.
    static LaneHarness harness;
    ThreadContext* c = tctx_get();
    LaneBarrier* barrier = c->barrier;
    LaneScopeTable* table = c->scope_table;
    c->barrier = &harness.barrier;
    c->scope_table = &harness.table;
    if (gpu_device()->frame_open) gpu_end_frame();
    gpu_begin_frame();
    // Compile jobs are waited on and polled before drawing so finished shaders are picked up in
    // this frame.
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    renderer_draw_frame(rig.renderer, nullptr);
    gpu_end_frame();
    c->barrier = barrier;
    c->scope_table = table;
}

}  // namespace

// Before the ball shipped, every material thumbnail waited for it until it timed out.
TEST_F(ThumbShippedRig, AMaterialRendersOnTheShippedBall) {
    const std::vector<u8> bytes = material_blob("shaders/paint.glsl");
    void* copy = allocator_alloc(&rig.assets->heap, bytes.size(), 16, 0);
    memcpy(copy, bytes.data(), bytes.size());
    const AssetHandle paint = asset_add_memory(rig.assets, "materials/paint.kxa", copy, (u32)bytes.size(), "MaterialBlobAsset");
    // A clone of the renderer's standard static material is bound to the paint asset, so drawing
    // it needs no shader compiled from shaders/paint.glsl.
    const RendererMaterialHandle own = renderer_clone_material(rig.renderer, rig.renderer->materials->standard_static);
    ASSERT_NE(own, 0u);
    renderer_material_asset_set(rig.renderer, paint, own);
    const char* path = "materials/paint.kxa";
    const u64 type = fnv1a32_cstr("MaterialBlobAsset");
    EditorThumbnailRequest* q = nullptr;
    // Each of up to 40 rounds asks, updates, runs the IO, and draws a renderer frame, stopping
    // once the request is READY or FAILED.
    for (u32 i = 0; i < 40 && !(q && (q->state == EDITOR_THUMBNAIL_READY || q->state == EDITOR_THUMBNAIL_FAILED)); ++i) {
        editor_thumbnails_get(t, str_from_cstr(path), type);
        editor_thumbnails_update(t);
        editor_thumbnails_io_run(t);
        shipped_renderer_frame(rig);
        const i32 index = editor_thumbnails_find(t, fnv1a64(path, strlen(path)), path, (u32)strlen(path));
        q = index < 0 ? nullptr : editor_thumbnails_request(t, (u32)index);
    }
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_READY);
    EXPECT_EQ(q->has_pixels, 1u);
    // The service's size comes from the shipped stage, unlike the 16 the service tests use.
    EXPECT_EQ(t->size, 128u) << "the shipped stage's size";
    // Its inputs: the material, then the ball it was drawn on.
    ASSERT_EQ(q->input_count, 2u);
    EXPECT_STREQ(q->inputs[0].path, "cooked/materials/paint.kxa");
    EXPECT_STREQ(q->inputs[1].path, "cooked/engine/thumbnails/material_ball.kxa");
    // The clone made above is released.
    renderer_release_material(rig.renderer, own);
}
