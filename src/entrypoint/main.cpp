// The program `dravella`: engine, game and editor in one executable.
#include "engine/host/kx_entry.h"

int main(int argc, char** argv) { return win_main(argc, argv); }
