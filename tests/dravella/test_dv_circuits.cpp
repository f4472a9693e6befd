// Worlds, built-in layouts, track selection, the band texture and the configs' copies and
// destructors.
#include <string>

#include "dravella/dv_circuits.h"
#include "dv_track_fixture.h"
#include "engine/ecs/ecs_table.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"

// An allocator over an arena that counts the blocks it is asked to free.
struct CountingAllocator {
    // The allocator the tests hand out. Its user field points back at this object so the two
    // lambdas below can reach the counters.
    Allocator a = {};
    // The arena allocator that actually serves every allocation.
    Allocator inner = {};
    u32 frees = 0;
    // Freed pointers in call order, so a test can check which blocks a destructor released and in
    // what sequence.
    std::vector<void*> freed;
    explicit CountingAllocator(Arena* arena) {
        allocator_from_arena(&inner, arena);
        a = inner;
        a.user = this;
        // Both lambdas are captureless, so they convert to the allocator's function pointers.
        // Allocation passes size, alignment and the zero flag straight to the arena.
        a.alloc = [](void* u, u64 size, u64 align, b32 zero) {
            CountingAllocator* c = (CountingAllocator*)u;
            return allocator_alloc(&c->inner, size, align, zero);
        };
        // Freeing only counts and records the pointer. The block stays in the arena and goes only
        // with it.
        a.free = [](void* u, void* p) {
            CountingAllocator* c = (CountingAllocator*)u;
            c->frees++;
            c->freed.push_back(p);
        };
    }
};


// World 3's info row is pinned field by field, colours as packed hex values.
TEST(DvWorlds, InfoRowsAndLayoutPoints) {
    DvWorldInfo w;
    dv_world_info(&w, 3);
    EXPECT_STREQ(w.name, "CINDER RUN");
    EXPECT_STREQ(w.tagline, "Crater spiral / steep dive / lava-field shortcuts");
    EXPECT_EQ(w.sand_color, 0x4C4146u);
    EXPECT_EQ(w.sand_dark_color, 0x29282Fu);
    EXPECT_EQ(w.road_color, 0x6E4A41u);
    EXPECT_EQ(w.rock_color, 0x59474Bu);
    EXPECT_EQ(w.accent_color, 0xE97B39u);
    EXPECT_EQ(w.elevation, 135.0f);
    EXPECT_EQ(w.road_width_base, 26.0f);
    // Ids past 6 (7, 9 and 0xFFFFFFFF) fall back to world 0's row rather than wrapping: 9 mod 7
    // would give VERDANT BASIN, yet KESH DUNES is expected.
    struct Case { u32 id; const char* name; } names[] = {
        {0, "KESH DUNES"}, {1, "NIVAL RIDGE"}, {2, "VERDANT BASIN"}, {4, "IRON REACH"}, {5, "LUMEN MARSH"},
        {6, "ZEPHYR RUINS"}, {7, "KESH DUNES"}, {9, "KESH DUNES"}, {0xFFFFFFFFu, "KESH DUNES"},
    };
    for (const Case& c : names) EXPECT_STREQ(dv_world_info(&w, c.id)->name, c.name) << c.id;

    // Layout points, by contrast, do wrap. World 8 point 17 must equal world 1 point 1, which fits
    // seven worlds of 16 points each.
    struct Point { u32 world, index; f32 x, y, z; } points[] = {
        {8, 17, -350, 18, -1150}, {1, 1, -350, 18, -1150}, {0, 0, -1180, 12, -960}, {6, 15, -1360, 12, -780},
        {13, 32, -1210, 12, -1050}, {3, 11, -230, 200, 370},
    };
    for (const Point& p : points) {
        v3 v;
        dv_track_layout_point(&v, p.world, p.index);
        // Exact float equality: the layout points are whole numbers and must come back unchanged.
        EXPECT_EQ(v.x, p.x) << p.world << "/" << p.index;
        EXPECT_EQ(v.y, p.y) << p.world << "/" << p.index;
        EXPECT_EQ(v.z, p.z) << p.world << "/" << p.index;
    }
}

// World 0's first three texels are pinned exactly, then world 1's whole row is range-checked.
TEST(DvWorlds, BandTexelsRippleTheRockColour) {
    u8 texels[DV_BAND_TEXELS * 4];
    dv_circuits_band_texels(texels, 0);
    const u8 first[3][4] = {{147, 99, 65, 255}, {152, 103, 67, 255}, {150, 101, 66, 255}};
    for (u32 i = 0; i < 3; ++i)
        for (u32 c = 0; c < 4; ++c) EXPECT_EQ(texels[i * 4 + c], first[i][c]) << i << "/" << c;
    // Every texel stays a darkened rock colour: between 0.78 and 0.92 of it.
    dv_circuits_band_texels(texels, 1);
    for (u32 i = 0; i < DV_BAND_TEXELS; ++i) {
        // The bounds truncate to bytes. 181 × 0.78 = 141.18 gives 141, and 181 × 0.92 = 166.52
        // gives 166.
        EXPECT_GE(texels[i * 4 + 0], (u8)(0xB5 * 0.78f));
        EXPECT_LE(texels[i * 4 + 0], (u8)(0xB5 * 0.92f));
        // Only red and alpha are checked, and alpha is fully opaque on every texel.
        EXPECT_EQ(texels[i * 4 + 3], 255);
    }
}

