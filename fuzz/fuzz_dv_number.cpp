// Numbers typed after a developer console command, read one after another until none is left.
// Must hold at every call: a read number is finite and leaves `out` untouched otherwise; the cursor
// only moves forward and stays inside the text; a call that reads nothing at the end of the text
// leaves the cursor where it was; every call that returns moves the cursor or ends the reading, so
// the loop ends within one call per character.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "dravella/dv_editor.h"
#include "fuzz_support.h"

static b32 number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 4096) return 0;
    char* text = (char*)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    const char* end = text + strlen(text);
    const char* cursor = text;
    for (u32 calls = 0;; ++calls) {
        FUZZ_CHECK(calls <= size + 1, "each call moves the cursor or ends the reading");
        const char* before = cursor;
        f32 value = 1234.5f;
        const u32 read = dv_parse_next_number(&cursor, &value);
        FUZZ_CHECK(cursor >= before && cursor <= end, "the cursor moves forward inside the text");
        if (read) {
            FUZZ_CHECK(isfinite(value), "a read number is finite");
            FUZZ_CHECK(cursor > before && number_char(cursor[-1]), "a number ends behind its token");
        } else {
            FUZZ_CHECK(value == 1234.5f, "no number leaves the output");
        }
        if (cursor == before) {
            FUZZ_CHECK(!read, "a read moves the cursor");
            for (const char* p = before; p < end; ++p) FUZZ_CHECK(!number_char(*p), "only the end of the numbers stops");
            break;
        }
    }
    // A null text reads as empty.
    const char* none = nullptr;
    f32 value = 0;
    FUZZ_CHECK(dv_parse_next_number(&none, &value) == 0 && none == nullptr, "a null text reads nothing");
    free(text);
    return 0;
}
