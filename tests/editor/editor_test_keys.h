// The input codes of the keys the editor tests press (the engine's key table, by name), in one
// place: the test files of a unity batch share file scope.
#pragma once

enum {
    KEY_A = 0, KEY_D = 3, KEY_E = 4, KEY_F = 5, KEY_H = 7, KEY_N = 13, KEY_R = 17, KEY_S = 18, KEY_W = 22,
    KEY_X = 23, KEY_Z = 25, KEY_F6 = 41, KEY_F7 = 42, KEY_F11 = 46, KEY_UP = 48, KEY_DOWN = 49, KEY_LEFT = 50,
    KEY_RIGHT = 51, KEY_SPACE = 52,
    KEY_ENTER = 53, KEY_ESCAPE = 54, KEY_BACKSPACE = 56, KEY_DELETE = 57, KEY_LSHIFT = 63, KEY_LCTRL = 65,
    KEY_MOUSE_LEFT = 69, KEY_MOUSE_RIGHT = 70, KEY_SLASH = 81,
};
