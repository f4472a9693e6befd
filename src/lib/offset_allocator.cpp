/*
 * Sub-allocates offsets inside a fixed range, where every range, free or allocated, holds one node
 * from a preallocated pool whose spare indices sit on a stack. Free ranges hang in per-bin doubly
 * linked lists, a two-level bitmap mirrors which lists are non-empty, and all ranges form one
 * physical neighbour list. oa_alloc takes the smallest non-empty bin whose every range fits and
 * splits off the tail; oa_free merges with free neighbours and files the result again.
 */
#include "lib/offset_allocator.h"

#include "lib/log.h"

// Size codes: below 8 a size is its own code; above, the 3 bits under the top bit are the
// mantissa and (top bit index - 2) the exponent, so each power-of-two step holds 8 bins.
u32 oa_size_code_round_down(u32 size) {
    if (size < 8) return size;
    u32 h = 31 - (u32)__builtin_clz(size);
    u32 mantissa = (size >> (h - 3)) & 7;
    // Example: 100 is 1100100 in binary, top bit 6, mantissa (100 >> 3) & 7 = 4, so the code is (6
    // - 2) * 8 + 4 = 36, whose bin starts at 96.
    return (h - 2) * 8 + mantissa;
}

u32 oa_size_code_round_up(u32 size) {
    u32 code = oa_size_code_round_down(size);
    if (size >= 8) {
        u32 h = 31 - (u32)__builtin_clz(size);
        // Any set bit below the mantissa puts the size past its bin's lower bound: 100 has 4 there
        // and rounds up to code 37 (104); 31 goes from code 23 to 24, carrying into the next
        // exponent (32).
        u32 below = size & ((1u << (h - 3)) - 1);
        if (below) ++code;  // may carry into the exponent
    }
    return code;
}

u64 oa_size_code_decode(u32 code) {
    if (code < 8) return code;
    u32 exponent = code >> 3;
    u32 mantissa = code & 7;
    // Puts the implicit top bit back as mantissa + 8: code 37 has exponent 4 and mantissa 5, so 13
    // << 3 = 104.
    return (u64)(mantissa + 8) << (exponent - 1);
}

u64 oa_bin_round_up(u32 size) { return oa_size_code_decode(oa_size_code_round_up(size)); }

static u32 node_pop(OffsetAllocator* a) { return a->free_nodes[a->free_top--]; }
static void node_push(OffsetAllocator* a, u32 index) { a->free_nodes[++a->free_top] = index; }

// Files the range under its rounded-down code, so every range in bin b is at least the decode of
// b; the node goes to the head of that list and its neighbour links are left for the caller.
static u32 insert_free_range(OffsetAllocator* a, u32 size, u32 offset) {
    u32 bin = oa_size_code_round_down(size);
    u32 top = bin >> 3, leaf = bin & 7;
    if (a->bin_heads[bin] == OA_NO_NODE) {
        a->used_bins[top] |= (u8)(1u << leaf);
        a->used_bins_top |= 1u << top;
    }
    u32 index = node_pop(a);
    OffsetAllocatorNode* n = &a->nodes[index];
    u32 head = a->bin_heads[bin];
    n->offset = offset;
    n->size = size;
    n->bin_prev = OA_NO_NODE;
    n->bin_next = head;
    n->neighbour_prev = OA_NO_NODE;
    n->neighbour_next = OA_NO_NODE;
    n->used = 0;
    if (head != OA_NO_NODE) a->nodes[head].bin_prev = index;
    a->bin_heads[bin] = index;
    a->free_storage += size;
    return index;
}

// Takes a free node out of its bin's list, clearing the bitmap bits when the bin empties.
static void unlink_from_bin(OffsetAllocator* a, u32 index) {
    OffsetAllocatorNode* n = &a->nodes[index];
    if (n->bin_prev != OA_NO_NODE) {
        a->nodes[n->bin_prev].bin_next = n->bin_next;
        if (n->bin_next != OA_NO_NODE) a->nodes[n->bin_next].bin_prev = n->bin_prev;
        return;
    }
    u32 bin = oa_size_code_round_down(n->size);
    u32 top = bin >> 3, leaf = bin & 7;
    a->bin_heads[bin] = n->bin_next;
    if (n->bin_next != OA_NO_NODE) {
        a->nodes[n->bin_next].bin_prev = OA_NO_NODE;
    } else {
        a->used_bins[top] &= (u8)~(1u << leaf);
        if (a->used_bins[top] == 0) a->used_bins_top &= ~(1u << top);
    }
}

static void remove_free_node(OffsetAllocator* a, u32 index) {
    unlink_from_bin(a, index);
    node_push(a, index);
    a->free_storage -= a->nodes[index].size;
}

