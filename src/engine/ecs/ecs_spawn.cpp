// Spawn blocks (consecutive ids placed straight into their final table, filled by every lane) and
// set blocks (values of several components written into a list of entities, table moves batched).
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "lib/lanes.h"
#include "lib/log.h"

// With no thread context the caller counts as the main lane, so single-threaded callers always
// take the main-lane path.
static b32 ecs_spawn_on_main_lane(void) {
    ThreadContext* t = tctx_get();
    return !t || t->lane == 0;
}

// Waits only when more than one lane runs; with no context or a single lane there is nothing to
// wait for.
static void ecs_spawn_barrier(void) {
    ThreadContext* t = tctx_get();
    if (t && t->lane_count > 1) lane_barrier_all(t);
}

// Returns 0 both for ids at or past ECS_MAX_COMPONENT_IDS and for ids with no registered info, so
// callers cannot tell those apart from a registered zero-size component.
static u32 ecs_registered_size(EcsWorld* w, u64 id) {
    EcsComponentInfo* c = id < ECS_MAX_COMPONENT_IDS ? ecs_component_info(w, id) : nullptr;
    return c ? c->size : 0;
}

// Values must come from somewhere: data, or an init function that writes them.
static void ecs_spawn_check_columns(EcsWorld* w, const EcsSpawnDesc* d) {
    for (u32 i = 0; i < d->column_count; ++i) {
        const EcsSpawnColumn* c = &d->columns[i];
        // A column whose component has size 0, or has no info, may carry neither, since there is
        // nothing to write.
        KX_ASSERTF(c->data || c->init || ecs_registered_size(w, c->component) == 0,
                   "assert triggered: ecs_spawn: column % has no data and no init function", fa_u32(i));
    }
}

// Publishes what placement reserved: pending entities join the alive range of the dense array, and
// pending rows join the table's row count. versions[0] is bumped only when rows were actually
// added.
static void ecs_spawn_commit(EcsWorld* w, EcsTable* t) {
    w->alive_end += w->pending_alive;
    w->pending_alive = 0;
    if (t && t->pending_rows) {
        t->rows += t->pending_rows;
        t->pending_rows = 0;
        t->versions[0]++;
    }
}

// Returns the block's first id at once, even when deferred. In that case the ids are reserved, but
// the entities stay unplaced until ecs_apply_spawns runs.
u64 ecs_spawn(EcsWorld* w, const EcsSpawnDesc* d) {
    ecs_spawn_check_columns(w, d);
    // A nonzero first_id is used as given; ecs_spawn_pages_prepare later asserts, under
    // kEcsChecks, that none of those indices is already issued.
    u64 first = d->first_id ? d->first_id : ecs_entity_reserve(w, d->count);
    if (w->deferred) {
        EcsLaneCommands* l = &w->lanes[ecs_lane_slot(w)];
        // At least one slot is allocated, so a zero-column record still gets a pointer.
        u32 columns = KX_MAX(d->column_count, 1u);
        EcsSpawnColumn* copy = (EcsSpawnColumn*)allocator_alloc(&l->buffer_alloc, sizeof(EcsSpawnColumn) * columns, 16, 1);
        // Only the column descriptors are copied. Their data pointers are kept as they are, so the
        // values they point to must stay valid until the spawn is applied.
        if (d->column_count) memcpy(copy, d->columns, sizeof(EcsSpawnColumn) * d->column_count);
        if (l->spawn_count == l->spawn_capacity) {
            // Capacity doubles from 8: 8, 16, 32 and so on.
            u32 capacity = l->spawn_capacity ? l->spawn_capacity * 2 : 8;
            l->spawns = (EcsSpawnRecord*)allocator_realloc(&l->buffer_alloc, l->spawns, sizeof(EcsSpawnRecord) * capacity, 0);
            l->spawn_capacity = capacity;
        }
        EcsSpawnRecord* r = &l->spawns[l->spawn_count++];
        // Zeroing clears the table, column map and placement fields, which ecs_spawn_block_table
        // and ecs_spawn_block_place fill in at apply time.
        memset(r, 0, sizeof(*r));
        r->first_id = first;
        r->count = d->count;
        r->columns = copy;
        r->column_count = d->column_count;
        // The counter is shared by all lanes. ecs_apply_spawns reads it to skip work when nothing
        // was recorded, and returns its value.
        __atomic_add_fetch(&w->pending_spawns, 1, __ATOMIC_ACQ_REL);
        return first;
    }
    // Immediate path: the sorted id list and the column map live in thread scratch and are
    // released by temp_end after the fill.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    EcsSpawnRecord r = {};
    r.first_id = first;
    r.count = d->count;
    r.columns = d->columns;
    r.column_count = d->column_count;
    // The steps run in order: table, record pages, dense slots and rows, then values for the whole
    // range in one call, then publish. Rows and alive ids are counted only after their records and
    // values are written.
    ecs_spawn_block(w, &r, &temp);
    ecs_spawn_fill(w, &r, 0, r.count);
    ecs_spawn_commit(w, r.table);
    temp_end(&scope);
    return first;
}

