// Sanitizer defaults of every test program, so that a test behaves the same under ctest and when
// its program is started by hand (the environment may still add to them).

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    // The allocation stacks are taken by the fast (frame pointer) unwinder: a full unwind at every
    // allocation took more than half the processor time of the Qt-heavy tests. Stacks through
    // libraries built without frame pointers (Qt, OpenSSL) end early, so the leak suppressions
    // below name those libraries rather than their functions.
    return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0";
}

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

// Allocations that Qt, OpenSSL and log4cpp keep for the life of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return
#include "lsan_suppressions.inc"
        ;
}

// ThreadSanitizer (the tsan preset): a report fails the program at exit. Qt and the C library are
// not built with it: the locks inside them (futex-based) are invisible, so the memory calls they
// make themselves (their thread pool's, QThread's and tzset's bookkeeping) would show as races;
// ignore_noninstrumented_modules leaves out only the calls made from inside such libraries.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "second_deadlock_stack=1:history_size=4:ignore_noninstrumented_modules=1";
}

// Reports that lie wholly inside libraries built without ThreadSanitizer; each with its reason.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return
#include "tsan_suppressions.inc"
        ;
}
