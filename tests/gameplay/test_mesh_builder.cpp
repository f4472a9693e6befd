// The mesh builder: colour conversion, slots, the common copy (flat copies, transforms, deforms,
// colours, shades and tags), collider records and their checks, and finish through the descriptor
// store renderer (counts, bounds, uvs, colours) and the ECS (collider entities read back).
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_mesh.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/lane_test_harness.h"
#include "test_support.h"

namespace {

// Tests recreate this world between cases, so each case's collider query sees only the entities it
// spawned.
EcsWorld* mesh_builder_small_world(void) {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_MB(16);
    d.arena_commit = KX_KB(256);
    d.cmd_buffer_reserve = KX_MB(2);
    d.cmd_index_reserve = KX_MB(1);
    return ecs_world_create(&d);
}

// Column-major: the first three columns are the rotated axes scaled by s, and elements 12 to 14
// hold the translation. A negative scale component flips that axis, which the mirrored box case
// relies on.
mat4 trs(v3 t, quat r, v3 s) {
    v3 x = v3_scale(quat_rotate(r, v3{1, 0, 0}), s.x);
    v3 y = v3_scale(quat_rotate(r, v3{0, 1, 0}), s.y);
    v3 z = v3_scale(quat_rotate(r, v3{0, 0, 1}), s.z);
    return mat4{{x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, t.x, t.y, t.z, 1}};
}
mat4 identity(void) { return mat4_identity(); }
mat4 scaled(f32 sx, f32 sy, f32 sz) { return trs(v3{0, 0, 0}, quat_identity(), v3{sx, sy, sz}); }

::testing::AssertionResult near_v3(v3 a, v3 b, f32 eps = 1e-5f) {
    // Each component is compared with an absolute tolerance; on failure both vectors are printed.
    if (fabsf(a.x - b.x) <= eps && fabsf(a.y - b.y) <= eps && fabsf(a.z - b.z) <= eps)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
                                         << ", " << b.z << ")";
}

// A cube of 8 shared corners and 12 triangles, with a colour per vertex.
void shared_cube(PgMesh* m, Arena* arena, v4 colour) {
    // Bits 0, 1 and 2 of the corner index pick the sign of x, y and z. Each normal points out
    // along the corner's diagonal, and six quads split in two give 12 triangles over 36 indices.
    pg_mesh_init(m, arena, 8, 36);
    pg_mesh_enable_attributes(m, PG_MESH_ATTR_COLORS);
    for (u32 i = 0; i < 8; ++i) {
        v3 p = {(i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f};
        v3 n = v3_normalize_or_zero(p);
        u32 v = pg_mesh_add_vertex(m, &p, &n, v2{0, 0});
        m->colors.items[v] = colour;
    }
    const u32 quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) {
        pg_mesh_add_triangle(m, q[0], q[1], q[2]);
        pg_mesh_add_triangle(m, q[0], q[2], q[3]);
    }
}

struct MeshBuilderTest : ::testing::Test {
    LaneTestSolo* solo = nullptr;
    // The finish arena's address range is used by tests to prove that cooked collider meshes and
    // submesh handle arrays come from the finish allocator.
    Arena* arena = nullptr;        // the build's
    Arena* store_arena = nullptr;  // the renderer's copies
    Arena* finish_arena = nullptr;
    Allocator store_allocator = {};
    Allocator finish = {};
    RendererState renderer = {};
    RendererSubmeshStore store = {};
    EcsWorld* world = nullptr;

    void SetUp() override {
        // Deleted and recreated around lane_test_run in the lane test; a null thread context makes
        // finish assert on the main-thread check.
        solo = new LaneTestSolo();
        arena = arena_create(KX_MB(512), 0);
        store_arena = arena_create(KX_MB(512), 0);
        finish_arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&store_allocator, store_arena);
        allocator_from_arena(&finish, finish_arena);
        renderer_submesh_store_init(&renderer, &store, &store_allocator, 16, 0);
        world = mesh_builder_small_world();
    }
    void TearDown() override {
        ecs_world_destroy(world);
        arena_destroy(arena);
        arena_destroy(store_arena);
        arena_destroy(finish_arena);
        delete solo;
    }

