// Rigid-body components through scene save, cook and load: every body, collider kind, joint and
// wheel component comes back equal (its entity references moved to the loaded entities), a
// collider over run-time data is left out, and the loaded world steps as the saved one does.
#include "engine/assets/entity_cook.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_reflect.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/physics/physics_joint_records.h"
#include "engine/physics_vehicle/physics_vehicle.h"
#include "engine/scene/scene_save.h"
#include "scene_load_support.h"

namespace {

// Reads the whole file as binary. A file that cannot be opened gives an empty string, and the
// checks that follow then fail with the text printed.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Component types in one order for both worlds, so that tables list them alike.
const char* const kBodyTypes[] = {"ColliderBody",  "StaticBody",          "KinematicBody",       "RigidBody",
                                  "RigidBodySleep", "RigidBodyMassProperties", "RigidBodyAxesLock", "RigidBodyJoint",
                                  "RigidBodyWheel", "RigidBodyWheelInput", "RigidBodyWheelState", "RigidBodyAntiRollBar"};

// Wraps one ECS world with a Scene and the component registrations that save and load need; the
// saved world and the loaded world each get one.
struct BodyWorld {
    EcsWorld* w;
    Scene scene;
    // scene_init runs before anything else registers. The body types are then registered in
    // kBodyTypes order, so both worlds list them the same way.
    BodyWorld(EcsWorld* world, AssetSystem* sys, TestHeap& heap) : w(world) {
        scene_init(&scene, w, sys, &heap.a);
        ecs_transform_init(w, nullptr);
        ECS_COMPONENT_REGISTER(w, SceneEntityTag);
        ECS_COMPONENT_REGISTER(w, SceneIdx);
        ECS_COMPONENT_REGISTER(w, EcsStableId);
        for (const char* name : kBodyTypes) id(name);
    }
    // Every call registers again from the reflected size, alignment and name instead of caching an
    // id, so the id is always built from the type table.
    EcsComponentId id(const char* name) {
        const TypeDesc* t = type_table_get(name);
        return ecs_component_register(w, t->size, t->align, t->name);
    }
    template <class T>
    void set(EcsEntity e, const char* name, const T& v) {
        EXPECT_EQ(sizeof(T), type_table_get(name)->size) << name;
        ecs_set(w, e, id(name), &v);
    }
    // Each test entity is tagged with SceneEntityTag as a scene entity.
    EcsEntity entity() {
        EcsEntity e = ecs_entity_new(w);
        ecs_add(w, e, ECS_COMPONENT_REGISTER(w, SceneEntityTag));
        return e;
    }
    // Expects the entity to carry an EcsStableId; the test uses this id to pair saved entities
    // with loaded ones.
    u64 stable_id(EcsEntity e) { return ((const EcsStableId*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, EcsStableId)))->id; }
    // Scans every index up to highest_index and skips dead entities. It returns the first entity
    // whose stable id matches, or 0 when none matches.
    EcsEntity by_stable_id(u64 sid) {
        EcsComponentId c = ECS_COMPONENT_REGISTER(w, EcsStableId);
        for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e) {
            const EcsStableId* v = ecs_entity_is_alive(w, e) ? (const EcsStableId*)ecs_get(w, e, c) : nullptr;
            if (v && v->id == sid) return e;
        }
        return 0;
    }
    // Returns null when the entity has no WorldTransform; only bodies given one are looked up.
    const WorldTransform* pose(EcsEntity e) { return (const WorldTransform*)ecs_get(w, e, id("WorldTransform")); }
};

// The whole row is zeroed first, so padding and unused union bytes are zero. Later the loaded
// component is compared byte for byte with memcmp, and this makes that comparison hold. The
// defaults are an identity rotation, scale 1 and filter category 1 with every mask bit set.
ColliderBody collider_row(u32 type, v3 pos) {
    ColliderBody b;
    memset(&b, 0, sizeof b);
    b.collider.type = type;
    b.pos = pos;
    b.rot = quat{0, 0, 0, 1};
    b.scale = 1;
    b.filter = PhysicsFilter{1, 0xFFFFFFFFu, 0};
    return b;
}

