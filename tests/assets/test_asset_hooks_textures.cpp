// Side files of textures, audio clips, HDR environments and splat scenes: which file each
// descriptor names, when the disk is probed, and where the finish hook keeps the handle.
#include "engine/assets/asset_hooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "assets/hook_test_blobs.h"
#include "lib/reflect_test_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A fresh working folder holding the "cooked" and "assets" roots, left again at the end.
struct RootsFolder {
    // Checks the hooks that name the single side file behind a texture, an audio clip, an HDR
    // environment or a splat scene. SideFileBlob writes a 96-byte blob with the reference path and
    // format at fixed offsets, and list_of calls the listing hook on it with a no_probe flag. With
    // no_probe set, or for the kinds that never probe, the name is built from the format alone.
    // Otherwise the texture and audio hooks look for files under the relative "cooked" and
    // "assets" roots, which RootsFolder sets up by changing into a temporary working directory.
    // old_cwd is captured before the constructor body changes directory, so the destructor can
    // return there.
    fs::path old_cwd = fs::current_path();
    fs::path dir;
    RootsFolder() {
        char tmpl[] = "/tmp/kx_side_files_XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place and returns it, so every RootsFolder gets
        // its own directory.
        dir = mkdtemp(tmpl);
        fs::current_path(dir);
        fs::create_directories("cooked");
        fs::create_directories("assets");
    }
    ~RootsFolder() {
        // The working directory is left before remove_all, so the directory is not removed while
        // it is still the current one.
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }
    void touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        // A one-byte file is enough for the probe to see it as existing.
        std::ofstream(path) << "x";
    }
};

struct SideFileBlob : TestBlob {
    SideFileBlob(const char* path, u32 format, const char* type) : TestBlob(96) {
        string(SIDE_FILE_REF_OFFSET, path);
        put<u32>(SIDE_FILE_FORMAT_OFFSET, format);
        finish(type);
    }
};

AssetDependencyList list_of(AssetListDependenciesFn hook, const void* blob, b32 no_probe, Allocator* a) {
    AssetDependencyList list = {};
    // 96 is passed as the blob size, matching the SideFileBlob allocation.
    EXPECT_EQ(hook(&list, blob, 96, no_probe, a), &list);
    return list;
}

TEST(TextureSideFile, FormatNamesTheKtxFileWithoutProbing) {
    ArenaAllocator heap;
    RootsFolder roots;  // empty: nothing is looked up
    struct Case { u32 format; const char* path; } cases[] = {
        {TEX_FORMAT_RAW, "/textures/rock_bc1.ktx"},   {TEX_FORMAT_RAW_R16, "/textures/rock.r16"},
        {TEX_FORMAT_BC1, "/textures/rock_bc1.ktx"},   {TEX_FORMAT_BC3, "/textures/rock_bc3.ktx"},
        {TEX_FORMAT_BC5, "/textures/rock_bc5.ktx"},   {TEX_FORMAT_BC7, "/textures/rock_bc7.ktx"},
        {TEX_FORMAT_ETC2, "/textures/rock_bc1.ktx"},  {TEX_FORMAT_ASTC, "/textures/rock_bc1.ktx"},
        {TEX_FORMAT_RGBA8, "/textures/rock_rgba8.ktx"}, {99, "/textures/rock_bc1.ktx"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SideFileBlob blob("/textures/rock", c.format, "TextureBlobAsset");
        AssetDependencyList list = list_of(texture_list_dependencies, blob.image, 1, heap.get());
        ASSERT_EQ(list.count, 1u) << c.format;
        EXPECT_STREQ(list.items[0].path, c.path) << c.format;
        EXPECT_EQ(list.items[0].raw, 1u);
        EXPECT_EQ(list.items[0].compressed, 1u);
        EXPECT_EQ(list.items[0].typehash, 0u);
    }
    EXPECT_EQ(log.count, 0u);
}

TEST(TextureSideFile, Rgba8IsNeverProbedEvenLocally) {
    ArenaAllocator heap;
    RootsFolder roots;
    LogCapture log;
    SideFileBlob blob("/textures/rock", TEX_FORMAT_RGBA8, "TextureBlobAsset");
    // no_probe is 0 here, yet with empty roots RGBA8 is still named and nothing is logged.
    AssetDependencyList list = list_of(texture_list_dependencies, blob.image, 0, heap.get());
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.items[0].path, "/textures/rock_rgba8.ktx");
    EXPECT_EQ(log.count, 0u);
}

