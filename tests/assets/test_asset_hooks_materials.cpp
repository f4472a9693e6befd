// Material and particle material dependencies: per pass the material shader description, the
// keyword-hashed variant chosen with the running renderer's modes, and the source; then textures.
#include "app/kx_app.h"
#include "engine/assets/asset_hooks.h"
#include "engine/assets/material_blob.h"
#include "engine/rendering/materials/renderer_material_hooks.h"
#include "engine/rendering/renderer.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <memory>

#include "assets/hook_test_blobs.h"
#include "lib/reflect_test_support.h"
#include "test_support.h"

namespace {

// Checks the material and particle-material dependency hooks against blob images built with
// TestBlob. Every handle slot starts as kUntouched, so a test can tell which slots the finish hook
// wrote and which it skipped. RendererInApp publishes an app record holding a RendererState, and
// the listing hook reads its modes while building variant names, so it must be alive during the
// listing call. Each test lists dependencies, compares the paths in order, then passes handles
// back in that same order through a finish context and checks where each one landed.
const u64 kUntouched = 0xDEADBEEFCAFEF00Dull;

// The variant path the renderer names for a stem and a sorted keyword list.
std::string variant_path(const char* stem, const std::vector<std::string>& keywords) {
    // Keywords are joined with '|' and no trailing separator, so {"A", "B"} hashes "A|B" and
    // {"ALPHA"} hashes just "ALPHA"; callers must pass the list already sorted.
    std::string joined;
    for (size_t i = 0; i < keywords.size(); ++i) joined += (i ? "|" : "") + keywords[i];
    char buf[256];
    // With no keywords there is no hash in the name at all, e.g. "cooked/shaders/water_d3d12.kxa".
    if (keywords.empty()) {
        snprintf(buf, sizeof buf, "cooked/shaders/%s_d3d12.kxa", stem);
    } else {
        // The 64-bit key is printed as lowercase hex with no zero padding.
        snprintf(buf, sizeof buf, "cooked/shaders/%s_%llx_d3d12.kxa", stem, (unsigned long long)fnv1a64(joined.data(), joined.size()));
    }
    return buf;
}

// The renderer's mode switches the material hooks read.
struct RendererModes {
    // alpha_coverage is a mode number: in the cases below, 1 yields KX_RENDERER_ALPHA_COVERAGE_HW
    // and 2 yields KX_RENDERER_ALPHA_COVERAGE_MASK.
    b32 gbuffer, taau, view_modes;
    u32 alpha_coverage;
};

// Publishes an app record whose registry holds a renderer with `modes` (after `others` other systems).
struct RendererInApp {
    KxApp app = {};
    RendererState renderer = {};
    explicit RendererInApp(RendererModes modes, u32 others = 0) {
        renderer.gbuffer_enabled = modes.gbuffer;
        renderer.taau_enabled = modes.taau;
        renderer.view_modes_enabled = modes.view_modes;
        renderer.alpha_coverage_mode = modes.alpha_coverage;
        // Filler systems registered under ids 1000, 1001, … push the renderer into a later slot,
        // so lookup by its type-name hash is what finds it.
        for (u32 i = 0; i < others; ++i) kx_app_register_system(&app, 1000 + i, &app);
        kx_app_register_system(&app, fnv1a32_cstr("RendererState"), &renderer);
        // The record is published globally and cleared again in the destructor, so at most one of
        // these should be alive at a time.
        kx_app_set(&app);
    }
    ~RendererInApp() { kx_app_set(nullptr); }
};

struct Keyword { const char* name; const char* value; };

// Each MaterialKeywordBlob record is 16 bytes: name string at 0, value string at 8. Empty strings
// are left unwritten, and an empty list writes no array, leaving the field zero.
void keywords(TestBlob& b, u32 field, const std::vector<Keyword>& list) {
    if (list.empty()) return;
    u32 at = b.array(field, (u32)list.size(), 16, "MaterialKeywordBlob", 4);
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name[0]) b.string(at + (u32)i * 16, list[i].name);
        if (list[i].value[0]) b.string(at + (u32)i * 16 + 8, list[i].value);
    }
}

