// Helpers of the gate and sky-body tests: the words a material copy holds for a property, and the
// world started small and built once (gates and sky bodies wait for its track and terrain).
#pragma once
#include <string.h>

#include "dv_world_fixture.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer.h"
#include "lib/hash.h"

inline RendererState* dv_renderer(void) { return dv_get<RendererState>("RendererState"); }

// The first word of the material property `name` of material `h`; fails the child when its layout
// has no such property.
inline u32 dv_material_word(u64 h, const char* name, u32 word = 0) {
    RendererState* r = dv_renderer();
    const RendererMaterial* m = renderer_material_shader(r, h);
    DV_CHECK(m != nullptr);
    for (u32 i = 0; i < m->mat.properties.count; ++i) {
        const MaterialProperty* p = &m->mat.properties.items[i];
        if (p->name_hash == fnv1a32_cstr(name)) {
            const u32* words = renderer_material_words(r, m);
            DV_CHECK(words != nullptr);
            return words[p->offset + word];
        }
    }
    fprintf(stderr, "no material property '%s'\n", name);
    DV_CHECK(false);
    return 0;
}

inline f32 dv_material_float(u64 h, const char* name, u32 word = 0) {
    const u32 v = dv_material_word(h, name, word);
    f32 f;
    memcpy(&f, &v, 4);
    return f;
}

// Inside a child: world 0 on `lanes` lanes, its terrain a 480 m square of 8 m cells; `prepare`
// runs while the world is held (before its first build). Returns once the world is ready (stage 6).
template <typename Prepare>
inline EcsEntity dv_small_world_built(u32 lanes, Prepare prepare) {
    const EcsEntity e = dv_world_start_small(lanes, 480.0f, 8.0f);
    dv_keep_dressing_out();
    prepare(e);
    dv_load()->hold = 0;
    DV_CHECK(dv_frames_until_stage(6, 60) != ~0u);
    return e;
}