// The block's table (found or made) and its column map.
static void ecs_spawn_block_table(EcsWorld* w, EcsSpawnRecord* r, Allocator* temp) {
    // Both stay null when the block has no columns; its entities then get records with no table
    // and row 0.
    r->table = nullptr;
    r->column_map = nullptr;
    if (r->column_count) {
        // The ids are sorted by insertion and then deduplicated, so the table key does not depend
        // on column order. For example, columns {5, 3, 5} sort to {3, 5, 5} and reduce to {3, 5}.
        u64* ids = (u64*)allocator_alloc(temp, sizeof(u64) * r->column_count, 16, 0);
        i32 n = 0;
        for (u32 i = 0; i < r->column_count; ++i) {
            u64 id = r->columns[i].component;
            KX_ASSERTF(id < ECS_MAX_COMPONENT_IDS && ecs_component_info(w, id),
                       "assert triggered: ecs_spawn_block: column % is not a registered component", fa_u32(i));
            // Shifts each larger id one slot right to open a place for id.
            i32 at = n;
            while (at > 0 && ids[at - 1] > id) {
                ids[at] = ids[at - 1];
                --at;
            }
            ids[at] = id;
            ++n;
        }
        i32 unique = 0;
        for (i32 i = 0; i < n; ++i)
            if (unique == 0 || ids[unique - 1] != ids[i]) ids[unique++] = ids[i];
        // The map has one entry per column, duplicates included. Two columns for the same
        // component both point at its single table column, and the fill writes both, the later one
        // last.
        r->table = ecs_table_find_or_create(w, ids, unique);
        r->column_map = (i16*)allocator_alloc(temp, sizeof(i16) * r->column_count, 16, 0);
        // ecs_spawn_fill skips any column mapped below zero.
        for (u32 i = 0; i < r->column_count; ++i)
            r->column_map[i] = (i16)ecs_table_column_index(r->table, r->columns[i].component);
    }
}

// The dense id array holds `more` ids beyond its count.
static void ecs_spawn_dense_fit(EcsWorld* w, i32 more) {
    // Only the dense_count live entries are copied into the new array. Capacity at least doubles,
    // so repeated small spawns rarely grow it.
    i32 needed = w->dense_count + more;
    if (needed <= w->dense_capacity) return;
    i32 capacity = KX_MAX(w->dense_capacity * 2, needed);
    EcsEntity* dense = (EcsEntity*)allocator_alloc(&w->allocator, sizeof(EcsEntity) * (u64)capacity, 16, 0);
    ecs_prefer_large_pages(dense, sizeof(EcsEntity) * (u64)capacity);
    memcpy(dense, w->dense, sizeof(EcsEntity) * (u64)w->dense_count);
    w->dense = dense;
    w->dense_capacity = capacity;
}

// The table holds `more` rows beyond its rows and pending rows.
static void ecs_spawn_table_fit(EcsWorld* w, EcsTable* t, i32 more) {
    // Pending rows count too, because blocks placed but not yet committed already own the rows
    // after t->rows.
    i32 sum = t->rows + t->pending_rows + more;
    if (t->capacity < sum) ecs_table_grow(w, t, KX_MAX(t->capacity * 2, sum));
}

