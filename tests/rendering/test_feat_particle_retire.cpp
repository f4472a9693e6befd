// Particle materials that go retire their emitters: the emitters of other materials keep their
// handles, records and pool ranges, and keep spawning.
#include <gtest/gtest.h>

#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "rendering/frame_test_support.h"

namespace particle_retire_test {

struct ParticleRetire : FrameFixture {};

TEST_F(ParticleRetire, ADestroyedMaterialsEmittersGoAndTheOthersStay) {
    ParticleSystemInitDesc init = {};
    init.max_emitters = 4;
    ParticleSystem* s = particle_system_create(&init);
    const ParticleMaterialDesc* md = particle_material_default_desc();
    const ParticleMaterialHandle a = particle_material_create(s, md);
    const ParticleMaterialHandle b = particle_material_create(s, md);
    // Interleaved, so that retiring a's emitters moves b's records inside the emitter pool.
    ParticleEmitterHandle h[4];
    for (u32 i = 0; i < 4; ++i) {
        ParticleEmitterDesc d = {};
        d.max_particles = 10 + i;
        d.material = i % 2 ? b : a;
        h[i] = particle_emitter_create(s, &d);
        ASSERT_NE(h[i], 0u) << i;
    }
    const ParticleEmitter b1 = *handle_array_get(&s->emitters, h[1]);
    const ParticleEmitter b3 = *handle_array_get(&s->emitters, h[3]);
    ParticleEmitterDesc extra = {};
    extra.max_particles = 5;
    extra.material = b;
    EXPECT_EQ(particle_emitter_create(s, &extra), 0u);  // the pool of four is full

    particle_material_destroy(s, a);
    EXPECT_EQ(handle_array_get(&s->emitters, h[0]), nullptr);
    EXPECT_EQ(handle_array_get(&s->emitters, h[2]), nullptr);
    EXPECT_EQ(s->emitters.count, 2u);
    for (const ParticleEmitter* kept : {&b1, &b3}) {
        const ParticleEmitterHandle handle = kept == &b1 ? h[1] : h[3];
        const ParticleEmitter* e = handle_array_get(&s->emitters, handle);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->material, b);
        EXPECT_EQ(e->slot, kept->slot);
        EXPECT_EQ(e->particle_offset, kept->particle_offset);
        EXPECT_EQ(e->max_particles, kept->max_particles);
    }
    // The retired emitters' places serve new emitters; b's emitters keep spawning.
    const ParticleEmitterHandle again = particle_emitter_create(s, &extra);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(handle_array_get(&s->emitters, again)->particle_offset, b1.max_particles + b3.max_particles);
    ParticleBurstDesc burst = {};
    burst.count = 3;
    particle_emitter_burst(s, h[0], &burst);  // retired: ignored
    particle_emitter_burst(s, h[3], &burst);
    EXPECT_EQ(s->frame_bursts.count, 1u);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    Camera cam = {};
    cam.pos = v3{0, 0, 10};
    cam.rot = quat{0, 0, 0, 1};
    camera_update(&cam, 1280, 720);
    gpu_begin_frame();
    ParticleUpdateDesc u = {0.016f, &cam};
    particle_system_update(s, &u);
    gpu_end_frame();
    EXPECT_EQ(particle_material_get(s, b)->emit_count, 3u);
    EXPECT_EQ(particle_material_get(s, a), nullptr);
}

}  // namespace particle_retire_test
