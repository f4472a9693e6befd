/*
 * A ChunkList hands out aligned pieces of memory by bumping through its last chunk and opening a
 * new chunk when a request does not fit. Chunk records live in one growable array that
 * chunk_list_reserve sizes. chunk_list_append moves records from one list to another, and
 * chunk_list_free releases every chunk and then the array.
 */
#include "lib/log.h"
#include "lib/memory.h"

static const u32 CHUNK_LIST_FIRST_CAPACITY = 4;

// Makes room for at least `needed` chunk records, doubling from 4; false when the allocator fails.
static b32 chunk_list_reserve(ChunkList* list, u32 needed) {
    if (needed <= list->capacity) return 1;
    // Example: capacity 0 with needed 5 starts at 4 and doubles once, to 8.
    u32 capacity = list->capacity ? list->capacity : CHUNK_LIST_FIRST_CAPACITY;
    while (capacity < needed) capacity *= 2;
    u64 bytes = (u64)capacity * sizeof(ChunkListChunk);
    // The allocator's realloc needs a live block, so the first array is a plain allocation.
    void* p = list->chunks ? allocator_realloc(list->allocator, list->chunks, bytes, 1)
                           : allocator_alloc(list->allocator, bytes, 16, 1);
    if (!p) return 0;
    list->chunks = (ChunkListChunk*)p;
    list->capacity = capacity;
    return 1;
}

void chunk_list_init(ChunkList* list, u32 chunk_size, Allocator* a) {
    list->chunks = nullptr;
    list->count = 0;
    list->capacity = 0;
    list->chunk_size = chunk_size;
    list->allocator = a;
}

void* chunk_list_push(ChunkList* list, u32 size, u32 align) {
    if (list->count) {
        KX_ASSERT(is_power_of_two(align));
        ChunkListChunk* last = &list->chunks[list->count - 1];
        u64 at = align_up(last->used, align);
        // Example: used 10 with align 8 gives at 16, so a 20-byte request fits only when the chunk
        // size is at least 36.
        if (at + size <= last->size) {
            last->used = (u32)(at + size);
            return last->memory + at;
        }
    }
    // A request larger than chunk_size gets a chunk of its own, rounded up to 16 (100 becomes
    // 112); smaller requests open a chunk of chunk_size.
    u64 chunk_bytes = size > list->chunk_size ? align_up(size, 16) : list->chunk_size;
    // The record slot is reserved before the chunk memory is allocated, so a failed reserve
    // allocates nothing.
    if (!chunk_list_reserve(list, list->count + 1)) return nullptr;
    u8* memory = (u8*)allocator_alloc(list->allocator, chunk_bytes, 16, 0);
    if (!memory) return nullptr;
    ChunkListChunk* c = &list->chunks[list->count++];
    c->memory = memory;
    c->used = size;
    c->size = (u32)chunk_bytes;
    return memory;
}

b32 chunk_list_fits(const ChunkList* list, u32 size, u32 align) {
    if (!list->count) return 0;
    KX_ASSERT(is_power_of_two(align));
    const ChunkListChunk* last = &list->chunks[list->count - 1];
    // This is the same test chunk_list_push uses, so true means a push of this size and alignment
    // lands in the last chunk; an empty list never fits.
    return last->size >= align_up(last->used, align) + size;
}

void chunk_list_append(ChunkList* dst, ChunkList* src) {
    if (!src->count) return;
    // On failure both lists are left unchanged and src still owns its chunks.
    if (!chunk_list_reserve(dst, dst->count + src->count)) {
        LOG_ERROR("lib", "chunk_list_append: could not grow the chunk array to % entries", fa_u32(dst->count + src->count));
        return;
    }
    for (u32 i = 0; i < src->count; ++i) dst->chunks[dst->count + i] = src->chunks[i];
    dst->count += src->count;
    // src keeps its record array and capacity, but with count 0 its later free releases none of
    // the moved chunks.
    src->count = 0;
}

void chunk_list_free(ChunkList* list) {
    for (u32 i = 0; i < list->count; ++i) allocator_free(list->allocator, list->chunks[i].memory);
    if (list->chunks) allocator_free(list->allocator, list->chunks);
    list->chunks = nullptr;
    list->count = 0;
    list->capacity = 0;
}
