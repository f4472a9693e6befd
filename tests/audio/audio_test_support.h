// Helpers of the audio tests: the committed fixtures (found from the test binary's place in the
// build tree), a fresh temporary folder, a thread context for scratch memory, and WAV images.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/allocator_arena_native.h"
#include "lib/audio_format.h"
#include "lib/thread_context.h"
#include "test_support.h"

typedef std::vector<u8> Bytes;

inline std::string audio_fixture_path(const std::string& name) {
    namespace fs = std::filesystem;
    // The binary is <root>/build/<tree>/test_audio; the fixtures are <root>/tests/audio/fixtures.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    fs::path dir = exe.parent_path().parent_path().parent_path() / "tests" / "audio" / "fixtures";
    return (dir / name).string();
}

inline Bytes read_file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::string& path, const void* data, size_t size) {
    namespace fs = std::filesystem;
    if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write((const char*)data, (std::streamsize)size);
}

// A fresh folder that is the working directory while the object lives.
struct AudioTempFolder {
    std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::path dir;
    AudioTempFolder() {
        char tmpl[] = "/tmp/kx_audio_XXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::current_path(dir);
    }
    ~AudioTempFolder() {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
    }
};

// A thread context on the calling thread for the test's lifetime (the mixer's scratch scopes).
struct AudioThreadContext {
    ThreadContext context = {};
    AudioThreadContext() { tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0)); }
    ~AudioThreadContext() {
        tctx_install(nullptr);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
    }
};

// A 16-bit PCM WAV image of interleaved samples.
inline Bytes make_wav(u16 channels, u32 rate, const std::vector<i16>& samples) {
    AudioWavDesc d = {};
    d.format = 1;
    d.channels = channels;
    d.sample_rate = rate;
    d.byte_rate = rate * channels * 2;
    d.block_align = (u16)(channels * 2);
    d.bits_per_sample = 16;
    d.data = samples.data();
    d.data_size = (u32)(samples.size() * 2);
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    AudioWavImage image;
    audio_wav_write(&image, &d, &a);
    Bytes out(image.bytes, image.bytes + image.size);
    arena_destroy(arena);
    return out;
}
