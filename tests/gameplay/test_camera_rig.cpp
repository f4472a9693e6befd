// The camera rig: smoothing and springs, shake, the follow, orbit and first-person cameras, and
// the systems run through the world's flush on one and four lanes.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/ecs_rigidbody/physics_world.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gameplay/camera_rig/camera_shake.h"
#include "physics/physics_test_support.h"

// A character controller's components as the rig reads them: six leading fields in this order.
struct Character {
    // Only the x and z of this velocity count towards planar speed: the matching
    // CameraRigCharacter {3, 100, 4} reads as 5, and y is ignored.
    v3 velocity;
    u32 airborne;
    // The follow camera adds this to velocity when the target has a Character. Velocity {1, 0, 2}
    // plus platform {0, 0, 3} reads as x 1 and z 5.
    v3 platform_velocity;
    // Set to 1 in the zoom test, where the unzoomed field of view settles at 96 rather than the
    // configured 90.
    u32 running;
    // Read together with landings. A change in the count dips the first-person camera only when
    // this speed is above 3.
    f32 landing_speed;
    // A running count. The first-person camera records the last value it saw and answers each
    // increase once.
    u32 landings;
};
// The first-person strafe test sets move_x to 1 to make the camera roll.
struct CharacterInput {
    f32 move_x;
    f32 move_z;
    u32 jump;
};

namespace {

// A float pi, used for the expected angles and for the stiffness of one cycle per second.
const f32 kPi = 3.14159265f;

// A world on one lane with the rig's singletons; the flush runs the queued camera systems.
struct RigWorld {
    // Declared first, so it is built before the world on the next line and destroyed after the
    // destructor body has destroyed that world.
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    // Member initializers run in declaration order, so every registration sees the world created
    // just above.
    EcsComponentId camera_id = ECS_COMPONENT_REGISTER(w, Camera);
    EcsComponentId follow_id = ECS_COMPONENT_REGISTER(w, CameraFollow);
    EcsComponentId orbit_id = ECS_COMPONENT_REGISTER(w, CameraOrbit);
    EcsComponentId fp_id = ECS_COMPONENT_REGISTER(w, CameraFirstPerson);
    EcsComponentId world_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
    EcsComponentId character_id = ECS_COMPONENT_REGISTER(w, Character);
    EcsComponentId input_id = ECS_COMPONENT_REGISTER(w, CharacterInput);
    EcsComponentId tuning_id = ECS_COMPONENT_REGISTER(w, CharacterTuning);
    // Runs after all the registrations. The CameraRigInput and CameraRigState resources that
    // input() and state() look up by name are expected to exist after it.
    RigWorld() { camera_rig_init(w); }
    ~RigWorld() { ecs_world_destroy(w); }
    // Looks the resource up by name on every call and returns a pointer into the world's storage.
    // Writing through it changes what the rig systems read.
    CameraRigInput* input() { return (CameraRigInput*)ecs_resource_get(w, ecs_resource_find(w, "CameraRigInput")); }
    CameraRigState* state() { return (CameraRigState*)ecs_resource_get(w, ecs_resource_find(w, "CameraRigState")); }
    // Builds a target that has only a WorldTransform, with unit scale. It has no Character or
    // tuning unless a test adds them.
    EcsEntity target(v3 pos, quat rot) {
        EcsEntity e = ecs_entity_new(w);
        WorldTransform t = {pos, rot, {1, 1, 1}};
        ecs_set(w, e, world_id, &t);
        return e;
    }
    // kind is the id of a camera-kind component and component points at its value. The Camera
    // starts at the identity rotation with a field of view of 60.
    EcsEntity camera(u64 kind, const void* component) {
        EcsEntity e = ecs_entity_new(w);
        Camera c = {};
        c.rot = quat_identity();
        c.fov = 60;
        ecs_set(w, e, camera_id, &c);
        ecs_set(w, e, kind, component);
        return e;
    }
    // Fetched again on each call, so reads after a flush see what the systems wrote.
    Camera* cam(EcsEntity e) { return (Camera*)ecs_get(w, e, camera_id); }
};

// Lists the names of the systems queued on the world's run list, in run order. The rig tests
// compare this list after camera_rig_schedule.
std::vector<std::string> queued_names(EcsWorld* w) {
    std::vector<std::string> out;
    for (u32 i = 0; i < w->run_count; ++i) out.push_back(ecs_system_at(w, ecs_run_list_at(w, i))->name);
    return out;
}

// Reference integration of x'' = -k x - c x' with small RK4 steps.
void spring_rk4(f32 k, f32 c, f32 dt, f64* x, f64* v) {
    const int steps = 20000;
    const f64 h = (f64)dt / steps;
    for (int i = 0; i < steps; ++i) {
        // k and c are floats, but the products are taken with doubles, so the acceleration is
        // computed in double.
        auto acc = [&](f64 px, f64 pv) { return -k * px - c * pv; };
        // The k*x slopes are velocities and the k*v slopes are accelerations. They are taken at
        // the start, at two midpoints and at the end of each step.
        f64 k1x = *v, k1v = acc(*x, *v);
        f64 k2x = *v + 0.5 * h * k1v, k2v = acc(*x + 0.5 * h * k1x, *v + 0.5 * h * k1v);
        f64 k3x = *v + 0.5 * h * k2v, k3v = acc(*x + 0.5 * h * k2x, *v + 0.5 * h * k2v);
        f64 k4x = *v + h * k3v, k4v = acc(*x + h * k3x, *v + h * k3v);
        *x += h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x);
        *v += h / 6 * (k1v + 2 * k2v + 2 * k3v + k4v);
    }
}

// The camera looks down its local -Z. The rotation is normalized first so that non-unit
// quaternions still give a unit direction.
v3 camera_forward(const Camera* c) { return quat_rotate(quat_normalize_or_zero(c->rot), v3{0, 0, -1}); }

}  // namespace

// --- Smoothing and springs ---

TEST(CameraSmooth, CoversTheGapByOneMinusEToTheMinusLambdaDt) {
    // The expected values follow current + (target - current)(1 - e^(-lambda dt)). In the first
    // case, lambda dt = 1, so 10 times 0.6321 gives 6.3212. A rate of zero or below jumps to the
    // target, and zero time keeps the current value.
    struct Case {
        f32 current, target, lambda, dt, want;
    } cases[] = {
        {0, 10, 10, 0.1f, 6.3212056f},  // 1 - e^-1 of the gap
        {0, 10, 0, 0.1f, 10},           // no rate: at once
        {3, 10, -2, 0.1f, 10},
        {4, -6, 10, 0, 4},              // no time: no change
    };
    for (const Case& c : cases) EXPECT_NEAR(camera_smooth(c.current, c.target, c.lambda, c.dt), c.want, 1e-5f) << c.lambda;
}

