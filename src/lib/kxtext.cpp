/*
 * Writes reflected values as indented text and reads that text back, driven by TypeDesc and
 * FieldDesc descriptions. The writer walks a type's fields in declaration order, one line per
 * field (name, then value), and nests structs and record arrays two spaces deeper. kxtext_write
 * adds a "type", "version" and "---" header, and the range writers emit only the fields that
 * overlap given byte ranges. The reader pulls lines through a KxtextCursor and matches each line's
 * first word to a field at or after the last one matched. Text, arrays and pointed-to records go
 * into a BlobBuilder when one is given. A chain of KxtextScope records lets a nested record hand a
 * line back to an enclosing record that owns that name.
 */
#include "lib/kxtext.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"
#include "lib/string_builder.h"

// is_blank separates tokens within a line (space and tab only). is_space, which also covers codes
// 9 to 13, decides blank lines and skips leading white space before numbers.
static b32 is_blank(char c) { return c == ' ' || c == '\t'; }
static b32 is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
static b32 is_digit(char c) { return c >= '0' && c <= '9'; }

// These go through memcpy, so a field at any alignment can be read or written.
static i32 read_i32(const void* p) { i32 v; memcpy(&v, p, 4); return v; }
static u32 kxtext_read_u32(const void* p) { u32 v; memcpy(&v, p, 4); return v; }
static void kxtext_write_u32(void* p, u32 v) { memcpy(p, &v, 4); }

static b32 str_is(String s, const char* text) { return str_equal_len(s.value, s.len, text, cstr_len(text)); }

// The position in this table is the kind that primitive_kind_of reports, so the order must stay
// fixed.
static const char* const primitive_names[11] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64", "b32"};

// A type counts as primitive only if it has no fields and its name is in the table; otherwise the
// result is 0 and *kind is left untouched.
static b32 primitive_kind_of(const TypeDesc* type, u32* kind) {
    if (!type || type->field_count != 0 || !type->name) return 0;
    for (u32 k = 0; k < 11; ++k) {
        if (cstr_equal(type->name, primitive_names[k])) {
            *kind = k;
            return 1;
        }
    }
    return 0;
}

// Returns 0 both for "u8" and for a type that is not primitive.
u32 kxtext_primitive_kind(const TypeDesc* type) {
    u32 kind = 0;
    primitive_kind_of(type, &kind);
    return kind;
}

// How the elements of an ARRAY or FIXED_ARRAY are written and read.
enum ElemClass {
    ELEM_NONE,       // no element type: the field is written as its name alone and not read
    ELEM_RECORD,     // records on the following lines, one empty line between elements
    ELEM_REF_LINES,  // asset references of an ARRAY, one per following line
    ELEM_INLINE,     // values on the field's own line
};

struct ElemInfo {
    ElemClass cls;
    u32 kind;
    u32 size;
};

// Cases are chosen in this order: asset references first (one per line in an ARRAY, inline in a
// FIXED_ARRAY); then any type with fields, which is a record unless the element kind is text; then
// the element kind, or failing that a primitive type name. Example: a FIXED_ARRAY whose type is
// "f32" with elem_kind UNKNOWN gets kind 8 from the table, class INLINE and size t->size.
static ElemInfo elem_info(const FieldDesc* f) {
    ElemInfo e = {ELEM_NONE, FIELD_KIND_UNKNOWN, 0};
    if (f->elem_kind == FIELD_KIND_ASSET_REF) {
        e.cls = f->kind == FIELD_KIND_ARRAY ? ELEM_REF_LINES : ELEM_INLINE;
        e.kind = FIELD_KIND_ASSET_REF;
        e.size = (u32)sizeof(BlobAssetRef);
        return e;
    }
    const TypeDesc* t = f->type;
    if (!t) return e;
    if (t->field_count > 0 && f->elem_kind != FIELD_KIND_STRING) {
        e.cls = ELEM_RECORD;
        e.kind = FIELD_KIND_STRUCT;
        e.size = t->size;
        return e;
    }
    e.kind = f->elem_kind;
    if (e.kind == FIELD_KIND_UNKNOWN && !primitive_kind_of(t, &e.kind)) return e;
    e.cls = ELEM_INLINE;
    e.size = e.kind == FIELD_KIND_STRING ? (u32)sizeof(StringBlob) : t->size;
    return e;
}

// Describes one element under the array's name, so the single-value writer and reader handle each
// element as if it were a field of its own.
static FieldDesc element_field(const FieldDesc* f, u32 kind, u32 size, const EnumDesc* e) {
    FieldDesc ef = reflect_field(f->name, kind, 0, size);
    ef.type = f->type;
    ef.enum_desc = e;
    ef.is_blob_string = kind == FIELD_KIND_STRING;
    return ef;
}

// ---------------------------------------------------------------------------------------------
// Writer

static b32 put(StringBuilder* sb, const char* p, u32 n) { return sb_append(sb, p, n) == 0; }
// Each put helper returns 1 on success. Callers combine results with &=, so writing goes on after
// a failure and the final result still reports it.
static b32 put_cstr(StringBuilder* sb, const char* s) { return sb_append_cstr(sb, s) == 0; }

// Writes two spaces per nesting level.
static b32 put_indent(StringBuilder* sb, u32 depth) {
    b32 ok = 1;
    for (u32 i = 0; i < depth; ++i) ok &= put(sb, "  ", 2);
    return ok;
}

static b32 put_u64(StringBuilder* sb, u64 v) {
    char buf[24];
    u32 n = format_u64(v, buf);
    return put(sb, buf, n);
}

// 0 - (u64)v negates in unsigned arithmetic, so the most negative i64 is written as its full
// magnitude without signed overflow.
static b32 put_i64(StringBuilder* sb, i64 v) {
    if (v >= 0) return put_u64(sb, (u64)v);
    char buf[24];
    buf[0] = '-';
    u32 n = format_u64(0 - (u64)v, buf + 1);
    return put(sb, buf, n + 1);
}

// FIXED_SCALED_LIMIT lies just below 2^64 (about 1.845e19), so (u64)(x + 0.5) stays in range for
// any scaled x under it.
enum { FIXED_TEXT_MAX = 400 };
// Scaled magnitudes from here on no longer fit the 64-bit rounding of fixed_text.
static const f64 FIXED_SCALED_LIMIT = 1.8e19;

// Decimal digits of a whole number of 2^64 or more; such doubles are integers, held exactly in
// base-10^9 limbs while the binary exponent is shifted in.
static u32 big_integer_text(f64 m, char* out) {
    // frexp splits m into a fraction in [0.5, 1) and an exponent. The fraction times 2^53 is an
    // exact integer mantissa, and m equals mantissa x 2^(exponent - 53).
    int exponent = 0;
    f64 fraction = frexp(m, &exponent);
    u64 mantissa = (u64)ldexp(fraction, 53);
    i32 shift = exponent - 53;
    u32 limbs[40];
    u32 n = 0;
    // A mantissa below 2^53 (about 9e15) fits in two base-10^9 limbs.
    limbs[n++] = (u32)(mantissa % 1000000000u);
    limbs[n++] = (u32)(mantissa / 1000000000u);
    // Shifts go at most 29 bits at a time. A limb below 10^9 < 2^30 shifted by 29 stays under
    // 2^59, so adding the carry fits in 64 bits. The largest double has 309 digits, which is 35
    // limbs, within the 40 reserved.
    while (shift > 0) {
        i32 k = shift > 29 ? 29 : shift;
        u64 carry = 0;
        for (u32 i = 0; i < n; ++i) {
            u64 x = ((u64)limbs[i] << k) + carry;
            limbs[i] = (u32)(x % 1000000000u);
            carry = x / 1000000000u;
        }
        while (carry) {
            limbs[n++] = (u32)(carry % 1000000000u);
            carry /= 1000000000u;
        }
        shift -= k;
    }
    while (n > 1 && limbs[n - 1] == 0) --n;
    // The top limb is written without padding; each lower limb takes exactly 9 digits with leading
    // zeros, e.g. limb 42 becomes 000000042.
    u32 len = format_u64(limbs[n - 1], out);
    for (u32 i = n - 1; i-- > 0;) {
        u32 v = limbs[i];
        for (u32 d = 9; d-- > 0;) {
            out[len + d] = (char)('0' + v % 10);
            v /= 10;
        }
        len += 9;
    }
    out[len] = 0;
    return len;
}

