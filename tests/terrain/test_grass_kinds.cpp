// Grass kinds: vertex packing and half floats, property defaults, billboards, the kind table and
// its memory, per-kind GPU objects, tile lists and budgets.
#include <gtest/gtest.h>

#include <string.h>

#include <cmath>
#include <vector>

#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"
#include "test_support.h"

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"

namespace {

// Runs one frame on the stand-in (so creation copies land) and returns a buffer's bytes.
std::vector<u8> grass_buffer_bytes(GpuBuffer b, u64 bytes) {
    gpu_begin_frame();
    gpu_end_frame();
    GpuBufferRecord* rec = handle_array_get(&gpu_device()->buffers, b);
    std::vector<u8> out(bytes);
    // A missing record fails the test and leaves the returned bytes zero.
    EXPECT_NE(rec, nullptr);
    if (rec) {
        EXPECT_TRUE(d3d12_shim_read_bytes(rec->resource, 0, out.data(), bytes));
    }
    return out;
}

struct KindFixture : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    GrassSystem* s = nullptr;
    void SetUp() override {
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&alloc, arena);
        s = grass_system_create(&alloc, nullptr);
    }
    void TearDown() override { arena_destroy(arena); }

    // Creates a field with ring as its first ring and room for kind_capacity kinds; a capacity of
    // 0 takes the default of 8, as KindTableMemoryAndCapacity checks.
    u32 field(u32 kind_capacity = 0, GrassRingDesc ring = {}) {
        GrassFieldDesc d = {};
        d.rings[0] = ring;
        d.mesh_kind_capacity = kind_capacity;
        return grass_field_create(s, &d);
    }
};