// With omega = sqrt(k) and a damping ratio of c / (2 omega), k 100 with c 20 gives omega 10 and
// ratio 1. Then x = (1 + 10 * 0.1) e^-1 = 0.7358 and v = -10 e^-1 = -3.6788. The ratio is about
// 0.55 for k 160 with c 14, 3 for k 100 with c 60, and about 0.61 for k 220 with c 18.
TEST(CameraSpring, ClosedFormMatchesTheWorkedStepsAndAnIntegrationInEveryRegime) {
    struct Case {
        f32 k, c, dt, x, v, want_x, want_v;  // want_x NaN: compare with the integration only
    } cases[] = {
        {100, 20, 0.1f, 1, 0, 0.7357589f, -3.6787944f},     // critical
        {160, 14, 0.05f, 0, -1, -0.0336273f, -0.3737619f},  // under-damped
        {100, 60, 0.2f, 0.5f, 2, NAN, NAN},                 // over-damped
        {220, 18, 0.1f, 0.3f, -4, NAN, NAN},
    };
    // Each case checks one closed-form step twice: against the worked values with tight bounds,
    // and against the RK4 reference with looser bounds.
    for (const Case& c : cases) {
        f32 x = c.x, v = c.v;
        camera_spring_step(&x, &v, c.k, c.c, c.dt);
        if (!isnan(c.want_x)) {
            EXPECT_NEAR(x, c.want_x, 1e-6f) << c.k << " " << c.c;
            EXPECT_NEAR(v, c.want_v, 1e-5f) << c.k << " " << c.c;
        }
        f64 rx = c.x, rv = c.v;
        spring_rk4(c.k, c.c, c.dt, &rx, &rv);
        EXPECT_NEAR(x, rx, 1e-5) << c.k << " " << c.c;
        EXPECT_NEAR(v, rv, 1e-4) << c.k << " " << c.c;
    }
}

// Zero and negative time must leave both values bit-for-bit unchanged, not just close.
TEST(CameraSpring, NoTimeChangesNothing) {
    for (f32 dt : {0.0f, -0.1f}) {
        f32 x = 0.4f, v = -2;
        camera_spring_step(&x, &v, 160, 14, dt);
        EXPECT_EQ(x, 0.4f);
        EXPECT_EQ(v, -2.0f);
    }
}

// The spring starts at rest position 0, moving at -1, and runs for 120 steps of 1/60 s (2 s). A
// peak is logged whenever the velocity changes sign. Each logged swing must be smaller than the
// last, and the spring must end within 1e-4 of zero.
TEST(CameraSpring, UnderDampedDipGoesNegativeThenSettlesWithDecayingSwings) {
    f32 x = 0, v = -1;
    std::vector<f32> peaks;
    f32 prev_v = v, low = 0;
    for (int i = 0; i < 120; ++i) {
        camera_spring_step(&x, &v, 160, 14, 1.0f / 60);
        low = fminf(low, x);
        if ((prev_v < 0) != (v < 0)) peaks.push_back(fabsf(x));
        prev_v = v;
    }
    EXPECT_LT(low, -0.03f);
    ASSERT_GE(peaks.size(), 2u);
    for (size_t i = 1; i < peaks.size(); ++i) EXPECT_LT(peaks[i], peaks[i - 1]);
    EXPECT_LT(fabsf(x), 1e-4f);
}

// A stiffness that is not positive once divided by its root (NaN or infinite poses); it now acts
// as one cycle per second with the damping ratio taken against that rate.
TEST(CameraSpring, StiffnessNotPositiveStaysFiniteAsOneCyclePerSecond) {
    // A stiffness of (2 pi)^2, about 39.48, gives omega = 2 pi, one cycle per second. Critical
    // damping at that rate is 2 omega = 4 pi.
    const f32 w2 = 4 * kPi * kPi;
    for (f32 k : {0.0f, -5.0f}) {
        for (f32 c : {0.0f, 3.0f, 14.0f}) {
            f32 x = 1, v = 0;
            camera_spring_step(&x, &v, k, c, 0.1f);
            ASSERT_TRUE(isfinite(x) && isfinite(v)) << k << " " << c;
            f32 wx = 1, wv = 0;
            camera_spring_step(&wx, &wv, w2, c > 0 ? c : 4 * kPi, 0.1f);  // damping 0 counts as critical
            EXPECT_NEAR(x, wx, 1e-5f) << k << " " << c;
            EXPECT_NEAR(v, wv, 1e-4f) << k << " " << c;
        }
    }
}

// character_tuning_defaults fills the zero or non-positive fields of its second argument in place
// and copies the result into the first. Gravity -1 becomes 36 and buoyancy 0 becomes 6, while
// water_height stays 0.
TEST(CameraRig, HelpersInfinityPlanarSpeedAndTuningDefaults) {
    EXPECT_TRUE(isinf(f32_infinity()) && f32_infinity() > 0);
    CameraRigCharacter ch = {{3, 100, 4}, 0, {9, 9, 9}, 0, 0, 0};
    EXPECT_FLOAT_EQ(character_planar_speed(&ch), 5);
    CharacterTuning t = {}, out = {};
    t.walk_speed = 4;
    t.gravity = -1;
    character_tuning_defaults(&out, &t);
    EXPECT_FLOAT_EQ(t.eye_height, 1.65f);
    EXPECT_FLOAT_EQ(t.run_speed, 4);  // after the walk speed
    EXPECT_FLOAT_EQ(t.gravity, 36);
    EXPECT_FLOAT_EQ(t.buoyancy, 6);
    EXPECT_EQ(t.water_height, 0);
    EXPECT_EQ(memcmp(&out, &t, sizeof t), 0);
    CharacterTuning z = {};
    // Passing the same struct as both arguments works. With walk_speed also zero, the run speed
    // comes out as 6.
    character_tuning_defaults(&z, &z);
    EXPECT_FLOAT_EQ(z.run_speed, 6);
}

// --- Shake ---

TEST(CameraShake, NoiseIsZeroOnTheLatticeBoundedContinuousAndRepeatable) {
    // A fixed sample of seed 0, channel 0 at t 1.5 pins the exact noise shape.
    EXPECT_NEAR(camera_shake_noise(0, 0, 1.5f), 0.1143342f, 1e-5f);
    // At whole-number times the noise is exactly 0 for every seed and channel tried, including
    // negative times and 4095.
    for (u32 seed : {0u, 7u, 0xDEADBEEFu})
        for (u32 ch = 0; ch < 5; ++ch)
            for (f32 t : {0.0f, 1.0f, -3.0f, 17.0f, 4095.0f}) EXPECT_EQ(camera_shake_noise(seed, ch, t), 0.0f);
    f32 prev = camera_shake_noise(3, 2, 0);
    int differ = 0;
    // Samples t in 1 ms steps up to 8 s. Each value must lie in [-1, 1], change by less than 0.02
    // from the previous one, and repeat exactly. Channels 0 and 1 must differ on more than 7000 of
    // the 8000 samples.
    for (int i = 1; i <= 8000; ++i) {
        const f32 t = i * 0.001f;
        const f32 n = camera_shake_noise(3, 2, t);
        ASSERT_LE(fabsf(n), 1.0f);
        EXPECT_LT(fabsf(n - prev), 0.02f) << t;  // continuous: small steps make small changes
        prev = n;
        EXPECT_EQ(n, camera_shake_noise(3, 2, t));
        differ += camera_shake_noise(3, 0, t) != camera_shake_noise(3, 1, t);
    }
    EXPECT_GT(differ, 7000);
    // Times 4096 apart give the same noise, so the phase can wrap at 4096 without a jump.
    EXPECT_NEAR(camera_shake_noise(5, 1, 2.25f), camera_shake_noise(5, 1, 4096 + 2.25f), 1e-3f);  // period 4096
}

