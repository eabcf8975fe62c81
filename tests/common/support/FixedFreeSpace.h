#pragma once

#include <QFileInfo>
#include <QString>
#include <QtGlobal>
#include <atomic>

#include "kdsync/sync/errors/CSyncErr.h"

namespace kdtest {

// A free-space interface that reports a set number of bytes; like statvfs it can tell nothing
// about a folder that does not exist. Header only: the suites that use it link kdsync.
class FixedFreeSpace : public FreeSpaceProvider {
public:
    bool availableBytes(const QString& folder, qint64& out) override {
        out = bytes.load();
        return QFileInfo(folder).isDir();
    }
    std::atomic<qint64> bytes{0};
};

// Installs |space| as the engine's free-space interface for its lifetime.
class ScopedFreeSpace {
public:
    explicit ScopedFreeSpace(FreeSpaceProvider& space) { setFreeSpaceProvider(&space); }
    ~ScopedFreeSpace() { setFreeSpaceProvider(nullptr); }
    ScopedFreeSpace(const ScopedFreeSpace&) = delete;
    ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;
};

}  // namespace kdtest