// The record pages of a block, before it is placed. A page the block covers only in part is
// made zeroed (when missing) or checked for issued indices (when present); a missing page the
// block covers whole is only counted: every one of its records is written by the fill before
// anything reads it, so such pages are made later, unzeroed and in one piece (ecs_spawn_pages_give).
static u32 ecs_spawn_pages_prepare(EcsWorld* w, const EcsSpawnRecord* r) {
    u32 whole_missing = 0;
    // Steps page by page: index | (ECS_RECORD_PAGE - 1) is the last index of the current page, so
    // adding one lands on the first index of the next page.
    for (u64 index = r->first_id, end = r->first_id + r->count; index < end;
         index = (index | (ECS_RECORD_PAGE - 1)) + 1) {
        // Example with the 1024-record pages that the >> 10 page numbers imply: first_id 1000 and
        // count 2100 visit 1000..1023 (partial), 1024..2047 and 2048..3071 (whole), then
        // 3072..3099 (partial).
        u64 page_end = KX_MIN(end, (index | (ECS_RECORD_PAGE - 1)) + 1);
        b32 whole = (index & (ECS_RECORD_PAGE - 1)) == 0 && page_end - index == ECS_RECORD_PAGE;
        u32 p = (u32)(index >> 10);
        // A page is missing when the page table is too short to hold it or its slot is null.
        b32 missing = (i32)p >= w->page_count || !w->pages[p];
        if (whole && missing) {
            whole_missing++;
            continue;
        }
        EcsEntityRecord* page = ecs_entity_page_make(w, index, 1);
        // A present page may already hold other entities; here a dense position of 0 is what marks
        // an index as not issued.
        if (kEcsChecks && !missing) {
            for (u64 i = index; i < page_end; ++i)
                KX_ASSERTF(page[i & (ECS_RECORD_PAGE - 1)].dense == 0,
                           "assert triggered: ecs_spawn_block: index % is already issued; spawn only over fresh "
                           "indices",
                           fa_u64(i));
        }
    }
    // The count tells ecs_spawn_pages_piece how many pages to allocate in one piece.
    return whole_missing;
}

// Room for `pages` record pages in one piece, large pages where the system has them.
static u8* ecs_spawn_pages_piece(EcsWorld* w, u32 pages) {
    // No piece is allocated when every page the block needs already exists or was made by prepare.
    if (!pages) return nullptr;
    const u64 bytes = sizeof(EcsEntityRecord) * ECS_RECORD_PAGE * (u64)pages;
    u8* piece = (u8*)allocator_alloc(&w->allocator, bytes, 16, 0);
    ecs_prefer_large_pages(piece, bytes);
    return piece;
}

// The missing pages the block covers whole, taken from *piece in order.
static void ecs_spawn_pages_give(EcsWorld* w, const EcsSpawnRecord* r, u8** piece) {
    if (!r->count) return;
    // first rounds first_id up to a page boundary and end rounds first_id + count down, so [first,
    // end) holds exactly the pages the block covers whole. With first_id 1000 and count 2100, that
    // is pages 1 and 2.
    const u32 first = (u32)((r->first_id + ECS_RECORD_PAGE - 1) >> 10), end = (u32)((r->first_id + r->count) >> 10);
    for (u32 p = first; p < end; ++p) {
        // Pages that exist by now are skipped and use none of the piece; every other page takes
        // the next slice of it.
        if ((i32)p < w->page_count && w->pages[p]) continue;
        ecs_entity_page_set(w, p, (EcsEntityRecord*)*piece);
        *piece += sizeof(EcsEntityRecord) * ECS_RECORD_PAGE;
    }
}