// The reflected layouts are what scene files store: field names in their order, and the element
// records of the run-time arrays.
TEST(DvWorlds, ReflectedConfigTypes) {
    // For each reflected type, the expected field names in declaration order.
    struct Case { const TypeDesc* type; std::vector<std::string> fields; } cases[] = {
        {&DvTrackConfig_type, {"name", "road_width", "bank_factor", "max_bank", "sample_spacing", "start_offset", "shortcuts",
                               "points", "jumps", "sections", "checkpoints"}},
        {&DvTrackJump_type, {"at", "height", "rise", "fall", "dip", "dip_length"}},
        {&DvTrackSection_type, {"at", "floor", "wall", "fill"}},
        {&DvTerrainPlateau_type, {"height", "apron", "cliff", "top_noise", "polygon"}},
        {&DvTerrainButte_type, {"x", "z", "radius", "height", "apron", "cliff"}},
        {&DvTerrainConfig_type, {"seed", "size", "cell", "center_x", "center_z", "band", "floor_height", "dunes_amplitude",
                                 "dunes_scale", "warp_amplitude", "warp_scale", "terrace_step", "terrace_sharpness",
                                 "terrace_strength", "rock_detail", "floor_noise", "section_gap", "section_blend", "shoulder",
                                 "crown", "berm_height", "berm_offset", "berm_width", "ledge", "plateaus", "buttes",
                                 "far_mesas", "far_inner_radius", "far_scale", "far_threshold", "far_height",
                                 "backdrop_extent", "backdrop_cell"}},
    };
    for (const Case& c : cases) {
        // ASSERT rather than EXPECT: a count mismatch ends the test before the name loop could
        // read past the type's field array.
        ASSERT_EQ(c.type->field_count, c.fields.size()) << c.type->name;
        for (u32 i = 0; i < c.type->field_count; ++i) EXPECT_EQ(c.fields[i], c.type->fields[i].name) << c.type->name;
    }
    // Indices follow the name lists above. Fields 7 to 10 are points, jumps, sections and
    // checkpoints, plateau field 4 is polygon, and terrain fields 24 and 25 are plateaus and
    // buttes. A jump's six f32 fields make 24 bytes, a section's four make 16 and a butte's six
    // make 24.
    struct Array { const FieldDesc* f; u32 elem_kind; u32 elem_size; } arrays[] = {
        {&DvTrackConfig_type.fields[7], FIELD_KIND_VEC3, 12},   {&DvTrackConfig_type.fields[8], FIELD_KIND_STRUCT, 24},
        {&DvTrackConfig_type.fields[9], FIELD_KIND_STRUCT, 16}, {&DvTrackConfig_type.fields[10], FIELD_KIND_F32, 4},
        {&DvTerrainPlateau_type.fields[4], FIELD_KIND_VEC2, 8}, {&DvTerrainConfig_type.fields[24], FIELD_KIND_STRUCT, 48},
        {&DvTerrainConfig_type.fields[25], FIELD_KIND_STRUCT, 24},
    };
    for (const Array& a : arrays) {
        EXPECT_TRUE(a.f->is_dynamic_array) << a.f->name;
        EXPECT_EQ(a.f->elem_kind, a.elem_kind) << a.f->name;
        // The element size comes from the field's element type descriptor, not from the field
        // itself.
        EXPECT_EQ(a.f->type->size, a.elem_size) << a.f->name;
    }
    // The name is a 64-byte fixed string, the kind fixed_string64_set fills in make_track.
    EXPECT_EQ(DvTrackConfig_type.fields[0].kind, (u32)FIELD_KIND_FIXED_STRING);
    EXPECT_EQ(DvTrackConfig_type.fields[0].capacity, 64u);
}

// ---------------------------------------------------------------------------------------------
// Selection over an ECS world with the track entity of the shipped prefab

struct DvSelectTest : DvTrackTest {
    // The track entity each test makes, and the ids of its two config components.
    EcsWorld* w = nullptr;
    EcsEntity track = 0;
    EcsComponentId track_id = 0, terrain_id = 0;
    DvCircuits* circuits = nullptr;
    DvWorldLoad* load = nullptr;

