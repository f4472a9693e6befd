/*
 * Builds the report service record from the build's two defines, each one empty when the build
 * does not set it.
 */
#include "app/report_service.h"

#ifndef KX_REPORT_BASE_URL
#define KX_REPORT_BASE_URL ""
#endif
#ifndef KX_REPORT_KEY
#define KX_REPORT_KEY ""
#endif

static const KxReportServiceConfig kx_report_service_built = {KX_REPORT_BASE_URL, KX_REPORT_KEY};

const KxReportServiceConfig* kx_report_service = &kx_report_service_built;