// A unit quad in the z = 0 plane; its v runs from 1 at the bottom to 0 at the top.
const v3 kQuadPositions[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
const v2 kQuadUvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
const u16 kQuadIndices[6] = {0, 1, 2, 0, 2, 3};

// Stands in for a resident material asset: the kind only keeps its address here.
const MaterialBlobAsset* fake_material(void) { return (const MaterialBlobAsset*)&kQuadPositions; }

// pos_min stays zero, so the packing box is the unit cube.
GrassMeshKindDesc quad_desc(u32 per_tile_max = 64) {
    GrassMeshKindDesc d = {};
    d.positions = kQuadPositions;
    d.uvs = kQuadUvs;
    d.vertex_count = 4;
    d.indices = kQuadIndices;
    d.index_count = 6;
    d.pos_extent = v3{1, 1, 1};
    d.props.material = fake_material();
    d.props.instances_per_tile_max = per_tile_max;
    return d;
}

// Packs ten bits per axis over the box lo..lo + ext: lo packs to 0 and lo + ext to 1023 on every
// axis. For (-5, 100, 7), x clamps to 0 and y to 1023, and z gives (7 - 3) / 8 = 0.5, i.e. 511.5,
// rounded up to 512.
TEST(GrassPacking, PositionsQuantiseInTheBox) {
    const v3 lo = {-1, 2, 3}, ext = {2, 4, 8};
    EXPECT_EQ(grass_pack_position(lo, lo, ext), 0u);
    EXPECT_EQ(grass_pack_position(v3{1, 6, 11}, lo, ext), 1023u | 1023u << 10 | 1023u << 20);
    EXPECT_EQ(grass_pack_position(v3{-5, 100, 7}, lo, ext), 0u | 1023u << 10 | 512u << 20);  // clamps; 0.5 rounds up
}

// 1e-5 lies below the smallest normal half and gives 0, and 70000 lies above the largest half and
// gives infinity. 1.00097 is just below 1 + 2^-10 and nearer 0x3C01, yet it gives 0x3C00, so the
// mantissa is truncated rather than rounded.
TEST(GrassPacking, HalfFloats) {
    struct Case {
        f32 value;
        u16 half;
    } cases[] = {{1.0f, 0x3C00}, {0.5f, 0x3800}, {1e-5f, 0}, {70000.0f, 0x7C00}, {-2.0f, 0xC000},
                 {-1e-6f, 0x8000}, {1.0009765625f, 0x3C01}, {1.00097f, 0x3C00} /* truncated */,
                 {NAN, 0x7E00}, {INFINITY, 0x7C00}};
    for (const Case& c : cases) EXPECT_EQ(grass_half(c.value), c.half) << c.value;
}

// A minimum above the maximum is lowered to it (300 becomes 200). A zero minimum takes a value
// derived from the maximum: 2 for 10 and 0 for 3. A nonzero minimum within range is kept.
TEST_F(KindFixture, PropertyDefaults) {
    const u32 fi = field(4);
    struct Case {
        u32 max, min, want_min;
    } cases[] = {{200, 300, 200}, {10, 0, 2}, {3, 0, 0}, {64, 5, 5}};
    u32 k = 0;
    for (const Case& c : cases) {
        GrassMeshKindDesc d = quad_desc(c.max);
        d.props.instances_per_tile_min = c.min;
        k = grass_add_mesh_kind(s, fi, nullptr, &d);
        EXPECT_EQ(grass_field_get(s, fi)->mesh_kinds[k].instances_per_tile_min, c.want_min) << c.max << " " << c.min;
    }
    const GrassMeshKind& kind = grass_field_get(s, fi)->mesh_kinds[k];
    EXPECT_EQ(kind.alpha_cutoff, 0.5f);
    EXPECT_EQ(kind.root_color.x, 1.0f);
    EXPECT_EQ(kind.tip_color.z, 1.0f);
    EXPECT_EQ(kind.scale_min, 0.8f);
    EXPECT_EQ(kind.scale_max, 1.2f);
    EXPECT_EQ(kind.max_view_distance, 1e9f);
    EXPECT_EQ(kind.density_falloff, 1.0f);
    EXPECT_EQ(kind.cull_margin, 0.0f);
    // Here sqrt(3) equals the length of the quad's extent (1, 1, 1).
    EXPECT_FLOAT_EQ(kind.bound_radius, std::sqrt(3.0f));
    EXPECT_EQ(kind.index_count, 6u);
}

// With no size and no submesh, a billboard is 0.8 wide and 1.5 tall. A submesh supplies its y span
// (0.5 to 2.5) and the larger of its x and z widths (3). An explicit width or height replaces the
// submesh's value, and an explicit height starts the box at y = 0. Every billboard has 12 indices.
TEST_F(KindFixture, BillboardSizes) {
    const u32 fi = field(4);
    SubMeshBlobAsset box = {};
    box.aabb_min = v3{-1, 0.5f, -1.5f};
    box.aabb_max = v3{1, 2.5f, 1.5f};  // 2 wide in x, 3 deep in z
    struct Case {
        f32 width, height;
        const SubMeshBlobAsset* submesh;
        v3 pos_min, pos_extent;
    } cases[] = {
        {0, 0, nullptr, {-0.4f, 0, -0.4f}, {0.8f, 1.5f, 0.8f}},
        {0, 0, &box, {-1.5f, 0.5f, -1.5f}, {3, 2, 3}},
        {2, 0, &box, {-1, 0.5f, -1}, {2, 2, 2}},
        {0, 4, &box, {-1.5f, 0, -1.5f}, {3, 4, 3}},
        {1, 1, nullptr, {-0.5f, 0, -0.5f}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        GrassBillboardKindDesc d = {};
        d.width = c.width;
        d.height = c.height;
        d.submesh = c.submesh;
        d.props.albedo_texture_path = "grass.png";  // no asset system: nothing is requested
        d.props.instances_per_tile_max = 8;
        GrassField* f = grass_field_get(s, fi);
        // Five cases overfill a four-kind table, so the fifth case recreates the field, which
        // takes the freed slot and the same index again.
        if (f->mesh_kinds && f->mesh_kind_count == f->mesh_kind_capacity) {
            grass_field_destroy(s, fi);
            ASSERT_EQ(field(4), fi);
        }
        const u32 k = grass_add_billboard_kind(s, fi, nullptr, &d);
        const GrassMeshKind& kind = grass_field_get(s, fi)->mesh_kinds[k];
        EXPECT_FLOAT_EQ(kind.pos_min.x, c.pos_min.x) << c.width << " " << c.height;
        EXPECT_FLOAT_EQ(kind.pos_min.y, c.pos_min.y) << c.width << " " << c.height;
        EXPECT_FLOAT_EQ(kind.pos_min.z, c.pos_min.z) << c.width << " " << c.height;
        EXPECT_FLOAT_EQ(kind.pos_extent.x, c.pos_extent.x) << c.width << " " << c.height;
        EXPECT_FLOAT_EQ(kind.pos_extent.y, c.pos_extent.y) << c.width << " " << c.height;
        EXPECT_EQ(kind.index_count, 12u);
    }
}

TEST_F(KindFixture, BillboardVerticesAndUvWindow) {
    const u32 fi = field(1);
    GrassBillboardKindDesc d = {};
    d.width = 2;
    d.height = 3;
    d.uv_min = v2{0.25f, 0.5f};
    d.uv_extent = v2{0.25f, 0.5f};
    d.props.material = fake_material();
    d.props.instances_per_tile_max = 4;
    const u32 k = grass_add_billboard_kind(s, fi, nullptr, &d);
    const GrassMeshKind& kind = grass_field_get(s, fi)->mesh_kinds[k];
    // The 64 bytes are 8 vertices of 8 bytes each: a packed position word, then the u and v halves
    // in the low and high 16 bits. The box here is x -1..1, y 0..3, z -1..1, so z = 0 packs to
    // 512.
    std::vector<u8> bytes = grass_buffer_bytes(kind.vertex_buffer, 64);
    u32 words[16];
    memcpy(words, bytes.data(), 64);
    // Vertex 0 (-1, 0, 0): x 0, y 0, z mid; uv (left, bottom) = (0.25, 1.0).
    EXPECT_EQ(words[0], 0u | 0u << 10 | 512u << 20);
    // 0x3400 is half 0.25 and 0x3C00 is half 1.0.
    EXPECT_EQ(words[1], 0x3400u | 0x3C00u << 16);
    // Vertex 2 (1, 3, 0): uv (right, top) = (0.5, 0.5).
    EXPECT_EQ(words[4], 1023u | 1023u << 10 | 512u << 20);
    EXPECT_EQ(words[5], 0x3800u | 0x3800u << 16);
    // Vertex 6 (0, 3, 1).
    EXPECT_EQ(words[12], 512u | 1023u << 10 | 1023u << 20);
    // Two quads of 6 indices each, over vertices 0..3 and 4..7.
    std::vector<u8> idx = grass_buffer_bytes(kind.index_buffer, 24);
    const u16 want[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    EXPECT_EQ(memcmp(idx.data(), want, 24), 0);
    std::vector<u8> args = grass_buffer_bytes(kind.draw_args_buffer, 20);
    // The draw arguments hold 12 indices per instance and zero instances until a scatter writes
    // the count.
    const u32 want_args[5] = {12, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(args.data(), want_args, 20), 0);
}

// A capacity of 2 takes the table from the system's own arena, with no mesh_kind_arena, at a cost
// of at least 1016 bytes per kind; a third kind asserts instead of reallocating. Capacities 5 and
// 0 give the field its own arena, and 0 means 8 kinds.
TEST_F(KindFixture, KindTableMemoryAndCapacity) {
    const u64 before = arena->position;
    const u32 small = field(2);
    GrassMeshKindDesc d = quad_desc();
    EXPECT_EQ(grass_add_mesh_kind(s, small, nullptr, &d), 0u);
    EXPECT_EQ(grass_add_mesh_kind(s, small, nullptr, &d), 1u);
    GrassField* f = grass_field_get(s, small);
    EXPECT_EQ(f->mesh_kind_arena, nullptr);
    EXPECT_EQ(f->mesh_kind_capacity, 2u);
    const u8* table = (const u8*)f->mesh_kinds;
    // The table lies inside the part of the arena used so far.
    EXPECT_TRUE(table >= arena->buffer && table < arena->buffer + arena->position);
    EXPECT_GE(arena->position - before, 2u * 1016u);
    EXPECT_DEATH(grass_add_mesh_kind(s, small, nullptr, &d),
                 rx("assert triggered: mesh_kind_capacity too small (would realloc mesh_kinds)"));

    for (u32 cap : {5u, 0u}) {
        const u32 big = field(cap);
        grass_add_mesh_kind(s, big, nullptr, &d);
        GrassField* g = grass_field_get(s, big);
        EXPECT_NE(g->mesh_kind_arena, nullptr) << cap;
        EXPECT_EQ(g->mesh_kind_capacity, cap ? cap : 8u);
        grass_field_destroy(s, big);
    }
}

// The default field gives 900 tiles and 900 × 256 = 230400 instances. With rings of 40 × 40 and 20
// × 20 tiles the field lists up to 1600 + 400 = 2000 tiles, yet the expected 1048576 is below 2000
// × 1024 = 2048000, so the capacity is not the plain product here.
TEST_F(KindFixture, InstanceCapacities) {
    GrassMeshKindDesc d = quad_desc(256);
    const u32 a = field(1);
    grass_add_mesh_kind(s, a, nullptr, &d);
    EXPECT_EQ(grass_field_get(s, a)->mesh_kinds[0].instance_capacity, 230400u);
    EXPECT_EQ(grass_field_get(s, a)->mesh_kinds[0].tile_capacity, 900u);
    GrassFieldDesc two = {};
    two.ring_count = 2;
    two.rings[0] = {1.0f, 0.0f, 20.0f};  // 40 x 40
    two.rings[1] = {1.0f, 0.0f, 10.0f};  // 20 x 20
    two.mesh_kind_capacity = 1;
    const u32 b = grass_field_create(s, &two);
    EXPECT_EQ(grass_field_get(s, b)->visible_capacity, 2000u);
    d.props.instances_per_tile_max = 1024;
    grass_add_mesh_kind(s, b, nullptr, &d);
    EXPECT_EQ(grass_field_get(s, b)->mesh_kinds[0].instance_capacity, 1048576u);
}

// Each bad desc ends the process through an assert with its own message, checked in a death test.
TEST_F(KindFixture, BadKindDescsAreFatal) {
    const u32 fi = field(4);
    GrassMeshKindDesc d = quad_desc();
    d.uvs = nullptr;
    EXPECT_DEATH(grass_add_mesh_kind(s, fi, nullptr, &d), rx("assert triggered: positions/uvs/indices required"));
    EXPECT_DEATH(grass_add_mesh_kind(s, fi, nullptr, nullptr), rx("assert triggered: positions/uvs/indices required"));
    d = quad_desc();
    d.index_count = 0;
    EXPECT_DEATH(grass_add_mesh_kind(s, fi, nullptr, &d), rx("assert triggered: non-empty geometry required"));
    d = quad_desc();
    d.props.material = nullptr;
    d.props.albedo_texture_path = "";
    EXPECT_DEATH(grass_add_mesh_kind(s, fi, nullptr, &d),
                 rx("assert triggered: grass kind needs an albedo_texture_path or a material"));
    d = quad_desc(0);
    EXPECT_DEATH(grass_add_mesh_kind(s, fi, nullptr, &d), rx("assert triggered: instances_per_tile_max > 0 required"));
    EXPECT_DEATH(grass_add_billboard_kind(s, fi, nullptr, nullptr), rx("assert triggered: desc required"));
}

// Tile records as the kind's stream holds them.
struct TileRecord {
    f32 x, z, size;
    u32 zero, count;
};
std::vector<TileRecord> tiles_of(GrassMeshKind& k) {
    std::vector<TileRecord> out(k.tile_count);
    const u8* base = (const u8*)gpu_stream_buffer_mapped_ptr(&k.tile_stream);
    for (u32 i = 0; i < k.tile_count; ++i) memcpy(&out[i], base + i * 32, sizeof(TileRecord));
    return out;
}

// Kind 0 keeps tiles with 10 <= d < 20, i.e. 10, 15 and 19.99, which are entries 1 to 3; the
// fourth field holds d squared. Counts fall from the maximum 64 at the near edge toward the
// minimum 4 at the far edge. At 15, halfway, the count is trunc(0.5 × (4 - 64) + 64 + 0.5) = 34;
// at 19.99 it is trunc(0.999 × -60 + 64.5) = 4. Kind 1's band 5..5 is empty. Kind 2 has neither
// texture nor material, so it gets no tiles and a zero budget.
TEST_F(KindFixture, TileListsFollowTheBandAndFalloff) {
    const u32 fi = field(3);
    GrassMeshKindDesc d = quad_desc(64);
    d.props.instances_per_tile_min = 4;
    d.props.min_view_distance = 10;
    d.props.max_view_distance = 20;
    grass_add_mesh_kind(s, fi, nullptr, &d);
    d.props.min_view_distance = 5;
    d.props.max_view_distance = 5;  // an empty band
    grass_add_mesh_kind(s, fi, nullptr, &d);
    d.props.material = nullptr;
    d.props.albedo_texture_path = "never_loaded.png";  // no texture yet: budget 0
    d.props.min_view_distance = 0;
    d.props.max_view_distance = 0;
    grass_add_mesh_kind(s, fi, nullptr, &d);
    GrassField* f = grass_field_get(s, fi);
    const f32 dists[] = {9.99f, 10.0f, 15.0f, 19.99f, 20.0f};
    for (u32 i = 0; i < 5; ++i) f->visible[i] = GrassVisibleTile{(f32)i, -(f32)i, 7.0f, dists[i] * dists[i]};
    f->visible_count = 5;
    grass_kind_build_tiles(s, fi);
    GrassMeshKind& k = f->mesh_kinds[0];
    std::vector<TileRecord> t = tiles_of(k);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].x, 1.0f);
    EXPECT_EQ(t[0].z, -1.0f);
    EXPECT_EQ(t[0].size, 7.0f);
    EXPECT_EQ(t[0].zero, 0u);
    EXPECT_EQ(t[0].count, 64u);
    EXPECT_EQ(t[1].count, 34u);  // trunc(0.5 * (4 - 64) + 64 + 0.5)
    EXPECT_EQ(t[2].count, 4u);
    EXPECT_EQ(k.instance_budget, 64u + 34u + 4u);
    EXPECT_EQ(f->mesh_kinds[1].tile_count, 0u);
    EXPECT_EQ(f->mesh_kinds[1].instance_budget, 0u);
    EXPECT_EQ(f->mesh_kinds[2].tile_count, 0u);
    EXPECT_EQ(f->mesh_kinds[2].instance_budget, 0u);
}

// The ring gives 2 × 2 tiles, so the capacity starts at 4. Lowering it to 3 while 4 tiles are
// listed stops the list at 3 tiles, giving a budget of 3 × 8 = 24.
TEST_F(KindFixture, TileListStopsAtCapacity) {
    const u32 fi = field(1, GrassRingDesc{10.0f, 0.0f, 10.0f});  // 2 x 2 tiles
    GrassMeshKindDesc d = quad_desc(8);
    grass_add_mesh_kind(s, fi, nullptr, &d);
    GrassField* f = grass_field_get(s, fi);
    ASSERT_EQ(f->mesh_kinds[0].tile_capacity, 4u);
    // More listed tiles than the stream holds (rings that overlap can list a tile twice).
    f->visible_capacity = 4;
    for (u32 i = 0; i < 4; ++i) f->visible[i] = GrassVisibleTile{(f32)i, 0, 10, 1.0f};
    f->visible_count = 4;
    f->mesh_kinds[0].tile_capacity = 3;
    grass_kind_build_tiles(s, fi);
    EXPECT_EQ(f->mesh_kinds[0].tile_count, 3u);
    EXPECT_EQ(f->mesh_kinds[0].instance_budget, 24u);
}

}  // namespace

