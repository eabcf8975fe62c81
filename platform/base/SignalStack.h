#pragma once

// Alternate signal stacks for the client's threads. A fatal signal raised by a stack overflow can
// be handled only on a stack of its own, and such a stack belongs to one thread: every thread the
// client starts gives itself one before it runs anything else, so that the crash handler writes a
// report whichever thread overflowed.
//
// QThreads get theirs through giveSignalStack (at construction, before start); std::threads and
// tasks of a QThreadPool call ensureSignalStack first thing. Threads that libraries start for
// themselves (Qt's host look-ups, libcurl's resolver) have none unless a sanitizer runtime gave
// them one.

#include "platform/platform_global.h"

class QThread;

namespace kdsys {

// Gives the calling thread an alternate signal stack (once; freed when the thread ends). A thread
// that has one already keeps it. False when none could be set up.
KDPLATFORM_EXPORT bool ensureSignalStack();

// Makes |thread| call ensureSignalStack as soon as it starts, on every start (a second call for
// the same thread changes nothing).
KDPLATFORM_EXPORT void giveSignalStack(QThread& thread);

}  // namespace kdsys