// Fixed-point text of a finite m >= 0 with exactly `decimals` digits after the point, rounded
// half up there. Where m x 10^decimals leaves 64 bits the integer part is written exactly and
// the fraction rounded on its own.
static u32 fixed_text(f64 m, u32 decimals, char* out) {
    // scale is 10^decimals. Decimals go up to 19, and 10^19 still fits in a u64.
    u64 scale = 1;
    for (u32 i = 0; i < decimals; ++i) scale *= 10;
    u64 fraction = 0;
    u32 n = 0;
    if (m * (f64)scale < FIXED_SCALED_LIMIT) {
        // Example: m 2.5 at 6 decimals gives v 2500000, integer 2 and fraction 0, written
        // "2.500000".
        u64 v = (u64)(m * (f64)scale + 0.5);
        fraction = v % scale;
        n = format_u64(v / scale, out);
    } else {
        f64 whole = floor(m);
        // Below 2^64 the whole part fits in a u64. The fraction is rounded on its own and may
        // reach scale (0.9999997 at 6 decimals rounds to 1000000); in that case it carries 1 into
        // the integer.
        if (whole < 18446744073709551616.0) {
            u64 integer = (u64)whole;
            fraction = (u64)((m - whole) * (f64)scale + 0.5);
            if (fraction >= scale) {
                fraction -= scale;
                integer += 1;
            }
            n = format_u64(integer, out);
        } else {
            // Doubles this large are whole numbers, so fraction stays 0 and only zeros follow the
            // point.
            n = big_integer_text(whole, out);
        }
    }
    if (decimals == 0) return n;
    out[n++] = '.';
    // Digits go right to left with leading zeros kept: fraction 5 at 3 decimals gives ".005".
    for (u32 d = decimals; d-- > 0;) {
        out[n + d] = (char)('0' + fraction % 10);
        fraction /= 10;
    }
    n += decimals;
    out[n] = 0;
    return n;
}

// Scientific text "d.ddde-N" of a finite m > 0 with the fewest decimals (from 8) that read back
// to the same value; 0 when none up to 17 does. For magnitudes the fixed form cannot carry.
static u32 scientific_text(f64 m, b32 single, char* out) {
    // floor(log10(m)) can be off by one near powers of ten; the two corrections below bring mm
    // into [1, 10).
    i32 e10 = (i32)floor(log10(m));
    // 10^e10 itself underflows below about 1e-308: scale the subnormals up first.
    f64 mm = e10 < -300 ? (m * 1e300) / pow(10.0, (f64)(e10 + 300)) : m / pow(10.0, (f64)e10);
    if (mm >= 10.0) mm /= 10.0, e10 += 1;
    if (mm < 1.0) mm *= 10.0, e10 -= 1;
    // If mm is still out of range, 0 is returned and the caller keeps its fixed text.
    if (!(mm >= 1.0 && mm < 10.0)) return 0;
    // Each try writes the mantissa, "e", and the exponent (no "+" for positive exponents), then
    // parses it back. For example, 1e-10 gives "1.00000000e-10" at the first try.
    for (u32 d = 8; d <= 17; ++d) {
        u32 len = fixed_text(mm, d, out);
        out[len++] = 'e';
        if (e10 < 0) out[len++] = '-';
        len += format_u64((u64)(e10 < 0 ? -e10 : e10), out + len);
        f64 back = parse_double(out, len);
        // For F32 both sides are rounded to float, so the text only has to land on the same f32.
        if (single ? (f32)back == (f32)m : back == m) return len;
    }
    return 0;
}

// The fewest decimals from 6 that read back to the same value (for F32 up to 19, for F64 up to
// 17, while 10^decimals x the magnitude stays below 1.8e19); magnitudes too small for that take
// the scientific form. Where neither reads back exactly (the reader's rounding can miss the last
// bit of an F64) the fixed text stands, as close as it gets.
static b32 put_float(StringBuilder* sb, f64 v, b32 single) {
    // Example: the f32 0.1 (about 0.100000001) writes "0.100000" at 6 decimals, because that
    // parses to a double which rounds to the same f32.
    if (isnan(v)) return put_cstr(sb, "nan");
    if (isinf(v)) return put_cstr(sb, v > 0 ? "inf" : "-inf");
    char buf[FIXED_TEXT_MAX];
    // buf[0] holds the minus sign, so a negative value is written from buf without copying the
    // digits.
    char* digits = buf + 1;
    buf[0] = '-';
    f64 m = fabs(v);
    u32 last = single ? 19 : 17;
    u32 len = 0;
    b32 same = 0;
    // next_scale is 10^(d+1). It is checked before the next try so that fixed_text's scaled value
    // stays under the limit.
    f64 next_scale = 1e7;
    for (u32 d = 6;; ++d, next_scale *= 10) {
        len = fixed_text(m, d, digits);
        f64 back = parse_double(digits, len);
        same = single ? (f32)back == (f32)m : back == m;
        if (same || d == last) break;
        if (m * next_scale >= FIXED_SCALED_LIMIT) break;
    }
    // The scientific form is tried only when no fixed text read back, and it replaces the fixed
    // text only if it reads back itself.
    if (!same) {
        char sci[FIXED_TEXT_MAX];
        u32 n = scientific_text(m, single, sci);
        if (n) {
            memcpy(digits, sci, n);
            len = n;
        }
    }
    // -0.0 compares >= 0, so it is written without a sign.
    return v >= 0 ? put(sb, digits, len) : put(sb, buf, len + 1);
}

// Quoted text: double quotes, or backquotes when it holds a double quote. Nothing is escaped, so
// a text holding both quote kinds or a line break would read back differently: refused.
static b32 put_quoted(StringBuilder* sb, const char* text, u32 len, const char* name) {
    // Scans the whole text first, so a text that is refused writes nothing.
    b32 has_double = 0, has_back = 0, has_break = 0;
    for (u32 i = 0; i < len; ++i) {
        has_double |= text[i] == '"';
        has_back |= text[i] == '`';
        has_break |= text[i] == '\n' || text[i] == '\r';
    }
    if ((has_double && has_back) || has_break) {
        LOG_ERROR("lib", "kxtext_write: the text of '%' holds % and cannot be written", fa_cstr(name ? name : ""),
                  fa_cstr(has_break ? "a line break" : "both quote kinds"));
        return 0;
    }
    // A text holding double quotes is wrapped in backquotes, e.g. say "hi" becomes `say "hi"`.
    // next_string_token reads up to the same quote character.
    char quote = has_double ? '`' : '"';
    b32 ok = put(sb, &quote, 1);
    ok &= put(sb, text, len);
    ok &= put(sb, &quote, 1);
    return ok;
}

// The first value equal to v decides. If that value has no name, or no value matches, the number
// is written; the reader accepts either names or numbers.
static b32 put_enum(StringBuilder* sb, i32 v, const EnumDesc* e) {
    if (e) {
        for (u32 i = 0; i < e->count; ++i) {
            if (e->values[i].value == (i64)v) {
                if (e->values[i].name) return put_cstr(sb, e->values[i].name);
                break;
            }
        }
    }
    return put_i64(sb, v);
}

// An asset reference may lie at 4-byte alignment (inside a record packed to 4): it is read and
// written through its fields' addresses, never as a BlobAssetRef.
static b32 put_asset_ref(StringBuilder* sb, const FieldDesc* f, const u8* r) {
    // Three forms exist: "path TypeName" when the field names its type, "path u8" for a type size
    // of 1, and otherwise "path size hash" as numbers. read_asset_ref takes the same three forms.
    String path = blob_string_get((const StringBlob*)(r + offsetof(BlobAssetRef, path)));
    b32 ok = put_quoted(sb, path.value, path.len, f->name);
    ok &= put(sb, " ", 1);
    if (f->type) return ok & put_cstr(sb, f->type->name);
    u32 type_size = kxtext_read_u32(r + offsetof(BlobAssetRef, type_size));
    if (type_size == 1) return ok & put(sb, "u8", 2);
    ok &= put_u64(sb, type_size);
    ok &= put(sb, " ", 1);
    return ok & put_u64(sb, kxtext_read_u32(r + offsetof(BlobAssetRef, typehash)));
}