// An empty source marks a pass that the hooks skip, and phase is stored as a raw u32.
struct Pass { const char* source; u32 phase; std::vector<Keyword> keywords; };
struct Property { const char* name; u32 type; const char* path; };

// A MaterialPropertyBlob record is 36 bytes: name at 0, type at 8, and a texture reference at 12
// whose handle lies MATERIAL_PROPERTY_TEXTURE_HANDLE further on. A MaterialPassBlob record is 100
// bytes: source at 0, phase at 8, two handles at 68 and 76, and keywords at 84.
struct MaterialFixture : TestBlob {
    u32 props_at = 0, passes_at = 0;
    MaterialFixture(const char* source, const std::vector<Keyword>& main_keywords, const std::vector<Pass>& passes,
                    const std::vector<Property>& props, b32 alpha_cutoff = 0, b32 alpha_to_coverage = 0)
        : TestBlob(sizeof(MaterialBlobAsset)) {
        if (source[0]) string(offsetof(MaterialBlobAsset, shader_source), source);
        // Both main handles are seeded so that a skipped write shows up as kUntouched rather than
        // zero.
        put<u64>(offsetof(MaterialBlobAsset, material_shader_handle), kUntouched);
        put<u64>(offsetof(MaterialBlobAsset, variant_handle), kUntouched);
        put<u32>(offsetof(MaterialBlobAsset, alpha_cutoff), alpha_cutoff);
        put<u32>(offsetof(MaterialBlobAsset, alpha_to_coverage), alpha_to_coverage);
        keywords(*this, offsetof(MaterialBlobAsset, keywords), main_keywords);
        if (!props.empty()) {
            props_at = array(offsetof(MaterialBlobAsset, properties), (u32)props.size(), 36, "MaterialPropertyBlob", 4);
            for (size_t i = 0; i < props.size(); ++i) {
                u32 p = props_at + (u32)i * 36;
                string(p, props[i].name);
                put<u32>(p + 8, props[i].type);
                if (props[i].path[0]) string(p + 12, props[i].path);
                put<u64>(p + 12 + MATERIAL_PROPERTY_TEXTURE_HANDLE, kUntouched);
            }
        }
        if (!passes.empty()) {
            passes_at = array(offsetof(MaterialBlobAsset, passes), (u32)passes.size(), 100, "MaterialPassBlob", 4);
            for (size_t i = 0; i < passes.size(); ++i) {
                u32 p = passes_at + (u32)i * 100;
                if (passes[i].source[0]) string(p, passes[i].source);
                put<u32>(p + 8, passes[i].phase);
                put<u64>(p + 68, kUntouched);
                put<u64>(p + 76, kUntouched);
                keywords(*this, p + 84, passes[i].keywords);
            }
        }
        finish("MaterialBlobAsset");
    }
    // which 0 reads the pass's material description handle and which 1 its variant handle. The
    // pass source takes a handle in the list but has no slot here.
    u64 pass_handle(u32 pass, u32 which) const { return get_at<u64>(image, passes_at + pass * 100 + 68 + which * 8); }
    u64 texture_handle(u32 prop) const { return get_at<u64>(image, props_at + prop * 36 + 12 + MATERIAL_PROPERTY_TEXTURE_HANDLE); }
};

// The listed items are allocated from `a`, so the arena must outlive every use of the returned
// list.
AssetDependencyList list_material(const MaterialFixture& m, Allocator* a) {
    AssetDependencyList list = {};
    EXPECT_EQ(material_list_dependencies(&list, m.image, 0, 0, a), &list);
    return list;
}