// Three keys at slip 0, 0.1 and 1. For example, peak 1.2 gives the values 0, 1.2 and 0.96.
WheelFrictionCurve curve(f32 peak) {
    WheelFrictionCurve c = {};
    c.count = 3;
    c.keys[0] = 0, c.keys[1] = 0.1f, c.keys[2] = 1;
    c.values[0] = 0, c.values[1] = peak, c.values[2] = 0.8f * peak;
    return c;
}

// side sets the mount's x coordinate: the loop below passes -0.8 for wheel 0 and 0.8 for wheel 1.
// All other settings are the same, so the two wheels differ only in mount position.
RigidBodyWheel wheel_of(EcsEntity chassis, f32 side) {
    RigidBodyWheel wh = {};
    wh.chassis = chassis;
    WheelSettings& s = wh.settings;
    s.mount_point = {side, -0.2f, 0.8f};
    s.suspension_dir = {0, -1, 0};
    s.steer_axis = {0, 1, 0};
    s.wheel_up = {0, 1, 0};
    s.wheel_forward = {0, 0, 1};
    s.min_length = 0.05f;
    s.max_length = 0.5f;
    s.spring_rest_offset = 0.1f;
    s.stiffness = 12000;
    s.damping = 2500;
    s.radius = 0.35f;
    s.inertia = 1.5f;
    s.spin_damping = 0.1f;
    s.brake_torque = 1500;
    s.handbrake_torque = 3000;
    s.longitudinal_curve = curve(1.2f);
    s.lateral_curve = curve(1.0f);
    s.tyre_weight = 1;
    s.ground_weight = 1;
    s.ground_friction = 0.9f;
    return wh;
}

// Both runs take the same settings: bounds from (-100,-20,-100) to (100,80,100), with 4, 2 and 4
// divisions along x, y and z.
PhysicsSettings step_settings() {
    PhysicsSettings s;
    const v3 bounds[2] = {{-100, -20, -100}, {100, 80, 100}};
    const i32 dims[3] = {4, 2, 4};
    physics_settings_default(&s, bounds, dims);
    return s;
}

}  // namespace

