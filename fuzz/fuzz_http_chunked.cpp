// The chunked body decoder on hostile framing. Must hold: decoding in pieces of any size gives the
// same outcome, the same body bytes and the same rest as decoding the whole; the body never grows
// beyond its input; the end check of the rest never reads past it and agrees with itself on a
// longer rest.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "os/http_parse.h"

struct Outcome {
    i64 rc;  // -1, -2 or the bytes after the last-chunk line
    std::string body;
};

static Outcome decode(const char* data, u64 len, u64 step) {
    Outcome o = {-2, {}};
    HttpChunkedDecoder d = {};
    for (u64 at = 0; at < len;) {
        u64 n = step < len - at ? step : len - at;
        std::vector<char> piece(data + at, data + at + n);
        u64 size = n;
        i64 rc = http_chunked_decode(&d, piece.data(), &size);
        FUZZ_CHECK(rc == -1 || size <= n, "a piece never decodes to more bytes than it held");
        if (rc == -1) return Outcome{-1, {}};
        o.body.append(piece.data(), size);
        if (rc >= 0) {
            FUZZ_CHECK((u64)rc <= n, "the rest lies inside the piece");
            // The bytes that followed the last-chunk line in this piece and all later ones.
            o.rc = (i64)(len - (at + n) + (u64)rc);
            return o;
        }
        at += n;
    }
    return o;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1 || size > 1 << 16) return 0;
    u64 step = data[0] % 23 + 1;
    const char* body = (const char*)data + 1;
    u64 len = size - 1;
    Outcome whole = decode(body, len, len ? len : 1);
    Outcome pieces = decode(body, len, step);
    FUZZ_CHECK(whole.rc == pieces.rc, "pieces end the body where the whole does");
    if (whole.rc != -1) FUZZ_CHECK(whole.body == pieces.body, "pieces decode to the same body");
    FUZZ_CHECK(whole.body.size() <= len, "the body is no longer than its framing");
    if (whole.rc >= 0) {
        const char* rest = body + len - (u64)whole.rc;
        u64 rest_len = (u64)whole.rc;
        std::vector<char> exact(rest, rest + rest_len);
        b32 complete = http_chunked_end_complete(exact.data(), rest_len);
        if (complete) {
            exact.push_back('x');
            FUZZ_CHECK(http_chunked_end_complete(exact.data(), rest_len + 1), "a complete end stays complete with more bytes");
        }
    }
    return 0;
}
