// Fuzz target of the crash record reader and the privacy scrub (records come from disk, written by
// a process that was crashing, and are read back by a later run).
//
// What must hold for any input:
// - a text that parses, written again in the record's own format, parses to the same view;
// - the scrub only shortens; a record that parsed still parses after crash_record_scrub;
// - what crash_scrub_text and crash_scrub_tail return never holds a user folder ("/home/<name>",
//   "/users/<name>", any case), so an inserted "/home/<name>" never survives;
// - the stack signature's top frame text is empty exactly when the record has no frames.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/diagnostics/crash_record_reader.h"
#include "lib/allocator_arena_native.h"

namespace {

// Aborting makes libFuzzer keep the failing input as a crash, and the message names the failed
// condition and its line.
#define FUZZ_CHECK(cond)                                                  \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "fuzz_crash_record: %s failed at line %d\n", #cond, __LINE__); \
            abort();                                                      \
        }                                                                 \
    } while (0)

Arena* fuzz_arena(void) {
    // Created once on the first call as a function-local static and reset per input, so parses
    // from earlier inputs never pile up in its 1 GiB.
    static Arena* arena = arena_create(1ull << 30, 0);
    return arena;
}

// A String with a null value and zero length becomes an empty std::string, so null and empty texts
// compare equal.
std::string str(String s) { return std::string(s.value ? s.value : "", s.len); }

