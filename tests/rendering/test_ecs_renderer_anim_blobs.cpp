// The animation tests' blob writers (clip encoder, skeletons), built into this binary for the ECS
// renderer bridge's animation tests.
#include "animation/anim_test_blobs.cpp"
