// Entity text: the ".kxt" form of a list of entities (scene chunks and prefabs), read into an
// EntityChunkText inside a BlobBuilder.
//
//   type EntityChunkBlobAsset
//   version 23
//   ---
//   entity 42
//
//   component TPlain
//     a 1.5
//
//   override 7 TPlain
//     b 3
//
//   remove 9
//
//   remove_component 7 TRef
//
// An "entity" line at column 0 opens an entity (its second token the stable id, built from the
// token's digits); "override", "remove" and "remove_component" count only at column 0,
// "component" at any indentation. Component and override bodies are kxtext field lines at
// nesting level 1; an override records the byte spans of the fields it sets, sorted and merged.
// Components and overrides are named by their reflected type and keyed by the FNV-1a 32 hash of
// the name. Values are read in kxtext's blob form: a run-time array field holds a BlobArray of its
// elements (placed in the builder) in its first 16 bytes and zeros after.
//
// Rules for callers: the result lives in the builder (unfinished) until the caller finishes it or
// drops it. A read fails (0) on a text without a separator line, a type the cook refuses, or a
// kxtext parse error; unknown type names and id tokens holding other characters than digits are
// read as the format says but logged (WARN "assets"), once per name per read.
#pragma once
#include "engine/assets/entity_formats.h"
#include "lib/blob_builder.h"
#include "lib/kxtext.h"

b32 entity_blob_from_text(String text, EntityChunkText** out_root, u32* out_version, BlobBuilder* builder);