std::string hex(uint64_t v) {
    char buf[24];
    // Unpadded lowercase with a 0x prefix, e.g. 255 gives "0xff"; 24 bytes hold "0x", 16 digits
    // and the NUL.
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

void text_line(std::string& out, const char* key, String value) {
    // Empty fields are left out, so the round trip relies on a missing key parsing back as an
    // empty text.
    if (value.len) out += std::string(key) + " " + str(value) + "\n";
}

// The record's view written back in its own format.
std::string write_record(const KxCrashRecord& r) {
    std::string out = "kxcrash " + std::to_string(r.version) + "\n";
    text_line(out, "id", r.id);
    text_line(out, "platform", r.platform);
    text_line(out, "arch", r.arch);
    text_line(out, "exe", r.exe);
    text_line(out, "log_file", r.log_file);
    text_line(out, "app_kind", r.app_kind);
    text_line(out, "build_kind", r.build_kind);
    text_line(out, "app_version", r.app_version);
    text_line(out, "engine_version", r.engine_version);
    text_line(out, "cli_version", r.cli_version);
    text_line(out, "command", r.command);
    text_line(out, "signal_name", r.signal_name);
    // These three numbers are written in hex with the 0x prefix.
    out += "time_ms " + hex(r.time_ms) + "\nuptime_ms " + hex(r.uptime_ms) + "\nfault_addr " + hex(r.fault_addr) + "\n";
    char ph[20];
    // Unlike the other numbers, project_hash is written as exactly 16 zero-padded hex digits with
    // no prefix.
    snprintf(ph, sizeof ph, "%016llx", (unsigned long long)r.project_hash);
    out += std::string("project_hash ") + ph + "\n";
    out += "signal " + std::to_string(r.signal) + "\ncode " + std::to_string(r.code) + "\nlane " + std::to_string(r.lane) + "\n";
    for (uint32_t i = 0; i < r.frame_count; ++i) out += "frame " + hex(r.frames[i]) + "\n";
    for (uint32_t i = 0; i < r.module_count; ++i) {
        const KxCrashModule& m = r.modules[i];
        // An empty build id is written as "-", so every module line keeps its base, size, id and
        // path fields.
        out += "module " + hex(m.base) + " " + hex(m.size) + " " + (m.build_id.len ? str(m.build_id) : "-") + " " + str(m.path) + "\n";
    }
    // The tail's byte length comes before its raw bytes, so the tail may hold newlines.
    if (r.log_tail.len) out += "log_tail " + std::to_string(r.log_tail.len) + "\n" + str(r.log_tail) + "\n";
    // The closing line is written only when the first parse marked the record as ended.
    if (r.ended) out += "end\n";
    return out;
}

void check_same(const KxCrashRecord& a, const KxCrashRecord& b) {
    // Pointers to members let one loop compare every text field of the two views.
    const String KxCrashRecord::*texts[] = {&KxCrashRecord::id,          &KxCrashRecord::platform,    &KxCrashRecord::arch,
                                            &KxCrashRecord::exe,         &KxCrashRecord::log_file,    &KxCrashRecord::app_kind,
                                            &KxCrashRecord::build_kind,  &KxCrashRecord::app_version, &KxCrashRecord::engine_version,
                                            &KxCrashRecord::cli_version, &KxCrashRecord::command,     &KxCrashRecord::signal_name,
                                            &KxCrashRecord::log_tail};
    for (auto field : texts) FUZZ_CHECK(str(a.*field) == str(b.*field));
    FUZZ_CHECK(a.version == b.version && a.time_ms == b.time_ms && a.uptime_ms == b.uptime_ms);
    FUZZ_CHECK(a.fault_addr == b.fault_addr && a.project_hash == b.project_hash);
    FUZZ_CHECK(a.signal == b.signal && a.code == b.code && a.lane == b.lane && a.ended == b.ended);
    FUZZ_CHECK(a.frame_count == b.frame_count && a.module_count == b.module_count);
    for (uint32_t i = 0; i < a.frame_count; ++i) FUZZ_CHECK(a.frames[i] == b.frames[i]);
    for (uint32_t i = 0; i < a.module_count; ++i) {
        FUZZ_CHECK(a.modules[i].base == b.modules[i].base && a.modules[i].size == b.modules[i].size);
        FUZZ_CHECK(str(a.modules[i].build_id) == str(b.modules[i].build_id));
        FUZZ_CHECK(str(a.modules[i].path) == str(b.modules[i].path));
    }
}

bool is_name_char(unsigned char c) {
    // Bytes of 0x80 and above count as name characters, so a UTF-8 user name is still caught.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c >= 0x80;
}

// Only ASCII letters are lowered; a prefix counts only when a name character follows it, so a bare
// "/home/" at the end does not count.
bool has_user_folder(const std::string& s) {
    std::string lower = s;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    for (const char* prefix : {"/home/", "/users/"}) {
        const size_t n = strlen(prefix);
        // The search restarts one byte past each hit, so every occurrence is tried, not just the
        // first.
        for (size_t at = lower.find(prefix); at != std::string::npos; at = lower.find(prefix, at + 1))
            if (at + n < lower.size() && is_name_char((unsigned char)lower[at + n])) return true;
    }
    return false;
}

// The scrub's rules one position at a time, with nothing skipped: the scrub must agree with it.
std::string reference_scrub(const std::string& in) {
    // Unlike is_name_char, isalnum rejects bytes of 0x80 and above, so this only decides where a
    // drive path may begin.
    auto word = [](char c) { return isalnum((unsigned char)c) || c == '.' || c == '_' || c == '-'; };
    auto lower = [](char c) { return (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    auto has = [&](size_t at, const char* w) {
        const size_t n = strlen(w);
        if (at + n > in.size()) return false;
        for (size_t i = 0; i < n; ++i)
            if (lower(in[at + i]) != w[i]) return false;
        return true;
    };
    std::string out;
    size_t r = 0;
    while (r < in.size()) {
        // "/users/" is tried before "/home/", giving a prefix length of 7 or 6.
        size_t prefix = has(r, "/users/") ? 7 : has(r, "/home/") ? 6 : 0;
        // E.g. "x/Home/ann/doc" gives "x~/doc": the prefix and the name become one '~' and the
        // slash after the name stays.
        if (prefix && r + prefix < in.size() && is_name_char((unsigned char)in[r + prefix])) {
            size_t e = r + prefix;
            while (e < in.size() && is_name_char((unsigned char)in[e])) ++e;
            out += '~';
            r = e;
            continue;
        }
        // A drive path is looked for only where no word character comes before it; the library's
        // detector returns the offset where the path ends, or 0 when none starts at r.
        if (r == 0 || !word(in[r - 1])) {
            const uint32_t e = crash_scrub_drive_path(in.data(), (uint32_t)in.size(), (uint32_t)r);
            if (e) {
                out += '~';
                r = e;
                continue;
            }
        }
        // Any other byte is copied unchanged.
        out += in[r++];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs over 16 MiB are skipped, which also keeps every size within the uint32_t casts below.
    if (size > (1u << 24)) return 0;
    Arena* arena = fuzz_arena();
    arena_reset(arena);
    Allocator alloc;
    Allocator* a = allocator_from_arena(&alloc, arena);
    const std::string input((const char*)data, size);

    KxCrashRecord first;
    const bool parsed = crash_record_parse({input.data(), (uint32_t)input.size()}, a, &first);
    if (parsed) {
        // Writing the parsed view back and parsing it again must give the same view, field by
        // field.
        const std::string again = write_record(first);
        KxCrashRecord second;
        FUZZ_CHECK(crash_record_parse({again.data(), (uint32_t)again.size()}, a, &second));
        check_same(first, second);

        String top;
        (void)crash_stack_signature(&first, a, &top);
        FUZZ_CHECK((top.len == 0) == (first.frame_count == 0));
    }

    std::string record = input;
    // The scrub rewrites a copy in place and returns the new length, which must not exceed the
    // input's length.
    const uint32_t scrubbed_len = crash_record_scrub(record.data(), (uint32_t)record.size());
    FUZZ_CHECK(scrubbed_len <= input.size());
    if (parsed) {
        KxCrashRecord scrubbed;
        // A record that parsed before the scrub must still parse after it.
        FUZZ_CHECK(crash_record_parse({record.data(), scrubbed_len}, a, &scrubbed));
    }

    std::string text = input;
    const uint32_t text_len = crash_scrub_text(text.data(), (uint32_t)text.size());
    FUZZ_CHECK(text_len <= input.size());
    FUZZ_CHECK(!has_user_folder(text.substr(0, text_len)));
    // The scrub must match the position-by-position reference exactly, not merely remove user
    // folders.
    FUZZ_CHECK(text.substr(0, text_len) == reference_scrub(input));

    // A user's home folder put into the text at a place the input chooses never survives.
    const size_t at = size ? data[0] % (size + 1) : 0;
    std::string planted = input.substr(0, at) + "/home/fuzzuser/" + input.substr(at);
    const uint32_t planted_len = crash_scrub_text(planted.data(), (uint32_t)planted.size());
    // Only the planted name is looked for, since the input around it may hold other text.
    FUZZ_CHECK(planted.substr(0, planted_len).find("/home/fuzzuser") == std::string::npos);

    std::string tail = input;
    const uint32_t tail_len = crash_scrub_tail(tail.data(), (uint32_t)tail.size());
    FUZZ_CHECK(tail_len <= input.size());
    // The tail scrub is held only to shortening and removing user folders, not to the reference.
    FUZZ_CHECK(!has_user_folder(tail.substr(0, tail_len)));
    return 0;
}
