// The selection outline: what the editor frame gathers from the selection (records, ranges,
// colour and parameter), and the two passes of the "editor_selection" feature run by hand inside a
// GPU frame with capture programs for their pipelines.
#include "ecs_editor_viewport_rig.h"
#include "engine/gpu/gpu_render_target.h"

namespace {

// Records what a registered capture program sees. The per-draw vectors get one entry per draw. The
// scalar fields are overwritten on every draw, so after several draws they describe only the last
// one.
struct Captured {
    u32 draws = 0;
    std::vector<u32> push, first_instance, counts, indexed;
    std::vector<f32> constants;  // the first 16 floats of uniform block 0
    u32 read_count = 0, texture_count = 0, texture_width = 0, target_width = 0, target_height = 0, target_format = 0;
    // Callback for d3d12_shim_register_draw_program; user is the Captured instance given at
    // registration.
    static void run(const D3d12ShimDraw* d, void* user) {
        Captured* c = (Captured*)user;
        c->draws++;
        // A draw without push constants records ~0u, so a test expecting index i fails instead of
        // matching 0.
        c->push.push_back(d->push_count ? d->push[0] : ~0u);
        c->first_instance.push_back(d->first_instance);
        c->counts.push_back(d->count);
        c->indexed.push_back(d->indexed);
        // The block is replaced on each qualifying draw, so after several draws it holds the last
        // draw's first 16 floats.
        if (d->constant_count && d->constants[0].bytes && d->constants[0].size >= 32)
            c->constants.assign((const f32*)d->constants[0].bytes, (const f32*)d->constants[0].bytes + 16);
        c->read_count = d->read_count;
        c->texture_count = d->texture_count;
        c->texture_width = d->texture_count ? d->textures[0].width : 0;
        c->target_width = d->target_count ? d->targets[0].width : 0;
        c->target_height = d->target_count ? d->targets[0].height : 0;
        c->target_format = d->target_count ? d->targets[0].format : 0;
    }
};

// Fixture in which mask collects the draws of the silhouette pipeline and overlay those of the
// outline pipeline.
struct EditorOutline : ViewportRig {
    Captured mask, overlay;
    EditorSelectionOutline* outline() { return &rig.editor->outline; }
    void SetUp() override {
        ViewportRig::SetUp();
        // Registered before any test frame, so every draw by these pipeline names lands in this
        // fixture's members.
        d3d12_shim_register_draw_program("selection_silhouette", Captured::run, &mask);
        d3d12_shim_register_draw_program("selection_outline", Captured::run, &overlay);
    }
    void TearDown() override {
        // Cleared so that no draw after this test reaches members of a fixture that no longer
        // exists.
        d3d12_shim_register_draw_program("selection_silhouette", nullptr, nullptr);
        d3d12_shim_register_draw_program("selection_outline", nullptr, nullptr);
        ViewportRig::TearDown();
    }
    // The outline's records as the mapped staged buffer holds them, indexed the same way as
    // outline()->ranges.
    const EditorOutlineDraw* records() { return (const EditorOutlineDraw*)gpu_staged_buffer_mapped_ptr(&outline()->draws); }
    // Both passes of the feature, as the renderer runs them, at a view of width x height.
    void passes(u32 width, u32 height) {
        RendererFeatureSlot* slot = renderer_feature_slot(rig.renderer, renderer_find_feature(rig.renderer, "editor_selection"));
        ASSERT_NE(slot, nullptr);
        RendererRecordContext c = {};
        // 64 bytes are the 16 floats of the camera's view_proj.
        memcpy(c.view_proj, camera.view_proj.m, 64);
        c.width = width;
        c.height = height;
        rig.frame([&] {
            // The after-resolve phase runs outside any pass and the overlay phase inside one on
            // rig.target, so the silhouette is drawn before the overlay samples it.
            slot->record[RENDERER_PHASE_AFTER_RESOLVE](rig.renderer, &c, slot->user);
            GpuPassDesc pass = {};
            pass.render_target = rig.target;
            gpu_begin_pass(&pass);
            slot->record[RENDERER_PHASE_OVERLAY](rig.renderer, &c, slot->user);
            gpu_end_pass();
        });
    }
};

}  // namespace

