#include "dravella/dv_gates.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

static const FieldDesc kGateFields[] = {
    REFLECT_FIELD(DvGate, index, FIELD_KIND_U32),
    REFLECT_FIELD(DvGate, part, FIELD_KIND_U32),
};
REFLECT_TYPE(DvGate, kGateFields);

DvGates* dv_gates_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvGates), alignof(DvGates), "DvGates");
    DvGates* g = (DvGates*)ecs_resource_get_or_alloc(w, id);
    memset(g, 0, sizeof *g);
    g->lit = -2;
    return g;
}

void dv_gates_request_system(EcsIter* it) { (void)it; }
void dv_gates_clear_system(EcsIter* it) { (void)it; }
void dv_gates_system(EcsIter* it) { (void)it; }