    // World init runs first. Registering the configs after it returns components that already
    // carry the init's config allocator and destructors, as WorldInitCreatesTheWorldSingletons
    // checks.
    void SetUp() override {
        DvTrackTest::SetUp();
        w = ecs_world_create_default();
        dv_world_init(w);
        circuits = dv_circuits_init(w, &alloc);
        // DvWorldLoad is one of the singletons dv_world_init creates. Tests point its track_entity
        // at the entity selection should work on.
        load = (DvWorldLoad*)ecs_resource_get(w, ecs_resource_find(w, "DvWorldLoad"));
        track_id = ECS_COMPONENT_REGISTER(w, DvTrackConfig);
        terrain_id = ECS_COMPONENT_REGISTER(w, DvTerrainConfig);
    }
    void TearDown() override {
        ecs_world_destroy(w);
        DvTrackTest::TearDown();
    }
    // Arrays made through this allocator belong to the component. Selection may grow them and the
    // component destructors free them.
    Allocator* owner() { return ecs_component_info(w, track_id)->allocator; }

    // The prefab's track entity: 4 points and 2 checkpoints (less room than a built-in circuit
    // needs), 4 sections, arrays owned by the component allocator as a scene load leaves them.
    EcsEntity make_track(u32 checkpoints = 2) {
        Allocator* a = owner();
        DvTrackConfig c = {};
        fixed_string64_set(&c.name, "canyon");
        c.road_width = 20.0f;
        c.bank_factor = 3.5f;
        c.max_bank = 0.1f;
        c.sample_spacing = 3.0f;
        c.start_offset = 12.0f;
        c.points = dv_test_array(a, std::vector<v3>{{0, 0, 0}, {100, 0, 0}, {100, 0, 100}, {0, 0, 100}}, true);
        c.jumps = dv_test_array(a, std::vector<DvTrackJump>{{0.5f, 4, 20, 30, 1, 10}}, true);
        // Four sections, all at 0.3. Selection rewrites them to start at 0, 0.25, 0.5 and 0.75.
        c.sections = dv_test_array(a, std::vector<DvTrackSection>(4, DvTrackSection{0.3f, 1, 1, 1}), true);
        // The checkpoint count is a parameter, so a test can hand in more than the six that
        // selection writes.
        c.checkpoints = dv_test_array(a, std::vector<f32>(checkpoints, 0.25f), true);
        // The terrain's arrays come from the same component allocator. Its plateau list is
        // non-empty, which snapshot relies on.
        DvTerrainConfig t = terrain_config(owner(), true);
        EcsEntity e = ecs_entity_new(w);
        ecs_set(w, e, track_id, &c);
        ecs_set(w, e, terrain_id, &t);
        return e;
    }
    // Looked up on each call rather than cached, so a test reads the entity's current component
    // data.
    DvTrackConfig* tc() { return (DvTrackConfig*)ecs_get(w, track, track_id); }
    DvTerrainConfig* tr() { return (DvTerrainConfig*)ecs_get(w, track, terrain_id); }

    // Both configs with their arrays' contents, as bytes.
    std::string snapshot() {
        // The struct bytes include each array's data pointer, count and capacity. Two equal
        // snapshots therefore mean the same storage as well as the same values. Jump contents are
        // left out because selection empties them.
        std::string out((const char*)tc(), sizeof(DvTrackConfig));
        out.append((const char*)tr(), sizeof(DvTerrainConfig));
        auto add = [&](const DynArray& d, u32 size) { out.append((const char*)d.data, (size_t)d.count * size); };
        add(tc()->points, sizeof(v3));
        add(tc()->sections, sizeof(DvTrackSection));
        add(tc()->checkpoints, sizeof(f32));
        add(tr()->plateaus, sizeof(DvTerrainPlateau));
        add(tr()->buttes, sizeof(DvTerrainButte));
        // Reads the first plateau's polygon, so the terrain must hold at least one plateau.
        add(((DvTerrainPlateau*)tr()->plateaus.data)->polygon, sizeof(v2));
        return out;
    }
    u32 selected_lines(const LogCapture& log) {
        u32 n = 0;
        // rfind from position 0 is a prefix test: only messages starting with "track selected: "
        // count.
        for (u32 i = 0; i < log.count; ++i) n += std::string(log.messages[i]).rfind("track selected: ", 0) == 0;
        return n;
    }
};

