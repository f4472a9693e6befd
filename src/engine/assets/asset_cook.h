// Cook hooks: where a source file's cooked blob goes, and the hashes from which the cook cache
// builds its stamps.
//
// The path hooks are registered by source extension: ".kxt" asset_cook_path_text; ".glb", ".vrm",
// ".gltf" asset_cook_path_model; ".hdr", ".png", ".jpg", ".wav", ".ttf", ".otf"
// asset_cook_path_file. They never fail and return fresh NUL-terminated text from the allocator.
//
// The hashes decide whether a cooked output is still valid, so they are bit-exact: a rebuilt cook
// cache must produce the same values. fold(x) is the 128-bit product x * 0x9E3779B97F4A7C15 with
// its high and low halves XORed. All of it is pure and may run on any lane at once.
#pragma once
#include "lib/reflect.h"

struct Allocator;
struct CookCache;

enum {
    COOK_HASH_MAX_DEPTH = 32,          // visited-type list of cook_hash_mix
    COOK_FILE_BLOCK_SIZE = 0x400000,   // files are hashed in blocks of 4 MiB
};
#define COOK_HASH_GOLDEN 0x9E3779B97F4A7C15ull
#define COOK_LAYOUT_SEED 0x6C61796F7574ull  // the letters "layout"
#define COOK_TYPES_SEED 0x7479706573ull     // the letters "types"

// "assets/levels/one.kxt" -> "cooked/levels/one.kxa": one leading "assets/" (or else "cooked/")
// removed, every ".kxt" replaced by ".kxa", "cooked/" in front.
char* asset_cook_path_text(const char* path, Allocator* a);
// "assets/cars/rig.glb" -> "cooked/cars/rig/rig.kxa": models cook into a folder of their own.
char* asset_cook_path_model(const char* path, Allocator* a);
// "assets/ui/logo.png" -> "cooked/ui/logo.kxa".
char* asset_cook_path_file(const char* path, Allocator* a);

// Creates every missing folder of the part of `path` before its last separator ("/" or "\\"); the
// copy of that part comes from `a`. A path without a separator needs nothing: 1. Else what
// os_make_dirs returns.
b32 path_make_parent_dirs(const char* path, Allocator* a);

// 1 "bc1", 2 "bc2", 3 "bc3", 4 "bc5", 5 "bc7", 6 "etc2", 7 "astc", anything else "unknown".
const char* texture_compression_name(u32 kind);

u64 cook_hash_fold(u64 x);

// The layout hash of a reflected type: its name, size, alignment and fields (names, kinds,
// offsets, sizes, flags, enum constants, union members and nested types, recursively). `visited`
// holds at least COOK_HASH_MAX_DEPTH types, `depth` of them in use (0 at the top); a type already
// on the path (same record or same name hash) or a depth of 32 ends the recursion. A null type
// hashes to fold(seed).
u64 cook_hash_mix(u64 seed, const TypeDesc* type, const TypeDesc** visited, u32 depth);
u64 cook_hash_mix_field(u64 seed, const FieldDesc* f, const TypeDesc** visited, u32 depth);

// The hash of a list of typehashes, each mixed with its layout hash from the cache's type layout
// table (0 for a type not in it). The cache passes the list sorted, without repeats.
u64 cook_hash_u32s(const CookCache* cache, const u32* values, u32 count);

// The wyhash (seed 0) of block `block_index` of a file of `file_size` bytes; blocks are 4 MiB (or
// the whole file when smaller), the last one shorter. `buffer` holds a block. 0 when the block
// cannot be read whole.
b32 cook_hash_file_block(const char* path, u64 file_size, u32 block_index, void* buffer, u64* out_hash);

// Equality of two u32 keys: the type layout index's (its hash of a key is the key itself).
b32 hash_eq_u32(const u32* a, const u32* b);