// Writes one value without its name or line break. Kinds not listed write nothing and still return
// 1.
b32 kxtext_write_value(StringBuilder* sb, const FieldDesc* f, const void* field_address) {
    const u8* p = (const u8*)field_address;
    switch (f->kind) {
        case FIELD_KIND_U8: return put_u64(sb, *(const u8*)p);
        case FIELD_KIND_U16: return put_u64(sb, *(const u16*)p);
        case FIELD_KIND_U32: return put_u64(sb, *(const u32*)p);
        case FIELD_KIND_U64:
        case FIELD_KIND_ENTITY_REF: return put_u64(sb, *(const u64*)p);
        case FIELD_KIND_I8: return put_i64(sb, *(const i8*)p);
        case FIELD_KIND_I16: return put_i64(sb, *(const i16*)p);
        case FIELD_KIND_I32: return put_i64(sb, *(const i32*)p);
        case FIELD_KIND_I64: return put_i64(sb, *(const i64*)p);
        case FIELD_KIND_F32: return put_float(sb, *(const f32*)p, 1);
        case FIELD_KIND_F64: return put_float(sb, *(const f64*)p, 0);
        // Any nonzero word is written as true.
        case FIELD_KIND_B32: return put_cstr(sb, *(const u32*)p ? "true" : "false");
        case FIELD_KIND_VEC2:
        case FIELD_KIND_VEC3:
        case FIELD_KIND_VEC4: {
            b32 ok = 1;
            // The component count is kind - VEC2 + 2, which relies on VEC2, VEC3 and VEC4 being
            // consecutive kinds: 2, 3 or 4 floats.
            for (u32 i = 0; i < f->kind - FIELD_KIND_VEC2 + 2; ++i) {
                if (i) ok &= put(sb, " ", 1);
                ok &= put_float(sb, ((const f32*)p)[i], 1);
            }
            return ok;
        }
        case FIELD_KIND_STRING: {
            // A native text pointer has no StringBlob to read, so nothing follows the name.
            if (f->is_pointer) return 1;
            String s = blob_string_get((const StringBlob*)p);
            return put_quoted(sb, s.value, s.len, f->name);
        }
        case FIELD_KIND_FIXED_STRING: {
            // The u32 length sits at the start and the characters at items_offset (4 when that is
            // 0), with one byte kept for a terminator. Size 64 at offset 4 allows at most 59
            // characters, and a larger stored length is clamped to that.
            u32 at = f->items_offset ? f->items_offset : 4;
            u32 room = f->size > at ? f->size - at - 1 : 0;
            u32 len = KX_MIN(kxtext_read_u32(p), room);
            return put_quoted(sb, (const char*)p + at, len, f->name);
        }
        case FIELD_KIND_ENUM: return put_enum(sb, read_i32(p), f->enum_desc);
        case FIELD_KIND_ASSET_REF: return put_asset_ref(sb, f, p);
        default: return 1;
    }
}

static b32 write_fields(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth, u32 form);
static b32 write_field(StringBuilder* sb, const FieldDesc* f, const u8* p, u32 depth, i32 tag, u32 form);

// Returns 1 for fields that produce no line: no_save fields and kinds never written; asset refs
// whose path length is 0; pointer structs whose i32 offset is 0; and native pointers other than
// blob-form dynamic arrays.
static b32 field_not_written(const FieldDesc* f, const u8* p, u32 form) {
    if (f->no_save) return 1;
    switch (f->kind) {
        case FIELD_KIND_BLOB_HEADER:
        case FIELD_KIND_HANDLE:
        case FIELD_KIND_UNKNOWN: return 1;
        case FIELD_KIND_ASSET_REF: return kxtext_read_u32(p + offsetof(BlobAssetRef, path) + offsetof(StringBlob, len)) == 0;
        case FIELD_KIND_STRUCT: return f->is_pointer && read_i32(p) == 0;
        // Run-time arrays are BlobArrays only in blob form; other native pointers (to text, to
        // numbers) hold nothing text could carry.
        case FIELD_KIND_ARRAY: return (f->is_dynamic_array && form != KXTEXT_FORM_BLOB) || f->is_pointer;
        default: return f->is_pointer;
    }
}

// Record elements start on the next line at depth + 1, separated by a blank line. Asset refs take
// one indented line each. Inline values follow the count on the same line, e.g. "weights 3
// 0.500000 1.000000 2.000000".
static b32 put_elements(StringBuilder* sb, const FieldDesc* f, const ElemInfo* e, const u8* items, u32 count, u32 depth,
                        const EnumDesc* enum_desc, u32 form) {
    b32 ok = 1;
    if (e->cls == ELEM_RECORD) {
        ok &= put(sb, "\n", 1);
        for (u32 i = 0; i < count; ++i) {
            if (i) ok &= put(sb, "\n", 1);
            ok &= write_fields(sb, f->type, items + (u64)i * e->size, depth + 1, form);
        }
        return ok;
    }
    FieldDesc ef = element_field(f, e->kind, e->size, enum_desc);
    if (e->cls == ELEM_REF_LINES) {
        ok &= put(sb, "\n", 1);
        for (u32 i = 0; i < count; ++i) {
            if (i) ok &= put(sb, "\n", 1);
            ok &= put_indent(sb, depth + 1);
            ok &= put_asset_ref(sb, &ef, items + (u64)i * e->size);
            ok &= put(sb, "\n", 1);
        }
        return ok;
    }
    for (u32 i = 0; i < count; ++i) {
        ok &= put(sb, " ", 1);
        ok &= kxtext_write_value(sb, &ef, items + (u64)i * e->size);
    }
    return ok & put(sb, "\n", 1);
}

// An element class of NONE writes only the name; an empty array writes " 0".
static b32 put_array(StringBuilder* sb, const FieldDesc* f, const u8* p, u32 depth, u32 form) {
    ElemInfo e = elem_info(f);
    if (e.cls == ELEM_NONE) return put(sb, " \n", 2);
    const BlobArray* a = (const BlobArray*)p;
    if (a->size == 0) return put(sb, " 0\n", 3);
    // A type_size of 0 makes the remainder the whole size, so any non-empty array with type_size 0
    // trips the assert.
    u32 remainder = a->type_size ? a->size % a->type_size : a->size;
    KX_ASSERTF(remainder == 0, "assert triggered: BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %",
               fa_u32(a->size), fa_u32(a->type_size), fa_u32(remainder));
    // The stored element size must equal the one the field's type implies. Otherwise the function
    // logs and returns 0 after the name has already been written.
    if (a->type_size != e.size) {
        LOG_ERROR("lib", "kxtext_write: array '%' holds elements of % bytes where its type has %; not written",
                  fa_cstr(f->name), fa_u32(a->type_size), fa_u32(e.size));
        return 0;
    }
    u32 count = a->size / a->type_size;
    b32 ok = put(sb, " ", 1);
    ok &= put_u64(sb, count);
    // The items lie a->offset bytes past the BlobArray header itself.
    return ok & put_elements(sb, f, &e, (const u8*)a + a->offset, count, depth, f->enum_desc, form);
}

// count is the capacity, limited by the stored count (the u32 at the start, when items_offset is
// nonzero) and by how many elements fit in the field. Example: capacity 8, stored 3, size 40 and
// element size 4 give 3.
static b32 put_fixed_array(StringBuilder* sb, const FieldDesc* f, const u8* p, u32 depth, u32 form) {
    ElemInfo e = elem_info(f);
    if (e.cls == ELEM_NONE || e.size == 0) return put(sb, " \n", 2);
    u64 count = f->capacity;
    if (f->items_offset) count = KX_MIN(count, (u64)kxtext_read_u32(p));
    count = KX_MIN(count, (u64)(f->size / e.size));
    b32 ok = put(sb, " ", 1);
    ok &= put_u64(sb, count);
    // Elements of a fixed array of enums are written as numbers.
    return ok & put_elements(sb, f, &e, p + f->items_offset, (u32)count, depth, nullptr, form);
}