TEST_F(DvSelectTest, WorldOneOverTheBasePrefab) {
    track = make_track();
    load->track_entity = track;
    // A request for world 1. The first select applies it, because the entity has points and both
    // configs.
    circuits->requested = 1;
    LogCapture log;
    dv_track_select(w);
    EXPECT_TRUE(log.has("dravella", "track selected: NIVAL RIDGE / elevation 148 m"));
    EXPECT_EQ(circuits->current, 1u);
    EXPECT_EQ(circuits->selected, 1u);
    // base_taken records that the prefab's configs were copied as the base every world is derived
    // from.
    EXPECT_EQ(circuits->base_taken, 1u);

    DvTrackConfig* c = tc();
    EXPECT_STREQ(c->name.value, "NIVAL RIDGE");
    EXPECT_EQ(c->name.len, 11u);
    EXPECT_EQ(c->road_width, 36.0f);
    EXPECT_EQ(c->max_bank, 0.08f);
    EXPECT_EQ(c->sample_spacing, 2.0f);
    EXPECT_EQ(c->shortcuts, 1);
    EXPECT_EQ(c->bank_factor, 3.5f);  // kept from the prefab, as is the start offset
    EXPECT_EQ(c->start_offset, 12.0f);
    // The prefab's single jump is dropped, since this world has none.
    EXPECT_EQ(c->jumps.count, 0u);
    ASSERT_EQ(c->points.count, 16u);
    const v3* p = (const v3*)c->points.data;
    EXPECT_EQ(p[0].x, -896.0f);
    EXPECT_EQ(p[0].y, 12.0f);
    EXPECT_EQ(p[0].z, -888.0f);
    EXPECT_EQ(p[4].x, 1016.0f);
    EXPECT_EQ(p[4].y, 198.0f);
    EXPECT_EQ(p[4].z, -128.0f);
    ASSERT_EQ(c->checkpoints.count, 6u);
    const f32 fractions[] = {0, 0.12f, 0.43f, 0.57f, 0.88f, 0.95f};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(((const f32*)c->checkpoints.data)[i], fractions[i]) << i;
    ASSERT_EQ(c->sections.count, 4u);
    const DvTrackSection* s = (const DvTrackSection*)c->sections.data;
    // Four sections spread evenly at quarter steps; the first floor equals the road width of 36.
    const f32 floors[] = {36, 48, 60, 36};
    for (u32 j = 0; j < 4; ++j) {
        EXPECT_EQ(s[j].at, 0.25f * (f32)j) << j;
        EXPECT_EQ(s[j].floor, floors[j]) << j;
        EXPECT_EQ(s[j].wall, 1.5f) << j;
        EXPECT_EQ(s[j].fill, 0.55f) << j;
    }
    // The prefab's arrays were too small: they grew through the component's allocator, which owns them.
    EXPECT_GE(c->points.capacity, 16u);
    EXPECT_GE(c->checkpoints.capacity, 6u);
    EXPECT_EQ(c->points.allocator, owner());
    EXPECT_EQ(c->checkpoints.allocator, owner());

    DvTerrainConfig* t = tr();
    // The seed is the base seed plus 173 per world. The prefab's 5 plus 173 gives 178, and world 3
    // below gets 5 + 3 × 173 = 524.
    EXPECT_EQ(t->seed, 178u);
    EXPECT_EQ(t->size, 3200.0f);
    EXPECT_EQ(t->cell, 4.0f);
    EXPECT_EQ(t->band, 180.0f);
    EXPECT_EQ(t->far_height, 420.0f);
    EXPECT_EQ(t->dunes_amplitude, 3.0f);
    EXPECT_EQ(t->dunes_scale, 0.004f);
    EXPECT_EQ(t->rock_detail, 0.5f);
    EXPECT_EQ(t->terrace_strength, 0.4f);
    EXPECT_EQ(t->ledge, 0.0f);
    EXPECT_EQ(t->shoulder, 8.0f);
    EXPECT_EQ(t->crown, 0.12f);
    EXPECT_EQ(t->floor_noise, 0.1f);
    EXPECT_EQ(t->berm_height, 0.2f);
    EXPECT_EQ(t->far_inner_radius, 1920.0f);
    // The expected value is the same f32 product, so exact equality holds.
    EXPECT_EQ(t->far_scale, 0.7f * 0.003f);
    EXPECT_EQ(t->backdrop_extent, 1700.0f);  // the fields selection does not name keep their values
    EXPECT_EQ(t->floor_height, 10.0f);
    const DvTerrainPlateau* plateau = (const DvTerrainPlateau*)t->plateaus.data;
    EXPECT_EQ(((const v2*)plateau->polygon.data)[0].x, 32.0f);
    EXPECT_EQ(((const v2*)plateau->polygon.data)[0].y, 64.0f);
    EXPECT_EQ(plateau->height, 60.0f);
    const DvTerrainButte* butte = (const DvTerrainButte*)t->buttes.data;
    EXPECT_EQ(butte->x, 320.0f);
    EXPECT_EQ(butte->z, -160.0f);
    EXPECT_EQ(butte->radius, 30.0f);

    // The selected configs pass validation and build.
    EXPECT_EQ(dv_track_config_validate(c, t), 1);
}

