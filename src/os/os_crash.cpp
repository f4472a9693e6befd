/*
 * Turns a fatal signal into a crash record and a readable text report, then hands the signal on to
 * whatever handled it before. os_crash_handlers_install sets up the alternate stack, the thread's
 * stack bounds and the UTC offset, then routes the six signals to os_crash_signal, which sends
 * SIGABRT to crash_on_abort and the rest to crash_exception_filter. Both paths first take the
 * crash through a compare-and-swap on the shared writer's owner field, so other crashing threads
 * stay parked. Registers come from the ucontext, or are captured directly for an abort, and the
 * report is built in static buffers and written to stderr and a file under "crashes". Every path
 * ends in os_crash_chain.
 */
#include "os/os_crash.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "lib/string_builder.h"
#include "os/os.h"
#include "os/os_crash_record.h"
#include "os/os_files.h"
#include "os/os_memory.h"
#include "os/os_system_internal.h"

// Fixed sizes for the static buffers and the overflow test, since nothing here may allocate in
// signal context.
enum {
    OS_CRASH_ALT_STACK_BYTES = 65536,
    OS_CRASH_TEXT_BYTES = 1024,
    OS_CRASH_STACK_TEXT_BYTES = 65536,
    OS_CRASH_GUARD_WINDOW = 1048576,  // below the stack's low end, where an overflow faults
    // One page above the stack's low end also counts as overflow in crash_fault_of.
    OS_CRASH_PAGE = 4096,
};

// Each of these gets its earlier action saved in os_crash_previous, indexed by signal number.
static const int os_crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
static struct sigaction os_crash_previous[NSIG];

// Filled by crash_on_abort on the owning thread and handed to crash_record_write.
static CrashContext crash_abort_context;
static b32 crash_symbols_ready;  // dladdr may be used for the report being written
// The text report's own frame list, kept apart from the frames the record's writer keeps.
static u64 crash_report_frames[CRASH_REPORT_MAX_FRAMES];
static char crash_stack_buffer[OS_CRASH_STACK_TEXT_BYTES];
static char crash_exception_text[OS_CRASH_TEXT_BYTES];
static char crash_register_text[OS_CRASH_TEXT_BYTES];

// thread_local so each fault is tested against the stack of the thread that faulted; set by
// os_crash_thread_attach.
static thread_local u64 os_crash_stack_low;  // lowest usable address of the thread's stack; 0 unknown

struct CrashCodeName {
    u32 code;
    const char* record;
    const char* report;
};

