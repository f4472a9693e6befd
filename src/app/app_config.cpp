/*
 * Supplies the shipped all-zero configuration record and the pointer the engine reads it through.
 */
#include "app/app_config.h"

static const KxAppConfig kx_app_config_shipped = {};

const KxAppConfig* kx_app_config = &kx_app_config_shipped;
