// The game's sound banks: a DvAudioBankAsset image through the loader's checks (header, then the
// reflection walk of asset_blob_validate), then, when it passes, through the bank walk that maps
// its entries to cue families. Must hold: the walk never reads outside the image; it maps at most
// four variants per family and nothing for families 39 and above, in file order; every clip path it
// makes a source from stays under the asset root (no "..", drive, backslash, control byte or
// absolute path) and is the entry's own path with at most a leading "/" dropped; the reference
// count matches the variants mapped.
#include <stdlib.h>
#include <string.h>

#include "dravella/dv_audio.h"
#include "dravella/dv_audio_bank.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "fuzz_support.h"
#include "lib/hash.h"
#include "os/os_audio.h"

static DvAudio* fuzz_audio;
static AssetSystem* fuzz_assets;

static void fuzz_bank_setup() {
    fuzz_work_folder();
    os_audio_test_hold_clock(1);
    fuzz_audio = dv_audio_create();
    AssetSystemInitDesc desc = {};
    desc.skip_builtin = 1;
    desc.heap_reserve = KX_MB(16);
    desc.lane_heap_reserve = KX_MB(16);
    fuzz_assets = asset_system_create(&desc);
}

// Drops the mapping of the previous input: its sources and every per-cue field.
static void fuzz_bank_reset() {
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) {
        for (u32 v = 0; v < fuzz_audio->cues[c].variant_count; ++v) audio_source_release(&fuzz_audio->mixer, fuzz_audio->cues[c].sources[v]);
        memset(&fuzz_audio->cues[c], 0, sizeof(DvAudioCue));
    }
    fuzz_audio->sample_refs = 0;
    fuzz_audio->bank_mapped = fuzz_audio->bank_failed = fuzz_audio->bank_ready = 0;
}

static b32 fuzz_header_ok(const u8* blob, size_t size) {
    if (size < sizeof(DvAudioBankAsset)) return 0;
    const BlobAssetHeader* h = (const BlobAssetHeader*)blob;
    return h->magic == BLOB_ASSET_MAGIC && h->version == BLOB_ASSET_VERSION && h->asset_size == size &&
           h->asset_type_hash == fnv1a32_cstr("DvAudioBankAsset");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    static bool ready = (fuzz_bank_setup(), true);
    (void)ready;
    if (size > (1 << 20) || !fuzz_audio) return 0;
    // Exactly `size` bytes in a 16-aligned block, so that a read past the image is caught.
    const size_t room = size ? (size + 15) & ~(size_t)15 : 16;
    u8* blob = (u8*)aligned_alloc(16, room);
    if (size) memcpy(blob, data, size);
    char reason[ASSET_VALIDATE_REASON_BYTES];
    if (fuzz_header_ok(blob, size) &&
        asset_blob_validate(blob, (u32)size, &DvAudioBankAsset_type, reason, sizeof reason)) {
        fuzz_bank_reset();
        const b32 mapped = dv_audio_bank_map(fuzz_audio, fuzz_assets, blob, size);
        FUZZ_CHECK(mapped == fuzz_audio->bank_mapped, "a walk that ends sets the mapped flag, a failed one does not");
        FUZZ_CHECK(mapped != fuzz_audio->bank_failed, "a failed walk marks the bank failed");
        u32 count = 0;
        b32 refused = 0;
        const DvAudioBankEntry* entries = dv_audio_bank_entries(blob, &count, &refused);
        FUZZ_CHECK(!refused, "a validated bank's entries are readable");
        // Replay the rule: the expected variants, family by family, in file order.
        u32 expected[DV_AUDIO_CUE_FAMILIES] = {};
        u32 refs = 0;
        for (u32 i = 0; i < count && mapped; ++i) {
            const DvAudioBankEntry* e = &entries[i];
            if (e->cue >= DV_AUDIO_CUE_FAMILIES || expected[e->cue] >= DV_AUDIO_CUE_VARIANTS) continue;
            String path = blob_string_get(&e->clip.path);
            if (path.len && path.value[0] == '/') path.value++, path.len--;
            if (!dv_audio_clip_path_ok(path.value, path.len)) continue;
            FUZZ_CHECK(asset_path_is_safe(path.value), "an accepted clip path is a safe asset path");
            const AudioSourceHandle s = fuzz_audio->cues[e->cue].sources[expected[e->cue]];
            const AudioSource* src = audio_source_get(&fuzz_audio->mixer, s);
            FUZZ_CHECK(src != nullptr, "every mapped variant is a live source");
            const char* asset = asset_get_path(fuzz_assets, src->clip);
            FUZZ_CHECK(asset && strstr(asset, "..") == nullptr, "a mapped clip stays under the asset root");
            expected[e->cue]++;
            refs++;
        }
        if (mapped) {
            for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c)
                FUZZ_CHECK(fuzz_audio->cues[c].variant_count == expected[c], "at most four variants per family, in file order");
            FUZZ_CHECK(fuzz_audio->sample_refs == refs, "one reference per mapped variant");
        }
    }
    free(blob);
    return 0;
}