// Each code has two spellings; crash_code_record_name and crash_code_report_name scan these 22
// entries in order, and a code not listed, such as the 0 crash_fault_of gives an unknown signal,
// falls back to "EXCEPTION" or "UNKNOWN_EXCEPTION".
static const CrashCodeName crash_code_names[] = {
    {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT", "DATATYPE_MISALIGNMENT"},
    {0x80000003u, "EXCEPTION_BREAKPOINT", "BREAKPOINT"},
    {0x80000004u, "EXCEPTION", "SINGLE_STEP"},
    {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", "ACCESS_VIOLATION"},
    {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR", "IN_PAGE_ERROR"},
    {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION", "ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "EXCEPTION", "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "EXCEPTION", "INVALID_DISPOSITION"},
    {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "EXCEPTION", "FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "EXCEPTION", "FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "EXCEPTION", "FLT_INEXACT_RESULT"},
    {0xC0000090u, "EXCEPTION", "FLT_INVALID_OPERATION"},
    {0xC0000091u, "EXCEPTION", "FLT_OVERFLOW"},
    {0xC0000092u, "EXCEPTION", "FLT_STACK_CHECK"},
    {0xC0000093u, "EXCEPTION", "FLT_UNDERFLOW"},
    {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO", "INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "EXCEPTION", "INT_OVERFLOW"},
    {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION", "PRIV_INSTRUCTION"},
    {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW", "STACK_OVERFLOW"},
    {0xC0000374u, "STATUS_HEAP_CORRUPTION", "UNKNOWN_EXCEPTION"},
    {0xC0000409u, "STATUS_STACK_BUFFER_OVERRUN", "UNKNOWN_EXCEPTION"},
};

const char* crash_code_record_name(u32 code) {
    for (const CrashCodeName& n : crash_code_names)
        if (n.code == code) return n.record;
    return "EXCEPTION";
}

const char* crash_code_report_name(u32 code) {
    for (const CrashCodeName& n : crash_code_names)
        if (n.code == code) return n.report;
    return "UNKNOWN_EXCEPTION";
}

// Runs the action that was installed before ours, or the default action when there was none (the
// signal is blocked while its handler runs, so the re-raised one is delivered on return).
static void os_crash_chain(int sig, siginfo_t* info, void* context) {
    const struct sigaction* prev = &os_crash_previous[sig];
    // A three-argument handler receives the original siginfo and context; if its pointer is null,
    // control falls through to the default action.
    if (prev->sa_flags & SA_SIGINFO) {
        if (prev->sa_sigaction) {
            prev->sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
        prev->sa_handler(sig);
        return;
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Resetting before raise keeps the re-raised signal from re-entering os_crash_signal.
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// The first-thread rule: 1 when the calling thread now owns the crash, 0 when it already owned it
// (a crash inside the crash handling); any other thread never returns.
static b32 crash_claim_owner(void) {
    KxCrashWriter* w = crash_state();
    u64 self = os_thread_id();
    u64 expected = 0;
    // An owner of 0 means unowned; on failure the builtin writes the current owner into expected,
    // which tells a re-entry on the owning thread from another thread.
    if (__atomic_compare_exchange_n(&w->owner, &expected, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 1;
    if (expected == self) return 0;
    // A non-owner stays suspended; pause returns after any handled signal, so the loop suspends it
    // again.
    for (;;) pause();
}

// The caller's registers at the call, like RtlCaptureContext: its program counter, stack and
// frame pointers, and the general registers as they are on entry here.
__attribute__((noinline)) static void crash_capture_context(CrashContext* c) {
    // One asm block stores the 13 registers at offsets 0 to 96, which map to r[0] to r[12] in that
    // order.
    u64 r[13];
    __asm__ volatile(
        "movq %%rax, 0(%0)\n\tmovq %%rbx, 8(%0)\n\tmovq %%rcx, 16(%0)\n\tmovq %%rdx, 24(%0)\n\t"
        "movq %%rdi, 32(%0)\n\tmovq %%rsi, 40(%0)\n\tmovq %%r8, 48(%0)\n\tmovq %%r9, 56(%0)\n\t"
        "movq %%r10, 64(%0)\n\tmovq %%r11, 72(%0)\n\tmovq %%r12, 80(%0)\n\tmovq %%r13, 88(%0)\n\t"
        "movq %%r14, 96(%0)\n\t"
        :
        : "r"(r)
        : "memory");
    u64 r15;
    __asm__ volatile("movq %%r15, %0" : "=r"(r15));
    // The compiler's own flags read: a push inside asm could overwrite the red zone of this leaf.
    const u64 flags = __builtin_ia32_readeflags_u64();
    // This function is noinline, so frame is its own frame: frame[0] is the caller's saved rbp and
    // frame[1] the return address, which makes frame + 2 the caller's stack pointer once the call
    // has returned.
    const u64* frame = (const u64*)__builtin_frame_address(0);
    c->rax = r[0];
    c->rbx = r[1];
    c->rcx = r[2];
    c->rdx = r[3];
    c->rdi = r[4];
    c->rsi = r[5];
    c->r8 = r[6];
    c->r9 = r[7];
    c->r10 = r[8];
    c->r11 = r[9];
    c->r12 = r[10];
    c->r13 = r[11];
    c->r14 = r[12];
    c->r15 = r15;
    c->rbp = frame[0];
    c->rip = (u64)__builtin_return_address(0);
    c->rsp = (u64)(frame + 2);
    c->rflags = (u32)flags;
}

// Copies the registers the kernel saved at the fault out of glibc's gregs array into the record's
// layout.
static void crash_context_from_ucontext(CrashContext* c, const ucontext_t* uc) {
    const greg_t* g = uc->uc_mcontext.gregs;
    c->rax = (u64)g[REG_RAX];
    c->rbx = (u64)g[REG_RBX];
    c->rcx = (u64)g[REG_RCX];
    c->rdx = (u64)g[REG_RDX];
    c->rdi = (u64)g[REG_RDI];
    c->rsi = (u64)g[REG_RSI];
    c->rbp = (u64)g[REG_RBP];
    c->rsp = (u64)g[REG_RSP];
    c->r8 = (u64)g[REG_R8];
    c->r9 = (u64)g[REG_R9];
    c->r10 = (u64)g[REG_R10];
    c->r11 = (u64)g[REG_R11];
    c->r12 = (u64)g[REG_R12];
    c->r13 = (u64)g[REG_R13];
    c->r14 = (u64)g[REG_R14];
    c->r15 = (u64)g[REG_R15];
    c->rip = (u64)g[REG_RIP];
    c->rflags = (u32)g[REG_EFL];
    c->pad_ = 0;
}

void crash_on_abort(i32) {
    // A second abort on the owning thread returns at once and leaves the first record alone.
    if (!crash_claim_owner()) return;
    // The captured rip is a return address inside this function, so the record's stack walk starts
    // here rather than at the abort call.
    crash_capture_context(&crash_abort_context);
    u32 frames = 0;
    (void)crash_record_write(CRASH_CODE_FATAL_APP_EXIT, "SIGABRT", 0, &crash_abort_context, &frames);
}

// What the fault is in the records' terms: the code, the accessed address of an access violation
// and its kind (0 reading, 1 writing, 8 executing).
struct CrashFault {
    u32 code;
    u32 access;
    u64 accessed;
};

static CrashFault crash_fault_of(int sig, const siginfo_t* info, const ucontext_t* uc) {
    CrashFault f = {};
    switch (sig) {
    case SIGSEGV: {
        f.code = CRASH_CODE_ACCESS_VIOLATION;
        f.accessed = info ? (u64)info->si_addr : 0;
        // In the x86 page-fault error code the kernel saves, 16 marks an instruction fetch and 2 a
        // write; the fetch test comes first, so a jump to an unmapped page reads as executing (8).
        const u64 err = uc ? (u64)uc->uc_mcontext.gregs[REG_ERR] : 0;
        f.access = (err & 16) ? 8u : (err & 2) ? 1u : 0u;
        const u64 low = os_crash_stack_low;
        // The fault counts as an overflow from 1 MiB below low up to one page above it; with low =
        // 0x7f0000000000, a fault at 0x7effffff8000 (32 KiB below) becomes a stack overflow.
        if (low && f.accessed < low + OS_CRASH_PAGE && f.accessed + OS_CRASH_GUARD_WINDOW >= low)
            f.code = CRASH_CODE_STACK_OVERFLOW;
        break;
    }
    case SIGBUS: f.code = CRASH_CODE_IN_PAGE_ERROR; break;
    case SIGILL: f.code = CRASH_CODE_ILLEGAL_INSTRUCTION; break;
    // Every SIGFPE is reported as an integer divide by zero, whatever its si_code.
    case SIGFPE: f.code = CRASH_CODE_INT_DIVIDE_BY_ZERO; break;
    case SIGTRAP: f.code = CRASH_CODE_BREAKPOINT; break;
    default: f.code = 0; break;
    }
    return f;
}

static void crash_write_fd(int fd, const char* text, u64 len) {
    // A negative fd is skipped, so callers may pass a failed open or a closed stderr straight
    // through; write results are ignored.
    if (fd >= 0) (void)os_fd_write_all(fd, text, len);
}

// Keeps what follows the last '/' or '\\': "a/b/c.so" gives "c.so", and a path ending in a
// separator gives "".
static const char* crash_file_name_of(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

static void crash_stack_entry(StringBuilder* sb, u64 address) {
    // dladdr is tried only when crash_text_report allowed it; otherwise, or when it finds nothing,
    // the module table from crash_modules_scan gives module plus offset, and failing that the bare
    // address.
    if (crash_symbols_ready) {
        Dl_info info = {};
        if (dladdr((void*)address, &info) && info.dli_fname && info.dli_fbase) {
            const char* module = crash_file_name_of(info.dli_fname);
            if (info.dli_sname && info.dli_saddr) {
                SB_APPENDF(sb, "%!%+0x%", fa_cstr(module), fa_cstr(info.dli_sname), fa_hex(address - (u64)info.dli_saddr));
            } else {
                SB_APPENDF(sb, "%+0x%", fa_cstr(module), fa_hex(address - (u64)info.dli_fbase));
            }
            return;
        }
    }
    const CrashModule* m = crash_module_find(address);
    if (m) SB_APPENDF(sb, "%+0x%", fa_cstr(crash_file_name_of(m->path)), fa_hex(address - m->base));
    else SB_APPENDF(sb, "0x%", fa_hex(address));
}

u64 crash_stack_text(char* out, u64 cap, const u64* frames, i32 end, i32 start) {
    StringBuilder sb;
    sb_init(&sb, out, cap);
    sb_append_cstr(&sb, "\n===== STACK TRACE =====\n");
    // Numbering restarts at 0 from start; when end is at most start only the header and closing
    // lines are written.
    for (i32 i = start; i < end; ++i) {
        SB_APPENDF(&sb, "  [%] ", fa_i32(i - start));
        crash_stack_entry(&sb, frames[i]);
        sb_append_char(&sb, '\n');
    }
    sb_append_cstr(&sb, "=======================\n");
    return sb.len;
}

// The local time without localtime_r (not signal-safe): the wall clock plus the UTC offset taken
// at start-up, turned into a civil date.
static CalendarTime crash_local_time(void) {
    timespec wall = {};
    clock_gettime(CLOCK_REALTIME, &wall);
    i64 s = (i64)wall.tv_sec + crash_state()->utc_offset_s;
    // Floor division keeps secs in 0..86399 before the epoch: s = -1 gives days = -1 and secs =
    // 86399.
    i64 days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    i64 secs = s - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    i64 z = days + 719468;
    i64 era = (z >= 0 ? z : z - 146096) / 146097;
    i64 doe = z - era * 146097;
    i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    i64 y = yoe + era * 400;
    i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    i64 mp = (5 * doy + 2) / 153;
    i64 d = doy - (153 * mp + 2) / 5 + 1;
    i64 m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    CalendarTime t = {(u32)y, (u32)m, (u32)d, (u32)(secs / 3600), (u32)(secs / 60 % 60), (u32)(secs % 60)};
    return t;
}

static void crash_text_report(u32 code, const CrashFault* fault, const CrashContext* c) {
    static const char closing[] = "===========================\n";
    // A report stuck in the symbol lookup or the file system must not keep the process alive, nor
    // leave the other crashing threads asleep forever.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGALRM, &dfl, nullptr);
    // The default SIGALRM action ends the process, so a report that hangs is cut off after
    // CRASH_REPORT_ALARM_S seconds.
    alarm(CRASH_REPORT_ALARM_S);

    // For these codes the process state is too suspect for dladdr, and frames are printed as
    // module plus offset.
    crash_symbols_ready =
        code != CRASH_CODE_HEAP_CORRUPTION && code != CRASH_CODE_STACK_BUFFER_OVERRUN && code != CRASH_CODE_STACK_OVERFLOW;
    // Refreshes the module table that crash_stack_entry falls back on.
    crash_modules_scan();

    os_make_dirs("crashes");
    const CalendarTime now = crash_local_time();
    char file_name[64];
    StringBuilder name_sb;
    sb_init(&name_sb, file_name, sizeof file_name);
    // Relative to the working directory: "crashes/crash_" plus the 15-character time and ".txt" is
    // 33 bytes, within the 64-byte buffer.
    SB_APPENDF(&name_sb, "%/crash_%.txt", fa_cstr("crashes"), fa_time(&now, "yyyyMMdd_HHmmss"));
    const int file = open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // F_GETFD fails on a closed descriptor, so stderr output is dropped instead of going to
    // whatever file might reuse fd 2.
    const int err = fcntl(2, F_GETFD) >= 0 ? 2 : -1;

    StringBuilder sb;
    sb_init(&sb, crash_exception_text, sizeof crash_exception_text);
    SB_APPENDF(&sb, "\n===== FATAL EXCEPTION =====\nException: % (0x%)\nAddress: 0x%\n", fa_cstr(crash_code_report_name(code)),
               fa_hex(code), fa_hex(c->rip));
    // A SIGSEGV that crash_fault_of turned into a stack overflow no longer matches here and gets
    // no access line.
    if (code == CRASH_CODE_ACCESS_VIOLATION) {
        const char* kind = fault->access == 0 ? "reading" : fault->access == 1 ? "writing" : "executing";
        SB_APPENDF(&sb, "Access violation % address: 0x%\n", fa_cstr(kind), fa_hex(fault->accessed));
    }
    crash_write_fd(err, sb.buf, sb.len);
    // The file alone starts with the time line; stderr gets the exception block only.
    if (file >= 0) {
        char when[64];
        StringBuilder when_sb;
        sb_init(&when_sb, when, sizeof when);
        SB_APPENDF(&when_sb, "Crash dump generated at %\n", fa_time(&now, "yyyy-MM-dd HH:mm:ss"));
        crash_write_fd(file, when_sb.buf, when_sb.len);
        crash_write_fd(file, sb.buf, sb.len);
    }

    // A zeroed context (no ucontext) unwinds to a single frame, rip 0, because reading at rbp 0
    // fails.
    const u32 frames = crash_unwind(c, crash_report_frames, CRASH_REPORT_MAX_FRAMES);
    const u64 stack_len = crash_stack_text(crash_stack_buffer, sizeof crash_stack_buffer, crash_report_frames, (i32)frames, 0);
    crash_write_fd(err, crash_stack_buffer, stack_len);
    crash_write_fd(file, crash_stack_buffer, stack_len);

    // The register block goes only to the file; stderr gets the closing line either way.
    if (file < 0) {
        crash_write_fd(err, closing, sizeof closing - 1);
    } else {
        StringBuilder rs;
        sb_init(&rs, crash_register_text, sizeof crash_register_text);
        sb_append_cstr(&rs, "\nRegisters:\n");
        SB_APPENDF(&rs, "RAX=% RBX=% RCX=%\n", fa_hex(c->rax), fa_hex(c->rbx), fa_hex(c->rcx));
        SB_APPENDF(&rs, "RDX=% RSI=% RDI=%\n", fa_hex(c->rdx), fa_hex(c->rsi), fa_hex(c->rdi));
        SB_APPENDF(&rs, "RIP=% RSP=% RBP=%\n", fa_hex(c->rip), fa_hex(c->rsp), fa_hex(c->rbp));
        SB_APPENDF(&rs, "R8 =% R9 =% R10=%\n", fa_hex(c->r8), fa_hex(c->r9), fa_hex(c->r10));
        SB_APPENDF(&rs, "R11=% R12=% R13=%\n", fa_hex(c->r11), fa_hex(c->r12), fa_hex(c->r13));
        SB_APPENDF(&rs, "R14=% R15=%\n", fa_hex(c->r14), fa_hex(c->r15));
        crash_write_fd(file, rs.buf, rs.len);
        close(file);
        sb_init(&sb, crash_exception_text, sizeof crash_exception_text);
        SB_APPENDF(&sb, "\nCrash dump saved to: %\n", fa_cstr(file_name));
        sb_append_cstr(&sb, closing);
        crash_write_fd(err, sb.buf, sb.len);
    }
    // Disarmed before returning so the chained action runs without the deadline.
    alarm(0);
}

void crash_exception_filter(i32 signal, void* info, void* context) {
    // A re-entry on the owning thread writes no second record but still writes a text report.
    const b32 first_entry = crash_claim_owner();
    const siginfo_t* si = (const siginfo_t*)info;
    const ucontext_t* uc = (const ucontext_t*)context;
    CrashContext c = {};
    if (uc) crash_context_from_ucontext(&c, uc);
    const CrashFault fault = crash_fault_of(signal, si, uc);
    if (first_entry) {
        // Access violations record the accessed address; every other code, a stack overflow
        // included, records the faulting rip.
        const u64 fault_addr = fault.code == CRASH_CODE_ACCESS_VIOLATION ? fault.accessed : c.rip;
        u32 frames = 0;
        (void)crash_record_write(fault.code, crash_code_record_name(fault.code), fault_addr, uc ? &c : nullptr, &frames);
    }
    crash_text_report(fault.code, &fault, &c);
    os_crash_chain(signal, (siginfo_t*)info, context);
}

static void os_crash_signal(int sig, siginfo_t* info, void* context) {
    // An abort gets the record only, with no text report, before chaining.
    if (sig == SIGABRT) {
        crash_on_abort(sig);
        os_crash_chain(sig, info, context);
        return;
    }
    crash_exception_filter(sig, info, context);
}

void os_crash_thread_attach(void) {
    pthread_attr_t attr;
    // On failure os_crash_stack_low stays 0, which turns the stack-overflow test off for this
    // thread.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) os_crash_stack_low = (u64)addr;
    pthread_attr_destroy(&attr);
}

void os_crash_handlers_install(void) {
    // The alternate stack is registered for the calling thread only; if allocation or registration
    // fails the handlers run on the ordinary stack.
    void* alt = os_mem_alloc(OS_CRASH_ALT_STACK_BYTES);
    if (alt) {
        stack_t ss = {};
        ss.ss_sp = alt;
        ss.ss_size = OS_CRASH_ALT_STACK_BYTES;
        // Kept for the life of the process once sigaltstack accepts it; released only when
        // refused.
        if (sigaltstack(&ss, nullptr) != 0) os_mem_release(alt, OS_CRASH_ALT_STACK_BYTES);
    }
    os_crash_thread_attach();
    time_t now = time(nullptr);
    struct tm local = {};
    // Taken here because localtime_r cannot be used inside the handler; crash_local_time adds this
    // fixed offset.
    if (localtime_r(&now, &local)) crash_state()->utc_offset_s = local.tm_gmtoff;

    struct sigaction sa = {};
    sa.sa_sigaction = os_crash_signal;
    // No SA_RESETHAND: the handler stays installed until os_crash_chain resets the signal to its
    // default.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // The earlier action of each signal lands in os_crash_previous[sig] for os_crash_chain.
    for (int sig : os_crash_signals) sigaction(sig, &sa, &os_crash_previous[sig]);
}