// The tag (the last enum value read before this field) picks the variant. The line carries the
// variant's name, not the field's name, which is how read_field finds the variant again.
static b32 put_union(StringBuilder* sb, const FieldDesc* f, const u8* p, u32 depth, i32 tag, u32 form) {
    const UnionDesc* u = f->union_desc;
    if (!u || u->count == 0) return 1;
    const UnionVariant* m = &u->variants[union_variant_index(u, tag, u->size)];
    if (m->kind == FIELD_KIND_BLOB_HEADER || m->kind == FIELD_KIND_HANDLE || m->kind == FIELD_KIND_UNKNOWN) return 1;
    b32 ok = put_indent(sb, depth);
    ok &= put_cstr(sb, m->name);
    if (m->kind == FIELD_KIND_STRUCT && m->type) {
        ok &= put(sb, "\n", 1);
        return ok & write_fields(sb, m->type, p, depth + 1, form);
    }
    FieldDesc mf = reflect_field(m->name, m->kind, 0, m->size);
    mf.type = m->type;
    mf.is_blob_string = m->kind == FIELD_KIND_STRING;
    ok &= put(sb, " ", 1);
    ok &= kxtext_write_value(sb, &mf, p);
    return ok & put(sb, "\n", 1);
}

// Unions write their own line, because it is named after the chosen variant.
static b32 write_field(StringBuilder* sb, const FieldDesc* f, const u8* p, u32 depth, i32 tag, u32 form) {
    if (field_not_written(f, p, form)) return 1;
    if (f->kind == FIELD_KIND_UNION) return put_union(sb, f, p, depth, tag, form);
    b32 ok = put_indent(sb, depth);
    ok &= put_cstr(sb, f->name);
    switch (f->kind) {
        case FIELD_KIND_STRUCT:
            if (!f->type) return ok & put(sb, " \n", 2);
            // A pointer struct field holds an i32 offset from the field's own address to the
            // record.
            if (f->is_pointer) p += read_i32(p);
            ok &= put(sb, "\n", 1);
            return ok & write_fields(sb, f->type, p, depth + 1, form);
        case FIELD_KIND_ARRAY: return ok & put_array(sb, f, p, depth, form);
        case FIELD_KIND_FIXED_ARRAY: return ok & put_fixed_array(sb, f, p, depth, form);
        default:
            ok &= put(sb, " ", 1);
            ok &= kxtext_write_value(sb, f, p);
            return ok & put(sb, "\n", 1);
    }
}

b32 kxtext_write_field(StringBuilder* sb, const FieldDesc* f, const void* field_address, u32 depth, i32 tag) {
    return write_field(sb, f, (const u8*)field_address, depth, tag, KXTEXT_FORM_RUNTIME);
}

// tag follows the most recent enum field and is passed to each later field, so a union picks its
// variant from the enum just before it. With no enum before it, the tag is 0.
static b32 write_fields(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth, u32 form) {
    b32 ok = 1;
    i32 tag = 0;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        const u8* p = (const u8*)value + f->offset;
        if (f->kind == FIELD_KIND_ENUM) tag = read_i32(p);
        if (!f->no_save) ok &= write_field(sb, f, p, depth, tag, form);
    }
    return ok;
}

b32 kxtext_write_fields(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth) {
    return write_fields(sb, type, value, depth, KXTEXT_FORM_RUNTIME);
}

b32 kxtext_write_fields_blob_form(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth) {
    return write_fields(sb, type, value, depth, KXTEXT_FORM_BLOB);
}

// Writes the header that kxtext_read expects: "type Name", "version N", then "---" before the
// fields at depth 0.
b32 kxtext_write(StringBuilder* sb, const TypeDesc* type, const void* value, u32 version) {
    b32 ok = put(sb, "type ", 5);
    ok &= put_cstr(sb, type->name);
    ok &= put(sb, "\n", 1);
    ok &= SB_APPENDF(sb, "version %\n", fa_u32(version)) == 0;
    ok &= put(sb, "---\n", 4);
    return ok & kxtext_write_fields(sb, type, value, 0);
}

// Range offsets are relative to the outermost value; base adds the offset of each inline struct
// entered. A field lying wholly within one range is written whole. An inline struct that is only
// partly overlapped writes its name and recurses; any other partly overlapped field is written
// whole.
static b32 write_ranges_at(StringBuilder* sb, const TypeDesc* type, const u8* value, u32 depth, const KxtextRange* ranges,
                           u32 range_count, u64 base, u32 form) {
    b32 ok = 1;
    i32 tag = 0;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        const u8* p = value + f->offset;
        // The tag is read before the skip below, so a union after a skipped enum still gets that
        // enum's value.
        if (f->kind == FIELD_KIND_ENUM) tag = read_i32(p);
        if (f->no_save || range_count == 0) continue;
        u64 start = base + f->offset;
        u64 end = start + f->size;
        b32 covered = 0, touched = 0;
        for (u32 r = 0; r < range_count; ++r) {
            u64 rs = ranges[r].offset;
            u64 re = rs + ranges[r].size;
            // Half-open overlap test. Example: a struct at 16 of size 24 and the range [20, 28)
            // only touch, so the struct recurses with base 16, and an inner field at offset 4 of
            // size 8 spans [20, 28) and is covered.
            if (rs >= end || re <= start) continue;
            if (rs <= start && re >= end) covered = 1;
            else touched = 1;
        }
        if (covered) {
            ok &= write_field(sb, f, p, depth, tag, form);
        } else if (touched && f->kind == FIELD_KIND_STRUCT && !f->is_pointer && f->type) {
            ok &= put_indent(sb, depth);
            ok &= put_cstr(sb, f->name);
            ok &= put(sb, "\n", 1);
            ok &= write_ranges_at(sb, f->type, p, depth + 1, ranges, range_count, start, form);
        } else if (touched) {
            ok &= write_field(sb, f, p, depth, tag, form);
        }
    }
    return ok;
}

b32 kxtext_write_ranges(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth, const KxtextRange* ranges,
                        u32 range_count) {
    return write_ranges_at(sb, type, (const u8*)value, depth, ranges, range_count, 0, KXTEXT_FORM_RUNTIME);
}

b32 kxtext_write_ranges_blob_form(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth,
                                  const KxtextRange* ranges, u32 range_count) {
    return write_ranges_at(sb, type, (const u8*)value, depth, ranges, range_count, 0, KXTEXT_FORM_BLOB);
}

// ---------------------------------------------------------------------------------------------
// Reader

// Room for one more item in a growable list: doubles from 8 up to `max` (0: unbounded).
static b32 list_make_room(void** items, u32* capacity, u32 count, u32 max, u32 item_size, Allocator* a) {
    // Example: capacity 8 and count 8 grow to 16, or to 12 when max is 12. Growth fails without an
    // allocator or once count reaches max.
    if (count < *capacity) return 1;
    if ((max && count >= max) || !a) return 0;
    u64 grown = *capacity ? *capacity : 8;
    while (grown < (u64)count + 1) grown *= 2;
    if (max && grown > max) grown = max;
    // The first list is allocated with alignment 16; later growth reallocates the same items.
    void* moved = *items ? allocator_realloc(a, *items, grown * item_size, 1) : allocator_alloc(a, grown * item_size, 16, 1);
    if (!moved) return 0;
    *items = moved;
    *capacity = (u32)grown;
    return 1;
}

// Offsets are taken from ranges->base (the top-level destination). A range is dropped without
// notice when the list cannot grow.
static void record_range(KxtextRanges* ranges, const void* p, u32 size) {
    if (!ranges || size == 0) return;
    if (!list_make_room((void**)&ranges->items, &ranges->capacity, ranges->count, ranges->max, sizeof(KxtextRange),
                        ranges->allocator))
        return;
    KxtextRange* r = &ranges->items[ranges->count++];
    r->offset = (u32)((const u8*)p - (const u8*)ranges->base);
    r->size = size;
}

