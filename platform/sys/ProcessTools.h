#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <vector>

#include "platform/platform_global.h"

// Finding, ending and starting processes. Only processes of the calling user are ever listed or
// signalled, and never the calling process itself.
namespace kdsys {

// The file name of |pid|'s executable (from /proc/<pid>/exe, " (deleted)" removed); empty when
// it cannot be read (another user's process, a zombie, a kernel thread, a vanished process).
KDPLATFORM_EXPORT QString processExeName(pid_t pid);

// Ids of the running processes of the calling user whose executable file name equals |exeName|
// exactly (case-sensitive), the calling process left out. Empty for an empty name.
KDPLATFORM_EXPORT std::vector<pid_t> findProcessesByExeName(const QString& exeName);

// Ends the processes that findProcessesByExeName lists, except |sparePid| (-1 spares none):
// each gets SIGTERM, and SIGKILL when it is still running after |graceMs|. Returns how many
// were signalled.
KDPLATFORM_EXPORT int killProcessesByExeName(const QString& exeName, pid_t sparePid, int graceMs = 2000);

// Starts |program| (looked up in PATH when it has no '/') with |arguments| as its argument
// vector, in |workDir| when not empty, and waits for its end. Returns true when it was started;
// |exitCode| receives its exit status (128 + the signal number when a signal ended it).
KDPLATFORM_EXPORT bool runProgramAndWait(const QString& program, const QStringList& arguments,
                                         const QString& workDir = QString(), int* exitCode = nullptr);

}  // namespace kdsys