TEST_F(DvSelectTest, WorldsDeriveFromTheBaseNeverFromEachOther) {
    track = make_track();
    load->track_entity = track;
    LogCapture log;
    circuits->requested = 1;
    dv_track_select(w);
    std::string first = snapshot();
    dv_track_select(w);  // the same world again: nothing happens
    EXPECT_EQ(snapshot(), first);
    EXPECT_EQ(selected_lines(log), 1u);

    circuits->requested = 3;
    dv_track_select(w);
    // World 3 overwrites the same configs with its own name, seed, far height and section walls.
    EXPECT_NE(snapshot(), first);
    EXPECT_STREQ(tc()->name.value, "CINDER RUN");
    EXPECT_EQ(tr()->seed, 5u + 3u * 173u);
    EXPECT_EQ(tr()->far_height, 360.0f);
    EXPECT_EQ(((const DvTrackSection*)tc()->sections.data)[0].wall, 2.2f);

    circuits->requested = 1;
    dv_track_select(w);
    // Back on world 1 the snapshot is byte-equal to the first one. World 1 is therefore rebuilt
    // from the base, not from world 3's values, and in the same array storage.
    EXPECT_EQ(snapshot(), first);
    // Three log lines for the selections of 1, 3 and 1; the repeated request earlier logged
    // nothing.
    EXPECT_EQ(selected_lines(log), 3u);
    // The base copies are the prefab's own values, owned by no one.
    EXPECT_STREQ(circuits->base_track.name.value, "canyon");
    EXPECT_EQ(circuits->base_track.points.count, 4u);
    // A null allocator, so the component destructors, which free only their own allocator's
    // arrays, leave the base copies alone.
    EXPECT_EQ(circuits->base_track.points.allocator, nullptr);
    // The prefab's terrain size of 1000, against 3200 once world 1 was applied.
    EXPECT_EQ(circuits->base_terrain.size, 1000.0f);
}

TEST_F(DvSelectTest, EachWorldsOwnValues) {
    track = make_track();
    load->track_entity = track;
    // Worlds 0 and 5 scale the dune frequency by 0.65 and 0.75, and only world 2 has a ledge.
    // Every listed world banks at most 0.06, against world 1's 0.08.
    struct Case { u32 world; f32 far_height, dunes_amplitude, dunes_scale, terrace_strength, rock_detail, ledge, max_bank; }
    cases[] = {
        {0, 220, 14, 0.65f * 0.004f, 0.4f, 1.5f, 0, 0.06f},  {2, 280, 8, 0.004f, 0.18f, 1.5f, 45, 0.06f},
        {4, 220, 0.8f, 0.004f, 0.75f, 1.5f, 0, 0.06f},       {5, 220, 2, 0.75f * 0.004f, 0.18f, 0.5f, 0, 0.06f},
        {6, 220, 10, 0.004f, 0.4f, 1.5f, 0, 0.06f},
    };
    // Worlds are applied one after another on the same entity. Since each derives from the base,
    // the order of the cases does not matter.
    for (const Case& c : cases) {
        circuits->requested = c.world;
        dv_track_select(w);
        EXPECT_EQ(tr()->far_height, c.far_height) << c.world;
        EXPECT_EQ(tr()->dunes_amplitude, c.dunes_amplitude) << c.world;
        EXPECT_EQ(tr()->dunes_scale, c.dunes_scale) << c.world;
        EXPECT_EQ(tr()->terrace_strength, c.terrace_strength) << c.world;
        EXPECT_EQ(tr()->rock_detail, c.rock_detail) << c.world;
        EXPECT_EQ(tr()->ledge, c.ledge) << c.world;
        EXPECT_EQ(tc()->max_bank, c.max_bank) << c.world;
        DvWorldInfo info;
        // Road width is the world's base road width plus 10, so a base of 26 gives 36.
        EXPECT_EQ(tc()->road_width, dv_world_info(&info, c.world)->road_width_base + 10.0f) << c.world;
    }
}

TEST_F(DvSelectTest, WorldZeroLogsItsNameAndElevation) {
    // Nine checkpoints in the prefab, more than the six selection writes.
    track = make_track(9);
    load->track_entity = track;
    LogCapture log;
    // With requested left untouched, the first selection applies world 0.
    dv_track_select(w);
    EXPECT_TRUE(log.has("dravella", "track selected: KESH DUNES / elevation 112 m"));
    // The checkpoints are the six fixed fractions whatever the prefab held.
    EXPECT_EQ(tc()->checkpoints.count, 6u);
    EXPECT_EQ(((const f32*)tc()->checkpoints.data)[2], 0.43f);
}

TEST_F(DvSelectTest, RequestsOfSevenOrMoreApplyModSevenOnce) {
    track = make_track();
    load->track_entity = track;
    // 8 reduces to world 1, as 8 mod 7.
    circuits->requested = 8;
    LogCapture log;
    // Four calls stand for four frames, and only the first applies the world.
    for (int frame = 0; frame < 4; ++frame) dv_track_select(w);
    EXPECT_EQ(selected_lines(log), 1u);
    EXPECT_EQ(circuits->current, 1u);
    EXPECT_STREQ(tc()->name.value, "NIVAL RIDGE");
    circuits->requested = 1;  // the same world by its own number
    // The reduced number already matches current, so asking for world 1 directly does nothing.
    dv_track_select(w);
    EXPECT_EQ(selected_lines(log), 1u);
}

