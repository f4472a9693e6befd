// Particle system: materials and their setters, emitters and bursts, the per-frame spawn and
// compute passes, the draw, and the limits.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "rendering/frame_test_support.h"
#include "test_support.h"

namespace particles_test {

struct ParticleFixture : FrameFixture {
    // Zero limits take the system defaults (64 emitters, 64 per material, 8192 particles per
    // material, as DefaultsAndQuality checks); a null renderer makes a system with no renderer
    // attached.
    ParticleSystem* make(RendererState* r = nullptr, u32 max_emitters = 0, u32 per_material = 0, u32 particles = 0) {
        ParticleSystemInitDesc d = {};
        d.renderer = r;
        d.max_emitters = max_emitters;
        d.max_emitters_per_material = per_material;
        d.max_particles_per_material = particles;
        return particle_system_create(&d);
    }
    // A camera at (0, 0, 10) with identity rotation, updated for a 1280x720 view.
    static Camera camera() {
        Camera cam = {};
        cam.pos = v3{0, 0, 10};
        cam.rot = quat{0, 0, 0, 1};
        camera_update(&cam, 1280, 720);
        return cam;
    }
    // Waits for the pipeline compile jobs and polls their results in, so later updates find
    // pipelines ready; tests that count GPU work call it first.
    static void ready() {
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
    }
    // One update inside a GPU frame; returns the executed dispatches and indirect executions.
    static std::vector<std::string> update(ParticleSystem* s, f32 dt, const Camera* cam) {
        // Clears the shim trace first so only this update's commands are counted; rfind(prefix, 0)
        // == 0 below is a prefix test.
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        ParticleUpdateDesc u = {dt, cam};
        particle_system_update(s, &u);
        gpu_end_frame();
        std::vector<std::string> lines;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
            std::string line = d3d12_shim_trace(i);
            if (line.rfind("Dispatch", 0) == 0 || line.rfind("ExecuteIndirect", 0) == 0) lines.push_back(line);
        }
        return lines;
    }
};

// Reads word i as a float by copying its bits, since the parameter and material blocks mix u32 and
// f32 words.
f32 word_f(const u32* w, u32 i) {
    f32 f;
    memcpy(&f, &w[i], 4);
    return f;
}

// An emitter's parameters live in its material's staged emitter_params buffer,
// PARTICLE_PARAMS_WORDS words per emitter slot, read here through the mapped CPU side.
const u32* params_of(ParticleSystem* s, ParticleEmitterHandle h) {
    ParticleEmitter* e = handle_array_get(&s->emitters, h);
    ParticleMaterialRecord* m = particle_material_get(s, e->material);
    return (const u32*)gpu_staged_buffer_mapped_ptr(&m->emitter_params) + e->slot * PARTICLE_PARAMS_WORDS;
}

TEST_F(ParticleFixture, DefaultsAndQuality) {
    ParticleSystem* s = make();
    EXPECT_EQ(particle_system_density(s), 1.0f);
    EXPECT_EQ(s->max_emitters, 64u);
    EXPECT_EQ(s->max_materials, 72u);
    EXPECT_EQ(s->max_emitters_per_material, 64u);
    EXPECT_EQ(s->max_particles_per_material, 8192u);
    // Quality levels map to densities 0 → 0.3 and 1 → 0.6, while both 4 and 2 give 1.0.
    struct Case { u32 level; f32 density; } cases[] = {{0, 0.3f}, {1, 0.6f}, {4, 1.0f}, {2, 1.0f}};
    for (const Case& c : cases) {
        particle_system_quality(nullptr, c.level, s);
        EXPECT_EQ(particle_system_density(s), c.density) << c.level;
    }
}