// Places a block whose table and record pages are made: dense positions and table rows.
static void ecs_spawn_block_place(EcsWorld* w, EcsSpawnRecord* r) {
    // Dense layout: alive entities fill [0, alive_end), placed but uncommitted ones take the next
    // pending_alive slots, and dead entries run on up to dense_count. The block is inserted at the
    // end of the pending range.
    ecs_spawn_dense_fit(w, (i32)r->count);
    i32 d = w->alive_end + w->pending_alive;
    // Dead entries move up by count to open the gap, and each moved entry's record gets its new
    // dense position. Example: alive_end 10, nothing pending, dense_count 13 and count 4 move the
    // dead entries from 10..12 to 14..16 and give the block 10..13.
    i32 dead = w->dense_count - d;
    if (dead > 0 && r->count) {
        memmove(&w->dense[d + (i32)r->count], &w->dense[d], sizeof(EcsEntity) * (u64)dead);
        for (i32 i = d + (i32)r->count; i < w->dense_count + (i32)r->count; ++i) {
            u64 index = ecs_entity_index(w->dense[i]);
            ecs_entity_page(w, index)[index & (ECS_RECORD_PAGE - 1)].dense = i;
        }
    }
    r->dense_start = (u32)d;
    w->pending_alive += (i32)r->count;
    w->dense_count += (i32)r->count;
    // Raises highest_index to the block's last id with a compare-and-swap loop. A failed swap
    // reloads high, and the loop ends once the stored value is already at least last.
    u64 high = w->highest_index;
    u64 last = r->first_id + r->count - 1;
    while (r->count && last > high &&
           !__atomic_compare_exchange_n(&w->highest_index, &high, last, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    if (r->table) {
        EcsTable* t = r->table;
        // Rows start after both committed and pending rows, so blocks placed in one apply get
        // consecutive row ranges in a shared table.
        r->row_start = (u32)(t->rows + t->pending_rows);
        ecs_spawn_table_fit(w, t, (i32)r->count);
        t->pending_rows += (i32)r->count;
    }
}

// Must run before ecs_spawn_fill for the same record, because the fill writes into the dense
// slots, record pages and table rows that this reserves.
void ecs_spawn_block(EcsWorld* w, EcsSpawnRecord* r, Allocator* temp) {
    ecs_spawn_block_table(w, r, temp);
    u8* piece = ecs_spawn_pages_piece(w, ecs_spawn_pages_prepare(w, r));
    ecs_spawn_pages_give(w, r, &piece);
    ecs_spawn_block_place(w, r);
}

// Writes entities b..e-1 of the block, counted from first_id. The dense slots, records and rows of
// separate ranges do not overlap, which lets lanes fill disjoint ranges of one block at the same
// time.
void ecs_spawn_fill(EcsWorld* w, const EcsSpawnRecord* r, u32 b, u32 e) {
    if (b >= e) return;
    EcsEntityRecord* page = nullptr;
    for (u32 i = b; i < e; ++i) {
        u64 id = r->first_id + i;
        w->dense[r->dense_start + i] = id;
        // The page pointer is loaded for the first id and again at each page boundary; the pages
        // exist because ecs_spawn_block made or gave them.
        if (!page || (id & (ECS_RECORD_PAGE - 1)) == 0) page = w->pages[id >> 10];
        EcsEntityRecord* rec = &page[id & (ECS_RECORD_PAGE - 1)];
        rec->table = r->table;
        // Entities without a table get row 0.
        rec->row = r->table ? r->row_start + i : 0;
        rec->dense = (i32)(r->dense_start + i);
    }
    EcsTable* t = r->table;
    if (!t) return;
    for (u32 i = b; i < e; ++i) t->entities[r->row_start + i] = r->first_id + i;
    for (u32 k = 0; k < r->column_count; ++k) {
        i32 column = r->column_map[k];
        if (column < 0) continue;
        const EcsSpawnColumn* c = &r->columns[k];
        u32 size = t->columns[column].info->size;
        // dest is the row of entity b, so every source below is indexed from b as well.
        u8* dest = (u8*)ecs_table_row_ptr(t, r->row_start + b, column);
        if (c->init) {
            // The init function receives the block-relative start b, the row count and first_id,
            // so entity i of the slice has id first_id + b + i.
            c->init(c->user, dest, c->data, b, e - b, r->first_id);
        } else if (c->broadcast) {
            // Broadcast repeats one value into every row.
            for (u32 i = 0; i < e - b; ++i) memcpy(dest + (u64)i * size, c->data, size);
        } else {
            // Otherwise data is an array with one value per entity of the block, read from element
            // b. Example: b 256, e 512 and size 16 copy 4096 bytes starting 4096 bytes into data.
            memcpy(dest, (const u8*)c->data + (u64)b * size, (u64)(e - b) * size);
        }
    }
}

// `alone`: the main lane applies them by itself while the other lanes do not take part.
static u32 ecs_apply_spawns_lanes(EcsWorld* w, b32 alone) {
    // Every lane that calls here reads the same shared counter and returns 0 when it is zero.
    if (__atomic_load_n(&w->pending_spawns, __ATOMIC_ACQUIRE) == 0) return 0;
    if (alone || ecs_spawn_on_main_lane()) {
        EcsLaneCommands* main = &w->lanes[0];
        u32 total = 0;
        // Records from all lanes are gathered in lane order, and within a lane in recording order;
        // that order fixes their dense and row positions.
        for (u32 lane = 0; lane < w->lane_count; ++lane) total += w->lanes[lane].spawn_count;
        // The pointer list lives in lane 0's command buffer; the other lanes read it after the
        // barrier below.
        w->applying_spawns = (EcsSpawnRecord**)allocator_alloc(&main->buffer_alloc, sizeof(EcsSpawnRecord*) * KX_MAX(total, 1u), 16, 0);
        w->applying_spawn_count = 0;
        // Tables and record pages first; then the pages the blocks cover whole come from one
        // piece, every table and the dense array grow once to what all the blocks need (a scene
        // load brings many blocks per table), and the blocks are placed in order.
        u64 rows = 0;
        u32 pages = 0;
        for (u32 lane = 0; lane < w->lane_count; ++lane) {
            EcsLaneCommands* l = &w->lanes[lane];
            for (u32 i = 0; i < l->spawn_count; ++i) {
                // The column maps come from lane 0's buffer rather than thread scratch, so they
                // last until every lane has filled.
                ecs_spawn_block_table(w, &l->spawns[i], &main->buffer_alloc);
                pages += ecs_spawn_pages_prepare(w, &l->spawns[i]);
                w->applying_spawns[w->applying_spawn_count++] = &l->spawns[i];
                rows += l->spawns[i].count;
            }
        }
        // One piece serves every whole missing page of every block, handed out block by block in
        // gathered order.
        u8* piece = ecs_spawn_pages_piece(w, pages);
        for (u32 i = 0; i < w->applying_spawn_count; ++i) ecs_spawn_pages_give(w, w->applying_spawns[i], &piece);
        // With a single block, ecs_spawn_block_place already grows the dense array and the table
        // to its need, so the growth below pays off only for several blocks.
        if (w->applying_spawn_count > 1) {
            ecs_spawn_dense_fit(w, (i32)rows);
            Arena* scratch = tctx_scratch(nullptr);
            TempScope scope;
            temp_begin(&scope, scratch);
            // wanted is indexed by table index and sums the rows each table gains across all
            // blocks.
            u64* wanted = (u64*)arena_alloc(scratch, sizeof(u64) * KX_MAX(w->table_count, 1u), 16, 1);
            for (u32 i = 0; i < w->applying_spawn_count; ++i) {
                const EcsSpawnRecord* r = w->applying_spawns[i];
                if (r->table) wanted[r->table->index] += r->count;
            }
            for (u32 i = 0; i < w->applying_spawn_count; ++i) {
                EcsTable* t = w->applying_spawns[i]->table;
                if (!t || !wanted[t->index]) continue;
                ecs_spawn_table_fit(w, t, (i32)wanted[t->index]);
                // Clearing the sum makes a table shared by several blocks grow only once; the
                // per-block fit during placement then finds enough capacity.
                wanted[t->index] = 0;
            }
            temp_end(&scope);
        }
        // Placing in order gives each block its dense start and row start, which the other lanes
        // use only after the barrier.
        for (u32 i = 0; i < w->applying_spawn_count; ++i) ecs_spawn_block_place(w, w->applying_spawns[i]);
    }
    // The other lanes wait here until the main lane has built applying_spawns and placed each
    // block.
    if (!alone) ecs_spawn_barrier();
    ThreadContext* t = tctx_get();
    // When alone, this thread acts as the only lane and fills every block in full.
    u32 lane = t && !alone ? t->lane : 0;
    u32 lanes = t && !alone ? t->lane_count : 1;
    for (u32 i = 0; i < w->applying_spawn_count; ++i) {
        const EcsSpawnRecord* r = w->applying_spawns[i];
        // lane_range packs this lane's share with the start in the low 32 bits and the end in the
        // high 32 bits.
        u64 range = lane_range(lane, lanes, r->count);
        ecs_spawn_fill(w, r, (u32)range, (u32)(range >> 32));
    }
    // The commit below has to wait until every lane has filled its share.
    if (!alone) ecs_spawn_barrier();
    // Only the main lane commits and clears; the other lanes return 0.
    if (!alone && !ecs_spawn_on_main_lane()) return 0;
    // This is the same publish as ecs_spawn_commit, done per block's table. A table shared by
    // several blocks is published by its first block and skipped after that, since its
    // pending_rows is then 0.
    w->alive_end += w->pending_alive;
    w->pending_alive = 0;
    for (u32 i = 0; i < w->applying_spawn_count; ++i) {
        EcsTable* table = w->applying_spawns[i]->table;
        if (table && table->pending_rows) {
            table->rows += table->pending_rows;
            table->pending_rows = 0;
            table->versions[0]++;
        }
    }
    // The lists are dropped without being freed, so their memory stays in each lane's buffer
    // allocator. The next recorded spawn starts a new list at capacity 8.
    for (u32 lane = 0; lane < w->lane_count; ++lane) {
        w->lanes[lane].spawns = nullptr;
        w->lanes[lane].spawn_count = 0;
        w->lanes[lane].spawn_capacity = 0;
    }
    w->applying_spawns = nullptr;
    w->applying_spawn_count = 0;
    // Returns the number of spawn records applied, not entities, and resets the counter.
    return (u32)__atomic_exchange_n(&w->pending_spawns, 0, __ATOMIC_ACQ_REL);
}

// With lanes running, each lane calls this: each one fills its share and meets the barriers.
u32 ecs_apply_spawns(EcsWorld* w) { return ecs_apply_spawns_lanes(w, 0); }

// For a caller on the main lane while no other lane takes part: there are no barriers, and one
// thread fills everything.
u32 ecs_apply_spawns_alone(EcsWorld* w) { return ecs_apply_spawns_lanes(w, 1); }

// ---------------------------------------------------------------------------------------------
// Set blocks

void ecs_set_block(EcsWorld* w, const EcsSetBlockDesc* d) {
    // Empty blocks are ignored in both modes.
    if (d->count == 0 || d->column_count == 0) return;
    if (w->deferred) {
        EcsLaneCommands* l = &w->lanes[ecs_lane_slot(w)];
        Allocator* a = &l->buffer_alloc;
        // Everything the block needs is copied into the lane buffer, values included, so the
        // caller's arrays may change once this returns.
        EcsSetBlockRecord* b = (EcsSetBlockRecord*)allocator_alloc(a, sizeof(EcsSetBlockRecord), 16, 1);
        b->count = d->count;
        b->column_count = d->column_count;
        b->entities = (EcsEntity*)allocator_alloc(a, sizeof(EcsEntity) * d->count, 16, 0);
        memcpy(b->entities, d->entities, sizeof(EcsEntity) * d->count);
        b->ids = (u64*)allocator_alloc(a, sizeof(u64) * d->column_count, 16, 0);
        // Entries for the zero-size columns skipped below stay as allocated; ecs_set_block_apply
        // treats a null entry as having no value.
        b->data = (void**)allocator_alloc(a, sizeof(void*) * d->column_count, 16, 1);
        for (u32 i = 0; i < d->column_count; ++i) {
            u64 id = d->columns[i].component;
            KX_ASSERTF(id < ECS_MAX_COMPONENT_IDS && ecs_component_info(w, id),
                       "assert triggered: ecs_set_block: column % is not a registered component", fa_u32(i));
            u32 size = ecs_registered_size(w, id);
            b->ids[i] = id;
            if (!size) continue;
            KX_ASSERTF(d->columns[i].data != nullptr,
                       "assert triggered: ecs_set_block: column % has no data; a deferred set block copies its values",
                       fa_u32(i));
            // size * count bytes: one value per entity, in entity order.
            b->data[i] = allocator_alloc(a, (u64)size * d->count, 16, 0);
            memcpy(b->data[i], d->columns[i].data, (u64)size * d->count);
        }
        EcsCommand c = {};
        c.kind = ECS_CMD_SET_BLOCK;
        c.data = b;
        c.size = sizeof(EcsSetBlockRecord);
        // The set is queued on this lane's command list, and the entities change only when
        // commands are applied.
        ecs_lane_push_command(w, l, &c);
        return;
    }
    // Immediate path: the descriptors are split into the id and data arrays that
    // ecs_set_block_apply takes. No plan is passed, so it builds its own.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    u64* ids = (u64*)arena_alloc(scratch, sizeof(u64) * d->column_count, 16, 0);
    void** data = (void**)arena_alloc(scratch, sizeof(void*) * d->column_count, 16, 0);
    for (u32 i = 0; i < d->column_count; ++i) {
        ids[i] = d->columns[i].component;
        data[i] = (void*)d->columns[i].data;
    }
    ecs_set_block_apply(w, d->entities, d->count, ids, data, d->column_count, nullptr);
    temp_end(&scope);
}

// Sets the same components on a list of entities, where data[k] holds count values of component
// ids[k] in entity order. A plan passed in is only looked up, never extended; without one, a
// private plan groups the entities as they come.
void ecs_set_block_apply(EcsWorld* w, const EcsEntity* entities, u32 count, const u64* ids, void* const* data,
                         u32 column_count, EcsBatchPlan* plan) {
    if (count == 0 || column_count == 0) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32* sizes = (u32*)arena_alloc(scratch, sizeof(u32) * column_count, 16, 0);
    for (u32 k = 0; k < column_count; ++k) sizes[k] = ecs_registered_size(w, ids[k]);
    b32 private_plan = plan == nullptr;
    if (private_plan) {
        plan = (EcsBatchPlan*)arena_alloc(scratch, sizeof(EcsBatchPlan), 16, 1);
    }
    // First pass: the group of every alive entity (by its starting table).
    i32* groups = (i32*)arena_alloc(scratch, sizeof(i32) * count, 16, 0);
    EcsTable* last_table = nullptr;
    i32 last_group = -1;
    // An entity with no record gets group -1; one with no table is grouped under the root table.
    for (u32 i = 0; i < count; ++i) {
        groups[i] = -1;
        EcsEntityRecord* r = ecs_entity_record(w, entities[i]);
        if (!r) continue;
        EcsTable* t = r->table ? r->table : w->root;
        // A run of entities from the same table reuses the previous group without a search. Only a
        // change of table checks the last group, then scans the plan; a group matches only on the
        // same table and the same ids in the same order.
        if (t != last_table) {
            i32 g = -1;
            if (last_group >= 0 && plan->groups[last_group].table == t &&
                plan->groups[last_group].id_count == column_count &&
                memcmp(plan->groups[last_group].ids, ids, sizeof(u64) * column_count) == 0)
                g = last_group;
            for (u32 k = 0; g < 0 && k < plan->group_count; ++k) {
                const EcsBatchGroup* bg = &plan->groups[k];
                if (bg->table == t && bg->id_count == column_count && memcmp(bg->ids, ids, sizeof(u64) * column_count) == 0)
                    g = (i32)k;
            }
            // New groups are made only in a private plan and only up to ECS_BATCH_MAX_GROUPS. Past
            // that, the entity gets group -1 and its sets run with no hint.
            if (g < 0 && private_plan && plan->group_count < ECS_BATCH_MAX_GROUPS) {
                EcsBatchGroup* bg = &plan->groups[plan->group_count];
                bg->table = t;
                // The group points at the caller's ids array, which outlives the private plan
                // because that plan lives in this call's scratch.
                bg->ids = ids;
                bg->id_count = column_count;
                g = (i32)plan->group_count++;
            }
            last_table = t;
            last_group = g;
        }
        groups[i] = last_group;
        // A private plan counts its members here; the entity_count of a plan passed in is used as
        // it stands.
        if (private_plan && last_group >= 0) plan->groups[last_group].entity_count++;
    }
    // Second pass: one run of sets per entity.
    EcsCommand* run = (EcsCommand*)arena_alloc(scratch, sizeof(EcsCommand) * column_count, 16, 1);
    for (u32 i = 0; i < count; ++i) {
        // Dead entities get no sets.
        if (!ecs_entity_is_alive(w, entities[i])) continue;
        for (u32 k = 0; k < column_count; ++k) {
            run[k].kind = ECS_CMD_SET;
            run[k].entity = entities[i];
            run[k].component = ids[k];
            // Entity i's value sits i * size bytes into the column's array; a null array gives a
            // null value.
            run[k].data = data[k] ? (u8*)data[k] + (u64)i * sizes[k] : nullptr;
            run[k].size = sizes[k];
        }
        u32 hint = 0;
        i32 g = groups[i];
        // The group's first live entity passes the group's entity count as the hint and marks the
        // group grown. Later members pass 0, so each group's count is handed to ecs_apply_run only
        // once.
        if (g >= 0 && !plan->groups[g].grown) {
            hint = plan->groups[g].entity_count;
            plan->groups[g].grown = 1;
        }
        ecs_apply_run(w, run, column_count, hint);
    }
    temp_end(&scope);
}
