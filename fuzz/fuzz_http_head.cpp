// The HTTP response-head parser on hostile bytes. Must hold: a head fed in pieces (with the
// previous attempt's length, as the client does) gives the same result as the whole bytes (a
// malformed one may still be waiting for its end); a
// complete head's length lies inside the bytes, ends in an empty line, and every header record
// points inside the head with no control byte in its name or value; a prefix of a complete head is
// never complete itself.
#include <string.h>

#include "fuzz_support.h"
#include "os/http_parse.h"

static b32 inside(const char* p, u64 len, const char* base, u64 extent) {
    return len == 0 || (p >= base && (u64)(p - base) + len <= extent);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1 || size > 1 << 16) return 0;
    u32 step = data[0] % 17 + 1;
    const char* buf = (const char*)data + 1;
    u64 len = size - 1;

    HttpResponseHead whole = {};
    HttpHeaderField headers[HTTP_MAX_HEADERS];
    i32 rc = http_parse_response_head(buf, len, 0, &whole, headers, HTTP_MAX_HEADERS);
    FUZZ_CHECK(rc == -1 || rc == -2 || (rc > 0 && (u64)rc <= len), "result is -1, -2 or a length inside the bytes");
    if (rc > 0) {
        FUZZ_CHECK(buf[rc - 1] == '\n', "a head ends with a line end");
        FUZZ_CHECK(whole.status >= 0 && whole.status <= 999, "status has three digits");
        FUZZ_CHECK(whole.header_count <= HTTP_MAX_HEADERS, "header count within capacity");
        FUZZ_CHECK(inside(whole.reason, whole.reason_len, buf, (u64)rc), "reason inside the head");
        for (u64 i = 0; i < whole.header_count; ++i) {
            const HttpHeaderField* h = &headers[i];
            FUZZ_CHECK(h->name_len > 0 && inside(h->name, h->name_len, buf, (u64)rc), "header name inside the head");
            FUZZ_CHECK(inside(h->value, h->value_len, buf, (u64)rc), "header value inside the head");
            for (u64 k = 0; k < h->value_len; ++k) {
                u8 c = (u8)h->value[k];
                FUZZ_CHECK((c >= 0x20 && c != 0x7F) || c == '\t', "no control byte but tab in a value");
            }
            for (u64 k = 0; k < h->name_len; ++k) FUZZ_CHECK((u8)h->name[k] > 0x20 && h->name[k] != ':', "name is a token");
        }
    }

    // The same bytes arriving in pieces of `step` bytes.
    i32 piece_rc = -2;
    u64 last = 0;
    HttpResponseHead piece = {};
    HttpHeaderField piece_headers[HTTP_MAX_HEADERS];
    for (u64 have = step < len ? step : len;; have = have + step < len ? have + step : len) {
        piece_rc = http_parse_response_head(buf, have, last, &piece, piece_headers, HTTP_MAX_HEADERS);
        if (piece_rc != -2) {
            if (piece_rc > 0) FUZZ_CHECK((u64)piece_rc <= have, "a piecewise head lies inside what has arrived");
            break;
        }
        last = have;
        if (have == len) break;
    }
    // Pieces that follow an earlier attempt are not parsed until a head's end has arrived, so a
    // malformed head without one may still wait for more bytes; everything else agrees.
    FUZZ_CHECK(piece_rc == rc || (rc == -1 && piece_rc == -2), "a head parsed in pieces gives the result of the whole bytes");
    if (rc > 0) {
        FUZZ_CHECK(piece.status == whole.status && piece.header_count == whole.header_count && piece.minor_version == whole.minor_version,
                   "pieces give the same status and headers");
        for (u64 i = 0; i < whole.header_count; ++i) {
            FUZZ_CHECK(piece_headers[i].name == headers[i].name && piece_headers[i].value_len == headers[i].value_len,
                       "pieces give the same header records");
        }
        // A complete head cut short by one byte is only incomplete.
        HttpResponseHead shorter = {};
        FUZZ_CHECK(http_parse_response_head(buf, (u64)rc - 1, 0, &shorter, piece_headers, HTTP_MAX_HEADERS) == -2,
                   "a head cut short is incomplete");
    }
    return 0;
}
