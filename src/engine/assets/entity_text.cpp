/*
 * Reads the entity text form into blob records. The body after the "---" separator is scanned once
 * to count entity lines and size the entities array. Each entity's lines are then scanned twice:
 * once to count its components, overrides and removals, and once to fill them.
 * entity_text_line_kind is the one classifier both passes use, so counting and filling agree on
 * what a line is. A cook refusal or parse error stops the whole read. Per-read scratch (warned
 * names, raw override spans) lives in a thread scratch arena released before returning, so only
 * finished records reach the builder.
 */
#include "engine/assets/entity_text.h"

#include <string.h>

#include "lib/dyn_array.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

// The four item kinds follow LINE_OTHER in the order component, override, remove,
// remove_component, so kind - LINE_COMPONENT indexes the counts and used arrays (0 to 3) in
// entity_text_read_entity.
enum EntityTextLineKind : u32 {
    LINE_BLANK,
    LINE_OTHER,
    LINE_ENTITY,
    LINE_COMPONENT,
    LINE_OVERRIDE,
    LINE_REMOVE,
    LINE_REMOVE_COMPONENT,
};

// The state of one read: the builder and the names and tokens already warned about.
struct EntityTextRead {
    BlobBuilder* builder;
    Allocator temp;
    // Holds FNV-1a 32 hashes, not the names themselves, so two names with the same hash share one
    // warning.
    DynArray warned;  // u32 hashes of unknown type names
};

// Classifies a line and leaves the tokenizer after its keyword.
u32 entity_text_line_kind(const KxtextLine* line, StrTokenizer* tok) {
    str_tokenizer_init(tok, String{line->text, line->len}, " \t");
    String word;
    if (!str_tokenizer_next(tok, &word)) return LINE_BLANK;
    String64Bytes k;
    kxtext_copy_token(word, &k);
    // Column 0 means the first byte is neither space nor tab. "component" is matched before this
    // test, so it counts at any indentation, while other keywords that are indented are body field
    // lines and come back as LINE_OTHER.
    b32 column0 = line->len && line->text[0] != ' ' && line->text[0] != '\t';
    if (strcmp(k.value, "component") == 0) return LINE_COMPONENT;
    if (!column0) return LINE_OTHER;
    if (strcmp(k.value, "entity") == 0) return LINE_ENTITY;
    if (strcmp(k.value, "override") == 0) return LINE_OVERRIDE;
    if (strcmp(k.value, "remove") == 0) return LINE_REMOVE;
    if (strcmp(k.value, "remove_component") == 0) return LINE_REMOVE_COMPONENT;
    return LINE_OTHER;
}

// The next token cut to 63 characters; 0 when there is none.
b32 next_token(StrTokenizer* tok, String64Bytes* out) {
    String t;
    if (!str_tokenizer_next(tok, &t)) return 0;
    kxtext_copy_token(t, out);
    return 1;
}

// A stable id from the digits of a token in order (other characters are ignored, the value wraps).
u64 read_id(const String64Bytes* token, u32 line) {
    u64 v = 0;
    b32 other = 0;
    for (u32 i = 0; i < token->len; ++i) {
        char ch = token->value[i];
        // Digits accumulate in a u64 and wrap on overflow, so the token "4x2" reads as 42 with a
        // warning.
        if (ch >= '0' && ch <= '9') v = v * 10 + (u64)(ch - '0');
        else other = 1;
    }
    if (other)
        LOG_WARN("assets", "entity_blob_from_text: id '%' at line % holds characters other than digits; read as %",
                 fa_cstr(token->value), fa_u32(line), fa_u64(v));
    return v;
}

