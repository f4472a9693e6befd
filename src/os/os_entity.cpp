#include "os/os_entity.h"

#include <pthread.h>
#include <string.h>

// The lock is statically initialised, so the pool is usable before os_init and os_init has
// nothing to prepare: the zeroed count and free list are the empty pool.
static OsEntity os_entity_records[OS_ENTITY_POOL_SIZE];
static u32 os_entity_handed_out;
static OsEntity* os_entity_free_head;
static u32 os_entity_live;
static pthread_mutex_t os_entity_lock = PTHREAD_MUTEX_INITIALIZER;

void os_entity_pool_lock(void) { pthread_mutex_lock(&os_entity_lock); }
void os_entity_pool_unlock(void) { pthread_mutex_unlock(&os_entity_lock); }

OsEntity* os_entity_alloc(u32 kind) {
    pthread_mutex_lock(&os_entity_lock);
    OsEntity* e = os_entity_free_head;
    if (e) {
        os_entity_free_head = e->next_free;
    } else if (os_entity_handed_out < OS_ENTITY_POOL_SIZE) {
        e = &os_entity_records[os_entity_handed_out++];
    }
    if (e) {
        memset((void*)e, 0, sizeof(*e));
        os_entity_live += 1;
    }
    pthread_mutex_unlock(&os_entity_lock);
    if (e) e->kind = kind;
    return e;
}

void os_entity_free(OsEntity* e) {
    pthread_mutex_lock(&os_entity_lock);
    e->next_free = os_entity_free_head;
    os_entity_free_head = e;
    os_entity_live -= 1;
    pthread_mutex_unlock(&os_entity_lock);
}

u32 os_entity_live_count(void) {
    pthread_mutex_lock(&os_entity_lock);
    const u32 n = os_entity_live;
    pthread_mutex_unlock(&os_entity_lock);
    return n;
}
