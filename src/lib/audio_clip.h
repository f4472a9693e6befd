// Audio clip assets: the cooked descriptor of a sound and the format of its sample file.
//
// A clip blob is small: after its header comes a reference to a plain side file (".wav" or
// ".qoa", the reference's path without the extension), the file's format and two authoring
// values. The asset system's side-file hooks read the reference at offset 56 and the format at
// offset 80; the mixer reads only `audio` and `file_format` and applies neither `volume` nor `loop`.
//
// Rules for callers: the record is read in place inside a loaded blob; `audio.handle` is valid
// once the asset system has resolved the side file.
#pragma once
#include "lib/blob_asset.h"

// OGG clips have no decoder of their own: the mixer reads them with the WAV parser.
enum AudioFileFormat { AUDIO_FORMAT_WAV = 0, AUDIO_FORMAT_OGG = 1, AUDIO_FORMAT_QOA = 2 };

struct AudioClipBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef audio;  // the sample file; a plain file (type size 1, typehash of "u8")
    u32 file_format;     // AudioFileFormat
    f32 volume;
    b32 loop;
};
static_assert(offsetof(AudioClipBlobAsset, audio) == 56, "the side-file reference sits at offset 56");
static_assert(offsetof(AudioClipBlobAsset, file_format) == 80, "the clip's file format sits at offset 80");

extern const EnumDesc AudioFileFormat_enum;
REFLECT_DECLARE(AudioClipBlobAsset);
// The clip's descriptors, for the engine's reflected type table.
enum { AUDIO_CLIP_TYPE_COUNT = 1 };
extern const TypeDesc* const audio_clip_type_list[AUDIO_CLIP_TYPE_COUNT];