// A lit material: main pass with NORMAL_MAP and QUALITY=HIGH, a shadow pass, a disabled pass, an
// outline pass; textures around an empty texture, a float and a render target.
MaterialFixture* lit_material(b32 alpha_cutoff = 0, b32 alpha_to_coverage = 0) {
    // The main keywords come out as NORMAL_MAP and QUALITY_HIGH. A value joins its name with '_',
    // and the entry with an empty name is dropped. The disabled second pass and the empty or
    // render-target textures add nothing, giving 3 + 3 + 3 + 2 = 11 entries.
    return new MaterialFixture("/shaders/lit.glsl", {{"NORMAL_MAP", ""}, {"QUALITY", "HIGH"}, {"", "IGNORED"}},
                               {{"/shaders/lit_shadow.glsl", 0, {{"ALPHA", ""}}}, {"", 3, {}}, {"/shaders/outline.glsl", 3, {}}},
                               {{"albedo", MAT_PROP_TEXTURE, "/textures/rock"},
                                {"roughness", MAT_PROP_FLOAT, ""},
                                {"detail", MAT_PROP_TEXTURE, ""},
                                {"mirror", MAT_PROP_RENDER_TARGET, "/rt/mirror"},
                                {"moss", MAT_PROP_TEXTURE, "/textures/moss"}},
                               alpha_cutoff, alpha_to_coverage);
}

TEST(MaterialDependencies, GBufferRendererChoosesTheHashedVariant) {
    ArenaAllocator heap;
    RendererInApp r({1, 0, 0, RENDERER_ALPHA_COVERAGE_HW});
    std::unique_ptr<MaterialFixture> m(lit_material());
    AssetDependencyList list = list_material(*m, heap.get());
    std::vector<std::string> expected = {
        "/shaders/lit_material.kxt",
        variant_path("lit", {"KX_RENDERER_GBUFFER", "NORMAL_MAP", "QUALITY_HIGH"}),
        "/shaders/lit.glsl",
        "/shaders/lit_shadow_material.kxt",
        variant_path("lit_shadow", {"ALPHA"}),  // the shadow pass keeps its own keywords
        "/shaders/lit_shadow.glsl",
        "/shaders/outline_material.kxt",
        variant_path("outline", {"KX_RENDERER_GBUFFER"}),
        "/shaders/outline.glsl",
        "/textures/rock",
        "/textures/moss",
    };
    // Each enabled pass contributes a description, a variant and a source, in that order. Textures
    // come last, in property order.
    EXPECT_EQ(dependency_paths(list), expected);
    // Shader and texture entries carry none of the raw, typehash or compressed flags that
    // side-file entries set.
    for (u32 i = 0; i < list.count; ++i) {
        EXPECT_EQ(list.items[i].raw, 0u);
        EXPECT_EQ(list.items[i].typehash, 0u);
        EXPECT_EQ(list.items[i].compressed, 0u);
    }
    // The key of the worked example, written out.
    u64 key = fnv1a64("KX_RENDERER_GBUFFER|NORMAL_MAP|QUALITY_HIGH", 43);
    char path[128];
    snprintf(path, sizeof path, "cooked/shaders/lit_%llx_d3d12.kxa", (unsigned long long)key);
    EXPECT_EQ(expected[1], path);
}

TEST(MaterialDependencies, RendererModesDecideTheKeywords) {
    struct Case {
        RendererModes renderer;
        b32 has_renderer;
        b32 cutoff, coverage;
        // Across these cases the alpha keyword appears only when a renderer is present and the
        // material sets both cutoff and coverage. TAAU on its own also brings in
        // KX_RENDERER_GBUFFER.
        std::vector<std::string> main;  // the main pass's keywords after the renderer's
    } cases[] = {
        {{0, 0, 0, 0}, 0, 1, 1, {"NORMAL_MAP", "QUALITY_HIGH"}},
        {{0, 1, 0, 2}, 1, 0, 0, {"KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU", "NORMAL_MAP", "QUALITY_HIGH"}},
        {{0, 0, 0, 2}, 1, 1, 1, {"KX_RENDERER_ALPHA_COVERAGE_MASK", "NORMAL_MAP", "QUALITY_HIGH"}},
        {{0, 0, 0, 1}, 1, 1, 1, {"KX_RENDERER_ALPHA_COVERAGE_HW", "NORMAL_MAP", "QUALITY_HIGH"}},
        {{0, 0, 0, 2}, 1, 1, 0, {"NORMAL_MAP", "QUALITY_HIGH"}},
        {{0, 0, 0, 2}, 1, 0, 1, {"NORMAL_MAP", "QUALITY_HIGH"}},
        {{1, 0, 0, 2}, 1, 1, 1, {"KX_RENDERER_GBUFFER", "NORMAL_MAP", "QUALITY_HIGH"}},
        {{0, 0, 1, 0}, 1, 0, 0, {"KX_RENDERER_VIEW_MODES", "NORMAL_MAP", "QUALITY_HIGH"}},
    };
    for (const Case& c : cases) {
        ArenaAllocator heap;
        // With no renderer no app record is published, so no KX_RENDERER_ keyword is added.
        std::unique_ptr<RendererInApp> r(c.has_renderer ? new RendererInApp(c.renderer) : nullptr);
        std::unique_ptr<MaterialFixture> m(lit_material(c.cutoff, c.coverage));
        AssetDependencyList list = list_material(*m, heap.get());
        // The count is fixed at 11 whatever the modes, because the modes change only the variant
        // names.
        ASSERT_EQ(list.count, 11u);
        EXPECT_EQ(list.items[1].path, variant_path("lit", c.main)) << c.main.size();
        // The shadow pass (phase 0) gets no renderer keyword in any case.
        EXPECT_EQ(list.items[4].path, variant_path("lit_shadow", {"ALPHA"}));
    }
}

