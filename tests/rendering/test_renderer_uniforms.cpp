// Frame uniform blocks: feature sets and their refusals, ownership across removal, the combined
// lighting block, blocks declared by pipelines, the scene parameters and the light inputs.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_frame.h"
#include "engine/rendering/renderer_uniforms.h"
#include "renderer_test_support.h"

namespace {

// Fixture that starts each test with a fresh renderer from init() and names features through
// feature_desc, so every test owns its features and handles.
struct RendererUniforms : RendererFixture {
    RendererState* r = nullptr;
    void SetUp() override {
        RendererFixture::SetUp();
        r = init();
    }
    // Builds a feature description from the name alone and registers it, returning the handle that
    // later calls must pass to claim and set blocks.
    RendererFeatureHandle add(const char* name) {
        RendererFeatureDesc d = feature_desc(name);
        return renderer_add_feature(r, &d);
    }
};

// Counts the entries in the GPU device's frame uniform list that carry the given name hash, so a
// test can tell a block registered once from one registered twice or not at all.
u32 frame_block_count(u32 hash) {
    const GpuFrameUniformBlocks& f = gpu_device()->frame_uniforms;
    u32 n = 0;
    for (u32 i = 0; i < f.count; ++i) n += f.blocks[i].name_hash == hash;
    return n;
}

// A lighting member is a fixed slice of the combined lighting block, so any write up to its size
// is accepted and marks the lighting block dirty. A larger write returns nullptr and logs the
// member's size; here _KxAoInput holds 48 bytes, so 32 passes and 64 is refused.
TEST_F(RendererUniforms, LightingMembersAcceptUpToTheirSize) {
    RendererFeatureHandle ao = add("ao");
    // One buffer of 7s serves both the short write and the oversized one.
    std::vector<u8> bytes(64, 7);
    EXPECT_NE(renderer_set_uniforms(r, ao, "_KxAoInput", bytes.data(), 32), nullptr);
    EXPECT_EQ(r->lighting_dirty, 1u);
    LogCapture log;
    EXPECT_EQ(renderer_set_uniforms(r, ao, "_KxAoInput", bytes.data(), 64), nullptr);
    EXPECT_TRUE(log.has("rendering", "renderer_set_uniforms: _KxAoInput is 48 bytes in _KxLighting, set with 64"));
    // The 32 accepted bytes replaced the front of the 48-byte default.
    const RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr("_KxAoInput"));
    // The block keeps its 48-byte size after the short write: bytes 0..31 come from the 32
    // accepted bytes, and byte 40 lies in the untouched tail, which stays at the zero default
    // because the 64-byte write was refused.
    EXPECT_EQ(b->size, 48u);
    EXPECT_EQ(((const u8*)b->data)[31], 7);
    EXPECT_EQ(((const u8*)b->data)[40], 0);
}

// The first feature to set a block owns it. A different live feature is refused with a log naming
// both features, and handle 0 is reported as stale rather than as a second owner.
TEST_F(RendererUniforms, ABlockBelongsToItsFirstSetter) {
    RendererFeatureHandle fog = add("fog");
    RendererFeatureHandle other = add("other");
    // Only the first byte is 1; the rest of the array is zero-initialised.
    u8 bytes[160] = {1};
    ASSERT_NE(renderer_set_uniforms(r, fog, "_KxFogInput", bytes, 160), nullptr);
    LogCapture log;
    EXPECT_EQ(renderer_set_uniforms(r, other, "_KxFogInput", bytes, 160), nullptr);
    EXPECT_TRUE(log.has("rendering", "renderer_set_uniforms: block _KxFogInput belongs to feature fog, not other"));
    EXPECT_EQ(renderer_set_uniforms(r, 0, "_KxFogInput", bytes, 16), nullptr);
    EXPECT_TRUE(log.has("rendering", "renderer_set_uniforms: stale feature handle for block _KxFogInput"));
    // The owner may still write through renderer_set_uniforms_entry, and 16 bytes is within the
    // 160 it set first.
    EXPECT_NE(renderer_set_uniforms_entry(r, fog, "_KxFogInput", bytes, 16), nullptr);
}

