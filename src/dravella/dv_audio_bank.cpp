/*
 * Turns a cooked bank blob into the record's cue families, then polls those sources and the
 * reactor clips until every one has a sample rate. The reflection tables describe the entry and
 * bank layouts. dv_audio_bank_entries checks the clips array before dv_audio_bank_map walks it,
 * and each clip path must pass dv_audio_clip_path_ok before a mixer source is made from it.
 * dv_audio_bank_check runs after mapping and may be called repeatedly. Both functions latch
 * bank_failed, and once it is set, the check returns at once.
 */
#include "dravella/dv_audio_bank.h"

#include "dravella/dv_audio.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "lib/audio_clip.h"
#include "lib/log.h"

static const FieldDesc kBankEntryFields[] = {
    REFLECT_FIELD(DvAudioBankEntry, cue, FIELD_KIND_U32),
    REFLECT_ASSET_REF(DvAudioBankEntry, clip, AudioClipBlobAsset),
};
REFLECT_TYPE(DvAudioBankEntry, kBankEntryFields);

static const FieldDesc kBankFields[] = {
    REFLECT_BLOB_HEADER(DvAudioBankAsset, header),
    REFLECT_BLOB_ARRAY(DvAudioBankAsset, clips, DvAudioBankEntry, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(DvAudioBankAsset, kBankFields);

b32 dv_audio_clip_path_ok(const char* path, u32 len) {
    if (!path || len == 0) return 0;
    if (path[0] == '/') return 0;
    // `| 0x20` folds upper case to lower, so "C:" and "c:" are both refused as drive prefixes.
    if (len >= 2 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':') return 0;
    u32 segment = 0;  // start of the current segment
    for (u32 i = 0; i < len; ++i) {
        const u8 c = (u8)path[i];
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return 0;
        if (c == '/') {
            // A segment is ".." when it is exactly two bytes long from `segment`: in "a/../b", at
            // i = 4 the segment starts at 2, 4 - 2 = 2, and bytes 2..3 are "..", so it is refused.
            if (i - segment == 2 && path[segment] == '.' && path[segment + 1] == '.') return 0;
            segment = i + 1;
        }
    }
    // The last segment has no slash after it, so "a/.." is only caught here.
    if (len - segment == 2 && path[segment] == '.' && path[segment + 1] == '.') return 0;
    return 1;
}

const DvAudioBankEntry* dv_audio_bank_entries(const void* blob, u32* out_count, b32* refused) {
    *out_count = 0;
    *refused = 0;
    const DvAudioBankAsset* bank = (const DvAudioBankAsset*)blob;
    // An empty clips array is not refused. Mapping then succeeds with no variants, and the later
    // readiness check fails on cue family 1.
    if (bank->clips.size == 0) return nullptr;
    if (!asset_blob_array_ok(blob, &bank->clips, "DvAudioBankEntry", (u32)sizeof(DvAudioBankEntry))) {
        *refused = 1;
        return nullptr;
    }
    return BLOB_ARRAY_GET(DvAudioBankEntry, &bank->clips, out_count);
}

b32 dv_audio_bank_map(DvAudio* audio, AssetSystem* assets, const void* blob, u64 size) {
    // The header's asset_size must fit inside the bytes given, or the blob is treated as not a
    // bank.
    if (!blob || size < sizeof(DvAudioBankAsset) || ((const DvAudioBankAsset*)blob)->header.asset_size > size) {
        audio->bank_failed = 1;
        LOG_WARN("dv_audio", "Velkarin audio bank is not a bank; procedural fallback remains active%", fa_cstr(""));
        return 0;
    }
    u32 count = 0;
    b32 refused = 0;
    const DvAudioBankEntry* entries = dv_audio_bank_entries(blob, &count, &refused);
    if (refused) {
        audio->bank_failed = 1;
        LOG_WARN("dv_audio", "Velkarin audio bank holds no bank entries; procedural fallback remains active%", fa_cstr(""));
        return 0;
    }
    for (u32 i = 0; i < count; ++i) {
        const DvAudioBankEntry* e = &entries[i];
        // Families 39 and up are skipped silently. A fifth or later variant of one family is
        // dropped on the next check.
        if (e->cue >= DV_AUDIO_CUE_FAMILIES) continue;
        DvAudioCue* cue = &audio->cues[e->cue];
        if (cue->variant_count >= DV_AUDIO_CUE_VARIANTS) continue;
        if (!asset_blob_string_ok(blob, &e->clip.path)) {
            LOG_WARN("dv_audio", "Velkarin audio bank entry % has a broken clip path; cue % keeps its fallback",
                     fa_u32(i), fa_u32(e->cue + 1));
            continue;
        }
        String path = blob_string_get(&e->clip.path);
        // Only one leading "/" is removed, so "//x" still starts with "/" and is refused by the
        // path check.
        if (path.len > 0 && path.value[0] == '/') {
            path.value += 1;
            path.len -= 1;
        }
        if (!dv_audio_clip_path_ok(path.value, path.len)) {
            b32 printable = 1;
            // The refused path is logged verbatim only when every byte is printable; otherwise a
            // placeholder is logged.
            for (u32 k = 0; k < path.len; ++k) printable &= (u8)path.value[k] >= 0x20 && (u8)path.value[k] != 0x7F;
            LOG_WARN("dv_audio", "Velkarin audio clip path refused: %; cue % keeps its fallback",
                     printable ? fa_str(path.value, path.len) : fa_cstr("(control bytes)"), fa_u32(e->cue + 1));
            continue;
        }
        const AudioSourceHandle source = audio_source_from_clip(&audio->mixer, assets, path.value);
        // A source that cannot be made aborts the whole map. Variants mapped before it stay in
        // `cues` and in sample_refs, but bank_mapped stays 0.
        if (!source) {
            audio->bank_failed = 1;
            LOG_WARN("dv_audio", "Velkarin audio source unavailable: %; using procedural fallback", fa_str(path.value, path.len));
            return 0;
        }
        cue->sources[cue->variant_count++] = source;
        audio->sample_refs += 1;
    }
    audio->bank_mapped = 1;
    return 1;
}

// 0 loaded, 1 still loading, 2 failed (stale source or failed clip).
static u32 dv_audio_source_state(DvAudio* audio, AssetSystem* assets, AudioSourceHandle h) {
    const AudioSource* s = audio_source_get(&audio->mixer, h);
    if (!s) return 2;
    // A clip the asset system marks failed counts as failed even while its source still exists.
    if (s->clip && assets && asset_get_state(assets, s->clip) == ASSET_STATE_FAILED) return 2;
    // A sample rate above 0 means the clip's data has arrived; until then the source counts as
    // still loading.
    return audio_source_sample_rate(&audio->mixer, h) > 0 ? 0u : 1u;
}

void dv_audio_bank_check(DvAudio* audio, AssetSystem* assets) {
    if (audio->bank_failed) return;
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) {
        const DvAudioCue* cue = &audio->cues[c];
        if (cue->variant_count == 0) {
            audio->bank_failed = 1;
            LOG_WARN("dv_audio", "Velkarin audio bank is missing cue %", fa_u32(c + 1));
            return;
        }
        for (u32 v = 0; v < cue->variant_count; ++v) {
            const u32 state = dv_audio_source_state(audio, assets, cue->sources[v]);
            if (state == 2) {
                audio->bank_failed = 1;
                LOG_WARN("dv_audio", "Velkarin audio cue % failed; using procedural fallback", fa_u32(c + 1));
                return;
            }
            // A loading source returns with neither flag changed, so the next call rescans from
            // family 0.
            if (state == 1) return;
        }
    }
    // bank_ready is set before the reactor clips are checked and cleared again if any of them is
    // not ready.
    audio->bank_ready = 1;
    // The `<=` runs one index past the six engine clips, and index 6 stands for the cruise clip.
    for (u32 i = 0; i <= DV_AUDIO_ENGINE_CLIPS; ++i) {
        const b32 cruise = i == DV_AUDIO_ENGINE_CLIPS;
        const u32 state = dv_audio_source_state(audio, assets, cruise ? audio->cruise_clip : audio->engine_clips[i]);
        if (state == 2) {
            audio->bank_ready = 0;
            audio->bank_failed = 1;
            if (cruise) LOG_WARN("dv_audio", "Reactor cruise audio unavailable; using procedural fallback%", fa_cstr(""));
            else LOG_WARN("dv_audio", "Reactor audio unavailable; using procedural fallback%", fa_cstr(""));
            return;
        }
        if (state == 1) {
            audio->bank_ready = 0;
            return;
        }
    }
    // Once everything is ready, the procedural engine stream voice is faded out over 0.15 s.
    audio_voice_stop(&audio->mixer, audio->stream_voice, 0.15f);
    LOG_INFO("dv_audio", "Velkarin audio ready: % cue families, % sample references (restart shares ignition)",
             fa_u32(DV_AUDIO_CUE_FAMILIES), fa_u32(audio->sample_refs));
}
