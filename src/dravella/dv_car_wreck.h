// Pod wrecks, rescues and respawns. A pod whose hull damage reaches 1 breaks into three flying
// parts (the two engines and the cockpit), follows its cockpit for 2 to 2.6 s and respawns on the
// road with 3 s of protection. Deadly set-pieces and long drops below a raised road wreck a pod at
// once and pin its respawn to a lap distance. AI pods that are stuck or make no progress are lifted
// back onto the road without a wreck.
//
// Rules for callers: the pod step calls dv_pod_wreck_update first, dv_pod_rescue_update for
// AI-driven pods and dv_pod_falls after its ground pass; the contacts, the environment pass and
// item hits call dv_pod_wreck after they deal damage. Every function touches only the records it
// is handed.
#pragma once
#include "dravella/dv_car.h"

struct DvHeightfield;

// The wreck check: breaks the pod when `damage` >= 1, it is not wrecked already and not protected.
// `source` is where the blow came from; the parts fly away from it.
void dv_pod_wreck(DvCar* car, DvPod* pod, DvCarEvents* events, const f32 source[3]);
// One fixed step of a wrecked pod (parts flying, the pod riding its cockpit, the respawn when the
// time runs out). True when the pod was wrecked at the start of the call: the pod step then skips
// its handling. `hf` and `track` may be unbuilt.
b32 dv_pod_wreck_update(DvCar* car, DvPod* pod, const DvHeightfield* hf, const DvTrack* track);
// The AI rescue of one step for an AI-driven pod: `progress` is the pod's metres raced in the
// standings, `finished` whether it has finished. True when the pod was moved this step.
b32 dv_pod_rescue_update(DvCar* car, DvPod* pod, const DvHeightfield* hf, const DvTrack* track, f32 progress,
                         b32 finished, f32 dt);
// Deadly set-pieces and drops below a raised road, then the ordinary wreck check at the last
// impact point. Runs after the ground pass of the step.
void dv_pod_falls(DvCar* car, DvPod* pod, DvCarEvents* events, const DvHeightfield* hf, const DvTrack* track);
