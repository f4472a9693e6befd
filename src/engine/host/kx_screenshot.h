// Screenshots of the presented frame. A request names a PNG file; the host serves it at the next
// frame that presents (a frame whose passes drew into the swap chain): right before the present
// the back buffer is copied into a readback buffer, and once the GPU has finished that frame the
// pixels are written to the path as an opaque 8-bit RGB PNG. The request stays pending until the
// file is written, so a caller that waits for `kx_screenshot_pending` to drop knows its picture
// is on disk (or that writing it failed, which os_write_file logs).
//
// Without a back buffer (run without a window, or without a GPU device) a request can never be
// served: the frame that finds it so drops it with one ERROR line. A device that stops submitting
// drops the picture in flight the same way.
//
// Rules for callers: main thread only. kx_screenshot_before_present runs inside the GPU frame
// after every pass of the frame and before gpu_end_frame; kx_screenshot_after_present right after
// gpu_end_frame; kx_screenshot_release before the device shuts down. The encoder's working memory
// is an arena of its own, sized from the picture and reset after each file.
#pragma once
#include "lib/base.h"

enum { KX_SCREENSHOT_PATH_BYTES = 256 };

// Records a request: 1 when taken; 0 (nothing changed) while one is busy or pending, and for a
// null, empty or too long path (an ERROR). The path is copied.
u32 kx_screenshot_request(const char* path);
// 1 while a request is pending or its picture is being taken.
u32 kx_screenshot_pending(void);

void kx_screenshot_before_present(void);
void kx_screenshot_after_present(void);
void kx_screenshot_release(void);

// Writes tightly packed RGB rows as a PNG file; false (with an ERROR) when the encoder's memory
// cannot be had or the file cannot be written.
b32 kx_screenshot_write_png(const char* path, const u8* rgb, u32 width, u32 height);
