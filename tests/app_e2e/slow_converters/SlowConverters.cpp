// Preloaded into the client by a test: every registration of a type converter with Qt waits a
// moment before it is made. Two threads that register the same converter for the first time at
// nearly the same moment (which Qt checks and then does without a lock) then overlap nearly every
// time instead of now and then, and Qt's warning "Type conversion already registered" shows.

#include <dlfcn.h>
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
    ::usleep(100 * 1000);
    return qtOwn(f, from, to);
}