const TypeDesc* find_type(EntityTextRead* r, const String64Bytes* name, u32 line) {
    const TypeDesc* t = type_table_get(name->value);
    if (t) return t;
    // Only the first line that names an unknown type logs; later lines whose name has the same
    // hash return null silently.
    u32 h = fnv1a32_cstr(name->value);
    for (u32 i = 0; i < r->warned.count; ++i)
        if (*DYN_ARRAY_AT(u32, &r->warned, i) == h) return nullptr;
    dyn_array_append(&r->warned, &h, 4);
    LOG_WARN("assets", "entity_blob_from_text: unknown type '%' (first at line %) is skipped with its lines",
             fa_cstr(name->value), fa_u32(line));
    return nullptr;
}

// Allocates count elements in the builder and points the relative field at them. Size is in bytes
// (3 SceneComponentBlob give 96), and typehash is the FNV-1a 32 hash of the element type's name.
void* array_of(BlobBuilder* b, BlobArray* field, u32 count, const char* type_name, u32 type_size, u32 align) {
    void* items = blob_builder_alloc(b, count * type_size, align, nullptr);
    blob_builder_set_ptr(b, &field->offset, items);
    field->size = count * type_size;
    field->type_size = type_size;
    field->typehash = fnv1a32_cstr(type_name);
    return items;
}

// Values are placed at their type's alignment (at most the builder's 64), so that kxtext and the
// cook read their fields in place; the bytes of the format are the same.
u32 value_align(const TypeDesc* t) { return t->align && t->align <= 64 ? t->align : 1; }

// Sorts spans by offset (stable) and merges those that overlap or touch; returns the count kept.
u32 merge_spans(KxtextRange* s, u32 n) {
    // Insertion sort with a strict > comparison, so spans with equal offsets keep their input
    // order.
    for (u32 i = 1; i < n; ++i) {
        KxtextRange x = s[i];
        u32 j = i;
        while (j > 0 && s[j - 1].offset > x.offset) {
            s[j] = s[j - 1];
            --j;
        }
        s[j] = x;
    }
    u32 kept = 0;
    for (u32 i = 0; i < n; ++i) {
        // Touching counts as overlapping. {8,4},{0,4},{4,2} sorts to {0,4},{4,2},{8,4}; 4 <= 0+4
        // merges into {0,6}; 8 > 6 keeps {8,4}, giving 2.
        if (kept && s[i].offset <= s[kept - 1].offset + s[kept - 1].size) {
            u32 end = KX_MAX(s[kept - 1].offset + s[kept - 1].size, s[i].offset + s[i].size);
            s[kept - 1].size = end - s[kept - 1].offset;
        } else {
            s[kept++] = s[i];
        }
    }
    return kept;
}

b32 read_override(EntityTextRead* r, KxtextCursor* c, PrefabOverrideBlob* o, u64 target, const TypeDesc* t, const char* name) {
    BlobBuilder* b = r->builder;
    o->target_sid = target;
    o->component_hash = fnv1a32_cstr(name);
    o->data_size = t->size;
    // The whole value is stored even though only the spans mark the fields the override sets.
    u8* row = (u8*)array_of(b, &o->row, t->size, "u8", 1, value_align(t));
    Allocator owner;
    allocator_from_arena(&owner, b->scratch.arena);
    // Raw spans go in a scratch arena obtained with the builder's scratch arena passed as owner;
    // only the merged spans are copied into the builder.
    Arena* scratch = tctx_scratch(&owner);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    KxtextRanges spans = {};
    // The span list starts with room for 16 entries in the temporary allocator.
    spans.capacity = 16;
    spans.items = (KxtextRange*)allocator_alloc(&temp, 16 * sizeof(KxtextRange), 4, 1);
    spans.allocator = &temp;
    b32 error = 0;
    // Fills the row in place and records the byte range of each field the body sets.
    kxtext_parse_blob_form(c, t, row, b, &spans, &error);
    if (!error) {
        u32 n = merge_spans(spans.items, spans.count);
        // When the body sets no field, no spans array is written.
        if (n) {
            PrefabFieldSpan* out = (PrefabFieldSpan*)array_of(b, &o->spans, n, "PrefabFieldSpan", 8, 4);
            for (u32 i = 0; i < n; ++i) out[i] = PrefabFieldSpan{spans.items[i].offset, spans.items[i].size};
        }
    }
    // The raw spans are released on both success and error.
    temp_end(&scope);
    return !error;
}