// Returns 0 only at the end of the text. A final line without '\n' is still returned, a trailing
// "\r" is cut, and text ending in '\n' yields no extra empty line.
b32 kxtext_next_line(KxtextCursor* c, KxtextLine* out) {
    if (c->pos >= c->len) return 0;
    u32 end = c->pos;
    while (end < c->len && c->data[end] != '\n') ++end;
    out->text = c->data + c->pos;
    out->len = end - c->pos;
    if (out->len && out->text[out->len - 1] == '\r') out->len--;
    out->start = c->pos;
    out->number = c->line;
    c->pos = end < c->len ? end + 1 : end;
    c->line++;
    return 1;
}

// Restores the position and line number saved in the line, so the next call returns the same line
// again.
void kxtext_put_back_line(KxtextCursor* c, const KxtextLine* l) {
    c->pos = l->start;
    c->line = l->number;
}

static b32 line_is_blank(const KxtextLine* l) {
    for (u32 i = 0; i < l->len; ++i) {
        if (!is_space(l->text[i])) return 0;
    }
    return 1;
}

static u32 line_indent(const KxtextLine* l) {
    u32 n = 0;
    while (n < l->len && is_blank(l->text[n])) ++n;
    return n;
}

// Skips the lines nested under a line of the given indentation: blank lines and lines indented
// deeper. The cursor stops on the first line that is not.
static void skip_nested_lines(KxtextCursor* c, u32 indent) {
    // Blank lines before a shallower line are consumed; only the shallower line itself is put
    // back.
    KxtextLine l;
    while (kxtext_next_line(c, &l)) {
        if (!line_is_blank(&l) && line_indent(&l) <= indent) {
            kxtext_put_back_line(c, &l);
            return;
        }
    }
}

// A union field answers to any of its variants' names, never to its own.
static b32 field_named(const FieldDesc* f, String name) {
    if (f->kind == FIELD_KIND_UNION) {
        if (!f->union_desc) return 0;
        for (u32 i = 0; i < f->union_desc->count; ++i) {
            if (f->union_desc->variants[i].name && str_is(name, f->union_desc->variants[i].name)) return 1;
        }
        return 0;
    }
    return f->name && str_is(name, f->name);
}

static b32 type_has_field_named(const TypeDesc* t, String name) {
    for (u32 i = 0; i < t->field_count; ++i) {
        if (field_named(&t->fields[i], name)) return 1;
    }
    return 0;
}

static const UnionVariant* union_member_named(const FieldDesc* f, String name) {
    for (u32 i = 0; i < f->union_desc->count; ++i) {
        const UnionVariant* m = &f->union_desc->variants[i];
        if (m->name && str_is(name, m->name)) return m;
    }
    return nullptr;
}

// Copies the next blank-separated token into a 64-byte buffer (cut to 63 characters).
static b32 next_number_token(StrTokenizer* tok, char* buf, u32* out_len) {
    // Longer tokens are cut, so a 70-digit number is read as its first 63 digits.
    String s;
    if (!str_tokenizer_next(tok, &s)) return 0;
    u32 n = KX_MIN(s.len, 63u);
    memcpy(buf, s.value, n);
    buf[n] = 0;
    if (out_len) *out_len = n;
    return 1;
}

// A quoted token runs to the same quote character (or the line's end) without the quotes; any
// other token to the next blank.
static b32 next_string_token(StrTokenizer* t, String* out) {
    while (t->pos < t->len && is_blank(t->value[t->pos])) t->pos++;
    // Returns 0 only when the line has no token left.
    if (t->pos >= t->len) return 0;
    char quote = t->value[t->pos];
    if (quote == '"' || quote == '`') {
        u32 start = ++t->pos;
        while (t->pos < t->len && t->value[t->pos] != quote) t->pos++;
        *out = String{t->value + start, t->pos - start};
        // An unclosed quote takes the rest of the line as the text.
        if (t->pos < t->len) t->pos++;
        return 1;
    }
    u32 start = t->pos;
    while (t->pos < t->len && !is_blank(t->value[t->pos])) t->pos++;
    *out = String{t->value + start, t->pos - start};
    return 1;
}

// White space, then decimal digits up to the first other character (wrapping); 0 without a digit.
static b32 parse_unsigned_prefix(const char* s, u64* out) {
    while (is_space(*s)) ++s;
    // Examples: "12ab" gives 12 and "ab" fails. *out is written only on success.
    if (!is_digit(*s)) return 0;
    u64 v = 0;
    for (; is_digit(*s); ++s) v = v * 10 + (u64)(*s - '0');
    *out = v;
    return 1;
}

// "-5" gives -5, while "-" alone or "+x" fails. Negation wraps in unsigned arithmetic, so
// "-9223372036854775808" gives the most negative i64.
static b32 parse_signed_prefix(const char* s, i64* out) {
    while (is_space(*s)) ++s;
    b32 negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    u64 v = 0;
    if (!is_digit(*s) || !parse_unsigned_prefix(s, &v)) return 0;
    *out = negative ? (i64)(0 - v) : (i64)v;
    return 1;
}

// Every decimal digit of the text in order, other characters ignored.
static u64 parse_all_digits(const char* s) {
    // Examples: "1,000,000" gives 1000000 and "1.5" gives 15.
    u64 v = 0;
    for (; *s; ++s) {
        if (is_digit(*s)) v = v * 10 + (u64)(*s - '0');
    }
    return v;
}

// Accepts nan, inf, +inf and -inf by name. Anything else needs an optional sign followed by a
// digit or '.', and is then handed whole to parse_double.
static b32 parse_float_token(const char* s, u32 len, f64* out) {
    if (cstr_equal(s, "nan")) {
        *out = NAN;
        return 1;
    }
    if (cstr_equal(s, "inf") || cstr_equal(s, "+inf")) {
        *out = INFINITY;
        return 1;
    }
    if (cstr_equal(s, "-inf")) {
        *out = -INFINITY;
        return 1;
    }
    const char* q = s;
    while (is_space(*q)) ++q;
    if (*q == '-' || *q == '+') ++q;
    if (!is_digit(*q) && *q != '.') return 0;
    *out = parse_double(s, len);
    return 1;
}

// Signed kinds share these stores because the low bytes hold the same two's-complement bits: I8 -1
// stores 0xFF, and I32 -1 stores 0xFFFFFFFF.
static void store_unsigned(void* p, u32 kind, u64 v) {
    switch (kind) {
        case FIELD_KIND_U8: case FIELD_KIND_I8: *(u8*)p = (u8)v; break;
        case FIELD_KIND_U16: case FIELD_KIND_I16: { u16 x = (u16)v; memcpy(p, &x, 2); break; }
        case FIELD_KIND_U32: case FIELD_KIND_I32: case FIELD_KIND_ENUM: kxtext_write_u32(p, (u32)v); break;
        default: memcpy(p, &v, 8); break;
    }
}

// Like put_asset_ref, through the fields' addresses: the reference may lie at 4-byte alignment.
static b32 read_asset_ref(StrTokenizer* tok, const FieldDesc* f, u8* r, BlobBuilder* b) {
    // Without a builder, the path is read but not stored.
    String path;
    if (!next_string_token(tok, &path)) return 0;
    if (b) blob_builder_string(b, (StringBlob*)(r + offsetof(BlobAssetRef, path)), path.value, path.len);
    u8* type_size = r + offsetof(BlobAssetRef, type_size);
    u8* typehash = r + offsetof(BlobAssetRef, typehash);
    char buf[64];
    // With no type token, type_size and typehash keep their earlier values, which are zero after a
    // record read.
    if (!next_number_token(tok, buf, nullptr)) return 1;
    // A leading letter or '_' marks a type name. The field's own type then sets both words,
    // whatever name is written; without a field type, only "u8" is understood.
    if (buf[0] == '_' || (buf[0] >= 'a' && buf[0] <= 'z') || (buf[0] >= 'A' && buf[0] <= 'Z')) {
        if (f->type) {
            kxtext_write_u32(type_size, f->type->size);
            kxtext_write_u32(typehash, type_hash(f->type));
        } else if (cstr_equal(buf, "u8")) {
            kxtext_write_u32(type_size, 1);
            kxtext_write_u32(typehash, fnv1a32_cstr("u8"));
        }
        return 1;
    }
    // Otherwise two numbers follow: the type size, then the typehash, each stored only if it
    // parses.
    u64 v = 0;
    if (parse_unsigned_prefix(buf, &v)) kxtext_write_u32(type_size, (u32)v);
    if (next_number_token(tok, buf, nullptr) && parse_unsigned_prefix(buf, &v)) kxtext_write_u32(typehash, (u32)v);
    return 1;
}

