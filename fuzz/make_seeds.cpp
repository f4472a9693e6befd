// Writes the seed corpora of the fuzz targets into <corpus folder>/<target>/seed_*: real files of
// each format, made by the project's own writers (the clip encoder and skeleton builder of the
// animation tests, kxtext cooking, the cook stamp cache, zstd) or laid out by hand where the
// project has no writer (KTX, EDID, HTTP texts, hook blobs). Built on demand (fuzz_make_seeds);
// run it from the source tree's root as `fuzz_make_seeds fuzz/corpus`. Inputs that once failed are
// kept beside the seeds under other names and never rewritten here.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "animation/anim_test_blobs.h"
#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_embedded.h"
#include "engine/assets/cook_cache.h"
#include "engine/rendering/models/blendshapes.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "font/font_index_builder.h"
#include "font/otf_builder.h"
#include "fuzz_support.h"
#include "fuzz_types.h"
#include "gameplay/vfx/vfx_blob.h"
#include "lib/allocator_arena_native.h"
#include "lib/kxtext.h"
#include "lib/rans_encode.h"
#include "os/os.h"

typedef std::vector<u8> Bytes;
// Absolute corpus folder, set once in main; every seed path is built on it.
static std::string g_root;

// Creates <root>/<target> when needed and writes the bytes as seed_<name>, replacing a file of
// that name.
static void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(g_root + "/" + target);
    std::ofstream(g_root + "/" + target + "/seed_" + name, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}
static void put_text(const std::string& target, const std::string& name, const std::string& text) {
    put(target, name, Bytes(text.begin(), text.end()));
}
// a is taken by value, so the result is a fresh vector holding a's bytes followed by b's.
static Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
static Bytes bytes_of(const void* p, size_t n) { return Bytes((const u8*)p, (const u8*)p + n); }

// ---------------------------------------------------------------------------------------------
// Blobs laid out by hand: a byte image with relative strings and arrays as the blob builder writes.

struct Image {
    // The image's first root bytes hold the zeroed root record; every later piece is appended
    // after it, and all positions are kept as offsets because growing b may move its storage.
    Bytes b;
    explicit Image(u32 root) : b(root, 0) {}
    // Rounds the current end up to align, which must be a power of two, and grows the image by
    // size zero bytes. Example: at end 13 with align 8, the piece starts at 16.
    u32 alloc(u32 size, u32 align = 8) {
        u32 at = (u32)((b.size() + align - 1) & ~(size_t)(align - 1));
        b.resize(at + size, 0);
        return at;
    }
    template <typename T>
    void set(u32 at, T v) { memcpy(&b[at], &v, sizeof v); }
    // Copies the text into a 4-aligned piece whose extra byte stays zero as its NUL. The 8-byte
    // field then gets the signed distance from the field to the text, followed by the length
    // without the NUL. Example: field 56 and end 160 place the text at 160, so the offset is 104.
    void string(u32 field, const char* text) {
        u32 len = (u32)strlen(text);
        u32 at = alloc(len + 1, 4);
        memcpy(&b[at], text, len);
        set<i32>(field, (i32)(at - field));
        set<u32>(field + 4, len);
    }
    // Fills a 16-byte array field with four words: the distance to the elements, their total
    // bytes, the element size, and fnv1a32_cstr of the element type name. It returns the elements'
    // offset so callers can fill them or nest strings and arrays inside them.
    u32 array(u32 field, u32 count, u32 type_size, const char* type_name, u32 align = 8) {
        u32 at = alloc(count * type_size, align);
        set<i32>(field, (i32)(at - field));
        set<u32>(field + 4, count * type_size);
        set<u32>(field + 8, type_size);
        set<u32>(field + 12, fnv1a32_cstr(type_name));
        return at;
    }
    // Pads to a multiple of 16, then writes the blob header over the image's first bytes with the
    // padded length as asset_size. Every root passed to the constructor must be at least the
    // header's size.
    Bytes finish(const char* type_name) {
        b.resize((b.size() + 15) & ~(size_t)15, 0);
        BlobAssetHeader h = {};
        h.magic = BLOB_ASSET_MAGIC;
        h.asset_size = b.size();
        h.asset_type_hash = fnv1a32_cstr(type_name);
        h.version = BLOB_ASSET_VERSION;
        memcpy(&b[0], &h, sizeof h);
        return b;
    }
};

// Cooks a kxtext seed with the project's own cooker out of one arena that is never reset, so
// earlier blobs stay valid. A text that does not cook ends the run with status 1.
static Bytes cook(const TypeDesc* type, const std::string& text) {
    static Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    u32 size = 0;
    void* blob = kxtext_to_blob(String{text.data(), (u32)text.size()}, type, &size, &a);
    if (!blob) {
        fprintf(stderr, "make_seeds: a seed text of %s does not cook\n", type->name);
        exit(1);
    }
    return bytes_of(blob, size);
}

// Sets every described FuzzBlob field. It covers nested records with their own strings and arrays,
// an infinite float and a backquoted name that contains a double quote. It also has references to
// a cooked asset and a source file, a file reference typed u8, one of the two slots, and all three
// fixed floats.
static const char k_fuzz_blob_text[] =
    "type FuzzBlob\nversion 1\n---\ncount 3\nname \"crate\"\nchildren 2\n  a 1\n  label \"left\"\n  values 3 1 2 3\n\n"
    "  a 2\n  label \"right\"\n  values 1 9\nnumbers 3 0.5 -1.250000 inf\nnames 2 \"one\" `t\"wo`\n"
    "refs 2\n  \"props/a.kxa\" FuzzBlob\n\n  \"props/b.kxt\" FuzzBlob\nmodel \"cars/rig.glb\" FuzzBlob\n"
    "file \"textures/rock.png\" u8\nslots 1\n  a 5\n  label \"slot\"\nfixed 1 2 3\ntail 7\n";