TEST_F(ParticleFixture, DefaultMaterialLayoutAndSetters) {
    ParticleSystem* s = make();
    const ParticleMaterialDesc* d = particle_material_default_desc();
    // The default layout is 75 words with 26 properties, premultiplied blending (one, one minus
    // source alpha) and no depth writes.
    EXPECT_EQ(d->material_data_size, 75u);
    EXPECT_EQ(d->property_count, 26u);
    EXPECT_EQ(d->render_pipeline->blend.src_factor, (u32)GPU_BLEND_ONE);
    EXPECT_EQ(d->render_pipeline->blend.dst_factor, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA);
    EXPECT_FALSE(d->render_pipeline->depth_write);
    ParticleMaterialHandle a = particle_material_create(s, d);
    ParticleMaterialHandle b = particle_material_create(s, d);
    ParticleMaterialRecord* ma = particle_material_get(s, a);
    ParticleMaterialRecord* mb = particle_material_get(s, b);
    ASSERT_NE(ma, nullptr);
    EXPECT_EQ(ma->stride, 28u);  // 112-byte particles
    EXPECT_EQ(ma->pool.pool_capacity, 8192u);
    // Two materials from one description share one simulation and one render pipeline, so each
    // cache holds a single entry.
    EXPECT_EQ(ma->sim_pipeline, mb->sim_pipeline);
    EXPECT_EQ(gpu_pipeline_bits(ma->render_pipeline), gpu_pipeline_bits(mb->render_pipeline));
    EXPECT_EQ(s->sim_cache_count, 1u);
    EXPECT_EQ(s->render_cache_count, 1u);
    // Material words are packed back to back in the system's material data: b starts 75 words
    // after a.
    EXPECT_EQ(mb->data_base, ma->data_base + 75);
    const u32* w = particle_material_words(s, ma);
    // 0xFFFFFFFF in a texture word means no texture bound.
    EXPECT_EQ(w[5], 0xFFFFFFFFu);  // albedo: no texture
    EXPECT_EQ(w[0], 0u);
    // "color_over_life" element 7 writes words 17 + 28 to 17 + 31.
    const f32 v[4] = {1, 2, 3, 4};
    // color_over_life starts at word 17 with four words per element, so element 7 covers 17 + 28 =
    // 45 to 48 and the neighbours 44 and 49 stay 0.
    particle_material_set_array_element(s, a, "color_over_life", 7, v);
    EXPECT_EQ(word_f(w, 45), 1.0f);
    EXPECT_EQ(word_f(w, 48), 4.0f);
    EXPECT_EQ(w[44], 0u);
    EXPECT_EQ(w[49], 0u);
    particle_material_set_float(s, a, "drag", 0.5f);
    EXPECT_EQ(word_f(w, 9), 0.5f);
    particle_material_set_uint(s, a, "collide", 7);
    // collide sits at word 72 and gravity at words 6 to 8, so the third component 3 lands in word
    // 8.
    EXPECT_EQ(w[72], 7u);
    particle_material_set_vec3(s, a, "gravity", v);
    EXPECT_EQ(word_f(w, 8), 3.0f);
    // An unknown name, a stale handle: nothing written.
    std::vector<u32> before(w, w + 150);
    particle_material_set_float(s, a, "nope", 9.0f);
    // Adding 2 << 32 changes only the handle's upper half, so the slot matches but the handle does
    // not.
    particle_material_set_float(s, b + (2ull << 32), "drag", 9.0f);
    // Past the property's extent: an element past array_count, a vec4 on a one-word property
    // (the last property of the block, whose next words are the other material's).
    particle_material_set_array_element(s, a, "color_over_life", 8, v);
    particle_material_set_vec4(s, a, "friction", v);
    particle_material_set_array_element(s, a, "color_over_life_times", 2, v);
    EXPECT_EQ(std::vector<u32>(w, w + 150), before);
    GpuTexture t = gpu_make_texture_r16(1, 1, (const u16[]){0});
    // A texture stores its bindless index; an empty GpuTexture puts back the no-texture value.
    particle_material_set_texture(s, a, "albedo", t);
    EXPECT_EQ(w[5], gpu_get_bindless_index(t));
    particle_material_set_texture(s, a, "albedo", GpuTexture{});
    EXPECT_EQ(w[5], 0xFFFFFFFFu);
    // A destroyed material refuses every setter; a new one takes its slot with a new generation.
    particle_material_destroy(s, a);
    EXPECT_EQ(particle_material_get(s, a), nullptr);
    particle_material_set_float(s, a, "drag", 1.0f);
    ParticleMaterialHandle c = particle_material_create(s, d);
    // c reuses a's slot (equal low 32 bits) with a different full handle, so a stays stale.
    EXPECT_EQ((u32)c, (u32)a);
    EXPECT_NE(c, a);
}

TEST_F(ParticleFixture, MaterialLimitsAreFatal) {
    // The threadsafe death-test style runs each death statement in a fresh run of the test binary
    // instead of a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Limits here: 8 emitters in all, 2 per material, and 100 particles per material pool.
    ParticleSystem* s = make(nullptr, 8, 2, 100);
    ParticleMaterialDesc d = *particle_material_default_desc();
    d.textures[1] = MaterialTextureDesc{"normal_map", 1, 0, MAT_TEX_NONE};
    d.texture_count = 2;
    // Each texture of the description needs a texture property of the same name; the added second
    // texture has none, so creation asserts.
    EXPECT_DEATH(particle_material_create(s, &d), rx("assert triggered: particle material texture 'normal_map' has no matching MAT_PROP_TEXTURE"));
    // A description without textures needs no texture property.
    ParticleMaterialDesc bare = *particle_material_default_desc();
    bare.texture_count = 0;
    bare.property_count = 1;
    ParticleMaterialHandle m = particle_material_create(s, &bare);
    ASSERT_NE(m, 0u);
    // has_room checks both the particle range and the emitter slots: 60 fits in 100, leaving 40,
    // so 41 fails and 40 fits; with both slots taken even 0 does not fit.
    EXPECT_TRUE(particle_material_has_room(s, m, 60));
    ParticleEmitterDesc e = {};
    e.max_particles = 60;
    e.material = m;
    ASSERT_NE(particle_emitter_create(s, &e), 0u);
    EXPECT_FALSE(particle_material_has_room(s, m, 41));
    EXPECT_TRUE(particle_material_has_room(s, m, 40));
    e.max_particles = 41;
    // Overflowing the particle pool is fatal, while running out of emitter slots below is only
    // refused with a log line.
    EXPECT_DEATH(particle_emitter_create(s, &e), rx("assert triggered: particle pool overflow for material"));
    e.max_particles = 40;
    ASSERT_NE(particle_emitter_create(s, &e), 0u);  // the last free slot
    EXPECT_FALSE(particle_material_has_room(s, m, 0));
    e.max_particles = 0;
    {
        LogCapture log;
        EXPECT_EQ(particle_emitter_create(s, &e), 0u);  // no slot left: refused, not fatal
        EXPECT_EQ(log.count, 1u);
        EXPECT_TRUE(log.has("rendering", "particle_emitter_create: material full (2 emitters); no emitter created"));
    }
    // A material handle with the wrong upper half asserts instead of being refused.
    e.material = m + (2ull << 32);
    EXPECT_DEATH(particle_emitter_create(s, &e), rx("assert triggered: particle_emitter_create: invalid material handle"));
}

