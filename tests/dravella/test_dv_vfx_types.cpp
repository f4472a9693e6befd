// The VFX block's cooked effect records reach the engine's registry through the game's type hook.
#include <gtest/gtest.h>

#include "dravella_test_support.h"
#include "gameplay/vfx/vfx_blob.h"
#include "lib/reflect.h"

TEST(DravellaTypes, TheVfxTableIsRegisteredBesideTheGames) {
    DvChild r = dv_run_child(1, [] {
        DV_CHECK(dv_engine_start(1));
        DV_CHECK(type_table_get("VfxBlobAsset") == &VfxBlobAsset_type);
        DV_CHECK(type_table_get("VfxElemBlob") == &VfxElemBlob_type);
        DV_CHECK(type_table_get("VfxColorStop") == &VfxColorStop_type);
        DV_CHECK(type_table_get_by_hash(fnv1a32_cstr("VfxBlobAsset")) == &VfxBlobAsset_type);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}
