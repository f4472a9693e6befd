#include "lib/blob_builder.h"

#include <string.h>

#include "lib/log.h"

static BlobBlock* builder_blocks(const BlobBuilder* b) {
    return b->blocks ? b->blocks : (BlobBlock*)b->inline_blocks;
}

void blob_builder_open(BlobBuilder* b, Arena* scratch, u32 first_block_size) {
    memset(b, 0, sizeof(*b));
    temp_begin(&b->scratch, scratch);
    b->first_block_size = first_block_size;
    b->block_capacity = BLOB_INLINE_BLOCKS;
    b->open = 1;
}

void blob_builder_close(BlobBuilder* b) {
    temp_end(&b->scratch);
    b->open = 0;
    b->blocks = nullptr;
    b->block_count = 0;
    b->relocs = nullptr;
    b->reloc_count = 0;
    b->reloc_capacity = 0;
}

u32 blob_builder_alloc_block(BlobBuilder* b, u32 min_size) {
    u64 wanted = (b->block_count == 0 && min_size < b->first_block_size) ? b->first_block_size : KX_MAX(b->size, min_size);
    u64 block_size = align_up(KX_MAX(wanted, (u64)BLOB_BLOCK_MIN_SIZE), BLOB_BLOCK_ALIGN);
    u64 logical_start = align_up(b->size, BLOB_BLOCK_ALIGN);
    KX_ASSERTF(logical_start + block_size <= 0xFFFFFFFFull, "assert triggered: blob builder: out of memory for a % block",
               fa_bytes(block_size));

    if (b->block_count == b->block_capacity) {
        u32 capacity = b->blocks ? b->block_capacity * 2 : 16;
        BlobBlock* list = (BlobBlock*)arena_alloc(b->scratch.arena, (u64)capacity * sizeof(BlobBlock), 16, 0);
        memcpy(list, builder_blocks(b), (u64)b->block_count * sizeof(BlobBlock));
        b->blocks = list;
        b->block_capacity = capacity;
    }

    u8* data = (u8*)arena_alloc(b->scratch.arena, block_size, BLOB_BLOCK_ALIGN, 0);
    KX_ASSERTF(data != nullptr, "assert triggered: blob builder: out of memory for a % block", fa_bytes(block_size));

    BlobBlock* block = &builder_blocks(b)[b->block_count++];
    block->data = data;
    block->logical_start = (u32)logical_start;
    block->used = 0;
    block->capacity = (u32)block_size;
    b->size = (u32)logical_start;
    return (u32)logical_start;
}

void* blob_builder_alloc(BlobBuilder* b, u32 size, u32 align, u32* out_logical) {
    KX_ASSERTF(align <= BLOB_BLOCK_ALIGN, "assert triggered: blob builder: alignment % exceeds the block alignment %",
               fa_u32(align), fa_u32(BLOB_BLOCK_ALIGN));
    KX_ASSERTF(!b->finished, "assert triggered: blob builder: allocating after the blob was finished");
    KX_ASSERT(is_power_of_two(align));

    BlobBlock* block = nullptr;
    u64 p = 0;
    if (b->block_count > 0) {
        block = &builder_blocks(b)[b->block_count - 1];
        p = align_up(block->used, align);
        if (p + KX_MAX(size, 1u) > block->capacity) block = nullptr;
    }
    if (!block) {
        blob_builder_alloc_block(b, KX_MAX(size, 1u));
        block = &builder_blocks(b)[b->block_count - 1];
        p = 0;
    }
    memset(block->data + block->used, 0, p + size - block->used);
    block->used = (u32)(p + size);
    b->size = block->logical_start + block->used;
    if (out_logical) *out_logical = block->logical_start + (u32)p;
    return block->data + p;
}

// The block whose memory [data, data + capacity) holds the address, searched from the last.
static const BlobBlock* block_of_address(const BlobBuilder* b, const void* address) {
    const BlobBlock* blocks = builder_blocks(b);
    for (u32 i = b->block_count; i-- > 0;) {
        const u8* p = (const u8*)address;
        if (p >= blocks[i].data && p < blocks[i].data + blocks[i].capacity) return &blocks[i];
    }
    return nullptr;
}

u32 blob_builder_logical_offset(const BlobBuilder* b, const void* address) {
    const BlobBlock* block = block_of_address(b, address);
    KX_ASSERTF(block != nullptr, "assert triggered: blob builder: pointer does not belong to this blob");
    return block->logical_start + (u32)((const u8*)address - block->data);
}