// Returns 0 when a needed token is missing or the kind has no text form. A token that is present
// but does not parse returns 1 and leaves the destination as it was.
b32 kxtext_read_value(StrTokenizer* tok, const FieldDesc* f, void* dst, BlobBuilder* b) {
    u8* p = (u8*)dst;
    // A native pointer (to text or to numbers) can take nothing from text.
    if (f->is_pointer) return 0;
    char buf[64];
    u32 len = 0;
    switch (f->kind) {
        case FIELD_KIND_U8:
        case FIELD_KIND_U16:
        case FIELD_KIND_U32: {
            if (!next_number_token(tok, buf, nullptr)) return 0;
            u64 v;
            if (parse_unsigned_prefix(buf, &v)) store_unsigned(p, f->kind, v);
            return 1;
        }
        case FIELD_KIND_I8:
        case FIELD_KIND_I16:
        case FIELD_KIND_I32: {
            if (!next_number_token(tok, buf, nullptr)) return 0;
            i64 v;
            if (parse_signed_prefix(buf, &v)) store_unsigned(p, f->kind, (u64)v);
            return 1;
        }
        case FIELD_KIND_U64:
        case FIELD_KIND_ENTITY_REF: {
            if (!next_number_token(tok, buf, nullptr)) return 0;
            // U64 and entity references take every digit in the token and ignore other characters.
            u64 v = parse_all_digits(buf);
            memcpy(p, &v, 8);
            return 1;
        }
        case FIELD_KIND_I64: {
            if (!next_number_token(tok, buf, nullptr)) return 0;
            b32 negative = buf[0] == '-';
            // A sign counts only as the token's first character.
            u64 v = parse_all_digits(buf[0] == '-' || buf[0] == '+' ? buf + 1 : buf);
            i64 s = negative ? (i64)(0 - v) : (i64)v;
            memcpy(p, &s, 8);
            return 1;
        }
        case FIELD_KIND_F32:
        case FIELD_KIND_F64: {
            if (!next_number_token(tok, buf, &len)) return 0;
            f64 v;
            if (!parse_float_token(buf, len, &v)) return 1;
            if (f->kind == FIELD_KIND_F32) {
                f32 x = (f32)v;
                memcpy(p, &x, 4);
            } else {
                memcpy(p, &v, 8);
            }
            return 1;
        }
        case FIELD_KIND_B32: {
            if (!next_number_token(tok, buf, nullptr)) return 0;
            // Any token other than "true" stores 0.
            kxtext_write_u32(p, cstr_equal(buf, "true") ? 1u : 0u);
            return 1;
        }
        case FIELD_KIND_VEC2:
        case FIELD_KIND_VEC3:
        case FIELD_KIND_VEC4: {
            for (u32 i = 0; i < f->kind - FIELD_KIND_VEC2 + 2; ++i) {
                if (!next_number_token(tok, buf, &len)) return 0;
                f64 v;
                if (parse_float_token(buf, len, &v)) {
                    f32 x = (f32)v;
                    memcpy(p + 4 * i, &x, 4);
                }
            }
            return 1;
        }
        case FIELD_KIND_STRING: {
            String s;
            if (!next_string_token(tok, &s)) return 0;
            if (b) blob_builder_string(b, (StringBlob*)p, s.value, s.len);
            return 1;
        }
        case FIELD_KIND_FIXED_STRING: {
            String s;
            if (!next_string_token(tok, &s)) return 0;
            // A field under 4 bytes has no room for its length word, so nothing is stored.
            if (f->size < 4) return 1;
            u32 at = f->items_offset ? f->items_offset : 4;
            // Example: size 16 at offset 4 keeps at most 11 characters plus the terminator; a
            // 16-character text is cut to 11.
            u32 n = f->size > at ? KX_MIN(s.len, f->size - at - 1) : 0;
            kxtext_write_u32(p, n);
            if (f->size > at) {
                memcpy(p + at, s.value, n);
                p[at + n] = 0;
            }
            return 1;
        }
        case FIELD_KIND_ENUM: {
            if (!next_number_token(tok, buf, nullptr)) return 0;
            // Names are tried first, then a signed number; a token that matches neither leaves the
            // value unchanged.
            if (f->enum_desc) {
                for (u32 i = 0; i < f->enum_desc->count; ++i) {
                    const EnumValue* e = &f->enum_desc->values[i];
                    if (e->name && cstr_equal(buf, e->name)) {
                        kxtext_write_u32(p, (u32)(i32)e->value);
                        return 1;
                    }
                }
            }
            i64 v;
            if (parse_signed_prefix(buf, &v)) kxtext_write_u32(p, (u32)v);
            return 1;
        }
        case FIELD_KIND_ASSET_REF: return read_asset_ref(tok, f, p, b);
        default: return 0;
    }
}

// Cuts the token to 63 characters and terminates it.
void kxtext_copy_token(String token, String64Bytes* out) {
    u32 n = KX_MIN(token.len, 63u);
    if (n) memcpy(out->value, token.value, n);
    out->value[n] = 0;
    out->len = n;
}

// The record being read: its place in the document and the chain of records around it.
struct ReadLevel {
    KxtextCursor* c;
    const TypeDesc* type;
    u8* dst;
    const KxtextScope* scope;  // the enclosing records
    KxtextRanges* ranges;      // where this record's fields record their ranges
    BlobBuilder* b;
    // Shared by every level of one read. Each level notes its value on entry and stops only on an
    // error that appeared during its own work.
    b32* error;
    u32 form;                  // KxtextForm of the value
};

// An array count: unsigned decimal, 0 when missing or not a number; a count beyond 32 bits
// fails the read.
static b32 read_count(const ReadLevel* r, const FieldDesc* f, StrTokenizer* tok, const KxtextLine* line, u64* out) {
    // A missing or non-numeric token gives a count of 0 and succeeds.
    char buf[64];
    *out = 0;
    if (!next_number_token(tok, buf, nullptr)) return 1;
    const char* s = buf;
    while (is_space(*s)) ++s;
    u64 v = 0;
    for (; is_digit(*s); ++s) {
        v = v * 10 + (u64)(*s - '0');
        // Checked after each digit, so a long digit string is refused before the u64 can wrap.
        if (v > 0xFFFFFFFFull) {
            LOG_ERROR("lib", "kxtext: array '%' in struct '%' at line % has a count too large to read", fa_cstr(f->name),
                      fa_cstr(r->type->name), fa_u32(line->number));
            *r->error = 1;
            return 0;
        }
    }
    *out = v;
    return 1;
}

// Elements take text: at least a separator each, so a count beyond the text left is refused, as
// is one whose elements the builder's blob or its scratch arena cannot hold.
static b32 count_fits(const ReadLevel* r, const FieldDesc* f, const KxtextLine* line, const StrTokenizer* tok, u64 count,
                      u32 elem_size) {
    // Bytes of text left after the count token, plus one. Example: count 100 with 50 bytes left is
    // refused.
    u64 text_left = (u64)r->c->len - (line->start + tok->pos) + 1;
    u64 bytes = count * elem_size;
    // Example: 100 elements of 8 bytes with a blob of 4000 bytes need 800 + 4000 + 2 x
    // BLOB_BLOCK_ALIGN bytes free in the scratch arena.
    u64 need = bytes + KX_MAX(bytes, (u64)r->b->size) + 2 * BLOB_BLOCK_ALIGN;
    if (count <= text_left && (u64)r->b->size + bytes + BLOB_BLOCK_ALIGN <= 0xFFFFFFFFull &&
        need <= arena_remaining(r->b->scratch.arena))
        return 1;
    LOG_ERROR("lib", "kxtext: array '%' in struct '%' at line %: % elements of % bytes do not fit the text or the blob",
              fa_cstr(f->name), fa_cstr(r->type->name), fa_u32(line->number), fa_u64(count), fa_u32(elem_size));
    *r->error = 1;
    return 0;
}

