// GPU index formats: the width of the indices a draw reads.
#pragma once
#include "lib/base.h"
#include "lib/reflect.h"

enum GpuIndexFormat : i32 {
    GPU_INDEX_FORMAT_U16 = 0,
    GPU_INDEX_FORMAT_U32 = 1,
};
extern const EnumDesc GpuIndexFormat_enum;  // defined by the GPU layer
