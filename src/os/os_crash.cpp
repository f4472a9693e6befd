#include "os/os_crash.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "lib/crash.h"
#include "os/os.h"
#include "os/os_memory.h"

enum { OS_CRASH_ALT_STACK_BYTES = 65536 };

static const int os_crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
static struct sigaction os_crash_previous[NSIG];

// Runs the action that was installed before ours, or the default action when there was none (the
// signal is blocked while its handler runs, so the re-raised one is delivered on return).
static void os_crash_chain(int sig, siginfo_t* info, void* context) {
    const struct sigaction* prev = &os_crash_previous[sig];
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
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void crash_on_abort(i32) {
    CrashState* cs = crash_state();
    u64 self = os_thread_id();
    u64 expected = 0;
    if (__atomic_compare_exchange_n(&cs->abort_thread, &expected, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    if (expected == self) return;
    for (;;) pause();
}

void crash_exception_filter(i32 signal, void* info, void* context) { os_crash_chain(signal, (siginfo_t*)info, context); }

static void os_crash_signal(int sig, siginfo_t* info, void* context) {
    if (sig == SIGABRT) {
        crash_on_abort(sig);
        os_crash_chain(sig, info, context);
        return;
    }
    crash_exception_filter(sig, info, context);
}

void os_crash_handlers_install(void) {
    void* alt = os_mem_alloc(OS_CRASH_ALT_STACK_BYTES);
    if (alt) {
        stack_t ss = {};
        ss.ss_sp = alt;
        ss.ss_size = OS_CRASH_ALT_STACK_BYTES;
        if (sigaltstack(&ss, nullptr) != 0) os_mem_release(alt, OS_CRASH_ALT_STACK_BYTES);
    }
    struct sigaction sa = {};
    sa.sa_sigaction = os_crash_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : os_crash_signals) sigaction(sig, &sa, &os_crash_previous[sig]);
}
