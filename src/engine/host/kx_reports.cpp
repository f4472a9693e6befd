/*
 * Supplies crash reports with the build's revision, the game title they name, and the metadata
 * header written once the crash store arms. A reports_off value of 1 turns the header into a
 * studio one with an empty title.
 */
#include "engine/host/kx_reports.h"

#include "engine/diagnostics/crash_store.h"
#include "engine/diagnostics/report_metadata.h"

// The engine's source revision (its first 64 bits), supplied by the build; 0 when it carries none.
#ifndef KX_ENGINE_SHA
#define KX_ENGINE_SHA 0
#endif

u64 kx_engine_revision(void) { return KX_ENGINE_SHA; }

const char* kx_report_game_title(const KxAppConfig* config) {
    // Only the value 1 switches reports off; any other value keeps a title, the product name when
    // it is non-empty.
    if (config->reports_off == 1) return "";
    return kx_product_name()[0] ? kx_product_name() : config->title;
}

b32 kx_crash_reports_init(const KxAppConfig* config) {
    if (!crash_store_init()) return 0;
    const b32 reports_off = config->reports_off == 1;
    KxReportIdentity id = {};
    id.build_kind = KX_REPORT_BUILD_PUBLISH;
    id.engine_sha = KX_ENGINE_SHA;
    KxReportAppInfo app = {};
    app.app_kind = reports_off ? KX_REPORT_APP_STUDIO : KX_REPORT_APP_GAME_PUBLISH;
    app.app_version = "";
    app.engine_version = kx_engine_version();
    app.game_title = kx_report_game_title(config);
    app.bundle_id = kx_bundle_id();
    crash_metadata_init(&id, &app);
    return 1;
}