    void begin(MeshBuilder* b, u32 slots, u32 attributes = 0) {
        // Only the slot count and attributes are set; the vertex, index and collider capacities
        // take the builder's defaults of 1024, 4096 and 16.
        MeshBuilderDesc d = {};
        d.slot_count = slots;
        d.attributes = attributes;
        mesh_builder_begin(b, arena, &d);
    }
    MeshBuilderResult finish_build(MeshBuilder* b, f32 uv_scale = 1.0f) {
        MeshBuilderFinishDesc d = {};
        d.renderer = &renderer;
        d.world = world;
        d.allocator = &finish;
        d.uv_scale = uv_scale;
        // Every collider entity must carry these exact category, mask and group values, as the
        // sphere test checks.
        d.filter = PhysicsFilter{2, 0xF0, -3};
        MeshBuilderResult r;
        mesh_builder_finish(&r, b, &d);
        return r;
    }
    // Every static collider entity of the world, in spawn order.
    std::vector<ColliderBody> colliders() {
        // StaticBody is required but not read, so only static collider entities are returned.
        const EcsTerm terms[] = {ECS_TERM(ColliderBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                 ECS_TERM(StaticBody, ECS_ACCESS_NONE, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, world, terms, 2);
        ecs_query_register(&q);
        EcsIter it;
        ecs_iter_init(&it, &q);
        std::vector<ColliderBody> out;
        while (ecs_iter_next(&it)) {
            const ColliderBody* rows = (const ColliderBody*)ecs_iter_column(&it, 0);
            // Each iteration yields one table's rows; it.count of them are appended in turn.
            out.insert(out.end(), rows, rows + it.count);
        }
        return out;
    }
};

// Bytes at or below 0.04045 of full scale use the linear piece c / 12.92, and larger ones use ((c
// + 0.055) / 1.055)^2.4. For example, 10/255 = 0.0392 gives 0.0030353, and 128/255 gives
// 0.2158605. Alpha is always 1.
TEST(MeshBuilderColor, SrgbBytesBecomeLinear) {
    struct Case {
        u32 rgb;
        ColorF32 want;
    } cases[] = {
        {0xFF8000, {1.0f, 0.2158605f, 0.0f, 1.0f}},
        {0x0A0A0A, {0.0030353f, 0.0030353f, 0.0030353f, 1.0f}},  // 10/255 is below 0.04045: the linear piece
        {0x0B0B0B, {0.0033465f, 0.0033465f, 0.0033465f, 1.0f}},  // the first byte on the power curve
        {0x000000, {0.0f, 0.0f, 0.0f, 1.0f}},
        {0xFFFFFFFF, {1.0f, 1.0f, 1.0f, 1.0f}},  // bits past 0xRRGGBB are ignored
    };
    for (const Case& c : cases) {
        ColorF32 got = mesh_builder_color_srgb(c.rgb);
        EXPECT_NEAR(got.r, c.want.r, 1e-7f) << std::hex << c.rgb;
        EXPECT_NEAR(got.g, c.want.g, 1e-7f) << std::hex << c.rgb;
        EXPECT_NEAR(got.b, c.want.b, 1e-7f) << std::hex << c.rgb;
        EXPECT_EQ(got.a, 1.0f);
    }
}

TEST_F(MeshBuilderTest, BeginAppliesDefaultsAndSlotsStartOnFirstUse) {
    MeshBuilder b;
    begin(&b, 3, PG_MESH_ATTR_AUX);
    // Capacities not given in the desc fall back to these defaults.
    EXPECT_EQ(b.vertex_capacity, 1024u);
    EXPECT_EQ(b.index_capacity, 4096u);
    EXPECT_EQ(b.collider_capacity, 16u);
    EXPECT_EQ(b.used[0] + b.used[1] + b.used[2], 0u);
    // A slot's mesh is initialised on its first request: used flips to 1 and the mesh takes the
    // default capacities and the attributes from begin. A second request returns the same mesh
    // untouched.
    PgMesh* m = mesh_builder_slot(&b, 1);
    EXPECT_EQ(b.used[1], 1u);
    EXPECT_EQ(m->positions.capacity, 1024u);
    EXPECT_EQ(m->indices.capacity, 4096u);
    EXPECT_EQ(m->attributes, (u32)PG_MESH_ATTR_AUX);
    EXPECT_EQ(mesh_builder_slot(&b, 1), m);
    EXPECT_EQ(b.used[0] + b.used[2], 0u);
}

TEST_F(MeshBuilderTest, ProgrammerErrorsAreFatal) {
    EXPECT_DEATH(
        {
            MeshBuilder b;
            begin(&b, 0);
        },
        rx("assert triggered: mesh_builder_begin: slot_count is 0"));
    EXPECT_DEATH(
        {
            MeshBuilder b;
            begin(&b, 3);
            MeshBuilderPrim p = {};
            p.slot = 3;
            mesh_builder_add_box(&b, &p, nullptr, v3{1, 1, 1});
        },
        rx("assert triggered: mesh_builder: slot 3 past the 3 the builder was begun with"));
    // Two sphere colliders and a desc without a world: the assert message reports the collider
    // count.
    EXPECT_DEATH(
        {
            MeshBuilder b;
            begin(&b, 1);
            MeshBuilderPrim p = {};
            p.collider = MESH_BUILDER_COLLIDER_SPHERE;
            mat4 m = identity();
            mesh_builder_add_sphere(&b, &p, &m, 0, 0);
            mesh_builder_add_sphere(&b, &p, &m, 0, 0);
            MeshBuilderFinishDesc d = {};
            d.renderer = &renderer;
            d.allocator = &finish;
            MeshBuilderResult r;
            mesh_builder_finish(&r, &b, &d);
        },
        rx("assert triggered: mesh_builder_finish: 2 colliders were added but the finish desc has no world"));
    // With no thread context installed, finish fails its main-thread assert before doing any work.
    EXPECT_DEATH(
        {
            MeshBuilder b;
            begin(&b, 1);
            tctx_install(nullptr);  // a thread that is not the main lane
            finish_build(&b);
        },
        rx("assert triggered is_main_thread()"));
}

TEST_F(MeshBuilderTest, SphereCollidersTakeTheLargestScale) {
    // The radius is the largest axis scale: (1, 3, 1) gives 3 and (2, 1, 0.5) gives 2. The scale
    // goes into the radius, so the entity itself keeps scale 1 and identity rotation at the
    // transform's translation.
    struct Case {
        const char* name;
        bool polyhedron;
        v3 scale;
        f32 radius;
        v3 extent;  // of the mesh
    } cases[] = {
        {"uniform 2", false, {2, 2, 2}, 2.0f, {2, 2, 2}},
        {"ellipsoid (1, 3, 1)", false, {1, 3, 1}, 3.0f, {1, 3, 1}},
        {"icosahedron (2, 1, 0.5)", true, {2, 1, 0.5f}, 2.0f, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshBuilder b;
        begin(&b, 1);
        MeshBuilderPrim p = {};
        p.collider = MESH_BUILDER_COLLIDER_SPHERE;
        mat4 m = trs(v3{1, 2, 3}, quat_identity(), c.scale);
        if (c.polyhedron) mesh_builder_add_polyhedron(&b, &p, &m, PG_POLYHEDRON_ICOSAHEDRON, 0);
        else mesh_builder_add_sphere(&b, &p, &m, 0, 0);
        ASSERT_EQ(b.collider_count, 1u);
        EXPECT_EQ(b.colliders[0].radius, c.radius);
        MeshBuilderResult r = finish_build(&b);
        // Mesh bounds are checked only for the sphere, where an 8 by 6 grid holds (8 + 1) x (6 +
        // 1) = 63 vertices.
        if (!c.polyhedron) {
            // width 8 x height 6: the poles reach the full y extent, the ring x extent at phi = 0.
            EXPECT_TRUE(near_v3(r.slots[0].bounds_max, v3_add(v3{1, 2, 3}, c.extent)));
            EXPECT_NEAR(r.slots[0].bounds_min.y, 2.0f - c.extent.y, 1e-5f);
            EXPECT_EQ(r.slots[0].vertex_count, 9u * 7u);
        }
        std::vector<ColliderBody> got = colliders();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].collider.type, (u32)ColliderType_Sphere);
        EXPECT_EQ(got[0].collider.sphere.radius, c.radius);
        EXPECT_TRUE(near_v3(got[0].collider.sphere.center, v3{0, 0, 0}));
        EXPECT_TRUE(near_v3(got[0].pos, v3{1, 2, 3}));
        EXPECT_EQ(memcmp(&got[0].rot, &(const quat&)quat_identity(), sizeof(quat)), 0);
        EXPECT_EQ(got[0].scale, 1.0f);
        EXPECT_EQ(got[0].filter.category, 2u);
        EXPECT_EQ(got[0].filter.mask, 0xF0u);
        EXPECT_EQ(got[0].filter.group, -3);
        // The world is rebuilt so the next case's query does not also see this case's collider.
        ecs_world_destroy(world);
        world = mesh_builder_small_world();
    }
}

TEST_F(MeshBuilderTest, BoxCollidersTakeScaleAndAProperRotation) {
    const f32 h = 0.70710678f;
    // half_size is size times the absolute axis scale over two, e.g. (1, 2, 2) x (2, 3, 4) / 2 =
    // (1, 3, 4). Rotations are compared by |dot| near 1 because q and -q are the same rotation.
    struct Case {
        const char* name;
        bool round;
        quat rotation;
        v3 scale;
        quat want_rotation;  // up to sign
        v3 half_size;
    } cases[] = {
        {"quarter turn about y", false, {0, h, 0, h}, {2, 3, 4}, {0, h, 0, h}, {1, 3, 4}},
        {"round box, no turn", true, {0, 0, 0, 1}, {1, 1, 1}, {0, 0, 0, 1}, {0.5f, 1, 1}},
        // A mirror in x: the axes are negated into a half turn about x, sizes stay positive.
        {"mirrored in x", false, {0, 0, 0, 1}, {-2, 1, 1}, {1, 0, 0, 0}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshBuilder b;
        begin(&b, 1);
        MeshBuilderPrim p = {};
        p.collider = MESH_BUILDER_COLLIDER_BOX;
        mat4 m = trs(v3{5, 0, -1}, c.rotation, c.scale);
        if (c.round) mesh_builder_add_round_box(&b, &p, &m, v3{1, 2, 2}, 0.2f);
        else mesh_builder_add_box(&b, &p, &m, v3{1, 2, 2});
        finish_build(&b);
        std::vector<ColliderBody> got = colliders();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].collider.type, (u32)ColliderType_Box);
        EXPECT_TRUE(near_v3(got[0].collider.box.half_size, c.half_size));
        EXPECT_TRUE(near_v3(got[0].collider.box.center, v3{0, 0, 0}));
        EXPECT_TRUE(near_v3(got[0].pos, v3{5, 0, -1}));
        EXPECT_NEAR(fabsf(quat_dot(got[0].rot, c.want_rotation)), 1.0f, 1e-5f);
        ecs_world_destroy(world);
        world = mesh_builder_small_world();
    }
}