TEST(TextureSideFile, LocalLoadsTakeTheFirstFileThatExists) {
    struct Case { u32 format; std::vector<std::string> files; const char* path; } cases[] = {
        {TEX_FORMAT_BC7, {"cooked/textures/rock_bc7.ktx", "assets/textures/rock.png"}, "/textures/rock_bc7.ktx"},
        {TEX_FORMAT_BC7, {"assets/textures/rock_bc7.ktx"}, "/textures/rock_bc7.ktx"},
        {TEX_FORMAT_ASTC, {"cooked/textures/rock_bc1.ktx", "cooked/textures/rock_astc.ktx"}, "/textures/rock_bc1.ktx"},
        {TEX_FORMAT_BC7, {"assets/textures/rock.png", "assets/textures/rock.jpg"}, "/textures/rock.png"},
        {TEX_FORMAT_BC3, {"assets/textures/rock_bc7.ktx", "assets/textures/rock.jpg"}, "/textures/rock.jpg"},
        {TEX_FORMAT_RAW_R16, {"cooked/textures/rock.r16", "cooked/textures/rock.raw"}, "/textures/rock.r16"},
        {TEX_FORMAT_RAW_R16, {"assets/textures/rock.r16"}, "/textures/rock.r16"},
        {TEX_FORMAT_RAW_R16, {"assets/textures/rock.raw", "cooked/textures/rock.png"}, "/textures/rock.raw"},
    };
    for (const Case& c : cases) {
        ArenaAllocator heap;
        RootsFolder roots;
        for (const std::string& f : c.files) roots.touch(f);
        SideFileBlob blob("/textures/rock", c.format, "TextureBlobAsset");
        AssetDependencyList list = list_of(texture_list_dependencies, blob.image, 0, heap.get());
        ASSERT_EQ(list.count, 1u) << c.path;
        EXPECT_STREQ(list.items[0].path, c.path);
        // The compressed flag stays 1 even when a source image is chosen instead of a .ktx.
        EXPECT_EQ(list.items[0].compressed, 1u);
    }
}

TEST(TextureSideFile, NoImageWarnsAndListsNothing) {
    struct Case { u32 format; std::vector<std::string> files; } cases[] = {
        {TEX_FORMAT_BC7, {}},
        {TEX_FORMAT_BC7, {"cooked/textures/rock_bc1.ktx", "assets/textures/rock.raw"}},
        {TEX_FORMAT_RAW_R16, {"assets/textures/rock.png", "cooked/textures/rock_bc1.ktx"}},
    };
    for (const Case& c : cases) {
        ArenaAllocator heap;
        RootsFolder roots;
        for (const std::string& f : c.files) roots.touch(f);
        LogCapture log;
        SideFileBlob blob("/textures/rock", c.format, "TextureBlobAsset");
        AssetDependencyList list = list_of(texture_list_dependencies, blob.image, 0, heap.get());
        EXPECT_EQ(list.count, 0u);
        // A failed probe lists nothing and allocates nothing.
        EXPECT_EQ(list.items, nullptr);
        EXPECT_TRUE(log.has("assets", "texture dep: no image found for /textures/rock"));
    }
}

TEST(TextureSideFile, NoProbeListsAMissingFileWithoutAWarning) {
    ArenaAllocator heap;
    RootsFolder roots;
    LogCapture log;
    SideFileBlob blob("/textures/rock", TEX_FORMAT_RAW_R16, "TextureBlobAsset");
    AssetDependencyList list = list_of(texture_list_dependencies, blob.image, 1, heap.get());
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.items[0].path, "/textures/rock.r16");
    EXPECT_EQ(log.count, 0u);
}

