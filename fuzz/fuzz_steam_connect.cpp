// The lobby id in a "+connect_lobby" argument or a friend's connect text, on hostile text. Must
// hold: words before the last blank never matter (a leading word and a blank change nothing), and
// an id that is read is the leading digits of the last word, leading zeros aside.
#include <string.h>

#include <string>

#include "dravella/dv_steam.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 512) return 0;
    const std::string text((const char*)data, strnlen((const char*)data, size));
    const SteamId id = dv_steam_parse_lobby_id(text.c_str());
    FUZZ_CHECK(dv_steam_parse_lobby_id(("+connect_lobby " + text).c_str()) == id, "a leading word changes nothing");
    if (id == 0) return 0;
    const size_t blank = text.find_last_of(" \t");
    std::string last = blank == std::string::npos ? text : text.substr(blank + 1);
    while (last.size() > 1 && last[0] == '0') last.erase(0, 1);
    FUZZ_CHECK(last.rfind(std::to_string(id), 0) == 0, "the id is the last word's leading digits");
    return 0;
}
