/*
 * CPU mirror of the terrain shader stages that works from the same inputs: material words, node
 * records, the heightmap and layer textures. Heightmap reads pass through fetch, which emulates a
 * clamped linear sample and counts each read in hm->fetches; the layer blend counts its texture
 * reads per layer in the same way. The vertex functions morph grid points and then sample heights.
 * The shadow path decodes packed ids into 48-byte node records and biases positions along the
 * light and the normal.
 */
#include "engine/rendering/terrain/terrain_shader_ref.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/terrain/terrain.h"

static f32 clampf(f32 x, f32 a, f32 b) { return fminf(fmaxf(x, a), b); }
// memcpy reads a float stored in a u32 word without breaking aliasing rules.
static f32 word_f32(const u32* words, u32 at) {
    f32 v;
    memcpy(&v, &words[at], sizeof v);
    return v;
}

TerrainRefMaterial terrain_ref_material(const u32* words) {
    TerrainRefMaterial m = {};
    m.size = v2{word_f32(words, TERRAIN_WORD_WORLD_SIZE), word_f32(words, TERRAIN_WORD_WORLD_SIZE + 1)};
    m.origin = v2{word_f32(words, TERRAIN_WORD_WORLD_ORIGIN), word_f32(words, TERRAIN_WORD_WORLD_ORIGIN + 1)};
    m.height_scale = word_f32(words, TERRAIN_WORD_HEIGHT_SCALE);
    m.height_base = word_f32(words, TERRAIN_WORD_HEIGHT_BASE);
    m.texel = word_f32(words, TERRAIN_WORD_TEXEL_SIZE);
    m.layer_count = words[TERRAIN_WORD_LAYER_COUNT];
    for (u32 i = 0; i < 8; ++i) m.uv_scale[i] = word_f32(words, TERRAIN_WORD_LAYER_UV_SCALES + i);
    return m;
}

// The linear sampler's fetch at mip 0 with clamped addressing.
static f32 fetch(TerrainRefHeightmap* hm, f32 u, f32 v) {
    hm->fetches++;
    f32 last = (f32)(hm->res - 1);
    // The texel-centre convention: with res 4 and u 0.5, tx is 1.5, which blends x0 = 1 and x1 = 2
    // half and half. x1 and z1 repeat the last texel at the edge.
    f32 tx = clampf(u * (f32)hm->res - 0.5f, 0.0f, last);
    f32 tz = clampf(v * (f32)hm->res - 0.5f, 0.0f, last);
    u32 x0 = (u32)tx, z0 = (u32)tz;
    u32 x1 = x0 + 1 < hm->res ? x0 + 1 : hm->res - 1;
    u32 z1 = z0 + 1 < hm->res ? z0 + 1 : hm->res - 1;
    f32 fx = tx - (f32)x0, fz = tz - (f32)z0;
    const u16* h = hm->heights;
    f32 top = (f32)h[z0 * hm->res + x0] + ((f32)h[z0 * hm->res + x1] - (f32)h[z0 * hm->res + x0]) * fx;
    f32 bottom = (f32)h[z1 * hm->res + x0] + ((f32)h[z1 * hm->res + x1] - (f32)h[z1 * hm->res + x0]) * fx;
    return (top + (bottom - top) * fz) / 65535.0f;
}

f32 terrain_ref_height(TerrainRefHeightmap* hm, const TerrainRefMaterial* m, f32 a, f32 b) {
    // When texel is 1/res, clamping a and b to half a texel inside 0..1 puts a = 0 exactly on the
    // first texel centre and a = 1 on the last.
    f32 lo = m->texel * 0.5f, hi = 1.0f - lo;
    return fetch(hm, clampf(a, lo, hi), clampf(b, lo, hi));
}

static f32 fracf(f32 x) { return x - floorf(x); }

