// Shared by the fuzz targets: the one-time set-up every target needs and the check that stops a
// run when a property that must hold does not.
//
// Each target is one file fuzz_<name>.cpp defining LLVMFuzzerTestOneInput. Built with clang and
// -fsanitize=fuzzer (KX_FUZZ=ON) it is a libFuzzer program; built with the normal test build it is
// linked with fuzz_replay.cpp, which feeds every file of the target's corpus to the same entry.
//
// Rules for targets:
// - Call fuzz_init() first in every input; it is cheap after the first call.
// - A target checks what must hold of the result (a parse in pieces equals one in a go, a path
//   that passes stays under its root, a blob that passes reads back), not only that nothing
//   crashed; FUZZ_CHECK stops the process with the property's text so the input is kept.
// - Nothing is written outside the temporary folder fuzz_work_folder() names.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "lib/base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Installs a thread context with scratch arenas and silences the log (KX_FUZZ_LOG=1 keeps it).
void fuzz_init(void);
// A fresh folder made on the first call and made the working directory; later calls return it.
// It is removed when the process exits normally.
const char* fuzz_work_folder(void);
void fuzz_check_failed(const char* what, const char* file, int line);

#define FUZZ_CHECK(cond, what)                                     \
    do {                                                           \
        if (!(cond)) fuzz_check_failed((what), __FILE__, __LINE__); \
    } while (0)

// Reads the input as a sequence of small fields; past the end every read gives zeros.
struct FuzzReader {
    const u8* data;
    size_t size;
    size_t at;
};
u8 fuzz_u8(FuzzReader* r);
u32 fuzz_u32(FuzzReader* r);
// The rest of the input (possibly empty).
const u8* fuzz_rest(FuzzReader* r, size_t* size);