// A block that is not a lighting member is stored by the renderer and registered in the GPU frame
// list under its hash on first use, whatever its later size.
TEST_F(RendererUniforms, ANewBlockIsRegisteredWithTheGpuLayerOnce) {
    RendererFeatureHandle f = add("f");
    u32 hash = fnv1a32_cstr("_MyFeatureParams");
    u8 small[16] = {}, large[64] = {};
    large[63] = 9;
    void* first = renderer_set_uniforms(r, f, "_MyFeatureParams", small, 16);
    // A repeat write of the same size returns the same storage.
    EXPECT_EQ(renderer_set_uniforms(r, f, "_MyFeatureParams", small, 16), first);
    void* grown = renderer_set_uniforms(r, f, "_MyFeatureParams", large, 64);
    // Growing from 16 to 64 bytes moves the data to new storage holding the new bytes, so a
    // pointer kept from an earlier call is not valid after a larger write.
    EXPECT_NE(grown, first);
    EXPECT_EQ(((u8*)grown)[63], 9);
    // Three writes and one grow still leave exactly one GPU entry, and the stored size follows the
    // last write.
    EXPECT_EQ(frame_block_count(hash), 1u);
    EXPECT_EQ(renderer_uniform_block(r, hash)->size, 64u);
    // Lighting members are never frame uniform blocks of their own.
    EXPECT_EQ(frame_block_count(fnv1a32_cstr("_KxAoInput")), 0u);
}

// Building the lighting block clears lighting_dirty. A member whose owner has not become active
// through renderer_update_features contributes its defaults, so fog's 0xAB bytes only appear after
// the update.
TEST_F(RendererUniforms, TheLightingBlockTakesDefaultsWhileTheOwnerIsInactive) {
    RendererFeatureHandle fog = add("fog");
    std::vector<u8> bytes(160, 0xAB);
    renderer_set_uniforms(r, fog, "_KxFogInput", bytes.data(), 160);
    std::vector<u8> block(RENDERER_LIGHTING_BLOCK_SIZE);
    // The caller supplies a buffer of RENDERER_LIGHTING_BLOCK_SIZE bytes, and the build fills all
    // of it.
    renderer_build_lighting_block(r, block.data());
    EXPECT_EQ(r->lighting_dirty, 0u);
    EXPECT_EQ(block[0], 0);  // fog is registered but not active yet
    renderer_update_features(r);
    renderer_build_lighting_block(r, block.data());
    EXPECT_EQ(block[0], 0xAB);
    // Fog fills offsets 0..159 and byte 160 is already the next member's default, so the copy
    // stops at the member's 160-byte size.
    EXPECT_EQ(block[159], 0xAB);
    EXPECT_EQ(block[160], 0);
    // The renderer's own defaults sit at the member offsets.
    struct Word { u32 offset; u32 value; } words[] = {
        {1200, 0xFFFFFFFFu}, {1204, 0x3F800000u}, {256, 0xFFFFFFFFu}, {1248 + 16, 0xFFFFFFFFu},
        {1296 + 4, 0xFFFFFFFFu}, {1312 + 4, 0xFFFFFFFFu}, {768 + 87 * 4, 0xFFFFFFFFu},
    };
    // Each expected word is read with memcpy, which avoids an unaligned u32 load, and the offset
    // is streamed so a failure names the word.
    for (const Word& w : words) {
        u32 v;
        memcpy(&v, &block[w.offset], 4);
        EXPECT_EQ(v, w.value) << w.offset;
    }
    // Every nonzero byte past fog's range must belong to one of the listed words. For example, a
    // word of 0xFFFFFFFF adds four expected nonzero bytes, so any other default that is not zero
    // makes the counts differ.
    u32 nonzero = 0, expected = 0;
    for (u32 i = 160; i < RENDERER_LIGHTING_BLOCK_SIZE; ++i) nonzero += block[i] != 0;
    for (const Word& w : words)
        for (u32 k = 0; k < 4; ++k) expected += ((w.value >> (8 * k)) & 0xFF) != 0;
    EXPECT_EQ(nonzero, expected);  // nothing else is set
}