TEST_F(ParticleFixture, EmitterParametersByteForByte) {
    ParticleSystem* s = make();
    ParticleEmitterDesc d = {};
    d.max_particles = 100;
    d.life = 2.5f;
    d.life_random = 0.25f;
    d.velocity = v3{1, 2, 3};
    d.velocity_random = v3{4, 5, 6};
    d.spread = 0.5f;
    d.param_a = 7, d.param_b = 8, d.param_c = 9;
    d.shape_radius = 1.5f;
    d.speed = 10, d.speed_random = 11;
    d.shape = 3;
    d.uniform_angle = 5;
    d.color = v4{1.0f, 0.5f, 2.0f, -1.0f};
    d.user_index = 42;
    d.offset = v3{0.1f, 0.2f, 0.3f};
    d.height_range = v2{3.0f, 1.0f};
    // An own pool of 300 particles: the first emitter takes range 0 to 99, the second 100 to 199.
    ParticleMaterialDesc md = *particle_material_default_desc();
    md.max_particles = 300;
    d.material = particle_material_create(s, &md);
    ParticleEmitterHandle first = particle_emitter_create(s, &d);
    d.height_range = v2{1.0f, 4.0f};
    d.orientation = quat{0, 1, 0, 0};
    ParticleEmitterHandle h = particle_emitter_create(s, &d);
    const ParticleEmitter* e = handle_array_get(&s->emitters, h);
    EXPECT_EQ(e->slot, 1u);
    // The second emitter is slot 1 with counter_base 5 and particle_offset 100, the first
    // emitter's max_particles.
    EXPECT_EQ(e->counter_base, 5u);
    EXPECT_EQ(e->particle_offset, 100u);
    const u32* w = params_of(s, h);
    const ParticleMaterialRecord* m = particle_material_get(s, e->material);
    // Words 0 to 3 are max_particles, particle offset, counter base and the spawn count, which
    // stays 0 until an update spawns.
    EXPECT_EQ(w[0], 100u);
    EXPECT_EQ(w[1], 100u);
    EXPECT_EQ(w[2], 5u);
    EXPECT_EQ(w[3], 0u);
    for (u32 i : {4u, 5u, 6u, 36u, 37u, 38u, 39u}) EXPECT_EQ(w[i], 0u) << i;
    EXPECT_EQ(word_f(w, 7), 2.5f);
    EXPECT_EQ(word_f(w, 8), 1.0f);
    EXPECT_EQ(word_f(w, 10), 3.0f);
    EXPECT_EQ(word_f(w, 11), 0.25f);
    EXPECT_EQ(word_f(w, 12), 4.0f);
    EXPECT_EQ(word_f(w, 14), 6.0f);
    // Word 15 does not come from the description; only its range [0, 1000) is fixed.
    EXPECT_GE(word_f(w, 15), 0.0f);
    EXPECT_LT(word_f(w, 15), 1000.0f);
    EXPECT_EQ(word_f(w, 16), 0.5f);
    EXPECT_EQ(word_f(w, 17), 8.0f);
    EXPECT_EQ(word_f(w, 18), 9.0f);
    EXPECT_EQ(word_f(w, 19), 1.5f);
    EXPECT_EQ(word_f(w, 21), 1.0f);
    EXPECT_EQ(word_f(w, 23), 0.0f);
    EXPECT_EQ(word_f(w, 24), 7.0f);
    EXPECT_EQ(word_f(w, 25), 10.0f);
    EXPECT_EQ(w[26], 3u);
    EXPECT_EQ(w[27], 1u);
    // Each colour component is clamped to [0, 1] and scaled by 255 without rounding up, red in the
    // lowest byte: 2 → 255, 0.5 → 127, −1 → 0.
    EXPECT_EQ(w[28], 0x00FF7FFFu);  // 255, 127, 255, 0
    // Words 29 to 31 carry the material's data base, the particle stride of 28 words and 100.
    EXPECT_EQ(w[29], m->data_base);
    EXPECT_EQ(w[30], 28u);
    EXPECT_EQ(w[31], 100u);
    EXPECT_EQ(word_f(w, 32), 11.0f);
    EXPECT_EQ(word_f(w, 33), 1.0f);
    EXPECT_EQ(w[34], 42u);
    // height_range (1, 4) stores the span 3 in word 35 and the start 1 in word 43, and the
    // orientation's w of 0 lands in word 23.
    EXPECT_EQ(word_f(w, 35), 3.0f);
    EXPECT_EQ(word_f(w, 40), 0.1f);
    EXPECT_EQ(word_f(w, 42), 0.3f);
    EXPECT_EQ(word_f(w, 43), 1.0f);
    // The first emitter: identity orientation, a negative height span counts as 0.
    const u32* w0 = params_of(s, first);
    EXPECT_EQ(word_f(w0, 23), 1.0f);
    EXPECT_EQ(word_f(w0, 35), 0.0f);
    EXPECT_EQ(word_f(w0, 43), 3.0f);
    // Dead list and counters of the new range.
    const u32* dead = (const u32*)gpu_staged_buffer_mapped_ptr(&particle_material_get(s, e->material)->buffers.dead_list);
    // The dead list of the new range holds the indices 100 to 199, and the second emitter's
    // counters[5] and counters[6] start at 0 and 100.
    EXPECT_EQ(dead[100], 100u);
    EXPECT_EQ(dead[199], 199u);
    const u32* counters = (const u32*)gpu_staged_buffer_mapped_ptr(&particle_material_get(s, e->material)->buffers.counters);
    EXPECT_EQ(counters[5], 0u);
    EXPECT_EQ(counters[6], 100u);
}