b32 entity_text_read_entity(EntityTextRead* r, KxtextCursor* c, EntityBlobAsset* e) {
    BlobBuilder* b = r->builder;
    // Counting pass.
    KxtextCursor start = *c;
    u32 counts[4] = {};  // components, overrides, removed, removed components
    KxtextLine line;
    StrTokenizer tok;
    while (kxtext_next_line(c, &line)) {
        u32 kind = entity_text_line_kind(&line, &tok);
        if (kind == LINE_ENTITY) break;
        if (kind == LINE_COMPONENT) counts[0]++;
        else if (kind == LINE_OVERRIDE) counts[1]++;
        else if (kind == LINE_REMOVE) counts[2]++;
        else if (kind == LINE_REMOVE_COMPONENT) counts[3]++;
    }
    *c = start;
    // An array exists only for a nonzero count. The used >= counts guard below skips every item of
    // a kind counted as zero, so a null pointer is never indexed.
    SceneComponentBlob* components =
        counts[0] ? (SceneComponentBlob*)array_of(b, &e->components, counts[0], "SceneComponentBlob", 32, 8) : nullptr;
    PrefabOverrideBlob* overrides =
        counts[1] ? (PrefabOverrideBlob*)array_of(b, &e->overrides, counts[1], "PrefabOverrideBlob", 56, 8) : nullptr;
    u64* removed = counts[2] ? (u64*)array_of(b, &e->removed, counts[2], "u64", 8, 8) : nullptr;
    PrefabRemovedComponent* removed_components =
        counts[3] ? (PrefabRemovedComponent*)array_of(b, &e->removed_components, counts[3], "PrefabRemovedComponent", 16, 8)
                  : nullptr;
    u32 used[4] = {};
    while (kxtext_next_line(c, &line)) {
        u32 kind = entity_text_line_kind(&line, &tok);
        if (kind == LINE_ENTITY) {
            // The entity line is put back so the caller's loop reads it and opens the next entity.
            kxtext_put_back_line(c, &line);
            break;
        }
        // A record's body can take lines the counting pass saw as items (an asset-reference array
        // takes the lines after it as its elements, whatever they hold), so the parsing pass may
        // meet more items than were counted: those are skipped like unrecognised lines.
        if (kind >= LINE_COMPONENT && used[kind - LINE_COMPONENT] >= counts[kind - LINE_COMPONENT]) continue;
        String64Bytes a, n;
        if (kind == LINE_REMOVE) {
            if (next_token(&tok, &a)) removed[used[2]++] = read_id(&a, line.number);
        } else if (kind == LINE_REMOVE_COMPONENT) {
            if (next_token(&tok, &a) && next_token(&tok, &n)) {
                PrefabRemovedComponent* rc = &removed_components[used[3]++];
                rc->target_sid = read_id(&a, line.number);
                rc->component_hash = fnv1a32_cstr(n.value);
            }
        } else if (kind == LINE_OVERRIDE) {
            // An override without both a target and a type name is dropped, and its slot is left
            // for a later override.
            if (!next_token(&tok, &a) || !next_token(&tok, &n)) continue;
            u64 target = read_id(&a, line.number);
            const TypeDesc* t = find_type(r, &n, line.number);
            if (!t) continue;
            // A type the cook refuses fails the whole read, not just this item.
            if (!kxtext_cook_check(t, n.value)) return 0;
            if (!read_override(r, c, &overrides[used[1]++], target, t, n.value)) return 0;
        } else if (kind == LINE_COMPONENT) {
            if (!next_token(&tok, &n)) continue;
            const TypeDesc* t = find_type(r, &n, line.number);
            if (!t) continue;
            if (!kxtext_cook_check(t, n.value)) return 0;
            // The slot is taken before the body is parsed, so a parse error leaves it half filled,
            // but the read returns 0 anyway.
            SceneComponentBlob* s = &components[used[0]++];
            s->stable_type_hash = fnv1a32_cstr(n.value);
            s->data_size = t->size;
            u8* data = (u8*)array_of(b, &s->data, t->size, "u8", 1, value_align(t));
            b32 error = 0;
            kxtext_parse_blob_form(c, t, data, b, nullptr, &error);
            if (error) return 0;
        }
    }
    // Skipped lines leave trailing slots unfilled, so these arrays shrink to the items actually
    // filled (used x element size). The components array keeps its counted length.
    if (overrides) e->overrides.size = used[1] * 56;
    if (removed) e->removed.size = used[2] * 8;
    if (removed_components) e->removed_components.size = used[3] * 16;
    return 1;
}

}  // namespace

