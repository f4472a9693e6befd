// Asynchronous file reads on a pool of pread workers.
//
// A started read that needs I/O is queued; a worker takes it off the queue, marks it running,
// reads in pieces of at most 8 MiB (checking between pieces whether a release asked it to stop),
// marks it finished and publishes the status last, waking waiters on the status word. The queue
// and the phases are guarded by one lock; the status is written with atomic stores and read with
// atomic loads, so polling takes no lock.
//
// Invariant that makes a pending release safe: a worker touches a read only between taking it off
// the queue and marking it finished, and a release either unlinks a queued read itself or waits
// for the running one to finish before freeing anything.
#include "os/os_file_read_async.h"

#include "lib/log.h"
#include "os/os.h"
#include "os/os_entity.h"
#include "os/os_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum {
    FILE_READ_PATH_BYTES = 4096,
    FILE_READ_PIECE = 8 << 20,
    FILE_READ_MAX_WORKERS = 4,
};

enum FileReadPhase : u32 {
    FILE_READ_IDLE = 0,  // not handed to the workers (finished at start, or never queued)
    FILE_READ_QUEUED = 1,
    FILE_READ_RUNNING = 2,
    FILE_READ_FINISHED = 3,
};

enum FileReadWay : u32 {
    FILE_READ_WHOLE_PAGES = 0,  // os_start_read_file
    FILE_READ_RANGE = 1,        // os_start_read_file_range
    FILE_READ_WHOLE_ALLOC = 2,  // os_start_read_file_v2
};

struct OsFileReadState {
    u32 status;           // atomic: 1 pending, 2 done, 3 failed
    u32 way;              // FileReadWay
    u8* buffer;           // owned by the read (whole-file reads); null for range reads and once taken
    u8* dest;             // where the worker writes: buffer, or the caller's buffer
    u32 size;             // bytes requested: the file's size for whole-file reads
    u32 bytes_done;       // bytes transferred, valid once done
    u64 offset;
    i32 file;             // descriptor, or -1
    u32 phase;            // FileReadPhase, under file_read_lock
    u32 stop;             // atomic: a release asks the worker to stop at the next piece
    u32 pad_;
    Allocator* allocator; // the buffer's allocator for v2 reads; null when buffer is page memory
    OsFileReadState* next_queued;
};
static_assert(sizeof(OsFileReadState) <= OS_ENTITY_STATE_BYTES, "file read state fits an entity record");

static pthread_mutex_t file_read_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t file_read_queued = PTHREAD_COND_INITIALIZER;
static pthread_cond_t file_read_finished = PTHREAD_COND_INITIALIZER;
static OsFileReadState* file_read_head;
static OsFileReadState* file_read_tail;
static u32 file_read_workers;  // under file_read_lock

static OsFileReadState* file_read_state(OsFileRead* read) {
    OsEntity* e = (OsEntity*)read;
    return (OsFileReadState*)(void*)e->state;
}

static OsFileRead* file_read_handle(OsFileReadState* s) {
    return (OsFileRead*)((u8*)s - offsetof(OsEntity, state));
}

static u32 file_read_load_status(OsFileReadState* s) { return __atomic_load_n(&s->status, __ATOMIC_ACQUIRE); }

static void file_read_publish(OsFileReadState* s, u32 status) {
    __atomic_store_n(&s->status, status, __ATOMIC_RELEASE);
    syscall(SYS_futex, &s->status, FUTEX_WAKE_PRIVATE, 0x7FFFFFFF, nullptr, nullptr, 0);
}

static void file_read_close(OsFileReadState* s) {
    if (s->file >= 0) close(s->file);
    s->file = -1;
}

// Reads into dest until size bytes arrived, the file ended, an error, or a stop request.
// Returns the bytes read, or -1 on an error or a stop.
static i64 file_read_run(OsFileReadState* s) {
    u64 got = 0;
    while (got < s->size) {
        if (__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) return -1;
        u64 want = KX_MIN((u64)s->size - got, (u64)FILE_READ_PIECE);
        ssize_t n = pread(s->file, s->dest + got, want, (off_t)(s->offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += (u64)n;
    }
    return (i64)got;
}

static void* file_read_worker(void*) {
    for (;;) {
        pthread_mutex_lock(&file_read_lock);
        while (!file_read_head) pthread_cond_wait(&file_read_queued, &file_read_lock);
        OsFileReadState* s = file_read_head;
        file_read_head = s->next_queued;
        if (!file_read_head) file_read_tail = nullptr;
        s->next_queued = nullptr;
        s->phase = FILE_READ_RUNNING;
        pthread_mutex_unlock(&file_read_lock);

        i64 got = file_read_run(s);
        file_read_close(s);
        b32 complete = s->way == FILE_READ_RANGE ? got >= 0 : got == (i64)s->size;
        s->bytes_done = got > 0 ? (u32)got : 0;

        pthread_mutex_lock(&file_read_lock);
        s->phase = FILE_READ_FINISHED;
        file_read_publish(s, complete ? OS_READ_DONE : OS_READ_FAILED);
        pthread_cond_broadcast(&file_read_finished);
        pthread_mutex_unlock(&file_read_lock);
    }
    return nullptr;
}

// Starts the workers on first use; false when not even one could be started.
static b32 file_read_start_workers(void) {
    if (file_read_workers > 0) return 1;
    u32 want = os_processor_count();
    want = want < 2 ? 2 : KX_MIN(want, (u32)FILE_READ_MAX_WORKERS);
    for (u32 i = 0; i < want; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, file_read_worker, nullptr) != 0) continue;
        pthread_setname_np(t, "kx-file-read");
        pthread_detach(t);
        file_read_workers++;
    }
    return file_read_workers > 0;
}

