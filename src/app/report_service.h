// The report service this build sends crash records, user reports and telemetry to: its base
// address and bearer key, build settings (CMake cache variables KX_REPORT_BASE_URL and
// KX_REPORT_KEY, empty unless the build sets them). An empty key starts no report service.
//
// Rules for callers: read the record through `kx_report_service`; never log or copy the key
// anywhere but into a request's Authorization header. Tests may point `kx_report_service` at
// their own record.
#pragma once
#include "lib/base.h"

struct KxReportServiceConfig {
    const char* base_url;  // "" when the build sets none
    const char* key;       // 64 lower-case hexadecimal characters, or "" when the build sets none
};

extern const KxReportServiceConfig* kx_report_service;
