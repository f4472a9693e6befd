// KTX (version 1) texture containers: the parser that checks a file held in memory and describes
// its mip levels in place, and the display names of the OpenGL internal formats the files carry.
//
// Rules for callers:
// - Any thread; ktx_parse reads only its arguments.
// - The buffer holds the whole file and must outlive the KtxInfo: every KtxLevel points into it.
//   No pixel data is copied.
// - Files are outside input. A bad file gets one ERROR line (category "lib") and a 0 result;
//   nothing is allocated for it and the info is left as it was.
// - The level records come from the caller's allocator (alignment 16); the caller frees them.
// - Level counts are bounded before anything is allocated: at most KTX_MAX_LEVELS, and each
//   level must be present in the buffer.
#pragma once
#include "lib/base.h"

struct Allocator;

enum {
    KTX_HEADER_SIZE = 64,
    KTX_MAX_LEVELS = 32,  // a 32-bit extent halves to 1 in at most 32 levels
};

// One mip level. 3D textures and arrays keep their `depth` and `array_elements` in KtxInfo; the
// level sizes follow the faces rule below and the depth is not halved.
struct KtxLevel {
    const u8* data;  // the level's first byte, just after its imageSize word
    u32 size;        // faces x imageSize rounded up to a multiple of 4
    u32 width;       // the file's width halved per level (1 once it reaches 1 or less)
    u32 height;
    u32 faces;       // numberOfFaces, 1 when the file says 0
    u32 image_size;  // the imageSize word as stored
    u32 pad_;
};
static_assert(sizeof(KtxLevel) == 32, "KtxLevel is 32 bytes");

struct KtxInfo {
    u32 gl_type;               // 0 for compressed formats
    u32 gl_type_size;
    u32 gl_format;
    u32 gl_internal_format;    // the texture format; texture_format_name names it
    u32 gl_base_internal_format;
    u32 width;
    u32 height;
    u32 depth;
    u32 array_elements;
    u32 faces;                 // as stored: 6 for a cube map, possibly 0
    u32 level_count;           // numberOfMipmapLevels, 1 when the file says 0
    u32 key_value_bytes;       // skipped, not read
    KtxLevel* levels;          // level_count records
    u32 levels_count;          // level_count again
};

// 1 and `info` filled, or 0 with a log line.
b32 ktx_parse(const void* buffer, u32 length, KtxInfo* info, Allocator* a);

// "BC7 sRGBA" for 0x8E8D and so on; "Unknown" for a format without a name here.
const char* texture_format_name(u32 gl_internal_format);