// Uses entities, components, overrides, and removals of an entity and of a component. Entity 42 is
// declared only after lines that already name it.
static const char k_entity_text[] =
    "type EntityChunkBlobAsset\nversion 23\n---\nentity 10\n\ncomponent FuzzChild\n  a 1\n  label \"x\"\n  values 2 4 5\n\n"
    "override 42 FuzzChild\n  a 3\n\noverride 43 FuzzBlob\n  count 2\n  tail 1\n\nremove 44\n\n"
    "remove_component 42 FuzzChild\n\nentity 42\n\ncomponent FuzzBlob\n  count 1\n  name \"crate\"\n";

// The first and third entries share a path with different type ids, and the second has an empty
// source path.
static const char k_catalog_text[] =
    "type AssetCatalogBlob\nversion 1\n---\nentries 3\n  path \"cooked/levels/one.kxa\"\n  type_id 123\n"
    "  source_path \"assets/levels/one.kxt\"\n\n  path \"cooked/cars/rig/rig.kxa\"\n  type_id 7\n  source_path \"\"\n\n"
    "  path \"cooked/levels/one.kxa\"\n  type_id 9\n  source_path \"assets/dup.kxt\"\n";

// A catalog for the editor's asset index: nested folders, names equal but for case, a hidden type,
// a type without a kind, a path outside "cooked/" and one without a folder.
static const char k_index_catalog_text[] =
    "type AssetCatalogBlob\nversion 1\n---\nentries 8\n"
    "  path \"cooked/x/y/z/c.tar.kxa\"\n  type_id 2534193087\n  source_path \"\"\n\n"
    "  path \"cooked/a.kxa\"\n  type_id 1592535140\n  source_path \"assets/a.kxt\"\n\n"
    "  path \"materials/b.kxa\"\n  type_id 3155864965\n  source_path \"assets/materials/b.kxt\"\n\n"
    "  path \"cooked/rocks/Rock.kxa\"\n  type_id 935872273\n  source_path \"\"\n\n"
    "  path \"cooked/rocks/rock.kxa\"\n  type_id 935872273\n  source_path \"\"\n\n"
    "  path \"cooked/shaders/s.kxa\"\n  type_id 1568022858\n  source_path \"\"\n\n"
    "  path \"cooked/misc/odd\"\n  type_id 4124441656\n  source_path \"\"\n\n"
    "  path \"cooked/x//y/.kxa\"\n  type_id 7\n  source_path \"\"\n";

// Clips from the animation tests' encoder: constant, animated with segments, looping.
static std::vector<Bytes> clips() {
    const u8 D = ANIM_TRACK_CLASS_DEFAULT, C = ANIM_TRACK_CLASS_CONSTANT, A = ANIM_TRACK_CLASS_ANIMATED;
    std::vector<Bytes> out;
    ClipDesc s;
    s.joint_count = 2;
    s.num_samples = 5;
    s.length = 1.0f;
    // Two joints with six track slots. values[i] holds slot i's samples: three floats per sample
    // for slots 0, 1 and 4 and one for slot 5. The constant slot 2 holds a single value, and the
    // default slot 3 holds none.
    s.track_class = {A, A, C, D, A, A};
    s.values.resize(6);
    for (u32 i = 0; i < 5; ++i) {
        f32 t = (f32)i;
        for (f32 v : {t, 2 * t, -t}) s.values[0].push_back(v);
        for (f32 v : {0.1f * t, 0.0f, 0.05f}) s.values[1].push_back(v);
        for (f32 v : {0.0f, 0.2f, 0.01f * t}) s.values[4].push_back(v);
        s.values[5].push_back(1.0f + 0.1f * t);
    }
    s.values[2] = {1.5f};
    // Two segments, starting at samples 0 and 3, each with its own row of bit rates.
    s.segment_starts = {0, 3};
    s.bit_rates = {{8, 12, 24, 5}, {0, 16, 3, 24}};
    TestClip c = encode_clip(s);
    // The clip header's asset_size gives the length, and the bytes are copied out before c is
    // reused for the next encode.
    out.push_back(bytes_of(c.clip(), c.clip()->header.asset_size));
    s.loop_wrap = 1;
    c = encode_clip(s);
    out.push_back(bytes_of(c.clip(), c.clip()->header.asset_size));
    // One joint with no animated slot; num_samples and length are not set here.
    ClipDesc k;
    k.joint_count = 1;
    k.track_class = {C, D, C};
    k.values = {{1, 2, 3}, {}, {2}};
    c = encode_clip(k);
    out.push_back(bytes_of(c.clip(), c.clip()->header.asset_size));
    return out;
}

// A four-joint chain with two skin binds.
static Bytes skeleton() {
    SkeletonDesc d;
    // Joint j sits j units up the y axis with parent j - 1, so joint 0 gets -1 and the four form
    // one chain; both binds name joint 1.
    for (u32 j = 0; j < 4; ++j) {
        d.bind_model.push_back(trs(v3{0, (f32)j, 0}, quat{0, 0, 0, 1}, 1.0f));
        d.parents.push_back((i32)j - 1);
        d.names.push_back("joint" + std::to_string(j));
        d.radius.push_back(0.5f);
    }
    SkinBindBlobAsset bind = {};
    bind.inverse_bind_matrix = trs(v3{0, -1, 0}, quat{0, 0, 0, 1}, 1.0f);
    bind.joint = 1;
    bind.bound_radius = 0.3f;
    d.binds = {bind, bind};
    TestModel m = build_model(d);
    return bytes_of(m.model(), m.model()->header.asset_size);
}

