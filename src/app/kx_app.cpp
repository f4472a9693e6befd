/*
 * Holds the published app record and fills the system registry of the record it is given.
 */
#include "app/kx_app.h"

#include "lib/log.h"

static KxApp* kx_app_current;

KxApp* kx_app_get(void) { return kx_app_current; }

void kx_app_set(KxApp* app) { kx_app_current = app; }

// The scan is linear, so registering the same hash again replaces its pointer instead of using a
// slot. Only a new hash takes the next slot.
void kx_app_register_system(KxApp* app, u32 name_hash, void* pointer) {
    KxEngineSystemRegistry* r = &app->systems;
    for (u32 i = 0; i < r->count; ++i) {
        if (r->entries[i].name_hash == name_hash) {
            r->entries[i].pointer = pointer;
            return;
        }
    }
    KX_ASSERTF(r->count < KX_ENGINE_SYSTEM_MAX, "assert triggered: engine system registry full (% slots)",
               fa_u32(KX_ENGINE_SYSTEM_MAX));
    r->entries[r->count].name_hash = name_hash;
    r->entries[r->count].reserved = 0;
    r->entries[r->count].pointer = pointer;
    r->count++;
}