TEST_F(ParticleFixture, OwnMaterialProperties) {
    ParticleSystem* s = make();
    ParticleEmitterDesc d = {};
    d.max_particles = 10;
    d.gravity = v3{0, -9.8f, 0};
    d.size_range = v2{1, 2};
    d.size_max = v2{3, 0};
    d.size_link = 1;
    d.collide = 5;
    d.color_over_life_count = 9;
    for (u32 i = 0; i < 8; ++i) d.color_over_life[i] = ParticleColorStop{0.5f, 1.0f, 0.0f, 0.25f, (f32)i / 8.0f};
    ParticleEmitterHandle h = particle_emitter_create(s, &d);
    const ParticleEmitter* e = handle_array_get(&s->emitters, h);
    // With no material in the description the emitter gets one of its own, sized to its 10
    // particles, and its own properties are written into that material's words.
    EXPECT_EQ(e->own_material, 1u);
    const ParticleMaterialRecord* m = particle_material_get(s, e->material);
    EXPECT_EQ(m->pool.pool_capacity, 10u);
    const u32* w = particle_material_words(s, m);
    // A tint left at zero is written as white.
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(word_f(w, i), 1.0f);  // all-zero tint
    EXPECT_EQ(word_f(w, 7), -9.8f);
    EXPECT_EQ(word_f(w, 12), 2.0f);  // size_max - size_range
    EXPECT_EQ(word_f(w, 13), 0.0f);  // no maximum
    EXPECT_EQ(word_f(w, 14), 1.0f);
    // Only eight stops fit, so the count of nine is stored as 8.
    EXPECT_EQ(w[16], 8u);            // nine stops count as eight
    // The first stop's 0.5 red comes out near 0.214, like a local light's 0.5 colour component;
    // green 1 and alpha 0.25 are stored unchanged, and each stop's time goes to word 49 + i.
    EXPECT_NEAR(word_f(w, 17), 0.214f, 0.001f);
    EXPECT_EQ(word_f(w, 18), 1.0f);
    EXPECT_EQ(word_f(w, 20), 0.25f);
    EXPECT_EQ(word_f(w, 49 + 7), 7.0f / 8.0f);
    // Any non-zero collide is stored as 1 here, though particle_material_set_uint writes 7 as
    // given.
    EXPECT_EQ(w[72], 1u);
}

TEST_F(ParticleFixture, RateSpawnsCarryTheFraction) {
    ParticleSystem* s = make();
    ParticleEmitterDesc d = {};
    d.max_particles = 100;
    d.rate = 30;
    ParticleEmitterHandle h = particle_emitter_create(s, &d);
    ParticleMaterialRecord* m = particle_material_get(s, handle_array_get(&s->emitters, h)->material);
    Camera cam = camera();
    // Rate 30 over 0.05 s is 1.5 particles per update: the whole part spawns and the half carries,
    // so 1.5 → 1, 0.5 + 1.5 = 2 → 2, then 1 and 2 again.
    const u32 expect[4] = {1, 2, 1, 2};
    for (u32 i = 0; i < 4; ++i) {
        update(s, 0.05f, &cam);
        EXPECT_EQ(m->emit_count, expect[i]) << i;
        EXPECT_EQ(params_of(s, h)[3], expect[i]) << i;
    }
}

TEST_F(ParticleFixture, BurstsShareTheBudgetAndKeepTheirOrder) {
    ParticleSystem* s = make();
    ParticleEmitterDesc d = {};
    d.max_particles = 200;
    d.rate = 20;
    d.color = v4{1, 0, 0, 1};
    ParticleEmitterHandle h = particle_emitter_create(s, &d);
    ParticleEmitter* e = handle_array_get(&s->emitters, h);
    ParticleMaterialRecord* m = particle_material_get(s, e->material);
    ParticleBurstDesc b = {};
    // The burst asks 500 of a 200-particle emitter; mul_b stays 0 and mul_c is negative, and both
    // give a factor of 1 in the origin.
    b.count = 500;
    b.position = v3{1, 2, 3};
    b.scale = 2.0f;
    b.mul_a = 3.0f;
    b.mul_c = -1.0f;
    for (u32 i = 0; i < 16; ++i) b.params[i] = (u8)i;
    particle_emitter_burst(s, h, &b);
    ParticleBurstDesc second = {};
    second.count = 5;
    second.color = v4{0, 0, 1, 1};
    second.rotation = quat{0, 0, 1, 0};
    particle_emitter_burst(s, h, &second);
    particle_emitter_burst(s, h, &second);  // same frame: third in order
    ParticleBurstDesc none = {};
    particle_emitter_burst(s, h, &none);                   // count 0: ignored
    particle_emitter_burst(s, h + (2ull << 32), &second);  // stale: ignored
    ASSERT_EQ(s->frame_bursts.count, 3u);

    std::vector<ParticleEmitCommand> commands(400);
    std::vector<ParticleBurstOrigin> origins(4);
    u32 count = 0;
    // Spawn over 0.1 s with room for three origins: rate 20 × 0.1 = 2 spawns come first, then the
    // burst fills the remaining 198 of the 200-particle budget.
    u32 origin_count = particle_emitter_spawn(s, e, m, 0.1f, commands.data(), &count, origins.data(), 0, 3);
    // Two from the rate, then 198 of the 500; the later bursts find no budget.
    ASSERT_EQ(count, 200u);
    ASSERT_EQ(origin_count, 1u);
    EXPECT_EQ(commands[0].origin_and_index, 0u);
    EXPECT_EQ(commands[1].origin_and_index, 1u);
    // origin_and_index holds the origin number in the high 16 bits, 0 for rate spawns and 1 +
    // origin slot for a burst, and the index within it below, so the 198th burst particle is 1 <<
    // 16 | 197.
    EXPECT_EQ(commands[2].origin_and_index, 1u << 16);
    EXPECT_EQ(commands[199].origin_and_index, 1u << 16 | 197u);
    EXPECT_EQ(commands[199].emitter_slot, 0u);
    const ParticleBurstOrigin& o = origins[0];
    const u8* bytes = (const u8*)&o;
    auto f = [&](u32 at) {
        f32 v;
        memcpy(&v, bytes + at, 4);
        return v;
    };
    auto u = [&](u32 at) {
        u32 v;
        memcpy(&v, bytes + at, 4);
        return v;
    };
    EXPECT_EQ(f(0), 1.0f);
    EXPECT_EQ(f(8), 3.0f);
    EXPECT_EQ(f(12), 2.0f);  // m(mul_b) x s
    EXPECT_EQ(f(28), 1.0f);  // the emitter's identity orientation
    EXPECT_EQ(u(32), 198u);
    // 0xFF0000FF is red 1 and alpha 1 packed with red in the low byte.
    EXPECT_EQ(u(36), 0xFF0000FFu);  // the emitter's colour
    // Word 40 is mul_a × scale = 3 × 2 = 6; bytes 48 to 63 copy params 0 to 15, and bytes 68 to 79
    // stay zero.
    EXPECT_EQ(f(40), 6.0f);
    EXPECT_EQ(f(44), 2.0f);
    EXPECT_EQ(bytes[48], 0);
    EXPECT_EQ(bytes[63], 15);
    EXPECT_EQ(f(64), 2.0f);  // mul_c not positive: 1 x s
    for (u32 at = 68; at < 80; ++at) EXPECT_EQ(bytes[at], 0);
    // All three were reached: the consumed ones are dropped at compaction.
    particle_bursts_compact(s);
    EXPECT_EQ(s->frame_bursts.count, 0u);
    EXPECT_EQ(e->burst_head, 0u);
}

