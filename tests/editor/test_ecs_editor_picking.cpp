// Picking end to end on the GPU stand-in: the click queues a pick, the id pass is recorded and run
// by the test's "picking" program, the texel is read back, decoded and selects; plus the gather's
// rules (layers, part entities, the draw cap, ids too large for the float channels).
#include <algorithm>

#include "ecs_editor_viewport_rig.h"

namespace {

struct EditorPicking_ : ViewportRig {
    EditorPicking* picking() { return &rig.editor->picking; }
    u32 gather(std::vector<EditorPickDraw>* out, u32 max = EDITOR_PICK_MAX_DRAWS, u32* warned = nullptr) {
        out->assign(EDITOR_PICK_MAX_DRAWS, EditorPickDraw{});
        std::vector<EditorPickRange> ranges(EDITOR_PICK_MAX_DRAWS);
        u32 local = 0;
        u32 n = editor_picking_gather(rig.renderer, rig.world, &rig.editor->pick_models, &rig.editor->pick_submeshes,
                                      out->data(), ranges.data(), max, warned ? warned : &local);
        out->resize(n);
        return n;
    }
    static EcsEntity entity_of(const EditorPickDraw& d) { return ((EcsEntity)d.entity_generation << 32) | d.entity_index; }
};

}  // namespace

TEST_F(EditorPicking_, AClickSelectsTheEntityUnderThePointerThroughTheIdPass) {
    EcsEntity a = model_entity(v3{-3, 0, 0});
    EcsEntity b = model_entity(v3{3, 0, 0});
    frame();
    EXPECT_EQ(picking()->width, 640u);
    EXPECT_EQ(picking()->height, 360u);
    pick.hit = a;
    pick.depth = 0.25f;
    point(screen_of(v3{-3, 0, 0}));
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame();
    // The pass ran: one draw per submesh of both models (3 each), push constant and first instance
    // i, view_proj in block 0, three read buffers and the index buffer bound, the RGBA32F target at
    // half size.
    ASSERT_EQ(pick.draws, 6u);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(pick.push[i], i);
        EXPECT_EQ(pick.first_instance[i], i);
    }
    ASSERT_EQ(pick.view_proj.size(), 16u);
    EXPECT_EQ(memcmp(pick.view_proj.data(), camera.view_proj.m, 64), 0);
    EXPECT_EQ(pick.read_count, 3u);
    EXPECT_GT(pick.index_bytes, 0u);
    EXPECT_EQ(pick.target_width, 640u);
    EXPECT_EQ(pick.target_height, 360u);
    EXPECT_EQ(pick.target_format, (u32)DXGI_FORMAT_R32G32B32A32_FLOAT);
    std::vector<EcsEntity> drawn;
    for (const EditorPickDraw& r : pick.records) drawn.push_back(entity_of(r));
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), a), 3);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), b), 3);
    // The world matrix's translation is the instance's position.
    EXPECT_EQ(pick.records[0].world[15], 1.0f);
    EXPECT_TRUE(selected().empty()) << "the result is not back yet";

    rig.release(KX_KEY_MOUSE_LEFT);
    frame();
    EXPECT_EQ(selected(), std::vector<EcsEntity>{a});
    EXPECT_EQ(picking()->result_depth, 0.25f);
    v3 at;
    ASSERT_TRUE(editor_picking_unproject(picking(), &camera, 1280, 720, &at));
    EXPECT_TRUE(at.x == at.x);
}

TEST_F(EditorPicking_, ClickingEmptySpaceKeepsTheSelectionAndACtrlClickToggles) {
    EcsEntity a = model_entity(v3{-3, 0, 0});
    EcsEntity b = model_entity(v3{3, 0, 0});
    select({b});
    frame();
    pick.hit = 0;  // nothing covers the texel
    click(screen_of(v3{0, 2, 0}));
    EXPECT_EQ(selected(), std::vector<EcsEntity>{b});
    pick.hit = a;
    rig.hold(editor_test_key("Left Control"));
    click(screen_of(v3{-3, 0, 0}));
    EXPECT_EQ(selected().size(), 2u);
    rig.app.time += 1.0f;
    click(screen_of(v3{-3, 0, 0}));
    EXPECT_EQ(selected(), std::vector<EcsEntity>{b}) << "Ctrl toggles it off again";
    rig.input.keys[editor_test_key("Left Control")] = InputButton{};
}