TEST(SceneBodies, EveryBodyComponentSurvivesSaveCookAndLoadAndStepsAlike) {
    LoadFixture f;
    BodyWorld a(f.w, f.sys, f.heap);

    // Static ground (box), a static capsule and triangle, a dynamic chassis (box) with a mass
    // override, two wheels and their anti-roll bar, a dynamic ball on a hinge to the chassis, a
    // ball under an axes lock, and a kinematic capsule.
    ColliderBody ground = collider_row(ColliderType_Box, {0, -0.5f, 0});
    // With half height 0.5 and centre y -0.5, the box's top face is at y 0.
    ground.collider.box.half_size = {40, 0.5f, 40};
    ground.filter.group = 3;
    ColliderBody post = collider_row(ColliderType_Capsule, {8, 1, 8});
    post.collider.capsule = CapsuleCollider{{0, 0, 0}, 0.25f, {0, 2, 0}};
    ColliderBody ramp = collider_row(ColliderType_Triangle, {-8, 0, -8});
    ramp.collider.triangle = TriangleCollider{{0, 0, 0}, {2, 1, 0}, {0, 0, 2}};
    // (0, sin 22.5°, 0, cos 22.5°) is a 45° turn about y, so the triangle's rotation is not the
    // identity and has to round-trip.
    ramp.rot = quat{0, 0.38268343f, 0, 0.9238795f};
    ColliderBody hull = collider_row(ColliderType_Box, {0, 0.9f, 0});
    hull.collider.box.half_size = {0.9f, 0.3f, 1.6f};
    ColliderBody ball = collider_row(ColliderType_Sphere, {0, 0.9f, 3});
    ball.collider.sphere = SphereCollider{{0, 0.1f, 0}, 0.4f};
    ColliderBody locked = collider_row(ColliderType_Sphere, {5, 2, -5});
    locked.collider.sphere.radius = 0.5f;
    ColliderBody pusher = collider_row(ColliderType_Capsule, {-5, 0.6f, 5});
    pusher.collider.capsule = CapsuleCollider{{-0.5f, 0, 0}, 0.5f, {0.5f, 0, 0}};
    // group -1 is one of the lines the saved text is checked for.
    pusher.filter = PhysicsFilter{2, 1, -1};

    const EcsEntity statics[3] = {a.entity(), a.entity(), a.entity()};
    a.set(statics[0], "ColliderBody", ground);
    a.set(statics[1], "ColliderBody", post);
    a.set(statics[2], "ColliderBody", ramp);
    for (EcsEntity e : statics) ecs_add(a.w, e, a.id("StaticBody"));

    // Each dynamic body gets ColliderBody, RigidBody, RigidBodySleep and a WorldTransform at the
    // collider's position. inverse_mass 1/800 stands for an 800 kg chassis.
    auto dynamic = [&](const ColliderBody& shape, f32 inverse_mass) {
        EcsEntity e = a.entity();
        a.set(e, "ColliderBody", shape);
        RigidBody rb = {{0.5f, 0, -0.25f}, {0, 0.125f, 0}, inverse_mass, 0.7f, 0.1f, 0, 0};
        a.set(e, "RigidBody", rb);
        a.set(e, "RigidBodySleep", RigidBodySleep{0.25f, 0, 0, 0});
        a.set(e, "WorldTransform", WorldTransform{shape.pos, quat{0, 0, 0, 1}, {1, 1, 1}});
        return e;
    };
    const EcsEntity chassis = dynamic(hull, 1.0f / 800);
    a.set(chassis, "RigidBodyMassProperties", RigidBodyMassProperties{{0, -0.1f, 0}, {0.002f, 0.0015f, 0.003f}, {0, 0, 0, 1}});
    const EcsEntity bob = dynamic(ball, 1.0f / 20);
    const EcsEntity lock_ball = dynamic(locked, 1.0f / 5);
    // The two lock flags are ORed, so one mask value has to survive save and load.
    a.set(lock_ball, "RigidBodyAxesLock", RigidBodyAxesLock{RIGID_BODY_LOCK_LINEAR_X | RIGID_BODY_LOCK_ANGULAR_Z});
    const EcsEntity kinematic = a.entity();
    a.set(kinematic, "ColliderBody", pusher);
    a.set(kinematic, "KinematicBody", KinematicBody{{-5, 0.6f, 5}, {0, 0, 0, 1}, 0, 1});
    a.set(kinematic, "WorldTransform", WorldTransform{pusher.pos, quat{0, 0, 0, 1}, {1, 1, 1}});

    // The joint is zero-initialized so its bytes can be compared whole. entity_a and entity_b are
    // world-specific, and the expected copy replaces them after load.
    RigidBodyJoint hinge = {};
    hinge.entity_a = bob;
    hinge.entity_b = chassis;
    hinge.type = RIGID_BODY_JOINT_HINGE;
    hinge.anchor = {0, 0.9f, 2};
    hinge.axis = {1, 0, 0};
    hinge.lower_angle = -0.5f;
    hinge.upper_angle = 0.75f;
    hinge.motor_mode = RIGID_BODY_JOINT_MOTOR_SPEED;
    hinge.motor_speed = 0.5f;
    hinge.max_motor_torque = 40;
    const EcsEntity joint = a.entity();
    a.set(joint, "RigidBodyJoint", hinge);

    EcsEntity wheels[2];
    for (int i = 0; i < 2; ++i) {
        wheels[i] = a.entity();
        a.set(wheels[i], "RigidBodyWheel", wheel_of(chassis, i ? 0.8f : -0.8f));
        // Only wheel 0 gets 120 in the first input field, so the two input rows differ.
        a.set(wheels[i], "RigidBodyWheelInput", RigidBodyWheelInput{i ? 0.0f : 120.0f, 0.25f, 0, 0.1f, 0, 0});
        // Non-zero spin, steer and impulse in the state check that run-time wheel state is saved
        // too.
        RigidBodyWheelState state = {};
        state.contact.spin_speed = 2;
        state.contact.steer = 0.1f;
        state.suspension_impulse = 12.5f;
        a.set(wheels[i], "RigidBodyWheelState", state);
    }
    const EcsEntity bar = a.entity();
    // Both wheel references in the anti-roll bar have to be moved to the loaded wheels.
    a.set(bar, "RigidBodyAntiRollBar", RigidBodyAntiRollBar{wheels[0], wheels[1], 5000});

    // Colliders over run-time data: their owners build them again, so neither is saved, while the
    // rest of their entities is.
    static const i16 heights[4] = {};
    ColliderBody terrain = collider_row(ColliderType_Terrain, {50, 0, 50});
    // A 1x1 terrain over a static zeroed array. The mesh collider below reuses that same array as
    // its pointer.
    terrain.collider.terrain.heights = heights;
    terrain.collider.terrain.rows = terrain.collider.terrain.cols = 1;
    ColliderBody mesh = collider_row(ColliderType_TriMesh, {-50, 0, -50});
    mesh.collider.trimesh = (const MeshColliderBlob*)(const void*)heights;
    const EcsEntity over_runtime[2] = {a.entity(), a.entity()};
    a.set(over_runtime[0], "ColliderBody", terrain);
    a.set(over_runtime[1], "ColliderBody", mesh);
    for (EcsEntity e : over_runtime) ecs_add(a.w, e, a.id("StaticBody"));

    // Saves chunk 0. The text checked below is read from assets/scenes/bodies/chunk_0.kxt.
    ASSERT_EQ(scene_save(&a.scene, 0, "scenes/bodies.kxt", 1), 0);
    const std::string text = read_text("assets/scenes/bodies/chunk_0.kxt");
    // Each fragment has to appear in the text: the triangle collider, the pusher's filter, the
    // joint, the wheel and its curve, the anti-roll bar, and the wheel state with in_contact
    // false.
    for (const char* line : {"component ColliderBody\n  collider\n    type ColliderType_Triangle\n    triangle\n",
                             "  filter\n    category 2\n    mask 1\n    group -1\n", "component RigidBodyJoint\n",
                             "  type RIGID_BODY_JOINT_HINGE\n", "component RigidBodyWheel\n", "  mount_point ",
                             "  longitudinal_curve\n    keys 4 ", "component RigidBodyAntiRollBar\n",
                             "component RigidBodyWheelState\n  contact\n    in_contact false\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Neither collider over run-time data reaches the text.
    for (const char* absent : {"ColliderType_Terrain", "ColliderType_TriMesh", "unused"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;

    // A hand-edited text that turns a saved collider into a mesh one: a file cannot give it its
    // mesh, so the cook leaves that component out with a warning and keeps the rest.
    {
        // The edit changes only the type name and leaves the triangle's values in the text.
        std::string edited = text;
        const std::string from = "type ColliderType_Triangle\n    triangle\n";
        const size_t at = edited.find(from);
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, from.size(), "type ColliderType_TriMesh\n    triangle\n");
        LogCapture log;
        u32 size = 0;
        EXPECT_NE(entity_text_cook("assets/scenes/edited.kxt", edited.data(), (u32)edited.size(), &size,
                                   scene_test_blob_allocator()),
                  nullptr);
        u32 skipped = 0;
        // Counts the log lines that name a ColliderBody and its 'trimesh' selection. Exactly one
        // line has to match: the edited collider.
        for (u32 i = 0; i < log.count; ++i)
            skipped += strstr(log.messages[i], "ColliderBody on entity") && strstr(log.messages[i], "selects 'trimesh'");
        EXPECT_EQ(skipped, 1u);
    }

    // A cooked chunk whose collider row is made a mesh one (bytes, as a damaged or crafted file
    // holds them) fails its check: its pointer bytes never reach the physics.
    {
        u32 size = 0;
        const std::string plain = read_text("assets/scenes/bodies/chunk_0.kxt");
        // The unedited text is cooked, and the chunk must pass entity_chunk_check before it is
        // changed, so the later failure is caused by the changed bytes.
        EntityChunkBlobAsset* chunk = (EntityChunkBlobAsset*)entity_text_cook(
            "assets/scenes/bodies/chunk_0.kxt", plain.data(), (u32)plain.size(), &size, scene_test_blob_allocator());
        ASSERT_NE(chunk, nullptr);
        EXPECT_TRUE(entity_chunk_check(chunk, size, "test", "bodies"));
        u32 blocks = 0, hits = 0;
        SceneChunkBlock* block = (SceneChunkBlock*)BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &blocks);
        // Finds the ColliderBody column by its name hash. The loops stop after the first hit, so
        // only one column is changed.
        for (u32 i = 0; i < blocks && !hits; ++i) {
            u32 columns = 0;
            SceneChunkColumn* col = (SceneChunkColumn*)BLOB_ARRAY_GET(SceneChunkColumn, &block[i].columns, &columns);
            for (u32 k = 0; k < columns && !hits; ++k) {
                if (col[k].stable_type_hash != fnv1a32_cstr("ColliderBody")) continue;
                u32 bytes = 0;
                u8* rows = BLOB_ARRAY_GET(u8, &col[k].data, &bytes);
                const u32 mesh = ColliderType_TriMesh;
                // The first row starts at rows, so adding the offsets of collider and then type
                // reaches the type field of that row's collider.
                memcpy(rows + offsetof(ColliderBody, collider) + offsetof(Collider, type), &mesh, 4);
                ++hits;
            }
        }
        ASSERT_EQ(hits, 1u);
        LogCapture log;
        // The check now fails and logs exactly one message.
        EXPECT_FALSE(entity_chunk_check(chunk, size, "test", "bodies"));
        EXPECT_EQ(log.count, 1u);
    }

    EcsWorld* w2 = scene_test_world();
    // The second world registers the same types in the same order as the saved one.
    BodyWorld b(w2, f.sys, f.heap);
    LogCapture log;
    // 255 marks a load that could not start. Fifty frames give the async load time to finish.
    const u8 slot = scene_load_async(&b.scene, "scenes/bodies.kxa");
    ASSERT_NE(slot, 255);
    f.frames(50);
    // 13 entities: 3 statics, the chassis, bob, the locked ball, the kinematic capsule, the joint,
    // 2 wheels, the bar and the 2 entities with run-time colliders.
    ASSERT_TRUE(log.has("scene", "scene loaded: 13 entities"));
    for (u32 i = 0; i < log.count; ++i) EXPECT_EQ(strstr(log.messages[i], "dropping component"), nullptr) << log.messages[i];

    // Every component equal, entity references moved to the loaded entities.
    auto loaded = [&](EcsEntity e) { return b.by_stable_id(a.stable_id(e)); };
    hinge.entity_a = loaded(bob);
    hinge.entity_b = loaded(chassis);
    const EcsEntity all[] = {statics[0], statics[1], statics[2], chassis,   bob, lock_ball, kinematic, joint,
                             wheels[0],  wheels[1],  bar,        over_runtime[0], over_runtime[1]};
    u32 compared = 0;
    for (EcsEntity e : all) {
        const EcsEntity e2 = loaded(e);
        ASSERT_NE(e2, 0u);
        for (const char* name : kBodyTypes) {
            const u32 size = type_table_get(name)->size;
            const void* want = ecs_get(a.w, e, a.id(name));
            const void* got = ecs_get(b.w, e2, b.id(name));
            const bool runtime_collider = (e == over_runtime[0] || e == over_runtime[1]) && !strcmp(name, "ColliderBody");
            // A component absent from the saved entity, or a run-time collider, must have no value
            // after load. Its presence must match the saved world, except for run-time colliders,
            // which must be gone.
            if (!want || runtime_collider) {
                EXPECT_EQ(got, nullptr) << name << " on entity " << a.stable_id(e);
                EXPECT_EQ((bool)ecs_has(b.w, e2, b.id(name)), !runtime_collider && ecs_has(a.w, e, a.id(name))) << name;
                continue;
            }
            ASSERT_NE(got, nullptr) << name << " lost from entity " << a.stable_id(e);
            // The expected bytes are the saved row with its entity references replaced by the
            // loaded entities: the whole joint, the wheel's chassis and both wheels of the bar.
            std::vector<u8> expected((const u8*)want, (const u8*)want + size);
            if (!strcmp(name, "RigidBodyJoint")) memcpy(expected.data(), &hinge, sizeof hinge);
            if (!strcmp(name, "RigidBodyWheel")) ((RigidBodyWheel*)expected.data())->chassis = loaded(chassis);
            if (!strcmp(name, "RigidBodyAntiRollBar"))
                *(RigidBodyAntiRollBar*)expected.data() = RigidBodyAntiRollBar{loaded(wheels[0]), loaded(wheels[1]), 5000};
            EXPECT_EQ(memcmp(expected.data(), got, size), 0) << name << " on entity " << a.stable_id(e);
            ++compared;
        }
    }
    // 29 = ColliderBody and StaticBody on the 3 statics (6) + chassis 4 + bob 3 + locked ball 4 +
    // kinematic 2 + joint 1 + 3 on each wheel (6) + bar 1 + StaticBody on the 2 run-time entities
    // (2).
    EXPECT_EQ(compared, 29u);

    // The loaded world steps as the saved one: the step finds its bodies through its queries, so
    // loading made them as adding them did. The saved world drops its run-time colliders first
    // (their data is fake here); the worlds step one after the other, as the step's queries
    // belong to the last world made.
    for (EcsEntity e : over_runtime) ecs_remove(a.w, e, a.id("ColliderBody"));
    const PhysicsSettings settings = step_settings();
    struct Run {
        BodyWorld* world;
        std::vector<EcsEntity> moving;
        EcsRigidBodyWorld* rb = nullptr;
    } runs[2] = {{&a, {chassis, bob, lock_ball, kinematic}}, {&b, {}}};
    for (EcsEntity e : runs[0].moving) runs[1].moving.push_back(loaded(e));
    for (Run& r : runs) {
        // Each world gets its own rigid-body world before its 30 steps of 1/120 s, so each run
        // covers 0.25 s.
        r.rb = ecs_rigidbody_world_create(r.world->w, &settings);
        for (int i = 0; i < 30; ++i) ecs_rigidbody_step(r.world->w, 1.0f / 120);
        // 3 dynamic bodies (chassis, bob, locked ball), 3 statics (the run-time colliders are gone
        // from both worlds) and 1 kinematic body.
        EXPECT_EQ(r.rb->body_count, 3);
        EXPECT_EQ(r.rb->static_count, 3);
        EXPECT_EQ(r.rb->kinematic_count, 1);
    }
    // Positions and the rotation's w of every moving body have to match within 1e-4 after the same
    // steps.
    for (size_t i = 0; i < runs[0].moving.size(); ++i) {
        const WorldTransform* p = a.pose(runs[0].moving[i]);
        const WorldTransform* q = b.pose(runs[1].moving[i]);
        EXPECT_NEAR(p->position.x, q->position.x, 1e-4f) << i;
        EXPECT_NEAR(p->position.y, q->position.y, 1e-4f) << i;
        EXPECT_NEAR(p->position.z, q->position.z, 1e-4f) << i;
        EXPECT_NEAR(p->rotation.w, q->rotation.w, 1e-4f) << i;
    }
    const RigidBodyJoint* j = (const RigidBodyJoint*)ecs_get(b.w, loaded(joint), b.id("RigidBodyJoint"));
    EXPECT_TRUE(j->prepared) << "the loaded joint was emitted";
    for (EcsEntity wheel : wheels) {
        const RigidBodyWheelState* s = (const RigidBodyWheelState*)ecs_get(a.w, wheel, a.id("RigidBodyWheelState"));
        const RigidBodyWheelState* t = (const RigidBodyWheelState*)ecs_get(b.w, loaded(wheel), b.id("RigidBodyWheelState"));
        // The loaded wheel's suspension and spin have to match the saved world's values.
        EXPECT_TRUE(t->contact.in_contact) << "the loaded wheel found the loaded ground";
        EXPECT_NEAR(s->contact.suspension_length, t->contact.suspension_length, 1e-4f);
        EXPECT_NEAR(s->contact.spin_speed, t->contact.spin_speed, 1e-3f);
    }
}
