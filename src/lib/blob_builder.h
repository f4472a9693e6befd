// Blob builder: writes a blob (blob_asset.h) whose final size is not known in advance.
//
// Memory is handed out from blocks of at least 4 KB (64-byte aligned) taken from a scratch arena;
// every byte carries a logical offset, its place in the final image. Relative fields written with
// blob_builder_set_ptr (and the string and array helpers) are remembered and patched to the final
// distance between logical offsets when the image is laid out. Nothing moves while the blob grows,
// so pointers handed out stay valid until the builder is closed.
//
// Rules for callers:
// - A builder belongs to one thread. Open it on a scratch arena that the writer's own results do
//   not live in (tctx_scratch of the result allocator); closing ends that scope and releases every
//   block and record at once.
// - The root record is allocated first (logical offset 0) and opens with a BlobAssetHeader.
// - After blob_builder_finish or blob_builder_linearize nothing more may be allocated.
// - Every failure is a fatal assertion (scratch exhausted, alignment above 64, a relative field
//   outside the blob): writers that can fail on input stop before finishing and close the builder.
#pragma once
#include "lib/blob_asset.h"
#include "lib/thread_context.h"

enum { BLOB_BLOCK_MIN_SIZE = 4096, BLOB_BLOCK_ALIGN = 64, BLOB_INLINE_BLOCKS = 8, BLOB_RELOC_FIRST_CHUNK = 64 };

struct BlobBlock {
    u8* data;            // 64-byte aligned, from the scratch arena
    u32 logical_start;   // multiple of 64
    u32 used;            // bytes handed out from the start
    u32 capacity;        // multiple of 64, at least 4096
};

struct BlobBuilder {
    TempScope scratch;         // the arena and the position it had when the builder was opened
    u32 size;                  // logical offset just past the last allocation
    u32 first_block_size;      // wanted size of the first block; 0 when unknown
    // The recorded fields, each low 32: logical offset of a relative field, high 32: of its target.
    // They live in chunks that double the capacity and never move (see blob_builder.cpp): relocs
    // is the newest chunk's entries, and the slot before a chunk's entries links the previous one.
    u64* relocs;
    u32 reloc_count;
    u32 reloc_capacity;  // of all chunks together
    b32 finished;
    BlobBlock* blocks;         // null while inline_blocks holds them
    u32 block_capacity;
    u32 block_count;
    b32 linearized;
    b32 open;
    u32 field_block;           // the block the last relative field was found in
    BlobBlock inline_blocks[BLOB_INLINE_BLOCKS];
};

void blob_builder_open(BlobBuilder* b, Arena* scratch, u32 first_block_size);
void blob_builder_close(BlobBuilder* b);

// Adds a block of at least min_size bytes and returns its logical start.
u32 blob_builder_alloc_block(BlobBuilder* b, u32 min_size);

// Zeroed memory of `size` bytes aligned to `align` (a power of two, at most 64); its logical
// offset goes to out_logical when that is not null.
void* blob_builder_alloc(BlobBuilder* b, u32 size, u32 align, u32* out_logical);

// Writes the provisional offset from `field` to `target` and records it for patching; the field
// must lie inside this builder's blocks.
void blob_builder_set_ptr(BlobBuilder* b, i32* field, const void* target);

// Copies `size` bytes of src into the blob at `align` (padding zeroed) and points `field` at the
// copy, as blob_builder_alloc, memcpy and blob_builder_set_ptr would in one call.
// blob_builder_copy_pointed_any takes every case with its checks; blob_builder_copy_pointed (below)
// does the common one inline and passes the rest to it.
void* blob_builder_copy_pointed_any(BlobBuilder* b, i32* field, const void* src, u32 size, u32 align);

// Copies text into the blob (NUL after it, padded to 4, aligned 4) and points `field` at it; an
// empty text still gets its slot, so the offset lies inside the blob.
void blob_builder_string(BlobBuilder* b, StringBlob* field, const char* text, u32 len);

