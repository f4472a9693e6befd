#include "dravella/dv_audio_bank.h"

#include "lib/audio_clip.h"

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
