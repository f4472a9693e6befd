// The pipeline cache on the stand-in: the file a run leaves, the next run's use of it, files that
// are ignored, rejected blobs, and the adapters and folders that turn the cache off.
#include "engine/gpu/gpu_pipeline_cache.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/gpu/gpu_pipeline.h"
#include "gpu_test_support.h"
#include "os/os_files.h"

namespace fs = std::filesystem;

namespace {

// Runs the pipeline cache through whole device lifetimes. Each test starts a device on a chosen
// shim adapter, makes pipelines that differ only in depth bias and saves the cache. It then reads
// or alters the saved file before starting the next device, whose start-up log and pipeline flags
// show whether the file was used. SetUp resolves the cache path and deletes any file there, so
// each test's first start finds no cache. read(), write() and at<T>() give byte-level access to
// that file.
static u8 g_code[64] = {'D', 'X', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64};

struct GpuPipelineCacheTest : ::testing::Test {
    std::string file;
    void SetUp() override {
        char dir[1024];
        gpu_test_app_data();
        const u32 len = os_app_data_dir("pipeline_cache", dir, sizeof dir);
        ASSERT_GT(len, 0u);
        file = std::string(dir) + "/d3d12.kxa";
        // Deleting a file left by an earlier test makes each test's first start log an empty
        // cache.
        fs::remove(file);
    }
    // A fresh device on the given adapter; its start-up log is captured into `log`.
    GpuDevice* start(LogCapture& log, u32 vendor = 0x1002, i64 driver = 0) {
        (void)log;
        gpu_test_main_lane();
        gpu_shutdown();  // the previous device gives back its OS objects
        // Resetting after the shutdown clears the shim's call counts, so a run's count of
        // CreateGraphicsPipelineState covers that run alone.
        d3d12_shim_reset();
        // A copy of the default adapter with only the vendor id and, when non-zero, the driver
        // version replaced; this lets a test start a device that an earlier file does not belong
        // to.
        D3d12ShimAdapter a = *d3d12_shim_default_adapter();
        a.vendor_id = vendor;
        if (driver) a.driver_version = driver;
        d3d12_shim_set_adapters(&a, 1);
        GpuInitDesc desc = gpu_test_desc();
        return gpu_init(&desc);
    }
    // Makes n different pipelines; returns their states' "from cache" flags.
    std::vector<b32> make(u32 n) {
        std::vector<b32> cached;
        for (u32 i = 0; i < n; ++i) {
            GpuPipelineDesc desc;
            memset(&desc, 0, sizeof desc);
            desc.vs_code = g_code;
            // Only the depth bias varies, so n calls give n distinct pipelines, and a later call
            // of make repeats the same ones from i = 0.
            desc.depth_bias = (f32)i;
            const GpuPipeline p = gpu_make_pipeline(&desc);
            EXPECT_EQ(gpu_pipeline_state(p), (u32)GPU_PIPELINE_READY);
            // The shim tells whether this pipeline state object was created with a cached blob;
            // the tests compare these flags from one run to the next.
            cached.push_back(d3d12_shim_state_from_cache(gpu_pipeline_record(gpu_pipeline_bits(p))->pipeline_state));
        }
        return cached;
    }
    std::vector<u8> read() {
        std::ifstream in(file, std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::vector<u8>& bytes) { ASSERT_TRUE(os_write_file(file.c_str(), bytes.data(), bytes.size())); }
    template <typename T> static T at(const std::vector<u8>& b, size_t o) {
        T v;
        memcpy(&v, b.data() + o, sizeof v);
        return v;
    }
};

TEST_F(GpuPipelineCacheTest, ARunLeavesTheFileAndTheNextRunCreatesFromIt) {
    {
        LogCapture log;
        ASSERT_NE(start(log), nullptr);
        EXPECT_TRUE(log.has("gpu", "D3D12: pipeline cache empty (0 entries)"));
    }
    for (b32 c : make(16)) EXPECT_FALSE(c);
    make(1);  // the same pipeline again stores its blob once
    gpu_pipeline_cache_save();
    const std::vector<u8> f = read();
    ASSERT_GE(f.size(), 120u);
    const u8 magic[8] = {0x00, 0x4B, 0x41, 0x53, 0x53, 0x45, 0x54, 0x00};
    EXPECT_EQ(memcmp(f.data(), magic, 8), 0);
    // The u64 at 8 must equal the file size; the 'asset size' case below writes 1 there, and the
    // file is then ignored.
    EXPECT_EQ(at<u64>(f, 8), f.size());
    EXPECT_EQ(at<u64>(f, 16), 0x6ffdb0d0ull);
    EXPECT_EQ(at<u32>(f, 24), 23u);
    // cache_version sits at 56 in the reflected GpuPipelineCacheBlob; writing 1 there is another
    // ignored case.
    EXPECT_EQ(at<u32>(f, 56), 2u);
    EXPECT_EQ(at<u32>(f, 60), 1u);
    EXPECT_EQ(at<u32>(f, 64), 0x1002u);
    EXPECT_EQ(at<i32>(f, 96), 16);
    EXPECT_EQ(at<u32>(f, 100), f.size() - 112);
    EXPECT_EQ(at<u32>(f, 104), 1u);
    EXPECT_EQ(at<u32>(f, 108), 0x0b42b2f8u);
    // Sixteen entries for seventeen pipelines made: the repeat of depth bias 0 added none.
    ASSERT_EQ(at<u64>(f, 112), 16u);
    // Keys in the 16-byte entries strictly ascend; the 'equal keys' case shows that a file
    // breaking this order is ignored.
    for (u32 i = 1; i < 16; ++i) EXPECT_GT(at<u64>(f, 120 + 16 * i), at<u64>(f, 120 + 16 * (i - 1)));
    // Each entry's u32 at +8 is a blob offset counted from byte 112: the 8-byte count plus 16
    // entries × 16 bytes gives 264.
    EXPECT_EQ(at<u32>(f, 120 + 8), 8u + 16 * 16);  // the first blob right behind the table

    LogCapture log;
    ASSERT_NE(start(log), nullptr);
    EXPECT_TRUE(log.has("gpu", "D3D12: pipeline cache loaded from disk (16 entries)"));
    for (b32 c : make(16)) EXPECT_TRUE(c);
    // Sixteen creations after the reset in start(): a pipeline found in the cache is still created
    // through this call, but now with its blob.
    EXPECT_EQ(d3d12_shim_call_count("ID3D12Device::CreateGraphicsPipelineState"), 16u);
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
}

TEST_F(GpuPipelineCacheTest, FilesOfAnotherAdapterDriverOrFormatAreIgnored) {
    {
        LogCapture first;
        ASSERT_NE(start(first), nullptr);
    }
    make(2);
    gpu_pipeline_cache_save();
    const std::vector<u8> good = read();
    ASSERT_EQ(at<u64>(good, 112), 2u);
    struct Case { const char* what; u32 vendor; i64 driver; size_t offset; u64 value; u32 bytes; } cases[] = {
        {"other driver", 0x1002, 42, 0, 0, 0},
        {"cache_version 1", 0x1002, 0, 56, 1, 4},
        {"equal keys", 0x1002, 0, 120 + 16, 0, 0},  // the second key set to the first below
        {"asset size", 0x1002, 0, 8, 1, 8},
        {"second blob past the data", 0x1002, 0, 120 + 16 + 12, 0x10000, 4},
        {"data array past the file", 0x1002, 0, 100, 0x7FFFFFFF, 4},
        {"cut short by a byte", 0x1002, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from the good two-entry file, so exactly one thing is wrong with the
        // file it writes.
        std::vector<u8> f = good;
        // Copying the first key over the second breaks the strictly ascending key order.
        if (c.offset == 120 + 16) memcpy(f.data() + 136, f.data() + 120, 8);
        else if (c.offset == 1) f.pop_back();
        else if (c.offset) memcpy(f.data() + c.offset, &c.value, c.bytes);
        write(f);
        LogCapture log;
        ASSERT_NE(start(log, c.vendor, c.driver), nullptr);
        // A file that does not fit is ignored rather than fatal: the device still starts, with an
        // empty cache.
        EXPECT_TRUE(log.has("gpu", "D3D12: pipeline cache empty (0 entries)")) << c.what;
    }
}

TEST_F(GpuPipelineCacheTest, ARejectedBlobIsReplacedAtTheNextSave) {
    {
        LogCapture first;
        ASSERT_NE(start(first), nullptr);
    }
    make(1);
    gpu_pipeline_cache_save();
    std::vector<u8> f = read();
    const u32 offset = at<u32>(f, 120 + 8);
    f[112 + offset + 8] ^= 0xFF;  // the blob no longer matches the description
    const std::vector<u8> spoiled = f;
    write(f);
    {
        LogCapture log;
        ASSERT_NE(start(log), nullptr);
        // The file is well formed, so its one entry loads; the blob fails only when a pipeline is
        // made from it.
        EXPECT_TRUE(log.has("gpu", "D3D12: pipeline cache loaded from disk (1 entries)"));
    }
    EXPECT_FALSE(make(1)[0]);  // made without the blob
    gpu_pipeline_cache_save();
    const std::vector<u8> again = read();
    // Same size but different bytes: the new blob took the spoiled one's place instead of adding
    // an entry.
    ASSERT_EQ(again.size(), spoiled.size());
    EXPECT_NE(again, spoiled);
    LogCapture third;
    ASSERT_NE(start(third), nullptr);
    EXPECT_TRUE(third.has("gpu", "D3D12: pipeline cache loaded from disk (1 entries)"));
    EXPECT_TRUE(make(1)[0]);
}

TEST_F(GpuPipelineCacheTest, NvidiaAdaptersAndLongFoldersTurnTheCacheOff) {
    GpuDevice* d = nullptr;
    {
        LogCapture log;
        d = start(log, 0x10DE);
    }
    ASSERT_NE(d, nullptr);
    // A null path is how the device shows that the cache is off.
    EXPECT_EQ(d->pipeline_cache.path, nullptr);
    make(1);
    gpu_pipeline_cache_save();
    EXPECT_FALSE(fs::exists(file));

    // A folder path of 1013 characters: with "/d3d12.kxa" and its zero the path needs 1024 bytes.
    const std::string base = gpu_test_app_data();
    char probe[1024];
    // suffix is what os_app_data_dir adds after the base folder, so base plus suffix is the length
    // of the cache folder.
    const u32 suffix = os_app_data_dir("pipeline_cache", probe, sizeof probe) - (u32)base.size();
    std::string deep = base;
    while (deep.size() + suffix < 1013) deep += "/" + std::string(KX_MIN((size_t)200, 1013 - suffix - deep.size() - 1), 'd');
    ASSERT_EQ(deep.size() + suffix, 1013u);
    setenv("LOCALAPPDATA", deep.c_str(), 1);
    {
        LogCapture log2;
        d = start(log2);
    }
    // The variable is restored before the asserts, so a failing one cannot leave the long folder
    // in place for later tests.
    setenv("LOCALAPPDATA", base.c_str(), 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pipeline_cache.path, nullptr);
}

}  // namespace