TEST(MaterialDependencies, APassWithoutKeywordsOnAPlainRendererNamesTheBaseVariant) {
    ArenaAllocator heap;
    RendererInApp r({0, 0, 0, 1});
    // The stem is taken after the backslash with the extension dropped, so "water" names both the
    // description under /shaders/ and the base variant. The source path is listed verbatim.
    MaterialFixture m("shaders\\water.glsl", {}, {}, {});
    AssetDependencyList list = list_material(m, heap.get());
    EXPECT_EQ(dependency_paths(list), (std::vector<std::string>{"/shaders/water_material.kxt", "cooked/shaders/water_d3d12.kxa",
                                                                "shaders\\water.glsl"}));
}

TEST(MaterialDependencies, NoShadersAndNoTexturesListNothing) {
    ArenaAllocator heap;
    MaterialFixture bare("", {{"NORMAL_MAP", ""}}, {{"", 1, {}}, {"", 0, {}}}, {{"roughness", MAT_PROP_FLOAT, ""}});
    AssetDependencyList list = list_material(bare, heap.get());
    // With nothing to list, the hook allocates nothing and items stays null.
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.items, nullptr);

    MaterialFixture textures_only("", {}, {{"", 1, {}}}, {{"albedo", MAT_PROP_TEXTURE, "/t/a"}, {"rt", MAT_PROP_RENDER_TARGET, "/rt/b"}});
    list = list_material(textures_only, heap.get());
    // The render-target property is skipped even though it has a path.
    EXPECT_EQ(dependency_paths(list), (std::vector<std::string>{"/t/a"}));
    AssetHandle h = 77;
    AssetFinishContext c = finish_context(textures_only.image, &h, 1);
    EXPECT_EQ(material_finish(&c), textures_only.image);
    // With no shader entries in front, the first texture takes handle 0.
    EXPECT_EQ(textures_only.texture_handle(0), 77u);
    EXPECT_EQ(textures_only.texture_handle(1), kUntouched);
}