static b32 block_holds(const BlobBlock* block, const void* address) {
    const u8* p = (const u8*)address;
    return p >= block->data && p < block->data + block->capacity;
}

// The recorded fields live in chunks that never move once written (growing copies nothing): the
// first holds RELOC_FIRST_CHUNK, each later one as many as all before it, so the capacity doubles;
// `relocs` points at the newest chunk's entries, the slot before a chunk's entries holds the
// previous chunk's entries (null for the first).
enum : u32 { RELOC_FIRST_CHUNK = BLOB_RELOC_FIRST_CHUNK, RELOC_MAX_CHUNKS = 32 };

// Writes the provisional offset and records the field for patching. (A field in its target's
// block is recorded too: a field pointed again later must end at its last target.)
__attribute__((always_inline)) static inline void builder_point(BlobBuilder* b, i32* field, const void* target, const BlobBlock* tb) {
    blob_set_offset(field, target);
    // Writers point many fields of one block at what they just allocated: the field's block is
    // looked for where the last field was before any search.
    const BlobBlock* blocks = builder_blocks(b);
    const BlobBlock* fb = b->field_block < b->block_count && block_holds(&blocks[b->field_block], field)
                              ? &blocks[b->field_block]
                              : block_of_address(b, field);
    KX_ASSERTF(fb != nullptr, "assert triggered: blob builder: pointer does not belong to this blob");
    b->field_block = (u32)(fb - blocks);
    if (b->reloc_count == b->reloc_capacity) {
        // A new chunk as large as all before it (64 for the first), linked to the previous one.
        const u32 grow = b->reloc_capacity ? b->reloc_capacity : RELOC_FIRST_CHUNK;
        u64* chunk = (u64*)arena_alloc(b->scratch.arena, ((u64)grow + 1) * sizeof(u64), 16, 0);
        chunk[0] = (u64)(uintptr_t)b->relocs;
        b->relocs = chunk + 1;
        b->reloc_capacity += grow;
    }
    u64 field_logical = fb->logical_start + (u32)((const u8*)field - fb->data);
    u64 target_logical = tb->logical_start + (u32)((const u8*)target - tb->data);
    b->relocs[b->reloc_count - blob_builder_reloc_chunk_first(b->reloc_capacity)] = field_logical | (target_logical << 32);
    b->reloc_count++;
}

void blob_builder_set_ptr(BlobBuilder* b, i32* field, const void* target) {
    // Targets are mostly what was just allocated: the newest block first.
    const BlobBlock* last = b->block_count ? &builder_blocks(b)[b->block_count - 1] : nullptr;
    const BlobBlock* tb = last && block_holds(last, target) ? last : block_of_address(b, target);
    KX_ASSERTF(tb != nullptr, "assert triggered: blob builder: pointer does not belong to this blob");
    builder_point(b, field, target, tb);
}

// Values copied one at a time are mostly a few dozen bytes: up to 64 they move as 16-byte pieces
// that may overlap (a library call costs more than the copy at that size).
static inline void copy_bytes(u8* dst, const u8* src, u32 n) {
    if (n >= 16 && n <= 64) {
        memcpy(dst, src, 16);
        memcpy(dst + n - 16, src + n - 16, 16);
        if (n > 32) {
            memcpy(dst + 16, src + 16, 16);
            memcpy(dst + n - 32, src + n - 32, 16);
        }
        return;
    }
    if (n) memcpy(dst, src, n);
}

void* blob_builder_copy_pointed_any(BlobBuilder* b, i32* field, const void* src, u32 size, u32 align) {
    KX_ASSERTF(align <= BLOB_BLOCK_ALIGN, "assert triggered: blob builder: alignment % exceeds the block alignment %",
               fa_u32(align), fa_u32(BLOB_BLOCK_ALIGN));
    KX_ASSERTF(!b->finished, "assert triggered: blob builder: allocating after the blob was finished");
    KX_ASSERT(is_power_of_two(align));
    BlobBlock* block = b->block_count ? &builder_blocks(b)[b->block_count - 1] : nullptr;
    u64 p = block ? align_up(block->used, align) : 0;
    if (!block || p + KX_MAX(size, 1u) > block->capacity) {
        blob_builder_alloc_block(b, KX_MAX(size, 1u));
        block = &builder_blocks(b)[b->block_count - 1];
        p = 0;
    }
    u8* out = block->data + p;
    if (p > block->used) memset(block->data + block->used, 0, p - block->used);
    copy_bytes(out, (const u8*)src, size);
    block->used = (u32)(p + size);
    b->size = block->logical_start + block->used;
    builder_point(b, field, out, block);
    return out;
}

