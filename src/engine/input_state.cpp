#include "engine/input_state.h"

#include <string.h>

InputSystem* input_state_default(InputSystem* out) {
    memset(out, 0, sizeof(*out));
    out->device = INPUT_DEVICE_KEYBOARD_MOUSE;
    return out;
}
