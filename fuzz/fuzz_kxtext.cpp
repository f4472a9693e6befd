// kxtext reading and cooking of hostile text, into a type with every kind of field a blob holds.
// Must hold: a text that cooks gives a blob that passes the loader's blob check (so the cook and
// the check agree on every array's element type, asset-reference arrays included); the blob's text
// cooks again, and the text settles after one round (text -> blob -> text is then stable).
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/assets/asset_validate.h"
#include "fuzz_support.h"
#include "fuzz_types.h"
#include "lib/allocator_arena_native.h"
#include "lib/kxtext.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_register_types();
    if (size > 1 << 16) return 0;
    // Cooking uses the first scratch arena for its builder; the results go to an arena of ours.
    static Arena* results = arena_create(KX_GB(1), 0);
    arena_reset(results);
    Allocator a;
    allocator_from_arena(&a, results);
    String text = {(const char*)data, (u32)size};
    u32 blob_size = 0;
    void* blob = kxtext_to_blob(text, &FuzzBlob_type, &blob_size, &a);
    if (!blob) return 0;
    char reason[ASSET_VALIDATE_REASON_BYTES];
    FUZZ_CHECK(asset_blob_validate(blob, blob_size, &FuzzBlob_type, reason, sizeof reason), reason);
    // Written text cooks again and settles after one round (a float the writer cannot carry
    // exactly keeps its nearest text, which reads back to itself from then on).
    std::string texts[3];
    void* current = blob;
    for (u32 round = 0; round < 3; ++round) {
        StringBuilder sb;
        sb_create(&sb, 0, &a);
        if (!kxtext_write(&sb, &FuzzBlob_type, current, 1)) return 0;
        texts[round].assign(sb.buf, sb.len);
        u32 size = 0;
        current = kxtext_to_blob(String{sb.buf, (u32)sb.len}, &FuzzBlob_type, &size, &a);
        FUZZ_CHECK(current != nullptr, "written text cooks");
        FUZZ_CHECK(asset_blob_validate(current, size, &FuzzBlob_type, reason, sizeof reason), reason);
    }
    if (texts[1] != texts[2]) {
        fprintf(stderr, "second text:\n%s\nthird text:\n%s\n", texts[1].c_str(), texts[2].c_str());
        FUZZ_CHECK(0, "written text settles after one round");
    }
    return 0;
}
