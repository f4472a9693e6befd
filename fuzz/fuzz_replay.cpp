// Replays corpora through a fuzz target's entry without libFuzzer: every file named, and every
// file inside every folder named (in name order), is fed once. Used by ctest on the normal build.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

static int replay_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that AddressSanitizer sees a read past its end.
    uint8_t* copy = new uint8_t[bytes.size() ? bytes.size() : 1];
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
    return 0;
}

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    int failures = 0;
    size_t count = 0;
    // Every name is made absolute before the first input runs: some targets work in a
    // temporary folder of their own.
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        fs::path p = fs::absolute(argv[i]);
        if (fs::is_directory(p)) {
            std::vector<fs::path> inside;
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) inside.push_back(e.path());
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else {
            files.push_back(p);
        }
    }
    for (const fs::path& f : files) {
        failures += replay_file(f);
        ++count;
    }
    printf("fuzz replay: %zu inputs\n", count);
    if (count == 0) {
        fprintf(stderr, "fuzz replay: no inputs found\n");
        return 1;
    }
    return failures ? 1 : 0;
}