TerrainRefVertex terrain_ref_grid_vertex(const TerrainNodeRecord* node, v2 grid, const TerrainRefMaterial* m, v3 camera,
                                         TerrainRefHeightmap* hm) {
    TerrainRefVertex out = {};
    f32 ox = m->origin.x, oz = m->origin.y, sx = m->size.x, sz = m->size.y;
    f32 px = clampf(node->node_origin[0] + node->node_size[0] * grid.x, ox, ox + sx);
    f32 pz = clampf(node->node_origin[1] + node->node_size[1] * grid.y, oz, oz + sz);
    f32 y0 = m->height_base + m->height_scale * terrain_ref_height(hm, m, (px - ox) / sx, (pz - oz) / sz);
    out.p0 = v3{px, y0, pz};
    f32 d = v3_length(v3_sub(camera, out.p0));
    // morph runs from 0 (no morph) to 1 (full morph). It is 0 while morph_bias - morph_scale2 * d
    // is at least 1, and it is computed from the distance to the unmorphed point p0.
    f32 morph = 1.0f - clampf(node->morph_bias - node->morph_scale2 * d, 0.0f, 1.0f);
    f32 g = node->grid_size;
    // g * grid.x is the vertex index i, so frac(i / 2) is 0 for even vertices and 0.5 for odd
    // ones. Full morph therefore moves an odd vertex back by one quad width onto its even
    // neighbour, which lies on the parent's grid. For example, with g 32 and i 3 the shift is
    // node_size / 32. The height is then sampled again at the moved point.
    f32 mx = clampf(px - morph * (node->node_size[0] * ((2.0f / g) * fracf(g * grid.x * 0.5f))), ox, ox + sx);
    f32 mz = clampf(pz - morph * (node->node_size[1] * ((2.0f / g) * fracf(g * grid.y * 0.5f))), oz, oz + sz);
    out.morph = morph;
    out.uv = v2{(mx - ox) / sx, (mz - oz) / sz};
    out.position = v3{mx, m->height_base + m->height_scale * terrain_ref_height(hm, m, out.uv.x, out.uv.y), mz};
    return out;
}

v3 terrain_ref_vertex_normal(TerrainRefHeightmap* hm, const TerrainRefMaterial* m, v2 uv) {
    f32 t = m->texel, hs = m->height_scale;
    f32 sx = t * m->size.x, sz = t * m->size.y;
    f32 hl = terrain_ref_height(hm, m, uv.x - t, uv.y);
    f32 hr = terrain_ref_height(hm, m, uv.x + t, uv.y);
    f32 hd = terrain_ref_height(hm, m, uv.x, uv.y - t);
    f32 hu = terrain_ref_height(hm, m, uv.x, uv.y + t);
    // The normal comes from central differences one texel apart, 2 * sx world units across in x
    // and 2 * sz in z. The vector is (-dh/dx, 1, -dh/dz) multiplied by 2 * sx * sz.
    return v3_normalize_or_zero(v3{sz * hs * (hl - hr), 2.0f * sx * sz, sx * hs * (hd - hu)});
}

// The matrix is column-major: elements 12..14 hold the translation, and p is taken with w = 1.
static v4 transform(const f32* mat, v3 p) {
    v4 r;
    r.x = mat[0] * p.x + mat[4] * p.y + mat[8] * p.z + mat[12];
    r.y = mat[1] * p.x + mat[5] * p.y + mat[9] * p.z + mat[13];
    r.z = mat[2] * p.x + mat[6] * p.y + mat[10] * p.z + mat[14];
    r.w = mat[3] * p.x + mat[7] * p.y + mat[11] * p.z + mat[15];
    return r;
}

TerrainRefColourVertex terrain_ref_colour_vertex(const TerrainNodeRecord* node, v2 grid, const TerrainRefMaterial* m, v3 camera,
                                                 const mat4* view, const mat4* view_proj, TerrainRefHeightmap* hm) {
    TerrainRefColourVertex out = {};
    out.vertex = terrain_ref_grid_vertex(node, grid, m, camera, hm);
    out.normal = terrain_ref_vertex_normal(hm, m, out.vertex.uv);
    out.view_depth = -transform(view->m, out.vertex.position).z;
    // finest holds when the node's quads are narrower than 1.5 heightmap sample spacings, size.x /
    // (1/texel - 1). coarse is 0 only for an unmorphed vertex of such a node.
    b32 finest = node->node_size[0] < node->grid_size * 1.5f * m->size.x / (1.0f / m->texel - 1.0f);
    out.coarse = out.vertex.morph <= 0.0f && finest ? 0.0f : 1.0f;
    out.clip = transform(view_proj->m, out.vertex.position);
    return out;
}