TEST_F(ParticleFixture, TwoBurstsInOneFrameTakeOriginsZeroAndOne) {
    ParticleSystem* s = make();
    ParticleEmitterDesc d = {};
    d.max_particles = 50;
    ParticleEmitterHandle h = particle_emitter_create(s, &d);
    ParticleEmitter* e = handle_array_get(&s->emitters, h);
    ParticleMaterialRecord* m = particle_material_get(s, e->material);
    ParticleBurstDesc b = {};
    b.count = 2;
    b.color = v4{0, 1, 0, 1};
    b.rotation = quat{1, 0, 0, 0};
    particle_emitter_burst(s, h, &b);
    b.count = 3;
    particle_emitter_burst(s, h, &b);
    std::vector<ParticleEmitCommand> commands(50);
    std::vector<ParticleBurstOrigin> origins(4);
    u32 count = 0;
    // With no rate and dt 0 only bursts spawn; room for two origins lets both in, so commands
    // carry origins 1 and 2 with indices restarting at 0.
    EXPECT_EQ(particle_emitter_spawn(s, e, m, 0.0f, commands.data(), &count, origins.data(), 0, 2), 2u);
    ASSERT_EQ(count, 5u);
    const u32 expect[5] = {1u << 16, 1u << 16 | 1, 2u << 16, 2u << 16 | 1, 2u << 16 | 2};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(commands[i].origin_and_index, expect[i]) << i;
    // 0xFF00FF00 is green and alpha at 255 with red and blue 0, green in the second byte.
    EXPECT_EQ(origins[0].color, 0xFF00FF00u);
    EXPECT_EQ(origins[1].count, 3u);
    EXPECT_EQ(origins[1].rotation.x, 1.0f);
    // A burst reached after the origins ran out keeps its count for the next frame.
    particle_bursts_compact(s);
    particle_emitter_burst(s, h, &b);
    particle_emitter_burst(s, h, &b);
    count = 0;
    // With room for one origin the first burst spawns its 3; the second is reached with no origin
    // free and stays in frame_bursts with its count.
    EXPECT_EQ(particle_emitter_spawn(s, e, m, 0.0f, commands.data(), &count, origins.data(), 0, 1), 1u);
    EXPECT_EQ(count, 3u);
    particle_bursts_compact(s);
    ASSERT_EQ(s->frame_bursts.count, 1u);
    EXPECT_EQ(DYN_ARRAY_AT(ParticleBurst, &s->frame_bursts, 0)->desc.count, 3u);
    EXPECT_EQ(e->burst_head, 1u);
}

TEST_F(ParticleFixture, DelayedBurstsAndLostEmitters) {
    ParticleSystem* s = make();
    ParticleEmitterDesc d = {};
    d.max_particles = 10;
    ParticleEmitterHandle h = particle_emitter_create(s, &d);
    ParticleMaterialRecord* m = particle_material_get(s, handle_array_get(&s->emitters, h)->material);
    ParticleBurstDesc b = {};
    b.count = 4;
    b.delay = 0.5f;
    // A delayed burst waits in pending_bursts until the updates' dt adds up to its delay: 0.25
    // leaves it pending, the second 0.25 reaches 0.5 and spawns its 4.
    particle_emitter_burst(s, h, &b);
    EXPECT_EQ(s->pending_bursts.count, 1u);
    EXPECT_EQ(s->frame_bursts.count, 0u);
    Camera cam = camera();
    update(s, 0.25f, &cam);
    EXPECT_EQ(m->emit_count, 0u);
    EXPECT_EQ(s->pending_bursts.count, 1u);
    update(s, 0.25f, &cam);  // 0.5 s subtracted: spawned in this update
    EXPECT_EQ(m->emit_count, 4u);
    EXPECT_EQ(s->pending_bursts.count, 0u);
    // A pending burst whose emitter is gone when its delay ends is dropped.
    ParticleEmitterHandle other = particle_emitter_create(s, &d);
    ParticleMaterialHandle other_material = handle_array_get(&s->emitters, other)->material;
    // other's material is its own, so destroying it removes the emitter; the delayed and the
    // immediate burst then name a dead emitter and the next update drops both.
    particle_emitter_burst(s, other, &b);
    b.delay = 0.0f;
    particle_emitter_burst(s, other, &b);
    EXPECT_EQ(s->frame_bursts.count, 1u);
    particle_material_destroy(s, other_material);
    EXPECT_EQ(handle_array_get(&s->emitters, other), nullptr);
    update(s, 1.0f, &cam);
    EXPECT_EQ(s->pending_bursts.count, 0u);
    EXPECT_EQ(s->frame_bursts.count, 0u);
}

