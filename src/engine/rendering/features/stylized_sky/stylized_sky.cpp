/*
 * Packs the sky parameters and the per-frame values into a 68-word block at fixed byte offsets,
 * and moves the cloud offset along the normalised wind. It also decides when the environment cube
 * must be baked again. That test compares a key, the block with its per-frame words zeroed,
 * against the key last baked and the key seen on the previous call. It asks for a bake on the
 * first call, when the sun has turned past an angle, when another word drifts past a relative
 * tolerance, or when a changed value holds for one call.
 */
#include "engine/rendering/features/stylized_sky/stylized_sky.h"

#include <math.h>
#include <string.h>

// Takes a byte offset but writes by word, so offsets must be multiples of 4: byte 13 would land in
// word 3.
static void stylized_sky_put_f32(StylizedSkyBlock* b, u32 byte, f32 v) { memcpy(&b->words[byte / 4], &v, 4); }
// Writes 12 bytes. The vectors sit at 16-byte steps, so the fourth word of each slot holds a
// scalar or stays zero.
static void put_v3(StylizedSkyBlock* b, u32 byte, v3 v) {
    stylized_sky_put_f32(b, byte, v.x);
    stylized_sky_put_f32(b, byte + 4, v.y);
    stylized_sky_put_f32(b, byte + 8, v.z);
}
// Reads by word index, not by byte offset.
static f32 get_f32(const StylizedSkyBlock* b, u32 word) {
    f32 v;
    memcpy(&v, &b->words[word], 4);
    return v;
}

void stylized_sky_block(StylizedSkyBlock* b, const StylizedSkyParams* p, const StylizedSkyFrame* f) {
    // Zeroing first leaves unwritten words at zero: 44, 60, 76 and 92, 216 to 223, and the wind
    // words when the wind is too short.
    memset(b, 0, sizeof *b);
    put_v3(b, 0, v3_normalize_or_zero(p->sun_direction));
    stylized_sky_put_f32(b, 12, p->value_b12);
    put_v3(b, 16, p->sun_color);
    stylized_sky_put_f32(b, 28, p->value_b28);
    // The four sky colours go to bytes 32, 48, 64 and 80.
    for (u32 i = 0; i < 4; ++i) put_v3(b, 32 + 16 * i, p->sky_colors[i]);
    put_v3(b, 96, p->colour_b96);
    stylized_sky_put_f32(b, 108, p->value_b108);
    put_v3(b, 112, p->colour_b112);
    stylized_sky_put_f32(b, 124, p->value_b124);
    put_v3(b, 128, p->colour_b128);
    stylized_sky_put_f32(b, 140, p->value_b140);
    put_v3(b, 144, p->colour_b144);
    stylized_sky_put_f32(b, 156, p->value_b156);
    stylized_sky_put_f32(b, 160, p->value_b160);
    stylized_sky_put_f32(b, 164, p->value_b164);
    stylized_sky_put_f32(b, 168, p->value_b168);
    stylized_sky_put_f32(b, 172, p->value_b172);
    stylized_sky_put_f32(b, 176, p->value_b176);
    stylized_sky_put_f32(b, 180, p->value_b180);
    stylized_sky_put_f32(b, 184, p->value_b184);
    stylized_sky_put_f32(b, 188, p->value_b188);
    stylized_sky_put_f32(b, 192, f->cloud_offset.x);
    stylized_sky_put_f32(b, 196, f->cloud_offset.y);
    // The quality is stored as integer bits, not as a float.
    b->words[200 / 4] = f->quality;
    stylized_sky_put_f32(b, 204, f->time);
    // The wind's y is used as z. A direction of (3, 4) stores (0.6, 0.8); a length of 1e-6 or less
    // leaves both words zero.
    f32 wx = p->cloud_wind_direction.x, wz = p->cloud_wind_direction.y;
    f32 len = sqrtf(wx * wx + wz * wz);
    if (len > 1e-6f) {
        stylized_sky_put_f32(b, 208, wx / len);
        stylized_sky_put_f32(b, 212, wz / len);
    }
    put_v3(b, 224, p->colour_b224);
    stylized_sky_put_f32(b, 236, p->value_b236);
    put_v3(b, 240, f->camera_position);
    stylized_sky_put_f32(b, 252, p->env_intensity);
    for (u32 i = 0; i < 4; ++i) stylized_sky_put_f32(b, 256 + 4 * i, p->values_b256[i]);
}