TEST_F(EditorOutline, AModelOutlinesEverySubmeshAPartOnlyItsSlotAndAGroupNothing) {
    RendererModelInstanceHandle h = 0;
    EcsEntity m = model_entity(v3{1, 2, 3}, &h);
    EcsEntity part = entity(v3{0, 0, 0}, "Part");
    EcsSubMesh sm = {};
    sm.model = m;
    sm.slot = 1;
    set(part, "EcsSubMesh", sm);
    EcsEntity group = entity(v3{0, 0, 0}, "Group");
    select({m});
    frame();
    // Three records, one per submesh of the selected model; the part entity is not selected and
    // adds none.
    ASSERT_EQ(outline()->count, 3u);
    // The default colour, and the editor's parameter.
    EXPECT_EQ(outline()->color[0], 1.0f);
    EXPECT_EQ(outline()->color[1], 0.5f);
    EXPECT_EQ(outline()->color[2], 0.0f);
    EXPECT_EQ(outline()->color[3], 1.0f);
    EXPECT_FLOAT_EQ(outline()->param, 0.3f);
    // The record matches the picking record up to byte 95; the tail is palette, layout, zeros.
    std::vector<EditorPickDraw> picks(EDITOR_PICK_MAX_DRAWS);
    std::vector<EditorPickRange> pick_ranges(EDITOR_PICK_MAX_DRAWS);
    u32 warned = 0;
    ASSERT_EQ(editor_picking_gather(rig.renderer, rig.world, &rig.editor->pick_models, &rig.editor->pick_submeshes,
                                    picks.data(), pick_ranges.data(), EDITOR_PICK_MAX_DRAWS, &warned),
              3u);
    const EditorOutlineDraw* r = records();
    // The tail of record 1: bytes 96-99 hold the palette offset, 100-103 the layout, and 104-111
    // stay zero.
    const u8* raw = (const u8*)&r[1];
    EXPECT_EQ(memcmp(&r[1], &picks[1], 96), 0);
    i32 palette;
    u32 layout, tail[2];
    memcpy(&palette, raw + 96, 4);
    memcpy(&layout, raw + 100, 4);
    memcpy(tail, raw + 104, 8);
    EXPECT_EQ(palette, renderer_model_instance_data(rig.renderer, h)->bone_base);
    EXPECT_EQ(layout, picks[1].layout);
    EXPECT_EQ(tail[0], 0u);
    EXPECT_EQ(tail[1], 0u);
    EXPECT_EQ(outline()->ranges[1].index_count, pick_ranges[1].index_count);

    // The part names slot 1 of the model, so its single range equals the model's second pick
    // range.
    select({part});
    frame();
    ASSERT_EQ(outline()->count, 1u);
    EXPECT_EQ(outline()->ranges[0].first_index, pick_ranges[1].first_index);
    EXPECT_EQ(outline()->ranges[0].index_count, pick_ranges[1].index_count);
    // A plain entity with neither a model nor an EcsSubMesh yields no records.
    select({group});
    frame();
    EXPECT_EQ(outline()->count, 0u);
    select({});
    frame();
    EXPECT_EQ(outline()->count, 0u);
}

TEST_F(EditorOutline, AtMost256DrawsWhateverTheLayerAndTheColourAndParameterRules) {
    std::vector<EcsEntity> ids;
    // 90 models of 3 submeshes give 270 candidates, more than the draw cap.
    for (u32 i = 0; i < 90; ++i) {
        RendererModelInstanceHandle h = 0;
        ids.push_back(model_entity(v3{(f32)i, 0, 0}, &h));
        // Only the first model is moved to layer 2, which the renderer does not draw.
        if (i == 0) renderer_set_model_instance_layer(rig.renderer, h, 2);
    }
    // Selects only ids[0], with an all-zero colour and a parameter of 0.
    EditorOutlineFrame f = {rig.renderer, rig.world, ids.data(), 1, {0, 0, 0, 0}, 0.0f};
    rig.frame([&] { editor_outline_update(outline(), &f); });
    EXPECT_EQ(outline()->count, 3u) << "a layer the renderer does not draw is still outlined";
    // A parameter of 0 is replaced by 1.5.
    EXPECT_FLOAT_EQ(outline()->param, 1.5f);
    f.count = (u32)ids.size();
    f.color[0] = 0.2f;
    f.color[3] = 0.5f;
    f.param = -2.0f;
    rig.frame([&] { editor_outline_update(outline(), &f); });
    // 270 candidates are cut to EDITOR_OUTLINE_MAX_DRAWS.
    EXPECT_EQ(outline()->count, (u32)EDITOR_OUTLINE_MAX_DRAWS);
    // A non-zero colour is kept as given, including its zero channels.
    EXPECT_EQ(outline()->color[0], 0.2f);
    EXPECT_EQ(outline()->color[1], 0.0f);
    // A negative parameter falls back to 1.5 as well.
    EXPECT_FLOAT_EQ(outline()->param, 1.5f);
}

