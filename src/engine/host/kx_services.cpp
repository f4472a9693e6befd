/*
 * Starts, steps and stops the run's report services, keeping their handles in KxHostState. Start
 * opens telemetry and begins its session with the GPU, framebuffer, scale and title details. It
 * then starts the crash uploader and the user-report client when the key allows. The frame's tick
 * steps each one and closes any that finishes, and stop closes them all and ends the telemetry
 * session before flushing it.
 */
#include "engine/host/kx_services.h"

#include "app/app_config.h"
#include "app/report_service.h"
#include "engine/diagnostics/crash_uploader.h"
#include "engine/diagnostics/report.h"
#include "engine/diagnostics/telemetry.h"
#include "engine/gpu/gpu_device.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_reports.h"
#include "lib/strings.h"

#include <string.h>

void kx_services_start_main(void) {
    // Only a reports_off value of 1 skips the services.
    if (kx_app_config->reports_off == 1) return;
    kx_services_start(kx_report_service->key);
}

void kx_services_start(const char* key) {
    KxHostState* host = kx_host_state();
    KxTelemetryDesc desc = {};
    desc.build_kind = KX_REPORT_BUILD_PUBLISH;
    desc.app_kind = 0;
    desc.engine_revision = kx_engine_revision();
    desc.key = key;
    // The user's opt-out holds: DO_NOT_TRACK or a "telemetry_off" marker switch telemetry off.
    desc.enabled = telemetry_allowed(0) && !telemetry_build_disabled();
    desc.no_machine_id = 1;
    host->telemetry = telemetry_open(&desc);

    GpuAdapterInfo adapter = {};
    if (host->gpu_enabled) adapter = gpu_adapter_info();
    const KxApp* app = kx_app_get();
    KxReportAppInfo info = {};
    info.app_kind = KX_REPORT_APP_GAME_PUBLISH;
    info.app_version = "";
    info.engine_version = kx_engine_version();
    info.gpu_vendor = adapter.vendor;
    info.gpu_name = adapter.name;
    info.gpu_driver = adapter.driver;
    f32 dpr = host->effective_dpr;
    // A scale that is unset or not positive counts as 1. For example, 1.25 gives 125.5 before
    // truncation and is stored as 125.
    if (dpr <= 0.0f) dpr = 1.0f;
    if (app) {
        // Sizes are truncated to 16 bits.
        info.fb_width = (u16)app->width;
        info.fb_height = (u16)app->height;
    }
    info.dpr_percent = (u16)(dpr * 100.0f + 0.5f);
    info.game_title = kx_report_game_title(kx_app_config);
    info.bundle_id = kx_bundle_id();
    telemetry_session_begin(host->telemetry, &info);

    // The crash uploader needs a key of exactly 64 characters. It gets the telemetry handle only
    // while telemetry is enabled.
    if (key && strlen(key) == 64) {
        KxCrashUploaderDesc up = {};
        up.key = key;
        up.telemetry = telemetry_is_enabled(host->telemetry) ? host->telemetry : nullptr;
        host->crash_uploader = crash_uploader_start(&up);
    }
    if (key && key[0]) host->report_client = report_client_start(nullptr, key, nullptr);
}

void kx_services_tick(void) {
    KxHostState* host = kx_host_state();
    // With no telemetry handle, the uploader and the report client are not stepped either.
    if (!host->telemetry) return;
    telemetry_tick(host->telemetry);
    // A non-zero step result ends the uploader, while the report client ends on a poll result of
    // zero.
    if (host->crash_uploader && crash_uploader_step(host->crash_uploader) != 0) {
        crash_uploader_close(host->crash_uploader);
        host->crash_uploader = nullptr;
    }
    if (host->report_client && report_client_poll(host->report_client) == 0) {
        report_client_close(host->report_client);
        host->report_client = nullptr;
    }
}

void kx_services_stop(u32 reason) {
    KxHostState* host = kx_host_state();
    crash_uploader_close(host->crash_uploader);
    host->crash_uploader = nullptr;
    report_client_close(host->report_client);
    host->report_client = nullptr;
    if (host->telemetry) {
        telemetry_session_end(host->telemetry, reason);
        telemetry_flush(host->telemetry);
        telemetry_close(host->telemetry);
        host->telemetry = nullptr;
    }
}
