#pragma once

// Local looks that fail, through the platform's test hooks, for any user (root included, where
// modes do not bind): the attributes of a path cannot be read (a listing of its folder, a look at
// the path itself), its content cannot be read although it opens, or the look at its locks fails.
// Each with the errno the platform then sees (EIO for a failing disk). Process-wide; a hook is in
// place while any path has a fault of its kind.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <cerrno>
#include <mutex>

#include "platform/base/testing/DirListerTesting.h"
#include "platform/base/testing/FileHandleTesting.h"
#include "platform/base/testing/FsOpsTesting.h"

namespace kdtest {

enum class LookFault { Stat, Content, LockProbe };

namespace lookfaults {

struct State {
    std::mutex mutex;
    QHash<QByteArray, int> faults[3];
};

inline State& state() {
    static State s;
    return s;
}

// The platform names a path without trailing '/'.
inline QByteArray keyOf(const char* path) {
    QByteArray p(path);
    while (p.size() > 1 && p.endsWith('/')) {
        p.chop(1);
    }
    return p;
}

template <LookFault kind>
int answer(const char* path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.faults[int(kind)].value(keyOf(path), 0);
}

}  // namespace lookfaults

// Sets (|error| != 0) or ends (0) the fault of |kind| for |path|.
inline void setLookFault(LookFault kind, const QString& path, int error) {
    lookfaults::State& s = lookfaults::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    QHash<QByteArray, int>& faults = s.faults[int(kind)];
    const QByteArray key = lookfaults::keyOf(QFile::encodeName(path).constData());
    if (error != 0) {
        faults.insert(key, error);
    } else {
        faults.remove(key);
    }
    const bool any = !faults.isEmpty();
    switch (kind) {
        case LookFault::Stat:
            kdplatform::setEntryStatHookForTests(any ? &lookfaults::answer<LookFault::Stat> : nullptr);
            break;
        case LookFault::Content:
            kdplatform::setFileContentHookForTests(any ? &lookfaults::answer<LookFault::Content> : nullptr);
            break;
        case LookFault::LockProbe:
            kdplatform::setLockProbeHookForTests(any ? &lookfaults::answer<LookFault::LockProbe> : nullptr);
            break;
    }
}

// A fault for the life of the object.
class ScopedLookFault {
public:
    ScopedLookFault(LookFault kind, const QString& path, int error = EIO) : m_kind(kind), m_path(path) {
        setLookFault(kind, path, error);
    }
    ~ScopedLookFault() { setLookFault(m_kind, m_path, 0); }
    ScopedLookFault(const ScopedLookFault&) = delete;
    ScopedLookFault& operator=(const ScopedLookFault&) = delete;

private:
    LookFault m_kind;
    QString m_path;
};

}  // namespace kdtest