TEST(AudioClipSideFile, ExtensionAndCompressionFollowTheFormat) {
    ArenaAllocator heap;
    RootsFolder roots;
    struct Case { u32 format; const char* path; b32 compressed; } cases[] = {
        {AUDIO_FORMAT_WAV, "/sfx/boom.wav", 1},
        {AUDIO_FORMAT_OGG, "/sfx/boom.wav", 1},
        {AUDIO_FORMAT_QOA, "/sfx/boom.qoa", 0},
    };
    for (const Case& c : cases) {
        SideFileBlob blob("/sfx/boom", c.format, "AudioClipBlobAsset");
        AssetDependencyList list = list_of(audio_clip_list_dependencies, blob.image, 1, heap.get());
        ASSERT_EQ(list.count, 1u);
        EXPECT_STREQ(list.items[0].path, c.path);
        EXPECT_EQ(list.items[0].raw, 1u);
        EXPECT_EQ(list.items[0].compressed, c.compressed) << c.format;
    }
}

TEST(AudioClipSideFile, LocalLoadsNeedTheFile) {
    ArenaAllocator heap;
    RootsFolder roots;
    SideFileBlob qoa("/sfx/boom", AUDIO_FORMAT_QOA, "AudioClipBlobAsset");
    {
        LogCapture log;
        roots.touch("assets/sfx/boom.wav");  // the other format's file does not count
        AssetDependencyList list = list_of(audio_clip_list_dependencies, qoa.image, 0, heap.get());
        EXPECT_EQ(list.count, 0u);
        EXPECT_TRUE(log.has("assets", "audio clip dep: no audio file found for /sfx/boom"));
    }
    roots.touch("assets/sfx/boom.qoa");
    // The same blob now lists, because probing repeats on every call rather than caching the
    // earlier miss.
    AssetDependencyList list = list_of(audio_clip_list_dependencies, qoa.image, 0, heap.get());
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.items[0].path, "/sfx/boom.qoa");
    EXPECT_EQ(list.items[0].compressed, 0u);
}

TEST(EnvironmentAndSplatSideFiles, NamesAreBuiltWithoutProbing) {
    ArenaAllocator heap;
    RootsFolder roots;
    SideFileBlob env("/sky/dawn", 0, "HdrEnvironmentBlobAsset");
    // no_probe is 0 and the roots are empty, yet the environment's .ktx is listed with no lookup.
    AssetDependencyList list = list_of(hdr_environment_list_dependencies, env.image, 0, heap.get());
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.items[0].path, "/sky/dawn.ktx");
    EXPECT_EQ(list.items[0].raw, 1u);
    EXPECT_EQ(list.items[0].compressed, 0u);

    SideFileBlob no_cubemap("", 0, "HdrEnvironmentBlobAsset");
    EXPECT_EQ(list_of(hdr_environment_list_dependencies, no_cubemap.image, 0, heap.get()).count, 0u);

    SideFileBlob splat("/scans/hall", 0, "SplatSceneBlobAsset");
    list = list_of(splat_scene_list_dependencies, splat.image, 0, heap.get());
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.items[0].path, "/scans/hall.splatbin");
    EXPECT_EQ(list.items[0].compressed, 0u);

    SideFileBlob empty_splat("", 0, "SplatSceneBlobAsset");
    list = list_of(splat_scene_list_dependencies, empty_splat.image, 1, heap.get());
    ASSERT_EQ(list.count, 1u);
    // Unlike the environment, an empty splat reference is still listed, as the bare extension.
    EXPECT_STREQ(list.items[0].path, ".splatbin");
}

TEST(SideFileFinish, StoresTheOneHandleInTheReference) {
    SideFileBlob blob("/textures/rock", TEX_FORMAT_BC7, "TextureBlobAsset");
    const u32 handle_at = SIDE_FILE_REF_OFFSET + offsetof(BlobAssetRef, handle);
    // The slot is pre-filled with distinct bytes so that any write to it would be visible.
    memcpy((u8*)blob.image + handle_at, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);

    AssetFinishContext none = finish_context(blob.image, nullptr, 0);
    EXPECT_EQ(asset_finish_side_file(&none), blob.image);
    // With zero handles the reference keeps its bytes, read back here as one u64 in little-endian
    // order.
    EXPECT_EQ(blob.get_at<u64>(blob.image, handle_at), 0x8877665544332211ull);

    // Both halves are nonzero, so the whole 64-bit handle must be stored.
    AssetHandle h = 0x0000000500000003ull;
    AssetFinishContext one = finish_context(blob.image, &h, 1);
    EXPECT_EQ(asset_finish_side_file(&one), blob.image);
    EXPECT_EQ(blob.get_at<u64>(blob.image, handle_at), h);
}

}  // namespace
