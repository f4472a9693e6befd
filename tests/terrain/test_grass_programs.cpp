// The grass vertex and pixel programs' references: unpacking, the instance transform, wind, the
// root-to-tip tint and the wrap lighting.
#include <gtest/gtest.h>

#include <string.h>

#include <cmath>

#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_scatter_ref.h"

namespace {

const f32 kPi = 3.14159265f;

TEST(GrassPrograms, HalvesRoundTrip) {
    for (f32 v : {0.0f, 1.0f, -2.0f, 0.5f, 1.25f, 65504.0f}) EXPECT_EQ(grass_half_to_float(grass_half(v)), v) << v;
    EXPECT_EQ(grass_half_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isnan(grass_half_to_float(grass_half(NAN))));
}

TEST(GrassPrograms, InstanceTransformWithoutWind) {
    u8 rec[16];
    const f32 x = 10, z = -4, y = 2;
    const u32 packed = (u32)(0.25f * 65535 + 0.5f) | (u32)grass_half(2.0f) << 16;  // a quarter turn, scale 2
    memcpy(rec, &x, 4);
    memcpy(rec + 4, &z, 4);
    memcpy(rec + 8, &packed, 4);
    memcpy(rec + 12, &y, 4);
    const GrassInstanceRef in = grass_instance_unpack(rec);
    EXPECT_NEAR(in.yaw, kPi / 2, 1e-4f);
    EXPECT_EQ(in.scale, 2.0f);
    // Local (1, 1, 0) at the top of a box y 0..1: x turns into -z.
    const v3 pos_min = {0, 0, 0}, ext = {1, 1, 1};
    const u32 w0 = grass_pack_position(v3{1, 1, 0}, pos_min, ext);
    const u32 w1 = (u32)grass_half(0.5f) | (u32)grass_half(1.0f) << 16;
    const GrassVertexOut o = grass_vertex_ref(w0, w1, pos_min, ext, &in, 0.0f, 3.0f);
    EXPECT_NEAR(o.world.x, 10.0f, 1e-3f);
    EXPECT_NEAR(o.world.y, 4.0f, 1e-5f);
    EXPECT_NEAR(o.world.z, -6.0f, 1e-3f);
    EXPECT_EQ(o.uv.x, 0.5f);
    EXPECT_EQ(o.uv.y, 1.0f);
    EXPECT_EQ(o.hf, 1.0f);
}

TEST(GrassPrograms, WindSwaysTheTopAlongAFixedDirection) {
    GrassInstanceRef in = {0, 0, 0, 0, 1};
    const v3 pos_min = {0, 0, 0}, ext = {1, 2, 1};
    const u32 base = grass_pack_position(v3{0, 0, 0}, pos_min, ext), top = grass_pack_position(v3{0, 2, 0}, pos_min, ext);
    const f32 t = 0.7f;
    const GrassVertexOut b = grass_vertex_ref(base, 0, pos_min, ext, &in, 5.0f, t);
    EXPECT_EQ(b.world.x, 0.0f);  // hf 0: no sway at the root
    const GrassVertexOut o = grass_vertex_ref(top, 0, pos_min, ext, &in, 5.0f, t);
    const f32 w = std::sin(t * 1.3f) * std::cos(t * 1.1f), a = 5.0f * 1.0f * 0.15f * w;
    EXPECT_NEAR(o.world.x, a * 0.944f, 1e-5f);
    EXPECT_NEAR(o.world.z, a * 0.33f, 1e-5f);
    EXPECT_EQ(o.world.y, 2.0f);
}

TEST(GrassPrograms, PixelTintAndWrapLighting) {
    const GrassLight light = {{0, -1, 0}, {1, 1, 1}, 2.0f, {0.5f, 0.5f, 0.5f}, 0.2f};
    b32 discard = 0;
    // Light straight down: n = 1, wrap = 1; tip at hf 1.
    v3 c = grass_pixel_ref(v4{1, 1, 1, 1}, 0.5f, v3{0, 0, 0}, v3{1, 0.5f, 0.25f}, 1.0f, &light, &discard);
    EXPECT_FALSE(discard);
    EXPECT_NEAR(c.x, 1.0f * (2.0f + 0.1f), 1e-5f);
    EXPECT_NEAR(c.y, 0.5f * 2.1f, 1e-5f);
    // Light from below: n = -1, wrap = 0 + 0.35.
    const GrassLight under = {{0, 1, 0}, {1, 1, 1}, 1.0f, {0, 0, 0}, 0.0f};
    c = grass_pixel_ref(v4{1, 1, 1, 1}, 0.5f, v3{1, 1, 1}, v3{1, 1, 1}, 0.0f, &under, &discard);
    EXPECT_NEAR(c.x, 0.35f, 1e-6f);
    // Mid-height tint: hf 0.5 weighs the tip by 0.25.
    c = grass_pixel_ref(v4{1, 1, 1, 1}, 0.5f, v3{0, 0, 0}, v3{1, 1, 1}, 0.5f, &light, &discard);
    EXPECT_NEAR(c.x, 0.25f * 2.1f, 1e-5f);
    grass_pixel_ref(v4{1, 1, 1, 0.4f}, 0.5f, v3{1, 1, 1}, v3{1, 1, 1}, 0.5f, &light, &discard);
    EXPECT_TRUE(discard);
}

}  // namespace
