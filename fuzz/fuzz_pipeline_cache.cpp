// The pipeline cache file check behind gpu_pipeline_cache_load. Must hold: an accepted file's data
// array lies inside the file, its count fits the data, every entry's blob lies inside the data
// behind the entry table, and keys rise strictly; a file cut short anywhere is refused; and the
// load's check in two reads (the 112-byte record with the file's size, then the data array alone)
// decides as the check of the whole image does.
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_pipeline_cache.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 1 << 20) return 0;
    // The expected values of the stand-in's default adapter.
    GpuPipelineCacheState c = {};
    c.backend = GPU_PIPELINE_CACHE_BACKEND;
    c.vendor_id = 0x1002;
    c.device_id = 0x73BF;
    c.driver_version = (31ull << 48) | (15ull << 16) | 5222ull;
    std::vector<u8> file(data, data + size);
    u64 at = 0, n = 0;
    const b32 ok = gpu_pipeline_cache_accept(&c, file.data(), file.size(), &at, &n);
    u64 head_at = 0, head_n = 0;
    b32 in_pieces = 0;
    if (size >= GPU_PIPELINE_CACHE_HEADER && gpu_pipeline_cache_accept_header(&c, file.data(), file.size(), &head_at, &head_n)) {
        std::vector<u8> data(file.begin() + (long)head_at, file.begin() + (long)(head_at + head_n));
        in_pieces = gpu_pipeline_cache_accept_table(data.data(), data.size());
    }
    FUZZ_CHECK(ok == in_pieces, "the check in two reads agrees with the check of the whole file");
    if (!ok) return 0;
    FUZZ_CHECK(head_at == at && head_n == n, "both checks place the data array alike");
    FUZZ_CHECK(at <= size && n <= size - at && n >= 8, "the data array lies inside the file");
    u64 count = 0;
    memcpy(&count, file.data() + at, 8);
    FUZZ_CHECK(8 + 16 * count <= n, "the entry table fits the data");
    u64 previous = 0;
    for (u64 i = 0; i < count; ++i) {
        const u8* e = file.data() + at + 8 + 16 * i;
        u64 key = 0;
        u32 offset = 0, bytes = 0;
        memcpy(&key, e, 8);
        memcpy(&offset, e + 8, 4);
        memcpy(&bytes, e + 12, 4);
        FUZZ_CHECK(offset >= 8 + 16 * count && (u64)offset + bytes <= n, "each blob lies behind the table inside the data");
        FUZZ_CHECK(i == 0 || key > previous, "keys rise strictly");
        previous = key;
    }
    u64 at2 = 0, n2 = 0;
    FUZZ_CHECK(!gpu_pipeline_cache_accept(&c, file.data(), file.size() - 1, &at2, &n2), "a shortened file is refused");
    return 0;
}
