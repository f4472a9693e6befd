// The program `dravella`: engine, game and editor in one executable.
//
// The engine host that opens the window and runs the frame is not built yet, so the program
// starts what exists (the OS layer with its clocks, crash handlers and session log), says so,
// and ends.
#include "lib/log.h"
#include "os/os.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    os_init();
    LOG_INFO("entrypoint", "dravella started; the engine host is not built yet, nothing more to run");
    return 0;
}
