/*
 * Registers reflection descriptors for the audio clip asset: the AudioFileFormat enum's three
 * named values, the clip record's five fields in declaration order, and a one-entry list that
 * gives the engine's reflected type table the clip type.
 */
#include "lib/audio_clip.h"

static const EnumValue AudioFileFormat_values[] = {
    REFLECT_ENUM_VALUE(AUDIO_FORMAT_WAV),
    REFLECT_ENUM_VALUE(AUDIO_FORMAT_OGG),
    REFLECT_ENUM_VALUE(AUDIO_FORMAT_QOA),
};
REFLECT_ENUM_DESC(AudioFileFormat, AudioFileFormat_values);

static const FieldDesc AudioClipBlobAsset_fields[] = {
    REFLECT_BLOB_HEADER(AudioClipBlobAsset, header),
    REFLECT_FILE_REF(AudioClipBlobAsset, audio),
    REFLECT_ENUM(AudioClipBlobAsset, file_format, AudioFileFormat),
    REFLECT_FIELD(AudioClipBlobAsset, volume, FIELD_KIND_F32),
    REFLECT_FIELD(AudioClipBlobAsset, loop, FIELD_KIND_B32),
};
REFLECT_TYPE(AudioClipBlobAsset, AudioClipBlobAsset_fields);

const TypeDesc* const audio_clip_type_list[AUDIO_CLIP_TYPE_COUNT] = {&AudioClipBlobAsset_type};
