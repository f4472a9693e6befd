// Ambient volumes: clouds of long-lived GPU particles around the camera, animated by their own
// shaders from the values pushed here every frame.
#include <string.h>

#include "engine/rendering/camera.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "gameplay/vfx/vfx.h"
#include "gameplay/vfx/vfx_internal.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Used when a description's count is 0; the material's pool, the emitter's pool and every burst
// all take the same count from vfx_ambient_count, so they stay equal.
enum { VFX_AMBIENT_DEFAULT_COUNT = 900 };

// The particles of a volume live this long; the volume bursts them again once they are gone.
static const f32 kVfxAmbientLife = 1000.0f;

static u32 vfx_ambient_count(const VfxAmbientDesc* d) { return d->count ? d->count : (u32)VFX_AMBIENT_DEFAULT_COUNT; }

// The burst description is zeroed apart from the count, so where the particles go is left to the
// emitter and the ambient shaders. Resetting burst_age makes vfx_ambient_update wait another
// kVfxAmbientLife seconds before bursting again.
static void vfx_ambient_burst(VfxWorld* vfx, VfxAmbientSlot* a) {
    ParticleBurstDesc b;
    memset(&b, 0, sizeof b);
    b.count = vfx_ambient_count(&a->desc);
    particle_emitter_burst(vfx->particles, a->emitter, &b);
    a->burst_age = 0.0f;
}

// Takes the first slot that is not live and returns its index plus one, so 0 can mean failure:
// with slots 0 and 1 live it takes index 2 and returns 3.
u32 vfx_ambient_volume_add(VfxWorld* vfx, const VfxAmbientDesc* desc) {
    KX_ASSERT(is_main_thread());
    u32 index = VFX_AMBIENT_SLOTS;
    for (u32 i = 0; i < VFX_AMBIENT_SLOTS && index == VFX_AMBIENT_SLOTS; ++i)
        if (!vfx->ambient[i].live) index = i;
    if (index == VFX_AMBIENT_SLOTS) {
        LOG_ERROR("vfx", "vfx: % ambient volumes are live", fa_u32(VFX_AMBIENT_SLOTS));
        return 0;
    }
    // The material room is checked before the slot is cleared, so a failure returns 0 and leaves
    // every slot as it was.
    if (!vfx_particles_take_material(vfx->particles, VFX_AMBIENT_MATERIAL_WORDS)) {
        LOG_ERROR("vfx", "vfx: the particle system has no room for an ambient volume's material%", fa_cstr(""));
        return 0;
    }
    VfxAmbientSlot* a = &vfx->ambient[index];
    // Clearing the slot drops whatever an earlier, removed volume left in it, including its
    // burst_age and state.
    memset(a, 0, sizeof *a);
    a->desc = *desc;
    const u32 count = vfx_ambient_count(desc);
    ParticleSystem* s = vfx->particles;

    // The copy of the material description lives in scratch memory only until temp_end, after the
    // material has been created from it.
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    ParticleMaterialDesc* md = (ParticleMaterialDesc*)arena_alloc(scope.arena, sizeof(ParticleMaterialDesc), 16, 0);
    *md = *vfx_ambient_material_desc();
    particle_material_desc_set_additive(md);
    md->max_particles = count;
    a->material = particle_material_create(s, md);
    temp_end(&scope);

    static const f32 kVolume[4] = {70.0f, 5.0f, 2.5f, 0.8f};
    f32 volume[4];
    // Each component falls back on its own default: a volume of {0, 10, -1, 0} becomes {70, 10,
    // 2.5, 0.8}.
    for (u32 k = 0; k < 4; ++k) volume[k] = desc->volume[k] > 0.0f ? desc->volume[k] : kVolume[k];
    const f32 motion[4] = {2.0f, 0.4f, 0.6f, 0.02f};
    // The description's size x goes to the first component and its size z to the third; the second
    // and fourth are fixed.
    const f32 size_px[4] = {desc->size[0] > 0.0f ? desc->size[0] : 70.0f, 1.0f, desc->size[1] > 0.0f ? desc->size[1] : 24.0f, 2.0f};
    // Only glint's z has a default; x and y are sent as given, zero included.
    const f32 glint[4] = {desc->glint[0], desc->glint[1], desc->glint[2] > 0.0f ? desc->glint[2] : 5.0f, 0.0f};
    const f32 blink[4] = {1.2f, 1.5f, 0.55f, 0.0f};
    const f32 fade[4] = {0.8f, 3.0f, 0.3f, 0.5f};
    particle_material_set_vec4(s, a->material, "volume", volume);
    particle_material_set_vec4(s, a->material, "motion", motion);
    particle_material_set_vec4(s, a->material, "size_px", size_px);
    particle_material_set_vec3(s, a->material, "day_color", desc->day_color);
    particle_material_set_vec3(s, a->material, "night_color", desc->night_color);
    particle_material_set_vec4(s, a->material, "glint", glint);
    particle_material_set_vec4(s, a->material, "blink", blink);
    particle_material_set_vec4(s, a->material, "fade", fade);

    ParticleEmitterDesc ed;
    memset(&ed, 0, sizeof ed);
    ed.max_particles = count;
    // The same life that vfx_ambient_update compares burst_age against, so a new burst comes once
    // the old particles have expired.
    ed.life = kVfxAmbientLife;
    ed.orientation = quat_identity();
    ed.material = a->material;
    a->emitter = particle_emitter_create(s, &ed);
    vfx_ambient_burst(vfx, a);

    // Defaults until the first vfx_ambient_volume_update: unit 1, sun straight up along +Y, white
    // sun; time, night and wind stay zero.
    a->live = 1;
    a->state.unit = 1.0f;
    a->state.sun_dir[1] = 1.0f;
    a->state.sun_color[0] = a->state.sun_color[1] = a->state.sun_color[2] = 1.0f;
    return index + 1;
}

