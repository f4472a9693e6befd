// Renderer shader naming: which cooked file holds a shader, and the keyword lists from which a
// material pass's compiled variant is chosen.
//
// Everything here is pure: it reads its arguments only, takes new text from the caller's
// allocator and may run on any thread at once. The asset system calls these while it lists the
// dependencies of materials and maps ".glsl" sources to their cooked descriptions.
//
// Keyword lists are arrays of NUL-terminated texts kept sorted ascending by unsigned byte
// comparison (a text sorts before every longer text it is a prefix of); the helpers that add to a
// list append copies from the allocator and sort again. The caller's array must have room: a
// collect writes one entry per named keyword, each add at most three.
#pragma once
#include "lib/blob_asset.h"

struct Allocator;

// One keyword of a material pass: NAME alone, or NAME_VALUE when `value` is not empty.
struct MaterialKeywordBlob {
    StringBlob name;
    StringBlob value;
};
static_assert(sizeof(MaterialKeywordBlob) == 16, "MaterialKeywordBlob is 16 bytes");
REFLECT_DECLARE(MaterialKeywordBlob);

#define RENDERER_SHADER_BACKEND "d3d12"

// "shaders/sky.glsl" -> "cooked/shaders/sky_d3d12.kxa": the cooked description of a shader
// source, named by the file's stem (no folder, no extension).
char* shader_asset_cooked_path(const char* path, Allocator* a);

// "cooked/shaders/<name>_d3d12.kxa" when key is 0, else "cooked/shaders/<name>_<key>_d3d12.kxa"
// with the key in lower-case hexadecimal without a prefix.
char* renderer_shader_path(const char* name, u64 key, Allocator* a);

// Keyword lists hold at most `capacity` entries. A list that would grow past it is not written: the
// call logs an ERROR and returns MATERIAL_KEYWORDS_FULL, which the adding calls pass on unchanged.
#define MATERIAL_KEYWORDS_FULL 0xFFFFFFFFu

// Copies of the keywords whose name is not empty ("NAME" or "NAME_VALUE"), sorted; returns the
// number written.
u32 material_keywords_collect(const MaterialKeywordBlob* keywords, u32 count, const char** list, u32 capacity, Allocator* a);
// Adds "KX_RENDERER_GBUFFER" (gbuffer or taau), "KX_RENDERER_TAAU" (taau) and
// "KX_RENDERER_VIEW_MODES" (view_modes), each when absent; returns the new count.
u32 material_keywords_add_renderer(const char** list, u32 count, u32 capacity, b32 gbuffer, b32 taau, b32 view_modes,
                                   Allocator* a);
// Without the G-buffer and with a mode other than 0: adds "KX_RENDERER_ALPHA_COVERAGE_HW" (mode 1)
// or "KX_RENDERER_ALPHA_COVERAGE_MASK" (any other mode) when absent; returns the new count.
u32 material_keywords_add_alpha_coverage(const char** list, u32 count, u32 capacity, b32 gbuffer, u32 mode, Allocator* a);
// FNV-1a 64 over the keywords in list order with one '|' between neighbours; 0 for an empty list.
u64 material_keywords_hash(const char* const* list, u32 count);
