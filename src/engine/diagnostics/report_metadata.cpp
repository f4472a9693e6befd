/*
 * Turns a build identity record and an application record into a plain-text header of "key value"
 * lines, then hands that header to the crash record writer. report_metadata_build fills a string
 * builder in a fixed key order. It mixes caller texts, fixed-width hex ids and figures read from
 * the OS layer. crash_metadata_init runs the builder in thread scratch memory and publishes the
 * result before that scratch scope closes.
 */
#include "engine/diagnostics/report_metadata.h"

#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_crash_record.h"

// Starting capacity, in bytes, handed to sb_create for the header.
enum { REPORT_METADATA_START_BYTES = 4096 };

const char* kx_engine_version(void) { return "0.6.3.001"; }
const char* kx_product_name(void) { return "Vorthane"; }
const char* kx_bundle_id(void) { return ""; }

// Writes the 16 nibbles most significant first, zero-padded. At i = 0 the shift is 60 and takes
// the top nibble; at i = 15 the shift is 0. For example, 0xAB becomes "00000000000000ab".
void sb_append_key_hex64(StringBuilder* sb, const char* key, u64 value) {
    static const char digits[] = "0123456789abcdef";
    char text[17];
    for (u32 i = 0; i < 16; ++i) text[i] = digits[(value >> (60 - 4 * i)) & 15];
    text[16] = 0;
    sb_append_cstr(sb, key);
    sb_append_char(sb, ' ');
    sb_append(sb, text, 16);
    sb_append_char(sb, '\n');
}

// "<key> <value>\n" when the value is non-empty; control bytes become spaces so that a value never
// breaks its line.
static void report_metadata_text_line(StringBuilder* sb, const char* key, const char* value) {
    if (!value || !value[0]) return;
    sb_append_cstr(sb, key);
    sb_append_char(sb, ' ');
    for (const char* p = value; *p; ++p) {
        const u8 c = (u8)*p;
        sb_append_char(sb, c < 0x20 || c == 0x7F ? ' ' : (char)c);
    }
    sb_append_char(sb, '\n');
}

// Unlike text lines, a numeric line is written even when its value is 0, so cpu_cores and ram_mb
// are always present.
static void report_metadata_uint_line(StringBuilder* sb, const char* key, u64 value) {
    sb_append_cstr(sb, key);
    sb_append_char(sb, ' ');
    sb_append_uint(sb, value);
    sb_append_char(sb, '\n');
}

String report_metadata_build(const KxReportIdentity* id, const KxReportAppInfo* app, Allocator* a) {
    static const char* const app_kinds[] = {"cli", "studio", "game_dev", "game_publish", "hook"};
    static const char* const build_kinds[] = {"dev", "test", "publish"};
    StringBuilder sb;
    sb_create(&sb, REPORT_METADATA_START_BYTES, a);
    // Kinds past the end of their table print "unknown" instead of indexing out of range; the
    // bounds 5 and 3 are the table sizes.
    report_metadata_text_line(&sb, "app_kind", app->app_kind < 5 ? app_kinds[app->app_kind] : "unknown");
    report_metadata_text_line(&sb, "build_kind", id->build_kind < 3 ? build_kinds[id->build_kind] : "unknown");
    report_metadata_text_line(&sb, "app_version", app->app_version);
    report_metadata_text_line(&sb, "engine_version", app->engine_version);
    report_metadata_text_line(&sb, "cli_version", app->cli_version);
    report_metadata_text_line(&sb, "command", app->command);
    sb_append_key_hex64(&sb, "engine_sha", id->engine_sha);
    sb_append_key_hex64(&sb, "session", id->session);
    sb_append_key_hex64(&sb, "machine", id->machine);
    // A project hash of 0 is replaced by the default, the same substitution the telemetry session
    // payload makes.
    sb_append_key_hex64(&sb, "project_hash", app->project_hash ? app->project_hash : KX_DEFAULT_PROJECT_HASH);
    report_metadata_text_line(&sb, "game_title", app->game_title);
    report_metadata_text_line(&sb, "bundle_id", app->bundle_id);
    const OsInfo* os = os_name();
    report_metadata_text_line(&sb, "os_name", os->name);
    report_metadata_text_line(&sb, "os_version", os->version);
    const OsCpuIdentity* cpu = os_cpu_name();
    report_metadata_text_line(&sb, "cpu", cpu->name);
    report_metadata_uint_line(&sb, "cpu_cores", cpu->raw_count);
    // Memory is reported in MiB by shifting right 20 bits: 17,179,869,184 bytes gives 16384.
    report_metadata_uint_line(&sb, "ram_mb", os->total_memory >> 20);
    report_metadata_text_line(&sb, "gpu_vendor", app->gpu_vendor);
    report_metadata_text_line(&sb, "gpu_name", app->gpu_name);
    report_metadata_text_line(&sb, "gpu_driver", app->gpu_driver);
    // The returned string points into the builder's buffer, so it lives exactly as long as the
    // allocator's memory.
    String out = {sb.buf, (u32)sb.len};
    return out;
}

// Order matters here: the header is built and published inside the temp scope, and temp_end
// afterwards reclaims the scratch memory that held it.
void crash_metadata_init(const KxReportIdentity* id, const KxReportAppInfo* app) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator alloc;
    const String header = report_metadata_build(id, app, allocator_from_arena(&alloc, scratch));
    crash_record_set_metadata(header.value, header.len);
    temp_end(&scope);
}