// Replacing materials used to leave their emitters in the fixed pool until creation failed; a full
// pool now refuses the emitter with an error, and bursts on the refused handle are ignored.
TEST_F(ParticleFixture, DestroyedMaterialsGiveTheirEmittersBack) {
    ParticleSystem* s = make(nullptr, 2);
    ParticleEmitterDesc d = {};
    d.max_particles = 4;
    // Five create-and-destroy rounds through a pool of two succeed only if each destroyed own
    // material returns its emitter's place.
    for (u32 round = 0; round < 5; ++round) {
        ParticleEmitterHandle h = particle_emitter_create(s, &d);
        ASSERT_NE(h, 0u) << round;
        particle_material_destroy(s, handle_array_get(&s->emitters, h)->material);
    }
    EXPECT_EQ(s->emitters.count, 0u);
    ASSERT_NE(particle_emitter_create(s, &d), 0u);
    ASSERT_NE(particle_emitter_create(s, &d), 0u);
    LogCapture log;
    ParticleEmitterHandle refused = particle_emitter_create(s, &d);
    EXPECT_EQ(refused, 0u);
    EXPECT_TRUE(log.has("rendering", "particle_emitter_create: emitter pool full (2 emitters); no emitter created"));
    ParticleBurstDesc b = {};
    b.count = 3;
    particle_emitter_burst(s, refused, &b);
    EXPECT_EQ(s->frame_bursts.count, 0u);
    EXPECT_EQ(s->materials.count, 2u);  // the refused emitter made no material
}

// 160 emitters on one material of 128 slots: the first 128 are made, each later one is refused
// with one error line and takes nothing from the pool, and the system goes on: its frame runs
// and the made emitters still burst.
TEST_F(ParticleFixture, EmittersPastTheMaterialLimitAreRefused) {
    // 256 emitters overall, 128 per material and 640 particles, enough for all 160 at four each,
    // so only the per-material limit refuses.
    ParticleSystem* s = make(nullptr, 256, 128, 160 * 4);
    ParticleMaterialDesc md = *particle_material_default_desc();
    ParticleEmitterDesc d = {};
    d.max_particles = 4;
    d.material = particle_material_create(s, &md);
    ASSERT_NE(d.material, 0u);
    std::vector<ParticleEmitterHandle> made;
    LogCapture log;
    u32 refused = 0;
    for (u32 i = 0; i < 160; ++i) {
        const ParticleEmitterHandle h = particle_emitter_create(s, &d);
        if (h) made.push_back(h);
        else refused++;
        EXPECT_EQ(h != 0, i < 128) << i;
    }
    EXPECT_EQ(made.size(), 128u);
    EXPECT_EQ(refused, 32u);
    EXPECT_EQ(log.count, 32u);
    for (u32 i = 0; i < log.count; ++i)
        EXPECT_STREQ(log.messages[i], "particle_emitter_create: material full (128 emitters); no emitter created");
    const ParticleMaterialRecord* m = particle_material_get(s, d.material);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->emitter_count, 128u);
    // pool_top counts particles handed out: 128 × 4 = 512 of 640.
    EXPECT_EQ(m->pool.pool_top, 128u * 4);  // refused emitters took no range
    EXPECT_EQ(s->emitters.count, 128u);

    Camera cam = camera();
    ready();
    ParticleBurstDesc b = {};
    b.count = 2;
    particle_emitter_burst(s, made.back(), &b);
    EXPECT_EQ(s->frame_bursts.count, 1u);
    // The update still records GPU work and consumes the burst on the last made emitter.
    EXPECT_FALSE(update(s, 0.016f, &cam).empty());
    EXPECT_EQ(s->frame_bursts.count, 0u);
}

TEST_F(ParticleFixture, PassesOfAFrame) {
    ParticleSystem* s = make();
    Camera cam = camera();
    ready();
    EXPECT_TRUE(update(s, 0.016f, &cam).empty());  // no emitter: no GPU work
    ParticleEmitterDesc d = {};
    d.max_particles = 300;
    ParticleEmitterHandle h = particle_emitter_create(s, &d);
    ready();
    // Nothing to spawn: kickoff, simulate, cull and finish still run.
    std::vector<std::string> work = update(s, 0.016f, &cam);
    // With one emitter and nothing to spawn the order is kickoff (Dispatch 1 1 1), simulate and
    // cull as indirect executions, then finish (Dispatch 1 1 1).
    ASSERT_EQ(work.size(), 4u);
    EXPECT_EQ(work[0], "Dispatch 1 1 1");
    EXPECT_EQ(work[1].rfind("ExecuteIndirect", 0), 0u);
    EXPECT_EQ(work[2].rfind("ExecuteIndirect", 0), 0u);
    EXPECT_EQ(work[3], "Dispatch 1 1 1");
    ParticleBurstDesc b = {};
    b.count = 130;
    particle_emitter_burst(s, h, &b);
    ParticleMaterialRecord* m = particle_material_get(s, handle_array_get(&s->emitters, h)->material);
    u32 current = m->alive_current;
    work = update(s, 0.016f, &cam);
    ASSERT_EQ(work.size(), 5u);
    EXPECT_EQ(work[0], "Dispatch 3 1 1");  // ceil(130 / 64)
    EXPECT_EQ(work[1], "Dispatch 1 1 1");
    // alive_current flips between the two alive lists on each update that simulates.
    EXPECT_EQ(m->alive_current, current ^ 1u);
}

TEST_F(ParticleFixture, DrawsEachMaterialIndirectly) {
    RendererState* r = init();
    ParticleSystem* s = make(r);
    // Attaching registers the system as the renderer feature named particles and returns a
    // non-zero handle.
    ASSERT_NE(particle_system_attach_to_renderer(s, r), 0u);
    EXPECT_EQ(renderer_find_feature(r, "particles"), s->feature);
    ParticleEmitterDesc d = {};
    d.max_particles = 10;
    particle_emitter_create(s, &d);
    particle_emitter_create(s, &d);  // a second own material: same pipelines
    EXPECT_EQ(s->render_cache_count, 1u);
    Camera cam = camera();
    ready();
    RendererDrawDesc draw = {};
    draw.view = &cam;
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    ParticleUpdateDesc u = {0.016f, &cam};
    particle_system_update(s, &u);
    renderer_draw_frame(r, &draw);
    gpu_end_frame();
    u32 indirect_draws = 0;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
        std::string line = d3d12_shim_trace(i);
        if (line.rfind("ExecuteIndirect Draw", 0) == 0) ++indirect_draws;
    }
    // Each emitter has its own material and each material draws with one indirect execution, so
    // two in all.
    EXPECT_EQ(indirect_draws, 2u);
}

}  // namespace particles_test