// Every element but the last stops after its final field, so the next line naming the first field
// starts the next element. The element scope carries no range list, so only the array field's own
// range is recorded.
static b32 read_records(const ReadLevel* r, const FieldDesc* f, u8* items, u32 count, u32 elem_size) {
    KxtextScope element_scope = {r->scope, r->type, nullptr, r->form};
    b32 failed_before = *r->error;
    for (u32 k = 0; k < count; ++k) {
        kxtext_read_record(r->c, f->type, items + (u64)k * elem_size, &element_scope, r->b, k + 1 < count, r->error);
        if (*r->error && !failed_before) return 0;
    }
    return 1;
}

// Values are read from the rest of the array's line, one element each.
static void read_inline_elements(const ReadLevel* r, const FieldDesc* f, const ElemInfo* e, StrTokenizer* tok, u8* items,
                                 u32 count) {
    FieldDesc ef = element_field(f, e->kind, e->size, f->enum_desc);
    for (u32 k = 0; k < count; ++k) kxtext_read_value(tok, &ef, items + (u64)k * e->size, r->b);
}

// Arrays with no stored form here (dynamic arrays outside blob form, native pointers, element
// class NONE) skip their nested lines, which may hold records or references.
static b32 read_array(const ReadLevel* r, const FieldDesc* f, u8* p, const KxtextLine* line, StrTokenizer* tok) {
    ElemInfo e = elem_info(f);
    // Run-time arrays are BlobArrays only in blob form; otherwise nothing of them is stored.
    if ((f->is_dynamic_array && r->form != KXTEXT_FORM_BLOB) || f->is_pointer || e.cls == ELEM_NONE) {
        skip_nested_lines(r->c, line_indent(line));
        return 1;
    }
    // The range is recorded before the count is read, so an array with count 0 still marks the
    // field as read.
    record_range(r->ranges, p, f->size);
    u64 count = 0;
    if (!read_count(r, f, tok, line, &count)) return 0;
    if (count == 0) return 1;
    // Without a builder the elements have nowhere to go: their lines are skipped and the field
    // stays zeroed.
    if (!r->b) {
        skip_nested_lines(r->c, line_indent(line));
        return 1;
    }
    if (!count_fits(r, f, line, tok, count, e.size)) return 0;
    BlobArray* a = (BlobArray*)p;
    if (e.cls == ELEM_REF_LINES) {
        u8* items = (u8*)blob_builder_array(r->b, a, (u32)count, blob_array_element_type(f), alignof(BlobAssetRef));
        FieldDesc ef = element_field(f, FIELD_KIND_ASSET_REF, e.size, nullptr);
        KxtextLine l;
        // Blank lines are not counted. Reading ends after count references or at the end of the
        // text, and lines are taken whatever their indentation.
        for (u32 k = 0; k < count && kxtext_next_line(r->c, &l);) {
            if (line_is_blank(&l)) continue;
            StrTokenizer t;
            str_tokenizer_init(&t, String{l.text, l.len}, " \t");
            read_asset_ref(&t, &ef, items + (u64)k * e.size, r->b);
            ++k;
        }
        return 1;
    }
    // The elements go into the blob, and the BlobArray at p is set to point at them.
    u8* items = (u8*)blob_builder_array(r->b, a, (u32)count, f->type, f->type->align);
    if (e.cls == ELEM_RECORD) return read_records(r, f, items, (u32)count, e.size);
    read_inline_elements(r, f, &e, tok, items, (u32)count);
    return 1;
}

// Fixed arrays live inside the record itself, so they need no builder.
static b32 read_fixed_array(const ReadLevel* r, const FieldDesc* f, u8* p, const KxtextLine* line, StrTokenizer* tok) {
    ElemInfo e = elem_info(f);
    if (e.cls == ELEM_NONE || e.size == 0) {
        skip_nested_lines(r->c, line_indent(line));
        return 1;
    }
    record_range(r->ranges, p, f->size);
    u64 count = 0;
    if (!read_count(r, f, tok, line, &count)) return 0;
    // Example: text count 5 with capacity 4 and room for 3 elements reads 3.
    count = KX_MIN(count, f->capacity);
    count = KX_MIN(count, (u64)(f->size / e.size));
    // The count word is written only when the items sit after one (items_offset nonzero).
    if (f->items_offset) kxtext_write_u32(p, (u32)count);
    u8* items = p + f->items_offset;
    if (e.cls == ELEM_RECORD) return read_records(r, f, items, (u32)count, e.size);
    read_inline_elements(r, f, &e, tok, items, (u32)count);
    return 1;
}

// Reads the field a line matched; 0 when the read failed and the record must stop.
static b32 read_field(const ReadLevel* r, const FieldDesc* f, String name, const KxtextLine* line, StrTokenizer* tok) {
    // Inline nested structs share this record's range list, since their offsets fall within the
    // same base. Union members and pointed-to records use no list; the whole field's range is
    // recorded for them instead.
    u8* p = r->dst + f->offset;
    KxtextScope nested_scope = {r->scope, r->type, r->ranges, r->form};
    KxtextScope element_scope = {r->scope, r->type, nullptr, r->form};
    b32 failed_before = *r->error;
    switch (f->kind) {
        case FIELD_KIND_UNION: {
            // Never null here: the line matched this field through a variant name, and the same
            // search finds that variant again.
            const UnionVariant* m = union_member_named(f, name);
            if (m->kind == FIELD_KIND_STRUCT && m->type) {
                kxtext_read_record(r->c, m->type, p, &element_scope, r->b, 0, r->error);
            } else {
                FieldDesc mf = reflect_field(m->name, m->kind, 0, m->size);
                mf.type = m->type;
                mf.is_blob_string = m->kind == FIELD_KIND_STRING;
                kxtext_read_value(tok, &mf, p, r->b);
            }
            record_range(r->ranges, p, f->size);
            break;
        }
        case FIELD_KIND_STRUCT:
            if (!f->type) {
                record_range(r->ranges, p, f->size);
            } else if (!f->is_pointer) {
                kxtext_read_record(r->c, f->type, p, &nested_scope, r->b, 0, r->error);
            } else if (!r->b) {
                // Nowhere to put the record without a blob: its lines are skipped.
                skip_nested_lines(r->c, line_indent(line));
            } else {
                // The pointed-to record is placed in the blob, and the field is set to reach it
                // before the record is read.
                u8* record = (u8*)blob_builder_alloc(r->b, f->type->size, f->type->align, nullptr);
                blob_builder_set_ptr(r->b, (i32*)p, record);
                kxtext_read_record(r->c, f->type, record, &element_scope, r->b, 0, r->error);
                // kxtext_read_record zeroed the record, so a blob asset's header is filled
                // afterwards. asset_size runs from the record's start to the builder's current
                // end, which covers everything its fields appended.
                if (type_is_blob(f->type)) {
                    BlobAssetHeader* h = (BlobAssetHeader*)record;
                    h->magic = BLOB_ASSET_MAGIC;
                    h->version = BLOB_ASSET_VERSION;
                    h->asset_type_hash = type_hash(f->type);
                    h->asset_size = r->b->size - blob_builder_logical_offset(r->b, record);
                }
                record_range(r->ranges, p, f->size);
            }
            break;
        case FIELD_KIND_ARRAY: return read_array(r, f, p, line, tok);
        case FIELD_KIND_FIXED_ARRAY: return read_fixed_array(r, f, p, line, tok);
        default:
            kxtext_read_value(tok, f, p, r->b);
            record_range(r->ranges, p, f->size);
            break;
    }
    // Only an error raised during this field stops the record.
    return !(*r->error && !failed_before);
}

// Walks outward through every enclosing record.
static b32 enclosing_has_field(const KxtextScope* scope, String name) {
    for (; scope; scope = scope->outer) {
        if (scope->type && type_has_field_named(scope->type, name)) return 1;
    }
    return 0;
}

