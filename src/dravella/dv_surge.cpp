#include "dravella/dv_surge.h"

#include "lib/log.h"
#include "lib/thread_context.h"

void dv_surge_update(EcsWorld* w) {
    KX_ASSERT(is_main_thread());
    (void)w;
}
