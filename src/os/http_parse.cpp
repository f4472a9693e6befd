/*
 * Parses HTTP/1.1 response heads, decodes chunked bodies in place, splits and resolves URLs, and
 * writes request text. The head parser checks each byte as it goes and records header name and
 * value spans that point into the caller's buffer. The chunked decoder is a state machine kept in
 * HttpChunkedDecoder that packs data bytes toward the front of each piece. Byte classes (token,
 * value, target) gate what is read from a response and what may be written into a request.
 * http_request_text only counts when given no output buffer, so a caller can size the buffer with
 * one call and fill it with a second.
 */
#include "os/http_parse.h"

#include "lib/format.h"

#include <string.h>

static b32 http_is_token_char(u8 c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
    // The c != 0 test is needed because strchr also finds the terminating NUL.
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Bytes allowed in a field value or a reason phrase: visible text, blanks, tab and obs-text.
static b32 http_is_value_char(u8 c) { return (c >= 0x20 && c != 0x7F) || c == '\t'; }

// Bytes allowed in a host or a request target: no control bytes and no blanks.
static b32 http_is_target_char(u8 c) { return c > 0x20 && c != 0x7F; }

static u8 http_lower(u8 c) { return (c >= 'A' && c <= 'Z') ? (u8)(c + 32) : c; }

// True when buf[from, len) holds the end of a head: an empty line after a line end.
static b32 http_head_end_present(const char* buf, u64 len, u64 from) {
    // i + 1 < len keeps buf[i + 1] readable; LF LF or LF CR LF ends a head, and a CRLF CRLF ending
    // matches at its first LF.
    for (u64 i = from; i + 1 < len; ++i) {
        if (buf[i] != '\n') continue;
        if (buf[i + 1] == '\n') return 1;
        if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') return 1;
    }
    return 0;
}

// Consumes a line end at *p: 1 done, 0 not a line end, -2 the bytes end inside it.
static i32 http_take_line_end(const char* buf, u64 len, u64* p) {
    if (*p >= len) return -2;
    if (buf[*p] == '\n') {
        *p += 1;
        return 1;
    }
    if (buf[*p] != '\r') return 0;
    if (*p + 1 >= len) return -2;
    // A CR followed by anything but LF can never become a line end, so it is -1, not -2.
    if (buf[*p + 1] != '\n') return -1;
    *p += 2;
    return 1;
}

i32 http_parse_response_head(const char* buf, u64 len, u64 last_len, HttpResponseHead* out,
                             HttpHeaderField* headers, u64 header_capacity) {
    // Rescanning from three bytes before the previous end catches a terminator split across
    // pieces; a previous length of 100 resumes the search at 97.
    if (last_len > 0 && !http_head_end_present(buf, len, last_len >= 3 ? last_len - 3 : 0)) return -2;
    static const char kVersion[] = "HTTP/1.";
    u64 p = 0;
    // The first seven bytes must equal "HTTP/1."; a buffer that runs out while still matching
    // returns -2, since more bytes may come.
    for (; p < 7; ++p) {
        if (p >= len) return -2;
        if (buf[p] != kVersion[p]) return -1;
    }
    if (p >= len) return -2;
    if (buf[p] < '0' || buf[p] > '9') return -1;
    out->minor_version = buf[p++] - '0';
    if (p >= len) return -2;
    if (buf[p] != ' ') return -1;
    while (p < len && buf[p] == ' ') ++p;
    i32 status = 0;
    // Exactly three digits: "200" builds 2, 20, 200. A fourth digit then fails the line-end check
    // below.
    for (u32 i = 0; i < 3; ++i, ++p) {
        if (p >= len) return -2;
        if (buf[p] < '0' || buf[p] > '9') return -1;
        status = status * 10 + (buf[p] - '0');
    }
    out->status = status;
    out->reason = buf + p;
    out->reason_len = 0;
    if (p >= len) return -2;
    // The reason phrase is optional: "HTTP/1.1 204\r\n" leaves reason_len 0.
    if (buf[p] == ' ') {
        ++p;
        out->reason = buf + p;
        while (p < len && buf[p] != '\r' && buf[p] != '\n') {
            if (!http_is_value_char((u8)buf[p])) return -1;
            ++p;
        }
        out->reason_len = (u64)(buf + p - out->reason);
    }
    i32 end = http_take_line_end(buf, len, &p);
    // A result of 0 (not a line end) becomes -1; -1 and -2 pass through.
    if (end != 1) return end == 0 ? -1 : end;

    u64 count = 0;
    for (;;) {
        end = http_take_line_end(buf, len, &p);
        if (end == 1) break;
        if (end != 0) return end;  // -1 a bare CR; -2 the bytes end inside the empty line's CRLF
        if (p >= len) return -2;
        u64 name_at = p;
        while (p < len && buf[p] != ':') {
            if (!http_is_token_char((u8)buf[p])) return -1;  // also a folded continuation line
            ++p;
        }
        if (p >= len) return -2;
        if (p == name_at) return -1;
        u64 name_len = p - name_at;
        ++p;
        while (p < len && (buf[p] == ' ' || buf[p] == '\t')) ++p;
        u64 value_at = p;
        while (p < len && buf[p] != '\r' && buf[p] != '\n') {
            if (!http_is_value_char((u8)buf[p])) return -1;
            ++p;
        }
        // Trailing blanks are trimmed; a value of only blanks gets length 0.
        u64 value_end = p;
        while (value_end > value_at && (buf[value_end - 1] == ' ' || buf[value_end - 1] == '\t')) --value_end;
        end = http_take_line_end(buf, len, &p);
        if (end != 1) return end == 0 ? -1 : end;
        // The capacity check comes after the line is complete, so a head that is still arriving
        // yields -2 before it can yield -1.
        if (count == header_capacity) return -1;
        headers[count].name = buf + name_at;
        headers[count].name_len = name_len;
        headers[count].value = buf + value_at;
        headers[count].value_len = value_end - value_at;
        ++count;
    }
    out->header_count = count;
    // p counts bytes through the empty line; the clamp keeps the result a positive i32.
    return (i32)KX_MIN(p, (u64)0x7FFFFFFF);
}

enum {
    CHUNK_SIZE = 0,     // hex digits of a size line
    CHUNK_SIZE_REST,    // extensions up to the size line's LF
    CHUNK_DATA,
    CHUNK_DATA_CR,      // the line end after a chunk's data
    CHUNK_DATA_LF,
    CHUNK_DONE,
};

static i32 http_hex_value(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

i64 http_chunked_decode(HttpChunkedDecoder* d, char* buf, u64* size) {
    u64 in = 0, out = 0, n = *size;
    // Stays -2 when the whole piece is consumed without reaching the last chunk.
    i64 result = -2;
    while (in < n) {
        u8 c = (u8)buf[in];
        if (d->state == CHUNK_SIZE) {
            i32 v = http_hex_value(c);
            if (v >= 0) {
                // Sixteen hex digits fill 64 bits; a seventeenth would shift the top bits out, so
                // it is an error.
                if (d->hex_count == 16) { result = -1; break; }
                d->bytes_left_in_chunk = (d->bytes_left_in_chunk << 4) | (u64)v;
                d->hex_count++;
                ++in;
                continue;
            }
            // The first non-hex byte is not consumed here; CHUNK_SIZE_REST reads it again. A size
            // line with no digits is an error.
            if (d->hex_count == 0) { result = -1; break; }
            d->state = CHUNK_SIZE_REST;
            continue;
        }
        if (d->state == CHUNK_SIZE_REST) {
            // Extensions and the CR are skipped unchecked; only the LF ends the size line.
            ++in;
            if (c != '\n') continue;
            if (d->bytes_left_in_chunk == 0) {
                d->state = CHUNK_DONE;
                // The bytes after the last-chunk line stay where they were, at buf[n - result, n),
                // while the decoded data sits at buf[0, out).
                result = (i64)(n - in);
                break;
            }
            d->state = CHUNK_DATA;
            continue;
        }
        if (d->state == CHUNK_DATA) {
            u64 take = KX_MIN(d->bytes_left_in_chunk, n - in);
            // memmove because out never runs ahead of in, and the ranges can overlap once framing
            // bytes have been dropped.
            if (out != in) memmove(buf + out, buf + in, take);
            out += take;
            in += take;
            d->bytes_left_in_chunk -= take;
            if (d->bytes_left_in_chunk == 0) d->state = CHUNK_DATA_CR;
            continue;
        }
        if (d->state == CHUNK_DATA_CR || d->state == CHUNK_DATA_LF) {
            // The CR after chunk data is optional; a bare LF is accepted.
            if (c == '\r' && d->state == CHUNK_DATA_CR) {
                d->state = CHUNK_DATA_LF;
                ++in;
                continue;
            }
            if (c != '\n') { result = -1; break; }
            ++in;
            // Resets for the next size line, whose digits accumulate from zero.
            d->state = CHUNK_SIZE;
            d->hex_count = 0;
            d->bytes_left_in_chunk = 0;
            continue;
        }
        result = (i64)(n - in);  // CHUNK_DONE: nothing more is read
        break;
    }
    *size = out;
    return result;
}

b32 http_chunked_end_complete(const char* rest, u64 len) {
    // A rest that starts with a line end means no trailers; otherwise trailer lines must be
    // followed by an empty line.
    if (len >= 1 && rest[0] == '\n') return 1;
    if (len >= 2 && rest[0] == '\r' && rest[1] == '\n') return 1;
    return http_head_end_present(rest, len, 0);
}

static b32 http_copy_checked(char* dst, u64 cap, const char* src, u64 len) {
    // len + 1 leaves room for the NUL.
    if (len + 1 > cap) return 0;
    for (u64 i = 0; i < len; ++i)
        if (!http_is_target_char((u8)src[i])) return 0;
    memcpy(dst, src, len);
    dst[len] = 0;
    return 1;
}

b32 http_parse_url(const char* url, b32* tls, char* host, u16* port, char* path) {
    if (!url) return 0;
    static const struct { const char* prefix; u32 len; b32 tls; u16 port; } kSchemes[] = {
        {"https://", 8, 1, 443}, {"http://", 7, 0, 80}, {"wss://", 6, 1, 443}, {"ws://", 5, 0, 80}};
    const char* p = nullptr;
    for (const auto& s : kSchemes) {
        if (strncmp(url, s.prefix, s.len) == 0) {
            p = url + s.len;
            *tls = s.tls;
            *port = s.port;
            break;
        }
    }
    if (!p) return 0;
    const char* host_end = p;
    while (*host_end && *host_end != ':' && *host_end != '/') ++host_end;
    if (host_end == p || !http_copy_checked(host, HTTP_HOST_CAP, p, (u64)(host_end - p))) return 0;
    const char* rest = host_end;
    if (*rest == ':') {
        ++rest;
        u32 value = 0, digits = 0;
        while (*rest >= '0' && *rest <= '9') {
            value = value * 10 + (u32)(*rest - '0');
            ++rest;
            // At most five digits are read, so value cannot overflow; "h:65536" fails the range
            // check and "h:8080/x" gives 8080.
            if (++digits > 5) return 0;
        }
        // After the port, only the end of the text or a '/' is allowed.
        if (digits == 0 || value > 65535 || (*rest != 0 && *rest != '/')) return 0;
        *port = (u16)value;
    }
    if (*rest == 0) {
        path[0] = '/';
        path[1] = 0;
        return 1;
    }
    return http_copy_checked(path, HTTP_PATH_CAP, rest, strlen(rest));
}

b32 http_resolve_location(const char* value, u64 value_len, b32 cur_tls, const char* cur_host, u16 cur_port,
                          const char* cur_path, b32* out_tls, char* out_host, u16* out_port, char* out_path) {
    if (!value || value_len == 0) return 0;
    u64 len = 0;
    while (len < value_len && value[len] != '#') ++len;
    if (len == 0) return 0;
    // Room for a scheme in front of a scheme-relative value.
    char url[HTTP_PATH_CAP + HTTP_HOST_CAP + 16];
    // Keeps the value, a scheme put in front of it and the NUL inside url.
    if (len + 9 > sizeof url) return 0;
    if ((len >= 7 && memcmp(value, "http://", 7) == 0) || (len >= 8 && memcmp(value, "https://", 8) == 0)) {
        memcpy(url, value, len);
        url[len] = 0;
        return http_parse_url(url, out_tls, out_host, out_port, out_path);
    }
    // A ':' before the first '/' marks another scheme: "mailto:x" is refused, while "a/b:c"
    // passes.
    for (u64 i = 0; i < len && value[i] != '/'; ++i)
        if (value[i] == ':') return 0;
    if (len >= 2 && value[0] == '/' && value[1] == '/') {
        const char* scheme = cur_tls ? "https:" : "http:";
        u64 slen = strlen(scheme);
        memcpy(url, scheme, slen);
        memcpy(url + slen, value, len);
        url[slen + len] = 0;
        return http_parse_url(url, out_tls, out_host, out_port, out_path);
    }
    u64 host_len = strlen(cur_host);
    if (host_len + 1 > HTTP_HOST_CAP) return 0;
    u64 base = 0;
    // A relative value keeps the current path through its last '/': "/a/b" with "c" gives base 3
    // and "/a/c".
    if (value[0] != '/') {
        const char* slash = strrchr(cur_path, '/');
        base = slash ? (u64)(slash - cur_path) + 1 : 0;
    }
    if (base + len + 1 > HTTP_PATH_CAP) return 0;
    for (u64 i = 0; i < len; ++i)
        if (!http_is_target_char((u8)value[i])) return 0;
    // memmove lets out_path be the same buffer as cur_path, and out_host the same as cur_host.
    memmove(out_path, cur_path, base);
    memcpy(out_path + base, value, len);
    out_path[base + len] = 0;
    memmove(out_host, cur_host, host_len + 1);
    *out_tls = cur_tls;
    *out_port = cur_port;
    return 1;
}

const char* http_method_name(u32 method) {
    static const char* const kNames[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
    return method < KX_ARRAY_COUNT(kNames) ? kNames[method] : "GET";
}

b32 http_header_is_credential(const char* name, u64 len) {
    static const char* const kNames[] = {"authorization", "cookie", "proxy-authorization"};
    for (const char* k : kNames) {
        if (strlen(k) != len) continue;
        u64 i = 0;
        while (i < len && http_lower((u8)name[i]) == (u8)k[i]) ++i;
        if (i == len) return 1;
    }
    return 0;
}

b32 http_header_name_is(const HttpHeaderField* h, const char* lower_name) {
    u64 n = strlen(lower_name);
    if (h->name_len != n) return 0;
    for (u64 i = 0; i < n; ++i)
        if (http_lower((u8)h->name[i]) != (u8)lower_name[i]) return 0;
    return 1;
}

b32 http_parse_content_length(const char* value, u64 len, i64* out) {
    u64 p = 0;
    while (p < len && (value[p] == ' ' || value[p] == '\t')) ++p;
    u64 digits_at = p;
    u64 v = 0;
    while (p < len && value[p] >= '0' && value[p] <= '9') {
        // A twentieth digit returns 0 before v can overflow; nineteen nines fit in u64 but exceed
        // 63 bits, which the check below rejects.
        if (p - digits_at == 19) return 0;
        v = v * 10 + (u64)(value[p] - '0');
        ++p;
    }
    if (p == digits_at || v > 0x7FFFFFFFFFFFFFFFull) return 0;
    while (p < len && (value[p] == ' ' || value[p] == '\t')) ++p;
    if (p != len) return 0;
    *out = (i64)v;
    return 1;
}

static b32 http_header_name_ok(const char* name) {
    if (!name || !*name) return 0;
    for (const char* p = name; *p; ++p)
        if (!http_is_target_char((u8)*p) || *p == ':') return 0;
    return 1;
}

static b32 http_header_value_ok(const char* value) {
    if (!value) return 0;
    for (const char* p = value; *p; ++p)
        if (!http_is_value_char((u8)*p)) return 0;
    return 1;
}

static b32 http_target_ok(const char* text) {
    if (!text || !*text) return 0;
    for (const char* p = text; *p; ++p)
        if (!http_is_target_char((u8)*p)) return 0;
    return 1;
}

// Appends when out is set; always counts.
struct HttpTextWriter {
    char* out;
    u64 len;
};

static void http_put(HttpTextWriter* w, const void* p, u64 n) {
    // With no output buffer, only the length grows.
    if (w->out && n) memcpy(w->out + w->len, p, n);
    w->len += n;
}

static void http_put_cstr(HttpTextWriter* w, const char* s) { http_put(w, s, strlen(s)); }

static void http_put_u64(HttpTextWriter* w, u64 v) {
    char digits[24];
    u32 n = format_u64(v, digits);
    http_put(w, digits, n);
}

u64 http_request_text(const HttpRequestParts* parts, char* out) {
    // Every field is checked before anything is written, so a refused request writes nothing into
    // out.
    if (!http_target_ok(parts->path) || !http_target_ok(parts->host)) return 0;
    for (u32 i = 0; i < parts->header_count; ++i) {
        if (!http_header_name_ok(parts->headers[i].name) || !http_header_value_ok(parts->headers[i].value)) return 0;
    }
    HttpTextWriter w = {out, 0};
    http_put_cstr(&w, http_method_name(parts->method));
    http_put_cstr(&w, " ");
    http_put_cstr(&w, parts->path);
    http_put_cstr(&w, " HTTP/1.1\r\nHost: ");
    http_put_cstr(&w, parts->host);
    // The port is named only when it differs from the scheme's default: tls with 8443 writes
    // "Host: h:8443".
    if (parts->port != (parts->tls ? 443 : 80)) {
        http_put_cstr(&w, ":");
        http_put_u64(&w, parts->port);
    }
    http_put_cstr(&w, "\r\n");
    for (u32 i = 0; i < parts->header_count; ++i) {
        const OsHttpHeader* h = &parts->headers[i];
        if (parts->drop_credentials && http_header_is_credential(h->name, strlen(h->name))) continue;
        http_put_cstr(&w, h->name);
        http_put_cstr(&w, ": ");
        http_put_cstr(&w, h->value);
        http_put_cstr(&w, "\r\n");
    }
    // An empty body gets no Content-Length line.
    if (parts->body_len > 0) {
        http_put_cstr(&w, "Content-Length: ");
        http_put_u64(&w, parts->body_len);
        http_put_cstr(&w, "\r\n");
    }
    http_put_cstr(&w, "User-Agent: kx-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
    http_put(&w, parts->body, parts->body_len);
    return w.len;
}
