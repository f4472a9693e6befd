// Paths dropped on the window (os_user_files_drop), NUL-separated in the input. Must hold: every
// path is kept whole, with '\' turned into '/', its name is the part after the last '/', sizes and
// directory flags follow their paths, and the batch is published with a fresh non-zero id; a
// slot freed by the reader is reused.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "os/os.h"
#include "os/os_thread.h"
#include "os/os_user_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    static b32 os_ready = 0;
    if (!os_ready) {
        os_init();
        os_ready = 1;
    }
    if (size > 1 << 16) return 0;
    std::vector<std::string> texts;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back((char)data[i]);
        }
    }
    texts.push_back(current);
    if (texts.size() > 512) texts.resize(512);
    std::vector<const char*> paths;
    std::vector<u64> sizes;
    std::vector<u32> dirs;
    for (size_t i = 0; i < texts.size(); ++i) {
        paths.push_back(texts[i].c_str());
        sizes.push_back(texts[i].size() * 1000003ull);
        dirs.push_back((u32)(i & 1));
    }
    u32 id = os_user_files_drop(OS_USER_FILES_SOURCE_WINDOW, 1.0f, 2.0f, paths.data(), dirs.data(), sizes.data(), (u32)paths.size());
    FUZZ_CHECK(id != 0, "a drop with a free slot is published");
    OsUserFileBatch* batch = nullptr;
    for (u32 i = 0; i < OS_USER_FILES_MAX_BATCHES; ++i)
        if (os_user_files_state.batches[i].state == OS_USER_FILES_READY && os_user_files_state.batches[i].drop_id == id)
            batch = &os_user_files_state.batches[i];
    FUZZ_CHECK(batch != nullptr, "the batch carries its id");
    FUZZ_CHECK(batch->file_count == paths.size(), "every path is kept");
    for (u32 j = 0; j < batch->file_count; ++j) {
        const OsUserFile* f = &batch->files[j];
        std::string expected = texts[j];
        for (char& c : expected)
            if (c == '\\') c = '/';
        FUZZ_CHECK(expected == f->path, "a path is kept whole with '/' separators");
        size_t slash = expected.rfind('/');
        std::string name = slash == std::string::npos ? expected : expected.substr(slash + 1);
        FUZZ_CHECK(name == f->name, "a name is the part after the last '/'");
        FUZZ_CHECK(f->size == sizes[j] && f->is_directory == dirs[j], "sizes and flags follow their paths");
    }
    os_mutex_lock(os_user_files_lock());
    batch->state = OS_USER_FILES_FREE;
    os_mutex_unlock(os_user_files_lock());
    return 0;
}