// The shake amount is trauma squared: 0.5 gives 0.25. Trauma falls at 1.6 per second, so 0.5 lasts
// 0.3125 s. After 0.3 s, 0.02 is left, and 0.0125 s more ends at exactly 0, which zeroes every
// offset.
TEST(CameraShake, TraumaHalfGivesAQuarterAndDecaysIn0_3125Seconds) {
    const CameraShakeTuning tuning = {};
    // Fields in order: trauma, phase, seed. The phase is the time fed to the noise.
    CameraShake s = {0.5f, 0, 1};
    EXPECT_FLOAT_EQ(camera_shake_amount(&s, &tuning), 0.25f);
    CameraShakeOffsets o;
    camera_shake_eval(&o, &s, &tuning, 0.3f, 1);
    EXPECT_GT(s.trauma, 0);
    camera_shake_eval(&o, &s, &tuning, 0.0125f, 1);
    EXPECT_EQ(s.trauma, 0);
    EXPECT_EQ(camera_shake_amount(&s, &tuning), 0);
    EXPECT_EQ(o.right, 0);
    EXPECT_EQ(o.roll, 0);
}

// With an all-zero tuning, translation uses amplitude 0.018 times the amount times the scale
// argument, and roll uses 0.02 times the amount. Here the amount is 0.8 squared, 0.64. Channels 0
// to 4 sample right, up, roll, pitch and yaw at the shake's phase.
TEST(CameraShake, ZeroTuningShakesTranslationAndRollButNoPitchOrYaw) {
    const CameraShakeTuning zero = {};
    CameraShake s = {0.8f, 10.3f, 42};
    CameraShakeOffsets o;
    camera_shake_eval(&o, &s, &zero, 0, 6);  // no time: no decay, no phase change
    const f32 a = 0.64f;
    EXPECT_NEAR(o.right, camera_shake_noise(42, 0, 10.3f) * 0.018f * a * 6, 1e-6f);
    EXPECT_NEAR(o.up, camera_shake_noise(42, 1, 10.3f) * 0.018f * a * 6, 1e-6f);
    EXPECT_NEAR(o.roll, camera_shake_noise(42, 2, 10.3f) * 0.02f * a, 1e-6f);
    EXPECT_NE(o.right, 0);
    EXPECT_EQ(o.pitch, 0);
    EXPECT_EQ(o.yaw, 0);
    // A negative translation scale moves nothing; pitch and yaw follow their amplitudes when set.
    CameraShakeTuning turn = {};
    turn.pitch = 0.1f;
    turn.yaw = 0.2f;
    // A scale of -3 zeroes the translation while the rotation channels still apply.
    camera_shake_eval(&o, &s, &turn, 0, -3);
    EXPECT_EQ(o.right, 0);
    EXPECT_NEAR(o.pitch, camera_shake_noise(42, 3, 10.3f) * 0.1f * a, 1e-6f);
    EXPECT_NEAR(o.yaw, camera_shake_noise(42, 4, 10.3f) * 0.2f * a, 1e-6f);
}

// Steps of up to 0.37 + 6 * 13.1 = 78.97 s must still leave the phase wrapped into [0, 4096).
TEST(CameraShake, PhaseStaysBelow4096HoweverLongItRuns) {
    const CameraShakeTuning tuning = {};
    CameraShake s = {1, 4095.9f, 3};
    CameraShakeOffsets o;
    for (int i = 0; i < 2000; ++i) {
        camera_shake_eval(&o, &s, &tuning, 0.37f + (i % 7) * 13.1f, 1);
        ASSERT_GE(s.phase, 0);
        ASSERT_LT(s.phase, 4096);
    }
}

// camera_apply_offset normalizes the rotation first. The quaternion given here has length 2 and
// comes back as (0, 0.7071, 0, 0.7071), with the position untouched by zero offsets.
TEST(CameraShake, ApplyOffsetMovesAlongLocalAxesAndTurnsInTheLocalFrame) {
    Camera c = {};
    c.pos = {1, 2, 3};
    c.rot = {0, 0.70710678f * 2, 0, 0.70710678f * 2};  // 90 degrees about +Y, not of unit length
    const CameraShakeOffsets zero = {};
    camera_apply_offset(&c, &zero);
    EXPECT_EQ(c.pos.x, 1);
    EXPECT_EQ(c.pos.y, 2);
    EXPECT_EQ(c.pos.z, 3);
    EXPECT_NEAR(c.rot.y, 0.70710678f, 1e-6f);
    EXPECT_NEAR(c.rot.w, 0.70710678f, 1e-6f);
    // Local +X of that rotation is world -Z.
    const CameraShakeOffsets move = {0.5f, 0.25f, 0, 0, 0};
    // Local +X is world -Z and local +Y is world +Y. (1, 2, 3) plus 0.5 along -Z and 0.25 along +Y
    // gives (1, 2.25, 2.5).
    camera_apply_offset(&c, &move);
    EXPECT_NEAR(c.pos.x, 1, 1e-6f);
    EXPECT_NEAR(c.pos.y, 2.25f, 1e-6f);
    EXPECT_NEAR(c.pos.z, 2.5f, 1e-6f);
    // The fifth offset turns about local +Y. A quarter turn added to the earlier quarter turn
    // leaves y at plus or minus 1.
    const CameraShakeOffsets yaw = {0, 0, 0, 0, kPi / 2};
    camera_apply_offset(&c, &yaw);
    EXPECT_NEAR(fabsf(c.rot.y), 1, 1e-6f);  // 180 degrees about +Y in all
    // Covers the degenerate case: an all-zero quaternion must not produce NaN.
    Camera z = {};
    camera_apply_offset(&z, &zero);
    EXPECT_EQ(z.rot.w, 1);  // a zero rotation becomes the identity
}

// --- Follow camera ---

namespace {
// The yaw tracks the target's rotation, with a pitch of 0.3 rad and a focus 1.5 above the target.
// The smoothing rates stay zero, and a rate of zero jumps straight to its goal, so one update
// lands exactly on the goal.
CameraFollow target_follow() {
    CameraFollow f = {};
    f.yaw_mode = CAMERA_FOLLOW_YAW_TARGET;
    f.pitch = 0.3f;
    f.focus_height = 1.5f;
    return f;
}
// Supplies the target pose through the rig input instead of an entity. The has_ flags mark which
// parts are valid.
CameraRigInput target_input(v3 p, quat q) {
    CameraRigInput in = {};
    in.has_target = 1;
    in.target_position[0] = p.x;
    in.target_position[1] = p.y;
    in.target_position[2] = p.z;
    in.has_rotation = 1;
    in.target_rotation[0] = q.x;
    in.target_rotation[1] = q.y;
    in.target_rotation[2] = q.z;
    in.target_rotation[3] = q.w;
    return in;
}
// A quarter turn about +Y that takes +Z to +X. The follow tests treat +Z as the target's forward,
// since the identity gives a behind-yaw of pi.
const quat kFacingX = {0, 0.70710678f, 0, 0.70710678f};
}  // namespace

