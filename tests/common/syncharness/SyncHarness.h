#pragma once

// Both sides of a sync in one test: devcloud with the user alice (1001) logged in, a temporary
// sync folder, the real database layer on a temporary file and the real engine (sync thread,
// task processor, the engine's own difference passes or passes over the given task factories) on
// threads of their own.
//
// One modifier API drives either side: Side::Local changes the sync folder, Side::Server changes
// devcloud "from another client". runUntilIdle waits, on the engine's signals, until the loop has
// come round with nothing left to do; differences() compares the sync folder, devcloud's tree
// (names, sizes, SHA-256) and the database's records and names every difference.

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"

class CKdSyncThread;
class CNginXPushHandler;
class DownloadTaskFactory;
class FileManage;
class SyncDiffPasses;
class TaskProcessor;
class UploadTaskFactory;
namespace kddb {
class SqliteDbAccessor;
}

namespace kdtest {

class SyncHarness {
public:
    static constexpr qint64 kUser = 1001;
    enum class Side { Local, Server };

    // The engine with the passes it makes itself (the real passes over the real task factories).
    SyncHarness();
    // The engine with difference passes over the given factories, which are not owned and must
    // outlive the harness.
    SyncHarness(UploadTaskFactory& upFactory, DownloadTaskFactory& downFactory);
    ~SyncHarness();
    SyncHarness(const SyncHarness&) = delete;
    SyncHarness& operator=(const SyncHarness&) = delete;

    // Starts the engine (as at login) / stops it (as at log-off; the database stays).
    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // Ends the engine as an exit of the client does: the loop stops and the processor is destroyed
    // with whatever it was doing (a transfer in flight is abandoned where it stands); the database,
    // the sync folder and devcloud stay. The next start() begins as the next start of the client,
    // with a new processor and new passes on the same database.
    void endAsAtExit();

    // ---- modifiers; |rel| is relative to the sync root (folders may end in '/') ----
    void create(Side side, const QString& rel, const QByteArray& data);
    void mkdir(Side side, const QString& rel);
    // Appends to / replaces the content of an existing file.
    void append(Side side, const QString& rel, const QByteArray& data);
    void overwrite(Side side, const QString& rel, const QByteArray& data);
    // Local only: new content of the same size, the modification time put back.
    void editKeepingSizeAndTime(const QString& rel, const QByteArray& data);
    void remove(Side side, const QString& rel);
    // Into the folder |toFolder| ("" = the root), keeping the name.
    void move(Side side, const QString& rel, const QString& toFolder);
    void rename(Side side, const QString& rel, const QString& newName);

    // ---- reading the sides ----
    QByteArray readLocal(const QString& rel) const;
    bool existsLocal(const QString& rel) const;
    // The current content of a file on devcloud; a null array when there is none.
    QByteArray readServer(const QString& rel);
    // The content of the copy that the removal of the file |rel| holding |content| left in the
    // cache folder (in any dated folder there); a null array when there is none.
    QByteArray keptCopy(const QString& rel, const QByteArray& content) const;
    // Chunk bytes devcloud has sent to clients so far.
    qint64 downloadedBytes();

    // Waits until the loop has passed |idleTicks| ticks in a row that found nothing to do, with
    // the processor idle, and no failure is waiting for the error handling. False on time-out.
    bool runUntilIdle(int timeoutMs = 300000, int idleTicks = 3);
    // runUntilIdle while tasks waiting in the to-do queue are retried: each look moves the clock
    // (useQuickClock) past the next retry, which is otherwise due a minute after the last one.
    bool runUntilIdleWithRetries(int timeoutMs = 300000);
    // Waits until the loop has passed |ticks| turns in a row that found nothing to do but the items
    // that wait (the to-do queue), with nothing else queued: all synced but for those. False on
    // time-out.
    bool runUntilSettled(int timeoutMs = 300000, int ticks = 3);
    // The items that wait to be tried again (the processor's to-do queue).
    int waitingCount() const;
    // How long a local change waits for the folder to be quiet (CKdSyncThread::setLocalSettleMs),
    // from the next start() on. The harness takes a change at the next turn (0) unless a test sets
    // another time; a negative value gives the client's default.
    void setLocalSettleMs(qint64 ms) { m_settleMs = ms; }
    // The longest wait of a change in a folder that does not go quiet, after which a pass is forced
    // (CKdSyncThread::setLocalMaxWaitMs), from the next start() on; negative: the client's default.
    void setLocalMaxWaitMs(qint64 ms) { m_maxWaitMs = ms; }
    // How often the engine looks for changes. The scenarios mostly wait for the engine's turns: a
    // quarter of the client's second makes them wait a quarter as long, for the same work.
    static constexpr int kPollIntervalMs = 250;
    // Turns of the loop that looked at the folder (those that report all synced or a change); waits
    // until |count| more have come than |since|. False on time-out.
    int turns() const { return m_turns; }
    bool waitForTurns(int since, int count = 1, int timeoutMs = 300000);
    // Failure codes the engine reported since the start.
    QList<int> errors() const;
    // How often the loop found the sync folder missing (and stopped).
    int rootMissingCount() const { return m_rootMissing; }
    // The engine's state in one line, for failure messages.
    QString state() const;

    // Every difference between the sync folder, devcloud's personal space and the records; empty
    // when the three agree.
    QStringList differences();

