/*
 * Reads the progress descriptor and layout from the environment once, then turns each report into
 * a fixed-size record written to that descriptor. kx_progress_send drops reports while the channel
 * is closed and hands the record to kx_progress_write, which picks the short or long layout; close
 * clears both flags.
 */
#include "lib/proc_progress.h"

#include <string.h>

#include "lib/log.h"
#include "os/os_desktop.h"
#include "os/os_files.h"

// Descriptors are non-negative ints.
static const u64 kx_progress_max_descriptor = 0x7FFFFFFF;

KxProgress* kx_progress_open(KxProgress* ch) {
    memset(ch, 0, sizeof *ch);
    char value[32];
    u32 len = os_get_env("KX_PROGRESS", value, sizeof value);
    if (len == 0) return ch;
    u64 fd = 0;
    b32 ok = 1;
    for (u32 i = 0; i < len && ok; ++i) {
        if (value[i] < '0' || value[i] > '9') {
            ok = 0;
        } else {
            fd = fd * 10 + (u64)(value[i] - '0');
            // Checked after every digit, so fd stays far from u64 overflow however long the value
            // is.
            if (fd > kx_progress_max_descriptor) ok = 0;
        }
    }
    if (!ok) {
        LOG_ERROR("lib", "kx_progress_open: unparseable % value '%'", fa_cstr("KX_PROGRESS"), fa_cstr(value));
        return ch;
    }
    // Plus one because a handle of 0 means none, which keeps descriptor 0 usable.
    ch->handle = fd + 1;
    ch->open = 1;
    char layout[4];
    u32 layout_len = os_get_env("KX_PROGRESS_LAYOUT", layout, sizeof layout);
    ch->long_layout = layout_len == 1 && layout[0] == '3';
    return ch;
}

void kx_progress_send(KxProgress* ch, u32 kind, u64 value, u64 total, u32 detail_a, u32 detail_b, const char* text) {
    if (!ch->open) return;
    KxProgressRecord r;
    memset(&r, 0, sizeof r);
    r.kind = kind;
    r.detail_a = r.detail_a2 = detail_a;
    r.detail_b = r.detail_b2 = detail_b;
    r.value = value;
    r.total = total;
    if (text) {
        // The zeroed record and the cut at 255 bytes keep the text terminated; the short layout
        // trims it further.
        size_t n = strnlen(text, KX_PROGRESS_LONG_TEXT - 1);
        memcpy(r.text, text, n);
    }
    kx_progress_write(ch, &r);
}

void kx_progress_write(KxProgress* ch, const KxProgressRecord* record) {
    if (ch->long_layout) {
        KxProgressRecord r = *record;
        r.magic = KX_PROGRESS_MAGIC_LONG;
        r.text[KX_PROGRESS_LONG_TEXT - 1] = 0;
        (void)os_file_write_handle(ch->handle, &r, KX_PROGRESS_LONG_BYTES);
        return;
    }
    u8 out[KX_PROGRESS_SHORT_BYTES];
    memset(out, 0, sizeof out);
    KxProgressRecord head = *record;
    head.magic = KX_PROGRESS_MAGIC_SHORT;
    // The 40 header bytes go as they are, with the short magic; the text is cut to 63 bytes and
    // the rest of its 64-byte area stays zero.
    memcpy(out, &head, 40);
    size_t n = strnlen(record->text, KX_PROGRESS_SHORT_TEXT - 1);
    memcpy(out + 40, record->text, n);
    (void)os_file_write_handle(ch->handle, out, KX_PROGRESS_SHORT_BYTES);
}

void kx_progress_close(KxProgress* ch) {
    if (ch->open) os_file_close(&ch->handle);
    ch->handle = 0;
    ch->open = 0;
}