// A model whose meshes name submeshes with material paths.
static Bytes model_with_materials() {
    // Element sizes 108 and 120 and the field offset 8 are fixed numbers, so they have to match
    // the cooked mesh and submesh layouts for the blob to check.
    Image m((u32)sizeof(ModelBlobAsset));
    u32 meshes = m.array(offsetof(ModelBlobAsset, meshes), 2, 108, "MeshBlobAsset", 4);
    for (u32 i = 0; i < 2; ++i) {
        u32 subs = m.array(meshes + i * 108 + 8, 2, 120, "SubMeshBlobAsset", 4);
        m.string(subs + 8, "materials/paint.kxt");
        // The first mesh's second submesh gets a path with a leading slash; the second mesh's does
        // not.
        m.string(subs + 120 + 8, i ? "materials/glass.kxt" : "/materials/chrome.kxt");
    }
    return m.finish("ModelBlobAsset");
}

static Bytes terrain() {
    // A 160-byte root at fixed offsets; the grass LOD array hangs off the grass element, giving
    // references two arrays deep.
    Image t(160);
    t.string(56, "textures/height.png");
    u32 splat = t.array(100, 1, 24, "TerrainSplatmapBlob", 4);
    t.string(splat, "textures/splat.png");
    u32 layer = t.array(116, 1, 76, "TerrainLayerBlob", 4);
    t.string(layer, "textures/grass_albedo.png");
    t.string(layer + 24, "textures/grass_normal.png");
    u32 grass = t.array(144, 1, 116, "TerrainGrassTypeBlob", 4);
    t.string(grass, "textures/tuft.png");
    u32 lods = t.array(grass + 100, 2, 72, "TerrainGrassLodBlob", 4);
    t.string(lods, "models/tuft.glb");
    t.set<u32>(lods + 72 + 24, 1);  // a billboard
    return t.finish("TerrainBlobAsset");
}

static Bytes header_deps(const char* type_name, const std::vector<const char*>& deps) {
    Image b(64);
    // The array is allocated before its strings, so each 8-byte slot exists when string() fills it
    // and the texts follow the array.
    u32 paths = b.array(40, (u32)deps.size(), 8, "StringBlob");
    for (size_t i = 0; i < deps.size(); ++i) b.string(paths + (u32)i * 8, deps[i]);
    return b.finish(type_name);
}

static Bytes side_file(const char* type_name, const char* path, u32 format) {
    // One file reference: the path string at 56, the hash of "u8" in the reference's word at 68,
    // and the caller's format word at 80.
    Image b(96);
    b.string(56, path);
    b.set<u32>(56 + 12, fnv1a32_cstr("u8"));
    b.set<u32>(80, format);
    return b.finish(type_name);
}

static Bytes font_family() {
    Image b(80);
    u32 styles = b.array(64, 2, 28, "FontStyleEntry", 4);
    b.string(styles + 4, "fonts/regular.ttf");
    b.string(styles + 28 + 4, "fonts/bold.ttf");
    return b.finish("UIFontFamilyBlobAsset");
}

static Bytes scene() {
    Image b(80);
    u32 chunks = b.array(64, 2, 48, "SceneChunkRef", 4);
    b.string(chunks, "levels/one/chunk_0.kxa");
    b.string(chunks + 48, "levels/one/chunk_1.kxa");
    return b.finish("SceneBlobAsset");
}

static Bytes vfx() {
    Image b(80);
    // A single 392-byte element with a texture path at +4 and a material path at +368; its kind
    // and every number stay zero.
    u32 el = b.array(64, 1, 392, "VfxElemBlob", 4);
    b.string(el + 4, "textures/spark.png");
    b.string(el + 368, "materials/spark.kxt");
    return b.finish("VfxBlobAsset");
}

// Cooked effects as the VFX block reads them: a dust puff (particles with colour stops and a
// texture) and a muzzle flash of every other kind.
static Bytes vfx_dust() {
    Image b(80);
    b.string(56, "dust");
    // Offsets come from VfxElemBlob itself, so this seed follows its layout. life and gravity get
    // a value only in their second word.
    u32 el = b.array(64, 1, sizeof(VfxElemBlob), "VfxElemBlob", 4);
    b.set<u32>(el + offsetof(VfxElemBlob, kind), VFX_ELEM_PARTICLE);
    b.set<f32>(el + offsetof(VfxElemBlob, count), 12.0f);
    b.set<f32>(el + offsetof(VfxElemBlob, rate), 30.0f);
    b.set<f32>(el + offsetof(VfxElemBlob, life) + 4, 1.5f);
    b.set<f32>(el + offsetof(VfxElemBlob, gravity) + 4, -2.0f);
    b.string(el + offsetof(VfxElemBlob, texture), "textures/dust.png");
    // Two stops at 0 and 1 with the same colour, fading alpha from 1 to 0.
    u32 stops = b.array(el + offsetof(VfxElemBlob, color), 2, sizeof(VfxColorStop), "VfxColorStop", 4);
    b.set<VfxColorStop>(stops, VfxColorStop{0.0f, ColorF32{0.8f, 0.7f, 0.5f, 1.0f}});
    b.set<VfxColorStop>(stops + sizeof(VfxColorStop), VfxColorStop{1.0f, ColorF32{0.8f, 0.7f, 0.5f, 0.0f}});
    return b.finish("VfxBlobAsset");
}