b32 entity_blob_from_text(String text, EntityChunkText** out_root, u32* out_version, BlobBuilder* b) {
    // The root is allocated and published first, so *out_root is set even when the read fails.
    EntityChunkText* root = (EntityChunkText*)blob_builder_alloc(b, sizeof(EntityChunkText), 8, nullptr);
    *out_root = root;
    if (out_version) *out_version = 0;
    KxtextCursor c = {text.value, text.len, 0, 1};
    KxtextLine line;
    StrTokenizer tok;
    b32 separated = 0;
    while (!separated && kxtext_next_line(&c, &line)) {
        // Any line that starts with three dashes ends the header section.
        if (line.len >= 3 && line.text[0] == '-' && line.text[1] == '-' && line.text[2] == '-') {
            separated = 1;
            break;
        }
        str_tokenizer_init(&tok, String{line.text, line.len}, " \t");
        String word, value;
        // Only a first word of exactly "version" is taken. The leading digits of the next token
        // become the version, truncated to u32: "23" gives 23, "v23" gives 0.
        if (str_tokenizer_next(&tok, &word) && word.len == 7 && memcmp(word.value, "version", 7) == 0 &&
            str_tokenizer_next(&tok, &value) && out_version) {
            u64 v = 0;
            for (u32 i = 0; i < value.len && value.value[i] >= '0' && value.value[i] <= '9'; ++i)
                v = v * 10 + (u64)(value.value[i] - '0');
            *out_version = (u32)v;
        }
    }
    // Text without a separator line fails, leaving the root with no entities.
    if (!separated) return 0;
    KxtextCursor body = c;
    u32 count = 0;
    while (kxtext_next_line(&c, &line)) count += entity_text_line_kind(&line, &tok) == LINE_ENTITY;
    // A body without entity lines succeeds with an empty entities array.
    if (count == 0) return 1;
    EntityBlobAsset* entities = (EntityBlobAsset*)array_of(b, &root->entities, count, "EntityBlobAsset", 128, 8);
    Allocator owner;
    allocator_from_arena(&owner, b->scratch.arena);
    Arena* scratch = tctx_scratch(&owner);
    TempScope scope;
    temp_begin(&scope, scratch);
    EntityTextRead r = {};
    r.builder = b;
    allocator_from_arena(&r.temp, scratch);
    // The warned list starts with room for 8 u32 hashes in the read's scratch arena.
    dyn_array_init(&r.warned, &r.temp, 8, 4, 0);
    c = body;
    u32 at = 0;
    b32 ok = 1;
    while (ok && kxtext_next_line(&c, &line)) {
        if (entity_text_line_kind(&line, &tok) != LINE_ENTITY) continue;
        String64Bytes id;
        EntityBlobAsset* e = &entities[at++];
        // An entity line without a second token gets stable id 0.
        e->stable_id = next_token(&tok, &id) ? read_id(&id, line.number) : 0;
        // The first entity that fails ends the loop; entities after it stay as allocated.
        ok = entity_text_read_entity(&r, &c, e);
    }
    // Releases the scratch arena, including the warned list.
    temp_end(&scope);
    return ok;
}
