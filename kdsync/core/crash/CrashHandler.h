#pragma once

// The handler of fatal signals. It writes a text report of the crash (signal, fault address,
// thread, program, build, time and the call stack) into the log folder and lets the signal end
// the process as it would have without it. No memory image is written: a report holds no data of
// the process beyond code addresses.
//
// Everything the handler needs is prepared by installCrashHandler (the folder is opened, texts
// are formatted, the stack walker is loaded); inside the handler only async-signal-safe calls
// run, on the faulting thread's alternate stack (platform/base/SignalStack.h), and no memory is
// allocated. One report per process: a thread that faults while another writes the report waits
// for that report to end the process.
//
// Report name: "<prefix><year>-<month>-<day> <hour>.<minute>.<second>.txt" in local time, the
// numbers without leading zeros (for example "PC01_2013-5-7 9.3.12.txt"); the prefix is the
// computer name followed by "_". A further crash in the same second gets " (2)", " (3)", ...
// before ".txt": no report replaces another. The file is UTF-8 with "\n" line ends and mode
// 0600. "Fault Address" is written only for a fault that has one (SIGSEGV, SIGBUS, SIGILL, SIGFPE
// raised by the system; not SIGABRT, not a signal sent by a process).

#include <QString>
#include <csignal>
#include <ctime>

#include "kdsync/kdsync_global.h"

namespace kdcrash {

struct KDSYNC_EXPORT CrashHandlerOptions {
    // The folder of the reports; created (0700) when missing.
    QString folder;
    // The start of every report name; empty: the computer name followed by "_".
    QString prefix;
    // The build text of the report ("version (date time)"); empty: the client's version.
    QString build;
    // For tests: the time of every report (seconds since 1970 UTC) instead of the clock; -1: the
    // clock.
    time_t fixedTime = -1;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. False when the folder
// cannot be made or opened, or the alternate stack cannot be set up (nothing installed then).
// A second call replaces the folder and texts of the first.
KDSYNC_EXPORT bool installCrashHandler(const CrashHandlerOptions& options);

// The report name for |when| (seconds since 1970 UTC, shown in local time) and |prefix|; the
// |number|-th report of that second (1: the plain name).
KDSYNC_EXPORT QString crashReportName(const QString& prefix, time_t when, int number = 1);

// The name "SIGSEGV", "SIGABRT", ... of a fatal signal; "signal" for any other.
KDSYNC_EXPORT const char* fatalSignalName(int sig);

}  // namespace kdcrash
