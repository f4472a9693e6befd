// Thumbnail preparation and rendering on the editor rig: each failure reason with its log line, a
// model subject prepared on render layer 2 with its inputs, the time-outs before and after
// preparation, and rendered pictures (the subject's draws painted by a program on the stand-in)
// that come back byte for byte from the cache after a restart.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../rendering/model_test_support.h"
#include "editor_rig.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_readback.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_frame.h"
#include "lib/kxtext.h"
#include "os/os_files.h"

namespace {

std::string stage_text(const char* timeout, const char* skip, const char* supersample = "2") {
    return std::string("type ThumbnailStageBlob\nversion 1\n---\nsize 16\nsupersample ") + supersample +
           "\nfov_degrees 30\nyaw_degrees 35\n"
           "pitch_degrees 25\npadding 1.1\nkey_euler_degrees 0 0 0\nkey_color\n  r 1\n  g 1\n  b 1\n  a 1\n"
           "key_intensity 3\nfill_euler_degrees 0 0 0\nfill_color\n  r 1\n  g 1\n  b 1\n  a 1\nfill_intensity 1\n"
           "ambient_color\n  r 1\n  g 1\n  b 1\n  a 1\nambient_intensity 1\nev100 0\ntonemap 0\n"
           "material_mesh \"models/ball.kxa\" 248 2534193087\ntimeout_seconds " +
           timeout + "\nsettle_frames 0\nskip_shaders " + skip + "\n";
}

struct ThumbRender : EditorRigTest {
    EditorThumbnails* t = nullptr;
    AssetHandle stage = 0;

    void SetUp() override {
        EditorRigTest::SetUp();
        t = editor_thumbnails_ensure(rig.world, rig.assets, rig.renderer);
        ASSERT_NE(t, nullptr);
        add("models/ball.kxa", model(1), "ModelBlobAsset");  // the stage's material mesh
        set_stage(stage_text("30", "1 \"shaders/sky.glsl\""));
        editor_thumbnails_update(t);
    }
    AssetHandle add(const char* path, const std::vector<u8>& bytes, const char* type) {
        void* copy = allocator_alloc(&rig.assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        return asset_add_memory(rig.assets, path, copy, (u32)bytes.size(), type);
    }
    void set_stage(const std::string& text) {
        Allocator a;
        allocator_from_arena(&a, rig.arena);
        u32 size = 0;
        void* blob = kxtext_to_blob(String{text.data(), (u32)text.size()}, &ThumbnailStageBlob_type, &size, &a);
        ASSERT_NE(blob, nullptr);
        void* copy = allocator_alloc(&rig.assets->heap, size, 16, 0);
        memcpy(copy, blob, size);
        if (!stage) stage = asset_add_memory(rig.assets, EDITOR_THUMBNAIL_STAGE_PATH, copy, size, "ThumbnailStageBlob");
        else asset_replace_blob(rig.assets, stage, copy, size);
    }
    EditorThumbnailRequest* ask(const char* path, u64 type) {
        editor_thumbnails_get(t, str_from_cstr(path), type);
        const i32 i = editor_thumbnails_find(t, fnv1a64(path, strlen(path)), path, (u32)strlen(path));
        return i < 0 ? nullptr : editor_thumbnails_request(t, (u32)i);
    }
    // Asks every update until the request leaves `state` (at most n updates).
    void run(const char* path, u64 type, u32 n) {
        for (u32 i = 0; i < n; ++i) {
            ask(path, type);
            editor_thumbnails_update(t);
            editor_thumbnails_io_run(t);
        }
    }
    EditorThumbnailRenderSlot* slot_of(const EditorThumbnailRequest* q) {
        const i32 index = (i32)(q - editor_thumbnails_request(t, 0));
        for (EditorThumbnailRenderSlot& s : t->render_slots)
            if (s.request == index) return &s;
        return nullptr;
    }
    u32 live_instances() {
        u32 n = 0;
        for (EditorThumbnailRenderSlot& s : t->render_slots) n += s.instances.count;
        return n;
    }
    std::vector<u8> model(u32 meshes) {
        TestModelDesc d;
        for (u32 i = 0; i < meshes; ++i) d.meshes.push_back(TestMeshDesc{{{0}}});
        return test_model_blob(d, &rig.allocator);
    }
};

const u64 kModel = fnv1a32_cstr("ModelBlobAsset");
const u64 kMaterial = fnv1a32_cstr("MaterialBlobAsset");

}  // namespace

TEST_F(ThumbRender, AMissingAssetFailsToLoad) {
    EditorThumbnailRequest* q = ask("cooked/models/nothing.kxa", kModel);
    for (u32 i = 0; i < 20 && q->state != EDITOR_THUMBNAIL_FAILED; ++i) {
        run("cooked/models/nothing.kxa", kModel, 1);
        asset_system_update(rig.assets, 0);
        asset_resolve_deps(rig.assets, 1);
    }
    EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_FAILED);
    EXPECT_EQ(rig.logged("editor thumbnail: cooked/models/nothing.kxa (the asset failed to load)"), 1);
    for (EditorThumbnailRenderSlot& s : t->render_slots) EXPECT_EQ(s.request, -1);
    // Failed requests are not retried.
    run("cooked/models/nothing.kxa", kModel, 3);
    EXPECT_EQ(rig.logged("editor thumbnail: cooked/models/nothing.kxa (the asset failed to load)"), 1);
}