// The yaw is pi (behind +Z) plus pi/2, which is 4.712389. At the default distance 6 and pitch 0.3,
// the camera sits 6 cos 0.3 = 5.732 back along -X and 1.5 + 6 sin 0.3 = 3.273 high. The first
// update places it at once and clears snap.
TEST(CameraFollow, WorkedExampleBehindATargetFacingPlusX) {
    CameraFollow f = target_follow();
    const CameraRigInput in = target_input({0, 0, 0}, kFacingX);
    Camera c = {};
    c.rot = quat_identity();
    CameraRigState st = {};
    camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_FLOAT_EQ(f.distance, 6);
    EXPECT_NEAR(f.yaw, 4.712389f, 1e-5f);
    EXPECT_NEAR(c.pos.x, -5.732019f, 1e-5f);
    EXPECT_NEAR(c.pos.y, 3.273121f, 1e-5f);
    EXPECT_LT(fabsf(c.pos.z), 1e-5f);
    EXPECT_FLOAT_EQ(st.distance, 6);
    EXPECT_EQ(st.active, 1u);
    EXPECT_EQ(f.placed, 1);
    EXPECT_EQ(f.snap, 0);
    EXPECT_NEAR(st.position[0], -5.732019f, 1e-5f);
    // It looks at the focus (no look_forward): down and towards +X.
    const v3 fwd = camera_forward(&c);
    const v3 want = v3_normalize_or_zero(v3_sub(v3{0, 1.5f, 0}, c.pos));
    EXPECT_NEAR(v3_dot(fwd, want), 1, 1e-5f);
    EXPECT_NEAR(quat_rotate(quat_normalize_or_zero(c.rot), v3{1, 0, 0}).y, 0, 1e-6f);  // no roll
}

// A distance of zero or less becomes 6 and is stored. Zoom multiplies by e^zoom, so ln 2 takes 4
// to 8 and -2 (first 6) to 12. A max of 0 sets no upper limit, max 7 caps 8, and min 3 lifts 1.
TEST(CameraFollow, DistanceDefaultZoomAndLimits) {
    struct Case {
        f32 distance, zoom, min, max, want;
    } cases[] = {
        {0, 0, 0, 0, 6},             // not positive: 6, stored
        {4, 0.69314718f, 0, 0, 8},  // ln 2 doubles; no upper limit
        {4, 0.69314718f, 0, 7, 7},
        {1, 0, 3, 0, 3},
        {-2, 0.69314718f, 0, 0, 12},
    };
    for (const Case& k : cases) {
        CameraFollow f = target_follow();
        f.distance = k.distance;
        f.min_distance = k.min;
        f.max_distance = k.max;
        CameraRigInput in = target_input({0, 0, 0}, kFacingX);
        in.zoom = k.zoom;
        Camera c = {};
        CameraRigState st = {};
        camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
        EXPECT_NEAR(f.distance, k.want, 1e-5f) << k.distance << " " << k.zoom;
        EXPECT_NEAR(st.distance, k.want, 1e-5f);
    }
}

TEST(CameraFollow, YawGoalsOfTargetAndVelocityModes) {
    struct Case {
        u32 mode;
        v3 velocity;
        f32 align;
        f32 want_yaw;
    } cases[] = {
        {CAMERA_FOLLOW_YAW_TARGET, {0, 0, 0}, 0, kPi},                  // facing +Z: behind is pi
        {CAMERA_FOLLOW_YAW_VELOCITY, {0, 0, -10}, 1, kPi},             // reversing keeps the heading
        {CAMERA_FOLLOW_YAW_VELOCITY, {10, 0, 10}, 1, kPi / 4 + kPi},   // travel direction
        {CAMERA_FOLLOW_YAW_VELOCITY, {10, 0, 10}, 0.5f, kPi / 8 + kPi},
        {CAMERA_FOLLOW_YAW_VELOCITY, {2, 0, 2}, 1, kPi},               // below the 3 m/s default
    };
    for (const Case& k : cases) {
        CameraFollow f = target_follow();
        f.yaw_mode = k.mode;
        f.velocity_align = k.align;
        CameraRigInput in = target_input({0, 0, 0}, quat_identity());
        in.target_velocity[0] = k.velocity.x;
        in.target_velocity[1] = k.velocity.y;
        in.target_velocity[2] = k.velocity.z;
        in.look_x = 1;  // ignored while the yaw follows the target
        Camera c = {};
        CameraRigState st = {};
        camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
        EXPECT_NEAR(f.yaw, k.want_yaw, 1e-5f) << k.mode << " " << k.velocity.x << " " << k.align;
    }
    // Free mode turns by the input.
    CameraFollow f = target_follow();
    f.yaw_mode = CAMERA_FOLLOW_YAW_FREE;
    CameraRigInput in = target_input({0, 0, 0}, kFacingX);
    in.look_x = 0.25f;
    in.look_y = -0.1f;
    Camera c = {};
    CameraRigState st = {};
    camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_FLOAT_EQ(f.yaw, -0.25f);
    EXPECT_FLOAT_EQ(f.pitch, 0.4f);
}

// With pitch 0, the boom points down -X from the pivot. A min of 5 keeps the boom at half that,
// 2.5. Otherwise it ends at 1.95, 0.05 short of the 2 m contact, even when half the min (1.5) is
// lower.
TEST(CameraFollow, BoomSweepShortensToTheHitButNotBelowHalfTheMinimum) {
    // A wall whose face is 2.25 m behind the pivot: a sphere of radius 0.25 touches it after 2 m.
    std::vector<ColliderBody> rows = {box_row({-2.75f, 1.5f, 0}, {0.5f, 5, 5})};
    CollisionLayer layer;
    memset(&layer, 0, sizeof layer);
    TestArena arena;
    lane_test_run(1, 0, [&](u32) {
        // The collision layer is built on a single lane, over bounds of plus and minus 20.
        collision_layer_build_single(&layer, rows.data(), 1, v3{-20, -20, -20}, v3{20, 20, 20}, &arena.alloc);
    });
    struct Case {
        f32 min_distance, want;
    } cases[] = {{5, 2.5f}, {0, 1.95f}, {3, 1.95f}};
    for (const Case& k : cases) {
        CameraFollow f = target_follow();
        f.pitch = 0;
        f.boom_radius = 0.25f;
        f.min_distance = k.min_distance;
        f.distance = 6;
        const CameraRigInput in = target_input({0, 0, 0}, kFacingX);
        Camera c = {};
        CameraRigState st = {};
        camera_follow_update(nullptr, &layer, &in, &c, &f, &st, 1.0f / 60);
        EXPECT_NEAR(f.boom, k.want, 1e-3f) << k.min_distance;
        EXPECT_NEAR(c.pos.x, -k.want, 1e-3f);
    }
}

