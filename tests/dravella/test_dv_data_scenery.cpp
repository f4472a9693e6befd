// The 64 landmark models that the build writes beside the program with dv_data: each a cooked
// model of one submesh with the renderer's default material whose decoded positions span exactly
// the kind's height from its lowest point; far models (and the canyon's middle models) are coarser
// than the near ones.
#include <float.h>
#include <math.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "dravella/dv_scenery.h"
#include "dv_world_fixture.h"
#include "engine/assets/asset_cook.h"
#include "engine/assets/model_blob.h"
#include "engine/rendering/models/mesh_stream.h"
#include "lib/hash.h"
#include "lib/lane_test_harness.h"

namespace {

std::vector<u8> scenery_build_file(const std::string& path) {
    std::ifstream f(dv_exe_folder() + "/" + path, std::ios::binary);
    std::ostringstream s;
    if (f) s << f.rdbuf();
    const std::string text = s.str();
    return std::vector<u8>(text.begin(), text.end());
}

struct Measured {
    u32 vertices;
    f32 low, high;
};

// The decoded positions' lowest and highest y of a model file's single submesh.
::testing::AssertionResult measure(const std::vector<u8>& bytes, Allocator* a, Measured* out) {
    if (bytes.size() < sizeof(ModelBlobAsset)) return ::testing::AssertionFailure() << "short file";
    std::vector<u64> words((bytes.size() + 7) / 8);
    memcpy(words.data(), bytes.data(), bytes.size());
    const ModelBlobAsset* m = (const ModelBlobAsset*)words.data();
    if (m->header.magic != BLOB_ASSET_MAGIC || m->header.version != BLOB_ASSET_VERSION || m->header.asset_size != bytes.size() ||
        m->header.asset_type_hash != fnv1a32_cstr("ModelBlobAsset"))
        return ::testing::AssertionFailure() << "bad header";
    u32 meshes = 0, submeshes = 0;
    const MeshBlobAsset* mesh = BLOB_ARRAY_GET(MeshBlobAsset, &m->meshes, &meshes);
    if (meshes != 1) return ::testing::AssertionFailure() << meshes << " meshes";
    const SubMeshBlobAsset* sm = BLOB_ARRAY_GET(SubMeshBlobAsset, &mesh->submeshes, &submeshes);
    if (submeshes != 1) return ::testing::AssertionFailure() << submeshes << " submeshes";
    if (sm->material.path.len != 0) return ::testing::AssertionFailure() << "a material of its own";
    if (mesh_stream_check(sm) != MESH_STREAM_OK) return ::testing::AssertionFailure() << "refused stream";
    MeshStreamAttributes attrs;
    mesh_stream_decode_attributes(&attrs, sm, a);
    if (attrs.status != MESH_STREAM_OK) return ::testing::AssertionFailure() << mesh_stream_status_text(attrs.status);
    out->vertices = attrs.vertex_count;
    out->low = FLT_MAX, out->high = -FLT_MAX;
    for (u32 i = 0; i < attrs.vertex_count; ++i) {
        out->low = fminf(out->low, attrs.positions[i].y);
        out->high = fmaxf(out->high, attrs.positions[i].y);
    }
    return ::testing::AssertionSuccess();
}

TEST(DravellaDataScenery, EveryLandmarkModelSpansItsKindsHeightFromItsBase) {
    LaneTestSolo solo;
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    // Model i's kind: fixed models by the kinds that draw them, rows in order.
    const u32 fixed_kind[DV_SCENERY_FIXED_MODELS] = {0, 1, 2, 3, 4, 5, 3, 4, 3, 4};
    std::vector<Measured> got(DV_SCENERY_MODELS);
    for (u32 i = 0; i < DV_SCENERY_MODELS; ++i) {
        const char* cooked = asset_cook_path_model(dv_scenery_model_path(i), &a);
        const std::vector<u8> bytes = scenery_build_file(cooked);
        ASSERT_TRUE(measure(bytes, &a, &got[i])) << cooked;
        const u32 kind = i < DV_SCENERY_FIXED_MODELS ? fixed_kind[i] : 6 + (i - DV_SCENERY_FIXED_MODELS) / 2;
        const DvSceneryKind* k = dv_scenery_kind(kind);
        EXPECT_NEAR(got[i].low, k->base, 1e-4f) << cooked;
        EXPECT_NEAR(got[i].high - got[i].low, k->height, 1e-4f) << cooked;
    }
    for (u32 row = 0; row < DV_SCENERY_ROWS; ++row) {
        const u32 near = DV_SCENERY_FIXED_MODELS + 2 * row;
        EXPECT_LT(got[near + 1].vertices, got[near].vertices) << dv_scenery_model_path(near);
    }
    for (u32 k = 0; k < 2; ++k) {  // the canyon's arch and spire: near, middle, far
        EXPECT_LT(got[3 + k].vertices, got[6 + k].vertices);
        EXPECT_LT(got[8 + k].vertices, got[3 + k].vertices);
    }
    arena_destroy(arena);
}

}  // namespace
