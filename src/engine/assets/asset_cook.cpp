/*
 * Maps source asset paths to their cooked output paths and computes the hashes the cook cache
 * builds its stamps from. The path helpers strip one root prefix and split the path into folder
 * and stem. They then format the result under k_cooked_root through the string builder, into
 * memory from the caller's allocator. The type hashes are chains of cook_hash_fold: cook_hash_mix
 * folds a type's header and walks its fields through cook_hash_mix_field, which recurses back into
 * cook_hash_mix for field and union-variant types, sharing one visited array indexed by depth.
 * File hashing reads one block at a time into the caller's buffer and hashes it with wyhash.
 */
#include "engine/assets/asset_cook.h"

#include <string.h>

#include "engine/assets/cook_cache.h"
#include "lib/string_builder.h"
#include "lib/wyhash.h"
#include "os/os_files.h"

static const char k_cooked_root[] = "cooked";

// The path after one leading "assets/" (or else "cooked/") when it is longer than that root.
static String strip_root(String path) {
    static const String roots[2] = {{"assets/", 7}, {"cooked/", 7}};
    // Only the first matching root is removed: "assets/cooked/a.kxt" loses "assets/" alone and
    // keeps "cooked/a.kxt", which the text hook then turns into "cooked/cooked/a.kxa".
    for (const String& root : roots) {
        if (path.len > root.len && str_starts_with(path, root)) return String{path.value + root.len, path.len - root.len};
    }
    return path;
}

// Scans back from the end, so the index found is the last '/' or '\\'; -1 when there is neither.
// Both separator kinds count, so backslash paths split the same way.
static i32 last_separator(String s) {
    for (u32 i = s.len; i-- > 0;) {
        if (s.value[i] == '/' || s.value[i] == '\\') return (i32)i;
    }
    return -1;
}

// The file name without its last extension; a name without '.' is kept whole.
static String path_stem(String path) {
    i32 sep = last_separator(path);
    // With no separator sep is -1, so the name starts at offset 0 and is the whole path. A name
    // such as ".png" has its only '.' at index 0 and yields an empty stem.
    String name = {path.value + sep + 1, path.len - (u32)(sep + 1)};
    for (u32 i = name.len; i-- > 0;) {
        if (name.value[i] == '.') return String{name.value, i};
    }
    return name;
}

static String cooked_folder(String path) {
    String rel = strip_root(path);
    i32 sep = last_separator(rel);
    // The folder excludes its trailing separator: "assets/ui/icons/a.png" gives "ui/icons". A
    // separator at index 0, or none at all, gives an empty folder, which the model and file hooks
    // treat as the top of the cooked tree.
    return String{rel.value, sep > 0 ? (u32)sep : 0};
}

static char* format_path(Allocator* a, const char* fmt, const FormatArgList* args) {
    String out;
    // Each % in fmt takes the next entry of args in order; only the built text's byte pointer is
    // handed back.
    sb_printf_alloc(&out, a, fmt, args);
    return (char*)out.value;
}

b32 path_make_parent_dirs(const char* path, Allocator* a) {
    u32 len = (u32)strlen(path);
    u32 cut = len;
    while (cut > 0 && path[cut - 1] != '/' && path[cut - 1] != '\\') --cut;
    if (cut == 0) return 1;
    char* folder = (char*)allocator_alloc(a, cut, 1, 0);
    memcpy(folder, path, cut - 1);
    folder[cut - 1] = 0;
    // cut == 1 means the only separator is the first character (as in "/x"), so folder is empty
    // and no directory is created.
    return cut == 1 || os_make_dirs(folder);
}

char* asset_cook_path_text(const char* path, Allocator* a) {
    String rest = strip_root(str_from_cstr(path));
    KX_FORMAT_ARGS(args, fa_cstr(k_cooked_root), fa_str(rest.value, rest.len));
    char* out = format_path(a, "%/%", &args);
    // Every ".kxt" in the result is rewritten in place by turning its 't' into 'a', folder names
    // included: "assets/a.kxt/b.kxt" becomes "cooked/a.kxa/b.kxa". Stepping p by 4 resumes the
    // search after the rewritten text.
    for (char* p = out; (p = strstr(p, ".kxt")) != nullptr; p += 4) p[3] = 'a';
    return out;
}