TEST(MaterialDependencies, AtMostEightPassesAreListedAndFinished) {
    ArenaAllocator heap;
    std::vector<Pass> passes;
    std::vector<std::string> sources;
    for (u32 i = 0; i < 9; ++i) sources.push_back("/shaders/p" + std::to_string(i) + ".glsl");
    for (u32 i = 0; i < 9; ++i) passes.push_back({sources[i].c_str(), 2, {}});
    MaterialFixture m("/shaders/main.glsl", {}, passes, {{"albedo", MAT_PROP_TEXTURE, "/t/a"}});
    AssetDependencyList list = list_material(m, heap.get());
    // The main pass counts as one of the eight, so main plus seven extra passes give 8 × 3
    // entries, and p7 and p8 are dropped. The texture brings the total to 25.
    ASSERT_EQ(list.count, 3u * 8 + 1);
    // Index 23 = 3 main entries + 3 × 6 for p0..p5 + 2: the source of p6.
    EXPECT_STREQ(list.items[3 * 7 + 2].path, "/shaders/p6.glsl");
    EXPECT_STREQ(list.items[24].path, "/t/a");

    std::vector<AssetHandle> h;
    for (u32 i = 0; i < list.count; ++i) h.push_back(500 + i);
    AssetFinishContext c = finish_context(m.image, h.data(), list.count);
    material_finish(&c);
    EXPECT_EQ(m.get_at<u64>(m.image, offsetof(MaterialBlobAsset, material_shader_handle)), 500u);
    EXPECT_EQ(m.get_at<u64>(m.image, offsetof(MaterialBlobAsset, variant_handle)), 501u);
    for (u32 p = 0; p < 7; ++p) {
        // Extra pass p starts at handle 500 + 3 + 3p; its source handle, 505 + 3p, has no slot.
        EXPECT_EQ(m.pass_handle(p, 0), 503u + 3 * p);
        EXPECT_EQ(m.pass_handle(p, 1), 504u + 3 * p);
    }
    EXPECT_EQ(m.pass_handle(7, 0), kUntouched);
    EXPECT_EQ(m.pass_handle(8, 1), kUntouched);
    // The texture sits after the 24 shader entries: 500 + 24.
    EXPECT_EQ(m.texture_handle(0), 524u);
}

TEST(MaterialDependencies, FinishStoresEachPassAndTextureHandle) {
    std::unique_ptr<MaterialFixture> m(lit_material());
    std::vector<AssetHandle> h;
    // The handles differ in both 32-bit halves, e.g. h[1] = 0x200000001, so a store that kept only
    // one half would not match.
    for (u32 i = 0; i < 11; ++i) h.push_back(0x100000000ull * (i + 1) + i);
    AssetFinishContext c = finish_context(m->image, h.data(), 11);
    EXPECT_EQ(material_finish(&c), m->image);
    EXPECT_EQ(m->get_at<u64>(m->image, offsetof(MaterialBlobAsset, material_shader_handle)), h[0]);
    EXPECT_EQ(m->get_at<u64>(m->image, offsetof(MaterialBlobAsset, variant_handle)), h[1]);
    // h[2], the main source, and h[5], pass 0's source, are consumed without being stored. The
    // disabled pass takes no handles, so the outline pass starts at h[6].
    EXPECT_EQ(m->pass_handle(0, 0), h[3]);
    EXPECT_EQ(m->pass_handle(0, 1), h[4]);
    EXPECT_EQ(m->pass_handle(1, 0), kUntouched);  // the disabled pass
    EXPECT_EQ(m->pass_handle(2, 0), h[6]);
    EXPECT_EQ(m->pass_handle(2, 1), h[7]);
    EXPECT_EQ(m->texture_handle(0), h[9]);
    EXPECT_EQ(m->texture_handle(2), kUntouched);  // empty path
    EXPECT_EQ(m->texture_handle(3), kUntouched);  // render target
    EXPECT_EQ(m->texture_handle(4), h[10]);
}

TEST(MaterialDependencies, FinishWritesNothingPastTheHandlesGiven) {
    std::unique_ptr<MaterialFixture> m(lit_material());
    AssetHandle h[4] = {1, 2, 3, 4};
    AssetFinishContext c = finish_context(m->image, h, 4);
    EXPECT_EQ(material_finish(&c), m->image);
    EXPECT_EQ(m->get_at<u64>(m->image, offsetof(MaterialBlobAsset, variant_handle)), 2u);
    // Pass 0 would need h[3] through h[5]. With only four handles it is left wholly untouched
    // rather than half written.
    EXPECT_EQ(m->pass_handle(0, 0), kUntouched);
    EXPECT_EQ(m->pass_handle(2, 1), kUntouched);
    EXPECT_EQ(m->texture_handle(4), kUntouched);
}