TEST_F(ThumbRender, ASubjectStillLoadingTimesOut) {
    set_stage(stage_text("0", "0"));
    // The asset system is not pumped: the subject stays queued.
    run("cooked/models/slow.kxa", kModel, 4);
    EXPECT_EQ(ask("cooked/models/slow.kxa", kModel)->state, (u32)EDITOR_THUMBNAIL_FAILED);
    EXPECT_EQ(rig.logged("editor thumbnail: cooked/models/slow.kxa (timed out)"), 1);
}

TEST_F(ThumbRender, AModelWithoutSubmeshesIsNothingRenderable) {
    add("models/empty.kxa", model(0), "ModelBlobAsset");
    run("models/empty.kxa", kModel, 4);
    EXPECT_EQ(ask("models/empty.kxa", kModel)->state, (u32)EDITOR_THUMBNAIL_FAILED);
    EXPECT_EQ(rig.logged("editor thumbnail: models/empty.kxa (nothing renderable)"), 1);
    EXPECT_EQ(live_instances(), 0u) << "the slot's instances went with it";
}

TEST_F(ThumbRender, AModelIsPreparedOnLayerTwoWithItsInputs) {
    AssetHandle box = add("models/box.kxa", model(2), "ModelBlobAsset");
    ASSERT_TRUE(asset_is_ready(rig.assets, box));
    run("models/box.kxa", kModel, 3);
    EditorThumbnailRequest* q = ask("models/box.kxa", kModel);
    ASSERT_EQ(q->state, (u32)EDITOR_THUMBNAIL_RENDERING) << rig.logged("editor thumbnail: models/box.kxa (nothing renderable)");
    EditorThumbnailRenderSlot* s = slot_of(q);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->prepared, 1u);
    ASSERT_EQ(s->instances.count, 1u);
    const RendererModelInstance* mi = renderer_model_instance_data(rig.renderer, *DYN_ARRAY_AT(u64, &s->instances, 0));
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(mi->layer_mask, 2u);
    EXPECT_EQ(s->draw_list.count, 2u) << "one submesh in each of the two meshes";
    EXPECT_EQ(s->view.width, 32u) << "size x supersample";
    EXPECT_EQ(q->input_count, 1u);
    EXPECT_STREQ(q->inputs[0].path, "cooked/models/box.kxa");  // the file the asset system reads
    EXPECT_EQ(q->inputs[0].asset, box);
    EXPECT_TRUE(editor_thumbnails_has_work(t));
    // The camera sees the whole box: every corner projects inside the picture.
    const RendererModelInstance* m = mi;
    for (u32 k = 0; k < 8; ++k) {
        v3 c = {k & 1 ? m->world_bounds.max.x : m->world_bounds.min.x, k & 2 ? m->world_bounds.max.y : m->world_bounds.min.y,
                k & 4 ? m->world_bounds.max.z : m->world_bounds.min.z};
        const f32* vp = (const f32*)&s->view.view_proj;
        f32 x = vp[0] * c.x + vp[4] * c.y + vp[8] * c.z + vp[12];
        f32 y = vp[1] * c.x + vp[5] * c.y + vp[9] * c.z + vp[13];
        f32 w = vp[3] * c.x + vp[7] * c.y + vp[11] * c.z + vp[15];
        ASSERT_GT(w, 0.0f);
        EXPECT_LE(fabsf(x / w), 1.0001f) << k;
        EXPECT_LE(fabsf(y / w), 1.0001f) << k;
    }
    // A time-out edit keeps the hash; the prepared subject that never rendered then fails.
    const u64 hash = t->stage_hash;
    set_stage(stage_text("0", "1 \"shaders/sky.glsl\""));
    editor_thumbnails_update(t);
    EXPECT_EQ(t->stage_hash, hash);
    EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_FAILED);
    EXPECT_EQ(rig.logged("editor thumbnail: models/box.kxa (its pipelines did not compile in time)"), 1);
    EXPECT_EQ(live_instances(), 0u);
}