// Speed 2, direction (0, 2) and dt 0.5 add 2 * 1 * 0.5 = 1 to y.
v2 stylized_sky_cloud_offset(v2 offset, v2 wind_direction, f32 wind_speed, f32 dt) {
    f32 len = sqrtf(wind_direction.x * wind_direction.x + wind_direction.y * wind_direction.y);
    if (len <= 1e-6f) return offset;
    offset.x += wind_speed * (wind_direction.x / len) * dt;
    offset.y += wind_speed * (wind_direction.y / len) * dt;
    return offset;
}

// Zeroes word 27 (byte 108), words 48 to 51 (cloud offset, quality, time) and words 60 to 67
// (camera, env_intensity, the last four values), so none of these ever causes a bake.
void stylized_sky_bake_key(StylizedSkyBlock* out, const StylizedSkyBlock* block) {
    *out = *block;
    out->words[108 / 4] = 0;
    for (u32 byte = 192; byte < 208; byte += 4) out->words[byte / 4] = 0;
    for (u32 byte = 240; byte < 272; byte += 4) out->words[byte / 4] = 0;
}

b32 stylized_sky_bake_wanted(StylizedSkyBakeState* s, const StylizedSkyBlock* block, f32 rebake_angle_deg, f32 rebake_tolerance) {
    StylizedSkyBlock key;
    stylized_sky_bake_key(&key, block);
    // Computed before `previous` is overwritten: true only when this key repeats the last call's
    // key.
    b32 unchanged = s->baked_once && memcmp(&key, &s->previous, sizeof key) == 0;
    s->previous = key;
    if (!s->baked_once) return 1;
    // A key equal to the baked one never bakes, whatever came before.
    if (memcmp(&key, &s->baked, sizeof key) == 0) return 0;
    // The key differs from the bake but matched the last call, so a change has settled and is
    // baked once.
    if (unchanged) return 1;
    // The sun direction is stored normalised, so the dot product of words 0 to 2 is the cosine
    // between the two suns. With a 5-degree angle the limit is about 0.9962, and a zero sun gives
    // 0, which bakes.
    if (rebake_angle_deg > 0.0f) {
        f32 c = 0.0f;
        for (u32 i = 0; i < 3; ++i) c += get_f32(&key, i) * get_f32(&s->baked, i);
        if (c < cosf(rebake_angle_deg * 3.14159265358979f / 180.0f)) return 1;
    }
    // A tolerance of 0 or less bakes on any word that differs.
    f32 tolerance = rebake_tolerance > 0.0f ? rebake_tolerance : 0.0f;
    for (u32 i = 3; i < STYLIZED_SKY_BLOCK_WORDS; ++i) {
        f32 a = get_f32(&key, i), b = get_f32(&s->baked, i);
        f32 m = fabsf(a) > fabsf(b) ? fabsf(a) : fabsf(b);
        // The relative test has a floor of 0.001: with tolerance 0.05, 1.0 against 1.1 differs by
        // 0.1, more than 1.1 * 0.05 = 0.055, so it bakes.
        if (fabsf(a - b) > (m > 0.001f ? m : 0.001f) * tolerance) return 1;
    }
    return 0;
}

// Stores the key as both baked and previous, so the same block on the next call returns 0.
void stylized_sky_bake_taken(StylizedSkyBakeState* s, const StylizedSkyBlock* block) {
    stylized_sky_bake_key(&s->baked, block);
    s->previous = s->baked;
    s->baked_once = 1;
}
