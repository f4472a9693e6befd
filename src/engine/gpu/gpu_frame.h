// Frames, presentation and device loss.
//
// gpu_begin_frame waits until the frame slot about to be reused is free on the GPU and the CPU is
// no more than frames_in_flight frames ahead, runs the slot's deferred releases and opens the frame
// command list; gpu_end_frame submits it, presents when a pass drew into the swap chain, signals
// the frame fence and advances the slot. With vsync, a windowed frame that drew nothing into the
// swap chain waits for as many of the display's refreshes as a present would (the present interval),
// so frames are paced by the display whether they draw or not.
//
// A lost device, or a fence wait past its 5000 ms deadline, halts submission for good: nothing is
// submitted, waited for or presented any more and gpu_device_lost answers true.
//
// Rules for callers: main thread only; every recording call of a frame falls between the begin
// and the end.
#pragma once
#include "engine/gpu/gpu_device.h"

void gpu_begin_frame(void);
void gpu_end_frame(void);
// Resizes the swap chain and remakes the back-buffer depth; nothing without a window, with a zero
// size or with the current size. A failed resize leaves no back buffers until one succeeds.
void gpu_resize_swapchain(u32 width, u32 height);
// Vertical blanks per present, 1 to 4; false (and no change) without vsync or a window.
b32 gpu_set_present_interval(u32 interval);
u32 gpu_present_state(void);

b32 gpu_device_lost(void);
b32 d3d12_check_device_lost(void);
void d3d12_halt_submission(const char* reason);
// Waits until the frame fence reaches value, at most the deadline; past it, submission halts.
void gpu_wait_fence(u64 value);
// The same wait on any fence and event; reason names the halt when the deadline passes.
void d3d12_wait_fence_deadline(ID3D12Fence* fence, u64 value, HANDLE event, const char* reason);
// The DXGI error's name for the loss message; "unknown" outside the table.
const char* d3d12_error_name(HRESULT hr);

// Tests only: a shorter deadline (0 restores 5000 ms). The engine always waits 5000 ms.
void gpu_set_fence_deadline_ms_for_tests(u32 ms);
