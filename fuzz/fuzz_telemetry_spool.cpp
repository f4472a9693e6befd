// Fuzz target of what the report services read back from disk: telemetry spool files (written by
// any program on the machine that shares the per-user folder) and crash records on their way to
// the report service.
//
// What must hold for any input:
// - telemetry_batch_validate agrees with a plain walk of the format (header fields in range, every
//   event's head and payload inside the file, the walk ending exactly at its size);
// - the spool's reader (telemetry_next_batch) takes a file as the next upload exactly when it is
//   valid, copies it unchanged, and deletes it otherwise: nothing is left claimed;
// - a crash record that passes the uploader's check has an id of 32 lower-case hexadecimal digits
//   (it goes into the request path), still passes after the scrub, and its telemetry crash event
//   fits one event with every text at most 255 bytes.
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/diagnostics/crash_record_reader.h"
#include "engine/diagnostics/crash_uploader.h"
#include "engine/diagnostics/telemetry.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "os/os_files.h"

namespace {

u32 le16(const uint8_t* p) { return (u32)p[0] | (u32)p[1] << 8; }

bool reference_valid(const uint8_t* d, size_t n) {
    if (n < 52 || n > 262144) return false;
    if (memcmp(d, "KXTL", 4) != 0 || le16(d + 4) != 1 || d[6] > 2 || d[7] > 4 || d[50] != 0 || d[51] != 0) return false;
    const u32 count = le16(d + 48);
    if (count > 4096) return false;
    size_t at = 52;
    for (u32 i = 0; i < count; ++i) {
        if (n - at < 8) return false;
        const u32 len = le16(d + at + 2);
        if (len > 4096 || n - at - 8 < len) return false;
        at += 8 + len;
    }
    return at == n;
}

KxTelemetry* spool_service() {
    static KxTelemetry* t = [] {
        KxTelemetryDesc d = {};
        d.key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        d.enabled = 1;
        d.no_machine_id = 1;
        d.base_url = "http://127.0.0.1:1";
        d.user_dir = fuzz_work_folder();
        return telemetry_open(&d);
    }();
    return t;
}

void check_spool_reader(const uint8_t* data, size_t size, bool valid) {
    KxTelemetry* t = spool_service();
    FUZZ_CHECK(t && t->spool_dir, "the fuzz spool exists");
    const std::string path = std::string(t->spool_dir) + "/1000000000000-0000000000000000-000000.tlm";
    FUZZ_CHECK(os_write_file(path.c_str(), data, size), "the input is written to the spool");
    const b32 taken = telemetry_next_batch(t);
    FUZZ_CHECK(taken == (valid && size >= 1), "a spool file is taken exactly when it is valid");
    if (taken) {
        FUZZ_CHECK(t->upload_size == size && memcmp(t->upload, data, size) == 0, "the batch is sent unchanged");
        telemetry_upload_done(t, KX_TLM_REJECTED, 400);
    }
    Allocator alloc;
    Arena* scratch = arena_create(1 << 20, 0);
    const OsPathList left = os_list_files(t->spool_dir, nullptr, allocator_from_arena(&alloc, scratch));
    FUZZ_CHECK(left.count == 0, "nothing stays in the spool or claimed");
    arena_destroy(scratch);
}

void check_crash_record(const uint8_t* data, size_t size) {
    static Arena* arena = arena_create(1ull << 30, 0);
    arena_reset(arena);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    const String text = {(const char*)data, (u32)size};
    KxCrashRecord r;
    if (!crash_record_parse(text, &alloc, &r) || !crash_id_valid(r.id)) return;
    for (u32 i = 0; i < 32; ++i) {
        const char c = r.id.value[i];
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a checked id is lower-case hexadecimal");
    }
    char* copy = (char*)arena_alloc(arena, size + 1, 1, 0);
    memcpy(copy, data, size);
    const u32 len = crash_record_scrub(copy, (u32)size);
    KxCrashRecord s;
    FUZZ_CHECK(crash_record_parse({copy, len}, &alloc, &s), "a record that parsed still parses after the scrub");
    String top = {};
    KxTelemetryCrash c = {};
    c.stack_signature = crash_stack_signature(&s, &alloc, &top);
    c.id = s.id.value;
    c.id_len = s.id.len;
    c.top_frame = top.value;
    c.top_frame_len = top.len;
    c.app_version = s.app_version.value;
    c.app_version_len = s.app_version.len;
    uint8_t payload[4096];
    const u32 n = telemetry_crash_payload(payload, sizeof payload, &c);
    FUZZ_CHECK(n >= 36 && n <= 33 + 3 * 256, "a crash event fits one event");
    u32 at = 33;
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(at < n, "the texts are inside the payload");
        at += 1 + payload[at];
    }
    FUZZ_CHECK(at == n, "the payload ends after its three texts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    const bool valid = reference_valid(data, size);
    FUZZ_CHECK(telemetry_batch_validate(size ? data : (const uint8_t*)"", size) == valid,
               "the batch check agrees with the format");
    if (size <= 262144 + 16) check_spool_reader(data, size, valid);
    check_crash_record(data, size);
    return 0;
}
