// A glyph source over stb_truetype for the tests, the cell dump tool and the benchmark: glyph
// outlines of a face file turned into outline commands. stb_truetype's implementation lives in the
// font runtime (kx_font), which takes its working memory from the calling thread's temporary
// arena: stb_face_open gives the calling thread a context when it has none.
#pragma once
#include <stb/stb_truetype.h>
#include <stdio.h>

#include <vector>

#include "engine/font/font.h"
#include "lib/thread_context.h"

struct StbFace {
    std::vector<unsigned char> bytes;
    stbtt_fontinfo info = {};
    f64 units_to_em = 0;
    MsdfGlyphSource source = {};
};

inline i32 stb_test_load_shape(void* user, u32 glyph, MsdfShape* out, Allocator* a) {
    const stbtt_fontinfo* info = (const stbtt_fontinfo*)user;
    stbtt_vertex* v = nullptr;
    int n = stbtt_GetGlyphShape(info, (int)glyph, &v);
    if (n <= 0) {
        if (v) stbtt_FreeShape(info, v);
        return 0;
    }
    MsdfOutlinePoint* points = (MsdfOutlinePoint*)allocator_alloc(a, sizeof(MsdfOutlinePoint) * (u64)n, 16, 1);
    i32 count = 0;
    for (int i = 0; i < n; ++i) {
        MsdfOutlinePoint* p = &points[count];
        switch (v[i].type) {
        case STBTT_vmove: p->kind = MSDF_OUTLINE_MOVE; break;
        case STBTT_vline: p->kind = MSDF_OUTLINE_LINE; break;
        case STBTT_vcurve:
            p->kind = MSDF_OUTLINE_QUADRATIC;
            p->control1 = MsdfVec2{(f64)v[i].cx, (f64)v[i].cy};
            break;
        case STBTT_vcubic:
            p->kind = MSDF_OUTLINE_CUBIC;
            p->control1 = MsdfVec2{(f64)v[i].cx, (f64)v[i].cy};
            p->control2 = MsdfVec2{(f64)v[i].cx1, (f64)v[i].cy1};
            break;
        default: continue;
        }
        p->point = MsdfVec2{(f64)v[i].x, (f64)v[i].y};
        count++;
    }
    stbtt_FreeShape(info, v);
    return msdf_shape_from_outline(out, points, count, a);
}

inline u32 stb_test_glyph_index(void* user, u32 codepoint) {
    return (u32)stbtt_FindGlyphIndex((const stbtt_fontinfo*)user, (int)codepoint);
}

inline i32 stb_test_glyph_advance(void* user, u32 glyph) {
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics((const stbtt_fontinfo*)user, (int)glyph, &advance, &bearing);
    return advance;
}

// A thread context for the calling thread (stb_truetype's scratch arena), kept until it ends.
inline void stb_thread_context() {
    static thread_local ThreadContext context;
    if (!tctx_get()) tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_GB(1), 0));
}

// False when the file cannot be read or is not a face stb_truetype accepts.
inline bool stb_face_open(StbFace* face, const char* path) {
    stb_thread_context();
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    face->bytes.resize(size > 0 ? (size_t)size : 0);
    bool ok = size > 0 && fread(face->bytes.data(), 1, (size_t)size, f) == (size_t)size;
    fclose(f);
    if (!ok || !stbtt_InitFont(&face->info, face->bytes.data(), stbtt_GetFontOffsetForIndex(face->bytes.data(), 0)))
        return false;
    const unsigned char* head = face->bytes.data() + face->info.head;  // unitsPerEm at offset 18
    int units_per_em = head[18] << 8 | head[19];
    if (units_per_em <= 0) return false;
    face->units_to_em = 1.0 / units_per_em;
    face->source = MsdfGlyphSource{stb_test_load_shape, stb_test_glyph_index, stb_test_glyph_advance, &face->info};
    return true;
}

#define DEJAVU_SANS_PATH "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
