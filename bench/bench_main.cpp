// The suite's entry: Google Benchmark's usual main, and the race benchmark's child (this program
// started again with "--race-child", see bench_race.cpp), which runs one race and leaves at once.
#include <string.h>
#include <unistd.h>

#include "bench_common.h"

int bench_race_child_main(int argc, char** argv);

// Built with the sanitizers (the test tree's whole-suite check), the leak check at exit leaves out
// the system font library's own configuration, which it keeps for the life of the process.
extern "C" const char* __lsan_default_suppressions(void) { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--race-child") == 0) {
        fflush(nullptr);
        _exit(bench_race_child_main(argc, argv));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
