// Sound banks: the cooked record of a bank file, which maps cue numbers to audio clips (several
// entries with one cue are that cue's variants, in file order).
//
// Banks come from files: every clip path is checked with dv_audio_clip_path_ok before a source is
// made from it (relative to the asset root; a leading "/" is dropped first).
#pragma once
#include "lib/blob_asset.h"
#include "lib/reflect.h"

#pragma pack(push, 4)
struct DvAudioBankEntry {
    u32 cue;
    BlobAssetRef clip;  // AudioClipBlobAsset; path relative to the asset root
};
#pragma pack(pop)
static_assert(sizeof(DvAudioBankEntry) == 28 && alignof(DvAudioBankEntry) == 4 && offsetof(DvAudioBankEntry, clip) == 4,
              "DvAudioBankEntry is 28 bytes, packed to 4");

struct DvAudioBankAsset {
    BlobAssetHeader header;
    BlobArray clips;  // DvAudioBankEntry
};
static_assert(sizeof(DvAudioBankAsset) == 72 && alignof(DvAudioBankAsset) == 8 && offsetof(DvAudioBankAsset, clips) == 56,
              "DvAudioBankAsset is 72 bytes");

REFLECT_DECLARE(DvAudioBankEntry);
REFLECT_DECLARE(DvAudioBankAsset);

// True when a bank's clip path (its leading "/" already dropped) stays under the asset root: not
// empty, no ".." segment, no drive letter, no backslash, no control byte (NUL included) in `len`
// bytes, and not absolute.
b32 dv_audio_clip_path_ok(const char* path, u32 len);

// The entries of a bank blob after checking that its clips array holds whole bank entries inside
// the blob; null with a count of 0 when empty or refused (`refused` set for a broken array).
const DvAudioBankEntry* dv_audio_bank_entries(const void* blob, u32* out_count, b32* refused);