namespace particles_test {

// Without a renderer the render pipeline keeps its static formats (no target: one attachment in the
// swap chain's format) or takes the target's first colour format, with the system's sample count.
TEST_F(ParticleFixture, RenderPipelinesWithoutARenderer) {
    GpuRenderTargetDesc td = {};
    td.width = 64;
    td.height = 64;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    GpuRenderTarget target = gpu_make_render_target(&td);
    struct Case { u64 target; u32 formats; } cases[] = {{0, 0}, {target, 1}};
    std::vector<const D3D12_GRAPHICS_PIPELINE_STATE_DESC*> states;
    for (const Case& c : cases) {
        ParticleSystemInitDesc d = {};
        d.target = c.target;
        ParticleSystem* s = particle_system_create(&d);
        ParticleMaterialHandle h = particle_material_create(s, particle_material_default_desc());
        ready();
        // The render pipeline's record holds the shim's pipeline state once ready() has compiled
        // it.
        GpuPipelineRecord* rec = gpu_pipeline_record(gpu_pipeline_bits(particle_material_get(s, h)->render_pipeline));
        ASSERT_NE(rec, nullptr);
        ASSERT_NE(rec->pipeline_state, nullptr);
        states.push_back(d3d12_shim_graphics_state_desc(rec->pipeline_state));
        ASSERT_NE(states.back(), nullptr);
        EXPECT_EQ(states.back()->NumRenderTargets, 1u);
        EXPECT_EQ(states.back()->SampleDesc.Count, 1u);
    }
    // The swap chain format and RGBA16F differ, so the two pipelines must disagree on their first
    // RTV format.
    EXPECT_NE(states[0]->RTVFormats[0], states[1]->RTVFormats[0]);
}

}  // namespace particles_test

namespace particles_test {

// A buffer's address as the shim records it: the resource's GPU virtual address, or
// cpu_write_address for a buffer without a resource; 0 for an unknown handle.
u64 particle_buffer_address(GpuBuffer b) {
    GpuBufferRecord* rec = handle_array_get(&gpu_device()->buffers, b);
    if (!rec) return 0;
    return rec->resource ? rec->resource->GetGPUVirtualAddress() : rec->cpu_write_address;
}

// The bytes a constant-buffer view address points at in the uniform upload chains.
const u8* particle_uniform_bytes(u64 address) {
    GpuDevice* d = gpu_device();
    for (u32 slot = 0; slot < GPU_FRAME_SLOTS; ++slot)
        for (u32 i = 0; i < d->uniform_chains[slot].count; ++i) {
            const GpuUniformChainBlock& b = d->uniform_chains[slot].blocks[i];
            if (address >= b.gpu_address && address < b.gpu_address + b.size) return b.cpu + (address - b.gpu_address);
        }
    return nullptr;
}

struct RecordedPass {
    u64 uniform = 0;
    std::vector<u64> read, write;
    bool table = false;
};

// The compute passes as recorded: one entry per pipeline set, its CBV, SRVs and UAVs in root order.
std::vector<RecordedPass> recorded_passes() {
    std::vector<RecordedPass> passes;
    for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) {
        std::string line = d3d12_shim_recorded(i);
        u32 root = 0;
        unsigned long long address = 0;
        if (line == "SetPipelineState") passes.emplace_back();
        else if (sscanf(line.c_str(), "SetComputeRootConstantBufferView %u %llu", &root, &address) == 2) passes.back().uniform = address;
        else if (sscanf(line.c_str(), "SetComputeRootShaderResourceView %u %llu", &root, &address) == 2) passes.back().read.push_back(address);
        else if (sscanf(line.c_str(), "SetComputeRootUnorderedAccessView %u %llu", &root, &address) == 2) passes.back().write.push_back(address);
        else if (line.rfind("SetComputeRootDescriptorTable", 0) == 0) passes.back().table = true;
    }
    return passes;
}