static void file_read_queue(OsFileReadState* s) {
    pthread_mutex_lock(&file_read_lock);
    if (!file_read_start_workers()) {
        pthread_mutex_unlock(&file_read_lock);
        file_read_close(s);
        file_read_publish(s, OS_READ_FAILED);
        return;
    }
    s->phase = FILE_READ_QUEUED;
    if (file_read_tail) file_read_tail->next_queued = s;
    else file_read_head = s;
    file_read_tail = s;
    pthread_cond_signal(&file_read_queued);
    pthread_mutex_unlock(&file_read_lock);
}

static OsFileReadState* file_read_new(u32 way) {
    OsEntity* e = os_entity_alloc(OS_ENTITY_FILE_READ);
    if (!e) return nullptr;
    OsFileReadState* s = (OsFileReadState*)(void*)e->state;
    s->status = OS_READ_PENDING;
    s->way = way;
    s->file = -1;
    return s;
}

static b32 file_read_open(OsFileReadState* s, const char* path) {
    if (!path) return 0;
    char native[FILE_READ_PATH_BYTES];
    u64 n = strlen(path);
    if (n + 1 > sizeof native) return 0;
    for (u64 i = 0; i <= n; ++i) native[i] = path[i] == '\\' ? '/' : path[i];
    s->file = open(native, O_RDONLY | O_CLOEXEC);
    if (s->file < 0) return 0;
    struct stat st;
    if (fstat(s->file, &st) != 0 || S_ISDIR(st.st_mode)) {
        file_read_close(s);
        return 0;
    }
    return 1;
}

// Opens a whole-file read and checks its size; false (with the read failed) when it cannot go on.
static b32 file_read_open_whole(OsFileReadState* s, const char* path, const char* fn) {
    if (!file_read_open(s, path)) return 0;
    struct stat st;
    if (fstat(s->file, &st) != 0 || st.st_size < 0) {
        file_read_close(s);
        return 0;
    }
    if ((u64)st.st_size > 0xFFFFFFFFull) {
        LOG_ERROR("os", "%: file exceeds u32 buffer (% bytes): %", fa_cstr(fn), fa_u64((u64)st.st_size), fa_cstr(path));
        file_read_close(s);
        return 0;
    }
    s->size = (u32)st.st_size;
    posix_fadvise(s->file, 0, 0, POSIX_FADV_SEQUENTIAL);
    return 1;
}

static OsFileRead* file_read_fail(OsFileReadState* s) {
    file_read_close(s);
    file_read_publish(s, OS_READ_FAILED);
    return file_read_handle(s);
}

// An empty file needs no I/O and no buffer: it is done at once.
static OsFileRead* file_read_done_empty(OsFileReadState* s) {
    file_read_close(s);
    s->bytes_done = 0;
    file_read_publish(s, OS_READ_DONE);
    return file_read_handle(s);
}

OsFileRead* os_start_read_file(const char* path) {
    OsFileReadState* s = file_read_new(FILE_READ_WHOLE_PAGES);
    if (!s) return nullptr;
    if (!file_read_open_whole(s, path, "os_start_read_file")) return file_read_fail(s);
    if (s->size == 0) return file_read_done_empty(s);
    s->buffer = (u8*)os_mem_alloc(s->size);
    if (!s->buffer) return file_read_fail(s);
    s->dest = s->buffer;
    file_read_queue(s);
    return file_read_handle(s);
}

OsFileRead* os_start_read_file_range(const char* path, u64 offset, u32 size, void* buffer) {
    if (!path || !buffer || size == 0) return nullptr;
    OsFileReadState* s = file_read_new(FILE_READ_RANGE);
    if (!s) return nullptr;
    s->offset = offset;
    s->size = size;
    s->dest = (u8*)buffer;
    if (!file_read_open(s, path)) return file_read_fail(s);
    file_read_queue(s);
    return file_read_handle(s);
}