void oa_init(OffsetAllocator* a, u32 size, u32 n, Allocator* alloc) {
    a->size = size;
    a->max_nodes = n + 2;
    a->free_storage = 0;
    a->used_bins_top = 0;
    for (u32 i = 0; i < OA_TOP_BINS; ++i) a->used_bins[i] = 0;
    for (u32 i = 0; i < OA_BINS; ++i) a->bin_heads[i] = OA_NO_NODE;
    a->nodes = (OffsetAllocatorNode*)allocator_alloc(alloc, (u64)a->max_nodes * sizeof(OffsetAllocatorNode), 16, 1);
    a->free_nodes = (u32*)allocator_alloc(alloc, (u64)a->max_nodes * sizeof(u32), 16, 1);
    for (u32 i = 0; i < a->max_nodes; ++i) {
        OffsetAllocatorNode* node = &a->nodes[i];
        node->offset = 0;
        node->size = 0;
        node->bin_prev = node->bin_next = OA_NO_NODE;
        node->neighbour_prev = node->neighbour_next = OA_NO_NODE;
        node->used = 0;
        // Node 0 on top, so nodes are handed out in index order.
        a->free_nodes[i] = a->max_nodes - 1 - i;
    }
    // The top entry is node 0 at index n + 1; oa_alloc refuses at free_top 0 and oa_free pushes
    // before it pops, so the entry at index 0 is never handed out.
    a->free_top = n + 1;
    insert_free_range(a, size, 0);
}

u64 oa_alloc(OffsetAllocator* a, u32 size) {
    if (a->free_top == 0) return OA_NO_SPACE;

    // Rounding the size up means every range in the chosen bin is large enough.
    u32 code = oa_size_code_round_up(size);
    u32 top = code >> 3, leaf = code & 7;
    u32 bin = OA_NO_NODE;
    if (top < OA_TOP_BINS && (a->used_bins_top & (1u << top))) {
        u32 leaves = a->used_bins[top] & (0xFFu << leaf);
        if (leaves) bin = top * 8 + (u32)__builtin_ctz(leaves);
    }
    if (bin == OA_NO_NODE) {
        // Otherwise take the lowest non-empty top bin above and its lowest leaf; the guard avoids
        // shifting by 32. Example: 100 rounds to code 37 (top 4, leaf 5); with only a 1000-byte
        // range free, in bin 63, top 4 is empty and top 7 is taken.
        u32 tops = top + 1 < OA_TOP_BINS ? a->used_bins_top & (0xFFFFFFFFu << (top + 1)) : 0;
        if (!tops) return OA_NO_SPACE;
        u32 t = (u32)__builtin_ctz(tops);
        bin = t * 8 + (u32)__builtin_ctz(a->used_bins[t]);
    }

    u32 index = a->bin_heads[bin];
    OffsetAllocatorNode* n = &a->nodes[index];
    u32 total = n->size;
    // Unlinked while size still names its bin, since unlinking finds the bin from the size; the
    // node then keeps exactly the requested size.
    unlink_from_bin(a, index);
    n->size = size;
    n->used = 1;
    a->free_storage -= total;

    // The tail [offset + size, offset + total) becomes a free node right after n among the
    // neighbours; in the example, 900 bytes at offset 100 go to bin 62.
    if (total > size) {
        u32 rest = insert_free_range(a, total - size, n->offset + size);
        OffsetAllocatorNode* r = &a->nodes[rest];
        r->neighbour_prev = index;
        r->neighbour_next = n->neighbour_next;
        if (n->neighbour_next != OA_NO_NODE) a->nodes[n->neighbour_next].neighbour_prev = rest;
        n->neighbour_next = rest;
    }
    return ((u64)index << 32) | n->offset;
}

void oa_free(OffsetAllocator* a, u64 handle) {
    u32 index = (u32)(handle >> 32);
    KX_ASSERTF(index < a->max_nodes, "assert triggered: oa_free: invalid allocation");
    OffsetAllocatorNode* n = &a->nodes[index];
    KX_ASSERTF(n->used, "assert triggered: oa_free: double free");

    u32 offset = n->offset;
    u32 size = n->size;
    u32 prev = n->neighbour_prev;
    u32 next = n->neighbour_next;
    // Two free ranges are never adjacent, because a split puts the remainder between allocated
    // ranges and every free absorbs its free neighbours, so one step each way merges everything.
    if (prev != OA_NO_NODE && !a->nodes[prev].used) {
        OffsetAllocatorNode* p = &a->nodes[prev];
        offset = p->offset;
        size += p->size;
        remove_free_node(a, prev);
        prev = p->neighbour_prev;
    }
    if (next != OA_NO_NODE && !a->nodes[next].used) {
        OffsetAllocatorNode* x = &a->nodes[next];
        size += x->size;
        remove_free_node(a, next);
        next = x->neighbour_next;
    }

    n->used = 0;
    // Popping right after this push returns index again, so merged is index, with its bin links
    // and flags reset.
    node_push(a, index);
    u32 merged = insert_free_range(a, size, offset);
    a->nodes[merged].neighbour_prev = prev;
    a->nodes[merged].neighbour_next = next;
    if (prev != OA_NO_NODE) a->nodes[prev].neighbour_next = merged;
    if (next != OA_NO_NODE) a->nodes[next].neighbour_prev = merged;
}

u32 oa_allocation_size(const OffsetAllocator* a, u64 handle) {
    u32 index = (u32)(handle >> 32);
    if (index >= a->max_nodes) return 0;
    return a->nodes[index].size;
}

u64 oa_storage_report(const OffsetAllocator* a) {
    if (a->free_top == 0) return 0;
    u64 largest = 0;
    if (a->used_bins_top) {
        // The highest set top and leaf name the largest non-empty bin; its decoded lower bound can
        // understate the largest range by up to that bin's step.
        u32 top = 31 - (u32)__builtin_clz(a->used_bins_top);
        u32 leaf = 31 - (u32)__builtin_clz((u32)a->used_bins[top]);
        largest = oa_size_code_decode(top * 8 + leaf);
    }
    return (largest << 32) | a->free_storage;
}
