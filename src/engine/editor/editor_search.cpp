// The editor's word filter, in a file of its own so that readers of outside input (the asset
// picker's catalogue list) can use it without the text field's pointer and cursor handling.
#include "engine/editor/editor.h"

static b32 editor_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

i32 editor_search_matches(String filter, String candidate) {
    u32 i = 0;
    while (i < filter.len) {
        while (i < filter.len && editor_is_space(filter.value[i])) ++i;
        u32 start = i;
        while (i < filter.len && !editor_is_space(filter.value[i])) ++i;
        if (i == start) break;
        String word = {filter.value + start, i - start};
        if (!str_contains_nocase(candidate, word)) return 0;
    }
    return 1;
}