// Allocates `count` elements of `elem` (null: unknown, 4-byte elements and typehash 0) with the
// given alignment, points `field` at them and fills its size, type_size and typehash.
void* blob_builder_array(BlobBuilder* b, BlobArray* field, u32 count, const TypeDesc* elem, u32 align);

// Sets the header's asset_type_hash and asset_size, patches the relative fields (once) and copies
// the blocks into `size` bytes (alignment 16, zeroed) from the allocator. The image is the caller's.
void* blob_builder_finish(BlobBuilder* b, BlobAssetHeader* header, const char* type_name, u32* out_size, Allocator* a);

// Patches in place and gathers the blocks into one; the image lives in the builder's scratch
// scope and is valid until the builder is closed. The writer sets asset_size first.
void* blob_builder_linearize(BlobBuilder* b);

// The logical offset of an address inside the builder's blocks (fatal when it lies in none).
u32 blob_builder_logical_offset(const BlobBuilder* b, const void* address);

// The index of the first entry of the newest chunk of recorded fields, given the capacity of all
// chunks (see blob_builder.cpp): the first chunk holds BLOB_RELOC_FIRST_CHUNK, each later one as
// many as all before it.
static inline u32 blob_builder_reloc_chunk_first(u32 capacity) { return capacity <= BLOB_RELOC_FIRST_CHUNK ? 0 : capacity / 2; }

// Writers copy values of a few dozen bytes one after another, pointed at from fields in one block
// (a component array): the copy of 16 to 64 bytes that fits in the newest block, from a field in
// the block the last field was found in, while the newest chunk of recorded fields has room, runs
// here without a call and with the layout's questions already answered. It writes exactly what
// blob_builder_copy_pointed_any would; anything else (and every failed check) goes there.
static inline void* blob_builder_copy_pointed(BlobBuilder* b, i32* field, const void* src, u32 size, u32 align) {
    const u32 count = b->block_count;
    if (__builtin_expect(count == 0 || b->finished || align - 1u > BLOB_BLOCK_ALIGN - 1u || (align & (align - 1u)) != 0 ||
                             size - 16u > 48u || b->field_block >= count || b->reloc_count == b->reloc_capacity,
                         0))
        return blob_builder_copy_pointed_any(b, field, src, size, align);
    BlobBlock* blocks = b->blocks ? b->blocks : b->inline_blocks;
    BlobBlock* block = &blocks[count - 1];
    const BlobBlock* fb = &blocks[b->field_block];
    const u64 p = ((u64)block->used + align - 1u) & ~(u64)(align - 1u);
    const u8* f = (const u8*)field;
    if (__builtin_expect(p + size > block->capacity || f < fb->data || f >= fb->data + fb->capacity, 0))
        return blob_builder_copy_pointed_any(b, field, src, size, align);
    u8* out = block->data + p;
    if (p > block->used) __builtin_memset(block->data + block->used, 0, p - block->used);
    // 16-byte pieces that may overlap, as blob_builder_copy_pointed_any copies these sizes.
    const u8* s = (const u8*)src;
    __builtin_memcpy(out, s, 16);
    __builtin_memcpy(out + size - 16, s + size - 16, 16);
    if (size > 32) {
        __builtin_memcpy(out + 16, s + 16, 16);
        __builtin_memcpy(out + size - 32, s + size - 32, 16);
    }
    block->used = (u32)(p + size);
    b->size = block->logical_start + block->used;
    blob_set_offset(field, out);
    const u32 chunk_first = blob_builder_reloc_chunk_first(b->reloc_capacity);
    const u64 field_logical = fb->logical_start + (u32)(f - fb->data);
    const u64 target_logical = block->logical_start + (u32)p;
    b->relocs[b->reloc_count - chunk_first] = field_logical | (target_logical << 32);
    b->reloc_count++;
    return out;
}