TEST_F(ParticleFixture, PassBlocksAndBindingOrder) {
    ParticleSystem* s = make();
    ParticleEmitterDesc d = {};
    d.max_particles = 300;
    ParticleEmitterHandle h = particle_emitter_create(s, &d);
    ParticleMaterialRecord* m = particle_material_get(s, handle_array_get(&s->emitters, h)->material);
    ready();
    ParticleBurstDesc b = {};
    b.count = 10;
    particle_emitter_burst(s, h, &b);
    Camera cam = {};
    cam.pos = v3{1, 2, 3};
    cam.rot = quat{0, 0.7071068f, 0, 0.7071068f};  // a quarter turn about Y
    camera_update(&cam, 640, 480);
    // Taken before the update, which flips alive_current: emit and kickoff use current, simulate
    // writes other.
    const GpuBuffer current = m->buffers.alive[m->alive_current], other = m->buffers.alive[m->alive_current ^ 1];
    d3d12_shim_clear_recorded();
    gpu_begin_frame();
    ParticleUpdateDesc u = {0.02f, &cam};
    particle_system_update(s, &u);
    std::vector<RecordedPass> p = recorded_passes();
    // Five passes for one material with a burst: emit, kickoff, simulate, cull and finish.
    ASSERT_EQ(p.size(), 5u);
    auto a = [](GpuBuffer buffer) { return particle_buffer_address(buffer); };
    const ParticleMaterialBuffers& mb = m->buffers;
    // params, dead and counters are the device sides of staged buffers; the other buffers are
    // compared by their own addresses.
    const u64 params = a(m->emitter_params.device), dead = a(mb.dead_list.device), counters = a(mb.counters.device);
    // emit: emit commands, emitter params, burst origins | particles, current alive, dead list, counters
    EXPECT_EQ(p[0].read, (std::vector<u64>{a(mb.emit_commands), params, a(mb.burst_origins)}));
    EXPECT_EQ(p[0].write, (std::vector<u64>{a(mb.particles), a(current), dead, counters}));
    const u32* emit = (const u32*)particle_uniform_bytes(p[0].uniform);
    ASSERT_NE(emit, nullptr);
    // The emit block starts with the number of emit commands, the burst's 10.
    EXPECT_EQ(emit[0], 10u);
    EXPECT_EQ(emit[1], 0u);
    // kickoff: emitter params, current alive | counters, merged alive, dispatch args
    EXPECT_EQ(p[1].read, (std::vector<u64>{params, a(current)}));
    EXPECT_EQ(p[1].write, (std::vector<u64>{counters, a(mb.merged_alive), a(mb.dispatch_args)}));
    EXPECT_EQ(((const u32*)particle_uniform_bytes(p[1].uniform))[0], 1u);
    // simulate: params, merged alive, dispatch args, material data, burst origins (+ the floor
    // texture) | particles, the other alive list, dead list, counters
    EXPECT_EQ(p[2].read, (std::vector<u64>{params, a(mb.merged_alive), a(mb.dispatch_args), a(s->material_data.device),
                                           a(mb.burst_origins)}));
    EXPECT_EQ(p[2].write, (std::vector<u64>{a(mb.particles), a(other), dead, counters}));
    EXPECT_TRUE(p[2].table);
    const f32* sim = (const f32*)particle_uniform_bytes(p[2].uniform);
    ASSERT_NE(sim, nullptr);
    // Simulate block: view_proj in floats 0 to 15, the camera right vector in 16 to 18 with dt in
    // 19, up in 20 to 22, six frustum planes (96 bytes) from float 24, and floats 48 to 55 zero.
    EXPECT_EQ(memcmp(sim, cam.view_proj.m, 64), 0);
    EXPECT_NEAR(sim[16], 0.0f, 1e-6f);  // right: +X turned a quarter about Y is -Z
    EXPECT_NEAR(sim[18], -1.0f, 1e-6f);
    EXPECT_EQ(sim[19], 0.02f);
    EXPECT_NEAR(sim[21], 1.0f, 1e-6f);  // up
    EXPECT_EQ(sim[23], 0.0f);
    EXPECT_EQ(memcmp(sim + 24, cam.frustum.planes, 96), 0);
    for (u32 i = 48; i < 56; ++i) EXPECT_EQ(sim[i], 0.0f);
    // cull: merged alive, dispatch args, particles | counters, visible indices
    EXPECT_EQ(p[3].read, (std::vector<u64>{a(mb.merged_alive), a(mb.dispatch_args), a(mb.particles)}));
    EXPECT_EQ(p[3].write, (std::vector<u64>{counters, a(mb.visible_indices)}));
    const u32* cull = (const u32*)particle_uniform_bytes(p[3].uniform);
    EXPECT_EQ(memcmp(cull, cam.frustum.planes, 96), 0);
    // After the 24 plane words the cull block holds 1, the stride 28 and two zeros.
    EXPECT_EQ(cull[24], 1u);
    EXPECT_EQ(cull[25], 28u);
    EXPECT_EQ(cull[26], 0u);
    EXPECT_EQ(cull[27], 0u);
    // finish: counters | draw indirect
    EXPECT_EQ(p[4].read, (std::vector<u64>{counters}));
    EXPECT_EQ(p[4].write, (std::vector<u64>{a(mb.draw_indirect)}));
    // Finish binds no constant buffer, so its recorded uniform stays 0.
    EXPECT_EQ(p[4].uniform, 0u);
    gpu_end_frame();
}

// Additive blending patches only the blend, cull and depth state of the description's pipeline,
// and a material made from it gets a pipeline of its own name (the default keeps premultiplied).
TEST_F(ParticleFixture, AdditiveDescription) {
    ParticleSystem* s = make();
    GpuPipelineDesc render = *particle_material_default_desc()->render_pipeline;
    render.name = "additive_test";
    render.cull_mode = GPU_CULL_BACK;
    render.depth_write = 1;
    render.blend.op = GPU_BLEND_OP_ADD;
    ParticleMaterialDesc d = *particle_material_default_desc();
    d.render_pipeline = &render;
    // The description's pipeline is patched in place; render is a copy of the default, so the
    // default still has one minus source alpha afterwards.
    particle_material_desc_set_additive(&d);
    EXPECT_EQ(render.cull_mode, (u32)GPU_CULL_NONE);
    EXPECT_TRUE(render.depth_test);
    EXPECT_FALSE(render.depth_write);
    EXPECT_TRUE(render.blend.enabled);
    EXPECT_EQ(render.blend.src_factor, (u32)GPU_BLEND_ONE);
    EXPECT_EQ(render.blend.dst_factor, (u32)GPU_BLEND_ONE);
    EXPECT_EQ(render.blend.op, (u32)GPU_BLEND_OP_ADD);
    EXPECT_EQ(render.blend.src_factor_alpha, (u32)GPU_BLEND_ZERO);
    EXPECT_EQ(render.blend.dst_factor_alpha, (u32)GPU_BLEND_ONE);
    // Colour becomes one + one and alpha zero + one, while the depth compare keeps the default's
    // value.
    EXPECT_EQ(render.depth_compare, particle_material_default_desc()->render_pipeline->depth_compare);
    ParticleMaterialHandle a = particle_material_create(s, &d);
    ParticleMaterialHandle b = particle_material_create(s, particle_material_default_desc());
    // The additive material and the default one end up with different render pipelines.
    EXPECT_NE(gpu_pipeline_bits(particle_material_get(s, a)->render_pipeline), gpu_pipeline_bits(particle_material_get(s, b)->render_pipeline));
    EXPECT_EQ(particle_material_default_desc()->render_pipeline->blend.dst_factor, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA);
}

}  // namespace particles_test
