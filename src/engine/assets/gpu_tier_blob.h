// The table of known GPUs ("GpuTierTableBlob"): the blob records that the embedded table is built
// from and that the quality controller's lookup reads (renderer_quality.h). Data only.
#pragma once
#include "lib/blob_asset.h"

struct GpuTierEntryBlob {
    StringBlob name;   // normalised full name, at most 63 characters
    StringBlob model;  // one normalised word the adapter name must contain
    f32 fps_1080p;     // frames per second of the reference scene at 1920 x 1080
    b32 mobile;
};
static_assert(sizeof(GpuTierEntryBlob) == 24, "GpuTierEntryBlob is 24 bytes");

struct GpuTierTableBlob {
    BlobAssetHeader header;
    BlobArray entries;  // GpuTierEntryBlob
};
static_assert(sizeof(GpuTierTableBlob) == 72, "GpuTierTableBlob is 72 bytes");