TEST_F(DvSelectTest, SelectionWaitsForATrackWithPoints) {
    LogCapture log;
    // With no track entity, selection waits and leaves nothing selected.
    dv_track_select(w);  // no track entity yet
    EXPECT_EQ(circuits->selected, 0u);

    EcsEntity bare = ecs_entity_new(w);  // a track entity without a terrain config
    DvTrackConfig c = track_config("bare", dv_test_selected_points(0));
    ecs_set(w, bare, track_id, &c);
    load->track_entity = bare;
    // A track config without a terrain component also makes selection wait.
    dv_track_select(w);
    EXPECT_EQ(circuits->selected, 0u);

    track = make_track();
    tc()->points.count = 0;  // a prefab without points
    load->track_entity = track;
    // The world pipeline watches the configs' change ticks: waiting must not mark them.
    EcsTable* table = ecs_entity_record(w, track)->table;
    // The change-tick slots of the two config columns. They are zeroed so any write made while
    // waiting would show.
    u64* track_tick = &table->versions[ecs_table_column_index(table, track_id) + 1];
    u64* terrain_tick = &table->versions[ecs_table_column_index(table, terrain_id) + 1];
    *track_tick = *terrain_tick = 0;
    dv_track_select(w);
    EXPECT_EQ(circuits->selected, 0u);
    EXPECT_EQ(circuits->base_taken, 0u);
    // Waiting logs nothing and does not take the base copies.
    EXPECT_EQ(log.count, 0u);
    EXPECT_EQ(*track_tick, 0u);
    EXPECT_EQ(*terrain_tick, 0u);

    tc()->points.count = 4;
    // With the points back, selection runs, logs once and bumps both ticks, which is what the
    // world pipeline reacts to.
    dv_track_select(w);
    EXPECT_EQ(circuits->selected, 1u);
    EXPECT_EQ(selected_lines(log), 1u);
    EXPECT_NE(*track_tick, 0u);
    EXPECT_NE(*terrain_tick, 0u);
}

TEST_F(DvSelectTest, NoRoomAndNoAllocatorRefusesOncePerRequest) {
    // A world whose config components have no allocator (registered before the world's init).
    EcsWorld* bare = ecs_world_create_default();
    // Registered without dv_world_init, so these components have no allocator.
    EcsComponentId tid = ECS_COMPONENT_REGISTER(bare, DvTrackConfig);
    EcsComponentId rid = ECS_COMPONENT_REGISTER(bare, DvTerrainConfig);
    // DvWorldLoad is made by hand, since dv_world_init is not run on this world.
    i32 load_id = ecs_resource_ensure(bare, sizeof(DvWorldLoad), alignof(DvWorldLoad), "DvWorldLoad");
    DvWorldLoad* bare_load = (DvWorldLoad*)ecs_resource_get_or_alloc(bare, load_id);
    DvCircuits* cs = dv_circuits_init(bare, &alloc);
    DvTrackConfig c = track_config("small", {{0, 0, 0}, {100, 0, 0}, {100, 0, 100}, {0, 0, 100}});
    DvTerrainConfig t = terrain_config();
    EcsEntity e = ecs_entity_new(bare);
    ecs_set(bare, e, tid, &c);
    ecs_set(bare, e, rid, &t);
    bare_load->track_entity = e;
    cs->requested = 2;

    LogCapture log;
    // Three frames give one warning: the refusal is remembered for request 2 instead of being
    // logged each frame.
    for (int frame = 0; frame < 3; ++frame) dv_track_select(bare);
    ASSERT_EQ(log.count, 1u);
    EXPECT_STREQ(log.categories[0], "dravella");
    // Four points and two checkpoints of room, against the 16 and 6 a world layout needs.
    EXPECT_STREQ(log.messages[0],
                 "dv_track_select: track 'small' has room for 4 points and 2 checkpoints, 16 and 6 needed, and no allocator "
                 "to grow them; world 2 not applied");
    // The refused world leaves the live config untouched.
    DvTrackConfig* live = (DvTrackConfig*)ecs_get(bare, e, tid);
    EXPECT_EQ(live->points.count, 4u);
    EXPECT_STREQ(live->name.value, "small");
    EXPECT_EQ(cs->selected, 0u);
    EXPECT_EQ(cs->base_taken, 0u);

    cs->requested = 3;  // a new request is tried (and refused) again
    dv_track_select(bare);
    EXPECT_EQ(log.count, 2u);

    // Room enough: selection writes in place without any allocator.
    live->points = dv_test_array(&alloc, std::vector<v3>{{0, 0, 0}, {100, 0, 0}, {100, 0, 100}, {0, 0, 100}}, false, 16);
    live->checkpoints = dv_test_array(&alloc, std::vector<f32>{0.5f}, false, 6);
    cs->requested = 4;
    dv_track_select(bare);
    EXPECT_EQ(cs->current, 4u);
    EXPECT_EQ(live->points.count, 16u);
    EXPECT_STREQ(live->name.value, "IRON REACH");
    // This extra world is destroyed here, because TearDown only destroys w.
    ecs_world_destroy(bare);
}

