// Asynchronous file reads: start a read, poll (or wait for) it while the caller goes on, take the
// data, release the read.
//
// A read is an OsFileRead, a kind-4 record of the OS entity pool. The reading is done by a small
// pool of worker threads (two to four, started by the first read) with pread; a start returns at
// once. Three ways of starting differ in where the bytes go:
// - os_start_read_file: the whole file into page memory owned by the read; hand-over by
//   os_read_take_copy (or os_read_take, which hands over the page block itself).
// - os_start_read_file_range: size bytes at an offset into the caller's buffer; os_read_bytes says
//   how many arrived. An offset at or past the end is done with 0 bytes; a range that crosses the
//   end is done with the bytes up to the end.
// - os_start_read_file_v2: the whole file into memory from the caller's Allocator (not zeroed);
//   hand-over by os_read_take, which gives the caller that allocation.
// Statuses: 1 pending, 2 done, 3 failed. An empty file reads as done with size 0 (data null).
// A failed start (missing file, failed open or allocation) returns a read that is already failed,
// so every failure is handled at the polling step; only an exhausted entity pool (or bad arguments
// to a range read) gives null. Files of 4 GiB or more fail with an ERROR line in category "os".
//
// Rules for callers:
// - Start, poll, take and release a read on one thread at a time; polling from several is safe.
// - Call order: start; os_read_status / os_read_wait until not 1; then a take (which releases the
//   read when it succeeds) or os_read_release. The handle is dead after either.
// - os_read_release may be called while the read is pending: it stops a queued read, waits for a
//   running one to let go of its buffer, and only then frees anything. A range read's buffer may
//   be reused by the caller once the release returns.
// - The Allocator of a v2 read must outlive the read.
#pragma once
#include "lib/memory.h"
#include "os/os_files.h"

struct OsFileRead;

enum { OS_READ_PENDING = 1, OS_READ_DONE = 2, OS_READ_FAILED = 3 };

OsFileRead* os_start_read_file(const char* path);
OsFileRead* os_start_read_file_range(const char* path, u64 offset, u32 size, void* buffer);
OsFileRead* os_start_read_file_v2(const char* path, Allocator* a);

i32 os_read_status(OsFileRead* read);               // 3 for null
i32 os_read_wait(OsFileRead* read, u64 timeout_us);  // returns at completion or after the time-out
i64 os_read_bytes(OsFileRead* read);                 // bytes transferred once done; else -1
// false for null, a read that is not done, or a range read (its bytes are in the caller's buffer).
// On true the caller owns out->data: page memory (os_mem_release of out->size bytes) for
// os_start_read_file, the Allocator's block for os_start_read_file_v2; the read is released.
b32 os_read_take(OsFileRead* read, OsFileData* out);
// As os_read_take, but out->data is a zeroed copy from the allocator (alignment 16) and the read's
// own buffer is freed. When the copy cannot be allocated: false, and the read stays with the caller.
b32 os_read_take_copy(OsFileRead* read, OsFileData* out, Allocator* a);
void os_read_release(OsFileRead* read);
