// Shared by the chunk and prefab targets: follows a cooked chunk that passed its check everywhere
// the spawn follows it: every block's ids and columns, and every row of a reflected column
// converted to its runtime value, in two slices as the spawn fills a column.
#pragma once
#include <stdlib.h>

#include "engine/assets/entity_formats.h"
#include "engine/scene/scene_convert.h"

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) abort(); \
    } while (0)

static void fuzz_convert_chunk_rows(const EntityChunkBlobAsset* chunk, Allocator* a) {
    u32 block_count = 0, ext_count = 0, dep_count = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &block_count);
    BLOB_ARRAY_GET(u64, &chunk->external_stable_ids, &ext_count);
    BLOB_ARRAY_GET(StringBlob, &chunk->header.dependencies, &dep_count);
    u64* block_first = (u64*)allocator_alloc(a, 8ull * (block_count + 1), 16, 1);
    EcsEntity* ext = (EcsEntity*)allocator_alloc(a, 8ull * (ext_count + 1), 16, 1);
    AssetHandle* deps = (AssetHandle*)allocator_alloc(a, 8ull * (dep_count + 1), 16, 1);
    SpawnChunkRecord rec = {};
    rec.chunk = chunk;
    rec.block_first = block_first;
    rec.block_count = block_count;
    rec.ext_entities = ext;
    rec.ext_count = ext_count;
    rec.deps = deps;
    rec.dep_count = dep_count;
    rec.copies = 1;
    rec.root_block = rec.root_row = -1;
    for (u32 b = 0; b < block_count; ++b) {
        u32 ids = 0, columns = 0;
        BLOB_ARRAY_GET(u64, &blocks[b].stable_ids, &ids);
        FUZZ_CHECK(ids == blocks[b].entity_count);
        const SceneChunkColumn* cols = BLOB_ARRAY_GET(SceneChunkColumn, &blocks[b].columns, &columns);
        for (u32 k = 0; k < columns; ++k) {
            u32 bytes = 0;
            const u8* rows = BLOB_ARRAY_GET(u8, &cols[k].data, &bytes);
            FUZZ_CHECK((u64)bytes == (u64)cols[k].data_size * blocks[b].entity_count);
            const TypeDesc* type = type_table_get_by_hash((u32)cols[k].stable_type_hash);
            if (!type || type->size != cols[k].data_size || blocks[b].entity_count == 0) continue;
            // As the spawn fills a column: in slices, with the column's flags.
            SpawnFillContext fill = {type, type->size, cols[k].flags, &rec, a, blocks[b].entity_count, -1, -1};
            u8* values = (u8*)allocator_alloc(a, (u64)type->size * blocks[b].entity_count, 16, 1);
            u32 half = blocks[b].entity_count / 2;
            spawn_fill_convert(&fill, values, rows, 0, half, 0);
            spawn_fill_convert(&fill, values + (u64)half * type->size, rows, half, blocks[b].entity_count - half, 0);
        }
    }
}
