// The owner's verdict lists ("admitted" ids, "refused" id:count entries) as a member reads them, on
// hostile text. Must hold: an id is found exactly when some blank-separated word is that id in
// decimal (leading zeros allowed), alone or with a ":" and a count that fits in 32 bits, and the
// count read is the first such word's; numbers that do not fit never name anyone.
#include <string.h>

#include <string>

#include "dravella/dv_steam.h"
#include "fuzz_support.h"

// The word as an entry: its id and count, or false when it is not "<u64>" or "<u64>:<u32>".
static bool fuzz_entry(const std::string& word, unsigned __int128* id, unsigned __int128* count, bool* has_count) {
    const size_t colon = word.find(':');
    const std::string a = word.substr(0, colon);
    const std::string b = colon == std::string::npos ? "" : word.substr(colon + 1);
    auto number = [](const std::string& s, unsigned __int128 limit, unsigned __int128* out) {
        if (s.empty()) return false;
        unsigned __int128 v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (unsigned)(c - '0');
            if (v > limit) return false;
        }
        *out = v;
        return true;
    };
    *has_count = colon != std::string::npos;
    *count = 0;
    return number(a, ~0ull, id) && (!*has_count || number(b, 0xFFFFFFFFull, count));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 1024) return 0;
    const std::string list((const char*)data, strnlen((const char*)data, size));
    // Every word that is an entry is found with its count, unless an earlier word named the same id.
    size_t at = 0;
    std::string seen = " ";
    while (at < list.size()) {
        while (at < list.size() && list[at] == ' ') ++at;
        size_t end = list.find(' ', at);
        if (end == std::string::npos) end = list.size();
        const std::string word = list.substr(at, end - at);
        at = end;
        unsigned __int128 id = 0, count = 0;
        bool has_count = false;
        u32 read = 12345;
        if (word.empty() || !fuzz_entry(word, &id, &count, &has_count)) continue;
        const std::string key = std::to_string((u64)id) + " ";
        const bool first = seen.find(" " + key) == std::string::npos;
        seen += key;
        FUZZ_CHECK(dv_lobby_list_has(list.c_str(), (u64)id, &read), "an entry names its id");
        if (first) FUZZ_CHECK(read == (u32)count, "the count is the first entry's");
    }
    // An id no entry names is not found; 200 stands for every id, 2^64 + 200 must not reach it.
    if (seen.find(" 200 ") == std::string::npos)
        FUZZ_CHECK(!dv_lobby_list_has(list.c_str(), 200, nullptr), "an id no entry names is not found");
    return 0;
}