TerrainRefShadowVertex terrain_ref_shadow_vertex(u32 id, const TerrainNodeRecord* nodes, v2 grid, const TerrainRefMaterial* m,
                                                 const TerrainRefShadowPass* pass, TerrainRefHeightmap* hm) {
    TerrainRefShadowVertex out = {};
    // An id packs the cascade into its low 4 bits and the node index above them, as
    // terrain_shadow_visit builds it.
    out.cascade = id & 15;
    out.node = id >> 4;
    // Node records of the node buffer are 48 bytes apart.
    const TerrainNodeRecord* node = (const TerrainNodeRecord*)((const u8*)nodes + (u64)out.node * TERRAIN_NODE_GPU_SIZE);
    f32 ox = m->origin.x, oz = m->origin.y, sx = m->size.x, sz = m->size.y;
    f32 px = clampf(node->node_origin[0] + node->node_size[0] * grid.x, ox, ox + sx);
    f32 pz = clampf(node->node_origin[1] + node->node_size[1] * grid.y, oz, oz + sz);
    v2 uv = {(px - ox) / sx, (pz - oz) / sz};
    f32 y = m->height_base + m->height_scale * terrain_ref_height(hm, m, uv.x, uv.y);
    v3 n = terrain_ref_vertex_normal(hm, m, uv);
    v3 l = pass->light_direction;
    f32 b0 = pass->cascade_bias[out.cascade][0], b1 = pass->cascade_bias[out.cascade][1];
    // The position moves by b0 along the light direction. It is then pulled back along the normal
    // by b1, scaled by 1 - N·(-L), so faces that look straight at the light get no normal offset.
    f32 k = (1.0f - clampf(v3_dot(v3_neg(l), n), 0.0f, 1.0f)) * b1;
    out.position = v3_sub(v3_madd(v3{px, y, pz}, l, b0), v3_scale(n, k));
    v4 clip = transform(pass->light_view_proj[out.cascade], out.position);
    // Clip z is held at or below w so geometry beyond the far plane stays in the cascade.
    out.clip = v4{clip.x, clip.y, fminf(clip.z, clip.w), clip.w};
    out.viewport = out.cascade;
    return out;
}

v2 terrain_ref_octahedral(v3 n) {
    f32 s = fabsf(n.x) + fabsf(n.y) + fabsf(n.z);
    f32 a = n.x / s, b = n.y / s;
    // Directions with negative z are folded over the diagonals into the outer square. A zero
    // component takes sign +1.
    if (n.z / s < 0.0f) {
        f32 sa = a >= 0.0f ? 1.0f : -1.0f, sb = b >= 0.0f ? 1.0f : -1.0f;
        return v2{(1.0f - fabsf(b)) * sa, (1.0f - fabsf(a)) * sb};
    }
    return v2{a, b};
}

static f32 v4_at(v4 v, u32 i) { return i == 0 ? v.x : i == 1 ? v.y : i == 2 ? v.z : v.w; }