char* asset_cook_path_model(const char* path, Allocator* a) {
    String source = str_from_cstr(path);
    String stem = path_stem(source);
    String folder = cooked_folder(source);
    // A model at the top of the source tree, such as "assets/car.glb", gets "cooked/car/car.kxa".
    if (folder.len == 0) {
        KX_FORMAT_ARGS(args, fa_cstr(k_cooked_root), fa_str(stem.value, stem.len), fa_str(stem.value, stem.len));
        return format_path(a, "%/%/%.kxa", &args);
    }
    KX_FORMAT_ARGS(args, fa_cstr(k_cooked_root), fa_str(folder.value, folder.len), fa_str(stem.value, stem.len),
                   fa_str(stem.value, stem.len));
    return format_path(a, "%/%/%/%.kxa", &args);
}

char* asset_cook_path_file(const char* path, Allocator* a) {
    String source = str_from_cstr(path);
    String stem = path_stem(source);
    String folder = cooked_folder(source);
    // A top-level file drops the folder: "assets/logo.png" becomes "cooked/logo.kxa".
    // "cooked/a/b.png" maps to "cooked/a/b.kxa" because that root is stripped as well.
    if (folder.len == 0) {
        KX_FORMAT_ARGS(args, fa_cstr(k_cooked_root), fa_str(stem.value, stem.len));
        return format_path(a, "%/%.kxa", &args);
    }
    KX_FORMAT_ARGS(args, fa_cstr(k_cooked_root), fa_str(folder.value, folder.len), fa_str(stem.value, stem.len));
    return format_path(a, "%/%/%.kxa", &args);
}

const char* texture_compression_name(u32 kind) {
    static const char* const names[8] = {"unknown", "bc1", "bc2", "bc3", "bc5", "bc7", "etc2", "astc"};
    return kind < 8 ? names[kind] : "unknown";
}

u64 cook_hash_fold(u64 x) {
    __uint128_t r = (__uint128_t)x * COOK_HASH_GOLDEN;
    return (u64)r ^ (u64)(r >> 64);
}

// FNV-1a 64 where a null text hashes to 0 (and the empty text to the basis).
static u64 name_hash64(const char* s) { return s ? fnv1a64_cstr(s) : 0; }

u64 cook_hash_mix(u64 seed, const TypeDesc* type, const TypeDesc** visited, u32 depth) {
    if (!type) return cook_hash_fold(seed);
    // Size goes to the high 32 bits and alignment is added below it, after the name hash is folded
    // with the seed. The second fold comes before the depth test, so a type cut off at the limit
    // still gets its fully mixed header.
    u64 x = cook_hash_fold(name_hash64(type->name) ^ seed) ^ (((u64)type->size << 32) + type->align);
    x = cook_hash_fold(x);
    // visited is only written at indices below COOK_HASH_MAX_DEPTH, so an array of that many
    // entries is enough.
    if (depth >= COOK_HASH_MAX_DEPTH) return x;
    // A type already on the path (the same record, or one of the same name) ends the recursion.
    for (u32 i = 0; i < depth; ++i) {
        if (visited[i] == type || visited[i]->name_hash == type->name_hash) return x;
    }
    // visited works as a stack of the current path. Fields recurse at depth + 1, so each field's
    // type takes the next slot and overwrites the previous sibling's entry there.
    visited[depth] = type;
    x = cook_hash_fold(x ^ type->field_count);
    for (u32 i = 0; i < type->field_count; ++i) x = cook_hash_mix_field(x, &type->fields[i], visited, depth + 1);
    return x;
}