TEST_F(DvSelectTest, BandTextureIsMadeOncePerWorld) {
    // A test GPU device with a frame open, so textures can be created.
    gpu_test_start(0, 0);
    gpu_begin_frame();
    // current is still 0 here, so world 0's band is built.
    GpuTexture zero = dv_circuits_band_texture(w);  // before any selection: world 0
    ASSERT_NE(zero.gen, 0u);
    // Asking again returns the cached handle, with the same index and generation.
    GpuTexture again = dv_circuits_band_texture(w);
    EXPECT_EQ(again.idx, zero.idx);
    EXPECT_EQ(again.gen, zero.gen);
    // Setting current directly picks world 3 without running selection. Its texture is new and
    // cached in slot 3, while slot 0 keeps world 0's.
    circuits->current = 3;
    GpuTexture three = dv_circuits_band_texture(w);
    EXPECT_NE(three.idx, zero.idx);
    EXPECT_EQ(circuits->band_textures[3].idx, three.idx);
    EXPECT_EQ(circuits->band_textures[0].idx, zero.idx);
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_desc(three, &info));
    // A single row of 64 texels.
    EXPECT_EQ(info.width, 64u);
    EXPECT_EQ(info.height, 1u);
    gpu_end_frame();
    // Readiness is checked in the next frame, after the frame that created the textures has ended.
    gpu_begin_frame();
    EXPECT_TRUE(gpu_texture_is_ready(zero));
    EXPECT_TRUE(gpu_texture_is_ready(three));
    gpu_end_frame();
    gpu_shutdown();
}

// ---------------------------------------------------------------------------------------------
// Copies and destructors

TEST_F(DvTrackTest, TrackConfigCopyAndDestructor) {
    CountingAllocator owner(arena);
    // A config with five layout points, three checkpoints, one section and one jump.
    DvTrackConfig c = track_config("copy me", dv_test_selected_points(5), {0.1f, 0.2f, 0.3f}, {{0, 1, 2, 3}},
                                   {{0.5f, 1, 2, 3, 4, 5}});
    // Points and sections are replaced with arrays owned by the counting allocator, the only two
    // its destructor should free.
    c.points = dv_test_array(&owner.a, dv_test_selected_points(5), true);
    c.sections = dv_test_array(&owner.a, std::vector<DvTrackSection>{{0, 1, 2, 3}}, true);
    c.jumps.allocator = &alloc;  // owned by some other allocator: not the component's to free
    DvTrackConfig copy;
    // The copy draws from alloc. Each array gets fresh storage sized exactly to the source count,
    // with no owner.
    dv_track_config_copy(&copy, &c, &alloc);
    EXPECT_STREQ(copy.name.value, "copy me");
    EXPECT_EQ(copy.road_width, c.road_width);
    const DynArray* pairs[4][2] = {{&copy.points, &c.points}, {&copy.jumps, &c.jumps}, {&copy.sections, &c.sections},
                                   {&copy.checkpoints, &c.checkpoints}};
    const u32 sizes[4] = {sizeof(v3), sizeof(DvTrackJump), sizeof(DvTrackSection), sizeof(f32)};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_NE(pairs[i][0]->data, pairs[i][1]->data) << i;
        EXPECT_EQ(pairs[i][0]->count, pairs[i][1]->count) << i;
        EXPECT_EQ(pairs[i][0]->capacity, pairs[i][1]->count) << i;
        EXPECT_EQ(pairs[i][0]->allocator, nullptr) << i;
        EXPECT_EQ(memcmp(pairs[i][0]->data, pairs[i][1]->data, (size_t)pairs[i][0]->count * sizes[i]), 0) << i;
    }

    EcsComponentInfo info = {};
    info.allocator = &owner.a;
    void* points = c.points.data;
    void* sections = c.sections.data;
    // Both rows go through the destructor in one call, as the rows of a table column would.
    DvTrackConfig rows[2] = {c, copy};
    // With info.allocator set to the counting allocator, only its arrays are freed: points, then
    // sections. The copy's unowned arrays and the jumps belonging to alloc stay.
    dv_track_config_dtor(rows, 2, &info, nullptr);
    EXPECT_EQ(owner.frees, 2u);
    EXPECT_EQ(owner.freed, (std::vector<void*>{points, sections}));
    // Afterwards every array record in both rows is zeroed, whether it was freed or not.
    for (const DvTrackConfig& r : rows) {
        DynArray zero = {};
        for (const DynArray* d : {&r.points, &r.jumps, &r.sections, &r.checkpoints}) EXPECT_EQ(memcmp(d, &zero, sizeof zero), 0);
    }
}