TerrainRefSurface terrain_ref_blend(TerrainRefLayerInputs* in, u32 layer_count) {
    TerrainRefSurface out = {};
    u32 k = layer_count < 8 ? layer_count : 8;
    f32 w[8] = {}, h[8] = {};
    // The first splatmap is fetched whenever there is a layer, and the second only when there are
    // more than four layers.
    for (u32 s = 0; s < 2; ++s) {
        if (s == 1 && k <= 4) break;
        if (k == 0) break;
        in->splat_fetches[s]++;
    }
    for (u32 i = 0; i < k; ++i) w[i] = v4_at(in->splat[i / 4], i % 4);
    f32 hmax = -1.0f;
    for (u32 i = 0; i < k; ++i) {
        // Only layers with weight >= 0.02 read their mask; its z channel is the layer height.
        // Lighter layers keep height 0.
        if (w[i] >= 0.02f) {
            in->mask_fetches[i]++;
            h[i] = in->mask[i].z;
        }
        hmax = fmaxf(hmax, h[i] + w[i]);
    }
    // Height blend: a layer's share is how far h + w rises above hmax - 0.2. For example, layers
    // (w 0.6, h 0.5) and (w 0.4, h 0.1) give hmax 1.1 and t 0.9, so only the first contributes
    // (0.2).
    f32 t = hmax - 0.2f;
    v3 albedo = {}, normal = {};
    f32 metallic = 0.0f, occlusion = 0.0f, smooth = 0.0f, total = 0.0f;
    for (u32 i = 0; i < k; ++i) {
        if (w[i] < 0.02f) {
            // A layer below 0.02 still adds its share to total but contributes no colour, mask or
            // normal.
            total += fmaxf(w[i] - t, 0.0f);
            continue;
        }
        in->mask_fetches[i]++;
        v4 mask = in->mask[i];
        f32 a = fmaxf(h[i] + w[i] - t, 0.0f);
        total += a;
        if (a < 0.001f) continue;
        in->albedo_fetches[i]++;
        in->normal_fetches[i]++;
        albedo = v3_madd(albedo, in->albedo[i], a);
        metallic += a * mask.x;
        occlusion += a * mask.y;
        smooth += a * mask.w;
        f32 nx = in->normal[i].x * 2.0f - 1.0f, ny = in->normal[i].y * 2.0f - 1.0f;
        // The tangent normal is stored in two channels remapped to -1..1; z is rebuilt as the
        // positive root.
        v3 n = {nx, ny, sqrtf(fmaxf(0.0f, 1.0f - nx * nx - ny * ny))};
        normal = v3_madd(normal, n, a);
    }
    if (total > 0.001f) {
        albedo = v3_scale(albedo, 1.0f / total);
        metallic /= total;
        occlusion /= total;
        smooth /= total;
    }
    out.albedo = albedo;
    out.metallic = metallic;
    out.occlusion = occlusion;
    out.roughness = 1.0f - smooth;
    // No contributing layer leaves a zero sum: the surface keeps the vertex normal.
    out.tangent_normal = v3_length_sq(normal) > 0.0f ? v3_normalize_or_zero(normal) : v3{0.0f, 0.0f, 1.0f};
    out.total = total;
    out.hmax = hmax;
    out.threshold = t;
    return out;
}

v2 terrain_ref_layer_uv(v3 world, f32 uv_scale) { return v2{world.x / uv_scale, world.z / uv_scale}; }

v3 terrain_ref_shading_normal(v3 tn, v3 vertex_normal) {
    v3 nv = v3_normalize_or_zero(vertex_normal);
    // The tangent x and y offsets go to world x and z, and tz scales the vertex normal. A flat (0,
    // 0, 1) returns the vertex normal unchanged.
    return v3_normalize_or_zero(v3{tn.x + tn.z * nv.x, tn.z * nv.y, tn.y + tn.z * nv.z});
}

f32 terrain_ref_shadow_height(v3 world, f32 coarse, const TerrainRefMaterial* m, TerrainRefHeightmap* hm) {
    // A vertex whose coarse flag is 0 (or NaN) keeps its interpolated height.
    if (!(coarse > 0.0f)) return world.y;
    f32 inv = 1.0f / m->texel;
    f32 r = inv - 1.0f;
    f32 fx = clampf((world.x - m->origin.x) / m->size.x, 0.0f, 1.0f) * r;
    f32 fz = clampf((world.z - m->origin.y) / m->size.y, 0.0f, 1.0f) * r;
    // inv is the sample count per side and r the cell count. The cell index is clamped to inv - 2,
    // and the same diagonal split as the heightfield picks the triangle, so the height lies on the
    // full-resolution surface.
    f32 ix = fminf(floorf(fx), inv - 2.0f), iz = fminf(floorf(fz), inv - 2.0f);
    f32 dx = fx - ix, dz = fz - iz;
    f32 h10 = terrain_ref_height(hm, m, (ix + 1.0f) / r, iz / r);
    f32 h01 = terrain_ref_height(hm, m, ix / r, (iz + 1.0f) / r);
    f32 h;
    if (dx + dz > 1.0f) {
        f32 hb = terrain_ref_height(hm, m, (ix + 1.0f) / r, (iz + 1.0f) / r);
        h = hb + (h01 - hb) * (1.0f - dx) + (h10 - hb) * (1.0f - dz);
    } else {
        f32 hb = terrain_ref_height(hm, m, ix / r, iz / r);
        h = hb + (h10 - hb) * dx + (h01 - hb) * dz;
    }
    return h * m->height_scale + m->height_base;
}
