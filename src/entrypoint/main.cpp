// The program `dravella`: engine, game and editor in one executable.
#include "engine/host/main/kx_entry.h"

int main(int argc, char** argv) { return win_main(argc, argv); }
