// Sound banks: the cooked record of a bank file, which maps cue numbers to audio clips (several
// entries with one cue are that cue's variants, in file order).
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