namespace {

// One renderer frame as the host runs it: the feature's record callback runs inside it.
// The frame driver runs on lanes: the main context gets a one-lane barrier and scope table for it.
void renderer_frame(EditorRig& rig) {
    static LaneHarness harness;
    ThreadContext* c = tctx_get();
    LaneBarrier* barrier = c->barrier;
    LaneScopeTable* table = c->scope_table;
    c->barrier = &harness.barrier;
    c->scope_table = &harness.table;
    if (gpu_device()->frame_open) gpu_end_frame();
    gpu_begin_frame();
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    renderer_draw_frame(rig.renderer, nullptr);
    gpu_end_frame();
    c->barrier = barrier;
    c->scope_table = table;
}

std::vector<u8> target_texels(EditorThumbnails* t, i32 target) {
    const GpuRenderTarget rt = t->targets[target].render_target;
    gpu_begin_frame();
    GpuReadRegion whole = {};
    gpu_queue_render_target_read(rt, &whole);
    gpu_end_frame();
    std::vector<u8> out((size_t)t->size * t->size * 4);
    for (int i = 0; i < 8 && !gpu_read_render_target_result(rt, out.data(), out.size(), nullptr, nullptr); ++i) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    return out;
}

}  // namespace

// A model on disk: prepared, rendered in the feature's callback (the stand-in runs the resolve),
// its inputs checked, written; a new service (a restart) reads the file and uploads the same bytes
// without rendering.
TEST_F(ThumbRender, ARenderedPictureComesBackAfterARestart) {
    rig.write("models/box.kxa", model(1));
    const char* path = "models/box.kxa";
    EditorThumbnailRequest* q = ask(path, kModel);
    for (u32 i = 0; i < 200 && !(q->state == EDITOR_THUMBNAIL_RENDERING && slot_of(q) && slot_of(q)->prepared); ++i) {
        run(path, kModel, 1);
        asset_system_update(rig.assets, 0);
        asset_resolve_deps(rig.assets, 1);
    }
    ASSERT_EQ(q->state, (u32)EDITOR_THUMBNAIL_RENDERING);
    EditorThumbnailRenderSlot* s = slot_of(q);
    // Garbage in the target: the resolve (not cleared) must overwrite every texel. Nothing paints
    // the subject on the stand-in, so the picture is transparent black.
    ASSERT_GE(q->target, 0);
    std::vector<u8> garbage((size_t)t->size * t->size * 4, 0xAB);
    gpu_begin_frame();
    gpu_update_texture_region(gpu_get_render_target_texture(t->targets[q->target].render_target, 0), 0, 0, t->size, t->size,
                              garbage.data());
    gpu_end_frame();
    ASSERT_EQ(target_texels(t, q->target), garbage);
    for (u32 i = 0; i < 20 && !s->rendered; ++i) renderer_frame(rig);
    ASSERT_EQ(s->rendered, 1u) << "rendered within twenty frames";
    EXPECT_EQ(q->needs_write, 1u);
    EXPECT_EQ(q->has_pixels, 1u);
    for (u32 i = 0; i < 6 && q->needs_write; ++i) {
        run(path, kModel, 1);
        renderer_frame(rig);
    }
    run(path, kModel, 2);
    EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_READY);
    EXPECT_EQ(q->needs_write, 0u);
    char file[64];
    editor_thumbnails_cache_path(q->key, file, sizeof file);
    ASSERT_TRUE(os_file_info(file).exists);
    const std::vector<u8> rendered = target_texels(t, q->target);
    EXPECT_EQ(rendered, std::vector<u8>(garbage.size(), 0)) << "the stand-in ran the resolve over the whole target";

    renderer_remove_feature(rig.renderer, t->feature);
    EditorThumbnails* again = editor_thumbnails_create(rig.assets, rig.renderer);
    ASSERT_NE(again, nullptr);
    t = again;
    editor_thumbnails_update(t);
    EditorThumbnailRequest* back = ask(path, kModel);
    for (u32 i = 0; i < 4; ++i) {
        run(path, kModel, 1);
        renderer_frame(rig);
    }
    EXPECT_EQ(back->state, (u32)EDITOR_THUMBNAIL_READY);
    EXPECT_EQ(back->has_pixels, 1u);
    for (EditorThumbnailRenderSlot& r : t->render_slots) EXPECT_EQ(r.request, -1) << "no render after a restart";
    EXPECT_EQ(target_texels(t, back->target), rendered);
}

