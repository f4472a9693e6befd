// Live entities to entity text: entity blobs written whole (scene_write_entity_blob), prefab
// instance roots written as overrides of their prefab's template (scene_write_instance_blob,
// scene_write_override_blob), the EntityChunkText of a list of entities (entity_text_build) and
// its text (entity_text_write).
//
// With a parts map (scene save) an instance root's record carries its own components (structural
// ones and those its template root lacks), one override per differing component of the root or a
// part (the whole current value and the byte spans that differ), the template parts it no longer
// has and the components it removed; its parts are not listed as entities of their own, and
// EcsPrefabPart is never written. Without a parts map (snapshots) every entity is written whole.
//
// A saved component is identified by the FNV-1a 32 hash of its registered name, its value written
// by the component value writer (scene_blob_write.h): entity references as stable ids, asset
// references as paths, owned storage inside the blob. Components that scene saving never writes
// (the not-saveable list, types made only of handles) and values whose selected union
// member lies over run-time data (scene_value_saveable) are left out. The text names components by
// their registered names; components the world does not know, or whose stored size differs from
// the registered size, are left out of the text without a message. Values are written in kxtext's
// blob form, so run-time arrays are written with their elements.
//
// Rules for callers: the world is only read; run these between frames or inside a system that
// owns the entities. A component type with a field scene storage cannot carry is a programmer
// error and fatal when such a component is written whole. Non-zero entity references whose
// entity has no stable id are written as 0 and reported once per built list (WARN "scene").
#pragma once
#include "engine/assets/entity_formats.h"
#include "engine/scene/scene.h"
#include "engine/scene/prefab_diff.h"
#include "engine/scene/scene_blob_write.h"

struct StringBuilder;

void scene_write_entity_blob(Scene* s, BlobBuilder* b, EntityBlobAsset* out, EcsWorld* world, EcsEntity e, u64 stable_id,
                             BlobWriteContext* wctx, AssetSystem* assets, const u64* excluded, u32 excluded_count);
EntityChunkText* entity_text_build(Scene* s, BlobBuilder* b, EcsWorld* world, const EcsEntity* entities,
                                   const u64* stable_ids, u32 count, BlobWriteContext* wctx, AssetSystem* assets,
                                   const PrefabPartsByRoot* parts_map);
// Writes an instance root (EcsPrefabInstance without EcsPrefabPart) as an override record of its
// prefab's template and returns 1; 0, with nothing written, for any other entity.
b32 scene_write_instance_blob(Scene* s, const PrefabPartsByRoot* parts_map, BlobBuilder* b, EntityBlobAsset* out,
                              EcsEntity e, u64 stable_id, BlobWriteContext* wctx);
// The override record of an instance root against `tmpl` (null: every part component written
// whole, nothing removed). Pairs naming one part twice keep the first.
void scene_write_override_blob(Scene* s, BlobBuilder* b, EntityBlobAsset* out, EcsEntity root, u64 stable_id,
                               const PrefabTemplate* tmpl, const PrefabPartPair* pairs, u32 pair_count,
                               BlobWriteContext* wctx);
// Appends the whole text; 1 when every byte was appended.
b32 entity_text_write(StringBuilder* sb, const EntityChunkText* root, EcsWorld* world, u32 version, const char* type_name);