static Bytes vfx_flash() {
    Image b(80);
    b.string(56, "muzzle_flash");
    const u32 kinds[] = {VFX_ELEM_LIGHT, VFX_ELEM_TRAIL, VFX_ELEM_BEAM, VFX_ELEM_DECAL, VFX_ELEM_PARTICLE};
    const u32 n = (u32)(sizeof kinds / sizeof kinds[0]);
    // One element of each of the five kinds. Each has a delay 0.05 larger than the last (0 to
    // 0.2), a pool of 4, and light and trail values, whatever its kind.
    u32 el = b.array(64, n, sizeof(VfxElemBlob), "VfxElemBlob", 4);
    for (u32 i = 0; i < n; ++i) {
        const u32 at = el + i * (u32)sizeof(VfxElemBlob);
        b.set<u32>(at + offsetof(VfxElemBlob, kind), kinds[i]);
        b.set<f32>(at + offsetof(VfxElemBlob, delay), 0.05f * i);
        b.set<u32>(at + offsetof(VfxElemBlob, pool), 4);
        b.set<f32>(at + offsetof(VfxElemBlob, light_intensity), 6.0f);
        b.set<f32>(at + offsetof(VfxElemBlob, trail_speed), 40.0f);
        b.set<u32>(at + offsetof(VfxElemBlob, trail_max_points), 32);
    }
    // Index 4 is the particle element; it alone gets a count and a material.
    b.set<f32>(el + 4 * (u32)sizeof(VfxElemBlob) + offsetof(VfxElemBlob, count), 3.0f);
    b.string(el + 4 * (u32)sizeof(VfxElemBlob) + offsetof(VfxElemBlob, material), "materials/spark.kxt");
    return b.finish("VfxBlobAsset");
}

static Bytes with_prefix(u8 first, const Bytes& rest) { return cat(Bytes{first}, rest); }

// ---------------------------------------------------------------------------------------------
// Files of other formats