namespace {

// The subject's shaders on the stand-in: every draw of the fixture material paints the texels
// below the HDR target's anti-diagonal (x + y < width) with one colour at depth 0.5, so the
// resolved picture is opaque there, transparent beyond it and partly covered along it.
struct SubjectPainter {
    u32 draws = 0;
    static void run(const D3d12ShimDraw* d, void* user) {
        SubjectPainter* p = (SubjectPainter*)user;
        ++p->draws;
        if (d->target_count < 1 || !d->targets[0].texels || !d->depth.texels) return;
        const D3d12ShimAttachment& c = d->targets[0];
        EXPECT_EQ(c.format, 10u) << "an RGBA16F colour attachment";
        const u16 colour[4] = {0x3C00, 0x3800, 0x3400, 0x3C00};  // 1, 0.5, 0.25, 1 as halves
        const f32 depth = 0.5f;
        for (u32 y = 0; y < c.height && y < d->depth.height; ++y)
            for (u32 x = 0; x + y < c.width && x < d->depth.width; ++x) {
                memcpy(c.texels + y * c.row_pitch + x * 8, colour, 8);
                memcpy(d->depth.texels + y * d->depth.row_pitch + x * 4, &depth, 4);
            }
    }
};

// The picture the painter gives at `size` pixels resolved from s x s blocks with tonemap 0:
// 1, 0.5 and 0.25 are the sRGB codes 255, 188 and 137; alpha is the covered share of the block.
std::vector<u8> painted_picture(u32 size, u32 s) {
    std::vector<u8> out((size_t)size * size * 4, 0);
    for (u32 y = 0; y < size; ++y)
        for (u32 x = 0; x < size; ++x) {
            u32 covered = 0;
            for (u32 j = 0; j < s; ++j)
                for (u32 i = 0; i < s; ++i) covered += s * x + i + s * y + j < s * size;
            if (!covered) continue;
            u8* p = &out[((size_t)y * size + x) * 4];
            p[0] = 255, p[1] = 188, p[2] = 137;
            p[3] = (u8)((f32)covered / (f32)(s * s) * 255.0f + 0.5f);
        }
    return out;
}

}  // namespace

