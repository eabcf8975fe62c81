#pragma once

// The worker of a sync-folder move (the preferences' copy thread). It moves the whole sync folder to a new
// place: one rename on the same file system; otherwise a copy of every entry (folders, files with their mode
// and times, symbolic links as links, hidden entries, the cache folder and markers included), a check of each
// copied file against its source, and only then the removal of the old tree. A failed or cancelled copy
// removes what it created at the new place and leaves the old tree untouched. Links are never followed.
//
// The old folder stays in use while it is copied. Once the copy has ended it is looked at again: what
// was saved there since its copy (in place, or by a new file renamed over it) is copied again, and
// what was made there is copied too, until a look finds nothing new (at most kLooks looks). An old
// file goes only while it is still what was copied (its size, times and identity as taken right
// after its copy; when only those differ, its content); anything else stays in the old folder, which
// then stays too, and the result names it. A file removed in the old folder after its copy keeps
// its copy at the new place (the result names it): nothing the user had is lost on a guess.
//
// run() is meant for a worker thread; cancel() may be called from any thread.

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

#include "kdsync/kdsync_global.h"

class CCopyThreadHandler;

// The progress of one copy: the bytes of all files, the bytes copied so far and the handler that
// reports them, with the share last reported.
struct CopyProgressData {
    quint64 total = 0;
    quint64 copied = 0;
    CCopyThreadHandler* handler = nullptr;
    int lastPercent = 0;
};

// Called after each block written with its size: reports the share of all bytes through the
// handler's progressUpdated when its whole number changed.
KDSYNC_EXPORT void copyProgressRoutine(CopyProgressData& progress, qint64 bytes);

class KDSYNC_EXPORT CCopyThreadHandler : public QObject {
    Q_OBJECT
public:
    enum Outcome { Moved = 0, TargetExists, Cancelled, SourceBusy, Failed };

    struct Result {
        Outcome outcome = Failed;
        int sysError = 0;     // errno of a failure
        bool copied = false;  // moved by copying (else by one rename)
        QString failedPath;   // the entry that ended the copy
        // A move by copying: what stays in the old folder (paths relative to it; a folder, ending
        // in '/', only when nothing in it is named), and whether the old folder stays.
        QStringList leftBehind;
        bool oldKept = false;
        // Files and links removed from the old folder while it was copied, whose copies stay at
        // the new place.
        QStringList removedMeanwhile;
    };

    // Looks at the old folder after the copy, at most.
    static constexpr int kLooks = 3;

    // Test hooks. |sameFileSystem|: whether a rename can do the move (default: the device of the
    // old folder equals that of the new folder's nearest existing parent). |ioFault|: called
    // before each block written to a file (its path relative to the old folder, the offset);
    // a non-zero errno fails that write. |looked|: called after each look at the old folder once the
    // copy has ended (1 for the first), when what it found has been copied.
    struct Hooks {
        std::function<bool(const QString& oldRoot, const QString& newRoot)> sameFileSystem;
        std::function<int(const QString& relPath, qint64 offset)> ioFault;
        std::function<void(int look)> looked;
    };

    // |oldRoot| and |newRoot| are absolute folders ending in '/'; |newRoot| must not exist.
    CCopyThreadHandler(const QString& oldRoot, const QString& newRoot, Hooks hooks = Hooks(),
                       QObject* parent = nullptr);

    Result run();
    void cancel() { m_cancel.store(true); }
    bool isCancelled() const { return m_cancel.load(); }

    // The user-facing text of a result ("" for Moved).
    static QString messageFor(const Result& result);
    // What a move (Moved) from |oldRoot| to |newRoot| tells the user about what stayed in the old
    // folder and what was removed there meanwhile; "" when everything was carried over.
    static QString leftoverReport(const Result& result, const QString& oldRoot, const QString& newRoot);
    static bool defaultSameFileSystem(const QString& oldRoot, const QString& newRoot);

signals:
    // Share of all bytes copied, 0 to 100; only when the whole number changes.
    void progressUpdated(int percent);
    // The copy has ended: 0, or the errno that ended it (ECANCELED for a cancel).
    void copyFinished(int error);

public slots:
    // run(), then copyFinished; the result is read with result() after the thread ended.
    void start();

public:
    Result result() const { return m_result; }

private:
    QString m_oldRoot;
    QString m_newRoot;
    Hooks m_hooks;
    std::atomic<bool> m_cancel{false};
    Result m_result;
};
