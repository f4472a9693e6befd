// Reflected value printing and snapshots.
//
// Printing: a one-line, human-readable form of a struct value ("{ a: 1, b: 2 }") appended to a
// StringBuilder; the "%" formatter uses it for FORMAT_ARG_REFLECT arguments.
//
// Snapshots: a flat byte image of a value that can later be written back into the live value
// (undo, revert, edit in place). Variable parts (owned strings, run-time arrays, owned blobs) are
// stored inline with their 32-bit little-endian lengths; everything of fixed size is raw bytes; a
// blob type (first field a BLOB_HEADER) is its whole image. Parts follow each other unaligned.
//
// Rules for callers:
// - Take the size right before saving (it is computed from the live value), allocate exactly that.
// - Restore a snapshot only with the type and layout it was saved with: nothing in it is checked
//   against the type. Restores advance through the snapshot exactly as the save did.
// - A part that no longer fits the live value (an owned blob or blob of another size, a plain
//   array whose buffer holds fewer elements) is logged, left as it is and skipped.
// - Restored strings are copies from the fallback allocator, NUL-terminated; the old text is not
//   released. Runs on the thread that owns the value.
#pragma once
#include "lib/reflect.h"

struct Allocator;
struct StringBuilder;

// Bytes of one array element by its kind: 1, 2, 4 or 8 for numbers, 8/12/16 for vectors, 64 for
// MAT4; a STRUCT element's type size; 0 for kinds that are not snapshotted element-wise.
u32 reflect_kind_elem_size(u32 elem_kind, const TypeDesc* elem_type);

b32 reflect_type_has_variable_fields(const TypeDesc* type);

u32 reflect_clone_size(const TypeDesc* type, const void* value);
u32 reflect_clone_save(const TypeDesc* type, const void* value, u8* out);
u32 reflect_clone_restore(const TypeDesc* type, void* value, const u8* snapshot, Allocator* fallback);

// The per-field steps of the three operations; `base` is the address of the containing struct.
u32 reflect_field_value_size(const FieldDesc* f, const void* base);
u32 reflect_clone_save_field(const FieldDesc* f, const void* base, u8* out);
u32 reflect_clone_restore_field(const FieldDesc* f, void* base, const u8* snapshot, Allocator* fallback);

// "{ name: value, ... }" of a struct value; "{  }" for a struct without fields.
void reflect_print_struct(StringBuilder* sb, const void* value, const TypeDesc* type);
// One field's value, read in place at `field_address`.
void reflect_print_field(StringBuilder* sb, const void* field_address, const FieldDesc* f);