TEST_F(EditorOutline, TheMaskPassDrawsTheSelectionIntoTheSilhouetteAndTheOverlayBlendsIt) {
    EcsEntity m = model_entity(v3{0, 0, 0});
    select({m});
    frame();
    ASSERT_EQ(outline()->count, 3u);
    passes(300, 200);
    // The silhouette follows the view size before drawing.
    EXPECT_EQ(outline()->width, 300u);
    EXPECT_EQ(outline()->height, 200u);
    ASSERT_EQ(mask.draws, 3u);
    for (u32 i = 0; i < 3; ++i) {
        // Draw i carries push constant i and first instance i, both selecting record i.
        EXPECT_EQ(mask.push[i], i);
        EXPECT_EQ(mask.first_instance[i], i);
        EXPECT_EQ(mask.indexed[i], 1u);
        EXPECT_EQ(mask.counts[i], outline()->ranges[i].index_count);
    }
    EXPECT_EQ(mask.read_count, 3u);
    EXPECT_EQ(mask.target_width, 300u);
    EXPECT_EQ(mask.target_height, 200u);
    // The silhouette is a single 8-bit channel at the view size.
    EXPECT_EQ(mask.target_format, (u32)DXGI_FORMAT_R8_UNORM);
    ASSERT_EQ(mask.constants.size(), 16u);
    EXPECT_EQ(memcmp(mask.constants.data(), camera.view_proj.m, 64), 0);
    // The overlay: 3 vertices, the silhouette as texture 0, the block {colour, 1/w, 1/h, param, 0}.
    ASSERT_EQ(overlay.draws, 1u);
    EXPECT_EQ(overlay.indexed[0], 0u);
    EXPECT_EQ(overlay.counts[0], 3u);
    EXPECT_EQ(overlay.texture_count, 1u);
    EXPECT_EQ(overlay.texture_width, 300u);
    ASSERT_GE(overlay.constants.size(), 8u);
    // The colour is the default one, 1/300 and 1/200 are the texel steps of the 300 x 200
    // silhouette, and 0.3 is the editor's parameter.
    const f32 block[8] = {1.0f, 0.5f, 0.0f, 1.0f, 1.0f / 300.0f, 1.0f / 200.0f, 0.3f, 0.0f};
    for (u32 i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(overlay.constants[i], block[i]) << i;

    // Nothing selected: neither pass draws nor begins a pass (the silhouette keeps its size).
    select({});
    frame();
    passes(640, 480);
    // The counters are cumulative, so unchanged values mean no new draws.
    EXPECT_EQ(mask.draws, 3u);
    EXPECT_EQ(overlay.draws, 1u);
    EXPECT_EQ(outline()->width, 300u);
}

TEST_F(EditorOutline, HidingTheUiOrClosingTheEditorClearsTheOutline) {
    EcsEntity m = model_entity(v3{0, 0, 0});
    select({m});
    frame();
    ASSERT_EQ(outline()->count, 3u);
    // F11 hides the UI, and the outline is emptied on that same frame.
    rig.tap(editor_test_key("F11"));
    frame();
    EXPECT_EQ(outline()->count, 0u);
    frame();
    EXPECT_EQ(outline()->count, 0u) << "not updated while the UI is hidden";
    rig.tap(editor_test_key("F11"));
    frame();
    EXPECT_EQ(outline()->count, 3u);
    // Closing the editor clears the outline at once, without another frame.
    ecs_editor_close(rig.editor);
    EXPECT_EQ(outline()->count, 0u);
}