void vfx_ambient_volume_update(VfxWorld* vfx, u32 slot, const VfxAmbientState* state) {
    // Slots are 1-based like the value vfx_ambient_volume_add returns; 0, anything above 4 and
    // slots that are not live are ignored.
    if (slot < 1 || slot > VFX_AMBIENT_SLOTS || !vfx->ambient[slot - 1].live) return;
    vfx->ambient[slot - 1].state = *state;
}

void vfx_ambient_volume_remove(VfxWorld* vfx, u32 slot) {
    if (slot < 1 || slot > VFX_AMBIENT_SLOTS || !vfx->ambient[slot - 1].live) return;
    particle_material_destroy(vfx->particles, vfx->ambient[slot - 1].material);
    // Clearing the slot resets live, so the next vfx_ambient_volume_add can take it.
    memset(&vfx->ambient[slot - 1], 0, sizeof(VfxAmbientSlot));
}

// Sends each live volume's state to its material every frame, from the last
// vfx_ambient_volume_update or the defaults set when it was added.
void vfx_ambient_update(VfxWorld* vfx, const Camera* camera, f32 dt) {
    ParticleSystem* s = vfx->particles;
    for (u32 i = 0; i < VFX_AMBIENT_SLOTS; ++i) {
        VfxAmbientSlot* a = &vfx->ambient[i];
        if (!a->live) continue;
        // The burst's particles are gone once their life has passed: the emitter's pool has room
        // for the whole cloud again, so the volume does not fade out in a long session.
        a->burst_age += dt;
        // At 60 frames a second, burst_age passes 1000 after about 60000 frames, and the whole
        // cloud is burst again.
        if (a->burst_age > kVfxAmbientLife) vfx_ambient_burst(vfx, a);
        const VfxAmbientState* st = &a->state;
        particle_material_set_float(s, a->material, "time", st->time);
        particle_material_set_float(s, a->material, "night", st->night);
        particle_material_set_float(s, a->material, "density", particle_system_density(s));
        // A unit not above 0 is sent as 1.
        particle_material_set_float(s, a->material, "unit", st->unit > 0.0f ? st->unit : 1.0f);
        // Without a camera, camera_pos and camera_fwd are not set this frame.
        if (camera) {
            const f32 pos[3] = {camera->pos.x, camera->pos.y, camera->pos.z};
            // Forward is taken as -Z turned by the camera's normalised rotation.
            const v3 fwd = quat_rotate(quat_normalize_or_zero(camera->rot), v3{0.0f, 0.0f, -1.0f});
            const f32 fwd3[3] = {fwd.x, fwd.y, fwd.z};
            particle_material_set_vec3(s, a->material, "camera_pos", pos);
            particle_material_set_vec3(s, a->material, "camera_fwd", fwd3);
        }
        particle_material_set_vec3(s, a->material, "sun_dir", st->sun_dir);
        particle_material_set_vec3(s, a->material, "sun_color", st->sun_color);
        // Wind is sent as a vec4 with its fourth component 0.
        const f32 wind[4] = {st->wind[0], st->wind[1], st->wind[2], 0.0f};
        particle_material_set_vec4(s, a->material, "wind", wind);
    }
}
