// GPU texture formats: which block compression this GPU layer loads for a cooked texture.
//
// The asset system names a texture's KTX side file after this choice (texture_compression_name of
// the result), so the cooker and the loader agree on one file per texture. Pure; any thread.
#pragma once
#include "lib/base.h"

// The compression kind loaded natively for a requested TextureFormat: 3, 4 and 5 (BC3, BC5, BC7)
// are kept; every other request (BC1, ETC2, ASTC, the raw formats, unknown values) gives 1, BC1.
static inline u32 gpu_get_native_compression(u32 requested_format) {
    return (requested_format == 3 || requested_format == 4 || requested_format == 5) ? requested_format : 1u;
}