static Bytes ktx(b32 big_endian, u32 levels, u32 faces, u32 kv_bytes) {
    // Twelve identifier bytes open the file. The endianness word and twelve header words follow,
    // each written through word().
    static const u8 id[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes out(id, id + 12);
    // Writes v low byte first, reversed when big_endian is set, so the reader can tell the order
    // from the word 0x04030201.
    auto word = [&](u32 v) {
        u8 b[4] = {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
        if (big_endian) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
        out.insert(out.end(), b, b + 4);
    };
    word(0x04030201);
    u32 w = 16, h = 8;
    const u32 header[12] = {0, 1, 0, 0x8E8C, 0x1908, w, h, 0, 0, faces, levels, kv_bytes};
    for (u32 v : header) word(v);
    // kv_bytes filler letters a to z, repeating.
    for (u32 i = 0; i < kv_bytes; ++i) out.push_back((u8)('a' + i % 26));
    for (u32 l = 0; l < levels; ++l) {
        // 16 bytes per 4x4 block with at least one block each way. 16x8 gives 4*2 = 8 blocks (128
        // bytes), 8x4 gives 2 blocks, and 4x2 gives 1*max(1,0) = 1 block.
        u32 blocks = KX_MAX(1u, w / 4) * KX_MAX(1u, h / 4);
        word(blocks * 16);
        // A faces count of 0 still writes the level once.
        for (u32 f = 0; f < (faces ? faces : 1); ++f)
            for (u32 i = 0; i < blocks * 16; ++i) out.push_back((u8)(i * 7 + l));
        w = KX_MAX(1u, w / 2);
        h = KX_MAX(1u, h / 2);
    }
    return out;
}

static Bytes edid(u32 clock_10khz, u32 h_active, u32 h_blank, u32 v_active, u32 v_blank) {
    Bytes e(128, 0);
    const u8 header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(e.data(), header, 8);
    e[18] = 1;
    e[19] = 4;
    // One timing descriptor at byte 54: the clock in two little-endian bytes, then the low 8 bits
    // of each size, with the upper bits packed into a shared byte. Example: 1920 = 0x780 and 280 =
    // 0x118 give 0x80, 0x18 and 0x71.
    u8* t = &e[54];
    t[0] = (u8)clock_10khz;
    t[1] = (u8)(clock_10khz >> 8);
    t[2] = (u8)h_active;
    t[3] = (u8)h_blank;
    t[4] = (u8)((h_active >> 8) << 4 | (h_blank >> 8));
    t[5] = (u8)v_active;
    t[6] = (u8)v_blank;
    t[7] = (u8)((v_active >> 8) << 4 | (v_blank >> 8));
    u8 sum = 0;
    // The last byte makes all 128 bytes sum to 0 modulo 256; a sum of 0 gives (u8)256 = 0.
    for (u32 i = 0; i < 127; ++i) sum = (u8)(sum + e[i]);
    e[127] = (u8)(256 - sum);
    return e;
}

// An unreadable file yields no bytes, which main tests for the font.
static Bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

static Bytes be32(u32 v) { return Bytes{(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

// Compresses into a worst-case buffer and trims it to the frame. ZSTD_compress records the content
// size in the frame header, which the zstd target compares with its output.
static Bytes zstd_frame(const Bytes& plain, int level) {
    Bytes out(ZSTD_compressBound(plain.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), level);
    out.resize(n);
    return out;
}

static Bytes raw_cpus(const std::vector<OsCpuRawEntry>& entries) { return bytes_of(entries.data(), entries.size() * sizeof(OsCpuRawEntry)); }

// Embedded shader variants as cooked files: graphics, compute and the largest.
static void shader_variant_seeds(void) {
    for (const char* name : {"standard_skinned", "grade_lut_bake", "standard_blendshape_gbuffer", "blit_simple"}) {
        const BlobAssetHeader* h = (const BlobAssetHeader*)embedded_shader_find(name, 0);
        // Each variant's header asset_size gives the length of the cooked file that is copied.
        put("shader_variant", name, bytes_of(h, h->asset_size));
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
        return 2;
    }
    // Made absolute once; every put builds its path on it.
    g_root = std::filesystem::absolute(argv[1]).string();
    fuzz_init();
    // Registration comes before the first cook so the cooker finds FuzzBlob and the other
    // reflected types.
    fuzz_register_types();

    // Blobs of every hooked type, the reflected fuzz type, clips, skeletons and the catalog.
    Bytes fuzz_blob = cook(&FuzzBlob_type, k_fuzz_blob_text);
    Bytes catalog = cook(&AssetCatalogBlob_type, k_catalog_text);
    std::vector<Bytes> clip_blobs = clips();
    Bytes model = skeleton();
    shader_variant_seeds();
    // Each blob_check seed puts one chosen byte before its blob; the same FuzzBlob comes again
    // under 0xF0 as raw_header.
    put("blob_check", "fuzz_blob", with_prefix(24, fuzz_blob));
    put("blob_check", "catalog", with_prefix(4, catalog));
    put("blob_check", "clip", with_prefix(3, clip_blobs[0]));
    put("blob_check", "skeleton", with_prefix(0, model));
    put("blob_check", "model_materials", with_prefix(0, model_with_materials()));
    put("blob_check", "terrain", with_prefix(21, terrain()));
    put("blob_check", "entity_chunk", with_prefix(15, header_deps("EntityChunkBlobAsset", {"levels/one.kxt", "cars/rig.glb"})));
    put("blob_check", "prefab", with_prefix(16, header_deps("PrefabBlobAsset", {"props/crate.kxt"})));
    put("blob_check", "texture", with_prefix(2, side_file("TextureBlobAsset", "textures/rock.png", 5)));
    put("blob_check", "audio", with_prefix(12, side_file("AudioClipBlobAsset", "audio/engine.wav", 1)));
    put("blob_check", "splats", with_prefix(13, side_file("SplatSceneBlobAsset", "splats/park.ply", 0)));
    put("blob_check", "environment", with_prefix(22, side_file("HdrEnvironmentBlobAsset", "sky/noon.hdr", 0)));
    put("blob_check", "font_family", with_prefix(11, font_family()));
    put("blob_check", "scene", with_prefix(14, scene()));
    put("blob_check", "vfx", with_prefix(23, vfx()));
    // The vfx_blob seeds are the bare blobs, with no leading byte.
    put("vfx_blob", "refs_only", vfx());
    put("vfx_blob", "dust", vfx_dust());
    put("vfx_blob", "flash", vfx_flash());
    put("blob_check", "raw_header", with_prefix(0xF0, fuzz_blob));
    put("catalog", "catalog", catalog);
    put("asset_index", "catalog", catalog);
    put("asset_index", "folders", cook(&AssetCatalogBlob_type, k_index_catalog_text));
    for (size_t i = 0; i < clip_blobs.size(); ++i)
        put("animation", "clip" + std::to_string(i), cat(Bytes{0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F, 0}, clip_blobs[i]));
    put("animation", "skeleton", cat(Bytes{1, 1, 0, 0, 0x40, 0, 0, 0, 0}, model));
    put_text("entity_text", "chunk", k_entity_text);
    // CRLF line ends, an indented entity, a malformed id, remove_component without a type, an
    // unregistered component and a bare remove.
    put_text("entity_text", "odd_lines",
             "type PrefabBlobAsset\r\nversion 23\r\n---\r\n  entity 3\r\nentity 4x2\r\n  component FuzzChild\r\n"
             "    a 1\r\nremove_component 4\r\ncomponent Missing\r\n  a 2\r\nremove\r\n");
    // FuzzDyn with two points carrying entity references, three ids, an override of only ids, and
    // an entity with zero points.
    put_text("entity_text", "run_time_arrays",
             "type EntityChunkBlobAsset\nversion 23\n---\nentity 5\n\ncomponent FuzzDyn\n  n 2\n  points 2\n    x 1.5\n"
             "    target 6\n\n    x -2\n    target 99\n  ids 3 5 0 6\n\noverride 6 FuzzDyn\n  ids 1 5\n\n"
             "entity 6\n\ncomponent FuzzDyn\n  points 0\n");
    // A component packed to 4 whose asset reference the 28-byte FuzzChild before it puts at an
    // offset that is not a multiple of 8.
    put_text("entity_text", "packed_terrain_ref",
             "type EntityChunkBlobAsset\nversion 23\n---\nentity 1\n\ncomponent EcsTerrainRef\n"
             "  terrain \"lvl/t.kxa\" TerrainBlobAsset\n  grid_dim 32\n  lod_levels 6\n  collider true\n\n"
             "entity 3\n\ncomponent FuzzChild\n  a 1\n\ncomponent EcsTerrainRef\n  terrain \"lvl/t.kxa\" TerrainBlobAsset\n"
             "  grid_dim 32\n\noverride 1 EcsTerrainRef\n  terrain \"lvl/u.kxa\" TerrainBlobAsset\n");
    put_text("kxtext", "fuzz_blob", k_fuzz_blob_text);
    // Version 2 with only a backquoted name.
    put_text("kxtext", "minimal", "type FuzzBlob\nversion 2\n---\nname `a\"b`\n");
    // Three references: one to a blob, one to a file typed u8 and one with an empty path.
    put_text("kxtext", "refs", "type FuzzBlob\nversion 1\n---\nrefs 3\n  \"a.kxa\" FuzzBlob\n\n  \"b.png\" u8\n\n  \"\" FuzzBlob\n");

    // zstd frames of real blobs: the first two bytes pick the arena's room (0xFFFF: all of it).
    put("zstd", "blob", cat(Bytes{0xFF, 0xFF}, zstd_frame(fuzz_blob, 3)));
    // Bytes 0x10, 0x00 give pick 16, so the room is 256 + 16*64 = 1280 bytes.
    put("zstd", "clip_tight_room", cat(Bytes{0x10, 0x00}, zstd_frame(clip_blobs[0], 19)));
    // Pick 0x0800 = 2048 gives 256 + 2048*64 = 131328 bytes. sizeof counts the text's terminating
    // NUL, so it is compressed too.
    put("zstd", "text", cat(Bytes{0x00, 0x08}, zstd_frame(Bytes(k_catalog_text, k_catalog_text + sizeof k_catalog_text), 1)));

    // rANS streams from the library's encoder: the first two bytes are the value count.
    {
        Arena* arena = arena_create(KX_MB(16), 0);
        Allocator a;
        allocator_from_arena(&a, arena);
        // The symbols are encoded into a payload first, and that payload is then wrapped with the
        // scale and frequency table into the stream.
        auto stream = [&](u32 scale, const std::vector<u32>& freqs, const std::vector<u32>& symbols) {
            ByteBuffer payload, out;
            byte_buffer_init(&payload, &a, 0);
            byte_buffer_init(&out, &a, 0);
            rans_encode_payload(&payload, scale, freqs.data(), (u32)freqs.size(), symbols.data(), (u32)symbols.size(), &a);
            rans_encode_stream(&out, scale, freqs.data(), (u32)freqs.size(), payload.data, payload.size);
            return Bytes(out.data, out.data + out.size);
        };
        // The frequencies sum to 4096 = 1 << 12, matching scale 12.
        std::vector<u32> freqs = {2048, 1024, 512, 256, 256};
        std::vector<u32> symbols;
        for (u32 i = 0; i < 300; ++i) symbols.push_back((i * 7 + i / 5) % 5);
        // Bytes 44, 1 read little-endian give 300, the number of symbols.
        put("rans", "scale12", cat(Bytes{44, 1}, stream(12, freqs, symbols)));
        // 300 symbols of which only 0 and 299 occur; their frequencies sum to 1 << 16 for scale
        // 16.
        std::vector<u32> wide(300, 0);
        wide[0] = 1 << 15;
        wide[299] = 1 << 15;
        std::vector<u32> two;
        for (u32 i = 0; i < 64; ++i) two.push_back(i % 3 ? 0 : 299);
        // 64 values: 299 at every index divisible by 3, 0 elsewhere.
        put("rans", "scale16", cat(Bytes{64, 0}, stream(16, wide, two)));
        arena_destroy(arena);
    }

    // Cooked submesh streams from the library's encoders: flags, vertex count, index count and the
    // index stream's length, then the index and vertex streams.
    {
        Arena* arena = arena_create(KX_MB(64), 0);
        Allocator a;
        allocator_from_arena(&a, arena);
        auto submesh = [&](u32 grid, u32 flags) {
            std::vector<v3> positions, normals;
            std::vector<v4> tangents, colors, weights;
            std::vector<v2> uvs;
            std::vector<u16> joints, indices;
            // A (grid+1) by (grid+1) vertex sheet, for example 25 vertices for grid 4; joint
            // numbers run up to 599.
            for (u32 y = 0; y <= grid; ++y)
                for (u32 x = 0; x <= grid; ++x) {
                    f32 fx = (f32)x / (f32)grid, fy = (f32)y / (f32)grid;
                    positions.push_back(v3{fx, 0.2f * sinf(6 * fx), fy});
                    normals.push_back(v3{0, 1, 0});
                    tangents.push_back(v4{1, 0, 0, 1});
                    uvs.push_back(v2{fx, fy});
                    colors.push_back(v4{fx, fy, 0.5f, 1});
                    weights.push_back(v4{fx, 1 - fx, 0, 0});
                    for (u32 k = 0; k < 4; ++k) joints.push_back((u16)((x * 31 + y * 7 + k * 100) % 600));
                }
            // Two triangles per cell, so grid 4 gives 16 cells and 96 indices. grid stays small
            // enough for the u16 casts.
            for (u32 y = 0; y < grid; ++y)
                for (u32 x = 0; x < grid; ++x) {
                    u16 i = (u16)(y * (grid + 1) + x), j = (u16)(i + grid + 1);
                    indices.insert(indices.end(), {i, j, (u16)(i + 1), (u16)(i + 1), j, (u16)(j + 1)});
                }
            std::vector<u16> stored(indices.size());
            ByteBuffer ib, vb;
            byte_buffer_init(&ib, &a, 0);
            byte_buffer_init(&vb, &a, 0);
            // The vertex stream is encoded from stored, which the index encoder fills, not from
            // indices.
            mesh_index_stream_encode(&ib, indices.data(), (u32)indices.size(), stored.data(), nullptr);
            MeshStreamEncodeDesc d = {};
            d.vertex_count = (u32)positions.size();
            d.index_count = (u32)indices.size();
            d.indices = stored.data();
            d.positions = positions.data();
            d.normals = normals.data();
            d.tangents = tangents.data();
            d.uv0 = uvs.data();
            d.uv1 = uvs.data();
            d.colors = colors.data();
            d.joint_indices = joints.data();
            d.joint_weights = weights.data();
            d.flags = flags;
            d.aabb_min = v3{-1, -2, -3};
            d.aabb_max = v3{1, 2, 3};
            d.uv_extent = v2{1, 1};
            mesh_vertex_stream_encode(&vb, &d, &a);
            // A 13-byte header: the flags byte and three little-endian u32 words, with ib.size
            // last so the streams can be split.
            Bytes out = {(u8)flags};
            for (u32 v : {d.vertex_count, d.index_count, ib.size})
                for (u32 b = 0; b < 4; ++b) out.push_back((u8)(v >> (8 * b)));
            out.insert(out.end(), ib.data, ib.data + ib.size);
            out.insert(out.end(), vb.data, vb.data + vb.size);
            return out;
        };
        put("mesh_stream", "plain_grid", submesh(4, 0));
        put("mesh_stream", "skinned16_uv1_colors", submesh(6, 1 | 2 | 4 | 8));
        put("mesh_stream", "skinned8", submesh(3, 1));

        // Blendshape target streams: count, index stream length, then both streams.
        std::vector<u16> steps_of = {0, 3, 4, 9, 200, 201, 40000};
        std::vector<v3> deltas;
        for (u32 i = 0; i < steps_of.size(); ++i) deltas.push_back(v3{-1 + 0.3f * (f32)i, 0.1f * (f32)i, 2.0005f});
        ByteBuffer ib, db;
        byte_buffer_init(&ib, &a, 0);
        byte_buffer_init(&db, &a, 0);
        blendshape_target_submesh_encode(&ib, &db, steps_of.data(), deltas.data(), (u32)steps_of.size(), v3{-1, 0, 2},
                                         v3{2, 0.5f, 1e-3f}, &a);
        Bytes bs;
        // An 8-byte header: the target count, then the index stream's length.
        for (u32 v : {(u32)steps_of.size(), ib.size})
            for (u32 b = 0; b < 4; ++b) bs.push_back((u8)(v >> (8 * b)));
        bs.insert(bs.end(), ib.data, ib.data + ib.size);
        bs.insert(bs.end(), db.data, db.data + db.size);
        put("blendshape_deltas", "seven_vertices", bs);
        arena_destroy(arena);
    }

    // Three mip levels with no faces and no key-value bytes; then big-endian with 8 key-value
    // bytes, and a six-face cube with 12.
    put("ktx", "bc7_mips", ktx(0, 3, 0, 0));
    put("ktx", "big_endian", ktx(1, 2, 1, 8));
    put("ktx", "cube", ktx(0, 1, 6, 12));

    // A clock of 14850 in 10 kHz units, 1920+280 by 1080+45; the second seed zeroes every timing
    // field.
    put("edid", "1080p60", edid(14850, 1920, 280, 1080, 45));
    put("edid", "no_timing", edid(0, 0, 0, 0, 0));

    // A real font wrapped as a two-face collection, and the font itself.
    {
        Bytes font = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Oblique.ttf");
        if (font.empty()) {
            fprintf(stderr, "make_seeds: fonts-dejavu-core is missing\n");
            // This seed needs a system font file, so the run stops with status 1 when it is
            // absent.
            return 1;
        }
        Bytes head(font.begin(), font.begin() + KX_MIN((size_t)2048, font.size()));
        // A collection header of 20 bytes (tag, version, count 2 and two offsets). Both offsets
        // are 20, so both faces point at the same font directory, taken from the font's first 2048
        // bytes.
        Bytes ttc = cat(cat(cat(cat(Bytes{'t', 't', 'c', 'f', 0, 1, 0, 0}, be32(2)), be32(20)), be32(20)), head);
        put("font_collection", "dejavu_ttc_face1", cat(Bytes{1, 0}, ttc));
        put("font_collection", "dejavu_ttf", cat(Bytes{0, 0}, font));
        put("otf", "dejavu_mono_oblique", cat(Bytes{0}, font));
    }

    // Small sfnt images for the OpenType readers: cmap formats 4 and 12, metrics, GPOS pair kerning
    // (two lookups, a class subtable after an explicit one), a legacy kern table, a collection.
    {
        OtfTables kerned = {
            {"cmap", otf_cmap({{{3, 1}, otf_cmap4({{'A', 'Z'}})}, {{3, 10}, otf_cmap12({{0xD7F0, 0xE010, 1}, {0x41, 0x5A, 1}})}})},
            {"GPOS", otf_gpos({{otf_pairpos1({{1, 3, -50}, {5, 6, 20}}),
                                otf_pairpos2({1, 2}, {{1, 1}, {2, 1}}, {{3, 1}, {4, 2}}, 2, 3, {0, 0, 0, 0, -30, 40})},
                               {otf_pairpos1({{2, 4, -40}, {3, 3, -20000}})}})},
            {"hhea", otf_hhea(800, -200, 90, 2)},
            {"OS/2", otf_os2(Os2Metrics{0x80, 700, -300, 50, 900, 250})},
            {"maxp", otf_maxp(12)},
        };
        put("otf", "gpos_cmap", cat(Bytes{0}, otf_face(kerned)));
        Be kern;
        // A version 0 kern table with one subtable. Its length of 26 is the 14-byte subtable
        // header (version, length, coverage, pair count and three search words) plus two 6-byte
        // pairs.
        kern.w16(0).w16(1).w16(0).w16(14 + 12).w16(0x0001).w16(2).w16(0).w16(0).w16(0);
        kern.w16(1).w16(2).s16(-70).w16(3).w16(1).s16(15);
        OtfTables legacy = {{"kern", kern.b}, {"maxp", otf_maxp(8)}, {"hhea", otf_hhea(700, -300, 0, 1)}};
        put("otf", "kern_table", cat(Bytes{0}, otf_face(legacy)));
        put("otf", "collection_face1", cat(Bytes{1}, otf_collection({legacy, kerned})));
        // Class definitions giving classes at or past the subtable's counts.
        OtfTables past = {
            {"GPOS", otf_gpos({{otf_pairpos2({1, 2, 5}, {{1, 1}, {2, 1}, {5, 7}}, {{3, 1}, {4, 2}, {6, 9}, {7, 3}}, 2, 3,
                                             {0, 0, 0, 0, -30, 25})}})},
            {"maxp", otf_maxp(12)},
        };
        put("otf", "gpos_classes_past_count", cat(Bytes{0}, otf_face(past)));
        // A pair subtable whose first class count is 65535.
        OtfTables full = {{"GPOS", otf_gpos({{otf_pairpos2({1}, {{1, 1}}, {}, 65535, 1, {0, -30})}})}, {"maxp", otf_maxp(12)}};
        put("otf", "gpos_65535_classes", cat(Bytes{0}, otf_face(full)));
    }

    // Each HTTP seed puts a single byte before the text; the ok header carries a value with
    // surrounding spaces.
    put_text("http_head", "ok", std::string("\x05") + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  b \r\n\r\nhello");
    put_text("http_head", "bare_lf", std::string("\x01") + "HTTP/1.0 404 Not Found\nA: b\n\n");
    put_text("http_chunked", "two_chunks", std::string("\x03") + "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
    put_text("http_chunked", "upper_hex", std::string("\x10") + "A\r\n0123456789\r\n0\r\n\r\n");
    // Explicit lengths keep the embedded NUL bytes, which the C-string constructor would stop at.
    put_text("http_url", "https", std::string("https://a.test:8443/x/y?q=1#f\0/b/c?d\0value", 40));
    put_text("http_url", "relative", std::string("http://127.0.0.1/a/b\0../c#frag\0v", 32));
    put_text("http_url", "scheme_relative", std::string("wss://h/p\0//other:81/q\0", 23));
    put_text("http_client", "sized", std::string("\x07") + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    put_text("http_client", "chunked", std::string("\x02") + "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    put_text("http_client", "close_delimited", std::string("\x40") + "HTTP/1.0 200 OK\r\n\r\nuntil the end");
    put_text("http_client", "redirect", std::string("\x05") + "HTTP/1.1 302 Found\r\nLocation: http://example.invalid/\r\n\r\n");

    put_text("asset_paths", "model", "cars/rig.glb");
    put_text("asset_paths", "dots_stem", "...glb");
    put_text("asset_paths", "source", "/assets/levels/one.kxt");
    put_text("asset_paths", "shader", "shaders/lit.glsl");
    put_text("asset_paths", "backslashes", "ui\\.\\logo.png");

    // NUL-separated paths: a backslash path with a drive, an absolute path, and a folder with no
    // terminating NUL.
    put(std::string("dropped_paths"), "mixed",
        Bytes{'C', ':', '\\', 'a', '\\', 'b', '.', 'p', 'n', 'g', 0, '/', 'h', '/', 'x', '.', 'k', 'x', 't', 0, 'd', 'i', 'r', '/'});

    {
        std::vector<OsCpuRawEntry> cpus;
        // Eight entries: the first field pairs them two by two, the second four by four, and the
        // third is set for the first four.
        for (u32 i = 0; i < 8; ++i) cpus.push_back(OsCpuRawEntry{i / 2, i / 4, i < 4 ? 1u : 0u, i, 0, 0});
        put("lanes", "auto_8", cat(Bytes{'a', 'u', 't', 'o', 0}, raw_cpus(cpus)));
        put("lanes", "count_3", cat(Bytes{'3', 0}, raw_cpus(cpus)));
    }

    // A stamp index made by the cook cache itself.
    {
        std::string folder = std::string(fuzz_work_folder()) + "/stamps";
        std::filesystem::create_directories(folder);
        Arena* arena = arena_create(KX_MB(512), 0);
        Allocator a;
        allocator_from_arena(&a, arena);
        CookCache cache;
        CookCacheConfig config = {folder.c_str()};
        cook_cache_open(&cache, &config, &a, 1);
        const char* inputs_a[] = {"assets/levels/one.kxt", "assets/props/crate.kxt"};
        const char* outputs[] = {"cooked/levels/one.kxa"};
        const u64 hashes[] = {11, 22};
        const u32 types[] = {fnv1a32_cstr("FuzzBlob"), fnv1a32_cstr("FuzzChild"), fnv1a32_cstr("FuzzBlob")};
        // Two inputs with their hashes, one output and three type hashes.
        CookInputs in = {inputs_a, 2, hashes, outputs, 1, 0, types, 3};
        cook_cache_add(&cache, "cooked/cook_deps/levels/one.kxt.d", &in, &a);
        // The second record reuses in with only its first input.
        in.input_count = 1;
        cook_cache_add(&cache, "cooked/cook_deps/props/crate.kxt.d", &in, &a);
        if (!cook_cache_flush(&cache)) return 1;
        cook_cache_close(&cache);
        // The seed is the index file the cache itself wrote on flush.
        put("cook_stamps", "two_records", read_file((folder + "/cook_stamps.index").c_str()));
    }
    {
        // Font cache indices: resident glyphs on two pages, a class matrix with exceptions, one
        // glyph, and a page name that climbs out of the folder.
        IndexDesc full = font_test_index_desc("font_1", 300, 260);
        // Three by three classes with two kerning exceptions; glyphs 0 to 2 are put into classes
        // that the matrix rows refer to.
        full.class1_count = 3;
        full.class2_count = 3;
        full.rows = {0, 0, 2, 3};
        full.matrix = {{1, -80}, {2, 40}, {1, 12}};
        full.exceptions = {{0, 1, -20, 0}, {3, 4, 0, 0}};
        full.glyphs[0].kern_class1 = 1;
        full.glyphs[1].kern_class2 = 2;
        full.glyphs[2].kern_class1 = 2;
        put("font_cache", "two_pages_kerned", build_index(full));
        put("font_cache", "one_glyph", build_index(font_test_index_desc("font_1", 1, 0)));
        IndexDesc climbing = font_test_index_desc("font_1", 10, 3);
        // A page name that leaves the cache folder through two parent steps.
        climbing.names[0] = "../../x";
        put("font_cache", "climbing_name", build_index(climbing));
        put_text("font_cache", "page_name", "font_1.p007.00000000000001a2.kxa");
    }
    printf("seeds written under %s\n", g_root.c_str());
    return 0;
}