TEST(CameraFollow, FloorLiftsTheCameraAndGroundRayFindsGeometry) {
    // Without physics: the floor at 0 and clearance 1 lift a goal at 0.2 to 1.
    CameraFollow f = target_follow();
    f.pitch = 0;
    f.focus_height = 0;
    f.floor_enabled = 1;
    f.ground_clearance = 1;
    const CameraRigInput in = target_input({0, 0.2f, 0}, kFacingX);
    Camera c = {};
    CameraRigState st = {};
    // With a target at y 0.2, a focus height of 0 and pitch 0, the goal is at 0.2. A floor at 0
    // plus a clearance of 1 lifts it to 1.
    camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_FLOAT_EQ(c.pos.y, 1);
    EXPECT_FLOAT_EQ(st.position[1], 1);
    // With a physics world, a raised slab under the camera counts; without the floor flag too.
    std::vector<ColliderBody> rows = {box_row({-6, 0, 0}, {2, 1, 2})};  // top at y 1
    CollisionLayer layer;
    memset(&layer, 0, sizeof layer);
    TestArena arena;
    lane_test_run(1, 0, [&](u32) {
        collision_layer_build_single(&layer, rows.data(), 1, v3{-20, -20, -20}, v3{20, 20, 20}, &arena.alloc);
    });
    f = target_follow();
    f.pitch = 0;
    f.focus_height = 0;
    f.ground_clearance = 0.5f;
    // The slab's top at 1 plus a clearance of 0.5 gives 1.5. This applies even though
    // floor_enabled was reset to 0.
    camera_follow_update(nullptr, &layer, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_NEAR(c.pos.y, 1.5f, 1e-4f);
    f.ground_clearance = 0;  // off
    // Snap makes this update jump rather than smooth from 1.5, so the result equals the unlifted
    // goal of 0.2.
    f.snap = 1;
    camera_follow_update(nullptr, &layer, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_NEAR(c.pos.y, 0.2f, 1e-5f);
}

// The first update takes the goal field of view at once. Later, a camera within 0.01 of it is left
// alone and that value is published. One at 60.5 goes to exactly 60, because its smoothing rate is
// zero.
TEST(CameraFollow, FieldOfViewWithinAHundredthIsLeftAlone) {
    CameraFollow f = target_follow();
    f.fov = 60;
    const CameraRigInput in = target_input({0, 0, 0}, kFacingX);
    Camera c = {};
    c.fov = 90;
    CameraRigState st = {};
    camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_EQ(c.fov, 60);  // first update: jumps
    c.fov = 60.005f;
    camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_EQ(c.fov, 60.005f);
    EXPECT_EQ(st.fov, 60.005f);
    c.fov = 60.5f;
    camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_EQ(c.fov, 60);
}

// No input target and an entity id with no components: the follow component, the camera and the
// state must all stay byte-for-byte the same.
TEST(CameraFollow, WithoutATargetNothingIsWritten) {
    RigWorld t;
    CameraFollow f = target_follow();
    f.target = 12345;  // no such entity
    const CameraFollow before = f;
    const CameraRigInput in = {};
    Camera c = {};
    c.pos = {1, 2, 3};
    c.rot = quat_identity();
    const Camera cam_before = c;
    CameraRigState st = *t.state();
    camera_follow_update(t.w, nullptr, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_EQ(memcmp(&f, &before, sizeof f), 0);
    EXPECT_EQ(memcmp(&c, &cam_before, sizeof c), 0);
    EXPECT_EQ(memcmp(&st, t.state(), sizeof st), 0);
}

// The first update has no previous position, so the velocity estimate is 0. A move of 1 along z in
// 0.1 s is 10 m/s raw, smoothed to 10(1 - e^-1.2), which implies a rate of 12. Once a Character
// exists, its velocity plus the platform velocity is used as it is.
TEST(CameraFollow, EntityTargetUsesItsCharacterOrEstimatesVelocity) {
    RigWorld t;
    const EcsEntity plain = t.target({0, 0, 0}, quat_identity());
    CameraFollow f = target_follow();
    f.target = plain;
    const CameraRigInput in = {};
    Camera c = {};
    CameraRigState st = {};
    camera_follow_update(t.w, nullptr, &in, &c, &f, &st, 0.1f);
    EXPECT_EQ(f.target_velocity.z, 0);  // first update: no estimate
    ((WorldTransform*)ecs_get(t.w, plain, t.world_id))->position = {0, 0, 1};
    camera_follow_update(t.w, nullptr, &in, &c, &f, &st, 0.1f);
    EXPECT_NEAR(f.target_velocity.z, 10 * (1 - expf(-1.2f)), 1e-4f);
    const Character ch = {{1, 0, 2}, 1, {0, 0, 3}, 0, 0, 0};
    ecs_set(t.w, plain, t.character_id, &ch);
    camera_follow_update(t.w, nullptr, &in, &c, &f, &st, 0.1f);
    EXPECT_FLOAT_EQ(f.target_velocity.x, 1);
    EXPECT_FLOAT_EQ(f.target_velocity.z, 5);
}

// The published shake is the amount taken before this update's decay (0.5 squared). The trauma
// still drops by 1.6/60 in the same call.
TEST(CameraFollow, TraumaPublishesTheShakeAmount) {
    CameraFollow f = target_follow();
    CameraRigInput in = target_input({0, 0, 0}, kFacingX);
    in.trauma_add = 0.5f;
    Camera c = {};
    CameraRigState st = {};
    camera_follow_update(nullptr, nullptr, &in, &c, &f, &st, 1.0f / 60);
    EXPECT_FLOAT_EQ(st.shake, 0.25f);
    EXPECT_NEAR(f.shake.trauma, 0.5f - 1.6f / 60, 1e-6f);
    EXPECT_NE(st.position[0], c.pos.x);  // the state keeps the pose before the shake
}

// --- Orbit camera ---

namespace {
// Builds an orbit camera with only distance, azimuth and polar angle set. Everything else stays
// zero, so damping is off and no flight is requested.
CameraOrbit orbit_at(f32 distance, f32 azimuth, f32 polar) {
    CameraOrbit o = {};
    o.distance = distance;
    o.azimuth = azimuth;
    o.polar = polar;
    return o;
}
}  // namespace

// A damping of 0.1 applies a tenth of the pending turn per 1/60 s, so 1/30 s applies 1 - 0.9^2 =
// 0.19. A look_x of -1 adds +1 to the pending azimuth.
TEST(CameraOrbit, DampingAppliesItsShareOfThePendingTurnPerSixtiethOfASecond) {
    struct Case {
        f32 dt, applied;
    } cases[] = {{1.0f / 60, 0.1f}, {1.0f / 30, 0.19f}};
    for (const Case& k : cases) {
        CameraOrbit o = orbit_at(5, 0, 1);
        o.damping = 0.1f;
        CameraRigInput in = {};
        in.look_x = -1;  // a pending turn of +1
        Camera c = {};
        CameraRigState st = {};
        camera_orbit_update(&in, &c, &o, &st, k.dt);
        EXPECT_NEAR(o.azimuth, k.applied, 1e-5f) << k.dt;
        EXPECT_NEAR(o.delta_azimuth, 1 - k.applied, 1e-5f);
    }
    // Without damping, look_y 0.5 adds straight onto the polar angle (1 to 1.5) and nothing is
    // left pending.
    CameraOrbit o = orbit_at(5, 0, 1);  // no damping: at once
    CameraRigInput in = {};
    in.look_y = 0.5f;
    Camera c = {};
    CameraRigState st = {};
    camera_orbit_update(&in, &c, &o, &st, 1.0f / 60);
    EXPECT_FLOAT_EQ(o.polar, 1.5f);
    EXPECT_EQ(o.delta_polar, 0);
}

// The polar angle is clamped to at least 1e-6 and to just under pi. The resulting rotation stays
// finite and of unit length.
TEST(CameraOrbit, PolarNeverReachesThePoles) {
    struct Case {
        f32 polar, want;
    } cases[] = {{0, 1e-6f}, {-1, 1e-6f}, {kPi, 3.1415918f}, {4, 3.1415918f}};
    for (const Case& k : cases) {
        CameraOrbit o = orbit_at(5, 0, k.polar);
        const CameraRigInput in = {};
        Camera c = {};
        CameraRigState st = {};
        camera_orbit_update(&in, &c, &o, &st, 1.0f / 60);
        EXPECT_FLOAT_EQ(o.polar, k.want) << k.polar;
        EXPECT_TRUE(isfinite(c.rot.x) && isfinite(c.rot.w));
        EXPECT_NEAR(quat_length(c.rot), 1, 1e-4f);
    }
}

// A request with no duration jumps to goto_position, aims at goto_target and clears the request.
// The published yaw and pitch come from the new angles: pi plus azimuth, and pi/2 minus polar.
TEST(CameraOrbit, GotoWithoutDurationJumpsAndLooksAtTheTarget) {
    CameraOrbit o = orbit_at(3, 1, 1);
    o.delta_azimuth = 2;
    o.goto_request = 1;
    o.goto_position = {4, 5, -6};
    o.goto_target = {1, 1, 1};
    const CameraRigInput in = {};
    Camera c = {};
    CameraRigState st = {};
    camera_orbit_update(&in, &c, &o, &st, 1.0f / 60);
    EXPECT_EQ(o.goto_request, 0);
    EXPECT_NEAR(c.pos.x, 4, 1e-4f);
    EXPECT_NEAR(c.pos.y, 5, 1e-4f);
    EXPECT_NEAR(c.pos.z, -6, 1e-4f);
    const v3 want = v3_normalize_or_zero(v3_sub(o.goto_target, c.pos));
    EXPECT_NEAR(v3_dot(camera_forward(&c), want), 1, 1e-5f);
    EXPECT_FLOAT_EQ(st.focus[0], 1);
    EXPECT_NEAR(st.yaw, kPi + o.azimuth, 1e-6f);
    EXPECT_NEAR(st.pitch, kPi / 2 - o.polar, 1e-6f);
    EXPECT_EQ(st.active, 1u);
}

// After 1 s of a 2 s flight, fly_t is 0.5. The eased value is 0.5 there, so the target has moved
// from 0 to 4, and the camera sits half-way from (0, 0, 5) to (10, 0, 0). A second second ends the
// flight exactly at the goal.
TEST(CameraOrbit, TwoSecondFlightIsHalfWayAtOneSecondAndEndsAtTwo) {
    CameraOrbit o = orbit_at(5, 0, kPi / 2);  // camera at (0, 0, 5) around the origin
    o.goto_request = 1;
    o.goto_position = {10, 0, 0};
    o.goto_target = {8, 0, 0};
    o.goto_duration = 2;
    const CameraRigInput in = {};
    Camera c = {};
    CameraRigState st = {};
    camera_orbit_update(&in, &c, &o, &st, 1);
    EXPECT_EQ(o.flying, 1);
    EXPECT_FLOAT_EQ(o.fly_t, 0.5f);
    EXPECT_NEAR(o.target.x, 4, 1e-5f);   // e = 0.5
    EXPECT_NEAR(c.pos.x, 5, 1e-4f);      // half-way from (0, 0, 5) to (10, 0, 0)
    EXPECT_NEAR(c.pos.z, 2.5f, 1e-4f);
    camera_orbit_update(&in, &c, &o, &st, 1);
    EXPECT_EQ(o.flying, 0);
    EXPECT_NEAR(c.pos.x, 10, 1e-4f);
    EXPECT_NEAR(o.target.x, 8, 1e-5f);
    // A cancel ends a flight where it is.
    o.goto_request = 1;
    o.goto_position = {0, 0, 20};
    o.goto_target = {0, 0, 0};
    // cancel_fly stops the flight in the same update, so the target stays at 8 and the new goal is
    // not reached.
    CameraRigInput cancel = {};
    cancel.cancel_fly = 1;
    camera_orbit_update(&cancel, &c, &o, &st, 0.5f);
    EXPECT_EQ(o.flying, 0);
    EXPECT_NEAR(o.target.x, 8, 1e-5f);
}

// An orbit distance of 0 makes the update do nothing, even with look input: no state, camera or
// orbit field is touched.
TEST(CameraOrbit, IdleOrbitWritesNothing) {
    CameraOrbit o = orbit_at(0, 1, 1);
    const CameraOrbit before = o;
    CameraRigInput in = {};
    in.look_x = 1;
    Camera c = {};
    c.fov = 70;
    const Camera cam_before = c;
    CameraRigState st = {};
    st.rotation[3] = 1;
    const CameraRigState st_before = st;
    camera_orbit_update(&in, &c, &o, &st, 1.0f / 60);
    EXPECT_EQ(memcmp(&o, &before, sizeof o), 0);
    EXPECT_EQ(memcmp(&c, &cam_before, sizeof c), 0);
    EXPECT_EQ(memcmp(&st, &st_before, sizeof st), 0);
}

// --- First-person camera ---

namespace {
// A body at (2, 10, -3) with identity rotation. step() passes the world, so the camera reads
// whatever components the test adds to the body.
struct FirstPersonScene {
    RigWorld t;
    EcsEntity body = t.target({2, 10, -3}, quat_identity());
    CameraFirstPerson fp = {};
    Camera c = {};
    CameraRigState st = {};
    CameraRigInput in = {};
    FirstPersonScene() {
        fp.target = body;
        c.rot = quat_identity();
    }
    void step(f32 dt) { camera_first_person_update(t.w, &in, &c, &fp, &st, dt); }
    void character(const Character& ch) { ecs_set(t.w, body, t.character_id, &ch); }
};
}  // namespace

// A pitch_limit of 0 means the default of 1.52 rad. look_y adds to the pitch, and a limit of 1
// clamps a look of 2 to 1.
TEST(CameraFirstPerson, PitchStopsAtTheDefaultLimit) {
    struct Case {
        f32 look_y, limit, want;
    } cases[] = {{2, 0, 1.52f}, {-5, 0, -1.52f}, {0.5f, 0, 0.5f}, {2, 1, 1}};
    for (const Case& k : cases) {
        FirstPersonScene s;
        s.fp.pitch_limit = k.limit;
        s.in.look_y = k.look_y;
        s.step(1.0f / 60);
        EXPECT_FLOAT_EQ(s.fp.pitch, k.want) << k.look_y;
        EXPECT_FLOAT_EQ(s.st.pitch, k.want);
    }
}

// The first zero-time step only records the count of 4, with no dip. Raising it to 5 gives an
// impulse of 0 at speeds 2 and 3, -1.2 at 10, and -2.16 at 30. A third step with the same count
// adds nothing.
TEST(CameraFirstPerson, LandingsDipOnlyAboveTheMinimumSpeedAndAreAnsweredOnce) {
    struct Case {
        f32 speed, want_velocity;
    } cases[] = {{2, 0}, {3, 0}, {10, -1.2f}, {30, -2.16f}};
    for (const Case& k : cases) {
        FirstPersonScene s;
        s.character(Character{{0, 0, 0}, 0, {0, 0, 0}, 0, 0, 4});
        s.step(0);
        EXPECT_EQ(s.fp.landings_seen, 4u);
        s.character(Character{{0, 0, 0}, 0, {0, 0, 0}, 0, k.speed, 5});
        s.step(0);  // no time: the spring does not move, the impulse shows as it is
        EXPECT_NEAR(s.fp.dip_velocity, k.want_velocity, 1e-6f) << k.speed;
        EXPECT_EQ(s.fp.dip, 0);
        EXPECT_EQ(s.fp.landings_seen, 5u);
        s.step(0);
        EXPECT_NEAR(s.fp.dip_velocity, k.want_velocity, 1e-6f);  // answered once
    }
}

// After 10 s at speed 6 with running set, the field of view is 90 plus 6 unzoomed and exactly the
// zoom value of 40 when zoomed. The bob amplitude is 0.045 m unzoomed and a fifth of that when
// fully zoomed.
TEST(CameraFirstPerson, FullZoomKeepsAFifthOfTheBobAndDropsTheRunKick) {
    f32 bob[2];
    for (int zoomed = 0; zoomed < 2; ++zoomed) {
        FirstPersonScene s;
        s.fp.fov = 90;
        s.fp.zoom_fov = 40;
        s.fp.zoom_target = zoomed ? 1.0f : 0.0f;
        s.character(Character{{6, 0, 0}, 0, {0, 0, 0}, 1, 0, 0});
        for (int i = 0; i < 300; ++i) s.step(1.0f / 30);
        // The bob offset at a phase of a quarter turn.
        s.fp.bob_phase = kPi / 2 - 1.35f * 6 * (1.0f / 30);
        s.step(1.0f / 30);
        // The bob is what is left after the body's y of 10 and the default eye height of 1.65.
        bob[zoomed] = s.c.pos.y - (10 + 1.65f);
        EXPECT_NEAR(s.c.fov, zoomed ? 40.0f : 96.0f, 0.02f);
    }
    EXPECT_NEAR(bob[0], 0.045f, 1e-4f);
    EXPECT_NEAR(bob[1] / bob[0], 0.2f, 1e-3f);
}

// Death lowers the eye by 1.25 over 0.9 s along a smoothstep, so 0.45 s (halfway) gives 0.625. It
// ends turned to pitch -0.35 and roll 0.6, and releasing it restores the pose in one step.
TEST(CameraFirstPerson, DeathSlumpsAndReleasingRestoresAtOnce) {
    FirstPersonScene s;
    s.step(1.0f / 60);
    const v3 alive = s.c.pos;
    s.in.dead = 1;
    s.step(0.45f);  // half the slump time: smoothstep gives half the drop
    EXPECT_NEAR(s.c.pos.y, alive.y - 0.625f, 1e-4f);
    s.step(0.45f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(s.c.pos.y, alive.y - 1.25f, 1e-4f);
        const quat want = camera_yaw_pitch_roll(0, -0.35f, 0.6f);
        EXPECT_NEAR(fabsf(quat_dot(s.c.rot, want)), 1, 1e-5f);
        s.step(0.1f);  // held longer: stays slumped
    }
    s.in.dead = 0;
    s.step(1.0f / 60);
    EXPECT_NEAR(s.c.pos.y, alive.y, 1e-5f);
    EXPECT_NEAR(s.c.rot.w, 1, 1e-6f);
}

// Without a CharacterTuning, the eye sits at the body's y plus 1.65, the focus is the body, and
// the distance is 0. A planar speed of 3 against a reference of 6 settles move_amount at 0.5.
TEST(CameraFirstPerson, MissingTuningUsesEyeHeight1_65AndReferenceSpeed6) {
    FirstPersonScene s;
    s.step(1.0f / 60);
    EXPECT_FLOAT_EQ(s.c.pos.y, 11.65f);
    EXPECT_FLOAT_EQ(s.st.focus[0], 2);
    EXPECT_EQ(s.st.distance, 0);
    s.character(Character{{3, 0, 0}, 0, {0, 0, 0}, 0, 0, 0});
    for (int i = 0; i < 200; ++i) s.step(1.0f / 30);
    EXPECT_NEAR(s.fp.move_amount, 0.5f, 1e-4f);
    EXPECT_NEAR(s.st.move_amount, 0.5f, 1e-4f);
    // A tuning of its own moves the eye.
    CharacterTuning tuning = {};
    tuning.eye_height = 1.2f;
    ecs_set(s.t.w, s.body, s.t.tuning_id, &tuning);
    // The velocity is reset to zero so the body is still while the eye moves to its new height of
    // 1.2.
    s.character(Character{});
    for (int i = 0; i < 200; ++i) s.step(1.0f / 30);
    EXPECT_NEAR(s.c.pos.y, 11.2f, 1e-4f);
}

// A strafe of move_x 1 settles the roll at -0.012 on the ground and at 0.4 of that in the air. A
// target of 0 leaves the component as it was and the state inactive.
TEST(CameraFirstPerson, StrafeRollsLessInTheAirAndWithoutTargetNothingIsWritten) {
    f32 roll[2];
    for (int airborne = 0; airborne < 2; ++airborne) {
        FirstPersonScene s;
        s.character(Character{{0, 0, 0}, (u32)airborne, {0, 0, 0}, 0, 0, 0});
        const CharacterInput move = {1, 0, 0};
        ecs_set(s.t.w, s.body, s.t.input_id, &move);
        for (int i = 0; i < 200; ++i) s.step(1.0f / 30);
        roll[airborne] = s.fp.roll;
    }
    EXPECT_NEAR(roll[0], -0.012f, 1e-6f);
    EXPECT_NEAR(roll[1], -0.012f * 0.4f, 1e-6f);
    FirstPersonScene s;
    s.fp.target = 0;
    const CameraFirstPerson before = s.fp;
    s.step(1.0f / 60);
    EXPECT_EQ(memcmp(&s.fp, &before, sizeof before), 0);
    EXPECT_EQ(s.st.active, 0u);
}

// --- The rig's systems ---

TEST(CameraRig, FollowRunsWithoutPhysicsAndSwitchesOnceAPhysicsWorldExists) {
    // Scheduling has to be redone after the physics world resource appears, because
    // camera_rig_schedule picks the follow system variant at the time it queues.
    RigWorld t;
    *t.input() = target_input({0, 0, 0}, kFacingX);
    CameraFollow f = target_follow();
    const EcsEntity cam = t.camera(t.follow_id, &f);
    camera_rig_schedule(t.w);
    EXPECT_EQ(queued_names(t.w),
              (std::vector<std::string>{"camera_follow_system", "camera_orbit_system", "camera_first_person_system"}));
    ecs_flush_dt(t.w, 1.0f / 60);
    EXPECT_NEAR(t.cam(cam)->pos.x, -5.732019f, 1e-5f);
    EXPECT_EQ(t.state()->active, 1u);
    const i32 id = ecs_resource_ensure(t.w, sizeof(EcsPhysicsWorld), alignof(EcsPhysicsWorld), "EcsPhysicsWorld");
    memset(ecs_resource_get_or_alloc(t.w, id), 0, sizeof(EcsPhysicsWorld));
    camera_rig_schedule(t.w);
    EXPECT_EQ(queued_names(t.w),
              (std::vector<std::string>{"camera_follow_physics_system", "camera_orbit_system", "camera_first_person_system"}));
    // Raising the target by 1 moves the goal to 4.273. Smoothing at the default rate only gets
    // close in one frame, hence the loose bound and the check that it rose past 3.28.
    t.input()->target_position[1] = 1;
    ecs_flush_dt(t.w, 1.0f / 60);
    EXPECT_NEAR(t.cam(cam)->pos.y, 4.273121f, 1e-2f);  // still following, smoothed towards the new height
    EXPECT_GT(t.cam(cam)->pos.y, 3.28f);
}

// Each kind of camera is disabled. After a flush, the three Camera values and the rig state are
// unchanged, and the follow camera was never placed.
TEST(CameraRig, ADisabledCameraIsLeftAloneAndPublishesNothing) {
    RigWorld t;
    *t.input() = target_input({0, 0, 0}, kFacingX);
    CameraFollow f = target_follow();
    f.disabled = 1;
    CameraOrbit o = orbit_at(5, 0, 1);
    o.disabled = 1;
    CameraFirstPerson fp = {};
    fp.disabled = 1;
    fp.target = t.target({0, 0, 0}, quat_identity());
    const EcsEntity cams[] = {t.camera(t.follow_id, &f), t.camera(t.orbit_id, &o), t.camera(t.fp_id, &fp)};
    std::vector<Camera> before;
    for (EcsEntity e : cams) before.push_back(*t.cam(e));
    const CameraRigState st = *t.state();
    camera_rig_schedule(t.w);
    ecs_flush_dt(t.w, 1.0f / 60);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(memcmp(t.cam(cams[i]), &before[i], sizeof(Camera)), 0) << i;
    EXPECT_EQ(memcmp(t.state(), &st, sizeof st), 0);
    EXPECT_EQ(((CameraFollow*)ecs_get(t.w, cams[0], t.follow_id))->placed, 0);
}

// Follow, orbit and first-person cameras over 100 frames with a moving target, shake and look
// input: the camera bytes and the rig state of every frame match on one and four lanes.
TEST(CameraRig, HundredFramesGiveTheSameCamerasOnOneAndFourLanes) {
    // Two separate runs, on one lane and on four, each record every frame's camera and state bytes
    // so the two runs can be compared.
    std::vector<u8> runs[2];
    const u32 lane_counts[] = {1, 4};
    for (int r = 0; r < 2; ++r) {
        std::vector<u8>& out = runs[r];
        ecs_test_lanes(lane_counts[r], [&](EcsWorld* w, u32 lane) {
            // Static locals are shared by every lane of a run, so the entities and ids set up by
            // lane 0 are visible to the other lanes after the barrier. Each run sets them again.
            static EcsEntity cams[4], body;
            static EcsComponentId camera_id, world_id;
            if (lane == 0) {
                camera_rig_init(w);
                camera_id = ECS_COMPONENT_REGISTER(w, Camera);
                world_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
                const EcsComponentId character_id = ECS_COMPONENT_REGISTER(w, Character);
                body = ecs_entity_new(w);
                WorldTransform wt = {{0, 0, 0}, kFacingX, {1, 1, 1}};
                ecs_set(w, body, world_id, &wt);
                const Character ch = {{4, 0, 1}, 0, {0, 0, 0}, 1, 0, 0};
                ecs_set(w, body, character_id, &ch);
                CameraFollow f = target_follow();
                f.target = body;
                f.yaw_lambda = 4;
                f.focus_lambda = 6;
                f.position_lambda = 8;
                f.boom_in_lambda = f.boom_out_lambda = 5;
                f.speed_lo = 1;
                f.speed_hi = 10;
                f.speed_pull = 0.3f;
                f.fov = 70;
                f.fov_kick = 10;
                f.shake.seed = 11;
                CameraOrbit o = orbit_at(8, 0.3f, 1.1f);
                o.damping = 0.2f;
                o.auto_rotate = 0.5f;
                o.shake.seed = 5;
                CameraFirstPerson fp = {};
                fp.target = body;
                fp.fov = 80;
                fp.shake_tuning.pitch = 0.05f;
                const EcsComponentId kinds[] = {ECS_COMPONENT_REGISTER(w, CameraFollow), ECS_COMPONENT_REGISTER(w, CameraOrbit),
                                                ECS_COMPONENT_REGISTER(w, CameraFirstPerson)};
                const void* values[] = {&f, &o, &fp};
                // Four cameras take the three kinds in turn, so the fourth is a second follow
                // camera with the same settings as the first.
                for (int i = 0; i < 4; ++i) {
                    cams[i] = ecs_entity_new(w);
                    Camera c = {};
                    c.rot = quat_identity();
                    ecs_set(w, cams[i], camera_id, &c);
                    ecs_set(w, cams[i], kinds[i % 3], values[i % 3]);
                }
            }
            ecs_test_barrier();
            for (int frame = 0; frame < 100; ++frame) {
                if (lane == 0) {
                    CameraRigInput* in = (CameraRigInput*)ecs_resource_get(w, ecs_resource_find(w, "CameraRigInput"));
                    in->look_x = 0.01f * sinf(frame * 0.1f);
                    in->look_y = 0.005f;
                    // Trauma is added every 25 frames, and the player counts as dead after frame
                    // 80, which exercises the shake and the slump.
                    in->trauma_add = frame % 25 == 0 ? 0.6f : 0.0f;
                    in->dead = frame > 80;
                    WorldTransform* wt = (WorldTransform*)ecs_get(w, body, world_id);
                    wt->position = v3{frame * 0.2f, sinf(frame * 0.3f), frame * 0.05f};
                }
                // Every lane waits until lane 0 has written this frame's input and target pose
                // before scheduling and flushing.
                ecs_test_barrier();
                camera_rig_schedule(w);
                ecs_flush_dt(w, 1.0f / 60);
                // Lane 0 reads the results only after every lane has finished the flush. The last
                // barrier keeps the next frame's writes from starting before that read ends.
                ecs_test_barrier();
                if (lane == 0) {
                    for (EcsEntity e : cams) {
                        const u8* p = (const u8*)ecs_get(w, e, camera_id);
                        out.insert(out.end(), p, p + sizeof(Camera));
                    }
                    const u8* s = (const u8*)ecs_resource_get(w, ecs_resource_find(w, "CameraRigState"));
                    out.insert(out.end(), s, s + sizeof(CameraRigState));
                }
                ecs_test_barrier();
            }
        });
    }
    // Each frame holds four Camera values followed by one CameraRigState.
    const size_t frame_bytes = 4 * sizeof(Camera) + sizeof(CameraRigState);
    ASSERT_EQ(runs[0].size(), 100 * frame_bytes);
    ASSERT_EQ(runs[1].size(), runs[0].size());
    EXPECT_TRUE(runs[0] == runs[1]);
    // The cameras moved: the first and last frames differ for every camera.
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(memcmp(&runs[0][i * sizeof(Camera)], &runs[0][99 * frame_bytes + i * sizeof(Camera)], sizeof(Camera)), 0) << i;
}