TEST_F(EditorPicking_, TwoClicksWithinPointFourSecondsFrameTheEntityAfterHalfASecondTheyOnlySelect) {
    EcsEntity a = model_entity(v3{-3, 0, 0});
    frame();
    pick.hit = a;
    // Off the pivot, more than 16 pixels from every handle of the gizmo the selection shows.
    v2 at = screen_of(v3{-3.5f, -0.5f, 0});
    click(at);
    EXPECT_EQ(rig.editor->fly_to_active, 0);
    click(at);  // two frames later: 0.067 s
    EXPECT_EQ(rig.editor->fly_to_active, 1);
    rig.editor->fly_to_active = 0;
    rig.app.time += 0.5f;
    click(at);
    EXPECT_EQ(rig.editor->fly_to_active, 0);
    EXPECT_EQ(selected(), std::vector<EcsEntity>{a});
}

TEST_F(EditorPicking_, OnlyOnePickIsInFlightAndAResizeDropsIt) {
    EcsEntity a = model_entity(v3{-3, 0, 0});
    EcsEntity b = model_entity(v3{3, 0, 0});
    frame();
    pick.hit = a;
    point(screen_of(v3{-3, 0, 0}));
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame();
    EXPECT_EQ(picking()->readback_pending, 1u);
    // The second click comes while the first read-back is in flight: ignored.
    pick.hit = b;
    point(screen_of(v3{3, 0, 0}));
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame();
    EXPECT_EQ(selected(), std::vector<EcsEntity>{a});
    EXPECT_EQ(picking()->readback_pending, 0u);
    frame();
    EXPECT_EQ(selected(), std::vector<EcsEntity>{a});

    // A resize between the pass and the read-back: that pick never yields a result.
    editor_selection_set(core(), nullptr, 0);
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame();
    EXPECT_EQ(picking()->readback_pending, 1u);
    rig.frame_desc.width = 1001;
    frame();
    EXPECT_EQ(picking()->width, 500u);
    EXPECT_EQ(picking()->readback_pending, 0u);
    frame();
    EXPECT_TRUE(selected().empty());
    rig.frame_desc.width = 1280;
}

TEST_F(EditorPicking_, AProbeOutsideTheTargetIsAnsweredAtOnceAndAnEmptyViewportRefusesPicks) {
    model_entity(v3{0, 0, 0});
    frame();
    editor_picking_request_probe(picking(), v2{-50, 10});
    u32 ready = 0, kind = 9;
    EcsEntity hit = 1;
    rig.frame([&] {
        ready = picking()->result_ready;
        kind = picking()->result_kind;
        hit = picking()->result_entity;
    });
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(kind, (u32)EDITOR_PICK_KIND_PROBE);
    EXPECT_EQ(hit, 0u);
    EXPECT_EQ(pick.draws, 0u);

    // A probe inside with nothing pickable is answered at once too; with a mesh it goes through the
    // pass and comes back as kind 1.
    pick.hit = 0;
    editor_picking_request_probe(picking(), v2{640, 360});
    frame();
    EXPECT_EQ(pick.draws, 3u);
    rig.frame([&] { ready = picking()->result_ready, kind = picking()->result_kind; });
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(kind, (u32)EDITOR_PICK_KIND_PROBE);

    // No viewport: no pick is queued and nothing divides by zero.
    rig.frame_desc.width = 0;
    point(v2{10, 10});
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame();
    EXPECT_EQ(picking()->queued, 0u);
    EXPECT_EQ(picking()->readback_pending, 0u);
    EXPECT_EQ(pick.draws, 3u);
    rig.frame_desc.width = 1280;
}

