// Report metadata: what the running application and build say about themselves, and the text
// header of key-value lines that every crash record carries (shared with telemetry, which
// rebuilds and republishes the header with its session, machine and graphics adapter).
//
// Rules for callers:
// - The records' texts are NUL-terminated UTF-8 owned by the caller; the builder only reads them.
//   A null or empty text leaves its line out (the always-present keys excepted).
// - report_metadata_build needs an allocator (a missing one is a programmer error); the header is
//   allocated from it and lives as long as that memory.
// - crash_metadata_init runs on the main lane after crash_store_init armed the crash record
//   writer; nothing it allocates outlives the call.
#pragma once
#include "lib/string_builder.h"

enum {
    KX_REPORT_APP_CLI = 0,
    KX_REPORT_APP_STUDIO = 1,
    KX_REPORT_APP_GAME_DEV = 2,
    KX_REPORT_APP_GAME_PUBLISH = 3,
    KX_REPORT_APP_HOOK = 4,
};

enum {
    KX_REPORT_BUILD_DEV = 0,
    KX_REPORT_BUILD_TEST = 1,
    KX_REPORT_BUILD_PUBLISH = 2,
};

// The project hash written when the application names none; telemetry batches use the same one.
#define KX_DEFAULT_PROJECT_HASH 0x6b78647261766c61ull

struct KxReportAppInfo {
    u8 app_kind;                 // KX_REPORT_APP_*
    const char* app_version;
    const char* engine_version;
    const char* cli_version;
    const char* gpu_vendor;
    const char* gpu_name;
    const char* gpu_driver;
    u16 fb_width;                // pixels; read only by telemetry
    u16 fb_height;
    u16 dpr_percent;             // device pixel ratio x 100, rounded; read only by telemetry
    const char* game_title;
    const char* bundle_id;
    const char* command;
    u64 project_hash;            // 0: KX_DEFAULT_PROJECT_HASH
};

struct KxReportIdentity {
    u8 build_kind;   // KX_REPORT_BUILD_*
    u64 engine_sha;  // first 64 bits of the engine's source revision; 0 when the build carries none
    u64 session;     // telemetry session id; 0 before telemetry has started
    u64 machine;     // anonymous machine id; 0 when the caller has none
};

// The constant texts of this build.
const char* kx_engine_version(void);  // "0.6.3.001"
const char* kx_product_name(void);    // "Vorthane"
const char* kx_bundle_id(void);       // ""

// Appends "<key> <16 lower-case hexadecimal digits>\n".
void sb_append_key_hex64(StringBuilder* sb, const char* key, u64 value);
// The header: one "key value\n" line per key in a fixed order; control bytes in values become
// spaces. The text comes from the allocator.
String report_metadata_build(const KxReportIdentity* id, const KxReportAppInfo* app, Allocator* a);
// Builds the header in the calling thread's scratch memory and publishes it to the crash record
// writer (which keeps at most 4,096 bytes).
void crash_metadata_init(const KxReportIdentity* id, const KxReportAppInfo* app);