OsFileRead* os_start_read_file_v2(const char* path, Allocator* a) {
    OsFileReadState* s = file_read_new(FILE_READ_WHOLE_ALLOC);
    if (!s) return nullptr;
    if (!a || !file_read_open_whole(s, path, "os_start_read_file_v2")) return file_read_fail(s);
    if (s->size == 0) return file_read_done_empty(s);
    s->buffer = (u8*)allocator_alloc(a, s->size, 16, 0);
    if (!s->buffer) return file_read_fail(s);
    s->allocator = a;
    s->dest = s->buffer;
    file_read_queue(s);
    return file_read_handle(s);
}

i32 os_read_status(OsFileRead* read) {
    if (!read) return OS_READ_FAILED;
    return (i32)file_read_load_status(file_read_state(read));
}

i32 os_read_wait(OsFileRead* read, u64 timeout_us) {
    if (!read) return OS_READ_FAILED;
    OsFileReadState* s = file_read_state(read);
    u64 start = os_time_counter();
    while (file_read_load_status(s) == OS_READ_PENDING) {
        u64 elapsed_ns = os_time_counter() - start;
        if (elapsed_ns >= timeout_us * 1000ull) break;
        u64 left = timeout_us * 1000ull - elapsed_ns;
        timespec ts = {(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
        syscall(SYS_futex, &s->status, FUTEX_WAIT_PRIVATE, OS_READ_PENDING, &ts, nullptr, 0);
    }
    return os_read_status(read);
}

i64 os_read_bytes(OsFileRead* read) {
    if (!read) return -1;
    OsFileReadState* s = file_read_state(read);
    if (file_read_load_status(s) != OS_READ_DONE) return -1;
    return (i64)s->bytes_done;
}

// Gives the record back to the pool; the read must be idle or finished and own nothing.
static void file_read_free_record(OsFileReadState* s) {
    OsEntity* e = (OsEntity*)(void*)file_read_handle(s);
    e->kind = OS_ENTITY_FREE;
    os_entity_free(e);
}

static b32 file_read_takeable(OsFileRead* read) {
    if (!read) return 0;
    OsFileReadState* s = file_read_state(read);
    return file_read_load_status(s) == OS_READ_DONE && s->way != FILE_READ_RANGE;
}

b32 os_read_take(OsFileRead* read, OsFileData* out) {
    if (!out || !file_read_takeable(read)) return 0;
    OsFileReadState* s = file_read_state(read);
    file_read_close(s);
    out->size = s->size;
    out->data = s->buffer;
    out->ok = 1;
    s->buffer = nullptr;
    s->size = 0;
    file_read_free_record(s);
    return 1;
}

static void file_read_free_buffer(OsFileReadState* s) {
    if (!s->buffer) return;
    if (s->allocator) allocator_free(s->allocator, s->buffer);
    else os_mem_release(s->buffer, s->size);
    s->buffer = nullptr;
    s->size = 0;
}

b32 os_read_take_copy(OsFileRead* read, OsFileData* out, Allocator* a) {
    if (!out || !a || !file_read_takeable(read)) return 0;
    OsFileReadState* s = file_read_state(read);
    u8* copy = nullptr;
    if (s->size > 0) {
        copy = (u8*)allocator_alloc(a, s->size, 16, 1);
        if (!copy) return 0;
        memcpy(copy, s->buffer, s->size);
    }
    file_read_close(s);
    out->size = s->size;
    out->data = copy;
    out->ok = 1;
    file_read_free_buffer(s);
    file_read_free_record(s);
    return 1;
}

// Takes a pending read away from the workers: unlinks it while queued, or asks the running worker
// to stop and waits until it has let go.
static void file_read_withdraw(OsFileReadState* s) {
    pthread_mutex_lock(&file_read_lock);
    if (s->phase == FILE_READ_QUEUED) {
        OsFileReadState* prev = nullptr;
        for (OsFileReadState* q = file_read_head; q; prev = q, q = q->next_queued) {
            if (q != s) continue;
            if (prev) prev->next_queued = s->next_queued;
            else file_read_head = s->next_queued;
            if (file_read_tail == s) file_read_tail = prev;
            break;
        }
        s->next_queued = nullptr;
        s->phase = FILE_READ_IDLE;
    }
    __atomic_store_n(&s->stop, 1, __ATOMIC_RELEASE);
    while (s->phase == FILE_READ_RUNNING) pthread_cond_wait(&file_read_finished, &file_read_lock);
    pthread_mutex_unlock(&file_read_lock);
}

void os_read_release(OsFileRead* read) {
    if (!read) return;
    OsEntity* e = (OsEntity*)read;
    if (e->kind != OS_ENTITY_FILE_READ) return;
    OsFileReadState* s = file_read_state(read);
    file_read_withdraw(s);
    file_read_close(s);
    file_read_free_buffer(s);
    file_read_free_record(s);
}
