/*
 * Checks a KTX 1 file held in memory and describes each mip level in place, without copying pixel
 * data. ktx_parse checks the header size, the 12-byte identifier and the endianness marker, and
 * picks a little- or big-endian word reader. It then decodes the twelve header words and bounds
 * the key-value block and the level count. ktx_walk_levels runs twice over the level chain: first
 * only to check it, then to fill the KtxLevel records allocated in between. texture_format_name
 * maps an internal-format code to a display name.
 */
#include "lib/ktx.h"

#include "lib/log.h"
#include "lib/memory.h"
#include "lib/rans.h"

typedef u32 (*KtxReadFn)(const void* p);

static const u8 ktx_identifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// Walks the level chain from `offset`, checking that every imageSize word and every level lies
// inside the buffer; fills `out` when it is not null. All arithmetic is 64-bit so that no word
// from the file can wrap a sum past the checks. Each level takes at least its 4-byte word, so the
// walk ends within length / 4 steps whatever the file claims.
static b32 ktx_walk_levels(const u8* buf, u32 length, u64 offset, const KtxInfo* h, KtxReadFn read, KtxLevel* out) {
    u32 faces = h->faces ? h->faces : 1;
    u32 width = h->width;
    u32 height = h->height;
    for (u32 j = 0; j < h->level_count; ++j) {
        // offset never exceeds length here: the caller checks the first offset, and each step
        // below adds at most what remains, so the subtraction cannot wrap.
        if (length - offset < 4) {
            LOG_ERROR("lib", "KTX mipmap % size extends beyond buffer", fa_u32(j));
            return 0;
        }
        u32 image_size = read(buf + offset);
        // Each face's image is padded to 4 bytes: imageSize 6 with 6 faces spans 6 x 8 = 48 bytes
        // after its word.
        u64 size = (u64)faces * align_up(image_size, 4);
        if (length - offset - 4 < size) {
            LOG_ERROR("lib", "KTX mipmap % data extends beyond buffer", fa_u32(j));
            return 0;
        }
        if (out) out[j] = KtxLevel{buf + offset + 4, (u32)size, width, height, faces, image_size, 0};
        offset += 4 + size;
        // Width 5 goes 5, 2, 1, 1 and so on; depth is not tracked per level.
        width = width <= 1 ? 1 : width / 2;
        height = height <= 1 ? 1 : height / 2;
    }
    return 1;
}

b32 ktx_parse(const void* buffer, u32 length, KtxInfo* info, Allocator* a) {
    const u8* buf = (const u8*)buffer;
    if (length < KTX_HEADER_SIZE) {
        LOG_ERROR("lib", "KTX buffer too small: % bytes", fa_u32(length));
        return 0;
    }
    for (u32 i = 0; i < 12; ++i) {
        if (buf[i] != ktx_identifier[i]) {
            LOG_ERROR("lib", "Invalid KTX identifier at byte %", fa_u32(i));
            return 0;
        }
    }
    u32 marker = read_u32_le(buf + 12);
    KtxReadFn read;
    // The marker is read little-endian. 0x04030201 means the words are stored in that order;
    // 0x01020304 means each word is byte-swapped.
    if (marker == 0x04030201)
        read = read_u32_le;
    else if (marker == 0x01020304)
        read = read_u32_be;
    else {
        LOG_ERROR("lib", "Invalid KTX endianness marker: %", fa_u32(marker));
        return 0;
    }

    u32 w[12];
    for (u32 i = 0; i < 12; ++i) w[i] = read(buf + 16 + 4 * i);
    KtxInfo h = {};
    h.gl_type = w[0];
    h.gl_type_size = w[1];
    h.gl_format = w[2];
    h.gl_internal_format = w[3];
    h.gl_base_internal_format = w[4];
    h.width = w[5];
    h.height = w[6];
    h.depth = w[7];
    h.array_elements = w[8];
    h.faces = w[9];
    // A stored level count of 0 is treated as one level.
    h.level_count = w[10] ? w[10] : 1;
    h.key_value_bytes = w[11];

    // Computed in 64 bits so that a huge key-value length cannot wrap below length.
    u64 data_offset = (u64)KTX_HEADER_SIZE + h.key_value_bytes;
    if (data_offset > length) {
        LOG_ERROR("lib", "KTX key-value data extends beyond buffer");
        return 0;
    }
    if (h.level_count > KTX_MAX_LEVELS) {
        LOG_ERROR("lib", "KTX mipmap level count % exceeds %", fa_u32(h.level_count), fa_u32(KTX_MAX_LEVELS));
        return 0;
    }
    if (!ktx_walk_levels(buf, length, data_offset, &h, read, nullptr)) return 0;

    // Memory is allocated only after the checking walk passes, so a bad file allocates nothing.
    // The second walk repeats the same checks on the same bytes and only fills the records.
    KtxLevel* levels = (KtxLevel*)allocator_alloc(a, (u64)h.level_count * sizeof(KtxLevel), 16, 1);
    ktx_walk_levels(buf, length, data_offset, &h, read, levels);
    h.levels = levels;
    h.levels_count = h.level_count;
    *info = h;
    return 1;
}

// Codes not listed fall through to "Unknown"; the names are for display only.
const char* texture_format_name(u32 gl_internal_format) {
    switch (gl_internal_format) {
    case 0x8058: return "RGBA8";
    case 0x822F: return "RG16F";
    case 0x83F0: return "BC1 RGB";
    case 0x83F1: return "BC1 RGBA";
    case 0x83F2: return "BC2 RGBA";
    case 0x83F3: return "BC3 RGBA";
    case 0x881A: return "RGBA16F";
    case 0x8C43: return "sRGBA8";
    case 0x8C4C: return "BC1 sRGB";
    case 0x8C4D: return "BC1 sRGBA";
    case 0x8C4E: return "BC2 sRGBA";
    case 0x8C4F: return "BC3 sRGBA";
    case 0x8DBD: return "BC5 RG";
    case 0x8DBE: return "BC5 RG (signed)";
    case 0x8E8C: return "BC7 RGBA";
    case 0x8E8D: return "BC7 sRGBA";
    case 0x9278: return "ETC2 RGBA";
    case 0x9279: return "ETC2 sRGBA";
    case 0x93B0: return "ASTC 4x4 RGBA";
    case 0x93D0: return "ASTC 4x4 sRGBA";
    default: return "Unknown";
    }
}