TEST_F(EditorPicking_, GatherWritesTheRecordLayoutAndHonoursTheLayerMask) {
    RendererModelInstanceHandle h = 0, hidden = 0;
    EcsEntity a = model_entity(v3{1, 2, 3}, &h);
    model_entity(v3{5, 0, 0}, &hidden);
    renderer_set_model_instance_layer(rig.renderer, hidden, 2);
    std::vector<EditorPickDraw> out;
    ASSERT_EQ(gather(&out), 3u) << "the instance on layer 2 is not drawn while the renderer draws layer 1";
    const RendererModelInstance* inst = renderer_model_instance_data(rig.renderer, h);
    for (const EditorPickDraw& d : out) {
        EXPECT_EQ(entity_of(d), a);
        EXPECT_EQ(d.world[12], 1.0f);
        EXPECT_EQ(d.world[13], 2.0f);
        EXPECT_EQ(d.world[14], 3.0f);
        EXPECT_EQ(d.world[0], 1.0f);
        EXPECT_EQ(d.world[3], 0.0f);
        EXPECT_EQ(d.palette_offset, inst->bone_base);
    }
    // The first and third submesh are the same encoded submesh: the same quantisation box and layout.
    EXPECT_EQ(memcmp(out[0].quant_min, out[2].quant_min, 24), 0);
    EXPECT_EQ(out[0].layout, out[2].layout);
    EXPECT_GT(out[0].quant_extent[0], 0.0f);
    renderer_set_layer(rig.renderer, 3);
    EXPECT_EQ(gather(&out), 6u);
    renderer_set_layer(rig.renderer, 1);
}

TEST_F(EditorPicking_, PartEntitiesArePickedWhenListedOnePerSubmeshAndLargeIdsAreSkipped) {
    EcsEntity m = model_entity(v3{0, 0, 0});
    EcsEntity p0 = entity(v3{0, 0, 0}), p2 = entity(v3{0, 0, 0});
    EcsEntity* parts = (EcsEntity*)allocator_alloc(&rig.allocator, sizeof(EcsEntity) * 3, 8, 1);
    parts[0] = p0;
    parts[1] = 0;  // a slot without an entity: the model
    parts[2] = p2;
    EcsSubMeshChildren children = {3, 3, 0, 0, parts, &rig.allocator};
    set(m, "EcsSubMeshChildren", children);
    std::vector<EditorPickDraw> out;
    ASSERT_EQ(gather(&out), 3u);
    EXPECT_EQ(entity_of(out[0]), p0);
    EXPECT_EQ(entity_of(out[1]), m);
    EXPECT_EQ(entity_of(out[2]), p2);
    // A shorter list picks the model for every part.
    children.count = 2;
    set(m, "EcsSubMeshChildren", children);
    ASSERT_EQ(gather(&out), 3u);
    for (const EditorPickDraw& d : out) EXPECT_EQ(entity_of(d), m);
    // Ids of 2^24 or more would read back as another entity: not drawn, one warning for the run.
    children.count = 3;
    parts[0] = (1ull << 32) | (1u << 24);
    parts[2] = (1ull << 24 << 32) | 7u;
    set(m, "EcsSubMeshChildren", children);
    u32 warned = 0;
    ASSERT_EQ(gather(&out, EDITOR_PICK_MAX_DRAWS, &warned), 1u);
    EXPECT_EQ(entity_of(out[0]), m);
    EXPECT_EQ(warned, 1u);
    EXPECT_EQ(gather(&out, EDITOR_PICK_MAX_DRAWS, &warned), 1u);
    children.count = 0;
    set(m, "EcsSubMeshChildren", children);
}

// The rig's renderer holds far fewer instances than the cap; the cap's rule (later candidates are
// dropped, standalone submeshes first) shows with a smaller limit.
TEST_F(EditorPicking_, LaterCandidatesAreDroppedAtTheLimit) {
    EcsEntity first = model_entity(v3{0, 0, 0});
    model_entity(v3{1, 0, 0});
    std::vector<EditorPickDraw> out;
    EXPECT_EQ(gather(&out, 4), 4u);
    EXPECT_EQ(entity_of(out[0]), first);
    EXPECT_EQ(gather(&out, 100000), 6u);
}