TEST_F(DvTrackTest, TerrainConfigCopyAndDestructor) {
    CountingAllocator owner(arena);
    // Arrays owned by the counting allocator: one plateau with a three-point polygon, and one
    // butte.
    DvTerrainConfig t = terrain_config(&owner.a, true);
    DvTerrainConfig copy;
    // A deep copy: plateaus, the nested polygon and buttes each get fresh unowned storage.
    dv_terrain_config_copy(&copy, &t, &alloc);
    EXPECT_EQ(copy.seed, 5u);
    EXPECT_EQ(copy.backdrop_cell, 16.0f);
    ASSERT_EQ(copy.plateaus.count, 1u);
    EXPECT_NE(copy.plateaus.data, t.plateaus.data);
    EXPECT_EQ(copy.plateaus.allocator, nullptr);
    const DvTerrainPlateau* cp = (const DvTerrainPlateau*)copy.plateaus.data;
    const DvTerrainPlateau* tp = (const DvTerrainPlateau*)t.plateaus.data;
    EXPECT_NE(cp->polygon.data, tp->polygon.data);
    EXPECT_EQ(cp->polygon.count, 3u);
    EXPECT_EQ(cp->polygon.capacity, 3u);
    EXPECT_EQ(cp->polygon.allocator, nullptr);
    EXPECT_EQ(memcmp(cp->polygon.data, tp->polygon.data, 3 * sizeof(v2)), 0);
    EXPECT_NE(copy.buttes.data, t.buttes.data);
    EXPECT_EQ(((const DvTerrainButte*)copy.buttes.data)->x, 100.0f);

    EcsComponentInfo info = {};
    info.allocator = &owner.a;
    void* polygon = tp->polygon.data;
    void* plateaus = t.plateaus.data;
    void* buttes = t.buttes.data;
    DvTerrainConfig rows[2] = {t, copy};
    dv_terrain_config_free(rows, 2, &info, nullptr);
    // Inner storage is freed first: the polygon before the plateau array that holds its record,
    // then the buttes. The copy's arrays free nothing.
    EXPECT_EQ(owner.freed, (std::vector<void*>{polygon, plateaus, buttes}));
    EXPECT_EQ(rows[0].plateaus.data, nullptr);
    EXPECT_EQ(rows[0].buttes.count, 0u);
    EXPECT_EQ(rows[1].plateaus.data, nullptr);
    EXPECT_EQ(cp->polygon.data, nullptr) << "the copy's polygon record is cleared, its storage left to the arena";
}

TEST_F(DvSelectTest, WorldInitCreatesTheWorldSingletons) {
    // The singletons dv_world_init creates, with their byte sizes, so a change to any of these
    // records shows here.
    struct Case { const char* name; u32 size; } cases[] = {
        {"DvTrack", sizeof(DvTrack)}, {"DvHeightfield", 88}, {"DvTerrainGen", 496}, {"DvWorldTextures", 40},
        {"DvWorldLoad", 48}, {"DvWorldState", 584},
    };
    for (const Case& c : cases) {
        i32 id = ecs_resource_find(w, c.name);
        ASSERT_NE(id, 0) << c.name;
        EXPECT_EQ(ecs_resource_record(w, id)->size, c.size) << c.name;
    }
    // The load starts at stage 0 and 5% progress, with its first message and no track entity.
    EXPECT_EQ(load->stage, 0u);
    EXPECT_EQ(load->progress, 0.05f);
    EXPECT_STREQ(load->message, "Laying out the stage");
    EXPECT_EQ(load->track_entity, 0u);
    DvWorldState* state = (DvWorldState*)ecs_resource_get(w, ecs_resource_find(w, "DvWorldState"));
    EXPECT_EQ(state->debug_lighting, -1);
    // Both config components share one allocator, the config_allocator inside DvWorldState.
    EXPECT_EQ(owner(), &state->config_allocator);
    EXPECT_EQ(ecs_component_info(w, terrain_id)->allocator, &state->config_allocator);
    EXPECT_EQ(ecs_component_info(w, track_id)->dtor, dv_track_config_dtor);
    EXPECT_EQ(ecs_component_info(w, terrain_id)->dtor, dv_terrain_config_free);
    // Deleting the track entity gives the arrays its component allocator owns back through the
    // destructors: four of the track config, the polygon, plateaus and buttes of the terrain config.
    CountingAllocator counting(arena);
    // Swapping in a counting allocator makes make_track, which allocates through owner(), build
    // its arrays through it.
    ecs_component_set_allocator(w, track_id, &counting.a);
    ecs_component_set_allocator(w, terrain_id, &counting.a);
    track = make_track();
    EXPECT_EQ(counting.frees, 0u);
    ecs_entity_delete(w, track);
    // Seven frees, the four plus three arrays named above.
    EXPECT_EQ(counting.frees, 7u);
}