// Walks renderer_lighting_members in order. Each member must start where the previous one ended,
// the first at 0, so the table tiles the block with no gaps or overlaps.
TEST_F(RendererUniforms, MembersLieAtTheirOffsets) {
    u32 end = 0;
    for (const RendererLightingMember& m : renderer_lighting_members) {
        EXPECT_EQ(m.offset, end) << m.name;
        end = m.offset + m.size;
        // The feature is named after the member name without its first character, which gives
        // every member its own owner.
        RendererFeatureHandle f = add(m.name + 1);  // "KxFogInput" and so on
        // The fill byte is offset/16 + 1: 1 at offset 0 and 11 at offset 160. Neighbouring members
        // therefore get different bytes, so a copy at the wrong offset shows.
        std::vector<u8> bytes(m.size, (u8)(m.offset / 16 + 1));
        ASSERT_NE(renderer_set_uniforms(r, f, m.name, bytes.data(), m.size), nullptr) << m.name;
    }
    // The last member must end exactly at RENDERER_LIGHTING_BLOCK_SIZE.
    EXPECT_EQ(end, (u32)RENDERER_LIGHTING_BLOCK_SIZE);
    renderer_update_features(r);
    std::vector<u8> block(RENDERER_LIGHTING_BLOCK_SIZE);
    renderer_build_lighting_block(r, block.data());
    for (const RendererLightingMember& m : renderer_lighting_members) {
        // Checking both the first and the last byte of each member catches a shifted copy as well
        // as a truncated one.
        EXPECT_EQ(block[m.offset], (u8)(m.offset / 16 + 1)) << m.name;
        EXPECT_EQ(block[m.offset + m.size - 1], (u8)(m.offset / 16 + 1)) << m.name;
    }
}

// Removing a feature drops the plain blocks it owned, while a lighting member it owned stays,
// reverts to its defaults, loses its owner (-1) and marks the lighting block dirty.
TEST_F(RendererUniforms, RemovalReturnsDefaultedBlocksAndDropsTheOthers) {
    RendererFeatureHandle fog = add("fog");
    std::vector<u8> bytes(160, 5);
    renderer_set_uniforms(r, fog, "_KxFogInput", bytes.data(), 160);
    renderer_set_uniforms(r, fog, "_FogOwnParams", bytes.data(), 32);
    u32 count = r->uniform_blocks.count;
    // Clearing the flag first proves that the removal itself sets lighting_dirty again.
    r->lighting_dirty = 0;
    renderer_remove_feature(r, fog);
    // Only _FogOwnParams goes; _KxFogInput remains, so the count falls by exactly one.
    EXPECT_EQ(r->uniform_blocks.count, count - 1);
    EXPECT_EQ(renderer_uniform_block(r, fnv1a32_cstr("_FogOwnParams")), nullptr);
    const RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr("_KxFogInput"));
    EXPECT_EQ(b->owner, -1);
    EXPECT_EQ(((const u8*)b->data)[0], 0);
    EXPECT_EQ(r->lighting_dirty, 1u);
    // A defaulted block may be taken again by another feature.
    RendererFeatureHandle next = add("fog2");
    // With owner -1 the block is unclaimed, so a new feature's full-size write succeeds.
    EXPECT_NE(renderer_set_uniforms(r, next, "_KxFogInput", bytes.data(), 160), nullptr);
}