// With the subject's draws painting, the picture holds the subject's colour with alpha from its
// coverage, at each supersampling; written to the cache, it comes back byte for byte in a new
// service (a restart) without a render.
TEST_F(ThumbRender, APaintedSubjectRoundTripsByteForByte) {
    SubjectPainter painter;
    d3d12_shim_register_draw_program("thumbnail_subject", SubjectPainter::run, &painter);
    struct Unregister {
        ~Unregister() { d3d12_shim_register_draw_program("thumbnail_subject", nullptr, nullptr); }
    } unregister;  // also when an assertion ends the test early
    struct Case {
        const char* supersample;
        u32 s;
        const char* path;
    };
    const Case cases[] = {{"1", 1, "models/box1.kxa"}, {"2", 2, "models/box2.kxa"}, {"4", 4, "models/box4.kxa"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        set_stage(stage_text("30", "0", c.supersample));
        editor_thumbnails_update(t);
        ASSERT_EQ(t->supersample, c.s);
        rig.write(c.path, model(1));
        EditorThumbnailRequest* q = ask(c.path, kModel);
        for (u32 i = 0; i < 200 && !(q->state == EDITOR_THUMBNAIL_RENDERING && slot_of(q) && slot_of(q)->prepared); ++i) {
            run(c.path, kModel, 1);
            asset_system_update(rig.assets, 0);
            asset_resolve_deps(rig.assets, 1);
        }
        ASSERT_EQ(q->state, (u32)EDITOR_THUMBNAIL_RENDERING);
        EditorThumbnailRenderSlot* s = slot_of(q);
        // The fixture material's view-pass pipeline for the HDR target, made and compiled before
        // the feature draws with it, and named for the painter.
        const RendererSubmeshInstance* si = renderer_submesh_instance_data(rig.renderer, *DYN_ARRAY_AT(u64, &s->draw_list, 0));
        ASSERT_NE(si, nullptr);
        const RendererDrawTemplate* dt = renderer_draw_template(rig.renderer, si->draw_template);
        ASSERT_NE(dt, nullptr);
        ASSERT_EQ(dt->material, rig.renderer->materials->standard_static) << "the fixture's submesh has no material of its own";
        const RendererMaterial* m = renderer_material_shader(rig.renderer, dt->material);
        ASSERT_NE(m, nullptr);
        const RendererViewPassTarget saved = rig.renderer->pipelines->view_pass;
        rig.renderer->pipelines->view_pass = t->view_settings;
        const GpuPipeline pipe = renderer_view_pass_pipeline(rig.renderer, m->pipeline_index, 0);
        rig.renderer->pipelines->view_pass = saved;
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
        const GpuPipelineRecord* record = gpu_pipeline_record(gpu_pipeline_bits(pipe));
        ASSERT_TRUE(record && record->pipeline_state);
        d3d12_shim_name_pipeline(record->pipeline_state, "thumbnail_subject");

        const u32 draws = painter.draws;
        for (u32 i = 0; i < 20 && !s->rendered; ++i) renderer_frame(rig);
        ASSERT_EQ(s->rendered, 1u);
        EXPECT_GT(painter.draws, draws) << "the subject's draws ran the painter";
        for (u32 i = 0; i < 6 && q->needs_write; ++i) {
            run(c.path, kModel, 1);
            renderer_frame(rig);
        }
        run(c.path, kModel, 2);
        ASSERT_EQ(q->state, (u32)EDITOR_THUMBNAIL_READY);
        ASSERT_EQ(q->needs_write, 0u) << "written";
        const std::vector<u8> expected = painted_picture(16, c.s);
        EXPECT_EQ(target_texels(t, q->target), expected);

        renderer_remove_feature(rig.renderer, t->feature);
        t = editor_thumbnails_create(rig.assets, rig.renderer);
        ASSERT_NE(t, nullptr);
        editor_thumbnails_update(t);
        const u32 before = painter.draws;
        EditorThumbnailRequest* back = ask(c.path, kModel);
        for (u32 i = 0; i < 6 && !(back->state == EDITOR_THUMBNAIL_READY && back->has_pixels); ++i) {
            run(c.path, kModel, 1);
            renderer_frame(rig);
        }
        ASSERT_EQ(back->state, (u32)EDITOR_THUMBNAIL_READY);
        for (EditorThumbnailRenderSlot& r : t->render_slots) EXPECT_EQ(r.request, -1) << "no render after a restart";
        EXPECT_EQ(painter.draws, before);
        EXPECT_EQ(target_texels(t, back->target), expected);
    }
}

// A material whose shader the stage skips fails before anything is spawned.
TEST_F(ThumbRender, ASkippedShaderIsNotASurfaceMaterial) {
    Arena* scratch = arena_create(KX_MB(1), 0);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
    blob_builder_string(&b, &m->shader_source.path, "shaders/sky.glsl", 16);
    m->shader_source.type_size = 1;
    m->shader_source.typehash = fnv1a32_cstr("u8");
    m->header.magic = BLOB_ASSET_MAGIC;
    m->header.version = BLOB_ASSET_VERSION;
    m->header.asset_type_hash = fnv1a32_cstr("MaterialBlobAsset");
    m->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    std::vector<u8> bytes(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    const AssetHandle sky = add("materials/sky.kxa", bytes, "MaterialBlobAsset");
    ASSERT_EQ(asset_get_state(rig.assets, sky), 4u);
    EXPECT_TRUE(editor_thumbnails_skip_shader(rig.assets, (const ThumbnailStageBlob*)asset_get_blob(rig.assets, stage),
                                              (const MaterialBlobAsset*)asset_get_blob(rig.assets, sky)));
    run("materials/sky.kxa", kMaterial, 4);
    EXPECT_EQ(ask("materials/sky.kxa", kMaterial)->state, (u32)EDITOR_THUMBNAIL_FAILED);
    EXPECT_EQ(rig.logged("editor thumbnail: materials/sky.kxa (not a surface material)"), 1);
    EXPECT_EQ(live_instances(), 0u);
}

namespace {

// A material blob naming its shader source and nothing else: no shader variant, no layout.
std::vector<u8> bare_material(const char* shader) {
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
    m->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    std::vector<u8> bytes(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return bytes;
}

// A prefab of no entities whose root id names none of them.
std::vector<u8> rootless_prefab() {
    std::vector<u8> bytes(sizeof(PrefabBlobAsset), 0);
    PrefabBlobAsset* p = (PrefabBlobAsset*)bytes.data();
    p->chunk.header.magic = BLOB_ASSET_MAGIC;
    p->chunk.header.version = BLOB_ASSET_VERSION;
    p->chunk.header.asset_type_hash = PREFAB_BLOB_TYPE_HASH;
    p->chunk.header.asset_size = (u32)bytes.size();
    p->root_sid = 7;
    return bytes;
}

}  // namespace

// Subjects that are ready but cannot be drawn: each fails at preparation with its reason, logged
// once, and leaves no instance behind.
TEST_F(ThumbRender, SubjectsThatCannotBeDrawnFailWithTheirReason) {
    const u64 kPrefab = fnv1a32_cstr("PrefabBlobAsset");
    struct Case {
        const char* path;
        u64 type;
        std::function<void(AssetHandle)> setup;  // given the subject's asset
        const char* reason;
    };
    const Case cases[] = {
        // Neither the renderer keeps a material for the asset nor can one be made from it.
        {"materials/bare.kxa", kMaterial, [](AssetHandle) {}, "no renderer material"},
        // The renderer's material for the asset is the final pass's, which draws with a block of
        // its own pass only.
        {"materials/final.kxa", kMaterial,
         [&](AssetHandle h) { renderer_material_asset_set(rig.renderer, h, rig.renderer->materials->standard_final); },
         "it draws only inside its own pass or with a renderer feature"},
        {"prefabs/rootless.kxa", kPrefab, [](AssetHandle) {}, "the prefab did not flatten"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const AssetHandle h = c.type == kPrefab ? add(c.path, rootless_prefab(), "PrefabBlobAsset")
                                                : add(c.path, bare_material("shaders/plain.glsl"), "MaterialBlobAsset");
        ASSERT_TRUE(asset_is_ready(rig.assets, h));
        c.setup(h);
        run(c.path, c.type, 4);
        EditorThumbnailRequest* q = ask(c.path, c.type);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->state, (u32)EDITOR_THUMBNAIL_FAILED);
        EXPECT_EQ(rig.logged(std::string("editor thumbnail: ") + c.path + " (" + c.reason + ")"), 1);
        EXPECT_EQ(live_instances(), 0u);
        for (EditorThumbnailRenderSlot& s : t->render_slots) EXPECT_EQ(s.request, -1);
    }
}
