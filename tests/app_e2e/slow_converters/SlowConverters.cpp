// Preloaded into the client by a test. Qt registers a type converter the first time a thread uses
// the type, checking whether it is there and then adding it without a lock: two threads that do so
// at nearly the same moment both add it, and Qt warns "Type conversion already registered". The
// client registers such types in its main thread before any other thread starts, so that no other
// thread registers a converter at all.
//
// Every registration made by a thread other than the main one is reported on stderr, whether or
// not another thread happens to overlap it in this run: the test sees each such type at once in
// every build. Every registration also waits a moment before it is made, so that two threads that
// register the same converter for the first time at nearly the same moment overlap nearly every
// time, and Qt's own warning shows too.

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <QMetaType>
#include <cstdio>
#include <cstdlib>

bool QMetaType::registerConverterFunction(const QtPrivate::AbstractConverterFunction* f, int from, int to) {
    using Register = bool (*)(const QtPrivate::AbstractConverterFunction*, int, int);
    static const Register qtOwn = reinterpret_cast<Register>(dlsym(
        RTLD_NEXT, "_ZN9QMetaType25registerConverterFunctionEPKN9QtPrivate25AbstractConverterFunctionEii"));
    if (!qtOwn) {
        std::fputs("slow converters: Qt's registerConverterFunction not found\n", stderr);
        std::abort();
    }
    if (::gettid() != ::getpid()) {
        const char* fromName = QMetaType::typeName(from);
        const char* toName = QMetaType::typeName(to);
        char thread[32] = "?";
        pthread_getname_np(pthread_self(), thread, sizeof thread);
        std::fprintf(stderr,
                     "slow converters: type conversion from type %s to type %s registered by the thread %s, "
                     "not the main one\n",
                     fromName ? fromName : "?", toName ? toName : "?", thread);
    }
    ::usleep(100 * 1000);
    return qtOwn(f, from, to);
}