namespace {

// A pending albedo load holds a generation-checked reference: once the field is destroyed (and its
// slot reused) the finishing load touches nothing.
TEST_F(KindFixture, AlbedoLoadFinishingAfterItsFieldIsGoneDoesNothing) {
    const u32 fi = field(1);
    GrassMeshKindDesc d = quad_desc();
    d.props.material = nullptr;
    d.props.albedo_texture_path = "grass.png";
    grass_add_mesh_kind(s, fi, nullptr, &d);
    // The reference carries the system, the field index, the field's generation at this moment and
    // kind 0.
    GrassKindRef* stale = (GrassKindRef*)allocator_alloc(&s->allocator, sizeof(GrassKindRef), 16, 1);
    *stale = GrassKindRef{s, fi, grass_field_get(s, fi)->generation, 0};
    grass_field_get(s, fi)->mesh_kinds[0].pending_load = stale;
    // Destroying the field and creating one in the same slot gives that slot a new generation, so
    // the saved generation no longer matches.
    grass_field_destroy(s, fi);
    ASSERT_EQ(field(1), fi);
    grass_add_mesh_kind(s, fi, nullptr, &d);
    GrassMeshKind& fresh = grass_field_get(s, fi)->mesh_kinds[0];
    fresh.pending_load = stale;  // even a reference that looks current is refused by its generation
    LogCapture log;
    AssetReadyInfo info = {};
    info.user = stale;
    // The stale reference is refused before it touches the kind: no texture is made and nothing is
    // logged.
    grass_kind_albedo_ready(&info);
    EXPECT_EQ(fresh.albedo_texture.gen, 0u);
    EXPECT_EQ(log.count, 0u);

    // The current reference reaches the kind; a blob without image data leaves it without texture.
    GrassKindRef* live = (GrassKindRef*)allocator_alloc(&s->allocator, sizeof(GrassKindRef), 16, 1);
    *live = GrassKindRef{s, fi, grass_field_get(s, fi)->generation, 0};
    fresh.pending_load = live;
    info.user = live;
    // The callback clears pending_load, and because the empty info holds no image data, it logs
    // and makes no texture.
    grass_kind_albedo_ready(&info);
    EXPECT_EQ(fresh.pending_load, nullptr);
    EXPECT_EQ(fresh.albedo_texture.gen, 0u);
    EXPECT_TRUE(log.has("rendering", "grass_kind_albedo_ready: the albedo texture has no image data; the kind stays undrawn"));
}

}  // namespace
