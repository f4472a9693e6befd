// The hooks plugged into a running asset system: a texture loaded from the local disk brings its
// KTX side file in as a plain, zstd-compressed file and keeps that file's handle in its image reference.
#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_system.h"
#include "lib/thread_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "assets/hook_test_blobs.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the test inside a fresh temporary directory made the working directory, with a thread
// context installed. The destructor uninstalls the context, restores the old directory and deletes
// the folder.
struct LoadingFolder {
    fs::path old_cwd = fs::current_path();
    fs::path dir;
    ThreadContext context = {};
    LoadingFolder() {
        char tmpl[] = "/tmp/kx_hook_loading_XXXXXX";
        // mkdtemp fills in the X's of the template in place and returns the directory's path.
        dir = mkdtemp(tmpl);
        fs::current_path(dir);
        // The update loop below resets this context's scratch memory after every frame.
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0));
    }
    ~LoadingFolder() {
        tctx_install(nullptr);
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }
    void write(const std::string& path, const void* data, size_t size) {
        // Parent directories are created first, so nested cooked paths can be written.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary).write((const char*)data, (std::streamsize)size);
    }
};

TEST(HookLoading, TextureSideFileBecomesARawDependency) {
    LoadingFolder folder;
    TestBlob texture(96);
    // A texture whose side-file reference names /textures/rock with format BC7. The side file this
    // test expects to load is cooked/textures/rock_bc7.ktx.
    texture.string(SIDE_FILE_REF_OFFSET, "/textures/rock");
    texture.put<u32>(SIDE_FILE_FORMAT_OFFSET, TEX_FORMAT_BC7);
    texture.finish("TextureBlobAsset");
    // The cooked blob goes under cooked/, while the load path given below leaves that prefix out.
    folder.write("cooked/textures/rock.kxa", texture.image, texture.bytes.size());
    const char ktx[] = "pretend KTX bytes";
    // The probe looks for the file by its own name; the loader reads the zstd copy beside it.
    folder.write("cooked/textures/rock_bc7.ktx", ktx, sizeof ktx);

    AssetSystemInitDesc desc = {};
    desc.skip_builtin = 1;
    desc.heap_reserve = KX_MB(16);
    desc.lane_heap_reserve = KX_MB(16);
    AssetSystem* system = asset_system_create(&desc);
    u32 packed_size = 0;
    // The KTX bytes, NUL included, are compressed at level 3 from the system heap and written as
    // the .zst copy beside the plain file.
    void* packed = asset_zstd_compress(ktx, sizeof ktx, 3, &system->heap, &packed_size);
    ASSERT_NE(packed, nullptr);
    folder.write("cooked/textures/rock_bc7.ktx.zst", packed, packed_size);
    // Registers the texture type with asset_finish_side_file as its finish hook and
    // texture_list_dependencies as its listing hook.
    AssetTypeHooks hooks = {fnv1a32_cstr("TextureBlobAsset"), asset_finish_side_file, texture_list_dependencies, 0};
    asset_register_type(system, &hooks);

    AssetLoadDesc load = {};
    load.path = "textures/rock.kxa";
    load.type_name = "TextureBlobAsset";
    AssetHandle h = asset_load(system, load);
    ASSERT_NE(h, 0u);
    // Polls for up to 500 frames, about a millisecond apart, until the state becomes 4 or 5.
    // Dependencies are resolved each frame.
    for (u32 frame = 0; frame < 500 && asset_get_state(system, h) != 4 && asset_get_state(system, h) != 5; ++frame) {
        asset_system_update(system, 0);
        asset_resolve_deps(system, 1);
        tctx_reset_scratch();
        usleep(1000);
    }
    // State 4 is required. The loop also stops at 5, which fails this assertion.
    ASSERT_EQ(asset_get_state(system, h), 4u);
    const u8* blob = (const u8*)asset_get_blob(system, h);
    AssetHandle image;
    // Reads the handle that the finish hook stored in the side-file reference.
    memcpy(&image, blob + SIDE_FILE_REF_OFFSET + offsetof(BlobAssetRef, handle), sizeof image);
    ASSERT_TRUE(asset_is_ready(system, image));
    EXPECT_STREQ(asset_get_path(system, image), "cooked/textures/rock_bc7.ktx");
    const AssetEntry* entry = asset_get_entry(system, image);
    ASSERT_NE(entry, nullptr);
    // The side file is a raw entry whose buffer holds the decompressed bytes, equal to the
    // original sizeof ktx bytes including the trailing NUL.
    EXPECT_EQ(entry->raw, 1u);
    ASSERT_EQ(entry->size, sizeof ktx);
    EXPECT_EQ(memcmp(entry->buffer, ktx, sizeof ktx), 0);
}

}  // namespace
