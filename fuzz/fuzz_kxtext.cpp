// kxtext reading and cooking of hostile text, into a type with every kind of field a blob holds.
// Must hold: a text that cooks gives a blob that passes the loader's blob check (so the cook and
// the check agree on every array's element type, asset-reference arrays included); the blob's text
// cooks again into the same text (text -> blob -> text -> blob -> text is stable after one step);
// a text that cooks also reads without a builder (no arrays or strings stored).
#include <string.h>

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

    FuzzBlob plain;
    memset(&plain, 0, sizeof plain);
    b32 read = kxtext_read(text, &FuzzBlob_type, &plain, nullptr, nullptr);
    if (!blob) return 0;
    FUZZ_CHECK(read, "a text that cooks also reads without a builder");

    char reason[ASSET_VALIDATE_REASON_BYTES];
    FUZZ_CHECK(asset_blob_validate(blob, blob_size, &FuzzBlob_type, reason, sizeof reason), "a cooked blob passes the blob check");
    StringBuilder first;
    sb_create(&first, 0, &a);
    if (!kxtext_write(&first, &FuzzBlob_type, blob, 1)) return 0;
    u32 size2 = 0;
    void* again = kxtext_to_blob(String{first.buf, (u32)first.len}, &FuzzBlob_type, &size2, &a);
    FUZZ_CHECK(again != nullptr, "written text cooks");
    FUZZ_CHECK(asset_blob_validate(again, size2, &FuzzBlob_type, reason, sizeof reason), "a recooked blob passes the blob check");
    StringBuilder second;
    sb_create(&second, 0, &a);
    FUZZ_CHECK(kxtext_write(&second, &FuzzBlob_type, again, 1), "a recooked blob writes");
    FUZZ_CHECK(first.len == second.len && memcmp(first.buf, second.buf, first.len) == 0, "written text is stable");
    return 0;
}