u64 cook_hash_mix_field(u64 seed, const FieldDesc* f, const TypeDesc** visited, u32 depth) {
    // elem_kind passes through i32 to i64, so a negative value is sign-extended into the high half
    // and ORs over kind's bits. The casts are part of the stamp: changing them changes these
    // hashes.
    u64 x = cook_hash_fold(name_hash64(f->name) ^ seed) ^ (((u64)f->kind << 32) | (u64)(i64)(i32)f->elem_kind);
    x = cook_hash_fold(x) ^ (((u64)f->offset << 32) + f->size);
    x = cook_hash_fold(x) ^ ((f->capacity << 32) + f->items_offset);
    // The four booleans land in bits 35 down to 32 and tag_field fills the low 32 bits, so each
    // flag flips its own bit.
    u64 flags = ((u64)(f->is_blob_string != 0) << 35) | ((u64)(f->is_blob_array != 0) << 34) |
                ((u64)(f->is_dynamic_array != 0) << 33) | ((u64)(f->is_pointer != 0) << 32) | (u32)f->tag_field;
    x = cook_hash_fold(x) ^ flags;
    x = cook_hash_fold(x);
    x = cook_hash_mix(x, f->type, visited, depth);
    if (const EnumDesc* e = f->enum_desc) {
        // The enum's name and count come first, then each constant's name and value in declared
        // order, so reordering constants changes the hash.
        x = cook_hash_fold(name_hash64(e->name) ^ x) ^ e->count;
        x = cook_hash_fold(x);
        for (u32 i = 0; i < e->count; ++i) {
            x = cook_hash_fold(name_hash64(e->values[i].name) ^ x) ^ (u64)e->values[i].value;
            x = cook_hash_fold(x);
        }
    }
    if (const UnionDesc* u = f->union_desc) {
        x = cook_hash_fold(x ^ (((u64)u->count << 32) + u->size));
        for (u32 i = 0; i < u->count; ++i) {
            const UnionVariant* v = &u->variants[i];
            // Each variant starts from the running x, and x is then replaced by the mix of the
            // variant's type, so variant order changes the result.
            u64 y = cook_hash_fold(name_hash64(v->name) ^ x) ^ (((u64)v->kind << 32) | v->size);
            y = cook_hash_fold(y) ^ (u64)v->tag;
            x = cook_hash_mix(cook_hash_fold(y), v->type, visited, depth);
        }
    }
    return x;
}

u64 cook_hash_u32s(const CookCache* cache, const u32* values, u32 count) {
    // An empty list hashes to fold(COOK_TYPES_SEED). Without a cache every layout term is 0, so
    // only the typehashes themselves are mixed.
    u64 x = cook_hash_fold(count ^ COOK_TYPES_SEED);
    for (u32 i = 0; i < count; ++i) {
        u64 y = cook_hash_fold(x ^ values[i]);
        u64 layout = cache ? cook_type_layouts_find(&cache->type_layouts, values[i]) : 0;
        x = cook_hash_fold(y ^ layout);
    }
    return x;
}

b32 cook_hash_file_block(const char* path, u64 file_size, u32 block_index, void* buffer, u64* out_hash) {
    // A 10 MiB file has blocks at 0, 4 and 8 MiB, the last one 2 MiB long. Index 3 fails because
    // its offset of 12 MiB is past the end.
    u64 block = KX_MIN(file_size, (u64)COOK_FILE_BLOCK_SIZE);
    u64 offset = (u64)block_index * block;
    // For an empty file block is 0, so every index maps to offset 0 and this test is skipped. Any
    // index then succeeds with the wyhash of zero bytes, without a read.
    if (file_size && offset >= file_size) return 0;
    u32 count = (u32)KX_MIN(block, file_size - offset);
    u32 got = count ? os_read_file_range(path, offset, count, buffer) : 0;
    // A short read fails the block and leaves *out_hash unwritten.
    if (got != count) return 0;
    *out_hash = wyhash(buffer, count, 0);
    return 1;
}

b32 hash_eq_u32(const u32* a, const u32* b) { return *a == *b; }