TEST(MaterialDependencies, TheRendererIsFoundWhereverTheHostRegisteredIt) {
    ArenaAllocator heap;
    std::unique_ptr<MaterialFixture> m(lit_material());
    std::string gbuffer = variant_path("lit", {"KX_RENDERER_GBUFFER", "NORMAL_MAP", "QUALITY_HIGH"});
    std::string taau = variant_path("lit", {"KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU", "NORMAL_MAP", "QUALITY_HIGH"});
    {
        // Each scope publishes and then clears its own record, so the listing sees only the
        // renderer alive at that moment.
        RendererInApp first({1, 0, 0, 1});
        EXPECT_EQ(list_material(*m, heap.get()).items[1].path, gbuffer);
    }
    {
        // A host made again, with the renderer in another slot.
        RendererInApp second({0, 1, 0, 1}, 3);
        EXPECT_EQ(list_material(*m, heap.get()).items[1].path, taau);
    }
    // After both scopes the app record is cleared, and the name falls back to the material's own
    // keywords.
    EXPECT_EQ(list_material(*m, heap.get()).items[1].path, variant_path("lit", {"NORMAL_MAP", "QUALITY_HIGH"}));
}

std::vector<Keyword> many_keywords(u32 n, std::vector<std::string>* storage) {
    // The Keyword pointers are taken only after storage has stopped growing, because a push_back
    // that reallocates would move short strings and invalidate earlier c_str() pointers.
    storage->clear();
    for (u32 i = 0; i < n; ++i) storage->push_back("K" + std::to_string(100 + i));
    std::vector<Keyword> out;
    for (const std::string& s : *storage) out.push_back({s.c_str(), ""});
    return out;
}

TEST(MaterialDependencies, TwentyDeclaredKeywordsFitWithEveryRendererKeyword) {
    ArenaAllocator heap;
    // Cutoff and coverage are both set on the material below, which is what lets mode 2 add the
    // mask keyword.
    RendererInApp r({0, 1, 1, 2});  // adds GBUFFER, TAAU, VIEW_MODES and the alpha mask: 24 in all
    std::vector<std::string> names;
    MaterialFixture m("/shaders/lit.glsl", many_keywords(20, &names), {}, {}, 1, 1);
    LogCapture log;
    AssetDependencyList list = list_material(m, heap.get());
    ASSERT_EQ(list.count, 3u);
    std::vector<std::string> all(names.begin(), names.end());
    for (const char* k : {"KX_RENDERER_ALPHA_COVERAGE_MASK", "KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU", "KX_RENDERER_VIEW_MODES"})
        all.push_back(k);
    // "K1xx" sorts before "KX_" because '1' < 'X', so the renderer keywords end up after the
    // declared ones.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(list.items[1].path, variant_path("lit", all));
    EXPECT_EQ(log.count, 0u);
}

TEST(MaterialDependencies, MoreKeywordsThanFitFailTheMaterial) {
    ArenaAllocator heap;
    std::vector<std::string> names;
    std::vector<Keyword> too_many = many_keywords(21, &names);
    MaterialFixture m("/shaders/lit.glsl", {}, {{"/shaders/lit_shadow.glsl", 0, too_many}}, {{"albedo", MAT_PROP_TEXTURE, "/t/a"}});
    LogCapture log;
    AssetDependencyList list = list_material(m, heap.get());
    // A single over-long pass fails the whole material: not even the main pass or the texture is
    // listed.
    EXPECT_EQ(list.count, 0u);
    EXPECT_TRUE(log.has("assets", "material_list_dependencies: pass '/shaders/lit_shadow.glsl' declares 21 keywords, at most 20 "
                                  "fit; the material fails"));
    AssetFinishContext c = finish_context(m.image, nullptr, 0);
    // After a failed listing, finish returns null and writes no handle.
    EXPECT_EQ(material_finish(&c), nullptr);
    EXPECT_EQ(m.pass_handle(0, 0), kUntouched);

    // The pass function itself refuses without writing past the list.
    AssetDependencyList one = {};
    one.items = (AssetDependency*)allocator_alloc(heap.get(), 3 * sizeof(AssetDependency), 16, 1);
    // The pass record's source string and keyword array are handed over by address inside the
    // image.
    u32 filled = material_pass_list_dependencies(&one, 0, (const StringBlob*)((u8*)m.image + m.passes_at),
                                                 (const BlobArray*)((u8*)m.image + m.passes_at + 84), 1, 1, 1, 2, heap.get());
    // The pass function returns how many entries it filled, here zero.
    EXPECT_EQ(filled, 0u);
    EXPECT_EQ(one.items[0].path, nullptr);
    EXPECT_TRUE(log.has("assets", "material_pass_list_dependencies: pass '/shaders/lit_shadow.glsl' declares 21 keywords, at most 20 fit"));
}

