// The program `dravella`: engine, game and editor in one executable.
//
// The engine host that opens the window and runs the frame is not built yet, so the program
// starts what exists (the clock behind every log line), says so, and ends.
#include "lib/log.h"
#include "os/os.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    os_clock_start();
    LOG_INFO("entrypoint", "dravella started; the engine host is not built yet, nothing more to run");
    return 0;
}
