// Typed numbers of the editor's number cells, on hostile text, for every format. Must hold: text
// that is refused leaves the value's bytes as they were; text that is accepted stores a value the
// format can hold, and that value's own text parses back to the same bytes.
#include <string.h>

#include "engine/editor/editor_props.h"
#include "fuzz_support.h"

static u32 width(u32 format) {
    switch (format) {
        case EDITOR_NUM_I8: case EDITOR_NUM_U8: return 1;
        case EDITOR_NUM_I16: case EDITOR_NUM_U16: return 2;
        case EDITOR_NUM_F32: case EDITOR_NUM_I32: case EDITOR_NUM_U32: return 4;
        default: return 8;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1 || size > 256) return 0;
    const u32 format = data[0] % 10;
    const char* text = (const char*)data + 1;
    const u32 n = (u32)size - 1;
    alignas(8) u8 value[8];
    memset(value, 0xA5, sizeof value);
    if (!editor_number_parse(value, format, text, n)) {
        for (u8 b : value) FUZZ_CHECK(b == 0xA5, "refused text leaves the value");
        return 0;
    }
    for (u32 i = width(format); i < 8; ++i) FUZZ_CHECK(value[i] == 0xA5, "a parse writes only the value's width");
    if (format == EDITOR_NUM_F32 || format == EDITOR_NUM_F64) return 0;  // decimals round floats
    char shown[48];
    u32 len = editor_number_format(shown, sizeof shown, value, format, 3);
    alignas(8) u8 again[8];
    memset(again, 0xA5, sizeof again);
    FUZZ_CHECK(editor_number_parse(again, format, shown, len) == 1, "a shown integer parses");
    FUZZ_CHECK(memcmp(value, again, 8) == 0, "a shown integer parses to the same bytes");
    return 0;
}
