// The face lookup in a font collection file held in memory. The first two bytes pick the face;
// the rest is the file. Must hold: the answer is the face asked for or 0xFFFFFFFF; a face found
// has its offset entry, its offset table and its whole table directory inside the bytes, and the
// collection counts more faces than its index.
#include <vector>

#include "fuzz_support.h"
#include "os/os_fonts.h"

static u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static u32 be16(const u8* p) { return (u32)p[0] << 8 | p[1]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 2 || size > 1 << 22) return 0;
    u32 face = (u32)data[0] | (u32)data[1] << 8;
    std::vector<u8> file(data + 2, data + size);
    u32 n = (u32)file.size();
    u32 got = os_font_collection_face(file.data(), n, face);
    FUZZ_CHECK(got == face || got == 0xFFFFFFFFu, "the face asked for, or none");
    if (got == 0xFFFFFFFFu) return 0;
    FUZZ_CHECK(n >= 12 && face < be32(&file[8]), "the collection counts the face");
    u64 entry = 12 + 4 * (u64)face;
    FUZZ_CHECK(entry + 4 <= n, "the offset entry lies inside");
    u64 offset = be32(&file[entry]);
    FUZZ_CHECK(offset + 12 <= n, "the offset table lies inside");
    FUZZ_CHECK(offset + 12 + 16 * (u64)be16(&file[offset + 4]) <= n, "the table directory lies inside");
    return 0;
}