TEST_F(MeshBuilderTest, AColliderThatDoesNotFitIsLoggedAndTheGeometryStays) {
    // A collider kind that does not fit is dropped with one log line, but the geometry still goes
    // into slot 1 and scratch is emptied. Torus and parametric primitives take no collider and log
    // nothing.
    struct Case {
        const char* name;
        u32 kind;
        const char* message;  // null: nothing logged
    } cases[] = {
        {"box", MESH_BUILDER_COLLIDER_SPHERE, "mesh_builder_box: collider kind 2 does not fit the primitive"},
        {"round_box", MESH_BUILDER_COLLIDER_CYLINDER, "mesh_builder_round_box: collider kind 4 does not fit the primitive"},
        {"sphere", MESH_BUILDER_COLLIDER_BOX, "mesh_builder_sphere: collider kind 1 does not fit the primitive"},
        {"polyhedron", 3, "mesh_builder_polyhedron: collider kind 3 does not fit the primitive"},
        {"cylinder", MESH_BUILDER_COLLIDER_SPHERE, "mesh_builder_cylinder: collider kind 2 does not fit the primitive"},
        {"cylinder_between", MESH_BUILDER_COLLIDER_BOX, "mesh_builder_cylinder: collider kind 1 does not fit the primitive"},
        {"pg", MESH_BUILDER_COLLIDER_BOX, "mesh_builder_add_pg: a collider needs a primitive; use mesh_builder_collider_* for slot 1"},
        {"torus", MESH_BUILDER_COLLIDER_BOX, nullptr},
        {"parametric", MESH_BUILDER_COLLIDER_SPHERE, nullptr},
    };
    PgMesh cube;
    shared_cube(&cube, arena, v4{1, 1, 1, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshBuilder b;
        begin(&b, 2);
        MeshBuilderPrim p = {};
        p.slot = 1;
        p.collider = c.kind;
        mat4 m = identity();
        PgCylinderDesc cyl = {1, 1, 2, 8, 0, 0, 0, 0};
        PgTorusDesc torus = {1, 0.25f, 6, 8, 0, 0, 0};
        LogCapture log;
        std::string name = c.name;
        if (name == "box") mesh_builder_add_box(&b, &p, &m, v3{1, 1, 1});
        if (name == "round_box") mesh_builder_add_round_box(&b, &p, &m, v3{1, 1, 1}, 0.1f);
        if (name == "sphere") mesh_builder_add_sphere(&b, &p, &m, 0, 0);
        if (name == "polyhedron") mesh_builder_add_polyhedron(&b, &p, &m, 0, 0);
        if (name == "cylinder") mesh_builder_add_cylinder(&b, &p, &m, &cyl);
        // The cylinder_between call takes no transform, so it runs without m.
        if (name == "cylinder_between") mesh_builder_add_cylinder_between(&b, &p, v3{0, 0, 0}, v3{0, 1, 0}, 1, 1, 0);
        if (name == "pg") mesh_builder_add_pg(&b, &p, &m, &cube);
        if (name == "torus") mesh_builder_add_torus(&b, &p, &m, &torus);
        if (name == "parametric")
            mesh_builder_add_parametric(&b, &p, &m, [](v3* out, f32 u, f32 v, void*) { return &(*out = v3{u, v, 0}); },
                                        nullptr, 0.1f, 2, 2);
        // No case may have added a collider.
        EXPECT_EQ(b.collider_count, 0u);
        EXPECT_GT(b.slots[1].positions.count, 0u);
        EXPECT_EQ(b.scratch.positions.count, 0u);  // emptied after every primitive
        if (c.message) {
            EXPECT_TRUE(log.has("mesh_builder", c.message));
            EXPECT_EQ(log.count, 1u);
        } else {
            EXPECT_EQ(log.count, 0u);
        }
    }
}

TEST_F(MeshBuilderTest, CylinderBetweenPutsRadiusToAtTheToEnd) {
    // The from radius becomes radius_bottom and the to radius becomes radius_top. Height is the
    // distance, 4 in each case, and a segment count of 0 falls back to 8. The rotation turns +y
    // onto from -> to: a half turn about z points it down, and -90 degrees about z sends y to +x.
    struct Case {
        const char* name;
        v3 from, to;
        quat rotation;  // up to sign
    } cases[] = {
        {"straight down", {0, 5, 0}, {0, 1, 0}, {0, 0, 1, 0}},
        {"straight up", {0, 1, 0}, {0, 5, 0}, {0, 0, 0, 1}},
        {"along +x", {-2, 3, 0}, {2, 3, 0}, {0, 0, -0.70710678f, 0.70710678f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshBuilder b;
        begin(&b, 1);
        MeshBuilderPrim p = {};
        p.collider = MESH_BUILDER_COLLIDER_CYLINDER;
        mesh_builder_add_cylinder_between(&b, &p, c.from, c.to, 1.0f, 0.25f, 0);
        ASSERT_EQ(b.collider_count, 1u);
        const MeshBuilderCollider* k = &b.colliders[0];
        EXPECT_EQ(k->radius_top, 0.25f);
        EXPECT_EQ(k->radius_bottom, 1.0f);
        EXPECT_NEAR(k->height, 4.0f, 1e-6f);
        EXPECT_EQ(k->segments, 8u);
        // The collider sits at the midpoint of the two ends.
        EXPECT_TRUE(near_v3(k->position, v3_scale(v3_add(c.from, c.to), 0.5f)));
        EXPECT_NEAR(fabsf(quat_dot(k->rotation, c.rotation)), 1.0f, 1e-6f);
        // Every vertex at the `to` end lies within 0.25 of the axis, and at the `from` end some lie at 1.
        const PgMesh* m = &b.slots[0];
        // Every case spans a length of 4, so a quarter of the span is a unit direction. along then
        // runs from 0 at from to 4 at to, and off is the distance from the axis.
        v3 d = v3_scale(v3_sub(c.to, c.from), 0.25f);
        f32 at_to = 0.0f, at_from = 0.0f;
        for (u32 v = 0; v < m->positions.count; ++v) {
            v3 q = m->positions.items[v];
            f32 along = v3_dot(v3_sub(q, c.from), d);
            f32 off = v3_length(v3_sub(v3_sub(q, c.from), v3_scale(d, along)));
            if (fabsf(along - 4.0f) < 1e-4f) at_to = fmaxf(at_to, off);
            if (fabsf(along) < 1e-4f) at_from = fmaxf(at_from, off);
        }
        EXPECT_NEAR(at_to, 0.25f, 1e-5f);
        EXPECT_NEAR(at_from, 1.0f, 1e-5f);
    }
}

TEST_F(MeshBuilderTest, EqualCylinderCollidersShareOneCookedMesh) {
    // Cylinder colliders become cooked triangle meshes. Colliders with exactly equal radii, height
    // and segments share one cooked mesh wherever they sit, while any difference cooks a new one.
    MeshBuilder b;
    begin(&b, 1);
    MeshBuilderPrim p = {};
    p.collider = MESH_BUILDER_COLLIDER_CYLINDER;
    // Top radius 0.5, bottom radius 1 and height 2 with 8 segments, as the stretched collider's
    // values (1, 2, 6 after scaling by 2 and 3) bear out.
    PgCylinderDesc cyl = {0.5f, 1.0f, 2.0f, 8, 0, 0, 0, 0};
    mat4 a = trs(v3{0, 0, 0}, quat_identity(), v3{1, 1, 1});
    // Sizes are compared exactly: a turned transform whose axis lengths round below 1 cooks its own.
    mat4 moved = trs(v3{10, -4, 2}, quat_identity(), v3{1, 1, 1});
    mat4 stretched = trs(v3{0, 0, 0}, quat_identity(), v3{2, 3, 1});
    mesh_builder_add_cylinder(&b, &p, &a, &cyl);        // 0
    mesh_builder_add_cylinder(&b, &p, &moved, &cyl);    // 1: same sizes
    // collider_segments overrides the desc's count for the next collider only, until it is set
    // back to 0.
    p.collider_segments = 12;
    mesh_builder_add_cylinder(&b, &p, &a, &cyl);        // 2: segments alone differ
    p.collider_segments = 0;
    mesh_builder_add_cylinder(&b, &p, &stretched, &cyl);  // 3: radii x 2 (max of x and z), height x 3
    // A from radius of 1, a to radius of 0.5 and height 2 along +y give the same sizes as collider
    // 0, so it shares its mesh.
    mesh_builder_add_cylinder_between(&b, &p, v3{0, 0, 0}, v3{0, 2, 0}, 1.0f, 0.5f, 8);  // 4: equal to 0
    ASSERT_EQ(b.collider_count, 5u);
    EXPECT_EQ(b.colliders[3].radius_top, 1.0f);
    EXPECT_EQ(b.colliders[3].radius_bottom, 2.0f);
    EXPECT_EQ(b.colliders[3].height, 6.0f);
    EXPECT_EQ(b.colliders[2].segments, 12u);
    MeshBuilderResult r = finish_build(&b);
    EXPECT_EQ(r.collider_count, 5u);
    std::vector<ColliderBody> got = colliders();
    ASSERT_EQ(got.size(), 5u);
    for (const ColliderBody& c : got) {
        EXPECT_EQ(c.collider.type, (u32)ColliderType_TriMesh);
        ASSERT_NE(c.collider.trimesh, nullptr);
    }
    EXPECT_EQ(got[1].collider.trimesh, got[0].collider.trimesh);
    EXPECT_EQ(got[4].collider.trimesh, got[0].collider.trimesh);
    EXPECT_NE(got[2].collider.trimesh, got[0].collider.trimesh);
    EXPECT_NE(got[3].collider.trimesh, got[0].collider.trimesh);
    EXPECT_TRUE(near_v3(got[1].pos, v3{10, -4, 2}));
    // The cooked mesh is in the collider's local frame: the stretched one reaches radius 2 and y +-3.
    EXPECT_NEAR(got[3].collider.trimesh->bounds_max.y, 3.0f, 1e-5f);
    EXPECT_NEAR(got[3].collider.trimesh->bounds_min.y, -3.0f, 1e-5f);
    EXPECT_NEAR(got[3].collider.trimesh->bounds_max.z, 2.0f, 1e-5f);
    // Cooked data lives in the finish allocator.
    const u8* blob = (const u8*)got[0].collider.trimesh;
    EXPECT_TRUE(blob >= finish_arena->buffer && blob < finish_arena->buffer + finish_arena->reserved);
}

TEST_F(MeshBuilderTest, ShadesRunFromTheLowestToTheHighestNewVertex) {
    // The colour is multiplied by a shade that runs linearly from shade_bottom at the lowest new
    // vertex to shade_top at the highest. The 2-high box at y 10 has red 0.5 x 0.55 at y 9 and 0.5
    // x 1.08 at y 11. With zero height every vertex takes the top shade.
    struct Case {
        const char* name;
        f32 bottom, top;
        v3 size;
        f32 want_low, want_high;  // red of the lowest and highest vertex
    } cases[] = {
        {"0.55 to 1.08", 0.55f, 1.08f, {1, 2, 1}, 0.5f * 0.55f, 0.5f * 1.08f},
        {"all at one height: the top shade", 0.55f, 1.08f, {1, 0, 1}, 0.5f * 1.08f, 0.5f * 1.08f},
        {"bottom only", 0.5f, 0.0f, {1, 2, 1}, 0.25f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshBuilder b;
        begin(&b, 1);
        MeshBuilderPrim p = {};
        p.color = ColorF32{0.5f, 0.5f, 0.5f, 0.75f};
        p.shade_bottom = c.bottom;
        p.shade_top = c.top;
        mat4 m = trs(v3{0, 10, 0}, quat_identity(), v3{1, 1, 1});
        mesh_builder_add_box(&b, &p, &m, c.size);
        const PgMesh* s = &b.slots[0];
        ASSERT_TRUE(s->attributes & PG_MESH_ATTR_COLORS);
        for (u32 v = 0; v < s->positions.count; ++v) {
            f32 want = s->positions.items[v].y > 10.0f ? c.want_high : c.want_low;
            // A flat box has every vertex at y 10, so the top shade is expected everywhere.
            if (c.size.y == 0.0f) want = c.want_high;
            EXPECT_NEAR(s->colors.items[v].x, want, 1e-6f);
            EXPECT_NEAR(s->colors.items[v].z, want, 1e-6f);
            EXPECT_EQ(s->colors.items[v].w, 0.75f);  // alpha is not shaded
        }
    }
}

TEST_F(MeshBuilderTest, BothShadesZeroLeaveColoursUntouched) {
    MeshBuilder b;
    begin(&b, 1);
    PgMesh cube;
    shared_cube(&cube, arena, v4{0.2f, 0.4f, 0.6f, 1.0f});
    MeshBuilderPrim p = {};
    mat4 m = identity();
    // With both shades zero, the shared cube's 8 corners are copied with their colours byte for
    // byte and are not split per triangle.
    mesh_builder_add_pg(&b, &p, &m, &cube);
    const PgMesh* s = &b.slots[0];
    ASSERT_EQ(s->positions.count, 8u);
    for (u32 v = 0; v < 8; ++v) EXPECT_EQ(memcmp(&s->colors.items[v], &cube.colors.items[v], sizeof(v4)), 0);
}

TEST_F(MeshBuilderTest, FlatCopiesGiveEveryTriangleItsOwnVertices) {
    MeshBuilder b;
    begin(&b, 1);
    PgMesh cube;
    shared_cube(&cube, arena, v4{1, 0, 0, 1});
    MeshBuilderPrim p = {};
    // With flat set, each of the 12 triangles gets three fresh vertices (36 in all) with
    // sequential indices, its face normal, and the colour of the source corner.
    p.flat = 1;
    mat4 m = identity();
    mesh_builder_add_pg(&b, &p, &m, &cube);
    const PgMesh* s = &b.slots[0];
    ASSERT_EQ(s->positions.count, 36u);
    ASSERT_EQ(s->indices.count, 36u);
    for (u32 t = 0; t < 12; ++t) {
        v3 n = s->normals.items[3 * t];
        EXPECT_NEAR(fabsf(n.x) + fabsf(n.y) + fabsf(n.z), 1.0f, 1e-6f) << t;  // an axis: a face normal
        for (u32 c = 0; c < 3; ++c) {
            EXPECT_EQ(s->indices.items[3 * t + c], 3 * t + c);
            EXPECT_TRUE(near_v3(s->normals.items[3 * t + c], n));
            EXPECT_EQ(s->colors.items[3 * t + c].x, 1.0f);  // the corner's colour comes along
            EXPECT_EQ(s->colors.items[3 * t + c].y, 0.0f);
        }
        // Outward: the normal points the way of the triangle's centre.
        v3 centre = v3_add(v3_add(s->positions.items[3 * t], s->positions.items[3 * t + 1]), s->positions.items[3 * t + 2]);
        EXPECT_GT(v3_dot(n, centre), 0.0f);
    }
}

struct Seen {
    std::vector<v3> normals;
};
// A weight of 2y reaches the blend colour at y = 0.5 and goes past it above that.
f32 blend_by_height(const v3* p, const v3*, void*) { return p->y * 2.0f; }  // clamped to [0, 1]
// Records every normal it is given and adds 100 to the tag for upward-facing vertices.
u32 tag_up_faces(const v3*, const v3* n, u32 tag, void* user) {
    ((Seen*)user)->normals.push_back(*n);
    return n->y > 0.0f ? tag + 100 : tag;
}
// The deform runs after the transform, so the lift is in world units.
void lift(v3* p, void*) { p->y += 10.0f; }

TEST_F(MeshBuilderTest, BlendsTagsAndCallbacksSeeTheSmoothNormal) {
    MeshBuilder b;
    begin(&b, 1, PG_MESH_ATTR_OUTLINE_NORMALS);
    MeshBuilderPrim plain = {};
    mat4 m = identity();
    // The first box adds no colour or tag. When the second box brings them in, its 24 vertices are
    // expected to read white and tag 0.
    mesh_builder_add_box(&b, &plain, &m, v3{1, 1, 1});  // no colour nor tag yet
    Seen seen;
    MeshBuilderPrim p = {};
    p.color = ColorF32{1, 0, 0, 1};
    p.blend_color = ColorF32{0, 0, 1, 0};
    p.blend_fn = blend_by_height;
    p.tag = 7;
    p.tag_fn = tag_up_faces;
    p.user = &seen;
    mat4 up = trs(v3{0, 0.5f, 0}, quat_identity(), v3{1, 1, 1});  // the box spans y 0 .. 1
    mesh_builder_add_box(&b, &p, &up, v3{1, 1, 1});
    const PgMesh* s = &b.slots[0];
    ASSERT_EQ(s->positions.count, 48u);
    for (u32 v = 0; v < 24; ++v) {  // the first box's vertices got the defaults
        EXPECT_EQ(memcmp(&s->colors.items[v], &(const v4&)v4{1, 1, 1, 1}, sizeof(v4)), 0);
        EXPECT_EQ(s->aux.items[v], 0u);
    }
    // tag_fn runs once per new vertex: 24 for a box.
    ASSERT_EQ(seen.normals.size(), 24u);
    for (u32 v = 24; v < 48; ++v) {
        v3 q = s->positions.items[v];
        v4 c = s->colors.items[v];
        // Bottom corners have weight 0 and keep the base colour. The top corners' weight of 2 is
        // clamped to 1 and gives the blend colour, alpha 0 included.
        if (q.y == 0.0f) EXPECT_EQ(memcmp(&c, &(const v4&)v4{1, 0, 0, 1}, sizeof(v4)), 0);
        else EXPECT_EQ(memcmp(&c, &(const v4&)v4{0, 0, 1, 0}, sizeof(v4)), 0);  // weight 2 clamped to 1
        // Every corner's smooth normal is the welded sum of its three faces: all components +-1/sqrt 3.
        v3 n = seen.normals[v - 24];
        EXPECT_NEAR(fabsf(n.x), 0.57735027f, 1e-5f);
        EXPECT_NEAR(fabsf(n.y), 0.57735027f, 1e-5f);
        // Top corners have a smooth normal with y > 0, so they get 7 + 100.
        EXPECT_EQ(s->aux.items[v], q.y > 0.5f ? 107u : 7u);
    }
    // Without tag_fn the tag itself is written; with neither, tags stay.
    MeshBuilderPrim tagged = {};
    tagged.tag = 9;
    mesh_builder_add_box(&b, &tagged, &m, v3{1, 1, 1});
    mesh_builder_add_box(&b, &plain, &m, v3{1, 1, 1});
    // Vertices 48 on belong to the tagged box and 72 on to the plain one, 24 per box.
    EXPECT_EQ(s->aux.items[48], 9u);
    EXPECT_EQ(s->aux.items[72], 0u);
}

TEST_F(MeshBuilderTest, TransformsDeformsAndNormals) {
    // Stretching by 2 in y puts the top at y 2 with normal +y. A zero y scale flattens the sphere
    // and leaves every normal zero. The lift applied after the transform puts the top at 2 + 10 =
    // 12.
    struct Case {
        const char* name;
        mat4 transform;
        bool deform;
        v3 top_normal;  // normal of the sphere's highest vertex
        f32 top_y;
    } cases[] = {
        {"stretched in y", scaled(1, 2, 1), false, {0, 1, 0}, 2.0f},
        {"flattened to a disc: zero normals", scaled(1, 0, 1), false, {0, 0, 0}, 0.0f},
        {"lifted after the transform", scaled(1, 2, 1), true, {0, 1, 0}, 12.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshBuilder b;
        begin(&b, 1);
        MeshBuilderPrim p = {};
        p.deform_fn = c.deform ? lift : nullptr;
        p.shade_bottom = 0.5f;
        p.shade_top = 1.0f;
        mesh_builder_add_sphere(&b, &p, &c.transform, 8, 6);
        const PgMesh* s = &b.slots[0];
        u32 top = 0;
        for (u32 v = 0; v < s->positions.count; ++v)
            if (s->positions.items[v].y > s->positions.items[top].y) top = v;
        EXPECT_NEAR(s->positions.items[top].y, c.top_y, 1e-5f);
        EXPECT_TRUE(near_v3(s->normals.items[top], c.top_normal));
        // Shading follows the deformed heights: the top vertex is at full brightness.
        EXPECT_NEAR(s->colors.items[top].x, 1.0f, 1e-6f);
        for (u32 v = 0; v < s->positions.count; ++v) {
            f32 len = v3_length(s->normals.items[v]);
            // A flattened sphere must have all normals exactly zero, and every other case unit
            // normals.
            if (c.top_y == 0.0f) EXPECT_EQ(len, 0.0f);
            else EXPECT_NEAR(len, 1.0f, 1e-5f);
        }
    }
    // A non-uniform scale bends normals by the inverse transpose: on an ellipsoid stretched 2x in y,
    // a normal at 45 degrees in the unit sphere tilts toward x.
    MeshBuilder b;
    begin(&b, 1);
    PgMesh one;
    pg_mesh_init(&one, arena, 8, 8);
    // The inverse transpose of diag(1, 2, 1) is diag(1, 0.5, 1). It takes (0.707, 0.707, 0) to
    // (0.707, 0.354, 0), which normalises to the direction of (1, 0.5, 0).
    v3 q = {0.70710678f, 0.70710678f, 0}, n = q;
    pg_mesh_add_vertex(&one, &q, &n, v2{0, 0});
    MeshBuilderPrim p = {};
    mat4 m = scaled(1, 2, 1);
    mesh_builder_add_pg(&b, &p, &m, &one);
    EXPECT_TRUE(near_v3(b.slots[0].normals.items[0], v3_normalize_or_zero(v3{1, 0.5f, 0})));
}

TEST_F(MeshBuilderTest, FinishUploadsUsedSlotsWithTheirCountsBoundsAndUvs) {
    struct Case {
        f32 uv_scale;
        f32 factor;
    } cases[] = {{0.0f, 1.0f}, {-1.0f, 1.0f}, {2.0f, 2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uv_scale);
        MeshBuilder b;
        begin(&b, 4);
        MeshBuilderPrim p = {};
        p.slot = 2;
        p.color = mesh_builder_color_srgb(0xFF8000);
        mat4 m = trs(v3{1, 1, 1}, quat_identity(), v3{1, 1, 1});
        mesh_builder_add_box(&b, &p, &m, v3{2, 4, 6});
        // Slot 3 is marked used but holds no geometry: it must upload no submesh and keep the
        // empty bounds of +-3.4028235e38, the largest float.
        mesh_builder_slot(&b, 3);  // used, never filled
        // The uvs are snapshotted before finish so the uploaded ones can be compared against the
        // unscaled originals.
        std::vector<v2> uvs(b.slots[2].uvs.items, b.slots[2].uvs.items + b.slots[2].uvs.count);
        MeshBuilderResult r = finish_build(&b, c.uv_scale);
        EXPECT_EQ(r.slot_count, 4u);
        EXPECT_EQ(r.vertex_count, 24u);
        EXPECT_EQ(r.submesh_count, 1u);
        EXPECT_EQ(r.collider_count, 0u);
        const MeshBuilderSlotResult zero = {};
        // Slots 0 and 1 were never requested, so their results are all zero bytes.
        EXPECT_EQ(memcmp(&r.slots[0], &zero, sizeof zero), 0);
        EXPECT_EQ(memcmp(&r.slots[1], &zero, sizeof zero), 0);
        const MeshBuilderSlotResult* s = &r.slots[2];
        EXPECT_EQ(s->vertex_count, 24u);
        EXPECT_EQ(s->triangle_count, 12u);
        // A 2 x 4 x 6 box centred at (1, 1, 1) spans (0, -1, -2) to (2, 3, 4).
        EXPECT_TRUE(near_v3(s->bounds_min, v3{0, -1, -2}));
        EXPECT_TRUE(near_v3(s->bounds_max, v3{2, 3, 4}));
        ASSERT_EQ(s->submesh_count, 1u);
        const SubMeshDesc* d = renderer_submesh_desc(&renderer, s->submeshes[0]);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->vertex_count, 24u);
        EXPECT_TRUE(near_v3(d->bounds.max, v3{2, 3, 4}));
        ASSERT_NE(d->colors, nullptr);
        EXPECT_NEAR(d->colors[0].y, 0.2158605f, 1e-3f);  // kept as half floats on the GPU side
        for (u32 v = 0; v < 24; ++v) {
            EXPECT_EQ(d->uvs[v].x, uvs[v].x * c.factor);
            EXPECT_EQ(d->uvs[v].y, uvs[v].y * c.factor);
        }
        const MeshBuilderSlotResult* empty = &r.slots[3];
        EXPECT_EQ(empty->submesh_count, 0u);
        EXPECT_EQ(empty->submeshes, nullptr);
        EXPECT_EQ(empty->vertex_count, 0u);
        EXPECT_EQ(empty->bounds_min.x, 3.4028235e38f);
        EXPECT_EQ(empty->bounds_max.x, -3.4028235e38f);
        // The handle array is the finish allocator's.
        const u8* h = (const u8*)s->submeshes;
        EXPECT_TRUE(h >= finish_arena->buffer && h < finish_arena->buffer + finish_arena->reserved);
    }
}

TEST_F(MeshBuilderTest, ASlotPastTheSixteenBitLimitBecomesSeveralSubmeshes) {
    MeshBuilder b;
    begin(&b, 1);
    MeshBuilderPrim p = {};
    mat4 m = identity();
    // 301 x 251 = 75,551 vertices, more than 16-bit indices can reach, so the slot must be split.
    mesh_builder_add_sphere(&b, &p, &m, 300, 250);  // 301 x 251 = 75,551 vertices
    MeshBuilderResult r = finish_build(&b);
    EXPECT_EQ(r.slots[0].vertex_count, 75551u);
    EXPECT_GE(r.slots[0].submesh_count, 2u);
    EXPECT_EQ(r.submesh_count, r.slots[0].submesh_count);
    u32 uploaded = 0;
    for (u32 k = 0; k < r.slots[0].submesh_count; ++k) {
        const SubMeshDesc* d = renderer_submesh_desc(&renderer, r.slots[0].submeshes[k]);
        ASSERT_NE(d, nullptr);
        EXPECT_LE(d->vertex_count, 65535u);
        uploaded += d->index_count;
    }
    // The index counts summed over all pieces equal three per triangle, so no triangle is lost or
    // duplicated by the split.
    EXPECT_EQ(uploaded, r.slots[0].triangle_count * 3);
    EXPECT_EQ(r.vertex_count, 75551u);
}

// The rows of a deferred spawn are read when the buffers are applied, after finish has returned.
TEST_F(MeshBuilderTest, FinishInsideDeferredModeSpawnsTheRightColliders) {
    MeshBuilder b;
    begin(&b, 1);
    MeshBuilderPrim p = {};
    p.collider = MESH_BUILDER_COLLIDER_BOX;
    // Each box gets its own depth, i + 1, so a row read back from the wrong place would show a
    // wrong half size.
    for (u32 i = 0; i < 40; ++i) {
        mat4 m = trs(v3{(f32)i, 0, 0}, quat_identity(), v3{1, 1, 1});
        mesh_builder_add_box(&b, &p, &m, v3{1, 2, (f32)(i + 1)});
    }
    ecs_defer_begin(world);
    finish_build(&b);
    // Scratch memory that the finish released is written over before the buffers are applied.
    Arena* scratch = tctx_scratch(&finish);
    TempScope scope;
    temp_begin(&scope, scratch);
    memset(arena_alloc(scratch, KX_KB(64), 16, 0), 0xAB, KX_KB(64));
    temp_end(&scope);
    ecs_defer_end(world);
    std::vector<ColliderBody> got = colliders();
    ASSERT_EQ(got.size(), 40u);
    for (u32 i = 0; i < 40; ++i) {
        EXPECT_EQ(got[i].collider.type, (u32)ColliderType_Box);
        EXPECT_TRUE(near_v3(got[i].pos, v3{(f32)i, 0, 0}));
        EXPECT_TRUE(near_v3(got[i].collider.box.half_size, v3{0.5f, 1, 0.5f * (f32)(i + 1)}));
    }
}

// One build of every primitive kind with colliders; returns the uploaded streams and collider rows.
std::vector<u8> build_bytes(MeshBuilderTest* t) {
    // Covers a box, a flat polyhedron, a cylinder between two points and a torus across three
    // slots, with a collider on all but the torus and a uv scale of 0.5.
    MeshBuilder b;
    t->begin(&b, 3, PG_MESH_ATTR_OUTLINE_NORMALS);
    MeshBuilderPrim p = {};
    p.color = mesh_builder_color_srgb(0x336699);
    p.shade_bottom = 0.6f;
    p.shade_top = 1.1f;
    p.collider = MESH_BUILDER_COLLIDER_BOX;
    mat4 m = trs(v3{1, 2, 3}, quat{0, 0.38268343f, 0, 0.92387953f}, v3{1, 2, 3});
    mesh_builder_add_box(&b, &p, &m, v3{1, 1, 1});
    p.slot = 1;
    p.collider = MESH_BUILDER_COLLIDER_SPHERE;
    p.flat = 1;
    mesh_builder_add_polyhedron(&b, &p, &m, PG_POLYHEDRON_DODECAHEDRON, 1);
    p.slot = 2;
    p.flat = 0;
    p.collider = MESH_BUILDER_COLLIDER_CYLINDER;
    mesh_builder_add_cylinder_between(&b, &p, v3{0, 0, 0}, v3{3, 4, 5}, 0.5f, 0.25f, 12);
    PgTorusDesc torus = {2, 0.5f, 8, 16, 0, 0, 0};
    mesh_builder_add_torus(&b, &p, &m, &torus);
    MeshBuilderResult r = t->finish_build(&b, 0.5f);
    std::vector<u8> out;
    auto add = [&](const void* q, size_t n) { out.insert(out.end(), (const u8*)q, (const u8*)q + n); };
    for (u32 s = 0; s < r.slot_count; ++s) {
        for (u32 k = 0; k < r.slots[s].submesh_count; ++k) {
            const SubMeshDesc* d = renderer_submesh_desc(&t->renderer, r.slots[s].submeshes[k]);
            // Every uploaded stream of every submesh is appended in slot order, with indices as
            // u16.
            add(d->positions, d->vertex_count * sizeof(v3));
            add(d->normals, d->vertex_count * sizeof(v3));
            add(d->uvs, d->vertex_count * sizeof(v2));
            add(d->colors, d->vertex_count * sizeof(v4));
            add(d->outline_normals, d->vertex_count * sizeof(v3));
            add(d->indices, d->index_count * sizeof(u16));
        }
    }
    for (const ColliderBody& c : t->colliders()) {
        ColliderBody copy = c;
        // A cooked mesh's address differs from run to run, so its two bounds vectors are compared
        // instead and the pointer is zeroed before the row is appended.
        if (copy.collider.type == ColliderType_TriMesh) {
            const MeshColliderBlob* blob = copy.collider.trimesh;
            add(&blob->bounds_min, sizeof(v3) * 2);
            copy.collider.trimesh = nullptr;
        }
        add(&copy, sizeof copy);
    }
    return out;
}

TEST_F(MeshBuilderTest, TheSameBuildGivesTheSameBytesOnOneAndFourLanes) {
    // The reference bytes come from a single-lane run with solo in place. The same build is then
    // repeated inside lane_test_run on 1 and on 4 lanes and must match byte for byte.
    std::vector<u8> first = build_bytes(this);
    ASSERT_GT(first.size(), 1000u);
    delete solo;
    solo = nullptr;
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(lanes);
        std::vector<u8> again;
        lane_test_run(lanes, 0, [&](u32 lane) {
            if (lane != 0) return;  // finish is main-lane work; the other lanes have nothing to do
            // A fresh world keeps the collider list to this run's entities only, matching the
            // reference.
            ecs_world_destroy(world);
            world = mesh_builder_small_world();
            again = build_bytes(this);
        });
        EXPECT_EQ(again, first);
    }
    solo = new LaneTestSolo();
}

}  // namespace