// A whole document is read (kxtext_read) when no enclosing level is kxtext_parse's outermost one;
// only then may unknown names be skipped, since kxtext_parse's caller continues its own syntax.
static b32 reading_whole_document(const KxtextScope* scope) {
    // kxtext_read passes no scope, so this holds. parse_in's top scope has a null type, so it
    // fails for kxtext_parse.
    for (; scope; scope = scope->outer) {
        if (!scope->type) return 0;
    }
    return 1;
}

u32 kxtext_read_record(KxtextCursor* c, const TypeDesc* type, void* dst, const KxtextScope* scope, BlobBuilder* b,
                       b32 stop_after_last, b32* error) {
    // Zeroing first leaves every field missing from the text at 0.
    memset(dst, 0, type->size);
    ReadLevel r = {c, type, (u8*)dst, scope, scope ? scope->ranges : nullptr, b, error,
                   scope ? scope->form : (u32)KXTEXT_FORM_RUNTIME};
    u32 first_line = c->line;
    u32 next_field = 0;
    KxtextLine line;
    while (kxtext_next_line(c, &line)) {
        if (line_is_blank(&line)) continue;
        u32 at = line_indent(&line);
        u32 name_end = at;
        while (name_end < line.len && !is_blank(line.text[name_end])) ++name_end;
        String name = {line.text + at, name_end - at};

        // The search starts after the last matched field, so fields may be left out but must keep
        // their declared order.
        u32 match = type->field_count;
        for (u32 i = next_field; i < type->field_count; ++i) {
            const FieldDesc* f = &type->fields[i];
            // Kinds that are never written cannot be named by a line.
            if (f->kind == FIELD_KIND_BLOB_HEADER || f->kind == FIELD_KIND_HANDLE || f->kind == FIELD_KIND_UNKNOWN) continue;
            if (field_named(f, name)) {
                match = i;
                break;
            }
        }
        if (match == type->field_count) {
            kxtext_put_back_line(c, &line);
            // A name owned by an enclosing record ends this record; the line is left for that
            // record.
            if (enclosing_has_field(scope, name)) break;
            // An earlier field of this type named again is an order error.
            if (type_has_field_named(type, name)) {
                LOG_ERROR("lib",
                          "kxtext: field '%' in struct '%' is out of declaration order — .kxt field order must match the "
                          "struct definition (fields may be omitted, but present fields must stay in declared order).",
                          fa_str(name.value, name.len), fa_cstr(type->name));
                *error = 1;
                break;
            }
            // An unknown name is skipped only in a whole document. Otherwise the record ends and
            // leaves the line to kxtext_parse's caller.
            if (!reading_whole_document(scope)) break;
            // A field this type does not have (renamed or removed): skip it with its nested lines.
            kxtext_next_line(c, &line);
            // The put-back line was taken again just above; the lines nested under it are dropped
            // here.
            skip_nested_lines(c, at);
            continue;
        }

        StrTokenizer tok;
        str_tokenizer_init(&tok, String{line.text, line.len}, " \t");
        // Values are read from just after the name.
        tok.pos = name_end;
        if (!read_field(&r, &type->fields[match], name, &line, &tok)) break;
        next_field = match + 1;
        // Array elements end at their last field, so the next element's first line is not taken by
        // this one.
        if (stop_after_last && match == type->field_count - 1) break;
    }
    // Counts the lines consumed; a line that was put back is not counted.
    return c->line - first_line;
}

// Range offsets are taken from dst. The top scope's null type marks kxtext_parse's outermost
// level.
static u32 parse_in(KxtextCursor* c, const TypeDesc* type, void* dst, BlobBuilder* b, KxtextRanges* ranges, u32 form,
                    b32* error) {
    if (ranges) ranges->base = dst;
    KxtextScope top = {nullptr, nullptr, ranges, form};
    return kxtext_read_record(c, type, dst, &top, b, 0, error);
}

u32 kxtext_parse(KxtextCursor* c, const TypeDesc* type, void* dst, BlobBuilder* b, KxtextRanges* ranges, b32* error) {
    return parse_in(c, type, dst, b, ranges, KXTEXT_FORM_RUNTIME, error);
}

u32 kxtext_parse_blob_form(KxtextCursor* c, const TypeDesc* type, void* dst, BlobBuilder* b, KxtextRanges* ranges,
                           b32* error) {
    return parse_in(c, type, dst, b, ranges, KXTEXT_FORM_BLOB, error);
}

// Lines before the "---" line are searched only for "version N". Any line starting with three
// dashes opens the record. Without such a line the result is 0, with dst zeroed.
b32 kxtext_read(String text, const TypeDesc* type, void* dst, u32* out_version, BlobBuilder* b) {
    memset(dst, 0, type->size);
    if (out_version) *out_version = 0;
    KxtextCursor c = {text.value, text.len, 0, 1};
    KxtextLine line;
    while (kxtext_next_line(&c, &line)) {
        if (line_is_blank(&line)) continue;
        if (line.len >= 3 && line.text[0] == '-' && line.text[1] == '-' && line.text[2] == '-') {
            b32 error = 0;
            kxtext_read_record(&c, type, dst, nullptr, b, 0, &error);
            return !error;
        }
        StrTokenizer tok;
        str_tokenizer_init(&tok, String{line.text, line.len}, " \t");
        String word;
        // A version line is looked at only when the caller asks for the version.
        if (out_version && str_tokenizer_next(&tok, &word) && str_is(word, "version")) {
            char buf[64];
            u64 v = 0;
            if (next_number_token(&tok, buf, nullptr) && parse_unsigned_prefix(buf, &v)) *out_version = (u32)v;
        }
    }
    return 0;
}

// The root record is placed first in the builder. kxtext_read zeroes it, so magic and version are
// set afterwards. On failure the result is null and *out_size is 0.
void* kxtext_to_blob(String text, const TypeDesc* type, u32* out_size, Allocator* a) {
    KX_ASSERTF(type_is_blob(type), "assert triggered: kxtext_to_blob: type '%' does not open with a BlobAssetHeader",
               fa_cstr(type->name));
    *out_size = 0;
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(a), 0);
    BlobAssetHeader* root = (BlobAssetHeader*)blob_builder_alloc(&b, type->size, type->align, nullptr);
    if (!kxtext_read(text, type, root, nullptr, &b)) {
        blob_builder_close(&b);
        return nullptr;
    }
    root->magic = BLOB_ASSET_MAGIC;
    root->version = BLOB_ASSET_VERSION;
    void* image = blob_builder_finish(&b, root, type->name, out_size, a);
    blob_builder_close(&b);
    return image;
}

// Only types marked portable pass; any other type logs its layout note and fails.
b32 kxtext_cook_check(const TypeDesc* type, const char* label) {
    if (type->portable) return 1;
    LOG_ERROR("lib",
              "cook: %: %.% -- cooked data is shared by 64-bit and wasm builds; use Ptr64 / StringBlob / BlobArray / a fixed "
              "string (String64Bytes)",
              fa_cstr(label), fa_cstr(type->name), fa_cstr(type->layout_note ? type->layout_note : "layout differs between targets"));
    return 0;
}

// For each line whose first word is "component", hashes the second word (cut to 63 characters)
// with 32-bit FNV-1a, which is that type name's typehash. A line is skipped when the list cannot
// grow.
void entity_text_component_hashes(String text, KxtextHashList* list) {
    KxtextCursor c = {text.value, text.len, 0, 1};
    KxtextLine line;
    while (kxtext_next_line(&c, &line)) {
        if (line_is_blank(&line)) continue;
        StrTokenizer tok;
        str_tokenizer_init(&tok, String{line.text, line.len}, " \t");
        String first, second;
        if (!str_tokenizer_next(&tok, &first) || !str_is(first, "component") || !str_tokenizer_next(&tok, &second)) continue;
        String64Bytes name;
        kxtext_copy_token(second, &name);
        if (!list_make_room((void**)&list->items, &list->capacity, list->count, list->max, sizeof(u32), list->allocator)) continue;
        list->items[list->count++] = fnv1a32(name.value, name.len);
    }
}