    // ---- faults ----
    // devcloud fails every request of |command| as |action| says, with devcloud's fault keys
    // ("status", "e", "delayMs", "hang", "cutAfter", "truncateTo", "count" (default: until
    // cleared), "after"); clearServerFaults ends all of them.
    void failServer(int command, QJsonObject action);
    void clearServerFaults();
    // Waits until devcloud has received |count| requests of |command| (held ones count).
    bool waitForRequests(int command, int count = 1, int timeoutMs = 300000);
    // Local faults, undone by the matching call or at the end of the harness. Each answers false
    // when this machine cannot make the fault (the test then skips, saying why).
    // Nothing can be written into the folder |rel|: mode 0555, or as root (where modes do not
    // bind) the immutable attribute.
    bool makeReadOnly(const QString& rel);
    void makeWritable(const QString& rel);
    // The file |rel| cannot be read, or the folder |rel| cannot be listed: mode 0, or as root the
    // platform's test hooks refuse the opens.
    bool makeUnreadable(const QString& rel);
    void makeReadable(const QString& rel);
    // Reading the attributes of |rel| fails with |error| (the listing of its folder and every look
    // at the path itself), or |rel| opens but reading its content fails: a failing disk, through
    // the platform's test hooks (any user). clearLookFaults ends both.
    void failStat(const QString& rel, int error = EIO);
    void failContentReads(const QString& rel, int error = EIO);
    void clearLookFaults(const QString& rel);
    // Another program holds the file |rel| open, with an exclusive lock when |lock|.
    bool holdFile(const QString& rel, bool lock);
    void releaseFile(const QString& rel);
    // The bytes the engine's free-space interface reports as available; -1 = the real disk.
    void setFreeBytes(qint64 bytes);
    // From now on the engine's pauses (the error handling's waits) are cut short and its clock
    // moves on by the time they would have taken; skipAhead moves the clock on by |ms| (a to-do
    // retry becomes due after a minute).
    void useQuickClock();
    void skipAhead(qint64 ms);

    TempDir dir;
    DevCloud cloud;
    QString root;  // ends in '/'

    kddb::SqliteDbAccessor& db() { return *m_db; }
    TaskProcessor& processor() { return *m_processor; }
    // The injected passes (the harness made with factories).
    SyncDiffPasses& passes() { return *m_passes; }

    // ---- team areas, the engine's thread object, a lost database ----
    // A team area on devcloud with the user as a member in |role| ("owner", "member", "reader").
    void addTeam(qint64 teamId, const QString& name, const QString& role);
    // The folder of a team area, relative to the sync root: "我的团队协作区/<name>/".
    static QString teamFolder(const QString& name);
    // The sync thread's object while the engine runs (null when stopped). Connect to its signals
    // after start(), from inside its thread (kdthread::runAndWait): the race detector then sees
    // the connection made before the thread's emissions.
    CKdSyncThread* syncThread() { return m_sync.get(); }
    // The differences of one space: |folder| (relative to the root, ending in '/'; "" for the
    // personal space, whose folder is the root without the team areas), the space on devcloud
    // and its records. differences() is differences(kUser, "").
    QStringList differences(qint64 spaceId, const QString& folder);
    // While stopped: the database file is deleted, or garbage is written over it, and the
    // engine gets the database it would have after a new login on this computer.
    enum class DbLoss { Deleted, Overwritten };
    void loseDatabase(DbLoss how);
    // While stopped: the database closes as at the end of the client (its log copied into the
    // file and removed), |change| (if any) may rewrite its files (it gets the database file's
    // path), and the engine gets the database opened again as at the next start.
    void reopenDatabase(const std::function<void(const QString& path)>& change = {});

private:
    struct Entry {
        bool folder = false;
        qint64 size = 0;
        QByteArray sha256;
        QByteArray md5;
    };
    // Relative to |base| (the root by default); the team-area folder is left out when |skipTeams|.
    std::map<QString, Entry> localTree(const QString& base = QString(), bool skipTeams = false) const;
    std::map<QString, Entry> serverTree(bool withContent, qint64 spaceId = kUser);
    QString serverPathOf(const QString& rel) const;
    void setUp();
    void openDatabase();

    std::unique_ptr<kddb::SqliteDbAccessor> m_db;
    std::unique_ptr<FileManage> m_watcher;
    std::unique_ptr<TaskProcessor> m_processor;
    std::unique_ptr<SyncDiffPasses> m_passes;
    std::unique_ptr<CKdSyncThread> m_sync;
    std::unique_ptr<CNginXPushHandler> m_push;
    QThread m_thread;
    QObject m_receiver;
    bool m_running = false;
    std::atomic<int> m_idleTicks{0};
    std::atomic<int> m_settledTicks{0};
    std::atomic<int> m_turns{0};
    qint64 m_settleMs = 0;
    qint64 m_maxWaitMs = -1;
    std::atomic<int> m_rootMissing{0};
    mutable std::mutex m_mutex;
    QList<int> m_errors;
    struct LocalFaults;
    std::unique_ptr<LocalFaults> m_faults;
    UploadTaskFactory* m_upFactory = nullptr;
    DownloadTaskFactory* m_downFactory = nullptr;
    // stop() leaves the processor as it is: it goes with the engine.
    bool m_ending = false;
};

}  // namespace kdtest
