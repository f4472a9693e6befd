// World UI label texts as peers send them: a stored length that may lie and bytes that may not be
// UTF-8. Must hold: the drawn length is at most 63 and at most the stored length, it drops at most
// the three bytes of one cut character from min(length, 63), and the kept bytes never end inside a
// character that starts among them.
#include <string.h>

#include "fuzz_support.h"
#include "gameplay/world_ui/world_ui_draw.h"

// Bytes a character that starts with `b` takes; 1 for a stray continuation or invalid byte.
static u32 utf8_need(u8 b) { return b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 4) return 0;
    String64Bytes s;
    memset(&s, 0, sizeof s);
    memcpy(&s.len, data, 4);
    memcpy(s.value, data + 4, size - 4 < sizeof s.value ? size - 4 : sizeof s.value);
    const u32 n = world_ui_text_length(&s);
    const u32 cap = s.len < 63 ? s.len : 63;
    FUZZ_CHECK(n <= cap, "at most 63 bytes and never past the stored length");
    FUZZ_CHECK(n + 3 >= cap, "only one cut character is dropped");
    if (n) {
        u32 lead = n - 1;
        while (lead > 0 && n - lead < 4 && ((u8)s.value[lead] & 0xC0) == 0x80) --lead;
        FUZZ_CHECK(lead + utf8_need((u8)s.value[lead]) <= n, "the kept bytes end on a character boundary");
    }
    return 0;
}