void blob_builder_string(BlobBuilder* b, StringBlob* field, const char* text, u32 len) {
    char* chars = (char*)blob_builder_alloc(b, (u32)align_up((u64)len + 1, 4), 4, nullptr);
    if (len) memcpy(chars, text, len);
    blob_builder_set_ptr(b, &field->offset, chars);
    field->len = len;
}

void* blob_builder_array(BlobBuilder* b, BlobArray* field, u32 count, const TypeDesc* elem, u32 align) {
    u32 elem_size = elem ? elem->size : 4;
    u64 bytes = (u64)count * elem_size;
    KX_ASSERTF(bytes <= 0xFFFFFFFFull, "assert triggered: blob builder: out of memory for a % block", fa_bytes(bytes));
    void* items = blob_builder_alloc(b, (u32)bytes, align, nullptr);
    blob_builder_set_ptr(b, &field->offset, items);
    field->size = (u32)bytes;
    field->type_size = elem_size;
    field->typehash = elem ? type_hash(elem) : 0;
    return items;
}

static void builder_patch(BlobBuilder* b) {
    const BlobBlock* blocks = builder_blocks(b);
    // The chunks from the first on, so that a field recorded twice ends at its last target.
    const u64* chunks[RELOC_MAX_CHUNKS];
    u32 chunk_count = 0;
    for (const u64* c = b->relocs; c && chunk_count < RELOC_MAX_CHUNKS; c = (const u64*)(uintptr_t)c[-1]) chunks[chunk_count++] = c;
    for (u32 r = 0; r < b->reloc_count; ++r) {
        // Chunk i >= 1 holds the entries from RELOC_FIRST_CHUNK << (i - 1) on.
        const u32 chunk = r < RELOC_FIRST_CHUNK ? 0 : 32 - (u32)__builtin_clz(r / RELOC_FIRST_CHUNK);
        const u64 reloc = chunks[chunk_count - 1 - chunk][r - (chunk ? RELOC_FIRST_CHUNK << (chunk - 1) : 0)];
        u32 field = (u32)reloc;
        u32 target = (u32)(reloc >> 32);
        const BlobBlock* block = nullptr;
        for (u32 i = b->block_count; i-- > 0;) {
            if (field >= blocks[i].logical_start && field < blocks[i].logical_start + blocks[i].used) {
                block = &blocks[i];
                break;
            }
        }
        KX_ASSERTF(block != nullptr, "assert triggered: blob builder: logical offset % is not inside this blob", fa_u32(field));
        i32 offset = (i32)(target - field);
        memcpy(block->data + (field - block->logical_start), &offset, sizeof(offset));
    }
}

void* blob_builder_finish(BlobBuilder* b, BlobAssetHeader* header, const char* type_name, u32* out_size, Allocator* a) {
    header->asset_type_hash = fnv1a32_cstr(type_name);
    header->asset_size = b->size;
    u8* image = (u8*)allocator_alloc(a, b->size, 16, 1);
    if (!b->finished) {
        b->finished = 1;
        builder_patch(b);
    }
    const BlobBlock* blocks = builder_blocks(b);
    for (u32 i = 0; i < b->block_count; ++i) memcpy(image + blocks[i].logical_start, blocks[i].data, blocks[i].used);
    *out_size = b->size;
    b->open = 0;
    return image;
}

void* blob_builder_linearize(BlobBuilder* b) {
    if (!b->finished) {
        b->finished = 1;
        builder_patch(b);
    }
    BlobBlock* blocks = builder_blocks(b);
    if (!b->linearized && b->block_count >= 2) {
        u8* data = (u8*)arena_alloc(b->scratch.arena, b->size, BLOB_BLOCK_ALIGN, 1);
        KX_ASSERTF(data != nullptr, "assert triggered: blob builder: out of memory linearizing %", fa_bytes(b->size));
        for (u32 i = 0; i < b->block_count; ++i) memcpy(data + blocks[i].logical_start, blocks[i].data, blocks[i].used);
        blocks[0].data = data;
        blocks[0].logical_start = 0;
        blocks[0].used = b->size;
        blocks[0].capacity = b->size;
        b->block_count = 1;
    }
    b->linearized = 1;
    return b->block_count ? blocks[0].data : nullptr;
}
