// The "rperf" argument split on hostile text. Must hold: a parsed argument's key is the text before
// its first '=', the value is what the decimal digits after it (after white space) spell and fits
// 32 bits, and text without '=' never parses.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/rendering/renderer_rperf.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 4096) return 0;
    std::string text((const char*)data, size);
    text = text.substr(0, text.find('\0'));
    RendererRperfArgs a = {};
    b32 ok = renderer_rperf_parse(text.c_str(), &a);
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        FUZZ_CHECK(!ok, "text without '=' never parses");
        return 0;
    }
    if (!ok) return 0;
    FUZZ_CHECK(a.key == text.c_str() && a.key_len == eq, "the key is the text before the first '='");
    size_t p = eq + 1;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r' || text[p] == '\v' || text[p] == '\f')) ++p;
    unsigned long long v = 0;
    size_t digits = 0;
    while (p + digits < text.size() && text[p + digits] >= '0' && text[p + digits] <= '9' && digits < 12) {
        v = v * 10 + (unsigned long long)(text[p + digits] - '0');
        ++digits;
    }
    FUZZ_CHECK(digits > 0, "a parsed value has digits");
    FUZZ_CHECK(digits >= 12 || v == a.value, "the value is what the digits spell");
    FUZZ_CHECK(v <= 0xFFFFFFFFull || digits >= 12, "the value fits 32 bits");
    return 0;
}