struct ParticleFixture : TestBlob {
    u32 props_at = 0;
    // The particle blob is 176 bytes: source string at 56, three handle slots at 80, 88 and 96,
    // and the property array at 156.
    ParticleFixture(const char* source, const std::vector<Property>& props) : TestBlob(176) {
        if (source[0]) string(56, source);
        for (u32 at : {80u, 88u, 96u}) put<u64>(at, kUntouched);
        props_at = array(156, (u32)props.size(), 36, "MaterialPropertyBlob", 4);
        for (size_t i = 0; i < props.size(); ++i) {
            u32 p = props_at + (u32)i * 36;
            string(p, props[i].name);
            put<u32>(p + 8, props[i].type);
            if (props[i].path[0]) string(p + 12, props[i].path);
            put<u64>(p + 12 + MATERIAL_PROPERTY_TEXTURE_HANDLE, kUntouched);
        }
        finish("ParticleMaterialBlobAsset");
    }
    u64 texture_handle(u32 prop) const { return get_at<u64>(image, props_at + prop * 36 + 12 + MATERIAL_PROPERTY_TEXTURE_HANDLE); }
};

TEST(ParticleMaterialDependencies, ShadersThenTexturesWithoutKeywordVariants) {
    ArenaAllocator heap;
    RendererInApp r({1, 1, 1, 2});  // not consulted: particle materials have no variants
    ParticleFixture p("/fx/shaders/spark.glsl", {{"sprite", MAT_PROP_TEXTURE, "/fx/spark"}, {"glow", MAT_PROP_TEXTURE, ""}});
    AssetDependencyList list = {};
    particle_material_list_dependencies(&list, p.image, 0, 0, heap.get());
    // Every listing is fixed: description, compute variant (_cs), plain variant, source, then
    // textures, with no keyword hash whatever the renderer modes.
    EXPECT_EQ(dependency_paths(list), (std::vector<std::string>{"/shaders/spark_material.kxt", "cooked/shaders/spark_cs_d3d12.kxa",
                                                                "cooked/shaders/spark_d3d12.kxa", "/fx/shaders/spark.glsl",
                                                                "/fx/spark"}));
    AssetHandle h[5] = {1, 2, 3, 4, 5};
    AssetFinishContext c = finish_context(p.image, h, 5);
    EXPECT_EQ(particle_material_finish(&c), p.image);
    // Slots 80, 88 and 96 take handles 0 to 2. Handle 3, the source, is not stored, and the first
    // texture gets handle 4.
    EXPECT_EQ(p.get_at<u64>(p.image, 80), 1u);
    EXPECT_EQ(p.get_at<u64>(p.image, 88), 2u);
    EXPECT_EQ(p.get_at<u64>(p.image, 96), 3u);
    EXPECT_EQ(p.texture_handle(0), 5u);
    EXPECT_EQ(p.texture_handle(1), kUntouched);
}

TEST(ParticleMaterialDependencies, WithoutASourceTexturesStartAtHandleZero) {
    ArenaAllocator heap;
    ParticleFixture p("", {{"sprite", MAT_PROP_TEXTURE, "/fx/spark"}, {"smoke", MAT_PROP_TEXTURE, "/fx/smoke"}});
    AssetDependencyList list = {};
    particle_material_list_dependencies(&list, p.image, 0, 0, heap.get());
    // With no source none of the three shader entries is listed, so the textures take handles 0
    // and 1 and slot 80 keeps its seed.
    EXPECT_EQ(dependency_paths(list), (std::vector<std::string>{"/fx/spark", "/fx/smoke"}));
    AssetHandle h[2] = {31, 32};
    AssetFinishContext c = finish_context(p.image, h, 2);
    particle_material_finish(&c);
    EXPECT_EQ(p.get_at<u64>(p.image, 80), kUntouched);
    EXPECT_EQ(p.texture_handle(0), 31u);
    EXPECT_EQ(p.texture_handle(1), 32u);
}

}  // namespace
