// Blob format (header, relative arrays and strings, asset references, their checked reads) and
// the blob builder (blocks, relocations, finish and linearize).
#include "lib/blob_asset.h"
#include "lib/blob_builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "reflect_test_support.h"
#include "test_support.h"

namespace {

// An 8-byte element type with two f32 fields. Its reflected size of 8 is the size the checked
// reads below are asked to expect.
struct Point {
    f32 x, y;
};
// REFLECT_TYPE gives Point_type, which the death tests register. The name "Point" is the one whose
// fnv1a32 hash the arrays store in typehash.
static const FieldDesc Point_fields[] = {REFLECT_FIELD(Point, x, FIELD_KIND_F32), REFLECT_FIELD(Point, y, FIELD_KIND_F32)};
REFLECT_TYPE(Point, Point_fields);

// A root record with the header first, then a relative array and a relative string. The builder
// tests allocate it first, so it sits at logical offset 0 and the image can be cast back to Mesh.
struct Mesh {
    BlobAssetHeader header;
    BlobArray points;
    StringBlob name;
};
static const FieldDesc Mesh_fields[] = {
    REFLECT_BLOB_HEADER(Mesh, header),
    REFLECT_BLOB_ARRAY(Mesh, points, Point, FIELD_KIND_STRUCT),
    REFLECT_BLOB_STRING(Mesh, name),
};
REFLECT_TYPE(Mesh, Mesh_fields);

// Pins the stored layout: the magic bytes, version 23, a 56-byte header and the field offsets. A
// change to BlobAssetHeader, BlobAssetRef or the version has to update these values together.
TEST(BlobFormat, HeaderMagicAndVersion) {
    BlobAssetHeader h = {};
    h.magic = BLOB_ASSET_MAGIC;
    // The magic is compared as bytes in memory, so the check holds the stored byte order and not
    // just the integer value.
    const u8 expected[8] = {0, 'K', 'A', 'S', 'S', 'E', 'T', 0};
    EXPECT_EQ(memcmp(&h.magic, expected, 8), 0);
    EXPECT_EQ(BLOB_ASSET_VERSION, 23);
    EXPECT_EQ(sizeof(BlobAssetHeader), 56u);
    EXPECT_EQ(offsetof(BlobAssetHeader, asset_size), 8u);
    EXPECT_EQ(offsetof(BlobAssetHeader, asset_type_hash), 16u);
    EXPECT_EQ(offsetof(BlobAssetHeader, layout_hash), 32u);
    EXPECT_EQ(offsetof(BlobAssetRef, handle), 16u);
}

// A record followed by its data, as a blob lays them out.
struct ArrayImage {
    // The offset is relative to the address of the offset field itself, which is why the record
    // and its data travel together.
    BlobArray array;
    Point points[3];
};

TEST(BlobFormat, ReadsFollowTheOffsetAfterTheChecks) {
    ArrayImage image = {};
    // Stores the distance from &image.array.offset to image.points. Here it is a small positive
    // number because the points follow the record.
    blob_set_offset(&image.array.offset, image.points);
    // Size is in bytes (3 * 8 = 24). The read divides it by type_size to report a count of 3.
    image.array.size = sizeof(image.points);
    image.array.type_size = sizeof(Point);
    // The stored hash must equal the hash of the name the reader asks for, or the read is fatal,
    // as the death tests show.
    image.array.typehash = fnv1a32_cstr("Point");
    image.points[2] = {5, 6};
    u32 count = 0;
    const Point* p = BLOB_ARRAY_GET(Point, &image.array, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(p, image.points);
    EXPECT_EQ(p[2].y, 6);

    // Moved elsewhere, the image reads the same.
    std::vector<u8> moved(sizeof(image) + 8);
    // The image is copied to an address 8 bytes into a fresh buffer. No offset is patched, because
    // every offset is relative to its own field.
    memcpy(moved.data() + 8, &image, sizeof(image));
    const BlobArray* a = (const BlobArray*)(moved.data() + 8);
    p = BLOB_ARRAY_GET(Point, a, &count);
    // The result points into the moved copy, not back at the original image.
    EXPECT_EQ((const u8*)p, moved.data() + 8 + offsetof(ArrayImage, points));
    EXPECT_EQ(p[2].x, 5);
}

TEST(BlobFormat, EmptyArraysAndStringsAreNeverFollowed) {
    // Fields are {offset, size, type_size, typehash}. With size 0, neither the wild offset nor the
    // bad hash is checked or followed: the read returns null and sets count to 0.
    BlobArray empty = {0x7FFFFFF0, 0, 0, 0xDEAD};
    u32 count = 99;
    EXPECT_EQ(blob_ptr_get(&empty, "Point", 8, &count), nullptr);
    EXPECT_EQ(count, 0u);
    // Fields are {offset, len}. With len 0 the read gives an empty C string (not null) and ignores
    // the offset.
    StringBlob s = {-123456, 0};
    String text = blob_string_get(&s);
    EXPECT_EQ(text.len, 0u);
    EXPECT_STREQ(text.value, "");
}

TEST(BlobFormatDeath, MismatchedArraysAreFatal) {
    // Registering and finalizing the type table lets the failure messages name a type found by its
    // hash. The scope confines the registration to this test.
    RegistryScope registry;
    const TypeDesc* table[] = {&Point_type, &Mesh_type};
    type_table_register(table, 2);
    type_table_finalize();

    // 121 is not a multiple of 12 (10 * 12 = 120, remainder 1). Type size 12 also differs from 8,
    // but the alignment message appears, so that check runs first.
    BlobArray uneven = {16, 121, 12, fnv1a32_cstr("Point")};
    u32 count;
    EXPECT_DEATH(blob_ptr_get(&uneven, "Point", 8, &count),
                 rx("assert triggered: BlobPtr size not aligned to type_size. Total 121, Type Size 12, Remained 1"));
    // 24 divides evenly by 12, so this one passes the alignment check and fails on the type size
    // instead.
    BlobArray wrong_size = {16, 24, 12, fnv1a32_cstr("Point")};
    EXPECT_DEATH(blob_ptr_get(&wrong_size, "Point", 8, &count),
                 rx("assert triggered: BlobPtr type_size mismatch for 'Point'. Expected 8, Got 12"));
    // 0x1234 is 4660 in decimal. It is not registered, so the message names it '<unknown>'.
    BlobArray unknown = {16, 16, 8, 0x1234};
    EXPECT_DEATH(blob_ptr_get(&unknown, "Point", 8, &count),
                 rx("assert triggered: BlobPtr type mismatch. Expected 'Point' (hash=" + std::to_string(fnv1a32_cstr("Point")) +
                    ", size=8), Got '<unknown>' (hash=4660, size=8)"));
    // A registered type with the right element size still fails on its hash, and the message names
    // the type it found.
    BlobArray other = {16, 16, 8, fnv1a32_cstr("Mesh")};
    EXPECT_DEATH(blob_ptr_get(&other, "Point", 8, &count),
                 rx("Got 'Mesh' (hash=" + std::to_string(fnv1a32_cstr("Mesh")) + ", size=8)"));
    // A zero element size cannot be counted: a failed check, not a division.
    BlobArray zero = {16, 16, 0, fnv1a32_cstr("Point")};
    EXPECT_DEATH(blob_ptr_get(&zero, "Point", 8, &count),
                 rx("assert triggered: BlobPtr type_size mismatch for 'Point'. Expected 8, Got 0"));
}

// The reference check compares typehash with the hash of the expected name. An unregistered hash
// is reported as "unknown type".
TEST(BlobFormatDeath, AssetReferenceOfAnotherTypeIsFatal) {
    RegistryScope registry;
    const TypeDesc* table[] = {&Point_type, &Mesh_type};
    type_table_register(table, 2);
    type_table_finalize();
    BlobAssetRef r = {};
    r.typehash = fnv1a32_cstr("Mesh");
    // A matching name returns normally, with no death.
    blob_asset_ref_check(&r, "Mesh");
    EXPECT_DEATH(blob_asset_ref_check(&r, "Point"), rx("assert triggered: BlobAssetRef type mismatch. Expected Point, Got Mesh"));
    r.typehash = 77;
    EXPECT_DEATH(blob_asset_ref_check(&r, "Point"),
                 rx("assert triggered: BlobAssetRef type mismatch. Expected Point, Got unknown type"));
}

// Each test gets a builder opened on the context's scratch arena with a wanted first size of 0,
// which means the minimum. Results of finish go to a separate arena allocator. TearDown closes the
// builder only while it still holds a scratch arena.
class BlobBuilderTest : public ::testing::Test {
protected:
    ScratchContext context;
    ArenaAllocator results;
    BlobBuilder b;
    void SetUp() override { blob_builder_open(&b, context.scratch(), 0); }
    void TearDown() override {
        if (b.scratch.arena) blob_builder_close(&b);
    }
    // The block list lives in inline storage until there are too many blocks, after which b.blocks
    // is set. This helper reads whichever list is active.
    BlobBlock* block(u32 i) { return (b.blocks ? b.blocks : b.inline_blocks) + i; }
};

// 5000 bytes round up to the next multiple of 64: 79 * 64 = 5056. b.size counts the bytes in use
// (5000), not the capacity.
TEST_F(BlobBuilderTest, FirstBlockFitsTheFirstAllocationRoundedTo64) {
    u32 logical = 99;
    void* p = blob_builder_alloc(&b, 5000, 16, &logical);
    EXPECT_EQ(logical, 0u);
    ASSERT_EQ(b.block_count, 1u);
    EXPECT_EQ(block(0)->capacity, 5056u);
    EXPECT_EQ(block(0)->logical_start, 0u);
    EXPECT_EQ(block(0)->data, p);
    EXPECT_EQ((uintptr_t)p % 64, 0u);
    EXPECT_EQ(b.size, 5000u);
}

// A 10-byte first request gets the 4096-byte minimum. After reopening with a wanted size of 20000,
// the capacity becomes 20000 rounded up to 64, which is 313 * 64 = 20032.
TEST_F(BlobBuilderTest, SmallFirstAllocationGetsTheMinimumOrTheWantedSize) {
    blob_builder_alloc(&b, 10, 4, nullptr);
    EXPECT_EQ(block(0)->capacity, 4096u);
    blob_builder_close(&b);
    blob_builder_open(&b, context.scratch(), 20000);
    blob_builder_alloc(&b, 10, 4, nullptr);
    EXPECT_EQ(block(0)->capacity, 20032u);
}

TEST_F(BlobBuilderTest, DataThatDoesNotFitGoesToANewBlockAndTheGapIsZero) {
    u8* first = (u8*)blob_builder_alloc(&b, 4090, 1, nullptr);
    memset(first, 0xAB, 4090);
    // Room for the padding to 8 (4096) but not for the data.
    u32 logical = 0;
    u8* second = (u8*)blob_builder_alloc(&b, 8, 8, &logical);
    ASSERT_EQ(b.block_count, 2u);
    // The new block starts at the padded position (4090 aligned to 8 = 4096), so logical offsets
    // stay aligned across blocks.
    EXPECT_EQ(logical, 4096u);
    EXPECT_EQ(block(1)->logical_start, 4096u);
    EXPECT_EQ(block(1)->capacity, 4096u) << "a new block is at least as large as the blob so far";
    memset(second, 0xCD, 8);
    // The next block starts at the blob's size (4104) rounded up to 64.
    u8* third = (u8*)blob_builder_alloc(&b, 5000, 4, &logical);
    // 4104 rounded up to 64 is 65 * 64 = 4160. The 5000 bytes do not fit in the 4088 bytes left in
    // block 1, so block 2 opens.
    EXPECT_EQ(block(2)->logical_start, 4160u);
    EXPECT_EQ(logical, 4160u);
    EXPECT_EQ(block(2)->capacity, 5056u);
    memset(third, 0xEF, 5000);

    BlobAssetHeader header = {};
    u32 size = 0;
    // Finish lays every block at its logical start in one 16-aligned image from the results
    // allocator, and zero-fills the gaps. The image size is the end of the last block's data: 4160
    // + 5000. It also writes the size and the name's hash into the header passed in.
    u8* image = (u8*)blob_builder_finish(&b, &header, "Whatever", &size, results.get());
    ASSERT_EQ(size, 4160u + 5000u);
    EXPECT_EQ((uintptr_t)image % 16, 0u);
    EXPECT_EQ(image[4089], 0xAB);
    // Both the alignment gap inside block 0 (4090 to 4095) and the gap between blocks 1 and 2
    // (4104 to 4159) read as zero.
    for (u32 i = 4090; i < 4096; ++i) EXPECT_EQ(image[i], 0) << i;
    EXPECT_EQ(image[4096], 0xCD);
    for (u32 i = 4104; i < 4160; ++i) EXPECT_EQ(image[i], 0) << i;
    EXPECT_EQ(image[4160], 0xEF);
    EXPECT_EQ(header.asset_size, size);
    EXPECT_EQ(header.asset_type_hash, fnv1a32_cstr("Whatever"));
}

// Empty values still get real offsets. The string must point strictly inside the image at its NUL,
// while an empty array may point at the very end. The element size and type hash are recorded even
// with no elements.
TEST_F(BlobBuilderTest, EmptyStringsAndArraysStillPointInsideTheBlob) {
    Mesh* mesh = (Mesh*)blob_builder_alloc(&b, sizeof(Mesh), alignof(Mesh), nullptr);
    blob_builder_string(&b, &mesh->name, "", 0);
    blob_builder_array(&b, &mesh->points, 0, &Point_type, alignof(Point));
    u32 size = 0;
    u8* image = (u8*)blob_builder_finish(&b, &mesh->header, "Mesh", &size, results.get());
    const Mesh* m = (const Mesh*)image;
    const u8* name = (const u8*)&m->name + m->name.offset;
    const u8* points = (const u8*)&m->points + m->points.offset;
    EXPECT_GE(name, image);
    EXPECT_LT(name, image + size);
    EXPECT_EQ(*name, 0);
    EXPECT_GE(points, image);
    EXPECT_LE(points, image + size);
    EXPECT_EQ(m->points.size, 0u);
    EXPECT_EQ(m->points.type_size, 8u);
    EXPECT_EQ(m->points.typehash, fnv1a32_cstr("Point"));
}

TEST_F(BlobBuilderTest, FinishPatchesRelocationsAcrossBlocksIncludingNegativeOnes) {
    Mesh* mesh = (Mesh*)blob_builder_alloc(&b, sizeof(Mesh), alignof(Mesh), nullptr);
    // 600 * 8 = 4800 bytes do not fit beside the small Mesh in the first 4096-byte block, so the
    // array and the fields pointing at it lie in different blocks.
    Point* points = (Point*)blob_builder_array(&b, &mesh->points, 600, &Point_type, alignof(Point));
    points[599] = {7, 8};
    blob_builder_string(&b, &mesh->name, "mesh", 4);
    // A record in a later block pointing back at the root's data.
    blob_builder_alloc(&b, 4000, 64, nullptr);
    BlobArray* back = (BlobArray*)blob_builder_alloc(&b, sizeof(BlobArray), 8, nullptr);
    ASSERT_GE(b.block_count, 2u);
    // set_ptr records the field for patching. Blocks are not contiguous in builder memory, so the
    // final offset is only known once finish places them. This target lies before the field, so
    // its offset ends up negative.
    blob_builder_set_ptr(&b, &back->offset, points);
    back->size = 600 * sizeof(Point);
    back->type_size = sizeof(Point);
    back->typehash = fnv1a32_cstr("Point");
    // The logical offset of a builder pointer is its position in the finished image. It is used to
    // find the record again after finish.
    u32 back_logical = blob_builder_logical_offset(&b, back);
    mesh->header.magic = BLOB_ASSET_MAGIC;
    mesh->header.version = BLOB_ASSET_VERSION;

    u32 size = 0;
    u8* image = (u8*)blob_builder_finish(&b, &mesh->header, "Mesh", &size, results.get());
    const Mesh* m = (const Mesh*)image;
    EXPECT_EQ(m->header.asset_size, size);
    EXPECT_EQ(m->header.asset_type_hash, fnv1a32_cstr("Mesh"));
    EXPECT_EQ(m->header.magic, BLOB_ASSET_MAGIC);
    u32 count = 0;
    const Point* p = BLOB_ARRAY_GET(Point, &m->points, &count);
    ASSERT_EQ(count, 600u);
    EXPECT_EQ(p[599].y, 8);
    String name = blob_string_get(&m->name);
    EXPECT_EQ(std::string(name.value, name.len), "mesh");
    EXPECT_EQ(name.value[4], 0);
    const BlobArray* b2 = (const BlobArray*)(image + back_logical);
    EXPECT_LT(b2->offset, 0);
    EXPECT_EQ(BLOB_ARRAY_GET(Point, b2, &count), p);

    // Finishing again copies without patching twice.
    u32 size2 = 0;
    u8* again = (u8*)blob_builder_finish(&b, &mesh->header, "Mesh", &size2, results.get());
    ASSERT_EQ(size2, size);
    EXPECT_EQ(memcmp(again, image, size), 0);
}

// Values copied after their records, spilling into later blocks, each at 8 after an odd-sized one:
// every record ends pointing at its own bytes and the padding is zero.
TEST_F(BlobBuilderTest, CopyPointedWritesTheValueAndPointsTheFieldAtIt) {
    // 1000 records of 16 bytes take 16000 bytes. Each 13-byte value aligned to 8 takes a 16-byte
    // slot, so the values spill over several blocks.
    Mesh* mesh = (Mesh*)blob_builder_alloc(&b, sizeof(Mesh), alignof(Mesh), nullptr);
    const u32 n = 1000;
    u32 records_logical = 0;
    BlobArray* records = (BlobArray*)blob_builder_alloc(&b, n * (u32)sizeof(BlobArray), 8, &records_logical);
    std::vector<u8> expect;
    for (u32 i = 0; i < n; ++i) {
        u8 value[13];
        for (u32 k = 0; k < sizeof value; ++k) value[k] = (u8)(i * 7 + k + 1);
        // One call allocates the slot, copies the value into it and records the field as pointing
        // at it.
        u8* copy = (u8*)blob_builder_copy_pointed(&b, &records[i].offset, value, sizeof value, 8);
        EXPECT_EQ((uintptr_t)copy % 8, 0u);
        EXPECT_EQ(memcmp(copy, value, sizeof value), 0);
        records[i].size = sizeof value;
    }
    ASSERT_GE(b.block_count, 2u);
    u32 size = 0;
    u8* image = (u8*)blob_builder_finish(&b, &mesh->header, "Mesh", &size, results.get());
    const BlobArray* r = (const BlobArray*)(image + records_logical);
    for (u32 i = 0; i < n; ++i) {
        const u8* v = (const u8*)&r[i].offset + r[i].offset;
        ASSERT_GE(v, image);
        ASSERT_LE(v + 13, image + size);
        for (u32 k = 0; k < 13; ++k) ASSERT_EQ(v[k], (u8)(i * 7 + k + 1)) << i;
        // Padding is checked only when the next value begins exactly 16 bytes later, that is, when
        // no block boundary falls between them.
        if (i + 1 < n && v + 16 <= image + size && (const u8*)&r[i + 1].offset + r[i + 1].offset == v + 16) {
            for (u32 k = 13; k < 16; ++k) ASSERT_EQ(v[k], 0) << "padding after value " << i;
        }
    }
}

// Every size from 0 to 80 bytes (below, inside and above the 16-to-64-byte piecewise copy), at
// odd alignments: the copy holds the value's bytes exactly and nothing after it is written.
TEST_F(BlobBuilderTest, CopyPointedCopiesEverySizeExactly) {
    // The largest read is offset 6 plus 80 bytes, which is 86, within the 96 bytes of source.
    u8 source[96];
    for (u32 k = 0; k < sizeof source; ++k) source[k] = (u8)(k * 13 + 5);
    BlobArray* records = (BlobArray*)blob_builder_alloc(&b, 81 * (u32)sizeof(BlobArray), 8, nullptr);
    for (u32 size = 0; size <= 80; ++size) {
        // With alignment 1, the values are packed back to back, so each copy begins where the
        // previous one ended.
        u8* copy = (u8*)blob_builder_copy_pointed(&b, &records[size].offset, source + (size % 7), size, 1);
        ASSERT_EQ(memcmp(copy, source + (size % 7), size), 0) << size;
        EXPECT_EQ((const u8*)&records[size].offset + records[size].offset, copy) << size;
        // The byte after the copy is still the zero of the block (the next value goes there).
        const BlobBlock* last = block(b.block_count - 1);
        // The check is limited to bytes inside the last block's capacity, where unwritten bytes
        // are still the zero the block started with.
        if (copy + size < last->data + last->capacity) {
            EXPECT_EQ(copy[size], 0) << size;
        }
    }
}

// The copy's inline path against the calls it stands for: the same values (16 to 64 bytes, the
// sizes it takes, and a few it passes on) at alignments 1 to 64, their fields in runs of eight in
// one record array, then in another in a different block, over several blocks and chunks of recorded fields, with a
// field pointed twice. The finished images are the same bytes, and every copy lies where the
// calls put it.
TEST_F(BlobBuilderTest, CopyPointedWritesWhatAllocCopyAndPointWrite) {
    BlobBuilder composed;
    // The reference builder uses a different arena, so its blocks never interleave with those of
    // b.
    blob_builder_open(&composed, context.context.temp[1], 0);
    BlobBuilder* both[2] = {&b, &composed};
    u8 source[96];  // sizes to 69 from offsets to 15
    for (u32 k = 0; k < sizeof source; ++k) source[k] = (u8)(k * 29 + 3);
    const u32 n = 700;
    BlobArray* records[2][2];
    Mesh* mesh[2];
    for (u32 w = 0; w < 2; ++w) {
        mesh[w] = (Mesh*)blob_builder_alloc(both[w], sizeof(Mesh), alignof(Mesh), nullptr);
        records[w][0] = (BlobArray*)blob_builder_alloc(both[w], n * (u32)sizeof(BlobArray), 8, nullptr);
        blob_builder_alloc(both[w], 5000, 1, nullptr);  // the second array starts another block
        records[w][1] = (BlobArray*)blob_builder_alloc(both[w], n * (u32)sizeof(BlobArray), 8, nullptr);
    }
    ASSERT_GE(b.block_count, 2u);
    for (u32 i = 0; i <= n; ++i) {
        // Sizes run from 10 to 69 and alignments from 1 to 64 (1 << 6). The extra pass i == n
        // points field 0 again with 40 bytes.
        const u32 at = i == n ? 0 : i, size = i == n ? 40 : 10 + (i * 7) % 60, align = 1u << (i % 7);
        const u8* value = source + i % 16;
        // (i / 8) & 1 switches between the two record arrays every eight fields.
        const u32 array = (i / 8) & 1;  // runs of fields in one block, then in the other
        BlobArray* r = &records[0][array][at];
        u8* copy = (u8*)blob_builder_copy_pointed(&b, &r->offset, value, size, align);
        u32 logical = 0, expected = 0;
        u8* p = (u8*)blob_builder_alloc(&composed, size, align, &expected);
        memcpy(p, value, size);
        blob_builder_set_ptr(&composed, &records[1][array][at].offset, p);
        logical = blob_builder_logical_offset(&b, copy);
        // Both builders must hand out the same logical offset for every value. Otherwise their
        // images would diverge.
        ASSERT_EQ(logical, expected) << i;
        ASSERT_EQ((uintptr_t)copy % align, 0u) << i;
        ASSERT_EQ((const u8*)&r->offset + r->offset, copy) << i;
    }
    EXPECT_GE(b.block_count, 3u);
    EXPECT_GE(b.reloc_capacity, 1024u);  // five chunks
    u32 sizes[2] = {};
    u8* images[2];
    for (u32 w = 0; w < 2; ++w) images[w] = (u8*)blob_builder_finish(both[w], &mesh[w]->header, "Mesh", &sizes[w], results.get());
    ASSERT_EQ(sizes[0], sizes[1]);
    // Byte-identical images mean both paths recorded the same fields, with the re-pointed field 0
    // ending at its last target in both.
    EXPECT_EQ(memcmp(images[0], images[1], sizes[0]), 0);
    blob_builder_close(&composed);
}

// More fields than the first chunk of recorded fields holds, then the first field pointed again:
// the image has every field at its own target and the re-pointed one at its last target.
TEST_F(BlobBuilderTest, AFieldPointedAgainAfterManyOthersEndsAtItsLastTarget) {
    Mesh* mesh = (Mesh*)blob_builder_alloc(&b, sizeof(Mesh), alignof(Mesh), nullptr);
    const u32 n = 300;
    u32 records_logical = 0;
    BlobArray* records = (BlobArray*)blob_builder_alloc(&b, n * (u32)sizeof(BlobArray), 8, &records_logical);
    std::vector<u32> target_logical(n);
    for (u32 i = 0; i < n; ++i) {
        // 300 values of 64 bytes take 19200 bytes, well past the first block.
        u32* value = (u32*)blob_builder_alloc(&b, 64, 4, &target_logical[i]);  // spills into later blocks
        *value = i;
        blob_builder_set_ptr(&b, &records[i].offset, value);
    }
    u32 again = 0;
    u32* last = (u32*)blob_builder_alloc(&b, 4, 4, &again);
    *last = 12345;
    // Field 0 is recorded a second time after 299 other fields. Finish must apply the latest
    // target, not the first.
    blob_builder_set_ptr(&b, &records[0].offset, last);
    ASSERT_GE(b.block_count, 2u);
    u32 size = 0;
    u8* image = (u8*)blob_builder_finish(&b, &mesh->header, "Mesh", &size, results.get());
    const BlobArray* r = (const BlobArray*)(image + records_logical);
    // Subtracting the image start turns the patched field's target back into a logical offset,
    // which is compared with the one alloc reported.
    EXPECT_EQ((u32)((const u8*)&r[0].offset + r[0].offset - image), again);
    EXPECT_EQ(*(const u32*)((const u8*)&r[0].offset + r[0].offset), 12345u);
    for (u32 i = 1; i < n; ++i) {
        ASSERT_EQ((u32)((const u8*)&r[i].offset + r[i].offset - image), target_logical[i]) << i;
        ASSERT_EQ(*(const u32*)((const u8*)&r[i].offset + r[i].offset), i) << i;
    }
}

TEST_F(BlobBuilderTest, LinearizeGathersTheBlocksInPlace) {
    Mesh* mesh = (Mesh*)blob_builder_alloc(&b, sizeof(Mesh), alignof(Mesh), nullptr);
    // More than eight blocks move the list off the builder.
    for (int i = 0; i < 12; ++i) blob_builder_alloc(&b, b.size + 10, 64, nullptr);
    EXPECT_GT(b.block_count, 8u);
    EXPECT_NE(b.blocks, nullptr);
    blob_builder_string(&b, &mesh->name, "tail", 4);
    // Linearize takes no header, so the size is written by hand here.
    mesh->header.asset_size = b.size;
    // Linearize moves every block into one in builder memory and applies the recorded offsets. The
    // string then reads back correctly, and a second call returns the same pointer.
    u8* image = (u8*)blob_builder_linearize(&b);
    EXPECT_EQ(b.block_count, 1u);
    EXPECT_TRUE(b.linearized);
    EXPECT_EQ(image, block(0)->data);
    String name = blob_string_get(&((const Mesh*)image)->name);
    EXPECT_EQ(std::string(name.value, name.len), "tail");
    EXPECT_EQ((u8*)blob_builder_linearize(&b), image);
}

TEST_F(BlobBuilderTest, ClosingReleasesEverythingTheBuilderTook) {
    // The position is read after SetUp opened the builder, so equality shows the 100000-byte block
    // was given back on close.
    u64 before = context.scratch()->position;
    blob_builder_alloc(&b, 100000, 16, nullptr);
    blob_builder_close(&b);
    EXPECT_EQ(context.scratch()->position, before);
}

TEST_F(BlobBuilderTest, MisuseIsFatal) {
    Mesh* mesh = (Mesh*)blob_builder_alloc(&b, sizeof(Mesh), 8, nullptr);
    // Alignment is capped at 64, the block alignment, and must be a power of two. 12 is not.
    EXPECT_DEATH(blob_builder_alloc(&b, 8, 128, nullptr), rx("assert triggered: blob builder: alignment 128 exceeds the block alignment 64"));
    EXPECT_DEATH(blob_builder_alloc(&b, 8, 12, nullptr), rx("assert triggered is_power_of_two(align)"));
    i32 outside = 0;
    // A field outside every block cannot be recorded and is fatal.
    EXPECT_DEATH(blob_builder_set_ptr(&b, &outside, mesh), rx("assert triggered: blob builder: pointer does not belong to this blob"));
    u32 size;
    blob_builder_finish(&b, &mesh->header, "Mesh", &size, results.get());
    // Allocating after finish is refused. TearDown still closes the builder afterwards.
    EXPECT_DEATH(blob_builder_alloc(&b, 8, 8, nullptr), rx("assert triggered: blob builder: allocating after the blob was finished"));
}

}  // namespace