// renderer_find_uniform_block serves blocks that a pipeline declares by hash and size. The test
// walks four cases: no entry, an unowned block that is too small, an owned block that is too
// small, and a block that is large enough.
TEST_F(RendererUniforms, BlocksDeclaredByPipelines) {
    LogCapture log;
    // No entry: a zeroed block, with one warning.
    u32 unknown = fnv1a32_cstr("_Unknown");
    // An unknown hash gets a zeroed block of the declared size. The second lookup returns the same
    // pointer without creating another block.
    const u8* zeros = (const u8*)renderer_find_uniform_block(r, unknown, 64);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(zeros[63], 0);
    EXPECT_EQ(renderer_find_uniform_block(r, unknown, 64), zeros);
    char warning[160];
    snprintf(warning, sizeof warning,
             "renderer: uniform block (name hash %x) is declared by a pipeline but no feature sets it: bound as zeros", unknown);
    EXPECT_TRUE(log.has("rendering", warning)) << (log.count ? log.messages[0] : "");
    // Two lookups produce one warning, so the warning is not repeated for the same block.
    EXPECT_EQ(log.count, 1u);
    // Unowned and smaller: grown, zeroed.
    const u8* grown = (const u8*)renderer_find_uniform_block(r, unknown, 128);
    EXPECT_EQ(renderer_uniform_block(r, unknown)->size, 128u);
    EXPECT_EQ(grown[127], 0);
    // Owned and smaller than declared: a zero-padded copy of the feature's bytes, one error.
    RendererFeatureHandle f = add("f");
    u8 bytes[16];
    memset(bytes, 3, sizeof bytes);
    renderer_set_uniforms(r, f, "_Owned", bytes, 16);
    // The update makes f active, so its bytes rather than defaults are used below.
    renderer_update_features(r);
    // The owned block holds 16 bytes but the pipeline declares 32, so the lookup returns a copy:
    // bytes 0..15 are the feature's and bytes 16..31 are zero.
    const u8* padded = (const u8*)renderer_find_uniform_block(r, fnv1a32_cstr("_Owned"), 32);
    EXPECT_EQ(padded[15], 3);
    EXPECT_EQ(padded[16], 0);
    EXPECT_EQ(padded[31], 0);
    bytes[0] = 4;
    renderer_set_uniforms(r, f, "_Owned", bytes, 16);
    // The padded copy is refreshed on lookup, so the new first byte appears. The error is logged
    // only once, which leaves two messages in total with the earlier warning.
    padded = (const u8*)renderer_find_uniform_block(r, fnv1a32_cstr("_Owned"), 32);
    EXPECT_EQ(padded[0], 4);
    EXPECT_TRUE(log.has("rendering", "renderer: named uniform block _Owned set with 16 bytes, pipeline declares 32; bound zero-padded"));
    EXPECT_EQ(log.count, 2u);
    // Large enough: the block's own data; the renderer's defaults while the owner is inactive.
    EXPECT_EQ(renderer_find_uniform_block(r, fnv1a32_cstr("_Owned"), 16), renderer_uniform_block(r, fnv1a32_cstr("_Owned"))->data);
    RendererFeatureHandle water = add("water");
    u8 w[192] = {9};
    renderer_set_uniforms(r, water, "_KxWaterInput", w, 192);
    const RendererUniformBlock* wb = renderer_uniform_block(r, fnv1a32_cstr("_KxWaterInput"));
    // Water is registered but not yet active, so the lookup returns the block's default_data;
    // after the update it returns data.
    EXPECT_EQ(renderer_find_uniform_block(r, wb->name_hash, 192), wb->default_data);
    renderer_update_features(r);
    EXPECT_EQ(renderer_find_uniform_block(r, wb->name_hash, 192), wb->data);
}

// The light inputs are derived from scene_params. The main light comes from light 0 with valid set
// to 1; the sun's intensity is shading_intensity times pi, so 2 gives 2π; the ambient is scaled by
// ambient_exposed.
TEST_F(RendererUniforms, LightInputs) {
    RendererMainLightInput main = {}, sun = {};
    renderer_main_light_input(&main, r);
    EXPECT_EQ(main.valid, 1u);
    EXPECT_EQ(main.intensity, r->light_intensities[0]);
    EXPECT_EQ(main.direction[1], r->scene_params.lights[0].direction[1]);
    r->scene_params.lights[0].shading_intensity = 2.0f;
    renderer_sun_input(&sun, r);
    EXPECT_FLOAT_EQ(sun.intensity, 2.0f * (f32)M_PI);
    r->scene_params.ambient_exposed = 2.0f;
    f32 ambient[3];
    renderer_ambient_input(ambient, r);
    EXPECT_FLOAT_EQ(ambient[2], 2.0f * r->scene_params.ambient[2]);
    r->scene_params.light_count = 0;
    const RendererMainLightInput zero = {};
    // Filling with 0xFF first means any byte that is left unwritten when there are no lights fails
    // the comparison with a zeroed struct.
    memset(&main, 0xFF, sizeof main);
    renderer_main_light_input(&main, r);
    EXPECT_EQ(memcmp(&main, &zero, sizeof zero), 0);
    // The sun input shares the main light's struct type and is also fully zeroed when light_count
    // is 0.
    renderer_sun_input(&sun, r);
    EXPECT_EQ(memcmp(&sun, &zero, sizeof zero), 0);
    EXPECT_EQ(renderer_projection_params(r)[0], 2.0f);
}

// renderer_scene_params uploads within a GPU frame and clears scene_params_dirty. A second call in
// the same frame returns a byte-identical binding, and only a dirty flag forces a new upload at a
// different offset.
TEST_F(RendererUniforms, SceneParamsUploadOncePerFrameUnlessDirty) {
    gpu_begin_frame();
    RendererUniformBinding a = {}, b = {};
    renderer_scene_params(&a, r);
    EXPECT_EQ(r->scene_params_dirty, 0u);
    EXPECT_EQ(a.size, (u32)RENDERER_SCENE_PARAMS_SIZE);
    renderer_scene_params(&b, r);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    r->scene_params_dirty = 1;
    renderer_scene_params(&b, r);
    EXPECT_NE(a.offset, b.offset);
    gpu_end_frame();
}

}  // namespace
